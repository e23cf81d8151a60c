// Other formats' signatures: the files GDAL opens as another format before
// it looks for a header, told by their first bytes.
#include "formats/raw/signatures.h"

#include "io/map_io.h"
#include "io/map_names.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::string_view_literals;

// Files GDAL opens by their first bytes, with drivers it tries before ENVI
// and EHdr, and whether GDAL may open one as several subdatasets, which an
// HDF file's groups say only to its own library.
enum signature_holds { holds_one, holds_hdf };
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
    {"netCDF", "CDF\x01"sv, holds_one, foreign_netcdf_classic},
    {"netCDF", "CDF\x02"sv, holds_one, foreign_netcdf_classic},
    {"netCDF", "CDF\x05"sv, holds_one, foreign_netcdf_classic},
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
            file = {"HDF5 (netCDF-4)", foreign_hdf5, true};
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
    file = {match->format, match->kind, match->holds == holds_hdf};
    return true;
}
