// The whole Marlet compile step (compile_source: parse and code generation into a
// function prototype) against the Lua 5.4 compiler writing its bytecode (luac5.4 -o
// /dev/null) on the same program generated in both languages, 1 MB and 5 MB. Each
// iteration reads and compiles the Marlet file and runs luac on the Lua file, the two
// sides in alternating order; both must accept their program. Reports the median of
// ours / luac beside the goal (at most 1.0). One function per table member keeps the
// main function within its 256 slots.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchRatio.h"
#include "marletVsLuac.h"
#include "script/compiler/compiler.h"
#include "script/vm/scriptWorld.h"
#include "script/vm/sdVM.h"

namespace
{
using Clock = std::chrono::steady_clock;
constexpr double GOAL = 1.0;

bool compile_ours(const std::string &path)
{
  std::string src = marletvsluac::read_file(path);
  ScriptWorld world;
  SDVM *vm = create_vm(world.get(), 1024);
  ValueRef hold(make_object(SDTYPE_THREAD, vm));
  ValueRef proto;
  bool ok = SDCompilation::compile_source(vm, src.data(), src.size(), nullptr, path.c_str(), proto, false);
  proto.reset();
  vm->finalize();
  return ok;
}

bool compile_luac(const std::string &path)
{
  return marletvsluac::run_luac({"-o", "/dev/null"}, path);
}

void BM_CompileVsLuac(benchmark::State &state)
{
  marletvsluac::Program p = marletvsluac::make_program(size_t(state.range(0)), marletvsluac::Naming::TABLE_MEMBERS);
  marletvsluac::compare(state, p, compile_ours, compile_luac, GOAL,
                        "marlet_compile_vs_luac_" + std::to_string(state.range(0)) + "MB");
}

// A table literal of n members, each key distinct.
std::string table_literal(int n)
{
  std::string s = "local t = {\n";
  for (int i = 0; i < n; i++)
    s.append("  k").append(std::to_string(i)).append(" = ").append(std::to_string(i)).append("\n");
  return s.append("}\n");
}

double compile_seconds(const std::string &src)
{
  ScriptWorld world;
  SDVM *vm = create_vm(world.get(), 1024);
  ValueRef hold(make_object(SDTYPE_THREAD, vm));
  ValueRef proto;
  Clock::time_point t = Clock::now();
  bool ok = SDCompilation::compile_source(vm, src.data(), src.size(), nullptr, "table.mrl", proto, false);
  double s = std::chrono::duration<double>(Clock::now() - t).count();
  proto.reset();
  vm->finalize();
  return ok ? s : -1;
}

// The duplicate-key check of a table literal goes through a hash set: twice the
// members take about twice the time (goal: at most 2.5 times). The two sizes take
// turns at going first: the one that follows inherits the other's freed memory.
void BM_TableLiteralStaysLinear(benchmark::State &state)
{
  std::string small = table_literal(100000), large = table_literal(200000);
  std::vector<double> ratios;
  bool ok = true;
  bool smallFirst = true;
  for (auto _ : state)
  {
    double a, b;
    if (smallFirst)
      a = compile_seconds(small), b = compile_seconds(large);
    else
      b = compile_seconds(large), a = compile_seconds(small);
    smallFirst = !smallFirst;
    ok = ok && a > 0 && b > 0;
    ratios.push_back(b / a);
  }
  if (!ok)
  {
    state.SkipWithError("a table literal did not compile");
    return;
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["median_ratio"] = ratios[ratios.size() / 2];
  benchratio::record("marlet_table_literal_2x_members", ratios[ratios.size() / 2], benchratio::AT_MOST, 2.5);
}
} // namespace

BENCHMARK(BM_CompileVsLuac)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_TableLiteralStaysLinear)->Unit(benchmark::kMillisecond)->Iterations(5);
