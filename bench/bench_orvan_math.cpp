// "orvan.math" in script against the same loops on metatable vectors in lua5.4: 10^6
// Point3 additions, dot products, member reads and TMatrix x Point3 transforms. Both
// sides run source text (ours compiled by our compiler, against the module registered
// through the module manager) and time the loop only, in processor time on both sides;
// the checksums (exact in float32) must agree; sides interleave; the median ratio is
// printed beside its goal (within 2x).
#include "bench/benchRatio.h"
#include "bench/scriptVsPython.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanMath.h"
#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "script/stdlib/sdModules.h"
#include "script/stdlib/sdModulesFileAccess.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace
{
// The point programs are held to lua5.4's time; the matrix one to twice it.
constexpr double POINT_GOAL = 1.0;
constexpr double LUA_GOAL = 2.0;
double goal_of(const char *name)
{
  return strncmp(name, "point3_", 7) == 0 ? POINT_GOAL : LUA_GOAL;
}
constexpr int ROUNDS = 9;

struct Workload
{
  const char *name;
  const char *ours; // the body of a function of M returning the checksum
  const char *lua;  // the loop, leaving the checksum in r
};

const Workload WORKLOADS[] = {
    {"point3_add",
     "local a = M.Point3(0, 0, 0), b = M.Point3(1, 2, 3)\n"
     "for (local i = 0; i < 1000000; i++) a = a + b\nreturn a.x + a.y + a.z",
     "local a, b = P(0, 0, 0), P(1, 2, 3)\nfor i = 1, 1000000 do a = a + b end\nr = a.x + a.y + a.z"},
    {"point3_dot",
     "local a = M.Point3(1, 2, 3), b = M.Point3(4, 5, 6), s = 0.0\n"
     "for (local i = 0; i < 1000000; i++) s += a * b\nreturn s",
     "local a, b, s = P(1, 2, 3), P(4, 5, 6), 0.0\nfor i = 1, 1000000 do s = s + a * b end\nr = s"},
    {"point3_members",
     "local a = M.Point3(1, 2, 3), s = 0.0\n"
     "for (local i = 0; i < 1000000; i++) s += a.x + a.y + a.z\nreturn s",
     "local a, s = P(1, 2, 3), 0.0\nfor i = 1, 1000000 do s = s + a.x + a.y + a.z end\nr = s"},
    {"tmatrix_point3",
     "local m = M.TMatrix(), p = M.Point3(0, 0, 0)\nm[3] = M.Point3(1, 1, 1)\n"
     "for (local i = 0; i < 1000000; i++) p = m * p\nreturn p.x + p.y + p.z",
     "local m, p = T(), P(0, 0, 0)\nm[10], m[11], m[12] = 1, 1, 1\nfor i = 1, 1000000 do p = m * p end\n"
     "r = p.x + p.y + p.z"},
};

// Point3 as a table with a metatable (+ a new point, * the dot product); TMatrix as 12
// numbers in column order whose * transforms a point.
const char LUA_PRELUDE[] = R"(
local PM = {}
PM.__index = PM
local function P(x, y, z) return setmetatable({x = x, y = y, z = z}, PM) end
PM.__add = function(a, b) return P(a.x + b.x, a.y + b.y, a.z + b.z) end
PM.__mul = function(a, b) return a.x * b.x + a.y * b.y + a.z * b.z end
local TM = {}
TM.__mul = function(m, p)
  return P(m[1] * p.x + m[4] * p.y + m[7] * p.z + m[10], m[2] * p.x + m[5] * p.y + m[8] * p.z + m[11],
           m[3] * p.x + m[6] * p.y + m[9] * p.z + m[12])
end
local function T() return setmetatable({1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, TM) end
local r
local t0 = os.clock()
)";
const char LUA_EPILOGUE[] = "\nprint(string.format('%.0f %.6f', r, os.clock() - t0))\n";

void quiet(SDVM *, const char *, ...) {}

double process_seconds()
{
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Our side: the module registered through the module manager, the loop compiled from
// source as a function of M; the call is timed.
class Ours
{
public:
  Ours()
  {
    vm = svm_create_vm(1024);
    svm_set_print_functions(vm, quiet, quiet);
    modules = new SdModules(vm, new SdModulesOrvanFileAccess(true, 0));
    bindmarlet::bind_orvan_math(modules);
  }
  ~Ours()
  {
    delete modules;
    svm_destroy_vm(vm);
  }

  bool run(const char *body, std::string &result, double &seconds)
  {
    const std::string source = std::string("return function(M) {\n") + body + "\n}";
    svm_push_root_table(vm);
    tagSDObject root;
    svm_get_handle(vm, -1, &root);
    bool ok = svm_compile_source(vm, source.data(), int64_t(source.size()), "bench", false, &root) == 0;
    ok = ok && (svm_push_root_table(vm), svm_call_closure(vm, 1, true, false) == 0);
    const Sdbind::Object *math = modules->findNativeModule("orvan.math");
    if (ok && math)
    {
      svm_push_root_table(vm);
      math->push(vm);
      // Processor time, as lua5.4's os.clock measures its side: on a loaded machine the
      // wall clock would count the time this process waits for a core.
      const double before = process_seconds();
      ok = svm_call_closure(vm, 2, true, false) == 0;
      seconds = process_seconds() - before;
      float value = 0;
      if (ok && svm_get_float(vm, -1, &value) == 0)
        result = std::to_string(int64_t(value));
      else
        ok = false;
    }
    svm_set_top(vm, 0);
    return ok && math;
  }

private:
  SDVM *vm;
  SdModules *modules;
};

void BM_OrvanMath(benchmark::State &state)
{
  const Workload &w = WORKLOADS[state.range(0)];
  const std::string luaFile =
      scriptvspython::write_temp("bench_orvan_math", std::string(LUA_PRELUDE) + w.lua + LUA_EPILOGUE, ".lua");
  Ours ours;
  benchratio::Samples samples;
  bool mismatch = false;
  for (auto _ : state)
  {
    for (int round = 0; round < ROUNDS && !mismatch; round++)
    {
      std::string luaResult, result;
      double luaSeconds = 0, seconds = 0;
      if (round % 2 && !scriptvspython::run_outside("lua5.4 " + luaFile, luaResult, luaSeconds))
        state.SkipWithError("lua5.4 failed");
      if (!ours.run(w.ours, result, seconds))
        state.SkipWithError("the script failed");
      if (!(round % 2) && !scriptvspython::run_outside("lua5.4 " + luaFile, luaResult, luaSeconds))
        state.SkipWithError("lua5.4 failed");
      if (result != luaResult)
      {
        benchratio::record_mismatch(std::string(w.name) + "_vs_lua", benchratio::AT_MOST, goal_of(w.name),
                                    result + " / " + luaResult);
        mismatch = true;
        break;
      }
      samples.add(seconds, luaSeconds);
    }
  }
  if (!mismatch && !samples.empty())
  {
    benchratio::record(std::string(w.name) + "_vs_lua", samples, benchratio::AT_MOST, goal_of(w.name));
    printf("%s: ours/lua5.4 = %.2f (goal <= %.1f)\n", w.name, samples.median(), goal_of(w.name));
  }
  remove(luaFile.c_str());
}
BENCHMARK(BM_OrvanMath)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace
