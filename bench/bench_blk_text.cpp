// BLK text against RapidJSON on documents of the same shape (blocks as objects, params as
// members, points as arrays): parsing a settings-sized and a ~10 MB document, and pretty
// writing the large one. Each benchmark runs both sides interleaved, checks that they saw the
// same number of values, and reports the median of the per-round ratios (BLK time over
// RapidJSON time) beside its goal.
#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <chrono>
#include <stdio.h>
#include <string>
#include <vector>

#include "bench/benchRatio.h"
#include "bench/blkBenchDoc.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/memory/memAlloc.h"

namespace
{
using namespace blkbench;
constexpr double GOAL = 2.0;
constexpr int ROUNDS = 9;

// The counters and the RATIO line; a disagreement in any round makes it "mismatch".
void report(benchmark::State &state, const char *name, const std::vector<double> &ratios, bool agreed)
{
  state.counters["ratio"] = median(ratios);
  state.counters["goal"] = GOAL;
  if (agreed)
    benchratio::record(name, median(ratios), benchratio::AT_MOST, GOAL);
  else
    benchratio::record_mismatch(name, benchratio::AT_MOST, GOAL, "the two sides disagree");
}

void parse_pair(benchmark::State &state, const char *name, const Doc &doc)
{
  std::vector<double> ratios;
  bool agreed = true;
  for (auto _ : state)
  {
    for (int r = 0; r < ROUNDS; r++)
    {
      size_t blkCount = 0, jsonCount = 0;
      const double tb = seconds([&] {
        DataBlock b;
        if (!b.loadText(doc.blk.data(), doc.blk.size()))
          state.SkipWithError("BLK parse failed");
        blkCount = blk_values(b);
      });
      const double tj = seconds([&] {
        rapidjson::Document d;
        d.Parse(doc.json.data(), doc.json.size());
        if (d.HasParseError())
          state.SkipWithError("JSON parse failed");
        jsonCount = json_values(d);
      });
      if (blkCount != doc.values || jsonCount != doc.values)
      {
        agreed = false;
        state.SkipWithError("the two sides saw different documents");
      }
      ratios.push_back(tb / tj);
    }
  }
  report(state, name, ratios, agreed);
}

void BM_ParseSettingsSized(benchmark::State &state)
{
  static const Doc doc = make_doc(20, 12);
  parse_pair(state, "blk_text_parse_settings/vs_rapidjson", doc);
}

void BM_ParseTenMegabytes(benchmark::State &state)
{
  static const Doc doc = make_doc(8000, 40);
  state.counters["blk_bytes"] = double(doc.blk.size());
  parse_pair(state, "blk_text_parse_10MB/vs_rapidjson", doc);
}

void BM_PrettyWrite(benchmark::State &state)
{
  static const Doc doc = make_doc(8000, 40);
  DataBlock b;
  b.loadText(doc.blk.data(), doc.blk.size());
  rapidjson::Document d;
  d.Parse(doc.json.data(), doc.json.size());
  std::vector<double> ratios;
  bool agreed = true;
  for (auto _ : state)
  {
    for (int r = 0; r < ROUNDS; r++)
    {
      size_t blkBytes = 0, jsonBytes = 0;
      const double tb = seconds([&] {
        DynamicMemGeneralSaveCB cwr(default_heap(), 0, 1 << 20);
        b.printToTextStream(cwr);
        blkBytes = size_t(cwr.dataSize);
      });
      const double tj = seconds([&] {
        rapidjson::StringBuffer sb;
        rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
        d.Accept(w);
        jsonBytes = sb.GetSize();
      });
      if (blkBytes != doc.blk.size() || jsonBytes == 0)
      {
        agreed = false;
        state.SkipWithError("writers produced unexpected output");
      }
      ratios.push_back(tb / tj);
    }
  }
  report(state, "blk_text_pretty_write/vs_rapidjson", ratios, agreed);
}
} // namespace

BENCHMARK(BM_ParseSettingsSized)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ParseTenMegabytes)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PrettyWrite)->Unit(benchmark::kMillisecond)->Iterations(2);
