// Ratio lines shared by the benchmarks. A comparison times our side and an outside
// reference doing the same work, interleaved (ours, reference, ours, ...), checks that
// both produced the same result, and prints one line that scripts/run-bench collects:
//
//   RATIO <name> <ratio> <op> <goal>
//
// <name> has no spaces; <ratio> is the median over rounds of our time / reference time
// (below 1: ours is faster), or "mismatch" when the two sides disagreed (the goal then
// counts as not met); <op> is "<=" or ">=", <goal> the number the ratio is held to;
// a comparison without a goal yet prints "- -" there and is only shown.
// Lines are printed when the program ends, the last value recorded under each name.
#pragma once

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchratio
{
constexpr const char *AT_MOST = "<=";
constexpr const char *AT_LEAST = ">=";
constexpr const char *NO_GOAL = "-";

using Clock = std::chrono::steady_clock;

// Seconds one call of `f` takes.
template <typename F> double time_once(F &&f)
{
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Per-round times of both sides; the median of the per-round ratios is what counts,
// so that a load spike in one round moves it little.
class Samples
{
public:
  void add(double ours, double reference)
  {
    if (reference > 0)
      ratios.push_back(ours / reference);
  }
  bool empty() const { return ratios.empty(); }
  double median() const
  {
    if (ratios.empty())
      return 0;
    std::vector<double> v = ratios;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

private:
  std::vector<double> ratios;
};

struct Entry
{
  std::string ratio; // formatted, or "mismatch"
  const char *op;
  double goal;
};

// Everything recorded in this run, printed at exit in name order.
class Table
{
public:
  ~Table()
  {
    fflush(stdout);
    for (const auto &[name, e] : entries)
    {
      if (e.op == std::string(NO_GOAL))
        printf("RATIO %s %s - -\n", name.c_str(), e.ratio.c_str());
      else
        printf("RATIO %s %s %s %.2f\n", name.c_str(), e.ratio.c_str(), e.op, e.goal);
    }
    fflush(stdout);
  }
  void set(const std::string &name, Entry e)
  {
    auto it = entries.find(name);
    // A disagreement sticks: a later clean round does not hide it.
    if (it != entries.end() && it->second.ratio == "mismatch")
      return;
    entries[name] = std::move(e);
  }

private:
  std::map<std::string, Entry> entries;
};

inline Table &table()
{
  static Table t;
  return t;
}

inline void record(const std::string &name, double ratio, const char *op, double goal)
{
  char text[32];
  snprintf(text, sizeof(text), "%.3f", ratio);
  table().set(name, Entry{text, op, goal});
}

inline void record(const std::string &name, const Samples &s, const char *op, double goal)
{
  record(name, s.median(), op, goal);
}

// The two sides produced different results: the ratio does not count.
inline void record_mismatch(const std::string &name, const char *op, double goal, const std::string &what)
{
  fprintf(stderr, "%s: the two sides disagree: %s\n", name.c_str(), what.c_str());
  table().set(name, Entry{"mismatch", op, goal});
}
} // namespace benchratio
