// Georeferencing headers: found, read and checked as GDAL's ENVI and EHdr
// drivers take them, and rewritten for a grid whose western edge has moved.
#include "map_header.h"

#include "map_io.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view envi_magic = "ENVI";
constexpr double full_circle = 360;
constexpr double quarter_circle = 90;
// WEST this close to a cell centre is on it: ties must not turn on the
// last bit of a cell size such as 1/12 degree.
constexpr double tie_cells = 1e-6;
// Far enough to count in cells with room to spare, near or far from 0.
constexpr double west_cells_max = 2147483648.0;
// Cells the engine takes along each side.
constexpr std::int64_t side_cells_max = INT32_MAX;

// ENVI data types 2 and 12: signed and unsigned 16-bit integers.
constexpr std::int64_t envi_int16 = 2;
constexpr std::int64_t envi_uint16 = 12;
constexpr std::int64_t cell_bits = 16;
constexpr std::int64_t cell_bytes = 2;
// GDAL's line reader gives up on an ENVI line this long; the EHdr driver
// stops at a longer line, or after so many lines.
constexpr std::size_t envi_line_max = 10000;
constexpr std::size_t esri_line_max = 1000;
constexpr std::size_t esri_lines_max = 50;
// The arc-minutes and arc-seconds of a degree.
constexpr double minutes_per_degree = 60;
constexpr double seconds_per_degree = 3600;
// One degree in radians, as a WKT UNIT gives it, and how near is the same.
constexpr double degree_in_radians = 0.0174532925199433;
constexpr double unit_tolerance = 1e-12;
// A cell's billionth: how near a written number is to the exact one.
constexpr int tolerance_digits = 9;
// GDAL's EHdr defaults: with all four, it takes no georeferencing.
constexpr double esri_default_origin = 0.5;
constexpr double esri_default_dim = 1;
// ULXMAP names the centre of the first column.
constexpr double centre_column = 0.5;
// The sentinel GDAL uses for "no YLLCORNER".
constexpr double esri_no_yll = -123.456;

// Set by a look at a file that failed for another reason than its absence:
// what the lookup found then cannot be trusted, and the run is refused.
bool unsure = false;

// Whether a regular file is at `path`; a failure to tell sets `unsure`.
bool is_file(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        unsure = unsure || (errno != ENOENT && errno != ENOTDIR);
        return false;
    }
    return S_ISREG(st.st_mode);
}

// Whether anything is at `path`, as GDAL's existence test sees it.
bool exists(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        unsure = unsure || (errno != ENOENT && errno != ENOTDIR);
        return false;
    }
    return true;
}

// Reads the whole file at `path`, at most `max` bytes.
header_result read_small(const std::string &path, std::size_t max, std::string &text)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return header_unreadable;
    }
    // One byte more than allowed tells a file that is too long.
    text.assign(max + 1, '\0');
    std::size_t got = 0;
    const map_result read = io_read_upto(fd, text.data(), text.size(), &got);
    close(fd);
    text.resize(got);
    if (read != map_done) {
        return header_unreadable;
    }
    return got > max ? header_too_long : header_ok;
}

std::size_t name_start(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

// The map's path without its extension, if its last part has one.
std::string without_extension(const std::string &path)
{
    const std::size_t dot = path.rfind('.');
    return dot == std::string::npos || dot <= name_start(path) ? path : path.substr(0, dot);
}

std::string directory_of(const std::string &path)
{
    const std::size_t name = name_start(path);
    return name == 0 ? "." : name == 1 ? "/" : path.substr(0, name - 1);
}

bool same_key(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool starts_with_key(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && same_key(text.substr(0, prefix.size()), prefix);
}

// The names the last listing held. Past GDAL's limit GDAL lists nothing,
// and tries a few spellings instead.
std::size_t listed = 0;
constexpr std::size_t listing_max = 1000;

// The names in `dir` equal to `wanted` in any case, as GDAL finds a file in
// a directory's listing; `unsure` set where the listing failed.
std::vector<std::string> names_any_case(const std::string &dir, const std::string &wanted)
{
    std::vector<std::string> found;
    listed = 0;
    DIR *listing = opendir(dir.c_str());
    if (listing == nullptr) {
        unsure = unsure || (errno != ENOENT && errno != ENOTDIR);
        return found;
    }
    // readdir is safe here: one stream, one thread. Its end and its failure
    // both give nullptr; only errno tells them apart.
    errno = 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    for (const dirent *entry = readdir(listing); entry != nullptr; entry = readdir(listing)) {
        ++listed;
        if (strcasecmp(entry->d_name, wanted.c_str()) == 0) {
            found.emplace_back(entry->d_name);
        }
    }
    unsure = unsure || errno != 0;
    closedir(listing);
    std::sort(found.begin(), found.end());
    return found;
}

// The one file in the map's directory named `name` in any case; empty where
// there is none, and `second` set where there are two.
std::string one_any_case(const std::string &dir, const std::string &name, std::string &second)
{
    const std::vector<std::string> names = names_any_case(dir, name);
    if (names.size() > 1) {
        second = dir + "/" + names[1];
    }
    return names.empty() ? std::string{} : dir + "/" + names[0];
}

// NAME.ext as GDAL forms a companion's name: as spelled, else in capitals,
// else in small letters; empty where none exists.
std::string companion(const std::string &stem_path, const char *extension)
{
    const std::string dir = stem_path.substr(0, name_start(stem_path));
    std::string name = stem_path.substr(name_start(stem_path)) + "." + extension;
    if (exists(dir + name)) {
        return dir + name;
    }
    for (char &c : name) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (exists(dir + name)) {
        return dir + name;
    }
    for (char &c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return exists(dir + name) ? dir + name : std::string{};
}

// GDAL's ENVI driver reads a header's first bytes to tell it: a long one is
// told as any other, and refused, if at all, when it is read.
bool starts_envi(const std::string &path)
{
    std::string text;
    const header_result read = read_small(path, envi_magic.size(), text);
    if (read != header_ok && read != header_too_long) {
        unsure = true;
        return false;
    }
    return text.compare(0, envi_magic.size(), envi_magic) == 0;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
        text.remove_suffix(1);
    }
    return text;
}

// Lines as GDAL's line reader splits them: at CR, LF, CRLF or LFCR.
struct line {
    std::size_t begin = 0;
    std::size_t end = 0;
};

std::vector<line> gdal_lines(std::string_view text)
{
    std::vector<line> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = at;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r') {
            ++end;
        }
        lines.push_back({at, end});
        at = end;
        if (at < text.size()) {
            const bool pair = at + 1 < text.size() && text[at + 1] != text[at] &&
                              (text[at + 1] == '\n' || text[at + 1] == '\r');
            at += pair ? 2 : 1;
        }
    }
    return lines;
}

// A count as GDAL's atoi takes it, where that is the number written: digits,
// with a fraction of zeros at most ("1440.0").
bool read_count(std::string_view text, std::int64_t &value)
{
    text = trim(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc{}) {
        return false;
    }
    std::string_view rest = text.substr(static_cast<std::size_t>(result.ptr - text.data()));
    if (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
        while (!rest.empty() && rest.front() == '0') {
            rest.remove_prefix(1);
        }
    }
    return rest.empty();
}

// The leading integer, as atoi reads it: 0 where there is none.
std::int64_t leading_int(std::string_view text)
{
    text = trim(text);
    std::int64_t value = 0;
    const std::size_t sign = !text.empty() && (text.front() == '+' || text.front() == '-') ? 1 : 0;
    std::from_chars(text.data() + sign, text.data() + text.size(), value);
    return !text.empty() && text.front() == '-' ? -value : value;
}

// Exact decimals: digits / 10^scale. A header's numbers are sums of a few
// of its own decimals, so the sums are kept exact and rounded once.
__extension__ typedef __int128 wide;
struct decimal {
    wide digits = 0;
    int scale = 0;
};
constexpr int decimal_scale_max = 30;
constexpr int exponent_max = 40;
constexpr int radix = 10;

bool times_ten(wide &value, int times)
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

// The length of the plain number that `text` starts with:
// [+-]digits[.digits][e[+-]digits], with ',' for the point where `comma`
// allows it; 0 where it starts with none.
std::size_t plain_length(std::string_view text, bool comma)
{
    std::size_t i = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    bool point = false;
    bool digits = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
            digits = true;
        }
        else if (!point && (c == '.' || (comma && c == ','))) {
            point = true;
        }
        else {
            break;
        }
    }
    if (!digits) {
        return 0;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        j += j < text.size() && (text[j] == '-' || text[j] == '+') ? 1 : 0;
        const std::size_t first = j;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) != 0) {
            ++j;
        }
        i = j > first ? j : i;
    }
    return i;
}

