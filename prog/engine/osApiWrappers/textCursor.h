// A write position in a caller's fixed buffer: appends move it forward and the
// text behind it always stays terminated.
#pragma once

#include <stdarg.h>
#include <stdint.h>

struct TextCursor
{
  char *pos = nullptr;
  int32_t remaining = 0; // bytes left at pos, the terminator included
};

// Copies `len` characters when they fit with a terminator; otherwise as many as
// fit, with the terminator in the last byte and remaining 0. Nothing when
// remaining <= 0.
void text_cursor_append(TextCursor &cursor, const char *text, int len);
// printf-style text into the remaining space, advancing by the characters
// written (a cut text leaves remaining at 1, its terminator). A formatting error
// terminates the last byte and sets remaining 0. Nothing when remaining <= 0.
void text_cursor_vprintf(TextCursor &cursor, const char *format, va_list args);
