#include "prog/engine/coreUtil/keccak.h"
#include "prog/engine/coreUtil/byteCodec.h"

#include <atomic>
#include <bit>
#include <string.h>

// The state bytes handed out by keccak_finish are the lanes as they lie in memory,
// which is the digest byte order only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "Keccak lanes are read and returned little-endian");

namespace
{
constexpr int KECCAK_LANES = 25;
constexpr int KECCAK_ROUNDS = 24;
constexpr uint32_t CAPACITY_MASK = ~KECCAK_PADDING_FLAG;
constexpr uint64_t SHA3_PAD_BYTE = 0x06;
constexpr uint64_t KECCAK_PAD_BYTE = 0x01;
constexpr uint64_t FINAL_PAD_BIT = 0x8000000000000000ull;

constexpr uint64_t ROUND_CONSTANTS[KECCAK_ROUNDS] = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808Aull, 0x8000000080008000ull, 0x000000000000808Bull,
    0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull, 0x000000000000008Aull, 0x0000000000000088ull,
    0x0000000080008009ull, 0x000000008000000Aull, 0x000000008000808Bull, 0x800000000000008Bull, 0x8000000000008089ull,
    0x8000000000008003ull, 0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800Aull, 0x800000008000000Aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull,
};

// Rotation offsets of the rho step, by lane index x + 5*y.
constexpr int RHO_OFFSETS[KECCAK_LANES] = {
    0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14,
};

// Where the pi step takes lane (x, y) from: the lane that lands on (X, Y) is
// (x, y) = ((Y - 3X) * 3 mod 5, X), since pi moves (x, y) to (y, 2x + 3y mod 5).
constexpr int pi_source(int X, int Y)
{
  return ((((Y - 3 * X) % 5 + 5) * 3) % 5) + 5 * X;
}

// One round: theta, rho and pi gathered row by row, then chi on the row and iota.
inline __attribute__((always_inline)) void keccak_round(const uint64_t *a, uint64_t *out, uint64_t roundConstant)
{
  uint64_t c[5], d[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x)
    c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x)
    d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);

#pragma GCC unroll 5
  for (int y = 0; y < 5; ++y)
  {
    uint64_t b[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x)
    {
      const int src = pi_source(x, y);
      b[x] = std::rotl(a[src] ^ d[src % 5], RHO_OFFSETS[src]);
    }
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x)
      out[x + 5 * y] = b[x] ^ (~b[(x + 1) % 5] & b[(x + 2) % 5]);
  }
  out[0] ^= roundConstant;
}

inline uint32_t rate_words(const KeccakContext *ctx)
{
  return KECCAK_LANES - (ctx->capacityWords & CAPACITY_MASK);
}

void reset(KeccakContext *ctx, uint32_t capacityWords)
{
  ctx->partialWord = 0;
  memset(ctx->lanes, 0, sizeof(ctx->lanes));
  ctx->byteIndex = 0;
  ctx->wordIndex = 0;
  ctx->capacityWords = capacityWords;
}

void add_partial_bytes(KeccakContext *ctx, const uint8_t *p, size_t n)
{
  for (size_t i = 0; i < n; ++i)
    ctx->partialWord |= uint64_t(p[i]) << (8 * ctx->byteIndex++);
}

inline void absorb_word(KeccakContext *ctx, uint64_t word, uint32_t rate)
{
  ctx->lanes[ctx->wordIndex] ^= word;
  if (++ctx->wordIndex == rate)
  {
    keccak_f1600(ctx->lanes);
    ctx->wordIndex = 0;
  }
}

bool supported_bits(unsigned bits)
{
  return bits == 256 || bits == 384 || bits == 512;
}
} // namespace

