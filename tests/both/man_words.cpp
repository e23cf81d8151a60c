// Every row of a tool's table of words is in its man page's DIAGNOSTICS,
// read from standard input as groff renders it with italics underlined by
// overstriking, each paragraph on one line. Where a row has a value, the
// page may write anything (a placeholder in italics, or the word itself);
// a paragraph that ends in "..." stands for every row that starts as it
// does, its italics for any part of the row.
// usage: man_words map_shift|map_recentre < DIAGNOSTICS
#include "front/map_refusals.h"
#include "front/map_shift_words.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

namespace {

// A paragraph of the page, and which of its characters are italic.
struct page_line {
    std::string text;
    std::vector<bool> italic;
};

void add(page_line &line, char c, bool italic)
{
    const bool space = c == ' ' || c == '\t' || c == '\n';
    if (space && (line.text.empty() || line.text.back() == ' ')) {
        return;
    }
    line.text += space ? ' ' : c;
    line.italic.push_back(italic && !space);
}

void trim_end(page_line &line)
{
    while (!line.text.empty() && line.text.back() == ' ') {
        line.text.pop_back();
        line.italic.pop_back();
    }
}

// "_\bc" is an italic c, "c\bc" a bold one; spaces come as one.
page_line read_line(const std::string &raw)
{
    page_line line;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        bool italic = false;
        while (i + 2 < raw.size() && raw[i + 1] == '\b') {
            italic = italic || raw[i] == '_';
            i += 2;
        }
        if (i < raw.size()) {
            add(line, raw[i], italic);
        }
    }
    trim_end(line);
    return line;
}

std::string escaped(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string collapsed(const std::string &text)
{
    page_line line;
    for (const char c : text) {
        add(line, c, false);
    }
    trim_end(line);
    return line.text;
}

// A row's literal parts, between its printf conversions.
std::vector<std::string> parts(const char *row)
{
    std::vector<std::string> out(1);
    for (const char *p = row; *p != '\0'; ++p) {
        if (*p != '%') {
            out.back() += *p;
            continue;
        }
        if (p[1] == '%') {
            out.back() += '%';
            ++p;
            continue;
        }
        while (p[1] != '\0' && std::strchr("-+ #0123456789.hljzt", p[1]) != nullptr) {
            ++p;
        }
        if (p[1] != '\0') {
            ++p;
        }
        out.emplace_back();
    }
    // Spaces come as one, as on the page; those next to a value stay.
    for (std::string &part : out) {
        std::string one;
        for (const char c : part) {
            const bool space = c == ' ' || c == '\n';
            if (!space || one.empty() || one.back() != ' ') {
                one += space ? ' ' : c;
            }
        }
        part = one;
    }
    while (!out.back().empty() && out.back().back() == ' ') {
        out.back().pop_back();
    }
    return out;
}

// The row as a pattern: its parts in order, anything between them.
std::regex row_pattern(const std::vector<std::string> &row)
{
    std::string pattern;
    for (std::size_t i = 0; i < row.size(); ++i) {
        std::string part = row[i];
        // Next to a value, the page may punctuate its placeholder otherwise.
        if (i > 0 && !part.empty() && part.front() == ' ') {
            part.erase(0, 1);
        }
        if (i + 1 < row.size() && !part.empty() && part.back() == ' ') {
            part.pop_back();
        }
        pattern += (i > 0 ? ".*?" : "") + escaped(part);
    }
    return std::regex(pattern);
}

// A paragraph "TEXT ..." as a pattern that a row starts with.
bool abbreviation(const page_line &line, std::regex &pattern)
{
    constexpr const char *dots = "...";
    const std::size_t dots_size = std::strlen(dots);
    if (line.text.size() <= dots_size ||
        line.text.compare(line.text.size() - dots_size, dots_size, dots) != 0) {
        return false;
    }
    std::string text;
    const std::size_t end = line.text.find_last_not_of(' ', line.text.size() - dots_size - 1) + 1;
    for (std::size_t i = 0; i < end; ++i) {
        if (line.italic[i]) {
            if (i == 0 || !line.italic[i - 1]) {
                text += ".+?";
            }
            continue;
        }
        text += escaped(std::string(1, line.text[i]));
    }
    pattern = std::regex(text);
    return true;
}

// The row as its values stand in it, for an abbreviation to start.
std::string row_shown(const std::vector<std::string> &row)
{
    std::string shown;
    for (std::size_t i = 0; i < row.size(); ++i) {
        shown += (i > 0 ? "\x01" : "") + row[i];
    }
    return shown;
}

// Returns whether every row of `tool`'s table is on the page.
bool check(const char *tool)
{
    const bool shift = std::strcmp(tool, "map_shift") == 0;
    const word_row *table = shift ? shift_table : recentre_table;
    const int words = shift ? int{shift_words} : int{recentre_words};

    std::vector<page_line> page;
    std::vector<std::regex> abbreviations;
    for (std::string raw; std::getline(std::cin, raw);) {
        page.push_back(read_line(raw));
        std::regex pattern;
        if (abbreviation(page.back(), pattern)) {
            abbreviations.push_back(pattern);
        }
    }
    int found = 0;
    int rows = 0;
    for (int word = 0; word < words; ++word) {
        if (table[word].text == nullptr) {
            continue;
        }
        ++rows;
        const std::vector<std::string> row = parts(table[word].text);
        const std::regex pattern = row_pattern(row);
        bool listed = false;
        for (const page_line &line : page) {
            listed = listed || std::regex_search(line.text, pattern);
        }
        const std::string shown = row_shown(row);
        for (const std::regex &start : abbreviations) {
            listed = listed || std::regex_search(shown, start, std::regex_constants::match_continuous);
        }
        if (listed) {
            ++found;
        }
        else {
            std::printf("FAIL: not in DIAGNOSTICS: %s\n", collapsed(table[word].text).c_str());
        }
    }
    std::printf("%d of the %d rows of %s's words are in its DIAGNOSTICS\n", found, rows, tool);
    return found == rows;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: man_words map_shift|map_recentre < DIAGNOSTICS\n", stderr);
        return 2;
    }
    // A pattern std::regex cannot take is the test's fault, not the page's.
    try {
        return check(argv[1]) ? 0 : 1;
    }
    catch (const std::exception &e) {
        std::fprintf(stderr, "man_words: %s\n", e.what());
        return 2;
    }
}
