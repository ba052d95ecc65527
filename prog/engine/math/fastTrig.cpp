/*
 * Computes sine, cosine, arctangent and arcsine by folding the argument into a short interval,
 * evaluating a polynomial there, and undoing the fold. The undoing step restores the quadrant, the
 * base angle or the sign. No state is kept between calls.
 */
#include "prog/engine/math/fastTrig.h"

#include <math.h>

namespace
{
constexpr float TWO_OVER_PI = 0.63661975f;
constexpr float HALF_PI = 1.5707964f;
constexpr float QUARTER_PI = 0.78539819f;
constexpr float PI = 3.1415927f;
constexpr float TAN_3PI_8 = 2.4142137f;
constexpr float TAN_PI_8 = 0.41421357f;
constexpr float TINY_X = 4e-19f;

float sin_poly(float r, float z)
{
  return r + r * z * ((-0.0001950727f * z + 0.008332076f) * z - 0.16666652f);
}
float cos_poly(float z)
{
  return 1.0f + z * ((-0.0013602249f * z + 0.041656695f) * z - 0.49999902f);
}

// Picks S or C for quadrant k (taken mod 4, two's complement sense) and its sign.
float quadrant_value(int k, float s, float c)
{
  const float v = (k & 1) ? c : s;
  return (k & 2) ? -v : v;
}

float asin_poly(float z)
{
  return (((0.0421632f * z + 0.024181312f) * z + 0.045470025f) * z + 0.074953005f) * z + 0.16666752f;
}
} // namespace

void fast_sincos(float a, float &sine, float &cosine)
{
  if (!isfinite(a))
  {
    sine = cosine = NAN;
    return;
  }
  // k stays a float: an int conversion would overflow for angles beyond 2^31 * pi/2.
  const float k = truncf(a * TWO_OVER_PI + copysignf(0.5f, a));
  // For a = 2, k = trunc(1.273 + 0.5) = 1 and r = 0.429; quadrant 1 then takes the sine from
  // cos(0.429) = 0.909.
  const float r = a - k * HALF_PI;
  const float z = r * r;
  const float s = sin_poly(r, z);
  const float c = cos_poly(z);
  // fmodf keeps the sign of k, so 4 is added before masking: k = -1 becomes quadrant 3.
  const int quadrant = (int(fmodf(k, 4.0f)) + 4) & 3;
  sine = quadrant_value(quadrant, s, c);
  cosine = quadrant_value(quadrant + 1, s, c);
}

float fast_atan2(float y, float x)
{
  if (fabsf(x) < TINY_X)
  {
    if (y == 0)
      return x < 0 ? PI : 0.0f;
    return y > 0 ? HALF_PI : -HALF_PI;
  }
  const float ratio = y / x;
  const float q = fabsf(ratio);
  float z = q, base = 0;
  if (q >= TAN_3PI_8)
  {
    z = -1.0f / q;
    base = HALF_PI;
  }
  else if (q >= TAN_PI_8)
  {
    // Uses atan(q) = pi/4 + atan((q - 1) / (q + 1)), so q = 1 gives z = 0.
    z = (q - 1.0f) / (q + 1.0f);
    base = QUARTER_PI;
  }
  const float z2 = z * z;
  float r = base + z + z * z2 * (((0.080537446f * z2 - 0.13877685f) * z2 + 0.19977711f) * z2 - 0.3333295f);
  r = copysignf(r, ratio);
  if (x < 0)
    r += y < 0 ? -PI : PI;
  return r;
}

float fast_asin(float s)
{
  const float as = fabsf(s);
  if (as < 0.5f)
  {
    const float z = s * s;
    return s + s * z * asin_poly(z);
  }
  // Uses asin(s) = pi/2 - 2 asin(sqrt((1 - s) / 2)); at s = 1, z is 0 and the result is exactly
  // HALF_PI.
  const float z = (1.0f - as) * 0.5f;
  const float rz = sqrtf(z);
  const float r = HALF_PI - 2.0f * (rz + rz * z * asin_poly(z));
  return copysignf(r, s);
}
