// Coordinate systems, as GDAL tells a WKT or an ESRI .prj apart.
#include "formats/raw/crs.h"

#include "formats/raw/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string>

namespace {

// One degree in radians, as a WKT UNIT gives it, and how near is the same.
constexpr double degree_in_radians = 0.0174532925199433;
constexpr double unit_tolerance = 1e-12;

// The factor of the WKT's angular UNIT, or 0 where it gives none.
double wkt_angle_unit(std::string_view wkt, std::string &name)
{
    std::size_t at = 0;
    // Goes from bracket to bracket and reads the letters before each one backwards, so the keyword
    // is compared as a whole word: LENGTHUNIT[ is not taken for UNIT[. The first match decides,
    // and later units are not looked at.
    while ((at = wkt.find('[', at)) != std::string_view::npos) {
        std::size_t word = at;
        while (word > 0 && std::isalpha(static_cast<unsigned char>(wkt[word - 1])) != 0) {
            --word;
        }
        const std::string_view keyword = wkt.substr(word, at - word);
        ++at;
        if (!text_same_key(keyword, "UNIT") && !text_same_key(keyword, "ANGLEUNIT")) {
            continue;
        }
        const std::size_t open = wkt.find('"', at);
        const std::size_t close = open == std::string_view::npos ? open : wkt.find('"', open + 1);
        const std::size_t comma = close == std::string_view::npos ? close : wkt.find(',', close);
        if (comma == std::string_view::npos) {
            // Negative means a unit that cannot be read, which crs_kind refuses; 0 means no unit
            // at all, which it accepts. The name is still empty here, so the refusal says
            // "unknown".
            return -1;
        }
        name = wkt.substr(open + 1, close - open - 1);
        std::size_t end = comma + 1;
        // The number ends at a comma as well as at the bracket, since an AUTHORITY or ID may
        // follow it inside the UNIT.
        while (end < wkt.size() && wkt[end] != ']' && wkt[end] != ',') {
            ++end;
        }
        double factor = 0;
        return text_real(wkt.substr(comma + 1, end - comma - 1), false, factor) ? factor : -1;
    }
    return 0;
}

// The first token after `key` on the first line that starts with it, as
// GDAL's .prj reader takes a value.
std::string_view prj_value(std::string_view text, std::string_view key)
{
    for (const text_line &l : text_lines(text)) {
        std::string_view s = text.substr(l.begin, l.end - l.begin);
        if (!text_starts_with_key(s, key)) {
            continue;
        }
        s.remove_prefix(key.size());
        const std::size_t begin = s.find_first_not_of(" \t");
        // A key without a value ends the search: later lines with the same key are not tried.
        if (begin == std::string_view::npos) {
            return {};
        }
        s.remove_prefix(begin);
        return s.substr(0, std::min(s.find_first_of(" \t"), s.size()));
    }
    return {};
}

} // namespace

parse_refusal crs_kind(std::string_view text, bool &geographic)
{
    const std::string_view wkt = text_trim(text);
    geographic = false;
    // Only the root at the very start counts, because a projected WKT holds a geographic one
    // inside it.
    for (const std::string_view root : {"GEOGCS[", "GEOGCRS[", "GEOGRAPHICCRS["}) {
        if (text_starts_with_key(wkt, root)) {
            std::string name;
            const double factor = wkt_angle_unit(wkt, name);
            // With no unit the factor is 0 and degrees are assumed. A grad, about 0.0157, is
            // positive but too far from a degree, so it is refused under its own name.
            if (factor < 0 || (factor > 0 && std::fabs(factor - degree_in_radians) > unit_tolerance)) {
                return {parse_units, name.empty() ? "unknown" : name, {}};
            }
            geographic = true;
            return {};
        }
    }
    const std::array<std::string_view, 3> projected = {"PROJCS[", "PROJCRS[", "PROJECTEDCRS["};
    if (std::any_of(projected.begin(), projected.end(),
                    [wkt](std::string_view root) { return text_starts_with_key(wkt, root); })) {
        // The first quoted string after the root is the system's name, which the refusal carries.
        const std::size_t open = wkt.find('"');
        const std::size_t close = open == std::string_view::npos ? open : wkt.find('"', open + 1);
        return {parse_projected,
                close == std::string_view::npos ? "projected"
                                                : std::string(wkt.substr(open + 1, close - open - 1)),
                {}};
    }
    // A bracket here means a WKT with some other root, so it must not reach the line-by-line key
    // search below.
    if (wkt.find('[') != std::string_view::npos) {
        return {parse_unknown_crs, {}, {}};
    }
    // The older ESRI form: "Projection GEOGRAPHIC", "Units DD".
    const std::string_view projection = prj_value(text, "Projection");
    if (projection.empty()) {
        return {parse_unknown_crs, {}, {}};
    }
    if (!text_same_key(projection, "GEOGRAPHIC")) {
        return {parse_projected, std::string(projection), {}};
    }
    geographic = true;
    return {};
}

parse_refusal crs_esri_units(std::string_view prj, double &units)
{
    const std::string_view named = prj_value(prj, "Units");
    // Only DS writes to units; otherwise the caller's value stays, so it must be set beforehand.
    if (text_same_key(named, "DS")) {
        units = seconds_per_degree;
    }
    else if (!named.empty() && !text_same_key(named, "DD") &&
             text_trim(prj).find('[') == std::string_view::npos) {
        return {parse_units, std::string(named), {}};
    }
    return {};
}

parse_refusal crs_esri_header(std::string_view header, double &units)
{
    const std::string_view projection = prj_value(header, "Projection");
    if (!text_same_key(projection, "GEOGRAPHIC")) {
        return {parse_projected, std::string(projection), {}};
    }
    // Unlike crs_esri_units, a value other than DS is passed over without a refusal and leaves
    // units as it was.
    if (text_same_key(prj_value(header, "Units"), "DS")) {
        units = seconds_per_degree;
    }
    return {};
}
