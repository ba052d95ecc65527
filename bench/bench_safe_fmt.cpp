// The typed formatter against the C library's snprintf on the same formats and values.
// Each benchmark times both in the same loop and reports typed_ns, snprintf_ns and their
// ratio (typed / snprintf: below 1 means the typed formatter is faster).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <chrono>

#include "bench/benchRatio.h"
#include "prog/engine/coreUtil/safeFmt.h"

namespace
{
constexpr int BATCH = 256;
using Clock = std::chrono::steady_clock;

// The goal: no slower than snprintf on any format.
constexpr double GOAL = 1.0;

template <typename Typed, typename Plain> void compare(benchmark::State &state, Typed typed, Plain plain, const char *name)
{
  char buf[256], other[256];
  for (int i = 0; i < BATCH; i++)
    if (typed(buf, int(sizeof(buf)), i) != plain(other, int(sizeof(other)), i) || strcmp(buf, other) != 0)
      benchratio::record_mismatch(std::string("safe_fmt/") + name, benchratio::AT_MOST, GOAL, std::string(buf) + " | " + other);
  benchratio::Samples samples;
  double typedNs = 0, plainNs = 0;
  int64_t calls = 0;
  for (auto _ : state)
  {
    auto t0 = Clock::now();
    for (int i = 0; i < BATCH; i++)
    {
      benchmark::DoNotOptimize(typed(buf, int(sizeof(buf)), i));
      benchmark::ClobberMemory();
    }
    auto t1 = Clock::now();
    for (int i = 0; i < BATCH; i++)
    {
      benchmark::DoNotOptimize(plain(buf, int(sizeof(buf)), i));
      benchmark::ClobberMemory();
    }
    auto t2 = Clock::now();
    samples.add(std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count());
    typedNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    plainNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    calls += BATCH;
  }
  state.counters["typed_ns"] = typedNs / double(calls);
  state.counters["snprintf_ns"] = plainNs / double(calls);
  state.counters["ratio"] = plainNs > 0 ? typedNs / plainNs : 0;
  benchratio::record(std::string("safe_fmt/") + name, samples, benchratio::AT_MOST, GOAL);
}

void BM_Integers(benchmark::State &state)
{
  compare(
      state,
      [](char *b, int n, int i)
      {
        const SafeFmtArg a[] = {i, i * 7919, -i};
        return safe_snprintf(b, n, "id=%d count=%d delta=%d", a, 3);
      },
      [](char *b, int n, int i) { return snprintf(b, size_t(n), "id=%d count=%d delta=%d", i, i * 7919, -i); }, "integers");
}
BENCHMARK(BM_Integers);

void BM_StringsAndInt(benchmark::State &state)
{
  compare(
      state,
      [](char *b, int n, int i)
      {
        const SafeFmtArg a[] = {"vromfs", "content/base/textures.vromfs.bin", i};
        return safe_snprintf(b, n, "[%s] mounted '%s' (%d entries)", a, 3);
      },
      [](char *b, int n, int i)
      { return snprintf(b, size_t(n), "[%s] mounted '%s' (%d entries)", "vromfs", "content/base/textures.vromfs.bin", i); }, "strings");
}
BENCHMARK(BM_StringsAndInt);

void BM_Floats(benchmark::State &state)
{
  compare(
      state,
      [](char *b, int n, int i)
      {
        const SafeFmtArg a[] = {i * 0.25, i * 1.5};
        return safe_snprintf(b, n, "%.3f ms, %g MB", a, 2);
      },
      [](char *b, int n, int i) { return snprintf(b, size_t(n), "%.3f ms, %g MB", i * 0.25, i * 1.5); }, "floats");
}
BENCHMARK(BM_Floats);

void BM_WidthsAndHex(benchmark::State &state)
{
  compare(
      state,
      [](char *b, int n, int i)
      {
        const SafeFmtArg a[] = {i, i, "name"};
        return safe_snprintf(b, n, "%08x %5d %-10s|", a, 3);
      },
      [](char *b, int n, int i) { return snprintf(b, size_t(n), "%08x %5d %-10s|", i, i, "name"); }, "widths_hex");
}
BENCHMARK(BM_WidthsAndHex);

void BM_TypedPoint3(benchmark::State &state)
{
  compare(
      state,
      [](char *b, int n, int i)
      {
        const Point3 p{float(i), 1.f, 2.f};
        const SafeFmtArg a[] = {p};
        return safe_snprintf(b, n, "pos %@", a, 1);
      },
      [](char *b, int n, int i)
      {
        const Point3 p{float(i), 1.f, 2.f};
        return snprintf(b, size_t(n), "pos (%.3f,%.3f,%.3f)", double(p.x), double(p.y), double(p.z));
      },
      "point3");
}
BENCHMARK(BM_TypedPoint3);
} // namespace
