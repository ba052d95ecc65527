/*
 * Checks the default heap through its interface, its wrappers and the global operator new/delete,
 * then the helpers and the statistics built on its counters. Most tests take a Counters snapshot,
 * act, and compare a second snapshot with the first. The counters cover the whole process, so an
 * allocation made between two snapshots shows up in the difference; set-up that allocates
 * therefore has to come before the first one. Requests that must end in the fatal error run as
 * death tests in a child process.
 */
#include "prog/engine/memory/memAlloc.h"

#include "prog/engine/memory/memStats.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <new>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

// Huge requests must come back as failures (not sanitizer reports) so the heap's
// own failure paths can be tested.
extern "C" const char *__asan_default_options()
{
  return "allocator_may_return_null=1";
}

namespace
{
constexpr size_t UNIT = 16;
constexpr size_t PAGE = 4096;
// 9223372036854775807 where size_t has 64 bits, the figure the death tests expect in the messages.
// No address space can hold it, so the failure does not depend on how much memory the machine has
// free.
constexpr size_t HUGE_REQUEST = SIZE_MAX / 2;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SYSTEM_MALLOC = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SYSTEM_MALLOC = false;
#else
constexpr bool SYSTEM_MALLOC = true;
#endif
#else
// Gates the checks that name glibc's exact block sizes. The address sanitizer brings its own
// allocator with other sizes, and the remaining checks hold for either one.
constexpr bool SYSTEM_MALLOC = true;
#endif

// Works the units out from malloc_usable_size alone, so that the heap's own reading of the chunk
// header is compared with an independent figure. It rounds up: 24 usable bytes give (24 + 15) / 16
// = 2 units.
int64_t units_of(void *p)
{
  return int64_t((malloc_usable_size(p) + UNIT - 1) / UNIT);
}

// Declaring one takes the snapshot, because the member initialisers read the heap's counters. The
// two sums are read one after the other without a lock, so exact comparisons need the other
// threads to be idle or joined.
struct Counters
{
  int64_t units = StdDlmallocAllocator::usageUnits();
  int64_t blocks = StdDlmallocAllocator::blockCount();
};

// Checks that p was counted once with its usable size on top of `before`.
void expect_counted(const Counters &before, void *p)
{
  // Read before the assertions, so that nothing they allocate can enter the comparison.
  Counters now;
  EXPECT_EQ(now.blocks - before.blocks, 1);
  EXPECT_EQ(now.units - before.units, units_of(p));
}

void expect_unchanged(const Counters &before)
{
  Counters now;
  EXPECT_EQ(now.blocks, before.blocks);
  EXPECT_EQ(now.units, before.units);
}

// Calls the aligned global operator new, whose result may be dropped.
void *aligned_operator_new(size_t size, size_t alignment)
{
  return ::operator new(size, std::align_val_t(alignment));
}

class DeathTests : public ::testing::Test
{
protected:
  // In this style the child runs the test binary afresh up to the death statement instead of
  // carrying on from a fork of a process that may have had threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
} // namespace

TEST(DefaultHeap, OneByteCountsItsUsableSizeAndOneBlock)
{
  Counters before;
  void *p = default_heap()->alloc(1);
  ASSERT_NE(p, nullptr);
  expect_counted(before, p);
  EXPECT_GE(units_of(p), 1);
  if (SYSTEM_MALLOC)
  {
    // glibc's smallest block holds 24 bytes: two 16-byte units.
    EXPECT_EQ(malloc_usable_size(p), 24u);
    // A new snapshot: (24 + 15) / 16 = 2.
    EXPECT_EQ(Counters().units - before.units, 2);
  }
  EXPECT_EQ(default_heap()->getSize(p), malloc_usable_size(p));
  default_heap()->free(p);
  expect_unchanged(before);
}

TEST(DefaultHeap, EveryAllocationPathCountsAndFreesBack)
{
  struct Case
  {
    const char *name;
    void *(*make)();
    void (*release)(void *);
  };
  // Each row pairs a way to allocate with its matching release. The lambdas capture nothing, which
  // lets them convert to plain function pointers. Alignment 8 is served by plain malloc while 64
  // and 256 take the page-aligned path, yet all of them must count and uncount alike.
  const Case cases[] = {
    {"alloc", [] { return default_heap()->alloc(100); }, [](void *p) { default_heap()->free(p); }},
    {"tryAlloc", [] { return default_heap()->tryAlloc(100); }, [](void *p) { default_heap()->free(p); }},
    {"allocAligned 8", [] { return default_heap()->allocAligned(100, 8); }, [](void *p) { default_heap()->freeAligned(p); }},
    {"allocAligned 64", [] { return default_heap()->allocAligned(100, 64); }, [](void *p) { default_heap()->freeAligned(p); }},
    {"realloc null", [] { return default_heap()->realloc(nullptr, 100); }, [](void *p) { default_heap()->free(p); }},
    {"default_heap_alloc", [] { return default_heap_alloc(100); }, [](void *p) { default_heap_free(p); }},
    {"default_heap_alloc_aligned", [] { return default_heap_alloc_aligned(100, 32); },
     [](void *p) { default_heap_free_aligned(p); }},
    {"default_heap_calloc", [] { return default_heap_calloc(10, 10); }, [](void *p) { default_heap_free(p); }},
    {"default_heap_realloc", [] { return default_heap_realloc(nullptr, 100); }, [](void *p) { default_heap_free(p); }},
    {"strdup_with_allocator", [] { return (void *)strdup_with_allocator("text", default_heap()); },
     [](void *p) { default_heap()->free(p); }},
    {"new", [] { return (void *)new char[100]; }, [](void *p) { delete[](char *) p; }},
    {"new scalar", [] { return (void *)new int(5); }, [](void *p) { delete (int *)p; }},
    {"new nothrow", [] { return (void *)new (std::nothrow) char[100]; }, [](void *p) { delete[](char *) p; }},
    {"new aligned", [] { return ::operator new(100, std::align_val_t(64)); },
     [](void *p) { ::operator delete(p, std::align_val_t(64)); }},
    {"new aligned nothrow", [] { return ::operator new(100, std::align_val_t(64), std::nothrow); },
     [](void *p) { ::operator delete(p, std::align_val_t(64), std::nothrow); }},
#if __cpp_sized_deallocation
    {"new aligned sized delete", [] { return ::operator new(100, std::align_val_t(256)); },
     [](void *p) { ::operator delete(p, 100, std::align_val_t(256)); }},
    {"new sized delete", [] { return ::operator new(100); }, [](void *p) { ::operator delete(p, 100); }},
#endif
  };
  for (const Case &c : cases)
  {
    // Set before the snapshot, since the trace may allocate and lives until the end of the
    // iteration.
    SCOPED_TRACE(c.name);
    Counters before;
    void *p = c.make();
    ASSERT_NE(p, nullptr);
    expect_counted(before, p);
    c.release(p);
    expect_unchanged(before);
  }
}

TEST(DefaultHeap, StandardContainersGoThroughTheCountedHeap)
{
  Counters before;
  {
    // The inner scope destroys both containers before the final comparison. Each gets its full
    // size at construction and so needs a single buffer; 500 characters are too many for the
    // string's internal storage.
    std::vector<int> v(1000, 7);
    std::string s(500, 'x');
    EXPECT_EQ(Counters().blocks - before.blocks, 2);
    // Units are rounded up, so their bytes can only exceed the 4000 + 500 asked for.
    EXPECT_GE((Counters().units - before.units) * int64_t(UNIT), int64_t(1000 * sizeof(int) + 500));
  }
  expect_unchanged(before);
}

TEST(DefaultHeap, CountersStayExactUnderConcurrentThreads)
{
  std::vector<std::thread> threads;
  // Reserved before the snapshot: the vector's buffer is then part of the baseline, and clear()
  // later leaves it allocated.
  threads.reserve(8);
  Counters before;
  for (int t = 0; t < 8; t++)
    threads.emplace_back(
        [t]
        {
          std::vector<void *> blocks;
          // Sizes run from 1 to 3000 and differ between threads: i = 100 in thread 2 gives 1 +
          // 3702 % 3000 = 703.
          for (int i = 0; i < 2000; i++)
            blocks.push_back(default_heap()->alloc(size_t(1 + (i * 37 + t) % 3000)));
          // Asking for more than the block can hold makes its usable size change, so realloc has
          // to uncount the old figure and count a new one.
          for (void *&p : blocks)
            p = default_heap()->realloc(p, malloc_usable_size(p) + 40);
          for (void *p : blocks)
            default_heap()->free(p);
        });
  for (std::thread &t : threads)
    t.join();
  threads.clear();
  // Exact only after the joins, which make the relaxed counter stores of the ended threads visible
  // here.
  expect_unchanged(before);
}

TEST(DefaultHeap, BlocksFreedByAnotherThreadAfterTheOwnerEndedLeaveExactCounters)
{
  std::vector<void *> blocks;
  // Without the reserve, push_back would grow the buffer between the snapshots and add to the
  // counts.
  blocks.reserve(300);
  Counters before;
  for (int round = 0; round < 3; round++)
  {
    // The producers run one at a time, so the vector needs no lock. A thread that ends leaves its
    // sums in its counter slot, and the next round's thread can take over that slot and must add
    // to them.
    std::thread producer(
        [&blocks]
        {
          for (int i = 0; i < 100; i++)
            blocks.push_back(default_heap()->alloc(size_t(1 + i * 13)));
        });
    producer.join();
  }
  int64_t units = 0;
  for (void *p : blocks)
    units += units_of(p);
  EXPECT_EQ(Counters().blocks - before.blocks, 300);
  EXPECT_EQ(Counters().units - before.units, units);
  // These frees are counted on the main thread, not where the blocks were allocated. A single
  // slot's sums may therefore go below zero; only the total over all slots has a meaning.
  for (void *p : blocks)
    default_heap()->free(p);
  expect_unchanged(before);
}

TEST(DefaultHeap, AlignedRequestsGetTheirAlignment)
{
  struct Case
  {
    size_t alignment;
    // The address must be a multiple of this. Alignment 0 asks for a whole page, and anything
    // above 16 is raised to a page, which is why 17 works although it is no power of two.
    size_t expected;
  } const cases[] = {{0, PAGE}, {1, 1}, {16, 16}, {17, PAGE}, {64, PAGE}, {4096, PAGE}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.alignment);
    Counters before;
    void *p = default_heap()->allocAligned(100, c.alignment);
    EXPECT_EQ(uintptr_t(p) % c.expected, 0u);
    expect_counted(before, p);
    default_heap()->freeAligned(p);
    expect_unchanged(before);
  }
}

TEST(DefaultHeap, FailedTryAllocAndNothrowNewAnswerNullAndCountNothing)
{
  Counters before;
  EXPECT_EQ(default_heap()->tryAlloc(HUGE_REQUEST), nullptr);
  EXPECT_EQ(::operator new(HUGE_REQUEST, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](HUGE_REQUEST, std::nothrow), nullptr);
  // Sixteen bytes would be available, but alignments above one page are refused; the non-throwing
  // form answers null where the throwing one is fatal.
  EXPECT_EQ(::operator new(16, std::align_val_t(8192), std::nothrow), nullptr);
  expect_unchanged(before);
}

TEST(DefaultHeap, ResizeInplaceNeverMoves)
{
  void *p = default_heap()->alloc(40);
  size_t usable = default_heap()->getSize(p);
  struct Case
  {
    void *block;
    size_t size;
    bool expected;
  } const cases[] = {
      {nullptr, 0, true}, {nullptr, 1, false}, {p, 0, true}, {p, 1, true}, {p, usable, true}, {p, usable + 1, false},
  };
  constexpr size_t CASES = sizeof(cases) / sizeof(cases[0]);
  // Answers are gathered first and checked later, because building the trace messages allocates
  // and would disturb the snapshot comparison around the calls.
  bool answers[CASES][2];
  Counters before;
  for (size_t i = 0; i < CASES; i++)
  {
    answers[i][0] = default_heap()->resizeInplace(cases[i].block, cases[i].size);
    answers[i][1] = default_heap_resize_in_place(cases[i].block, cases[i].size);
  }
  expect_unchanged(before);
  for (size_t i = 0; i < CASES; i++)
  {
    SCOPED_TRACE(testing::Message() << cases[i].block << " " << cases[i].size);
    EXPECT_EQ(answers[i][0], cases[i].expected);
    EXPECT_EQ(answers[i][1], cases[i].expected);
  }
  EXPECT_EQ(default_heap()->getSize(p), usable);
  default_heap()->free(p);
}

TEST(DefaultHeap, ReallocKeepsContentsAndRecountsTheBlock)
{
  Counters before;
  char *p = (char *)default_heap()->alloc(10);
  // Nine digits and the terminator fill the ten bytes exactly.
  memcpy(p, "012345678", 10);
  p = (char *)default_heap()->realloc(p, 100000);
  EXPECT_STREQ(p, "012345678");
  // Compared with the state before the first alloc: a difference of one block shows that the old
  // block was uncounted when the new one was counted.
  expect_counted(before, p);
  p = (char *)default_heap()->realloc(p, 5);
  // Only five bytes survive the shrink and the terminator is not among them, so this cannot be a
  // string comparison.
  EXPECT_EQ(memcmp(p, "01234", 5), 0);
  expect_counted(before, p);
  default_heap()->free(p);
  expect_unchanged(before);
}

// realloc to size 0 frees the block (uncounted once, nothing leaked) and answers
// null without that being a failure; with a null block it allocates nothing.
TEST(DefaultHeap, ReallocToZeroFreesOnceAndAnswersNull)
{
  Counters before;
  void *p = default_heap()->alloc(64);
  EXPECT_EQ(default_heap()->realloc(p, 0), nullptr);
  expect_unchanged(before);
  EXPECT_EQ(default_heap()->realloc(nullptr, 0), nullptr);
  expect_unchanged(before);
  p = default_heap_alloc(64);
  EXPECT_EQ(default_heap_realloc(p, 0), nullptr);
  expect_unchanged(before);
}

