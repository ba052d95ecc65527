/*
 * Checks the noise tables, the three noise functions, the sums built on them, the shaping curves
 * and the floating-point mode. Expected values come from three sources: pinned table entries, a
 * Python model that rebuilds the tables from the seed, and short reference sums that recompute
 * each weight without a cache. The fixture rebuilds the process-wide tables before each of its
 * tests, so no test depends on the seed another one left behind. The curve and mode tests run
 * without it.
 */
#include "prog/engine/math/noise.h"

#include <math.h>
#include <string.h>

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "prog/engine/math/mathTestOracle.h"

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace
{
class Noise : public ::testing::Test
{
protected:
  void SetUp() override { init_noise_tables(NOISE_DEFAULT_SEED); }
};

float s_curve(float t)
{
  return t * t * (3 - 2 * t);
}

// Sum of the first `whole` octaves plus `rest` of the next, with weights f^-H.
float expected_fbm3(Point3 p, float h, float lac, int whole, float rest)
{
  float v = 0, f = 1;
  // Each weight is computed afresh from the running frequency, so a stale entry in the cache
  // cannot hide here. p is a copy, and the caller's point stays put.
  for (int i = 0; i < whole; i++, f *= lac)
  {
    v += noise3(p) * powf(f, -h);
    p = {p.x * lac, p.y * lac, p.z * lac};
  }
  if (rest > 0)
    v += noise3(p) * rest * powf(f, -h);
  return v;
}
} // namespace

TEST_F(Noise, TablesAreDeterminedBySeed)
{
  const NoiseTables &t = noise_tables();
  // Pinned results for the default seed. A change to the generator, the order of draws or the
  // shuffle would alter them, and with them all noise output.
  const int32_t first[8] = {243, 244, 135, 66, 25, 14, 202, 246};
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(t.perm[i], first[i]) << i;

  // 256 values, all within 0..255 and none repeated, make a permutation.
  bool seen[256] = {};
  for (int i = 0; i < NOISE_LATTICE; i++)
  {
    ASSERT_GE(t.perm[i], 0);
    ASSERT_LT(t.perm[i], 256);
    EXPECT_FALSE(seen[t.perm[i]]) << "repeated " << t.perm[i];
    seen[t.perm[i]] = true;
    // Adding 256 * 7 changes only bits above the mask, so the lookup must land on the same entry.
    EXPECT_EQ(noise_perm(unsigned(i + 256 * 7)), t.perm[i]);
    EXPECT_GE(t.grad1[i], -1.0f);
    EXPECT_LT(t.grad1[i], 1.0f);
    // A product that is already whole shows that the slopes are multiples of 1/256.
    EXPECT_EQ(t.grad1[i] * 256, truncf(t.grad1[i] * 256));
    EXPECT_NEAR(hypotf(t.grad2[i][0], t.grad2[i][1]), 1.0f, 1e-6);
    EXPECT_NEAR(sqrtf(t.grad3[i][0] * t.grad3[i][0] + t.grad3[i][1] * t.grad3[i][1] + t.grad3[i][2] * t.grad3[i][2]), 1.0f, 1e-6);
  }
  for (int i = 0; i < NOISE_LATTICE + 2; i++)
  {
    // Covers 258 entries, so the last two repeat entries that are copies themselves.
    EXPECT_EQ(t.perm[256 + i], t.perm[i]);
    EXPECT_EQ(t.grad1[256 + i], t.grad1[i]);
    EXPECT_EQ(memcmp(t.grad2[256 + i], t.grad2[i], sizeof(t.grad2[i])), 0);
    EXPECT_EQ(memcmp(t.grad3[256 + i], t.grad3[i], sizeof(t.grad3[i])), 0);
  }

  // A real copy is needed: t refers to the live tables and changes with the next build.
  const auto copy = std::make_unique<NoiseTables>(t);
  init_noise_tables(12345);
  EXPECT_NE(memcmp(copy.get(), &t, sizeof(t)), 0);
  init_noise_tables(NOISE_DEFAULT_SEED);
  EXPECT_EQ(memcmp(copy.get(), &t, sizeof(t)), 0);
}

