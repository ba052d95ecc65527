/*
 * Computes determinants and inverses from 2x2 minors, and builds plane reflections. The float and
 * double entry points share the same templates, which widen each element to double, so a float
 * matrix loses precision only when its result is stored. An inverse first passes the determinant
 * check, and its outputs are written only after that.
 */
#include "prog/engine/math/matrix44.h"

#include <math.h>

#include "prog/engine/math/mathConsts.h"

namespace
{
// Both arrays are indexed by column pair, in the order 01, 02, 03, 12, 13, 23. Entry i of one
// therefore uses the two columns that entry 5 - i of the other leaves out.
struct Cofactors
{
  double s[6], c[6];
};

// The 2x2 minors of the top two rows (s) and of the bottom two rows (c); the
// determinant and every cofactor are sums of their products.
template <typename M> Cofactors minors(const M &m)
{
  auto a = [&](int r, int c) { return double(m.m[r][c]); };
  Cofactors f;
  f.s[0] = a(0, 0) * a(1, 1) - a(1, 0) * a(0, 1);
  f.s[1] = a(0, 0) * a(1, 2) - a(1, 0) * a(0, 2);
  f.s[2] = a(0, 0) * a(1, 3) - a(1, 0) * a(0, 3);
  f.s[3] = a(0, 1) * a(1, 2) - a(1, 1) * a(0, 2);
  f.s[4] = a(0, 1) * a(1, 3) - a(1, 1) * a(0, 3);
  f.s[5] = a(0, 2) * a(1, 3) - a(1, 2) * a(0, 3);
  f.c[5] = a(2, 2) * a(3, 3) - a(3, 2) * a(2, 3);
  f.c[4] = a(2, 1) * a(3, 3) - a(3, 1) * a(2, 3);
  f.c[3] = a(2, 1) * a(3, 2) - a(3, 1) * a(2, 2);
  f.c[2] = a(2, 0) * a(3, 3) - a(3, 0) * a(2, 3);
  f.c[1] = a(2, 0) * a(3, 2) - a(3, 0) * a(2, 2);
  f.c[0] = a(2, 0) * a(3, 1) - a(3, 0) * a(2, 1);
  return f;
}

// Pairs each top minor with the bottom minor of the remaining columns. For diag(a, b, c, d) only
// s[0] = a * b and c[5] = c * d are non-zero, which gives a * b * c * d.
double det_of(const Cofactors &f)
{
  const double *s = f.s, *c = f.c;
  return s[0] * c[5] - s[1] * c[4] + s[2] * c[3] + s[3] * c[2] - s[4] * c[1] + s[5] * c[0];
}

template <typename M, typename T> bool inverse_of(const M &m, M &inverse, T &detOut)
{
  const Cofactors f = minors(m);
  const double det = det_of(f);
  // Written as a negated >= so that a NaN determinant also counts as singular.
  if (!(fabs(det) >= MATRIX44_DET_FLOOR))
    return false;
  const double k = 1.0 / det;
  const double *s = f.s, *c = f.c;
  auto a = [&](int r, int col) { return double(m.m[r][col]); };
  // The transposed cofactors, not yet divided by the determinant. The full table is finished
  // before inverse is written, so m and inverse may be the same object.
  const double b[4][4] = {
      {a(1, 1) * c[5] - a(1, 2) * c[4] + a(1, 3) * c[3], -a(0, 1) * c[5] + a(0, 2) * c[4] - a(0, 3) * c[3],
       a(3, 1) * s[5] - a(3, 2) * s[4] + a(3, 3) * s[3], -a(2, 1) * s[5] + a(2, 2) * s[4] - a(2, 3) * s[3]},
      {-a(1, 0) * c[5] + a(1, 2) * c[2] - a(1, 3) * c[1], a(0, 0) * c[5] - a(0, 2) * c[2] + a(0, 3) * c[1],
       -a(3, 0) * s[5] + a(3, 2) * s[2] - a(3, 3) * s[1], a(2, 0) * s[5] - a(2, 2) * s[2] + a(2, 3) * s[1]},
      {a(1, 0) * c[4] - a(1, 1) * c[2] + a(1, 3) * c[0], -a(0, 0) * c[4] + a(0, 1) * c[2] - a(0, 3) * c[0],
       a(3, 0) * s[4] - a(3, 1) * s[2] + a(3, 3) * s[0], -a(2, 0) * s[4] + a(2, 1) * s[2] - a(2, 3) * s[0]},
      {-a(1, 0) * c[3] + a(1, 1) * c[1] - a(1, 2) * c[0], a(0, 0) * c[3] - a(0, 1) * c[1] + a(0, 2) * c[0],
       -a(3, 0) * s[3] + a(3, 1) * s[1] - a(3, 2) * s[0], a(2, 0) * s[3] - a(2, 1) * s[1] + a(2, 2) * s[0]},
  };
  using Elem = decltype(+inverse.m[0][0]);
  // The unary plus in Elem's decltype drops the reference, leaving plain float or double. Scaling
  // happens in double, before the narrowing.
  for (int r = 0; r < 4; r++)
    for (int col = 0; col < 4; col++)
      inverse.m[r][col] = Elem(b[r][col] * k);
  detOut = T(det);
  return true;
}
} // namespace

double matrix44_det(const TMatrix44 &m)
{
  return det_of(minors(m));
}

bool matrix44_is_invertible(const TMatrix44 &m)
{
  // A NaN determinant fails the comparison, so such a matrix counts as not invertible.
  return fabs(matrix44_det(m)) > MATRIX44_DET_FLOOR;
}

bool matrix44_inverse(const TMatrix44 &m, TMatrix44 &inverse, float &det)
{
  return inverse_of(m, inverse, det);
}

bool dmatrix44_inverse(const DMatrix44 &m, DMatrix44 &inverse, double &det)
{
  return inverse_of(m, inverse, det);
}

void matrix44_inverse_or_identity(TMatrix44 &out, const TMatrix44 &m)
{
  float det;
  if (!matrix44_inverse(m, out, det))
    out = TMATRIX44_IDENT;
}

// For a row vector this gives p - 2 (n . p + d) n: the 3x3 part holds I - 2 n n^T and row 3 holds
// the shift -2 d n. For the plane y = 1, n = (0, 1, 0) and d = -1, so y maps to -y + 2 and 3 goes
// to -1.
void matrix44_reflection(TMatrix44 &out, const Plane3 &plane)
{
  const float n[3] = {plane.n.x, plane.n.y, plane.n.z};
  for (int r = 0; r < 3; r++)
  {
    for (int c = 0; c < 3; c++)
      out.m[r][c] = (r == c ? 1.0f : 0.0f) - 2 * n[r] * n[c];
    out.m[r][3] = 0;
  }
  for (int c = 0; c < 3; c++)
    out.m[3][c] = -2 * plane.d * n[c];
  out.m[3][3] = 1;
}
