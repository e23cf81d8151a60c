// Why map_recentre refuses a map, in words.
#include "map_refusals.h"

#include "georef/decimal.h"

#include <cmath>
#include <cstddef>

#include <strings.h>

namespace {

// Bytes to MiB.
constexpr int mib_shift = 20;

} // namespace

// Turns the reason codes of the header, globe, edge, sidecar and name checks into English and
// returns it; nothing is printed here. This function yields a bare clause with no "Error!" and no
// full stop, to be set into a larger sentence, while those ending in _line yield a complete
// message without a newline. An ok code gives an empty string throughout. Messages that suggest a
// command or a new file name build them with converted_name, and shell_word quotes the words of a
// command so that it can be pasted.
std::string refusal_text(const parse_refusal &refusal)
{
    // What this holds depends on the reason: a key for a bad number, a line number for an overlong
    // line, a coordinate system for a projected grid. The value field varies too, being the
    // offending text for a bad number but a line number past GDAL's limit. Whoever sets the reason
    // must fill both to match.
    const std::string &names = refusal.names;
    switch (refusal.why) {
    case parse_ok:
        return {};
    case parse_unknown_form:
        return "it is neither an ENVI header nor an ESRI (EHdr) header";
    case parse_no_size:
        return "it gives no width and height of at least 2 by 1 cells";
    case parse_unsized:
        return "it gives no NBITS or PIXELTYPE, and the size of its cells cannot be told from a grid that is "
               "not a regular file";
    case parse_cell_type:
        return "its cells are of a type GDAL does not read (" + names + " " + refusal.value + ")";
    case parse_sub_byte:
        return "its cells are smaller than a byte (" + names + "), and such cells are not moved";
    case parse_no_bands:
        return "it has no bands line, and GDAL opens no ENVI grid without one";
    case parse_offset:
        // One reason with two wordings: with a key named, value is the byte count GDAL computes in
        // its place; with no key, the offsets themselves are ones GDAL does not read.
        if (!names.empty()) {
            return "its " + names + " differs from the " + refusal.value +
                   " bytes that GDAL computes from LAYOUT, NCOLS, NBANDS and NBITS, ignoring that key: other "
                   "readers would find the cells elsewhere";
        }
        return "its offsets are not ones that GDAL reads (one frame offset, one below 0, or strides past "
               "GDAL's counts)";
    case parse_byte_order:
        return "its byte order is neither 0 nor 1 (ENVI), nor I, L or M (ESRI)";
    case parse_compressed:
        return "its cells are compressed (ENVI file compression)";
    case parse_file_type:
        return "GDAL opens no ENVI file of type \"" + names + "\"";
    case parse_bad_number:
        return "its " + names + " value \"" + refusal.value + "\" is not a number as GDAL reads it";
    case parse_long_line:
        return "its line " + names + " is longer than GDAL reads";
    case parse_nul:
        return "its line " + names + " holds a NUL byte with more after it, which GDAL does not read";
    case parse_past_limit:
        return "its " + names + ", on line " + refusal.value +
               ", is past the first 50 lines of at most 1000 characters that GDAL reads";
    case parse_indented:
        return "its " + names + " line is indented, and GDAL's versions read that differently";
    case parse_no_map_info:
        return "it gives no georeferencing (ENVI map info, ESRI ULXMAP or XLLCORNER, ULYMAP or YLLCORNER, "
               "and XDIM and YDIM or CELLSIZE)";
    case parse_rotated:
        return "its grid is rotated";
    case parse_projected:
        return "it is not a latitude/longitude grid (" + names + ")";
    case parse_unknown_crs:
        return "the coordinate system in " + names + " cannot be told";
    case parse_units:
        return "its angular unit, " + names + ", is not one that GDAL converts to degrees";
    case parse_placing_key:
        return "its " + names + " places the cells by the old columns, which the move would make false";
    }
    // Reached only by a value that matches no case. The switch has no default, so compilers that
    // check enum switches can warn when a new reason is given no text.
    return "it cannot be read";
}

