// Exact decimals summed, rounded once, and written in a header's notation.
#include "formats/raw/decimal.h"

#include "formats/raw/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <system_error>

namespace {

constexpr int decimal_scale_max = 30;
constexpr int exponent_max = 40;
constexpr int radix = 10;
// A cell's billionth: how near a written number is to the exact one.
constexpr int tolerance_digits = 9;

bool times_ten(decimal_wide &value, int times)
{
    for (int i = 0; i < times; ++i) {
        if (__builtin_mul_overflow(value, radix, &value)) {
            return false;
        }
    }
    return true;
}

bool at_scale(decimal &d, int scale)
{
    if (scale < d.scale || !times_ten(d.digits, scale - d.scale)) {
        return false;
    }
    d.scale = scale;
    return true;
}

decimal_wide magnitude(decimal_wide value)
{
    return value < 0 ? -value : value;
}

// value / divisor, rounded half away from zero.
decimal_wide rounded_quotient(decimal_wide value, decimal_wide divisor)
{
    const decimal_wide half = divisor / 2;
    return value < 0 ? -((-value + half) / divisor) : (value + half) / divisor;
}

// Whether digits / 10^places is within a billionth of `cell` of `value`.
bool near_cell(decimal value, decimal_wide digits, int places, decimal cell)
{
    const int scale = std::max({value.scale, cell.scale, places, 0});
    decimal v = value;
    decimal c = cell;
    decimal_wide back = digits;
    decimal_wide off = 0;
    if (!at_scale(v, scale) || !at_scale(c, scale) || !times_ten(back, scale - places) ||
        __builtin_sub_overflow(back, v.digits, &off)) {
        return false;
    }
    off = magnitude(off);
    return times_ten(off, tolerance_digits) && off <= magnitude(c.digits);
}

// `value` rounded to `places` decimal places (fewer than none rounds to
// tens, hundreds ...), half away from zero: the digits of it times 10^places.
bool rounded_at(decimal value, int places, decimal_wide &digits)
{
    if (places >= value.scale) {
        digits = value.digits;
        return times_ten(digits, places - value.scale);
    }
    decimal_wide step = 1;
    if (!times_ten(step, value.scale - places)) {
        digits = 0; // a step over 10^38: more than twice any value held
        return true;
    }
    digits = rounded_quotient(value.digits, step);
    return true;
}

// The decimal digits from `at` on.
std::size_t digits_in(std::string_view text, std::size_t at)
{
    std::size_t n = 0;
    while (at + n < text.size() && std::isdigit(static_cast<unsigned char>(text[at + n])) != 0) {
        ++n;
    }
    return n;
}

// The number of digits of a positive value.
int digit_count(decimal_wide value)
{
    int n = 0;
    for (; value != 0; value /= radix) {
        ++n;
    }
    return n;
}

// digits / 10^places, times 10^exponent where the form has one, written
// in that form: sign, padding, point, exponent.
std::string form_text(decimal_wide digits, int places, int exponent, const number_form &form)
{
    std::string text = decimal_text(magnitude(digits), places, true);
    if (form.bare && text.size() > 1 && text[0] == '0' && text[1] == '.') {
        text.erase(0, 1);
    }
    if (form.point && places == 0) {
        text += '.';
    }
    if (form.exponent != 0) {
        std::string power = std::to_string(std::abs(exponent));
        if (static_cast<int>(power.size()) < form.exponent_digits) {
            power.insert(0, static_cast<std::size_t>(form.exponent_digits) - power.size(), '0');
        }
        text += form.exponent;
        text += exponent < 0 ? "-" : form.exponent_plus ? "+" : "";
        text += power;
    }
    const std::string sign = digits < 0 ? "-" : form.plus ? "+" : "";
    if (sign.size() + text.size() < form.width) {
        text.insert(0, form.width - sign.size() - text.size(), '0');
    }
    return sign + text;
}

} // namespace

// A plain number, whole, as an exact decimal.
bool decimal_read(std::string_view text, bool comma, decimal &out)
{
    text = text_trim(text);
    const std::size_t length = text_plain_length(text, comma);
    if (length == 0 || length != text.size()) {
        return false;
    }
    decimal d;
    bool point = false;
    std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        if (text[i] == '.' || text[i] == ',') {
            point = true;
        }
        else if (!times_ten(d.digits, 1) || __builtin_add_overflow(d.digits, text[i] - '0', &d.digits)) {
            return false;
        }
        else {
            d.scale += point ? 1 : 0;
        }
    }
    int exponent = 0;
    if (i < text.size()) {
        const std::string_view rest = text.substr(i + 1);
        const std::size_t plus = rest.front() == '+' ? 1 : 0;
        const auto result = std::from_chars(rest.data() + plus, rest.data() + rest.size(), exponent);
        if (result.ec != std::errc{} || std::abs(exponent) > exponent_max) {
            return false;
        }
    }
    d.scale -= exponent;
    if ((d.scale < 0 && !at_scale(d, 0)) || d.scale > decimal_scale_max) {
        return false;
    }
    d.digits = text[0] == '-' ? -d.digits : d.digits;
    out = d;
    return true;
}

bool decimal_add(decimal a, decimal b, decimal &sum)
{
    const int scale = std::max(a.scale, b.scale);
    if (!at_scale(a, scale) || !at_scale(b, scale) ||
        __builtin_add_overflow(a.digits, b.digits, &sum.digits)) {
        return false;
    }
    sum.scale = scale;
    return true;
}

