/*
 * Converts rotations between quaternions, Euler angles in radians, matrices, axis and angle,
 * directions and frames. Throughout, bank turns about x first, then attitude about z, then heading
 * about y, and the builders and extractors depend on sharing that order. The Euler extractors read
 * the sine of attitude first and treat the poles apart, where heading and bank turn about the same
 * line. They don't normalize a quaternion, so it should have unit length.
 */
#include "prog/engine/math/eulerQuat.h"

#include <float.h>
#include <math.h>

#include "prog/engine/math/fastTrig.h"
#include "prog/engine/math/pointOps.h"

namespace
{
constexpr float HALF_PI = 1.5707964f;
constexpr float TWO_PI = 6.2831855f;
constexpr float QUAT_POLE = 0.49999f;
constexpr float FAST_QUAT_POLE = 0.99998f;
// Below this sine of the half angle the rotation axis is not recoverable.
constexpr float AXIS_SINE_MIN = 0.001f;

struct HalfSinCos
{
  float s, c;
};

HalfSinCos half_sincos(float angle)
{
  HalfSinCos r;
  fast_sincos(angle * 0.5f, r.s, r.c);
  return r;
}

// atan2 with both arguments zero defined as 0 (libm gives +-0 or +-pi by the signs).
float atan2_or_zero(float y, float x)
{
  if (y == 0 && x == 0)
    return 0;
  return atan2f(y, x);
}

// The three axis functions give the images of the unit axes under q, which must have unit length.
// The y part of this one is the sine of attitude.
Point3 axis_x(const Quat &q)
{
  return {1 - 2 * (q.y * q.y + q.z * q.z), 2 * (q.x * q.y + q.w * q.z), 2 * (q.x * q.z - q.w * q.y)};
}
Point3 axis_y(const Quat &q)
{
  return {2 * (q.x * q.y - q.w * q.z), 1 - 2 * (q.x * q.x + q.z * q.z), 2 * (q.y * q.z + q.w * q.x)};
}
Point3 axis_z(const Quat &q)
{
  return {2 * (q.x * q.z + q.w * q.y), 2 * (q.y * q.z - q.w * q.x), 1 - 2 * (q.x * q.x + q.y * q.y)};
}

// Rounding can push a radicand that should be 0 slightly below it, and sqrtf would then return
// NaN.
float half_sqrt_or_zero(float radicand)
{
  return radicand > 0 ? 0.5f * sqrtf(radicand) : 0.0f;
}
} // namespace

void euler_to_quat(Quat &q, float heading, float attitude, float bank)
{
  // The terms below are the product of the y, z and x half-angle rotations, in that order,
  // multiplied out.
  const HalfSinCos h = half_sincos(heading), a = half_sincos(attitude), b = half_sincos(bank);
  q.x = h.s * a.s * b.c + h.c * a.c * b.s;
  q.y = h.s * a.c * b.c + h.c * a.s * b.s;
  q.z = h.c * a.s * b.c - h.s * a.c * b.s;
  q.w = h.c * a.c * b.c - h.s * a.s * b.s;
}

void heading_attitude_to_quat(Quat &q, float heading, float attitude)
{
  // Same product as euler_to_quat with bank 0, so the terms with b.s drop out.
  const HalfSinCos h = half_sincos(heading), a = half_sincos(attitude);
  q = {h.s * a.s, h.s * a.c, h.c * a.s, h.c * a.c};
}

void attitude_bank_to_quat(Quat &q, float attitude, float bank)
{
  const HalfSinCos a = half_sincos(attitude), b = half_sincos(bank);
  q = {a.c * b.s, a.s * b.s, a.s * b.c, a.c * b.c};
}

void quat_rotation_x(Quat &q, float angle)
{
  const HalfSinCos h = half_sincos(angle);
  q = {h.s, 0, 0, h.c};
}

void quat_rotation_y(Quat &q, float angle)
{
  const HalfSinCos h = half_sincos(angle);
  q = {0, h.s, 0, h.c};
}

void quat_rotation_z(Quat &q, float angle)
{
  const HalfSinCos h = half_sincos(angle);
  q = {0, 0, h.s, h.c};
}

void quat_to_euler(const Quat &q, float &heading, float &attitude, float &bank)
{
  // t is half the sine of attitude, so the 0.49999 limit is reached about 0.36 degrees from
  // vertical.
  const float t = q.x * q.y + q.z * q.w;
  if (t >= QUAT_POLE || t <= -QUAT_POLE)
  {
    const float sign = t > 0 ? 1.0f : -1.0f;
    // Only the sum of heading and bank (their difference at the lower pole) can be recovered here,
    // so heading takes it all and bank is 0. Doubling the arctangent lets heading reach 2 pi in
    // size, beyond the usual pi.
    heading = sign * 2 * atan2_or_zero(q.x, q.w);
    attitude = sign * HALF_PI;
    bank = 0;
    return;
  }
  // Both arguments are half of the matching axis components; the common factor cancels in the
  // arctangent.
  heading = atan2_or_zero(q.w * q.y - q.z * q.x, 0.5f - q.y * q.y - q.z * q.z);
  attitude = asinf(2 * t);
  bank = atan2_or_zero(q.w * q.x - q.z * q.y, 0.5f - q.x * q.x - q.z * q.z);
}

