// OAHashNameMap against std::unordered_map<std::string, int>: inserting 10^5 distinct
// names into a new map, and looking each of them up again. The ratio is the time of the
// unordered_map line over the name-map line of each pair (same input, same run).
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "prog/engine/coreUtil/oaHashNameMap.h"

namespace
{
constexpr int NAME_COUNT = 100000;

const std::vector<std::string> &names()
{
  static const std::vector<std::string> list = []
  {
    std::vector<std::string> v;
    v.reserve(NAME_COUNT);
    char buf[64];
    for (int i = 0; i < NAME_COUNT; ++i)
    {
      // Shaped like the parameter and block names of settings files.
      snprintf(buf, sizeof(buf), "%s_param_%d", i % 3 ? "render" : "net", i * 7919);
      v.emplace_back(buf);
    }
    return v;
  }();
  return list;
}

void BM_NameMapInsert(benchmark::State &state)
{
  const auto &list = names();
  for (auto _ : state)
  {
    OAHashNameMap<false> m;
    for (const auto &n : list)
      benchmark::DoNotOptimize(m.addNameId(n.data(), n.size()));
  }
  state.SetItemsProcessed(state.iterations() * NAME_COUNT);
}

void BM_UnorderedMapInsert(benchmark::State &state)
{
  const auto &list = names();
  for (auto _ : state)
  {
    std::unordered_map<std::string, int> m;
    int next = 0;
    for (const auto &n : list)
      benchmark::DoNotOptimize(m.emplace(n, next++));
  }
  state.SetItemsProcessed(state.iterations() * NAME_COUNT);
}

void BM_NameMapLookup(benchmark::State &state)
{
  const auto &list = names();
  OAHashNameMap<false> m;
  for (const auto &n : list)
    m.addNameId(n.data(), n.size());
  for (auto _ : state)
    for (const auto &n : list)
      benchmark::DoNotOptimize(m.getNameId(n.data(), n.size()));
  state.SetItemsProcessed(state.iterations() * NAME_COUNT);
}

void BM_UnorderedMapLookup(benchmark::State &state)
{
  const auto &list = names();
  std::unordered_map<std::string, int> m;
  int next = 0;
  for (const auto &n : list)
    m.emplace(n, next++);
  for (auto _ : state)
    for (const auto &n : list)
      benchmark::DoNotOptimize(m.find(n));
  state.SetItemsProcessed(state.iterations() * NAME_COUNT);
}
} // namespace

BENCHMARK(BM_NameMapInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NameMapLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapLookup)->Unit(benchmark::kMillisecond);
