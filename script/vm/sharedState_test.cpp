#include "script/vm/scriptWorld.h"
#include "script/vm/sdClass.h"
#include "script/vm/sdFunction.h"

#include "testing/testUtil.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{
SDTable *new_table(VmSharedState *ss)
{
  return SDTable::create(ss, 0);
}

int64_t native_a(SDVM *)
{
  return 0;
}
int64_t native_b(SDVM *)
{
  return 1;
}

// The sampled FNV-1a of the string table, written from its description in Python.
const char *const PYTHON_HASH = R"(
import sys
M = (1 << 64) - 1
for line in sys.stdin.read().split():
    data = bytes.fromhex(line) if line != "-" else b""
    n = len(data)
    skip = n >> 5
    step = skip + 1
    h = 0xcbf29ce484222325
    i = n
    while i > skip:
        b = data[i - 1]
        if b >= 128:
            b = b - 256
        h = ((h ^ (b & M)) * 0x100000001b3) & M
        i -= step
    print("%016x" % h)
)";
// A string table on its own: a heap and a shared state of which only the table is set
// up, starting at `buckets` buckets. The table's buckets, the state and the heap go with
// it, after whatever the test declared later (the strings it holds) is gone.
struct BareStringTable
{
  VmHeap *heap = nullptr;
  std::unique_ptr<VmSharedState> ss;

  explicit BareStringTable(uint32_t buckets)
  {
    svm_heap_create(heap);
    ss = std::make_unique<VmSharedState>(heap); // not initialised: only the string table is used
    ss->strings.init(ss.get(), buckets);
  }
  ~BareStringTable()
  {
    ss->strings.freeBuckets();
    ss.reset();
    svm_heap_destroy(heap);
  }
};
} // namespace

TEST(StringTable, InterningTheSameBytesTwiceGivesOneString)
{
  ScriptWorld world;
  SDString *a = SDString::create(world.get(), "hello", -1);
  SDString *b = SDString::create(world.get(), "hello world", 5);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->length, 5);
  EXPECT_STREQ(a->chars, "hello");
  EXPECT_EQ(a->refCount, 0u); // create adds no reference
}

TEST(StringTable, StringsDifferingInASkippedByteStaySeparate)
{
  ScriptWorld world;
  std::string x(64, 'x');
  std::string y = x;
  y[1] = 'y'; // with length 64 the hash samples every third byte from the end
  ASSERT_EQ(string_hash(x.data(), 64), string_hash(y.data(), 64));
  SDString *a = SDString::create(world.get(), x.data(), 64);
  SDString *b = SDString::create(world.get(), y.data(), 64);
  EXPECT_NE(a, b);
}

// Texts of one hash (they differ only in bytes the hash skips) are filed apart, so that a
// lookup of one does not compare them all: the unnamed functions of a program are named
// "(file:line)", and with a 32..63-byte name the hash reads every other byte, so most line
// numbers land on a few hundred hashes.
TEST(StringTable, TextsOfOneHashAreFiledApart)
{
  struct Case
  {
    const char *what;
    int width; // of the padded number: where in the text the texts differ
    int prefix;
  } cases[] = {
      {"32..63 bytes, odd digits from the end", 6, 30},
      {"64 bytes and more, inside the last 64", 6, 70},
      {"long, differing in the first 32 only", 6, -1},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    ScriptWorld world;
    std::map<uint64_t, std::vector<std::string>> byHash;
    std::set<uint64_t> slots;
    for (int n = 0; n < 4000; n++)
    {
      char number[16];
      snprintf(number, sizeof(number), "%0*d", c.width, n);
      std::string text =
          c.prefix >= 0 ? std::string(size_t(c.prefix), 'p') + number + ")" : std::string(number) + std::string(200, 's');
      const uint64_t h = string_hash(text.data(), int64_t(text.size()));
      byHash[h].push_back(text);
      slots.insert(string_slot(h, text.data(), int64_t(text.size())));
    }
    // The hash alone files them by the hundred (the fault this guards against) ...
    size_t largest = 0;
    for (const auto &[hash, texts] : byHash)
      largest = std::max(largest, texts.size());
    EXPECT_GT(largest, 10u);
    // ... the slot one by one; and each still interns to itself, apart from the others.
    EXPECT_EQ(slots.size(), 4000u);
    for (const auto &[hash, texts] : byHash)
    {
      std::set<SDString *> made;
      for (const std::string &t : texts)
      {
        SDString *s = SDString::create(world.get(), t.data(), int64_t(t.size()));
        EXPECT_EQ(s->hash, hash);
        EXPECT_EQ(SDString::create(world.get(), t.data(), int64_t(t.size())), s);
        made.insert(s);
      }
      EXPECT_EQ(made.size(), texts.size());
    }
  }
}

TEST(StringTable, GrowsFromFourToEightBucketsOnTheFifthString)
{
  BareStringTable table(4);
  VmSharedState &ss = *table.ss;
  std::vector<ValueRef> held;
  for (const char *s : {"a", "b", "c", "d"})
    held.emplace_back(make_string(&ss, s));
  EXPECT_EQ(ss.strings.bucketCount, 4u);
  EXPECT_EQ(ss.strings.stringCount, 4u);
  held.emplace_back(make_string(&ss, "e"));
  EXPECT_EQ(ss.strings.bucketCount, 8u);
  for (const char *s : {"a", "b", "c", "d", "e"})
    EXPECT_EQ(SDString::create(&ss, s, -1), make_string(&ss, s).string);
  held.clear();
  EXPECT_EQ(ss.strings.stringCount, 0u);
}

namespace
{
// Every string sits in the bucket its slot picks, young or main, the link before it is
// the one that points at it, its bucket's summary (and for a main bucket its filter byte)
// holds its bit, and an empty chain has empty ones: a summary or filter byte that lacked
// a string's bit would hide the string from lookups. The chains hold every string.
void expect_summaries_cover_chains(const StringTable &t)
{
  uint32_t strings = 0;
  auto check = [&](const StringTable::Bucket *chains, uint32_t count, const uint8_t *filter)
  {
    for (uint32_t i = 0; i < count; i++)
    {
      if (!chains[i].head)
      {
        ASSERT_EQ(chains[i].summary, 0) << "bucket " << i;
        if (filter)
          ASSERT_EQ(filter[i], 0) << "bucket " << i;
      }
      SDString *const *link = &chains[i].head;
      for (const SDString *s = *link; s; link = &s->nextInBucket, s = *link)
      {
        ASSERT_EQ(s->hash, string_hash(s->chars, s->length)) << s->chars;
        ASSERT_EQ(s->slot, string_slot(s->hash, s->chars, s->length)) << s->chars;
        ASSERT_EQ(s->slot & (count - 1), i) << s->chars;
        ASSERT_EQ(s->prevLink, link) << s->chars;
        ASSERT_TRUE(chains[i].summary & StringTable::summaryBit(s->slot)) << s->chars;
        if (filter)
          ASSERT_TRUE(filter[i] & StringTable::filterBit(s->slot)) << s->chars;
        strings++;
      }
    }
  };
  check(t.young, StringTable::YOUNG_BUCKETS, nullptr);
  check(t.buckets, t.bucketCount, t.filter);
  ASSERT_EQ(strings, t.stringCount);
}
} // namespace

TEST(StringTable, RandomInternAndReleaseKeepsOneStringPerTextAndSummariesCoverChains)
{
  BareStringTable table(4);
  VmSharedState &ss = *table.ss;
  std::mt19937 rng(5);
  std::vector<std::string> texts;
  for (int i = 0; i < 400; i++)
    texts.push_back("t" + std::to_string(i * 7919 % 1000));
  std::map<std::string, ValueRef> held;
  for (int op = 0; op < 20000; op++)
  {
    const std::string &text = texts[rng() % texts.size()];
    auto it = held.find(text);
    if (it != held.end() && rng() % 2)
      held.erase(it); // the last reference: the string leaves the table
    else if (it != held.end())
      ASSERT_EQ(make_string(&ss, text.data(), int64_t(text.size())).string, it->second.value.string) << text;
    else
      held.emplace(text, ValueRef(make_string(&ss, text.data(), int64_t(text.size()))));
    if (op % 1000 == 0)
      expect_summaries_cover_chains(ss.strings);
  }
  EXPECT_EQ(ss.strings.stringCount, held.size());
  expect_summaries_cover_chains(ss.strings);
  for (const auto &[text, ref] : held)
    EXPECT_EQ(SDString::create(&ss, text.data(), int64_t(text.size())), ref.value.string) << text;
  held.clear();
  EXPECT_EQ(ss.strings.stringCount, 0u);
  expect_summaries_cover_chains(ss.strings);
}

