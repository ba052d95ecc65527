// The reactive graph against RxPY 3 on the same graph: one Watched value feeding a chain of
// 10^4 Computed values (each its predecessor plus one) and a fan-out of 10^4 Computed values
// (the source times two plus their index) summed in 100 groups. The timed loop sets the
// source 5 times, each set followed by the deferred update, and adds up the chain's end and
// the group sums its subscribers keep; RxPY gets a BehaviorSubject with 10^4 chained maps
// and 10^4 maps off the subject joined by combine_latest per group. Both totals must agree;
// the median ratio of interleaved rounds is printed beside its goal.
#include "bench/benchRatio.h"
#include "bench/scriptVsPython.h"
#include "prog/daruRoda/marlet/frp/frpGraph.h"
#include "script/stdlib/sdErrorReport.h"
#include "script/stdlib/sdModules.h"
#include "script/stdlib/sdModulesFileAccess.h"
#include "script/stdlib/svmStd.h"

#include <benchmark/benchmark.h>

#include <stdarg.h>
#include <stdio.h>

#include <string>

namespace
{
constexpr int ROUNDS = 5;
constexpr double RXPY_GOAL = 1.0;

// The graph, then the timed loop returning the sum its host read. The fan-out's leaves
// are summed by 100 Computed values of 100 sources each (generated below), so that an
// update calls 101 subscribers, within the graph's queue limit of 200.
const char SCRIPT_HEAD[] = R"MRL(
let frp = require("frp")
let { Watched, Computed } = frp
const N = 10000
const SETS = 5
let source = Watched(0)
// Closures capture values: the counters live in a table, and so do the observables the
// loop needs alive (a subscription does not hold its observable).
let acc = { chain = 0, groups = array(100, 0), round = 0, keep = [] }
local prev = source
for (local i = 0; i < N; i++) {
  let p = prev
  prev = Computed(@() p.get() + 1)
}
prev.subscribe(@(v) acc.chain = v)
acc.keep.append(prev)
)MRL";

const char SCRIPT_TAIL[] = R"MRL(
for (local g = 0; g < 100; g++) {
  let index = g
  acc.keep.append(group(g * 100).subscribe(@(v) acc.groups[index] = v))
}
return function() {
  local total = 0
  for (local i = 1; i <= SETS; i++) {
    source.set(acc.round * SETS + i)
    frp.update_deferred()
    total += acc.chain
    foreach (v in acc.groups)
      total += v
  }
  acc.round++
  return total
}
)MRL";

// A function making 100 leaves source * 2 + base + k and their sum.
std::string group_function()
{
  std::string text = "let function group(first) {\n";
  std::string sum;
  for (int k = 0; k < 100; k++)
  {
    text += "  let l" + std::to_string(k) + " = Computed(@() source.get() * 2 + first + " + std::to_string(k) + ")\n";
    sum += (k ? " + l" : "l") + std::to_string(k) + ".get()";
  }
  return text + "  return Computed(@() " + sum + ")\n}\n";
}

// The same in RxPY; prints the sum and the seconds of the loop. Each run of the program is
// one round: `round` comes from the command line.
const char PYTHON[] = R"PY(
import sys, threading, time
import rx
from rx import operators as ops
from rx.subject import BehaviorSubject

N = 10000
SETS = 5

def main():
    rnd = int(sys.argv[1])
    source = BehaviorSubject(0)
    state = {"chain": 0, "groups": [0] * 100}
    o = source
    for i in range(N):
        o = o.pipe(ops.map(lambda x: x + 1))
    o.subscribe(lambda v: state.__setitem__("chain", v))
    def keep(g):
        return lambda v: state["groups"].__setitem__(g, v)
    for g in range(100):
        leaves = [source.pipe(ops.map(lambda x, k=g * 100 + k: x * 2 + k)) for k in range(100)]
        rx.combine_latest(*leaves).pipe(ops.map(sum)).subscribe(keep(g))
    for r in range(rnd):
        for i in range(1, SETS + 1):
            source.on_next(r * SETS + i)
    total = 0
    t0 = time.perf_counter()
    for i in range(1, SETS + 1):
        source.on_next(rnd * SETS + i)
        total += state["chain"] + sum(state["groups"])
    seconds = time.perf_counter() - t0
    state["total"] = total
    print(state["total"], seconds)

sys.setrecursionlimit(1000000)
threading.stack_size(512 * 1024 * 1024)
worker = threading.Thread(target=main)
worker.start()
worker.join()
)PY";

void quiet(SDVM *, const char *, ...) {}
void to_stderr(SDVM *, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

void BM_FrpVsRxPy(benchmark::State &state)
{
  std::string module = scriptvspython::write_temp("bench_frp", std::string(SCRIPT_HEAD) + group_function() + SCRIPT_TAIL, ".mrl");
  std::string pyFile = scriptvspython::write_temp("bench_frp", PYTHON, ".py");
  SDVM *vm = svm_create_vm(1024);
  svm_set_print_functions(vm, quiet, to_stderr);
  svmstd_set_default_error_handlers(vm);
  auto *modules = new SdModules(vm, new SdModulesOrvanFileAccess(true, 0));
  sdfrp::bind_frp(modules);
  auto *graph = new sdfrp::FrpGraph(vm, "bench", 1024);
  Sdbind::Object loop;
  std::string error;
  if (!modules->requireModule(module.c_str(), true, nullptr, loop, error))
    state.SkipWithError(error.c_str());
  benchratio::Samples samples;
  bool mismatch = false;
  for (auto _ : state)
  {
    for (int round = 0; round < ROUNDS && !loop.isNull() && !mismatch; round++)
    {
      int64_t ours = -1, theirs = -2;
      double oursSeconds = 0, theirsSeconds = 0;
      auto runOurs = [&]
      {
        loop.push();
        svm_push_null(vm);
        bool ok = false;
        oursSeconds = benchratio::time_once([&] { ok = svm_call_closure(vm, 1, true, false) == 0; });
        ok = ok && svm_get_int(vm, -1, &ours) == 0;
        svm_set_top(vm, 0);
        return ok;
      };
      auto runTheirs = [&] { return scriptvspython::run_python(pyFile, std::to_string(round), theirs, theirsSeconds); };
      bool ok = round % 2 ? runTheirs() && runOurs() : runOurs() && runTheirs();
      if (!ok || ours != theirs)
      {
        benchratio::record_mismatch("frp_vs_rxpy", benchratio::AT_MOST, RXPY_GOAL,
                                    std::to_string(ours) + " / " + std::to_string(theirs));
        mismatch = true;
        break;
      }
      samples.add(oursSeconds, theirsSeconds);
    }
  }
  if (!mismatch && !samples.empty())
  {
    benchratio::record("frp_vs_rxpy", samples, benchratio::AT_MOST, RXPY_GOAL);
    printf("frp: ours/RxPY = %.2f (goal <= %.1f)\n", samples.median(), RXPY_GOAL);
  }
  loop.reset();
  graph->shutdown(true);
  delete modules;
  svm_destroy_vm(vm);
  delete graph;
  remove(module.c_str());
  remove(pyFile.c_str());
}
BENCHMARK(BM_FrpVsRxPy)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace
