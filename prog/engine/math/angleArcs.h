// Comparisons of angles and arcs on the circle. An arc is (lo, hi) in a Point2;
// when lo >= hi it wraps through the cut of the angle range. The _deg forms take
// degrees, the _rad forms radians.
#pragma once

#include "prog/engine/math/mathTypes.h"

// True when b is at or counter-clockwise of a within half a turn (b - a wrapped
// into [-pi, pi] is >= 0), or the two are (nearly) opposite.
bool angle_ge_rad(float a, float b);
// Strictly inside the arc.
bool angle_in_arc_rad(const Point2 &arc, float x);
// False for two (nearly) equal arcs; otherwise true when an end of either arc lies
// strictly inside the other.
bool arcs_overlap_rad(const Point2 &arc1, const Point2 &arc2);

bool angle_ge_deg(float a, float b);
bool angle_in_arc_deg(const Point2 &arc, float x);
bool arcs_overlap_deg(const Point2 &arc1, const Point2 &arc2);
