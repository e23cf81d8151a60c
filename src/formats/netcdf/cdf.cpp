// The netCDF classic header, read and written: big-endian throughout,
// names and values padded to four bytes, counts of 32 bits (64 in CDF-5),
// offsets of 32 bits in CDF-1 and 64 in the others.
#include "formats/netcdf/cdf.h"

#include "io/map_io.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace {

// Parses a netCDF classic header into a cdf_file, writes one back to bytes, and converts single
// values between their stored form and double. Reading pulls fields in file order through one
// reader, whose first failure sticks and makes later takes yield zeros or empty strings, so the
// parse checks it at loops and before using a value. Once the header is parsed, measure works out
// sizes and the record layout from the dimensions, and apart, which relies on those results,
// checks that no cells overlap. Writing mirrors the reading order field by field and takes offsets
// and counts as the cdf_file holds them.
constexpr std::uint32_t tag_absent = 0;
constexpr std::uint32_t tag_dimension = 0x0a;
constexpr std::uint32_t tag_variable = 0x0b;
constexpr std::uint32_t tag_attribute = 0x0c;
constexpr std::uint64_t word = 4;
constexpr std::uint64_t magic_bytes = 4;
// A header is read whole into memory: one this large is refused.
constexpr std::uint64_t header_max = std::uint64_t{64} * 1024 * 1024;
// Read this much at a time while the header goes on.
constexpr std::uint64_t header_step = std::uint64_t{64} * 1024;
// CDF-1's offsets are signed 32-bit.
constexpr std::uint64_t classic_offset_max = 0x7fffffff;
constexpr unsigned byte_bits = 8;
constexpr std::uint64_t byte_mask = 0xff;

// Rounds up to a multiple of four: 5 gives 8, 8 stays 8, 0 stays 0. Adding word - 1 can wrap near
// the top of 64 bits, which is why cell_bytes keeps its results a word below it.
std::uint64_t padded(std::uint64_t bytes)
{
    return (bytes + word - 1) / word * word;
}

// The header's bytes, read from the file as far as the parse needs them.
struct reader {
    int fd = -1;
    std::uint64_t size = 0;
    // Always a prefix of the file, so an offset into it is also a file offset.
    std::string bytes;
    std::uint64_t at = 0;
    // The first failure, kept to the end: code that sets it checks first that it is still cdf_ok.
    cdf_result failed = cdf_ok;
    bool wide_counts = false;
};

// Makes sure the next count bytes from r.at are in memory, without moving r.at. Each take calls it
// before touching r.bytes.
bool have(reader &r, std::uint64_t count)
{
    if (r.failed != cdf_ok) {
        return false;
    }
    // The first test keeps r.size - count from wrapping, and the second then compares without
    // adding to r.at, so a huge count read from the file can't overflow.
    if (count > r.size || r.at > r.size - count) {
        r.failed = cdf_truncated;
        return false;
    }
    while (r.bytes.size() < r.at + count) {
        if (r.at + count > header_max) {
            r.failed = cdf_too_large;
            return false;
        }
        // Reads at least header_step, or more if the request needs it, but never past the file's
        // end or header_max. With 65536 bytes held, r.at at 65530 and a count of 10, only 4 more
        // are needed, yet 65536 are read if the file has them.
        const std::uint64_t held = r.bytes.size();
        const std::uint64_t want =
            std::min({std::max(header_step, r.at + count - held), r.size - held, header_max - held});
        r.bytes.resize(held + want);
        if (io_read(r.fd, r.bytes.data() + held, want, static_cast<std::int64_t>(held)) != map_done) {
            r.failed = cdf_read_failed;
            return false;
        }
    }
    return true;
}

// Returns 0 on failure, which is also a legal value, so callers look at r.failed before trusting
// it. The bytes 00 00 01 02 give 258.
std::uint64_t take_be(reader &r, std::uint64_t count)
{
    if (!have(r, count)) {
        return 0;
    }
    std::uint64_t value = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        value = value << byte_bits | static_cast<unsigned char>(r.bytes[r.at + i]);
    }
    r.at += count;
    return value;
}

