// The interpreter loop against Lua 5.4 and Python 3 on the same three programs:
// recursive fib(30), a 10^7-step integer loop, and 10^6 method calls that read and
// write an instance field through the literal caches. Each side times only the
// work in processor time (Lua and Python time themselves inside the process), the
// results must agree, the sides run interleaved, and the median ratios are printed
// as RATIO lines beside their goals (within 1.5x of lua5.4, faster than python3).
#include <algorithm>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchRatio.h"
#include "script/vm/sdVM.h"
#include "script/vm/scriptWorld.h"
#include "script/vm/testasm/asmPrograms.h"
#include "script/vm/testasm/vmAssembler.h"

namespace
{
constexpr double LUA_GOAL = 1.5;
constexpr double PYTHON_GOAL = 1.0;
constexpr int ROUNDS = 9;

struct Program
{
  const char *name; // RATIO name stem, no spaces
  std::string assembly;
  const char *lua;    // prints "<result> <seconds>"
  const char *python; // prints "<result> <seconds>"
};

const Program PROGRAMS[] = {
    {"interp_fib30", fib_program_assembly(30),
     "function fib(n) if n < 2 then return n end return fib(n-1) + fib(n-2) end "
     "local t = os.clock() local r = fib(30) print(r, os.clock() - t)",
     "import time\ndef fib(n):\n  return n if n < 2 else fib(n-1) + fib(n-2)\n"
     "t = time.process_time()\nr = fib(30)\nprint(r, time.process_time() - t)"},
    {"interp_loop1e7", R"(
.func main stack=6
  LOADINT t=1 w=0
  LOADINT t=2 w=0
loop:
  ADD t=1 b=1 w=2
  ADDI t=2 b=2 w=1
  JCMPI b=2 w=10000000 c=11 t=@loop
  RETURN t=0 w=1
.end
)",
     "local t = os.clock() local s = 0 for i = 0, 9999999 do s = s + i end print(s, os.clock() - t)",
     "import time\nt = time.process_time()\ns = 0\ni = 0\nwhile i < 10000000:\n  s += i\n  i += 1\n"
     "print(s, time.process_time() - t)"},
    {"interp_methods1e6", R"(
.func main stack=12
  NEWOBJ t=1 c=2 w=-1
  LOAD t=2 w=K:"x"
  LOADINT t=3 w=0
  NEWSLOTA t=0 w=1 b=2 c=3
  LOAD t=2 w=K:"inc"
  CLOSURE t=3 w=0
  NEWSLOTA t=0 w=1 b=2 c=3
  LOADROOT t=4
  CALL t=5 w=1 b=4 c=1
  LOADINT t=6 w=1000000
loop:
  PREPCALLK t=7 b=5 w=K:"inc" c=8
  CALL t=255 w=7 b=8 c=1
  ADDI t=6 b=6 w=-1
  JCMPI b=6 w=0 c=8 t=@loop
  GET_LITERAL t=9 b=5 w=K:"x"
  RETURN t=0 w=9
.func inc stack=4
  GET_LITERAL t=1 b=0 w=K:"x"
  ADDI t=1 b=1 w=1
  SET_LITERAL t=255 b=0 w=K:"x" c=1
  RETURN t=255 w=0
.end
.end
)",
     "local C = {} C.__index = C function C.new() return setmetatable({x = 0}, C) end "
     "function C:inc() self.x = self.x + 1 end local t = os.clock() local o = C.new() "
     "for i = 1, 1000000 do o:inc() end print(o.x, os.clock() - t)",
     "import time\nclass C:\n  __slots__ = ('x',)\n  def __init__(self): self.x = 0\n"
     "  def inc(self): self.x = self.x + 1\nt = time.process_time()\no = C()\n"
     "for i in range(1000000): o.inc()\nprint(o.x, time.process_time() - t)"},
};

