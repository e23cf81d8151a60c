// map_recentre's words, in one table: the run's reports, a row for every
// reason each step of the header's reading gives, the front end's own, and
// the lines that put them together.
#ifndef MAP_SHIFT_MAP_REFUSALS_H
#define MAP_SHIFT_MAP_REFUSALS_H

#include "formats/netcdf/netcdf.h"
#include "formats/raw/header_types.h"
#include "front/map_words.h"

#include <iterator>
#include <string>

// Where each step's results have their rows, one for each result in its
// order, success's empty: a result added to a step is a row added here.
constexpr int recentre_parse_rows = run_reports; // the reason, after "Cannot re-centre HEADER: "
constexpr int recentre_lookup_rows = recentre_parse_rows + parse_results;
constexpr int recentre_globe_rows = recentre_lookup_rows + lookup_results;
constexpr int recentre_edge_rows = recentre_globe_rows + globe_results;
constexpr int recentre_sidecar_rows = recentre_edge_rows + edge_results;
constexpr int recentre_name_rows = recentre_sidecar_rows + sidecar_results;
constexpr int recentre_netcdf_rows = recentre_name_rows + name_results; // MAP_INFILE, NAME, DETAIL

// The front end's own, after the steps'.
enum recentre_word : int {
    recentre_cannot = recentre_netcdf_rows + netcdf_results, // HEADER, the reason
    recentre_offset_disagrees,                               // KEY, the bytes GDAL computes (a reason)
    recentre_other_format,                                   // MAP, FORMAT, source, target, subdatasets
    recentre_subdatasets,                                    // MAP twice, in the command's place
    recentre_west_not_number,                                // WEST
    recentre_another_name,                                   // MAP_OUTFILE, MAP_INFILE
    recentre_file_of_input,                                  // FILE, the input's file, MAP_INFILE
    recentre_header_not_replaced,                            // MAP_OUTFILE, HEADER
    recentre_header_of_input,                                // MAP_OUTFILE, HEADER
    recentre_hidden_unreadable,                              // FILE
    recentre_header_hidden,                                  // HEADER, FILE
    recentre_pipe_layout,                                    // MAP_INFILE
    recentre_output_not_regular,                             // MAP_OUTFILE
    recentre_short_input,                                    // MAP_INFILE, W, H
    recentre_shifted,                                        // MAP_OUTFILE, columns, the new edge
    recentre_netcdf_output_name,                             // MAP_OUTFILE, FORMAT, MAP_INFILE
    recentre_netcdf_output_not_regular,                      // MAP_OUTFILE
    recentre_words
};

