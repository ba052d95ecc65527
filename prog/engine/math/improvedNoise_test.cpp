#include "prog/engine/math/improvedNoise.h"

#include <math.h>

#include <gtest/gtest.h>

TEST(ImprovedNoise, ZeroAtIntegerPoints)
{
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
  for (float x = -4.125f; x < 4; x += 0.375f)
    for (float y = -2.25f; y < 2; y += 0.5f)
      for (float z = -1.75f; z < 2; z += 0.5f)
        for (float w = -1.5f; w < 1; w += 0.75f)
        {
          const float v = improved_noise4(x, y, z, w);
          EXPECT_EQ(v, improved_noise4(x + 256, y - 256, z + 512, w + 256));
          EXPECT_NEAR(improved_noise4(x + 1e-3f, y, z, w + 1e-3f), v, 0.02f);
          lo = fminf(lo, v), hi = fmaxf(hi, v);
          sumSq += v * v;
          n++;
        }
  // Three signed unit offsets bound a corner's gradient by 3 in magnitude.
  EXPECT_GE(lo, -3.0f);
  EXPECT_LE(hi, 3.0f);
  EXPECT_GT(sumSq / n, 0.01);
  EXPECT_EQ(improved_noise4(0.5f, 0.5f, 0.5f, 0.5f), improved_noise4(0.5f, 0.5f, 0.5f, 0.5f));
}

TEST(ImprovedNoise, HugeAndNonFiniteCoordinatesStayDefined)
{
  for (float v : {3e9f, -1e30f, INFINITY, NAN})
  {
    const float r = improved_noise4(v, 0.5f, 0.5f, v);
    EXPECT_TRUE(isnan(r) || fabsf(r) <= 3) << v;
  }
}
