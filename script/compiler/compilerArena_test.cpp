#include "script/compiler/compilerArena.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <vector>

#include "script/compiler/compileHost.h"
#include "script/compiler/syntaxTree.h"

namespace
{
bool all_zero(const void *p, size_t n)
{
  const unsigned char *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i])
      return false;
  return true;
}
} // namespace

TEST(CompilerArena, RoundsToEightAndAligns)
{
  StandaloneCompileHost host;
  CompilerArena arena(&host, "AST");
  char *a = static_cast<char *>(arena.allocate(1));
  char *b = static_cast<char *>(arena.allocate(9));
  char *c = static_cast<char *>(arena.allocate(8));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  EXPECT_EQ(b - a, 8);
  EXPECT_EQ(c - b, 16);
  EXPECT_EQ(arena.chunkCount(), 1u);
}

TEST(CompilerArena, LargeRequestsGetZeroedBlocksOfTheirOwn)
{
  StandaloneCompileHost host;
  CompilerArena arena(&host, "AST");
  arena.allocate(4096);
  EXPECT_EQ(arena.chunkCount(), 1u);
  EXPECT_EQ(arena.largeBlockCount(), 0u);
  int64_t before = host.bytesInUse;
  void *big = arena.allocate(4097);
  EXPECT_EQ(arena.largeBlockCount(), 1u);
  // The block is 4104 bytes (4097 rounded), plus its record.
  EXPECT_GE(host.bytesInUse - before, 4104);
  EXPECT_TRUE(all_zero(big, 4104));
  EXPECT_EQ(arena.chunkCount(), 1u);
}

TEST(CompilerArena, ReleaseAllGivesEverythingBackAndStaysUsable)
{
  StandaloneCompileHost host;
  {
    CompilerArena arena(&host, "Parser");
    for (int i = 0; i < 100; i++)
      arena.allocate(1000);
    arena.allocate(10000);
    EXPECT_GT(arena.chunkCount(), 5u);
    arena.releaseAll();
    EXPECT_EQ(host.bytesInUse, 0);
    EXPECT_EQ(arena.chunkCount(), 0u);
    EXPECT_STREQ(arena.name(), "Parser");
    EXPECT_EQ(arena.chunkSize(), 16384u);
    EXPECT_NE(arena.allocate(16), nullptr);
    EXPECT_EQ(arena.chunkCount(), 1u);
  }
  EXPECT_EQ(host.bytesInUse, 0);
}

// Reference model of the placement rule: walk the chunks newest first and take the
// first with room. The indexed lookup must pick exactly the same places.
TEST(CompilerArena, PlacesLikeTheNewestFirstWalk)
{
  struct ModelChunk
  {
    size_t used;
  };
  StandaloneCompileHost host;
  CompilerArena arena(&host, "AST", 256);
  std::vector<ModelChunk> model; // creation order
  std::vector<char *> starts;
  uint32_t seed = 12345;
  for (int i = 0; i < 5000; i++)
  {
    seed = seed * 1103515245 + 12345;
    size_t size = ((seed >> 16) % 30 + 1) * 8;
    char *p = static_cast<char *>(arena.allocate(size));
    size_t pick = model.size();
    for (size_t k = model.size(); k-- > 0;)
      if (256 - model[k].used >= size)
      {
        pick = k;
        break;
      }
    if (pick == model.size())
    {
      model.push_back({size});
      starts.push_back(p);
      continue;
    }
    ASSERT_EQ(p, starts[pick] + model[pick].used) << "request " << i;
    model[pick].used += size;
  }
  EXPECT_EQ(arena.chunkCount(), model.size());
}

TEST(CompilerArena, CopiesText)
{
  CompilerArena arena(nullptr, "tmp");
  EXPECT_STREQ(arena.copyText("abc"), "abc");
  EXPECT_STREQ(arena.copyText("abcdef", 2), "ab");
}

// A list doubling into large blocks keeps only its newest block: what stays in use is
// about its final capacity, not the sum of every size it went through.
TEST(CompilerArena, GrowingListFreesItsOldLargeBlocks)
{
  StandaloneCompileHost host;
  CompilerArena arena(&host, "AST");
  ArenaVector<uint64_t> list(&arena);
  constexpr uint32_t COUNT = 200000;
  for (uint32_t i = 0; i < COUNT; i++)
    list.push_back(uint64_t(i) * 3);
  ASSERT_EQ(list.size(), COUNT);
  for (uint32_t i = 0; i < COUNT; i += 997)
    ASSERT_EQ(list[i], uint64_t(i) * 3);
  EXPECT_EQ(list[COUNT - 1], uint64_t(COUNT - 1) * 3);
  EXPECT_EQ(arena.largeBlockCount(), 1u);
  const int64_t finalBlock = 262144 * int64_t(sizeof(uint64_t));
  EXPECT_LE(host.bytesInUse, finalBlock + 2 * int64_t(CompilerArena::DEFAULT_CHUNK_SIZE));
  // Growing from a block that is not the newest large one frees the right block.
  void *first = arena.allocate(8192);
  ArenaVector<uint64_t> other(&arena, 1000);
  for (uint32_t i = 0; i < 5000; i++)
    other.push_back(i);
  EXPECT_EQ(other[4999], 4999u);
  EXPECT_EQ(arena.largeBlockCount(), 3u);
  EXPECT_NE(first, nullptr);
}
