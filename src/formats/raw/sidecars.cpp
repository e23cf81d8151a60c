// The files GDAL reads with a map besides its header: what goes along with
// a re-centred grid, what the move would make false, and the input's own.
#include "formats/raw/sidecars.h"

#include "formats/raw/decimal.h"
#include "formats/raw/lookup.h"
#include "formats/raw/text.h"
#include "io/map_io.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

#include <strings.h>

namespace {

constexpr double full_circle_degrees = 360;

// The ENVI statistics file beside a header: its extension replaced.
std::string statistics_of(const std::string &header_path)
{
    return sibling_without_extension(header_path) + ".sta";
}

// NAME.ext in the spellings GDAL tries, in the order of their names.
std::vector<std::string> spellings(const std::string &stem_path, const std::string &extension)
{
    std::vector<std::string> all = sibling_spellings(stem_path, extension);
    std::sort(all.begin(), all.end());
    return all;
}

// The extensions of the world files GDAL looks for beside a map: .wld, and
// for .bil both .blw and .bilw.
std::vector<std::string> world_extensions(const std::string &map_path)
{
    const std::string stem = sibling_without_extension(map_path);
    const std::string extension = map_path.size() > stem.size() ? map_path.substr(stem.size() + 1) : "";
    if (extension.empty()) {
        return {"wld"};
    }
    return {"wld", std::string{extension.front(), extension.back(), 'w'}, extension + "w"};
}

// The world files of one kind beside a map: the spellings GDAL tries where
// it lists no names, and every name its listing gives in any case.
std::vector<std::string> worlds_of_kind(georef_lookup &lookup, const std::string &stem,
                                        const std::string &extension)
{
    std::vector<std::string> names = spellings(stem, extension);
    const std::size_t name = sibling_name_start(stem);
    for (const std::string &listed :
         siblings_any_case(lookup, sibling_directory(stem), stem.substr(name) + "." + extension)) {
        const std::string path = stem.substr(0, name) + listed;
        if (std::find(names.begin(), names.end(), path) == names.end()) {
            names.push_back(path);
        }
    }
    return names;
}

std::vector<std::string> world_files(georef_lookup &lookup, const std::string &map_path)
{
    const std::string stem = sibling_without_extension(map_path);
    std::vector<std::string> names;
    for (const std::string &extension : world_extensions(map_path)) {
        const std::vector<std::string> more = worlds_of_kind(lookup, stem, extension);
        names.insert(names.end(), more.begin(), more.end());
    }
    return names;
}

// The first `count` numbers of a sidecar: where each stands in its text.
struct sidecar_term {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// A term read as a plain decimal, as the move must sum it.
bool term_value(std::string_view text, const sidecar_term &term, double &value)
{
    const std::string_view number = text.substr(term.begin, term.end - term.begin);
    return !number.empty() && text_plain_length(number, false) == number.size() &&
           text_real(number, false, value);
}

// Where a sidecar's terms stand among its numbers: the western origin, the
// cell width and the two turns.
struct placing_terms {
    std::size_t x;
    std::size_t cell;
    std::size_t turn_a;
    std::size_t turn_b;
};
constexpr std::size_t placing_count = 6;

// A world file's first six lines that are not blank, as GDAL reads them:
// cell width, two turns, cell height, then the first cell's centre.
constexpr placing_terms world_places{4, 0, 1, 2};

bool world_file_terms(std::string_view text, std::vector<sidecar_term> &terms)
{
    for (const text_line &line : text_lines(text)) {
        const std::string_view s = text.substr(line.begin, line.end - line.begin);
        const std::string_view trimmed = text_trim(s);
        if (!trimmed.empty() && terms.size() < placing_count) {
            const std::size_t begin = line.begin + static_cast<std::size_t>(trimmed.data() - s.data());
            terms.push_back({begin, begin + trimmed.size()});
        }
    }
    return terms.size() == placing_count;
}

// A PAM GeoTransform: the western origin, the cell width, a turn, the
// northern origin, a turn, the cell height.
constexpr std::string_view geotransform_open = "<GeoTransform>";
constexpr std::string_view geotransform_close = "</GeoTransform>";
constexpr placing_terms geotransform_places{0, 1, 2, 4};

bool geotransform_terms(std::string_view text, std::vector<sidecar_term> &terms)
{
    const std::size_t open = text.find(geotransform_open);
    const std::size_t close = text.find(geotransform_close);
    if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
        text.find(geotransform_open, open + 1) != std::string_view::npos) {
        return false;
    }
    std::size_t at = open + geotransform_open.size();
    while (at <= close) {
        std::size_t end = std::min(text.find(',', at), close);
        const std::string_view s = text.substr(at, end - at);
        const std::string_view trimmed = text_trim(s);
        const std::size_t begin = at + static_cast<std::size_t>(trimmed.data() - s.data());
        terms.push_back({begin, begin + trimmed.size()});
        at = end + 1;
    }
    return terms.size() == placing_count;
}

// Whether `text` has a GeoTransform, the one kind of .aux.xml that is moved.
bool has_geotransform(std::string_view text)
{
    return text.find("<GeoTransform") != std::string_view::npos;
}

// A world file or the GeoTransform of an .aux.xml moved with the grid: the
// western origin by the same columns, in its own notation. Refused where
// it turns the grid, or does not span the globe as the header does, since
// columns moved round would then land elsewhere.
bool sidecar_moved(std::string &text, bool world, const header_grid &grid, std::int64_t cells)
{
    std::vector<sidecar_term> terms;
    if (!(world ? world_file_terms(text, terms) : geotransform_terms(text, terms))) {
        return false;
    }
    const placing_terms &at = world ? world_places : geotransform_places;
    double cell = 0;
    double x = 0;
    double turn_a = 1;
    double turn_b = 1;
    if (!term_value(text, terms[at.cell], cell) || !term_value(text, terms[at.x], x) ||
        !term_value(text, terms[at.turn_a], turn_a) || !term_value(text, terms[at.turn_b], turn_b) ||
        turn_a != 0 || turn_b != 0) {
        return false;
    }
    const double span = std::fabs(cell) * static_cast<double>(grid.width);
    if (!(std::fabs(span - full_circle_degrees) < std::fabs(cell) / 2)) {
        return false;
    }
    const sidecar_term &term = terms[at.x];
    const sidecar_term &size = terms[at.cell];
    const std::string number = decimal_moved(text.substr(term.begin, term.end - term.begin),
                                             text.substr(size.begin, size.end - size.begin), cells);
    if (number.empty()) {
        return false;
    }
    text.replace(term.begin, term.end - term.begin, number);
    return true;
}

// Whether an .aux.xml holds metadata that GDAL places the cells by: RPCs or
// geolocation arrays, in a domain named in any case, in either quotes.
bool has_placing_domain(std::string_view aux)
{
    constexpr std::string_view attribute = "domain";
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    for (std::size_t at = aux.find(attribute); at != std::string_view::npos;
         at = aux.find(attribute, at + 1)) {
        std::size_t i = at + attribute.size();
        while (i < aux.size() && space(aux[i])) {
            ++i;
        }
        if (i == aux.size() || aux[i] != '=') {
            continue;
        }
        ++i;
        while (i < aux.size() && space(aux[i])) {
            ++i;
        }
        if (i == aux.size() || (aux[i] != '"' && aux[i] != '\'')) {
            continue;
        }
        const std::size_t end = aux.find(aux[i], i + 1);
        if (end == std::string_view::npos) {
            break;
        }
        const std::string_view domain = aux.substr(i + 1, end - i - 1);
        if (text_same_key(domain, "RPC") || text_same_key(domain, "GEOLOCATION")) {
            return true;
        }
    }
    return false;
}

// A sidecar of the input that the move would make false: georeferencing
// outside the header that is not moved with it, masks, and in place
// overviews.
sidecar_refusal false_sidecar(georef_lookup &lookup, const std::string &in, bool in_place, bool crs_named)
{
    // An Erdas .aux beside a grid may place it, or hold its overviews. A
    // mask says which cells are valid, in a format beyond this tool.
    std::vector<std::string> names = {in + ".aux", sibling_without_extension(in) + ".aux", in + ".msk",
                                      in + ".MSK"};
    if (in_place) {
        names.insert(names.end(), {in + ".ovr", in + ".OVR"});
    }
    const auto found = std::find_if(names.begin(), names.end(), [&lookup](const std::string &name) {
        return sibling_exists(lookup, name);
    });
    if (found != names.end()) {
        return {sidecar_false, *found, {}};
    }
    const std::string pam = in + ".aux.xml";
    if (sibling_exists(lookup, pam)) {
        std::string aux;
        if (sibling_read(pam, header_bytes_max, aux) != lookup_ok) {
            return {sidecar_unreadable, pam, {}};
        }
        if (aux.find("<GCPList") != std::string::npos || has_placing_domain(aux)) {
            return {sidecar_false, pam, {}};
        }
        if (!crs_named && aux.find("<SRS") != std::string::npos &&
            (aux.find("PROJCS[") != std::string::npos || aux.find("PROJCRS[") != std::string::npos)) {
            return {sidecar_projected, pam, {}};
        }
    }
    return {};
}

// The input's world files, each with its name beside the output: by the
// output's extension where the two differ, else in the input's case, which
// GDAL finds in the output's listing.
void world_files_along(georef_lookup &lookup, const std::string &in, const std::string &out,
                       std::vector<std::pair<std::string, std::string>> &along)
{
    const std::string in_stem = sibling_without_extension(in);
    const std::string out_stem = sibling_without_extension(out);
    const std::vector<std::string> in_kinds = world_extensions(in);
    const std::vector<std::string> out_kinds = world_extensions(out);
    for (std::size_t k = 0; k < in_kinds.size() && k < out_kinds.size(); ++k) {
        for (const std::string &found : worlds_of_kind(lookup, in_stem, in_kinds[k])) {
            if (!sibling_exists(lookup, found)) {
                continue;
            }
            const std::string extension = found.substr(found.rfind('.') + 1);
            const bool same = strcasecmp(extension.c_str(), out_kinds[k].c_str()) == 0;
            std::string to = out_stem;
            to += '.';
            to += same ? extension : out_kinds[k];
            // In place, each replaces itself, however spelled.
            if (in == out) {
                to = found;
            }
            if (std::none_of(along.begin(), along.end(), [&to](const auto &f) { return f.second == to; })) {
                along.emplace_back(found, to);
            }
        }
    }
}

// The input's sidecars that stay true, each with its name beside the
// output, and every name GDAL would read with the output.
void sidecar_names(georef_lookup &lookup, const header_place &place, const std::string &in,
                   const std::string &out, const std::string &out_header,
                   std::vector<std::pair<std::string, std::string>> &along,
                   std::vector<std::string> &read_with_output)
{
    const auto read_too = [&read_with_output](const std::vector<std::string> &names) {
        read_with_output.insert(read_with_output.end(), names.begin(), names.end());
    };
    if (sibling_exists(lookup, in + ".aux.xml")) {
        along.emplace_back(in + ".aux.xml", out + ".aux.xml");
    }
    world_files_along(lookup, in, out, along);
    read_too({out + ".aux.xml", out + ".ovr", out + ".msk", out + ".OVR", out + ".MSK", out + ".aux",
              sibling_without_extension(out) + ".aux"});
    read_too(world_files(lookup, out));
    if (place.form == header_envi) {
        if (sibling_exists(lookup, statistics_of(place.path))) {
            along.emplace_back(statistics_of(place.path), statistics_of(out_header));
        }
        read_with_output.push_back(statistics_of(out_header));
        return;
    }
    const std::string in_stem = sibling_without_extension(in);
    const std::string out_stem = sibling_without_extension(out);
    for (const char *extension : {"prj", "clr", "stx"}) {
        const std::string found = sibling_companion(lookup, in_stem, extension);
        const std::vector<std::string> names = spellings(out_stem, extension);
        if (!found.empty()) {
            // The input's spelling (GTOPO30's .PRJ) where GDAL finds it so.
            const std::string spelled = out_stem + found.substr(found.rfind('.'));
            const bool tried = std::find(names.begin(), names.end(), spelled) != names.end();
            along.emplace_back(found, tried ? spelled : out_stem + "." + extension);
        }
        read_too(names);
    }
    read_too(spellings(out_stem, "rep"));
}

// Every name GDAL reads with the map at `map_path` besides the map: its
// header's, the one found first, and its sidecars'.
std::vector<std::string> names_read_with(georef_lookup &lookup, const header_place &place,
                                         const std::string &map_path)
{
    std::vector<std::string> names = {place.path, map_path + ".hdr",
                                      sibling_without_extension(map_path) + ".hdr"};
    if (!place.prj_path.empty()) {
        names.push_back(place.prj_path);
    }
    std::vector<std::pair<std::string, std::string>> along;
    sidecar_names(lookup, place, map_path, map_path, place.path, along, names);
    return names;
}

// Whether each name in `from` that leads to a file is a name of one in `to`
// that is replaced with it.
bool all_linked(georef_lookup &lookup, const std::vector<std::string> &from,
                const std::vector<std::string> &to)
{
    return std::all_of(from.begin(), from.end(), [&](const std::string &name) {
        return !sibling_exists(lookup, name) ||
               std::any_of(to.begin(), to.end(), [&name](const std::string &other) {
                   return io_same_entry(name.c_str(), other.c_str());
               });
    });
}

// Whether `name`, which exists, is only another spelling of a file the run
// writes: a file system that ignores case finds o.prj under O.PRJ, and its
// listing holds the one name.
bool written_in_other_case(georef_lookup &lookup, const std::string &name,
                           const std::vector<header_file> &files)
{
    const std::size_t start = sibling_name_start(name);
    const std::string prefix = name.substr(0, start);
    const std::string spelled = name.substr(start);
    const std::vector<std::string> listed = siblings_any_case(lookup, sibling_directory(name), spelled);
    return !listed.empty() && std::all_of(listed.begin(), listed.end(), [&](const std::string &n) {
        return n != spelled && std::any_of(files.begin(), files.end(),
                                           [&](const header_file &f) { return f.path == prefix + n; });
    });
}

} // namespace

sidecar_refusal header_sidecars(georef_lookup &lookup, const header_place &place, const header_grid &grid,
                                std::int64_t cells, const char *in_path, const char *out_path, bool in_place,
                                std::vector<header_file> &files)
{
    lookup.unsure = false;
    files.clear();
    const std::string in = in_path;
    const std::string out = out_path;
    const std::string out_header = header_path_for(place, out_path);
    if (!in_place && sibling_exists(lookup, out_header) && !sibling_exists(lookup, out)) {
        return {sidecar_output_header, out_header, {}};
    }
    sidecar_refusal refused = false_sidecar(lookup, in, in_place, grid.crs_named);
    if (refused.why != sidecar_ok) {
        return refused;
    }
    std::vector<std::pair<std::string, std::string>> along; // input, output
    std::vector<std::string> read_with_output;
    if (in_place) {
        // Only what the move changes is written, over the input's own.
        if (sibling_exists(lookup, in + ".aux.xml")) {
            along.emplace_back(in + ".aux.xml", in + ".aux.xml");
        }
        world_files_along(lookup, in, in, along);
    }
    else {
        sidecar_names(lookup, place, in, out, out_header, along, read_with_output);
    }
    const std::vector<std::string> worlds = world_files(lookup, in);
    // Each is written, even where its name is the input's file under
    // another name: the caller refuses that.
    for (const auto &[from, to] : along) {
        header_file file{to, {}};
        if (sibling_read(from, header_bytes_max, file.bytes) != lookup_ok) {
            return {sidecar_unreadable, from, {}};
        }
        const bool world = std::find(worlds.begin(), worlds.end(), from) != worlds.end();
        const bool placing = world || (from == in + ".aux.xml" && has_geotransform(file.bytes));
        if (placing && cells != 0 && !sidecar_moved(file.bytes, world, grid, cells)) {
            return {sidecar_false, from, {}};
        }
        if (!in_place || (placing && cells != 0)) {
            files.push_back(std::move(file));
        }
    }
    for (const std::string &name : read_with_output) {
        const bool written =
            std::any_of(files.begin(), files.end(), [&name](const header_file &f) { return f.path == name; });
        if (!written && sibling_exists(lookup, name) && !written_in_other_case(lookup, name, files)) {
            return {sidecar_stale, name, {}};
        }
    }
    return {lookup.unsure ? sidecar_unreadable : sidecar_ok, {}, {}};
}

bool header_file_of_input(georef_lookup &lookup, const header_place &place, const char *in_path,
                          const std::string &path, std::string &which)
{
    const std::string in = in_path;
    const std::vector<std::string> names = names_read_with(lookup, place, in);
    const auto same_file = [&path](const std::string &name) {
        return io_same_path(path.c_str(), name.c_str());
    };
    const std::string name = path.substr(sibling_name_start(path));
    const auto same_name = [&](const std::string &n) {
        return strcasecmp(name.c_str(), n.substr(sibling_name_start(n)).c_str()) == 0 &&
               sibling_same_directory(path, n);
    };
    if (same_file(in)) {
        which = in;
        return true;
    }
    auto found = std::find_if(names.begin(), names.end(), same_file);
    if (found == names.end()) {
        found = std::find_if(names.begin(), names.end(), same_name);
    }
    if (found == names.end()) {
        return false;
    }
    which = *found;
    return true;
}

bool header_links_alike(georef_lookup &lookup, const header_place &place, const char *in_path,
                        const char *out_path)
{
    // The input's form, with the files found beside the other name.
    header_place seen = place;
    if (header_find(lookup, out_path, seen).why != lookup_ok) {
        return false;
    }
    lookup.unsure = false;
    const std::vector<std::string> in_names = names_read_with(lookup, place, in_path);
    const std::vector<std::string> out_names = names_read_with(lookup, seen, out_path);
    const bool alike = io_same_entry(place.path.c_str(), seen.path.c_str()) &&
                       all_linked(lookup, in_names, out_names) && all_linked(lookup, out_names, in_names);
    return alike && !lookup.unsure;
}

name_refusal header_case_twin(const char *out_path, const std::vector<header_file> &files)
{
    const std::string out = out_path;
    const std::string name = out.substr(sibling_name_start(out));
    const auto twin = std::find_if(files.begin(), files.end(), [&](const header_file &f) {
        return sibling_same_directory(out, f.path) &&
               strcasecmp(name.c_str(), f.path.substr(sibling_name_start(f.path)).c_str()) == 0;
    });
    return twin == files.end() ? name_refusal{} : name_refusal{name_case_twin, twin->path, {}};
}
