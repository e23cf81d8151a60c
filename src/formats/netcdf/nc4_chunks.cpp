// netCDF-4 variables on a longitude dimension moved chunk by chunk through
// HDF5's direct chunk calls: the stored bytes of one row of chunks along
// the longitude read, inflated and unshuffled, rolled, shuffled and
// deflated again at the same level in worker threads, and written. HDF5
// is called from this thread alone; the codecs run beside it.
#include "formats/netcdf/nc4.h"

#include <hdf5.h>
#include <netcdf.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// HDF5's filter numbers for the two filters moved here.
constexpr H5Z_filter_t filter_deflate = 1;
constexpr H5Z_filter_t filter_shuffle = 2;
// A filter's parameters read: deflate has one, shuffle one.
constexpr std::size_t filter_values_max = 8;
// Rows of chunks in flight: enough for every worker, and few enough that
// they stay within memory.
constexpr std::size_t rows_per_worker = 2;
// What the rows in flight take at most, but for one row however large.
constexpr std::uint64_t rows_memory = std::uint64_t{64} * 1024 * 1024;
constexpr std::uint64_t row_memory_factor = 4;
// netCDF-4 names a dataset so where a variable shares a dimension's name
// without being its coordinate.
constexpr const char *non_coordinate_prefix = "_nc4_non_coord_";
// netCDF's last atomic type: strings and the file's own types hold
// references into the file's heap in their chunks, which another file's
// chunks cannot carry.
constexpr int last_fixed_type = 11;

// How a dataset's chunks are coded: shuffled first where they are, then
// deflated at a level; nothing else.
struct chunk_coding {
    bool shuffle = false;
    int level = -1;
};

// One variable's chunks as the rows move them.
struct chunk_plan {
    hid_t in = -1;
    hid_t out = -1;
    std::vector<hsize_t> extent;
    std::vector<hsize_t> chunk;
    std::size_t value_bytes = 0;
    std::size_t chunk_bytes = 0;
    int at = -1; // the longitude dimension
    std::size_t shift = 0;
    chunk_coding coding;
};

// A row of chunks along the longitude: where the first lies, their stored
// bytes as read, and as written.
struct chunk_row {
    std::vector<hsize_t> offset;
    std::vector<std::string> stored;
    std::vector<std::uint32_t> skipped;
    // The filters each coded chunk skipped: none, but for a chunk moved as
    // it was stored.
    std::vector<std::uint32_t> coded_skipped;
    std::vector<std::string> coded;
    bool failed = false;
    // Set by its worker, under the queue's lock.
    bool done = false;
};

bool coding_of(hid_t dataset, chunk_coding &coding)
{
    const hid_t plist = H5Dget_create_plist(dataset);
    if (plist < 0) {
        return false;
    }
    const int filters = H5Pget_nfilters(plist);
    bool known = filters >= 1;
    for (int i = 0; i < filters && known; ++i) {
        unsigned flags = 0;
        std::array<unsigned, filter_values_max> value{};
        std::size_t values = value.size();
        unsigned config = 0;
        const H5Z_filter_t id = H5Pget_filter2(plist, static_cast<unsigned>(i), &flags, &values, value.data(),
                                               0, nullptr, &config);
        if (id == filter_shuffle && i == 0) {
            coding.shuffle = true;
        }
        else if (id == filter_deflate && i == filters - 1 && values >= 1) {
            coding.level = static_cast<int>(value[0]);
        }
        else {
            known = false;
        }
    }
    H5Pclose(plist);
    return known && coding.level >= 0;
}

void unshuffle(const std::string &in, std::string &out, std::size_t value_bytes)
{
    out.resize(in.size());
    const std::size_t values = in.size() / value_bytes;
    for (std::size_t b = 0; b < value_bytes; ++b) {
        for (std::size_t i = 0; i < values; ++i) {
            out[i * value_bytes + b] = in[b * values + i];
        }
    }
    std::copy(in.begin() + static_cast<std::ptrdiff_t>(values * value_bytes), in.end(),
              out.begin() + static_cast<std::ptrdiff_t>(values * value_bytes));
}

void shuffle(const std::string &in, std::string &out, std::size_t value_bytes)
{
    out.resize(in.size());
    const std::size_t values = in.size() / value_bytes;
    for (std::size_t b = 0; b < value_bytes; ++b) {
        for (std::size_t i = 0; i < values; ++i) {
            out[b * values + i] = in[i * value_bytes + b];
        }
    }
    std::copy(in.begin() + static_cast<std::ptrdiff_t>(values * value_bytes), in.end(),
              out.begin() + static_cast<std::ptrdiff_t>(values * value_bytes));
}

// A chunk's cells from its stored bytes, the filters its mask skipped left
// out.
bool decode(const chunk_plan &p, const std::string &stored, std::uint32_t skipped, std::string &cells)
{
    std::string inflated;
    const bool deflated = (skipped & (1U << (p.coding.shuffle ? 1U : 0U))) == 0;
    if (deflated) {
        inflated.resize(p.chunk_bytes);
        uLongf size = p.chunk_bytes;
        if (uncompress(reinterpret_cast<Bytef *>(inflated.data()), &size,
                       reinterpret_cast<const Bytef *>(stored.data()), stored.size()) != Z_OK ||
            size != p.chunk_bytes) {
            return false;
        }
    }
    else {
        inflated = stored;
    }
    if (inflated.size() != p.chunk_bytes) {
        return false;
    }
    if (p.coding.shuffle && (skipped & 1U) == 0) {
        unshuffle(inflated, cells, p.value_bytes);
    }
    else {
        cells = std::move(inflated);
    }
    return true;
}

bool encode(const chunk_plan &p, const std::string &cells, std::string &stored)
{
    std::string shuffled;
    const std::string *from = &cells;
    if (p.coding.shuffle) {
        shuffle(cells, shuffled, p.value_bytes);
        from = &shuffled;
    }
    uLongf size = compressBound(from->size());
    stored.resize(size);
    if (compress2(reinterpret_cast<Bytef *>(stored.data()), &size,
                  reinterpret_cast<const Bytef *>(from->data()), from->size(), p.coding.level) != Z_OK) {
        return false;
    }
    stored.resize(size);
    return true;
}

// The row's chunks decoded, laid side by side along the longitude, rolled,
// and cut into chunks again, each coded.
void code_row(const chunk_plan &p, chunk_row &row)
{
    const auto along = static_cast<std::size_t>(p.at);
    row.coded_skipped.assign(row.stored.size(), 0);
    if (p.extent[along] % p.chunk[along] == 0 && p.shift % p.chunk[along] == 0) {
        // Whole chunks move: each as it was stored, never decoded.
        const std::size_t by = p.shift / p.chunk[along];
        const std::size_t count = row.stored.size();
        row.coded.resize(count);
        for (std::size_t c = 0; c < count; ++c) {
            row.coded[c] = row.stored[(c + by) % count];
            row.coded_skipped[c] = row.skipped[(c + by) % count];
        }
        return;
    }
    const std::size_t count = row.stored.size();
    const auto at = static_cast<std::size_t>(p.at);
    std::size_t outer = 1;
    std::size_t inner = p.value_bytes;
    for (std::size_t d = 0; d < p.chunk.size(); ++d) {
        if (d < at) {
            outer *= p.chunk[d];
        }
        else if (d > at) {
            inner *= p.chunk[d];
        }
    }
    const std::size_t width = p.chunk[at];
    const std::size_t n = p.extent[at];
    const std::size_t wide = count * width;
    // The row as one block: outer x (every chunk's longitudes) x inner.
    std::string cells(outer * wide * inner, '\0');
    std::string chunk;
    for (std::size_t c = 0; c < count; ++c) {
        if (!decode(p, row.stored[c], row.skipped[c], chunk)) {
            row.failed = true;
            return;
        }
        for (std::size_t o = 0; o < outer; ++o) {
            std::memcpy(cells.data() + (o * wide + c * width) * inner, chunk.data() + o * width * inner,
                        width * inner);
        }
    }
    row.stored.clear();
    row.coded.resize(count);
    for (std::size_t c = 0; c < count; ++c) {
        // Output longitude x of the chunk is input longitude (x + shift)
        // mod n: two pieces at most, and padding past n left as it is.
        const std::size_t first = c * width;
        const std::size_t last = std::min(first + width, n);
        for (std::size_t o = 0; o < outer; ++o) {
            const char *from = cells.data() + o * wide * inner;
            char *to = chunk.data() + o * width * inner;
            const std::size_t from_x = (first + p.shift) % n;
            const std::size_t run = std::min(last - first, n - from_x);
            std::memcpy(to, from + from_x * inner, run * inner);
            std::memcpy(to + run * inner, from, (last - first - run) * inner);
        }
        if (!encode(p, chunk, row.coded[c])) {
            row.failed = true;
            return;
        }
    }
}

