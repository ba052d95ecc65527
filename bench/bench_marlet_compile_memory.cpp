// Memory of a Marlet compile against the Lua 5.4 compiler's on the same source: how
// much a process's peak resident size grows, per byte of source, while it compiles.
//
// Both sides count alike: the growth on the source less the growth on an empty source,
// each in a fresh process, so that what any compile costs once (the compiler's code
// paged in, its first tables) is not charged to the source's bytes. Ours: a child
// process reads the source, resets its peak resident size, compiles the text through
// the embedding interface (svm_compile_source, as a script host does) and reports its
// peak minus what it held before the compile; the source text itself is not counted.
// Lua: luac5.4 -p, its peak resident size as GNU time reports it, run with addresses not
// randomised (with them its peak moves by some 100 kB from run to run, more than all it
// grows by on the semicolons). The two sides run alternately, 3 rounds; both must accept
// their program. Sources: 5 MB of ';' (one empty statement per byte) and the 5 MB
// generated program of functions, tables and strings the compile-speed benchmark uses.
//
// Rows: our bytes per source byte beside the goal (at most 1 for the semicolons, whose
// statements stand for nothing; at most 16 for the program, where the syntax tree the
// analyzer walks is kept whole until code generation ends), and ours / Lua's beside its
// goal (6 for the semicolons, 5.5 for the program). A growth below one page counts as
// one page on either side: on the semicolons neither grows by more, and the ratio stays
// finite.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchRatio.h"
#include "marletVsLuac.h"
#include "script/vm/svmApi.h"

extern char **environ;

namespace
{
// A line of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const char *key)
{
  FILE *f = fopen("/proc/self/status", "r");
  if (!f)
    return -1;
  char line[256];
  long value = -1;
  const size_t n = strlen(key);
  while (fgets(line, sizeof(line), f))
    if (strncmp(line, key, n) == 0 && line[n] == ':')
      value = atol(line + n + 1);
  fclose(f);
  return value;
}

// Bytes the peak resident size of a child grew by while it compiled the file, or -1
// when the file did not compile (or the peak could not be reset or read).
long ours_bytes(const std::string &path)
{
  int fds[2];
  if (pipe(fds) != 0)
    return -1;
  pid_t pid = fork();
  if (pid == 0)
  {
    close(fds[0]);
    long grown = -1;
    std::string src = marletvsluac::read_file(path);
    SDVM *vm = svm_create_vm(1024);
    FILE *reset = fopen("/proc/self/clear_refs", "w");
    const bool resetOk = reset && fputs("5", reset) >= 0 && fclose(reset) == 0;
    const long before = status_kb("VmRSS");
    const bool ok = svm_compile_source(vm, src.data(), int64_t(src.size()), path.c_str(), false, nullptr) == 0;
    const long peak = status_kb("VmHWM");
    if (ok && resetOk && before > 0 && peak >= before)
      grown = (peak - before) * 1024;
    ssize_t w = write(fds[1], &grown, sizeof(grown));
    _exit(w == sizeof(grown) ? 0 : 1);
  }
  close(fds[1]);
  long grown = -1;
  if (pid < 0 || read(fds[0], &grown, sizeof(grown)) != sizeof(grown))
    grown = -1;
  close(fds[0]);
  if (pid > 0)
    waitpid(pid, nullptr, 0);
  return grown;
}

// Peak resident size of luac5.4 -p on the file in bytes, or -1 when it refused it. GNU
// time reaps it and reports it: the peak a child of this process reports for itself
// would start from this process's own, as a spawned child's does.
long luac_peak(const std::string &path)
{
  const std::string out = marletvsluac::temp_path("luac_peak.txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"time", "-f", "%M", "-o", out, "luac5.4", "-p", path};
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child inherits the persona and lays itself out without randomisation; this
  // process, already laid out, is not moved by it.
  const int persona = personality(0xffffffff);
  const bool fixed = persona != -1 && personality(persona | ADDR_NO_RANDOMIZE) != -1;
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/usr/bin/time", &actions, nullptr, argv.data(), environ);
  if (fixed)
    personality(persona);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string text = marletvsluac::read_file(out);
  unlink(out.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty())
    return -1;
  return atol(text.c_str()) * 1024;
}

// A growth below one page is counted as one page, so that the ratio stays finite.
double per_byte(long grown, double bytes)
{
  return double(grown < 4096 ? 4096 : grown) / bytes;
}

void compare(benchmark::State &state, const std::string &kind, const std::string &marlet, const std::string &lua, double bytes,
             double goal, double vsLuacGoal)
{
  const std::string emptyMarlet = marletvsluac::temp_path("empty.mrl"), emptyLua = marletvsluac::temp_path("empty.lua");
  marletvsluac::write_file(emptyMarlet, "");
  marletvsluac::write_file(emptyLua, "");
  // The growth on the source less that on the empty source, or -1 when either failed.
  auto beyond_empty = [](long full, long empty) { return full >= 0 && empty >= 0 ? std::max(full - empty, 0L) : -1; };
  std::vector<double> ours, theirs;
  bool ok = true;
  int round = 0;
  for (auto _ : state)
  {
    long o = -1, t = -1;
    auto runOurs = [&] { o = beyond_empty(ours_bytes(marlet), ours_bytes(emptyMarlet)); };
    auto runTheirs = [&] { t = beyond_empty(luac_peak(lua), luac_peak(emptyLua)); };
    if (round++ % 2)
    {
      runOurs();
      runTheirs();
    }
    else
    {
      runTheirs();
      runOurs();
    }
    ok = ok && o >= 0 && t >= 0;
    ours.push_back(per_byte(o, bytes));
    theirs.push_back(per_byte(t, bytes));
  }
  unlink(emptyMarlet.c_str());
  unlink(emptyLua.c_str());
  if (!ok)
  {
    state.SkipWithError("a side rejected its program or its peak could not be read (is lua5.4 installed?)");
    return;
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  const double o = ours[ours.size() / 2], t = theirs[theirs.size() / 2];
  state.counters["ours_B_per_byte"] = o;
  state.counters["luac_B_per_byte"] = t;
  state.counters["goal"] = goal;
  benchratio::record("marlet_compile_bytes_per_source_byte_" + kind, o, benchratio::AT_MOST, goal);
  benchratio::record("marlet_compile_memory_vs_luac_" + kind, o / t, benchratio::AT_MOST, vsLuacGoal);
}

void BM_CompileMemorySemicolons(benchmark::State &state)
{
  const std::string marlet = marletvsluac::temp_path("semicolons.mrl"), lua = marletvsluac::temp_path("semicolons.lua");
  const std::string src(5000000, ';');
  marletvsluac::write_file(marlet, src);
  marletvsluac::write_file(lua, src);
  compare(state, "semicolons_5MB", marlet, lua, double(src.size()), 1.0, 6.0);
  unlink(marlet.c_str());
  unlink(lua.c_str());
}

void BM_CompileMemoryProgram(benchmark::State &state)
{
  marletvsluac::Program p = marletvsluac::make_program(5, marletvsluac::Naming::TABLE_MEMBERS);
  const double bytes = double(marletvsluac::read_file(p.marletPath).size());
  compare(state, "program_5MB", p.marletPath, p.luaPath, bytes, 16.0, 5.5);
  unlink(p.marletPath.c_str());
  unlink(p.luaPath.c_str());
}
} // namespace

BENCHMARK(BM_CompileMemorySemicolons)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CompileMemoryProgram)->Unit(benchmark::kMillisecond)->Iterations(3);
