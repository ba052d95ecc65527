// The harness the Marlet front-end benchmarks share: one program generated in Marlet
// and in Lua 5.4 (the same functions, statement for statement), written to temporary
// files, and a loop that times our side against luac5.4 on them in alternating order
// and reports the median ratio beside the goal.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchRatio.h"

extern char **environ;

namespace marletvsluac
{
using Clock = std::chrono::steady_clock;

// How the generated functions are named: global functions, or members of a local
// table M (which keeps a large program's main function within its 256 slots).
enum class Naming
{
  GLOBAL_FUNCTIONS,
  TABLE_MEMBERS,
};

// One function of the program in each language; n makes every name distinct, and its
// four literals that hold n keep any two bodies too far apart to be reported as copies.
inline void append_function(std::string &marlet, std::string &lua, int n, Naming naming)
{
  const std::string id = std::to_string(n);
  if (naming == Naming::TABLE_MEMBERS)
  {
    marlet.append("M.f").append(id).append(" <- function(a, b) {\n");
    lua.append("function M.f").append(id).append("(a, b)\n");
  }
  else
  {
    marlet.append("function f").append(id).append("(a, b) {\n");
    lua.append("function f").append(id).append("(a, b)\n");
  }
  marlet
      .append("  local x = a + b * 2 - (a % 3)\n"
              "  if (x > 10 && a != b) {\n"
              "    x = x - ")
      .append(id)
      .append("\n"
              "  } else {\n"
              "    x = x + ")
      .append(id)
      .append("\n"
              "  }\n"
              "  local t = { k = x, v = [")
      .append(id)
      .append(", 2, 3], s = \"text ");
  marlet.append(id).append("\" }\n"
                           "  for (local i = 0; i < 10; i++) {\n"
                           "    x += i\n"
                           "  }\n"
                           "  while (x > 100)\n"
                           "    x = x / 2\n"
                           "  return foo(x, t.k, t.v[1], \"str\")\n"
                           "}\n");
  lua.append("  local x = a + b * 2 - (a % 3)\n"
             "  if x > 10 and a ~= b then\n"
             "    x = x - ")
      .append(id)
      .append("\n"
              "  else\n"
              "    x = x + ")
      .append(id)
      .append("\n"
              "  end\n"
              "  local t = { k = x, v = {")
      .append(id)
      .append(", 2, 3}, s = \"text ");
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

inline std::string temp_path(const std::string &name)
{
  const char *dir = getenv("TMPDIR");
  std::string path = dir && *dir ? dir : "/tmp";
  path.append("/orvan_bench_").append(std::to_string(getpid())).append("_").append(name);
  return path;
}

inline bool write_file(const std::string &path, const std::string &data)
{
  FILE *f = fopen(path.c_str(), "wb");
  if (!f)
    return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

inline std::string read_file(const std::string &path)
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

// The program of at least `megabytes` MB of Marlet, in both languages, on disk. Table
// members call a local foo; global functions call a global foo neither side defines.
inline Program make_program(size_t megabytes, Naming naming)
{
  std::string marlet, lua;
  if (naming == Naming::TABLE_MEMBERS)
  {
    marlet = "local M = {}\nlocal foo = function(x, a, b, c) { return x }\n";
    lua = "local M = {}\nlocal function foo(x, a, b, c) return x end\n";
  }
  for (int n = 0; marlet.size() < megabytes * 1000000; n++)
    append_function(marlet, lua, n, naming);
  std::string size = std::to_string(megabytes);
  Program p{temp_path(size + ".mrl"), temp_path(size + ".lua")};
  write_file(p.marletPath, marlet);
  write_file(p.luaPath, lua);
  return p;
}

// The names the analysis program calls as host bindings. Our side hands them over in
// the bindings table (as a module manager does); in Lua they are globals.
inline const char *const HOST_BINDINGS[] = {"logEvent", "clamp", "send"};

// The analysis program's sections, appended per megabyte so that a larger program has
// the same make-up. Neither compiler takes more than about two hundred live locals in a
// function, so the 10,000 module locals come in module-level blocks of 100, each block
// closing over its first and last local. Lua keeps at most 32,767 locals in one
// function, so from the fourth megabyte on the blocks sit in a function of their own.
inline void append_module_locals(std::string &marlet, std::string &lua, int chunk)
{
  const bool wrapped = chunk >= 3;
  if (wrapped)
  {
    marlet.append("M.locals").append(std::to_string(chunk)).append(" <- function() {\n");
    lua.append("function M.locals").append(std::to_string(chunk)).append("()\n");
  }
  for (int block = 0; block < 100; block++)
  {
    const std::string first = "m" + std::to_string(chunk) + "_" + std::to_string(block) + "_";
    marlet.append("{\n  local ").append(first).append("0 = ").append(std::to_string(block)).append("\n");
    lua.append("do\n  local ").append(first).append("0 = ").append(std::to_string(block)).append("\n");
    for (int i = 1; i < 100; i++)
    {
      const std::string line =
          "  local " + first + std::to_string(i) + " = " + first + std::to_string(i - 1) + " + " + std::to_string(i) + "\n";
      marlet += line;
      lua += line;
    }
    marlet.append("  M.").append(first).append(" <- function(a) { return a + ").append(first).append("0 * ");
    marlet.append(first).append("99 }\n}\n");
    lua.append("  M.").append(first).append(" = function(a) return a + ").append(first).append("0 * ");
    lua.append(first).append("99 end\nend\n");
  }
  if (wrapped)
  {
    marlet.append("}\n");
    lua.append("end\n");
  }
}

// A function dispatching on 10,000 integer cases (a range of its own per megabyte);
// Lua has no switch, so its twin is the if-elseif chain the switch means.
inline void append_switch(std::string &marlet, std::string &lua, int chunk)
{
  const std::string id = std::to_string(chunk);
  marlet.append("M.dispatch").append(id).append(" <- function(k, s) {\n  switch (k) {\n");
  lua.append("function M.dispatch").append(id).append("(k, s)\n");
  for (int i = 0; i < 10000; i++)
  {
    // Each megabyte's switch has cases of its own: copies of one 10,000-case function
    // would be a pair of duplicates for the repeated-code checks to walk to the end.
    const std::string c = std::to_string(chunk * 10000 + i);
    marlet.append("    case ").append(c).append(":\n      s.v = ").append(c).append(" + k\n      break\n");
    lua.append(i ? "  elseif k == " : "  if k == ").append(c).append(" then\n    s.v = ").append(c).append(" + k\n");
  }
  marlet.append("    default:\n      s.v = -1\n  }\n  return s.v\n}\n");
  lua.append("  else\n    s.v = -1\n  end\n  return s.v\nend\n");
}

// A handler of one shape (n changes four literals and the name, too many for two
// handlers to be reported as copies): calls of host bindings and of methods inside
// branches, then a run of assignments.
inline void append_handler(std::string &marlet, std::string &lua, int n)
{
  const std::string id = std::to_string(n);
  const std::string kind = std::to_string(n % 7);
  marlet.append("M.h").append(id).append(" <- function(e, s) {\n  if (e.kind == ").append(kind).append(") {\n");
  marlet.append("    logEvent(e.name, ")
      .append(id)
      .append(")\n"
              "    s.update(e.value)\n"
              "  } else if (e.size > 10) {\n"
              "    s.count = clamp(e.size, 0, ")
      .append(id)
      .append(")\n"
              "    e.reset()\n"
              "  } else {\n"
              "    send(s, e.data)\n"
              "  }\n"
              "  local x = e.a\n"
              "  x = x + s.count\n"
              "  x = x * 2\n"
              "  s.a = x + ")
      .append(id)
      .append("\n"
              "  s.b = e.b - x\n"
              "  s.c = e.c * ")
      .append(id)
      .append("\n"
              "  s.d = s.a + s.b\n"
              "  return s\n"
              "}\n");
  lua.append("function M.h").append(id).append("(e, s)\n  if e.kind == ").append(kind).append(" then\n");
  lua.append("    logEvent(e.name, ")
      .append(id)
      .append(")\n"
              "    s:update(e.value)\n"
              "  elseif e.size > 10 then\n"
              "    s.count = clamp(e.size, 0, ")
      .append(id)
      .append(")\n"
              "    e:reset()\n"
              "  else\n"
              "    send(s, e.data)\n"
              "  end\n"
              "  local x = e.a\n"
              "  x = x + s.count\n"
              "  x = x * 2\n"
              "  s.a = x + ")
      .append(id)
      .append("\n"
              "  s.b = e.b - x\n"
              "  s.c = e.c * ")
      .append(id)
      .append("\n"
              "  s.d = s.a + s.b\n"
              "  return s\n"
              "end\n");
}

// The program the analyzer benchmarks run: per megabyte of Marlet, 10,000 locals (module
// locals in the first three), a 10,000-case switch, then same-shape functions (the plain ones of
// append_function and the handlers above, alternating) up to the megabyte. Functions
// are members of a local table M; foo is a local, the host bindings are not defined
// in the program. Our language takes a switch only after its directive, at the top.
// Without the switch (luac takes most of its time over the long elseif chain that
// stands for it), the functions fill its place.
inline Program make_analysis_program(size_t megabytes, bool withSwitch = true)
{
  std::string marlet = "#allow-switch-statement\nlocal M = {}\nlocal foo = function(x, a, b, c) { return x }\n";
  std::string lua = "local M = {}\nlocal function foo(x, a, b, c) return x end\n";
  int n = 0;
  for (size_t chunk = 0; chunk < megabytes; chunk++)
  {
    append_module_locals(marlet, lua, int(chunk));
    if (withSwitch)
      append_switch(marlet, lua, int(chunk));
    for (; marlet.size() < (chunk + 1) * 1000000; n++)
    {
      if (n % 2)
        append_handler(marlet, lua, n);
      else
        append_function(marlet, lua, n, Naming::TABLE_MEMBERS);
    }
  }
  marlet += "return M\n";
  lua += "return M\n";
  std::string size = (withSwitch ? "analysis" : "analysis_no_switch") + std::to_string(megabytes);
  Program p{temp_path(size + ".mrl"), temp_path(size + ".lua")};
  write_file(p.marletPath, marlet);
  write_file(p.luaPath, lua);
  return p;
}

// Runs luac5.4 with the options before the file, its standard output to /dev/null;
// true when it accepted the program.
inline bool run_luac(std::vector<std::string> args, const std::string &path)
{
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  args.insert(args.begin(), "luac5.4");
  args.push_back(path);
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "luac5.4", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Times ours(program.marletPath) against theirs(program.luaPath), the two in
// alternating order each iteration, removes the files, and sets the counters; the
// median ratio is recorded under `ratioName` unless it is empty.
inline void compare(benchmark::State &state, const Program &program, const std::function<bool(const std::string &)> &ours,
                    const std::function<bool(const std::string &)> &theirs, double goal, const std::string &ratioName)
{
  std::vector<double> ratios;
  double oursTotal = 0, theirsTotal = 0;
  bool ok = true;
  int i = 0;
  for (auto _ : state)
  {
    double a = 0, b = 0;
    auto timeOurs = [&]
    {
      Clock::time_point t = Clock::now();
      ok = ours(program.marletPath) && ok;
      a = std::chrono::duration<double>(Clock::now() - t).count();
    };
    auto timeTheirs = [&]
    {
      Clock::time_point t = Clock::now();
      ok = theirs(program.luaPath) && ok;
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
    oursTotal += a;
    theirsTotal += b;
    ratios.push_back(a / b);
  }
  unlink(program.marletPath.c_str());
  unlink(program.luaPath.c_str());
  if (!ok)
  {
    state.SkipWithError("a side rejected its program (is lua5.4 installed?)");
    return;
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ours_ms"] = oursTotal * 1000 / double(state.iterations());
  state.counters["luac_ms"] = theirsTotal * 1000 / double(state.iterations());
  state.counters["median_ratio"] = ratios[ratios.size() / 2];
  state.counters["goal"] = goal;
  if (!ratioName.empty())
    benchratio::record(ratioName, ratios[ratios.size() / 2], benchratio::AT_MOST, goal);
}
} // namespace marletvsluac
