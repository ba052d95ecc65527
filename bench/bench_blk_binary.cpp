// Binary BLK against outside references on one tree (its JSON form is about 10 MB): a type-1
// load against RapidJSON parsing the same tree as JSON and against a plain memcpy of the
// bytes, a type-2 load against bare ZSTD_decompress followed by the type-1 load, and
// saveToStream against rapidjson::Writer. Each comparison runs both sides interleaved (the
// side that goes first alternates), checks that they agree, and records the median of the
// per-round ratios (our time over the reference time) beside its goal (benchRatio.h).
#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <zstd.h>

#include <memory>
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
constexpr int ROUNDS = 21;

const char *const TYPE1_VS_JSON = "blk_binary/type1_load_vs_rapidjson_parse";
const char *const TYPE1_VS_MEMCPY = "blk_binary/type1_load_vs_memcpy";
const char *const TYPE2_VS_ZSTD = "blk_binary/type2_load_vs_zstd_decompress_plus_type1_load";
const char *const SAVE_VS_WRITER = "blk_binary/save_vs_rapidjson_writer";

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

bool load_into(DataBlock &b, const char *bytes, size_t size)
{
  InPlaceMemLoadCB crd(bytes, int(size));
  return b.loadFromStream(crd, nullptr, nullptr, int(size));
}

// Runs both sides of one round, ours first on even rounds, and adds the round's ratio.
template <typename Ours, typename Ref> void round_pair(benchratio::Samples &s, int round, Ours &&ours, Ref &&ref)
{
  double tOurs = 0, tRef = 0;
  if (round % 2 == 0)
  {
    tOurs = benchratio::time_once(ours);
    tRef = benchratio::time_once(ref);
  }
  else
  {
    tRef = benchratio::time_once(ref);
    tOurs = benchratio::time_once(ours);
  }
  s.add(tOurs, tRef);
}

void BM_Type1LoadVsRapidJson(benchmark::State &state)
{
  const std::string bin = saved(tree10(), false);
  state.counters["bytes"] = double(bin.size());
  benchratio::Samples samples;
  int round = 0;
  bool agree = true;
  for (auto _ : state)
  {
    DataBlock loaded;
    rapidjson::Document d;
    bool ok = false;
    round_pair(
        samples, round++, [&] { ok = load_into(loaded, bin.data(), bin.size()); },
        [&] { d.Parse(doc10().json.data(), doc10().json.size()); });
    state.PauseTiming();
    if (!ok || d.HasParseError() || blk_values(loaded) != doc10().values || json_values(d) != doc10().values)
      agree = false;
    state.ResumeTiming();
  }
  if (!agree)
    benchratio::record_mismatch(TYPE1_VS_JSON, benchratio::AT_MOST, 0.25, "different value counts");
  else
    benchratio::record(TYPE1_VS_JSON, samples, benchratio::AT_MOST, 0.25);
  state.counters["ratio"] = samples.median();
}

void BM_Type1LoadVsMemcpy(benchmark::State &state)
{
  const std::string bin = saved(tree10(), false);
  benchratio::Samples samples;
  int round = 0;
  bool agree = true;
  for (auto _ : state)
  {
    DataBlock loaded;
    std::unique_ptr<char[]> dst;
    bool ok = false;
    // Both sides write into memory they take from the heap in the round and give back at
    // its end, as the loader must: a copy into a buffer warmed just before it would be
    // compared with a load into memory last touched a round ago.
    round_pair(
        samples, round++, [&] { ok = load_into(loaded, bin.data(), bin.size()); },
        [&]
        {
          dst.reset(new char[bin.size()]);
          memcpy(dst.get(), bin.data(), bin.size());
          benchmark::DoNotOptimize(dst.get());
        });
    state.PauseTiming();
    if (!ok || !(loaded == tree10()) || memcmp(dst.get(), bin.data(), bin.size()) != 0)
      agree = false;
    state.ResumeTiming();
  }
  if (!agree)
    benchratio::record_mismatch(TYPE1_VS_MEMCPY, benchratio::AT_MOST, 3.0, "the loaded tree or the copy differs");
  else
    benchratio::record(TYPE1_VS_MEMCPY, samples, benchratio::AT_MOST, 3.0);
  state.counters["ratio"] = samples.median();
}

void BM_Type2LoadVsZstdPlusType1(benchmark::State &state)
{
  const std::string packed = saved(tree10(), true);
  const std::string plain = saved(tree10(), false);
  benchratio::Samples samples;
  int round = 0;
  bool agree = true;
  for (auto _ : state)
  {
    DataBlock a, b;
    bool okA = false, okB = false;
    round_pair(
        samples, round++, [&] { okA = load_into(a, packed.data(), packed.size()); },
        [&]
        {
          // The frame follows the type byte and the 24-bit size. Like the loader, the
          // reference has to allocate the buffer it decodes into.
          std::unique_ptr<char[]> out(new char[plain.size()]);
          const size_t got = ZSTD_decompress(out.get(), plain.size(), packed.data() + 4, packed.size() - 4);
          okB = !ZSTD_isError(got) && got == plain.size() && load_into(b, out.get(), got);
        });
    state.PauseTiming();
    if (!okA || !okB || !(a == b) || !(a == tree10()))
      agree = false;
    state.ResumeTiming();
  }
  if (!agree)
    benchratio::record_mismatch(TYPE2_VS_ZSTD, benchratio::AT_MOST, 1.10, "the two loads differ");
  else
    benchratio::record(TYPE2_VS_ZSTD, samples, benchratio::AT_MOST, 1.10);
  state.counters["ratio"] = samples.median();
}

void BM_SaveVsRapidJsonWriter(benchmark::State &state)
{
  rapidjson::Document d;
  d.Parse(doc10().json.data(), doc10().json.size());
  benchratio::Samples samples;
  int round = 0;
  bool agree = true;
  for (auto _ : state)
  {
    DynamicMemGeneralSaveCB cwr(default_heap(), 0, 1 << 20);
    rapidjson::StringBuffer sb;
    round_pair(
        samples, round++, [&] { tree10().saveToStream(cwr); },
        [&]
        {
          rapidjson::Writer<rapidjson::StringBuffer> w(sb);
          d.Accept(w);
        });
    state.PauseTiming();
    // Both wrote the whole tree: each reads back to the document it came from.
    DataBlock back;
    rapidjson::Document j;
    j.Parse(sb.GetString(), sb.GetSize());
    if (!load_into(back, cwr.data, size_t(cwr.dataSize)) || !(back == tree10()) || j.HasParseError() ||
        json_values(j) != doc10().values)
      agree = false;
    state.ResumeTiming();
  }
  if (!agree)
    benchratio::record_mismatch(SAVE_VS_WRITER, benchratio::AT_MOST, 1.0, "an output does not read back");
  else
    benchratio::record(SAVE_VS_WRITER, samples, benchratio::AT_MOST, 1.0);
  state.counters["ratio"] = samples.median();
}
} // namespace

BENCHMARK(BM_Type1LoadVsRapidJson)->Unit(benchmark::kMillisecond)->Iterations(ROUNDS);
BENCHMARK(BM_Type1LoadVsMemcpy)->Unit(benchmark::kMillisecond)->Iterations(ROUNDS);
BENCHMARK(BM_Type2LoadVsZstdPlusType1)->Unit(benchmark::kMillisecond)->Iterations(ROUNDS);
BENCHMARK(BM_SaveVsRapidJsonWriter)->Unit(benchmark::kMillisecond)->Iterations(ROUNDS);
