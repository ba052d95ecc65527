// The string library's hot functions in script loops against the same loops in
// python3: format, split_by_chars, strip, escape and a regexp search over 10k generated
// lines. Both sides read the same lines and must give the same total; the sides are
// interleaved and the median ratio of the rounds is printed beside its goal.
#include "bench/benchRatio.h"
#include "script/stdlib/svmStd.h"
#include "script/vm/svmApi.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace
{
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
                          "total = 0\n"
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

std::string write_temp(const std::string &text, const char *suffix)
{
  char path[] = "/tmp/bench_script_stdlib_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0)
    return {};
  FILE *f = fdopen(fd, "w");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  std::string name = std::string(path) + suffix;
  rename(path, name.c_str());
  return name;
}

bool run_python(const std::string &script, const std::string &data, int64_t &total, double &seconds)
{
  FILE *p = popen(("/usr/bin/python3 " + script + " " + data).c_str(), "r");
  if (!p)
    return false;
  long long t = 0;
  bool ok = fscanf(p, "%lld %lf", &t, &seconds) == 2;
  ok = pclose(p) == 0 && ok;
  total = t;
  return ok;
}

// Runs the compiled script on the top; the total it returned.
bool run_ours(SDVM *vm, int64_t &total, double &seconds)
{
  svm_push_copy(vm, -1);
  svm_push_root_table(vm);
  bool ok = false;
  seconds = benchratio::time_once([&] { ok = svm_call_closure(vm, 1, true, false) == 0; });
  ok = ok && svm_get_int(vm, -1, &total) == 0;
  svm_pop(vm, ok ? 2 : 1);
  return ok;
}

void BM_ScriptStdlib(benchmark::State &state)
{
  const Workload &w = WORKLOADS[state.range(0)];
  std::vector<std::string> lines = make_lines();
  std::string data;
  for (const std::string &l : lines)
    data += l + "\n";
  std::string dataFile = write_temp(data, ".txt");
  std::string pyFile = write_temp(std::string(PY_PRELUDE) + w.python + PY_EPILOGUE, ".py");

  SDVM *vm = svm_create_vm(1024);
  svm_push_root_table(vm);
  svmstd_register_string(vm);
  svm_push_string(vm, "lines", -1);
  svm_create_array(vm, 0);
  for (const std::string &l : lines)
  {
    svm_push_string(vm, l.data(), int64_t(l.size()));
    svm_append_to_array(vm, -2);
  }
  svm_create_slot(vm, -3, false);
  tagSDObject root;
  svm_get_handle(vm, -1, &root);
  svm_pop(vm, 1);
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
        ok = run_python(pyFile, dataFile, theirs, theirsSeconds) && run_ours(vm, ours, oursSeconds);
      else
        ok = run_ours(vm, ours, oursSeconds) && run_python(pyFile, dataFile, theirs, theirsSeconds);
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
