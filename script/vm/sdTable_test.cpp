/*
 * Checks the script table: node counts and rebuild limits, lookup by type, iteration, weak values,
 * delegates, fingerprints and clears. Small cases pin one rule each, a random run is checked
 * against a model, and the last three tests fold the iteration order into digests, because scripts
 * can see that order. A change to a hash, to the placement of colliding keys or to a rebuild limit
 * can change a digest even when lookups still succeed.
 */
#include "script/vm/scriptWorld.h"
#include "script/vm/sdTable.h"
#include "script/vm/tableModelCheck.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>

namespace
{
struct TableTest : ::testing::Test
{
  ScriptWorld world;
  VmSharedState *ss = world.get();
  // Declared after world and so destroyed before it: the tables are released while the world still
  // exists.
  std::vector<ValueRef> held;

  SDTable *table(int64_t size)
  {
    SDTable *t = SDTable::create(ss, size);
    held.emplace_back(make_table_value(t));
    return t;
  }
  // Equal text has to give the same string object, since lookups compare the raw pointer and the
  // type, not the characters.
  tagSDObject str(const char *s) { return make_string(ss, s); }
};
} // namespace

// The count starts at 1 and doubles until it reaches the request, so 0 and -3 give one node and 17
// gives 32. A power of two lets nodeMask pick a node with a bitwise and.
TEST_F(TableTest, NodeCountIsTheNextPowerOfTwo)
{
  struct Case
  {
    int64_t requested;
    uint32_t nodes;
  } cases[] = {{-3, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 4}, {16, 16}, {17, 32}, {39, 64}};
  for (const Case &c : cases)
  {
    SDTable *t = table(c.requested);
    EXPECT_EQ(t->nodeCount(), c.nodes) << c.requested;
    EXPECT_EQ(t->firstFree, t->nodes + c.nodes - 1);
    EXPECT_EQ(t->usedCount, 0u);
    EXPECT_EQ(t->fingerprint, 0u);
  }
}

TEST_F(TableTest, FirstInsertionIntoOneNodeRebuildsWithTwo)
{
  SDTable *t = table(0);
  // The key fills the only node, so no free node is left and rehash(true) runs with usedCount
  // still 0. Neither limit holds for one node (0 >= 1, 0 < 0), so force doubles it. The rebuild
  // carries the key over, and the retry stores 50 as an overwrite, hence false.
  EXPECT_FALSE(t->newSlot(make_integer(5), make_integer(50)));
  EXPECT_EQ(t->nodeCount(), 2u);
  tagSDObject v;
  ASSERT_TRUE(t->get(make_integer(5), v));
  EXPECT_EQ(v.integer, 50);
  EXPECT_EQ(t->usedCount, 1u);
}

TEST_F(TableTest, FourthKeyOfFourNodesRebuildsWithEight)
{
  SDTable *t = table(4);
  EXPECT_TRUE(t->newSlot(make_integer(0), make_integer(0)));
  EXPECT_TRUE(t->newSlot(make_integer(1), make_integer(1)));
  EXPECT_TRUE(t->newSlot(make_integer(2), make_integer(2)));
  EXPECT_EQ(t->nodeCount(), 4u);
  // Takes the last node while usedCount is still 3, and 3 >= 4 - 4/4 doubles the array. False
  // means a rebuild here, not a failed insertion.
  EXPECT_FALSE(t->newSlot(make_integer(3), make_integer(3)));
  EXPECT_EQ(t->nodeCount(), 8u);
  for (int i = 0; i < 4; i++)
  {
    tagSDObject v;
    ASSERT_TRUE(t->get(make_integer(i), v));
    EXPECT_EQ(v.integer, i);
  }
}

TEST_F(TableTest, RemovalBelowAQuarterHalves)
{
  SDTable *t = table(16);
  for (int i = 0; i < 4; i++)
    t->newSlot(make_integer(i), make_integer(i));
  EXPECT_EQ(t->nodeCount(), 16u);
  t->remove(make_integer(0));
  // Three keys are below 16/4 = 4, so remove halves the array; four would sit on the limit and
  // stay.
  EXPECT_EQ(t->nodeCount(), 8u);
  EXPECT_EQ(t->usedCount, 3u);
  t->remove(make_integer(99)); // absent: nothing
  EXPECT_EQ(t->usedCount, 3u);

  SDTable *small = table(2);
  small->newSlot(make_integer(1), make_integer(1));
  small->remove(make_integer(1));
  EXPECT_EQ(small->nodeCount(), 2u); // fewer than 4 nodes never shrinks
}

