/*
 * Compares the polynomial functions with the double-precision libm ones over dense sweeps, then
 * checks axes, end points and non-finite input one by one. The sweeps use ASSERT, so the first
 * miss ends the test without printing thousands more. Sine and cosine get a tolerance that grows
 * with the angle; the inverse functions get a fixed one.
 */
#include "prog/engine/math/fastTrig.h"

#include <math.h>

#include <gtest/gtest.h>

namespace
{
// The polynomials are good to about 1.5e-7; the reduction by a single float pi/2
// adds its 4.4e-8 error per quarter turn plus the rounding of k * pi/2 (2^-24 relative).
double sincos_tolerance(double a)
{
  // Comes to about 8.8e-8 per radian on top of the base, so roughly 9e-5 at a = 1000.
  return 1.5e-7 + fabs(a) * (4.4e-8 * 2 / M_PI + 6e-8);
}
} // namespace

TEST(FastTrig, SinCosMatchLibmWithinReductionError)
{
  const double ranges[][2] = {{-7, 7}, {-100, 100}, {-1000, 1000}};
  for (const auto &c : ranges)
  {
    // An odd count puts samples on both ends and, at i = 10000, exactly on 0.
    const int steps = 20001;
    for (int i = 0; i < steps; i++)
    {
      const float a = float(c[0] + (c[1] - c[0]) * i / (steps - 1));
      float s, co;
      fast_sincos(a, s, co);
      ASSERT_NEAR(s, sin(double(a)), sincos_tolerance(a)) << a;
      ASSERT_NEAR(co, cos(double(a)), sincos_tolerance(a)) << a;
    }
  }
}

TEST(FastTrig, SinCosExactPointsAndNonFinite)
{
  float s, c;
  fast_sincos(0, s, c);
  EXPECT_EQ(s, 0.0f);
  EXPECT_EQ(c, 1.0f);
  fast_sincos(-1.5707964f, s, c);
  EXPECT_NEAR(s, -1.0f, 1e-7);
  EXPECT_NEAR(c, 0.0f, 1e-7);
  fast_sincos(INFINITY, s, c);
  EXPECT_TRUE(isnan(s) && isnan(c));
  fast_sincos(NAN, s, c);
  EXPECT_TRUE(isnan(s) && isnan(c));
  // Far beyond the int range the reduction is meaningless but must stay defined.
  fast_sincos(3e12f, s, c);
}

TEST(FastTrig, Atan2MatchesLibmInEveryQuadrant)
{
  for (int i = 0; i < 3600; i++)
    for (double r : {1e-3, 0.7, 1.0, 250.0})
    {
      // The half step keeps samples off the axes and off the jump at +-pi, where a sign change in
      // y would turn rounding into a 2pi difference.
      const double ang = -M_PI + 2 * M_PI * (i + 0.5) / 3600;
      const float y = float(r * sin(ang)), x = float(r * cos(ang));
      ASSERT_NEAR(fast_atan2(y, x), atan2(double(y), double(x)), 4e-7) << y << " " << x;
    }
}

TEST(FastTrig, Atan2AxesAndTinyX)
{
  struct Case
  {
    float y, x, expected;
  } cases[] = {
      {0, 1, 0},
      {0, -1, 3.1415927f},
      {1, 0, 1.5707964f},
      {-1, 0, -1.5707964f},
      {0, 0, 0},
      {1, 1e-20f, 1.5707964f},
      {-5, -1e-20f, -1.5707964f},
      {0, -1e-20f, 3.1415927f},
      {1e30f, 1, 1.5707964f},
  };
  for (const Case &c : cases)
    EXPECT_NEAR(fast_atan2(c.y, c.x), c.expected, 2e-7) << c.y << " " << c.x;
}

TEST(FastTrig, AsinMatchesLibmOverWholeDomain)
{
  const int steps = 20001;
  for (int i = 0; i < steps; i++)
  {
    const float s = float(-1.0 + 2.0 * i / (steps - 1));
    ASSERT_NEAR(fast_asin(s), asin(double(s)), 3e-7) << s;
  }
  EXPECT_EQ(fast_asin(0), 0.0f);
  EXPECT_NEAR(fast_asin(1), 1.5707964f, 1e-7);
  EXPECT_NEAR(fast_asin(-1), -1.5707964f, 1e-7);
}