// The rows waiting for a worker, and those coded, in order.
struct row_queue {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<chunk_row *> waiting;
    bool closed = false;
};

void work(const chunk_plan &p, row_queue &q)
{
    for (;;) {
        chunk_row *row = nullptr;
        {
            std::unique_lock<std::mutex> held(q.lock);
            q.changed.wait(held, [&q] { return q.closed || !q.waiting.empty(); });
            if (q.waiting.empty()) {
                return;
            }
            row = q.waiting.front();
            q.waiting.pop_front();
        }
        code_row(p, *row);
        {
            const std::lock_guard<std::mutex> held(q.lock);
            row->done = true;
        }
        q.changed.notify_all();
    }
}

bool read_row(const chunk_plan &p, chunk_row &row)
{
    const auto at = static_cast<std::size_t>(p.at);
    const std::size_t count = (p.extent[at] + p.chunk[at] - 1) / p.chunk[at];
    row.stored.assign(count, {});
    row.skipped.assign(count, 0);
    row.coded.clear();
    row.failed = false;
    std::vector<hsize_t> offset = row.offset;
    for (std::size_t c = 0; c < count; ++c) {
        offset[at] = c * p.chunk[at];
        hsize_t bytes = 0;
        if (H5Dget_chunk_storage_size(p.in, offset.data(), &bytes) < 0 || bytes == 0) {
            return false;
        }
        row.stored[c].resize(bytes);
        if (H5Dread_chunk(p.in, H5P_DEFAULT, offset.data(), &row.skipped[c], row.stored[c].data()) < 0) {
            return false;
        }
    }
    return true;
}

bool write_row(const chunk_plan &p, const chunk_row &row)
{
    const auto at = static_cast<std::size_t>(p.at);
    std::vector<hsize_t> offset = row.offset;
    for (std::size_t c = 0; c < row.coded.size(); ++c) {
        offset[at] = c * p.chunk[at];
        if (H5Dwrite_chunk(p.out, H5P_DEFAULT, row.coded_skipped[c], offset.data(), row.coded[c].size(),
                           row.coded[c].data()) < 0) {
            return false;
        }
    }
    return true;
}

// The next row's first chunk, the last dimension fastest, the longitude
// held at 0; false after the last.
bool next_row(const chunk_plan &p, std::vector<hsize_t> &offset)
{
    for (std::size_t d = offset.size(); d-- > 0;) {
        if (static_cast<int>(d) == p.at) {
            continue;
        }
        offset[d] += p.chunk[d];
        if (offset[d] < p.extent[d]) {
            return true;
        }
        offset[d] = 0;
    }
    return false;
}

