// One main-loop pass over 10^4 queued delayed actions; each round also times the same
// work through a plain std::mutex + std::deque<std::function> queue (the two alternate
// which goes first), checks that both ran every action (same sum), and reports the
// median ratio of the rounds (ours / reference).
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

#include <benchmark/benchmark.h>

#include "bench/benchRatio.h"
#include "prog/engine/coreUtil/delayedAction.h"

namespace
{
constexpr int ACTIONS = 10000;
// Large enough that the pass never stops on its quota.
constexpr int UNLIMITED_QUOTA_USEC = 1 << 30;
// A pass may take at most twice the reference's time: it also measures every action.
constexpr double GOAL = 2.0;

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

// What every pass adds to `sink`: the sum of 0 .. ACTIONS - 1.
constexpr int64_t PASS_SUM = int64_t(ACTIONS) * (ACTIONS - 1) / 2;

template <typename Post> void run_pass_benchmark(benchmark::State &state, Post post_all, const char *name)
{
  set_delayed_actions_quota(UNLIMITED_QUOTA_USEC);
  double ours = 0, reference = 0;
  benchratio::Samples samples;
  bool oursFirst = true;
  for (auto _ : state)
  {
    double s = 0, r = 0;
    int64_t oursSum = 0, refSum = 0;
    auto runOurs = [&]
    {
      post_all();
      const int64_t before = sink;
      s = benchratio::time_once([] { perform_delayed_actions_main(); });
      oursSum = sink - before;
    };
    auto runRef = [&]
    {
      const int64_t before = sink;
      r = reference_pass_seconds();
      refSum = sink - before;
    };
    if (oursFirst)
      runOurs(), runRef();
    else
      runRef(), runOurs();
    oursFirst = !oursFirst;
    if (oursSum != PASS_SUM || refSum != PASS_SUM)
      benchratio::record_mismatch(name, benchratio::AT_MOST, GOAL,
                                  "sums " + std::to_string(oursSum) + " and " + std::to_string(refSum));
    state.SetIterationTime(s);
    ours += s;
    reference += r;
    samples.add(s, r);
  }
  const double actions = double(state.iterations()) * ACTIONS;
  state.counters["ns_per_action"] = ours * 1e9 / actions;
  state.counters["ref_ns_per_action"] = reference * 1e9 / actions;
  state.counters["ratio_vs_std_deque"] = samples.median();
  benchratio::record(name, samples, benchratio::AT_MOST, GOAL);
  set_delayed_actions_quota(DEFAULT_DELAYED_ACTIONS_QUOTA_USEC);
}

void BM_DelayedActionPass(benchmark::State &state)
{
  run_pass_benchmark(state,
                     []
                     {
                       for (int i = 0; i < ACTIONS; i++)
                         post_delayed_action(make_delayed_action([i] { sink += i; }), "bench");
                     },
                     "delayed_action_pass/vs_std_deque");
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
                     },
                     "delayed_callback_pass/vs_std_deque");
}
BENCHMARK(BM_DelayedCallbackPass)->UseManualTime()->Unit(benchmark::kMicrosecond);
} // namespace
