/*
 * Computes MD5 digests incrementally over a context the caller owns. md5_init sets the starting
 * state, md5_update advances the bit count and hands whole 64-byte blocks to md5_transform, and
 * md5_final pads through that same md5_update before writing out the state. Bytes short of a block
 * wait in the context's buffer, and the bit count alone tells how many there are, so count and
 * buffer must change together. Call md5_init before the first update and again before a new
 * message, because md5_final leaves the padded state behind.
 */
#include "prog/engine/coreUtil/md5.h"
#include "prog/engine/coreUtil/byteCodec.h"

#include <bit>
#include <string.h>

namespace
{
// The bytes after 0x80 are zero-initialised. One block is enough, since md5_final asks for 1 to 64
// pad bytes.
constexpr uint8_t MD5_PAD_BLOCK[64] = {0x80};
constexpr size_t MD5_BLOCK_BYTES = 64;
constexpr size_t MD5_LENGTH_OFFSET = 56; // where the 8-byte bit count starts in the last block

// Each step adds the word and its constant to `a` before the round function, so that
// only the function's own operations on `b` (the previous step's result) lie on the
// chain from step to step. In G and I the part that does not involve `b` is formed
// off that chain too: G's two halves cover disjoint bits, so adding them is or-ing them.
inline uint32_t md5_f(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
  // A bitwise select without a NOT: where a bit of b is 1 the two d terms cancel and leave c,
  // where it is 0 only d remains.
  return a + (d ^ (b & (c ^ d)));
}
inline uint32_t md5_g(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
  return (a + (c & ~d)) + (b & d);
}
inline uint32_t md5_h(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
  return a + (b ^ (c ^ d));
}
inline uint32_t md5_i(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
  return a + (c ^ (b | ~d));
}

// Only `a` is written. The caller changes the order of its four variables from step to step
// instead of moving values between them.
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t, uint32_t)>
inline void md5_step(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t word, uint32_t constant, int shift)
{
  a = b + std::rotl(F(a + word + constant, b, c, d), shift);
}

// The 64 steps over a block whose words are read little-endian from `block`.
void md5_compress(uint32_t state[4], const uint8_t *block)
{
  // Decoded once up front, because each of the four rounds reads all 16 words, and in a different
  // order.
  uint32_t x[16];
  for (int i = 0; i < 16; ++i)
    x[i] = bytecodec::load_le32(block + 4 * i);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  // The written variable cycles a, d, c, b, so each step's `b` argument is the result of the step
  // before it.
  md5_step<md5_f>(a, b, c, d, x[0], 0xd76aa478, 7);
  md5_step<md5_f>(d, a, b, c, x[1], 0xe8c7b756, 12);
  md5_step<md5_f>(c, d, a, b, x[2], 0x242070db, 17);
  md5_step<md5_f>(b, c, d, a, x[3], 0xc1bdceee, 22);
  md5_step<md5_f>(a, b, c, d, x[4], 0xf57c0faf, 7);
  md5_step<md5_f>(d, a, b, c, x[5], 0x4787c62a, 12);
  md5_step<md5_f>(c, d, a, b, x[6], 0xa8304613, 17);
  md5_step<md5_f>(b, c, d, a, x[7], 0xfd469501, 22);
  md5_step<md5_f>(a, b, c, d, x[8], 0x698098d8, 7);
  md5_step<md5_f>(d, a, b, c, x[9], 0x8b44f7af, 12);
  md5_step<md5_f>(c, d, a, b, x[10], 0xffff5bb1, 17);
  md5_step<md5_f>(b, c, d, a, x[11], 0x895cd7be, 22);
  md5_step<md5_f>(a, b, c, d, x[12], 0x6b901122, 7);
  md5_step<md5_f>(d, a, b, c, x[13], 0xfd987193, 12);
  md5_step<md5_f>(c, d, a, b, x[14], 0xa679438e, 17);
  md5_step<md5_f>(b, c, d, a, x[15], 0x49b40821, 22);

  // Word indices start at 1 and advance by 5 mod 16: 1, 6, 11, 0.
  md5_step<md5_g>(a, b, c, d, x[1], 0xf61e2562, 5);
  md5_step<md5_g>(d, a, b, c, x[6], 0xc040b340, 9);
  md5_step<md5_g>(c, d, a, b, x[11], 0x265e5a51, 14);
  md5_step<md5_g>(b, c, d, a, x[0], 0xe9b6c7aa, 20);
  md5_step<md5_g>(a, b, c, d, x[5], 0xd62f105d, 5);
  md5_step<md5_g>(d, a, b, c, x[10], 0x02441453, 9);
  md5_step<md5_g>(c, d, a, b, x[15], 0xd8a1e681, 14);
  md5_step<md5_g>(b, c, d, a, x[4], 0xe7d3fbc8, 20);
  md5_step<md5_g>(a, b, c, d, x[9], 0x21e1cde6, 5);
  md5_step<md5_g>(d, a, b, c, x[14], 0xc33707d6, 9);
  md5_step<md5_g>(c, d, a, b, x[3], 0xf4d50d87, 14);
  md5_step<md5_g>(b, c, d, a, x[8], 0x455a14ed, 20);
  md5_step<md5_g>(a, b, c, d, x[13], 0xa9e3e905, 5);
  md5_step<md5_g>(d, a, b, c, x[2], 0xfcefa3f8, 9);
  md5_step<md5_g>(c, d, a, b, x[7], 0x676f02d9, 14);
  md5_step<md5_g>(b, c, d, a, x[12], 0x8d2a4c8a, 20);

  // Word indices start at 5 and advance by 3 mod 16: 5, 8, 11, 14, 1.
  md5_step<md5_h>(a, b, c, d, x[5], 0xfffa3942, 4);
  md5_step<md5_h>(d, a, b, c, x[8], 0x8771f681, 11);
  md5_step<md5_h>(c, d, a, b, x[11], 0x6d9d6122, 16);
  md5_step<md5_h>(b, c, d, a, x[14], 0xfde5380c, 23);
  md5_step<md5_h>(a, b, c, d, x[1], 0xa4beea44, 4);
  md5_step<md5_h>(d, a, b, c, x[4], 0x4bdecfa9, 11);
  md5_step<md5_h>(c, d, a, b, x[7], 0xf6bb4b60, 16);
  md5_step<md5_h>(b, c, d, a, x[10], 0xbebfbc70, 23);
  md5_step<md5_h>(a, b, c, d, x[13], 0x289b7ec6, 4);
  md5_step<md5_h>(d, a, b, c, x[0], 0xeaa127fa, 11);
  md5_step<md5_h>(c, d, a, b, x[3], 0xd4ef3085, 16);
  md5_step<md5_h>(b, c, d, a, x[6], 0x04881d05, 23);
  md5_step<md5_h>(a, b, c, d, x[9], 0xd9d4d039, 4);
  md5_step<md5_h>(d, a, b, c, x[12], 0xe6db99e5, 11);
  md5_step<md5_h>(c, d, a, b, x[15], 0x1fa27cf8, 16);
  md5_step<md5_h>(b, c, d, a, x[2], 0xc4ac5665, 23);

  // Word indices start at 0 and advance by 7 mod 16: 0, 7, 14, 5.
  md5_step<md5_i>(a, b, c, d, x[0], 0xf4292244, 6);
  md5_step<md5_i>(d, a, b, c, x[7], 0x432aff97, 10);
  md5_step<md5_i>(c, d, a, b, x[14], 0xab9423a7, 15);
  md5_step<md5_i>(b, c, d, a, x[5], 0xfc93a039, 21);
  md5_step<md5_i>(a, b, c, d, x[12], 0x655b59c3, 6);
  md5_step<md5_i>(d, a, b, c, x[3], 0x8f0ccc92, 10);
  md5_step<md5_i>(c, d, a, b, x[10], 0xffeff47d, 15);
  md5_step<md5_i>(b, c, d, a, x[1], 0x85845dd1, 21);
  md5_step<md5_i>(a, b, c, d, x[8], 0x6fa87e4f, 6);
  md5_step<md5_i>(d, a, b, c, x[15], 0xfe2ce6e0, 10);
  md5_step<md5_i>(c, d, a, b, x[6], 0xa3014314, 15);
  md5_step<md5_i>(b, c, d, a, x[13], 0x4e0811a1, 21);
  md5_step<md5_i>(a, b, c, d, x[4], 0xf7537e82, 6);
  md5_step<md5_i>(d, a, b, c, x[11], 0xbd3af235, 10);
  md5_step<md5_i>(c, d, a, b, x[2], 0x2ad7d2bb, 15);
  md5_step<md5_i>(b, c, d, a, x[9], 0xeb86d391, 21);

  // The block's result is added to the state it started from, wrapping mod 2^32, so the state
  // carries over to the next block.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}
} // namespace

