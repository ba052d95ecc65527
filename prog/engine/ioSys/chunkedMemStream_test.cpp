/*
 * Tests the chunked writer and reader together: data goes in through MemorySaveCB, the chain is
 * taken with takeMem, and its chunks are inspected or read back through MemoryLoadCB. Fixed cases
 * cover chunk sizes, block closing, the write window, short reads, clamped seeks and the passing
 * of ownership. A randomized test then compares long runs of operations with a plain string. Each
 * chain needs exactly one owner, so a test either frees it by hand or gives it to an owning
 * stream.
 */
#include "prog/engine/ioSys/chunkedMemStream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace
{
std::string chain_data(MemoryChunk *first)
{
  // The reader does not own the chain, so the caller can go on using it and must still free it.
  MemoryLoadCB crd(first, false);
  std::string out(size_t(crd.targetDataSize()), '\0');
  crd.read(out.data(), int(out.size()));
  return out;
}

std::vector<MemoryChunk *> chunks_of(MemoryChunk *first)
{
  std::vector<MemoryChunk *> v;
  for (MemoryChunk *c = first; c; c = c->next)
    v.push_back(c);
  return v;
}

// Checks the position stored in the exception, which for a failed seekRel is the starting one and
// not where the stream ended up.
template <class F> void expect_load_throw(F &&f, const char *text, int pos)
{
  try
  {
    f();
    ADD_FAILURE() << "no exception, expected " << text;
  }
  catch (const IGenLoad::LoadException &e)
  {
    EXPECT_STREQ(e.message, text);
    EXPECT_EQ(e.position, pos);
  }
}
} // namespace

TEST(MemorySaveCBTest, OverwriteInsideFirstChunk)
{
  MemorySaveCB cwr(256);
  cwr.write("0123456789", 10);
  cwr.seekTo(2);
  cwr.write("abc", 3);
  EXPECT_EQ(cwr.tell(), 5);
  // Counts back from the 10 bytes of data, not from the chunk's capacity of at least 256, and so
  // lands on 6.
  cwr.seekToEnd(-4);
  EXPECT_EQ(cwr.tell(), 6);
  MemoryChunk *first = cwr.takeMem();
  EXPECT_EQ(chain_data(first), "01abc56789");
  MemoryChunk::freeChain(first);
}

TEST(MemorySaveCBTest, ChunkSizesFollowMinimumAndMaximum)
{
  MemorySaveCB small(256);
  std::string big(100000, 'q');
  small.write(big.data(), int(big.size()));
  MemoryChunk *first = small.takeMem();
  auto v = chunks_of(first);
  // The bytes missing after the first chunk lie between the default minimum and maximum, so a
  // single extra chunk covers them.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_GE(v[0]->capacity, 256);
  EXPECT_EQ(v[0]->used, v[0]->capacity);
  EXPECT_EQ(v[1]->offset, v[0]->capacity);
  EXPECT_GE(v[1]->capacity, 100000 - v[0]->capacity);
  // The margin of 64 allows for the heap rounding the block up.
  EXPECT_LT(v[1]->capacity, 100000 - v[0]->capacity + 64); // asked for exactly the missing bytes
  EXPECT_EQ(v[0]->used + v[1]->used, 100000);
  EXPECT_EQ(chain_data(first), big);
  // Takes over the first chain and frees it at the end of the test, which lets the variable first
  // be reused below.
  MemoryLoadCB owner(first, true);

  MemorySaveCB empty;
  std::string huge(20000000, '\0');
  // Scatters differing values over all three chunks, so that a piece copied to the wrong place
  // shows up in the comparison.
  for (size_t i = 0; i < huge.size(); i += 4093)
    huge[i] = char(i);
  empty.write(huge.data(), int(huge.size()));
  first = empty.takeMem();
  v = chunks_of(first);
  // Two chunks of the maximum size hold 16777216 bytes, and the remaining 3222784 or fewer fit in
  // a third.
  ASSERT_EQ(v.size(), 3u);
  EXPECT_GE(v[0]->capacity, 8388608);
  EXPECT_GE(v[1]->capacity, 8388608);
  EXPECT_EQ(MemoryChunk::dataSize(first), 20000000);
  EXPECT_EQ(chain_data(first), huge);
  MemoryChunk::freeChain(first);
}

TEST(MemorySaveCBTest, WritingExactlyTheCapacityLeavesNoCurrentChunk)
{
  MemorySaveCB cwr(16);
  MemoryChunk *first = cwr.takeMem();
  // The heap decides the real capacity, so it is read from a finished chunk before the exact fill
  // is built.
  const int cap = int(first->capacity);
  MemorySaveCB over(first, true);
  std::string fill(size_t(cap), 'f');
  over.write(fill.data(), cap);
  // The fill left the writer without a current chunk; this byte forces growth and a fresh lookup.
  over.write("!", 1);
  EXPECT_EQ(over.tell(), cap + 1);
  auto v = chunks_of(first);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1]->offset, cap);
  EXPECT_EQ(v[1]->used, 1);
  EXPECT_EQ(v[1]->bytes()[0], '!');
}

