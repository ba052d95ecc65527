/*
 * Compares angles and arcs with plain float tests. The degree forms only scale their input and
 * call the radian forms, and overlap is built from containment tests. Containment does no
 * wrapping, so arc ends and the tested angle must lie in one shared range, such as -pi to pi.
 */
#include "prog/engine/math/angleArcs.h"

#include <math.h>

#include "prog/engine/math/pointOps.h"

namespace
{
constexpr float PI = 3.1415927f;
constexpr float TWO_PI = 6.2831855f;
constexpr float DEG_TO_RAD = 0.017453292f;
constexpr float NEAR_ABSOLUTE = 1e-5f;

// Equal within 1e-5, or within float epsilon relative to the larger magnitude.
bool nearly_equal(float a, float b)
{
  const float diff = fabsf(a - b);
  if (diff <= NEAR_ABSOLUTE)
    return true;
  return diff <= FLOAT_EPSILON * fmaxf(fabsf(a), fabsf(b));
}

Point2 to_rad(const Point2 &arc)
{
  return {arc.x * DEG_TO_RAD, arc.y * DEG_TO_RAD};
}
} // namespace

bool angle_ge_rad(float a, float b)
{
  float d = b - a;
  // Only one turn is added or removed, so a and b may differ by at most 3 pi. For a = 3 and b =
  // -3, d goes from -6 to about 0.283.
  if (fabsf(d) > PI)
    d += d > 0 ? -TWO_PI : TWO_PI;
  return d >= 0 || nearly_equal(fabsf(d), PI);
}

bool angle_in_arc_rad(const Point2 &arc, float x)
{
  if (arc.x < arc.y)
    return arc.x < x && x < arc.y;
  // Equal ends also come here, and such an arc holds every angle except its end.
  return x > arc.x || x < arc.y;
}

bool arcs_overlap_rad(const Point2 &arc1, const Point2 &arc2)
{
  if (nearly_equal(arc1.x, arc2.x) && nearly_equal(arc1.y, arc2.y))
    return false;
  return angle_in_arc_rad(arc2, arc1.x) || angle_in_arc_rad(arc2, arc1.y) || angle_in_arc_rad(arc1, arc2.x) ||
         angle_in_arc_rad(arc1, arc2.y);
}

bool angle_ge_deg(float a, float b)
{
  return angle_ge_rad(a * DEG_TO_RAD, b * DEG_TO_RAD);
}
bool angle_in_arc_deg(const Point2 &arc, float x)
{
  return angle_in_arc_rad(to_rad(arc), x * DEG_TO_RAD);
}
bool arcs_overlap_deg(const Point2 &arc1, const Point2 &arc2)
{
  return arcs_overlap_rad(to_rad(arc1), to_rad(arc2));
}
