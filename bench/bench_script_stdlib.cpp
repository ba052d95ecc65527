// The string library's hot functions in script loops against the same loops in
// python3: format, split_by_chars, strip, escape and a regexp search over 10k generated
// lines. Both sides read the same lines and must give the same total; the sides are
// interleaved and the median ratio of the rounds is printed beside its goal. Each side
// runs its loop once untimed right before the timed run, so both time a loop whose data
// the other side's process has not just pushed out of the caches.
#include "bench/benchRatio.h"
#include "bench/scriptVsPython.h"
#include "script/stdlib/svmStd.h"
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

constexpr int LINE_COUNT = 10000;
constexpr int ROUNDS = 5;
constexpr double PYTHON_GOAL = 1.5;

struct Workload
{
  const char *name;
  const char *script; // Marlet: `lines` is the array of lines; returns the total
  const char *python; // the loop body over `lines`, leaving the total in `total`
};

const Workload WORKLOADS[] = {
    {"format",
     "local total = 0\nlocal n = lines.len()\nfor (local i = 0; i < n; i++)\n"
     "  total += format(\"%s|%d|%5.2f|%x\", lines[i], i, i * 0.5, i).len()\nreturn total\n",
     "for i, line in enumerate(lines):\n    total += len('%s|%d|%5.2f|%x' % (line, i, i * 0.5, i))\n"},
    {"split_by_chars", "local total = 0\nforeach (line in lines)\n  total += split_by_chars(line, \" ,;\").len()\nreturn total\n",
     // A trailing separator leaves no empty last piece in the library.
     "for line in lines:\n    p = split(line)\n    total += len(p) - (p[-1] == '')\n"},
    {"strip", "local total = 0\nforeach (line in lines)\n  total += strip(line).len()\nreturn total\n",
     "for line in lines:\n    total += len(line.strip())\n"},
    {"escape", "local total = 0\nforeach (line in lines)\n  total += escape(line).len()\nreturn total\n",
     "for line in lines:\n    total += len(line.translate(ESCAPES))\n"},
    {"regexp_search",
     "local total = 0\nlocal r = regexp(\"\\\\d+x\")\nforeach (line in lines) {\n  local m = r.search(line)\n"
     "  if (m) total += m.begin + 1\n}\nreturn total\n",
     "for line in lines:\n    m = PATTERN.search(line)\n    if m: total += m.start() + 1\n"},
};

const char PY_PRELUDE[] = "import re, sys, time\n"
                          "lines = open(sys.argv[1], encoding='latin-1').read().split('\\n')[:-1]\n"
                          "split = re.compile('[ ,;]').split\n"
                          "PATTERN = re.compile('[0-9]+x')\n"
                          "ESCAPES = {c: '\\\\x%02x' % c for c in list(range(1, 32)) + list(range(127, 256))}\n"
                          "ESCAPES.update({0: '\\\\0', 34: '\\\\\"', 39: \"\\\\'\", 92: '\\\\\\\\'})\n"
                          "total = 0\n";
// Between the untimed pass and the timed one.
const char PY_RESTART[] = "total = 0\n"
                          "t0 = time.perf_counter()\n";
const char PY_EPILOGUE[] = "print(total, time.perf_counter() - t0)\n";

// Lines of words joined by single separators (so Python's split gives the same
// pieces), padded with blanks, holding digits, an "x" now and then, quotes and a
// control byte.
std::vector<std::string> make_lines()
{
  std::mt19937 rng(17);
  std::vector<std::string> lines;
  const char *separators = " ,;";
  for (int i = 0; i < LINE_COUNT; i++)
  {
    std::string line(rng() % 3, ' ');
    int words = 3 + int(rng() % 8);
    for (int w = 0; w < words; w++)
    {
      if (w)
        line += separators[rng() % 3];
      int len = 1 + int(rng() % 7);
      for (int k = 0; k < len; k++)
      {
        uint32_t r = rng() % 40;
        line += r < 26 ? char('a' + r) : r < 36 ? char('0' + r - 26) : r == 36 ? '"' : r == 37 ? '\t' : 'x';
      }
    }
    line += std::string(rng() % 3, ' ');
    lines.push_back(line);
  }
  return lines;
}

// One untimed run, then the timed one; both must give the same total.
bool run_ours_warm(SDVM *vm, int64_t &total, double &seconds)
{
  int64_t first = -1;
  double untimed = 0;
  return run_ours(vm, first, untimed) && run_ours(vm, total, seconds) && first == total;
}

void BM_ScriptStdlib(benchmark::State &state)
{
  const Workload &w = WORKLOADS[state.range(0)];
  std::vector<std::string> lines = make_lines();
  std::string data;
  for (const std::string &l : lines)
    data += l + "\n";
  std::string dataFile = write_temp("bench_script_stdlib", data, ".txt");
  std::string pyFile = write_temp("bench_script_stdlib", std::string(PY_PRELUDE) + w.python + PY_RESTART + w.python + PY_EPILOGUE, ".py");

  SDVM *vm = svm_create_vm(1024);
  svm_push_root_table(vm);
  svmstd_register_string(vm);
  tagSDObject root = set_lines_and_pop_root(vm, lines);
  if (svm_compile_source(vm, w.script, int64_t(strlen(w.script)), "bench.mrl", false, &root) != 0)
  {
    state.SkipWithError("compile failed");
    svm_destroy_vm(vm);
    return;
  }
  benchratio::Samples samples;
  bool mismatch = false;
  for (auto _ : state)
  {
    for (int round = 0; round < ROUNDS && !mismatch; round++)
    {
      int64_t ours = -1, theirs = -2;
      double oursSeconds = 0, theirsSeconds = 0;
      bool ok;
      if (round % 2)
        ok = run_python(pyFile, dataFile, theirs, theirsSeconds) && run_ours_warm(vm, ours, oursSeconds);
      else
        ok = run_ours_warm(vm, ours, oursSeconds) && run_python(pyFile, dataFile, theirs, theirsSeconds);
      if (!ok || ours != theirs)
      {
        benchratio::record_mismatch(std::string(w.name) + "_vs_python", benchratio::AT_MOST, PYTHON_GOAL,
                                    std::to_string(ours) + " / " + std::to_string(theirs));
        mismatch = true;
        break;
      }
      samples.add(oursSeconds, theirsSeconds);
    }
  }
  if (!mismatch && !samples.empty())
  {
    benchratio::record(std::string(w.name) + "_vs_python", samples, benchratio::AT_MOST, PYTHON_GOAL);
    printf("%s: ours/python3 = %.2f (goal <= %.1f)\n", w.name, samples.median(), PYTHON_GOAL);
  }
  remove(dataFile.c_str());
  remove(pyFile.c_str());
  svm_destroy_vm(vm);
}
BENCHMARK(BM_ScriptStdlib)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace
