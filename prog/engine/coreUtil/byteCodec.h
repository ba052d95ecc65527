// The byte helpers that binary formats and text codecs across the tree share: unaligned
// little-endian loads and stores (the formats this system reads and writes are all
// little-endian on disk and on the wire) and hexadecimal digits.
#pragma once

#include <bit>
#include <stdint.h>
#include <string.h>

namespace bytecodec
{
template <typename T> inline T to_little_endian(T v)
{
  if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1)
    return v;
  else if constexpr (sizeof(T) == 2)
    return T(__builtin_bswap16(v));
  else if constexpr (sizeof(T) == 4)
    return T(__builtin_bswap32(v));
  else
    return T(__builtin_bswap64(v));
}
template <typename T> inline T load_le(const void *p)
{
  T v;
  memcpy(&v, p, sizeof(v));
  return to_little_endian(v);
}
template <typename T> inline void store_le(void *p, T v)
{
  v = to_little_endian(v);
  memcpy(p, &v, sizeof(v));
}

inline uint16_t load_le16(const void *p)
{
  return load_le<uint16_t>(p);
}
inline uint32_t load_le32(const void *p)
{
  return load_le<uint32_t>(p);
}
inline uint64_t load_le64(const void *p)
{
  return load_le<uint64_t>(p);
}
inline void store_le16(void *p, uint16_t v)
{
  store_le(p, v);
}
inline void store_le32(void *p, uint32_t v)
{
  store_le(p, v);
}
inline void store_le64(void *p, uint64_t v)
{
  store_le(p, v);
}

inline constexpr char HEX_LOWER[] = "0123456789abcdef";
inline constexpr char HEX_UPPER[] = "0123456789ABCDEF";

// The value of one hexadecimal digit (either case), or -1 for any other byte.
inline constexpr int hex_digit_value(int c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}
} // namespace bytecodec
