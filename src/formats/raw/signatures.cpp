// Other formats' signatures: the files GDAL opens as another format before
// it looks for a header, told by their first bytes, and the netCDF
// variable a conversion would take.
#include "formats/raw/signatures.h"

#include "formats/raw/header_types.h"
#include "io/map_io.h"
#include "io/map_names.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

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
    // cppcheck-suppress unusedStructMember
    foreign_kind kind = foreign_other;
};
constexpr std::string_view hdf5_signature = "\x89HDF\r\n\x1a\n"sv;
constexpr std::array<signature, 18> signatures = {{
    {"GeoTIFF", "II*\0"sv, holds_one, foreign_tiff},
    {"GeoTIFF", "MM\0*"sv, holds_one, foreign_tiff},
    {"BigTIFF", "II+\0"sv, holds_one, foreign_tiff},
    {"BigTIFF", "MM\0+"sv, holds_one, foreign_tiff},
    {"netCDF", "CDF\x01"sv, holds_netcdf, foreign_netcdf_classic},
    {"netCDF", "CDF\x02"sv, holds_netcdf, foreign_netcdf_classic},
    {"netCDF", "CDF\x05"sv, holds_netcdf, foreign_netcdf_classic},
    {"HDF5 (netCDF-4)", hdf5_signature, holds_hdf, foreign_hdf5},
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
        // Appended, not concatenated: g++ 12 -O2 warns falsely (-Wrestrict) on the
        // latter.
        std::string word(1, ' ');
        word.append(grid.first).push_back(' ');
        return !grid.second && named.find(word) == std::string::npos;
    });
    if (data == grids.end() || !plain_name(data->first)) {
        file.subdatasets_unknown = true;
        return;
    }
    file.variable = data->first;
}

// HDF5 may follow a user block of 512 bytes or a power of two above, its
// signature at the block's end.
bool hdf5_after_user_block(const io_file &in, foreign_file &file)
{
    constexpr std::uint64_t user_block_min = 512;
    if (!in.exists || !S_ISREG(in.st.st_mode)) {
        return false;
    }
    const int fd = in.fd;
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(in.st.st_size, 0));
    std::array<char, hdf5_signature.size()> first{};
    for (std::uint64_t at = user_block_min; at + first.size() <= size; at *= 2) {
        if (io_read(fd, first.data(), first.size(), static_cast<std::int64_t>(at)) != map_done) {
            return false;
        }
        if (std::string_view(first.data(), first.size()) == hdf5_signature) {
            file = {"HDF5 (netCDF-4)", foreign_hdf5, {}, true};
            return true;
        }
    }
    return false;
}

} // namespace

bool header_other_format(const io_file &in, foreign_file &file)
{
    const int fd = in.fd;
    std::array<char, signature_bytes_max> first{};
    ssize_t got = 0;
    do {
        got = pread(fd, first.data(), first.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        return false; // a pipe, or too short for any signature
    }
    const std::string_view bytes(first.data(), static_cast<std::size_t>(got));
    const auto *match = std::find_if(signatures.begin(), signatures.end(), [bytes](const signature &s) {
        return bytes.substr(0, s.bytes.size()) == s.bytes;
    });
    if (match == signatures.end()) {
        return hdf5_after_user_block(in, file);
    }
    file = {match->format, match->kind, {}, match->holds == holds_hdf};
    if (match->holds == holds_netcdf) {
        const std::size_t size = in.exists ? static_cast<std::size_t>(std::max<off_t>(in.st.st_size, 0)) : 0;
        std::string header(std::min(size, header_bytes_max), '\0');
        if (io_read(fd, header.data(), header.size(), 0) == map_done) {
            cdf_subdataset(header, file);
        }
        else {
            file.subdatasets_unknown = true;
        }
    }
    return true;
}
