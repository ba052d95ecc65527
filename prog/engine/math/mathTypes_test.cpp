/*
 * Checks the vector, quaternion and matrix operations on small hand-worked inputs, with most
 * weight on the edges: lengths at the normalising floor, NaN fields and parallel axes. Expected
 * zeros include their sign where it matters.
 */
#include "prog/engine/math/mathTypes.h"

#include <gtest/gtest.h>

#include <math.h>

namespace
{
static_assert(sizeof(DPoint3) == 24 && sizeof(Point3) == 12 && sizeof(TMatrix) == 48, "layouts are fixed");

TEST(MathTypes, NormalizeMakesShortVectorsZero)
{
  struct Row
  {
    Point3 in;
    Point3 out;
  };
  const float floor = VECTOR_NORMALIZE_FLOOR;
  // The third and fourth rows are neighbouring floats around the floor, so they fix the comparison
  // as strictly greater.
  const Row rows[] = {
      {{3, 0, 4}, {0.6f, 0, 0.8f}},
      {{0, 0, 0}, {0, 0, 0}},
      {{floor, 0, 0}, {0, 0, 0}},                   // not above the floor
      {{nextafterf(floor, 1.0f), 0, 0}, {1, 0, 0}}, // just above it
      {{-1e-20f, 0, 0}, {-0.0f, 0, 0}},
  };
  for (const Row &r : rows)
  {
    Point3 p = r.in;
    p.normalize();
    EXPECT_EQ(p.x, r.out.x);
    // -0.0f == 0.0f is true, so the sign needs its own check.
    EXPECT_EQ(signbit(p.x), signbit(r.out.x));
    EXPECT_EQ(p.z, r.out.z);
  }
  Point3 n{NAN, 1, 0};
  n.normalize();
  EXPECT_TRUE(isnan(n.x));
  // The NaN length makes k zero, so y is 1 * 0, while x stays NaN.
  EXPECT_EQ(n.y, 0.0f);
  DPoint3 d{0, 3, 4};
  d.normalize();
  EXPECT_DOUBLE_EQ(d.z, 0.8);
  EXPECT_EQ(Point4({1, 1, 1, 1}).length(), 2.0f);
}

TEST(MathTypes, QuatNormalizeLeavesTheQuaternion)
{
  const Quat q{3, 0, 4, 0};
  const Quat n = q.normalize();
  EXPECT_FLOAT_EQ(n.x, 0.6f);
  EXPECT_FLOAT_EQ(n.z, 0.8f);
  EXPECT_EQ(q.x, 3.0f);
  const Quat zero = Quat{0, 0, 0, 0}.normalize();
  const Quat nan = Quat{NAN, 0, 0, 1}.normalize();
  EXPECT_EQ(zero.w, 0.0f);
  EXPECT_EQ(nan.x, 0.0f);
  EXPECT_EQ(nan.w, 0.0f);
}

TEST(MathTypes, OrthonormalizeKeepsPositionAndZeroesDegenerateAxes)
{
  TMatrix m{{{1, 0.1f, 0}, {0.2f, 1, 0}, {0, 0, 5}, {7, 8, 9}}};
  m.orthonormalize();
  // X (1, 0.1, 0) has length sqrt(1.01), and 1 / 1.004988 = 0.995037. Y becomes Z x X = (-0.1, 1,
  // 0) over the same length.
  EXPECT_NEAR(m.m[0][0], 0.995037, 1e-6);
  EXPECT_NEAR(m.m[1][0], -0.0995037, 1e-6);
  EXPECT_EQ(m.m[2][2], 1.0f);
  EXPECT_EQ(m.m[3][1], 8.0f);
  // Y is twice X, so their cross product is zero and even the valid Z axis (0, 0, 1) is lost.
  TMatrix flat{{{1, 0, 0}, {2, 0, 0}, {0, 0, 1}, {0, 0, 0}}};
  flat.orthonormalize();
  for (int c = 0; c < 3; c++)
    for (int r = 0; r < 3; r++)
      EXPECT_EQ(flat.m[c][r], 0.0f);
}
} // namespace