inline constexpr word_row recentre_table[] = {
    {run_report_open_input, "Error! Failed to open %s for reading.\n"},
    {run_report_open_output, "Error! Failed to open %s for writing.\n"},
    {run_report_open_input_because, "Error! Failed to open %s for reading: %s.\n"},
    {run_report_open_output_because, "Error! Failed to open %s for writing: %s.\n"},
    {run_report_lock_failed, "Error! Failed to lock %s: %s.\n"},
    {run_report_link_refused,
     "Error! %s is a symbolic link of %s, not followed: a link is followed only if it is yours, or "
     "its folder's owner's in a folder no one else can write.\n"},
    {run_report_link_user, "user %s"},
    {run_report_link_uid, "uid %lu"},
    {run_report_write_failed, "Error! Failed to write %s.\n"},
    {run_report_temporary_left, "Error! The temporary file %s beside %s could not be removed.\n"},
    {run_report_original_left, "Error! The original of %s is left in %s.\n"},
    {run_report_result_left, "Error! %s holds the new file already and could not be put back.\n"},
    {run_report_standard_output_failed, "Error! Failed to write the standard output.\n"},

    // Each given the refusal's two parts, the name and the value, in that
    // order, and taking what it shows.
    {recentre_parse_rows + parse_ok, nullptr},
    {recentre_parse_rows + parse_unknown_form, "it is neither an ENVI header nor an ESRI (EHdr) header"},
    {recentre_parse_rows + parse_no_size, "it gives no width and height of at least 2 by 1 cells"},
    {recentre_parse_rows + parse_unsized,
     "it gives no NBITS or PIXELTYPE, and the size of its cells cannot be told "
     "from a grid that is not a regular file"},
    {recentre_parse_rows + parse_cell_type, "its cells are of a type GDAL does not read (%s %s)"},
    {recentre_parse_rows + parse_sub_byte,
     "its cells are smaller than a byte (%s), and such cells are not moved"},
    {recentre_parse_rows + parse_no_bands, "it has no bands line, and GDAL opens no ENVI grid without one"},
    {recentre_parse_rows + parse_offset,
     "its offsets are not ones that GDAL reads (one frame offset, one below 0, or "
     "strides past GDAL's counts)"},
    {recentre_parse_rows + parse_byte_order,
     "its byte order is neither 0 nor 1 (ENVI), nor I, L or M (ESRI)"},
    {recentre_parse_rows + parse_compressed, "its cells are compressed (ENVI file compression)"},
    {recentre_parse_rows + parse_file_type, "GDAL opens no ENVI file of type \"%s\""},
    {recentre_parse_rows + parse_bad_number, "its %s value \"%s\" is not a number as GDAL reads it"},
    {recentre_parse_rows + parse_long_line, "its line %s is longer than GDAL reads"},
    {recentre_parse_rows + parse_nul,
     "its line %s holds a NUL byte with more after it, which GDAL does not read"},
    {recentre_parse_rows + parse_past_limit,
     "its %s, on line %s, is past the first 50 lines of at most 1000 characters that GDAL reads"},
    {recentre_parse_rows + parse_indented,
     "its %s line is indented, and GDAL's versions read that differently"},
    {recentre_parse_rows + parse_no_map_info,
     "it gives no georeferencing (ENVI map info, ESRI ULXMAP or XLLCORNER, "
     "ULYMAP or YLLCORNER, and XDIM and YDIM or CELLSIZE)"},
    {recentre_parse_rows + parse_rotated, "its grid is rotated"},
    {recentre_parse_rows + parse_projected, "it is not a latitude/longitude grid (%s)"},
    {recentre_parse_rows + parse_unknown_crs, "the coordinate system in %s cannot be told"},
    {recentre_parse_rows + parse_units, "its angular unit, %s, is not one that GDAL converts to degrees"},
    {recentre_parse_rows + parse_placing_key,
     "its %s places the cells by the old columns, which the move would make false"},

    {recentre_lookup_rows + lookup_ok, nullptr},
    {recentre_lookup_rows + lookup_missing,
     "Error! No header found beside %s (ENVI or ESRI, named as GDAL looks for it)."},
    {recentre_lookup_rows + lookup_unlisted, "Error! Failed to look for the header beside %s."},
    {recentre_lookup_rows + lookup_ambiguous,
     "Error! More than one header beside %s has the same name in another "
     "case, such as %s: GIS readers may take either."},
    {recentre_lookup_rows + lookup_unreadable, "Error! Failed to read the header %s."},
    {recentre_lookup_rows + lookup_too_long,
     "Error! Cannot re-centre %s: it is longer than the %zu MiB that map_recentre reads of a header."},
    {recentre_lookup_rows + lookup_header, "Error! %s is the header of %s: give %s."},

    {recentre_globe_rows + globe_ok, nullptr},
    {recentre_globe_rows + globe_not_global,
     "Error! %s is not a global grid: its %lld columns of %s degrees span %s degrees, not 360."},
    {recentre_globe_rows + globe_repeated_seam,
     "Error! The last column of %s repeats the first: its %lld columns span 360 degrees and one cell. Drop "
     "that "
     "column first, for example with gdal_translate -of ENVI -srcwin 0 0 %lld %lld %s %s."},
    {recentre_globe_rows + globe_past_poles,
     "Error! %s is not a global grid: its rows run past the poles, more than half a cell beyond 90 degrees."},

    {recentre_edge_rows + edge_ok, nullptr},
    {recentre_edge_rows + edge_too_far,
     "Error! WEST is out of range! %s is too far from the grid's western edge."},
    {recentre_edge_rows + edge_unwritable,
     "Error! WEST is out of range! The new edge of %s cannot be written."},
    {recentre_edge_rows + edge_new_too_long,
     "Error! The new header of %s would be too long to read back (past 1 "
     "MiB, or a line past GDAL's limit): shorten %s first."},

    {recentre_sidecar_rows + sidecar_ok, nullptr},
    {recentre_sidecar_rows + sidecar_unreadable, "Error! Failed to read %s."},
    {recentre_sidecar_rows + sidecar_false,
     "Error! %s places or holds cells that the move would leave behind: move or remove it first."},
    {recentre_sidecar_rows + sidecar_stale,
     "Error! %s is beside %s, and GIS readers would read it with the new map: remove it first."},
    {recentre_sidecar_rows + sidecar_output_header,
     "Error! The header %s exists while %s does not: it belongs to another grid."},
    {recentre_sidecar_rows + sidecar_projected,
     "Error! Cannot re-centre %s: it is not a latitude/longitude grid (%s)."},

    {recentre_name_rows + name_ok, nullptr},
    {recentre_name_rows + name_header,
     "Error! %s is named as a header: give the grid's own name, and its header goes beside it."},
    {recentre_name_rows + name_other_format,
     "Error! %s is named as a %s file, and map_recentre writes only a raw "
     "grid with a header: give such a name, as %s, and convert that "
     "afterwards."},
    {recentre_name_rows + name_case_twin,
     "Error! %s and %s, a file written with it, have one name in any case: GIS "
     "readers would take one for the other."},
    {recentre_name_rows + name_read_otherwise, "Error! GDAL would read %s otherwise than %s, by the "
                                               "extension of its name, and no key added to its header "
                                               "makes the two alike: give it the input's extension."},

    {recentre_netcdf_rows + netcdf_ok, nullptr},
    {recentre_netcdf_rows + netcdf_truncated,
     "Error! Cannot re-centre %s: the file ends before the cells its header describes."},
    {recentre_netcdf_rows + netcdf_malformed, "Error! Cannot re-centre %s: its netCDF header is damaged."},
    {recentre_netcdf_rows + netcdf_streaming,
     "Error! Cannot re-centre %s: its header leaves the number of records open, as a writer that was "
     "cut off does."},
    {recentre_netcdf_rows + netcdf_misplaced,
     "Error! Cannot re-centre %s: its header places cells over the header or over each other."},
    {recentre_netcdf_rows + netcdf_too_large, "Error! Cannot re-centre %s: its header is over 64 MiB."},
    {recentre_netcdf_rows + netcdf_read_failed, "Error! Cannot re-centre %s: reading it failed."},
    {recentre_netcdf_rows + netcdf_rotated,
     "Error! Cannot re-centre %s: %s lies on a rotated pole's grid, whose columns are not longitudes."},
    {recentre_netcdf_rows + netcdf_projected,
     "Error! Cannot re-centre %s: %s lies on a projected grid (%s), not on latitude and longitude."},
    {recentre_netcdf_rows + netcdf_curvilinear,
     "Error! Cannot re-centre %s: its longitudes, %s, have two or more dimensions (a curvilinear grid). "
     "Regrid it to latitude and longitude first, for example with cdo remapbil,r1440x720."},
    {recentre_netcdf_rows + netcdf_no_longitude,
     "Error! Cannot re-centre %s: it has no longitude axis (a variable named as its one dimension, in "
     "degrees_east)."},
    {recentre_netcdf_rows + netcdf_record_longitude,
     "Error! Cannot re-centre %s: its longitude %s runs along the record dimension."},
    {recentre_netcdf_rows + netcdf_irregular,
     "Error! Cannot re-centre %s: its longitude %s is not regular: %s."},
    {recentre_netcdf_rows + netcdf_not_global,
     "Error! Cannot re-centre %s: its longitude %s spans %s, not the 360 degrees of the globe."},
    {recentre_netcdf_rows + netcdf_seam,
     "Error! Cannot re-centre %s: its longitude %s repeats its first column as its last. Drop that "
     "column first, for example with ncks -d %s,0,%s %s %s."},
    {recentre_netcdf_rows + netcdf_axes_apart,
     "Error! Cannot re-centre %s: its longitudes %s and %s cannot move by the same degrees."},
    {recentre_netcdf_rows + netcdf_two_longitudes,
     "Error! Cannot re-centre %s: %s lies on two longitude dimensions."},
    {recentre_netcdf_rows + netcdf_bounds_shape,
     "Error! Cannot re-centre %s: %s, the bounds of %s, is not of its longitude and one more dimension."},
    {recentre_netcdf_rows + netcdf_wrap_type,
     "Error! Cannot re-centre %s: the type of %s cannot hold its new %s."},
    {recentre_netcdf_rows + netcdf_offset_too_far,
     "Error! Cannot re-centre %s: its cells would start past the 2 GiB that its format (CDF-1) can "
     "reach. Convert it first, for example with nccopy -k 64-bit-offset %s %s."},
    {recentre_netcdf_rows + netcdf_west_too_far,
     "Error! Cannot re-centre %s: WEST is too far to count in columns."},
    {recentre_netcdf_rows + netcdf_library_missing,
     "Error! Cannot re-centre %s: it is a netCDF-4 file, and this map_recentre was built without the netCDF "
     "library. Build it again with Debian's libnetcdf-dev installed, or convert the file first, for example "
     "with nccopy -k cdf5 %s %s."},
    {recentre_netcdf_rows + netcdf_library_error, "Error! Cannot re-centre %s: the netCDF library says: %s."},
    {recentre_netcdf_rows + netcdf_plain_hdf5,
     "Error! Cannot re-centre %s: it is an HDF5 file without netCDF's dimensions, whose longitudes cannot be "
     "told."},

    {recentre_cannot, "Error! Cannot re-centre %s: %s."},
    {recentre_offset_disagrees,
     "its %s differs from the %s bytes that GDAL computes from LAYOUT, NCOLS, NBANDS and "
     "NBITS, ignoring that key: other readers would find the cells elsewhere"},
    {recentre_other_format,
     "Error! %s is a %s file, which GDAL opens as such before it looks for a header. Convert "
     "it first, for example with gdal_translate -of ENVI %s %s%s."},
    {recentre_subdatasets,
     "; if gdalinfo %s lists subdatasets, give one of their names, in single quotes, in place of %s"},
    {recentre_west_not_number, "Error! WEST needs to be a number of degrees! \"%s\" is NOT one.\n"},
    {recentre_another_name,
     "Error! %s is %s under another name: give the input's own name to re-centre it in place."},
    {recentre_file_of_input, "Error! %s is %s, a file of %s: name a new grid."},
    {recentre_header_not_replaced,
     "Error! The header of %s would be %s, not the header of the map it replaces."},
    {recentre_header_of_input,
     "Error! The header of %s would be %s, one that GIS readers take for the input's."},
    {recentre_hidden_unreadable, "Error! Failed to read %s, which GIS readers would take first."},
    {recentre_header_hidden, "Error! The header %s would be hidden by %s, which GIS readers take first."},
    {recentre_pipe_layout,
     "Error! Cannot re-centre %s: it is not a regular file, and only a grid of one band of "
     "16-bit cells without padding is read from a pipe."},
    {recentre_output_not_regular, "Error! %s is not a regular file: no header can go beside it."},
    {recentre_short_input, "Error! %s holds fewer than the %lld x %lld cells of its header."},
    {recentre_shifted, "Shifted %s by %d columns: its western edge is now %s.\n"},
    {recentre_netcdf_output_name, "Error! %s is named as a %s file, and a netCDF file is written as netCDF: "
                                  "give it a netCDF name, as %s."},
    {recentre_netcdf_output_not_regular,
     "Error! %s is not a regular file: a netCDF file is written only to one."},
};
static_assert(words_fit(recentre_table, std::size(recentre_table), recentre_words));

// A row's format; with a constant `word`, the compiler checks the values
// given with it.
constexpr const char *recentre_text(int word)
{
    return recentre_table[word].text;
}

// Whether every reason of the header's reading takes at most the
// refusal's two parts, which it is given whatever it shows.
constexpr bool reasons_fit()
{
    for (int why = 1; why < parse_results; ++why) {
        const char *text = recentre_text(recentre_parse_rows + why);
        if (!words_take(text, "") && !words_take(text, "s") && !words_take(text, "s s")) {
            return false;
        }
    }
    return true;
}
static_assert(reasons_fit());

// Whether every netCDF refusal takes the file and at most a name and a
// detail, which it is given whatever it shows; the two with commands take
// theirs.
constexpr bool netcdf_rows_fit()
{
    for (int why = 1; why < netcdf_results; ++why) {
        const char *text = recentre_text(recentre_netcdf_rows + why);
        const bool fits = why == netcdf_seam ? words_take(text, "s s s s s s")
                          : why == netcdf_offset_too_far || why == netcdf_library_missing
                              ? words_take(text, "s s s")
                              : words_take(text, "s") || words_take(text, "s s") || words_take(text, "s s s");
        if (!fits) {
            return false;
        }
    }
    return true;
}
static_assert(netcdf_rows_fit());

// The line for a netCDF file at `in_path` that cannot be re-centred;
// empty for netcdf_ok.
std::string netcdf_refusal_line(const netcdf_refusal &refusal, const char *in_path);

// Why the header cannot be re-centred, after "Cannot re-centre HEADER: ";
// empty for parse_ok.
std::string refusal_text(const parse_refusal &refusal);

// The line for a header of the map at `in_path` not found or not read,
// `header_path` where it was found; empty for lookup_ok.
std::string lookup_refusal_line(const lookup_refusal &refusal, const char *in_path,
                                const std::string &header_path);

// The line for a grid that is not a globe; empty for globe_ok.
std::string globe_refusal_line(globe_result refusal, const char *in_path, const header_grid &grid);

// The line for a WEST, shown as `west_shown`, whose edge cannot be reached
// or written for the output at `out_path` from the header at
// `header_path`; empty for edge_ok.
std::string edge_refusal_line(edge_result refusal, const std::string &west_shown, const char *out_path,
                              const std::string &header_path);

// The line for a file beside the input or the output that stops the run;
// empty for sidecar_ok.
std::string sidecar_refusal_line(const sidecar_refusal &refusal, const char *in_path, const char *out_path);

// The line for an output whose name GDAL would not read as the input's
// grid, or whose files would be taken for it; empty for name_ok.
std::string name_refusal_line(const name_refusal &refusal, const char *in_path, const char *out_path);

// A name as one word of a shell command, quoted where it holds more than
// the letters, digits and punctuation of a plain file name.
std::string shell_word(const std::string &word);

// The file that a hint's command writes: the input's name with `tail`
// added and `extension` for its extension, never the input's own.
std::string converted_name(const char *in_path, const char *tail, const char *extension = ".map");

#endif
