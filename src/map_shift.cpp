// map_shift: shifts a map of 16-bit cells cyclically along X and Y.
#include "map_grid.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;

// MAP_INFILE MAP_X MAP_Y SHIFT_X SHIFT_Y MAP_OUTFILE, after the program name.
constexpr int arg_in_path = 1;
constexpr int arg_map_x = 2;
constexpr int arg_map_y = 3;
constexpr int arg_shift_x = 4;
constexpr int arg_shift_y = 5;
constexpr int arg_out_path = 6;
constexpr int arg_count = 7;

constexpr const char *banner[] = {
    "Vorlan Map Shifter",
    "",
    ("map_shift " MAP_SHIFT_VERSION ", copyright (C) 2026 the map_shift developers"), // version from CMake
    "",
    "Shifts a rectangular map cyclically along X and Y. Cells that leave",
    "one edge come back in at the opposite edge, as on a torus, so no cell",
    "is lost or duplicated. The result goes to a new map file of the same",
    "size and format.",
    "",
    "A map file is a bare grid of MAP_X by MAP_Y unsigned 16-bit cells,",
    "each stored big-endian, in row-major order, with no header at all.",
    "Width and height come from the command line, never from the file,",
    "and any bytes after the last cell of the input are ignored.",
    "",
    "This program comes with ABSOLUTELY NO WARRANTY. You may use, copy,",
    "modify and share it freely, for any purpose, as it is or with",
    "changes of your own.",
    "",
};

constexpr const char *usage =
    "USAGE:\n"
    "      %s MAP_INFILE MAP_X MAP_Y SHIFT_X SHIFT_Y MAP_OUTFILE\n"
    "\n"
    "If it's not clear, sorry, try the utility README, or, worst case, try the source code.\n"
    "  --Orvik\n";

void print_banner()
{
    for (const char *line : banner) {
        std::printf("%s\n", line);
    }
}

enum scan_result { scan_ok, scan_not_a_number, scan_out_of_range };

// Reads an integer the way a "%d" scan does: leading white space, an
// optional sign, decimal digits, and whatever follows them is ignored.
// Unlike the scan, a value outside 32 bits is reported, not undefined.
scan_result scan_int(const char *text, std::int32_t &value)
{
    const char *p = text;
    while (std::isspace(static_cast<unsigned char>(*p)) != 0) {
        ++p;
    }
    const char *digits = (*p == '+' || *p == '-') ? p + 1 : p;
    if (std::isdigit(static_cast<unsigned char>(*digits)) == 0) {
        return scan_not_a_number;
    }
    // from_chars takes a minus sign but not a plus sign.
    const char *first = *p == '+' ? digits : p;
    const auto result = std::from_chars(first, first + std::strlen(first), value);
    return result.ec == std::errc::result_out_of_range ? scan_out_of_range : scan_ok;
}

// Returns 0 when `text` is a number the scan accepts, else prints the
// message for the argument `name` and returns 1.
int scan_arg(const char *text, const char *name, std::int32_t &value)
{
    switch (scan_int(text, value)) {
    case scan_ok:
        return 0;
    case scan_not_a_number:
        std::fprintf(stderr, "Error! %s needs to be a number! \"%s\" is NOT a number.\n", name, text);
        return 1;
    case scan_out_of_range:
        std::fprintf(stderr, "Error! %s is out of range! \"%s\" does not fit in a 32-bit integer.\n", name,
                     text);
        return 1;
    }
    return 1;
}

// A map size of at least 2, stored as its largest index.
int read_size(const char *text, const char *name, std::int32_t &max_index)
{
    std::int32_t size = 0;
    if (scan_arg(text, name, size) != 0) {
        return 1;
    }
    if (size <= 1) {
        std::fprintf(stderr, "Error! %s needs to be greater then 1, was set to %d!\n", name, size);
        return 1;
    }
    max_index = size - 1;
    return 0;
}

// A shift of at most the largest index either way.
int read_shift(const char *text, const char *name, const char *size_name, std::int32_t max_index,
               std::int32_t &shift)
{
    if (scan_arg(text, name, shift) != 0) {
        return 1;
    }
    if (shift < -max_index || shift > max_index) {
        std::fprintf(stderr, "Error! %s is out of bounds! Must be smaller then %s. (%s: %d, %s: %d)\n", name,
                     size_name, size_name, max_index + 1, name, shift);
        return 1;
    }
    return 0;
}

// When the output names the input file, truncating it would destroy the
// input before it is read. The result then goes to a temporary file beside
// the real one, which replaces it by a rename only once it is complete.
bool replacing = false;
const char *target_path = nullptr; // the real file, symbolic links resolved
// The temporary's name once it has one; a signal handler reads it only
// while temp_named is set.
// Room for the target's name and a suffix such as ".map_shift-PID-N", and
// for "/proc/self/fd/N".
constexpr std::size_t name_suffix_max = 64;
char temp_path[PATH_MAX + name_suffix_max];
volatile std::sig_atomic_t temp_named = 0;

