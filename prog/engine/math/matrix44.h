// 4x4 matrices in float and double: determinant, inverse and plane reflection.
// Points transform as row vectors (p * M); the translation is row 3.
#pragma once

#include "prog/engine/math/mathTypes.h"

struct TMatrix44
{
  float m[4][4];
};
struct DMatrix44
{
  double m[4][4];
};
// The plane n . p + d = 0.
struct Plane3
{
  Point3 n;
  float d;
};

// Below this absolute determinant a matrix counts as singular.
inline constexpr double MATRIX44_DET_FLOOR = 1e-15;

// Determinant with every element widened to double.
double matrix44_det(const TMatrix44 &m);
// |det| > 1e-15.
bool matrix44_is_invertible(const TMatrix44 &m);
// Inverse by cofactors in double arithmetic. Returns false and touches neither
// output when the matrix is singular (|det| below 1e-15, or not a number).
bool matrix44_inverse(const TMatrix44 &m, TMatrix44 &inverse, float &det);
bool dmatrix44_inverse(const DMatrix44 &m, DMatrix44 &inverse, double &det);
// The inverse, or the identity when m is singular.
void matrix44_inverse_or_identity(TMatrix44 &out, const TMatrix44 &m);
// Reflection in the plane (n unit expected).
void matrix44_reflection(TMatrix44 &out, const Plane3 &plane);