TEST_F(Noise, ZeroAtLatticePointsAndBoundedElsewhere)
{
  // The x range goes below zero and past 256, so masking and wrapping are exercised too. At a
  // whole coordinate the near offset and the blend weight are both 0, which makes the result
  // exactly zero.
  for (int x = -300; x <= 300; x += 7)
    for (int y = -5; y <= 5; y++)
    {
      EXPECT_EQ(noise1(float(x)), 0.0f);
      EXPECT_EQ(noise2({float(x), float(y)}), 0.0f);
      EXPECT_EQ(noise3({float(x), float(y), float(y - x)}), 0.0f);
    }
  float lo = 0, hi = 0;
  double sumSq = 0;
  int n = 0;
  for (float x = -20.1f; x < 20; x += 0.137f)
    for (float y = -3.3f; y < 3; y += 0.29f)
    {
      // The three inputs differ, so each function is sampled at points of its own, most of them
      // between lattice points.
      const float v[3] = {noise1(x * y), noise2({x, y}), noise3({x, y, x * 0.3f - y})};
      for (float s : v)
      {
        lo = fminf(lo, s), hi = fmaxf(hi, s);
        sumSq += s * s;
        n++;
      }
    }
  EXPECT_GE(lo, -1.0f);
  EXPECT_LE(hi, 1.0f);
  // The mean square must be clearly above zero, because a function returning 0 everywhere would
  // pass the bounds above.
  EXPECT_GT(sumSq / n, 0.005); // not flat
}

// An independent model of the lattice noise: the tables are rebuilt from the seed by
// the generator's rule and noise1/2/3 evaluated in double precision, so a swapped
// corner, offset or blend weight shows up as a value far outside float rounding.
TEST_F(Noise, ValuesMatchAnIndependentModel)
{
  // Masking with 0xffffffff reproduces the 32-bit wrap of the generator, since Python integers do
  // not overflow. The draws must follow the same order as init_noise_tables: for each entry one
  // slope, a 2D and a 3D gradient, and after all entries the shuffle. Each input row prints one
  // line with the 1D, 2D and 3D values.
  const char *model = R"PY(
import math
st = 0x42C5FFB1
def draw():
    global st
    st = (st * 1103515245 + 12345) & 0xffffffff
    return st >> 16
def unit():
    return ((draw() & 511) - 256) / 256.0
def unitvec(n, fallback):
    v = [unit() for _ in range(n)]
    l = math.sqrt(sum(c * c for c in v))
    return [c / l for c in v] if l > 0 else fallback
perm, g1, g2, g3 = list(range(256)), [], [], []
for i in range(256):
    g1.append(unit())
    g2.append(unitvec(2, [1.0, 0.0]))
    g3.append(unitvec(3, [1.0, 0.0, 0.0]))
for k in range(255, 0, -1):
    j = draw() & 255
    perm[k], perm[j] = perm[j], perm[k]
for t in (perm, g1, g2, g3):
    t.extend(t[:258])
def lat(c):
    f = math.floor(c)
    b0 = int(f) & 255
    return b0, (b0 + 1) & 255, c - f, c - f - 1
def s(t):
    return t * t * (3 - 2 * t)
def lerp(t, a, b):
    return a + t * (b - a)
def n1(x):
    b0, b1, r0, r1 = lat(x)
    return lerp(s(r0), r0 * g1[perm[b0]], r1 * g1[perm[b1]])
def corners(x, y):
    bx0, bx1, rx0, rx1 = lat(x)
    by0, by1, ry0, ry1 = lat(y)
    i, j = perm[bx0], perm[bx1]
    return (perm[i + by0], perm[j + by0], perm[i + by1], perm[j + by1]), (rx0, rx1, ry0, ry1)
def n2(x, y):
    (b00, b10, b01, b11), (rx0, rx1, ry0, ry1) = corners(x, y)
    d = lambda b, u, v: g2[b][0] * u + g2[b][1] * v
    a = lerp(s(rx0), d(b00, rx0, ry0), d(b10, rx1, ry0))
    b = lerp(s(rx0), d(b01, rx0, ry1), d(b11, rx1, ry1))
    return lerp(s(ry0), a, b)
def n3(x, y, z):
    (b00, b10, b01, b11), (rx0, rx1, ry0, ry1) = corners(x, y)
    bz0, bz1, rz0, rz1 = lat(z)
    d = lambda b, u, v, w: g3[b][0] * u + g3[b][1] * v + g3[b][2] * w
    def plane(bz, rz):
        a = lerp(s(rx0), d(b00 + bz, rx0, ry0, rz), d(b10 + bz, rx1, ry0, rz))
        b = lerp(s(rx0), d(b01 + bz, rx0, ry1, rz), d(b11 + bz, rx1, ry1, rz))
        return lerp(s(ry0), a, b)
    return lerp(s(rz0), plane(bz0, rz0), plane(bz1, rz1))
for x, y, z in rows:
    print(repr(n1(x)), repr(n2(x, y)), repr(n3(x, y, z)))
)PY";
  std::vector<mathtest::Row> in;
  mathtest::Lcg rng(11);
  // Rounding to float before sending means the model gets exactly the coordinates the C++
  // functions receive; otherwise the two sides would evaluate slightly different points.
  for (int i = 0; i < 300; i++)
    in.push_back({double(float(rng.uniform(-300, 300))), double(float(rng.uniform(-5, 5))), double(float(rng.uniform(-40, 40)))});
  const auto expected = mathtest::python_table(model, in);
  ASSERT_EQ(expected.size(), in.size());
  for (size_t i = 0; i < in.size(); i++)
  {
    const float x = float(in[i][0]), y = float(in[i][1]), z = float(in[i][2]);
    // Fatal, because the three checks below index this row.
    ASSERT_EQ(expected[i].size(), 3u);
    EXPECT_NEAR(noise1(x), expected[i][0], 2e-5) << x;
    EXPECT_NEAR(noise2({x, y}), expected[i][1], 2e-5) << x << " " << y;
    EXPECT_NEAR(noise3({x, y, z}), expected[i][2], 2e-5) << x << " " << y << " " << z;
  }
}

