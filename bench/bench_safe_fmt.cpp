// The typed formatter against the C library's snprintf on the same formats and values.
// Both sides first format every value of a batch and must store the same text; then
// they take turns timing a batch each (the order alternating round by round), and the
// median of the per-round ratios (typed / snprintf, below 1: the typed formatter is
// faster) is printed beside its goal.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "prog/engine/coreUtil/safeFmt.h"

namespace
{
constexpr int BATCH = 256;
constexpr int ROUNDS = 301;
constexpr int BUF = 256;
constexpr double GOAL = 1.0; // typed time / snprintf time, at most
using Clock = std::chrono::steady_clock;

// Keeps the compiler from dropping a call whose result is unused.
volatile int sink;

template <typename Fn> double time_batch(Fn fn)
{
  char buf[BUF];
  const auto t0 = Clock::now();
  for (int i = 0; i < BATCH; i++)
  {
    sink = fn(buf, BUF, i);
    asm volatile("" : : "r"(buf) : "memory");
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Every value of the batch must come out the same from both sides.
template <typename Typed, typename Plain> bool same_text(Typed typed, Plain plain)
{
  char a[BUF], b[BUF];
  for (int i = 0; i < BATCH; i++)
  {
    const int na = typed(a, BUF, i), nb = plain(b, BUF, i);
    if (na != nb || strcmp(a, b) != 0)
    {
      printf("  differs at %d: \"%s\" against \"%s\"\n", i, a, b);
      return false;
    }
  }
  return true;
}

struct Outcome
{
  bool met = true;
  bool equal = true;
};

template <typename Typed, typename Plain> void compare(Outcome &outcome, const char *name, Typed typed, Plain plain)
{
  if (!same_text(typed, plain))
  {
    printf("%-16s %8s %8.2f  different output: ratio does not count\n", name, "-", GOAL);
    printf("RATIO safe_fmt/%s mismatch <= %.2f\n", name, GOAL);
    outcome.equal = false;
    return;
  }
  std::vector<double> ratios;
  for (int round = 0; round < ROUNDS; round++)
  {
    double t_typed, t_plain;
    if (round % 2)
    {
      t_typed = time_batch(typed);
      t_plain = time_batch(plain);
    }
    else
    {
      t_plain = time_batch(plain);
      t_typed = time_batch(typed);
    }
    ratios.push_back(t_typed / t_plain);
  }
  std::sort(ratios.begin(), ratios.end());
  const double ratio = ratios[ratios.size() / 2];
  const bool met = ratio <= GOAL;
  outcome.met = outcome.met && met;
  printf("%-16s %8.3f %8.2f  %s\n", name, ratio, GOAL, met ? "met" : "NOT MET");
  // The line scripts/run-bench gathers into its summary (see bench/benchRatio.h).
  printf("RATIO safe_fmt/%s %.3f <= %.2f\n", name, ratio, GOAL);
}
} // namespace

int main()
{
  Outcome outcome;
  printf("%-16s %8s %8s\n", "format", "ratio", "goal");
  compare(
      outcome, "integers",
      [](char *b, int n, int i)
      {
        const SafeFmtArg a[] = {i, i * 7919, -i};
        return safe_snprintf(b, n, "id=%d count=%d delta=%d", a, 3);
      },
      [](char *b, int n, int i) { return snprintf(b, size_t(n), "id=%d count=%d delta=%d", i, i * 7919, -i); });
  compare(
      outcome, "strings_and_int",
      [](char *b, int n, int i)
      {
        const SafeFmtArg a[] = {"vromfs", "content/base/textures.vromfs.bin", i};
        return safe_snprintf(b, n, "[%s] mounted '%s' (%d entries)", a, 3);
      },
      [](char *b, int n, int i)
      { return snprintf(b, size_t(n), "[%s] mounted '%s' (%d entries)", "vromfs", "content/base/textures.vromfs.bin", i); });
  compare(
      outcome, "floats",
      [](char *b, int n, int i)
      {
        const SafeFmtArg a[] = {i * 0.25, i * 1.5};
        return safe_snprintf(b, n, "%.3f ms, %g MB", a, 2);
      },
      [](char *b, int n, int i) { return snprintf(b, size_t(n), "%.3f ms, %g MB", i * 0.25, i * 1.5); });
  compare(
      outcome, "widths_and_hex",
      [](char *b, int n, int i)
      {
        const SafeFmtArg a[] = {i, i, "name"};
        return safe_snprintf(b, n, "%08x %5d %-10s|", a, 3);
      },
      [](char *b, int n, int i) { return snprintf(b, size_t(n), "%08x %5d %-10s|", i, i, "name"); });
  compare(
      outcome, "typed_point3",
      [](char *b, int n, int i)
      {
        const Point3 p{float(i) * 0.37f, 1.f, -2.5f};
        const SafeFmtArg a[] = {p};
        return safe_snprintf(b, n, "pos %@", a, 1);
      },
      [](char *b, int n, int i)
      {
        const Point3 p{float(i) * 0.37f, 1.f, -2.5f};
        return snprintf(b, size_t(n), "pos (%.3f,%.3f,%.3f)", double(p.x), double(p.y), double(p.z));
      });
  if (!outcome.equal)
    return 1;
  printf("%s\n", outcome.met ? "safe_fmt: goal met" : "safe_fmt: goal NOT met");
  return 0;
}
