/*
 * Checks improved_noise4 first by properties any correct version must have, then by value. The
 * property tests sample fixed grids and need no reference: zeros at lattice points, repetition
 * every 256 units, small change over small steps, bounded output and defined results for extreme
 * input. The last test sends random points through mathtest::python_table to a Python model and
 * compares the answers row by row, so the order of the rows must be kept.
 */
#include "prog/engine/math/improvedNoise.h"

#include <math.h>

#include <gtest/gtest.h>

#include "prog/engine/math/mathTestOracle.h"

TEST(ImprovedNoise, ZeroAtIntegerPoints)
{
  // At an integer point the offsets to the base corner are 0, so its gradient is 0, and the zero
  // fade weights make each blend return that corner exactly. That is why exact equality holds. z
  // runs from -300 to 292 to take in cells on both sides of the 256 wrap.
  for (int x = -3; x <= 3; x++)
    for (int y = -3; y <= 3; y++)
      for (int z = -300; z <= 300; z += 37)
        for (int w = -2; w <= 2; w++)
          EXPECT_EQ(improved_noise4(float(x), float(y), float(z), float(w)), 0.0f);
}

TEST(ImprovedNoise, PeriodicContinuousAndBounded)
{
  float lo = 0, hi = 0;
  double sumSq = 0;
  int n = 0;
  // Starts and steps are multiples of 1/8, so floats hold them, and the shifted coordinates below,
  // without rounding.
  for (float x = -4.125f; x < 4; x += 0.375f)
    for (float y = -2.25f; y < 2; y += 0.5f)
      for (float z = -1.75f; z < 2; z += 0.5f)
        for (float w = -1.5f; w < 1; w += 0.75f)
        {
          const float v = improved_noise4(x, y, z, w);
          // Exact equality needs equal cells and equal fractions: x = -4.125 has floor -5, cell
          // 251 and fraction 0.875, and 251.875 gives the same pair.
          EXPECT_EQ(v, improved_noise4(x + 256, y - 256, z + 512, w + 256));
          EXPECT_NEAR(improved_noise4(x + 1e-3f, y, z, w + 1e-3f), v, 0.02f);
          lo = fminf(lo, v), hi = fmaxf(hi, v);
          sumSq += v * v;
          n++;
        }
  // Three signed unit offsets bound a corner's gradient by 3 in magnitude.
  EXPECT_GE(lo, -3.0f);
  EXPECT_LE(hi, 3.0f);
  // Noise that is 0 everywhere would pass the checks above; a minimum mean square rules it out.
  EXPECT_GT(sumSq / n, 0.01);
  EXPECT_EQ(improved_noise4(0.5f, 0.5f, 0.5f, 0.5f), improved_noise4(0.5f, 0.5f, 0.5f, 0.5f));
}

TEST(ImprovedNoise, HugeAndNonFiniteCoordinatesStayDefined)
{
  // Finite values this large are whole numbers, so their fraction is 0 and the result stays
  // bounded. Infinity minus its own floor is NaN, hence the NaN alternative below.
  for (float v : {3e9f, -1e30f, INFINITY, NAN})
  {
    const float r = improved_noise4(v, 0.5f, 0.5f, v);
    EXPECT_TRUE(isnan(r) || fabsf(r) <= 3) << v;
  }
}