// The path of the header serves only the unreadable case, as a fallback; the other messages rest
// on in_path and the names in the refusal.
std::string lookup_refusal_line(const lookup_refusal &refusal, const char *in_path,
                                const std::string &header_path)
{
    const std::string in = in_path;
    switch (refusal.why) {
    case lookup_ok:
        return {};
    case lookup_missing:
        return "Error! No header found beside " + in + " (ENVI or ESRI, named as GDAL looks for it).";
    case lookup_unlisted:
        return "Error! Failed to look for the header beside " + in + ".";
    case lookup_ambiguous:
        return "Error! More than one header beside " + in + " has the same name in another case, such as " +
               refusal.names + ": GIS readers may take either.";
    case lookup_unreadable:
        // A refusal that names no file is about the header itself, so its path stands in and the
        // message never ends in a blank.
        return "Error! Failed to read the header " + (refusal.names.empty() ? header_path : refusal.names) +
               ".";
    case lookup_too_long:
        // The shift divides by 1048576 and drops any remainder, so the figure is exact only while
        // the limit is a whole number of MiB.
        return "Error! Cannot re-centre " + refusal.names + ": it is longer than the " +
               std::to_string(header_bytes_max >> mib_shift) + " MiB that map_recentre reads of a header.";
    case lookup_header:
        // Here the input is itself a header, and names holds the grid it describes, which is what
        // the user should have given.
        return "Error! " + in + " is the header of " + refusal.names + ": give " + refusal.names + ".";
    }
    return "Error! Failed to look for the header beside " + in + ".";
}

// Needs grid.units to be nonzero, since the cell width is divided by it.
std::string globe_refusal_line(globe_result refusal, const char *in_path, const header_grid &grid)
{
    const std::string in = in_path;
    // Degrees per cell, whichever way the columns run: a cell_x of -30 with 60 units to the degree
    // gives 0.5.
    const double cell = std::fabs(grid.cell_x) / grid.units;
    switch (refusal) {
    case globe_ok:
        return {};
    case globe_repeated_seam:
        // The command keeps all columns but the last: 361 columns of 1 degree become -srcwin 0 0
        // 360 and the full height. The "-360" tail keeps the suggested output from having the
        // input's name.
        return "Error! The last column of " + in + " repeats the first: its " + std::to_string(grid.width) +
               " columns span 360 degrees and one cell. Drop that column first, for example with "
               "gdal_translate -of ENVI -srcwin 0 0 " +
               std::to_string(grid.width - 1) + " " + std::to_string(grid.height) + " " + shell_word(in) +
               " " + shell_word(converted_name(in_path, "-360")) + ".";
    case globe_past_poles:
        return "Error! " + in +
               " is not a global grid: its rows run past the poles, more than half a cell beyond 90 degrees.";
    case globe_not_global:
        break;
    }
    // The span is width times cell, so 350 columns of 1 degree are reported as 350 degrees. The
    // product is taken in double, as cells are often fractions of a degree.
    return "Error! " + in + " is not a global grid: its " + std::to_string(grid.width) + " columns of " +
           header_number(cell) + " degrees span " + header_number(static_cast<double>(grid.width) * cell) +
           " degrees, not 360.";
}

// The text in west_shown goes into the message unchanged, so the caller must already have made it
// fit for one line.
std::string edge_refusal_line(edge_result refusal, const std::string &west_shown, const char *out_path,
                              const std::string &header_path)
{
    const std::string out = out_path;
    switch (refusal) {
    case edge_ok:
        return {};
    case edge_too_far:
        return "Error! WEST is out of range! " + west_shown + " is too far from the grid's western edge.";
    case edge_unwritable:
        return "Error! WEST is out of range! The new edge of " + out + " cannot be written.";
    case edge_new_too_long:
        return "Error! The new header of " + out +
               " would be too long to read back (past 1 MiB, or a line past GDAL's limit): shorten " +
               header_path + " first.";
    }
    return "Error! WEST is out of range! The new edge of " + out + " cannot be written.";
}

