// A loop of 10^6 iterations adding a call of a small script function: once with the
// function declared pure (the call becomes a static memo computed on the first
// iteration) and once without (called every time). Both must return the same sum; the
// median of memo / plain time is printed (no goal: it shows what a memo saves).
#include <stdio.h>

#include <string>

#include <benchmark/benchmark.h>

#include "benchRatio.h"
#include "script/compiler/compiler.h"
#include "script/vm/scriptWorld.h"
#include "script/vm/sdVM.h"

namespace
{
const char *const kLoop = " g(a) { return a * 3 + (a % 5) * 7 - 1 }\n"
                          "local s = 0\n"
                          "for (local i = 0; i < 1000000; i++)\n"
                          "  s += g(7)\n"
                          "return s\n";

struct Compiled
{
  ScriptWorld world;
  SDVM *vm;
  ValueRef hold;
  ValueRef closure;
  bool ok = false;

  explicit Compiled(const std::string &src)
  {
    vm = create_vm(world.get(), 1024);
    hold.assign(make_object(SDTYPE_THREAD, vm));
    ValueRef proto;
    ok = SDCompilation::compile_source(vm, src.data(), src.size(), nullptr, "memo.mrl", proto, false) &&
         proto.value.type == SDTYPE_FUNCPROTO;
    if (ok)
      vm->makeClosure(closure.value, proto.value.proto);
  }
  ~Compiled()
  {
    closure.reset();
    vm->finalize();
  }

  int64_t run()
  {
    int64_t base = vm->stackTop;
    vm->push(vm->rootTable.value);
    ValueRef result;
    bool done = vm->execute(closure.value, 1, base, result.value, false);
    vm->pop(vm->stackTop - base);
    return done && result.value.type == SDTYPE_INTEGER ? result.value.integer : -1;
  }
};

void BM_MemoLoop(benchmark::State &state)
{
  Compiled memo(std::string("function [pure]") + kLoop), plain(std::string("function") + kLoop);
  benchratio::Samples samples;
  bool same = memo.ok && plain.ok;
  int round = 0;
  for (auto _ : state)
  {
    int64_t a = 0, b = 0;
    double tm = 0, tp = 0;
    if (round++ % 2)
    {
      tm = benchratio::time_once([&] { a = memo.run(); });
      tp = benchratio::time_once([&] { b = plain.run(); });
    }
    else
    {
      tp = benchratio::time_once([&] { b = plain.run(); });
      tm = benchratio::time_once([&] { a = memo.run(); });
    }
    same = same && a == b && a > 0;
    samples.add(tm, tp);
  }
  if (!same)
  {
    benchratio::record_mismatch("marlet_memo_loop_vs_plain", benchratio::NO_GOAL, 0, "sums differ");
    state.SkipWithError("the two loops disagree");
    return;
  }
  state.counters["median_ratio"] = samples.median();
  benchratio::record("marlet_memo_loop_vs_plain", samples, benchratio::NO_GOAL, 0);
}
} // namespace

BENCHMARK(BM_MemoLoop)->Unit(benchmark::kMillisecond)->Iterations(7);
