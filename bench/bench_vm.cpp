// The script VM's containers and heap against outside implementations, on the same
// work in one run: SDTable against std::unordered_map and absl::flat_hash_map
// (integer and interned string keys), string interning against
// std::unordered_set<std::string>, VM-heap churn of 8-160-byte blocks against the
// engine default heap, and the cycle collector against Python's gc.collect() on the
// same object shapes. Sides alternate within each round; each result is checked
// equal across sides; the median ratio of five rounds is printed beside its goal.
#include "bench/benchRatio.h"
#include "prog/engine/memory/memAlloc.h"
#include "script/vm/scriptWorld.h"
#include "script/vm/sdTable.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace
{
// An odd count, so median() returns a value that was really measured: index 2 of the five sorted
// ratios.
constexpr int ROUNDS = 5;
constexpr int64_t KEYS = 1000000;
constexpr int64_t CHURN_STEPS = 20000000;
// Each block lives for 256 steps before its slot comes round again, so both heaps always serve a
// small, constantly recycled set.
constexpr size_t CHURN_LIVE = 256;
constexpr int64_t CYCLES = 500000;
constexpr int64_t REACHABLE = 1000000;

// The std::function is called once per measurement, so its cost does not scale with the work.
// Containers local to the work are destroyed before it returns, which puts their teardown inside
// the measured time.
double seconds_of(const std::function<int64_t()> &work, int64_t &result)
{
  auto start = std::chrono::steady_clock::now();
  result = work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so the sort leaves the caller's order alone. The list must not be empty; with an
// even count the upper of the two middle values is returned.
double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs ours and theirs alternately; both must give the same result.
double compare(const char *what, const std::function<int64_t()> &ours, const std::function<int64_t()> &theirs)
{
  std::vector<double> ratios;
  for (int round = 0; round < ROUNDS; round++)
  {
    int64_t a = 0, b = 0;
    double ta, tb;
    // The order changes by round so that neither side always gets the caches and heap the other
    // left behind. With five rounds ours goes first in rounds 0, 2 and 4.
    if (round % 2 == 0)
    {
      ta = seconds_of(ours, a);
      tb = seconds_of(theirs, b);
    }
    else
    {
      tb = seconds_of(theirs, b);
      ta = seconds_of(ours, a);
    }
    // The results double as proof that both sides did the same work, so a difference ends the
    // whole program instead of giving a ratio that means nothing.
    if (a != b)
    {
      fprintf(stderr, "%s: results differ (%lld against %lld)\n", what, (long long)a, (long long)b);
      exit(1);
    }
    ratios.push_back(ta / tb);
  }
  return median(ratios);
}

// Lower case letters and digits, every other run of characters one "_".
std::string slug(const char *text)
{
  std::string out;
  // A separator is added only after a character that is not one, so "std::unordered_set<string>"
  // gives "std_unordered_set_string_" here: the second colon adds nothing. Leading separators are
  // dropped because out is still empty.
  for (const char *c = text; *c; c++)
    if (isalnum((unsigned char)*c))
      out += char(tolower((unsigned char)*c));
    else if (!out.empty() && out.back() != '_')
      out += '_';
  while (!out.empty() && out.back() == '_')
    out.pop_back();
  return out;
}

// The line of the table and the RATIO line ("<what>/vs_<against>"); goal is "<= x" or
// "(none)", which is shown without a goal.
void report(const char *what, const char *against, double ratio, const char *goal)
{
  printf("  %-34s vs %-28s %6.3f   goal: %s\n", what, against, ratio, goal);
  // The slugs form the key of the recorded result, for example
  // "sdtable_integer_keys/vs_absl_flat_hash_map", so rewording a title in a report() call also
  // renames its record.
  const std::string name = slug(what) + "/vs_" + slug(against);
  // atof skips the blank after the sign, so "<= 1.5" is recorded as 1.5.
  if (strncmp(goal, "<=", 2) == 0)
    benchratio::record(name, ratio, benchratio::AT_MOST, atof(goal + 2));
  else
    benchratio::record(name, ratio, benchratio::NO_GOAL, 0);
}

// Interned strings hash by the value stored in them, on every side: the same work.
struct StoredStringHash
{
  // Only the hash is supplied; equality stays the comparison of pointers, which is enough because
  // equal interned texts share one SDString.
  size_t operator()(const SDString *s) const { return size_t(s->hash); }
};
using StdStringMap = std::unordered_map<const SDString *, int64_t, StoredStringHash>;
using AbslStringMap = absl::flat_hash_map<const SDString *, int64_t, StoredStringHash>;

std::vector<int64_t> shuffled_keys()
{
  std::vector<int64_t> keys(KEYS);
  // The start value is fixed, so every run gets the same keys. It must not be zero, since the
  // shifts and xors below would then produce nothing but zeros.
  uint64_t s = 88172645463325252ull;
  for (int64_t i = 0; i < KEYS; i++)
  {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // Dropping the low 20 bits leaves 44, so the keys are never negative and lie sparsely below
    // 2^44 instead of forming a dense range.
    keys[size_t(i)] = int64_t(s >> 20);
  }
  return keys;
}

// Inserts every key, looks every key up twice, removes every key; answers a checksum.
template <typename Map, typename Key> int64_t map_work(const std::vector<Key> &keys)
{
  Map m;
  // Adding up the found values keeps the lookups from being optimised away and makes errors
  // visible. With three distinct keys the two passes give 2 * (0 + 1 + 2) = 6; a missed key adds
  // -1 instead of its value, and an entry left after the erasures raises the final sum through
  // size().
  int64_t sum = 0;
  for (size_t i = 0; i < keys.size(); i++)
    m[keys[i]] = int64_t(i);
  for (int pass = 0; pass < 2; pass++)
    for (const Key &k : keys)
    {
      auto it = m.find(k);
      sum += it == m.end() ? -1 : it->second;
    }
  for (const Key &k : keys)
    m.erase(k);
  return sum + int64_t(m.size());
}

int64_t table_work(VmSharedState *ss, const std::vector<tagSDObject> &keys)
{
  SDTable *t = SDTable::create(ss, 0);
  // Keeps the table referenced for the whole function and lets go of it on return, so freeing it
  // is timed just like the destruction of the map in map_work().
  ValueRef hold(make_table_value(t));
  int64_t sum = 0;
  for (size_t i = 0; i < keys.size(); i++)
    t->newSlot(keys[i], make_integer(int64_t(i)));
  tagSDObject v;
  // Must mirror map_work() step for step, including the -1 for a miss, or compare() sees different
  // sums. Reading v.integer without a type check is fine because only integers were stored.
  for (int pass = 0; pass < 2; pass++)
    for (const tagSDObject &k : keys)
      sum += t->get(k, v) ? v.integer : -1;
  for (const tagSDObject &k : keys)
    t->remove(k);
  return sum + int64_t(t->usedCount);
}

// Lookups alone, on a filled container.
template <typename Map, typename Key> int64_t map_lookups(const Map &m, const std::vector<Key> &keys)
{
  // The container is filled by the caller before the clock starts, so growth and insertion stay
  // out of this ratio. table_lookups() has to make the same number of passes.
  int64_t sum = 0;
  for (int pass = 0; pass < 4; pass++)
    for (const Key &k : keys)
    {
      auto it = m.find(k);
      sum += it == m.end() ? -1 : it->second;
    }
  return sum;
}

int64_t table_lookups(const SDTable *t, const std::vector<tagSDObject> &keys)
{
  int64_t sum = 0;
  tagSDObject v;
  for (int pass = 0; pass < 4; pass++)
    for (const tagSDObject &k : keys)
      sum += t->get(k, v) ? v.integer : -1;
  return sum;
}

void bench_tables(VmSharedState *ss)
{
  std::vector<int64_t> ints = shuffled_keys();
  std::vector<tagSDObject> intKeys;
  for (int64_t k : ints)
    intKeys.push_back(make_integer(k));

  std::vector<const SDString *> strs;
  std::vector<tagSDObject> strKeys;
  for (int64_t i = 0; i < KEYS; i++)
  {
    std::string text = "key_" + std::to_string(ints[size_t(i)]);
    tagSDObject s = make_string(ss, text.c_str(), int64_t(text.size()));
    // This reference keeps the string alive until the release loop at the end of the function. The
    // bare pointers in strs, which the outside maps use as keys, rely on it.
    add_ref(s);
    strKeys.push_back(s);
    strs.push_back(s.string);
  }

  printf("Tables, 10^6 keys: insert + 2 lookups + remove (time ratio, lower is better)\n");
  report("SDTable integer keys", "std::unordered_map",
         compare(
             "int table", [&] { return table_work(ss, intKeys); },
             [&] { return map_work<std::unordered_map<int64_t, int64_t>>(ints); }),
         "(none)");
  report("SDTable integer keys", "absl::flat_hash_map",
         compare(
             "int table", [&] { return table_work(ss, intKeys); },
             [&] { return map_work<absl::flat_hash_map<int64_t, int64_t>>(ints); }),
         "<= 1.5");
  report("SDTable interned string keys", "std::unordered_map",
         compare(
             "str table", [&] { return table_work(ss, strKeys); }, [&] { return map_work<StdStringMap>(strs); }),
         "(none)");
  report("SDTable interned string keys", "absl::flat_hash_map",
         compare(
             "str table", [&] { return table_work(ss, strKeys); }, [&] { return map_work<AbslStringMap>(strs); }),
         "<= 1.5");

  printf("Tables, 10^6 keys: 4 lookup passes on a filled container\n");
  {
    // The tables and maps live in this block so that they are gone before the key strings are
    // released. hi and hs keep the two script tables referenced through all the lookup rounds.
    SDTable *ti = SDTable::create(ss, 0);
    ValueRef hi(make_table_value(ti));
    SDTable *ts = SDTable::create(ss, 0);
    ValueRef hs(make_table_value(ts));
    std::unordered_map<int64_t, int64_t> mi;
    StdStringMap ms;
    absl::flat_hash_map<int64_t, int64_t> ai;
    // All five containers get the same value i for key number i; the equal checksums in the
    // comparisons below depend on that.
    for (size_t i = 0; i < ints.size(); i++)
    {
      ti->newSlot(intKeys[i], make_integer(int64_t(i)));
      ts->newSlot(strKeys[i], make_integer(int64_t(i)));
      mi[ints[i]] = int64_t(i);
      ms[strs[i]] = int64_t(i);
      ai[ints[i]] = int64_t(i);
    }
    report("SDTable lookups, integer keys", "std::unordered_map",
           compare(
               "int lookups", [&] { return table_lookups(ti, intKeys); }, [&] { return map_lookups(mi, ints); }),
           "<= 1.0");
    report("SDTable lookups, string keys", "std::unordered_map",
           compare(
               "str lookups", [&] { return table_lookups(ts, strKeys); }, [&] { return map_lookups(ms, strs); }),
           "<= 1.0");
    report("SDTable lookups, integer keys", "absl::flat_hash_map",
           compare(
               "int lookups", [&] { return table_lookups(ti, intKeys); }, [&] { return map_lookups(ai, ints); }),
           "(none)");
  }
  // Pairs with the add_ref() made for each key; after this loop the pointers in strs must not be
  // used.
  for (tagSDObject &k : strKeys)
    release_value(k);
}

void bench_interning()
{
  std::vector<std::string> texts;
  // The multiplier spreads the numbers, and different i still give different texts, so exactly
  // KEYS distinct strings are expected on both sides.
  for (int64_t i = 0; i < KEYS; i++)
    texts.push_back("interned text number " + std::to_string(i * 7919));
  printf("Interning 10^6 distinct strings (twice each)\n");
  double r = compare(
      "interning",
      [&]
      {
        // A new world per call makes every round start without the benchmark's strings, as the new
        // set does on the other side. It is declared before held, so the held references are
        // dropped while the world still exists.
        ScriptWorld world;
        std::vector<ValueRef> held;
        held.reserve(texts.size());
        // The references keep all strings of the first pass alive, so the second pass measures
        // finding an existing string, not creating it again.
        for (const std::string &t : texts)
          held.emplace_back(make_string(world.get(), t.data(), int64_t(t.size())));
        for (const std::string &t : texts)
          SDString::create(world.get(), t.data(), int64_t(t.size()));
        // The world has strings of its own; they are subtracted so that the answer can be compared
        // with set.size().
        return int64_t(world->strings.stringCount) - int64_t(world->systemStrings.count + world->metamethodNames.count + 1);
      },
      [&]
      {
        std::unordered_set<std::string> set;
        for (const std::string &t : texts)
          set.insert(t);
        for (const std::string &t : texts)
          set.insert(t);
        return int64_t(set.size());
      });
  report("SDString::create", "std::unordered_set<string>", r, "(none)");
}

void bench_heap_churn()
{
  std::vector<uint32_t> sizes(4096);
  uint32_t s = 12345;
  // The remainder lies in 0 to 152, which gives sizes from 8 to 160. They are drawn before timing
  // starts, so the generator costs neither side anything and both see the same sequence.
  for (uint32_t &n : sizes)
    n = 8 + (s = s * 1664525u + 1013904223u) % 153;
  printf("Heap churn of 8-160-byte blocks (%lld alloc+free)\n", (long long)CHURN_STEPS);
  // One VM heap serves all rounds, so later rounds meet a heap that has already been used, just as
  // the engine's default heap has.
  VmHeap *heap = nullptr;
  svm_heap_create(heap);
  double r = compare(
      "churn",
      [&]
      {
        std::vector<std::pair<void *, uint32_t>> live(CHURN_LIVE, {nullptr, 0});
        int64_t sum = 0;
        for (int64_t i = 0; i < CHURN_STEPS; i++)
        {
          // The slots form a ring: step 256 returns to slot 0 and frees the block from step 0.
          // During the first 256 steps the slot still holds {nullptr, 0}, and that pair is handed
          // to the free call as it is.
          auto &slot = live[size_t(i) % CHURN_LIVE];
          svm_heap_free(heap, slot.first, slot.second);
          uint32_t n = sizes[size_t(i) % sizes.size()];
          char *p = static_cast<char *>(svm_heap_alloc(heap, n));
          // Touches the block, so that its memory is really used and not just handed out.
          p[0] = 1;
          sum += n;
          // The size is stored beside the pointer because svm_heap_free() takes it back; the
          // engine heap below needs the pointer alone.
          slot = {p, n};
        }
        // Returns the last 256 blocks, so a round leaves none of its blocks in the heap that the
        // next round uses.
        for (auto &slot : live)
          svm_heap_free(heap, slot.first, slot.second);
        return sum;
      },
      [&]
      {
        IMemAlloc *engine = default_heap();
        std::vector<void *> live(CHURN_LIVE, nullptr);
        int64_t sum = 0;
        for (int64_t i = 0; i < CHURN_STEPS; i++)
        {
          void *&slot = live[size_t(i) % CHURN_LIVE];
          if (slot)
            engine->free(slot);
          uint32_t n = sizes[size_t(i) % sizes.size()];
          char *p = static_cast<char *>(engine->alloc(n));
          p[0] = 1;
          sum += n;
          slot = p;
        }
        for (void *p : live)
          if (p)
            engine->free(p);
        return sum;
      });
  svm_heap_destroy(heap);
  report("VM heap", "engine default heap", r, "< 1.0");
}

// Python builds the same shapes and times one gc.collect(); it prints seconds and count.
const char PYTHON_GC[] = R"(
import gc, sys, time
gc.disable()
cycles, reachable = int(sys.argv[1]), int(sys.argv[2])
keep = [dict() for _ in range(reachable)]
for _ in range(cycles):
    a = {}; b = {}
    a["other"] = b; b["other"] = a
del a, b
start = time.perf_counter()
n = gc.collect()
print("%.6f %d" % (time.perf_counter() - start, n))
)";

// The time comes from the script's own clock around gc.collect(), so starting the interpreter and
// building the objects are not in it. Automatic collection is disabled there, which leaves all the
// unreachable pairs for that one call.
bool python_gc(double &seconds, int64_t &collected)
{
  std::string path = "/tmp/orvan_bench_vm_gc.py";
  FILE *f = fopen(path.c_str(), "w");
  if (!f)
    return false;
  fputs(PYTHON_GC, f);
  fclose(f);
  std::string cmd = "/usr/bin/python3 " + path + " " + std::to_string(CYCLES) + " " + std::to_string(REACHABLE);
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return false;
  long long n = 0;
  // popen() starts a shell, so it can succeed even where python3 cannot run. Reading both numbers
  // is therefore the actual test of success.
  bool ok = fscanf(p, "%lf %lld", &seconds, &n) == 2;
  pclose(p);
  remove(path.c_str());
  collected = n;
  return ok;
}

double vm_gc(int64_t &collected)
{
  ScriptWorld world;
  VmSharedState *ss = world.get();
  SDTable *root = SDTable::create(ss, REACHABLE);
  // The registry's reference makes root, and through it the million small tables, reachable; the
  // collector has to visit them without freeing them.
  ss->registry.value.table->newSlot(make_string(ss, "keep"), make_table_value(root));
  for (int64_t i = 0; i < REACHABLE; i++)
    root->newSlot(make_integer(i), make_table_value(SDTable::create(ss, 0)));
  for (int64_t i = 0; i < CYCLES; i++)
  {
    SDTable *a = SDTable::create(ss, 0);
    // Holds a while b is created and linked. When ha goes out of scope at the end of the pass, the
    // two tables are referenced only by each other, which reference counting alone cannot free.
    ValueRef ha(make_table_value(a));
    SDTable *b = SDTable::create(ss, 0);
    a->newSlot(make_string(ss, "other"), make_table_value(b));
    b->newSlot(make_string(ss, "other"), make_table_value(a));
  }
  // Building the tables is left out of the time. The world's destruction is too, since the return
  // value is computed before the locals are destroyed.
  auto start = std::chrono::steady_clock::now();
  collected = ss->collectGarbage(nullptr);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void bench_collector()
{
  printf("Cycle collection: 5x10^5 two-table cycles beside 10^6 reachable tables\n");
  std::vector<double> ratios;
  for (int round = 0; round < ROUNDS; round++)
  {
    double py = 0, ours = 0;
    int64_t pyCount = 0, ourCount = 0;
    bool ok;
    if (round % 2 == 0)
    {
      ours = vm_gc(ourCount);
      ok = python_gc(py, pyCount);
    }
    else
    {
      ok = python_gc(py, pyCount);
      ours = vm_gc(ourCount);
    }
    // Without a working python3 the comparison is dropped and nothing is recorded for it; the
    // results printed before it stand.
    if (!ok)
    {
      printf("  python3 gc run failed; no ratio\n");
      return;
    }
    // Python counts the two dicts of each cycle, as the collector counts the two tables.
    if (ourCount != 2 * CYCLES || pyCount != 2 * CYCLES)
    {
      fprintf(stderr, "collector: counts differ (%lld ours, %lld python)\n", (long long)ourCount, (long long)pyCount);
      exit(1);
    }
    ratios.push_back(ours / py);
  }
  report("collectGarbage", "python3 gc.collect()", median(ratios), "<= 1.0");
}
} // namespace

int main()
{
  {
    // The inner block destroys this world before the next benchmarks run; those create their own
    // worlds or heaps.
    ScriptWorld world;
    bench_tables(world.get());
  }
  bench_interning();
  bench_heap_churn();
  bench_collector();
  return 0;
}
