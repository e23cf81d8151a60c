// Every line map_shift writes but its banner and usage, in one table: they
// are a contract, byte for byte, and the man page lists each.
#ifndef MAP_SHIFT_MAP_SHIFT_WORDS_H
#define MAP_SHIFT_MAP_SHIFT_WORDS_H

#include "front/map_words.h"

#include <iterator>

// map_shift's own, after the run's reports.
enum shift_word : int {
    shift_not_a_number = run_reports, // the argument's name, its text
    shift_out_of_range,               // the argument's name, its text
    shift_too_small,                  // the size's name, its value
    shift_out_of_bounds,              // the shift's name, the size's name twice, the size, the shift
    shift_no_memory,
    shift_ran_out, // width, height
    shift_not_initialised,
    shift_input_line,  // MAP_INFILE
    shift_output_line, // MAP_OUTFILE
    shift_width_line,  // W
    shift_height_line, // H
    shift_x_line,      // the shift along X
    shift_y_line,      // the shift along Y
    shift_working,
    shift_done,
    // The arguments' names, in the messages above.
    shift_width_name,
    shift_height_name,
    shift_x_name,
    shift_y_name,
    shift_words
};

inline constexpr word_row shift_table[] = {
    {run_report_open_input, "Error! Failed to open %s for reading.\n"},
    {run_report_open_output, "Error! Failed to open %s for writing.\n"},
    // None: map_shift's two lines above say every such failure.
    {run_report_open_input_because, nullptr},
    {run_report_open_output_because, nullptr},
    {run_report_lock_failed, nullptr},
    {run_report_link_refused, nullptr},
    {run_report_link_user, nullptr},
    {run_report_link_uid, nullptr},
    {run_report_write_failed, "Error! Failed to write %s.\n"},
    {run_report_temporary_left, "Error! The temporary file %s beside %s could not be removed.\n"},
    {run_report_original_left, "Error! The original of %s is left in %s.\n"},
    {run_report_result_left, "Error! %s holds the new file already and could not be put back.\n"},
    {run_report_standard_output_failed, "Error! Failed to write the standard output.\n"},
    {shift_not_a_number, "Error! %s needs to be a number! \"%s\" is NOT a number.\n"},
    {shift_out_of_range, "Error! %s is out of range! \"%s\" does not fit in a 32-bit integer.\n"},
    {shift_too_small, "Error! %s needs to be greater then 1, was set to %d!\n"},
    {shift_out_of_bounds, "Error! %s is out of bounds! Must be smaller then %s. (%s: %d, %s: %d)\n"},
    {shift_no_memory, "Error! Not enough memory!\n"},
    {shift_ran_out, "Error! Ran out of data in the input file! File is NOT %dx%d!\n"},
    {shift_not_initialised, "There was an error during map initialization...\n"},
    {shift_input_line, "Input Map:   %s\n"},
    {shift_output_line, "Output Map:  %s\n"},
    {shift_width_line, "Map X:       %d\n"},
    {shift_height_line, "Map Y:       %d\n"},
    {shift_x_line, "Moving in X: %d\n"},
    {shift_y_line, "Moving in Y: %d\n"},
    {shift_working, "Working...\n"},
    {shift_done, "All done!\n"},
    {shift_width_name, "Map X"},
    {shift_height_name, "Map Y"},
    {shift_x_name, "Shift X"},
    {shift_y_name, "Shift Y"},
};
static_assert(words_fit(shift_table, std::size(shift_table), shift_words));

// A row's format; with a constant `word`, the compiler checks the values
// given with it.
constexpr const char *shift_text(int word)
{
    return shift_table[word].text;
}

#endif