// An independent model in double precision over the published permutation: a wrong
// hash chain, gradient selection or blend order gives values far outside rounding.
TEST(ImprovedNoise, ValuesMatchAnIndependentModel)
{
  // Selector values 0 and 3 both pick (y, z, w), as the default case does in the C++ code.
  const char *model = R"PY(
import math
P = [
    151, 160, 137, 91, 90, 15, 131, 13, 201, 95, 96, 53, 194, 233, 7, 225, 140, 36, 103, 30, 69, 142, 8, 99,
    37, 240, 21, 10, 23, 190, 6, 148, 247, 120, 234, 75, 0, 26, 197, 62, 94, 252, 219, 203, 117, 35, 11, 32,
    57, 177, 33, 88, 237, 149, 56, 87, 174, 20, 125, 136, 171, 168, 68, 175, 74, 165, 71, 134, 139, 48, 27, 166,
    77, 146, 158, 231, 83, 111, 229, 122, 60, 211, 133, 230, 220, 105, 92, 41, 55, 46, 245, 40, 244, 102, 143, 54,
    65, 25, 63, 161, 1, 216, 80, 73, 209, 76, 132, 187, 208, 89, 18, 169, 200, 196, 135, 130, 116, 188, 159, 86,
    164, 100, 109, 198, 173, 186, 3, 64, 52, 217, 226, 250, 124, 123, 5, 202, 38, 147, 118, 126, 255, 82, 85, 212,
    207, 206, 59, 227, 47, 16, 58, 17, 182, 189, 28, 42, 223, 183, 170, 213, 119, 248, 152, 2, 44, 154, 163, 70,
    221, 153, 101, 155, 167, 43, 172, 9, 129, 22, 39, 253, 19, 98, 108, 110, 79, 113, 224, 232, 178, 185, 112, 104,
    218, 246, 97, 228, 251, 34, 242, 193, 238, 210, 144, 12, 191, 179, 162, 241, 81, 51, 145, 235, 249, 14, 239, 107,
    49, 192, 214, 31, 181, 199, 106, 157, 184, 84, 204, 176, 115, 121, 50, 45, 127, 4, 150, 254, 138, 236, 205, 93,
    222, 114, 67, 29, 24, 72, 243, 141, 128, 195, 78, 66, 215, 61, 156, 180,
]
P = P + P
def fade(t):
    return t * t * t * (t * (t * 6 - 15) + 10)
def lerp(t, a, b):
    return a + t * (b - a)
def grad(h, x, y, z, w):
    sel = (h >> 3) & 3
    a, b, c = (w, x, y) if sel == 1 else (z, w, x) if sel == 2 else (y, z, w)
    return (a if h & 4 else -a) + (b if h & 2 else -b) + (c if h & 1 else -c)
def noise4(x, y, z, w):
    cell = [int(math.floor(v)) & 255 for v in (x, y, z, w)]
    f = [v - math.floor(v) for v in (x, y, z, w)]
    fd = [fade(v) for v in f]
    # Hash of corner (i, j, k, l) by the chain P[P[P[P[X + i] + Y + j] + Z + k] + W + l].
    def h(i, j, k, l):
        return P[P[P[P[cell[0] + i] + cell[1] + j] + cell[2] + k] + cell[3] + l]
    def g(i, j, k, l):
        return grad(h(i, j, k, l), f[0] - i, f[1] - j, f[2] - k, f[3] - l)
    def bx(j, k, l):
        return lerp(fd[0], g(0, j, k, l), g(1, j, k, l))
    def by(k, l):
        return lerp(fd[1], bx(0, k, l), bx(1, k, l))
    def bz(l):
        return lerp(fd[2], by(0, l), by(1, l))
    return lerp(fd[3], bz(0), bz(1))
for x, y, z, w in rows:
    print(repr(noise4(x, y, z, w)))
)PY";
  std::vector<mathtest::Row> in;
  mathtest::Lcg rng(5);
  for (int i = 0; i < 300; i++)
  {
    mathtest::Row r;
    // Rounding to float first gives the model the very coordinate the C++ call receives. Near 300
    // that rounding can shift a double by about 1.5e-5, which would eat into the 5e-5 tolerance.
    for (int k = 0; k < 4; k++)
      r.push_back(double(float(rng.uniform(-300, 300))));
    in.push_back(r);
  }
  const auto expected = mathtest::python_table(model, in);
  // Stops here on a short table, since the loop indexes expected by input row.
  ASSERT_EQ(expected.size(), in.size());
  for (size_t i = 0; i < in.size(); i++)
  {
    ASSERT_EQ(expected[i].size(), 1u);
    EXPECT_NEAR(improved_noise4(float(in[i][0]), float(in[i][1]), float(in[i][2]), float(in[i][3])), expected[i][0], 5e-5)
        << in[i][0] << " " << in[i][1] << " " << in[i][2] << " " << in[i][3];
  }
}