// Moves every row of the variable, `workers` coding at once; the rows are
// read and written here, in order.
map_result move_rows(const chunk_plan &p, unsigned workers, map_progress progress, std::uint64_t *done,
                     std::uint64_t total)
{
    const auto at = static_cast<std::size_t>(p.at);
    const std::uint64_t row_bytes = p.chunk_bytes * ((p.extent[at] + p.chunk[at] - 1) / p.chunk[at]);
    // A row in flight holds its stored bytes, its cells, a chunk's and its
    // coded bytes, about four times its cells: within the memory the rows
    // may take, and one row at least;
    // no more workers than rows, each of whose memory stays its own.
    const std::uint64_t in_flight = std::clamp<std::uint64_t>(rows_memory / (row_memory_factor * row_bytes),
                                                              1, std::uint64_t{workers} * rows_per_worker);
    const auto coders = static_cast<unsigned>(std::min<std::uint64_t>(workers, in_flight));
    row_queue q;
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < coders; ++i) {
        pool.emplace_back(work, std::cref(p), std::ref(q));
    }
    std::deque<chunk_row> rows;
    std::vector<hsize_t> offset(p.chunk.size(), 0);
    bool more = true;
    map_result result = map_done;
    while ((more || !rows.empty()) && result == map_done) {
        while (more && rows.size() < in_flight && result == map_done) {
            rows.push_back({});
            chunk_row &row = rows.back();
            row.offset = offset;
            if (!read_row(p, row)) {
                result = map_short_input;
                break;
            }
            {
                const std::lock_guard<std::mutex> held(q.lock);
                q.waiting.push_back(&row);
            }
            q.changed.notify_all();
            more = next_row(p, offset);
        }
        if (rows.empty() || result != map_done) {
            break;
        }
        chunk_row &first = rows.front();
        {
            std::unique_lock<std::mutex> held(q.lock);
            q.changed.wait(held, [&first] { return first.done; });
        }
        if (first.failed) {
            result = map_short_input;
        }
        else if (!write_row(p, first)) {
            result = map_write_failed;
        }
        rows.pop_front();
        *done += row_bytes;
        if (progress != nullptr) {
            progress(*done, total);
        }
    }
    {
        const std::lock_guard<std::mutex> held(q.lock);
        q.closed = true;
        q.waiting.clear();
    }
    q.changed.notify_all();
    for (std::thread &t : pool) {
        t.join();
    }
    return result;
}

hid_t open_dataset(hid_t file, const std::string &group, const std::string &name)
{
    std::string base = group;
    if (base != "/") {
        base += '/';
    }
    std::string other = base;
    other += non_coordinate_prefix;
    other += name;
    for (const std::string &path : {base + name, other}) {
        if (H5Lexists(file, path.c_str(), H5P_DEFAULT) > 0) {
            return H5Dopen2(file, path.c_str(), H5P_DEFAULT);
        }
    }
    return -1;
}