// The input's path is used only when the sidecar shows the grid to be projected; the other
// messages name the sidecar, the output or both.
std::string sidecar_refusal_line(const sidecar_refusal &refusal, const char *in_path, const char *out_path)
{
    const std::string &named = refusal.names;
    const std::string out = out_path;
    switch (refusal.why) {
    case sidecar_ok:
        return {};
    case sidecar_output_header:
        return "Error! The header " + named + " exists while " + out +
               " does not: it belongs to another grid.";
    case sidecar_false:
        return "Error! " + named +
               " places or holds cells that the move would leave behind: move or remove it "
               "first.";
    case sidecar_projected:
        // The conversion to std::string is needed: a literal and a char pointer cannot be joined
        // with +.
        return "Error! Cannot re-centre " + std::string(in_path) + ": it is not a latitude/longitude grid (" +
               named + ").";
    case sidecar_stale:
        return "Error! " + named + " is beside " + out +
               ", and GIS readers would read it with the new map: remove it first.";
    case sidecar_unreadable:
        break;
    }
    return "Error! Failed to read " + named + ".";
}

// In the other-format case names holds a format, but in the case-twin case it holds a file written
// along with the output.
std::string name_refusal_line(const name_refusal &refusal, const char *in_path, const char *out_path)
{
    const std::string out = out_path;
    switch (refusal.why) {
    case name_ok:
        return {};
    case name_header:
        return "Error! " + out +
               " is named as a header: give the grid's own name, and its header goes beside it.";
    case name_other_format:
        // The suggestion comes from the output's own name: out.tif leads to out.map.
        return "Error! " + out + " is named as a " + refusal.names +
               " file, and map_recentre writes only a raw grid with a header: give such a name, as " +
               converted_name(out_path, "") + ", and convert that afterwards.";
    case name_case_twin:
        return "Error! " + out + " and " + refusal.names +
               ", a file written with it, have one name in any case: GIS readers would take one for the "
               "other.";
    case name_read_otherwise:
        break;
    }
    return "Error! GDAL would read " + out + " otherwise than " + in_path +
           ", by the extension of its name, and no key added to its header makes the two alike: give it the "
           "input's extension.";
}

// Returns a plain word as it is and puts anything else in single quotes. An empty word becomes '',
// since otherwise it would vanish from the command line.
std::string shell_word(const std::string &word)
{
    // A list of what may stay bare, so a character not thought of is quoted rather than let
    // through. Spaces, $, * and ~ are absent, as are bytes beyond ASCII.
    constexpr const char *plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@%+=:,./_-";
    if (!word.empty() && word.find_first_not_of(plain) == std::string::npos) {
        return word;
    }
    std::string quoted = "'";
    for (const char c : word) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and reopens it: it's.map becomes 'it'\''s.map'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Swaps the extension for the tail and .map, keeping the directory. The tail may be empty but not
// null, as its first character is read.
std::string converted_name(const char *in_path, const char *tail)
{
    const std::string path = in_path;
    const std::size_t slash = path.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    // A dot counts as the start of an extension only after the first character of the file name.
    // In a.b/grid the dot is at 1 and the name at 4, so the whole path is kept; dir/.map is
    // likewise all stem.
    const std::size_t stem = dot == std::string::npos || dot <= name ? path.size() : dot;
    // With no tail, a name already ending in .map would come back unchanged and the command would
    // write over its input. The comparison ignores case, so world.MAP gives world-envi.map,
    // distinct even where file names ignore case.
    const bool own = *tail == '\0' && strcasecmp(path.c_str() + stem, ".map") == 0;
    return path.substr(0, stem) + (own ? "-envi" : tail) + ".map";
}