TEST(MemorySaveCBTest, BlocksAreClosedWhenMemoryIsTaken)
{
  MemorySaveCB cwr(256);
  cwr.beginBlock();
  cwr.write("abc", 3);
  cwr.beginBlock();
  cwr.write("de", 2);
  MemoryChunk *first = cwr.takeMem();
  // The blocks are closed from the inside out: the inner holds 2 bytes, the outer 3 + 4 + 2 = 9,
  // and the outer header brings the total to 13.
  EXPECT_EQ(chain_data(first), std::string("\x09\x00\x00\x00"
                                           "abc"
                                           "\x02\x00\x00\x00"
                                           "de",
                                           13));
  MemoryLoadCB crd(first, true);
  EXPECT_EQ(crd.beginBlock(), 9);
  char buf[8] = {};
  // The open block has 9 bytes left, so all 8 requested are delivered.
  EXPECT_EQ(crd.readSome(buf, 8), 8);
  crd.seekTo(0);
  EXPECT_EQ(crd.tell(), 0);
}

TEST(MemorySaveCBTest, WindowCutsWritesAndClampsSeeks)
{
  MemorySaveCB cwr(64);
  // Position 0 lies below the new window, so setRange itself moves it up to 2.
  cwr.setRange(2, 6);
  EXPECT_EQ(cwr.tell(), 2);
  // Only four bytes fit between 2 and 6, and "efgh" is dropped without an error.
  cwr.write("abcdefgh", 8);
  EXPECT_EQ(cwr.tell(), 6);
  cwr.seekTo(0);
  EXPECT_EQ(cwr.tell(), 2);
  cwr.seekTo(100);
  EXPECT_EQ(cwr.tell(), 6);
  // The position already equals the upper bound, so this write does nothing.
  cwr.write("x", 1);
  // Lifts the window and returns to 0 but keeps the data, so "AB" lands in front of "abcd".
  cwr.resetState();
  EXPECT_EQ(cwr.tell(), 0);
  cwr.write("AB", 2);
  MemoryChunk *first = cwr.takeMem();
  EXPECT_EQ(chain_data(first).substr(0, 6), std::string("ABabcd"));
  MemoryChunk::freeChain(first);
}

TEST(MemorySaveCBTest, SeekPastCapacityGrowsTheChain)
{
  MemorySaveCB cwr(16);
  cwr.setChunkSizes(32, 64);
  cwr.write("ab", 2);
  cwr.seekTo(200);
  cwr.write("Z", 1);
  MemoryChunk *first = cwr.takeMem();
  for (MemoryChunk *c = first; c && c->next; c = c->next)
  {
    // Chunks are requested with at most 64 bytes; the extra 32 allow for heap rounding.
    EXPECT_LE(c->next->capacity, 64 + 32);
    EXPECT_EQ(c->next->offset, c->offset + c->capacity);
  }
  // Chunks passed over by the seek were marked full when the next one was linked, so the size is
  // 200 + 1 and not 3.
  EXPECT_EQ(MemoryChunk::dataSize(first), 201);
  EXPECT_EQ(chain_data(first)[200], 'Z');
  MemoryChunk::freeChain(first);
}

TEST(MemoryLoadCBTest, ShortReadsZeroTheRestAndThrow)
{
  MemorySaveCB cwr(256);
  cwr.write("0123456789", 10);
  MemoryLoadCB crd(cwr.takeMem(), true);
  EXPECT_EQ(crd.targetDataSize(), 10);
  char buf[16];
  memset(buf, 'x', sizeof(buf));
  expect_load_throw([&] { crd.read(buf, 16); }, "read error", 10);
  EXPECT_EQ(std::string(buf, 16), std::string("0123456789") + std::string(6, '\0'));
  crd.rewind();
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(crd.readSome(buf, 16), 10);
  EXPECT_EQ(std::string(buf + 10, 6), std::string(6, '\0'));

  crd.seekTo(0);
  // The target -1 is clamped to 0, and that mismatch raises the error even though the stream has
  // not moved.
  expect_load_throw([&] { crd.seekRel(-1); }, "seek error", 0);
  EXPECT_EQ(crd.tell(), 0);
  crd.seekTo(1000);
  EXPECT_EQ(crd.tell(), 10);
  crd.seekTo(3);
  // The target 23 lies past the 10 bytes of data: the exception names the start, 3, while the
  // stream stays clamped at 10.
  expect_load_throw([&] { crd.seekRel(20); }, "seek error", 3);
  EXPECT_EQ(crd.tell(), 10);
  crd.seekTo(-5);
  EXPECT_EQ(crd.tell(), 0);
}

