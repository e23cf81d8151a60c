// The re-centred netCDF-4 file written through the library: each group's
// dimensions, attributes and variables defined as the input's are, with
// their storage, filters, byte order and fill; then each variable's cells,
// a block of whole chunks at a time, rolled along its longitude dimension.
#include "formats/netcdf/nc4.h"

#include "io/map_io.h"

#include <netcdf.h>
#include <netcdf_filter.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A block of a variable is at most this large, but for one row of its
// chunks, which is whole.
constexpr std::size_t block_bytes_max = std::size_t{16} * 1024 * 1024;
// The chunk caches hold one block's chunks and one more.
constexpr std::size_t cache_slots = 1009;
// HDF5's weight from 0 to 1 for which chunk leaves a full cache first: the nearer to 1, the more
// it prefers chunks already read or written in full.
constexpr float cache_preemption = 0.75F;
// HDF5's own filters, which the library sets through calls of their own.
constexpr unsigned filter_deflate = 1;
constexpr unsigned filter_shuffle = 2;
constexpr unsigned filter_fletcher32 = 3;
constexpr unsigned filter_szip = 4;

// The state of one nc4_write call. The maps lead from the input's ids to the output's and are
// filled while define_group walks the groups; copy_cells then looks groups and variables up in
// them, so every definition comes before the first cell.
struct writer {
    nc4_file *file = nullptr;
    int out = -1;
    std::map<int, int> groups;
    std::map<int, int> dimensions;
    // The input's own types, as made again in the output.
    std::map<int, int> types;
    // The output's variable ids, in the order of file->variables; -1 until define_variable has
    // made the variable.
    std::vector<int> variables;
    map_progress progress = nullptr;
    // Whether what failed was reading the input (a chunk the library
    // cannot decode), not writing.
    bool input_failed = false;
    // Both count bytes of unpacked values, not bytes on disk, so compression does not change the
    // progress shown.
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

// The writer is const, yet the error text changes, as it lies in the file the writer points to.
// Success leaves the text alone, while a later failure replaces an earlier one.
bool ok(const writer &w, int status)
{
    if (status != NC_NOERR) {
        w.file->error = nc_strerror(status);
    }
    return status == NC_NOERR;
}

// A type as the output knows it: the same atomic type, or the output's
// copy of one of the input's own.
nc_type mapped(const writer &w, nc_type type)
{
    const auto made = w.types.find(type);
    return made == w.types.end() ? type : made->second;
}

// Frees what the library allocated inside values of a type of the file's
// own (variable-length parts, strings); nothing for any other.
void reclaim(int group, nc_type type, void *values, std::size_t count)
{
    // Ids above NC_STRING are the file's own types. Plain strings are not freed here: their
    // callers use nc_free_string, and freeing them here too would free them twice.
    if (type > NC_STRING && count > 0) {
        nc_reclaim_data(group, type, values, count);
    }
}

bool define_types(writer &w, int in_group, int group)
{
    std::string error;
    if (!nc4_define_types(in_group, group, w.types, error)) {
        w.file->error = error;
        return false;
    }
    return true;
}

// Looked up by the input's group and variable ids, with NC_GLOBAL for a group's own attributes.
// The pointer leads into file.attributes and holds only while that vector is unchanged.
const nc4_attribute *rewritten(const nc4_file &file, int group, int variable, const char *name)
{
    const auto found =
        std::find_if(file.attributes.begin(), file.attributes.end(), [&](const nc4_attribute &a) {
            return a.group == group && a.variable == variable && a.name == name;
        });
    return found == file.attributes.end() ? nullptr : &*found;
}

bool put_rewritten(const writer &w, int group, int variable, const nc4_attribute &a, nc_type type)
{
    // Numbers take precedence over text. They are kept as doubles and the library converts them to
    // the given type, so an attribute that was a float in the input is a float again.
    if (!a.numbers.empty()) {
        return ok(
            w, nc_put_att_double(group, variable, a.name.c_str(), type, a.numbers.size(), a.numbers.data()));
    }
    // An attribute of type NC_STRING stays one, with a single string; any other text is written as
    // characters, without a closing zero.
    if (type == NC_STRING) {
        const char *text = a.text.c_str();
        return ok(w, nc_put_att_string(group, variable, a.name.c_str(), 1, &text));
    }
    return ok(w, nc_put_att_text(group, variable, a.name.c_str(), a.text.size(), a.text.data()));
}

// One attribute as it is: its bytes, or its strings.
bool copy_attribute(writer &w, int in_group, int in_variable, int group, int variable, const char *name)
{
    nc_type type = 0;
    std::size_t length = 0;
    std::size_t size = 0;
    if (!ok(w, nc_inq_att(in_group, in_variable, name, &type, &length)) ||
        !ok(w, nc_inq_type(in_group, type, nullptr, &size))) {
        return false;
    }
    if (type == NC_STRING) {
        std::vector<char *> texts(length);
        if (!ok(w, nc_get_att_string(in_group, in_variable, name, texts.data()))) {
            return false;
        }
        // The result is kept until the strings are freed, as the library allocated each of them
        // and a failed write must release them too.
        const bool put =
            ok(w, nc_put_att_string(group, variable, name, length, const_cast<const char **>(texts.data())));
        nc_free_string(length, texts.data());
        return put;
    }
    // At least one byte, so that an attribute of length 0 still has a buffer to point to.
    std::vector<char> bytes(std::max<std::size_t>(length * size, 1));
    if (!ok(w, nc_get_att(in_group, in_variable, name, bytes.data()))) {
        return false;
    }
    const bool put = ok(w, nc_put_att(group, variable, name, mapped(w, type), length, bytes.data()));
    // Freed with the input's group and type, since reading from the input is what allocated these
    // parts, and only after the write has used them.
    reclaim(in_group, type, bytes.data(), length);
    return put;
}

// Every attribute in the input's order, those the run writes anew in their
// place; a history the input lacks comes last.
bool copy_attributes(writer &w, int in_group, int in_variable, int group, int variable)
{
    int count = 0;
    if (!ok(w, in_variable == NC_GLOBAL ? nc_inq_natts(in_group, &count)
                                        : nc_inq_varnatts(in_group, in_variable, &count))) {
        return false;
    }
    bool history = false;
    for (int i = 0; i < count; ++i) {
        std::array<char, NC_MAX_NAME + 1> name{};
        nc_type type = 0;
        std::size_t length = 0;
        if (!ok(w, nc_inq_attname(in_group, in_variable, i, name.data())) ||
            !ok(w, nc_inq_att(in_group, in_variable, name.data(), &type, &length))) {
            return false;
        }
        const nc4_attribute *anew = rewritten(*w.file, in_group, in_variable, name.data());
        history = history || std::strcmp(name.data(), "history") == 0;
        if (!(anew != nullptr ? put_rewritten(w, group, variable, *anew, type)
                              : copy_attribute(w, in_group, in_variable, group, variable, name.data()))) {
            return false;
        }
    }
    // A history found in the loop was already written in its place, so this one is added only
    // where the input had none; with no type to follow, it is plain characters.
    const nc4_attribute *added = rewritten(*w.file, in_group, in_variable, "history");
    return history || added == nullptr || put_rewritten(w, group, variable, *added, NC_CHAR);
}

// The filters in the input's order, each through the call the library
// sets it with.
bool define_filters(const writer &w, int in_group, int in_variable, int group, int variable)
{
    std::vector<unsigned> ids;
    if (!ok(w, nc4_list<std::size_t>(
                   [&](std::size_t *n, unsigned *found) {
                       return nc_inq_var_filter_ids(in_group, in_variable, n, found);
                   },
                   ids))) {
        return false;
    }
    int shuffle = 0;
    int deflate = 0;
    int level = 0;
    if (!ok(w, nc_inq_var_deflate(in_group, in_variable, &shuffle, &deflate, &level))) {
        return false;
    }
    for (const unsigned id : ids) {
        bool done = true;
        // Shuffle and deflate share one library call. With the ids 2 and 1, the 2 is passed over
        // and the 1 sets both; with shuffle alone, deflate is 0 and the 2 makes the call itself.
        if (id == filter_deflate || (id == filter_shuffle && deflate == 0)) {
            done = ok(w, nc_def_var_deflate(group, variable, shuffle, deflate, level));
        }
        else if (id == filter_fletcher32) {
            done = ok(w, nc_def_var_fletcher32(group, variable, 1));
        }
        else if (id == filter_szip) {
            int mask = 0;
            int pixels = 0;
            done = ok(w, nc_inq_var_szip(in_group, in_variable, &mask, &pixels)) &&
                   ok(w, nc_def_var_szip(group, variable, mask, pixels));
        }
        else if (id != filter_shuffle) {
            // Asked twice: first for the number of parameters, then for their values once there is
            // room for them. A filter without parameters skips the second call.
            std::size_t params = 0;
            done = ok(w, nc_inq_var_filter_info(in_group, in_variable, id, &params, nullptr));
            std::vector<unsigned> values(params);
            done = done &&
                   (params == 0 ||
                    ok(w, nc_inq_var_filter_info(in_group, in_variable, id, &params, values.data()))) &&
                   ok(w, nc_def_var_filter(group, variable, id, params, values.data()));
        }
        if (!done) {
            return false;
        }
    }
    return true;
}

bool define_variable(writer &w, std::size_t index, int group)
{
    const nc4_variable &v = w.file->variables[index];
    std::vector<int> dimensions(v.dimensions.size());
    // A variable may lie on dimensions of an enclosing group. They are in the map by now, because
    // define_group records a group's dimensions before its variables and child groups; at() throws
    // for one that is not.
    std::transform(v.dimensions.begin(), v.dimensions.end(), dimensions.begin(),
                   [&w](int d) { return w.dimensions.at(d); });
    int id = -1;
    if (!ok(w, nc_def_var(group, v.name.c_str(), mapped(w, v.type), static_cast<int>(dimensions.size()),
                          dimensions.data(), &id))) {
        return false;
    }
    w.variables[index] = id;
    int storage = 0;
    std::vector<std::size_t> chunks(v.dimensions.size());
    int endian = 0;
    int no_fill = 0;
    if (!ok(w, nc_inq_var_chunking(v.group, v.id, &storage, chunks.data())) ||
        !ok(w, nc_inq_var_endian(v.group, v.id, &endian)) ||
        !ok(w, nc_inq_var_fill(v.group, v.id, &no_fill, nullptr))) {
        return false;
    }
    // A variable without dimensions has no storage layout to set. For the others the input's chunk
    // sizes are kept, so a block worked out from the input's chunks also covers whole chunks of
    // the output.
    if (!v.dimensions.empty() &&
        !ok(w, nc_def_var_chunking(group, id, storage, storage == NC_CHUNKED ? chunks.data() : nullptr))) {
        return false;
    }
    // Filters work on chunks, so the chunking is set before them. The null fill value passes on
    // just the no-fill flag; a fill value of the variable's own arrives with its _FillValue
    // attribute in copy_attributes.
    if (!define_filters(w, v.group, v.id, group, id) ||
        (endian != NC_ENDIAN_NATIVE && !ok(w, nc_def_var_endian(group, id, endian))) ||
        !ok(w, nc_def_var_fill(group, id, no_fill, nullptr))) {
        return false;
    }
    return copy_attributes(w, v.group, v.id, group, id);
}

// Dimensions and types come first, then attributes and variables, and child groups last, because
// what is defined later may use what an earlier step or an enclosing group put in the maps.
bool define_group(writer &w, int in_group, int group)
{
    w.groups[in_group] = group;
    int unlimited_count = 0;
    std::array<int, NC_MAX_DIMS> unlimited{};
    std::vector<int> dimensions;
    if (!ok(w, nc4_list<int>([in_group](int *n, int *found) { return nc_inq_dimids(in_group, n, found, 0); },
                             dimensions)) ||
        !ok(w, nc_inq_unlimdims(in_group, &unlimited_count, unlimited.data()))) {
        return false;
    }
    std::sort(dimensions.begin(), dimensions.end());
    for (const int d : dimensions) {
        std::array<char, NC_MAX_NAME + 1> name{};
        std::size_t length = 0;
        // An unlimited dimension is defined without its present length and reaches it again as
        // cells are written: one that holds 12 records starts at 0 and grows to 12.
        const bool grows = std::count(unlimited.begin(), unlimited.begin() + unlimited_count, d) > 0;
        int id = -1;
        if (!ok(w, nc_inq_dim(in_group, d, name.data(), &length)) ||
            !ok(w, nc_def_dim(group, name.data(), grows ? NC_UNLIMITED : length, &id))) {
            return false;
        }
        w.dimensions[d] = id;
    }
    if (!define_types(w, in_group, group) || !copy_attributes(w, in_group, NC_GLOBAL, group, NC_GLOBAL)) {
        return false;
    }
    // The variables of all groups are in one list, so each group picks out its own; the index, not
    // the library's id, ties a variable to its entry in w.variables.
    for (std::size_t i = 0; i < w.file->variables.size(); ++i) {
        if (w.file->variables[i].group == in_group && !define_variable(w, i, group)) {
            return false;
        }
    }
    std::vector<int> ids;
    if (!ok(w,
            nc4_list<int>([in_group](int *n, int *found) { return nc_inq_grps(in_group, n, found); }, ids))) {
        return false;
    }
    for (const int child : ids) {
        std::array<char, NC_MAX_NAME + 1> name{};
        int made = -1;
        if (!ok(w, nc_inq_grpname(child, name.data())) || !ok(w, nc_def_grp(group, name.data(), &made)) ||
            !define_group(w, child, made)) {
            return false;
        }
    }
    return true;
}

// The block of a variable: whole chunks along every dimension but its
// longitude, which it holds whole, grown from the last dimension on while
// it stays within the most a block takes.
std::vector<std::size_t> block_shape(const nc4_variable &v, const std::vector<std::size_t> &chunks,
                                     std::size_t value_bytes)
{
    // For example, 4-byte values of lengths 12, 721, 1440 in chunks of 1, 100, 100, with longitude
    // last, start as 1, 100, 1440, which is 576000 bytes. All 721 rows fit, at 4152960 bytes. All
    // 12 steps would take 49835520, above the limit of 16777216, so 4 are taken and the block is
    // 4, 721, 1440.
    const std::size_t rank = v.lengths.size();
    std::vector<std::size_t> count(rank);
    std::size_t bytes = value_bytes;
    for (std::size_t d = 0; d < rank; ++d) {
        count[d] = static_cast<int>(d) == v.axis_at ? v.lengths[d] : std::min(chunks[d], v.lengths[d]);
        bytes *= count[d];
    }
    for (std::size_t d = rank; d-- > 0;) {
        if (static_cast<int>(d) == v.axis_at || count[d] == v.lengths[d]) {
            continue;
        }
        // The bytes of the block for one cell along this dimension. No count is 0 here, as
        // copy_cells leaves out variables with an empty dimension.
        const std::size_t others = bytes / count[d];
        if (others * v.lengths[d] <= block_bytes_max) {
            count[d] = v.lengths[d];
            bytes = others * count[d];
            continue;
        }
        // Rounded down to whole chunks but never below one, even where that one row of chunks is
        // above the limit. Growth ends here, and the dimensions before this one keep a single
        // chunk.
        const std::size_t fits = std::max<std::size_t>(block_bytes_max / others / chunks[d], 1) * chunks[d];
        count[d] = std::min(v.lengths[d], std::max(count[d], fits));
        break;
    }
    return count;
}

// Output index x of the longitude holds input index (x + shift) mod n.
void roll(const char *in, char *out, const std::vector<std::size_t> &count, int at, std::size_t value_bytes,
          std::size_t shift)
{
    std::size_t outer = 1;
    std::size_t inner = value_bytes;
    for (std::size_t d = 0; d < count.size(); ++d) {
        if (static_cast<int>(d) < at) {
            outer *= count[d];
        }
        else if (static_cast<int>(d) > at) {
            inner *= count[d];
        }
    }
    // The block must hold the longitude whole, as cells wrap from one end of it to the other. The
    // shift must lie from 0 to n, and the two buffers must not overlap.
    const std::size_t n = count[static_cast<std::size_t>(at)];
    const std::size_t row = n * inner;
    for (std::size_t o = 0; o < outer; ++o) {
        // With n = 8 and shift = 2, the cells 0 to 7 come out as 2 3 4 5 6 7 0 1: the last six are
        // copied to the front, then the first two behind them.
        std::memcpy(out + o * row, in + o * row + shift * inner, (n - shift) * inner);
        std::memcpy(out + o * row + (n - shift) * inner, in + o * row, shift * inner);
    }
}

// The first value is a starting factor, so lengths 2 and 3 with 4-byte values give 24 bytes. An
// empty list gives the factor itself, which is one value for a variable without dimensions.
std::size_t product(const std::vector<std::size_t> &values, std::size_t first)
{
    return std::accumulate(values.begin(), values.end(), first, std::multiplies<>());
}

// Moves one block at `start`, `here` cells along each dimension: read,
// rolled where the variable is on a longitude, written at the same place.
bool move_block(writer &w, const nc4_variable &v, int group, int id, std::size_t value_bytes,
                const std::vector<std::size_t> &start, const std::vector<std::size_t> &here,
                std::vector<char> &in, std::vector<char> &out)
{
    const std::size_t cells = product(here, 1);
    const bool strings = v.type == NC_STRING;
    const bool got = strings ? ok(w, nc_get_vara_string(v.group, v.id, start.data(), here.data(),
                                                        reinterpret_cast<char **>(in.data())))
                             : ok(w, nc_get_vara(v.group, v.id, start.data(), here.data(), in.data()));
    if (!got) {
        // Lets nc4_write report a fault of the input, where it would otherwise call it a failed
        // write.
        w.input_failed = true;
        return false;
    }
    const char *from = in.data();
    if (v.axis >= 0) {
        roll(in.data(), out.data(), here, v.axis_at, value_bytes,
             static_cast<std::size_t>(w.file->moves[static_cast<std::size_t>(v.axis)].shift));
        from = out.data();
    }
    const bool put =
        strings ? ok(w, nc_put_vara_string(group, id, start.data(), here.data(),
                                           reinterpret_cast<const char **>(const_cast<char *>(from))))
                : ok(w, nc_put_vara(group, id, start.data(), here.data(), from));
    // For strings the buffers hold pointers, and rolling copies the pointers, not the text. Both
    // buffers therefore name the same strings, which are freed once, through the input's buffer,
    // and only after the write.
    if (strings) {
        nc_free_string(cells, reinterpret_cast<char **>(in.data()));
    }
    reclaim(v.group, v.type, in.data(), cells);
    w.done += cells * value_bytes;
    if (put && w.progress != nullptr) {
        w.progress(w.done, w.total);
    }
    return put;
}

// The next block's start, the last dimension fastest, the longitude held
// whole; false after the last.
bool next_start(const nc4_variable &v, const std::vector<std::size_t> &count, std::vector<std::size_t> &start)
{
    // Counts like an odometer. With lengths 12, 721, 1440 and blocks of 4, 721, 1440, the first
    // dimension starts at 0, 4 and 8; then every start is back at 0 and the answer is false.
    // Without dimensions it is false at once.
    for (std::size_t d = count.size(); d-- > 0;) {
        if (static_cast<int>(d) == v.axis_at) {
            continue;
        }
        start[d] += count[d];
        if (start[d] < v.lengths[d]) {
            return true;
        }
        start[d] = 0;
    }
    return false;
}

bool copy_cells(writer &w, std::size_t index)
{
    const nc4_variable &v = w.file->variables[index];
    const int group = w.groups.at(v.group);
    const int id = w.variables[index];
    // These values were worked out beforehand and go out in one call, the library converting the
    // doubles to the variable's type.
    if (v.is_rewritten) {
        return ok(w, nc_put_var_double(group, id, v.rewritten.data()));
    }
    // No cells to move, and the steps below rely on this: block_shape divides by the counts, and
    // the loop moves a block before it asks for the next.
    if (std::find(v.lengths.begin(), v.lengths.end(), std::size_t{0}) != v.lengths.end()) {
        return true;
    }
    std::size_t value_bytes = 0;
    int storage = 0;
    std::vector<std::size_t> chunks(v.lengths.size(), 1);
    if (!ok(w, nc_inq_type(v.group, v.type, nullptr, &value_bytes)) ||
        (!v.lengths.empty() && !ok(w, nc_inq_var_chunking(v.group, v.id, &storage, chunks.data())))) {
        return false;
    }
    // Storage without chunks has no boundaries to keep to, so blocks may end at any cell.
    if (storage != NC_CHUNKED) {
        std::fill(chunks.begin(), chunks.end(), 1);
    }
    const std::vector<std::size_t> count = block_shape(v, chunks, value_bytes);
    const std::size_t block = product(count, value_bytes);
    const std::size_t chunk_bytes = product(chunks, value_bytes);
    // Room for the whole block in both files. When a block spans several chunks, a smaller cache
    // could drop a chunk while it is still needed, and it would be decoded or compressed again.
    if (!ok(w, nc_set_var_chunk_cache(v.group, v.id, block + chunk_bytes, cache_slots, cache_preemption)) ||
        !ok(w, nc_set_var_chunk_cache(group, id, block + chunk_bytes, cache_slots, cache_preemption))) {
        return false;
    }
    std::vector<char> in(block);
    std::vector<char> out(v.axis >= 0 ? block : 0);
    std::vector<std::size_t> start(v.lengths.size(), 0);
    // The body runs before the test, so a variable without dimensions, whose start is empty, still
    // has its one value moved.
    do {
        std::vector<std::size_t> here(count.size());
        for (std::size_t d = 0; d < count.size(); ++d) {
            // The last block along a dimension may be shorter: a length of 10 in blocks of 4 gives
            // 4, 4 and 2.
            here[d] = std::min(count[d], v.lengths[d] - start[d]);
        }
        if (!move_block(w, v, group, id, value_bytes, start, here, in, out)) {
            return false;
        }
    } while (next_start(v, count, start));
    return true;
}

// HDF5's signature, where a file's HDF5 part starts: at 0, or after a user
// block of 512 bytes or a power of two above.
constexpr std::string_view hdf5_signature = "\x89HDF\r\n\x1a\n";
constexpr std::uint64_t user_block_min = 512;
// How much of the output is held in memory at a time while it is moved to make room for the user
// block.
constexpr std::size_t shift_block = std::size_t{1024} * 1024;

std::uint64_t user_block_bytes(int fd, std::uint64_t size)
{
    std::array<char, hdf5_signature.size()> first{};
    // Tries 512, 1024, 2048 and so on while a whole signature still fits in the file. Offset 0 is
    // not tried, so 0 as the answer can stand for no user block.
    for (std::uint64_t at = user_block_min; at + first.size() <= size; at *= 2) {
        if (io_read(fd, first.data(), first.size(), static_cast<std::int64_t>(at)) != map_done) {
            return 0;
        }
        if (std::string_view(first.data(), first.size()) == hdf5_signature) {
            return at;
        }
    }
    return 0;
}

// The input's user block put before the output's HDF5 part, which the
// library wrote from the file's start: HDF5 finds its superblock after a
// block of that size and reads every address from there.
map_result keep_user_block(const nc4_file &file, const char *path)
{
    // Works on the output through its path, so the library must have closed the file before.
    // Trouble with the input gives map_short_input, and trouble with the output map_write_failed.
    const int in = open(file.in_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat in_st {};
    if (in < 0 || fstat(in, &in_st) != 0) {
        if (in >= 0) {
            close(in);
        }
        return map_short_input;
    }
    const std::uint64_t block = user_block_bytes(in, static_cast<std::uint64_t>(in_st.st_size));
    if (block == 0) {
        close(in);
        return map_done;
    }
    const int out = open(path, O_RDWR | O_CLOEXEC);
    struct stat out_st {};
    std::vector<char> bytes(shift_block);
    bool moved = out >= 0 && fstat(out, &out_st) == 0;
    // From the end back, each piece to `block` bytes further on.
    for (auto left = static_cast<std::uint64_t>(moved ? out_st.st_size : 0); moved && left > 0;) {
        const std::uint64_t piece = std::min<std::uint64_t>(left, bytes.size());
        // The new place of a piece overlaps the bytes after it, so going forward would overwrite
        // what is still to be read. A file of 2.5 MiB moves in pieces that start at 1.5 MiB, 0.5
        // MiB and 0.
        left -= piece;
        moved = io_read(out, bytes.data(), piece, static_cast<std::int64_t>(left)) == map_done &&
                io_write(out, bytes.data(), piece, static_cast<std::int64_t>(left + block)) == map_done;
    }
    // The same buffer now takes the user block, which can be smaller or larger than a piece was.
    bytes.resize(block);
    const bool read = io_read(in, bytes.data(), block, 0) == map_done;
    moved = moved && read && io_write(out, bytes.data(), block, 0) == map_done;
    close(in);
    // A write error may show up only on closing, so a failed close counts as a failed write.
    if (out >= 0 && close(out) != 0) {
        moved = false;
    }
    return !read ? map_short_input : moved ? map_done : map_write_failed;
}

} // namespace

// Defines the whole output, copies through the library the cells of each variable that is not
// movable, and closes the file; then the movable ones' chunks are moved and the user block is put
// in front. A failed read of the input's cells gives map_short_input, a failed library write
// map_write_failed, with the library's words in file.error.
map_result nc4_write(nc4_file &file, const char *path, map_progress progress)
{
    writer w;
    w.file = &file;
    w.progress = progress;
    w.variables.assign(file.variables.size(), -1);
    for (const nc4_variable &v : file.variables) {
        std::size_t bytes = 0;
        if (nc_inq_type(v.group, v.type, nullptr, &bytes) == NC_NOERR) {
            w.total += product(v.lengths, bytes);
        }
    }
    // An existing file at the path is replaced. An input held to the classic model gives an output
    // held to it too.
    const int mode =
        NC_CLOBBER | NC_NETCDF4 | (file.format == NC_FORMAT_NETCDF4_CLASSIC ? NC_CLASSIC_MODEL : 0);
    if (!ok(w, nc_create(path, mode, &w.out))) {
        return map_write_failed;
    }
    const std::vector<bool> movable = nc4_chunk_movable(file);
    bool written = define_group(w, file.in, w.out) && ok(w, nc_enddef(w.out));
    for (std::size_t i = 0; written && i < file.variables.size(); ++i) {
        // A movable variable is defined like the others, but its cells are left to nc4_move_chunks
        // below.
        written = movable[i] || copy_cells(w, i);
    }
    // Closed after a failure too, so that the library lets go of the file. The status is looked at
    // only if all went well before, which keeps the first error's words from being replaced.
    const int closed = nc_close(w.out);
    if (w.input_failed) {
        return map_short_input;
    }
    if (!written || !ok(w, closed)) {
        return map_write_failed;
    }
    // Both steps take the path and so come after the close. The user block goes in last, because
    // it moves every byte of the file further on.
    const map_result moved = nc4_move_chunks(file, path, movable, progress, &w.done, w.total);
    return moved == map_done ? keep_user_block(file, path) : moved;
}
