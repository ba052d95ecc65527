/*
 * Checks the frame allocator by comparing its public cur, top and end pointers with offsets worked
 * out by hand from the 16-byte header and 16-byte rounding. Nearly every case runs on a new
 * thread, so it begins with no arena and cannot disturb the main thread's. Snapshots of the
 * default heap's counters show whether a request stayed in the arena or reached the heap, and that
 * everything was given back. The cases that create an arena on such a thread destroy it before the
 * thread ends, except where the process is meant to die.
 */
#include "prog/engine/memory/frameMemAlloc.h"

#include "prog/engine/log/logCapture.h"

#include <future>
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <thread>

namespace
{
constexpr size_t MIB = size_t(1) << 20;
constexpr size_t HDR = FrameMemAlloc::HEADER_SIZE;

// Runs body on a new thread, which starts without a frame allocator.
template <typename F> void on_fresh_thread(F body)
{
  // The allocator pointers are thread_local, so the new thread sees them null. Joining before
  // returning lets a body capture the caller's locals by reference.
  std::thread t(body);
  t.join();
}

// Gives the calling thread a FrameMemAlloc in a block of `size` bytes.
FrameMemAlloc *make_frame(size_t size)
{
  // The size must be below 4 GiB: a refused creation leaves the default heap in place, and the
  // cast below would then be wrong. On a thread that already has an arena, the size is ignored and
  // the existing one comes back.
  create_thread_frame_allocator(size);
  return static_cast<FrameMemAlloc *>(thread_frame_allocator());
}

// The member initialisers read the heap's counters at construction, so a named object is a
// snapshot and a temporary Counters() is the current state.
struct Counters
{
  int64_t units = StdDlmallocAllocator::usageUnits();
  int64_t blocks = StdDlmallocAllocator::blockCount();
  bool operator==(const Counters &) const = default;
};

// Distance from the previous top's data start to p; valid only for arena blocks, as foreign ones
// have no such header.
uint32_t header_of(void *p)
{
  return *(uint32_t *)((char *)p - HDR);
}
} // namespace

TEST(FrameMemAlloc, MainThreadGetsOneMegabyteFromTheStaticInitialiser)
{
  IMemAlloc *frame = thread_frame_allocator();
  ASSERT_NE(frame, default_heap());
  auto *f = static_cast<FrameMemAlloc *>(frame);
  // Measured from the object itself, not from arenaStart(), because the allocator occupies the
  // first bytes of its own heap block.
  EXPECT_EQ(size_t(f->end - (char *)f), MIB);
  EXPECT_GE(default_heap()->getSize(f), MIB);
}

TEST(FrameMemAlloc, ThreadStartsOnTheDefaultHeapAndCreateDestroyRoundTrip)
{
  on_fresh_thread(
      []
      {
        EXPECT_EQ(thread_frame_allocator(), default_heap());
        EXPECT_EQ(reset_thread_frame_allocator(), default_heap());
        Counters before;
        FrameMemAlloc *f = make_frame(0);
        EXPECT_NE((IMemAlloc *)f, default_heap());
        EXPECT_EQ(size_t(f->end - (char *)f), MIB);
        EXPECT_EQ(f->cur, f->arenaStart());
        EXPECT_EQ(f->top, f->arenaStart());
        EXPECT_EQ(uintptr_t(f->arenaStart()) % 16, 0u);
        EXPECT_EQ(Counters().blocks, before.blocks + 1);

        create_thread_frame_allocator(4096); // already has one: nothing changes
        EXPECT_EQ(thread_frame_allocator(), f);

        destroy_thread_frame_allocator();
        EXPECT_EQ(thread_frame_allocator(), default_heap());
        EXPECT_TRUE(Counters() == before);
        // A second destroy finds no arena and returns at once, so it cannot free the block twice.
        destroy_thread_frame_allocator();

        create_thread_frame_allocator_small();
        f = static_cast<FrameMemAlloc *>(thread_frame_allocator());
        EXPECT_EQ(size_t(f->end - (char *)f), size_t(512) << 10);
        destroy_thread_frame_allocator();
        EXPECT_TRUE(Counters() == before);
      });
}

