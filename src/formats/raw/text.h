// A header's text as GDAL's line reader and number parsers take it: lines,
// keys in any case, counts and numbers, and the NUL bytes that pad a line.
#ifndef MAP_SHIFT_GEOREF_TEXT_H
#define MAP_SHIFT_GEOREF_TEXT_H

#include "formats/raw/header_types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

std::string_view text_trim(std::string_view text);

// Keys compared as GDAL compares them: in any case.
bool text_same_key(std::string_view a, std::string_view b);
bool text_starts_with_key(std::string_view text, std::string_view prefix);

// The extension of the last part of `path`, without its dot, as GDAL takes
// it from a name; empty where there is none.
std::string_view text_extension(std::string_view path);

// Lines as GDAL's line reader splits them: at CR, LF, CRLF or LFCR.
struct text_line {
    std::size_t begin = 0;
    std::size_t end = 0;
};
std::vector<text_line> text_lines(std::string_view text);

// A count as GDAL's atoi takes it, where that is the number written: digits,
// with a fraction of zeros at most ("1440.0").
bool text_count(std::string_view text, std::int64_t &value);

// The leading integer, as atoi reads it: 0 where there is none.
std::int64_t text_leading_int(std::string_view text);

// The length of the plain number that `text` starts with:
// [+-]digits[.digits][e[+-]digits], with ',' for the point where `comma`
// allows it; 0 where it starts with none.
std::size_t text_plain_length(std::string_view text, bool comma);

// A number as GDAL reads it, where that is the number written: a plain
// decimal, with ',' for the point where GDAL's reader takes one; one out of
// range is infinite.
bool text_real(std::string_view text, bool comma, double &value);

// The refusal of a value that is not a number as GDAL reads it.
parse_refusal text_bad_number(std::string_view key, std::string_view value);

// NUL bytes cut from the end of a line: where they stood in the text
// without them, and how many.
struct text_nul_run {
    std::size_t at = 0;
    std::size_t length = 0;
};

// GDAL's line reader keeps a line up to its first NUL byte: NULs that run to
// the end of their line pad it and are not read, and come out of `text`. A
// NUL with more after it on its line would hide that from GDAL, and is
// refused, as is a padded line of `line_max` bytes or more (where not 0:
// the reader counts the NULs, and reads neither that line nor any after it)
// unless it is the last and holds nothing else.
parse_refusal text_without_padding(std::string &text, std::size_t line_max, std::vector<text_nul_run> &runs);

// Where a place in the text without the padding stands in the text with
// it; `end` for the end of a value, which no padding follows inside.
std::size_t text_padded_place(const std::vector<text_nul_run> &runs, std::size_t at, bool end);

#endif
