// SHA3-256 (FIPS 202) entry points over the engine's Keccak sponge.
#pragma once

#include <stdint.h>

#include "prog/engine/coreUtil/keccak.h"

struct Sha3_256Context
{
  KeccakContext keccak;
  uint32_t digestBits; // set to 256 by sha3_256_init
};

inline constexpr int SHA3_256_DIGEST_BYTES = 32;

void sha3_256_init(Sha3_256Context *ctx);
// A negative length is refused with a log line and absorbs nothing.
void sha3_256_update(Sha3_256Context *ctx, const void *data, int length);
void sha3_256_final(Sha3_256Context *ctx, uint8_t *digest);
// 0 on success; 1 (nothing written) for a negative length.
int sha3_256_buffer(const void *data, int length, uint8_t *digest);
