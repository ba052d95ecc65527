// SHA-1 digests over OpenSSL's SHA-1, with a running byte count for the owner;
// the context is a plain caller-owned record and nothing is allocated.
#pragma once

#include <stdint.h>

#include <openssl/sha.h>

struct Sha1Context
{
  SHA_CTX ctx;          // OpenSSL's SHA-1 state
  uint32_t byteCountLo; // bytes fed through sha1_update, low half
  uint32_t byteCountHi; // high half; the two form a 64-bit count
};

inline constexpr int SHA1_DIGEST_BYTES = 20;

void sha1_init(Sha1Context *ctx);
// A negative length is refused with a log line and changes nothing.
void sha1_update(Sha1Context *ctx, const void *data, int length);
// Writes the 20-byte digest; returns OpenSSL's result (1 on success).
int sha1_final(Sha1Context *ctx, uint8_t *digest);
// One-shot digest; returns the final's result, or 0 (nothing written) for a negative length.
int sha1_buffer(const void *data, int length, uint8_t *digest);