bool decimal_multiply(decimal a, decimal b, decimal &product)
{
    product.scale = a.scale + b.scale;
    return product.scale <= decimal_scale_max && !__builtin_mul_overflow(a.digits, b.digits, &product.digits);
}

std::string decimal_text(decimal_wide digits, int scale, bool keep_places)
{
    const bool negative = digits < 0;
    decimal_wide rest = magnitude(digits);
    std::string text;
    do {
        text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(rest % radix)));
        rest /= radix;
    } while (rest != 0);
    if (scale > 0) {
        if (text.size() <= static_cast<std::size_t>(scale)) {
            text.insert(0, static_cast<std::size_t>(scale) + 1 - text.size(), '0');
        }
        text.insert(text.size() - static_cast<std::size_t>(scale), 1, '.');
        while (!keep_places && text.back() == '0') {
            text.pop_back();
        }
        if (!keep_places && text.back() == '.') {
            text.pop_back();
        }
    }
    return negative && text != "0" ? "-" + text : text;
}

// The decimal with the fewest places within a billionth of `cell` of
// value / divisor; empty where the digits would not fit.
std::string decimal_shortest_near(decimal value, decimal cell, int divisor)
{
    for (int places = 0; places <= decimal_scale_max; ++places) {
        const int scale = std::max({value.scale, cell.scale, places});
        decimal v = value;
        decimal c = cell;
        decimal_wide step = divisor;
        if (!at_scale(v, scale) || !at_scale(c, scale) || !times_ten(step, scale - places)) {
            return {};
        }
        const decimal_wide candidate = rounded_quotient(v.digits, step);
        decimal_wide back = 0;
        if (__builtin_mul_overflow(candidate, step, &back)) {
            return {};
        }
        // Back in the header's unit, where the cell is.
        if (near_cell(v, back, scale, c)) {
            return decimal_text(candidate, places);
        }
    }
    return {};
}

// The form of a number that decimal_read takes, with '.' for the point.
number_form decimal_form_of(std::string_view text)
{
    number_form form;
    form.plus = !text.empty() && text[0] == '+';
    std::size_t at = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    const std::string_view whole = text.substr(at, digits_in(text, at));
    at += whole.size();
    std::string_view fraction;
    if (at < text.size() && text[at] == '.') {
        fraction = text.substr(at + 1, digits_in(text, at + 1));
        form.point = fraction.empty();
        at += 1 + fraction.size();
    }
    form.places = static_cast<int>(fraction.size());
    form.bare = whole.empty();
    if (at >= text.size()) {
        form.width = whole.size() > 1 && whole[0] == '0' ? text.size() : 0;
        return form;
    }
    form.exponent = text[at++];
    const char exponent_sign = at < text.size() ? text[at] : '\0';
    at += exponent_sign == '+' || exponent_sign == '-' ? 1 : 0;
    const std::string_view digits = text.substr(at);
    int exponent = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    form.own_exponent = exponent_sign == '-' ? -exponent : exponent;
    form.places -= form.own_exponent;
    // A zero-padded exponent, as printf and Fortran write it, has a sign
    // when it is not negative too, and two digits at least.
    const bool padded = digits.size() > 1 && digits[0] == '0';
    form.exponent_plus = exponent_sign == '+' || padded;
    form.exponent_digits = digits.size() == 1 ? 1 : padded ? static_cast<int>(digits.size()) : 2;
    // The mantissa's whole digits; "0.5e1" (Fortran) and ".5e1" have none,
    // while a zero is written alike in either.
    const std::size_t first = whole.find_first_not_of('0');
    const bool zero =
        first == std::string_view::npos && fraction.find_first_not_of('0') == std::string_view::npos;
    form.lead = first != std::string_view::npos ? static_cast<int>(whole.size() - first) : zero ? 1 : 0;
    return form;
}

// `value` in the header's form, with the fewest decimal places, the
// header's at least, within a billionth of `cell`; empty where the digits
// would not fit. In the exponent form, places count in the number itself,
// not in its mantissa, so that 1.25E-01 and -1.79875E+02 give each other.
std::string decimal_in_form(decimal value, decimal cell, const number_form &form)
{
    for (int places = form.places; places <= decimal_scale_max; ++places) {
        decimal_wide digits = 0;
        if (!rounded_at(value, places, digits)) {
            return {};
        }
        if (!near_cell(value, digits, places, cell)) {
            continue;
        }
        if (form.exponent == 0) {
            return form_text(digits, places, 0, form);
        }
        // A zero keeps the header's power where its places are tens or more.
        int exponent = places < 0 ? form.own_exponent : 0;
        if (digits != 0) {
            exponent = digit_count(magnitude(digits)) - places - form.lead;
        }
        int mantissa = places + exponent;
        if (mantissa < 0 && !times_ten(digits, -mantissa)) {
            return {};
        }
        return form_text(digits, std::max(mantissa, 0), exponent, form);
    }
    return {};
}
std::string header_number(double value)
{
    value += 0.0; // -0 + 0 is 0: no "-0"
    // Room for any double's shortest form, such as -2.2250738585072014e-308.
    constexpr std::size_t digits_max = 32;
    std::array<char, digits_max> digits{};
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    return {digits.data(), result.ptr};
}

std::string decimal_moved(std::string_view number, std::string_view cell, std::int64_t cells)
{
    decimal x;
    decimal size;
    decimal shift;
    decimal value;
    if (!decimal_read(number, false, x) || !decimal_read(cell, false, size) ||
        !decimal_multiply(decimal{cells, 0}, size, shift) || !decimal_add(x, shift, value)) {
        return {};
    }
    return decimal_in_form(value, size, decimal_form_of(number));
}
