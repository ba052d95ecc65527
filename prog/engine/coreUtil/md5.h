// MD5 message digest (RFC 1321) with a caller-owned context; no allocation.
#pragma once

#include <stdint.h>

struct Md5Context
{
  uint32_t bitCount[2]; // message length in bits mod 2^64, low word first
  uint32_t state[4];    // A, B, C, D
  uint8_t buffer[64];   // unprocessed tail; fill level is (bitCount[0] / 8) mod 64
};

inline constexpr int MD5_DIGEST_BYTES = 16;

void md5_init(Md5Context *ctx);
// A length of 0 or less does nothing.
void md5_update(Md5Context *ctx, const void *data, int length);
// One compression of a 64-byte block into A to D; the block need not be aligned.
void md5_transform(Md5Context *ctx, const uint8_t *block);
// Pads, appends the length and writes the 16-byte digest. The context is not wiped.
void md5_final(Md5Context *ctx, uint8_t *digest);
