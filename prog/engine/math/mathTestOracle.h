// Test-only helper: sends a table of numbers to one Python process and reads back
// its table of results, so a whole set of cases costs one interpreter start.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testUtil.h"

namespace mathtest
{
using Row = std::vector<double>;

// Each input row becomes one line of space-separated numbers on the script's stdin
// (read it as `rows`, a list of float lists); the script prints one line of numbers
// per result row.
inline std::vector<Row> python_table(const std::string &body, const std::vector<Row> &rows)
{
  std::ostringstream in;
  in.precision(17);
  for (const Row &r : rows)
  {
    for (size_t i = 0; i < r.size(); i++)
      in << (i ? " " : "") << r[i];
    in << '\n';
  }
  const std::string code = "import sys\nrows = [[float(v) for v in l.split()] for l in sys.stdin if l.strip()]\n" + body;
  const testutil::ProcessResult res = testutil::run_python(code, {}, in.str());
  EXPECT_EQ(res.exitCode, 0) << "oracle failed:\n" << code;
  std::vector<Row> out;
  std::istringstream lines(res.out);
  std::string line;
  while (std::getline(lines, line))
  {
    std::istringstream nums(line);
    Row r;
    double v;
    while (nums >> v)
      r.push_back(v);
    out.push_back(r);
  }
  return out;
}

// A small deterministic generator so the random tables are the same on every run.
class Lcg
{
public:
  explicit Lcg(uint64_t seed) : state(seed) {}
  double uniform(double lo, double hi)
  {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return lo + (hi - lo) * double(state >> 11) / double(1ull << 53);
  }

private:
  uint64_t state;
};
} // namespace mathtest