// Booleans and integers share integer_hash, so equal payloads meet in one chain and only the type
// comparison separates them. Null is an ordinary key, because free nodes carry a type word of
// their own.
TEST_F(TableTest, KeysOfDifferentTypesAreDifferent)
{
  SDTable *t = table(8);
  t->newSlot(make_integer(1), make_integer(10));
  t->newSlot(make_float(1.0f), make_integer(20));
  t->newSlot(make_bool(true), make_integer(30));
  t->newSlot(make_null(), make_integer(40));
  EXPECT_EQ(t->usedCount, 4u);
  tagSDObject v;
  ASSERT_TRUE(t->get(make_float(1.0f), v));
  EXPECT_EQ(v.integer, 20);
  ASSERT_TRUE(t->get(make_null(), v));
  EXPECT_EQ(v.integer, 40);
}

TEST_F(TableTest, IterationFollowsNodeOrder)
{
  SDTable *t = table(8);
  for (int i : {5, 2, 7})
    t->newSlot(make_integer(i), make_integer(i * 10));
  std::vector<int64_t> positions, keys;
  tagSDObject pos = make_null(), k, v;
  int64_t next;
  // The result is the index after the node just read, so it serves as the next position; null
  // starts at node 0.
  while ((next = t->next(false, pos, k, v)) >= 0)
  {
    positions.push_back(next);
    keys.push_back(k.integer);
    EXPECT_EQ(v.integer, k.integer * 10);
    pos = make_integer(next);
  }
  EXPECT_EQ(positions, (std::vector<int64_t>{3, 6, 8})); // node index + 1
  EXPECT_EQ(keys, (std::vector<int64_t>{2, 5, 7}));
  EXPECT_EQ(t->next(false, make_integer(8), k, v), -1);
  EXPECT_EQ(t->next(false, str("x"), k, v), 3); // a non-integer position means 0
}

TEST_F(TableTest, WeakValuesReadThroughUnlessKeptWeak)
{
  SDTable *t = table(2);
  // Created after t, so that held.pop_back() below drops the target and not t.
  SDTable *target = table(0);
  tagSDObject weak = make_object(SDTYPE_WEAKREF, target->getWeakRef(ss->heap, SDTYPE_TABLE, 0));
  t->newSlot(str("w"), weak);
  tagSDObject v, k;
  ASSERT_TRUE(t->get(str("w"), v));
  EXPECT_EQ(v.type, uint32_t(SDTYPE_TABLE));
  EXPECT_EQ(v.table, target);
  ASSERT_GE(t->next(false, make_null(), k, v), 0);
  EXPECT_EQ(v.table, target);
  ASSERT_GE(t->next(true, make_null(), k, v), 0);
  EXPECT_EQ(v.type, uint32_t(SDTYPE_WEAKREF));
  held.pop_back(); // the target dies
  // v and k only borrow, so they did not keep the target alive. The entry outlives it: get still
  // finds the key and reads null through the dead reference.
  ASSERT_TRUE(t->get(str("w"), v));
  EXPECT_TRUE(is_null(v));
}

TEST_F(TableTest, DelegateCycleIsRefused)
{
  SDTable *a = table(0), *b = table(0), *c = table(0);
  EXPECT_TRUE(a->setDelegate(b));
  EXPECT_TRUE(b->setDelegate(c));
  EXPECT_FALSE(c->setDelegate(a));
  EXPECT_EQ(c->delegate, nullptr);
  EXPECT_FALSE(a->setDelegate(a));
  EXPECT_EQ(a->delegate, b);
  EXPECT_TRUE(a->setDelegate(nullptr));
  // Only the reference in held is left: replacing the delegate gave back the one that a had on b.
  EXPECT_EQ(b->refCount, 1u);
}

TEST_F(TableTest, ClonesOfAChainlessTableHaveTheSameContent)
{
  SDTable *t = table(8);
  t->newSlot(str("a"), make_integer(1));
  t->newSlot(str("bb"), make_integer(2));
  // sameContent compares nodes byte for byte, next included, and clone points next into the copy's
  // own array. Two clones of a chained table would differ, so this one must have no chains.
  bool chained = false;
  for (uint32_t i = 0; i < t->nodeCount(); i++)
    chained |= t->nodes[i].next != nullptr;
  ASSERT_FALSE(chained) << "pick keys with distinct main positions";
  SDTable *x = t->clone();
  held.emplace_back(make_table_value(x));
  SDTable *y = t->clone();
  held.emplace_back(make_table_value(y));
  EXPECT_NE(x->fingerprint, 0u);
  EXPECT_TRUE(x->sameContent(y));
  // One key in 8 nodes is below 8/4 = 2, so y also shrinks to 4. remove then zeroes the
  // fingerprint, and with "bb" still present the next insertion does not start a new one. Equal
  // keys and values thus compare as different.
  y->remove(str("a"));
  y->newSlot(str("a"), make_integer(1));
  EXPECT_EQ(y->fingerprint, 0u);
  EXPECT_FALSE(x->sameContent(y));
  // Both are empty with fingerprint 0, which settles the answer before the node counts, 1 and 4,
  // are compared.
  EXPECT_TRUE(table(0)->sameContent(table(4)));
}

// The limit is nodeMask 31, so 32 nodes still have a fingerprint and 64 do not. Once 0, it starts
// again only when a string key enters an empty array.
TEST_F(TableTest, FingerprintStopsAboveThirtyTwoNodesAndForOtherKeys)
{
  SDTable *t = table(32);
  t->newSlot(str("a"), make_integer(1));
  EXPECT_NE(t->fingerprint, 0u);
  t->newSlot(make_integer(3), make_integer(1));
  EXPECT_EQ(t->fingerprint, 0u);
  t->newSlot(str("b"), make_integer(1)); // 0 with keys already present stays 0
  EXPECT_EQ(t->fingerprint, 0u);
  SDTable *big = table(64);
  big->newSlot(str("a"), make_integer(1));
  EXPECT_EQ(big->fingerprint, 0u);
}

// With no keys left, rehash(true) halves only if 0 < count/4: 4 gives 2 and 16 gives 8. For 1 and
// 2 nodes the quarter is 0, so force doubles them.
TEST_F(TableTest, ClearWithAndWithoutResize)
{
  struct Case
  {
    int64_t size;
    bool resize;
    uint32_t after;
  } cases[] = {{1, true, 2}, {2, true, 4}, {4, true, 2}, {16, true, 8}, {16, false, 16}, {1, false, 1}};
  for (const Case &c : cases)
  {
    SDTable *t = table(c.size);
    // An insertion into one node would grow the table before the clear and change the size the
    // case starts from.
    if (c.size >= 4)
      t->newSlot(make_integer(1), make_integer(1));
    t->clear(c.resize);
    EXPECT_EQ(t->nodeCount(), c.after) << c.size << " " << c.resize;
    EXPECT_EQ(t->usedCount, 0u);
    EXPECT_EQ(t->firstFree, t->nodes + t->nodeMask);
  }
}

TEST_F(TableTest, StringKeyIntAndFindNode)
{
  SDTable *t = table(4);
  t->newSlot(str("f"), make_integer(0x400003));
  int32_t out = 0;
  EXPECT_TRUE(t->getStringKeyInt(make_string(ss, "f").string, out));
  EXPECT_EQ(out, 0x400003);
  EXPECT_FALSE(t->getStringKeyInt(make_string(ss, "g").string, out));
  EXPECT_NE(t->findNode(str("f")), nullptr);
  EXPECT_FALSE(t->set(str("g"), make_integer(1)));
  EXPECT_EQ(t->usedCount, 1u);
}

TEST_F(TableTest, MatchesAMapModelUnderRandomSequences)
{
  // The fixed seed makes a failing round repeatable; each round feeds 1 to 599 bytes to a fresh
  // checker.
  std::mt19937 rng(1217);
  for (int round = 0; round < 200; round++)
  {
    std::vector<uint8_t> bytes(1 + 2 * (rng() % 300));
    for (uint8_t &b : bytes)
      b = uint8_t(rng());
    tablemodel::Checker checker(ss);
    ASSERT_TRUE(checker.run(bytes.data(), bytes.size())) << checker.failure << " in round " << round;
  }
}

