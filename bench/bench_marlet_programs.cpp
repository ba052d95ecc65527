// Marlet programs as the launcher runs them, against the same programs in lua5.4 and
// python3: recursive calls, a numeric loop, instance fields, method calls, a sort with a
// comparator, string building and the base library's sorts. Every side is a whole
// process started on a source file: ours is the runner marlet_run (marletRun.cpp), which
// makes a machine through the embedding interface, registers the standard modules and
// requires the file as "__main__" through the module manager (compiled by our compiler
// with its default options, optimiser on). Start-up and
// compile are timed on every side. The three outputs must be equal; the sides run
// interleaved and the median ratios of the rounds are printed beside their goals. The
// start-up of an empty script is held to lua5.4's on its own row.
#include "bench/benchRatio.h"
#include "bench/scriptVsPython.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// posix_spawn is given this so that the children run with the same environment; POSIX leaves its
// declaration to the program.
extern char **environ;

namespace
{
// Every program, the sorts with a comparator among them, is held to lua5.4's time.
constexpr double LUA_GOAL = 1.0;
constexpr double PYTHON_GOAL = 1.0;
// A multiple of three lets each side start the same number of rounds, three here, and an odd count
// gives the median a middle sample.
constexpr int ROUNDS = 9;
// Start-up of an empty script: no slower than lua5.4's, over many short rounds.
constexpr double START_UP_GOAL = 1.0;
// Odd for the median; our side starts 51 of these rounds and lua5.4 starts 50.
constexpr int START_UP_ROUNDS = 101;

// One job written in three languages. The sources must print the same bytes, since the outputs are
// compared as whole strings and one difference ends the measurement of that program.
struct Program
{
  const char *name; // RATIO name stem, no spaces
  const char *marlet;
  const char *lua;
  const char *python;
};

// The same pseudo-random sequence on every side: x = (x * 1103515245 + 12345) mod 2^31,
// and the same checksum of every 997th element of a sorted array.
#define MARLET_RND                                                                                                               \
  "local x = 1\n"                                                                                                                \
  "function rnd() {\n"                                                                                                           \
  "  x = (x * 1103515245 + 12345) % 2147483648\n"                                                                                \
  "  return x\n"                                                                                                                 \
  "}\n"                                                                                                                          \
  "function check(t) {\n"                                                                                                        \
  "  local s = 0\n"                                                                                                              \
  "  for (local i = 0; i < t.len(); i += 997) {\n"                                                                               \
  "    local v = t[i]\n"                                                                                                         \
  "    s = (s * 31 + (typeof v == \"string\" ? v.len() + v[0] : v)) % 1000000007\n"                                              \
  "  }\n"                                                                                                                        \
  "  return s\n"                                                                                                                 \
  "}\n"
// The products stay below 2^31 * 1103515245, about 2.4 * 10^18, so 64-bit integers do not wrap and
// Python's unbounded ones give the same sequence; the first draw is 1103527590. Lua tables start
// at 1, so stepping from 1 by 997 reads the same elements as stepping from 0 elsewhere, 101 of
// them in a sort of 100000. The and/or form works as a choice because its middle part is a number,
// which Lua treats as true.
#define LUA_RND                                                                                                                  \
  "local x = 1\n"                                                                                                                \
  "function rnd() x = (x * 1103515245 + 12345) % 2147483648 return x end\n"                                                      \
  "function check(t)\n"                                                                                                          \
  "  local s = 0\n"                                                                                                              \
  "  for i = 1, #t, 997 do\n"                                                                                                    \
  "    local v = t[i]\n"                                                                                                         \
  "    s = (s * 31 + (type(v) == 'string' and #v + v:byte(1) or v)) % 1000000007\n"                                              \
  "  end\n"                                                                                                                      \
  "  return s\n"                                                                                                                 \
  "end\n"
// rnd assigns x, so without the global line Python would take x for a local and fail on its first
// read. The import is used by the comparator sorts but paid for by each program that starts with
// this text. In check a string counts as its length plus its first character's code, so "ab" gives
// 2 + 97 = 99; the other two versions take the same sum.
#define PYTHON_RND                                                                                                               \
  "import functools\n"                                                                                                           \
  "x = 1\n"                                                                                                                      \
  "def rnd():\n"                                                                                                                 \
  "    global x\n"                                                                                                               \
  "    x = (x * 1103515245 + 12345) % 2147483648\n"                                                                              \
  "    return x\n"                                                                                                               \
  "def check(t):\n"                                                                                                              \
  "    s = 0\n"                                                                                                                  \
  "    for i in range(0, len(t), 997):\n"                                                                                        \
  "        v = t[i]\n"                                                                                                           \
  "        s = (s * 31 + (len(v) + ord(v[0]) if isinstance(v, str) else v)) % 1000000007\n"                                      \
  "    return s\n"
// Words of 1 to 8 letters from the same sequence.
#define MARLET_WORD                                                                                                              \
  "function word() {\n"                                                                                                          \
  "  local n = rnd() % 8 + 1\n"                                                                                                  \
  "  local w = \"\"\n"                                                                                                           \
  "  for (local i = 0; i < n; i++)\n"                                                                                            \
  "    w += (97 + rnd() % 26).tochar()\n"                                                                                        \
  "  return w\n"                                                                                                                 \
  "}\n"
// One draw fixes the length and one more is taken per letter. The three versions must draw in this
// order, or their sequences part and the checksums differ. The first draw, 1103527590, leaves 6
// when divided by 8, so the first word has 7 letters; the letters are codes 97 to 122.
#define LUA_WORD                                                                                                                 \
  "function word()\n"                                                                                                            \
  "  local n = rnd() % 8 + 1\n"                                                                                                  \
  "  local w = ''\n"                                                                                                             \
  "  for i = 1, n do w = w .. string.char(97 + rnd() % 26) end\n"                                                                \
  "  return w\n"                                                                                                                 \
  "end\n"
// n is at least 1, so check can read v[0] of each word. The letters are plain ASCII, so Python's
// character count and code equal the byte length and byte value that Lua uses.
#define PYTHON_WORD                                                                                                              \
  "def word():\n"                                                                                                                \
  "    n = rnd() % 8 + 1\n"                                                                                                      \
  "    w = ''\n"                                                                                                                 \
  "    for i in range(n):\n"                                                                                                     \
  "        w += chr(97 + rnd() % 26)\n"                                                                                          \
  "    return w\n"

// An entry is the name, then the Marlet, Lua and Python sources; its index is the benchmark's
// argument, and the registration counts the array, so a new entry needs no other change. Marlet's
// print is given its newline in the text while the other two add their own. The printed results
// are integers, which avoids differences in how fractions are formatted. Loops match by count: i <
// 5000000, 0 to 4999999 inclusive and range(5000000) each run five million times. Comparators are
// three-way for Marlet and Python, less-than for Lua.
const Program PROGRAMS[] = {
    {"fib30",
     "function fib(n) {\n"
     "  if (n < 2)\n"
     "    return n\n"
     "  return fib(n - 1) + fib(n - 2)\n"
     "}\n"
     "print($\"{fib(30)}\\n\")\n",
     "function fib(n)\n"
     "  if n < 2 then return n end\n"
     "  return fib(n - 1) + fib(n - 2)\n"
     "end\n"
     "print(fib(30))\n",
     "def fib(n):\n"
     "    if n < 2:\n"
     "        return n\n"
     "    return fib(n - 1) + fib(n - 2)\n"
     "print(fib(30))\n"},
    {"loop5e6",
     "local s = 0\n"
     "for (local i = 0; i < 5000000; i++)\n"
     "  s += i % 7 * 3 + (i & 15)\n"
     "print($\"{s}\\n\")\n",
     "local s = 0\n"
     "for i = 0, 4999999 do\n"
     "  s = s + i % 7 * 3 + (i & 15)\n"
     "end\n"
     "print(s)\n",
     "s = 0\n"
     "for i in range(5000000):\n"
     "    s += i % 7 * 3 + (i & 15)\n"
     "print(s)\n"},
    {"fields2e6",
     "class Point {\n"
     "  x = 0\n"
     "  y = 0\n"
     "  constructor(x, y) {\n"
     "    this.x = x\n"
     "    this.y = y\n"
     "  }\n"
     "}\n"
     "local p = Point(1, 2)\n"
     "for (local i = 0; i < 2000000; i++) {\n"
     "  p.x = (p.x + p.y) % 1000003\n"
     "  p.y = p.y + 1\n"
     "}\n"
     "print($\"{p.x} {p.y}\\n\")\n",
     "local Point = {}\n"
     "Point.__index = Point\n"
     "function Point.new(x, y) return setmetatable({x = x, y = y}, Point) end\n"
     "local p = Point.new(1, 2)\n"
     "for i = 0, 1999999 do\n"
     "  p.x = (p.x + p.y) % 1000003\n"
     "  p.y = p.y + 1\n"
     "end\n"
     "print(p.x .. ' ' .. p.y)\n",
     "class Point:\n"
     "    def __init__(self, x, y):\n"
     "        self.x = x\n"
     "        self.y = y\n"
     "p = Point(1, 2)\n"
     "for i in range(2000000):\n"
     "    p.x = (p.x + p.y) % 1000003\n"
     "    p.y = p.y + 1\n"
     "print(p.x, p.y)\n"},
    {"methods2e6",
     "class Counter {\n"
     "  n = 0\n"
     "  function add(k) {\n"
     "    this.n += k\n"
     "    return this\n"
     "  }\n"
     "}\n"
     "local c = Counter()\n"
     "for (local i = 0; i < 2000000; i++)\n"
     "  c.add(i & 3)\n"
     "print($\"{c.n}\\n\")\n",
     "local Counter = {}\n"
     "Counter.__index = Counter\n"
     "function Counter.new() return setmetatable({n = 0}, Counter) end\n"
     "function Counter:add(k)\n"
     "  self.n = self.n + k\n"
     "  return self\n"
     "end\n"
     "local c = Counter.new()\n"
     "for i = 0, 1999999 do c:add(i & 3) end\n"
     "print(c.n)\n",
     "class Counter:\n"
     "    def __init__(self):\n"
     "        self.n = 0\n"
     "    def add(self, k):\n"
     "        self.n += k\n"
     "        return self\n"
     "c = Counter()\n"
     "for i in range(2000000):\n"
     "    c.add(i & 3)\n"
     "print(c.n)\n"},
    {"sort_1e5_cmp",
     MARLET_RND "local t = []\n"
                "for (local i = 0; i < 100000; i++)\n"
                "  t.append(rnd())\n"
                "t.sort(function(a, b) { return a <=> b })\n"
                "print($\"{check(t)}\\n\")\n",
     LUA_RND "local t = {}\n"
             "for i = 1, 100000 do t[i] = rnd() end\n"
             "table.sort(t, function(a, b) return a < b end)\n"
             "print(check(t))\n",
     PYTHON_RND "t = [rnd() for i in range(100000)]\n"
                "t.sort(key=functools.cmp_to_key(lambda a, b: (a > b) - (a < b)))\n"
                "print(check(t))\n"},
    {"string_building",
     "from \"string\" import format\n"
     "local parts = []\n"
     "for (local i = 0; i < 200000; i++) {\n"
     "  local s = \"item\" + i + \":\" + i * 7 % 1000\n"
     "  parts.append(format(\"%s/%d\", s, i & 255))\n"
     "}\n"
     "local joined = \",\".join(parts)\n"
     "local total = 0\n"
     "foreach (p in joined.split(\",\"))\n"
     "  total += p.len()\n"
     "print($\"{joined.len()} {total}\\n\")\n",
     "local parts = {}\n"
     "for i = 0, 199999 do\n"
     "  local s = 'item' .. i .. ':' .. i * 7 % 1000\n"
     "  parts[#parts + 1] = string.format('%s/%d', s, i & 255)\n"
     "end\n"
     "local joined = table.concat(parts, ',')\n"
     "local total = 0\n"
     "for p in string.gmatch(joined, '[^,]+') do total = total + #p end\n"
     "print(#joined .. ' ' .. total)\n",
     "parts = []\n"
     "for i in range(200000):\n"
     "    s = 'item' + str(i) + ':' + str(i * 7 % 1000)\n"
     "    parts.append('%s/%d' % (s, i & 255))\n"
     "joined = ','.join(parts)\n"
     "total = 0\n"
     "for p in joined.split(','):\n"
     "    total += len(p)\n"
     "print(len(joined), total)\n"},
    {"sort_1e6_int",
     MARLET_RND "local t = []\n"
                "for (local i = 0; i < 1000000; i++)\n"
                "  t.append(rnd())\n"
                "t.sort()\n"
                "print($\"{check(t)}\\n\")\n",
     LUA_RND "local t = {}\n"
             "for i = 1, 1000000 do t[i] = rnd() end\n"
             "table.sort(t)\n"
             "print(check(t))\n",
     PYTHON_RND "t = [rnd() for i in range(1000000)]\n"
                "t.sort()\n"
                "print(check(t))\n"},
    {"sort_1e6_int_cmp",
     MARLET_RND "local t = []\n"
                "for (local i = 0; i < 1000000; i++)\n"
                "  t.append(rnd())\n"
                "t.sort(function(a, b) { return a <=> b })\n"
                "print($\"{check(t)}\\n\")\n",
     LUA_RND "local t = {}\n"
             "for i = 1, 1000000 do t[i] = rnd() end\n"
             "table.sort(t, function(a, b) return a < b end)\n"
             "print(check(t))\n",
     PYTHON_RND "t = [rnd() for i in range(1000000)]\n"
                "t.sort(key=functools.cmp_to_key(lambda a, b: (a > b) - (a < b)))\n"
                "print(check(t))\n"},
    {"sort_1e5_str",
     MARLET_RND MARLET_WORD "local t = []\n"
                            "for (local i = 0; i < 100000; i++)\n"
                            "  t.append(word())\n"
                            "t.sort()\n"
                            "print($\"{check(t)}\\n\")\n",
     LUA_RND LUA_WORD "local t = {}\n"
                      "for i = 1, 100000 do t[i] = word() end\n"
                      "table.sort(t)\n"
                      "print(check(t))\n",
     PYTHON_RND PYTHON_WORD "t = [word() for i in range(100000)]\n"
                            "t.sort()\n"
                            "print(check(t))\n"},
};

// Runs the command to its end with its standard output in `out`; the wall-clock seconds
// from start to exit, or -1 when it could not start or failed.
double run_process(std::vector<std::string> args, std::string &out)
{
  int fds[2];
  if (pipe(fds) != 0)
    return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order they are added: the write end must become descriptor
  // 1 before its original number is closed. Standard error is not redirected, so a program's error
  // messages go wherever the benchmark's own go.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char *> argv;
  // argv holds pointers into args, which is taken by value so that data() is writable and the
  // strings last through the spawn.
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Read before the spawn, so creating the process and loading its executable count as part of the
  // run.
  const auto t0 = benchratio::Clock::now();
  // posix_spawn does not search PATH, so argv[0] has to be a path; lua5.4 and python3 are given by
  // their full /usr/bin paths.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go before the reading starts: while it is open the
  // pipe has no end of file and the loop below would wait forever.
  close(fds[1]);
  out.clear();
  char buf[4096];
  // Reading to the end comes before waitpid because a child that fills the pipe blocks until
  // someone reads it. After a failed spawn the test of rc comes first and nothing is read; read
  // gives 0 once the child's output is closed, which ends the loop.
  for (ssize_t n; rc == 0 && (n = read(fds[0], buf, sizeof(buf))) > 0;)
    out.append(buf, size_t(n));
  close(fds[0]);
  if (rc != 0)
    return -1;
  int status = 0;
  // Waiting reaps the child and holds the clock until it has exited, so tearing down its memory is
  // timed too.
  waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(benchratio::Clock::now() - t0).count();
  // A signal or a non-zero exit code gives -1, while out keeps what was printed up to then for the
  // mismatch message.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// Runs one program of the table. The sources are written once, before the timed loop; each round
// starts three processes and gives one sample to each comparison, so the two share our time of
// that round. A failure or a difference in output ends the rounds and replaces both results with
// mismatch rows.
void BM_MarletProgram(benchmark::State &state)
{
  const Program &p = PROGRAMS[state.range(0)];
  const std::string marletFile = scriptvspython::write_temp("bench_marlet_programs", p.marlet, ".mrl");
  const std::string luaFile = scriptvspython::write_temp("bench_marlet_programs", p.lua, ".lua");
  const std::string pyFile = scriptvspython::write_temp("bench_marlet_programs", p.python, ".py");
  const std::string vsLuaName = std::string(p.name) + "_vs_lua";
  const std::string vsPythonName = std::string(p.name) + "_vs_python";
  const double luaGoal = LUA_GOAL;
  benchratio::Samples vsLua, vsPython;
  bool mismatch = false;
  for (auto _ : state)
  {
    for (int round = 0; round < ROUNDS && !mismatch; round++)
    {
      std::string outs[3];
      // run_process gives -1 for a run that did not succeed, and the same value stands here before
      // a side has run, so one test covers both.
      double seconds[3] = {-1, -1, -1};
      // A different side starts each round.
      for (int k = 0; k < 3; k++)
      {
        // Round 0 runs ours, lua5.4, python3; round 1 runs lua5.4, python3, ours; round 2 runs
        // python3, ours, lua5.4. Results are stored by side and not by turn, so index 0 stays
        // ours.
        int side = (round + k) % 3;
        if (side == 0)
          seconds[0] = run_process({MARLET_RUN, marletFile}, outs[0]);
        else if (side == 1)
          seconds[1] = run_process({"/usr/bin/lua5.4", luaFile}, outs[1]);
        else
          seconds[2] = run_process({"/usr/bin/python3", pyFile}, outs[2]);
      }
      // Two comparisons are enough to show three equal outputs. The times are tested as well
      // because sides that died without printing would have equal outputs.
      if (seconds[0] < 0 || seconds[1] < 0 || seconds[2] < 0 || outs[0] != outs[1] || outs[0] != outs[2])
      {
        const std::string what = "ours \"" + outs[0] + "\", lua5.4 \"" + outs[1] + "\", python3 \"" + outs[2] + "\"";
        // Both rows are marked even when just one of the other languages disagrees, as the test
        // does not tell them apart.
        benchratio::record_mismatch(vsLuaName, benchratio::AT_MOST, luaGoal, what);
        benchratio::record_mismatch(vsPythonName, benchratio::AT_MOST, PYTHON_GOAL, what);
        mismatch = true;
        // Leaves before the samples are added; the flag then also keeps the earlier rounds from
        // being reported.
        break;
      }
      // Our time comes first in both pairs, so the ratios read ours over theirs and a value below
      // 1 means ours was faster.
      vsLua.add(seconds[0], seconds[1]);
      vsPython.add(seconds[0], seconds[2]);
    }
  }
  if (!mismatch && !vsLua.empty())
  {
    benchratio::record(vsLuaName, vsLua, benchratio::AT_MOST, luaGoal);
    benchratio::record(vsPythonName, vsPython, benchratio::AT_MOST, PYTHON_GOAL);
    state.counters["vs_lua"] = vsLua.median();
    state.counters["vs_python"] = vsPython.median();
    printf("%s: ours/lua5.4 = %.2f (goal <= %.1f), ours/python3 = %.2f (goal < %.1f)\n", p.name, vsLua.median(), luaGoal,
           vsPython.median(), PYTHON_GOAL);
  }
  // Reached after a mismatch too, since the loop breaks and does not return, so the temporary
  // sources are removed either way.
  remove(marletFile.c_str());
  remove(luaFile.c_str());
  remove(pyFile.c_str());
}
// DenseRange includes both ends, hence the - 1: nine entries give the arguments 0 to 8. The rounds
// are inside the function, so one iteration is enough, and fixing it keeps the framework from
// repeating them to fill its own time.
BENCHMARK(BM_MarletProgram)
    ->DenseRange(0, int(sizeof(PROGRAMS) / sizeof(PROGRAMS[0])) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Start-up alone: an empty script file run by our side and by lua5.4, whole processes,
// in alternating order; both must print nothing.
void BM_EmptyScriptStartUp(benchmark::State &state)
{
  // The empty text still goes through a real file, so the time covers opening and compiling it as
  // well as process start and exit.
  const std::string marletFile = scriptvspython::write_temp("bench_marlet_programs", "", ".mrl");
  const std::string luaFile = scriptvspython::write_temp("bench_marlet_programs", "", ".lua");
  const char *name = "empty_script_start_up_vs_lua";
  benchratio::Samples samples;
  bool mismatch = false;
  for (auto _ : state)
  {
    for (int round = 0; round < START_UP_ROUNDS && !mismatch; round++)
    {
      std::string outs[2];
      double seconds[2] = {-1, -1};
      for (int k = 0; k < 2; k++)
      {
        // Even rounds start with ours and odd ones with lua5.4: in round 1, k = 0 runs lua5.4 and
        // k = 1 runs ours.
        if ((round + k) % 2 == 0)
          seconds[0] = run_process({MARLET_RUN, marletFile}, outs[0]);
        else
          seconds[1] = run_process({"/usr/bin/lua5.4", luaFile}, outs[1]);
      }
      if (seconds[0] < 0 || seconds[1] < 0 || outs[0] != outs[1])
      {
        benchratio::record_mismatch(name, benchratio::AT_MOST, START_UP_GOAL,
                                    "ours \"" + outs[0] + "\", lua5.4 \"" + outs[1] + "\"");
        // Skips the reporting below, so samples from earlier rounds are dropped; the files are
        // still removed.
        mismatch = true;
        break;
      }
      samples.add(seconds[0], seconds[1]);
    }
  }
  if (!mismatch && !samples.empty())
  {
    // The median is what is held to the goal, so a few rounds slowed by other work on the machine
    // do not decide the row.
    benchratio::record(name, samples, benchratio::AT_MOST, START_UP_GOAL);
    state.counters["vs_lua"] = samples.median();
  }
  remove(marletFile.c_str());
  remove(luaFile.c_str());
}
BENCHMARK(BM_EmptyScriptStartUp)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace
