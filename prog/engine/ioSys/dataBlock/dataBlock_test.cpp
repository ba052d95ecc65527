/*
 * Builds small block trees in memory and checks both what the getters return and, where layout
 * matters, the raw param words, pool pages and buffer sizes. The first group covers name ids,
 * pools and buffer growth, the next typed params and their limits, the last copying, moving,
 * aliasing and comparison. Tests that expect diagnostics create a ReportScope before the calls
 * that report, then inspect what it collected.
 */
#include <algorithm>
#include <gtest/gtest.h>
#include <string.h>

#include "prog/engine/ioSys/dataBlock/blkTestUtil.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"

namespace
{
// "alpha" is already name 0 when the string is stored, so its word is 0x80000000; "beta" is no
// name and is kept as text. The order of the adds is what makes the difference.
TEST(DataBlockModel, StringEqualToKnownNameIsStoredAsNameReference)
{
  DataBlock b;
  b.addInt("alpha", 1);
  b.addStr("s", "alpha");
  b.addStr("t", "beta");
  const DataBlock::Param *p = b.getParamsPtr();
  EXPECT_TRUE(p[1].v & 0x80000000u);
  EXPECT_FALSE(p[2].v & 0x80000000u);
  EXPECT_STREQ(b.getStr("s"), "alpha");
  EXPECT_STREQ(b.getStr("t"), "beta");
}

TEST(DataBlockModel, NameIdsFollowFirstAppearance)
{
  DataBlock b;
  EXPECT_EQ(b.addNameId("a"), 0);
  EXPECT_EQ(b.addNameId("b"), 1);
  EXPECT_EQ(b.addNameId("a"), 0);
  EXPECT_EQ(b.findNameId("c"), -1);
  EXPECT_EQ(b.findNameId(nullptr), -1);
  EXPECT_STREQ(b.nameOfId(1), "b");
  // Also shows that the failed search for "c" did not add it as id 2.
  EXPECT_EQ(b.nameOfId(2), nullptr);
  EXPECT_EQ(b.nameOfId(-1), nullptr);
}

TEST(DataBlockModel, SharedMapIdsComeFirst)
{
  SharedNameMap shared;
  for (int i = 0; i < 100; i++)
    shared.addNameId(("n" + std::to_string(i)).c_str());
  DataBlock b;
  b.getStore()->shared = &shared;
  // The map is attached by hand, so its use is counted by hand too; the detach below then brings
  // the count back to 0.
  shared.useCount++;
  EXPECT_EQ(b.addNameId("n5"), 5);
  EXPECT_EQ(b.addNameId("own0"), 100);
  b.addNameId("own1");
  b.addNameId("own2");
  EXPECT_STREQ(b.nameOfId(100), "own0");
  // The own names take 100 to 102, so 103 is the first id past the end.
  EXPECT_EQ(b.nameOfId(103), nullptr);
  EXPECT_EQ(b.findNameId("n7"), 7);
  b.resetAndDetachNameMap();
  EXPECT_EQ(shared.useCount.load(), 0);
}

TEST(DataBlockModel, PoolPagesDoubleAndFreedPagesMoveTheLastEntry)
{
  FixedBlockAllocator pool(32, 1);
  void *blocks[7];
  for (void *&b : blocks)
    b = pool.allocateOneBlock();
  std::vector<int> caps;
  for (int i = 0; i < pool.pageTableLength && pool.pages[i].mem; i++)
    caps.push_back(pool.pages[i].capacity);
  // Each new page is swapped to the front, which leaves the table as 4, 1, 2; sorting makes the
  // check independent of that order.
  std::sort(caps.begin(), caps.end());
  EXPECT_EQ(caps, (std::vector<int>{1, 2, 4}));
  // blocks[0] is the only block of the first page: freeing it frees that page.
  pool.freeOneBlock(blocks[0]);
  int live = 0;
  for (int i = 0; i < pool.pageTableLength; i++)
    live += pool.pages[i].mem != nullptr;
  // The page of 2 has moved into the freed middle slot. The count runs over the whole table, so a
  // stale entry behind it would show.
  EXPECT_EQ(live, 2);
  for (int i = 1; i < 7; i++)
    pool.freeOneBlock(blocks[i]);
}

TEST(DataBlockModel, BufferGrowthRule)
{
  struct Case
  {
    uint32_t used, need, expect;
  } cases[] = {{4000, 10, 8000}, {5000, 10, 7500}, {0, 3, 16}};
  for (const Case &c : cases)
  {
    DataBlock::RwBuffer b{nullptr, 0, 0};
    if (c.used)
    {
      b.insertGap(nullptr, c.used);
      // Leaves no spare room, so that the next insertion has to grow the buffer.
      b.setCapacity(c.used);
    }
    b.insertGap(b.data + b.used, c.need);
    EXPECT_EQ(b.capacity, c.expect) << c.used;
    // No block or pool holds this buffer, so the test frees its bytes.
    default_heap_free(b.data);
  }
}

TEST(DataBlockParams, IntAndInt64ReadEachOther)
{
  DataBlock b;
  b.addInt("i", 5);
  b.addInt64("big", int64_t(1) << 40);
  EXPECT_EQ(b.getInt64("i", 0), 5);
  EXPECT_EQ(b.getInt(1u), 0);
  // The low 32 bits of 2^40 are 0, so a truncating read would give 0; the default 77 proves the
  // value was refused.
  EXPECT_EQ(b.getInt("big", 77), 77);
  EXPECT_EQ(b.getInt64(1u), int64_t(1) << 40);
}

TEST(DataBlockParams, Int64SetterWidensOnlyWhenNeeded)
{
  DataBlock b;
  b.addInt("x", 1);
  b.addInt("y", 2);
  EXPECT_EQ(b.setInt64("x", 7), 0);
  EXPECT_EQ(b.paramType(0), DataBlock::TYPE_INT);
  EXPECT_EQ(b.setInt64("x", int64_t(1) << 40), 0);
  EXPECT_EQ(b.paramType(0), DataBlock::TYPE_INT64);
  EXPECT_EQ(b.getInt64("x"), int64_t(1) << 40);
  // The widened value needs the data area, and the neighbouring record must survive that change.
  EXPECT_EQ(b.getInt("y"), 2);
  // The Int family writes sign-extended into an int64 param.
  EXPECT_EQ(b.setInt("x", -1), 0);
  // Zero extension would give 4294967295 here.
  EXPECT_EQ(b.getInt64("x"), -1);
  EXPECT_EQ(b.paramType(0), DataBlock::TYPE_INT64);
}

TEST(DataBlockParams, NoConversionBetweenRealAndInt)
{
  DataBlock b;
  b.addReal("r", 1.5f);
  b.addInt("i", 3);
  EXPECT_EQ(b.getInt("r", 9), 9);
  EXPECT_EQ(b.getReal("i", 2.5f), 2.5f);
}

// A read by name stops at the first param of that name even if its type does not fit, so the
// default 1.5 comes back and not 2. findParam goes on after the given index and finds the second
// one.
TEST(DataBlockParams, OnlyFirstParamOfNameIsExamined)
{
  ReportScope rs;
  DataBlock b;
  b.addInt("a", 1);
  b.addReal("a", 2.f);
  EXPECT_EQ(rs.rep.reports.size(), 1u);
  EXPECT_EQ(b.getReal("a", 1.5f), 1.5f);
  EXPECT_EQ(b.findParam(b.findNameId("a"), 0), 1);
  EXPECT_EQ(b.paramCount(), 2u);
}

TEST(DataBlockParams, TypeConflictOnAddIsReported)
{
  ReportScope rs;
  DataBlock b;
  b.addInt("a", 1);
  // The conflict is reported, yet the param is still added at index 1.
  EXPECT_EQ(b.addReal("a", 2.f), 1);
  ASSERT_EQ(rs.rep.reports.size(), 1u);
  EXPECT_EQ(rs.rep.last(), "BLK param 'a' (type real) already exists with type int in file 'unknown', block ''");
  EXPECT_TRUE(rs.rep.reports[0].fatal);
  b.getStore()->flags |= DataBlockStore::FLG_QUIET;
  b.addBool("a", true);
  EXPECT_EQ(rs.rep.reports.size(), 1u);
}

TEST(DataBlockParams, StringSetterOnOtherTypeDoesNothingQuietly)
{
  ReportScope rs;
  DataBlock b;
  b.addInt("a", 4);
  EXPECT_FALSE(b.setStr(0u, "x"));
  // The setter by name returns the index of the param it found, so 0 here does not mean that
  // anything was written.
  EXPECT_EQ(b.setStr("a", "x"), 0);
  EXPECT_EQ(b.getInt("a"), 4);
  EXPECT_TRUE(rs.rep.reports.empty());
}

TEST(DataBlockParams, ShorterStringOverwritesInPlace)
{
  DataBlock b;
  b.addInt("known", 0);
  b.addStr("s", "longtext");
  const uint32_t word = b.getParamsPtr()[1].v;
  // "known" is a name, but it fits into the old text, so the bytes are overwritten and the word
  // stays the same. A longer text needs a new word.
  b.setStr("s", "known");
  EXPECT_EQ(b.getParamsPtr()[1].v, word);
  EXPECT_STREQ(b.getStr("s"), "known");
  b.setStr("s", "much longer text");
  EXPECT_NE(b.getParamsPtr()[1].v, word);
  EXPECT_STREQ(b.getStr("s"), "much longer text");
  b.addStr("t", "x");
  b.setStr("t", "known!");
  b.setStr("t", "known");
  EXPECT_STREQ(b.getStr("t"), "known");
}

TEST(DataBlockParams, RemovingByNameRemovesAllAndKeepsOrder)
{
  DataBlock b;
  b.addInt("a", 1);
  b.addInt("x", 2);
  b.addInt("a", 3);
  b.addInt("y", 4);
  b.addInt("a", 5);
  EXPECT_TRUE(b.removeParam("a"));
  ASSERT_EQ(b.paramCount(), 2u);
  EXPECT_EQ(b.getInt(0u), 2);
  EXPECT_EQ(b.getInt(1u), 4);
  EXPECT_FALSE(b.removeParam("a"));
  // "a" still has a name id but no params left, while "never" has no id at all; both give false.
  EXPECT_FALSE(b.removeParam("never"));
}

TEST(DataBlockParams, DataAreaValuesSurviveInsertionsAndRemovals)
{
  DataBlock b;
  b.addPoint3("p", Point3{1, 2, 3});
  b.addInt64("q", 42);
  b.addTm("m", TMatrix{{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}}});
  b.addNewBlock("child");
  // Block pointers lie behind the data area, so this value has to be inserted in front of the
  // child's pointer.
  b.addIPoint4("ip", IPoint4{1, -2, 3, -4});
  b.removeParamById(0);
  EXPECT_EQ(b.getInt64("q"), 42);
  EXPECT_EQ(b.getTm("m").m[3][2], 12.f);
  EXPECT_EQ(b.getIPoint4("ip").w, -4);
  EXPECT_NE(b.getBlockByName("child"), nullptr);
}

TEST(DataBlockParams, AddNewBlockAtLimitReturnsLastBlock)
{
  DataBlock b;
  for (uint32_t i = 0; i < 65535; i++)
    b.addNewBlock(nullptr);
  DataBlock *last = b.getBlock(65534u);
  // At the limit the caller gets the existing last block instead of null, whatever name was asked
  // for.
  EXPECT_EQ(b.addNewBlock("more"), last);
  EXPECT_EQ(b.blockCount(), 65535u);
}

TEST(DataBlockParams, AdderRefusesParam65536)
{
  DataBlock b;
  for (uint32_t i = 0; i < 65535; i++)
    ASSERT_EQ(b.addInt("p", int(i)), int(i));
  EXPECT_EQ(b.addInt("p", 1), -1);
  EXPECT_EQ(b.addStr("q", "x"), -1);
  // A setter adds a missing param, so it meets the same limit as the adders.
  EXPECT_EQ(b.setReal("r", 1.f), -1);
  EXPECT_EQ(b.paramCount(), 65535u);
  EXPECT_EQ(b.getInt(65534u), 65534);
}

TEST(DataBlockParams, UnknownNameMatchesUnnamedBlocks)
{
  DataBlock b;
  DataBlock *unnamed = b.addNewBlock(nullptr);
  // For a name the store has not seen, addBlock hands back the unnamed child instead of creating
  // one, while removeBlock removes nothing.
  EXPECT_EQ(b.addBlock("nothere"), unnamed);
  EXPECT_FALSE(b.removeBlock("nothere2"));
  b.changeBlockName("");
  b.changeBlockName(nullptr);
  EXPECT_EQ(b.getBlockName(), nullptr);
  b.changeBlockName("root");
  EXPECT_STREQ(b.getBlockName(), "root");
  EXPECT_TRUE(b.ownsStore());
}

TEST(DataBlockParams, ClearDataThenAdd)
{
  DataBlock b;
  b.addInt("a", 1);
  b.addNewBlock("c")->addInt("x", 1);
  b.clearData();
  EXPECT_EQ(b.paramCount(), 0u);
  EXPECT_EQ(b.blockCount(), 0u);
  b.addInt("z", 3);
  b.addNewBlock("d");
  EXPECT_EQ(b.getInt("z"), 3);
  EXPECT_EQ(b.blockCount(), 1u);
}

TEST(DataBlockParams, CopyParamsAcrossTrees)
{
  DataBlock a, t;
  a.addStr("s", "v");
  a.addPoint2("p", Point2{1, 2});
  a.addBool("b", true);
  DataBlock::copyParamsTo(&a, &t);
  EXPECT_EQ(t.paramCount(), 3u);
  EXPECT_STREQ(t.getStr("s"), "v");
  EXPECT_EQ(t.getPoint2("p").y, 2.f);
  EXPECT_TRUE(t.getBool("b"));
  // Ids belong to one store, so the copy goes by name: "s" takes 0 in the target and "p" takes 1.
  EXPECT_EQ(t.findNameId("p"), 1);
}

TEST(DataBlockParams, MissingParamReportQuietAndLoud)
{
  {
    ReportScope rs;
    DataBlock b;
    EXPECT_EQ(b.getInt("nope"), 0);
    ASSERT_EQ(rs.rep.reports.size(), 1u);
    EXPECT_EQ(rs.rep.last(), "BLK param missing: block='', param='nope' in file 'unknown' (req type: int)");
    b.getStore()->flags |= DataBlockStore::FLG_QUIET;
    // Unlike the type conflict, a missing param still reaches an installed reporter when the quiet
    // flag is set.
    b.getReal("nope");
    EXPECT_EQ(rs.rep.reports.size(), 2u);
  }
  DataBlock q;
  q.getStore()->flags |= DataBlockStore::FLG_QUIET | DataBlockStore::FLG_ROBUST;
  EXPECT_EQ(q.getInt("nope"), 0); // dropped: no reporter, quiet, and no fatal stop
}

// --- Aliasing and deep trees ----------------------------------------------------------

TEST(DataBlockLife, SetFromOwnSubtreeCopiesFromSnapshot)
{
  DataBlock b;
  DataBlock *c = b.addNewBlock("c");
  c->addInt("x", 1);
  c->addNewBlock("d")->addStr("s", "deep");
  b.addInt("top", 2);
  // The source lives inside the block being replaced, so clearing the target first would destroy
  // it.
  b.setFrom(c);
  EXPECT_EQ(b.getInt("x"), 1);
  ASSERT_NE(b.getBlockByName("d"), nullptr);
  EXPECT_STREQ(b.getBlockByName("d")->getStr("s"), "deep");
  EXPECT_EQ(b.paramCount(), 1u);
}

TEST(DataBlockLife, AppendParamsFromItself)
{
  DataBlock b;
  b.addInt("a", 1);
  b.addStr("s", "text");
  // The source grows during the copy; it has to stop at the original 2 params, giving 4.
  b.appendParamsFrom(&b);
  ASSERT_EQ(b.paramCount(), 4u);
  EXPECT_STREQ(b.getStr(3u), "text");
}

TEST(DataBlockLife, AddNewBlockFromAncestorTerminates)
{
  DataBlock b;
  b.addInt("a", 1);
  DataBlock *c = b.addNewBlock("c");
  // The new block goes into the tree being copied. The copy shows the state before the call: it
  // contains "c", and that "c" is still empty.
  DataBlock *copy = c->addNewBlock(&b, "copy");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->getInt("a"), 1);
  EXPECT_EQ(copy->blockCount(), 1u);
  EXPECT_EQ(copy->getBlock(0u)->blockCount(), 0u);
  DataBlock *self = b.addNewBlock(&b, nullptr);
  EXPECT_EQ(self->blockCount(), 1u);
}

TEST(DataBlockLife, MillionDeepChainIsCopiedComparedAndFreed)
{
  DataBlock b;
  DataBlock *cur = &b;
  // A recursive walk this deep would overflow the stack, so copying, comparing, printing and
  // freeing must manage without one.
  for (int i = 0; i < 1000000; i++)
    cur = cur->addNewBlock("n");
  cur->addInt("leaf", 1);
  DataBlock copy(b);
  EXPECT_TRUE(copy == b);
  // Only the deepest block differs, so the comparison has to reach the bottom to notice.
  cur->setInt("leaf", 2);
  EXPECT_FALSE(copy == b);
  copy.compact();
  EXPECT_GT(copy.rwMemUsed(), 0u);
  DynamicMemGeneralSaveCB cwr(default_heap(), 0, 1 << 20);
  EXPECT_TRUE(b.printToTextStreamCompact(cwr));
}

TEST(DataBlockLife, CopyOfNamedRootEqualsSource)
{
  DataBlock b;
  b.changeBlockName("root");
  b.addInt("a", 1);
  b.addNewBlock("s")->addStr("t", "v");
  DataBlock c(b);
  EXPECT_STREQ(c.getBlockName(), "root");
  EXPECT_EQ(c.findNameId("root"), 0);
  EXPECT_TRUE(c == b);
}

TEST(DataBlockLife, MoveLeavesSourceMovedFrom)
{
  DataBlock b;
  b.addInt("a", 1);
  DataBlock m(std::move(b));
  EXPECT_EQ(m.getInt("a"), 1);
  EXPECT_EQ(b.getStore(), nullptr);
  DataBlock *sub = m.addNewBlock("s");
  sub->addInt("x", 5);
  // A sub-block does not own its store and cannot hand it over, so moving from it copies and
  // leaves the source readable.
  DataBlock fromSub(std::move(*sub));
  EXPECT_EQ(fromSub.getInt("x"), 5);
  EXPECT_EQ(sub->getInt("x"), 5);
  DataBlock other;
  other = std::move(m);
  EXPECT_EQ(other.getInt("a"), 1);
}

TEST(DataBlockLife, SetFromSpecialCases)
{
  DataBlock b;
  b.addInt("a", 1);
  b.setFrom(&b);
  EXPECT_EQ(b.paramCount(), 1u);
  DataBlock src;
  src.addInt("x", 2);
  b.setFrom(&src, "file.blk");
  EXPECT_STREQ(b.getStore()->srcName, "file.blk");
  b.setFrom(&src, "");
  EXPECT_EQ(b.getStore()->srcName, nullptr);
  b.setFrom(nullptr);
  EXPECT_EQ(b.paramCount(), 0u);
}

TEST(DataBlockLife, ResetOnNamedSubBlockDoesNothing)
{
  DataBlock b;
  DataBlock *s = b.addNewBlock("s");
  s->addInt("x", 1);
  // Only the root can be reset; its reset also forgets the names, as the last check shows.
  s->reset();
  EXPECT_EQ(s->paramCount(), 1u);
  b.reset();
  EXPECT_EQ(b.blockCount(), 0u);
  EXPECT_EQ(b.findNameId("s"), -1);
}

TEST(DataBlockLife, ComparisonSeesOrderAndSignedZero)
{
  DataBlock a, b;
  a.addInt("x", 1), a.addInt("y", 2);
  b.addInt("y", 2), b.addInt("x", 1);
  EXPECT_FALSE(a == b);
  DataBlock c, d;
  c.addReal("r", 0.f);
  d.addReal("r", -0.f);
  // 0 and -0 are equal as floats, so the values must be compared by their bits.
  EXPECT_FALSE(c == d);
}

TEST(DataBlockLife, CompactDropsRemovedValues)
{
  DataBlock b;
  for (int i = 0; i < 10; i++)
    b.addPoint4(("p" + std::to_string(i)).c_str(), Point4{float(i), 0, 0, 0});
  for (int i = 0; i < 5; i++)
    b.removeParamById(0);
  b.compact();
  const DataBlock::RwBuffer *buf = b.getRwBuffer();
  EXPECT_EQ(buf->capacity, buf->used);
  // Five 8-byte records and five 16-byte values make 120 bytes; values left behind by the removed
  // params would raise this.
  EXPECT_EQ(buf->used, 5u * 8 + 5u * 16);
  EXPECT_EQ(b.getPoint4("p7").x, 7.f);
}

TEST(DataBlockLife, EmptyBlockIsNamedEmptyInReports)
{
  ReportScope rs;
  EXPECT_EQ(DataBlock::emptyBlock.getInt("x"), 0);
  EXPECT_NE(rs.rep.last().find("in file 'empty'"), std::string::npos);
  EXPECT_TRUE(DataBlock::emptyBlock.isValid());
}
} // namespace

namespace
{
// The name limit is checked against the store's total count (shared names included); a shared
// map that claims 2^24 - 1 names stands in for filling one, which would take gigabytes.
TEST(DataBlockModel, NameThatWouldTakeTheUnnamedIdIsRefused)
{
  SharedNameMap shared;
  shared.addNameId("first");
  DataBlock b;
  b.getStore()->shared = &shared;
  const uint32_t realCount = shared.nameRefs.count;
  shared.nameRefs.count = DataBlock::MAX_NAME_ID + 1;
  EXPECT_EQ(b.addNameId("new"), -1);
  // The adder and the setter must pass the refusal on and leave no param behind.
  EXPECT_EQ(b.addInt("new", 1), -1);
  EXPECT_EQ(b.setInt("new", 1), -1);
  EXPECT_EQ(b.paramCount(), 0u);
  shared.nameRefs.count = realCount;
  // With the real count of 1 restored, the first own name gets id 1.
  EXPECT_EQ(b.addNameId("new"), 1);
  // The use count was never raised here, so the map is detached by hand before the store's
  // destructor could lower it.
  b.getStore()->shared = nullptr;
}
} // namespace
