// netCDF-4 (HDF5) files re-centred through the netCDF library, where the
// build found it: the input read and its longitude axes checked, then a
// fresh file of the same format written with every group, dimension,
// variable, attribute, chunk shape and filter of the input, every variable
// on a longitude dimension rolled, a block of whole chunks at a time.
// Prints nothing.
#ifndef MAP_SHIFT_FORMATS_NETCDF_NC4_H
#define MAP_SHIFT_FORMATS_NETCDF_NC4_H

#include "engine/map_stream.h"
#include "formats/netcdf/cf.h"
#include "formats/netcdf/netcdf.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A variable of the input, in the order the file lists them, group by
// group from the root down.
struct nc4_variable {
    int group = -1;
    int id = -1;
    std::string name;
    int type = 0;
    std::vector<int> dimensions;
    std::vector<std::size_t> lengths;
    // Its longitude axis (an index into the file's axes) and which of its
    // dimensions that is, or -1.
    int axis = -1;
    int axis_at = -1;
    // Its values where the run writes them anew (an axis, its bounds).
    std::vector<double> rewritten;
    bool is_rewritten = false;
};

struct nc4_axis {
    std::size_t variable = 0;
    int dimension = -1;
    std::vector<double> stored;
    std::vector<double> values;
    double scale = 1;
    longitude_axis longitude;
    // Its bounds variable (an index into the file's variables), or -1.
    int bounds = -1;
};

// An attribute the run writes anew, in its own place and type.
struct nc4_attribute {
    int group = -1;
    int variable = -1;
    std::string name;
    std::vector<double> numbers;
    std::string text;
};

struct nc4_file {
    int in = -1;
    // The name it was opened by, and each group's path in it.
    std::string in_path;
    std::map<int, std::string> group_paths;
    int format = 0;
    std::vector<int> groups;
    std::vector<nc4_variable> variables;
    std::vector<nc4_axis> axes;
    std::vector<cf_move> moves;
    std::vector<nc4_attribute> attributes;
    // The library's words for the last failure.
    std::string error;
};

// The ids a netCDF inquiry lists, asked once for how many and once for
// them: `inquire(count, ids)` with ids null the first time. Returns the
// library's status.
template <typename Count, typename Id, typename Inquire> int nc4_list(Inquire inquire, std::vector<Id> &ids)
{
    Count count = 0;
    int status = inquire(&count, static_cast<Id *>(nullptr));
    ids.assign(static_cast<std::size_t>(count), Id{});
    if (status == 0 && count > 0) {
        status = inquire(&count, ids.data());
    }
    return status;
}

// Whether this build reads netCDF-4 at all.
bool nc4_available();

// Opens the netCDF-4 file at `path` (a name the library opens, as
// /proc/self/fd/N) and finds its longitude axes, checked.
netcdf_refusal nc4_read(const char *path, nc4_file &file);

// Where the columns go for `west`: the axes' and their bounds' new values,
// and the attributes that follow them, `history` first in the history.
netcdf_refusal nc4_plan(nc4_file &file, double west, const std::string &history);

// Writes the re-centred file at `path`, a name the library creates over:
// map_done, map_short_input where the input's cells cannot be read (a
// filter the library lacks), or map_write_failed; the library's words in
// file.error.
map_result nc4_write(nc4_file &file, const char *path, map_progress progress);

// Closes the input.
void nc4_close(nc4_file &file);

// The input group's own types made again in the output group, in the
// order the input lists them: `types` maps each input type to the
// output's. False, the library's words in `error`, where one cannot be.
bool nc4_define_types(int in_group, int group, std::map<int, int> &types, std::string &error);

// Which variables move chunk by chunk through HDF5 (chunked, coded by
// shuffle and deflate alone, every chunk stored, on a longitude): their
// chunks are coded in threads beside the library, which does the rest.
std::vector<bool> nc4_chunk_movable(const nc4_file &file);

// Moves those variables' chunks into the output at `out_path`, which the
// library has made and closed with everything else; *done counts on to
// `total` for the progress line. A chunk that cannot be read or decoded
// gives map_short_input, the library's words for it in file.error.
map_result nc4_move_chunks(nc4_file &file, const char *out_path, const std::vector<bool> &movable,
                           map_progress progress, std::uint64_t *done, std::uint64_t total);

#endif