// A plain number, whole, as an exact decimal.
bool read_decimal(std::string_view text, bool comma, decimal &out)
{
    text = trim(text);
    const std::size_t length = plain_length(text, comma);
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

bool add(decimal a, decimal b, decimal &sum)
{
    const int scale = std::max(a.scale, b.scale);
    if (!at_scale(a, scale) || !at_scale(b, scale) ||
        __builtin_add_overflow(a.digits, b.digits, &sum.digits)) {
        return false;
    }
    sum.scale = scale;
    return true;
}

bool multiply(decimal a, decimal b, decimal &product)
{
    product.scale = a.scale + b.scale;
    return product.scale <= decimal_scale_max && !__builtin_mul_overflow(a.digits, b.digits, &product.digits);
}

wide magnitude(wide value)
{
    return value < 0 ? -value : value;
}

// value / divisor, rounded half away from zero.
wide rounded_quotient(wide value, wide divisor)
{
    const wide half = divisor / 2;
    return value < 0 ? -((-value + half) / divisor) : (value + half) / divisor;
}

std::string decimal_text(wide digits, int scale, bool keep_places = false)
{
    const bool negative = digits < 0;
    wide rest = magnitude(digits);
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

// Whether digits / 10^places is within a billionth of `cell` of `value`.
bool near_cell(decimal value, wide digits, int places, decimal cell)
{
    const int scale = std::max({value.scale, cell.scale, places, 0});
    decimal v = value;
    decimal c = cell;
    wide back = digits;
    wide off = 0;
    if (!at_scale(v, scale) || !at_scale(c, scale) || !times_ten(back, scale - places) ||
        __builtin_sub_overflow(back, v.digits, &off)) {
        return false;
    }
    off = magnitude(off);
    return times_ten(off, tolerance_digits) && off <= magnitude(c.digits);
}

// `value` rounded to `places` decimal places (fewer than none rounds to
// tens, hundreds ...), half away from zero: the digits of it times 10^places.
bool rounded_at(decimal value, int places, wide &digits)
{
    if (places >= value.scale) {
        digits = value.digits;
        return times_ten(digits, places - value.scale);
    }
    wide step = 1;
    if (!times_ten(step, value.scale - places)) {
        digits = 0; // a step over 10^38: more than twice any value held
        return true;
    }
    digits = rounded_quotient(value.digits, step);
    return true;
}

// The decimal with the fewest places within a billionth of `cell` of
// value / divisor; empty where the digits would not fit.
std::string shortest_near(decimal value, decimal cell, int divisor)
{
    for (int places = 0; places <= decimal_scale_max; ++places) {
        const int scale = std::max({value.scale, cell.scale, places});
        decimal v = value;
        decimal c = cell;
        wide step = divisor;
        if (!at_scale(v, scale) || !at_scale(c, scale) || !times_ten(step, scale - places)) {
            return {};
        }
        const wide candidate = rounded_quotient(v.digits, step);
        wide back = 0;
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

// A header's number, as written, as a decimal.
bool parse_digits(const std::string &text, decimal &out)
{
    return read_decimal(text, false, out);
}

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

// The decimal digits from `at` on.
std::size_t digits_in(std::string_view text, std::size_t at)
{
    std::size_t n = 0;
    while (at + n < text.size() && std::isdigit(static_cast<unsigned char>(text[at + n])) != 0) {
        ++n;
    }
    return n;
}

// The form of a number that read_decimal takes, with '.' for the point.
number_form form_of(std::string_view text)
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

// The number of digits of a positive value.
int digit_count(wide value)
{
    int n = 0;
    for (; value != 0; value /= radix) {
        ++n;
    }
    return n;
}

// digits / 10^places, times 10^exponent where the form has one, written
// in that form: sign, padding, point, exponent.
std::string form_text(wide digits, int places, int exponent, const number_form &form)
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

// `value` in the header's form, with the fewest decimal places, the
// header's at least, within a billionth of `cell`; empty where the digits
// would not fit. In the exponent form, places count in the number itself,
// not in its mantissa, so that 1.25E-01 and -1.79875E+02 give each other.
std::string in_form(decimal value, decimal cell, const number_form &form)
{
    for (int places = form.places; places <= decimal_scale_max; ++places) {
        wide digits = 0;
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

// The easting or ULXMAP moved by `cells`, exact, and the cell size.
bool moved(const map_header &header, std::int64_t cells, decimal &value, decimal &cell)
{
    decimal x;
    decimal shift;
    return parse_digits(header.x_digits, x) && parse_digits(header.cell_digits, cell) &&
           multiply(decimal{cells, 0}, cell, shift) && add(x, shift, value);
}

// A number as GDAL reads it, where that is the number written: a plain
// decimal, with ',' for the point where GDAL's reader takes one.
bool read_real(std::string_view text, bool comma, double &value)
{
    text = trim(text);
    if (text.empty() || plain_length(text, comma) != text.size()) {
        return false;
    }
    std::string plain(text.substr(text[0] == '+' ? 1 : 0));
    std::replace(plain.begin(), plain.end(), ',', '.');
    const auto result = std::from_chars(plain.data(), plain.data() + plain.size(), value);
    // Out of range is left to the checks on the globe, as infinite.
    if (result.ec == std::errc::result_out_of_range) {
        value = plain[0] == '-' ? -HUGE_VAL : HUGE_VAL;
        return true;
    }
    return result.ec == std::errc{} && result.ptr == plain.data() + plain.size();
}

header_result number_refused(map_header &header, std::string_view key, std::string_view value)
{
    header.detail = key;
    header.value = trim(value);
    return header_bad_number;
}

// ---- Coordinate systems, as GDAL tells a WKT or an ESRI .prj apart ----

// The factor of the WKT's angular UNIT, or 0 where it gives none.
double wkt_angle_unit(std::string_view wkt, std::string &name)
{
    std::size_t at = 0;
    while ((at = wkt.find('[', at)) != std::string_view::npos) {
        std::size_t word = at;
        while (word > 0 && std::isalpha(static_cast<unsigned char>(wkt[word - 1])) != 0) {
            --word;
        }
        const std::string_view keyword = wkt.substr(word, at - word);
        ++at;
        if (!same_key(keyword, "UNIT") && !same_key(keyword, "ANGLEUNIT")) {
            continue;
        }
        const std::size_t open = wkt.find('"', at);
        const std::size_t close = open == std::string_view::npos ? open : wkt.find('"', open + 1);
        const std::size_t comma = close == std::string_view::npos ? close : wkt.find(',', close);
        if (comma == std::string_view::npos) {
            return -1;
        }
        name = wkt.substr(open + 1, close - open - 1);
        std::size_t end = comma + 1;
        while (end < wkt.size() && wkt[end] != ']' && wkt[end] != ',') {
            ++end;
        }
        double factor = 0;
        return read_real(wkt.substr(comma + 1, end - comma - 1), false, factor) ? factor : -1;
    }
    return 0;
}

// The first token after `key` on the first line that starts with it, as
// GDAL's .prj reader takes a value.
std::string_view prj_value(std::string_view text, std::string_view key)
{
    for (const line &l : gdal_lines(text)) {
        std::string_view s = text.substr(l.begin, l.end - l.begin);
        if (!starts_with_key(s, key)) {
            continue;
        }
        s.remove_prefix(key.size());
        const std::size_t begin = s.find_first_not_of(" \t");
        if (begin == std::string_view::npos) {
            return {};
        }
        s.remove_prefix(begin);
        return s.substr(0, std::min(s.find_first_of(" \t"), s.size()));
    }
    return {};
}

// Geographic (header_ok, and its units a degree), projected, or neither.
header_result crs_kind(std::string_view text, map_header &header, bool &geographic)
{
    const std::string_view wkt = trim(text);
    geographic = false;
    for (const std::string_view root : {"GEOGCS[", "GEOGCRS[", "GEOGRAPHICCRS["}) {
        if (starts_with_key(wkt, root)) {
            std::string name;
            const double factor = wkt_angle_unit(wkt, name);
            if (factor < 0 || (factor > 0 && std::fabs(factor - degree_in_radians) > unit_tolerance)) {
                header.detail = name.empty() ? "unknown" : name;
                return header_units;
            }
            geographic = true;
            return header_ok;
        }
    }
    const std::array<std::string_view, 3> projected = {"PROJCS[", "PROJCRS[", "PROJECTEDCRS["};
    if (std::any_of(projected.begin(), projected.end(),
                    [wkt](std::string_view root) { return starts_with_key(wkt, root); })) {
        const std::size_t open = wkt.find('"');
        const std::size_t close = open == std::string_view::npos ? open : wkt.find('"', open + 1);
        header.detail =
            close == std::string_view::npos ? "projected" : wkt.substr(open + 1, close - open - 1);
        return header_projected;
    }
    if (wkt.find('[') != std::string_view::npos) {
        return header_unknown_crs;
    }
    // The older ESRI form: "Projection GEOGRAPHIC", "Units DD".
    const std::string_view projection = prj_value(text, "Projection");
    if (projection.empty()) {
        return header_unknown_crs;
    }
    if (!same_key(projection, "GEOGRAPHIC")) {
        header.detail = projection;
        return header_projected;
    }
    geographic = true;
    return header_ok;
}

// The arc-seconds an ESRI .prj's "Units DS" gives a geographic grid in.
header_result esri_units(std::string_view prj, map_header &header)
{
    const std::string_view units = prj_value(prj, "Units");
    if (same_key(units, "DS")) {
        header.units = seconds_per_degree;
    }
    else if (!units.empty() && !same_key(units, "DD") && trim(prj).find('[') == std::string_view::npos) {
        header.detail = units;
        return header_units;
    }
    return header_ok;
}

// ---- ENVI: "key = value" a line, braces joining lines, as GDAL reads ----

enum envi_key {
    envi_samples,
    envi_lines,
    envi_bands,
    envi_offset,
    envi_data_type,
    envi_byte_order,
    envi_file_type,
    envi_compression,
    envi_frames,
    envi_info,
    envi_css,
    envi_projection_info,
    envi_rpc_info,
    envi_keys
};
// As GDAL names them: spaces become '_'.
constexpr std::array<std::string_view, envi_keys> envi_names = {"samples",
                                                                "lines",
                                                                "bands",
                                                                "header_offset",
                                                                "data_type",
                                                                "byte_order",
                                                                "file_type",
                                                                "file_compression",
                                                                "major_frame_offsets",
                                                                "map_info",
                                                                "coordinate_system_string",
                                                                "projection_info",
                                                                "rpc_info"};

// A value as GDAL joins it, and where each of its bytes stands in the header.
struct envi_value {
    bool seen = false;
    std::string text;
    std::vector<std::size_t> at;
};

std::string spaced(std::string_view key)
{
    std::string name(key);
    std::replace(name.begin(), name.end(), '_', ' ');
    return name;
}

// Lines from line `i` on, joined as GDAL joins a value in braces over
// lines, with where each byte stands in the header; `i` ends on the last.
std::string joined_value(const std::string &text, const std::vector<line> &lines, std::size_t &i,
                         std::vector<std::size_t> &at)
{
    std::string joined;
    at.clear();
    const auto append = [&](std::size_t k) {
        joined.append(text, lines[k].begin, lines[k].end - lines[k].begin);
        for (std::size_t b = lines[k].begin; b < lines[k].end; ++b) {
            at.push_back(b);
        }
    };
    append(i);
    if (joined.find('{') != std::string::npos && joined.find('}') == std::string::npos) {
        while (++i < lines.size()) {
            append(i);
            if (text.substr(lines[i].begin, lines[i].end - lines[i].begin).find('}') != std::string::npos) {
                break;
            }
        }
    }
    return joined;
}

// One "key = value", kept under the key GDAL files it by.
header_result envi_keep(const std::string &joined, const std::vector<std::size_t> &at,
                        std::array<envi_value, envi_keys> &values, map_header &header)
{
    const std::size_t equals = joined.find('=');
    std::size_t key_end = equals;
    while (key_end > 0 && (joined[key_end - 1] == ' ' || joined[key_end - 1] == '\t')) {
        --key_end;
    }
    if (equals == 0 || key_end == 0) {
        return header_ok;
    }
    std::string key = joined.substr(0, key_end);
    std::replace(key.begin(), key.end(), ' ', '_');
    // Older GDAL keeps an indented key's spaces, newer drops them.
    const std::size_t indent = std::min(joined.find_first_not_of(' '), key.size());
    const std::string_view unindented = std::string_view(key).substr(indent);
    const std::size_t begin = std::min(joined.find_first_not_of(" \t", equals + 1), joined.size());
    for (std::size_t k = 0; k < envi_keys; ++k) {
        if (same_key(key, envi_names.at(k))) {
            values.at(k) = {
                true, joined.substr(begin),
                std::vector<std::size_t>(at.begin() + static_cast<std::ptrdiff_t>(begin), at.end())};
        }
        else if (indent > 0 && same_key(unindented, envi_names.at(k))) {
            header.detail = spaced(envi_names.at(k));
            return header_indented;
        }
    }
    return header_ok;
}

header_result envi_scan(const std::string &text, std::array<envi_value, envi_keys> &values,
                        map_header &header)
{
    const std::vector<line> lines = gdal_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].end - lines[i].begin >= envi_line_max) {
            header.detail = std::to_string(i + 1);
            return header_long_line;
        }
    }
    std::vector<std::size_t> at;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (text.substr(lines[i].begin, lines[i].end - lines[i].begin).find('=') == std::string::npos) {
            continue;
        }
        const std::string joined = joined_value(text, lines, i, at);
        const header_result kept = envi_keep(joined, at, values, header);
        if (kept != header_ok) {
            return kept;
        }
    }
    return header_ok;
}

// {a, b, c} as GDAL splits it: items end at ',' or '}', spaces trimmed.
struct item {
    std::string_view text;
    std::size_t begin = 0; // in the value
};

std::vector<item> split_list(std::string_view value)
{
    std::vector<item> items;
    if (value.empty() || value.front() != '{') {
        return items;
    }
    std::size_t i = 1;
    while (i < value.size() && value[i] != '}') {
        std::size_t start = i;
        while (start < value.size() && value[start] == ' ') {
            ++start;
        }
        std::size_t end = start;
        while (end < value.size() && value[end] != ',' && value[end] != '}') {
            ++end;
        }
        if (end == value.size()) {
            break;
        }
        i = end + 1;
        std::size_t last = end;
        while (last > start && value[last - 1] == ' ') {
            --last;
        }
        items.push_back({value.substr(start, last - start), start});
    }
    return items;
}

// map info = {projection, reference column, reference row, easting,
// northing, cell width, cell height, ...}, columns counted from 1 at the
// grid's western edge.
constexpr std::size_t map_info_name = 0;
constexpr std::size_t map_info_reference_x = 1;
constexpr std::size_t map_info_reference_y = 2;
constexpr std::size_t map_info_easting = 3;
constexpr std::size_t map_info_northing = 4;
constexpr std::size_t map_info_cell_x = 5;
constexpr std::size_t map_info_cell_y = 6;
constexpr std::size_t map_info_items_min = 7;
// Named items GDAL looks for, in their case.
constexpr std::string_view units_key = "units=";
constexpr std::string_view rotation_key = "rotation=";
// A turn by half a circle: GDAL reads the grid upside down.
constexpr double upside_down = 180;

// The coordinate system string, as GDAL takes it from between its braces.
header_result envi_system(const envi_value &css_value, map_header &header, bool &geographic)
{
    std::string_view css = trim(css_value.text);
    while (!css.empty() && (css.front() == '{' || css.back() == '}')) {
        const std::size_t front = css.front() == '{' ? 1 : 0;
        const std::size_t back = css.back() == '}' ? 1 : 0;
        css = trim(css.substr(front, css.size() - front - back));
    }
    const header_result kind = crs_kind(css, header, geographic);
    if (kind == header_unknown_crs) {
        header.detail = "coordinate system string";
    }
    return kind;
}

// Degrees, or the minutes or seconds GDAL divides a geographic grid's
// terms by.
header_result envi_units(std::string_view units, map_header &header)
{
    if (same_key(units, "Radians")) {
        header.detail = units;
        return header_units;
    }
    header.units = same_key(units, "Minutes")   ? minutes_per_degree
                   : same_key(units, "Seconds") ? seconds_per_degree
                                                : 1;
    return header_ok;
}

header_result envi_crs(const std::array<envi_value, envi_keys> &values, const std::vector<item> &items,
                       std::string_view units, map_header &header)
{
    bool geographic = false;
    const bool from_css = values[envi_css].seen;
    if (from_css) {
        const header_result kind = envi_system(values[envi_css], header, geographic);
        if (kind != header_ok) {
            return kind;
        }
    }
    const std::string_view name = items[map_info_name].text;
    const bool named_geographic =
        starts_with_key(name, "Geographic Lat") && items.size() > map_info_items_min;
    if (!from_css && (starts_with_key(name, "UTM") || starts_with_key(name, "State Plane"))) {
        header.detail = name;
        return header_projected;
    }
    if (!from_css && !named_geographic && values[envi_projection_info].seen) {
        header.detail = "projection info";
        return header_projected;
    }
    geographic = from_css ? geographic : named_geographic;
    if (!geographic || units.empty()) {
        return header_ok;
    }
    const header_result converted = envi_units(units, header);
    // A converted unit only where GDAL would know the grid geographic
    // whether or not it takes the coordinate system string.
    if (converted == header_ok && header.units != 1 && from_css && !named_geographic) {
        header.detail = "coordinate system string";
        return header_unknown_crs;
    }
    return converted;
}

header_result envi_map_info(const envi_value &info, map_header &header,
                            const std::array<envi_value, envi_keys> &values)
{
    const std::vector<item> items = split_list(info.text);
    if (items.size() < map_info_items_min) {
        return header_no_map_info;
    }
    std::string_view units;
    for (const item &i : items) {
        if (i.text.substr(0, units_key.size()) == units_key) {
            units = i.text.substr(units_key.size());
        }
        else if (i.text.substr(0, rotation_key.size()) == rotation_key) {
            double angle = 0;
            if (!read_real(i.text.substr(rotation_key.size()), false, angle)) {
                return number_refused(header, "map info", i.text);
            }
            if (std::fabs(angle) == upside_down) {
                return header_south_up;
            }
            if (angle != 0) {
                return header_rotated;
            }
        }
    }
    std::array<double, map_info_items_min> numbers{};
    for (std::size_t k = map_info_reference_x; k < map_info_items_min; ++k) {
        if (!read_real(items[k].text, false, numbers.at(k))) {
            return number_refused(header, "map info", items[k].text);
        }
    }
    const item &easting = items[map_info_easting];
    const std::string_view digits = trim(easting.text);
    const std::size_t lead = static_cast<std::size_t>(digits.data() - easting.text.data());
    const std::size_t first = info.at[easting.begin + lead];
    const std::size_t last = info.at[easting.begin + lead + digits.size() - 1];
    if (last - first + 1 != digits.size()) {
        return number_refused(header, "map info", easting.text);
    }
    header.x_begin = first;
    header.x_end = last + 1;
    header.x_value = numbers[map_info_easting];
    header.x_column = numbers[map_info_reference_x] - 1;
    header.cell_x = numbers[map_info_cell_x];
    header.cell_y = numbers[map_info_cell_y];
    header.north = numbers[map_info_northing] + (numbers[map_info_reference_y] - 1) * header.cell_y;
    header.x_digits = trim(easting.text);
    header.cell_digits = trim(items[map_info_cell_x].text);
    decimal reference;
    decimal column;
    if (read_decimal(items[map_info_reference_x].text, false, reference) &&
        add(reference, decimal{-1, 0}, column)) {
        header.column_digits = decimal_text(column.digits, column.scale);
    }
    return envi_crs(values, items, units, header);
}

bool envi_refused_type(std::string_view type)
{
    type = trim(type);
    return same_key(type, "ENVI Meta File") || same_key(type, "ENVI Virtual Mosaic") ||
           same_key(type, "ENVI Spectral Library");
}

header_result envi_parse(map_header &header)
{
    std::array<envi_value, envi_keys> v{};
    const header_result scanned = envi_scan(header.text, v, header);
    if (scanned != header_ok) {
        return scanned;
    }
    std::array<std::int64_t, envi_keys> n{};
    for (const std::size_t k :
         {envi_samples, envi_lines, envi_bands, envi_offset, envi_data_type, envi_byte_order}) {
        if (v.at(k).seen && !read_count(v.at(k).text, n.at(k))) {
            return number_refused(header, spaced(envi_names.at(k)), v.at(k).text);
        }
    }
    header.width = n[envi_samples];
    header.height = n[envi_lines];
    if (header.width <= 0 || header.height <= 0) {
        return header_no_size;
    }
    if (n[envi_data_type] != envi_int16 && n[envi_data_type] != envi_uint16) {
        return header_not_16_bit;
    }
    if (!v[envi_bands].seen) {
        return header_no_bands;
    }
    if (n[envi_bands] != 1) {
        return header_bands;
    }
    if (n[envi_offset] != 0) {
        return header_offset;
    }
    const std::vector<item> frames = split_list(v[envi_frames].text);
    if (std::any_of(frames.begin(), frames.end(), [](const item &i) { return leading_int(i.text) != 0; })) {
        return header_offset;
    }
    if (n[envi_byte_order] != 0 && n[envi_byte_order] != 1) {
        return header_byte_order;
    }
    if (v[envi_compression].seen && leading_int(v[envi_compression].text) != 0) {
        return header_compressed;
    }
    if (v[envi_file_type].seen && envi_refused_type(v[envi_file_type].text)) {
        header.detail = trim(v[envi_file_type].text);
        return header_file_type;
    }
    if (!v[envi_info].seen) {
        return header_no_map_info;
    }
    const header_result info = envi_map_info(v[envi_info], header, v);
    // A sensor model over the old columns: GDAL takes map info first, but
    // ENVI and other readers may place the cells by it.
    if (info == header_ok && v[envi_rpc_info].seen) {
        header.detail = spaced(envi_names[envi_rpc_info]);
        return header_placing_key;
    }
    return info;
}

// ---- ESRI: "KEY value" a line, within the lines GDAL reads ----

enum esri_key {
    esri_ncols,
    esri_nrows,
    esri_nbands,
    esri_nbits,
    esri_skipbytes,
    esri_pixeltype,
    esri_byteorder,
    esri_ulxmap,
    esri_xllcorner,
    esri_xllcenter,
    esri_ulymap,
    esri_yllcorner,
    esri_yllcenter,
    esri_xdim,
    esri_ydim,
    esri_cellsize,
    esri_projection,
    esri_bandrowbytes,
    esri_totalrowbytes,
    esri_bandgapbytes,
    esri_keys
};
constexpr std::array<std::string_view, esri_keys> esri_names = {
    "NCOLS",  "NROWS",     "NBANDS",     "NBITS",        "SKIPBYTES",     "PIXELTYPE",   "BYTEORDER",
    "ULXMAP", "XLLCORNER", "XLLCENTER",  "ULYMAP",       "YLLCORNER",     "YLLCENTER",   "XDIM",
    "YDIM",   "CELLSIZE",  "PROJECTION", "BANDROWBYTES", "TOTALROWBYTES", "BANDGAPBYTES"};

struct esri_value {
    bool seen = false;
    std::string_view text; // the token after the key
    std::size_t begin = 0; // where it stands in the header
    std::size_t order = 0; // the line it came on
};

// The first two tokens of a line, split at spaces and tabs.
std::size_t tokens(std::string_view s, std::size_t base, std::array<esri_value, 2> &out)
{
    std::size_t count = 0;
    std::size_t at = 0;
    while (count < out.size()) {
        const std::size_t begin = s.find_first_not_of(" \t", at);
        if (begin == std::string_view::npos) {
            break;
        }
        const std::size_t end = std::min(s.find_first_of(" \t", begin), s.size());
        out.at(count++) = {true, s.substr(begin, end - begin), base + begin, 0};
        at = end;
    }
    return count;
}

header_result esri_scan(std::string_view text, std::array<esri_value, esri_keys> &values, map_header &header)
{
    const std::vector<line> lines = gdal_lines(text);
    bool past = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view s = text.substr(lines[i].begin, lines[i].end - lines[i].begin);
        past = past || i >= esri_lines_max || s.size() > esri_line_max;
        std::array<esri_value, 2> t{};
        if (tokens(s, lines[i].begin, t) < 2) {
            continue;
        }
        for (std::size_t k = 0; k < esri_keys; ++k) {
            if (!same_key(t[0].text, esri_names.at(k))) {
                continue;
            }
            if (past) {
                header.detail = t[0].text;
                header.value = std::to_string(i + 1);
                return header_past_limit;
            }
            if (s.find('"') != std::string_view::npos) {
                return number_refused(header, t[0].text, t[1].text);
            }
            values.at(k) = t[1];
            values.at(k).order = i;
        }
    }
    return header_ok;
}

// The last of a few keys that set the same term, as GDAL reads them in turn.
const esri_value *latest(const std::array<esri_value, esri_keys> &v, std::initializer_list<esri_key> keys)
{
    const esri_value *found = nullptr;
    for (const esri_key k : keys) {
        if (v.at(k).seen && (found == nullptr || v.at(k).order > found->order)) {
            found = &v.at(k);
        }
    }
    return found;
}

// The counts, and a layout of one band of 16-bit cells from byte 0.
header_result esri_layout(const std::array<esri_value, esri_keys> &v, map_header &header)
{
    std::array<std::int64_t, esri_keys> n{};
    n[esri_nbands] = 1;
    for (const std::size_t k : {esri_ncols, esri_nrows, esri_nbands, esri_nbits, esri_skipbytes,
                                esri_bandrowbytes, esri_totalrowbytes, esri_bandgapbytes}) {
        if (v.at(k).seen && !read_count(v.at(k).text, n.at(k))) {
            return number_refused(header, esri_names.at(k), v.at(k).text);
        }
    }
    header.width = n[esri_ncols];
    header.height = n[esri_nrows];
    if (header.width <= 0 || header.height <= 0) {
        return header_no_size;
    }
    const std::string_view type = v[esri_pixeltype].text;
    // Without NBITS or PIXELTYPE, GDAL takes the bytes a cell from the
    // map's size.
    if (!v[esri_nbits].seen && !v[esri_pixeltype].seen && header.map_bytes >= 0 && n[esri_nbands] > 0 &&
        header.map_bytes / header.width / header.height / n[esri_nbands] == cell_bytes) {
        n[esri_nbits] = cell_bits;
    }
    if (n[esri_nbits] != cell_bits ||
        (!type.empty() && std::toupper(static_cast<unsigned char>(type[0])) == 'F')) {
        return header_not_16_bit;
    }
    if (n[esri_nbands] != 1) {
        return header_bands;
    }
    // Rows must follow one another: no bytes skipped, no padding.
    const std::int64_t row_bytes = header.width * cell_bytes;
    if (n[esri_skipbytes] != 0 || n[esri_bandgapbytes] != 0 ||
        (v[esri_bandrowbytes].seen && n[esri_bandrowbytes] != row_bytes) ||
        (v[esri_totalrowbytes].seen && n[esri_totalrowbytes] != row_bytes)) {
        return header_offset;
    }
    const std::string_view order = v[esri_byteorder].text;
    if (v[esri_byteorder].seen && std::strchr("IiMmLl", order.front()) == nullptr) {
        return header_byte_order;
    }
    return header_ok;
}

std::size_t key_of(const std::array<esri_value, esri_keys> &v, const esri_value *value)
{
    return static_cast<std::size_t>(value - v.data());
}

// The origin and cell sizes, with GDAL's precedence: the last of the keys
// that set a term; YLLCORNER or YLLCENTER over ULYMAP; and any corner key
// making every origin a corner.
header_result esri_georeferencing(const std::array<esri_value, esri_keys> &v, map_header &header)
{
    const esri_value *x = latest(v, {esri_ulxmap, esri_xllcorner, esri_xllcenter});
    const esri_value *yll = latest(v, {esri_yllcorner, esri_yllcenter});
    const esri_value *y = yll != nullptr ? yll : &v[esri_ulymap];
    const esri_value *x_dim = latest(v, {esri_xdim, esri_cellsize});
    const esri_value *y_dim = latest(v, {esri_ydim, esri_cellsize});
    if (x == nullptr || !y->seen || x_dim == nullptr || y_dim == nullptr) {
        return header_no_map_info;
    }
    double y_value = 0;
    for (const auto &[term, value] : {std::pair{x, &header.x_value}, std::pair{x_dim, &header.cell_x},
                                      std::pair{y_dim, &header.cell_y}, std::pair{y, &y_value}}) {
        if (!read_real(term->text, true, *value)) {
            return number_refused(header, esri_names.at(key_of(v, term)), term->text);
        }
    }
    if (yll != nullptr && y_value == esri_no_yll) {
        return number_refused(header, esri_names.at(key_of(v, yll)), yll->text);
    }
    if (yll == nullptr && header.x_value == esri_default_origin && y_value == esri_default_origin &&
        header.cell_x == esri_default_dim && header.cell_y == esri_default_dim) {
        return header_no_map_info; // GDAL takes these for no georeferencing
    }
    const bool centre = !v[esri_xllcorner].seen && !v[esri_yllcorner].seen;
    const double rows = static_cast<double>(header.height);
    const double upper = yll == nullptr ? y_value : y_value + (centre ? rows - 1 : rows) * header.cell_y;
    header.north = centre ? upper + header.cell_y / 2 : upper;
    header.x_column = centre ? centre_column : 0;
    header.column_digits = centre ? "0.5" : "0";
    header.x_begin = x->begin;
    header.x_end = x->begin + x->text.size();
    header.x_digits = x->text;
    header.decimal_comma = x->text.find(',') != std::string_view::npos;
    std::replace(header.x_digits.begin(), header.x_digits.end(), ',', '.');
    header.cell_digits = x_dim->text;
    std::replace(header.cell_digits.begin(), header.cell_digits.end(), ',', '.');
    return header_ok;
}

header_result esri_parse(map_header &header)
{
    std::array<esri_value, esri_keys> v{};
    header_result result = esri_scan(header.text, v, header);
    if (result == header_ok && (!v[esri_ncols].seen || !v[esri_nrows].seen)) {
        result = header_unknown_form;
    }
    result = result == header_ok ? esri_layout(v, header) : result;
    result = result == header_ok ? esri_georeferencing(v, header) : result;
    if (result != header_ok) {
        return result;
    }
    // The coordinate system: the .prj, else the header's own Projection.
    const bool own = header.prj_path.empty() && v[esri_projection].seen;
    header.crs_named = !header.prj_path.empty() || own;
    if (!header.crs_named) {
        return header_ok;
    }
    const std::string_view crs = own ? std::string_view(header.text) : std::string_view(header.prj_text);
    bool geographic = false;
    const header_result kind = crs_kind(crs, header, geographic);
    if (kind == header_unknown_crs) {
        header.detail = own ? header.path : header.prj_path;
    }
    return kind != header_ok ? kind : esri_units(crs, header);
}

} // namespace