void quat_to_euler_fast(const Quat &q, float &heading, float &attitude, float &bank)
{
  // Already doubled, unlike t in quat_to_euler, which is why the pole limit is doubled too.
  const float t2 = 2 * (q.x * q.y + q.z * q.w);
  if (t2 >= FAST_QUAT_POLE || t2 <= -FAST_QUAT_POLE)
  {
    const float sign = t2 > 0 ? 1.0f : -1.0f;
    heading = sign * 2 * fast_atan2(q.x, q.w);
    attitude = sign * HALF_PI;
    bank = 0;
    return;
  }
  heading = fast_atan2(q.w * q.y - q.z * q.x, 0.5f - q.y * q.y - q.z * q.z);
  // Gets the arcsine from the half-angle identity, tan(a/2) = sin a / (1 + cos a). For t2 = 0.5
  // this is 2 * atan(0.5 / 1.866), about 0.5236.
  attitude = 2 * fast_atan2(t2, 1 + sqrtf(fmaxf(0.0f, 1 - t2 * t2)));
  bank = fast_atan2(q.w * q.x - q.z * q.y, 0.5f - q.x * q.x - q.z * q.z);
}

void matrix_to_euler(const TMatrix &m, float &heading, float &attitude, float &bank)
{
  // Each m.m[i] is the image of one axis; normalizing removes scale, which would otherwise distort
  // the sine read from x.y.
  const Point3 x = normalize({m.m[0][0], m.m[0][1], m.m[0][2]});
  const Point3 y = normalize({m.m[1][0], m.m[1][1], m.m[1][2]});
  const Point3 z = normalize({m.m[2][0], m.m[2][1], m.m[2][2]});
  const float s = x.y;
  // Also catches a sine that rounding has left just above 1 in size, keeping asinf within its
  // domain.
  if (s >= 1 || s <= -1)
  {
    const float sign = s > 0 ? 1.0f : -1.0f;
    heading = sign * atan2_or_zero(z.x, z.z);
    attitude = sign * HALF_PI;
    bank = 0;
    return;
  }
  heading = atan2_or_zero(-x.z, x.x);
  attitude = asinf(s);
  bank = atan2_or_zero(-z.y, y.y);
}

Quat dir_to_quat(const Point3 &dir)
{
  // Turns +x towards dir without roll, and dir needn't be unit length because only ratios matter.
  // For a vertical dir, x and z are both 0 and yaw becomes 0.
  const float yaw = atan2_or_zero(-dir.z, dir.x);
  const float pitch = atan2_or_zero(dir.y, sqrtf(dir.x * dir.x + dir.z * dir.z));
  Quat q;
  heading_attitude_to_quat(q, yaw, pitch);
  return q;
}

Quat axis_angle_to_quat(const Point3 &axis, float angle)
{
  const Point3 n = normalize(axis);
  const float s = sinf(angle * 0.5f);
  return {n.x * s, n.y * s, n.z * s, cosf(angle * 0.5f)};
}

void quat_to_axis_angle(const Quat &q, Point3 &axis, float &angle)
{
  const float len = sqrtf(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  const float inv = len > 0 ? 1.0f / len : 0.0f;
  const Quat n = {q.x * inv, q.y * inv, q.z * inv, q.w * inv};
  // Rounding may leave n.w just outside -1 to 1, where acosf returns NaN, so both ends are handled
  // apart. The angle runs from 0 to 2 pi.
  if (n.w >= 1)
    angle = 0;
  else if (n.w > -1)
    angle = 2 * acosf(n.w);
  else
    angle = TWO_PI;
  // This is the sine of half the angle, equal to the length of the vector part, so dividing by it
  // gives a unit axis. Below the limit the axis falls back to x while angle keeps its value.
  const float s = sqrtf(fmaxf(0.0f, 1 - n.w * n.w));
  if (s >= AXIS_SINE_MIN)
    axis = {n.x / s, n.y / s, n.z / s};
  else
    axis = {1, 0, 0};
}

Quat frame_to_quat(const Point3 &xAxis, const Point3 &up)
{
  const Point3 &fx = xAxis;
  // The double cross product keeps the part of up that is perpendicular to fx. xAxis must be unit
  // length, as it is used unscaled, and up must not be parallel to it, or no direction is left for
  // fy.
  const Point3 fy = normalize(cross(fx, cross(up, fx)));
  const Point3 fz = normalize(cross(fx, fy));

  // For a unit quaternion, 1 plus the trace equals 4 * w * w, and the other three sums isolate x,
  // y and z likewise. An identity frame gives w = 0.5 * sqrt(4) = 1 and zeros elsewhere.
  const float w = half_sqrt_or_zero(1 + fx.x + fy.y + fz.z);
  const float x = half_sqrt_or_zero(1 + fx.x - fy.y - fz.z);
  const float y = half_sqrt_or_zero(1 - fx.x + fy.y - fz.z);
  const float z = half_sqrt_or_zero(1 - fx.x - fy.y + fz.z);

  // The diagonal fixes only the magnitudes; the signs are found by rebuilding the
  // frame from each candidate. The first of equally good candidates wins.
  static constexpr float X_SIGNS[2] = {1, -1};
  static constexpr float YZ_SIGNS[4][2] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
  Quat best = {x, y, z, w};
  float bestErr = FLT_MAX;
  for (float sx : X_SIGNS)
    for (const auto &s : YZ_SIGNS)
    {
      // w stays non-negative because q and -q are the same rotation, so eight sign choices for x,
      // y and z cover every case.
      const Quat c = {sx * x, s[0] * y, s[1] * z, w};
      const float err = length_sq(axis_x(c) - fx) + length_sq(axis_y(c) - fy) + length_sq(axis_z(c) - fz);
      if (err < bestErr)
      {
        bestErr = err;
        best = c;
      }
    }
  return best;
}
