// Four threads post 25,000 callbacks each into the launcher's script callback queue
// while the main thread drains it one call at a time, as the main loop does; each round
// also runs the same traffic through a plain std::mutex + std::deque<std::function>
// queue (the two alternate which goes first), checks that both delivered every value
// (same sum), and reports the median ratio of the rounds (ours / reference).
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchRatio.h"
#include "launcher/host/script/scriptCbQueue.h"
#include "prog/engine/osApiWrappers/mainThread.h"

namespace
{
constexpr int THREADS = 4;
constexpr int PER_THREAD = 25000;
constexpr int64_t ROUND_SUM = int64_t(THREADS) * PER_THREAD * (PER_THREAD - 1) / 2;

int64_t sink = 0;

// A notification whose call adds its value on the main thread: the queue's own cost,
// without a script run, so that both sides do the same work per call.
struct AddCallback : ScriptCbCallee
{
  AddCallback(const Sdbind::Object *f, int value) : ScriptCbCallee(f, false), value(value) {}
  bool call(const Sdbind::Object &) override
  {
    sink += value;
    return true;
  }
  int value;
};

template <typename Post, typename RunOne> double timed_round(Post post, RunOne runOne)
{
  std::atomic<int> posting{THREADS};
  const auto t0 = benchratio::Clock::now();
  std::vector<std::thread> posters;
  for (int t = 0; t < THREADS; t++)
    posters.emplace_back(
        [&]
        {
          for (int i = 0; i < PER_THREAD; i++)
            post(i);
          posting--;
        });
  for (;;)
  {
    const bool done = posting.load() == 0;
    while (runOne())
    {
    }
    if (done && !runOne())
      break;
  }
  const double seconds = std::chrono::duration<double>(benchratio::Clock::now() - t0).count();
  for (std::thread &t : posters)
    t.join();
  return seconds;
}

void BM_ScriptCbQueue(benchmark::State &state)
{
  mark_main_thread();
  SDVM *vm = svm_create_vm(64);
  svm_compile_source(vm, "return function f(v) {}", -1, "bench.mrl", true, nullptr);
  svm_push_root_table(vm);
  svm_call_closure(vm, 1, true, true);
  Sdbind::Object function = Sdbind::Object::fromStack(vm, -1);
  svm_pop(vm, 2);

  std::mutex mutex;
  std::deque<std::function<void()>> reference;
  auto postRef = [&](int i)
  {
    std::lock_guard<std::mutex> g(mutex);
    reference.emplace_back([i] { sink += i; });
  };
  auto runRef = [&]
  {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> g(mutex);
      if (reference.empty())
        return false;
      fn = std::move(reference.front());
      reference.pop_front();
    }
    fn();
    return true;
  };
  ScriptCbQueue &queue = scriptCbQueue();
  auto postOurs = [&](int i) { queueScriptCallback(new AddCallback(&function, i)); };
  // Answers whether more are queued, as the main loop reads it; on an empty queue it
  // answers false having called nothing.
  auto runOurs = [&] { return runNextQueuedScriptCallback(queue); };

  benchratio::Samples samples;
  double ours = 0;
  bool oursFirst = true;
  for (auto _ : state)
  {
    double s = 0, r = 0;
    int64_t oursSum = 0, refSum = 0;
    auto one = [&]
    {
      const int64_t before = sink;
      s = timed_round(postOurs, runOurs);
      oursSum = sink - before;
    };
    auto two = [&]
    {
      const int64_t before = sink;
      r = timed_round(postRef, runRef);
      refSum = sink - before;
    };
    if (oursFirst)
      one(), two();
    else
      two(), one();
    oursFirst = !oursFirst;
    if (oursSum != ROUND_SUM || refSum != ROUND_SUM)
      benchratio::record_mismatch("script_cb_queue/4_posters_vs_std_deque", benchratio::AT_MOST, 1.5,
                                  "sums " + std::to_string(oursSum) + " and " + std::to_string(refSum));
    state.SetIterationTime(s);
    ours += s;
    samples.add(s, r);
  }
  state.counters["ns_per_callback"] = ours * 1e9 / (double(state.iterations()) * THREADS * PER_THREAD);
  state.counters["ratio_vs_std_deque"] = samples.median();
  benchratio::record("script_cb_queue/4_posters_vs_std_deque", samples, benchratio::AT_MOST, 1.5);
  function.reset();
  svm_destroy_vm(vm);
}
BENCHMARK(BM_ScriptCbQueue)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(31);
} // namespace
