// The DataBlock class from a script: formatAsString of a 10 MB document, then
// loadFromText of that text into a new document, against python3's json.dumps and
// json.loads of the same shape (groups of records, each record with an integer, a text, a float and a
// bool each). Both sides report the record count they read back; the sides are
// interleaved and the median ratio of the rounds is printed beside its goal (no slower).
#include "bench/benchRatio.h"
#include "bench/scriptVsPython.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanMath.h"
#include "prog/daruRoda/marlet/bindMarletEx/sdbindDataBlock.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "script/stdlib/sdModules.h"
#include "script/stdlib/sdModulesFileAccess.h"
#include "script/vm/svmApi.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{
using scriptvspython::run_ours;
using scriptvspython::run_python;
using scriptvspython::write_temp;

constexpr int RECORDS = 150000; // about 10 MB of BLK text
constexpr int ROUNDS = 5;
constexpr double GOAL = 1.0;

const char SCRIPT[] = "let text = doc.formatAsString()\n"
                      "let copy = D()\n"
                      "copy.loadFromText(text, text.len())\n"
                      "local n = 0\n"
                      "for (local i = 0; i < copy.blockCount(); i++) n += copy.getBlock(i).blockCount()\n"
                      "return n\n";

const char PYTHON[] = "import json, sys, time\n"
                      "n = int(sys.argv[1])\n"
                      "doc = {'group': [{'item': [{'id': i, 'name': 'record-%d' % i, 'value': i * 0.25, 'on': i % 3 == 0} "
                      "for i in range(g * 1000, min(n, g * 1000 + 1000))]} for g in range((n + 999) // 1000)]}\n"
                      "t0 = time.perf_counter()\n"
                      "text = json.dumps(doc)\n"
                      "copy = json.loads(text)\n"
                      "print(sum(len(g['item']) for g in copy['group']), time.perf_counter() - t0)\n";

void BM_DataBlockText(benchmark::State &state)
{
  DataBlock doc;
  char name[32];
  // A block holds at most 65535 sub-blocks: the records come in groups of 1000.
  DataBlock *group = nullptr;
  for (int i = 0; i < RECORDS; i++)
  {
    if (i % 1000 == 0)
      group = doc.addNewBlock("group");
    DataBlock *item = group->addNewBlock("item");
    item->addInt("id", i);
    snprintf(name, sizeof(name), "record-%d", i);
    item->addStr("name", name);
    item->addReal("value", float(i) * 0.25f);
    item->addBool("on", i % 3 == 0);
  }
  SDVM *vm = svm_create_vm(1024);
  SdModules *modules = new SdModules(vm, new SdModulesOrvanFileAccess(true, 0));
  bindmarlet::bind_orvan_math(modules);
  bindmarlet::bind_datablock(*modules, false);
  svm_push_root_table(vm);
  svm_push_string(vm, "D", -1);
  modules->findNativeModule("DataBlock")->push();
  svm_create_slot(vm, -3, false);
  svm_push_string(vm, "doc", -1);
  bindmarlet::push_datablock_view(vm, &doc);
  svm_create_slot(vm, -3, false);
  tagSDObject root;
  svm_get_handle(vm, -1, &root);
  svm_pop(vm, 1);
  const std::string py = write_temp("bench_datablock_script", PYTHON, ".py");
  for (auto _ : state)
  {
    if (svm_compile_source(vm, SCRIPT, int64_t(sizeof(SCRIPT) - 1), "bench.mrl", false, &root) != 0)
    {
      state.SkipWithError("compile failed");
      break;
    }
    benchratio::Samples samples;
    bool mismatch = false;
    for (int round = 0; round < ROUNDS && !mismatch; round++)
    {
      int64_t ours = -1, theirs = -2;
      double oursSeconds = 0, theirsSeconds = 0;
      bool ok;
      if (round % 2)
      {
        ok = run_python(py, std::to_string(RECORDS), theirs, theirsSeconds);
        ok = run_ours(vm, ours, oursSeconds) && ok;
      }
      else
      {
        ok = run_ours(vm, ours, oursSeconds);
        ok = run_python(py, std::to_string(RECORDS), theirs, theirsSeconds) && ok;
      }
      if (!ok || ours != theirs || ours != RECORDS)
      {
        benchratio::record_mismatch("datablock_format_load_vs_python_json", benchratio::AT_MOST, GOAL,
                                    std::to_string(ours) + " / " + std::to_string(theirs));
        mismatch = true;
        break;
      }
      samples.add(oursSeconds, theirsSeconds);
    }
    if (!mismatch)
    {
      benchratio::record("datablock_format_load_vs_python_json", samples, benchratio::AT_MOST, GOAL);
      printf("datablock_format_load_vs_python_json: ours/reference = %.2f (goal <= %.1f)\n", samples.median(), GOAL);
    }
    svm_pop(vm, 1);
  }
  remove(py.c_str());
  delete modules;
  svm_destroy_vm(vm);
}
} // namespace

BENCHMARK(BM_DataBlockText)->Iterations(1)->Unit(benchmark::kMillisecond);