TEST(FrameMemAlloc, ArenaWalkOfThreeBlocksPopsOnlyFromTheTop)
{
  on_fresh_thread(
      []
      {
        FrameMemAlloc *f = make_frame(MIB);
        char *start = f->arenaStart();
        char *a = (char *)f->alloc(10);
        char *b = (char *)f->alloc(20);
        char *c = (char *)f->alloc(30);
        // Sizes 10, 20 and 30 round up to 16, 32 and 32, and each data start lies one header past
        // the end of the block before it.
        EXPECT_EQ(a, start + HDR);
        EXPECT_EQ(b, a + 16 + HDR);
        EXPECT_EQ(c, b + 32 + HDR);
        EXPECT_EQ(f->cur, c + 32);
        EXPECT_EQ(f->top, c);
        // In an empty arena top equals the arena start, so the first block records just its own
        // header, 16. For c the distance is b's 32 bytes plus a header, 48.
        EXPECT_EQ(header_of(a), HDR);
        EXPECT_EQ(header_of(c), uint32_t(c - b));
        EXPECT_EQ(f->getSize(c), 32u);
        // No size is stored in the header; only the top block's can be derived, as cur - top, so a
        // buried block reports 0.
        EXPECT_EQ(f->getSize(b), 0u);

        f->free(b); // not the top: stays
        EXPECT_EQ(f->cur, c + 32);
        EXPECT_EQ(f->top, c);
        f->free(c);
        EXPECT_EQ(f->cur, b + 32);
        EXPECT_EQ(f->top, b);
        // The earlier free of b was ignored, not remembered, so b has to be freed again now that
        // it is on top.
        f->free(b);
        EXPECT_EQ(f->cur, a + 16);
        EXPECT_EQ(f->top, a);
        f->free(a);
        EXPECT_EQ(f->cur, start);
        EXPECT_EQ(f->top, start);
        // The start counts as an arena pointer and equals top here. Popping it would read a header
        // in front of the arena and move cur 16 bytes below the start.
        f->free(start); // not a live block: the empty arena must stay put
        EXPECT_EQ(f->cur, start);
        f->free(nullptr);
        destroy_thread_frame_allocator();
      });
}

TEST(FrameMemAlloc, RequestEndingExactlyAtEndGoesToTheDefaultHeapButTopResizeMayReachIt)
{
  on_fresh_thread(
      []
      {
        FrameMemAlloc *f = make_frame(64 * 1024);
        size_t arena = size_t(f->end - f->arenaStart());
        // With a multiple of 16, the sizes below are not changed by rounding, so they hit the
        // boundary exactly.
        ASSERT_EQ(arena % 16, 0u);

        Counters before;
        void *exact = f->alloc(arena - HDR); // would end exactly at end
        EXPECT_FALSE(f->isArenaPointer(exact));
        EXPECT_EQ(Counters().blocks, before.blocks + 1);
        EXPECT_EQ(f->cur, f->arenaStart());
        f->free(exact); // foreign: reaches the default heap
        EXPECT_TRUE(Counters() == before);

        // One granule less than the refused request, so this block stops 16 bytes short of end and
        // passes the strict fit test.
        char *p = (char *)f->alloc(arena - 2 * HDR);
        ASSERT_TRUE(f->isArenaPointer(p));
        EXPECT_FALSE(f->isExhausted());
        EXPECT_TRUE(f->resizeInplace(p, arena - HDR)); // ends exactly at end
        EXPECT_EQ(f->cur, f->end);
        EXPECT_TRUE(f->isExhausted());
        EXPECT_FALSE(f->resizeInplace(p, arena - HDR + 1));
        EXPECT_TRUE(f->resizeInplace(p, 1));
        EXPECT_EQ(f->cur, p + 16);
        EXPECT_TRUE(Counters() == before);
        destroy_thread_frame_allocator();
      });
}

TEST(FrameMemAlloc, ForeignPointersAreHandedToTheDefaultHeap)
{
  on_fresh_thread(
      []
      {
        FrameMemAlloc *f = make_frame(MIB);
        Counters before;
        void *p = default_heap()->alloc(100);
        EXPECT_EQ(f->getSize(p), default_heap()->getSize(p));
        EXPECT_EQ(f->resizeInplace(p, 1), true);
        // Null lies outside the arena, so the answer comes from the default heap.
        EXPECT_EQ(f->resizeInplace(nullptr, 0), true);
        p = f->realloc(p, 5000);
        EXPECT_FALSE(f->isArenaPointer(p));
        f->free(p);
        EXPECT_TRUE(Counters() == before);
        f->freeAligned(default_heap()->allocAligned(10, 64));
        EXPECT_TRUE(Counters() == before);
        EXPECT_EQ(f->cur, f->arenaStart());
        destroy_thread_frame_allocator();
      });
}

TEST(FrameMemAlloc, AlignedBlocksKeepTheirHeaderJustBeforeTheData)
{
  on_fresh_thread(
      []
      {
        FrameMemAlloc *f = make_frame(MIB);
        char *a = (char *)f->alloc(8);
        char *b = (char *)f->allocAligned(100, 256);
        EXPECT_EQ(uintptr_t(b) % 256, 0u);
        EXPECT_GE(b, a + 16 + HDR);
        EXPECT_EQ(header_of(b), uint32_t(b - a));
        char *c = (char *)f->allocAligned(1, 0); // small alignments are raised to 16
        // The 100 bytes of b round up to 112; c needs no padding beyond its header.
        EXPECT_EQ(c, b + 112 + HDR);
        f->free(c);
        f->freeAligned(b); // the alignment padding stays until a is popped too
        EXPECT_EQ(f->top, a);
        // The header gives the previous block's start but not its end, so cur can only fall back
        // to b's header rather than to a + 16.
        EXPECT_EQ(f->cur, b - HDR);
        f->free(a);
        EXPECT_EQ(f->cur, f->arenaStart());
        destroy_thread_frame_allocator();
      });
}

TEST(FrameMemAlloc, AlignmentThatWrapsTheAddressSpaceGoesToTheDefaultHeap)
{
  // This style runs the death statement in a freshly started process, which suits statements that
  // involve threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The heap refuses it with its fatal error; the arena must not be written first.
  EXPECT_DEATH(on_fresh_thread(
                   []
                   {
                     FrameMemAlloc *f = make_frame(MIB);
                     f->allocAligned(16, SIZE_MAX);
                   }),
               "Not enough memory to alloc 16 bytes \\(alignment: ");
  on_fresh_thread(
      []
      {
        FrameMemAlloc *f = make_frame(MIB);
        // Adding this alignment to cur also overflows, so placeBlock refuses before touching the
        // arena. Here the arena already exists outside the death statement, and the surviving
        // parent still destroys it.
        EXPECT_DEATH(f->allocAligned(16, SIZE_MAX - 4095), "Not enough memory to alloc 16 bytes \\(alignment: ");
        destroy_thread_frame_allocator();
      });
}

TEST(FrameMemAlloc, ReallocGrowsTheTopInPlaceAndCopiesOtherwise)
{
  on_fresh_thread(
      []
      {
        FrameMemAlloc *f = make_frame(64 * 1024);
        // The null check comes before the size 0 check, so this yields a real zero-byte block with
        // a header instead of a null pointer.
        char *empty = (char *)f->realloc(nullptr, 0); // a null block is a plain alloc
        EXPECT_EQ(empty, f->arenaStart() + HDR);
        EXPECT_EQ(f->getSize(empty), 0u);
        f->free(empty);
        char *a = (char *)f->realloc(nullptr, 10);
        memcpy(a, "abcdefghi", 10);
        char *b = (char *)f->alloc(10);
        memcpy(b, "ABCDEFGHI", 10);

        EXPECT_EQ(f->realloc(b, 200), b); // top block: grows in place
        EXPECT_EQ(f->cur, b + 208);
        EXPECT_STREQ(b, "ABCDEFGHI");

        // The old block's size is unknown, so the copy is capped by the distance between the
        // blocks, here 256, and takes all 40 bytes. Those past a's 16 are not its data.
        char *a2 = (char *)f->realloc(a, 40); // not the top: moved within the arena
        EXPECT_TRUE(f->isArenaPointer(a2));
        EXPECT_GT(a2, b);
        EXPECT_STREQ(a2, "abcdefghi");
        EXPECT_EQ(f->top, a2);

        Counters before;
        char *big = (char *)f->realloc(a2, 100000); // does not fit: default heap, top popped
        EXPECT_FALSE(f->isArenaPointer(big));
        EXPECT_STREQ(big, "abcdefghi");
        // Only after the copy is a2 popped, which makes b the top again; the space of the moved a
        // stays in use beneath it.
        EXPECT_EQ(f->top, b);
        EXPECT_EQ(Counters().blocks, before.blocks + 1);
        EXPECT_EQ(f->realloc(big, 0), nullptr);
        EXPECT_TRUE(Counters() == before);

        EXPECT_EQ(f->realloc(b, 0), nullptr); // size 0 frees: pops the top
        EXPECT_EQ(f->top, a);
        destroy_thread_frame_allocator();
      });
}

