// Member operations of the math value types, in the types' own precision.
#include "prog/engine/math/mathTypes.h"

#include <math.h>

float Point2::length() const
{
  return sqrtf(lengthSq());
}

void Point2::normalize()
{
  const float len = length();
  // A NaN length also fails this comparison, so k becomes 0 instead of NaN.
  const float k = len > VECTOR_NORMALIZE_FLOOR ? 1.0f / len : 0.0f;
  x *= k;
  y *= k;
}

float Point3::length() const
{
  return sqrtf(lengthSq());
}

void Point3::normalize()
{
  const float len = length();
  const float k = len > VECTOR_NORMALIZE_FLOOR ? 1.0f / len : 0.0f;
  x *= k;
  y *= k;
  z *= k;
}

double DPoint3::length() const
{
  return sqrt(lengthSq());
}

void DPoint3::normalize()
{
  const double len = length();
  // The float floor is widened, so both precisions switch to zero at the same length.
  const double k = len > double(VECTOR_NORMALIZE_FLOOR) ? 1.0 / len : 0.0;
  x *= k;
  y *= k;
  z *= k;
}

float Point4::length() const
{
  return sqrtf(lengthSq());
}

Quat Quat::normalize() const
{
  const float len = sqrtf(x * x + y * y + z * z + w * w);
  // Negated so that a NaN length takes this branch. Unlike the vectors there is no floor here: a
  // length above zero is divided by.
  if (!(len > 0.0f))
    return {0, 0, 0, 0};
  const float k = 1.0f / len;
  return {x * k, y * k, z * k, w * k};
}

namespace
{
// The cross product a x b; swapping the arguments flips the sign of the result.
Point3 cross_of(const float *a, const float *b)
{
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
} // namespace

void TMatrix::orthonormalize()
{
  // Both axes are copied before the columns are written. The old Z column is never read.
  const float x[3] = {m[0][0], m[0][1], m[0][2]};
  const float y[3] = {m[1][0], m[1][1], m[1][2]};
  // If X and Y are parallel or zero, this product is zero, and the zero then carries through the
  // next two products, leaving three zero axes.
  Point3 z2 = cross_of(x, y);
  z2.normalize();
  const float zf[3] = {z2.x, z2.y, z2.z};
  Point3 y2 = cross_of(zf, x);
  y2.normalize();
  const float yf[3] = {y2.x, y2.y, y2.z};
  Point3 x2 = cross_of(yf, zf);
  x2.normalize();
  const Point3 cols[3] = {x2, y2, z2};
  for (int c = 0; c < 3; c++)
  {
    m[c][0] = cols[c].x;
    m[c][1] = cols[c].y;
    m[c][2] = cols[c].z;
  }
}
