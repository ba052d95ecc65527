// Base library against Lua 5.4 and Python 3 on the same work: sorting 10^6 integers and
// 10^5 strings with and without a compare function (Array sort; table.sort; list.sort),
// and building strings (String join over an array; concat of many arguments; + in a
// loop; table.concat; ''.join). Our compare function and + loop are source compiled by
// our compiler, as a script's would be. The outside interpreters time themselves inside their
// process and print "<checksum> <seconds>"; the checksums must agree; sides interleave;
// median ratios are printed beside their goals (within 1.5x of lua5.4, faster than python3;
// the sorts within 2.0x of lua5.4).
#include "bench/benchRatio.h"
#include "bench/scriptVsPython.h"
#include "script/vm/svmApi.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{
constexpr double LUA_GOAL = 1.5;
// Array sort is a heap sort (its order of equal keys shows): it is held to cheap
// comparisons, not to the fewer comparisons of the other sides' sorts.
constexpr double LUA_SORT_GOAL = 2.0;
constexpr double PYTHON_GOAL = 1.0;
constexpr int ROUNDS = 7;
constexpr int64_t INT_COUNT = 1000000;
constexpr int64_t STRING_COUNT = 100000;
constexpr int64_t JOIN_COUNT = 200000;

// The same pseudo-random sequence on every side: x = (x * 1103515245 + 12345) mod 2^31.
const char *LUA_PRELUDE = R"(
local x = 1
local function rnd() x = (x * 1103515245 + 12345) % 2147483648 return x end
local function word() local n = rnd() % 8 + 1 local t = {} for i = 1, n do t[i] = string.char(97 + rnd() % 26) end return table.concat(t) end
local function check(t) local s = 0 for i = 1, #t, 997 do s = (s * 31 + (type(t[i]) == 'string' and #t[i] + t[i]:byte(1) or t[i])) % 1000000007 end return s end
)";
const char *PY_PRELUDE = R"(
import time, functools
x = 1
def rnd():
    global x
    x = (x * 1103515245 + 12345) % 2147483648
    return x
def word():
    n = rnd() % 8 + 1
    return ''.join(chr(97 + rnd() % 26) for _ in range(n))
def check(t):
    s = 0
    for i in range(0, len(t), 997):
        v = t[i]
        s = (s * 31 + (len(v) + ord(v[0]) if isinstance(v, str) else v)) % 1000000007
    return s
)";

struct Workload
{
  const char *name;
  const char *lua;
  const char *python;

  double luaGoal() const { return strncmp(name, "sort_", 5) == 0 ? LUA_SORT_GOAL : LUA_GOAL; }
};

const Workload WORKLOADS[] = {
    {"sort_1e6_int",
     "local t = {} for i = 1, 1000000 do t[i] = rnd() end local c = os.clock() table.sort(t) print(check(t), os.clock() - c)",
     "t = [rnd() for _ in range(1000000)]\nc = time.perf_counter()\nt.sort()\nprint(check(t), time.perf_counter() - c)"},
    {"sort_1e6_int_cmp",
     "local t = {} for i = 1, 1000000 do t[i] = rnd() end local c = os.clock() table.sort(t, function(a, b) return a < b end) "
     "print(check(t), os.clock() - c)",
     "t = [rnd() for _ in range(1000000)]\nc = time.perf_counter()\nt.sort(key=functools.cmp_to_key(lambda a, b: a - b))\n"
     "print(check(t), time.perf_counter() - c)"},
    {"sort_1e5_str",
     "local t = {} for i = 1, 100000 do t[i] = word() end local c = os.clock() table.sort(t) print(check(t), os.clock() - c)",
     "t = [word() for _ in range(100000)]\nc = time.perf_counter()\nt.sort()\nprint(check(t), time.perf_counter() - c)"},
    {"sort_1e5_str_cmp",
     "local t = {} for i = 1, 100000 do t[i] = word() end local c = os.clock() table.sort(t, function(a, b) return a < b end) "
     "print(check(t), os.clock() - c)",
     "t = [word() for _ in range(100000)]\nc = time.perf_counter()\n"
     "t.sort(key=functools.cmp_to_key(lambda a, b: (a > b) - (a < b)))\nprint(check(t), time.perf_counter() - c)"},
    {"join_2e5",
     "local t = {} for i = 1, 200000 do t[i] = word() end local c = os.clock() local s = table.concat(t, ',') "
     "print(#s, os.clock() - c)",
     "t = [word() for _ in range(200000)]\nc = time.perf_counter()\ns = ','.join(t)\nprint(len(s), time.perf_counter() - c)"},
    {"concat_2e5",
     "local t = {} for i = 1, 200000 do t[i] = word() end local c = os.clock() local s = table.concat(t, '-') "
     "print(#s, os.clock() - c)",
     "t = [word() for _ in range(200000)]\nc = time.perf_counter()\ns = '-'.join(t)\nprint(len(s), time.perf_counter() - c)"},
    {"plus_loop_2e4",
     "local c = os.clock() local s = '' for i = 1, 20000 do s = s .. 'ab' end print(#s, os.clock() - c)",
     "c = time.perf_counter()\ns = ''\nfor i in range(20000):\n    s = s + 'ab'\nprint(len(s), time.perf_counter() - c)"},
};

