// Where a map's header is, by ENVI's rule and then EHdr's, and where a new
// one would go.
#include "formats/raw/lookup.h"

#include "formats/raw/envi.h"
#include "formats/raw/text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <strings.h>

namespace {

// The names a lookup found beside a map.
struct beside {
    std::string prefix; // the map's directory as its path spells it, with '/'
    std::string dir;
    std::string name;
    std::string stem;
    std::string added;    // NAME.ext.hdr in any case
    std::string replaced; // NAME.hdr in any case
    std::string second_added;
    std::string second_replaced;
    bool big = false; // too many names for GDAL to list
};

// GDAL's ENVI driver reads a header's first bytes to tell it: a long one is
// told as any other, and refused, if at all, when it is read.
bool starts_envi(georef_lookup &lookup, const std::string &path)
{
    std::string text;
    const lookup_result read = sibling_read(path, envi_magic.size(), text);
    if (read != lookup_ok && read != lookup_too_long) {
        lookup.unsure = true;
        return false;
    }
    return text.compare(0, envi_magic.size(), envi_magic) == 0;
}

// W020N90.SRC: E or W, three digits, N or S, two digits, as GDAL tells them.
bool gtopo30_source(const std::string &name)
{
    constexpr std::size_t stem_length = 7;
    constexpr std::size_t north_south = 4;
    return name.size() == stem_length + 4 && strcasecmp(name.c_str() + stem_length, ".SRC") == 0 &&
           std::strchr("eEwW", name[0]) != nullptr && std::strchr("nNsS", name[north_south]) != nullptr;
}

lookup_refusal unsure_or(const georef_lookup &lookup, lookup_result result)
{
    return {lookup.unsure ? lookup_unlisted : result, {}, {}};
}

lookup_refusal envi_found(const georef_lookup &lookup, const beside &b, header_place &place)
{
    const std::string &envi = b.added.empty() ? b.replaced : b.added;
    const std::string &second = b.added.empty() ? b.second_replaced : b.second_added;
    const std::string spelled = envi.substr(b.dir.size() + 1);
    const std::array<std::string, 4> tried = {b.name + ".hdr", b.name + ".HDR", b.stem + ".hdr",
                                              b.stem + ".HDR"};
    if (b.big && std::find(tried.begin(), tried.end(), spelled) == tried.end()) {
        return {lookup_missing, {}, {}};
    }
    if (!second.empty()) {
        return {lookup_ambiguous, second, {}};
    }
    place.form = header_envi;
    // A map without an extension: NAME.hdr either way, taken as replaced.
    place.appended = !b.added.empty() && b.added != b.replaced;
    place.suffix = spelled.substr(place.appended ? b.name.size() : b.stem.size());
    place.path = b.prefix + spelled;
    return unsure_or(lookup, lookup_ok);
}

lookup_refusal esri_found(georef_lookup &lookup, const beside &b, header_place &place)
{
    if (b.replaced.empty() || !sibling_is_file(lookup, b.replaced)) {
        return unsure_or(lookup, lookup_missing);
    }
    if (!b.second_replaced.empty()) {
        return {lookup_ambiguous, b.second_replaced, {}};
    }
    const std::string spelled = b.replaced.substr(b.dir.size() + 1);
    // The EHdr driver tries NAME.hdr as spelled, then in capitals, then in
    // small letters, where there are too many names to list.
    const std::vector<std::string> tried = sibling_spellings(b.stem, "hdr");
    const bool spelled_tried = std::find(tried.begin(), tried.end(), spelled) != tried.end();
    // GTOPO30's own source tiles (W020N90.SRC) take a .sch header, which
    // is not read here.
    if ((b.big && !spelled_tried) || gtopo30_source(b.name)) {
        return {lookup_missing, {}, {}};
    }
    place.form = header_esri;
    place.appended = false;
    place.suffix = spelled.substr(b.stem.size());
    place.path = b.prefix + spelled;
    place.prj_path = sibling_companion(lookup, b.prefix + b.stem, "prj");
    // Without a .prj, GDAL takes a coordinate system from a .rep.
    if (place.prj_path.empty()) {
        place.prj_path = sibling_companion(lookup, b.prefix + b.stem, "rep");
    }
    return unsure_or(lookup, lookup_ok);
}

// Extensions of the files GDAL reads beside a grid, which are not grids.
bool companion_extension(const std::string &extension)
{
    constexpr std::array<const char *, 11> companions = {"hdr", "prj", "sta", "stx", "clr", "rep",
                                                         "aux", "xml", "ovr", "msk", "wld"};
    return std::any_of(companions.begin(), companions.end(),
                       [&](const char *c) { return strcasecmp(extension.c_str(), c) == 0; });
}

// Whether `extension` is that of the world file of a grid with one of the
// extensions in `others`: .blw or .bilw beside .bil.
bool world_extension(const std::string &extension, const std::vector<std::string> &others)
{
    return std::any_of(others.begin(), others.end(), [&](const std::string &e) {
        const std::string short_form = e.empty() ? e : std::string{e.front(), e.back(), 'w'};
        return !e.empty() && (strcasecmp(extension.c_str(), short_form.c_str()) == 0 ||
                              strcasecmp(extension.c_str(), (e + "w").c_str()) == 0);
    });
}

// The grid beside the header at `b` (its name given as a map's) that GDAL
// would read with it: the first, by name, of its stem with another
// extension or none, but a companion's; empty where there is none.
std::string grid_of_header(georef_lookup &lookup, const beside &b)
{
    std::vector<std::string> names;
    std::vector<std::string> extensions;
    for (const std::string &n : siblings_any_case(lookup, b.dir, b.stem)) {
        names.push_back(n);
        extensions.emplace_back();
    }
    const std::size_t dot = b.stem.size();
    for (const std::string &n : siblings_with_stem(lookup, b.dir, b.stem)) {
        const std::string extension = n.substr(dot + 1);
        if (!companion_extension(extension)) {
            names.push_back(n);
            extensions.push_back(extension);
        }
    }
    std::vector<std::string> grids;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!world_extension(extensions[i], extensions)) {
            grids.push_back(names[i]);
        }
    }
    std::sort(grids.begin(), grids.end());
    const std::string header = b.prefix + b.name;
    for (const std::string &grid : grids) {
        header_place place;
        std::string path = b.prefix + grid;
        if (sibling_is_file(lookup, path) && header_find(lookup, path.c_str(), place).why == lookup_ok &&
            place.path == header) {
            return path;
        }
    }
    return {};
}

} // namespace

lookup_refusal header_find(georef_lookup &lookup, const char *map_path, header_place &place)
{
    lookup.unsure = false;
    const std::string path = map_path;
    place.map_path = path;
    beside b;
    b.prefix = path.substr(0, sibling_name_start(path));
    b.dir = sibling_directory(path);
    b.name = path.substr(b.prefix.size());
    b.stem = sibling_without_extension(b.name);
    // GDAL opens no header, or ENVI statistics file, as a grid: a header is
    // named as such, with its grid.
    const std::string extension = b.name.substr(b.stem.size());
    if (strcasecmp(extension.c_str(), ".hdr") == 0) {
        const std::string grid = grid_of_header(lookup, b);
        return {grid.empty() ? lookup_missing : lookup_header, grid, {}};
    }
    if (strcasecmp(extension.c_str(), ".sta") == 0) {
        return {lookup_missing, {}, {}};
    }
    b.added = sibling_one_any_case(lookup, b.dir, b.name + ".hdr", b.second_added);
    b.replaced = sibling_one_any_case(lookup, b.dir, b.stem + ".hdr", b.second_replaced);
    b.big = siblings_too_many(lookup, b.dir);
    if (lookup.unsure) {
        return {lookup_unlisted, {}, {}};
    }
    // The ENVI driver takes the first name that exists, and reads it only if
    // it starts as an ENVI header; else the EHdr driver reads NAME.hdr.
    const std::string &envi = b.added.empty() ? b.replaced : b.added;
    if (!envi.empty() && sibling_is_file(lookup, envi) && starts_envi(lookup, envi)) {
        return envi_found(lookup, b, place);
    }
    return lookup.unsure ? lookup_refusal{lookup_unlisted, {}, {}} : esri_found(lookup, b, place);
}

