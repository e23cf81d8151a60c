// Shared state and the three work steps of a run: load, shift, write.
#ifndef MAP_SHIFT_MAP_GRID_H
#define MAP_SHIFT_MAP_GRID_H

#include <cstdint>
#include <cstdio>

// Largest column and row index: the map is (max_x + 1) x (max_y + 1) cells.
extern std::int32_t max_x;
extern std::int32_t max_y;
// Columns and rows to shift by, each within -max .. +max.
extern std::int32_t shift_x;
extern std::int32_t shift_y;

// Input and output map files, opened in binary mode by the front end.
extern std::FILE *in;
extern std::FILE *out;

// Source and destination grids, W x H cells in native byte order,
// cell (x, y) at index x + y * W.
extern std::uint16_t *map_src;
extern std::uint16_t *map;

// W x H in 64 bits: large maps overflow 32-bit counts.
std::int64_t cell_count();

// Allocates both grids and fills map_src from `in`. Returns 0, or 1 after
// printing why on standard error.
int init();

// Index into map_src of the cell that the shift moves to (x, y).
std::int64_t map_seek(std::int32_t x, std::int32_t y);

// Fills every cell of map from map_src as map_seek says.
void shift_map();

// Writes map to `out` big-endian and flushes it. Returns 0, or 1 when a
// write failed; the caller reports it, since only it knows the file's name.
int write_map();

#endif