std::uint32_t take_word(reader &r)
{
    return static_cast<std::uint32_t>(take_be(r, word));
}

std::uint64_t take_count(reader &r)
{
    return take_be(r, r.wide_counts ? 2 * word : word);
}

// The padding must be in the file too and is stepped over, but it isn't part of the returned
// string.
std::string take_bytes(reader &r, std::uint64_t count)
{
    if (!have(r, padded(count))) {
        return {};
    }
    std::string out = r.bytes.substr(r.at, count);
    r.at += padded(count);
    return out;
}

std::string take_name(reader &r)
{
    // An empty name is malformed, so no dimension, variable or attribute that was read has one.
    const std::uint64_t length = take_count(r);
    if (r.failed == cdf_ok && length == 0) {
        r.failed = cdf_malformed;
    }
    return take_bytes(r, length);
}

// A list's tag and count: ABSENT is a zero tag and a zero count.
std::uint64_t take_list(reader &r, std::uint32_t tag)
{
    const std::uint32_t got = take_word(r);
    const std::uint64_t count = take_count(r);
    // The expected tag with a count of zero passes as well; a zero tag with entries doesn't.
    if (r.failed == cdf_ok && !(got == tag || (got == tag_absent && count == 0))) {
        r.failed = cdf_malformed;
    }
    return count;
}

// Types up to cdf_double are allowed in every version, the later ones up to cdf_uint64 only in
// CDF-5.
bool type_allowed(std::uint32_t type, cdf_version version)
{
    return type >= cdf_byte && (type <= cdf_double || (version == cdf_64bit_data && type <= cdf_uint64));
}

std::vector<cdf_attribute> take_attributes(reader &r, cdf_version version)
{
    std::vector<cdf_attribute> list;
    const std::uint64_t count = take_list(r, tag_attribute);
    for (std::uint64_t i = 0; i < count && r.failed == cdf_ok; ++i) {
        cdf_attribute a;
        a.name = take_name(r);
        a.type = take_word(r);
        a.count = take_count(r);
        if (r.failed == cdf_ok && !type_allowed(a.type, version)) {
            r.failed = cdf_malformed;
        }
        std::uint64_t value_bytes = 0;
        // A product past 64 bits is more than any file could hold, so it counts as truncated.
        // After any failure value_bytes goes unused, since take_bytes then returns nothing.
        if (r.failed == cdf_ok && __builtin_mul_overflow(a.count, cdf_type_bytes(a.type), &value_bytes)) {
            r.failed = cdf_truncated;
        }
        a.values = take_bytes(r, value_bytes);
        list.push_back(std::move(a));
    }
    return list;
}

void take_dimensions(reader &r, cdf_file &file)
{
    const std::uint64_t dimensions = take_list(r, tag_dimension);
    bool record_seen = false;
    for (std::uint64_t i = 0; i < dimensions && r.failed == cdf_ok; ++i) {
        cdf_dimension d;
        d.name = take_name(r);
        // A length of zero marks the record dimension. The exchange comes last in the test, so the
        // flag is set only by such a dimension, and the second one fails.
        d.length = take_count(r);
        // One record dimension at most.
        if (r.failed == cdf_ok && d.length == 0 && std::exchange(record_seen, true)) {
            r.failed = cdf_malformed;
        }
        file.dimensions.push_back(std::move(d));
    }
}

