// The door to the formats: each format told by its first bytes and its
// reader chosen, raw for the rest, and a raw grid's place as numbers.
#include "formats/format.h"

#include "formats/raw/georef_samples.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace georef_samples;
using namespace std::string_literals;

using FormatDoor = HeaderFiles;

// The input as the run opens it: its descriptor and its fstat.
io_file opened(int fd)
{
    io_file in;
    in.fd = fd;
    // A failed fstat does not end the test here: it leaves exists false, and the input goes to
    // format_tell in that state. The descriptor stays with the caller, who closes it once the
    // format is told.
    in.exists = fstat(fd, &in.st) == 0;
    return in;
}

// One file's content and what format_tell has to say of it. The expected reader is not listed,
// since the test derives it from kind.
struct told_case {
    const char *what;
    std::string bytes;
    format_kind kind;
    const char *format; // as GDAL names it in the refusal; "" for raw
};

TEST_F(FormatDoor, EachFormatToldByItsFirstBytesAndRawForTheRest)
{
    // The tail makes a file go on past its signature, as a real one would. The case "II*" goes
    // without it, so that the fourth byte of the signature is missing from the file itself.
    const std::string tail(64, '\x07');
    // The s suffix keeps zero bytes inside a signature: "II*\0"s is four bytes long, where a plain
    // literal would end at the zero and the tail would take its place. For HDF5, 2048 is 512
    // doubled twice and counts, while 768 is 512 times 1.5 and does not, though the same eight
    // bytes stand there.
    const std::vector<told_case> cases = {
        {"TIFF, little-endian", "II*\0"s + tail, format_tiff, "GeoTIFF"},
        {"TIFF, big-endian", "MM\0*"s + tail, format_tiff, "GeoTIFF"},
        {"BigTIFF, little-endian", "II+\0"s + tail, format_tiff, "BigTIFF"},
        {"BigTIFF, big-endian", "MM\0+"s + tail, format_tiff, "BigTIFF"},
        {"netCDF classic", "CDF\x01"s + tail, format_netcdf, "netCDF"},
        {"netCDF 64-bit offsets", "CDF\x02"s + tail, format_netcdf, "netCDF"},
        {"netCDF 64-bit data", "CDF\x05"s + tail, format_netcdf, "netCDF"},
        {"HDF5", "\x89HDF\r\n\x1a\n"s + tail, format_hdf5, "HDF5 (netCDF-4)"},
        {"HDF4", "\x0e\x03\x13\x01"s + tail, format_other, "HDF4"},
        {"PNG", "\x89PNG\r\n\x1a\n"s + tail, format_other, "PNG"},
        {"JPEG", "\xff\xd8\xff\xe0"s + tail, format_other, "JPEG"},
        {"GIF 87a", "GIF87a"s + tail, format_other, "GIF"},
        {"GIF 89a", "GIF89a"s + tail, format_other, "GIF"},
        {"JPEG 2000 file", "\0\0\0\x0cjP  \r\n\x87\n"s + tail, format_other, "JPEG 2000"},
        {"JPEG 2000 codestream", "\xff\x4f\xff\x51"s + tail, format_other, "JPEG 2000"},
        {"GRIB", "GRIB"s + tail, format_other, "GRIB"},
        {"Erdas Imagine", "EHFA_HEADER_TAG"s + tail, format_other, "Erdas Imagine"},
        {"PCIDSK", "PCIDSK  "s + tail, format_other, "PCIDSK"},
        // Raw: whatever no signature matches, however near.
        {"a grid of zeros", std::string(64, '\0'), format_raw, ""},
        {"a grid of one byte", "I", format_raw, ""},
        {"an empty file", "", format_raw, ""},
        {"TIFF cut short", "II*", format_raw, ""},
        {"TIFF of another version", "II*\x01"s + tail, format_raw, ""},
        {"netCDF of another version", "CDF\x03"s + tail, format_raw, ""},
        // HDF5 after a user block: its signature at 512 bytes, or a power
        // of two above, and nowhere else.
        {"HDF5 after 512 bytes", std::string(512, '\0') + "\x89HDF\r\n\x1a\n"s + tail, format_hdf5,
         "HDF5 (netCDF-4)"},
        {"HDF5 after 2048 bytes", std::string(2048, '\0') + "\x89HDF\r\n\x1a\n"s + tail, format_hdf5,
         "HDF5 (netCDF-4)"},
        {"HDF5's signature at 768 bytes", std::string(768, '\0') + "\x89HDF\r\n\x1a\n"s + tail, format_raw,
         ""},
        {"an ENVI header given as the grid", envi_text, format_raw, ""},
        {"an EHdr header given as the grid", esri_text, format_raw, ""},
    };
    for (const told_case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(at("g.map"), c.bytes);
        const int fd = open(at("g.map").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The checks below run after the close, so what grid_format holds has to be usable without
        // the descriptor.
        const grid_format told = format_tell(opened(fd));
        close(fd);
        EXPECT_EQ(told.kind, c.kind);
        EXPECT_EQ(told.other.format, c.format);
        // Raw grids and netCDF files, classic or netCDF-4, have a reader:
        // every other format is refused.
        const format_reader reader = c.kind == format_raw      ? reader_raw
                                     : c.kind == format_netcdf ? reader_netcdf_classic
                                     : c.kind == format_hdf5   ? reader_netcdf4
                                                               : reader_none;
        // A kind of its own does not imply a reader: format_tiff ends at reader_none, just as
        // format_other does.
        EXPECT_EQ(told.reader, reader);
    }
}

TEST(FormatDoorPipe, APipeIsRaw)
{
    std::array<int, 2> ends{};
    ASSERT_EQ(pipe(ends.data()), 0);
    // The bytes open with a full TIFF signature, which in a regular file would give format_tiff;
    // here the pipe itself decides. What is read from a pipe is gone for the next reader, so a
    // look at the signature would take those bytes from the grid.
    const std::string tiff = "II*\0"s + std::string(16, '\0');
    ASSERT_EQ(write(ends[1], tiff.data(), tiff.size()), static_cast<ssize_t>(tiff.size()));
    // The write end is still open at this point, so a read that waited for the end of input would
    // hang the test.
    const grid_format told = format_tell(opened(ends[0]));
    close(ends[0]);
    close(ends[1]);
    EXPECT_EQ(told.kind, format_raw);
    EXPECT_EQ(told.reader, reader_raw);
}

// The geotransform is in GDAL's order: x of the corner, x step per column, x step per row, then y
// of the corner, y step per column, y step per row. The zeros at terms 2 and 4 stand for a grid
// that is not rotated.
struct place_case {
    const char *what;
    std::string text;
    std::array<double, 6> geotransform;
    longitude_axis longitude;
};

// The numbers as gdalinfo gives the geotransform of each header, in
// degrees: the first cell's outer corner and the steps, rows running south
// where the last is below 0.
TEST(FormatDoorPlace, RawHeadersGiveGdalsGeotransformAndTheAxis)
{
    // Both values have to change together. ULYMAP is the centre of the first row, so -67.5 less
    // half a step of 22.5 puts the outer edge at -90, and four rows of 45 then reach 90.
    const std::string ehdr_south = replaced(replaced(esri_text, "YDIM           45", "YDIM           -45"),
                                            "ULYMAP         67.5", "ULYMAP         -67.5");
    // The cases describe one globe in different ways, 8 columns and 4 rows of 45 degrees. A
    // reference column of 3.5 lies 2.5 columns past the outer edge at 1, so 132.5 - 2.5 * 45 = 20.
    // In seconds, 72000 / 3600 = 20, 324000 / 3600 = 90 and 162000 / 3600 = 45.
    const std::vector<place_case> cases = {
        {"ENVI", envi_text, {20, 45, 0, 90, 0, -45}, {20, 45, 8, axis_eastward}},
        {"ENVI, columns from the east",
         replaced(envi_text, "1, 1, 20, 90, 45, 45", "1, 1, 20, 90, -45, 45"),
         {20, -45, 0, 90, 0, -45},
         {20, 45, 8, axis_westward}},
        {"ENVI, the point at the third column's centre",
         replaced(envi_text, "1, 1, 20, 90", "3.5, 1, 132.5, 90"),
         {20, 45, 0, 90, 0, -45},
         {20, 45, 8, axis_eastward}},
        {"ENVI in seconds",
         replaced(replaced(envi_text, "1, 1, 20, 90, 45, 45,WGS-84",
                           "1, 1, 72000, 324000, 162000, 162000,WGS-84, "
                           "units=Seconds"),
                  "coordinate system string = {GEOGCS[\"GCS_WGS_1984\",PRIMEM[\"Greenwich\",0.0]]}\n", ""),
         {20, 45, 0, 90, 0, -45},
         {20, 45, 8, axis_eastward}},
        {"EHdr, centres given", esri_text, {20, 45, 0, 90, 0, -45}, {20, 45, 8, axis_eastward}},
        {"EHdr, rows from the south", ehdr_south, {20, 45, 0, -90, 0, 45}, {20, 45, 8, axis_eastward}},
    };
    for (const place_case &c : cases) {
        SCOPED_TRACE(c.what);
        const read_header h = parsed(c.text);
        const grid_place place = format_raw_place(h.grid);
        for (std::size_t i = 0; i < c.geotransform.size(); ++i) {
            EXPECT_DOUBLE_EQ(place.geotransform.at(i), c.geotransform.at(i)) << "term " << i;
        }
        EXPECT_EQ(place.width, 8);
        EXPECT_EQ(place.height, 4);
        EXPECT_DOUBLE_EQ(place.longitude.first_edge, c.longitude.first_edge);
        // The axis keeps its step positive and puts the sense in direction: columns from the east
        // have -45 in the geotransform, but 45 with axis_westward here.
        EXPECT_DOUBLE_EQ(place.longitude.step, c.longitude.step);
        EXPECT_EQ(place.longitude.count, c.longitude.count);
        EXPECT_EQ(place.longitude.direction, c.longitude.direction);
        // The cells lie where the header's layout puts them.
        EXPECT_EQ(place.layout.width, 8);
        EXPECT_EQ(place.layout.height, 4);
        EXPECT_EQ(place.layout.row_stride, h.grid.layout.row_stride);
        EXPECT_EQ(place.layout.little_endian, h.grid.layout.little_endian);
    }
}

} // namespace
