/*
 * Checks the random module from two sides: scripts run in a VM and their printed results are
 * compared, while the gauss segments are also read directly through the C++ accessor. Expected
 * values come from literal rows or from Python programs that recompute them independently. The
 * fixture registers the module for each test, yet the generator state belongs to the process and
 * survives between tests, so a test that expects particular draws sets the seed first.
 */
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanRandom.h"

#include "script/stdlib/sdModulesTestUtil.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using sdmodulestest::ModulesFixture;

class Random : public ModulesFixture
{
protected:
  void SetUp() override
  {
    // The base setup must run before mods is dereferenced.
    ModulesFixture::SetUp();
    ASSERT_TRUE(bindmarlet::bind_orvan_random(*mods));
  }
  // The body is script source that sees the module as r. The result is the returned value as text,
  // or text starting with ERROR when the script fails.
  std::string run(const std::string &body) { return runWithModules({{"orvan.random", "r"}}, body); }
};

struct Row
{
  const char *body;
  const char *expected;
};

// rnd_int includes its upper bound and rnd_range does not, so 2000 draws from 0 to 10 should peak
// at 10 and 9. A rejected gauss table raises before the generator steps, hence the unchanged seed,
// and 1.7 selects table 1. Parameter counts include `this`, so rnd(1) reports 2 passed.
TEST_F(Random, GeneratorRowsAndEdges)
{
  // In the first row the final state is 2766842975 unsigned: shifted right by 16 it is 42218, the
  // second draw, and read as signed it is -1528124321.
  const Row rows[] = {
      // The first draws from the start state (the process-wide state is shared by every test:
      // set it back explicitly).
      {"r.set_rnd_seed(1233453241)\nreturn [r.rnd(), r.rnd(), r.get_rnd_seed()]", "[23535, 42218, -1528124321]"},
      {"r.set_rnd_seed(1233453241)\nlet a = [r.rnd(), r.frnd(), r.srnd()]\nr.set_rnd_seed(1233453241)\n"
       "let b = [r.rnd(), r.frnd(), r.srnd()]\nreturn a[0] == b[0] && a[1] == b[1] && a[2] == b[2]",
       "true"},
      {"return r.ORVAN_RAND_MAX", "65535"},
      {"local ok = true\nfor (local i = 0; i < 200; i++) ok = ok && r.rnd_int(5, 5) == 5 && r.rnd_range(5, 5) == 5\nreturn ok",
       "true"},
      {"local top = 0\nfor (local i = 0; i < 2000; i++) { let v = r.rnd_range(0, 10)\n if (v > top) top = v }\nreturn top", "9"},
      {"local top = 0\nfor (local i = 0; i < 2000; i++) { let v = r.rnd_int(0, 10)\n if (v > top) top = v }\nreturn top", "10"},
      // A range wider than the integers wraps instead of overflowing.
      {"r.set_rnd_seed(7)\nreturn r.rnd_int(-2147483648, 2147483647) != null", "true"},
      {"let s = r.get_rnd_seed()\nlet e = []\nforeach (n in [3, -1]) { try { r.gauss_rnd(n) } catch (x) { e.append(x) } }\n"
       "return [e, r.get_rnd_seed() == s]",
       "[[\"Argument (lookup table number) must be in range [0..2]\", \"Argument (lookup table number) must be in range "
       "[0..2]\"], true]"},
      {"r.set_rnd_seed(99)\nlet a = r.gauss_rnd(1.7)\nr.set_rnd_seed(99)\nreturn a == r.gauss_rnd(1)", "true"},
      {"return r.gauss_rnd(\"x\")", "ERROR: parameter 1 has an invalid type 'string' ; expected: 'integer|float'"},
      {"return [r.uint32_hash(0), r.uint32_hash(1)]", "[2957163356, 2179289154]"},
      {"return [r.uint_noise1D(77, 0) == r.uint32_hash(77), r.uint_noise2D(-5, 0, 9) == r.uint_noise1D(-5, 9)]", "[true, true]"},
      {"return r.rnd_int(\"a\", 2)", "ERROR: Wrong argument type, expected 'integer', got 'string'"},
      {"return r.rnd_float(1, null)", "ERROR: Wrong argument type, expected 'float', got 'null'"},
      {"return r.rnd(1)", "ERROR: wrong number of parameters passed to native closure 'rnd' (2 passed, 1 required)"},
  };
  for (const Row &row : rows)
    EXPECT_EQ(run(row.body), row.expected) << row.body;
}