namespace {

// W020N90.SRC: E or W, three digits, N or S, two digits, as GDAL tells them.
bool gtopo30_source(const std::string &name)
{
    constexpr std::size_t stem_length = 7;
    constexpr std::size_t north_south = 4;
    return name.size() == stem_length + 4 && strcasecmp(name.c_str() + stem_length, ".SRC") == 0 &&
           std::strchr("eEwW", name[0]) != nullptr && std::strchr("nNsS", name[north_south]) != nullptr;
}

// Whether the EHdr driver, trying NAME.hdr as spelled, then the whole name
// in capitals, then in small letters, would open `found`.
bool ehdr_spelled(const std::string &found, const std::string &stem)
{
    std::string upper = stem + ".hdr";
    std::string lower = upper;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return found == stem + ".hdr" || found == upper || found == lower;
}

} // namespace

namespace {

// The names a lookup found beside a map.
struct beside {
    std::string prefix; // the map's directory as its path spells it, with '/'
    std::string dir;
    std::string name;
    std::string stem;
    std::string added;    // NAME.ext.hdr in any case
    std::string replaced; // NAME.hdr in any case
    std::string second_added;
    std::string second_replaced;
    bool big = false; // too many names for GDAL to list
};

header_result envi_found(const beside &b, map_header &header)
{
    const std::string &envi = b.added.empty() ? b.replaced : b.added;
    const std::string &second = b.added.empty() ? b.second_replaced : b.second_added;
    const std::string spelled = envi.substr(b.dir.size() + 1);
    const std::array<std::string, 4> tried = {b.name + ".hdr", b.name + ".HDR", b.stem + ".hdr",
                                              b.stem + ".HDR"};
    if (b.big && std::find(tried.begin(), tried.end(), spelled) == tried.end()) {
        return header_missing;
    }
    if (!second.empty()) {
        header.detail = second;
        return header_ambiguous;
    }
    header.form = header_envi;
    // A map without an extension: NAME.hdr either way, taken as replaced.
    header.appended = !b.added.empty() && b.added != b.replaced;
    header.esri_only = false;
    header.suffix = spelled.substr(header.appended ? b.name.size() : b.stem.size());
    header.path = b.prefix + spelled;
    return unsure ? header_unreadable : header_ok;
}

header_result esri_found(const beside &b, map_header &header)
{
    if (b.replaced.empty() || !is_file(b.replaced)) {
        return unsure ? header_unreadable : header_missing;
    }
    if (!b.second_replaced.empty()) {
        header.detail = b.second_replaced;
        return header_ambiguous;
    }
    const std::string spelled = b.replaced.substr(b.dir.size() + 1);
    // GTOPO30's own source tiles (W020N90.SRC) take a .sch header, which
    // is not read here.
    if ((b.big && !ehdr_spelled(spelled, b.stem)) || gtopo30_source(b.name)) {
        return header_missing;
    }
    header.form = header_esri;
    header.appended = false;
    header.esri_only = true;
    header.suffix = spelled.substr(b.stem.size());
    header.path = b.prefix + spelled;
    header.prj_path = companion(b.prefix + b.stem, "prj");
    // Without a .prj, GDAL takes a coordinate system from a .rep.
    if (header.prj_path.empty()) {
        header.prj_path = companion(b.prefix + b.stem, "rep");
    }
    return unsure ? header_unreadable : header_ok;
}

} // namespace

header_result header_find(const char *map_path, map_header &header)
{
    unsure = false;
    const std::string path = map_path;
    beside b;
    b.prefix = path.substr(0, name_start(path));
    b.dir = directory_of(path);
    b.name = path.substr(b.prefix.size());
    b.stem = without_extension(b.name);
    // GDAL opens no header, or ENVI statistics file, as a grid.
    const std::string extension = b.name.substr(b.stem.size());
    if (strcasecmp(extension.c_str(), ".hdr") == 0 || strcasecmp(extension.c_str(), ".sta") == 0) {
        return header_missing;
    }
    b.added = one_any_case(b.dir, b.name + ".hdr", b.second_added);
    b.replaced = one_any_case(b.dir, b.stem + ".hdr", b.second_replaced);
    b.big = listed > listing_max;
    if (unsure) {
        return header_unreadable;
    }
    // The ENVI driver takes the first name that exists, and reads it only if
    // it starts as an ENVI header; else the EHdr driver reads NAME.hdr.
    const std::string &envi = b.added.empty() ? b.replaced : b.added;
    if (!envi.empty() && is_file(envi) && starts_envi(envi)) {
        return envi_found(b, header);
    }
    return unsure ? header_unreadable : esri_found(b, header);
}

header_result header_read(map_header &header)
{
    header_result read = read_small(header.path, header_bytes_max, header.text);
    if (read != header_ok) {
        header.detail = read == header_too_long ? header.path : std::string{};
        return read;
    }
    header.prj_text.clear();
    read =
        header.prj_path.empty() ? header_ok : read_small(header.prj_path, header_bytes_max, header.prj_text);
    if (read != header_ok) {
        header.detail = header.prj_path;
    }
    return read;
}

namespace {

// NUL bytes cut from the end of a line: where they stood in the text
// without them, and how many.
struct nul_run {
    std::size_t at = 0;
    std::size_t length = 0;
};

// GDAL's line reader keeps a line up to its first NUL byte: NULs that run to
// the end of their line pad it and are not read, and come out of `text`. A
// NUL with more after it on its line would hide that from GDAL, and is
// refused, as is a padded line longer than the ENVI driver reads (it counts
// the NULs, and reads neither that line nor any after it) unless it is the
// last and holds nothing else.
header_result without_padding(std::string &text, bool envi, std::vector<nul_run> &runs, std::string &detail)
{
    const std::vector<line> lines = gdal_lines(text);
    std::string kept;
    std::size_t from = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view s =
            std::string_view(text).substr(lines[i].begin, lines[i].end - lines[i].begin);
        const std::size_t nul = s.find('\0');
        if (nul == std::string_view::npos) {
            continue;
        }
        if (s.find_first_not_of('\0', nul) != std::string_view::npos) {
            detail = std::to_string(i + 1);
            return header_nul;
        }
        if (envi && s.size() >= envi_line_max && (nul > 0 || i + 1 < lines.size())) {
            detail = std::to_string(i + 1);
            return header_long_line;
        }
        kept.append(text, from, lines[i].begin + nul - from);
        runs.push_back({kept.size(), s.size() - nul});
        from = lines[i].end;
    }
    kept.append(text, from);
    text = std::move(kept);
    return header_ok;
}

