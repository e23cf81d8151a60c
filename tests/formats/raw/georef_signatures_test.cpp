// Files of other formats told by their first bytes, and the netCDF
// variable a conversion takes.
#include "formats/raw/signatures.h"

#include "georef_samples.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace georef_samples;

using OtherFormats = HeaderFiles;

// A netCDF classic file as far as its header: big-endian words, names and
// text padded to four bytes.
std::string cdf_word(std::uint32_t value)
{
    // Each cast keeps the low eight bits, so 1024 becomes 00 00 04 00. The braces make a string of
    // exactly four characters, zeros included.
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}
std::string cdf_name(const std::string &name)
{
    // The length written is the one before padding. The outer % 4 turns a padding of 4 into 0:
    // "lat" takes 4 + 3 + 1 bytes, "topo" 4 + 4 and no more.
    return cdf_word(static_cast<std::uint32_t>(name.size())) + name +
           std::string((4 - name.size() % 4) % 4, '\0');
}
// `dimensions` holds positions in the list given to cdf_file: {0, 1} over {"lat", "lon"} is a grid
// of lat by lon.
struct cdf_variable {
    std::string name;
    std::vector<std::uint32_t> dimensions;
    std::vector<std::pair<std::string, std::string>> attributes; // text only
};
std::string cdf_file(const std::vector<std::string> &dimensions, const std::vector<cdf_variable> &variables)
{
    constexpr std::uint32_t dimension_list = 0x0a;
    constexpr std::uint32_t variable_list = 0x0b;
    constexpr std::uint32_t attribute_list = 0x0c;
    constexpr std::uint32_t text = 2;
    constexpr std::uint32_t floats = 5;
    std::string s = std::string("CDF\x01", 4) + cdf_word(0) + cdf_word(dimension_list) +
                    cdf_word(static_cast<std::uint32_t>(dimensions.size()));
    for (const std::string &d : dimensions) {
        s += cdf_name(d) + cdf_word(4);
    }
    // The two zero words stand for an empty list of the file's own attributes, which comes between
    // the dimensions and the variables.
    s += cdf_word(0) + cdf_word(0) + cdf_word(variable_list) +
         cdf_word(static_cast<std::uint32_t>(variables.size()));
    for (const cdf_variable &v : variables) {
        s += cdf_name(v.name) + cdf_word(static_cast<std::uint32_t>(v.dimensions.size()));
        for (const std::uint32_t d : v.dimensions) {
            s += cdf_word(d);
        }
        // An empty list has 0 for its tag as well as for its count.
        s += cdf_word(v.attributes.empty() ? 0 : attribute_list) +
             cdf_word(static_cast<std::uint32_t>(v.attributes.size()));
        for (const auto &[name, value] : v.attributes) {
            // A text value is laid out like a name, as a length and padded bytes, so cdf_name
            // writes both.
            s += cdf_name(name) + cdf_word(text) + cdf_name(value);
        }
        // Type, size in bytes and offset of the data. 64 is 4 x 4 floats of 4 bytes, as each
        // dimension is 4 long; the expectations below rest on the header alone.
        s += cdf_word(floats) + cdf_word(64) + cdf_word(1024);
    }
    return s + std::string(64, '\0');
}

TEST_F(OtherFormats, NetcdfVariableNamedWhereGdalOpensOneOfSeveral)
{
    struct netcdf_case {
        const char *name;
        std::string bytes;
        const char *variable; // "": the file as a whole
        bool unknown;
    };
    // lat and lon have one dimension each and bear its name, which makes them axes; topo and z2
    // are both grids, and the first is taken.
    const std::vector<cdf_variable> two = {
        {"lat", {0}, {}}, {"lon", {1}, {}}, {"topo", {0, 1}, {}}, {"z2", {0, 1}, {}}};
    const std::string two_bytes = cdf_file({"lat", "lon"}, two);
    // In the third case lon and lat have two dimensions, like a grid. Only the attributes tell
    // them apart: lon's bounds name lon_bnds, and topo, the last variable, names lat and lon as
    // its coordinates, so the choice cannot be made before all variables are read. A name with a
    // newline is reported as unknown, without falling back to "c".
    const std::vector<netcdf_case> cases = {
        {"one grid and its axes",
         cdf_file({"lat", "lon"}, {{"lat", {0}, {}}, {"lon", {1}, {}}, {"topo", {0, 1}, {}}}), "", false},
        {"two grids", two_bytes, "topo", false},
        {"coordinates and bounds first",
         cdf_file({"y", "x", "nv"}, {{"lon", {0, 1}, {{"bounds", "lon_bnds"}}},
                                     {"lon_bnds", {0, 1, 2}, {}},
                                     {"lat", {0, 1}, {}},
                                     {"topo", {0, 1}, {{"units", "m"}, {"coordinates", "lat lon"}}}}),
         "topo", false},
        {"a name not to print", cdf_file({"y", "x"}, {{"a\nb", {0, 1}, {}}, {"c", {0, 1}, {}}}), "", true},
        {"cut short", two_bytes.substr(0, two_bytes.size() / 2), "", true},
    };
    for (const netcdf_case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(at("v.nc"), c.bytes);
        const int fd = open(at("v.nc").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        foreign_file file;
        io_file in;
        in.fd = fd;
        // header_other_format is given an open descriptor and its stat, so both are filled in by
        // hand here.
        in.exists = fstat(fd, &in.st) == 0;
        // EXPECT and not ASSERT, so that a failure still reaches the close below. Even the file
        // cut in half counts as netCDF, with its variable unknown.
        EXPECT_TRUE(header_other_format(in, file));
        close(fd);
        EXPECT_EQ(file.format, "netCDF");
        EXPECT_EQ(file.variable, c.variable);
        EXPECT_EQ(file.subdatasets_unknown, c.unknown);
    }
}

} // namespace
