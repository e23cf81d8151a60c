// Why map_recentre refuses a map, in the words of its table.
#include "front/map_refusals.h"

#include "formats/raw/decimal.h"
#include "front/map_console.h"

#include <cmath>
#include <cstddef>

#include <strings.h>

namespace {

// Bytes to MiB.
constexpr int mib_shift = 20;

} // namespace

// Returns a fragment without "Error!" or a full stop, meant to fill the second place of the
// recentre_cannot row. The other builders here return whole lines.
std::string refusal_text(const parse_refusal &refusal)
{
    // The row for parse_ok holds a null text, so success has to leave before anything is
    // formatted.
    if (refusal.why == parse_ok) {
        return {};
    }
    // A padding key that says otherwise than GDAL's strides is named.
    const int word = refusal.why == parse_offset && !refusal.names.empty()
                         ? int{recentre_offset_disagrees}
                         : recentre_parse_rows + refusal.why;
    // Both parts are passed whatever the row shows. A row with fewer places ignores the surplus,
    // and reasons_fit() stops the build if a row asks for more than two strings.
    return console_text(recentre_text(word), refusal.names.c_str(), refusal.value.c_str());
}

// The switch has no default, so a compiler that warns on unhandled enumerators points out a new
// result. The case that breaks shares the return after the switch, which also gives a value
// outside the enum a line.
std::string lookup_refusal_line(const lookup_refusal &refusal, const char *in_path,
                                const std::string &header_path)
{
    const char *named = refusal.names.c_str();
    switch (refusal.why) {
    case lookup_ok:
        return {};
    case lookup_missing:
        return console_text(recentre_text(recentre_lookup_rows + lookup_missing), in_path);
    case lookup_unlisted:
        break;
    case lookup_ambiguous:
        return console_text(recentre_text(recentre_lookup_rows + lookup_ambiguous), in_path, named);
    case lookup_unreadable:
        // A refusal that names no file is about the header itself, so the path of the header
        // stands in.
        return console_text(recentre_text(recentre_lookup_rows + lookup_unreadable),
                            refusal.names.empty() ? header_path.c_str() : named);
    case lookup_too_long:
        // The row prints this with %zu, and a shift keeps the type of its left operand, so
        // header_bytes_max has to stay a std::size_t. The shift rounds down: 1048576 bytes show as
        // 1, and 1572864 would too.
        return console_text(recentre_text(recentre_lookup_rows + lookup_too_long), named,
                            header_bytes_max >> mib_shift);
    case lookup_header:
        // Here in_path is the header the user gave and `named` is its map, shown once as the owner
        // and once as the name to give instead.
        return console_text(recentre_text(recentre_lookup_rows + lookup_header), in_path, named, named);
    }
    return console_text(recentre_text(recentre_lookup_rows + lookup_unlisted), in_path);
}

std::string globe_refusal_line(globe_result refusal, const char *in_path, const header_grid &grid)
{
    // Dividing by grid.units gives degrees, so units must not be zero: a cell of 900 at 3600 units
    // to the degree is 0.25. The sign is dropped because the messages speak of a width.
    const double cell = std::fabs(grid.cell_x) / grid.units;
    const auto width = static_cast<long long>(grid.width);
    switch (refusal) {
    case globe_ok:
        return {};
    case globe_repeated_seam:
        // The command keeps all columns but the repeated last one: 361 columns of 1 degree become
        // -srcwin 0 0 360 and the height. The path appears bare in the sentence and quoted in the
        // command.
        return console_text(recentre_text(recentre_globe_rows + globe_repeated_seam), in_path, width,
                            width - 1, static_cast<long long>(grid.height), shell_word(in_path).c_str(),
                            shell_word(converted_name(in_path, "-360")).c_str());
    case globe_past_poles:
        return console_text(recentre_text(recentre_globe_rows + globe_past_poles), in_path);
    case globe_not_global:
        break;
    }
    // The span is worked out from the same cell size that is shown, so 180 columns of 1 degree
    // read as 180 degrees.
    return console_text(recentre_text(recentre_globe_rows + globe_not_global), in_path, width,
                        header_number(cell).c_str(),
                        header_number(static_cast<double>(grid.width) * cell).c_str());
}

std::string edge_refusal_line(edge_result refusal, const std::string &west_shown, const char *out_path,
                              const std::string &header_path)
{
    switch (refusal) {
    case edge_ok:
        return {};
    case edge_too_far:
        return console_text(recentre_text(recentre_edge_rows + edge_too_far), west_shown.c_str());
    case edge_unwritable:
        break;
    case edge_new_too_long:
        return console_text(recentre_text(recentre_edge_rows + edge_new_too_long), out_path,
                            header_path.c_str());
    }
    return console_text(recentre_text(recentre_edge_rows + edge_unwritable), out_path);
}

// The order of the two names differs from row to row. Both are strings, so a swapped pair would
// compile and blame the wrong file; check each call against its row's text.
std::string sidecar_refusal_line(const sidecar_refusal &refusal, const char *in_path, const char *out_path)
{
    const char *named = refusal.names.c_str();
    switch (refusal.why) {
    case sidecar_ok:
        return {};
    case sidecar_output_header:
        return console_text(recentre_text(recentre_sidecar_rows + sidecar_output_header), named, out_path);
    case sidecar_false:
        return console_text(recentre_text(recentre_sidecar_rows + sidecar_false), named);
    case sidecar_projected:
        return console_text(recentre_text(recentre_sidecar_rows + sidecar_projected), in_path, named);
    case sidecar_stale:
        return console_text(recentre_text(recentre_sidecar_rows + sidecar_stale), named, out_path);
    case sidecar_unreadable:
        break;
    }
    return console_text(recentre_text(recentre_sidecar_rows + sidecar_unreadable), named);
}

std::string name_refusal_line(const name_refusal &refusal, const char *in_path, const char *out_path)
{
    switch (refusal.why) {
    case name_ok:
        return {};
    case name_header:
        return console_text(recentre_text(recentre_name_rows + name_header), out_path);
    case name_other_format:
        // The suggestion stands in a sentence, not in a command, so it is not quoted: out.tif
        // gives out.map.
        return console_text(recentre_text(recentre_name_rows + name_other_format), out_path,
                            refusal.names.c_str(), converted_name(out_path, "").c_str());
    case name_case_twin:
        return console_text(recentre_text(recentre_name_rows + name_case_twin), out_path,
                            refusal.names.c_str());
    case name_read_otherwise:
        break;
    }
    return console_text(recentre_text(recentre_name_rows + name_read_otherwise), out_path, in_path);
}

std::string shell_word(const std::string &word)
{
    constexpr const char *plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@%+=:,./_-";
    // An empty name must be quoted too, or the shell would drop the word and shift the ones after
    // it.
    if (!word.empty() && word.find_first_not_of(plain) == std::string::npos) {
        return word;
    }
    std::string quoted = "'";
    for (const char c : word) {
        // Nothing can be escaped inside single quotes, so a quote in the name closes the string,
        // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string converted_name(const char *in_path, const char *tail, const char *extension)
{
    const std::string path = in_path;
    const std::size_t slash = path.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    // A dot counts as the start of an extension only after the first character of the last path
    // component. In d.1/map the dot is in the folder, and in .hidden it leads the name, so both
    // keep their whole path as the stem.
    const std::size_t stem = dot == std::string::npos || dot <= name ? path.size() : dot;
    // Without a tail, a name that already has the extension in any case would come back as itself,
    // and the hint's command would write over its source. So world.MAP gives world-envi.map, while
    // world.bil gives world.map.
    const bool own = *tail == '\0' && strcasecmp(path.c_str() + stem, extension) == 0;
    return path.substr(0, stem) + (own ? "-envi" : tail) + extension;
}

std::string netcdf_refusal_line(const netcdf_refusal &refusal, const char *in_path)
{
    // For netcdf_ok this is null, which is harmless because that case returns before using it. The
    // row is picked at run time, so netcdf_rows_fit() checks the places of each format instead; a
    // changed argument list below needs the same change there.
    const char *text = recentre_text(recentre_netcdf_rows + refusal.why);
    const std::string in = shell_word(in_path);
    switch (refusal.why) {
    case netcdf_ok:
        return {};
    case netcdf_seam: {
        // Its dimension is named as it; the command keeps every column but the last.
        const std::string target = shell_word(converted_name(in_path, "-noseam", ".nc"));
        // The dimension's name goes in twice, bare for the sentence and quoted for ncks. The
        // detail is the last index to keep, since the range ncks takes includes both ends.
        return console_text(text, in_path, refusal.name.c_str(), shell_word(refusal.name).c_str(),
                            refusal.detail.c_str(), in.c_str(), target.c_str());
    }
    case netcdf_offset_too_far: {
        // The tail keeps the target apart from the source: world.nc is converted into
        // world-64bit.nc.
        const std::string target = shell_word(converted_name(in_path, "-64bit", ".nc"));
        return console_text(text, in_path, in.c_str(), target.c_str());
    }
    case netcdf_library_missing: {
        const std::string target = shell_word(converted_name(in_path, "-cdf5", ".nc"));
        return console_text(text, in_path, in.c_str(), target.c_str());
    }
    default:
        break;
    }
    // Every other row takes the file, and then a name and a detail where it shows them.
    return console_text(text, in_path, refusal.name.c_str(), refusal.detail.c_str());
}
