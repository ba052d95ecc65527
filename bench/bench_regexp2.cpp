// The "regexp2" class in script loops over a generated 64 MB log against the same loops
// in python3's re: lines matching a pattern, every line replaced, and every match of every
// line extracted with a rewrite; the line count also against pcre2grep -c over the same
// file, with its interpreter (--no-jit: the goal) and, only shown, with its machine code
// (ours translates a program to machine code too once it has been used a few times). Both
// sides must give the same total; the sides are interleaved and the median ratio of the
// rounds is printed beside its goal.
#include "bench/benchRatio.h"
#include "bench/scriptVsPython.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindRegexp2.h"
#include "script/stdlib/sdModules.h"
#include "script/stdlib/sdModulesFileAccess.h"
#include "script/vm/svmApi.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

namespace
{
using scriptvspython::run_ours;
using scriptvspython::run_python;
using scriptvspython::set_lines_and_pop_root;
using scriptvspython::write_temp;

constexpr size_t LOG_BYTES = size_t(64) << 20;
constexpr int ROUNDS = 3;
constexpr double PYTHON_GOAL = 1.0;
constexpr double PCRE2GREP_GOAL = 2.0;

// The line-count pattern, shared with pcre2grep.
#define COUNT_PATTERN "status=5[0-9][0-9] .*ms"

struct Workload
{
  const char *name;
  const char *script; // Marlet: `R` is the class, `lines` the array of lines; returns the total
  const char *python; // the loop body over `lines`, leaving the total in `total`
};

const Workload WORKLOADS[] = {
    {"line_count",
     "local total = 0\nlocal r = R(\"" COUNT_PATTERN "\")\nforeach (line in lines)\n  if (r.match(line)) total++\nreturn total\n",
     "P = re.compile(r'" COUNT_PATTERN "')\nsearch = P.search\n"
     "t0 = time.perf_counter()\nfor line in lines:\n    if search(line): total += 1\n"},
    {"replace",
     "local total = 0\nlocal r = R(\"(\\\\w+)=(\\\\w+)\")\nforeach (line in lines)\n"
     "  total += r.replace(\"\\\\2:\\\\1\", line).len()\nreturn total\n",
     "P = re.compile(r'(\\w+)=(\\w+)')\nsub = P.sub\n"
     "t0 = time.perf_counter()\nfor line in lines:\n    total += len(sub(r'\\2:\\1', line))\n"},
    {"multi_extract",
     "local total = 0\nlocal r = R(\"(\\\\w+)=(\\\\w+)\")\nforeach (line in lines)\n"
     "  foreach (item in r.multiExtract(\"\\\\1 \\\\2\", line))\n    total += item.len()\nreturn total\n",
     "P = re.compile(r'(\\w+)=(\\w+)')\nfinditer = P.finditer\n"
     "t0 = time.perf_counter()\nfor line in lines:\n"
     "    for m in finditer(line):\n        total += len(m.expand(r'\\1 \\2'))\n"},
};

const char PY_PRELUDE[] = "import re, sys, time\n"
                          "lines = open(sys.argv[1], encoding='utf-8').read().split('\\n')[:-1]\n"
                          "total = 0\n";
const char PY_EPILOGUE[] = "print(total, time.perf_counter() - t0)\n";

// A service log: time stamp, level, worker, request fields, status and duration.
std::string make_log()
{
  std::mt19937 engine(29);
  auto rng = [&engine] { return unsigned(engine()); };
  const char *levels[] = {"INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"};
  const char *users[] = {"alice", "bob", "carol", "dave", "eve", "mallory"};
  const char *paths[] = {"/api/v1/items", "/api/v1/users", "/static/app.js", "/login", "/api/v2/orders"};
  std::string log;
  log.reserve(LOG_BYTES + 256);
  char line[256];
  for (unsigned i = 0; log.size() < LOG_BYTES; i++)
  {
    unsigned status = rng() % 10 == 0 ? 500 + rng() % 4 : rng() % 5 == 0 ? 404 : 200;
    int n = snprintf(line, sizeof(line),
                     "2026-12-17 %02u:%02u:%02u.%03u [%s] worker-%u: request id=%u user=%s path=%s/%u status=%u took %ums\n",
                     (i / 3600000) % 24, (i / 60000) % 60, (i / 1000) % 60, i % 1000, levels[rng() % 6], rng() % 32,
                     rng() % 1000000, users[rng() % 6], paths[rng() % 5], rng() % 10000, status, rng() % 2000);
    log.append(line, size_t(n));
  }
  return log;
}

std::vector<std::string> split_lines(const std::string &text)
{
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size())
  {
    size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// pcre2grep's count of matching lines; its whole run is timed (it reads the file itself).
bool run_pcre2grep(const std::string &data, bool jit, int64_t &total, double &seconds)
{
  FILE *p = nullptr;
  bool ok = false;
  long long t = 0;
  seconds = benchratio::time_once([&] {
    p = popen((std::string(jit ? "pcre2grep -c '" : "pcre2grep --no-jit -c '") + COUNT_PATTERN "' " + data).c_str(), "r");
    if (!p)
      return;
    ok = fscanf(p, "%lld", &t) == 1;
    ok = pclose(p) == 0 && ok;
  });
  total = t;
  return ok;
}

struct Comparison
{
  std::string name;
  double goal; // negative: no goal, only shown
  benchratio::Samples samples;
  bool mismatch = false;

  void add(bool ok, int64_t ours, int64_t theirs, double oursSeconds, double theirsSeconds)
  {
    if (mismatch)
      return;
    if (!ok || ours != theirs)
    {
      benchratio::record_mismatch(name, op(), goal, std::to_string(ours) + " / " + std::to_string(theirs));
      mismatch = true;
      return;
    }
    samples.add(oursSeconds, theirsSeconds);
  }
  void report()
  {
    if (mismatch || samples.empty())
      return;
    benchratio::record(name, samples, op(), goal);
    if (goal < 0)
      printf("%s: ours/reference = %.2f (no goal)\n", name.c_str(), samples.median());
    else
      printf("%s: ours/reference = %.2f (goal <= %.1f)\n", name.c_str(), samples.median(), goal);
  }
  const char *op() const { return goal < 0 ? benchratio::NO_GOAL : benchratio::AT_MOST; }
};

void BM_Regexp2(benchmark::State &state)
{
  std::string log = make_log();
  std::vector<std::string> lines = split_lines(log);
  std::string dataFile = write_temp("bench_regexp2", log, ".log");
  log.clear();
  log.shrink_to_fit();

  SDVM *vm = svm_create_vm(1024);
  SdModules *modules = new SdModules(vm, new SdModulesOrvanFileAccess(true, 0));
  bindmarlet::bind_regexp2(*modules);
  svm_push_root_table(vm);
  svm_push_string(vm, "R", -1);
  modules->findNativeModule("regexp2")->push();
  svm_create_slot(vm, -3, false);
  tagSDObject root = set_lines_and_pop_root(vm, lines);
  std::vector<std::string> pyFiles;

  for (auto _ : state)
  {
    for (const Workload &w : WORKLOADS)
    {
      if (svm_compile_source(vm, w.script, int64_t(strlen(w.script)), "bench.mrl", false, &root) != 0)
      {
        state.SkipWithError("compile failed");
        break;
      }
      pyFiles.push_back(write_temp("bench_regexp2", std::string(PY_PRELUDE) + w.python + PY_EPILOGUE, ".py"));
      Comparison python{std::string("regexp2_") + w.name + "_vs_python", PYTHON_GOAL, {}};
      Comparison grep{std::string("regexp2_") + w.name + "_vs_pcre2grep", PCRE2GREP_GOAL, {}};
      Comparison grepJit{std::string("regexp2_") + w.name + "_vs_pcre2grep_jit", -1, {}};
      bool withGrep = strcmp(w.name, "line_count") == 0;
      for (int round = 0; round < ROUNDS; round++)
      {
        int64_t ours = -1, theirs = -2, grepped = -3, greppedJit = -4;
        double oursSeconds = 0, theirsSeconds = 0, grepSeconds = 0, grepJitSeconds = 0;
        bool ok;
        auto greps = [&] {
          return !withGrep || (run_pcre2grep(dataFile, false, grepped, grepSeconds) &&
                               run_pcre2grep(dataFile, true, greppedJit, grepJitSeconds));
        };
        if (round % 2)
        {
          ok = run_python(pyFiles.back(), dataFile, theirs, theirsSeconds);
          ok = greps() && ok;
          ok = run_ours(vm, ours, oursSeconds) && ok;
        }
        else
        {
          ok = run_ours(vm, ours, oursSeconds);
          ok = greps() && ok;
          ok = run_python(pyFiles.back(), dataFile, theirs, theirsSeconds) && ok;
        }
        python.add(ok, ours, theirs, oursSeconds, theirsSeconds);
        if (withGrep)
        {
          grep.add(ok, ours, grepped, oursSeconds, grepSeconds);
          grepJit.add(ok, ours, greppedJit, oursSeconds, grepJitSeconds);
        }
      }
      svm_pop(vm, 1);
      python.report();
      if (withGrep)
      {
        grep.report();
        grepJit.report();
      }
    }
  }
  for (const std::string &f : pyFiles)
    remove(f.c_str());
  remove(dataFile.c_str());
  delete modules;
  svm_destroy_vm(vm);
}
BENCHMARK(BM_Regexp2)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace
