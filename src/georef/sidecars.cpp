// The files GDAL reads with a map besides its header: what goes along with
// a re-centred grid, what the move would make false, and the input's own.
#include "georef/sidecars.h"

#include "georef/lookup.h"
#include "georef/text.h"
#include "map_io.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include <strings.h>

namespace {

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

// The world files GDAL looks for beside a map: .bil gives .blw and .bilw.
std::vector<std::string> world_files(const std::string &map_path)
{
    const std::string stem = sibling_without_extension(map_path);
    std::vector<std::string> names = spellings(stem, "wld");
    const std::string extension = map_path.size() > stem.size() ? map_path.substr(stem.size() + 1) : "";
    if (!extension.empty()) {
        for (const std::string &w :
             {std::string{extension.front(), extension.back(), 'w'}, extension + "w"}) {
            const std::vector<std::string> more = spellings(stem, w);
            names.insert(names.end(), more.begin(), more.end());
        }
    }
    return names;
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
// outside the header, masks, and in place overviews.
sidecar_refusal false_sidecar(georef_lookup &lookup, const std::string &in, bool in_place, bool crs_named)
{
    // An Erdas .aux beside a grid may place it, or hold its overviews. A
    // mask says which cells are valid, in a format beyond this tool.
    std::vector<std::string> names = world_files(in);
    names.insert(names.end(),
                 {in + ".aux", sibling_without_extension(in) + ".aux", in + ".msk", in + ".MSK"});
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
        if (aux.find("<GeoTransform") != std::string::npos || aux.find("<GCPList") != std::string::npos ||
            has_placing_domain(aux)) {
            return {sidecar_false, pam, {}};
        }
        if (!crs_named && aux.find("<SRS") != std::string::npos &&
            (aux.find("PROJCS[") != std::string::npos || aux.find("PROJCRS[") != std::string::npos)) {
            return {sidecar_projected, pam, {}};
        }
    }
    return {};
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
    read_too({out + ".aux.xml", out + ".ovr", out + ".msk", out + ".OVR", out + ".MSK", out + ".aux",
              sibling_without_extension(out) + ".aux"});
    read_too(world_files(out));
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

} // namespace

sidecar_refusal header_sidecars(georef_lookup &lookup, const header_place &place, bool crs_named,
                                const char *in_path, const char *out_path, bool in_place,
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
    sidecar_refusal refused = false_sidecar(lookup, in, in_place, crs_named);
    if (refused.why != sidecar_ok || in_place) {
        if (refused.why == sidecar_ok && lookup.unsure) {
            refused.why = sidecar_unreadable;
        }
        return refused;
    }
    std::vector<std::pair<std::string, std::string>> along; // input, output
    std::vector<std::string> read_with_output;
    sidecar_names(lookup, place, in, out, out_header, along, read_with_output);
    // Each is written, even where its name is the input's file under
    // another name: the caller refuses that.
    for (const auto &[from, to] : along) {
        header_file file{to, {}};
        if (sibling_read(from, header_bytes_max, file.bytes) != lookup_ok) {
            return {sidecar_unreadable, from, {}};
        }
        files.push_back(std::move(file));
    }
    for (const std::string &name : read_with_output) {
        const bool written =
            std::any_of(files.begin(), files.end(), [&name](const header_file &f) { return f.path == name; });
        if (!written && sibling_exists(lookup, name)) {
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