// Draws, scaled draws and noise hashes over several seeds against a Python model of the
// generator (single-precision products rounded as the float unit rounds them).
TEST_F(Random, DrawsAndNoiseMatchPythonModel)
{
  // Each round makes five draws of one step each, then two hashes that take none. Multiplying frnd
  // by 2^23, and srnd + 1 by 2^22, recovers the exact 23-bit integers, so the comparison does not
  // depend on how floats print.
  const char *script = "let out = []\n"
                       "foreach (seed in [0, 1, -1, 1233453241, 2147483647, -2147483648, 31337]) {\n"
                       "  r.set_rnd_seed(seed)\n"
                       "  for (local k = 0; k < 40; k++) {\n"
                       "    out.append(r.rnd())\n"
                       "    out.append((r.frnd() * 8388608).tointeger())\n"
                       "    out.append(((r.srnd() + 1) * 4194304).tointeger())\n"
                       "    out.append(r.rnd_int(-7, 1000))\n"
                       "    out.append(r.rnd_range(3, 40000))\n"
                       "    out.append(r.uint_noise3D(k * 977, seed, -k, seed ^ k))\n"
                       "    out.append(r.uint_noise2D(seed, k, 5))\n"
                       "  }\n"
                       "}\n"
                       "return out";
  // Python integers do not wrap, so the model masks with M, and f32 rounds by packing into a
  // single-precision float. The model must take its steps in the script's order, or the values
  // after the first difference shift.
  const char *model = R"PY(
import struct
M = 0xffffffff
def f32(x): return struct.unpack('f', struct.pack('f', x))[0]
def noise(p, s):
    m = (p * 1759714724 + s) & M
    m ^= m >> 8
    m = (m - 1255572915) & M
    m ^= (m << 8) & M
    m = (m * 458671337) & M
    m ^= m >> 8
    return m
def s32(v):
    v &= M
    return v - (1 << 32) if v >= 1 << 31 else v
out = []
for seed in [0, 1, -1, 1233453241, 2147483647, -2147483648, 31337]:
    st = seed & M
    def step():
        global st
        st = (st * 1103515245 + 12345) & M
        return st
    def u(): return (step() >> 9) / 8388608.0
    def scaled(a, span): return s32(a + int(f32(u() * s32(span))))
    for k in range(40):
        out.append(step() >> 16)
        out.append(int(u() * 8388608))
        out.append(int(f32((f32(1 + u()) * 2 - 3) + 1) * 4194304))
        out.append(scaled(-7, 1000 + 7 + 1))
        out.append(scaled(3, 40000 - 3))
        out.append(noise((k * 977 + 198491317 * (seed & M) + 6542989 * (-k & M)) & M, (seed ^ k) & M))
        out.append(noise(((seed & M) + 198491317 * k) & M, 5))
print('[' + ', '.join(str(v) for v in out) + ']', end='')
)PY";
  // The exit code is checked first, so a failed Python run is not reported as wrong numbers.
  testutil::ProcessResult oracle = testutil::run_python(model);
  ASSERT_EQ(oracle.exitCode, 0);
  EXPECT_EQ(run(script), oracle.out);
}

