/*
 * Fixes the engine's Keccak sponge to a 256-bit digest, either step by step through a caller's
 * context or in one call that bypasses that context.
 */
#include "prog/engine/coreUtil/sha3.h"

#include <string.h>

#include "prog/engine/log/log.h"

namespace
{
constexpr unsigned SHA3_256_BITS = 256;
}

void sha3_256_init(Sha3_256Context *ctx)
{
  keccak_init_256(&ctx->keccak);
  ctx->digestBits = SHA3_256_BITS;
}

void sha3_256_update(Sha3_256Context *ctx, const void *data, int length)
{
  // Widening a negative count would read far past the caller's buffer.
  if (length < 0)
  {
    logerr("sha3_256_update: negative length %d ignored", length);
    return;
  }
  keccak_absorb(&ctx->keccak, data, uint64_t(length));
}

void sha3_256_final(Sha3_256Context *ctx, uint8_t *digest)
{
  memcpy(digest, keccak_finish(&ctx->keccak), SHA3_256_DIGEST_BYTES);
}

int sha3_256_buffer(const void *data, int length, uint8_t *digest)
{
  // Must precede the uint32_t cast below, which would turn -1 into a length of 4294967295.
  if (length < 0)
  {
    logerr("sha3_256_buffer: negative length %d refused", length);
    return 1;
  }
  return keccak_hash_buffer(SHA3_256_BITS, KECCAK_PADDING_SHA3, data, uint32_t(length), digest, SHA3_256_DIGEST_BYTES);
}