// A variable's dimensions, each one of the file's, only the first the
// record one.
void take_variable_dimensions(reader &r, const cdf_file &file, cdf_variable &v)
{
    const std::uint64_t rank = take_count(r);
    for (std::uint64_t d = 0; d < rank && r.failed == cdf_ok; ++d) {
        const std::uint64_t id = take_count(r);
        if (r.failed == cdf_ok &&
            (id >= file.dimensions.size() || (d > 0 && file.dimensions[id].length == 0))) {
            r.failed = cdf_malformed;
        }
        // A bad id is pushed too, but the failure ends the loop, and the test of r.failed below
        // keeps that id from being used as an index.
        v.dimensions.push_back(id);
    }
    v.record = r.failed == cdf_ok && !v.dimensions.empty() && file.dimensions[v.dimensions[0]].length == 0;
}

void take_variables(reader &r, cdf_file &file)
{
    const std::uint64_t variables = take_list(r, tag_variable);
    for (std::uint64_t i = 0; i < variables && r.failed == cdf_ok; ++i) {
        cdf_variable v;
        v.name = take_name(r);
        take_variable_dimensions(r, file, v);
        v.attributes = take_attributes(r, file.version);
        v.type = take_word(r);
        // The size as the header states it is kept for writing back; the layout goes by v.bytes,
        // which measure works out from the dimensions.
        v.stored_bytes = take_count(r);
        // The offset's width follows a different rule from the counts: CDF-2 has 64-bit offsets
        // but 32-bit counts, so take_count won't do here.
        v.begin = take_be(r, file.version == cdf_classic ? word : 2 * word);
        if (r.failed == cdf_ok && !type_allowed(v.type, file.version)) {
            r.failed = cdf_malformed;
        }
        file.variables.push_back(std::move(v));
    }
}

// Writes the lowest count bytes, highest first: 258 in four bytes is 00 00 01 02. Anything above
// them is dropped.
void put_be(std::string &out, std::uint64_t value, std::uint64_t count)
{
    for (std::uint64_t i = count; i-- > 0;) {
        out.push_back(static_cast<char>(value >> (byte_bits * i) & byte_mask));
    }
}

void put_count(std::string &out, const cdf_file &file, std::uint64_t value)
{
    put_be(out, value, file.version == cdf_64bit_data ? 2 * word : word);
}

void put_bytes(std::string &out, const std::string &bytes)
{
    out += bytes;
    out.append(padded(bytes.size()) - bytes.size(), '\0');
}

void put_name(std::string &out, const cdf_file &file, const std::string &name)
{
    put_count(out, file, name.size());
    put_bytes(out, name);
}

// The count is written as it stands, so whoever changes a.values must keep a.count times the
// type's size equal to its length, or a reader will lose its place. Padding is added here and
// isn't part of a.values.
void put_attributes(std::string &out, const cdf_file &file, const std::vector<cdf_attribute> &list)
{
    put_be(out, list.empty() ? tag_absent : tag_attribute, word);
    put_count(out, file, list.size());
    for (const cdf_attribute &a : list) {
        put_name(out, file, a.name);
        put_be(out, a.type, word);
        put_count(out, file, a.count);
        put_bytes(out, a.values);
    }
}

// A variable's cells' bytes, in one record for a record variable; false
// where they pass 64 bits.
bool cell_bytes(const cdf_file &file, const cdf_variable &v, std::uint64_t *bytes)
{
    std::uint64_t cells = 1;
    // Starting past the record dimension gives one record's cells. A variable without dimensions
    // has one cell, and a record variable with no other dimension has one per record.
    for (std::size_t d = v.record ? 1 : 0; d < v.dimensions.size(); ++d) {
        if (__builtin_mul_overflow(cells, file.dimensions[v.dimensions[d]].length, &cells)) {
            return false;
        }
    }
    return !__builtin_mul_overflow(cells, cdf_type_bytes(v.type), bytes) && *bytes <= UINT64_MAX - word;
}

// Each variable's size from its dimensions, the record layout, and where
// the cells end; false where a size passes 64 bits.
bool measure(cdf_file &file)
{
    // Counted before the loop because the padding of each record variable depends on how many
    // there are. Three shorts take 6 bytes per record when alone; two such variables take 8 each,
    // making a record of 16.
    const auto record_variables = std::count_if(file.variables.begin(), file.variables.end(),
                                                [](const cdf_variable &v) { return v.record; });
    file.record_bytes = 0;
    // Starts at the maximum so that the smallest begin of any record variable replaces it.
    file.records_begin = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t fixed_end = file.header_bytes;
    for (cdf_variable &v : file.variables) {
        std::uint64_t bytes = 0;
        if (!cell_bytes(file, v, &bytes)) {
            return false;
        }
        // One record variable alone is not padded within its record.
        v.bytes = v.record && record_variables == 1 ? bytes : padded(bytes);
        std::uint64_t end = 0;
        if (v.record) {
            file.records_begin = std::min(file.records_begin, v.begin);
        }
        // Record variables add to the record's size, fixed ones give an end offset. For a record
        // variable end stays zero, so the max below leaves fixed_end as it was.
        if (v.record ? __builtin_add_overflow(file.record_bytes, v.bytes, &file.record_bytes)
                     : __builtin_add_overflow(v.begin, v.bytes, &end)) {
            return false;
        }
        fixed_end = std::max(fixed_end, end);
    }
    // Without record variables the records begin where the fixed cells end, which gives apart an
    // upper limit for the fixed ones in either case.
    if (record_variables == 0) {
        file.records_begin = fixed_end;
        file.data_end = fixed_end;
        return true;
    }
    // With records starting at 200, ten of them and 16 bytes each, the data ends at 360.
    std::uint64_t all = 0;
    return !__builtin_mul_overflow(file.records, file.record_bytes, &all) &&
           !__builtin_add_overflow(file.records_begin, all, &file.data_end);
}

// Whether every variable's cells lie after the header and apart: the fixed
// ones before the records, the record ones within a record.
bool apart(const cdf_file &file)
{
    // Record variables are placed relative to records_begin. Every record repeats the same layout,
    // so checking one covers them all.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> fixed;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> in_record;
    for (const cdf_variable &v : file.variables) {
        if (v.begin < file.header_bytes) {
            return false;
        }
        if (v.record) {
            in_record.emplace_back(v.begin - file.records_begin, v.bytes);
        }
        else {
            fixed.emplace_back(v.begin, v.bytes);
        }
    }
    // After sorting, each span must start no sooner than the last one ended and must fit before
    // end. For an end of 100, (0, 40) and (40, 60) pass, while (0, 40) and (36, 8) overlap. Gaps
    // are allowed. Testing start > end first keeps end - start from wrapping.
    const auto overlaps = [](std::vector<std::pair<std::uint64_t, std::uint64_t>> &spans, std::uint64_t end) {
        std::sort(spans.begin(), spans.end());
        std::uint64_t reached = 0;
        for (const auto &[start, bytes] : spans) {
            if (start < reached || start > end || bytes > end - start) {
                return true;
            }
            reached = start + bytes;
        }
        return false;
    };
    return !overlaps(fixed, file.records_begin) && !overlaps(in_record, file.record_bytes);
}

} // namespace

// Zero for an unknown type; the parse refuses such types before their size is used.
std::uint64_t cdf_type_bytes(std::uint32_t type)
{
    switch (type) {
    case cdf_byte:
    case cdf_char:
    case cdf_ubyte:
        return 1;
    case cdf_short:
    case cdf_ushort:
        return 2;
    case cdf_int:
    case cdf_float:
    case cdf_uint:
        return 4;
    case cdf_double:
    case cdf_int64:
    case cdf_uint64:
        return 2 * word;
    default:
        return 0;
    }
}

cdf_result cdf_read(int fd, std::uint64_t size, cdf_file &file)
{
    reader r;
    r.fd = fd;
    r.size = size;
    file = {};
    // have doesn't move r.at, so the magic is looked at in place and r.at is set past it by hand
    // below.
    if (!have(r, magic_bytes)) {
        return r.failed;
    }
    const auto version = static_cast<unsigned char>(r.bytes[3]);
    if (r.bytes.compare(0, 3, "CDF") != 0 ||
        (version != cdf_classic && version != cdf_64bit_offset && version != cdf_64bit_data)) {
        return cdf_malformed;
    }
    file.version = static_cast<cdf_version>(version);
    r.at = magic_bytes;
    // Must be set before the first take_count, the record count just below, as it decides the
    // width of every count.
    r.wide_counts = file.version == cdf_64bit_data;
    // All bits set in the record count, at the count's own width, means the number of records was
    // never written, so the data's end can't be known.
    const std::uint64_t streaming = r.wide_counts ? UINT64_MAX : 0xffffffffU;
    file.records = take_count(r);
    if (r.failed == cdf_ok && file.records == streaming) {
        return cdf_streaming;
    }
    take_dimensions(r, file);
    file.attributes = take_attributes(r, file.version);
    take_variables(r, file);
    // Checked before measure and apart, which index the dimensions by ids that are only proven
    // good when the parse succeeded.
    if (r.failed != cdf_ok) {
        return r.failed;
    }
    file.header_bytes = r.at;
    if (!measure(file) || !apart(file)) {
        return cdf_misplaced;
    }
    // Bytes after the last cell are accepted; a file that ends before it is truncated.
    return file.data_end <= size ? cdf_ok : cdf_truncated;
}

// Begins are written as given, so a caller that changes the header's length must move them itself.
// On cdf_offset_too_far, bytes holds only the part written so far.
cdf_result cdf_write(const cdf_file &file, std::string &bytes)
{
    bytes.assign("CDF");
    bytes.push_back(static_cast<char>(file.version));
    put_count(bytes, file, file.records);
    put_be(bytes, file.dimensions.empty() ? tag_absent : tag_dimension, word);
    put_count(bytes, file, file.dimensions.size());
    for (const cdf_dimension &d : file.dimensions) {
        put_name(bytes, file, d.name);
        put_count(bytes, file, d.length);
    }
    put_attributes(bytes, file, file.attributes);
    put_be(bytes, file.variables.empty() ? tag_absent : tag_variable, word);
    put_count(bytes, file, file.variables.size());
    for (const cdf_variable &v : file.variables) {
        put_name(bytes, file, v.name);
        put_count(bytes, file, v.dimensions.size());
        for (const std::uint64_t id : v.dimensions) {
            put_count(bytes, file, id);
        }
        put_attributes(bytes, file, v.attributes);
        put_be(bytes, v.type, word);
        put_count(bytes, file, v.stored_bytes);
        // Checked before put_be, which would cut the offset to 32 bits without a word.
        if (file.version == cdf_classic && v.begin > classic_offset_max) {
            return cdf_offset_too_far;
        }
        put_be(bytes, v.begin, file.version == cdf_classic ? word : 2 * word);
    }
    return cdf_ok;
}

// The record dimension is stored with length zero, so its real length is the file's record count,
// which may itself be zero.
std::uint64_t cdf_length(const cdf_file &file, std::uint64_t dimension)
{
    const std::uint64_t length = file.dimensions[dimension].length;
    return length == 0 ? file.records : length;
}

// Returns the first exact match or null. The pointer goes into the list and is good only until the
// list is changed.
const cdf_attribute *cdf_find(const std::vector<cdf_attribute> &list, const std::string &name)
{
    const auto found =
        std::find_if(list.begin(), list.end(), [&name](const cdf_attribute &a) { return a.name == name; });
    return found == list.end() ? nullptr : &*found;
}

cdf_attribute *cdf_find(std::vector<cdf_attribute> &list, const std::string &name)
{
    const auto found =
        std::find_if(list.begin(), list.end(), [&name](const cdf_attribute &a) { return a.name == name; });
    return found == list.end() ? nullptr : &*found;
}

std::string cdf_text(const cdf_attribute *attribute)
{
    if (attribute == nullptr || attribute->type != cdf_char) {
        return {};
    }
    // Writers often count a closing NUL.
    std::string text = attribute->values;
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    return text;
}

// Text, or an index past the attribute's count, gives false and leaves value untouched, which lets
// callers preset a default.
bool cdf_number(const cdf_attribute &attribute, std::uint64_t index, double &value)
{
    const std::uint64_t bytes = cdf_type_bytes(attribute.type);
    if (attribute.type == cdf_char || index >= attribute.count) {
        return false;
    }
    value = cdf_decode(attribute.type, attribute.values.data() + index * bytes);
    return true;
}

double cdf_decode(std::uint32_t type, const char *bytes)
{
    std::uint64_t raw = 0;
    const std::uint64_t count = cdf_type_bytes(type);
    for (std::uint64_t i = 0; i < count; ++i) {
        // Gathers the big-endian bytes into the low end of raw; the casts below then take the
        // type's own width, so the sign comes out right: the short ff fe is 65534 in raw and -2 as
        // int16.
        raw = raw << byte_bits | static_cast<unsigned char>(bytes[i]);
    }
    switch (type) {
    case cdf_byte:
        return static_cast<std::int8_t>(raw);
    case cdf_short:
        return static_cast<std::int16_t>(raw);
    case cdf_int:
        return static_cast<std::int32_t>(raw);
    case cdf_int64:
        // A double holds whole numbers exactly only up to 2^53, so larger 64-bit values may be
        // rounded.
        return static_cast<double>(static_cast<std::int64_t>(raw));
    case cdf_float:
        return std::bit_cast<float>(static_cast<std::uint32_t>(raw));
    case cdf_double:
        return std::bit_cast<double>(raw);
    default:
        return static_cast<double>(raw);
    }
}

// Refuses what the type can't hold instead of clamping or rounding it, and writes to bytes only on
// success. The buffer must have room for cdf_type_bytes(type).
bool cdf_encode(std::uint32_t type, double value, char *bytes)
{
    std::uint64_t raw = 0;
    // NaN, infinities and fractions all fail here, so the casts to integer below only see values
    // in range.
    const auto whole_in = [&value](double low, double high) {
        return std::isfinite(value) && value == std::trunc(value) && value >= low && value <= high;
    };
    switch (type) {
    case cdf_byte:
    case cdf_short:
    case cdf_int:
    case cdf_int64: {
        const std::uint64_t bits = byte_bits * cdf_type_bytes(type);
        // For a short, bits is 16 and high is 32768, so -32768 to 32767 pass.
        const double high = std::ldexp(1.0, static_cast<int>(bits) - 1);
        // -high ... high - 1, where high - 1 rounds to high for 64 bits.
        if (!whole_in(-high, high - 1) || value >= high) {
            return false;
        }
        raw = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
        break;
    }
    case cdf_ubyte:
    case cdf_ushort:
    case cdf_uint:
    case cdf_uint64: {
        const std::uint64_t bits = byte_bits * cdf_type_bytes(type);
        // For an unsigned byte high is 256, so 0 to 255 pass.
        const double high = std::ldexp(1.0, static_cast<int>(bits));
        if (!whole_in(0, high - 1) || value >= high) {
            return false;
        }
        raw = static_cast<std::uint64_t>(value);
        break;
    }
    case cdf_float: {
        const auto narrow = static_cast<float>(value);
        // A finite value too large for a float is refused, but an infinity or NaN that was already
        // there goes through. Lost precision isn't a failure.
        if (std::isfinite(value) && !std::isfinite(narrow)) {
            return false;
        }
        raw = std::bit_cast<std::uint32_t>(narrow);
        break;
    }
    case cdf_double:
        raw = std::bit_cast<std::uint64_t>(value);
        break;
    default:
        return false;
    }
    const std::uint64_t count = cdf_type_bytes(type);
    for (std::uint64_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<char>(raw >> (byte_bits * (count - 1 - i)) & byte_mask);
    }
    return true;
}