TEST(StringTable, DoublesUpTo16384BucketsThenGrowsFourfoldAndFindsEveryString)
{
  BareStringTable table(4);
  VmSharedState &ss = *table.ss;
  std::vector<ValueRef> held;
  std::vector<std::string> texts;
  uint32_t last = ss.strings.bucketCount;
  for (int i = 0; i <= 16384; i++)
  {
    texts.push_back("s" + std::to_string(i) + (i % 3 ? "" : " and a text long enough to be filed by its bytes"));
    held.emplace_back(make_string(&ss, texts.back().data(), int64_t(texts.back().size())));
    const uint32_t now = ss.strings.bucketCount;
    if (now == last)
      continue;
    EXPECT_EQ(now, last < 16384 ? last * 2 : last * 4) << "after " << i + 1 << " strings";
    EXPECT_EQ(ss.strings.stringCount, last + 1) << "after " << i + 1 << " strings";
    last = now;
  }
  EXPECT_EQ(ss.strings.bucketCount, 65536u);
  expect_summaries_cover_chains(ss.strings);
  for (size_t i = 0; i < texts.size(); i++)
    ASSERT_EQ(SDString::create(&ss, texts[i].data(), int64_t(texts[i].size())), held[i].value.string) << texts[i];
  held.clear();
  EXPECT_EQ(ss.strings.stringCount, 0u);
  expect_summaries_cover_chains(ss.strings);
}

TEST(StringTable, AppendToSoleHolderInternsTheLongerText)
{
  struct Case
  {
    const char *start;
    const char *appended; // null: the string's own text
    const char *expected;
    bool alreadyInterned;
  } cases[] = {
      {"abc", "def", "abcdef", false},
      {"abc", nullptr, "abcabc", false},
      {"abc", "", "abc", false},
      {"ab", "c", "abc", true},
  };
  for (const Case &c : cases)
  {
    ScriptWorld world;
    StringTable &table = world->strings;
    ValueRef other;
    if (c.alreadyInterned)
      other.assign(make_string(world.get(), c.expected));
    tagSDObject held = make_string(world.get(), c.start);
    add_ref(held);
    const uint32_t before = table.stringCount;
    const char *text = c.appended ? c.appended : held.string->chars;
    SDString *result = table.appendToSoleHolder(held.string, text, int64_t(strlen(text)));
    EXPECT_STREQ(result->chars, c.expected) << c.start;
    EXPECT_EQ(result->length, int64_t(strlen(c.expected))) << c.start;
    EXPECT_EQ(result->hash, string_hash(c.expected, result->length)) << c.start;
    EXPECT_EQ(SDString::create(world.get(), c.expected), result) << c.start;
    EXPECT_EQ(result->refCount, c.alreadyInterned ? 2u : 1u) << c.start;
    EXPECT_EQ(table.stringCount, c.alreadyInterned ? before - 1 : before) << c.start;
    release_value(make_object(SDTYPE_STRING, result));
    other.reset();
    expect_summaries_cover_chains(table);
  }
}

