// Bencode's scalars as both readers scan them (the tree of parsed values and the flat
// document), so that the two accept and refuse exactly the same bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "updater/core/keParserVal.h"

namespace kebencode
{
inline bool is_digit(uint8_t c)
{
  return c >= '0' && c <= '9';
}

inline void consume(const uint8_t *&cursor, uint32_t &remaining, uint32_t n)
{
  cursor += n;
  remaining -= n;
}

// At an "i": "i", an optional "-", digits, "e" (no digits read as 0). Unsigned
// accumulation: digits past the 64-bit range wrap modulo 2^64 as the format's readers
// always have, without undefined signed overflow. False, with the cursor somewhere
// inside, on anything else.
inline bool scan_integer(const uint8_t *&cur, uint32_t &rem, int64_t &value)
{
  consume(cur, rem, 1);
  if (rem == 0)
    return false;
  bool negative = false;
  if (*cur == '-')
  {
    negative = true;
    consume(cur, rem, 1);
    if (rem == 0)
      return false;
  }
  uint64_t v = 0;
  uint32_t n = 0;
  while (n < rem && cur[n] != 'e')
  {
    if (!is_digit(cur[n]))
      return false;
    v = v * 10 + uint64_t(cur[n] - '0');
    ++n;
  }
  if (n == rem)
    return false;
  consume(cur, rem, n + 1);
  value = int64_t(negative ? 0 - v : v);
  return true;
}

// At a digit: "<length>:<bytes>", the bytes located in `data` and `size`.
inline bool scan_string(const uint8_t *&cur, uint32_t &rem, const uint8_t *&data, uint32_t &size)
{
  uint64_t length = 0;
  uint32_t n = 0;
  while (n < rem && cur[n] != ':')
  {
    if (!is_digit(cur[n]))
      return false;
    // Saturates past 32 bits: such a length can never fit what remains.
    if (length <= UINT32_MAX)
      length = length * 10 + uint64_t(cur[n] - '0');
    ++n;
  }
  if (n == 0 || n == rem)
    return false;
  const uint32_t after = rem - n - 1; // bytes after the ":"
  if (length > after)
    return false;
  data = cur + n + 1;
  size = uint32_t(length);
  consume(cur, rem, n + 1 + size);
  return true;
}
// A top-level member read: when its key is "info", `infoHash` becomes the SHA-1 of the
// value's raw bytes (so of the later one when there are two).
void take_info_hash(std::string_view key, const uint8_t *value, size_t size, KeBytes &infoHash);
} // namespace kebencode
