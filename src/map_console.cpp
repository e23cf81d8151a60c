// Messages for standard output, written with the same full-write loop as
// the map: a lost line is an error, not a hope.
#include "map_console.h"

#include "map_output.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace {

// Room for the banner and the settings with two long paths.
constexpr std::size_t buffer_bytes = std::size_t{16} * 1024;
char buffer[buffer_bytes];
std::size_t used = 0;
bool failed = false;

void put(const char *text, std::size_t bytes)
{
    if (write_full(STDOUT_FILENO, text, bytes) != 0) {
        failed = true;
    }
}

} // namespace

// printf-style, so that the compiler checks every format against its values.
void console_print(const char *format, ...) // NOLINT(cert-dcl50-cpp)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(buffer + used, buffer_bytes - used, format, args);
    va_end(args);
    if (length < 0) {
        failed = true;
    }
    else if (static_cast<std::size_t>(length) < buffer_bytes - used) {
        used += static_cast<std::size_t>(length);
    }
    else {
        // What is gathered goes first; a message larger than the buffer
        // (a very long path) goes out on its own.
        console_flush();
        const auto bytes = static_cast<std::size_t>(length);
        if (bytes < buffer_bytes) {
            std::vsnprintf(buffer, buffer_bytes, format, again);
            used = bytes;
        }
        else if (char *text = static_cast<char *>(std::malloc(bytes + 1))) {
            std::vsnprintf(text, bytes + 1, format, again);
            put(text, bytes);
            std::free(text);
        }
        else {
            failed = true;
        }
    }
    va_end(again);
}

bool console_flush()
{
    if (used > 0) {
        put(buffer, used);
        used = 0;
    }
    return !failed;
}