TEST(StringTable, UnlinkedStringIsInternedOnceFilled)
{
  ScriptWorld world;
  StringTable &table = world->strings;
  ValueRef existing(make_string(world.get(), "taken"));
  const uint32_t before = table.stringCount;
  for (const char *text : {"fresh text", "taken"})
  {
    SDString *block = table.makeUnlinked(3);
    memcpy(block->chars, "xyz", 3);
    block = table.resizeUnlinked(block, int64_t(strlen(text)));
    memcpy(block->chars, text, strlen(text));
    SDString *s = table.intern(block);
    EXPECT_STREQ(s->chars, text);
    EXPECT_EQ(SDString::create(world.get(), text), s);
  }
  EXPECT_EQ(SDString::create(world.get(), "taken"), existing.value.string);
  EXPECT_EQ(table.stringCount, before + 1);
  expect_summaries_cover_chains(table);
}

TEST(StringTable, ReleasedStringLeavesTheTable)
{
  ScriptWorld world;
  uint32_t before = world->strings.stringCount;
  {
    ValueRef s(make_string(world.get(), "transient"));
    EXPECT_EQ(world->strings.stringCount, before + 1);
  }
  EXPECT_EQ(world->strings.stringCount, before);
}

TEST(StringHash, MatchesPythonForLengthsZeroTo200)
{
  std::mt19937 rng(20261217);
  std::vector<std::string> texts;
  for (int len = 0; len <= 200; len++)
    for (int k = 0; k < 2; k++)
    {
      std::string s(size_t(len), '\0');
      for (char &c : s)
        c = char(k == 0 ? 'a' + rng() % 26 : rng() % 256); // the second one has bytes >= 128
      texts.push_back(s);
    }
  std::string input;
  for (const std::string &t : texts)
    input += (t.empty() ? std::string("-") : testutil::to_hex(t)) + "\n";
  testutil::ProcessResult r = testutil::run_python(PYTHON_HASH, {}, input);
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream lines(r.out);
  for (const std::string &t : texts)
  {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected));
    char mine[17];
    snprintf(mine, sizeof(mine), "%016llx", (unsigned long long)string_hash(t.data(), int64_t(t.size())));
    EXPECT_EQ(mine, expected) << "length " << t.size();
  }
}

TEST(StringHash, KnownValues)
{
  EXPECT_EQ(string_hash("", 0), 0xcbf29ce484222325ull);
  // One byte: the plain FNV-1a 64 of "a".
  EXPECT_EQ(string_hash("a", 1), 0xaf63dc4c8601ec8cull);
}

TEST(SharedState, InitBuildsNamesTablesAndDelegates)
{
  ScriptWorld world;
  VmSharedState *ss = world.get();
  EXPECT_EQ(ss->languageFeatures, 0x14u);
  EXPECT_EQ(ss->docstringCounter, 1);
  EXPECT_EQ(ss->metamethodNames.count, 17u);
  EXPECT_EQ(ss->systemStrings.count, 15u);
  EXPECT_EQ(ss->typeList.count, 0u);
  EXPECT_STREQ(ss->metamethodName(MM_LOCK)->string->chars, "_lock");
  EXPECT_EQ(ss->metamethodIndexOf(make_string(ss, "_tostring")), 15);
  EXPECT_EQ(ss->metamethodIndexOf(make_string(ss, "_nothing")), -1);
  EXPECT_EQ(ss->metamethodIndexOf(make_integer(3)), -1);
  EXPECT_EQ(ss->metamethodIndex.value.table->nodeCount(), 32u);
  EXPECT_EQ(ss->registry.value.table->nodeCount(), 1u);
  EXPECT_STREQ(ss->constructorName.value.string->chars, "constructor");
  for (ValueRef &d : ss->defaultDelegates)
  {
    ASSERT_EQ(d.value.type, uint32_t(SDTYPE_CLASS));
    EXPECT_TRUE(d.value.klass->builtIn);
    EXPECT_TRUE(d.value.klass->isLocked());
  }
  EXPECT_EQ(ss->defaultDelegates[DD_FUNCTION].value.klass->builtInType, uint32_t(SDTYPE_CLOSURE));
  EXPECT_EQ(ss->defaultDelegates[DD_NULL].value.klass->builtInType, 0u);
}