namespace
{
inline __attribute__((always_inline)) void permute(uint64_t *lanes)
{
  // Two rounds per pass, ping-ponging between two local states, so every index
  // is a constant after unrolling and the compiler keeps the lanes in registers.
  uint64_t a[KECCAK_LANES], e[KECCAK_LANES];
  memcpy(a, lanes, sizeof(a));
  for (int round = 0; round < KECCAK_ROUNDS; round += 2)
  {
    keccak_round(a, e, ROUND_CONSTANTS[round]);
    keccak_round(e, a, ROUND_CONSTANTS[round + 1]);
  }
  memcpy(lanes, a, sizeof(a));
}

using Permutation = void (*)(uint64_t *);

// The same rounds compiled for processors with BMI1 and BMI2: chi's ~b & c becomes
// one andn and the rotations rorx, which leave their source intact. That saves about
// a sixth of the instructions of a permutation.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("bmi,bmi2"))) void permute_bmi(uint64_t *lanes)
{
  permute(lanes);
}

Permutation choose_permutation()
{
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") ? permute_bmi : keccak_f1600_generic;
}
#else
Permutation choose_permutation()
{
  return keccak_f1600_generic;
}
#endif

// Chosen on first use rather than by a static initialiser, so that hashing from
// another initialiser finds it set.
constinit std::atomic<Permutation> chosen_permutation{nullptr};
} // namespace

void keccak_f1600_generic(uint64_t *lanes)
{
  permute(lanes);
}

void keccak_f1600(uint64_t *lanes)
{
  Permutation p = chosen_permutation.load(std::memory_order_relaxed);
  if (__builtin_expect(!p, 0))
  {
    p = choose_permutation();
    chosen_permutation.store(p, std::memory_order_relaxed);
  }
  p(lanes);
}

int keccak_init(KeccakContext *ctx, unsigned bits)
{
  if (!supported_bits(bits))
    return 1;
  reset(ctx, bits / 32);
  return 0;
}

void keccak_init_256(KeccakContext *ctx)
{
  reset(ctx, 8);
}
void keccak_init_384(KeccakContext *ctx)
{
  reset(ctx, 12);
}
void keccak_init_512(KeccakContext *ctx)
{
  reset(ctx, 16);
}

unsigned keccak_set_padding(KeccakContext *ctx, unsigned padding)
{
  ctx->capacityWords |= (padding & 1) << 31;
  return padding & 1;
}

void keccak_absorb(KeccakContext *ctx, const void *data, uint64_t length)
{
  const uint8_t *p = static_cast<const uint8_t *>(data);
  const uint32_t rate = rate_words(ctx);

  uint32_t need = (8 - ctx->byteIndex) % 8;
  if (length < need)
  {
    add_partial_bytes(ctx, p, size_t(length));
    return;
  }
  if (need > 0)
  {
    add_partial_bytes(ctx, p, need);
    p += need;
    length -= need;
    uint64_t word = ctx->partialWord;
    ctx->partialWord = 0;
    ctx->byteIndex = 0;
    absorb_word(ctx, word, rate);
  }

  // Whole rate blocks at a block boundary go straight into the lanes.
  if (ctx->wordIndex == 0)
  {
    const uint64_t rateBytes = uint64_t(rate) * 8;
    for (; length >= rateBytes; p += rateBytes, length -= rateBytes)
    {
      for (uint32_t i = 0; i < rate; ++i)
        ctx->lanes[i] ^= bytecodec::load_le64(p + 8 * i);
      keccak_f1600(ctx->lanes);
    }
  }
  for (; length >= 8; p += 8, length -= 8)
    absorb_word(ctx, bytecodec::load_le64(p), rate);

  add_partial_bytes(ctx, p, size_t(length));
}

const uint8_t *keccak_finish(KeccakContext *ctx)
{
  const uint32_t rate = rate_words(ctx);
  const uint64_t padByte = (ctx->capacityWords & KECCAK_PADDING_FLAG) ? KECCAK_PAD_BYTE : SHA3_PAD_BYTE;
  ctx->lanes[ctx->wordIndex] ^= ctx->partialWord ^ (padByte << (8 * ctx->byteIndex));
  // When the message leaves one free byte, both pad bits land in it and combine.
  ctx->lanes[rate - 1] ^= FINAL_PAD_BIT;
  keccak_f1600(ctx->lanes);
  return reinterpret_cast<const uint8_t *>(ctx->lanes);
}

int keccak_hash_buffer(unsigned bits, unsigned padding, const void *data, uint32_t length, void *out, uint32_t outLength)
{
  if (!supported_bits(bits) || padding > KECCAK_PADDING_KECCAK)
    return 1;

  KeccakContext ctx;
  reset(&ctx, (padding << 31) | (bits >> 5));
  keccak_absorb(&ctx, data, length);
  const uint8_t *state = keccak_finish(&ctx);
  uint32_t digestBytes = bits / 8;
  memcpy(out, state, outLength < digestBytes ? outLength : digestBytes);
  return 0;
}
