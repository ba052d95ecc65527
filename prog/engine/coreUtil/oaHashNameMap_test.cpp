/*
 * Exercises a map that gives names dense ids in order of first addition, and the block storage
 * that holds the texts. Fixed cases pin ids, table growth, block sizes, deletion and refusal of
 * names, often by reading fields such as mask, used and storage directly, so a change of internal
 * layout shows up here too. Deliberately poor hashers push lookups through collisions. run_model
 * then compares random operations with a std::unordered_map and a vector, and the last test
 * compares the hash functions with a Python script, so neither relies on the map's own code for
 * its expected results.
 */
#include "prog/engine/coreUtil/oaHashNameMap.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "prog/engine/memory/memAlloc.h"
#include "testing/testUtil.h"

namespace
{
using NameMap = OAHashNameMap<false>;
using NoCaseNameMap = OAHashNameMap<true>;
using Fnv1aNameMap = OAHashNameMap<false, Fnv1aOAHasher>;
constexpr uint32_t NO_ID = OAHashNameMapBase::NO_ID;

// The mask is one less than the slot count, which is a power of two: mask 7 means 8 slots.
uint32_t slot_count(const OAHashNameMapBase &m)
{
  return m.mask + 1;
}

// Every name hashes the same: all lookups go through the collision path.
struct ConstantHasher
{
  static unsigned int hash(const char *, size_t) { return 0x1234u; }
};

// Only 8 distinct hashes, so chains, collisions and deletions inside chains are common.
struct WeakHasher
{
  // The result lies in 1..8, so zero never comes out, just as the hashers in the Python script
  // below replace a zero hash with another value.
  static unsigned int hash(const char *p, size_t n) { return 1 + uint32_t(DefaultOAHasher<false, unsigned>::hash(p, n) % 8); }
};

using testutil::to_hex;

// Folds A to Z and leaves bytes from 0x80 up alone, whatever the locale. The model keys of the
// case-insensitive run depend on this being the same folding the map does.
std::string ascii_lower(std::string s)
{
  for (char &c : s)
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  return s;
}

TEST(OAHashNameMap, IdsFollowFirstAddition)
{
  NameMap m;
  EXPECT_EQ(m.addNameId("a"), 0u);
  EXPECT_EQ(m.addNameId("b"), 1u);
  EXPECT_EQ(m.addNameId("a"), 0u);
  EXPECT_EQ(m.nameCount(), 2u);
  EXPECT_STREQ(m.getName(1), "b");
  EXPECT_EQ(m.getName(2), nullptr);
  EXPECT_EQ(m.getNameId("c"), NO_ID);
  EXPECT_EQ(m.getNameId(nullptr), NO_ID);
  EXPECT_EQ(m.addNameId(nullptr), NO_ID);
  EXPECT_EQ(m.nameCount(), 2u);
}

TEST(OAHashNameMap, NewMapLooksUpWithoutAllocating)
{
  NameMap m;
  EXPECT_EQ(m.getNameId("anything"), NO_ID);
  EXPECT_EQ(m.getNameId("", 0), NO_ID);
  // Before the first addition the hash pointer refers to the map's own used counter, so it is not
  // null although no table has been allocated. Code that frees or replaces the table has to tell
  // this case apart.
  EXPECT_EQ(m.hashes, &m.used);
  EXPECT_EQ(m.ids, nullptr);
  EXPECT_EQ(m.nameRefs.items, nullptr);
  EXPECT_EQ(m.totalAllocated(), 0u);
}

TEST(OAHashNameMap, TableGrowsAtThreeQuarters)
{
  // Growth is decided from the count before the addition: the table doubles once used reaches
  // (slots - 1) * 3 / 4, rounded down. With 4 slots that is 2, so the third name gives 8; with 8
  // it is 5, so the sixth gives 16; with 16 it is 11, so the twelfth gives 32.
  NameMap m;
  // name number (1-based) -> slot count right after adding it
  const std::vector<std::pair<int, uint32_t>> expected = {{1, 4}, {2, 4}, {3, 8}, {5, 8}, {6, 16}, {11, 16}, {12, 32}};
  size_t next = 0;
  for (int i = 1; i <= 12; ++i)
  {
    m.addNameId(("n" + std::to_string(i)).c_str());
    if (next < expected.size() && expected[next].first == i)
    {
      EXPECT_EQ(slot_count(m), expected[next].second) << "after name " << i;
      ++next;
    }
  }
  EXPECT_EQ(next, expected.size());
  // The ideal size packs tighter than growth by addition does: 3 names fit 4 slots, 6 fit 8 and 12
  // fit 16, exactly three quarters. A table cut to its ideal size may therefore double at the next
  // new name.
  EXPECT_EQ(OAHashNameMapBase::idealSlotCount(3), 4u);
  EXPECT_EQ(OAHashNameMapBase::idealSlotCount(4), 8u);
  EXPECT_EQ(OAHashNameMapBase::idealSlotCount(6), 8u);
  EXPECT_EQ(OAHashNameMapBase::idealSlotCount(7), 16u);
  EXPECT_EQ(OAHashNameMapBase::idealSlotCount(12), 16u);
}

TEST(OAHashNameMap, BlockSizes)
{
  NameMap first;
  const std::string n300(300, 'x');
  first.addNameId(n300.c_str());
  // The text takes 301 bytes with its terminating NUL, more than the 256 bytes a small first name
  // gets, so the block is 512.
  EXPECT_EQ(first.totalAllocated(), 512u);
  EXPECT_EQ(first.totalUsed(), 301u);

  NameMap m;
  m.addNameId("small");
  const uint64_t before = m.totalAllocated();
  const std::string big(20000, 'y');
  const uint32_t id = m.addNameId(big.c_str());
  // A text this large gets a block of exactly its own size, 20000 bytes plus the NUL. The earlier
  // block stays allocated and counted, because the name with id 0 still lives in it.
  EXPECT_EQ(m.storage.cur.used + m.storage.cur.free, 20001u);
  EXPECT_EQ(m.totalAllocated(), before + 20001u);
  uint32_t len = 0;
  EXPECT_EQ(std::string(m.getName(id, &len)), big);
  EXPECT_EQ(len, 20000u);
  EXPECT_STREQ(m.getName(0), "small");
  // Later names go on in fresh blocks and stay readable.
  const uint32_t after = m.addNameId("after");
  EXPECT_STREQ(m.getName(after), "after");
  EXPECT_EQ(m.getNameId(big.c_str()), id);
}

TEST(OAHashNameMap, AdoptedFirstBlockKeepsItsOffsetsAsLocations)
{
  const char text[] = "ab\0cd\0";
  NameStrStorage st;
  // The block comes from default_heap() because a successful adoption hands it to the storage. The
  // array has 7 bytes, the two written NULs and the literal's own one, and "cd" starts at offset
  // 3.
  char *block = static_cast<char *>(default_heap()->alloc(sizeof(text)));
  memcpy(block, text, sizeof(text));
  ASSERT_TRUE(st.adoptFirstBlock(block, sizeof(text)));
  EXPECT_STREQ(st.textAt(0), "ab");
  EXPECT_STREQ(st.textAt(3), "cd");
  EXPECT_EQ(st.totalUsed(), sizeof(text));
  // Texts stored later go to fresh blocks that start small; all stay readable.
  std::vector<std::pair<uint32_t, std::string>> stored;
  for (int i = 0; i < 5000; i++)
  {
    const std::string s = "name" + std::to_string(i);
    uint32_t location = 0;
    ASSERT_TRUE(st.storeText(s.data(), uint32_t(s.size()), location));
    stored.emplace_back(location, s);
  }
  // The 5000 texts need 43890 bytes with their NULs, so the bound leaves room for partly filled
  // blocks but fails if block sizes run away.
  EXPECT_LT(st.totalAllocated(), 200000u);
  for (const auto &[location, s] : stored)
    ASSERT_STREQ(st.textAt(location), s.c_str());
  EXPECT_STREQ(st.textAt(0), "ab");

  // Only a storage without blocks adopts one, and only up to 16 MiB.
  char *other = static_cast<char *>(default_heap()->alloc(4));
  // A refused block still belongs to the caller. That is why the same pointer can be offered to
  // another storage below, and why the test itself frees the oversized one.
  EXPECT_FALSE(st.adoptFirstBlock(other, 4));
  NameStrStorage empty;
  char *big = static_cast<char *>(default_heap()->alloc((size_t(16) << 20) + 1));
  EXPECT_FALSE(empty.adoptFirstBlock(big, (uint32_t(16) << 20) + 1));
  EXPECT_TRUE(empty.adoptFirstBlock(other, 4));
  default_heap()->free(big);
}

TEST(OAHashNameMap, NameWithRoomReachesBlockEnd)
{
  NameMap m;
  m.addNameId("abc");
  m.addNameId("de");
  uint32_t room = 0;
  EXPECT_STREQ(m.getNameWithRoom(1, room), "de");
  // Room is measured from the start of the name to the end of its block, the name's own bytes
  // included. "abc" and its NUL take 4 bytes, so "de" starts at offset 4 of 256.
  EXPECT_EQ(room, 256u - 4u);
  EXPECT_STREQ(m.getNameRaw(0), "abc");
  EXPECT_EQ(m.getNameWithRoom(7, room), nullptr);
}

TEST(OAHashNameMap, DefaultHasherKnownValues)
{
  using Hasher = DefaultOAHasher<false, unsigned>;
  EXPECT_EQ(Hasher::hash(""), 0x260f4037u);
  EXPECT_EQ(Hasher::hash("abc"), 0x823255b7u);
  EXPECT_EQ(Fnv1aOAHasher::hash(""), 0x811c9dc5u);
  using NoCaseHasher = DefaultOAHasher<true, unsigned>;
  // The case-insensitive default is a lower-casing FNV-1, not a folded form of the other default
  // hash. With no bytes to mix, FNV-1 and FNV-1a both return their start value, hence the same
  // number as above.
  EXPECT_EQ(NoCaseHasher::hash(""), 0x811c9dc5u);
}

TEST(OAHashNameMap, ResetKeepsOrFreesMemory)
{
  NameMap m;
  for (int i = 0; i < 40; ++i)
    m.addNameId(("name" + std::to_string(i)).c_str());
  const uint32_t slots = slot_count(m);
  m.reset(true);
  // reset(true) keeps the slot table for refilling, but drops the names and their text blocks, and
  // ids start again from 0. Below, clear() also gives up the reference arrays and goes back to 4
  // slots.
  EXPECT_EQ(slot_count(m), slots);
  EXPECT_EQ(m.nameCount(), 0u);
  EXPECT_EQ(m.used, 0u);
  EXPECT_EQ(m.totalAllocated(), 0u);
  EXPECT_EQ(m.getNameId("name3"), NO_ID);
  EXPECT_EQ(m.addNameId("again"), 0u);

  m.clear();
  EXPECT_EQ(slot_count(m), 4u);
  EXPECT_EQ(m.nameRefs.items, nullptr);
  EXPECT_EQ(m.storage.retired.items, nullptr);
  EXPECT_EQ(m.totalAllocated(), 0u);
  EXPECT_EQ(m.addNameId("b"), 0u);
  EXPECT_EQ(m.getNameId("b"), 0u);
}

TEST(OAHashNameMap, ReserveAndShrink)
{
  NameMap m;
  m.reserve(100);
  EXPECT_EQ(slot_count(m), OAHashNameMapBase::idealSlotCount(100));
  EXPECT_GE(m.nameRefs.capacity, 100u);
  for (int i = 0; i < 10; ++i)
    m.addNameId(("r" + std::to_string(i)).c_str());
  m.shrink_to_fit();
  // Shrinking rebuilds the table at 16 slots, so the ids are looked up again afterwards to show
  // that the names were placed anew correctly.
  EXPECT_EQ(slot_count(m), OAHashNameMapBase::idealSlotCount(10));
  EXPECT_EQ(m.nameRefs.capacity, 10u);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(m.getNameId(("r" + std::to_string(i)).c_str()), uint32_t(i));
  m.rehash(64);
  EXPECT_EQ(slot_count(m), 64u);
  m.rehash(8);  // too small for 10 names: refused
  m.rehash(48); // not a power of two: refused
  EXPECT_EQ(slot_count(m), 64u);
  EXPECT_EQ(m.getNameId("r9"), 9u);
}

TEST(OAHashNameMap, DeleteMovesLaterIdsDown)
{
  NameMap m;
  m.addNameId("x");
  m.addNameId("y");
  m.addNameId("z");
  // Ids stay dense: removing 0 turns "y" from 1 into 0 and "z" from 2 into 1. Ids that a caller
  // kept from before a deletion may then name something else, and a name added again goes to the
  // end.
  m.delNameId(0);
  EXPECT_EQ(m.nameCount(), 2u);
  EXPECT_EQ(m.getNameId("x"), NO_ID);
  EXPECT_EQ(m.getNameId("y"), 0u);
  EXPECT_EQ(m.getNameId("z"), 1u);
  EXPECT_STREQ(m.getName(1), "z");
  m.delNameId(5); // out of range: nothing happens
  EXPECT_EQ(m.nameCount(), 2u);
  EXPECT_EQ(m.addNameId("x"), 2u);
}

TEST(OAHashNameMap, NamesWithNulBytesAreWholeNames)
{
  NameMap m;
  const char withNul[] = {'a', 0, 'b'};
  const uint32_t a = m.addNameId("a");
  const uint32_t anb = m.addNameId(withNul, 3);
  EXPECT_NE(a, anb);
  EXPECT_EQ(m.getNameId(withNul, 3), anb);
  EXPECT_EQ(m.getNameId(withNul, 1), a);
  // Deleting uses the stored length, not the text up to its first NUL.
  m.delNameId(anb);
  EXPECT_EQ(m.getNameId(withNul, 3), NO_ID);
  EXPECT_EQ(m.getNameId("a"), a);
}

// With equal hashes, a name that is a prefix of a stored one (or the other way round)
// must never be taken for it, whichever was added first.
TEST(OAHashNameMap, EqualHashesNeverConfusePrefixes)
{
  const std::vector<std::vector<std::string>> orders = {{"ab", "a"}, {"a", "ab"}, {"abc", "", "ab", "a"}, {"", "a"}};
  for (const auto &order : orders)
  {
    OAHashNameMap<false, ConstantHasher> m;
    for (size_t i = 0; i < order.size(); ++i)
      EXPECT_EQ(m.addNameId(order[i].data(), order[i].size()), uint32_t(i)) << order[i];
    // The flag reports different names sharing a hash, which every order here produces. Adding a
    // name that is already present must not count as a new name, as the repeated additions below
    // check.
    EXPECT_FALSE(m.noCollisions());
    for (size_t i = 0; i < order.size(); ++i)
    {
      EXPECT_EQ(m.getNameId(order[i].data(), order[i].size()), uint32_t(i)) << "'" << order[i] << "'";
      EXPECT_EQ(m.addNameId(order[i].data(), order[i].size()), uint32_t(i));
    }
    EXPECT_EQ(m.getNameId("abcd"), NO_ID);
    EXPECT_EQ(m.nameCount(), order.size());
  }

  // The first collision comes from a lookup-free add: the flag must be clear before it.
  OAHashNameMap<false, ConstantHasher> fresh;
  fresh.addNameId("ab");
  EXPECT_TRUE(fresh.noCollisions());
  // A lookup that meets an equal hash still has to compare the text, even while the collision flag
  // is clear: "a" hashes like the stored "ab". Such a miss stores nothing, so it must leave the
  // flag as it was.
  EXPECT_EQ(fresh.getNameId("a"), NO_ID);
  EXPECT_TRUE(fresh.noCollisions());
  EXPECT_EQ(*fresh.collisionsFlag(), false);
}

TEST(OAHashNameMap, CaseInsensitiveEmptyNameMatchesOnlyEmpty)
{
  OAHashNameMap<true, ConstantHasher> m;
  EXPECT_EQ(m.addNameId("Name"), 0u);
  // A folded comparison over zero characters would succeed against any stored name, so the lengths
  // have to agree as well. "NAM" checks the same for a prefix that is not empty.
  EXPECT_EQ(m.getNameId(""), NO_ID);
  EXPECT_EQ(m.addNameId(""), 1u);
  EXPECT_EQ(m.getNameId("nAME"), 0u);
  EXPECT_EQ(m.getNameId("NAM"), NO_ID);
}

TEST(OAHashNameMap, CaseInsensitiveVariantFoldsLetters)
{
  NoCaseNameMap m;
  EXPECT_EQ(m.addNameId("Hello_World"), 0u);
  EXPECT_EQ(m.getNameId("hELLO_wORLD"), 0u);
  EXPECT_EQ(m.addNameId("HELLO_WORLD"), 0u);
  // Adding another spelling returns the existing id and keeps the text of the first one.
  EXPECT_STREQ(m.getName(0), "Hello_World");
  EXPECT_EQ(m.getNameId("Hello-World"), NO_ID);
  EXPECT_TRUE(m.nameEquals(0, "hello_world", 11));
  EXPECT_FALSE(m.nameEquals(0, "hello_worl", 10));
}

TEST(OAHashNameMap, HugeNameIsRefusedBeforeReading)
{
  NameMap m;
  m.addNameId("kept");
  const char one = 'x';
  // The explicit-hash form: the length is checked before a byte is read.
  EXPECT_EQ(m.addNameId(&one, size_t(OAHashNameMapBase::MAX_NAME_LEN) + 1, 77u), NO_ID);
  EXPECT_EQ(m.nameCount(), 1u);
  EXPECT_EQ(m.getNameId("kept"), 0u);
}

TEST(OAHashNameMap, FullStorageRefusesNameAndKeepsOthers)
{
  NameMap m;
  // A 16 MiB first name raises the maximum shift to 25: block indices stop at 127.
  const std::string first(size_t(1) << 24, 'f');
  EXPECT_EQ(m.addNameId(first.data(), first.size()), 0u);
  EXPECT_EQ(m.storage.maxShift, 25);
  // Empty blocks use up indices without using memory. With 127 retired, the current block has the
  // last index, so a name needing a new block must be refused before the table or the count
  // changes.
  while (m.storage.retired.count < (0xFFFFFFFFu >> 25))
    m.storage.pushBlock(0, nullptr);
  EXPECT_EQ(m.addNameId("one more"), NO_ID);
  EXPECT_EQ(m.nameCount(), 1u);
  EXPECT_EQ(m.getNameId(first.data(), first.size()), 0u);
}

// Random adds, lookups and deletions against a model; checks every growth point and
// that each name keeps resolving both ways.
template <typename Map> void run_model(uint32_t seed, bool nocase)
{
  // The standard fixes the output of mt19937, and taking remainders avoids the library-dependent
  // distributions, so a failing seed replays the same steps on any platform.
  std::mt19937 rng(seed);
  std::vector<std::string> pool = {"", "a", "ab", "abc", "abcd", std::string("a\0b", 3), std::string("\xff\xfe", 2)};
  for (int i = 0; i < 400; ++i)
  {
    std::string s;
    const int len = int(rng() % 70);
    // The literal has 10 written characters and its NUL, so the remainder by 11 also puts NUL
    // bytes inside names. The letter pairs yield names that differ only in case.
    for (int k = 0; k < len; ++k)
      s += char("aAbBzZ_09\x80"[rng() % 11]);
    pool.push_back(s);
  }

  Map m;
  std::unordered_map<std::string, uint32_t> model;
  std::vector<std::string> byId;
  auto key = [&](const std::string &s) { return nocase ? ascii_lower(s) : s; };

  for (int step = 0; step < 4000; ++step)
  {
    const std::string &name = pool[rng() % pool.size()];
    // Values 0 to 4 add, 5 to 7 look up and 8 to 9 delete, so the map tends to grow while
    // deletions keep disturbing it.
    const uint32_t op = rng() % 10;
    if (op < 5)
    {
      // Both values are taken before the call, since growth depends on the state before insertion.
      // Adding a known name must leave the table alone even when it is at its threshold.
      const uint32_t slotsBefore = slot_count(m);
      const uint32_t usedBefore = m.used;
      const uint32_t id = m.addNameId(name.data(), name.size());
      auto it = model.find(key(name));
      if (it != model.end())
      {
        ASSERT_EQ(id, it->second);
        ASSERT_EQ(slot_count(m), slotsBefore);
        continue;
      }
      ASSERT_EQ(id, byId.size());
      model.emplace(key(name), id);
      byId.push_back(name);
      const uint32_t grown = usedBefore >= ((slotsBefore - 1) * 3) / 4 ? std::max(4u, slotsBefore * 2) : slotsBefore;
      ASSERT_EQ(slot_count(m), grown) << "growth after " << usedBefore << " names";
    }
    else if (op < 8)
    {
      auto it = model.find(key(name));
      ASSERT_EQ(m.getNameId(name.data(), name.size()), it == model.end() ? NO_ID : it->second);
    }
    else if (!byId.empty())
    {
      const uint32_t id = rng() % byId.size();
      const uint32_t slotsBefore = slot_count(m);
      m.delNameId(id);
      // The model entry goes first because its key is read from byId, whose element the next line
      // removes. Later ids then move down by one, as they do in the map.
      model.erase(key(byId[id]));
      byId.erase(byId.begin() + id);
      for (auto &[k, v] : model)
        if (v > id)
          --v;
      const uint32_t slots = slot_count(m);
      // A deletion may keep the table or rebuild it at the ideal size; the test accepts either but
      // no other size.
      ASSERT_TRUE(slots == slotsBefore || slots == OAHashNameMapBase::idealSlotCount(m.used));
    }
    ASSERT_EQ(m.nameCount(), byId.size());
    ASSERT_EQ(m.used, byId.size());
    // At least one slot must remain empty after an operation, even with the table cut to its ideal
    // size.
    ASSERT_LT(m.used, slot_count(m));
  }
  for (uint32_t id = 0; id < byId.size(); ++id)
  {
    uint32_t len = 0;
    const char *stored = m.getName(id, &len);
    ASSERT_NE(stored, nullptr);
    // byId holds the spelling that was added first, so this also checks in the case-insensitive
    // run that later spellings did not replace the stored text.
    ASSERT_EQ(std::string(stored, len), byId[id]);
    ASSERT_EQ(m.getNameId(byId[id].data(), byId[id].size()), id);
  }
}

TEST(OAHashNameMap, RandomOperationsMatchModel)
{
  for (uint32_t seed : {1u, 2u, 3u})
  {
    SCOPED_TRACE(seed);
    // Equal seeds give the four case-sensitive maps the same operations, so ids must not depend on
    // the hasher.
    run_model<NameMap>(seed, false);
    run_model<Fnv1aNameMap>(seed, false);
    run_model<NoCaseNameMap>(seed, true);
    run_model<OAHashNameMap<false, WeakHasher>>(seed, false);
    run_model<OAHashNameMap<false, ConstantHasher>>(seed, false);
  }
}

// FNV-1 (lower-cased) and FNV-1a from Python, and an independent Python rendering of
// the default hash for every length around its 3/4/16/17/48/49 boundaries.
TEST(OAHashNameMap, HashesMatchPythonOracle)
{
  std::mt19937 rng(7);
  std::vector<std::string> inputs = {"", "a", "abc", "ABC", "Hello_World", std::string(1, '\0'), "\x80\xff"};
  // Length 130 goes through the 48-byte loop twice, leaving 34, then through the 16-byte loop
  // twice, leaving 2. The final reads cover the last 16 bytes and so overlap bytes already mixed.
  for (int len = 0; len <= 130; ++len)
  {
    std::string s;
    for (int k = 0; k < len; ++k)
      s += char(rng() & 0xFF);
    inputs.push_back(s);
  }
  std::string input;
  // Hex carries NUL and newline bytes through the text pipe. An empty input becomes a blank line,
  // which the script keeps: it drops just the piece after the last newline, so results stay in
  // step with inputs.
  for (const auto &s : inputs)
    input += to_hex(s) + "\n";

  // Python integers do not wrap, hence the explicit masks. Its lower() on bytes changes ASCII
  // letters alone, which matches the folding under test.
  const char *script = R"PY(
import sys
M64 = (1 << 64) - 1
S, P0, P1, P2, P3 = 0x38f94c439ac36243, 0xa0761d6478bd642f, 0xe7037ed1a0b428db, 0x8ebc6af09c88c6e3, 0x589965cc75374cc3
def mum(x, y):
    r = x * y
    return r & M64, r >> 64
def mix(x, y):
    lo, hi = mum(x, y)
    return lo ^ hi
r8 = lambda b, i: int.from_bytes(b[i:i + 8], 'little')
r4 = lambda b, i: int.from_bytes(b[i:i + 4], 'little')
def default_hash(p):
    n, s, a, b = len(p), S, 0, 0
    if n <= 16:
        if n >= 4:
            k = (n // 8) * 4
            a = (r4(p, 0) << 32) | r4(p, k)
            b = (r4(p, n - 4) << 32) | r4(p, n - 4 - k)
        elif n > 0:
            a = (p[0] << 16) | (p[n // 2] << 8) | p[n - 1]
    else:
        i, left = 0, n
        if left > 48:
            s1 = s2 = S
            while left > 48:
                s = mix(r8(p, i) ^ P1, r8(p, i + 8) ^ s)
                s1 = mix(r8(p, i + 16) ^ P2, r8(p, i + 24) ^ s1)
                s2 = mix(r8(p, i + 32) ^ P3, r8(p, i + 40) ^ s2)
                i += 48; left -= 48
            s ^= s1 ^ s2
        while left > 16:
            s = mix(r8(p, i) ^ P1, r8(p, i + 8) ^ s)
            i += 16; left -= 16
        a = r8(p, i + left - 16)
        b = r8(p, i + left - 8)
    lo, hi = mum(a ^ P1, b ^ s)
    lo2, hi2 = mum(n ^ P0 ^ lo, P1 ^ hi)
    h = (lo2 ^ hi2) & 0xffffffff
    return h or 0x80000000
def fnv1_lower(p):
    h = 0x811c9dc5
    for c in p.lower():
        h = ((h * 16777619) & 0xffffffff) ^ c
    return h or 0x80000000
def fnv1a(p):
    h = 0x811c9dc5
    for c in p:
        h = ((h ^ c) * 16777619) & 0xffffffff
    return h or 0x80000000
for line in sys.stdin.read().split('\n')[:-1]:
    p = bytes.fromhex(line)
    print('%08x %08x %08x' % (default_hash(p), fnv1_lower(p), fnv1a(p)))
)PY";
  const testutil::ProcessResult r = testutil::run_python(script, {}, input);
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream out(r.out);
  for (const auto &s : inputs)
  {
    std::string dflt, lower, fnv1a;
    // Results are matched to inputs by order, so a missing value ends the test instead of shifting
    // the later comparisons.
    ASSERT_TRUE(bool(out >> dflt >> lower >> fnv1a));
    // Eight hex digits and the NUL; the zero padding must match the script's, because the values
    // are compared as text.
    char buf[3][9];
    snprintf(buf[0], sizeof(buf[0]), "%08x", DefaultOAHasher<false, unsigned>::hash(s.data(), s.size()));
    snprintf(buf[1], sizeof(buf[1]), "%08x", DefaultOAHasher<true, unsigned>::hash(s.data(), s.size()));
    snprintf(buf[2], sizeof(buf[2]), "%08x", Fnv1aOAHasher::hash(s.data(), s.size()));
    EXPECT_EQ(buf[0], dflt) << "default, length " << s.size();
    EXPECT_EQ(buf[1], lower) << "fnv-1 lower, length " << s.size();
    EXPECT_EQ(buf[2], fnv1a) << "fnv-1a, length " << s.size();
  }
}
} // namespace
