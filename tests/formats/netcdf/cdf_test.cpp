// The netCDF classic header: read as the format lays it out in each
// version and written back byte for byte; every cut and every lie about
// sizes refused, never read past; the record layout's padding; values
// encoded only where their type holds them.
#include "formats/netcdf/cdf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// A header put together as a writer would, for one version.
struct builder {
    // The version sets the width of counts and offsets. The order of the two fields matters, as
    // sample fills them by position and starts bytes with the magic.
    cdf_version version;
    std::string bytes;

    // Writes the lowest count bytes of value, most significant first, so be(0x0a, 4) gives 00 00
    // 00 0a. Higher bytes are dropped without notice.
    void be(std::uint64_t value, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            bytes.push_back(static_cast<char>(value >> (8 * i) & 0xffU));
        }
    }
    // Counts and offsets widen separately: the 64-bit offset version still has 4-byte counts,
    // though its offsets take 8 bytes.
    void count(std::uint64_t value) { be(value, version == cdf_64bit_data ? 8 : 4); }
    void text(const std::string &t)
    {
        bytes += t;
        // Zeros fill up to a multiple of four: "history" gets one, "made." three. The outer
        // remainder turns a fill of 4 into 0 for text such as "time" that already fits.
        bytes.append((4 - t.size() % 4) % 4, '\0');
    }
    void name(const std::string &n)
    {
        // The length written is the one before padding, which is how a reader tells the name from
        // its fill.
        count(n.size());
        text(n);
    }
    void offset(std::uint64_t value) { be(value, version == cdf_classic ? 4 : 8); }
};

// The dims are positions in the sample's dimension list: 0 time, 1 lat, 2 lon. Neither they nor
// the type are checked, so a test can ask for a header that breaks the format.
struct variable_spec {
    std::string name;
    std::vector<std::uint64_t> dims;
    std::uint32_t type;
};

// Dimensions time (record), lat 3 and lon 5; a global history and a units
// attribute of each variable; variables lon(lon) double, z(lat, lon)
// short, and the record variables t(time) double and v(time, lat, lon)
// float; `records` records after the fixed variables. `stored_begins`
// where given replace the computed ones.
std::string sample(cdf_version version, std::uint64_t records, const std::vector<variable_spec> &variables,
                   const std::vector<std::uint64_t> &stored_begins = {})
{
    const std::uint64_t lengths[] = {0, 3, 5};
    // Gives bytes, not a number of cells: z is 3 * 5 * 2 = 30. The record dimension counts as 1,
    // so a record variable yields the size of one record. So does a position outside the list,
    // which lets a bad one reach the header without reading past lengths.
    const auto cells = [&](const variable_spec &v) {
        std::uint64_t n = 1;
        for (const std::uint64_t d : v.dims) {
            n *= d == 0 || d >= std::size(lengths) ? 1 : lengths[d];
        }
        return n * cdf_type_bytes(v.type);
    };
    std::uint64_t record_variables = 0;
    for (const variable_spec &v : variables) {
        record_variables += !v.dims.empty() && v.dims[0] == 0 ? 1 : 0;
    }
    // Built twice, first with zero begins to learn the header's size, then with the real ones.
    // This works because an offset has a fixed width within a version, so the begins do not change
    // the length.
    const auto header = [&](const std::vector<std::uint64_t> &begins) {
        builder b{version, "CDF"};
        b.bytes.push_back(static_cast<char>(version));
        b.count(records);
        // The tags 0x0a, 0x0c and 0x0b open the lists of dimensions, attributes and variables,
        // each followed by the number of entries.
        b.be(0x0a, 4);
        b.count(3);
        b.name("time");
        // Length 0 marks time as the record dimension; its real length is the record count near
        // the start of the file.
        b.count(0);
        b.name("lat");
        b.count(3);
        b.name("lon");
        b.count(5);
        b.be(0x0c, 4);
        b.count(1);
        b.name("history");
        b.be(cdf_char, 4);
        b.count(5);
        b.text("made.");
        b.be(0x0b, 4);
        b.count(variables.size());
        for (std::size_t i = 0; i < variables.size(); ++i) {
            const variable_spec &v = variables[i];
            b.name(v.name);
            b.count(v.dims.size());
            for (const std::uint64_t d : v.dims) {
                b.count(d);
            }
            b.be(0x0c, 4);
            b.count(1);
            b.name("units");
            b.be(cdf_char, 4);
            b.count(3);
            b.text("abc");
            b.be(v.type, 4);
            // The stored size is padded even for a lone record variable, whose records are not: 6
            // bytes of shorts are stored as 8.
            b.count((cells(v) + 3) / 4 * 4);
            b.offset(begins[i]);
        }
        return b.bytes;
    };
    std::vector<std::uint64_t> begins(variables.size(), 0);
    std::uint64_t at = header(begins).size();
    std::uint64_t record_bytes = 0;
    // Fixed variables have to be placed first, since the records start where the last of them
    // ends.
    for (std::size_t i = 0; i < variables.size(); ++i) {
        const bool record = !variables[i].dims.empty() && variables[i].dims[0] == 0;
        if (!record) {
            begins[i] = at;
            at += (cells(variables[i]) + 3) / 4 * 4;
        }
    }
    for (std::size_t i = 0; i < variables.size(); ++i) {
        const bool record = !variables[i].dims.empty() && variables[i].dims[0] == 0;
        if (record) {
            // The begin points into the first record. With t and v, t starts at the record's start
            // and v 8 bytes on, and a record takes 68 bytes.
            begins[i] = at + record_bytes;
            const std::uint64_t part = cells(variables[i]);
            record_bytes += record_variables == 1 ? part : (part + 3) / 4 * 4;
        }
    }
    std::string file = header(stored_begins.empty() ? begins : stored_begins);
    // The size follows from the computed begins, not from stored_begins, so a false begin leaves
    // the file's length as it was.
    file.append(at + records * record_bytes - file.size(), '\x5a');
    return file;
}

