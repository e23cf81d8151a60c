// Georeferencing headers: found, read and checked as GIS readers take them,
// and rewritten for a grid whose western edge has moved.
#include "map_header.h"

#include "map_io.h"

#include <algorithm>
#include <cerrno>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view envi_magic = "ENVI";
constexpr std::size_t header_bytes_max = std::size_t{1} << 20;
constexpr double full_circle = 360;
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
// ULXMAP names the centre of the first column.
constexpr double ulxmap_column = 0.5;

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
    return read != map_done || got > max ? header_unreadable : header_ok;
}

// The map's path without its extension, if its last part has one.
std::string without_extension(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    return dot == std::string::npos || dot <= name ? path : path.substr(0, dot);
}

bool starts_envi(const std::string &path)
{
    std::string text;
    if (read_small(path, header_bytes_max, text) != header_ok) {
        unsure = true;
        return false;
    }
    return text.compare(0, envi_magic.size(), envi_magic) == 0;
}

// The first of a suffix's two usual spellings that names a file after
// `stem`, one that starts as an ENVI header if so asked, or nullptr.
const char *spelled(const std::string &stem, const std::array<const char *, 2> &spellings, bool envi = false)
{
    const auto *found = std::find_if(spellings.begin(), spellings.end(), [&](const char *spelling) {
        return is_file(stem + spelling) && (!envi || starts_envi(stem + spelling));
    });
    return found == spellings.end() ? nullptr : *found;
}

constexpr std::array<const char *, 2> hdr_spellings = {".hdr", ".HDR"};
constexpr std::array<const char *, 2> prj_spellings = {".prj", ".PRJ"};

// NAME.hdr in any case: as spelled, in capitals, or any other spelling the
// directory holds.
std::string find_any_case(const std::string &stem, std::string &suffix)
{
    if (const char *spelling = spelled(stem, hdr_spellings); spelling != nullptr) {
        suffix = spelling;
        return stem + spelling;
    }
    const std::size_t slash = stem.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : stem.substr(0, slash);
    const std::string name = slash == std::string::npos ? stem : stem.substr(slash + 1);
    DIR *listing = opendir(dir.c_str());
    if (listing == nullptr) {
        unsure = unsure || errno != ENOENT;
        return {};
    }
    std::string found;
    // readdir is safe here: one stream, one thread.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    for (const dirent *entry = readdir(listing); entry != nullptr; entry = readdir(listing)) {
        const std::string_view entry_name = entry->d_name;
        if (entry_name.size() == name.size() + 4 && entry_name.substr(0, name.size()) == name &&
            strcasecmp(entry->d_name + name.size(), ".hdr") == 0) {
            suffix = entry_name.substr(name.size());
            found = stem + suffix;
            if (is_file(found)) {
                break;
            }
            found.clear();
        }
    }
    closedir(listing);
    return found;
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

