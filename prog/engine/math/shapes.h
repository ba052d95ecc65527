// Plain geometric records the intersection tests take, and the box types the
// library's unit-box constants are made of.
#pragma once

#include "prog/engine/math/mathTypes.h"

// Minimum corner, maximum corner; any minimum above its maximum makes it empty.
struct Box3
{
  Point3 lim[2];
};
// The tests read the squared radius; keep r2 == r * r.
struct Sphere3
{
  Point3 c;
  float r, r2;
};
struct Triangle3
{
  Point3 p[3];
};
struct BBox4
{
  Point4 lim[2];
};
struct IBBox4
{
  IPoint4 lim[2];
};
// A 3D box whose corners are 16-byte four-float vectors, for vector loads.
struct alignas(16) BBox3Vec4
{
  float lim[2][4];
};
