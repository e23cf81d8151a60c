// Standard output for the front ends' messages: gathered here and written
// out, checked, at the points where the run needs them seen.
#ifndef MAP_SHIFT_MAP_CONSOLE_H
#define MAP_SHIFT_MAP_CONSOLE_H

// Adds a printf-style message for standard output.
void console_print(const char *format, ...) __attribute__((format(printf, 1, 2))); // NOLINT(cert-dcl50-cpp)

// Writes out what has gathered, waiting out a full non-blocking pipe.
// Returns false once any part of standard output has failed to go out.
bool console_flush();

#endif
