/*
 * Turns control points into a smooth curve by cubic Hermite blending and measures it for travel at
 * even speed. build pads the points so that each segment has a neighbour on both sides, then sums
 * the chords between evenly spaced samples into a table. Raw queries go straight to pointAt, while
 * length-based ones first invert that table by binary search.
 */
#include "prog/daruRoda/marlet/bindMarletEx/catmullRomSpline.h"

#include <math.h>

void CatmullRomSplineBuilder2D::build(const Point2 *given, int count, bool isClosed, float newTension)
{
  tension = newTension;
  closed = isClosed;
  points.clear();
  if (closed)
  {
    points.push_back(given[count - 1]);
    points.insert(points.end(), given, given + count);
    points.push_back(given[0]);
    points.push_back(given[1]);
  }
  else
  {
    points.push_back(given[0]);
    points.insert(points.end(), given, given + count);
    points.push_back(given[count - 1]);
  }

  // Each segment reads four consecutive points, so three open points are stored as five and give 2
  // segments, 32 steps and 33 table entries. The padding must be done by now, because pointAt
  // reads it.
  const int segments = int(points.size()) - 3;
  const int n = SAMPLES_PER_SEGMENT * segments;
  lengths.assign(size_t(n) + 1, 0.0f);
  const float step = 1.0f / float(n);
  Point2 previous = pointAt(0.0f);
  for (int j = 1; j <= n; j++)
  {
    const Point2 p = pointAt(float(j) * step);
    const float dx = p.x - previous.x;
    const float dy = p.y - previous.y;
    lengths[size_t(j)] = lengths[size_t(j) - 1] + sqrtf(dx * dx + dy * dy);
    previous = p;
  }
  totalLength = lengths[size_t(n)];
}

float CatmullRomSplineBuilder2D::prepare(float t) const
{
  if (closed)
    return t - floorf(t);
  if (!(t > 0.0f))
    return 0.0f;
  return t < 1.0f ? t : 1.0f;
}

Point2 CatmullRomSplineBuilder2D::pointAt(float u) const
{
  const int c = int(points.size());
  if (c == 0)
    return {0, 0};
  if (c <= 3)
    return points[0];
  // A wrapped NaN or an inf/inf fraction would reach floor(NaN) as a segment index.
  if (!(u > 0.0f))
    u = 0.0f;
  else if (u > 1.0f)
    u = 1.0f;
  const int segments = c - 3;
  const float s = float(segments) * u;
  int i = int(floorf(s));
  float v;
  // At u = 1 the floor equals segments, which would read past the last point, so the end is
  // evaluated as v = 1 of the last segment.
  if (i < segments)
    v = s - float(i);
  else
  {
    i = segments - 1;
    v = 1.0f;
  }
  const Point2 &q0 = points[size_t(i)], &q1 = points[size_t(i) + 1], &q2 = points[size_t(i) + 2], &q3 = points[size_t(i) + 3];
  const float v2 = v * v;
  const float v3 = v2 * v;
  const float h00 = 2.0f * v3 - 3.0f * v2 + 1.0f;
  const float h10 = v3 - 2.0f * v2 + v;
  const float h01 = -2.0f * v3 + 3.0f * v2;
  const float h11 = v3 - v2;
  const float k = 0.5f - 0.5f * tension;
  return {h00 * q1.x + h01 * q2.x + k * (h10 * (q2.x - q0.x) + h11 * (q3.x - q1.x)),
          h00 * q1.y + h01 * q2.y + k * (h10 * (q2.y - q0.y) + h11 * (q3.y - q1.y))};
}

Point2 CatmullRomSplineBuilder2D::getRawPoint(float t) const
{
  return pointAt(prepare(t));
}

Point2 CatmullRomSplineBuilder2D::getMonotonicPoint(float t) const
{
  t = prepare(t);
  if (lengths.empty() || !(totalLength != 0.0f) || totalLength != totalLength)
    return pointAt(t);
  const float target = totalLength * t;
  const int e = int(lengths.size());
  int lo = 0, hi = e - 1;
  while (lo <= hi)
  {
    const int mid = (lo + hi) / 2;
    if (target > lengths[size_t(mid)])
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  // lo is now the first entry not below target, so the entry before it is strictly smaller and b -
  // a cannot be zero.
  const int i = lo < e - 1 ? lo : e - 1;
  if (i == 0)
    return pointAt(0.0f);
  const float f = 1.0f / float(e - 1);
  const float a = lengths[size_t(i) - 1];
  const float b = lengths[size_t(i)];
  // With 32 steps, i = 5, a = 2, b = 4 and target = 3, u is 4.5 / 32.
  const float u = f * float(i - 1) + (f * float(i) - f * float(i - 1)) * (target - a) / (b - a);
  return pointAt(u);
}