bool same_key(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A whole token as a number; the C library's parse, whatever the locale.
bool read_count(std::string_view text, std::int64_t &value)
{
    text = trim(text);
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

bool read_real(std::string_view text, double &value)
{
    text = trim(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc{} && result.ptr == text.data() + text.size() && std::isfinite(value);
}

// Where a value's bytes stand in the header.
struct token {
    std::string_view text;
    std::size_t begin = 0;
};

token trimmed_token(std::string_view all, std::size_t begin, std::size_t end)
{
    const std::string_view text = trim(all.substr(begin, end - begin));
    if (text.empty()) {
        return {text, begin};
    }
    return {text, static_cast<std::size_t>(text.data() - all.data())};
}

// The values a header gives, by key; keys are matched in any case.
struct field {
    std::string_view key;
    token value;
    bool seen = false;
};

template <std::size_t count>
std::array<field, count> fields_named(const std::array<std::string_view, count> &keys)
{
    std::array<field, count> fields{};
    for (std::size_t i = 0; i < count; ++i) {
        fields.at(i).key = keys.at(i);
    }
    return fields;
}

void keep(std::span<field> fields, std::string_view key, const token &value)
{
    for (field &f : fields) {
        if (same_key(key, f.key)) {
            f.value = value;
            f.seen = true;
        }
    }
}

// A count where one is given, else `absent`.
std::int64_t count_or(const field &f, std::int64_t absent)
{
    std::int64_t value = 0;
    if (!f.seen) {
        return absent;
    }
    // Not a count: a value no check accepts.
    return read_count(f.value.text, value) ? value : -1;
}

// "key = value" a line, where a value in braces may run over several lines.
void envi_scan(std::string_view text, std::span<field> fields)
{
    std::size_t at = text.find('\n');
    while (at != std::string_view::npos && at < text.size()) {
        const std::size_t line = at + 1;
        std::size_t end = std::min(text.find('\n', line), text.size());
        const std::size_t equals = text.find('=', line);
        if (equals < end) {
            std::size_t value_end = end;
            const token start = trimmed_token(text, equals + 1, end);
            if (!start.text.empty() && start.text.front() == '{') {
                value_end = std::min(text.find('}', start.begin), text.size() - 1) + 1;
                end = std::min(text.find('\n', value_end), text.size());
            }
            keep(fields, trim(text.substr(line, equals - line)), trimmed_token(text, equals + 1, value_end));
        }
        at = end;
    }
}

// "KEY value" a line.
void esri_scan(std::string_view text, std::span<field> fields)
{
    for (std::size_t line = 0; line < text.size();) {
        const std::size_t end = std::min(text.find('\n', line), text.size());
        const token all = trimmed_token(text, line, end);
        const std::size_t gap = std::min(all.text.find_first_of(" \t"), all.text.size());
        keep(fields, all.text.substr(0, gap),
             trimmed_token(text, all.begin + gap, all.begin + all.text.size()));
        line = end + 1;
    }
}

// map info = {projection, reference column, reference row, easting,
// northing, cell width, cell height, ...}, columns counted from 1 at the
// grid's western edge.
constexpr std::size_t map_info_reference = 1;
constexpr std::size_t map_info_easting = 3;
constexpr std::size_t map_info_cell_x = 5;
constexpr std::size_t map_info_cell_y = 6;
constexpr std::size_t map_info_items_min = 7;

header_result envi_map_info(std::string_view text, const token &info, map_header &header)
{
    if (info.text.size() < 2 || info.text.front() != '{' || info.text.back() != '}') {
        return header_no_map_info;
    }
    std::size_t item = 0;
    std::size_t begin = info.begin + 1;
    const std::size_t last = info.begin + info.text.size() - 1;
    double reference = 0;
    bool read = true;
    while (begin <= last) {
        std::size_t end = text.find(',', begin);
        if (end == std::string_view::npos || end > last) {
            end = last;
        }
        const token value = trimmed_token(text, begin, end);
        if (item == map_info_reference) {
            read = read && read_real(value.text, reference);
        }
        else if (item == map_info_easting) {
            read = read && read_real(value.text, header.x_value);
            header.x_begin = value.begin;
            header.x_end = value.begin + value.text.size();
        }
        else if (item == map_info_cell_x) {
            read = read && read_real(value.text, header.cell_x);
        }
        else if (item == map_info_cell_y) {
            read = read && read_real(value.text, header.cell_y);
        }
        else if (item >= map_info_items_min) {
            const std::size_t equals = value.text.find('=');
            double angle = 0;
            if (equals != std::string_view::npos &&
                same_key(trim(value.text.substr(0, equals)), "rotation") &&
                (!read_real(value.text.substr(equals + 1), angle) || angle != 0)) {
                return header_rotated;
            }
        }
        ++item;
        begin = end + 1;
    }
    if (!read || item < map_info_items_min) {
        return header_no_map_info;
    }
    header.x_column = reference - 1;
    return header_ok;
}

header_result envi_parse(map_header &header)
{
    enum { samples, lines, bands, offset, data_type, byte_order, map_info, count };
    auto f = fields_named<count>(
        {"samples", "lines", "bands", "header offset", "data type", "byte order", "map info"});
    envi_scan(header.text, f);
    header.width = count_or(f[samples], 0);
    header.height = count_or(f[lines], 0);
    const std::int64_t type = count_or(f[data_type], 0);
    const std::int64_t order = count_or(f[byte_order], 0);
    if (header.width <= 0 || header.height <= 0) {
        return header_no_size;
    }
    if (type != envi_int16 && type != envi_uint16) {
        return header_not_16_bit;
    }
    if (count_or(f[bands], 1) != 1) {
        return header_bands;
    }
    if (count_or(f[offset], 0) != 0) {
        return header_offset;
    }
    if (order != 0 && order != 1) {
        return header_byte_order;
    }
    if (!f[map_info].seen) {
        return header_no_map_info;
    }
    return envi_map_info(header.text, f[map_info].value, header);
}

header_result esri_parse(map_header &header)
{
    enum {
        ncols,
        nrows,
        nbits,
        pixel_type,
        nbands,
        skip_bytes,
        band_gap_bytes,
        band_row_bytes,
        total_row_bytes,
        byte_order,
        ulxmap,
        ulymap,
        xdim,
        ydim,
        count
    };
    auto f = fields_named<count>({"NCOLS", "NROWS", "NBITS", "PIXELTYPE", "NBANDS", "SKIPBYTES",
                                  "BANDGAPBYTES", "BANDROWBYTES", "TOTALROWBYTES", "BYTEORDER", "ULXMAP",
                                  "ULYMAP", "XDIM", "YDIM"});
    esri_scan(header.text, f);
    header.width = count_or(f[ncols], 0);
    header.height = count_or(f[nrows], 0);
    if (header.width <= 0 || header.height <= 0) {
        return header_no_size;
    }
    if (count_or(f[nbits], 0) != cell_bits || same_key(f[pixel_type].value.text, "FLOAT")) {
        return header_not_16_bit;
    }
    if (count_or(f[nbands], 1) != 1) {
        return header_bands;
    }
    // Rows must follow one another: no bytes skipped, no padding.
    const std::int64_t row_bytes = header.width * cell_bytes;
    if (count_or(f[skip_bytes], 0) != 0 || count_or(f[band_gap_bytes], 0) != 0 ||
        count_or(f[band_row_bytes], row_bytes) != row_bytes ||
        count_or(f[total_row_bytes], row_bytes) != row_bytes) {
        return header_offset;
    }
    const std::string_view order = f[byte_order].value.text;
    if (f[byte_order].seen && (order.empty() || std::strchr("IiMm", order.front()) == nullptr)) {
        return header_byte_order;
    }
    double y = 0;
    if (!read_real(f[ulxmap].value.text, header.x_value) || !read_real(f[ulymap].value.text, y) ||
        !read_real(f[xdim].value.text, header.cell_x) || !read_real(f[ydim].value.text, header.cell_y)) {
        return header_no_map_info;
    }
    header.x_begin = f[ulxmap].value.begin;
    header.x_end = header.x_begin + f[ulxmap].value.text.size();
    header.x_column = ulxmap_column;
    return header_ok;
}

double western_edge(const map_header &header)
{
    return header.x_value - header.x_column * header.cell_x;
}

} // namespace

header_result header_find(const char *map_path, map_header &header)
{
    unsure = false;
    const std::string path = map_path;
    const std::string stem = without_extension(path);
    const char *spelling = stem == path ? nullptr : spelled(path, hdr_spellings, true);
    if (unsure) {
        return header_unreadable;
    }
    if (spelling != nullptr) {
        header.path = path + spelling;
        header.appended = true;
        header.suffix = spelling;
        return header_ok;
    }
    header.path = find_any_case(stem, header.suffix);
    header.appended = false;
    if (unsure) {
        return header_unreadable;
    }
    return header.path.empty() ? header_missing : header_ok;
}

header_result header_read(map_header &header)
{
    return read_small(header.path, header_bytes_max, header.text);
}

header_result header_read_file(const std::string &path, std::string &text)
{
    return read_small(path, header_bytes_max, text);
}

header_result header_parse(map_header &header)
{
    const std::string_view text = header.text;
    header_result result = header_unknown_form;
    if (text.substr(0, envi_magic.size()) == envi_magic) {
        header.form = header_envi;
        result = envi_parse(header);
    }
    else {
        header.form = header_esri;
        result = esri_parse(header);
        if (result == header_no_size) {
            // Without its size it is no ESRI header at all.
            return header_unknown_form;
        }
    }
    if (result != header_ok) {
        return result;
    }
    if (header.width < 2 || header.height < 1 || header.width > side_cells_max ||
        header.height > side_cells_max) {
        return header_no_size;
    }
    if (!(header.cell_x > 0) || !(header.cell_y > 0)) {
        return header_no_map_info;
    }
    return header_ok;
}

header_result header_check_global(const map_header &header)
{
    const double span = static_cast<double>(header.width) * header.cell_x;
    const double half_cell = header.cell_x / 2;
    if (std::fabs(span - (full_circle + header.cell_x)) < half_cell) {
        return header_repeated_seam;
    }
    return std::fabs(span - full_circle) < half_cell ? header_ok : header_not_global;
}

header_result header_west_cells(const map_header &header, double west, std::int64_t &cells)
{
    const double from_edge = (west - western_edge(header)) / header.cell_x;
    if (!std::isfinite(from_edge) || std::fabs(from_edge) > west_cells_max) {
        return header_west_range;
    }
    const double below = std::floor(from_edge);
    const double nearest = std::fabs(from_edge - below - 0.5) < tie_cells ? below : std::round(from_edge);
    cells = static_cast<std::int64_t>(nearest);
    return header_ok;
}

double header_west_edge(const map_header &header, std::int64_t cells)
{
    return western_edge(header) + static_cast<double>(cells) * header.cell_x;
}

std::string header_recentred(const map_header &header, std::int64_t cells)
{
    const double moved = header.x_value + static_cast<double>(cells) * header.cell_x;
    return header.text.substr(0, header.x_begin) + header_number(moved) + header.text.substr(header.x_end);
}

std::string header_path_for(const map_header &header, const char *map_path)
{
    const std::string path = map_path;
    return (header.appended ? path : without_extension(path)) + header.suffix;
}

bool header_would_serve(const char *map_path, const std::string &header_path)
{
    const std::string path = map_path;
    const std::size_t map_slash = path.rfind('/');
    const std::size_t header_slash = header_path.rfind('/');
    const std::string map_dir = map_slash == std::string::npos ? "." : path.substr(0, map_slash + 1);
    const std::string header_dir =
        header_slash == std::string::npos ? "." : header_path.substr(0, header_slash + 1);
    struct stat a {};
    struct stat b {};
    if (stat(map_dir.c_str(), &a) != 0 || stat(header_dir.c_str(), &b) != 0 || a.st_dev != b.st_dev ||
        a.st_ino != b.st_ino) {
        return false;
    }
    const std::string map_name = path.substr(map_slash + 1);
    const std::string stem = without_extension(map_name);
    const std::string name = header_path.substr(header_slash + 1);
    return name == map_name + hdr_spellings[0] || name == map_name + hdr_spellings[1] ||
           (name.size() == stem.size() + 4 && name.compare(0, stem.size(), stem) == 0 &&
            strcasecmp(name.c_str() + stem.size(), ".hdr") == 0);
}

header_result header_hidden_by(const map_header &header, const char *map_path, std::string &hidden)
{
    unsure = false;
    hidden.clear();
    const std::string path = map_path;
    const std::string chosen = header_path_for(header, map_path);
    if (without_extension(path) == path) {
        return header_ok;
    }
    for (const char *spelling : {".hdr", ".HDR"}) {
        std::string before = path + spelling;
        if (before == chosen) {
            break;
        }
        if ((is_file(before) && starts_envi(before)) || unsure) {
            hidden = before;
            break;
        }
    }
    return unsure ? header_unreadable : header_ok;
}

header_result header_prj_path(const char *map_path, const char *out_map_path, std::string &in_path,
                              std::string &out_path)
{
    unsure = false;
    const std::string stem = without_extension(map_path);
    const char *spelling = spelled(stem, prj_spellings);
    in_path.clear();
    out_path.clear();
    if (spelling != nullptr) {
        in_path = stem + spelling;
        out_path = without_extension(out_map_path) + spelling;
    }
    return unsure ? header_unreadable : header_ok;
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