TEST(SharedState, CreateBuiltinClassBindsStaticNatives)
{
  static const NativeRegistration list[] = {
      {"first", native_a, 2, "x i|f", "first doc", true, false},
      {"second", native_b, -1, nullptr, nullptr, false, true},
      {},
  };
  ScriptWorld world;
  VmSharedState *ss = world.get();
  ValueRef cls(make_object(SDTYPE_CLASS, ss->createBuiltinClass(list, SDTYPE_ARRAY)));
  SDClass *c = cls.value.klass;
  EXPECT_TRUE(c->builtIn && c->isLocked());
  EXPECT_EQ(c->builtInType, uint32_t(SDTYPE_ARRAY));
  tagSDObject fn;
  ASSERT_TRUE(c->getMember(make_string(ss, "first"), fn));
  ASSERT_EQ(fn.type, uint32_t(SDTYPE_NATIVECLOSURE));
  SDNativeClosure *nc = fn.nativeClosure;
  EXPECT_EQ(nc->function, native_a);
  EXPECT_EQ(nc->paramCheck, 2);
  ASSERT_EQ(nc->typeChecks.count, 2u);
  EXPECT_EQ(nc->typeChecks[0], 0x8000);
  EXPECT_EQ(nc->typeChecks[1], 0x6);
  EXPECT_EQ(nc->pure, 1);
  EXPECT_STREQ(nc->name.value.string->chars, "first");
  tagSDObject doc;
  ASSERT_TRUE(ss->docstrings.value.table->get(make_user_pointer(reinterpret_cast<void *>(native_a)), doc));
  EXPECT_STREQ(doc.string->chars, "first doc");
  EXPECT_FALSE(ss->docstrings.value.table->get(make_user_pointer(reinterpret_cast<void *>(native_b)), doc));
  ASSERT_TRUE(c->getMember(make_string(ss, "second"), fn));
  EXPECT_EQ(fn.nativeClosure->nodiscard, 1);
  EXPECT_EQ(fn.nativeClosure->typeChecks.count, 0u);
  EXPECT_EQ(c->fieldCount(), 0u);
}

TEST(SharedState, CreateBuiltinClassRefusesAnInvalidTypeMask)
{
  static const NativeRegistration bad[] = {
      {"ok", native_a, 1, "t", nullptr, false, false}, {"broken", native_b, 1, "t|", nullptr, false, false}, {}};
  ScriptWorld world;
  EXPECT_EQ(world->createBuiltinClass(bad, SDTYPE_TABLE), nullptr);
  const NativeRegistration *lists[DD_COUNT] = {};
  lists[DD_STRING] = bad;
  EXPECT_EQ(create_script_world(lists), nullptr);
}

TEST(SharedState, ScratchPadGrowsByHalfAndHalvesWhenFarTooLarge)
{
  ScriptWorld world;
  VmSharedState *ss = world.get();
  EXPECT_EQ(ss->getScratchPad(0), nullptr);
  struct Step
  {
    int64_t request, size;
  } steps[] = {{100, 150}, {150, 150}, {5, 150}, {4, 75}, {4, 75}, {2, 37}, {76, 114}, {-1, 114}};
  for (const Step &s : steps)
  {
    void *p = ss->getScratchPad(s.request);
    EXPECT_EQ(ss->scratchSize, s.size) << s.request;
    EXPECT_EQ(p, ss->scratch);
  }
}

TEST(HostRefTable, ReleaseAnswersTrueOnlyForTheLastReference)
{
  ScriptWorld world;
  VmSharedState *ss = world.get();
  SDTable *t = new_table(ss);
  tagSDObject v = make_table_value(t);
  ss->hostRefs.addRef(v);
  ss->hostRefs.addRef(v);
  EXPECT_EQ(ss->hostRefs.refCount(v), 2u);
  EXPECT_EQ(t->refCount, 1u); // one ordinary reference for the node
  EXPECT_FALSE(ss->hostRefs.release(v));
  EXPECT_TRUE(ss->hostRefs.release(v)); // frees the table (ASan)
  EXPECT_FALSE(ss->hostRefs.release(make_integer(5)));
}

