/*
 * Exercises the sorted name tables and the bare array searches through their public calls. A test
 * fills a table or array, then compares the stored order, read by names_in_order, or the answers
 * to lookups with values worked out by hand; the last test takes its expected order from a Python
 * script instead. CountingHeap is handed to a table as its allocator to show that what the table
 * takes it also gives back. Each test builds its own data, so none depends on another having run.
 */
#include "prog/engine/coreUtil/sortedStrTable.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "prog/engine/memory/memAlloc.h"
#include "testing/testUtil.h"

namespace
{
// Reads the stored array itself rather than asking the table, so a misplaced entry shows even when
// a lookup would still find its name.
std::vector<std::string> names_in_order(const SortedStrIdTable &t)
{
  std::vector<std::string> out;
  for (uint32_t i = 0; i < t.count(); ++i)
    out.push_back(t.entries()[i].name);
  return out;
}

using testutil::to_hex;

// Takes two digits at a time, so "41e9" gives the bytes 0x41 and 0xe9; a lone last digit is
// ignored.
std::string from_hex(const std::string &h)
{
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Changes ASCII letters only, so "a_Z" becomes "A_z" while bytes from 0x80 up stay as they are.
// The result must still match the original in a case-insensitive table.
std::string swap_case(std::string s)
{
  for (char &c : s)
  {
    if (c >= 'a' && c <= 'z')
      c = char(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  }
  return s;
}

// Counts live blocks so a test can see that names land in the table's own allocator.
class CountingHeap final : public IMemAlloc
{
public:
  // Goes up with an allocation and down when a non-null pointer is freed, so zero after a table is
  // destroyed means that it returned all its blocks.
  int live = 0;
  void destroy() override {}
  bool isExhausted() override { return false; }
  size_t getSize(void *p) override { return default_heap()->getSize(p); }
  void *alloc(size_t sz) override
  {
    ++live;
    return default_heap()->alloc(sz);
  }
  // Goes through alloc so that the block is counted exactly once.
  void *tryAlloc(size_t sz) override { return alloc(sz); }
  void *allocAligned(size_t sz, size_t alignment) override
  {
    ++live;
    return default_heap()->allocAligned(sz, alignment);
  }
  bool resizeInplace(void *p, size_t sz) override { return default_heap()->resizeInplace(p, sz); }
  void *realloc(void *p, size_t sz) override
  {
    // Resizing an existing block leaves the number of live blocks alone; only a null pointer makes
    // realloc a new allocation.
    if (!p)
      ++live;
    return default_heap()->realloc(p, sz);
  }
  void free(void *p) override
  {
    if (p)
      --live;
    default_heap()->free(p);
  }
  void freeAligned(void *p) override { free(p); }
};

TEST(SortedStrTable, CaseInsensitiveOrderFoldsToUpper)
{
  SortedStrIdTable t(nullptr, true);
  int v = 0;
  for (const char *n : {"b", "A", "_", "a_"})
    t.addName(n, v++);
  // Folding to upper case puts '_' (0x5f) after 'Z' (0x5a), so "_" comes last. Folding to lower
  // case would put it before 'a' (0x61) and break this order.
  EXPECT_EQ(names_in_order(t), (std::vector<std::string>{"A", "a_", "b", "_"}));
  EXPECT_EQ(t.getValue("B"), 0);
  EXPECT_EQ(t.getValue("A_"), 3);
  EXPECT_EQ(t.getIndex("a"), 0);
}

TEST(SortedStrTable, CaseSensitiveOrderIsByteOrder)
{
  SortedStrIdTable t;
  int v = 0;
  for (const char *n : {"b", "A", "_", "\xc3\xa9"})
    t.addName(n, v++);
  // Bytes compare as unsigned: 0x41, 0x5f, 0x62, 0xc3. A signed comparison would move the name
  // starting with 0xc3 to the front.
  EXPECT_EQ(names_in_order(t), (std::vector<std::string>{"A", "_", "b", "\xc3\xa9"}));
  EXPECT_EQ(t.getValue("B"), -1);
  EXPECT_EQ(t.getValue("b"), 0);
}

TEST(SortedStrTable, AbsentValuesPerKind)
{
  SortedStrIdTable ids;
  SortedStrIntTable ints;
  SortedStrPtrTable ptrs;
  SortedStrStrTable strs;
  // An absent value can also be stored, so getValue alone cannot tell a stored 0 in the int table
  // from a missing name; getIndex can, as it gives -1 only for a missing name.
  EXPECT_EQ(ids.getValue("x"), -1);
  EXPECT_EQ(ints.getValue("x"), 0);
  EXPECT_EQ(ptrs.getValue("x"), nullptr);
  EXPECT_EQ(strs.getValue("x"), nullptr);
  EXPECT_EQ(ids.getIndex("x"), -1);
  // A null name counts as not found, and the adding calls refuse it instead of storing an entry
  // without a name.
  EXPECT_EQ(ids.getValue(nullptr), -1);
  EXPECT_EQ(ids.addName(nullptr, 3), -1);
  EXPECT_FALSE(ids.setValue(nullptr, 3));
  EXPECT_FALSE(ids.removeName(nullptr));
  EXPECT_EQ(strs.getOrAdd(nullptr, "d"), nullptr);
  EXPECT_EQ(ids.count(), 0u);
}

TEST(SortedStrTable, CapacityGrowth)
{
  SortedStrIdTable ids;
  SortedStrIntTable ints;
  SortedStrPtrTable ptrs;
  int marker = 0;
  std::vector<uint32_t> capacities;
  // Alternate ends and middle so both the realloc and the new-array paths grow.
  for (const char *n : {"m", "a", "z", "c", "x", "b", "y", "d", "w"})
  {
    ids.addName(n, 1);
    ints.addName(n, 1);
    ptrs.addName(n, &marker);
    capacities.push_back(ids.capacity());
    // The fifth entry fills the array exactly, which checks that the int and pointer tables grow
    // like the id table.
    if (ids.count() == 5)
    {
      EXPECT_EQ(ints.capacity(), 5u);
      EXPECT_EQ(ptrs.capacity(), 5u);
    }
  }
  // A full array grows by half, rounded up: 3 becomes 5, 5 becomes 8 and 8 becomes 12. The
  // capacity stays put while there is still room.
  EXPECT_EQ(capacities, (std::vector<uint32_t>{1, 2, 3, 5, 5, 8, 8, 8, 12}));
  EXPECT_EQ(names_in_order(ids), (std::vector<std::string>{"a", "b", "c", "d", "m", "w", "x", "y", "z"}));

  SortedStrStrTable strs;
  strs.setValue("k", "v");
  EXPECT_EQ(strs.capacity(), 32u);
  // Together with "k" this makes 33 entries, one more than the first step of 32 holds, so a second
  // step is taken.
  for (int i = 0; i < 32; ++i)
    strs.setValue(("n" + std::to_string(i)).c_str(), "v");
  EXPECT_EQ(strs.capacity(), 64u);

  SortedStrIdTable r;
  // Even a request for no extra entries leaves an empty table with room for one.
  r.reserve(0);
  EXPECT_EQ(r.capacity(), 1u);
  r.reserve(300);
  EXPECT_EQ(r.capacity(), 300u);
  r.addName("q", 1);
  // The argument counts entries beyond those in use: 1 + 10 fits in 300, so nothing changes and
  // the array does not shrink.
  r.reserve(10);
  EXPECT_EQ(r.capacity(), 300u);
}

// Every table size around the linear/bisection switch: present names are found, and
// names below the first, above the last and between entries are not.
TEST(SortedStrTable, SearchFindsPresentAndOnlyPresent)
{
  for (int n = 0; n <= 12; ++n)
  {
    SortedStrIdTable t;
    // Only odd numbers are stored, which leaves an even number free in each gap. Two digits keep
    // the byte order equal to the numeric order.
    for (int i = 0; i < n; ++i)
    {
      char name[16];
      snprintf(name, sizeof(name), "k%02d", 2 * i + 1);
      t.addName(name, i);
    }
    for (int k = 0; k <= 2 * n + 1; ++k)
    {
      char name[16];
      snprintf(name, sizeof(name), "k%02d", k);
      // With n = 3 the table holds k01, k03 and k05 with values 0, 1 and 2. The probes run from
      // k00 to k07, so k07 is odd but past the end and must give -1.
      EXPECT_EQ(t.getValue(name), k % 2 && k < 2 * n ? (k - 1) / 2 : -1) << "size " << n << " name " << name;
    }
  }
}

TEST(SortedStrTable, RemoveAndSet)
{
  SortedStrIdTable t;
  // The value 7 goes to every second name, so removing it later has to close three separate gaps.
  for (const char *n : {"a", "b", "c", "d", "e", "f"})
    t.addName(n, n[0] == 'b' || n[0] == 'd' || n[0] == 'f' ? 7 : 1);
  EXPECT_FALSE(t.setValue("a", 9));
  EXPECT_EQ(t.count(), 6u);
  EXPECT_EQ(t.getValue("a"), 9);
  EXPECT_TRUE(t.setValue("g", 2));
  // Several names hold 7; the one that comes first in sorted order is returned.
  EXPECT_EQ(t.getNameOfValue(7), std::string("b"));
  EXPECT_EQ(t.getNameOfValue(42), nullptr);
  EXPECT_TRUE(t.removeValue(7));
  EXPECT_EQ(names_in_order(t), (std::vector<std::string>{"a", "c", "e", "g"}));
  EXPECT_FALSE(t.removeValue(7));
  EXPECT_TRUE(t.removeName("c"));
  EXPECT_FALSE(t.removeName("c"));
  EXPECT_EQ(names_in_order(t), (std::vector<std::string>{"a", "e", "g"}));
  EXPECT_EQ(t.addName("e", 5), 1); // present: the stored value wins
  const char *stored = nullptr;
  EXPECT_EQ(t.getOrAddWithName("h", 4, &stored), 4);
  EXPECT_STREQ(stored, "h");
  EXPECT_EQ(t.getOrAddWithName("h", 8, &stored), 4);
  // The name handed back is the table's own copy, not the caller's pointer, so it matches the
  // entry's pointer exactly.
  EXPECT_EQ(stored, t.entries()[t.getIndex("h")].name);
  // Keeping the memory drops the entries but not the array; the plain clear below releases the
  // array too.
  t.clear(true);
  EXPECT_EQ(t.count(), 0u);
  EXPECT_GT(t.capacity(), 0u);
  t.clear();
  EXPECT_EQ(t.capacity(), 0u);
  EXPECT_EQ(t.entries(), nullptr);
}

TEST(SortedStrTable, AbsentValueEntryIsFilledNotDuplicated)
{
  SortedStrIdTable ids;
  // An explicit -1 creates a real entry that looks absent by value. The first addName must fill
  // that entry, and the later four must return the 5 it stored.
  ids.setValue("x", -1);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(ids.addName("x", 5), 5);
  EXPECT_EQ(ids.count(), 1u);
  EXPECT_EQ(ids.getValue("x"), 5);

  SortedStrStrTable strs;
  strs.setValue("x", nullptr);
  // The null text is replaced by a copy of the first default; the second call finds that text and
  // ignores its own default.
  EXPECT_STREQ(strs.getOrAdd("x", "dflt"), "dflt");
  EXPECT_STREQ(strs.getOrAdd("x", "other"), "dflt");
  strs.setValue("y", nullptr);
  EXPECT_STREQ(strs.addName("y", "yv"), "yv");
  EXPECT_EQ(strs.count(), 2u);
}

TEST(SortedStrTable, StringTableOwnsCopies)
{
  // Declared outside the inner block so that it outlives the table, whose destructor still frees
  // through it.
  CountingHeap heap;
  {
    SortedStrStrTable t(&heap, false);
    char text[] = "value";
    t.setValue("k", text);
    text[0] = 'X';
    EXPECT_STREQ(t.getValue("k"), "value");
    EXPECT_NE(t.getValue("k"), text);
    // False means that an existing entry was overwritten, not that the call failed.
    EXPECT_FALSE(t.setValue("k", "new"));
    EXPECT_STREQ(t.getValue("k"), "new");
    EXPECT_FALSE(t.setValue("k", nullptr));
    EXPECT_EQ(t.getValue("k"), nullptr);
    EXPECT_STREQ(t.getOrAdd("d", nullptr), nullptr);
    const char *stored = t.getOrAdd("e", "ev");
    // Texts are matched by pointer, so the removal needs the stored pointer itself; an equal text
    // elsewhere would not match.
    EXPECT_TRUE(t.removeValue(const_cast<char *>(stored)));
    EXPECT_EQ(t.getIndex("e"), -1);
    t.setValue("z", "zz");
    EXPECT_GT(heap.live, 0);
  }
  EXPECT_EQ(heap.live, 0);
}

TEST(SortedStrTable, CopiesKeepLookupsWorking)
{
  SortedStrIdTable nocase(nullptr, true);
  // No two names are equal ignoring case, so all nine survive a move into a case-insensitive
  // table. The mix of cases and '_' makes the two orders differ.
  const std::vector<std::string> names = {"b", "A", "_", "a_", "Zeta", "yy", "Mid", "c", "D"};
  for (size_t i = 0; i < names.size(); ++i)
    nocase.addName(names[i].c_str(), int(i));

  SortedStrIdTable copy(nocase);
  EXPECT_TRUE(copy.caseInsensitive());
  SortedStrIdTable caseSensitive;
  caseSensitive.addName("old", 1);
  // The target keeps its own case mode, so the entries must be sorted again: "a_" comes second
  // ignoring case but after "Zeta" and "_" in byte order. Bisection over the old order could miss
  // names.
  caseSensitive = nocase;
  EXPECT_FALSE(caseSensitive.caseInsensitive());
  for (size_t i = 0; i < names.size(); ++i)
  {
    EXPECT_EQ(copy.getValue(names[i].c_str()), int(i)) << names[i];
    EXPECT_EQ(copy.getValue(swap_case(names[i]).c_str()), int(i)) << names[i];
    EXPECT_EQ(caseSensitive.getValue(names[i].c_str()), int(i)) << names[i];
  }
  EXPECT_EQ(caseSensitive.getValue("old"), -1);
  EXPECT_EQ(caseSensitive.getValue("ZETA"), -1);

  SortedStrIdTable backToNocase(nullptr, true);
  backToNocase = caseSensitive;
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(backToNocase.getValue(swap_case(names[i]).c_str()), int(i)) << names[i];

  SortedStrIdTable &alias = backToNocase;
  // Assigning a table to itself must not clear the entries it is about to copy.
  backToNocase = alias;
  EXPECT_EQ(backToNocase.count(), names.size());

  SortedStrStrTable strs;
  strs.setValue("k", "v");
  SortedStrStrTable strCopy(strs);
  EXPECT_STREQ(strCopy.getValue("k"), "v");
  EXPECT_NE(strCopy.getValue("k"), strs.getValue("k"));
}

TEST(SortedStrTable, BareSearches)
{
  std::vector<std::string> names = {"delta", "Alpha", "charlie", "Bravo", "echo", "_under"};
  std::vector<SortedNameIdEntry> ids;
  std::vector<SortedNamePtrEntry> ptrs;
  for (size_t i = 0; i < names.size(); ++i)
  {
    // The entries borrow the characters of the strings, so names must not change while the arrays
    // are in use. The value records the original position, which survives sorting.
    ids.push_back({names[i].data(), int(i)});
    ptrs.push_back({names[i].data(), &names[i]});
  }
  // Each array is sorted with the comparison that its search relies on: byte order for the plain
  // search, str_icmp for the nocase one.
  qsort(ids.data(), ids.size(), sizeof(ids[0]), sorted_name_entry_cmp);
  qsort(ptrs.data(), ptrs.size(), sizeof(ptrs[0]), sorted_name_entry_icmp);
  for (size_t i = 0; i < names.size(); ++i)
  {
    const auto *e = sorted_name_id_find(ids.data(), uint32_t(ids.size()), names[i].c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value, int(i));
    EXPECT_EQ(sorted_name_int_find(ids.data(), uint32_t(ids.size()), names[i].c_str()), e);
    const auto *p = sorted_name_ptr_find_nocase(ptrs.data(), uint32_t(ptrs.size()), swap_case(names[i]).c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->value, &names[i]);
  }
  EXPECT_EQ(sorted_name_id_find(ids.data(), uint32_t(ids.size()), "ALPHA"), nullptr);
  EXPECT_EQ(sorted_name_ptr_find(ptrs.data(), uint32_t(ptrs.size()), "zulu"), nullptr);
  EXPECT_EQ(sorted_name_id_find(nullptr, 0, "a"), nullptr);
  // A null array gives null even with a count above zero.
  EXPECT_EQ(sorted_name_id_find_nocase(nullptr, 3, "a"), nullptr);

  // The byte order has "_under" before "charlie", while str_icmp puts it last, so a nocase search
  // needs its own sorted copy.
  std::vector<SortedNameIdEntry> nocaseIds = ids;
  qsort(nocaseIds.data(), nocaseIds.size(), sizeof(ids[0]), sorted_name_entry_icmp);
  EXPECT_NE(sorted_name_int_find_nocase(nocaseIds.data(), uint32_t(nocaseIds.size()), "CHARLIE"), nullptr);
  EXPECT_NE(sorted_name_id_find_nocase(nocaseIds.data(), uint32_t(nocaseIds.size()), "_UNDER"), nullptr);
}

// Random names in both modes; Python gives the order (bytes, or bytes.upper for the
// case-insensitive table, which keeps the first of names equal ignoring case).
TEST(SortedStrTable, OrderMatchesPython)
{
  // A fixed seed gives the same names on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  std::vector<std::string> names;
  for (int i = 0; i < 600; ++i)
  {
    std::string s;
    const int len = 1 + int(rng() % 6);
    // The characters surround the letter ranges and include bytes from 0x7f up, where folding to
    // the wrong case or comparing signed bytes would change the order. Names are short, so repeats
    // are likely.
    for (int k = 0; k < len; ++k)
      s += char("aAbBcC_[`{~0\x7f\x80\xe9"[rng() % 15]);
    names.push_back(s);
  }
  std::string input;
  // Hex keeps one name per line and lets bytes that are not valid text pass through the pipe.
  for (const auto &s : names)
    input += to_hex(s) + "\n";
  const char *script = R"PY(
import sys
names = [bytes.fromhex(l) for l in sys.stdin.read().split('\n')[:-1]]
print(' '.join(n.hex() for n in sorted(set(names))))
firsts = {}
for n in names:
    firsts.setdefault(n.upper(), n)
print(' '.join(n.hex() for n in sorted(firsts.values(), key=bytes.upper)))
)PY";
  const testutil::ProcessResult r = testutil::run_python(script, {}, input);
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream lines(r.out);
  std::string line;
  std::vector<std::vector<std::string>> expected;
  // The first line holds the byte order and the second the case-insensitive order; the index into
  // expected below depends on this.
  while (std::getline(lines, line))
  {
    std::istringstream words(line);
    std::vector<std::string> order;
    for (std::string w; words >> w;)
      order.push_back(from_hex(w));
    expected.push_back(order);
  }
  ASSERT_EQ(expected.size(), 2u);

  for (bool nocase : {false, true})
  {
    SCOPED_TRACE(nocase ? "case-insensitive" : "case-sensitive");
    SortedStrIdTable t(nullptr, nocase);
    for (size_t i = 0; i < names.size(); ++i)
      t.addName(names[i].c_str(), int(i));
    EXPECT_EQ(names_in_order(t), expected[nocase ? 1 : 0]);
    for (const auto &n : names)
    {
      // In the case-insensitive table a name that lost to an earlier equal one is still found, at
      // the index of the one that was kept.
      const int idx = t.getIndex(n.c_str());
      ASSERT_GE(idx, 0) << n;
      if (nocase)
      {
        EXPECT_EQ(t.getIndex(swap_case(n).c_str()), idx);
      }
    }
  }
}
} // namespace