// The tests refer to these by position: lon 0, z 1, t 2, v 3.
const std::vector<variable_spec> plain = {
    {"lon", {2}, cdf_double}, {"z", {1, 2}, cdf_short}, {"t", {0}, cdf_double}, {"v", {0, 1, 2}, cdf_float}};

// The file's bytes on a descriptor, as the reader takes them.
cdf_result read_bytes(const std::string &bytes, cdf_file &file)
{
    // It has to be a writable array, as mkstemp puts the chosen name in place of the X's.
    char name[] = "/tmp/cdf_test.XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    // The name goes at once while the open descriptor keeps the file alive, so nothing stays
    // behind in /tmp. After the write the position is at the end, and nothing here rewinds it for
    // cdf_read.
    unlink(name);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const cdf_result result = cdf_read(fd, bytes.size(), file);
    close(fd);
    return result;
}

TEST(CdfHeader, EachVersionReadAndWrittenBackByteForByte)
{
    for (const cdf_version version : {cdf_classic, cdf_64bit_offset, cdf_64bit_data}) {
        SCOPED_TRACE(static_cast<int>(version));
        const std::string bytes = sample(version, 2, plain);
        cdf_file file;
        ASSERT_EQ(read_bytes(bytes, file), cdf_ok);
        EXPECT_EQ(file.version, version);
        EXPECT_EQ(file.records, 2U);
        ASSERT_EQ(file.dimensions.size(), 3U);
        // The dimension is stored with length 0, so the 2 comes from the record count.
        EXPECT_EQ(cdf_length(file, 0), 2U);
        ASSERT_EQ(file.variables.size(), 4U);
        EXPECT_FALSE(file.variables[1].record);
        EXPECT_TRUE(file.variables[3].record);
        EXPECT_EQ(file.variables[1].bytes, 32U); // 15 shorts, padded
        EXPECT_EQ(file.record_bytes, 8U + 60U);
        EXPECT_EQ(file.data_end, bytes.size());
        EXPECT_EQ(cdf_text(cdf_find(file.attributes, "history")), "made.");
        std::string written;
        ASSERT_EQ(cdf_write(file, written), cdf_ok);
        // cdf_write yields the header alone, so the comparison stops at header_bytes and leaves
        // the cells out.
        EXPECT_EQ(written, bytes.substr(0, file.header_bytes));
    }
}

// One record variable alone is not padded within its record; two are.
TEST(CdfHeader, RecordsPaddedButForOneRecordVariable)
{
    const std::vector<variable_spec> one = {{"s", {0, 1}, cdf_short}};
    const std::vector<variable_spec> two = {{"s", {0, 1}, cdf_short}, {"b", {0}, cdf_byte}};
    cdf_file file;
    ASSERT_EQ(read_bytes(sample(cdf_classic, 3, one), file), cdf_ok);
    EXPECT_EQ(file.record_bytes, 6U);
    // The same cdf_file is read into again, so a read must replace what the last one left. The 6
    // bytes of s are now padded to 8, and the single byte of b to 4.
    ASSERT_EQ(read_bytes(sample(cdf_classic, 3, two), file), cdf_ok);
    EXPECT_EQ(file.record_bytes, 8U + 4U);
}

// Cut anywhere, a file is refused as cut, never read past its end.
TEST(CdfHeader, EveryCutRefused)
{
    for (const cdf_version version : {cdf_classic, cdf_64bit_data}) {
        const std::string bytes = sample(version, 2, plain);
        for (std::size_t size = 0; size < bytes.size(); ++size) {
            SCOPED_TRACE(size);
            cdf_file file;
            const cdf_result got = read_bytes(bytes.substr(0, size), file);
            // Under four bytes the magic and version are incomplete, so malformed is accepted as
            // well. The file ends with the 60 bytes of v, which need no padding, so even the last
            // cut takes away a cell.
            EXPECT_TRUE(got == cdf_truncated || (size < 4 && got == cdf_malformed)) << got;
        }
    }
}

