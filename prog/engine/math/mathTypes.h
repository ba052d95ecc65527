// Plain value records of the engine's math types. Layouts are fixed: the typed
// formatter, the script bindings and stored data read them as raw floats/ints.
#pragma once

#include <stdint.h>

// A vector not longer than this normalises to zero (the 32-bit float nearest 4e-19).
inline constexpr float VECTOR_NORMALIZE_FLOOR = 3.99999987306209e-19f;

// The member operations compute in the type's own precision, field by field in order.
struct Point2
{
  float x, y;

  float lengthSq() const { return x * x + y * y; }
  float length() const;
  // Unit length in place; a zero, tiny or NaN length makes every field zero (-0 for a
  // negative one, NaN stays).
  void normalize();
};
struct Point3
{
  float x, y, z;

  float lengthSq() const { return x * x + y * y + z * z; }
  float length() const;
  void normalize();
};
// Three doubles: positions that keep more than a float's precision.
struct DPoint3
{
  double x, y, z;

  double lengthSq() const { return x * x + y * y + z * z; }
  double length() const;
  void normalize();
};
struct Point4
{
  float x, y, z, w;

  float lengthSq() const { return x * x + y * y + z * z + w * w; }
  float length() const;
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

  // A unit copy; a zero (or NaN) length gives (0, 0, 0, 0). The quaternion is unchanged.
  Quat normalize() const;
};
// Four columns of three floats: the X, Y and Z axes, then the position.
struct TMatrix
{
  float m[4][3];

  // Columns 0-2 made orthonormal from the X axis and the XY plane (z = x * y, y = z * x,
  // x = y * z, each normalised); the position is untouched.
  void orthonormalize();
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
