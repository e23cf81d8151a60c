// Why map_recentre refuses a map, in words: a line for every reason each
// step of the header's reading gives, and the names a hint writes.
#ifndef MAP_SHIFT_MAP_REFUSALS_H
#define MAP_SHIFT_MAP_REFUSALS_H

#include "georef/header_types.h"

#include <string>

// Why the header cannot be re-centred, after "Cannot re-centre HEADER: ";
// empty for parse_ok.
std::string refusal_text(const parse_refusal &refusal);

// The line for a header of the map at `in_path` not found or not read,
// `header_path` where it was found; empty for lookup_ok.
std::string lookup_refusal_line(const lookup_refusal &refusal, const char *in_path,
                                const std::string &header_path);

// The line for a grid that is not a globe; empty for globe_ok.
std::string globe_refusal_line(globe_result refusal, const char *in_path, const header_grid &grid);

// The line for a WEST, shown as `west_shown`, whose edge cannot be reached
// or written for the output at `out_path` from the header at
// `header_path`; empty for edge_ok.
std::string edge_refusal_line(edge_result refusal, const std::string &west_shown, const char *out_path,
                              const std::string &header_path);

// The line for a file beside the input or the output that stops the run;
// empty for sidecar_ok.
std::string sidecar_refusal_line(const sidecar_refusal &refusal, const char *in_path, const char *out_path);

// The line for an output whose name GDAL would not read as the input's
// grid, or whose files would be taken for it; empty for name_ok.
std::string name_refusal_line(const name_refusal &refusal, const char *in_path, const char *out_path);

// A name as one word of a shell command, quoted where it holds more than
// the letters, digits and punctuation of a plain file name.
std::string shell_word(const std::string &word);

// The grid that a hint's gdal_translate writes: the input's name with
// `tail` added and .map for its extension, never the input's own.
std::string converted_name(const char *in_path, const char *tail);

#endif
