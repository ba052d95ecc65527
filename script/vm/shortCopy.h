// Copies of short texts, which most strings are, with a few fixed-size moves the compiler
// inlines (overlapping when the length is not a power of two) instead of a call to memcpy.
#pragma once

#include <stddef.h>
#include <string.h>

inline void copy_short_text(char *to, const char *from, size_t length)
{
  if (length >= 8 && length <= 16)
  {
    memcpy(to, from, 8);
    memcpy(to + length - 8, from + length - 8, 8);
  }
  else if (length >= 4 && length < 8)
  {
    memcpy(to, from, 4);
    memcpy(to + length - 4, from + length - 4, 4);
  }
  else if (length > 0 && length < 4)
  {
    to[0] = from[0];
    to[length / 2] = from[length / 2];
    to[length - 1] = from[length - 1];
  }
  else if (length > 16)
    memcpy(to, from, length);
}
