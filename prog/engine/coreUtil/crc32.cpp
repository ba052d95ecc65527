#include "prog/engine/coreUtil/crc32.h"

#include <array>

namespace
{
constexpr uint32_t CRC32_REFLECTED_POLY = 0xEDB88320u;

constexpr std::array<uint32_t, 256> make_crc_table()
{
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i)
  {
    uint32_t v = i;
    for (int bit = 0; bit < 8; ++bit)
      v = (v & 1) ? (v >> 1) ^ CRC32_REFLECTED_POLY : v >> 1;
    table[i] = v;
  }
  return table;
}

// Built by the compiler, so it is plain constant data with no start-up cost.
constexpr std::array<uint32_t, 256> CRC_TABLE = make_crc_table();

inline uint32_t crc_step(uint32_t reg, uint8_t b)
{
  return (reg >> 8) ^ CRC_TABLE[(reg ^ b) & 0xFF];
}
} // namespace

uint32_t crc32_calc_raw(const void *data, uint32_t length, uint32_t reg)
{
  const uint8_t *p = static_cast<const uint8_t *>(data);
  const uint8_t *pairEnd = p + (length & ~1u);
  for (; p != pairEnd; p += 2)
  {
    reg = crc_step(reg, p[0]);
    reg = crc_step(reg, p[1]);
  }
  if (length & 1)
    reg = crc_step(reg, *p);
  return reg;
}

uint32_t crc32_calc(const void *data, uint32_t length, uint32_t start)
{
  return ~crc32_calc_raw(data, length, start);
}