TEST_F(Random, GaussTablesFollowTheNormalQuantiles)
{
  // The start of segment i in table n is read from argv[1 + n * 256 + i], so the loops below must
  // push table by table. Segment 0 is left out because the quantile of 0 is not finite. The 0.01
  // tolerance covers the fixed starts and the six decimals of to_string.
  std::string script = "import statistics, sys\n"
                       "bad = []\n"
                       "for n, s in enumerate([0.3, 0.2, 0.1]):\n"
                       "  d = statistics.NormalDist(0, s)\n"
                       "  for i in range(1, 256):\n"
                       "    v = float(sys.argv[1 + n * 256 + i])\n"
                       "    if abs(v - d.inv_cdf(i / 256)) > 0.01: bad.append((n, i, v))\n"
                       "print(bad, end='')\n";
  std::vector<std::string> starts;
  for (int n = 0; n < 3; n++)
    for (int i = 0; i < 256; i++)
    {
      float slope, start;
      bindmarlet::random_gauss_segment(n, i, &slope, &start);
      // Reading the next segment overwrites slope and start, so segment i is loaded again
      // afterwards. Segment 255 ends at 1.
      const float next = i < 255 ? (bindmarlet::random_gauss_segment(n, i + 1, &slope, &start), start) : 1.0f;
      bindmarlet::random_gauss_segment(n, i, &slope, &start);
      // EXPECT_FLOAT_EQ allows 4 units in the last place, which admits the fixed slopes.
      EXPECT_FLOAT_EQ(slope, (next - start) / 128.0f) << n << " " << i;
      // Rising starts mean a higher segment gives a larger draw.
      EXPECT_LT(start, next) << n << " " << i;
      if (i == 0)
        EXPECT_EQ(start, -1.0f);
      starts.push_back(std::to_string(start));
    }
  testutil::ProcessResult oracle = testutil::run_python(script, starts);
  ASSERT_EQ(oracle.exitCode, 0);
  EXPECT_EQ(oracle.out, "[]");
  // Every draw stays in [-1, 1).
  EXPECT_EQ(run("r.set_rnd_seed(5)\nlocal ok = true\nfor (local i = 0; i < 5000; i++) { let g = r.gauss_rnd(i % 3)\n"
                " ok = ok && g >= -1.0 && g < 1.0 }\nreturn ok"),
            "true");
}

// Segments with exact values: the ends, the first inner one and the middle of each table.
TEST_F(Random, GaussFixedSegmentsAreExact)
{
  struct Segment
  {
    int table, index;
    float slope, start;
  } rows[] = {
      {0, 0, 0.0015723703f, -1.0f},         {0, 1, 0.00057077344f, -0.79873657f}, {0, 128, 0.0000228875f, -0.000122f},
      {0, 255, 0.0016326907f, 0.79101563f}, {1, 0, 0.0036559103f, -1.0f},         {1, 1, 0.00037908516f, -0.53204352f},
      {1, 128, 0.0000152586f, -0.000061f},  {1, 255, 0.0036892891f, 0.52777100f}, {2, 0, 0.0057342052f, -1.0f},
      {2, 1, 0.00018954219f, -0.26602170f}, {2, 128, 0.0000076289f, -0.0000305f}, {2, 255, 0.0057508945f, 0.26388550f},
  };
  // Compared exactly, unlike the slopes in the quantile test, because a last-bit change here would
  // alter script draws.
  for (const Segment &row : rows)
  {
    float slope, start;
    bindmarlet::random_gauss_segment(row.table, row.index, &slope, &start);
    EXPECT_EQ(slope, row.slope) << row.table << " " << row.index;
    EXPECT_EQ(start, row.start) << row.table << " " << row.index;
  }
  // Draws at the first step of segments 1, 128 and 255: the seeds step to states
  // 1 << 23, 128 << 23 and 255 << 23.
  struct Draw
  {
    // Kept as text because all three are pasted into script source; the seed is the state before
    // the step.
    const char *seed, *table, *value;
  } draws[] = {
      {"2935465603", "0", "-0.79873657"}, {"1014474371", "0", "-0.000122"},  {"3388450435", "0", "0.79101563"},
      {"2935465603", "1", "-0.53204352"}, {"1014474371", "1", "-0.000061"},  {"3388450435", "1", "0.52777100"},
      {"2935465603", "2", "-0.26602170"}, {"1014474371", "2", "-0.0000305"}, {"3388450435", "2", "0.26388550"},
  };
  // These states have bits 16 to 22 clear, so the position is 0 and the draw must equal the
  // segment's start. On a mismatch the script returns g, and the failure shows the number drawn.
  for (const Draw &d : draws)
    EXPECT_EQ(run(std::string("r.set_rnd_seed(") + d.seed + ")\nlet g = r.gauss_rnd(" + d.table + ")\nreturn g == " + d.value +
                  " ? true : g"),
              "true")
        << d.seed << " " << d.table;
}

} // namespace
