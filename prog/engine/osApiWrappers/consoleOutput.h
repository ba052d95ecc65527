// Writing text to the system console (the platform's system log) with an optional
// mirror stream, and the bounded text cursor used to build such text.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

// Logs `text` to the system log when it accepts information-level messages, and
// writes it to the console mirror (flushed) when one is set.
void console_write(const char *text);
// printf-style text formatted into the calling thread's 8192-byte buffer (cut and
// terminated), then console_write.
void console_printf(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// The stream console text is mirrored to; none (all bits set) at start.
inline FILE *console_mirror_none()
{
  return reinterpret_cast<FILE *>(~uintptr_t(0));
}
void set_console_mirror(FILE *stream);
FILE *get_console_mirror();