// Where a place in the text without the padding stands in the text with
// it; `end` for the end of a value, which no padding follows inside.
std::size_t padded_place(const std::vector<nul_run> &runs, std::size_t at, bool end)
{
    return std::accumulate(runs.begin(), runs.end(), at, [at, end](std::size_t sum, const nul_run &run) {
        return run.at < at || (!end && run.at == at) ? sum + run.length : sum;
    });
}

header_result parse_text(map_header &header)
{
    const std::string_view text = header.text;
    header_result result = header_unknown_form;
    header.units = 1;
    if (!header.esri_only && text.substr(0, envi_magic.size()) == envi_magic) {
        header.form = header_envi;
        header.crs_named = true;
        result = envi_parse(header);
    }
    else {
        header.form = header_esri;
        result = esri_parse(header);
    }
    if (result != header_ok) {
        return result;
    }
    if (header.width < 2 || header.height < 1 || header.width > side_cells_max ||
        header.height > side_cells_max) {
        return header_no_size;
    }
    if (header.cell_x < 0) {
        return header_east_to_west;
    }
    if (header.cell_y < 0) {
        return header_south_up;
    }
    if (!(header.cell_x > 0) || !(header.cell_y > 0)) {
        return header_no_map_info;
    }
    return header_ok;
}

} // namespace

header_result header_parse(map_header &header)
{
    if (header.text.find('\0') == std::string::npos) {
        return parse_text(header);
    }
    // Read without its padding, which stays in the text for the rewrite.
    const bool envi = !header.esri_only && header.text.compare(0, envi_magic.size(), envi_magic) == 0;
    std::string padded = header.text;
    std::vector<nul_run> runs;
    header_result result = without_padding(header.text, envi, runs, header.detail);
    result = result == header_ok ? parse_text(header) : result;
    header.text = std::move(padded);
    header.x_begin = padded_place(runs, header.x_begin, false);
    header.x_end = padded_place(runs, header.x_end, true);
    return result;
}

header_result header_check_global(const map_header &header)
{
    const double cell = header.cell_x / header.units;
    const double span = static_cast<double>(header.width) * cell;
    const double half_cell = cell / 2;
    if (!std::isfinite(span) || !std::isfinite(header.x_value) || !std::isfinite(header.x_column)) {
        return header_not_global;
    }
    if (std::fabs(span - (full_circle + cell)) < half_cell) {
        return header_repeated_seam;
    }
    if (!(std::fabs(span - full_circle) < half_cell)) {
        return header_not_global;
    }
    const double cell_y = header.cell_y / header.units;
    const double north = header.north / header.units;
    const double south = north - static_cast<double>(header.height) * cell_y;
    // Every row within half a cell of the poles; a hair more for the last
    // bit of a sum of decimals.
    const double limit = quarter_circle + cell_y / 2 + cell_y * 1e-9;
    return std::isfinite(south) && std::isfinite(north) && north <= limit && south >= -limit
               ? header_ok
               : header_past_poles;
}

namespace {

double western_edge(const map_header &header)
{
    return header.x_value - header.x_column * header.cell_x;
}

} // namespace

namespace {

// The easting or ULXMAP the header of the grid moved by `cells` columns
// writes, with '.' for the point: the header's own where none; empty where
// its digits cannot be counted.
std::string written_number(const map_header &header, std::int64_t cells)
{
    if (cells == 0) {
        return header.x_digits;
    }
    decimal value;
    decimal cell;
    return moved(header, cells, value, cell) ? in_form(value, cell, form_of(header.x_digits)) : std::string{};
}

} // namespace

header_result header_west_cells(const map_header &header, double west, std::int64_t &cells)
{
    const double from_edge = (west * header.units - western_edge(header)) / header.cell_x;
    if (!std::isfinite(from_edge) || std::fabs(from_edge) > west_cells_max) {
        return header_west_range;
    }
    const double below = std::floor(from_edge);
    const double nearest = std::fabs(from_edge - below - 0.5) < tie_cells ? below : std::round(from_edge);
    cells = static_cast<std::int64_t>(nearest);
    // The exact sums must be formed, or the header could not be written.
    if (!header.x_digits.empty() && written_number(header, cells).empty()) {
        return header_west_range;
    }
    return header_ok;
}

double header_west_edge(const map_header &header, std::int64_t cells)
{
    return (western_edge(header) + static_cast<double>(cells) * header.cell_x) / header.units;
}

std::string header_west_text(const map_header &header, std::int64_t cells)
{
    decimal written;
    decimal cell;
    decimal column;
    decimal back;
    decimal edge;
    if (!parse_digits(written_number(header, cells), written) || !parse_digits(header.cell_digits, cell) ||
        !parse_digits(header.column_digits, column) || !multiply(column, cell, back) ||
        !add(written, decimal{-back.digits, back.scale}, edge)) {
        return header_number(header_west_edge(header, cells));
    }
    // The number written where it is the edge in degrees, exactly; else the
    // edge it gives, to a billionth of a cell.
    if (column.digits == 0 && header.units == 1) {
        return decimal_text(edge.digits, edge.scale);
    }
    const std::string text = shortest_near(edge, cell, static_cast<int>(header.units));
    return text.empty() ? header_number(header_west_edge(header, cells)) : text;
}

header_result header_recentred(const map_header &header, std::int64_t cells, std::string &text)
{
    if (cells == 0) {
        text = header.text;
        return header_ok;
    }
    const std::string number = written_number(header, cells);
    if (number.empty()) {
        return header_west_range;
    }
    std::string spelled = number;
    if (header.decimal_comma) {
        std::replace(spelled.begin(), spelled.end(), '.', ',');
    }
    map_header again = header;
    again.text = header.text.substr(0, header.x_begin) + spelled + header.text.substr(header.x_end);
    // The new header must read as the old one with this number: a longer
    // number can take a line past GDAL's limits, or the whole past the
    // length read.
    if (again.text.size() > header_bytes_max || header_parse(again) != header_ok ||
        again.x_begin != header.x_begin || again.x_digits != number) {
        return header_new_too_long;
    }
    text = std::move(again.text);
    return header_ok;
}

std::string header_path_for(const map_header &header, const char *map_path)
{
    const std::string path = map_path;
    return (header.appended ? path : without_extension(path)) + header.suffix;
}

namespace {

// Whether two paths name entries of one directory.
bool in_same_directory(const std::string &a, const std::string &b)
{
    struct stat dir_a {};
    struct stat dir_b {};
    return stat(directory_of(a).c_str(), &dir_a) == 0 && stat(directory_of(b).c_str(), &dir_b) == 0 &&
           dir_a.st_dev == dir_b.st_dev && dir_a.st_ino == dir_b.st_ino;
}

} // namespace

bool header_would_serve(const char *map_path, const std::string &header_path)
{
    const std::string path = map_path;
    if (!in_same_directory(path, header_path)) {
        return false;
    }
    const std::string map_name = path.substr(name_start(path));
    const std::string name = header_path.substr(name_start(header_path));
    return strcasecmp(name.c_str(), (map_name + ".hdr").c_str()) == 0 ||
           strcasecmp(name.c_str(), (without_extension(map_name) + ".hdr").c_str()) == 0;
}

header_result header_hidden_by(const map_header &header, const char *map_path, std::string &hidden)
{
    unsure = false;
    hidden.clear();
    const std::string path = map_path;
    const std::string prefix = path.substr(0, name_start(path));
    const std::string dir = directory_of(path);
    const std::string chosen = header_path_for(header, map_path);
    const std::string chosen_name = chosen.substr(name_start(chosen));
    // Another spelling of the same name: GDAL might take either.
    const std::vector<std::string> spelled = names_any_case(dir, chosen_name);
    const auto other = std::find_if(spelled.begin(), spelled.end(),
                                    [&chosen_name](const std::string &n) { return n != chosen_name; });
    if (other != spelled.end()) {
        hidden = prefix + *other;
        return unsure ? header_unreadable : header_ok;
    }
    const std::string name = path.substr(name_start(path));
    if (!header.appended && without_extension(name) != name) {
        // ENVI looks at NAME.ext.hdr first, and stops there: for an ENVI
        // header whatever it holds, for an ESRI one if it is ENVI's.
        const std::vector<std::string> before = names_any_case(dir, name + ".hdr");
        const auto first = std::find_if(before.begin(), before.end(), [&](const std::string &n) {
            return header.form == header_envi || starts_envi(prefix + n) || unsure;
        });
        if (first != before.end()) {
            hidden = prefix + *first;
        }
    }
    return unsure ? header_unreadable : header_ok;
}

