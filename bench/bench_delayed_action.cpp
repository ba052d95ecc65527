// One main-loop pass over 10^4 queued delayed actions; each iteration also times
// the same work through a plain std::mutex + std::deque<std::function> queue and
// reports the ratio (ours / reference).
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

#include <benchmark/benchmark.h>

#include "prog/engine/coreUtil/delayedAction.h"

namespace
{
constexpr int ACTIONS = 10000;
// Large enough that the pass never stops on its quota.
constexpr int UNLIMITED_QUOTA_USEC = 1 << 30;

using Clock = std::chrono::steady_clock;

int64_t sink = 0;

// The outside reference: a locked deque of std::function, drained one entry at a
// time with the lock released around each call, as a main-thread queue must.
double reference_pass_seconds()
{
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  for (int i = 0; i < ACTIONS; i++)
  {
    std::lock_guard<std::mutex> g(mutex);
    queue.emplace_back([i] { sink += i; });
  }
  const auto t0 = Clock::now();
  for (;;)
  {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> g(mutex);
      if (queue.empty())
        break;
      fn = std::move(queue.front());
      queue.pop_front();
    }
    fn();
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

template <typename Post> void run_pass_benchmark(benchmark::State &state, Post post_all)
{
  set_delayed_actions_quota(UNLIMITED_QUOTA_USEC);
  double ours = 0, reference = 0;
  for (auto _ : state)
  {
    post_all();
    const auto t0 = Clock::now();
    perform_delayed_actions_main();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    ours += s;
    reference += reference_pass_seconds();
  }
  const double actions = double(state.iterations()) * ACTIONS;
  state.counters["ns_per_action"] = ours * 1e9 / actions;
  state.counters["ref_ns_per_action"] = reference * 1e9 / actions;
  state.counters["ratio_vs_std_deque"] = reference > 0 ? ours / reference : 0;
  set_delayed_actions_quota(DEFAULT_DELAYED_ACTIONS_QUOTA_USEC);
}

void BM_DelayedActionPass(benchmark::State &state)
{
  run_pass_benchmark(state,
                     []
                     {
                       for (int i = 0; i < ACTIONS; i++)
                         post_delayed_action(make_delayed_action([i] { sink += i; }), "bench");
                     });
}
BENCHMARK(BM_DelayedActionPass)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_DelayedCallbackPass(benchmark::State &state)
{
  run_pass_benchmark(state,
                     []
                     {
                       for (intptr_t i = 0; i < ACTIONS; i++)
                         post_delayed_callback([](void *p) { sink += reinterpret_cast<intptr_t>(p); },
                                               reinterpret_cast<void *>(i), "bench");
                     });
}
BENCHMARK(BM_DelayedCallbackPass)->UseManualTime()->Unit(benchmark::kMicrosecond);
} // namespace
