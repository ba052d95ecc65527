// The default heap (system allocator plus usage counters) against plain glibc
// malloc/free on a mixed-size churn, with 1 and 8 threads. The sides take turns
// round by round (the order rotating), each round gives one ratio per heap, and
// the median ratio is printed beside its goal, so that load from other processes
// falls on both sides alike. Each thread measures the processor time it spent, so
// that being scheduled out on a busy machine does not count as heap time.
#include "prog/engine/memory/memAlloc.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <thread>
#include <time.h>
#include <vector>

namespace
{
constexpr size_t LIVE_BLOCKS = 512; // per thread, replaced round robin
constexpr size_t SIZE_TABLE = 4096;
constexpr size_t STEPS_PER_ROUND = 400000; // per thread
constexpr size_t WARM_UP_STEPS = 8 * LIVE_BLOCKS;
constexpr int ROUNDS = 21;
constexpr double GOAL = 1.10; // default heap time / glibc time, at most
constexpr int THREAD_COUNTS[] = {1, 8};
// glibc raises its trimming and mapping thresholds the first time a process frees a
// block it mapped on its own. Until then, frees at the top of the arena give memory
// back to the system and the churn is mostly system calls, on both sides. Fixing
// the thresholds where a long-running program ends up makes the regime the same in
// every run, whatever the process did before.
constexpr int TRIM_THRESHOLD = 64 << 20;
constexpr int MMAP_THRESHOLD = 32 << 20;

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

enum Side
{
  GLIBC,
  DEFAULT_HEAP,
  OPERATOR_NEW,
  SIDES
};
constexpr const char *SIDE_NAMES[SIDES] = {"glibc_malloc", "default_heap", "operator_new"};

// One thread's churn: replace the oldest of LIVE_BLOCKS blocks with one of the next
// size, touching both ends. Every block is freed before returning. The sum of the
// sizes is the work done, the same for every heap.
template <typename Heap> uint64_t churn(size_t steps, size_t first_pick)
{
  std::vector<void *> live(LIVE_BLOCKS, nullptr);
  size_t slot = 0, pick = first_pick;
  uint64_t bytes = 0;
  auto step = [&]
  {
    Heap::release(live[slot]);
    size_t sz = SIZES[pick++ % SIZE_TABLE];
    char *p = (char *)Heap::alloc(sz);
    p[0] = p[sz - 1] = 1;
    bytes += sz;
    live[slot] = p;
    slot = (slot + 1) % LIVE_BLOCKS;
  };
  for (size_t i = 0; i < WARM_UP_STEPS; i++)
    step();
  for (size_t i = 0; i < steps; i++)
    step();
  for (void *p : live)
    Heap::release(p);
  return bytes;
}

uint64_t run_side(Side side, size_t first_pick)
{
  switch (side)
  {
  case GLIBC: return churn<GlibcHeap>(STEPS_PER_ROUND, first_pick);
  case DEFAULT_HEAP: return churn<DefaultHeap>(STEPS_PER_ROUND, first_pick);
  default: return churn<OperatorNew>(STEPS_PER_ROUND, first_pick);
  }
}

double thread_cpu_seconds()
{
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Worker threads that stay up for the whole run, so that every heap sees the same
// threads (and glibc the same per-thread caches and arenas) in every round.
class Crew
{
public:
  explicit Crew(int count) : start(count + 1), finish(count + 1), results(count), cpu_seconds(count)
  {
    for (int i = 0; i < count; i++)
      threads.emplace_back([this, i] { work(i); });
  }
  ~Crew()
  {
    quit = true;
    start.arrive_and_wait();
    for (std::thread &t : threads)
      t.join();
  }

  // Processor seconds the threads spent on one round with this heap, summed;
  // `bytes` gets the work done, also summed over the threads.
  double time(Side s, uint64_t &bytes)
  {
    side = s;
    start.arrive_and_wait();
    finish.arrive_and_wait();
    bytes = 0;
    double seconds = 0;
    for (int i = 0; i < int(results.size()); i++)
    {
      bytes += results[i];
      seconds += cpu_seconds[i];
    }
    return seconds;
  }

private:
  void work(int index)
  {
    for (;;)
    {
      start.arrive_and_wait();
      if (quit)
        return;
      const double t0 = thread_cpu_seconds();
      results[index] = run_side(side, size_t(index) * 977);
      cpu_seconds[index] = thread_cpu_seconds() - t0;
      finish.arrive_and_wait();
    }
  }

  std::barrier<> start, finish;
  std::vector<uint64_t> results;
  std::vector<double> cpu_seconds;
  std::vector<std::thread> threads;
  Side side = GLIBC;
  bool quit = false; // written before the start barrier, read after it
};

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
} // namespace

int main()
{
  mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
  mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
  bool all_met = true, all_equal = true;
  printf("%-10s %-14s %8s %8s  %s\n", "threads", "heap", "ratio", "goal", "");
  for (int threads : THREAD_COUNTS)
  {
    Crew crew(threads);
    std::vector<double> ratios[SIDES];
    for (int round = 0; round < ROUNDS; round++)
    {
      double t[SIDES];
      uint64_t bytes[SIDES];
      const int64_t blocks_before = StdDlmallocAllocator::blockCount();
      const int64_t units_before = StdDlmallocAllocator::usageUnits();
      for (int i = 0; i < SIDES; i++)
      {
        // Rotate who goes first, so no heap always inherits a warm or a cold cache.
        Side s = Side((i + round) % SIDES);
        t[s] = crew.time(s, bytes[s]);
      }
      // Same work on every side, and the counted heaps end where they began.
      if (bytes[DEFAULT_HEAP] != bytes[GLIBC] || bytes[OPERATOR_NEW] != bytes[GLIBC] ||
          StdDlmallocAllocator::blockCount() != blocks_before || StdDlmallocAllocator::usageUnits() != units_before)
        all_equal = false;
      for (int s = 0; s < SIDES; s++)
        ratios[s].push_back(t[s] / t[GLIBC]);
    }
    for (int s = DEFAULT_HEAP; s < SIDES; s++)
    {
      double r = median(ratios[s]);
      bool met = r <= GOAL;
      // The goal is set for the heap's own interface; operator new is shown for reference.
      if (s == DEFAULT_HEAP)
        all_met = all_met && met;
      printf("%-10d %-14s %8.3f %8.2f  %s\n", threads, SIDE_NAMES[s], r, GOAL,
             s == DEFAULT_HEAP ? (met ? "met" : "NOT MET") : "");
      // The line scripts/run-bench gathers into its summary (see bench/benchRatio.h).
      if (s == DEFAULT_HEAP)
        printf("RATIO heap/vs_glibc/%d_threads %.3f <= %.2f\n", threads, r, GOAL);
      else
        printf("RATIO %s/vs_glibc/%d_threads %.3f - -\n", SIDE_NAMES[s], threads, r);
    }
  }
  if (!all_equal)
  {
    printf("heaps did different work or the usage counters drifted: ratios do not count\n");
    printf("RATIO heap/vs_glibc mismatch <= %.2f\n", GOAL);
    return 1;
  }
  printf("%s\n", all_met ? "heap: goal met" : "heap: goal NOT met");
  return 0;
}