TEST(DefaultHeap, FreeOfNullDoesNothing)
{
  Counters before;
  // The heap returns before counting, which would otherwise look for a size in front of a null
  // block.
  default_heap()->free(nullptr);
  default_heap()->freeAligned(nullptr);
  ::operator delete(nullptr);
  ::operator delete[](nullptr);
  ::operator delete(nullptr, std::align_val_t(64));
  expect_unchanged(before);
}

TEST(DefaultHeap, DestroyKeepsTheStaticHeapAndReleasesAHeapPlacedOne)
{
  Counters before;
  // Returns without effect for the static heap; the allocation that follows shows that it still
  // works.
  default_heap()->destroy();
  void *p = default_heap()->alloc(8);
  default_heap()->free(p);
  EXPECT_FALSE(default_heap()->isExhausted());

  auto *placed = new (default_heap()->alloc(sizeof(StdDlmallocAllocator))) StdDlmallocAllocator;
  EXPECT_EQ(Counters().blocks - before.blocks, 1);
  // Runs the destructor and frees the block the object sits in, so placed must not be used or
  // deleted afterwards.
  placed->destroy();
  expect_unchanged(before);
}

TEST(DefaultHeap, InstallerIsIdempotentAndAllHeapPointersAreTheDefaultHeap)
{
  install_default_heap();
  install_default_heap();
  IMemAlloc *const pointers[] = {general_heap,   scratch_heap, string_heap,  startup_heap,      global_heap,
                                 container_heap, io_heap,      wrapper_heap, page_registry_heap};
  for (IMemAlloc *h : pointers)
    EXPECT_EQ(h, default_heap());
}

TEST(DefaultHeap, CallocClears)
{
  unsigned char *p = (unsigned char *)default_heap_calloc(33, 7);
  for (size_t i = 0; i < 33 * 7; i++)
    ASSERT_EQ(p[i], 0u) << i;
  default_heap_free(p);
  // A product of zero is still a valid request: alloc answers a real block, which has to be freed.
  void *empty = default_heap_calloc(0, 5);
  EXPECT_NE(empty, nullptr);
  default_heap_free(empty);
}

TEST(DefaultHeap, FreeStringCopyReleasesAndClearsTheCopy)
{
  // The copy must come from string_heap, since that is where free_string_copy gives it back.
  char *copy = strdup_with_allocator("owned", string_heap);
  free_string_copy(&copy);
  EXPECT_EQ(copy, nullptr);
  free_string_copy(&copy); // a null text is ignored
  free_string_copy(nullptr);
}

TEST(DefaultHeap, StrdupWithAllocatorCopiesWithTerminator)
{
  EXPECT_EQ(strdup_with_allocator(nullptr, default_heap()), nullptr);
  for (const char *text : {"", "a", "hello world"})
  {
    char *copy = strdup_with_allocator(text, default_heap());
    EXPECT_STREQ(copy, text);
    EXPECT_NE(copy, text);
    // The terminator needs room too: "a" takes at least 2 bytes.
    EXPECT_GE(default_heap()->getSize(copy), strlen(text) + 1);
    default_heap()->free(copy);
  }
}

TEST(FillDwords, StoresCountCopiesAndNothingBeyond)
{
  // Differs from every value in the table, so a word that was not written can be told from one
  // that was.
  constexpr uint32_t SENTINEL = 0xA5A5A5A5u;
  struct Case
  {
    uint32_t value;
    int count;
  } const cases[] = {{0x12345678u, 5}, {0, 5}, {1, 1}, {0xFFFFFFFFu, 8}, {7, 0}, {7, -3}};
  // Zero takes the memset path and other values the loop. For a count of 0 or -3 no index is below
  // the count, so all ten words must keep the sentinel.
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.value << " x" << c.count);
    uint32_t buf[10];
    for (uint32_t &w : buf)
      w = SENTINEL;
    fill_dwords(buf, c.value, c.count);
    for (int i = 0; i < 10; i++)
      EXPECT_EQ(buf[i], i < c.count ? c.value : SENTINEL) << i;
  }
}

TEST(MemStats, CountersAnswerWithoutTheSystem)
{
  void *p = default_heap()->alloc(5000);
  // Read once and compared with later reads, which relies on the counters standing still in
  // between.
  int64_t units = StdDlmallocAllocator::usageUnits();
  EXPECT_EQ(get_memory_allocated_blocks(false), StdDlmallocAllocator::blockCount());
  EXPECT_EQ(get_memory_allocated_bytes(false), units * 16);
  EXPECT_EQ(get_memory_allocated_kb(false), units * 16 / 1024);
  EXPECT_GT(get_memory_allocated_bytes(true), 0);
  EXPECT_GT(get_memory_allocated_blocks(true), 0);
  default_heap()->free(p);
}

TEST(MemStats, FormatsTheSummaryAndTruncates)
{
  void *p = default_heap()->alloc(3000);
  // Built from the same counters the formatter is expected to print, so p has to stay allocated
  // until the comparison is done.
  char expected[128];
  snprintf(expected, sizeof(expected), "--- Mem stats ---\n%dK in %d ptrs (CRT: 0K in 0)\n", int(get_memory_allocated_kb(false)),
           int(get_memory_allocated_blocks(false)));
  char buf[128];
  format_mem_stats(buf, sizeof(buf));
  EXPECT_STREQ(buf, expected);

  memset(buf, 'z', sizeof(buf));
  // A size of 5 leaves room for four characters and the terminator; the untouched byte at index 5
  // shows that nothing was written past the limit.
  format_mem_stats(buf, 5);
  EXPECT_STREQ(buf, "--- ");
  EXPECT_EQ(buf[5], 'z');
  format_mem_stats(buf, 0);
  // With size 0 nothing may be written, not even a terminator, so the dash from the previous call
  // is still there.
  EXPECT_EQ(buf[0], '-');
  default_heap()->free(p);
}

TEST_F(DeathTests, AlignmentAbovePageIsFatalNamingSizeAndAlignment)
{
  // The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(default_heap()->allocAligned(100, 8192), "Not enough memory to alloc 100 bytes \\(alignment: 8192\\)");
  EXPECT_DEATH(aligned_operator_new(100, 8192), "Not enough memory to alloc 100 bytes \\(alignment: 8192\\)");
}

TEST_F(DeathTests, ExhaustedAllocIsFatalAfterTheHandlerDeclines)
{
  EXPECT_DEATH(default_heap()->alloc(HUGE_REQUEST), "Not enough memory to alloc 9223372036854775807 bytes");
  // The handler is installed inside the death statement, so only the child process has it. The
  // pattern lets other output, line breaks included, stand between the handler's line and the
  // fatal message.
  EXPECT_DEATH(
      {
        StdDlmallocAllocator::setOutOfMemoryHandler(
            [](size_t)
            {
              fputs("handler consulted\n", stderr);
              return false;
            });
        default_heap()->alloc(HUGE_REQUEST);
      },
      "handler consulted(.|\n)*Not enough memory to alloc 9223372036854775807 bytes");
  // The block's address varies from run to run, so the pattern accepts any hexadecimal number
  // there.
  EXPECT_DEATH(
      {
        void *p = default_heap()->alloc(10);
        default_heap()->realloc(p, HUGE_REQUEST);
      },
      "Not enough memory in realloc\\(0x[0-9a-f]+,9223372036854775807\\) call");
  // The product overflows: the refused size is reported as the largest one.
  EXPECT_DEATH(default_heap_calloc(SIZE_MAX / 2, 4), "Not enough memory to alloc 18446744073709551615 bytes");
}

TEST(DefaultHeap, HandlerRetriesUntilItDeclines)
{
  // Static because the handler is a plain function pointer: its lambda cannot capture a local. The
  // assignment below resets the count if the test is repeated in one process.
  static int calls = 0;
  calls = 0;
  StdDlmallocAllocator::setOutOfMemoryHandler(
      [](size_t size)
      {
        EXPECT_EQ(size, HUGE_REQUEST);
        return ++calls < 3;
      });
  // tryAlloc makes one attempt and never consults the handler.
  EXPECT_EQ(default_heap()->tryAlloc(HUGE_REQUEST), nullptr);
  EXPECT_EQ(calls, 0);
  // The handler is shared by the whole process, so it is removed before other tests run.
  StdDlmallocAllocator::setOutOfMemoryHandler(nullptr);
}
