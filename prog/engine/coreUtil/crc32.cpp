#include "prog/engine/coreUtil/crc32.h"

#include <array>
#include <stddef.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

uint32_t crc_bytewise(const uint8_t *p, uint32_t length, uint32_t reg)
{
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

#if defined(__x86_64__)
// Large inputs are folded 64 bytes at a time with carry-less multiplies, the way the
// CPU's PCLMULQDQ is meant for CRCs: the register is brought forward over 512 bits with
// one multiply per half, then the four lanes are folded into one, reduced to 64 bits and
// to the 32-bit remainder by Barrett reduction. The constants are powers of x modulo
// the polynomial, bit-reflected, for the distances folded over:
//   x^(512+32), x^(512-32): four lanes forward by 64 bytes;
//   x^(128+32), x^(128-32): one lane forward by 16 bytes;
//   x^64: 96 bits to 64; then the polynomial itself and floor(x^64 / P).
constexpr int64_t K1 = 0x154442bd4, K2 = 0x1c6e41596;
constexpr int64_t K3 = 0x1751997d0, K4 = 0x0ccaa009e;
constexpr int64_t K5 = 0x163cd6124;
constexpr int64_t POLY = 0x1db710641, MU = 0x1f7011641;
constexpr uint32_t FOLD_MIN = 64;

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold16(__m128i x, __m128i k, __m128i next)
{
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

inline __m128i load16(const uint8_t *p)
{
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// The register after `length` bytes (at least 64, a multiple of 16).
__attribute__((target("pclmul,sse4.1"))) uint32_t crc_folded(const uint8_t *p, size_t length, uint32_t reg)
{
  const __m128i k1k2 = _mm_set_epi64x(K2, K1);
  const __m128i k3k4 = _mm_set_epi64x(K4, K3);
  __m128i x0 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(int(reg)));
  __m128i x1 = load16(p + 16), x2 = load16(p + 32), x3 = load16(p + 48);
  p += 64;
  length -= 64;
  for (; length >= 64; p += 64, length -= 64)
  {
    x0 = fold16(x0, k1k2, load16(p));
    x1 = fold16(x1, k1k2, load16(p + 16));
    x2 = fold16(x2, k1k2, load16(p + 32));
    x3 = fold16(x3, k1k2, load16(p + 48));
  }
  x0 = fold16(x0, k3k4, x1);
  x0 = fold16(x0, k3k4, x2);
  x0 = fold16(x0, k3k4, x3);
  for (; length >= 16; p += 16, length -= 16)
    x0 = fold16(x0, k3k4, load16(p));

  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
  // 128 bits to 96: the low half moves forward by 64 bits.
  __m128i x = _mm_xor_si128(_mm_clmulepi64_si128(x0, k3k4, 0x10), _mm_srli_si128(x0, 8));
  // 96 bits to 64: the low 32 bits move forward by 32.
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), _mm_set_epi64x(0, K5), 0x00), _mm_srli_si128(x, 4));
  // Barrett reduction of the 64 bits left to the 32-bit remainder.
  const __m128i polyMu = _mm_set_epi64x(MU, POLY);
  __m128i t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), polyMu, 0x10), low32);
  t = _mm_clmulepi64_si128(t, polyMu, 0x00);
  return uint32_t(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

bool folding_available()
{
  static const bool available = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return available;
}
#endif
} // namespace

uint32_t crc32_calc_raw(const void *data, uint32_t length, uint32_t reg)
{
  const uint8_t *p = static_cast<const uint8_t *>(data);
#if defined(__x86_64__)
  if (length >= FOLD_MIN && folding_available())
  {
    const uint32_t bulk = length & ~15u;
    reg = crc_folded(p, bulk, reg);
    p += bulk;
    length -= bulk;
  }
#endif
  return crc_bytewise(p, length, reg);
}

uint32_t crc32_calc(const void *data, uint32_t length, uint32_t start)
{
  return ~crc32_calc_raw(data, length, start);
}
