// The Marlet parse (source text to syntax tree) against the Lua 5.4 compiler's parse
// (luac5.4 -p) on the same program generated in both languages, 1 MB and 5 MB. Each
// iteration reads and parses the Marlet file and runs luac on the Lua file, the two
// sides in alternating order; both must accept their program. Reports the median of
// ours / luac beside the goal (at most 1.0).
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

#include "script/compiler/compileHost.h"
#include "script/compiler/compilerArena.h"
#include "script/compiler/parseSource.h"

extern char **environ;

namespace
{
using Clock = std::chrono::steady_clock;
constexpr double GOAL = 1.0;

// One function of the program in each language; n makes every name distinct.
void append_function(std::string &marlet, std::string &lua, int n)
{
  const std::string id = std::to_string(n);
  marlet.append("function f")
      .append(id)
      .append("(a, b) {\n"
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
  lua.append("function f")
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
  std::string marlet, lua;
  for (int n = 0; marlet.size() < megabytes * 1000000; n++)
    append_function(marlet, lua, n);
  std::string size = std::to_string(megabytes);
  Program p{temp_path(size.append(".mrl").c_str()), temp_path(std::to_string(megabytes).append(".lua").c_str())};
  write_file(p.marletPath, marlet);
  write_file(p.luaPath, lua);
  return p;
}

bool parse_ours(const std::string &path)
{
  std::string src = read_file(path);
  StandaloneCompileHost host;
  CompilerArena ast(&host, "AST");
  return SDCompilation::parse_to_root(&ast, &host, src.data(), src.size(), path.c_str(), nullptr, false) != nullptr;
}

bool parse_luac(const std::string &path)
{
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string file = path;
  char *argv[] = {const_cast<char *>("luac5.4"), const_cast<char *>("-p"), file.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "luac5.4", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ParseVsLuac(benchmark::State &state)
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
      ok = parse_ours(p.marletPath) && ok;
      a = std::chrono::duration<double>(Clock::now() - t).count();
    };
    auto timeTheirs = [&]
    {
      Clock::time_point t = Clock::now();
      ok = parse_luac(p.luaPath) && ok;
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
}
} // namespace

BENCHMARK(BM_ParseVsLuac)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(15);