TEST_F(Noise, NegativeCoordinatesUseFloor)
{
  // The expected value spells out u + s * (v - u), with u = 0.5 * slope of cell 255 and v = -0.5 *
  // slope of cell 0. Truncating towards zero instead would pick cell 0 with offset -0.5.
  const NoiseTables &t = noise_tables();
  // -0.5 lies in cell 255 with offset 0.5.
  const float expected = 0.5f * t.grad1[t.perm[255]] + s_curve(0.5f) * (-0.5f * t.grad1[t.perm[0]] - 0.5f * t.grad1[t.perm[255]]);
  EXPECT_FLOAT_EQ(noise1(-0.5f), expected);
  // Cells repeat every 256 units.
  EXPECT_EQ(noise1(-0.5f), noise1(255.5f));
  // The coordinates are shifted by exactly 256 and are multiples of 1/4, so float holds them and
  // their offsets without rounding. That allows an exact comparison.
  EXPECT_EQ(noise2({-0.25f, -3.5f}), noise2({255.75f, 252.5f}));
  EXPECT_EQ(noise3({-0.25f, 1.5f, -7.75f}), noise3({255.75f, 257.5f, 248.25f}));
}

TEST_F(Noise, HugeAndNonFiniteCoordinatesStayDefined)
{
  // The finite values exceed what an int holds and must be reduced before conversion; the others
  // have no cell at all.
  const float odd[] = {3e9f, -3e9f, 1e30f, -1e38f, INFINITY, -INFINITY, NAN};
  for (float v : odd)
  {
    const float r[] = {noise1(v), noise2({v, 0.5f}), noise3({0.5f, v, 0.5f}), turbulence({v, v, v}, 2), fbm1(v, 1, 2, 3)};
    // NaN is an accepted answer. Even the finite -1e38 leads to one in fbm1: doubled twice it
    // overflows to minus infinity, so the third octave is NaN.
    for (float x : r)
      EXPECT_TRUE(isnan(x) || fabsf(x) <= 3) << v;
  }
}

TEST_F(Noise, TurbulenceSumsOctavesDownToFrequencyOne)
{
  const Point3 p = {0.31f, -1.7f, 2.9f};
  EXPECT_EQ(turbulence(p, 0.5f), 0.0f);
  EXPECT_EQ(turbulence(p, INFINITY), 0.0f);
  EXPECT_EQ(turbulence(p, NAN), 0.0f);
  // One octave computed directly, so that the sums below list exactly the frequencies that should
  // be visited.
  auto oct = [&](float f) { return fabsf(noise3({p.x * f, p.y * f, p.z * f})) / f; };
  EXPECT_FLOAT_EQ(turbulence(p, 4), oct(4) + oct(2) + oct(1));
  EXPECT_FLOAT_EQ(turbulence(p, 1), oct(1));
  // The next step would be 0.75, below 1, so two octaves remain.
  EXPECT_FLOAT_EQ(turbulence(p, 3), oct(3) + oct(1.5f));
}