// A named temporary must not outlive an interrupted run.
extern "C" void remove_temp_and_die(int sig)
{
    if (temp_named != 0) {
        unlink(temp_path);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

constexpr int fatal_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// Fresh names to try for the finished temporary before giving up.
constexpr int temp_name_attempts = 100;

// 0 when snprintf's result `length` fitted in temp_path, else 1.
int fits_temp_path(int length)
{
    return length >= 0 && static_cast<std::size_t>(length) < sizeof temp_path ? 0 : 1;
}

// Gives the unnamed temporary behind `fd` a fresh name beside the target.
int name_temp(int fd)
{
    char proc_path[name_suffix_max];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < temp_name_attempts; ++attempt) {
        if (fits_temp_path(std::snprintf(temp_path, sizeof temp_path, "%s.map_shift-%ld-%d", target_path,
                                         static_cast<long>(getpid()), attempt)) != 0) {
            return 1;
        }
        if (linkat(AT_FDCWD, proc_path, AT_FDCWD, temp_path, AT_SYMLINK_FOLLOW) == 0) {
            temp_named = 1;
            return 0;
        }
        if (errno != EEXIST) {
            return 1;
        }
    }
    return 1;
}

// An unnamed file in the target's directory, or -1 where the system has
// none or could not name it later through /proc.
int open_unnamed_temp()
{
#ifdef O_TMPFILE
    if (access("/proc/self/fd", X_OK) == 0) {
        // realpath gives an absolute path: there is always a slash.
        const auto dir_length = static_cast<int>(std::strrchr(target_path, '/') - target_path + 1);
        char dir[PATH_MAX + 1];
        std::snprintf(dir, sizeof dir, "%.*s", dir_length, target_path);
        return open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
    }
#endif
    return -1;
}

// Opens a temporary file for the result in the target's directory, with the
// target's permission bits. An unnamed one (where the system has them)
// vanishes by itself if the process dies; a named one is removed on the
// usual termination signals.
int open_replacement(const char *path, mode_t mode)
{
    target_path = realpath(path, nullptr);
    if (target_path == nullptr) {
        return 1;
    }

    for (int sig : fatal_signals) {
        // A signal ignored by whoever started us (nohup, say) stays ignored.
        if (std::signal(sig, remove_temp_and_die) == SIG_IGN) {
            std::signal(sig, SIG_IGN);
        }
    }

    int fd = open_unnamed_temp();
    // Always true only on systems without O_TMPFILE.
    // cppcheck-suppress knownConditionTrueFalse
    if (fd < 0) {
        if (fits_temp_path(std::snprintf(temp_path, sizeof temp_path, "%s.map_shift-XXXXXX", target_path)) !=
            0) {
            return 1;
        }
        fd = mkstemp(temp_path);
        if (fd < 0) {
            return 1;
        }
        temp_named = 1;
    }
    if (fchmod(fd, mode & (S_ISUID | S_ISGID | S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO)) != 0) {
        close(fd);
        return 1;
    }
    out = fdopen(fd, "wb");
    if (out == nullptr) {
        close(fd);
        return 1;
    }
    replacing = true;
    return 0;
}

// Removes a named temporary, if there is one.
void remove_temp()
{
    if (temp_named != 0) {
        temp_named = 0;
        unlink(temp_path);
    }
}

int open_output(const char *path)
{
    struct stat in_stat {};
    struct stat out_stat {};
    const bool same_file = fstat(fileno(in), &in_stat) == 0 && stat(path, &out_stat) == 0 &&
                           in_stat.st_dev == out_stat.st_dev && in_stat.st_ino == out_stat.st_ino;
    if (same_file) {
        if (open_replacement(path, out_stat.st_mode) != 0) {
            remove_temp();
            std::fprintf(stderr, "Error! Failed to open %s for writing.\n", path);
            return 1;
        }
        return 0;
    }
    out = std::fopen(path, "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "Error! Failed to open %s for writing.\n", path);
        return 1;
    }
    return 0;
}

// Closes the output; a replacement is made durable first and then takes the
// target's place in one step.
int close_output()
{
    if (!replacing) {
        return std::fclose(out) == 0 ? 0 : 1;
    }
    const int fd = fileno(out);
    const bool ok = std::fflush(out) == 0 && fsync(fd) == 0 && (temp_named != 0 || name_temp(fd) == 0);
    const bool closed = std::fclose(out) == 0;
    if (!ok || !closed || std::rename(temp_path, target_path) != 0) {
        remove_temp();
        return 1;
    }
    temp_named = 0;
    return 0;
}

int write_failed(const char *path)
{
    // No temporary is left behind; a plain output stays as far as it got.
    remove_temp();
    std::fprintf(stderr, "Error! Failed to write %s.\n", path);
    return exit_failure;
}

} // namespace

int main(int argc, char **argv)
{
    print_banner();
    if (argc < arg_count) {
        std::printf(usage, argc > 0 && argv[0] != nullptr ? argv[0] : "map_shift");
        return exit_failure;
    }
    const char *in_path = argv[arg_in_path];
    const char *out_path = argv[arg_out_path];

    in = std::fopen(in_path, "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "Error! Failed to open %s for reading.\n", in_path);
        return exit_failure;
    }
    if (read_size(argv[arg_map_x], "Map X", max_x) != 0 || read_size(argv[arg_map_y], "Map Y", max_y) != 0 ||
        read_shift(argv[arg_shift_x], "Shift X", "Map X", max_x, shift_x) != 0 ||
        read_shift(argv[arg_shift_y], "Shift Y", "Map Y", max_y, shift_y) != 0) {
        return exit_failure;
    }
    if (open_output(out_path) != 0) {
        return exit_failure;
    }

    std::printf("Input Map:   %s\n", in_path);
    std::printf("Output Map:  %s\n", out_path);
    std::printf("Map X:       %d\n", max_x + 1);
    std::printf("Map Y:       %d\n", max_y + 1);
    std::printf("Moving in X: %d\n", shift_x);
    std::printf("Moving in Y: %d\n", shift_y);
    std::printf("Working...\n");

    if (init() != 0) {
        std::fprintf(stderr, "There was an error during map initialization...\n");
        remove_temp();
        return exit_failure;
    }
    shift_map();
    if (write_map() != 0) {
        return write_failed(out_path);
    }
    std::fclose(in);
    if (close_output() != 0) {
        return write_failed(out_path);
    }

    std::printf("All done!\n");
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "Error! Failed to write the standard output.\n");
        return exit_failure;
    }
    return exit_ok;
}
