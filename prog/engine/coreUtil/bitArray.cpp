/*
 * Resizes a bit set by growing its word storage when needed and clearing the bits past the old
 * count.
 */
#include "prog/engine/coreUtil/bitArray.h"

#include <string.h>

#include "prog/engine/memory/memAlloc.h"

namespace
{
constexpr uint32_t WORD_BITS = 32;
} // namespace

bool bit_array_resize(BitArray &bits, uint32_t newCount)
{
  const uint64_t words = (uint64_t(newCount) + WORD_BITS - 1) / WORD_BITS;
  if (words > bits.wordCapacity)
  {
    IMemAlloc *heap = bits.allocator ? bits.allocator : default_heap();
    void *grown = heap->realloc(bits.words, size_t(words) * sizeof(uint32_t));
    if (!grown)
      return false;
    bits.allocator = heap;
    bits.words = (uint32_t *)grown;
    bits.wordCapacity = uint32_t(words);
  }

  const uint32_t oldCount = bits.bitCount;
  bits.bitCount = newCount;
  // Going from 100 bits to 10 stops here; the unsigned word count below would wrap.
  if (uint64_t(oldCount) >= words * WORD_BITS)
    return true;
  uint32_t firstWhole = oldCount / WORD_BITS;
  // Growing from 5 bits to 40 keeps the low 5 of word 0 and zeroes word 1.
  if (const uint32_t keep = oldCount % WORD_BITS)
    bits.words[firstWhole++] &= (1u << keep) - 1;
  memset(bits.words + firstWhole, 0, size_t(words - firstWhole) * sizeof(uint32_t));
  return true;
}
