// The shape of a tool's words: one table of printf formats, a row for each
// of its enumerators, the reports of the run tail first. Each tool words
// those in its own table, as map_shift's lines are a contract of their own.
#ifndef MAP_SHIFT_MAP_WORDS_H
#define MAP_SHIFT_MAP_WORDS_H

#include <cstddef>

// A row names its own index, so that a row out of place does not compile.
// A row that is a whole report ends its line; a part of one does not.
struct word_row {
    int word;
    const char *text;
};

// The run tail's reports: the first rows of every tool's table.
enum run_report : int {
    run_report_open_input,  // MAP, as given, where the tool gives no reasons
    run_report_open_output, // MAP, also with reasons where the C library gives none
    // With reasons (null in a tool that gives none: every failure to have
    // a file is then its plain line, the name as given).
    run_report_open_input_because,  // MAP, the C library's words
    run_report_open_output_because, // MAP, the C library's words
    run_report_lock_failed,         // MAP, the C library's words
    run_report_link_refused,        // LINK, its owner in one of the two below
    run_report_link_user,           // NAME
    run_report_link_uid,            // N
    // Every tool's.
    run_report_write_failed,           // MAP
    run_report_temporary_left,         // TEMPORARY, the file or folder it is beside
    run_report_original_left,          // MAP, the temporary holding its original
    run_report_result_left,            // FILE
    run_report_standard_output_failed, // nothing
    run_reports
};

// What the run hands each report: its printf conversions, in order.
inline constexpr const char *run_report_takes[run_reports] = {
    "s", "s", "s s", "s s", "s s", "s s", "s", "lu", "s", "s s", "s s", "s", "",
};

// Whether the printf conversions of `text` are, in order, those of
// `takes` (length and conversion, as "s" or "lld", space-separated).
constexpr bool words_take(const char *text, const char *takes)
{
    constexpr const char *flags = "-+ #0123456789.";
    constexpr const char *lengths = "hljzt";
    const auto among = [](char c, const char *set) {
        for (; *set != '\0'; ++set) {
            if (*set == c) {
                return true;
            }
        }
        return false;
    };
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p != '%') {
            continue;
        }
        ++p;
        if (*p == '%') {
            continue;
        }
        while (*p != '\0' && among(*p, flags)) {
            ++p;
        }
        while (*takes == ' ') {
            ++takes;
        }
        while (*p != '\0' && among(*p, lengths) && *takes == *p) {
            ++p;
            ++takes;
        }
        if (*p == '\0' || *takes != *p) {
            return false;
        }
        ++takes;
        if (*takes != ' ' && *takes != '\0') {
            return false;
        }
    }
    while (*takes == ' ') {
        ++takes;
    }
    return *takes == '\0';
}

// Whether a table of `rows` rows has one for each of `words` enumerators,
// each in its place, the run's reports taking what the run hands them,
// and words for all the reasons or for none.
constexpr bool words_fit(const word_row *table, std::size_t rows, int words)
{
    if (rows != static_cast<std::size_t>(words) || words < run_reports) {
        return false;
    }
    for (int i = 0; i < words; ++i) {
        if (table[i].word != i) {
            return false;
        }
    }
    for (int i = 0; i < run_reports; ++i) {
        if (table[i].text != nullptr && !words_take(table[i].text, run_report_takes[i])) {
            return false;
        }
        const bool reason = i >= run_report_open_input_because && i <= run_report_link_uid;
        if ((table[i].text == nullptr) != (reason && table[run_report_open_input_because].text == nullptr)) {
            return false;
        }
    }
    return true;
}

#endif
