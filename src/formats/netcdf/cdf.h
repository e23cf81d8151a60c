// The netCDF classic file's header (CDF-1, 64-bit offset CDF-2, 64-bit
// data CDF-5), read and written as the format lays it out: the dimensions,
// the global attributes and the variables, each with its attributes and
// where its cells lie. Prints nothing.
#ifndef MAP_SHIFT_FORMATS_NETCDF_CDF_H
#define MAP_SHIFT_FORMATS_NETCDF_CDF_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The version byte after "CDF": how wide counts and offsets are.
enum cdf_version : std::uint8_t { cdf_classic = 1, cdf_64bit_offset = 2, cdf_64bit_data = 5 };

// The external types, numbered as the format numbers them; the unsigned
// and 64-bit ones only in CDF-5.
enum cdf_type : std::uint32_t {
    cdf_byte = 1,
    cdf_char = 2,
    cdf_short = 3,
    cdf_int = 4,
    cdf_float = 5,
    cdf_double = 6,
    cdf_ubyte = 7,
    cdf_ushort = 8,
    cdf_uint = 9,
    cdf_int64 = 10,
    cdf_uint64 = 11,
};

// Bytes a value of `type` takes, 0 for no type the format has.
std::uint64_t cdf_type_bytes(std::uint32_t type);

struct cdf_dimension {
    std::string name;
    // 0 for the record dimension, whose length is the file's record count.
    std::uint64_t length = 0;
};

struct cdf_attribute {
    std::string name;
    std::uint32_t type = cdf_char;
    std::uint64_t count = 0;
    // The values as they are stored, big-endian, without the padding.
    std::string values;
};

struct cdf_variable {
    std::string name;
    std::vector<std::uint64_t> dimensions;
    std::vector<cdf_attribute> attributes;
    std::uint32_t type = cdf_byte;
    // Where its cells start: a record variable's, in the first record.
    std::uint64_t begin = 0;
    // Computed, not as stored (the stored size saturates past 4 GiB): a
    // fixed variable's bytes with their padding, a record variable's in
    // one record.
    std::uint64_t bytes = 0;
    // The size as the header stores it, written back as it was: writers
    // differ in whether a lone record variable's counts its padding.
    std::uint64_t stored_bytes = 0;
    bool record = false;
};

struct cdf_file {
    cdf_version version = cdf_classic;
    std::uint64_t records = 0;
    std::vector<cdf_dimension> dimensions;
    std::vector<cdf_attribute> attributes;
    std::vector<cdf_variable> variables;
    // The header's own bytes, as read.
    std::uint64_t header_bytes = 0;
    // Where the records start and how long each is, with every record
    // variable's part padded as the format pads it.
    std::uint64_t records_begin = 0;
    std::uint64_t record_bytes = 0;
    // Where the cells the header describes end.
    std::uint64_t data_end = 0;
};

enum cdf_result {
    cdf_ok,
    cdf_truncated,      // the file ends inside its header or its cells
    cdf_malformed,      // a tag, type, name or count the format does not allow
    cdf_streaming,      // the record count left open by a writer that streamed
    cdf_misplaced,      // cells that overlap the header or each other
    cdf_too_large,      // a header beyond what is read into memory
    cdf_read_failed,    // the file could not be read
    cdf_offset_too_far, // a start that the version's offsets cannot hold
};

// Reads the header of the classic file on `fd`, `size` bytes long, and
// checks that every variable's cells lie after it, apart, within the file.
cdf_result cdf_read(int fd, std::uint64_t size, cdf_file &file);

// The header of `file` as the format writes it, each variable's begin as
// given; cdf_offset_too_far where a begin does not fit the version.
cdf_result cdf_write(const cdf_file &file, std::string &bytes);

// The dimension's length, the record count for the record dimension.
std::uint64_t cdf_length(const cdf_file &file, std::uint64_t dimension);

// The attribute named `name` in `list`, or nullptr.
const cdf_attribute *cdf_find(const std::vector<cdf_attribute> &list, const std::string &name);
cdf_attribute *cdf_find(std::vector<cdf_attribute> &list, const std::string &name);

// An attribute's text, for a char attribute; empty for any other.
std::string cdf_text(const cdf_attribute *attribute);

// An attribute's `index`-th value as a double, for a numeric attribute.
bool cdf_number(const cdf_attribute &attribute, std::uint64_t index, double &value);

// Decodes the `index`-th big-endian value of `type` at `bytes` to a double,
// and encodes `value` back: false where the value does not fit the type
// exactly (an integer type) or at all (past a float's range).
double cdf_decode(std::uint32_t type, const char *bytes);
bool cdf_encode(std::uint32_t type, double value, char *bytes);

#endif
