// A planar cardinal (Catmull-Rom) spline through a list of points, open or closed, sampled
// by its raw parameter or at constant speed along a table of arc lengths.
#pragma once

#include "prog/engine/math/mathTypes.h"

#include <vector>

class CatmullRomSplineBuilder2D
{
public:
  // Samples of the length table per segment.
  static constexpr int SAMPLES_PER_SEGMENT = 16;

  // Replaces the curve by one through count >= 2 points: an open curve doubles its end
  // points, a closed one wraps around. tension 0 is Catmull-Rom, 1 straight segments.
  void build(const Point2 *points, int count, bool closed, float tension);

  float getTotalSplineLength() const { return totalLength; }
  // The point at parameter t: a closed curve wraps t into [0, 1), an open one clamps it
  // (NaN gives the start).
  Point2 getRawPoint(float t) const;
  // The point at the fraction t of the curve's length.
  Point2 getMonotonicPoint(float t) const;

  const std::vector<Point2> &controlPoints() const { return points; }
  const std::vector<float> &lengthTable() const { return lengths; }
  bool isClosed() const { return closed; }
  float getTension() const { return tension; }

private:
  float prepare(float t) const;
  // The curve at a raw parameter; u outside [0, 1] (and NaN) is clamped first, so no
  // segment outside the points is ever read.
  Point2 pointAt(float u) const;

  std::vector<Point2> points;
  float tension = 0.0f;
  bool closed = false;
  float totalLength = 0.0f;
  std::vector<float> lengths;
};