void md5_init(Md5Context *ctx)
{
  ctx->bitCount[0] = 0;
  ctx->bitCount[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
}

void md5_transform(Md5Context *ctx, const uint8_t *block)
{
  // Aligned blocks are read in place; others go through an aligned copy first so
  // the word loads never straddle alignment on targets that care.
  if ((reinterpret_cast<uintptr_t>(block) & 3) == 0)
  {
    md5_compress(ctx->state, block);
    return;
  }
  alignas(4) uint8_t aligned[MD5_BLOCK_BYTES];
  memcpy(aligned, block, MD5_BLOCK_BYTES);
  md5_compress(ctx->state, aligned);
}

void md5_update(Md5Context *ctx, const void *data, int length)
{
  // Must come before the cast to size_t, which would turn a negative length into a huge one.
  if (length <= 0)
    return;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  size_t n = size_t(length);
  // Taken before the count advances, since it describes the bytes already buffered: a count of 24
  // bits means 3 bytes.
  size_t fill = (ctx->bitCount[0] >> 3) & 63;

  // n * 8 may need more than 32 bits: the top three bits of a 32-bit n go to the high word here,
  // the rest to the low word below.
  ctx->bitCount[1] += uint32_t(n >> 29);
  uint32_t low = ctx->bitCount[0] + uint32_t(n << 3);
  // An unsigned sum smaller than one of its terms has wrapped, which is the carry into the high
  // word.
  if (low < ctx->bitCount[0])
    ctx->bitCount[1]++;
  ctx->bitCount[0] = low;

  if (fill > 0)
  {
    // Tops up the partial block first. With 60 bytes buffered and n = 10, 4 bytes complete the
    // block and 6 remain for the code below.
    size_t take = n < MD5_BLOCK_BYTES - fill ? n : MD5_BLOCK_BYTES - fill;
    memcpy(ctx->buffer + fill, p, take);
    if (fill + take < MD5_BLOCK_BYTES)
      return;
    md5_transform(ctx, ctx->buffer);
    p += take;
    n -= take;
  }
  // Whole blocks are compressed straight from the caller's memory, without passing through the
  // buffer.
  for (; n >= MD5_BLOCK_BYTES; p += MD5_BLOCK_BYTES, n -= MD5_BLOCK_BYTES)
    md5_transform(ctx, p);
  // Here n is 0 to 63 and equals the new bit count / 8 mod 64, so the next call finds the tail
  // where it expects it.
  memcpy(ctx->buffer, p, n);
}

void md5_final(Md5Context *ctx, uint8_t *digest)
{
  // The length is saved before padding, because the padding goes through md5_update and advances
  // the count.
  uint8_t lengthBytes[8];
  bytecodec::store_le32(lengthBytes, ctx->bitCount[0]);
  bytecodec::store_le32(lengthBytes + 4, ctx->bitCount[1]);

  size_t fill = (ctx->bitCount[0] >> 3) & 63;
  // Gives 1 to 64 bytes, relying on unsigned wrap-around. For fill 60, 55 - 60 is -5, which masks
  // to 59, so 60 bytes are added and the total of 120 is 56 mod 64.
  size_t padBytes = ((MD5_LENGTH_OFFSET - 1 - fill) & 63) + 1;
  md5_update(ctx, MD5_PAD_BLOCK, int(padBytes));
  // These 8 bytes complete the block, so this call runs the last compression and leaves no tail
  // behind.
  md5_update(ctx, lengthBytes, int(sizeof(lengthBytes)));

  for (int i = 0; i < 4; ++i)
    bytecodec::store_le32(digest + 4 * i, ctx->state[i]);
}