TEST_F(Noise, FbmWeightsOctavesAndScalesThePoint)
{
  Point3 p = {0.37f, 1.21f, -0.83f};
  const Point3 orig = p;
  EXPECT_FLOAT_EQ(fbm3(p, 0.8f, 2.0f, 2.5f), expected_fbm3(orig, 0.8f, 2.0f, 2, 0.5f));
  // Two whole octaves scale the point by 2 * 2 = 4; the half octave is sampled but does not move
  // the point.
  EXPECT_FLOAT_EQ(p.x, orig.x * 4);
  EXPECT_FLOAT_EQ(p.z, orig.z * 4);

  // Zero, negative and NaN counts return before the first sample, so the point must also stay
  // where it was.
  for (float none : {0.0f, -3.0f, NAN})
  {
    p = orig;
    EXPECT_EQ(fbm3(p, 0.8f, 2.0f, none), 0.0f);
    EXPECT_EQ(p.x, orig.x);
    EXPECT_EQ(p.y, orig.y);
  }

  Point3 p80 = orig, p50 = orig;
  // Exact equality holds because both calls are cut to 50 octaves and then do identical
  // arithmetic.
  EXPECT_EQ(fbm3(p80, 0.5f, 1.1f, 80), fbm3(p50, 0.5f, 1.1f, 50));
  EXPECT_EQ(p80.x, p50.x);

  Point2 q = {0.37f, 1.21f};
  float f = 1, expected = 0;
  Point2 qq = q;
  for (int i = 0; i < 3; i++, f *= 1.7f)
  {
    expected += noise2(qq) * powf(f, -0.3f);
    qq = {qq.x * 1.7f, qq.y * 1.7f};
  }
  EXPECT_FLOAT_EQ(fbm2(q, 0.3f, 1.7f, 3), expected);
  // fbm2 leaves the caller's point at the position of the octave after the last one, just as the
  // loop leaves qq.
  EXPECT_FLOAT_EQ(q.x, qq.x);

  float e1 = 0;
  f = 1;
  for (int i = 0; i < 4; i++, f *= 2)
    e1 += noise1(0.37f * f) * powf(f, -1.0f);
  // After four octaves f is 16, so the remaining 0.25 octave is sampled at 16 times x with a
  // quarter of its weight.
  e1 += noise1(0.37f * f) * 0.25f * powf(f, -1.0f);
  EXPECT_FLOAT_EQ(fbm1(0.37f, 1.0f, 2.0f, 4.25f), e1);
}

// The weights depend on H, the lacunarity and how many octaves were built: a later
// call that changes either of the last two must not reuse weights built for others.
TEST_F(Noise, FbmWeightCacheFollowsLacunarityAndOctaveCount)
{
  const Point3 orig = {0.51f, -0.29f, 1.13f};
  Point3 p = orig;
  // Builds three weights; the call for 6 octaves needs seven, so it has to rebuild although H and
  // lacunarity are the same.
  fbm3(p, 0.7f, 2.0f, 2);
  p = orig;
  EXPECT_FLOAT_EQ(fbm3(p, 0.7f, 2.0f, 6), expected_fbm3(orig, 0.7f, 2.0f, 6, 0));
  p = orig;
  // Only the lacunarity differs from the previous call.
  EXPECT_FLOAT_EQ(fbm3(p, 0.7f, 3.0f, 6), expected_fbm3(orig, 0.7f, 3.0f, 6, 0));
  p = orig;
  // A negative count returns before the cache is consulted, so the following call with the same H
  // must still build its own weights.
  fbm3(p, 0.4f, 2.0f, -1);
  p = orig;
  EXPECT_FLOAT_EQ(fbm3(p, 0.4f, 2.0f, 3), expected_fbm3(orig, 0.4f, 2.0f, 3, 0));
}