uint64_t g_x = 1;
int64_t rnd()
{
  g_x = (g_x * 1103515245 + 12345) % 2147483648ull;
  return int64_t(g_x);
}

std::string word()
{
  int64_t n = rnd() % 8 + 1;
  std::string w;
  for (int64_t i = 0; i < n; i++)
    w += char(97 + rnd() % 26);
  return w;
}

int64_t check(const tagSDObject &array)
{
  int64_t s = 0;
  SDArray *a = array.array;
  for (uint32_t i = 0; i < a->size(); i += 997)
  {
    const tagSDObject &v = a->elements[i];
    int64_t term = v.type == SDTYPE_STRING ? v.string->length + uint8_t(v.string->chars[0]) : v.integer;
    s = (s * 31 + term) % 1000000007;
  }
  return s;
}

// Pushes the method of the value on the top, then the value again as `this`.
void push_method(SDVM *vm, const char *name)
{
  svm_push_string(vm, name, -1);
  svm_get_slot(vm, -2);
  svm_push_copy(vm, -2);
}

// Compiles the source with our compiler and pushes its main function; stops the bench
// when it does not compile.
void push_compiled(SDVM *vm, const char *source)
{
  if (svm_compile_source(vm, source, -1, "bench.mrl", false, nullptr) != 0)
  {
    const char *error = "";
    svm_push_last_error(vm);
    svm_get_string(vm, -1, &error);
    fprintf(stderr, "compile: %s\n", error);
    abort();
  }
}

// The main function returns the compare function, as a script hands one to sort.
const char *COMPARE = "return function(a, b) { return a <=> b }";
const char *PLUS_LOOP = "local s = \"\"\nfor (local i = 0; i < 20000; i++)\n  s += \"ab\"\nreturn s\n";

// Runs our side of a workload; the result text and the seconds of the timed part.
std::string run_ours(SDVM *vm, int which, double &seconds)
{
  g_x = 1;
  std::string result;
  bool strings = which == 2 || which == 3 || which >= 4;
  int64_t count = which <= 1 ? INT_COUNT : which <= 3 ? STRING_COUNT : JOIN_COUNT;
  if (which == 6)
  {
    push_compiled(vm, PLUS_LOOP);
    svm_push_root_table(vm);
    seconds = benchratio::time_once([&] { svm_call_closure(vm, 1, true, false); });
    result = std::to_string(svm_get_size(vm, -1));
    svm_set_top(vm, 0);
    return result;
  }
  if (which == 5)
  {
    // The words stay held by an array through the call, as the other sides' lists hold
    // them through their joins: the call's own work is timed, not freeing its arguments.
    svm_reserve_stack(vm, count + 8);
    svm_create_array(vm, 0);
    svm_push_string(vm, "-", -1);
    push_method(vm, "concat");
    for (int64_t i = 0; i < count; i++)
    {
      std::string w = word();
      svm_push_string(vm, w.data(), int64_t(w.size()));
      svm_push_copy(vm, -1);
      svm_append_to_array(vm, 1);
    }
    seconds = benchratio::time_once([&] { svm_call_closure(vm, count + 1, true, false); });
    result = std::to_string(svm_get_size(vm, -1));
    svm_set_top(vm, 0);
    return result;
  }
  svm_create_array(vm, 0);
  for (int64_t i = 0; i < count; i++)
  {
    if (strings)
    {
      std::string w = word();
      svm_push_string(vm, w.data(), int64_t(w.size()));
    }
    else
      svm_push_int(vm, rnd());
    svm_append_to_array(vm, -2);
  }
  tagSDObject array;
  svm_get_handle(vm, -1, &array);
  if (which == 4)
  {
    svm_push_string(vm, ",", -1);
    push_method(vm, "join");
    svm_push_copy(vm, 1);
    seconds = benchratio::time_once([&] { svm_call_closure(vm, 2, true, false); });
    result = std::to_string(svm_get_size(vm, -1));
    svm_set_top(vm, 0);
    return result;
  }
  push_method(vm, "sort");
  int64_t n = 1;
  if (which == 1 || which == 3)
  {
    // Its main function is called before the timing starts, to get the compare function.
    push_compiled(vm, COMPARE);
    svm_push_root_table(vm);
    svm_call_closure(vm, 1, true, false);
    svm_remove_at(vm, -2);
    n = 2;
  }
  seconds = benchratio::time_once([&] { svm_call_closure(vm, n, false, false); });
  result = std::to_string(check(array));
  svm_set_top(vm, 0);
  return result;
}

// The compiled programs' bench has rows for the same workloads, timed over whole
// programs and held to other goals: these rows, which time the library call alone, carry
// a prefix of their own so that the summary tells the two apart.
std::string row_name(const Workload &w, const char *against)
{
  return std::string("baselib_") + w.name + against;
}

void BM_BaseLib(benchmark::State &state)
{
  const int which = int(state.range(0));
  const Workload &w = WORKLOADS[which];
  SDVM *vm = svm_create_vm(1024);
  std::string luaFile = scriptvspython::write_temp("bench_baselib", std::string(LUA_PRELUDE) + w.lua, ".lua");
  std::string pyFile = scriptvspython::write_temp("bench_baselib", std::string(PY_PRELUDE) + w.python, ".py");
  benchratio::Samples vsLua, vsPython;
  bool mismatch = false;
  for (auto _ : state)
  {
    for (int round = 0; round < ROUNDS; round++)
    {
      std::string luaResult, pyResult;
      double luaSeconds = 0, pySeconds = 0, ours = 0;
      if (round % 2 && !scriptvspython::run_outside("lua5.4 " + luaFile, luaResult, luaSeconds))
        state.SkipWithError("lua5.4 failed");
      std::string result = run_ours(vm, which, ours);
      if (!(round % 2) && !scriptvspython::run_outside("lua5.4 " + luaFile, luaResult, luaSeconds))
        state.SkipWithError("lua5.4 failed");
      if (!scriptvspython::run_outside("/usr/bin/python3 " + pyFile, pyResult, pySeconds))
        state.SkipWithError("python3 failed");
      if (result != luaResult || result != pyResult)
      {
        benchratio::record_mismatch(row_name(w, "_vs_lua"), benchratio::AT_MOST, w.luaGoal(),
                                    result + " / " + luaResult + " / " + pyResult);
        benchratio::record_mismatch(row_name(w, "_vs_python"), benchratio::AT_MOST, PYTHON_GOAL, result);
        mismatch = true;
        break;
      }
      vsLua.add(ours, luaSeconds);
      vsPython.add(ours, pySeconds);
    }
  }
  if (!mismatch && !vsLua.empty())
  {
    benchratio::record(row_name(w, "_vs_lua"), vsLua, benchratio::AT_MOST, w.luaGoal());
    benchratio::record(row_name(w, "_vs_python"), vsPython, benchratio::AT_MOST, PYTHON_GOAL);
    printf("%s: ours/lua5.4 = %.2f (goal <= %.1f), ours/python3 = %.2f (goal < %.1f)\n", w.name, vsLua.median(), w.luaGoal(),
           vsPython.median(), PYTHON_GOAL);
  }
  remove(luaFile.c_str());
  remove(pyFile.c_str());
  svm_destroy_vm(vm);
}
BENCHMARK(BM_BaseLib)->DenseRange(0, 6)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace
