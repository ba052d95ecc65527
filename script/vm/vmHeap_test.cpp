/*
 * Exercises the per-world heap through its public functions and by reading its counts directly.
 * Each fixture test gets a fresh heap and, with an address in hand, tells a cached block from an
 * engine one by pointer equality or by a count that moves. The huge-allocation callback and
 * threshold are process-wide, so the fixture restores them after each test, and the recorder
 * callback appends to a shared vector that is cleared before each test. The poisoning test needs
 * AddressSanitizer; the size-mismatch tests also run in builds without NDEBUG, where the ledger
 * exists.
 */
#include "script/vm/vmHeap.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sanitizer/asan_interface.h>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_HAS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// Clang answers through __has_feature and GCC through this macro. An identical redefinition is
// allowed, so a compiler that satisfies both checks still builds.
#define TEST_HAS_ASAN 1
#endif

namespace
{
struct HugeCall
{
  uint32_t size;
  uint64_t threshold;
  SDVM *owner;
};
std::vector<HugeCall> huge_calls;
void record_huge(uint32_t size, uint64_t threshold, SDVM *owner)
{
  huge_calls.push_back({size, threshold, owner});
}

// These tests only store and compare the pointer and never read through it, so an arbitrary
// non-null value will do.
SDVM *fake_vm()
{
  return reinterpret_cast<SDVM *>(uintptr_t(0x1000));
}

class VmHeapTest : public ::testing::Test
{
protected:
  VmHeap *heap = nullptr;
  void SetUp() override
  {
    svm_heap_create(heap);
    huge_calls.clear();
  }
  void TearDown() override
  {
    // Without this reset the recorder and a low threshold would carry over into the next test,
    // because destroying the heap leaves them in place.
    svm_set_huge_alloc_callback(nullptr, uint32_t(vmheap::DEFAULT_HUGE_THRESHOLD));
    svm_heap_destroy(heap);
  }
};
} // namespace

TEST(VmHeapClasses, RoundsAndClassifiesSizes)
{
  // Worked at the edges: 153 gives (153 + 7) / 8 - 1 = 19, the last class, while 161 still rounds
  // to 168 but has no class.
  struct Case
  {
    uint64_t n, rounded;
    int cls;
  } cases[] = {{0, 0, -1}, {1, 8, 0}, {8, 8, 0}, {9, 16, 1}, {152, 152, 18}, {153, 160, 19}, {160, 160, 19}, {161, 168, -1}};
  for (const Case &c : cases)
  {
    EXPECT_EQ(vmheap::round_size(c.n), c.rounded) << c.n;
    EXPECT_EQ(vmheap::size_class(c.n), c.cls) << c.n;
  }
}

TEST_F(VmHeapTest, CreateStartsEmptyAndDestroyNullsThePointer)
{
  for (int k = 0; k < vmheap::CLASS_COUNT; k++)
    EXPECT_EQ(heap->counts[k], 0u);
  EXPECT_EQ(heap->owner, nullptr);
  VmHeap *other = nullptr;
  svm_heap_create(other);
  svm_heap_destroy(other);
  EXPECT_EQ(other, nullptr);
  svm_heap_destroy(other); // null: nothing
}

TEST_F(VmHeapTest, FreedBlockIsReusedLastInFirstOut)
{
  // 24, 20 and 17 bytes all round to 24 and share class 2, so one cached block can serve each of
  // these requests.
  void *a = svm_heap_alloc(heap, 24);
  void *b = svm_heap_alloc(heap, 20);
  svm_heap_free(heap, a, 24);
  svm_heap_free(heap, b, 20);
  EXPECT_EQ(heap->counts[2], 2u);
  EXPECT_EQ(svm_heap_alloc(heap, 17), b);
  EXPECT_EQ(svm_heap_alloc(heap, 24), a);
  EXPECT_EQ(heap->counts[2], 0u);
  // Each block goes back with the size of its latest request: b was last handed out for 17 bytes,
  // no longer for 20.
  svm_heap_free(heap, a, 24);
  svm_heap_free(heap, b, 17);
}

TEST_F(VmHeapTest, EngineBlocksHoldTheRoundedSize)
{
  // The sizes cover the smallest class, both ends of the last one, the first size beyond the cache
  // and a larger block.
  for (uint64_t n : {1, 153, 160, 161, 1000})
  {
    void *p = svm_heap_alloc(heap, n);
    EXPECT_EQ(uintptr_t(p) % 8, 0u);
    EXPECT_GE(malloc_usable_size(p), vmheap::round_size(n));
    svm_heap_free(heap, p, n);
  }
}

TEST_F(VmHeapTest, ZeroBytesAndLargeBlocksAreNeverCached)
{
  // Zero bytes and 161 bytes both have class -1, so freeing them must leave every count at 0.
  void *z = svm_heap_alloc(heap, 0);
  svm_heap_free(heap, z, 0);
  void *big = svm_heap_alloc(heap, 161);
  svm_heap_free(heap, big, 161);
  for (int k = 0; k < vmheap::CLASS_COUNT; k++)
    EXPECT_EQ(heap->counts[k], 0u);
}

TEST_F(VmHeapTest, AtMostEightBlocksPerClass)
{
  std::vector<void *> blocks;
  for (int i = 0; i < 9; i++)
    blocks.push_back(svm_heap_alloc(heap, 160));
  for (void *p : blocks)
    svm_heap_free(heap, p, 160);
  EXPECT_EQ(heap->counts[19], 8u);
  // The ninth went to the engine heap: the cache hands out only the first eight.
  std::vector<void *> again;
  // A request for 153 bytes rounds to 160, so it draws on the same class 19 that the 160-byte
  // frees filled.
  for (int i = 0; i < 8; i++)
    again.push_back(svm_heap_alloc(heap, 153));
  EXPECT_EQ(heap->counts[19], 0u);
  // The cache filled up with blocks[0] to blocks[7], so it returns blocks[7] first and blocks[0]
  // last; blocks[8] found it full.
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(again[i], blocks[7 - i]);
  for (void *p : again)
    svm_heap_free(heap, p, 153);
}

TEST_F(VmHeapTest, ResizeWithinTheSameRoundedSizeKeepsTheBlock)
{
  // 9 and 16 both round to 16, so there is nothing to move; afterwards the block counts as a
  // 16-byte one and is freed as such.
  void *p = svm_heap_alloc(heap, 9);
  EXPECT_EQ(svm_heap_realloc(heap, p, 9, 16), p);
  svm_heap_free(heap, p, 16);
}

TEST_F(VmHeapTest, ResizeTakesACachedBlockAndCopies)
{
  void *cached = svm_heap_alloc(heap, 24);
  svm_heap_free(heap, cached, 24);
  // 16 bytes belong to class 1, so this request leaves the block waiting in class 2 for the resize
  // to 17, which rounds to 24.
  char *p = static_cast<char *>(svm_heap_alloc(heap, 16));
  memcpy(p, "0123456789abcdef", 16);
  void *q = svm_heap_realloc(heap, p, 16, 17);
  EXPECT_EQ(q, cached);
  EXPECT_EQ(memcmp(q, "0123456789abcdef", 16), 0);
  EXPECT_EQ(heap->counts[1], 1u); // the old 16-byte block went into its own cache
  svm_heap_free(heap, q, 17);
}

TEST_F(VmHeapTest, ResizeWithAnEmptyClassCacheUsesTheEngineRealloc)
{
  void *cached = svm_heap_alloc(heap, 40);
  svm_heap_free(heap, cached, 40);
  void *p = svm_heap_alloc(heap, 40); // from the cache
  EXPECT_EQ(p, cached);
  memcpy(p, "abcdefgh", 8);
  // 64 bytes belong to class 7, which is empty, so no cached block can take the contents. Both
  // counts staying 0 shows that the old block was not put into class 4 either.
  void *q = svm_heap_realloc(heap, p, 40, 64);
  EXPECT_EQ(memcmp(q, "abcdefgh", 8), 0);
  EXPECT_EQ(heap->counts[4], 0u);
  EXPECT_EQ(heap->counts[7], 0u);
  svm_heap_free(heap, q, 64);
}

TEST_F(VmHeapTest, NullHeapPassesEverythingThrough)
{
  // A threshold of 0 would report any size, so an empty record at the end shows that calls without
  // a heap never report.
  svm_set_huge_alloc_callback(record_huge, 0);
  void *p = svm_heap_alloc(nullptr, 5);
  EXPECT_GE(malloc_usable_size(p), 8u);
  p = svm_heap_realloc(nullptr, p, 5, 300);
  svm_heap_free(nullptr, p, 300);
  svm_heap_free(nullptr, nullptr, 8);
  svm_heap_set_owner(nullptr, fake_vm());
  EXPECT_TRUE(huge_calls.empty());
}

TEST_F(VmHeapTest, HugeCallbackReportsAllocationsAndResizesNotFrees)
{
  svm_heap_set_owner(heap, fake_vm());
  svm_set_huge_alloc_callback(record_huge, 0);
  void *p = svm_heap_alloc(heap, 5);
  void *q = svm_heap_realloc(heap, p, 5, 8); // same rounded size: nothing
  q = svm_heap_realloc(heap, q, 8, 30);
  svm_heap_free(heap, q, 30);
  // The two reports are the first allocation, 5 rounded to 8, and the resize to 30, rounded to 32.
  ASSERT_EQ(huge_calls.size(), 2u);
  EXPECT_EQ(huge_calls[0].size, 8u);
  EXPECT_EQ(huge_calls[0].threshold, 0u);
  EXPECT_EQ(huge_calls[0].owner, fake_vm());
  EXPECT_EQ(huge_calls[1].size, 32u);
}

TEST_F(VmHeapTest, HugeCallbackComparesTheRoundedSizeAtOrAbove)
{
  svm_heap_set_owner(heap, fake_vm());
  svm_set_huge_alloc_callback(record_huge, 200);
  svm_heap_free(heap, svm_heap_alloc(heap, 193), 193); // rounds to 200
  svm_heap_free(heap, svm_heap_alloc(heap, 192), 192);
  ASSERT_EQ(huge_calls.size(), 1u);
  EXPECT_EQ(huge_calls[0].size, 200u);
}

TEST_F(VmHeapTest, NoOwnerOrNoCallbackReportsNothing)
{
  svm_set_huge_alloc_callback(record_huge, 0);
  svm_heap_free(heap, svm_heap_alloc(heap, 16), 16); // no owner yet
  svm_heap_set_owner(heap, fake_vm());
  svm_set_huge_alloc_callback(nullptr, 0);
  svm_heap_free(heap, svm_heap_alloc(heap, 16), 16);
  EXPECT_TRUE(huge_calls.empty());
}

TEST_F(VmHeapTest, NegativeThresholdDisablesReportsAndRestores)
{
  svm_heap_set_owner(heap, fake_vm());
  svm_set_huge_alloc_callback(record_huge, 64);
  int32_t previous = set_huge_alloc_threshold(-1);
  EXPECT_EQ(previous, 64);
  EXPECT_EQ(get_huge_alloc_threshold(), UINT64_MAX);
  // One mebibyte is far above the earlier threshold of 64, so only the negative setting can keep
  // this quiet.
  svm_heap_free(heap, svm_heap_alloc(heap, 1 << 20), 1 << 20);
  EXPECT_TRUE(huge_calls.empty());
  // The stored value is UINT64_MAX, whose low 32 bits read as a signed number are -1.
  EXPECT_EQ(set_huge_alloc_threshold(previous), -1);
  EXPECT_EQ(get_huge_alloc_threshold(), 64u);
  svm_heap_free(heap, svm_heap_alloc(heap, 64), 64);
  EXPECT_EQ(huge_calls.size(), 1u);
}

TEST_F(VmHeapTest, CallbackThresholdIsWidenedWithoutSign)
{
  // The same bit pattern given to set_huge_alloc_threshold as -1 would become UINT64_MAX; here it
  // stays 4294967295.
  svm_set_huge_alloc_callback(record_huge, 0xFFFFFFFFu);
  EXPECT_EQ(get_huge_alloc_threshold(), 0xFFFFFFFFull);
}

#ifdef TEST_HAS_ASAN
TEST_F(VmHeapTest, CachedBlocksArePoisonedWhileCached)
{
  void *p = svm_heap_alloc(heap, 48);
  EXPECT_FALSE(__asan_address_is_poisoned(p));
  svm_heap_free(heap, p, 48);
  EXPECT_TRUE(__asan_address_is_poisoned(p));
  // Offset 47 is the last byte of the block, so the poison must span all 48 bytes and not just the
  // start.
  EXPECT_TRUE(__asan_address_is_poisoned(static_cast<char *>(p) + 47));
  void *q = svm_heap_alloc(heap, 48);
  ASSERT_EQ(q, p);
  EXPECT_FALSE(__asan_address_is_poisoned(q));
  svm_heap_free(heap, q, 48);
}
#endif

#if !defined(NDEBUG) || defined(TEST_HAS_ASAN)
using VmHeapDeathTest = VmHeapTest;

TEST_F(VmHeapDeathTest, FreeWithAnotherSizeStops)
{
  void *p = svm_heap_alloc(heap, 24);
  EXPECT_DEATH(svm_heap_free(heap, p, 32), "VM heap: free of block .* with size 32, allocated with 24");
  // EXPECT_DEATH runs its statement in a child process, so here the block is still live and must
  // be freed with its true size.
  svm_heap_free(heap, p, 24);
}

TEST_F(VmHeapDeathTest, ResizeWithAnotherOldSizeStops)
{
  // 200 bytes lie above the cached sizes, so this shows that the ledger also tracks blocks without
  // a class.
  void *p = svm_heap_alloc(heap, 200);
  EXPECT_DEATH(svm_heap_realloc(heap, p, 100, 400), "VM heap: resize of block .* with size 100, allocated with 200");
  svm_heap_free(heap, p, 200);
}
#endif
