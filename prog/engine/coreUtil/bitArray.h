// A growable set of bits kept in 32-bit words on a chosen allocator (the command line's
// used-argument set is one).
#pragma once

#include <stdint.h>

class IMemAlloc;

struct BitArray
{
  uint32_t wordCapacity = 0; // words the storage holds
  uint32_t bitCount = 0;
  uint32_t *words = nullptr;
  IMemAlloc *allocator = nullptr; // owns words; the default heap when left null
};

// Sets the bit count, growing the words through the allocator's realloc to the count rounded up
// to whole words when they do not hold it (false when that fails, the array left as it was).
// Every bit from the old count to the end of the last word is cleared, so grown bits read 0.
bool bit_array_resize(BitArray &bits, uint32_t newCount);
