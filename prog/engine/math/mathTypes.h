// Plain value records of the engine's math types. Layouts are fixed: the typed
// formatter, the script bindings and stored data read them as raw floats/ints.
#pragma once

#include <stdint.h>

struct Point2
{
  float x, y;
};
struct Point3
{
  float x, y, z;
};
struct Point4
{
  float x, y, z, w;
};
struct IPoint2
{
  int32_t x, y;
};
struct IPoint3
{
  int32_t x, y, z;
};
struct IPoint4
{
  int32_t x, y, z, w;
};
// Vector part first, scalar last.
struct Quat
{
  float x, y, z, w;
};
// Four columns of three floats: the X, Y and Z axes, then the position.
struct TMatrix
{
  float m[4][3];
};
struct Color3
{
  float r, g, b;
};
struct Color4
{
  float r, g, b, a;
};
// Packed colour: blue in bits 0-7, green 8-15, red 16-23, alpha 24-31.
struct E3DCOLOR
{
  uint32_t u;
};
struct BBox2
{
  Point2 lim[2];
};
struct BBox3
{
  Point3 lim[2];
};
struct IBBox2
{
  IPoint2 lim[2];
};
struct IBBox3
{
  IPoint3 lim[2];
};
