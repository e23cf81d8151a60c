// A header's lines, keys and numbers, as GDAL reads them.
#include "formats/raw/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <numeric>
#include <system_error>

#include <strings.h>

// Splits header text into lines and reads keys, counts and decimals from it. Trimmed text and
// extensions are views into the caller's string, and lines are offsets into it, so they hold only
// while that string is unchanged. The number readers trim first and convert with from_chars, which
// ignores the locale. text_without_padding finds NUL runs through text_lines, cuts them and
// records each cut; text_padded_place needs that record to turn a place in the shortened text back
// into one in the original.
std::string_view text_trim(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
        text.remove_suffix(1);
    }
    return text;
}

bool text_same_key(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool text_starts_with_key(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text_same_key(text.substr(0, prefix.size()), prefix);
}

std::string_view text_extension(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t name = slash == std::string_view::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a directory: "a.b/map" has its dot at 1 and its name
    // at 4, so the result is empty.
    return dot == std::string_view::npos || dot < name ? std::string_view{} : path.substr(dot + 1);
}

std::vector<text_line> text_lines(std::string_view text)
{
    std::vector<text_line> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = at;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r') {
            ++end;
        }
        lines.push_back({at, end});
        at = end;
        if (at < text.size()) {
            const bool pair = at + 1 < text.size() && text[at + 1] != text[at] &&
                              (text[at + 1] == '\n' || text[at + 1] == '\r');
            at += pair ? 2 : 1;
        }
    }
    return lines;
}

// On false, `value` may already hold the digits read, so callers must test the result first.
bool text_count(std::string_view text, std::int64_t &value)
{
    text = text_trim(text);
    // from_chars takes no leading plus.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc{}) {
        return false;
    }
    std::string_view rest = text.substr(static_cast<std::size_t>(result.ptr - text.data()));
    // "1440.0" leaves ".0" and passes; "1440.5" leaves "5" and is refused.
    if (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
        while (!rest.empty() && rest.front() == '0') {
            rest.remove_prefix(1);
        }
    }
    return rest.empty();
}

std::int64_t text_leading_int(std::string_view text)
{
    text = text_trim(text);
    std::int64_t value = 0;
    const std::size_t sign = !text.empty() && (text.front() == '+' || text.front() == '-') ? 1 : 0;
    // Where no digits follow, from_chars leaves `value` at its initial 0.
    std::from_chars(text.data() + sign, text.data() + text.size(), value);
    return !text.empty() && text.front() == '-' ? -value : value;
}

std::size_t text_plain_length(std::string_view text, bool comma)
{
    std::size_t i = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    bool point = false;
    bool digits = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
            digits = true;
        }
        else if (!point && (c == '.' || (comma && c == ','))) {
            // A second point ends the number, so "1.2.3" has length 3.
            point = true;
        }
        else {
            break;
        }
    }
    if (!digits) {
        return 0;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        j += j < text.size() && (text[j] == '-' || text[j] == '+') ? 1 : 0;
        const std::size_t first = j;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) != 0) {
            ++j;
        }
        // An exponent counts only with digits: "5e+" has length 1, as `j` never gets past `first`.
        i = j > first ? j : i;
    }
    return i;
}

bool text_real(std::string_view text, bool comma, double &value)
{
    text = text_trim(text);
    // The whole text must be a plain number, which keeps out the "inf" and "nan" that from_chars
    // would take.
    if (text.empty() || text_plain_length(text, comma) != text.size()) {
        return false;
    }
    std::string plain(text.substr(text[0] == '+' ? 1 : 0));
    std::replace(plain.begin(), plain.end(), ',', '.');
    const auto result = std::from_chars(plain.data(), plain.data() + plain.size(), value);
    // Out of range is left to the checks on the globe, as infinite.
    if (result.ec == std::errc::result_out_of_range) {
        // from_chars leaves `value` unset here, so the sign comes from the text.
        value = plain[0] == '-' ? -HUGE_VAL : HUGE_VAL;
        return true;
    }
    return result.ec == std::errc{} && result.ptr == plain.data() + plain.size();
}

parse_refusal text_bad_number(std::string_view key, std::string_view value)
{
    return {parse_bad_number, std::string(key), std::string(text_trim(value))};
}

// A refusal leaves `text` as it was, though `runs` may already hold cuts from earlier lines.
parse_refusal text_without_padding(std::string &text, std::size_t line_max, std::vector<text_nul_run> &runs)
{
    const std::vector<text_line> lines = text_lines(text);
    std::string kept;
    std::size_t from = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view s =
            std::string_view(text).substr(lines[i].begin, lines[i].end - lines[i].begin);
        const std::size_t nul = s.find('\0');
        if (nul == std::string_view::npos) {
            continue;
        }
        if (s.find_first_not_of('\0', nul) != std::string_view::npos) {
            return {parse_nul, std::to_string(i + 1), {}};
        }
        if (line_max != 0 && s.size() >= line_max && (nul > 0 || i + 1 < lines.size())) {
            return {parse_long_line, std::to_string(i + 1), {}};
        }
        // The run's place is counted in the kept text: "ab\0\0\ncd" becomes "ab\ncd" with a run of
        // 2 at 2. Copying resumes at the line's end, so its break stays.
        kept.append(text, from, lines[i].begin + nul - from);
        runs.push_back({kept.size(), s.size() - nul});
        from = lines[i].end;
    }
    kept.append(text, from);
    // Replaced only now, since the line offsets refer to the uncut text.
    text = std::move(kept);
    return {};
}

std::size_t text_padded_place(const std::vector<text_nul_run> &runs, std::size_t at, bool end)
{
    return std::accumulate(runs.begin(), runs.end(), at, [at, end](std::size_t sum, const text_nul_run &run) {
        // Runs are compared with `at` itself, not the growing sum, as both count in the cut text.
        // With a run of 2 at 2, place 3 becomes 5; place 2 stays 2 as an end but becomes 4
        // otherwise, past the padding.
        return run.at < at || (!end && run.at == at) ? sum + run.length : sum;
    });
}
