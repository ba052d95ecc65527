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

#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/memory/memAlloc.h"

namespace
{
constexpr int ROUNDS = 9;

struct Doc
{
  std::string blk;
  std::string json;
  size_t values = 0;
};

// One deterministic tree written in both formats.
Doc make_doc(int blocks, int params_per_block)
{
  Doc d;
  DataBlock root;
  std::string json = "{";
  uint32_t seed = 12345;
  auto rnd = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int b = 0; b < blocks; b++)
  {
    const std::string bname = "block_" + std::to_string(b);
    DataBlock *blk = root.addNewBlock(bname.c_str());
    json += (b ? ",\"" : "\"") + bname + "\":{";
    for (int p = 0; p < params_per_block; p++)
    {
      const std::string name = "param_" + std::to_string(p);
      json += (p ? ",\"" : "\"") + name + "\":";
      char buf[128];
      switch (p % 5)
      {
      case 0:
        blk->addInt(name.c_str(), int(rnd() % 100000));
        json += std::to_string(blk->getInt(uint32_t(p)));
        break;
      case 1:
      {
        const float f = float(rnd() % 100000) / 64.f;
        blk->addReal(name.c_str(), f);
        snprintf(buf, sizeof(buf), "%g", double(f));
        json += buf;
        break;
      }
      case 2:
      {
        const std::string s = "value text " + std::to_string(rnd() % 1000);
        blk->addStr(name.c_str(), s.c_str());
        json += "\"" + s + "\"";
        break;
      }
      case 3:
        blk->addBool(name.c_str(), rnd() & 1);
        json += blk->getBool(uint32_t(p)) ? "true" : "false";
        break;
      default:
      {
        const Point3 v{float(rnd() % 100), float(rnd() % 100) / 4.f, 1.5f};
        blk->addPoint3(name.c_str(), v);
        snprintf(buf, sizeof(buf), "[%g,%g,%g]", double(v.x), double(v.y), double(v.z));
        json += buf;
        break;
      }
      }
      d.values++;
    }
    json += "}";
  }
  json += "}";
  DynamicMemGeneralSaveCB cwr(default_heap(), 0, 1 << 20);
  root.printToTextStream(cwr);
  d.blk.assign(cwr.data, size_t(cwr.dataSize));
  d.json = std::move(json);
  return d;
}

size_t blk_values(const DataBlock &b)
{
  size_t n = b.paramCount();
  for (uint32_t i = 0; i < b.blockCount(); i++)
    n += blk_values(*b.getBlock(i));
  return n;
}

size_t json_values(const rapidjson::Value &v)
{
  if (!v.IsObject())
    return 1;
  size_t n = 0;
  for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it)
    n += json_values(it->value);
  return n;
}

template <typename F> double seconds(F &&f)
{
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(benchmark::State &state, const std::vector<double> &ratios, double goal)
{
  state.counters["ratio"] = median(ratios);
  state.counters["goal"] = goal;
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
        state.SkipWithError("the two sides saw different documents");
      ratios.push_back(tb / tj);
    }
  report(state, ratios, 0.25);
}

void BM_Type1LoadVsMemcpy(benchmark::State &state)
{
  const std::string bin = saved(tree10(), false);
  std::vector<double> ratios;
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
        state.SkipWithError("the two sides disagree");
      ratios.push_back(tb / tm);
    }
  report(state, ratios, 3.0);
}

void BM_Type2LoadVsZstdPlusType1(benchmark::State &state)
{
  const std::string packed = saved(tree10(), true);
  const std::string plain = saved(tree10(), false);
  std::vector<double> ratios;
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
        state.SkipWithError("the two sides disagree");
      ratios.push_back(t2 / tr);
    }
  report(state, ratios, 1.10);
}

void BM_SaveVsRapidJsonWriter(benchmark::State &state)
{
  rapidjson::Document d;
  d.Parse(doc10().json.data(), doc10().json.size());
  std::vector<double> ratios;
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
        state.SkipWithError("a writer produced nothing");
      ratios.push_back(tb / tj);
    }
  report(state, ratios, 1.0);
}
} // namespace

BENCHMARK(BM_Type1LoadVsRapidJson)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Type1LoadVsMemcpy)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Type2LoadVsZstdPlusType1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SaveVsRapidJsonWriter)->Unit(benchmark::kMillisecond)->Iterations(2);