TEST(FrameMemAlloc, MarksReleaseEverythingAllocatedSince)
{
  on_fresh_thread(
      []
      {
        FrameMemMark none;
        frame_mem_save_state(none);
        EXPECT_EQ(none.cur, nullptr);
        EXPECT_EQ(none.top, nullptr);
        frame_mem_restore_state(none); // no frame allocator: nothing happens

        FrameMemAlloc *f = make_frame(MIB);
        void *keep = f->alloc(10);
        FrameMemMark mark;
        frame_mem_save_state(mark);
        EXPECT_EQ(mark.cur, f->cur);
        EXPECT_EQ(mark.top, f->top);
        // The ten requests total 4500 bytes before rounding and headers, so all stay in the arena.
        // That matters because a restore only moves cur and top back and frees no heap block.
        for (int i = 0; i < 10; i++)
          f->alloc(size_t(100 * i));
        char *cur = f->cur;
        frame_mem_restore_state(FrameMemMark{}); // zero mark: nothing happens
        EXPECT_EQ(f->cur, cur);
        frame_mem_restore_state(mark);
        EXPECT_EQ(f->cur, mark.cur);
        EXPECT_EQ(f->top, keep);

        EXPECT_EQ(reset_thread_frame_allocator(), f);
        EXPECT_EQ(f->cur, f->arenaStart());
        EXPECT_EQ(f->top, f->arenaStart());
        destroy_thread_frame_allocator();
      });
}

TEST(FrameMemAlloc, MarkFromAnotherThreadIsLoggedAndIgnored)
{
  // The marking thread keeps its arena until the other thread has tried the mark: freed
  // first, its block could be handed to the second arena, and the mark would then lie
  // inside that arena after all.
  FrameMemMark foreign;
  // The first promise also orders the threads: foreign is written before marked is set and read
  // only after the wait, so the two never race on it.
  std::promise<void> marked, checked;
  std::thread owner(
      [&]
      {
        FrameMemAlloc *f = make_frame(MIB);
        f->alloc(100);
        frame_mem_save_state(foreign);
        marked.set_value();
        checked.get_future().wait();
        destroy_thread_frame_allocator();
      });
  marked.get_future().wait();
  on_fresh_thread(
      [&]
      {
        FrameMemAlloc *f = make_frame(MIB);
        void *p = f->alloc(10);
        char *cur = f->cur;
        LogCapture log;
        frame_mem_restore_state(foreign);
        char expected[160];
        // The pointer is formatted with the same %p conversion, since its text differs from run to
        // run.
        snprintf(expected, sizeof(expected), "frame_mem_restore_state: mark %p is not in this thread's frame allocator",
                 (void *)foreign.cur);
        EXPECT_TRUE(log.has_line(LOGLEVEL_ERR, expected)) << log.text();
        EXPECT_EQ(f->cur, cur);
        EXPECT_EQ(f->top, p);
        destroy_thread_frame_allocator();
      });
  checked.set_value();
  owner.join();
}

TEST(FrameMemAlloc, ArenaOfFourGigabytesIsRefused)
{
  on_fresh_thread(
      []
      {
        LogCapture log;
        // Exactly 2^32 is the first refused size, and the check precedes the heap request, so no
        // such block is ever asked for.
        create_thread_frame_allocator(size_t(1) << 32);
        EXPECT_EQ(thread_frame_allocator(), default_heap());
        EXPECT_TRUE(
            log.has_line(LOGLEVEL_ERR, "create_thread_frame_allocator: 4294967296 bytes is too large for a frame allocator"))
            << log.text();
      });
}

TEST(FrameMemAlloc, TinyBlockStillWorksThroughTheDefaultHeap)
{
  on_fresh_thread(
      []
      {
        // The size is raised to the allocator object plus 16 bytes. At most 16 bytes of arena
        // remain, which a header alone uses up, so even one byte goes to the heap.
        FrameMemAlloc *f = make_frame(1);
        void *p = f->alloc(1);
        EXPECT_FALSE(f->isArenaPointer(p));
        EXPECT_TRUE(f->isExhausted() || f->end > f->cur);
        f->free(p);
        destroy_thread_frame_allocator();
      });
}
