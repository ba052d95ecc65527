// The default heap (system allocator plus usage counters) against plain glibc
// malloc/free on a mixed-size churn, with 1 and 8 threads. Prints each heap's
// time as a ratio to glibc's at the end of the run.
#include "prog/engine/memory/memAlloc.h"

#include "bench/benchRatio.h"

#include <benchmark/benchmark.h>

#include <map>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <utility>
#include <vector>

namespace
{
constexpr size_t LIVE_BLOCKS = 512; // per thread, replaced round robin
constexpr size_t SIZE_TABLE = 4096;
constexpr const char *BASELINE = "glibc_malloc";
constexpr int REPETITIONS = 5;
constexpr size_t WARM_UP_STEPS = 8 * LIVE_BLOCKS;

// Mostly small blocks, some medium, a few large: 80% 8..256, 15% 257..4096, 5% 4 KiB..64 KiB.
std::vector<size_t> make_sizes()
{
  std::vector<size_t> sizes(SIZE_TABLE);
  uint32_t state = 12345;
  auto next = [&state] { return state = state * 1664525u + 1013904223u; };
  for (size_t &s : sizes)
  {
    uint32_t pick = next() % 100;
    if (pick < 80)
      s = 8 + next() % 249;
    else if (pick < 95)
      s = 257 + next() % 3840;
    else
      s = 4096 + next() % 61441;
  }
  return sizes;
}
const std::vector<size_t> SIZES = make_sizes();

struct GlibcHeap
{
  static void *alloc(size_t sz) { return ::malloc(sz); }
  static void release(void *p) { ::free(p); }
};
struct DefaultHeap
{
  static void *alloc(size_t sz) { return default_heap()->alloc(sz); }
  static void release(void *p) { default_heap()->free(p); }
};
struct OperatorNew
{
  static void *alloc(size_t sz) { return ::operator new(sz); }
  static void release(void *p) { ::operator delete(p); }
};

template <typename Heap> void churn(benchmark::State &state)
{
  std::vector<void *> live(LIVE_BLOCKS, nullptr);
  size_t slot = 0, pick = size_t(state.thread_index()) * 977;
  auto step = [&]
  {
    Heap::release(live[slot]);
    size_t sz = SIZES[pick++ % SIZE_TABLE];
    char *p = (char *)Heap::alloc(sz);
    p[0] = p[sz - 1] = 1;
    live[slot] = p;
    slot = (slot + 1) % LIVE_BLOCKS;
  };
  // Untimed warm-up, so that no heap pays for growing the arena and first page touches.
  for (size_t i = 0; i < WARM_UP_STEPS; i++)
    step();
  for (auto _ : state)
    step();
  for (void *p : live)
    Heap::release(p);
  state.SetItemsProcessed(state.iterations());
}

// Console output as usual, plus the time per operation kept for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
  void ReportRuns(const std::vector<Run> &runs) override
  {
    // The fastest repetition stands for each heap: the least disturbed by other load.
    for (const Run &r : runs)
    {
      if (r.run_type != Run::RT_Iteration || r.error_occurred)
        continue;
      double t = r.real_accumulated_time / double(r.iterations);
      auto [it, fresh] = times.try_emplace({int(r.threads), r.run_name.function_name}, t);
      if (!fresh && t < it->second)
        it->second = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void printRatios() const
  {
    printf("\nTime per allocation+free relative to %s (lower is better):\n", BASELINE);
    for (const auto &[key, t] : times)
    {
      auto base = times.find({key.first, BASELINE});
      if (base == times.end() || key.second == BASELINE)
        continue;
      printf("  threads %d  %-14s %.3f\n", key.first, key.second.c_str(), t / base->second);
      // The default heap is held to at most 1.10 of glibc's time; operator new is shown.
      const bool held = key.second == std::string("default_heap");
      benchratio::record(key.second + "/vs_glibc/" + std::to_string(key.first) + "_threads", t / base->second,
                         held ? benchratio::AT_MOST : benchratio::NO_GOAL, held ? 1.10 : 0);
    }
  }

private:
  std::map<std::pair<int, std::string>, double> times;
};

void register_all()
{
  struct Entry
  {
    const char *name;
    void (*fn)(benchmark::State &);
  } const entries[] = {{BASELINE, churn<GlibcHeap>}, {"default_heap", churn<DefaultHeap>}, {"operator_new", churn<OperatorNew>}};
  for (int threads : {1, 8})
    for (const Entry &e : entries)
      benchmark::RegisterBenchmark(e.name, e.fn)->Threads(threads)->UseRealTime()->MinTime(0.3)->Repetitions(REPETITIONS);
}
} // namespace

int main(int argc, char **argv)
{
  // Repetitions of the heaps run interleaved in random order, so that drifting
  // machine load does not favour whichever heap runs first.
  std::vector<char *> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  argc = int(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  register_all();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
