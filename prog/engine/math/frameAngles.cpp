/*
 * Converts between directions and yaw/pitch pairs, either in world axes or relative to an
 * up/forward frame, and measures or applies rotations. limit_frame_angles builds on
 * dir_to_frame_angles: it centres a yaw and a pitch window on the direction's angles and pulls the
 * current angles to the nearest edge. Inputs without a usable direction fall back to fixed values,
 * so no division by a zero length is reached.
 */
#include "prog/engine/math/frameAngles.h"

#include <math.h>

#include "prog/engine/math/fastTrig.h"
#include "prog/engine/math/pointOps.h"

namespace
{
constexpr float PI = 3.1415927f;
constexpr float HALF_PI = 1.5707964f;
constexpr float TWO_PI = 6.2831855f;
constexpr float DEG_TO_RAD = 0.017453292f;
// A normalised projection shorter than this counts as vanished.
constexpr float PROJECTION_MIN = 1e-4f;

Point3 column(const TMatrix &m, int i)
{
  return {m.m[i][0], m.m[i][1], m.m[i][2]};
}

// v rotated by the unit quaternion (axis * sin(a/2), cos(a/2)).
Point3 rotate_about(const Point3 &v, const Point3 &axis, float angle)
{
  const float s = sinf(angle * 0.5f), w = cosf(angle * 0.5f);
  const Point3 q = axis * s;
  const Point3 qv = cross(q, v);
  return v + qv * (2 * w) + cross(q, qv) * 2;
}

// Difference brought into [-pi, pi] after reducing by whole turns.
float wrap_difference(float d)
{
  d = fmodf(d, TWO_PI);
  if (d > PI)
    d -= TWO_PI;
  else if (d < -PI)
    d += TWO_PI;
  return d;
}

float limit_to_window(float c, float lo, float hi)
{
  // Both distances are the short way round, so whole turns in c do not matter. With lo = -0.349,
  // hi = 0.175 and c = 0.5, d1 = -0.849 and d2 = -0.325, so hi is nearer and returned. A c inside
  // the window comes back unwrapped.
  const float d1 = wrap_difference(lo - c);
  const float d2 = wrap_difference(hi - c);
  if (d1 > 0 || d2 < 0)
    return fabsf(d2) >= fabsf(d1) ? lo : hi;
  return c;
}

float limit_radians(float deg)
{
  return fminf(fabsf(deg) * DEG_TO_RAD, HALF_PI);
}
} // namespace

Point3 yaw_pitch_to_dir(const Point2 &yp)
{
  const float cp = cosf(yp.y);
  return {sinf(yp.x) * cp, sinf(yp.y), cosf(yp.x) * cp};
}

Point2 dir_to_yaw_pitch(const Point3 &dir)
{
  const Point3 d = normalize(dir);
  const float h2 = d.x * d.x + d.z * d.z;
  if (h2 < FLOAT_EPSILON)
  {
    // Straight up or down (or no direction): yaw is arbitrary, report 0.
    if (d.y == 0)
      return {0, 0};
    return {0, d.y > 0 ? HALF_PI : -HALF_PI};
  }
  const float pitch = atanf(d.y / sqrtf(h2));
  if (fabsf(d.z) < FLOAT_EPSILON)
    return {d.x > 0 ? HALF_PI : -HALF_PI, pitch};
  const float yaw = atanf(d.x / d.z);
  // atan(x/z) is the same for opposite directions, so those with negative z are moved by pi: (-1,
  // 0, -1) gives pi/4 + pi.
  return {d.z < 0 ? yaw + PI : yaw, pitch};
}

Point2 dir_to_frame_angles(const Point3 &v, const Point3 &up, const Point3 &forward)
{
  const float c = dot(v, up);
  // Rounding can push the dot product of unit vectors past 1, outside the domain of fast_asin.
  if (fabsf(c) >= 1)
    return {0, c > 0 ? HALF_PI : -HALF_PI};
  const float pitch = fast_asin(c);
  Point3 h = v - up * c;
  const float h2 = length_sq(h);
  h = h2 < NORMALIZE_FLOOR ? Point3{0, 0, 1} : h * (1.0f / sqrtf(h2));
  const Point3 hf = cross(h, forward);
  // The length gives the sine without a sign; the side of up on which h x forward lies supplies
  // it. With up +Y and forward +Z, +X gives (0, -1, 0), hence yaw -pi/2.
  const float sinYaw = copysignf(length(hf), dot(up, hf));
  return {fast_atan2(sinYaw, dot(h, forward)), pitch};
}

Point2 limit_frame_angles(const Point2 &current, const Point3 &dir, const Point3 &up, const Point3 &forward,
                          const Point2 &yawLimits, const Point2 &pitchLimits)
{
  const Point2 f = dir_to_frame_angles(dir, up, forward);
  // The second limit widens the low side and the first the high side.
  const float yawLo = f.x - limit_radians(yawLimits.y), yawHi = f.x + limit_radians(yawLimits.x);
  const float pitchLo = f.y - limit_radians(pitchLimits.y), pitchHi = f.y + limit_radians(pitchLimits.x);
  return {limit_to_window(current.x, yawLo, yawHi), limit_to_window(current.y, pitchLo, pitchHi)};
}

Point3 rotate_by_two_angles(const Point2 &angles, const Point3 &axis, const Point3 &v)
{
  // axis is used as given and must be unit; only the second axis is normalised here.
  const Point3 r = rotate_about(v, axis, angles.x);
  Point3 axis2 = cross(r, axis);
  const float a2 = length_sq(axis2);
  axis2 = a2 < NORMALIZE_FLOOR ? Point3{0, 0, 1} : axis2 * (1.0f / sqrtf(a2));
  return rotate_about(r, axis2, angles.y);
}

float vector_angle(const Point3 &a, const Point3 &b)
{
  const Point3 na = normalize(a), nb = normalize(b);
  return atan2f(length(cross(na, nb)), dot(na, nb));
}

float matrix_axis_turn_angle(const TMatrix &m, int axis)
{
  const Point3 x = normalize(column(m, 0)), y = normalize(column(m, 1)), z = normalize(column(m, 2));
  Point3 p, w, pAlt, wAlt;
  switch (axis)
  {
  // w is the world axis that the chosen column matches in an unturned matrix, so the identity
  // measures 0.
  case 1:
    p = {0, z.y, z.z}, w = {0, 0, 1};
    pAlt = {0, y.y, y.z}, wAlt = {0, 1, 0};
    break;
  case 2:
    p = {x.x, 0, x.z}, w = {1, 0, 0};
    pAlt = {z.x, 0, z.z}, wAlt = {0, 0, 1};
    break;
  case 3:
    p = {y.x, y.y, 0}, w = {0, 1, 0};
    pAlt = {x.x, x.y, 0}, wAlt = {1, 0, 0};
    break;
  default: return 0;
  }
  p = normalize(p);
  if (length(p) < PROJECTION_MIN)
  {
    p = normalize(pAlt);
    w = wAlt;
  }
  return atan2f(length(cross(p, w)), dot(p, w));
}
