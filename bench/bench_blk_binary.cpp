// Binary BLK against outside references on one ~10 MB tree: a type-1 load against RapidJSON
// parsing the same tree as JSON and against a plain memcpy of the bytes, a type-2 load against
// bare ZSTD_decompress followed by the type-1 load, and saveToStream against rapidjson::Writer.
// Each benchmark runs both sides interleaved, checks that they agree, and reports the median
// of the per-round ratios (our time over the reference time) beside its goal.
#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <stdio.h>
#include <string.h>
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
constexpr int ROUNDS = 9;

// The counters and the RATIO line; a disagreement in any round makes it "mismatch".
void report(benchmark::State &state, const char *name, const std::vector<double> &ratios, double goal, bool agreed)
{
  state.counters["ratio"] = median(ratios);
  state.counters["goal"] = goal;
  if (agreed)
    benchratio::record(name, median(ratios), benchratio::AT_MOST, goal);
  else
    benchratio::record_mismatch(name, benchratio::AT_MOST, goal, "the two sides disagree");
}

const Doc &doc10()
{
  static const Doc d = make_doc(8000, 40);
  return d;
}

std::string saved(const DataBlock &b, bool packed)
{
  DynamicMemGeneralSaveCB cwr(default_heap(), 0, 1 << 20);
  if (packed)
    b.saveToPackedStream(cwr, 1 << 20);
  else
    b.saveToStream(cwr);
  return std::string(cwr.data, size_t(cwr.dataSize));
}

const DataBlock &tree10()
{
  static DataBlock *b = []
  {
    auto *t = new DataBlock;
    t->loadText(doc10().blk.data(), doc10().blk.size());
    return t;
  }();
  return *b;
}

bool load_into(DataBlock &b, const std::string &bytes)
{
  InPlaceMemLoadCB crd(bytes.data(), int(bytes.size()));
  return b.loadFromStream(crd, nullptr, nullptr, int(bytes.size()));
}

void BM_Type1LoadVsRapidJson(benchmark::State &state)
{
  const std::string bin = saved(tree10(), false);
  state.counters["bytes"] = double(bin.size());
  std::vector<double> ratios;
  bool agreed = true;
  for (auto _ : state)
    for (int r = 0; r < ROUNDS; r++)
    {
      size_t nb = 0, nj = 0;
      DataBlock loaded;
      const double tb = seconds([&] { load_into(loaded, bin); });
      nb = blk_values(loaded);
      const double tj = seconds(
          [&]
          {
            rapidjson::Document d;
            d.Parse(doc10().json.data(), doc10().json.size());
            nj = d.HasParseError() ? 0 : json_values(d);
          });
      if (nb != doc10().values || nj != doc10().values)
      {
        agreed = false;
        state.SkipWithError("the two sides saw different documents");
      }
      ratios.push_back(tb / tj);
    }
  report(state, "blk_type1_load/vs_rapidjson_parse", ratios, 0.25, agreed);
}

void BM_Type1LoadVsMemcpy(benchmark::State &state)
{
  const std::string bin = saved(tree10(), false);
  std::vector<double> ratios;
  bool agreed = true;
  std::vector<char> dst(bin.size());
  for (auto _ : state)
    for (int r = 0; r < ROUNDS; r++)
    {
      size_t nb = 0;
      DataBlock loaded;
      const double tb = seconds([&] { load_into(loaded, bin); });
      nb = blk_values(loaded);
      const double tm = seconds(
          [&]
          {
            memcpy(dst.data(), bin.data(), bin.size());
            benchmark::DoNotOptimize(dst.data());
          });
      if (nb != doc10().values || memcmp(dst.data(), bin.data(), bin.size()) != 0)
      {
        agreed = false;
        state.SkipWithError("the two sides disagree");
      }
      ratios.push_back(tb / tm);
    }
  report(state, "blk_type1_load/vs_memcpy", ratios, 3.0, agreed);
}

void BM_Type2LoadVsZstdPlusType1(benchmark::State &state)
{
  const std::string packed = saved(tree10(), true);
  const std::string plain = saved(tree10(), false);
  std::vector<double> ratios;
  bool agreed = true;
  std::string out(plain.size(), '\0');
  for (auto _ : state)
    for (int r = 0; r < ROUNDS; r++)
    {
      size_t n2 = 0, nr = 0;
      DataBlock a, b;
      const double t2 = seconds([&] { load_into(a, packed); });
      const double tr = seconds(
          [&]
          {
            const size_t got = ZSTD_decompress(out.data(), out.size(), packed.data() + 4, packed.size() - 4);
            if (!ZSTD_isError(got) && got == plain.size())
              load_into(b, out);
          });
      n2 = blk_values(a);
      nr = blk_values(b);
      if (n2 != doc10().values || nr != doc10().values)
      {
        agreed = false;
        state.SkipWithError("the two sides disagree");
      }
      ratios.push_back(t2 / tr);
    }
  report(state, "blk_type2_load/vs_zstd_plus_type1", ratios, 1.10, agreed);
}

void BM_SaveVsRapidJsonWriter(benchmark::State &state)
{
  rapidjson::Document d;
  d.Parse(doc10().json.data(), doc10().json.size());
  std::vector<double> ratios;
  bool agreed = true;
  for (auto _ : state)
    for (int r = 0; r < ROUNDS; r++)
    {
      size_t nb = 0, nj = 0;
      const double tb = seconds(
          [&]
          {
            DynamicMemGeneralSaveCB cwr(default_heap(), 0, 1 << 20);
            tree10().saveToStream(cwr);
            nb = size_t(cwr.dataSize);
          });
      const double tj = seconds(
          [&]
          {
            rapidjson::StringBuffer sb;
            rapidjson::Writer<rapidjson::StringBuffer> w(sb);
            d.Accept(w);
            nj = sb.GetSize();
          });
      if (!nb || !nj)
      {
        agreed = false;
        state.SkipWithError("a writer produced nothing");
      }
      ratios.push_back(tb / tj);
    }
  report(state, "blk_save/vs_rapidjson_writer", ratios, 1.0, agreed);
}
} // namespace

BENCHMARK(BM_Type1LoadVsRapidJson)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Type1LoadVsMemcpy)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Type2LoadVsZstdPlusType1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SaveVsRapidJsonWriter)->Unit(benchmark::kMillisecond)->Iterations(2);