lookup_refusal header_read(const header_place &place, header_bytes &bytes)
{
    lookup_result read = sibling_read(place.path, header_bytes_max, bytes.text);
    if (read != lookup_ok) {
        return {read, read == lookup_too_long ? place.path : std::string{}, {}};
    }
    bytes.prj_text.clear();
    read =
        place.prj_path.empty() ? lookup_ok : sibling_read(place.prj_path, header_bytes_max, bytes.prj_text);
    return {read, read == lookup_ok ? std::string{} : place.prj_path, {}};
}

std::string header_path_for(const header_place &place, const char *map_path)
{
    const std::string path = map_path;
    return (place.appended ? path : sibling_without_extension(path)) + place.suffix;
}

bool header_would_serve(const char *map_path, const std::string &header_path)
{
    const std::string path = map_path;
    if (!sibling_same_directory(path, header_path)) {
        return false;
    }
    const std::string map_name = path.substr(sibling_name_start(path));
    const std::string name = header_path.substr(sibling_name_start(header_path));
    return strcasecmp(name.c_str(), (map_name + ".hdr").c_str()) == 0 ||
           strcasecmp(name.c_str(), (sibling_without_extension(map_name) + ".hdr").c_str()) == 0;
}

lookup_result header_hidden_by(georef_lookup &lookup, const header_place &place, const char *map_path,
                               std::string &hidden)
{
    lookup.unsure = false;
    hidden.clear();
    const std::string path = map_path;
    const std::string prefix = path.substr(0, sibling_name_start(path));
    const std::string dir = sibling_directory(path);
    const std::string chosen = header_path_for(place, map_path);
    const std::string chosen_name = chosen.substr(sibling_name_start(chosen));
    // Another spelling of the same name: GDAL might take either.
    const std::vector<std::string> spelled = siblings_any_case(lookup, dir, chosen_name);
    const auto other = std::find_if(spelled.begin(), spelled.end(),
                                    [&chosen_name](const std::string &n) { return n != chosen_name; });
    if (other != spelled.end()) {
        hidden = prefix + *other;
        return lookup.unsure ? lookup_unlisted : lookup_ok;
    }
    const std::string name = path.substr(sibling_name_start(path));
    if (!place.appended && sibling_without_extension(name) != name) {
        // ENVI looks at NAME.ext.hdr first, and stops there: for an ENVI
        // header whatever it holds, for an ESRI one if it is ENVI's.
        const std::vector<std::string> before = siblings_any_case(lookup, dir, name + ".hdr");
        const auto first = std::find_if(before.begin(), before.end(), [&](const std::string &n) {
            return place.form == header_envi || starts_envi(lookup, prefix + n) || lookup.unsure;
        });
        if (first != before.end()) {
            hidden = prefix + *first;
        }
    }
    return lookup.unsure ? lookup_unlisted : lookup_ok;
}

name_refusal header_output_name(const char *out_path)
{
    struct named_format {
        const char *extension;
        // cppcheck-suppress unusedStructMember ; read through an iterator into the table
        const char *format;
    };
    constexpr std::array<named_format, 8> formats = {{{"tif", "GeoTIFF"},
                                                      {"tiff", "GeoTIFF"},
                                                      {"nc", "netCDF"},
                                                      {"nc4", "netCDF"},
                                                      {"h5", "HDF5"},
                                                      {"grb", "GRIB"},
                                                      {"grib2", "GRIB"},
                                                      {"zarr", "Zarr"}}};
    const std::string extension(text_extension(out_path));
    if (strcasecmp(extension.c_str(), "hdr") == 0) {
        return {name_header, {}, {}};
    }
    const auto *const other = std::find_if(formats.begin(), formats.end(), [&](const named_format &f) {
        return strcasecmp(extension.c_str(), f.extension) == 0;
    });
    if (other != formats.end()) {
        return {name_other_format, other->format, {}};
    }
    return {};
}