// Processor time of this thread. Every side counts processor time (Lua's os.clock,
// Python's time.process_time), so that other load on the machine, which stretches
// wall-clock time, does not weigh on one side only.
double cpu_seconds()
{
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Runs a command and reads "<result> <seconds>" from its output.
bool run_outside(const std::string &command, std::string &result, double &seconds)
{
  FILE *p = popen(command.c_str(), "r");
  if (!p)
    return false;
  char buf[256] = {};
  bool ok = fgets(buf, sizeof(buf), p) != nullptr;
  int status = pclose(p);
  if (!ok || status != 0)
    return false;
  char text[128];
  if (sscanf(buf, "%127s %lf", text, &seconds) != 2)
    return false;
  result = text;
  return true;
}

std::string write_temp(const char *text, const char *suffix)
{
  char path[] = "/tmp/bench_interp_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0)
    return {};
  std::string name = std::string(path) + suffix;
  FILE *f = fdopen(fd, "w");
  fputs(text, f);
  fclose(f);
  rename(path, name.c_str());
  return name;
}

void BM_Interpreter(benchmark::State &state)
{
  const Program &prog = PROGRAMS[state.range(0)];
  const std::string luaName = std::string(prog.name) + "/lua5.4";
  const std::string pyName = std::string(prog.name) + "/python3";
  ScriptWorld world;
  SDVM *vm = create_vm(world.get(), 1024);
  ValueRef hold(make_object(SDTYPE_THREAD, vm));
  ValueRef closure;
  std::string error;
  if (!assemble_closure(world.get(), prog.assembly, closure, error))
  {
    state.SkipWithError(error.c_str());
    return;
  }
  std::string luaFile = write_temp(prog.lua, ".lua");
  std::string pyFile = write_temp(prog.python, ".py");
  benchratio::Samples vsLua, vsPython;
  std::vector<double> oursSeconds;
  for (auto _ : state)
  {
    for (int round = 0; round < ROUNDS; round++)
    {
      // Alternate which side goes first.
      std::string luaResult, pyResult;
      double luaSeconds = 0, pySeconds = 0;
      bool outsideOk = true;
      if (round % 2)
        outsideOk = run_outside("lua5.4 " + luaFile, luaResult, luaSeconds) && outsideOk;
      int64_t base = vm->stackTop;
      vm->push(vm->rootTable.value);
      ValueRef result;
      double t0 = cpu_seconds();
      bool ok = vm->execute(closure.value, 1, base, result.value, false);
      double ours = cpu_seconds() - t0;
      vm->pop(vm->stackTop - base);
      if (!(round % 2))
        outsideOk = run_outside("lua5.4 " + luaFile, luaResult, luaSeconds) && outsideOk;
      outsideOk = run_outside("python3 " + pyFile, pyResult, pySeconds) && outsideOk;
      if (!outsideOk)
      {
        state.SkipWithError("lua5.4 or python3 failed");
        break;
      }
      ValueRef text;
      std::string ourResult = ok && vm->toString(result.value, text.value) ? text.value.string->chars : "(error)";
      if (ourResult != luaResult)
        benchratio::record_mismatch(luaName, benchratio::AT_MOST, LUA_GOAL, ourResult + " vs " + luaResult);
      if (ourResult != pyResult)
        benchratio::record_mismatch(pyName, benchratio::AT_MOST, PYTHON_GOAL, ourResult + " vs " + pyResult);
      if (ourResult != luaResult || ourResult != pyResult)
        break;
      vsLua.add(ours, luaSeconds);
      vsPython.add(ours, pySeconds);
      oursSeconds.push_back(ours);
    }
  }
  if (!vsLua.empty())
  {
    benchratio::record(luaName, vsLua, benchratio::AT_MOST, LUA_GOAL);
    benchratio::record(pyName, vsPython, benchratio::AT_MOST, PYTHON_GOAL);
    std::sort(oursSeconds.begin(), oursSeconds.end());
    state.counters["ours_ms"] = oursSeconds[oursSeconds.size() / 2] * 1000;
    state.counters["vs_lua"] = vsLua.median();
    state.counters["vs_python"] = vsPython.median();
  }
  remove(luaFile.c_str());
  remove(pyFile.c_str());
  vm->finalize();
}
BENCHMARK(BM_Interpreter)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace
