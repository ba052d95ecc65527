// The document both BLK benchmarks compare on: one deterministic tree written as BLK text
// and as JSON of the same shape (blocks as objects, params as members, points as arrays),
// with the value counters that check both sides read all of it, and the timing helpers.
#pragma once

#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <stdio.h>
#include <string>
#include <vector>

#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/memory/memAlloc.h"

namespace blkbench
{
// make_doc fills a DataBlock and a JSON string side by side from one seeded generator, then prints
// the DataBlock as text, so both strings carry the same tree. The two value counters recurse
// through a parsed tree of either format and reach Doc's count when all of it was read.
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
  // Unsigned arithmetic wraps modulo 2^32, so every run draws the same sequence; adding or
  // reordering draws changes the values that follow.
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
      // The type cycles with p: int, real, string, bool, point, then int again at p = 5. Each pass
      // adds exactly one param, so index p reads back the one just added.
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
          // %g keeps six significant digits: 99999 / 64 = 1562.484375 goes into the JSON as
          // 1562.48.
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

// Anything but an object counts as one, so the array [1,2,1.5] adds 1, like the single point param
// in blk_values.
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

// Sorts its own copy. v must not be empty; an even count yields the upper middle, so {4, 1, 3, 2}
// gives 3.
double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

} // namespace blkbench