// Scripts see the node order through iteration, and rebuilds place every key again:
// the order after growing and shrinking with colliding integer and string keys is
// pinned by a digest of the (position, key) sequence.
TEST_F(TableTest, NodeOrderAfterRebuildsIsPinned)
{
  SDTable *t = table(0);
  std::vector<tagSDObject> names;
  for (int i = 0; i < 300; i++)
    names.push_back(str(("name" + std::to_string(i)).c_str()));
  std::vector<tagSDObject> numbers;
  std::mt19937 rng(4099);
  for (int i = 0; i < 300; i++)
  {
    numbers.push_back(make_integer(int64_t(rng() % 64) * 1024 + i)); // many share a low part
    t->newSlot(numbers.back(), make_integer(i));
    t->newSlot(names[size_t(i)], make_integer(i));
  }
  for (int i = 0; i < 300; i += 3)
    t->remove(names[size_t(i)]);
  auto digest = [&]
  {
    uint64_t h = 0xcbf29ce484222325ull;
    tagSDObject pos = make_null(), k, v;
    for (int64_t next; (next = t->next(false, pos, k, v)) >= 0; pos = make_integer(next))
    {
      // Strings are folded by their value, as their raw part is a pointer that can differ between
      // runs. The offset keeps them apart from the integer keys, which stay below 63 * 1024 + 300
      // = 64812.
      const uint64_t word = k.type == SDTYPE_STRING ? uint64_t(v.integer) + 1000000 : uint64_t(k.integer);
      h = (h ^ uint64_t(next)) * 0x100000001b3ull;
      h = (h ^ word) * 0x100000001b3ull;
    }
    return h;
  };
  const uint64_t grown = digest();
  for (int i = 0; i < 300; i++)
  {
    if (i % 3)
      t->remove(names[size_t(i)]);
    if (i % 2)
      t->remove(numbers[size_t(i)]);
  }
  EXPECT_EQ(grown, 13625550159476509059ull);
  // The 150 numbers with even i remain. 1024 nodes halve once fewer than 256 keys are left, and
  // 150 is not below 512/4 = 128, so the shrinking ends here.
  EXPECT_EQ(t->nodeCount(), 512u);
  EXPECT_EQ(digest(), 8347774839246599718ull);
}

// The places keys take follow from the whole history of inserts, removals and
// rebuilds, and scripts see them as the iteration order. Each case drives a table
// through a seeded mix (integer keys sharing low bits, strings, bursts of removal that
// shrink it, refills that grow it, clears) and folds the (position, key) sequence seen
// after every step into one digest, pinned to the values of the layout as shipped.
TEST_F(TableTest, IterationOrderOverLongHistoriesIsPinned)
{
  struct Case
  {
    uint32_t seed;
    int steps;
    int keySpace; // distinct keys drawn from
    int removePercent;
    uint64_t digest;
  } cases[] = {
      {1, 4000, 64, 30, 13181541131275110468ull},  {2, 4000, 600, 45, 12203739240168826920ull},
      {3, 6000, 3000, 20, 59241701929006166ull},   {4, 3000, 40, 50, 3036190922741573045ull},
      {5, 8000, 5000, 48, 9744726857023945100ull}, {6, 2000, 200, 10, 9410033479424925636ull},
  };
  for (const Case &c : cases)
  {
    std::vector<tagSDObject> keys;
    // The table gives up its reference when a key is removed or cleared; these keep the strings
    // alive for a later insertion.
    std::vector<ValueRef> names;
    for (int i = 0; i < c.keySpace; i++)
      if (i % 3 == 0)
      {
        names.emplace_back(str(("n" + std::to_string(i)).c_str()));
        keys.push_back(names.back().value);
      }
      else
        keys.push_back(make_integer(int64_t(i % 7) * 4096 + i)); // low bits collide
    // The start size varies with the seed: 1 asks for 5 and gets 8 nodes, 2 asks for 10 and gets
    // 16, 3 asks for 0 and gets 1.
    SDTable *t = table(int64_t(c.seed % 3) * 5);
    std::mt19937 rng(c.seed);
    uint64_t h = 0xcbf29ce484222325ull;
    auto fold = [&](uint64_t word) { h = (h ^ word) * 0x100000001b3ull; };
    for (int step = 0; step < c.steps; step++)
    {
      // One draw decides the whole step: key, action and whether a clear resizes. Another draw in
      // this loop would change the history and so the digests.
      uint32_t r = rng();
      size_t k = size_t(r >> 8) % keys.size();
      if (r % 997 == 0)
        t->clear((r >> 4) & 1);
      else if (int(r % 100) < c.removePercent)
        t->remove(keys[k]);
      else
        t->newSlot(keys[k], make_integer(int64_t(k)));
      fold(t->nodeCount());
      tagSDObject pos = make_null(), key, v;
      for (int64_t next; (next = t->next(false, pos, key, v)) >= 0; pos = make_integer(next))
      {
        fold(uint64_t(next));
        fold(uint64_t(v.integer));
      }
    }
    EXPECT_EQ(h, c.digest) << "seed " << c.seed;
  }
}

