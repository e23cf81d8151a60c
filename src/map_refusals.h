// Why map_recentre refuses a header, in words: one for every reason the
// header's reading gives.
#ifndef MAP_SHIFT_MAP_REFUSALS_H
#define MAP_SHIFT_MAP_REFUSALS_H

#include "georef/header_types.h"

#include <string>

// Why the header cannot be re-centred, after "Cannot re-centre HEADER: ";
// empty for parse_ok.
std::string refusal_text(const parse_refusal &refusal);

#endif
