// Object serialisation against Python's pickle: a tree of about a million values (a
// list of 100000 lists of nine scalars) written to a blob and read back, against
// pickle.dumps + pickle.loads of the same tree, timed inside the Python process.
// Both sides check the sum of the integers read back. Goal: at most 2x pickle.
#include "bench/benchRatio.h"
#include "script/stdlib/sdSerialize.h"
#include "script/vm/sdClass.h"
#include "script/vm/sdVM.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace
{
// PYTHON spells the same count out as range(100000), so the two must change together or the sums
// differ.
const int ROWS = 100000;
const double GOAL = 2.0;
const int ROUNDS = 5;

// Prints the time before the sum, the order in which run_python scans them. The test `type(x) is
// int` leaves out True, which isinstance would count as 1; int_sum likewise adds nothing for a
// bool.
const char PYTHON[] = "import pickle, time\n"
                      "rows = [[i, i + 1, i * 0.5, 'k%d' % (i % 1000), True, None, -i, i * 1000, 2]"
                      " for i in range(100000)]\n"
                      "t0 = time.perf_counter()\n"
                      "back = pickle.loads(pickle.dumps(rows))\n"
                      "t = time.perf_counter() - t0\n"
                      "s = sum(x for r in back for x in r if type(x) is int)\n"
                      "print(t, s)\n";

// Leaves the outer array on the stack top, where round_trip looks for it. Values must keep the
// order and kinds of the rows in PYTHON.
void build_tree(SDVM *vm)
{
  svm_create_array(vm, 0);
  char key[16];
  for (int i = 0; i < ROWS; i++)
  {
    svm_create_array(vm, 0);
    snprintf(key, sizeof(key), "k%d", i % 1000);
    svm_push_int(vm, i);
    svm_append_to_array(vm, -2);
    svm_push_int(vm, i + 1);
    svm_append_to_array(vm, -2);
    svm_push_float(vm, float(i) * 0.5f);
    svm_append_to_array(vm, -2);
    svm_push_string(vm, key, -1);
    svm_append_to_array(vm, -2);
    svm_push_bool(vm, 1);
    svm_append_to_array(vm, -2);
    svm_push_null(vm);
    svm_append_to_array(vm, -2);
    svm_push_int(vm, -i);
    svm_append_to_array(vm, -2);
    svm_push_int(vm, int64_t(i) * 1000);
    svm_append_to_array(vm, -2);
    svm_push_int(vm, 2);
    svm_append_to_array(vm, -2);
    // The finished row is now on top with the outer array below it, so this append nests the row.
    svm_append_to_array(vm, -2);
  }
}

// Recurses through nested arrays; floats, strings, bools and nulls add 0. A row gives i + (i + 1)
// - i + 1000i + 2, so row 3 gives 3006. The whole tree gives 5004950250000, which needs 64 bits.
int64_t int_sum(const tagSDObject &v)
{
  if (v.type == SDTYPE_INTEGER)
    return v.integer;
  int64_t s = 0;
  if (v.type == SDTYPE_ARRAY)
    for (uint32_t i = 0; i < v.array->elements.count; i++)
      s += int_sum(v.array->elements[i]);
  return s;
}

// One write + read of the tree on the stack top; the sum of the integers read back.
int64_t round_trip(SDVM *vm)
{
  SDBlob *blob = SDBlob::create(svm_get_heap(vm), 0);
  tagSDObject tree{};
  svm_get_handle(vm, -1, &tree);
  // Stays -1 when the write or read fails, which can't equal Python's positive sum, so the caller
  // reports a mismatch.
  int64_t sum = -1;
  if (svmstd_write_object(vm, blob, &tree, nullptr) == 0)
  {
    // Writing left the position at the end of the data; reading has to start from the beginning.
    blob->seek(0, SDSTREAM_SEEK_SET);
    if (svmstd_read_object(vm, blob, nullptr) == 0)
      sum = int_sum(*vm->top());
    // Brings the tree back to the stack top for the next round.
    svm_pop(vm, 1);
  }
  blob->destroy();
  return sum;
}

bool run_python(double &seconds, long long &sum)
{
  FILE *f = fopen("/tmp/orvan_bench_pickle.py", "w");
  if (!f)
    return false;
  fputs(PYTHON, f);
  fclose(f);
  FILE *p = popen("/usr/bin/python3 /tmp/orvan_bench_pickle.py", "r");
  if (!p)
    return false;
  bool ok = fscanf(p, "%lf %lld", &seconds, &sum) == 2;
  // pclose comes first so that the child is reaped even when its output did not parse.
  return pclose(p) == 0 && ok;
}

void BM_WriteReadObjectVsPickle(benchmark::State &state)
{
  SDVM *vm = svm_create_vm(1024);
  build_tree(vm);
  benchratio::Samples samples;
  for (auto _ : state)
  {
    // The rounds repeat here because the benchmark is registered with a single iteration.
    for (int r = 0; r < ROUNDS; r++)
    {
      int64_t ours = 0;
      double oursSeconds = benchratio::time_once([&] { ours = round_trip(vm); });
      double pySeconds = 0;
      long long pySum = 0;
      if (!run_python(pySeconds, pySum))
      {
        state.SkipWithError("python3 failed");
        break;
      }
      if (ours != pySum)
      {
        benchratio::record_mismatch("writeobject_readobject_vs_pickle", benchratio::AT_MOST, GOAL,
                                    std::to_string(ours) + " vs " + std::to_string(pySum));
        break;
      }
      samples.add(oursSeconds, pySeconds);
    }
  }
  if (!samples.empty())
  {
    benchratio::record("writeobject_readobject_vs_pickle", samples, benchratio::AT_MOST, GOAL);
    printf("writeobject + readobject of ~10^6 values: ours/pickle = %.2f (goal <= %.1f)\n", samples.median(), GOAL);
  }
  svm_destroy_vm(vm);
}
BENCHMARK(BM_WriteReadObjectVsPickle)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace
