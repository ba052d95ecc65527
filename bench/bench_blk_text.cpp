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

#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/memory/memAlloc.h"

namespace
{
constexpr double GOAL = 2.0;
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

void report(benchmark::State &state, const std::vector<double> &ratios)
{
  state.counters["ratio"] = median(ratios);
  state.counters["goal"] = GOAL;
}

void parse_pair(benchmark::State &state, const Doc &doc)
{
  std::vector<double> ratios;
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
        state.SkipWithError("the two sides saw different documents");
      ratios.push_back(tb / tj);
    }
  }
  report(state, ratios);
}

void BM_ParseSettingsSized(benchmark::State &state)
{
  static const Doc doc = make_doc(20, 12);
  parse_pair(state, doc);
}

void BM_ParseTenMegabytes(benchmark::State &state)
{
  static const Doc doc = make_doc(8000, 40);
  state.counters["blk_bytes"] = double(doc.blk.size());
  parse_pair(state, doc);
}

void BM_PrettyWrite(benchmark::State &state)
{
  static const Doc doc = make_doc(8000, 40);
  DataBlock b;
  b.loadText(doc.blk.data(), doc.blk.size());
  rapidjson::Document d;
  d.Parse(doc.json.data(), doc.json.size());
  std::vector<double> ratios;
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
        state.SkipWithError("writers produced unexpected output");
      ratios.push_back(tb / tj);
    }
  }
  report(state, ratios);
}
} // namespace

BENCHMARK(BM_ParseSettingsSized)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ParseTenMegabytes)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PrettyWrite)->Unit(benchmark::kMillisecond)->Iterations(2);
