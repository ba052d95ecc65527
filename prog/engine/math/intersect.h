// Intersection tests: triangle against sphere, a moving sphere against a segment
// or a triangle, and a screen point against a box's projection.
#pragma once

#include "prog/engine/math/mathTypes.h"
#include "prog/engine/math/matrix44.h"
#include "prog/engine/math/shapes.h"

// True when the squared distance from the sphere's centre to the triangle is below s.r2.
bool triangle_sphere_intersect(const Triangle3 &t, const Sphere3 &s);
bool triangle_sphere_intersect_pts(const Point3 &p, const Point3 &q, const Point3 &r, const Sphere3 &s);

// Does a sphere of the radius, moved from start to end, touch the segment a-b? The
// sweep counts as at least sqrt(0.1) long.
bool swept_sphere_segment_test(const Point3 &a, const Point3 &b, const Point3 &start, const Point3 &end, float radius);
// The core of the test above: e1, e2 are unit axes across the unit sweep direction
// dir, and len the sweep length.
bool swept_sphere_segment_in_frame(const Point3 &a, const Point3 &b, const Point3 &e1, const Point3 &e2, const Point3 &start,
                                   const Point3 &dir, float radius, float len);
// Does a sphere moved from start to end touch the triangle p, q, r (edges, then face)?
bool swept_sphere_triangle_test(const Point3 &p, const Point3 &q, const Point3 &r, const Point3 &start, const Point3 &end,
                                float radius);

// Does the screen point lie inside the projection of the box by m (row-vector
// convention, divided by the fourth coordinate)? Boxes behind the viewer are not.
bool screen_point_in_projected_box(const Point2 &pt, const Box3 &box, const TMatrix44 &m);