TEST_F(Noise, FbmCachesArePerThread)
{
  const Point3 orig = {0.51f, -0.29f, 1.13f};
  // Computed before the threads start, through the reference sum that bypasses the cache.
  const float want1 = expected_fbm3(orig, 0.9f, 2.0f, 8, 0), want2 = expected_fbm3(orig, 0.2f, 2.0f, 8, 0);
  bool ok1 = true, ok2 = true;
  auto run = [&](float h, float want, bool &ok)
  {
    // Many rounds make it likely that the two threads overlap. With one shared cache, their
    // different H values would keep replacing each other's weights.
    for (int i = 0; i < 2000; i++)
    {
      Point3 p = orig;
      ok = ok && fabsf(fbm3(p, h, 2.0f, 8) - want) <= 1e-6f * fmaxf(1.0f, fabsf(want));
    }
  };
  // Each flag is written by one thread only and read after both joins, so the flags need no lock.
  std::thread a(run, 0.9f, want1, std::ref(ok1)), b(run, 0.2f, want2, std::ref(ok2));
  a.join();
  b.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

TEST(NoiseCurves, BiasAndGain)
{
  for (float t = 0.001f; t <= 0.999f; t += 0.0137f)
  {
    // With 0.5 both curves reduce to an exponent of 1 and return t unchanged.
    EXPECT_NEAR(bias(t, 0.5f), t, 1e-6) << t;
    EXPECT_NEAR(gain(t, 0.5f), t, 1e-6) << t;
  }
  for (float g : {0.1f, 0.5f, 0.9f})
  {
    EXPECT_EQ(gain(0.0005f, g), 0.0f);
    EXPECT_EQ(gain(0.9995f, g), 1.0f);
    // t = 0.5 takes the upper branch, where 1 - 0.5 * 1^p is 0.5 for each g.
    EXPECT_NEAR(gain(0.5f, g), 0.5f, 1e-6);
  }
  // bias(t, b) = t^(ln b / ln 0.5): bias(0.5, b) = b.
  EXPECT_NEAR(bias(0.5f, 0.8f), 0.8f, 1e-6);
  // ln 0.25 / ln 0.5 = 2, so the result is 0.25 squared.
  EXPECT_NEAR(bias(0.25f, 0.25f), 0.0625f, 1e-6);
  // gain below the middle is half of bias-like power of 2t.
  const float p = float(log(1.0 - 0.8) * -1.4426950408889634);
  EXPECT_FLOAT_EQ(gain(0.2f, 0.8f), powf(0.4f, p) * 0.5f);
}

#if defined(__SSE__) || defined(__x86_64__)
// The mode belongs to the calling thread: set it on a thread of its own, check that
// denormal inputs and results become zero there, and put the register back.
TEST(NoiseFpuMode, FlushesDenormalsOnTheCallingThread)
{
  const unsigned callerMode = _mm_getcsr();
  unsigned mode = 0;
  float product = -1, sum = -1;
  std::thread t(
      [&]
      {
        // Saved and restored inside the thread, so the changed mode lasts only for the
        // measurements.
        const unsigned saved = _mm_getcsr();
        init_noise_and_fpu_mode();
        mode = _mm_getcsr();
        // volatile stops the compiler from folding the arithmetic at build time, where the
        // register has no effect. 1.5e-38 * 0.5 = 7.5e-39 lies below the smallest normal float,
        // about 1.18e-38.
        volatile float smallNormal = 1.5e-38f, half = 0.5f;
        product = smallNormal * half; // a denormal result: flushed
        volatile float denormal = 1e-40f, zero = 0.0f;
        sum = denormal + zero; // a denormal input: read as zero
        _mm_setcsr(saved);
      });
  t.join();
  // Both flush bits are set and the two rounding bits are clear.
  EXPECT_EQ(mode & 0xE040u, 0x8040u);
  EXPECT_EQ(product, 0.0f);
  EXPECT_EQ(sum, 0.0f);
  EXPECT_EQ(_mm_getcsr(), callerMode);
  // Unlike the mode, the tables are shared by the process, so the build made on the other thread
  // is visible here.
  EXPECT_EQ(noise_tables().perm[0], 243);

  // The test's own thread keeps gradual underflow.
  volatile float smallNormal = 1.5e-38f, half = 0.5f;
  // Skipped if this thread already flushed denormals before the test began.
  if ((callerMode & 0x8040u) == 0)
  {
    EXPECT_GT(smallNormal * half, 0.0f);
  }
}
#endif