TEST(CdfHeader, LiesAboutTheLayoutRefused)
{
    const std::string good = sample(cdf_classic, 1, plain);
    cdf_file file;
    ASSERT_EQ(read_bytes(good, file), cdf_ok);
    // The true begins are taken from a good file, so that each false layout below departs from it
    // in a chosen place.
    const std::uint64_t lon = file.variables[0].begin;
    const std::uint64_t z = file.variables[1].begin;
    const std::uint64_t t = file.variables[2].begin;
    const std::uint64_t v = file.variables[3].begin;
    struct lie {
        const char *what;
        std::string bytes;
        cdf_result result;
    };
    std::string streaming = good;
    // In CDF-1 bytes 4 to 7 are the record count; all ones there mean that the writer left it
    // open.
    streaming.replace(4, 4, "\xff\xff\xff\xff");
    std::string bad_tag = good;
    // Byte 11 is the last of the dimension list's tag, so 0x0a turns into the tag of the variable
    // list.
    bad_tag[11] = 0x0b;
    std::string version_one_type = sample(cdf_classic, 1, {{"u", {2}, cdf_ushort}});
    // Moving t and v by the same 4096 keeps the record layout consistent, so that just the file's
    // length is at odds with it. With z, z and z + 8 the records are consistent too, but begin on
    // top of z's cells.
    const std::vector<lie> lies = {
        {"a record count left open", streaming, cdf_streaming},
        {"a list's tag of another list", bad_tag, cdf_malformed},
        {"CDF-5's types in CDF-1", version_one_type, cdf_malformed},
        {"a dimension that is not there", sample(cdf_classic, 1, {{"x", {7}, cdf_byte}}), cdf_malformed},
        {"the record dimension second", sample(cdf_classic, 1, {{"x", {1, 0}, cdf_byte}}), cdf_malformed},
        {"cells inside the header", sample(cdf_classic, 1, plain, {8, z, t, v}), cdf_misplaced},
        {"two variables over each other", sample(cdf_classic, 1, plain, {lon, lon, t, v}), cdf_misplaced},
        {"records before the fixed cells end", sample(cdf_classic, 1, plain, {lon, z, z, z + 8}),
         cdf_misplaced},
        {"cells past the file's end", sample(cdf_classic, 1, plain, {lon, z, t + 4096, v + 4096}),
         cdf_truncated},
    };
    for (const lie &l : lies) {
        SCOPED_TRACE(l.what);
        EXPECT_EQ(read_bytes(l.bytes, file), l.result);
    }
}

// A CDF-1 begin past 31 bits cannot be written.
TEST(CdfHeader, ClassicOffsetsEndAt2GiB)
{
    cdf_file file;
    ASSERT_EQ(read_bytes(sample(cdf_classic, 0, plain), file), cdf_ok);
    std::string out;
    // 0x80000000 is one more than a signed 32-bit offset holds. No cells are needed there, as just
    // the header is written, and the same begin passes once the version has 8-byte offsets.
    file.variables[1].begin = 0x80000000U;
    EXPECT_EQ(cdf_write(file, out), cdf_offset_too_far);
    file.version = cdf_64bit_offset;
    EXPECT_EQ(cdf_write(file, out), cdf_ok);
}

TEST(CdfValues, EncodedOnlyWhereTheTypeHoldsThem)
{
    struct value_case {
        std::uint32_t type;
        double value;
        bool fits;
    };
    // The values sit at or just past a limit: 4294967295 is the largest 32-bit unsigned number,
    // 9.3e18 is above 2^63 and 1e39 above the largest float. Integer types also refuse fractions
    // such as 1.5, and cdf_char refuses 65 although it would fit in a byte.
    const value_case cases[] = {
        {cdf_byte, -128, true},         {cdf_byte, 128, false},          {cdf_byte, 1.5, false},
        {cdf_ubyte, 255, true},         {cdf_ushort, -1, false},         {cdf_short, -32768, true},
        {cdf_uint, 4294967295.0, true}, {cdf_uint, 4294967296.0, false}, {cdf_int64, 9.3e18, false},
        {cdf_float, 1e39, false},       {cdf_float, -180.25, true},      {cdf_double, 1e300, true},
        {cdf_char, 65, false},
    };
    for (const value_case &c : cases) {
        SCOPED_TRACE(c.value);
        // Eight bytes hold the widest types, cdf_double and cdf_int64.
        char bytes[8] = {};
        EXPECT_EQ(cdf_encode(c.type, c.value, bytes), c.fits) << c.type;
        if (c.fits) {
            // The comparison is exact, so a float case that fits needs a value without rounding:
            // -180.25 has a binary fraction and comes back unchanged, where -180.1 would not.
            EXPECT_EQ(cdf_decode(c.type, bytes), c.value);
        }
    }
}

} // namespace
