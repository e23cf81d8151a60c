// The front ends' messages: standard output's gathered here and written
// out, checked, at the points where the run needs them seen; standard
// error's written at once, after whatever standard output has gathered.
#ifndef MAP_SHIFT_MAP_CONSOLE_H
#define MAP_SHIFT_MAP_CONSOLE_H

#include <string>

// Adds a printf-style message for standard output.
void console_print(const char *format, ...) __attribute__((format(printf, 1, 2))); // NOLINT(cert-dcl50-cpp)

// Writes out what has gathered, waiting out a full non-blocking pipe.
// Returns false once any part of standard output has failed to go out.
bool console_flush();

// A printf-style message on standard error, after what standard output
// has gathered, so that a combined log reads in order.
void console_error(const char *format, ...) __attribute__((format(printf, 1, 2))); // NOLINT(cert-dcl50-cpp)

// A printf-style text made to measure, for a message built of parts.
std::string console_text(const char *format, ...)
    __attribute__((format(printf, 1, 2))); // NOLINT(cert-dcl50-cpp)

#endif
