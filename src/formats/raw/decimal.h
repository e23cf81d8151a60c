// Exact decimals: a header's numbers summed without rounding, and written
// back in the header's own notation.
#ifndef MAP_SHIFT_GEOREF_DECIMAL_H
#define MAP_SHIFT_GEOREF_DECIMAL_H

#include <cstdint>
#include <string>
#include <string_view>

// digits / 10^scale. A header's numbers are sums of a few of its own
// decimals, so the sums are kept exact and rounded once.
__extension__ typedef __int128 decimal_wide;
struct decimal {
    decimal_wide digits = 0;
    int scale = 0;
};

// A plain number, whole, as an exact decimal; ',' for the point where
// `comma` allows it.
bool decimal_read(std::string_view text, bool comma, decimal &out);

bool decimal_add(decimal a, decimal b, decimal &sum);
bool decimal_multiply(decimal a, decimal b, decimal &product);

// digits / 10^scale written out; trailing zeros of the fraction dropped
// unless `keep_places`.
std::string decimal_text(decimal_wide digits, int scale, bool keep_places = false);

// The decimal with the fewest places within a billionth of `cell` of
// value / divisor; empty where the digits would not fit.
std::string decimal_shortest_near(decimal value, decimal cell, int divisor);

// How a header writes its number, so that a new one looks the same and a
// run back gives the first one back as written.
struct number_form {
    bool plus = false;     // "+0.125": a sign on a number that is not negative
    std::size_t width = 0; // "00000.0000": zeros after the sign up to this length
    bool bare = false;     // ".5": no digit before the point
    bool point = false;    // "5.": a point with no places after it
    int places = 0;        // at least these decimal places of the number itself
    char exponent = 0;     // 'e' or 'E' in the exponent form, else 0
    int lead = 1;          // digits before the mantissa's point; 0 for "0.5e1"
    bool exponent_plus = false;
    int exponent_digits = 1; // at least, zero-padded
    int own_exponent = 0;    // the header's
};

// The form of a number that decimal_read takes, with '.' for the point.
number_form decimal_form_of(std::string_view text);

// `value` in the header's form, with the fewest decimal places, the
// header's at least, within a billionth of `cell`; empty where the digits
// would not fit. In the exponent form, places count in the number itself,
// not in its mantissa, so that 1.25E-01 and -1.79875E+02 give each other.
std::string decimal_in_form(decimal value, decimal cell, const number_form &form);

// `number` moved by `cells` of `cell`, both as a file writes them with '.'
// for the point: the exact sum, or within a billionth of a cell of it, in
// the number's own form; empty where the digits cannot be counted.
std::string decimal_moved(std::string_view number, std::string_view cell, std::int64_t cells);

// The shortest decimal that reads back as `value`, and no "-0".
std::string header_number(double value);

#endif