TEST(HostRefTable, GrowsPastFourSlotsKeepingCounts)
{
  ScriptWorld world;
  VmSharedState *ss = world.get();
  std::vector<tagSDObject> values;
  for (int i = 0; i < 9; i++)
  {
    values.push_back(make_table_value(new_table(ss)));
    for (int k = 0; k <= i; k++)
      ss->hostRefs.addRef(values.back());
  }
  EXPECT_EQ(ss->hostRefs.slotCount, 16u);
  EXPECT_EQ(ss->hostRefs.usedCount, 9u);
  for (int i = 0; i < 9; i++)
  {
    EXPECT_EQ(ss->hostRefs.refCount(values[size_t(i)]), uint64_t(i + 1));
    EXPECT_EQ(values[size_t(i)].table->refCount, 1u);
  }
  for (int i = 0; i < 9; i++)
    for (int k = 0; k <= i; k++)
      EXPECT_EQ(ss->hostRefs.release(values[size_t(i)]), k == i);
  EXPECT_EQ(ss->hostRefs.usedCount, 0u);
}

TEST(Collector, FreesATwoTableCycle)
{
  ScriptWorld world;
  VmSharedState *ss = world.get();
  {
    ValueRef a(make_table_value(new_table(ss)));
    ValueRef b(make_table_value(new_table(ss)));
    a.value.table->newSlot(make_string(ss, "other"), b.value);
    b.value.table->newSlot(make_string(ss, "other"), a.value);
  }
  EXPECT_EQ(ss->collectGarbage(nullptr), 2);
  EXPECT_EQ(ss->collectGarbage(nullptr), 0);
}

TEST(Collector, KeepsWhatTheRootsReach)
{
  ScriptWorld world;
  VmSharedState *ss = world.get();
  SDTable *kept = new_table(ss);
  ss->registry.value.table->newSlot(make_string(ss, "kept"), make_table_value(kept));
  SDTable *held = new_table(ss);
  ss->hostRefs.addRef(make_table_value(held));
  // A cycle through the host-referenced table stays too.
  SDTable *inner = new_table(ss);
  held->newSlot(make_integer(1), make_table_value(inner));
  inner->newSlot(make_integer(1), make_table_value(held));
  EXPECT_EQ(ss->collectGarbage(nullptr), 0);
  EXPECT_EQ(kept->refCount, 1u);
  EXPECT_FALSE(kept->isMarked());
  ss->hostRefs.release(make_table_value(held));
  EXPECT_EQ(ss->collectGarbage(nullptr), 2);
}

// The collector walks the reachable and the unreachable objects side by side while
// either lasts, then the rest of the longer one: whichever is longer, every survivor
// ends unmarked and every cycle is counted and freed.
TEST(Collector, UnmarksEverySurvivorAndCountsEveryCycleWhicheverChainIsLonger)
{
  for (int kept : {0, 1, 3000})
    for (int cycles : {0, 1, 3000})
    {
      SCOPED_TRACE(testing::Message() << kept << " kept, " << cycles << " cycles");
      ScriptWorld world;
      VmSharedState *ss = world.get();
      SDTable *root = new_table(ss);
      ss->registry.value.table->newSlot(make_string(ss, "root"), make_table_value(root));
      std::vector<SDTable *> survivors;
      for (int i = 0; i < kept; i++)
      {
        survivors.push_back(new_table(ss));
        root->newSlot(make_integer(i), make_table_value(survivors.back()));
      }
      for (int i = 0; i < cycles; i++)
      {
        ValueRef a(make_table_value(new_table(ss)));
        ValueRef b(make_table_value(new_table(ss)));
        a.value.table->newSlot(make_integer(0), b.value);
        b.value.table->newSlot(make_integer(0), a.value);
      }
      EXPECT_EQ(ss->collectGarbage(nullptr), 2 * cycles);
      EXPECT_FALSE(root->isMarked());
      int stillMarked = 0;
      for (SDTable *t : survivors)
        stillMarked += t->isMarked() || t->refCount != 1 ? 1 : 0;
      EXPECT_EQ(stillMarked, 0);
      EXPECT_EQ(ss->collectGarbage(nullptr), 0);
    }
}

TEST(Collector, ResurrectUnreachableFreesNothing)
{
  ScriptWorld world;
  VmSharedState *ss = world.get();
  ValueRef out;
  EXPECT_EQ(ss->resurrectUnreachable(nullptr, out), 0);
  EXPECT_TRUE(is_null(out.value));

  SDTable *a = new_table(ss);
  SDTable *b = new_table(ss);
  {
    ValueRef ha(make_table_value(a));
    a->newSlot(make_integer(0), make_table_value(b));
    b->newSlot(make_integer(0), make_table_value(a));
  }
  EXPECT_EQ(ss->resurrectUnreachable(nullptr, out), 2);
  ASSERT_EQ(out.value.type, uint32_t(SDTYPE_ARRAY));
  SDArray *arr = out.value.array;
  ASSERT_EQ(arr->size(), 2u);
  EXPECT_TRUE((arr->elements[0].table == a && arr->elements[1].table == b) ||
              (arr->elements[0].table == b && arr->elements[1].table == a));
  EXPECT_EQ(arr->elements[0].type, uint32_t(SDTYPE_TABLE));
  EXPECT_EQ(a->usedCount, 1u); // nothing finalized
  EXPECT_FALSE(a->isMarked());
  out.reset();
  EXPECT_EQ(ss->collectGarbage(nullptr), 2);
}

TEST(Collector, ResurrectLeavesPrototypesOutOfTheArray)
{
  ScriptWorld world;
  VmSharedState *ss = world.get();
  SDFunctionProto::create(ss, 0, {});
  new_table(ss);
  ValueRef out;
  EXPECT_EQ(ss->resurrectUnreachable(nullptr, out), 2);
  EXPECT_EQ(out.value.array->size(), 1u);
  out.reset(); // the table had only the array's reference
  EXPECT_EQ(ss->collectGarbage(nullptr), 1);
}

// An object the collector finalizes while host code still holds it without a host
// reference leaves every chain; releasing it later must touch nothing stale.
TEST(Collector, SurvivorOfACollectionIsReleasedSafelyLater)
{
  ScriptWorld world;
  VmSharedState *ss = world.get();
  SDTable *survivor = new_table(ss);
  survivor->refCount++; // held by host code, no host reference
  SDTable *garbage = new_table(ss);
  survivor->newSlot(make_integer(1), make_table_value(garbage));
  garbage->newSlot(make_integer(1), make_table_value(survivor));
  new_table(ss); // more garbage around it on the chain
  EXPECT_EQ(ss->collectGarbage(nullptr), 3);
  EXPECT_EQ(survivor->gcNext, nullptr);
  EXPECT_EQ(survivor->gcPrev, nullptr);
  EXPECT_EQ(survivor->usedCount, 0u); // finalized
  SDTable *later = new_table(ss);     // the chain is intact
  ValueRef hold(make_table_value(later));
  release_value(make_table_value(survivor));
  EXPECT_EQ(ss->gcChain.head, later);
  EXPECT_EQ(later->gcNext != nullptr, true);
}

TEST(Collector, TeardownFreesLiveCyclesAndHostReferences)
{
  ScriptWorld world;
  VmSharedState *ss = world.get();
  SDTable *a = new_table(ss);
  SDTable *b = new_table(ss);
  a->newSlot(make_integer(1), make_table_value(b));
  b->newSlot(make_integer(1), make_table_value(a));
  ss->hostRefs.addRef(make_table_value(a));
  SDClass *cls = SDClass::create(ss, nullptr, nullptr);
  cls->newSlot(ss, make_string(ss, "field"), make_null(), false);
  SDInstance *inst = SDInstance::create(cls, nullptr);
  cls->newSlot(ss, make_string(ss, "self"), make_object(SDTYPE_INSTANCE, inst), true);
  ss->registry.value.table->newSlot(make_string(ss, "cls"), make_object(SDTYPE_CLASS, cls));
  // The world's destructor (LSan and ASan watch it) frees everything.
}

namespace
{
// What the release hook of the collector test below works on.
struct RescueContext
{
  VmSharedState *ss = nullptr;
  ValueRef weak;             // weak value of a table that is garbage as well
  bool collectAgain = false; // run a collection from inside the hook
  int64_t innerCount = -1;
  bool resurrect = false;
  int64_t resurrected = -1;
};

void rescue_through_weak(void *pointer, int64_t)
{
  auto *ctx = static_cast<RescueContext *>(pointer);
  const tagSDObject &target = read_through_weak(ctx->weak.value);
  if (is_null(target))
    return;
  ctx->ss->registry.value.table->newSlot(make_string(ctx->ss, "rescued"), target);
  if (ctx->collectAgain)
    ctx->innerCount = ctx->ss->collectGarbage(nullptr);
  if (ctx->resurrect)
  {
    ValueRef out;
    ctx->resurrected = ctx->ss->resurrectUnreachable(nullptr, out);
  }
}
} // namespace

// A release hook run by the collector may reach, through a weak value, an object the
// same collection has yet to release, root it and collect again. The rooted object
// stays alive (finalized, as every unreachable object of the first collection), the
// collector's own list stays intact, and nothing leaks (ASan and LSan watch).
TEST(Collector, ReleaseHookRootingPendingGarbageKeepsItAliveWithoutLeak)
{
  struct Case
  {
    bool collectAgain;
    bool resurrect;
    bool pendingNext; // the rescued object follows the instance on the collector's list
  };
  for (Case c : {Case{false, false, true}, Case{true, false, true}, Case{false, true, true}, Case{true, true, true},
                 Case{true, false, false}, Case{false, true, false}})
  {
    SCOPED_TRACE(testing::Message() << "collect " << c.collectAgain << " resurrect " << c.resurrect << " next " << c.pendingNext);
    ScriptWorld world;
    VmSharedState *ss = world.get();
    SDClass *cls = SDClass::create(ss, nullptr, nullptr);
    ss->registry.value.table->newSlot(make_string(ss, "cls"), make_object(SDTYPE_CLASS, cls));
    SDTable *live = new_table(ss); // a reachable neighbour on the chain
    ss->registry.value.table->newSlot(make_string(ss, "live"), make_table_value(live));

    RescueContext ctx;
    ctx.ss = ss;
    ctx.collectAgain = c.collectAgain;
    ctx.resurrect = c.resurrect;
    // The chain lists the newest first: the instance, then these two.
    SDTable *inner = c.pendingNext ? new_table(ss) : nullptr;
    SDTable *pending = new_table(ss);
    if (!inner)
      inner = new_table(ss);
    pending->newSlot(make_integer(1), make_table_value(inner));
    ctx.weak.assign(make_object(SDTYPE_WEAKREF, pending->getWeakRef(ss->heap, SDTYPE_TABLE, 0)));
    SDInstance *inst = SDInstance::create(cls, nullptr);
    inst->userPointer = &ctx;
    inst->releaseHook = rescue_through_weak;

    EXPECT_EQ(ss->collectGarbage(nullptr), 3);
    EXPECT_EQ(ctx.innerCount, c.collectAgain ? 0 : -1);
    EXPECT_EQ(ctx.resurrected, c.resurrect ? 0 : -1);
    tagSDObject kept;
    ASSERT_TRUE(ss->registry.value.table->get(make_string(ss, "rescued"), kept));
    ASSERT_EQ(kept.table, pending);
    EXPECT_EQ(pending->refCount, 1u);  // the registry's reference alone
    EXPECT_EQ(pending->usedCount, 0u); // finalized with the rest
    EXPECT_EQ(live->refCount, 1u);
    EXPECT_EQ(ss->collectGarbage(nullptr), 0);
    // Dropped from the registry, it dies by its count and leaves the chain cleanly.
    ss->registry.value.table->remove(make_string(ss, "rescued"));
    EXPECT_TRUE(is_null(read_through_weak(ctx.weak.value)));
    EXPECT_EQ(ss->collectGarbage(nullptr), 0);
    ctx.weak.reset();
  }
}
