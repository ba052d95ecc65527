/*
 * Checks bit_array_resize through growth, shrinking, a refused allocation and an array given no
 * allocator. TestHeap counts reallocs and can make them fail. Stored bits are filled with ones
 * before a resize, so a stale one shows where a zero is due. Each test frees the words itself,
 * through the heap that supplied them.
 */
#include "prog/engine/coreUtil/bitArray.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include "prog/engine/memory/memAlloc.h"

namespace
{
// Lowest bit first: bit 33 is bit 1 of words[1]. bitCount is not consulted, so stored bits past
// the count can be read too.
bool bit(const BitArray &b, uint32_t i)
{
  return (b.words[i / 32] >> (i % 32)) & 1;
}
void set_all_words(BitArray &b)
{
  for (uint32_t w = 0; w < b.wordCapacity; w++)
    b.words[w] = ~0u;
}

// Forwards to malloc; realloc can be told to fail, and counts its calls.
class TestHeap final : public IMemAlloc
{
public:
  bool failRealloc = false;
  int reallocs = 0;
  void destroy() override {}
  bool isExhausted() override { return false; }
  size_t getSize(void *) override { return 0; }
  void *alloc(size_t sz) override { return ::malloc(sz); }
  void *tryAlloc(size_t sz) override { return ::malloc(sz); }
  void *allocAligned(size_t sz, size_t) override { return ::malloc(sz); }
  bool resizeInplace(void *, size_t) override { return false; }
  void *realloc(void *p, size_t sz) override
  {
    reallocs++;
    return failRealloc ? nullptr : ::realloc(p, sz);
  }
  void free(void *p) override { ::free(p); }
  void freeAligned(void *p) override { ::free(p); }
};
} // namespace

TEST(BitArrayResize, GrowsToWholeWordsAndClearsNewBits)
{
  TestHeap heap;
  BitArray b;
  b.allocator = &heap;
  struct Step
  {
    uint32_t count;
    uint32_t capacity;
  };
  // Each step first sets every stored bit, so anything the resize does not clear shows.
  const Step steps[] = {{1, 1}, {32, 1}, {33, 2}, {100, 4}, {10, 4}, {64, 4}, {0, 4}, {128, 4}, {129, 5}};
  uint32_t oldCount = 0;
  for (const Step &s : steps)
  {
    if (b.words)
      set_all_words(b);
    ASSERT_TRUE(bit_array_resize(b, s.count));
    EXPECT_EQ(b.bitCount, s.count);
    EXPECT_EQ(b.wordCapacity, s.capacity) << "count " << s.count;
    // Checking runs to the end of the last word, past the count. Shrinking from 100 to 10 still
    // expects bits 10 to 31 set; growing from 10 to 64 must then clear bits 10 to 63.
    const uint32_t lastWordEnd = (s.count + 31) / 32 * 32;
    for (uint32_t i = 0; i < lastWordEnd; i++)
      EXPECT_EQ(bit(b, i), i < oldCount) << "count " << s.count << " bit " << i;
    oldCount = s.count;
  }
  // Only the steps to 1, 33, 100 and 129 bits outgrow the capacity, the first allocation included.
  EXPECT_EQ(heap.reallocs, 4);
  heap.free(b.words);
}

TEST(BitArrayResize, FailedReallocLeavesTheArrayAsItWas)
{
  TestHeap heap;
  BitArray b;
  b.allocator = &heap;
  ASSERT_TRUE(bit_array_resize(b, 40));
  set_all_words(b);
  uint32_t *words = b.words;
  heap.failRealloc = true;
  EXPECT_FALSE(bit_array_resize(b, 1000));
  EXPECT_EQ(b.words, words);
  EXPECT_EQ(b.bitCount, 40u);
  EXPECT_EQ(b.wordCapacity, 2u);
  EXPECT_EQ(b.words[1], ~0u);
  EXPECT_TRUE(bit_array_resize(b, 64)); // fits: no realloc needed
  heap.free(b.words);
}

TEST(BitArrayResize, DefaultsToTheDefaultHeap)
{
  BitArray b;
  ASSERT_TRUE(bit_array_resize(b, 70));
  EXPECT_EQ(b.allocator, default_heap());
  EXPECT_EQ(b.wordCapacity, 3u);
  // 1048575 bits need 32768 words.
  EXPECT_TRUE(bit_array_resize(b, 0xFFFFFFFFu / 4096)); // large counts round up without overflow
  EXPECT_EQ(b.wordCapacity, (0xFFFFFFFFu / 4096 + 31) / 32);
  default_heap()->free(b.words);
}
