// Keccak sponge over Keccak-f[1600] with 256-, 384- and 512-bit digests and either
// the SHA-3 padding or the pre-standard Keccak padding; caller-owned context.
#pragma once

#include <stdint.h>

// Padding choice of the sponge.
enum KeccakPadding : unsigned
{
  KECCAK_PADDING_SHA3 = 0,   // FIPS 202: domain bits 01 and the first pad bit, byte 0x06
  KECCAK_PADDING_KECCAK = 1, // Keccak submission: byte 0x01
};

struct KeccakContext
{
  uint64_t partialWord;   // bytes of an incomplete 8-byte word, first byte lowest
  uint64_t lanes[25];     // the permutation state, lane index x + 5*y
  uint32_t byteIndex;     // bytes held in partialWord, 0 to 7
  uint32_t wordIndex;     // next lane to absorb into, 0 to rate words - 1
  uint32_t capacityWords; // low 31 bits: 2 * digest words; bit 31: Keccak padding
};

inline constexpr uint32_t KECCAK_PADDING_FLAG = 0x80000000u;
inline constexpr int KECCAK_STATE_BYTES = 200;

// 0 and a fresh context for 256, 384 or 512 bits; 1 and the context untouched otherwise.
int keccak_init(KeccakContext *ctx, unsigned bits);
void keccak_init_256(KeccakContext *ctx);
void keccak_init_384(KeccakContext *ctx);
void keccak_init_512(KeccakContext *ctx);
// Selects the padding (only bit 0 counts) between init and the first absorb; returns padding & 1.
unsigned keccak_set_padding(KeccakContext *ctx, unsigned padding);
void keccak_absorb(KeccakContext *ctx, const void *data, uint64_t length);
// Pads, permutes once and returns the 200 state bytes; the digest is their first bits / 8.
const uint8_t *keccak_finish(KeccakContext *ctx);
// The Keccak-f[1600] permutation, in place, in the fastest form this processor runs.
void keccak_f1600(uint64_t *lanes);
// The same permutation in the form every processor runs (tests compare the two).
void keccak_f1600_generic(uint64_t *lanes);
// One-shot digest: copies min(bits / 8, outLength) bytes. 0 on success, 1 (nothing
// written) for an unsupported size or padding.
int keccak_hash_buffer(unsigned bits, unsigned padding, const void *data, uint32_t length, void *out, uint32_t outLength);
