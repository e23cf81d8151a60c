// Messages, written with the same write loop as the map: a lost line is an
// error, not a hope.
#include "front/map_console.h"

#include "io/map_io.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

// Room for the banner and the settings with two long paths.
constexpr std::size_t buffer_bytes = std::size_t{16} * 1024;
char buffer[buffer_bytes];
std::size_t used = 0;
bool failed = false;

// Room for an error message with a long path or two.
constexpr std::size_t error_bytes = std::size_t{4} * 1024;

bool put(int fd, const char *text, std::size_t bytes)
{
    return io_write(fd, text, bytes, io_in_order) == map_done;
}

// Formats a message into `room` of `size` bytes, or into a block of its
// own where it is longer (a very long path), which *own then holds for the
// caller to free. Returns its length, or -1.
int format(char *room, std::size_t size, char **own, const char *format, va_list args)
{
    va_list again;
    va_copy(again, args);
    *own = nullptr;
    int length = std::vsnprintf(room, size, format, args);
    if (length >= 0 && static_cast<std::size_t>(length) >= size) {
        const auto bytes = static_cast<std::size_t>(length) + 1;
        *own = static_cast<char *>(std::malloc(bytes));
        length = *own == nullptr ? -1 : std::vsnprintf(*own, bytes, format, again);
    }
    va_end(again);
    return length;
}

} // namespace

// printf-style, so that the compiler checks every format against its values.
void console_print(const char *format_text, ...) // NOLINT(cert-dcl50-cpp)
{
    va_list args;
    va_start(args, format_text);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(buffer + used, buffer_bytes - used, format_text, args);
    va_end(args);
    if (length >= 0 && static_cast<std::size_t>(length) < buffer_bytes - used) {
        used += static_cast<std::size_t>(length);
    }
    else if (length >= 0) {
        // What is gathered goes first; the message follows, on its own
        // where it is larger than the buffer.
        console_flush();
        char *own = nullptr;
        const int again_length = format(buffer, buffer_bytes, &own, format_text, again);
        if (again_length < 0) {
            failed = true;
        }
        else if (own == nullptr) {
            used = static_cast<std::size_t>(again_length);
        }
        else {
            failed = !put(STDOUT_FILENO, own, static_cast<std::size_t>(again_length)) || failed;
            std::free(own);
        }
    }
    else {
        failed = true;
    }
    va_end(again);
}

bool console_flush()
{
    if (used > 0) {
        failed = !put(STDOUT_FILENO, buffer, used) || failed;
        used = 0;
    }
    return !failed;
}

void console_error(const char *format_text, ...) // NOLINT(cert-dcl50-cpp)
{
    console_flush();
    va_list args;
    va_start(args, format_text);
    char room[error_bytes];
    char *own = nullptr;
    const int length = format(room, sizeof room, &own, format_text, args);
    va_end(args);
    if (length > 0) {
        // Nowhere to say that standard error failed.
        put(STDERR_FILENO, own != nullptr ? own : room, static_cast<std::size_t>(length));
    }
    std::free(own);
}

std::string console_text(const char *format_text, ...) // NOLINT(cert-dcl50-cpp)
{
    va_list args;
    va_start(args, format_text);
    // No room given: the text gets a block of its own, of its length.
    char *own = nullptr;
    const int length = format(nullptr, 0, &own, format_text, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        text.assign(own, static_cast<std::size_t>(length));
    }
    std::free(own);
    return text;
}