// A large rebuild of a table whose keys are strings reads all hashes before placing
// any key; the keys must still land where placing them one by one puts them, with
// integers mixed in too. The digests are those of the layout as shipped.
TEST_F(TableTest, LargeRebuildsPlaceKeysAsBefore)
{
  struct Case
  {
    // Hashes are read beforehand only from 4096 old nodes on, and only if the first used node
    // holds a string. In the mixed cases that node can hold either type, and both ways must give
    // the same layout.
    int stringEvery; // every n-th key is a string, the others integers
    uint64_t digest;
  } cases[] = {{1, 10030184223912712717ull}, {2, 11360161695702264389ull}, {5, 15099540891385912549ull}};
  constexpr int KEYS = 20000;
  for (const Case &c : cases)
  {
    std::vector<ValueRef> keys;
    for (int i = 0; i < KEYS; i++)
      keys.emplace_back(i % c.stringEvery == 0 ? str(("big" + std::to_string(i)).c_str())
                                               : make_integer(int64_t(i % 13) * 65536 + i));
    std::vector<size_t> order(KEYS);
    for (size_t i = 0; i < order.size(); i++)
      order[i] = i;
    // The order depends on the seed and on the library's std::shuffle; a change of either changes
    // the digests.
    std::shuffle(order.begin(), order.end(), std::mt19937(uint32_t(c.stringEvery)));
    SDTable *t = table(0);
    uint64_t h = 0xcbf29ce484222325ull;
    auto fold = [&](uint64_t word) { h = (h ^ word) * 0x100000001b3ull; };
    uint32_t seenCount = 0;
    auto foldLayout = [&]
    {
      fold(t->nodeCount());
      tagSDObject pos = make_null(), key, v;
      for (int64_t next; (next = t->next(false, pos, key, v)) >= 0; pos = make_integer(next))
      {
        fold(uint64_t(next));
        fold(uint64_t(v.integer));
      }
    };
    auto step = [&](size_t k, bool insert)
    {
      if (insert)
        t->newSlot(keys[k].value, make_integer(int64_t(k)));
      else
        t->remove(keys[k].value);
      // Only a rebuild changes the node count, so the layout is folded right after each one.
      // Walking the whole array after every step would be far slower.
      if (t->nodeCount() != seenCount)
      {
        seenCount = t->nodeCount();
        foldLayout();
      }
    };
    for (size_t k = 0; k < KEYS; k++)
      step(k, true);
    // Leaves 5000 keys. The 20000 needed at least 32768 nodes, which halve to 16384 below 8192
    // keys and stay there, as 5000 is not below 4096.
    for (size_t i = 0; i < KEYS * 3 / 4; i++)
      step(order[i], false);
    for (size_t i = 0; i < KEYS / 2; i++)
      step(order[i], true);
    // Spares the first 100 of order. Those from 10000 to 14999 are already gone, so removing them
    // does nothing.
    for (size_t i = 100; i < KEYS; i++)
      step(order[i], false);
    // Removals since the last rebuild left the node count alone, so step has not folded their
    // effect.
    foldLayout();
    EXPECT_EQ(t->usedCount, 100u);
    EXPECT_EQ(h, c.digest) << "every " << c.stringEvery;
  }
}
