// The engine's walks: each is handed its description, built and checked
// once at the engine's door (map_stream.cpp), and the mover it moves bytes
// with. A walk decides which bytes go where and in what order, nothing else.
#ifndef MAP_SHIFT_MAP_WALKS_H
#define MAP_SHIFT_MAP_WALKS_H

#include "engine/map_grid.h"
#include "io/map_io.h"
#include "engine/map_mover.h"
#include "engine/map_stream.h"

#include <cstdint>

// A bare map: rows of 16-bit cells back to back, from the first byte.
struct bare_plan {
    grid_shape shape;
    row_split from;
    row_cut cut;
    std::uint64_t grid_bytes = 0;
};

// The map from a file, or a held input, that can be read anywhere, `size`
// bytes long: the output written in order.
map_result walk_bare_file(mover &m, const bare_plan &plan, std::uint64_t size);

// The pipe routes, which read their input once, in order, and the
// descriptors alone: from a pipe into a file, each block straight to its
// place; into a pipe or a device, the map held whole first.
map_result walk_pipe_into_file(mover &m, const bare_plan &plan);
map_result walk_held(mover &m, const bare_plan &plan, std::uint64_t memory_max);

// The sizes a layout implies, each checked against passing 64 bits.
struct layout_sizes {
    std::uint64_t run_bytes = 0;
    // From a row's start to its last run's end.
    std::uint64_t row_extent = 0;
    std::uint64_t group_rows = 0;
    std::uint64_t groups = 0;
    std::uint64_t grid_end = 0;
    std::uint64_t all_runs = 0;
};

// A layout, checked, with its sizes and the cut of every run.
struct layout_plan {
    stream_layout layout;
    layout_sizes sizes;
    row_cut cut;
};

// Builds the plan of a layout whose runs, rows and groups each start no
// sooner than the one before ends and whose grid ends within the file;
// false for any other.
bool plan_layout(const stream_layout &layout, layout_plan *plan);

// The file as the layout has it, in order: bytes around the runs as they
// are, each run's cells moved.
map_result walk_layout(mover &m, const layout_plan &plan);

#endif