// A variable's plan where both its datasets are chunked, coded alike with
// only shuffle and deflate, every input chunk stored; false where it must
// go through the library.
bool plan_of(hid_t in_file, hid_t out_file, const nc4_variable &v, const std::string &group,
             std::size_t shift, chunk_plan &p)
{
    p.in = open_dataset(in_file, group, v.name);
    p.out = out_file < 0 ? -1 : open_dataset(out_file, group, v.name);
    if (p.in < 0 || (out_file >= 0 && p.out < 0)) {
        return false;
    }
    const hid_t in_space = H5Dget_space(p.in);
    const int rank = H5Sget_simple_extent_ndims(in_space);
    p.extent.assign(static_cast<std::size_t>(std::max(rank, 0)), 0);
    p.chunk.assign(p.extent.size(), 0);
    H5Sget_simple_extent_dims(in_space, p.extent.data(), nullptr);
    hsize_t chunks = 0;
    const bool counted = H5Dget_num_chunks(p.in, in_space, &chunks) >= 0;
    H5Sclose(in_space);
    const hid_t plist = H5Dget_create_plist(p.in);
    const bool chunked = plist >= 0 && H5Pget_layout(plist) == H5D_CHUNKED &&
                         H5Pget_chunk(plist, rank, p.chunk.data()) == rank;
    if (plist >= 0) {
        H5Pclose(plist);
    }
    chunk_coding out_coding;
    if (!counted || !chunked || rank != static_cast<int>(v.dimensions.size()) || !coding_of(p.in, p.coding) ||
        (p.out >= 0 && (!coding_of(p.out, out_coding) || out_coding.shuffle != p.coding.shuffle ||
                        out_coding.level != p.coding.level))) {
        return false;
    }
    const hid_t type = H5Dget_type(p.in);
    p.value_bytes = H5Tget_size(type);
    H5Tclose(type);
    std::uint64_t expected = 1;
    p.chunk_bytes = p.value_bytes;
    for (std::size_t d = 0; d < p.extent.size(); ++d) {
        expected *= (p.extent[d] + p.chunk[d] - 1) / p.chunk[d];
        p.chunk_bytes *= p.chunk[d];
    }
    p.at = v.axis_at;
    p.shift = shift;
    // Every chunk stored: a chunk never written holds the fill value,
    // which the library puts in.
    return chunks == expected && expected > 0 && (p.out < 0 || H5Dset_extent(p.out, p.extent.data()) >= 0);
}

void close_plan(chunk_plan &p)
{
    if (p.in >= 0) {
        H5Dclose(p.in);
    }
    if (p.out >= 0) {
        H5Dclose(p.out);
    }
    p.in = p.out = -1;
}

} // namespace

std::vector<bool> nc4_chunk_movable(const nc4_file &file)
{
    std::vector<bool> movable(file.variables.size(), false);
    const hid_t in_file = H5Fopen(file.in_path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (in_file < 0) {
        return movable;
    }
    for (std::size_t i = 0; i < file.variables.size(); ++i) {
        const nc4_variable &v = file.variables[i];
        if (v.axis < 0 || v.is_rewritten || v.type > last_fixed_type || v.lengths.empty()) {
            continue;
        }
        chunk_plan p;
        movable[i] = plan_of(in_file, -1, v, file.group_paths.at(v.group), 0, p);
        close_plan(p);
    }
    H5Fclose(in_file);
    return movable;
}

map_result nc4_move_chunks(nc4_file &file, const char *out_path, const std::vector<bool> &movable,
                           map_progress progress, std::uint64_t *done, std::uint64_t total)
{
    if (std::find(movable.begin(), movable.end(), true) == movable.end()) {
        return map_done;
    }
    const hid_t in_file = H5Fopen(file.in_path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t out_file = in_file < 0 ? -1 : H5Fopen(out_path, H5F_ACC_RDWR, H5P_DEFAULT);
    map_result result = in_file < 0 ? map_short_input : out_file < 0 ? map_write_failed : map_done;
    const unsigned workers = std::max(1U, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < movable.size() && result == map_done; ++i) {
        if (!movable[i]) {
            continue;
        }
        const nc4_variable &v = file.variables[i];
        chunk_plan p;
        const auto shift = static_cast<std::size_t>(file.moves[static_cast<std::size_t>(v.axis)].shift);
        // The output's dataset was made coded as the input's: anything
        // else is a failure to write it.
        result = plan_of(in_file, out_file, v, file.group_paths.at(v.group), shift, p)
                     ? move_rows(p, workers, progress, done, total)
                     : map_write_failed;
        close_plan(p);
    }
    if (out_file >= 0 && H5Fclose(out_file) < 0 && result == map_done) {
        result = map_write_failed;
    }
    if (in_file >= 0) {
        H5Fclose(in_file);
    }
    if (result == map_short_input) {
        // A chunk HDF5 could not read, or one that does not inflate: the
        // library's words for the same chunk.
        file.error = nc_strerror(NC_EHDFERR);
    }
    return result;
}
