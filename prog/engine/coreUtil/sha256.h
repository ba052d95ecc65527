// SHA-256 digests over OpenSSL's SHA-256, with a running byte count for the owner;
// the context is a plain caller-owned record and nothing is allocated.
#pragma once

#include <stdint.h>

#include <openssl/sha.h>

struct Sha256Context
{
  SHA256_CTX ctx;       // OpenSSL's SHA-256 state
  uint32_t byteCountLo; // bytes fed through sha256_update, low half
  uint32_t byteCountHi; // high half; the two form a 64-bit count
};

inline constexpr int SHA256_DIGEST_BYTES = 32;

void sha256_init(Sha256Context *ctx);
// A negative length is refused with a log line and changes nothing.
void sha256_update(Sha256Context *ctx, const void *data, int length);
// Writes the 32-byte digest; returns OpenSSL's result (1 on success).
int sha256_final(Sha256Context *ctx, uint8_t *digest);
// One-shot digest; returns the final's result, or 0 (nothing written) for a negative length.
int sha256_buffer(const void *data, int length, uint8_t *digest);