TEST(MemoryLoadCBTest, OpenBlockLimitsReads)
{
  MemorySaveCB cwr(256);
  cwr.beginBlock();
  cwr.write("abcd", 4);
  cwr.endBlock(0);
  cwr.write("efgh", 4);
  MemoryLoadCB crd(cwr.takeMem(), true);
  EXPECT_EQ(crd.beginBlock(), 4);
  char buf[8];
  memset(buf, 'x', sizeof(buf));
  // Four more bytes follow in the chain, but the open block ends the read and the rest of the
  // buffer is zeroed.
  EXPECT_EQ(crd.readSome(buf, 8), 4);
  EXPECT_EQ(std::string(buf, 8), std::string("abcd") + std::string(4, '\0'));
  crd.endBlock();
  crd.read(buf, 4);
  EXPECT_EQ(std::string(buf, 4), "efgh");
}

TEST(MemoryLoadCBTest, OwnershipMoves)
{
  MemoryLoadCB none;
  EXPECT_EQ(none.targetDataSize(), -1);
  MemorySaveCB cwr(8);
  cwr.write("abcdefghijklmnopqrstuvwxyz", 26);
  MemoryChunk *chain = cwr.takeMem();
  MemoryLoadCB crd(chain, false);
  EXPECT_EQ(crd.targetDataSize(), 26);
  EXPECT_EQ(crd.takeMem(), chain);
  EXPECT_EQ(crd.targetDataSize(), -1);
  // The same chain comes back with ownership, so deleteMem below is what frees it.
  crd.setMem(chain, true);
  crd.seekTo(20);
  char buf[3];
  crd.read(buf, 3);
  EXPECT_EQ(std::string(buf, 3), "uvw");
  crd.deleteMem();
  EXPECT_EQ(crd.targetDataSize(), -1);
}

// Random writes, seeks and reads across many small chunks against a std::string.
TEST(ChunkedMemStreams, RandomTrafficMatchesStringModel)
{
  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; round++)
  {
    MemorySaveCB cwr(int(rng() % 40));
    // The minimum is 1 to 50 and the maximum 50 to 149, so they never cross, and pieces of up to
    // 299 bytes can span several chunks.
    cwr.setChunkSizes(int(1 + rng() % 50), int(50 + rng() % 100));
    std::string model;
    int64_t pos = 0;
    for (int op = 0; op < 200; op++)
    {
      const unsigned kind = rng() % 5;
      if (kind < 3)
      {
        std::string piece(rng() % 300, '\0');
        for (char &ch : piece)
          ch = char(rng());
        cwr.write(piece.data(), int(piece.size()));
        if (model.size() < size_t(pos) + piece.size())
          model.resize(size_t(pos) + piece.size());
        model.replace(size_t(pos), piece.size(), piece);
        pos += int64_t(piece.size());
      }
      else if (!model.empty())
      {
        // Seeks stay within the data, its end included, so the model never needs to describe a
        // gap.
        pos = int64_t(rng() % (model.size() + 1));
        if (kind == 3)
          cwr.seekTo(int(pos));
        else
          cwr.seekToEnd(int(pos - int64_t(model.size())));
      }
      ASSERT_EQ(cwr.tell(), pos);
    }
    MemoryChunk *first = cwr.takeMem();
    ASSERT_EQ(MemoryChunk::dataSize(first), int64_t(model.size()));

    MemoryLoadCB crd(first, true);
    std::string got;
    while (true)
    {
      const int want = int(rng() % 200);
      std::string buf(size_t(want), 'x');
      const int n = crd.readSome(buf.data(), want);
      got.append(buf, 0, size_t(n));
      ASSERT_EQ(buf.substr(size_t(n)), std::string(size_t(want - n), '\0'));
      // A request for 0 bytes also returns 0, so only an empty result for a real request means the
      // end.
      if (n == 0 && want > 0)
        break;
    }
    ASSERT_EQ(got, model);
    for (int i = 0; i < 50; i++)
    {
      // Up to 19 positions past the end are tried, to exercise the clamp to the data size.
      const int at = int(rng() % (model.size() + 20));
      crd.seekTo(at);
      const int expectPos = at < int(model.size()) ? at : int(model.size());
      ASSERT_EQ(crd.tell(), expectPos);
      const int want = int(rng() % 100);
      std::string buf(size_t(want), 'x');
      const int n = crd.readSome(buf.data(), want);
      ASSERT_EQ(buf.substr(0, size_t(n)), model.substr(size_t(expectPos), size_t(n)));
      // A read must deliver all that is available; stopping early at a chunk boundary would fail
      // here.
      ASSERT_EQ(n, std::min(want, int(model.size()) - expectPos));
    }
  }
}
