// Arithmetic on the engine's float vectors (Point2, Point3): the operators and the
// dot/cross/normalise helpers the geometry routines are written with.
#pragma once

#include <math.h>

#include "prog/engine/math/mathTypes.h"

// A vector whose length is not above this normalises to the zero vector.
inline constexpr float NORMALIZE_FLOOR = 4e-19f;
inline constexpr float FLOAT_EPSILON = 1.1920929e-7f;

inline Point2 operator+(Point2 a, Point2 b)
{
  return {a.x + b.x, a.y + b.y};
}
inline Point2 operator-(Point2 a, Point2 b)
{
  return {a.x - b.x, a.y - b.y};
}
inline Point2 operator*(Point2 a, float k)
{
  return {a.x * k, a.y * k};
}
inline float dot(Point2 a, Point2 b)
{
  return a.x * b.x + a.y * b.y;
}
// The z component of the 3D cross product: positive when b lies counter-clockwise of a.
inline float cross(Point2 a, Point2 b)
{
  return a.x * b.y - a.y * b.x;
}

inline Point3 operator+(Point3 a, Point3 b)
{
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline Point3 operator-(Point3 a, Point3 b)
{
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline Point3 operator-(Point3 a)
{
  return {-a.x, -a.y, -a.z};
}
inline Point3 operator*(Point3 a, float k)
{
  return {a.x * k, a.y * k, a.z * k};
}
inline Point3 operator*(float k, Point3 a)
{
  return a * k;
}
inline float dot(Point3 a, Point3 b)
{
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Point3 cross(Point3 a, Point3 b)
{
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float length_sq(Point3 a)
{
  return dot(a, a);
}
inline float length(Point3 a)
{
  return sqrtf(dot(a, a));
}

// Unit vector along a, or the zero vector when a is too short to have a direction.
inline Point3 normalize(Point3 a)
{
  const float len = length(a);
  if (!(len > NORMALIZE_FLOOR))
    return {0, 0, 0};
  return a * (1.0f / len);
}
