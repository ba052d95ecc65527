// OAHashNameMap against std::unordered_map<std::string, int>: inserting 10^5 distinct
// names into a new map, and looking each of them up again. The *_Ratio benchmarks run
// both in alternating rounds on the same names, check that both give every name the same
// id, and report the median ratio of name-map time over unordered_map time.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "bench/benchRatio.h"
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
// Inserting every name into a fresh map of each kind; ids are given in insertion order
// by both, so every name must come out with the same id.
void BM_Insert_Ratio(benchmark::State &state)
{
  const auto &list = names();
  benchratio::Samples samples;
  bool oursFirst = true;
  for (auto _ : state)
  {
    OAHashNameMap<false> m;
    std::unordered_map<std::string, int> u;
    double tOurs = 0, tRef = 0;
    auto runOurs = [&] { tOurs = benchratio::time_once([&] { for (const auto &n : list) m.addNameId(n.data(), n.size()); }); };
    auto runRef = [&]
    {
      tRef = benchratio::time_once(
          [&]
          {
            int next = 0;
            for (const auto &n : list)
              u.emplace(n, next++);
          });
    };
    if (oursFirst)
      runOurs(), runRef();
    else
      runRef(), runOurs();
    oursFirst = !oursFirst;
    state.PauseTiming();
    for (const auto &n : list)
      if (int(m.getNameId(n.data(), n.size())) != u[n])
      {
        benchratio::record_mismatch("name_map_insert/vs_unordered_map", benchratio::NO_GOAL, 0, "different id for " + n);
        break;
      }
    state.ResumeTiming();
    samples.add(tOurs, tRef);
  }
  benchratio::record("name_map_insert/vs_unordered_map", samples, benchratio::NO_GOAL, 0);
}

// Looking every name up in a filled map of each kind; the sums of the ids found must match.
void BM_Lookup_Ratio(benchmark::State &state)
{
  const auto &list = names();
  OAHashNameMap<false> m;
  std::unordered_map<std::string, int> u;
  int next = 0;
  for (const auto &n : list)
  {
    m.addNameId(n.data(), n.size());
    u.emplace(n, next++);
  }
  benchratio::Samples samples;
  bool oursFirst = true;
  for (auto _ : state)
  {
    int64_t sumOurs = 0, sumRef = 0;
    double tOurs = 0, tRef = 0;
    auto runOurs = [&] { tOurs = benchratio::time_once([&] { for (const auto &n : list) sumOurs += m.getNameId(n.data(), n.size()); }); };
    auto runRef = [&] { tRef = benchratio::time_once([&] { for (const auto &n : list) sumRef += u.find(n)->second; }); };
    if (oursFirst)
      runOurs(), runRef();
    else
      runRef(), runOurs();
    oursFirst = !oursFirst;
    if (sumOurs != sumRef)
      benchratio::record_mismatch("name_map_lookup/vs_unordered_map", benchratio::NO_GOAL, 0, "different ids found");
    samples.add(tOurs, tRef);
  }
  benchratio::record("name_map_lookup/vs_unordered_map", samples, benchratio::NO_GOAL, 0);
}
} // namespace

BENCHMARK(BM_Insert_Ratio)->Unit(benchmark::kMillisecond)->Iterations(21);
BENCHMARK(BM_Lookup_Ratio)->Unit(benchmark::kMillisecond)->Iterations(21);
BENCHMARK(BM_NameMapInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NameMapLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapLookup)->Unit(benchmark::kMillisecond);
