// The whole Marlet compile step (compile_source: parse and code generation into a
// function prototype) against the Lua 5.4 compiler writing its bytecode (luac5.4 -o
// /dev/null) on the same program generated in both languages, 1 MB and 5 MB. Each
// iteration reads and compiles the Marlet file and runs luac on the Lua file, the two
// sides in alternating order; both must accept their program. Reports the median of
// ours / luac beside the goal (at most 1.0). One function per table member keeps the
// main function within its 256 slots.
#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchRatio.h"
#include "script/compiler/compiler.h"
#include "script/vm/scriptWorld.h"
#include "script/vm/sdVM.h"

extern char **environ;

namespace
{
using Clock = std::chrono::steady_clock;
constexpr double GOAL = 1.0;

// One function of the program in each language; n makes every name distinct.
void append_function(std::string &marlet, std::string &lua, int n)
{
  const std::string id = std::to_string(n);
  marlet.append("M.f").append(id).append(" <- function(a, b) {\n"
                                         "  local x = a + b * 2 - (a % 3)\n"
                                         "  if (x > 10 && a != b) {\n"
                                         "    x = x - 1\n"
                                         "  } else {\n"
                                         "    x = x + 1\n"
                                         "  }\n"
                                         "  local t = { k = x, v = [1, 2, 3], s = \"text ");
  marlet.append(id).append("\" }\n"
                           "  for (local i = 0; i < 10; i++) {\n"
                           "    x += i\n"
                           "  }\n"
                           "  while (x > 100)\n"
                           "    x = x / 2\n"
                           "  return foo(x, t.k, t.v[1], \"str\")\n"
                           "}\n");
  lua.append("function M.f")
      .append(id)
      .append("(a, b)\n"
              "  local x = a + b * 2 - (a % 3)\n"
              "  if x > 10 and a ~= b then\n"
              "    x = x - 1\n"
              "  else\n"
              "    x = x + 1\n"
              "  end\n"
              "  local t = { k = x, v = {1, 2, 3}, s = \"text ");
  lua.append(id).append("\" }\n"
                        "  for i = 0, 9 do\n"
                        "    x = x + i\n"
                        "  end\n"
                        "  while x > 100 do\n"
                        "    x = x / 2\n"
                        "  end\n"
                        "  return foo(x, t.k, t.v[1], \"str\")\n"
                        "end\n");
}

struct Program
{
  std::string marletPath, luaPath;
};

std::string temp_path(const char *name)
{
  const char *dir = getenv("TMPDIR");
  std::string path = dir && *dir ? dir : "/tmp";
  path.append("/orvan_bench_").append(std::to_string(getpid())).append("_").append(name);
  return path;
}

bool write_file(const std::string &path, const std::string &data)
{
  FILE *f = fopen(path.c_str(), "wb");
  if (!f)
    return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

std::string read_file(const std::string &path)
{
  std::string out;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
    return out;
  char buf[1 << 16];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;)
    out.append(buf, n);
  fclose(f);
  return out;
}

Program make_program(size_t megabytes)
{
  std::string marlet = "local M = {}\nlocal foo = function(x, a, b, c) { return x }\n";
  std::string lua = "local M = {}\nlocal function foo(x, a, b, c) return x end\n";
  for (int n = 0; marlet.size() < megabytes * 1000000; n++)
    append_function(marlet, lua, n);
  std::string size = std::to_string(megabytes);
  Program p{temp_path(size.append(".mrl").c_str()), temp_path(std::to_string(megabytes).append(".lua").c_str())};
  write_file(p.marletPath, marlet);
  write_file(p.luaPath, lua);
  return p;
}

bool compile_ours(const std::string &path)
{
  std::string src = read_file(path);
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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string file = path;
  char *argv[] = {const_cast<char *>("luac5.4"), const_cast<char *>("-o"), const_cast<char *>("/dev/null"), file.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "luac5.4", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_CompileVsLuac(benchmark::State &state)
{
  Program p = make_program(size_t(state.range(0)));
  std::vector<double> ratios;
  double ours = 0, theirs = 0;
  bool ok = true;
  int i = 0;
  for (auto _ : state)
  {
    double a = 0, b = 0;
    auto timeOurs = [&]
    {
      Clock::time_point t = Clock::now();
      ok = compile_ours(p.marletPath) && ok;
      a = std::chrono::duration<double>(Clock::now() - t).count();
    };
    auto timeTheirs = [&]
    {
      Clock::time_point t = Clock::now();
      ok = compile_luac(p.luaPath) && ok;
      b = std::chrono::duration<double>(Clock::now() - t).count();
    };
    if (i++ % 2)
    {
      timeOurs();
      timeTheirs();
    }
    else
    {
      timeTheirs();
      timeOurs();
    }
    ours += a;
    theirs += b;
    ratios.push_back(a / b);
  }
  unlink(p.marletPath.c_str());
  unlink(p.luaPath.c_str());
  if (!ok)
  {
    state.SkipWithError("a side rejected its program (is lua5.4 installed?)");
    return;
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ours_ms"] = ours * 1000 / double(state.iterations());
  state.counters["luac_ms"] = theirs * 1000 / double(state.iterations());
  state.counters["median_ratio"] = ratios[ratios.size() / 2];
  state.counters["goal"] = GOAL;
  benchratio::record("marlet_compile_vs_luac_" + std::to_string(state.range(0)) + "MB", ratios[ratios.size() / 2],
                     benchratio::AT_MOST, GOAL);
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
// members take about twice the time (goal: at most 2.5 times).
void BM_TableLiteralStaysLinear(benchmark::State &state)
{
  std::string small = table_literal(100000), large = table_literal(200000);
  std::vector<double> ratios;
  bool ok = true;
  for (auto _ : state)
  {
    double a = compile_seconds(small), b = compile_seconds(large);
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