namespace {

using namespace std::string_view_literals;

// Files GDAL opens by their first bytes, with drivers it tries before ENVI
// and EHdr, and whether GDAL may open one as several subdatasets: a netCDF
// classic header tells, an HDF file's groups only its own library reads.
enum signature_holds { holds_one, holds_netcdf, holds_hdf };
struct signature {
    // cppcheck-suppress unusedStructMember
    const char *format;
    std::string_view bytes;
    // cppcheck-suppress unusedStructMember
    signature_holds holds = holds_one;
};
constexpr std::array<signature, 17> signatures = {{
    {"GeoTIFF", "II*\0"sv},
    {"GeoTIFF", "MM\0*"sv},
    {"BigTIFF", "II+\0"sv},
    {"BigTIFF", "MM\0+"sv},
    {"netCDF", "CDF\x01"sv, holds_netcdf},
    {"netCDF", "CDF\x02"sv, holds_netcdf},
    {"HDF5 (netCDF-4)", "\x89HDF\r\n\x1a\n"sv, holds_hdf},
    {"HDF4", "\x0e\x03\x13\x01"sv, holds_hdf},
    {"PNG", "\x89PNG\r\n\x1a\n"sv},
    {"JPEG", "\xff\xd8\xff"sv},
    {"GIF", "GIF87a"sv},
    {"GIF", "GIF89a"sv},
    {"JPEG 2000", "\0\0\0\x0cjP  \r\n\x87\n"sv},
    {"JPEG 2000", "\xff\x4f\xff\x51"sv},
    {"GRIB", "GRIB"sv},
    {"Erdas Imagine", "EHFA_HEADER_TAG"sv},
    {"PCIDSK", "PCIDSK  "sv},
}};
constexpr std::size_t signature_bytes_max = 16;

// The ENVI statistics file beside a header: its extension replaced.
std::string statistics_of(const std::string &header_path)
{
    return without_extension(header_path) + ".sta";
}

// NAME.ext in the three spellings GDAL tries.
std::vector<std::string> spellings(const std::string &stem_path, const std::string &extension)
{
    const std::size_t name = name_start(stem_path);
    std::string upper = stem_path.substr(name) + "." + extension;
    std::string lower = upper;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::vector<std::string> all = {stem_path + "." + extension, stem_path.substr(0, name) + upper,
                                    stem_path.substr(0, name) + lower};
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}

// The world files GDAL looks for beside a map: .bil gives .blw and .bilw.
std::vector<std::string> world_files(const std::string &map_path)
{
    const std::string stem = without_extension(map_path);
    std::vector<std::string> names = spellings(stem, "wld");
    const std::string extension = map_path.size() > stem.size() ? map_path.substr(stem.size() + 1) : "";
    if (!extension.empty()) {
        for (const std::string &w :
             {std::string{extension.front(), extension.back(), 'w'}, extension + "w"}) {
            const std::vector<std::string> more = spellings(stem, w);
            names.insert(names.end(), more.begin(), more.end());
        }
    }
    return names;
}

} // namespace

namespace {

// The header of a netCDF classic file, read as its format lays it out: big-
// endian 32-bit counts, names padded to four bytes, then the dimensions,
// the global attributes and the variables, each with its own attributes.
struct cdf_reader {
    std::string_view bytes;
    std::size_t at = 0;
    bool ok = true;
};

constexpr std::uint32_t cdf_dimensions = 0x0a;
constexpr std::uint32_t cdf_variables = 0x0b;
constexpr std::uint32_t cdf_attributes = 0x0c;
constexpr std::uint32_t cdf_char = 2;
constexpr std::size_t cdf_word = 4;
// Version 1 gives each variable's start in 32 bits, version 2 in 64.
constexpr char cdf_64_bit_offsets = 2;
// The longest variable name a hint gives.
constexpr std::size_t cdf_name_max = 256;

std::uint32_t cdf_count(cdf_reader &r)
{
    if (!r.ok || r.bytes.size() - r.at < cdf_word) {
        r.ok = false;
        return 0;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < cdf_word; ++i) {
        value = value << CHAR_BIT | static_cast<unsigned char>(r.bytes[r.at + i]);
    }
    r.at += cdf_word;
    return value;
}

// `count` items of `size` bytes, padded to a word.
std::string_view cdf_take(cdf_reader &r, std::uint64_t count, std::uint64_t size)
{
    const std::uint64_t left = r.bytes.size() - r.at;
    if (!r.ok || (size != 0 && count > left / size) ||
        (count * size + cdf_word - 1) / cdf_word * cdf_word > left) {
        r.ok = false;
        return {};
    }
    const std::string_view taken = r.bytes.substr(r.at, count * size);
    r.at += (count * size + cdf_word - 1) / cdf_word * cdf_word;
    return taken;
}

std::string_view cdf_name(cdf_reader &r)
{
    const std::uint32_t length = cdf_count(r);
    return cdf_take(r, length, 1);
}

// A list's tag and length: an absent list is two zero words.
std::uint32_t cdf_list(cdf_reader &r, std::uint32_t tag)
{
    const std::uint32_t found = cdf_count(r);
    const std::uint32_t count = cdf_count(r);
    r.ok = r.ok && (found == tag || (found == 0 && count == 0));
    return count;
}

std::uint64_t cdf_type_bytes(std::uint32_t type)
{
    // byte, char, short, int, float, double
    constexpr std::array<std::uint64_t, 6> sizes = {1, 1, 2, 4, 4, 8};
    return type >= 1 && type <= sizes.size() ? sizes.at(type - 1) : 0;
}

// A list of attributes; the names that "coordinates" and "bounds" give go
// into `named`, separated by spaces.
void cdf_attributes_of(cdf_reader &r, std::string &named)
{
    const std::uint32_t count = cdf_list(r, cdf_attributes);
    for (std::uint32_t i = 0; i < count && r.ok; ++i) {
        const std::string_view name = cdf_name(r);
        const std::uint32_t type = cdf_count(r);
        const std::uint32_t values = cdf_count(r);
        const std::uint64_t size = cdf_type_bytes(type);
        r.ok = r.ok && size != 0;
        const std::string_view value = cdf_take(r, values, size);
        if (type == cdf_char && (name == "coordinates" || name == "bounds")) {
            named.append(" ").append(value).append(" ");
        }
    }
}

// A name that a hint can give as it is.
bool plain_name(std::string_view name)
{
    return !name.empty() && name.size() <= cdf_name_max &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

// Where GDAL's netCDF driver would list several variables of two or more
// dimensions as subdatasets, the first that holds data rather than
// coordinates or cell bounds; `unknown` where the header cannot be read.
void cdf_subdataset(std::string_view bytes, foreign_file &file)
{
    cdf_reader r{bytes, cdf_word, true};
    const bool wide_offsets = bytes.size() > 3 && bytes[3] == cdf_64_bit_offsets;
    cdf_count(r); // records
    const std::uint32_t dimensions = cdf_list(r, cdf_dimensions);
    for (std::uint32_t i = 0; i < dimensions && r.ok; ++i) {
        cdf_name(r);
        cdf_count(r);
    }
    std::string named;
    cdf_attributes_of(r, named);
    std::vector<std::pair<std::string_view, bool>> grids; // name, of characters
    const std::uint32_t variables = cdf_list(r, cdf_variables);
    for (std::uint32_t i = 0; i < variables && r.ok; ++i) {
        const std::string_view name = cdf_name(r);
        const std::uint32_t axes = cdf_count(r);
        cdf_take(r, axes, cdf_word);
        cdf_attributes_of(r, named);
        const std::uint32_t type = cdf_count(r);
        cdf_take(r, wide_offsets ? 3 : 2, cdf_word); // size and start
        if (axes >= 2) {
            grids.emplace_back(name, type == cdf_char);
        }
    }
    if (!r.ok) {
        file.subdatasets_unknown = true;
        return;
    }
    if (grids.size() < 2) {
        return;
    }
    const auto data = std::find_if(grids.begin(), grids.end(), [&named](const auto &grid) {
        return !grid.second && named.find(" " + std::string(grid.first) + " ") == std::string::npos;
    });
    if (data == grids.end() || !plain_name(data->first)) {
        file.subdatasets_unknown = true;
        return;
    }
    file.variable = data->first;
}

} // namespace

header_result header_other_format(int fd, foreign_file &file)
{
    std::array<char, signature_bytes_max> first{};
    ssize_t got = 0;
    do {
        got = pread(fd, first.data(), first.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        return header_ok; // a pipe, or too short for any signature
    }
    const std::string_view bytes(first.data(), static_cast<std::size_t>(got));
    const auto *match = std::find_if(signatures.begin(), signatures.end(), [bytes](const signature &s) {
        return bytes.substr(0, s.bytes.size()) == s.bytes;
    });
    if (match == signatures.end()) {
        return header_ok;
    }
    file = {match->format, {}, match->holds == holds_hdf};
    if (match->holds == holds_netcdf) {
        struct stat st {};
        const std::size_t size =
            fstat(fd, &st) == 0 ? static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) : 0;
        std::string header(std::min(size, header_bytes_max), '\0');
        if (io_read(fd, header.data(), header.size(), 0) == map_done) {
            cdf_subdataset(header, file);
        }
        else {
            file.subdatasets_unknown = true;
        }
    }
    return header_foreign;
}

namespace {

// Whether an .aux.xml holds metadata that GDAL places the cells by: RPCs or
// geolocation arrays, in a domain named in any case, in either quotes.
bool has_placing_domain(std::string_view aux)
{
    constexpr std::string_view attribute = "domain";
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    for (std::size_t at = aux.find(attribute); at != std::string_view::npos;
         at = aux.find(attribute, at + 1)) {
        std::size_t i = at + attribute.size();
        while (i < aux.size() && space(aux[i])) {
            ++i;
        }
        if (i == aux.size() || aux[i] != '=') {
            continue;
        }
        ++i;
        while (i < aux.size() && space(aux[i])) {
            ++i;
        }
        if (i == aux.size() || (aux[i] != '"' && aux[i] != '\'')) {
            continue;
        }
        const std::size_t end = aux.find(aux[i], i + 1);
        if (end == std::string_view::npos) {
            break;
        }
        const std::string_view domain = aux.substr(i + 1, end - i - 1);
        if (same_key(domain, "RPC") || same_key(domain, "GEOLOCATION")) {
            return true;
        }
    }
    return false;
}

// A sidecar of the input that the move would make false: georeferencing
// outside the header, masks, and in place overviews. Reads the input's
// .aux.xml into `aux`.
header_result false_sidecar(const std::string &in, bool in_place, bool crs_named, std::string &aux,
                            std::string &offender)
{
    // An Erdas .aux beside a grid may place it, or hold its overviews. A
    // mask says which cells are valid, in a format beyond this tool.
    std::vector<std::string> names = world_files(in);
    names.insert(names.end(), {in + ".aux", without_extension(in) + ".aux", in + ".msk", in + ".MSK"});
    if (in_place) {
        names.insert(names.end(), {in + ".ovr", in + ".OVR"});
    }
    const auto found = std::find_if(names.begin(), names.end(), exists);
    if (found != names.end()) {
        offender = *found;
        return header_sidecar_false;
    }
    const std::string pam = in + ".aux.xml";
    if (exists(pam)) {
        offender = pam;
        if (read_small(pam, header_bytes_max, aux) != header_ok) {
            return header_unreadable;
        }
        if (aux.find("<GeoTransform") != std::string::npos || aux.find("<GCPList") != std::string::npos ||
            has_placing_domain(aux)) {
            return header_sidecar_false;
        }
        if (!crs_named && aux.find("<SRS") != std::string::npos &&
            (aux.find("PROJCS[") != std::string::npos || aux.find("PROJCRS[") != std::string::npos)) {
            return header_projected;
        }
    }
    return header_ok;
}

// The input's sidecars that stay true, each with its name beside the
// output, and every name GDAL would read with the output.
void sidecar_names(const map_header &header, const std::string &in, const std::string &out,
                   const std::string &out_header, std::vector<std::pair<std::string, std::string>> &along,
                   std::vector<std::string> &read_with_output)
{
    const auto read_too = [&read_with_output](const std::vector<std::string> &names) {
        read_with_output.insert(read_with_output.end(), names.begin(), names.end());
    };
    if (exists(in + ".aux.xml")) {
        along.emplace_back(in + ".aux.xml", out + ".aux.xml");
    }
    read_too({out + ".aux.xml", out + ".ovr", out + ".msk", out + ".OVR", out + ".MSK", out + ".aux",
              without_extension(out) + ".aux"});
    read_too(world_files(out));
    if (header.form == header_envi) {
        if (exists(statistics_of(header.path))) {
            along.emplace_back(statistics_of(header.path), statistics_of(out_header));
        }
        read_with_output.push_back(statistics_of(out_header));
        return;
    }
    for (const char *extension : {"prj", "clr", "stx"}) {
        const std::string found = companion(without_extension(in), extension);
        const std::vector<std::string> names = spellings(without_extension(out), extension);
        if (!found.empty()) {
            // The input's spelling (GTOPO30's .PRJ) where GDAL finds it so.
            const std::string spelled = without_extension(out) + found.substr(found.rfind('.'));
            const bool tried = std::find(names.begin(), names.end(), spelled) != names.end();
            along.emplace_back(found, tried ? spelled : without_extension(out) + "." + extension);
        }
        read_too(names);
    }
    read_too(spellings(without_extension(out), "rep"));
}

} // namespace

header_result header_sidecars(map_header &header, const char *in_path, const char *out_path, bool in_place,
                              std::vector<header_file> &files)
{
    unsure = false;
    files.clear();
    const std::string in = in_path;
    const std::string out = out_path;
    const std::string out_header = header_path_for(header, out_path);
    header.detail.clear();
    if (!in_place && exists(out_header) && !exists(out)) {
        header.detail = out_header;
        return header_output_header;
    }
    std::string aux;
    const header_result sidecar = false_sidecar(in, in_place, header.crs_named, aux, header.detail);
    if (sidecar != header_ok || in_place) {
        return sidecar == header_ok && unsure ? header_unreadable : sidecar;
    }
    std::vector<std::pair<std::string, std::string>> along; // input, output
    std::vector<std::string> read_with_output;
    sidecar_names(header, in, out, out_header, along, read_with_output);
    // Each is written, even where its name is the input's file under
    // another name: the caller refuses that.
    for (const auto &[from, to] : along) {
        header_file file{to, {}};
        if (read_small(from, header_bytes_max, file.bytes) != header_ok) {
            header.detail = from;
            return header_unreadable;
        }
        files.push_back(std::move(file));
    }
    for (const std::string &name : read_with_output) {
        const bool written =
            std::any_of(files.begin(), files.end(), [&name](const header_file &f) { return f.path == name; });
        if (!written && exists(name)) {
            header.detail = name;
            return header_sidecar_stale;
        }
    }
    return unsure ? header_unreadable : header_ok;
}

namespace {

// Every name GDAL reads with the map at `map_path` besides the map: its
// header's, `header_path` first, and its sidecars'.
std::vector<std::string> names_read_with(const map_header &header, const std::string &map_path,
                                         const std::string &header_path)
{
    std::vector<std::string> names = {header_path, map_path + ".hdr", without_extension(map_path) + ".hdr"};
    if (!header.prj_path.empty()) {
        names.push_back(header.prj_path);
    }
    std::vector<std::pair<std::string, std::string>> along;
    sidecar_names(header, map_path, map_path, header_path, along, names);
    return names;
}

// Whether each name in `from` that leads to a file is a name of one in `to`
// that is replaced with it.
bool all_linked(const std::vector<std::string> &from, const std::vector<std::string> &to)
{
    return std::all_of(from.begin(), from.end(), [&to](const std::string &name) {
        return !exists(name) || std::any_of(to.begin(), to.end(), [&name](const std::string &other) {
            return io_same_entry(name.c_str(), other.c_str());
        });
    });
}

} // namespace

bool header_file_of_input(const map_header &header, const char *in_path, const std::string &path,
                          std::string &which)
{
    const std::string in = in_path;
    const std::vector<std::string> names = names_read_with(header, in, header.path);
    const auto same_file = [&path](const std::string &name) {
        return io_same_path(path.c_str(), name.c_str());
    };
    const std::string name = path.substr(name_start(path));
    const auto same_name = [&](const std::string &n) {
        return strcasecmp(name.c_str(), n.substr(name_start(n)).c_str()) == 0 && in_same_directory(path, n);
    };
    if (same_file(in)) {
        which = in;
        return true;
    }
    auto found = std::find_if(names.begin(), names.end(), same_file);
    if (found == names.end()) {
        found = std::find_if(names.begin(), names.end(), same_name);
    }
    if (found == names.end()) {
        return false;
    }
    which = *found;
    return true;
}

bool header_links_alike(const map_header &header, const char *in_path, const char *out_path)
{
    // The input's form, with the files found beside the other name.
    map_header seen = header;
    if (header_find(out_path, seen) != header_ok) {
        return false;
    }
    unsure = false;
    const std::vector<std::string> in_names = names_read_with(header, in_path, header.path);
    const std::vector<std::string> out_names = names_read_with(seen, out_path, seen.path);
    const bool alike = io_same_entry(header.path.c_str(), seen.path.c_str()) &&
                       all_linked(in_names, out_names) && all_linked(out_names, in_names);
    return alike && !unsure;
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
