/*
 * Compares determinants and inverses of random matrices with numpy, then covers singular inputs
 * and reflections with hand-made cases. The random matrices come from a fixed seed and go to
 * Python as one table, whose result rows are matched back by index. The float and double inverses
 * are checked against the same expected row.
 */
#include "prog/engine/math/matrix44.h"

#include <math.h>
#include <string.h>

#include <gtest/gtest.h>

#include "prog/engine/math/mathConsts.h"
#include "prog/engine/math/mathTestOracle.h"

using mathtest::Row;

namespace
{
// Prints 17 numbers per matrix: the determinant, then the inverse row by row. numpy raises an
// error for an exactly singular matrix, so a tiny determinant prints zeros instead and the rows
// stay aligned. The 17 significant digits let a double survive the trip through text.
const char *const NUMPY = "import numpy as np\ndef out(*vals): print(' '.join('%.17g' % v for v in vals))\n"
                          "for r in rows:\n"
                          "  m = np.array(r).reshape(4, 4)\n"
                          "  d = np.linalg.det(m)\n"
                          "  out(d, *(np.linalg.inv(m).flatten() if abs(d) > 1e-12 else [0] * 16))\n";

// Row-major order, matching reshape(4, 4) and flatten() in the script.
template <typename M> Row flatten(const M &m)
{
  Row r;
  for (const auto &row : m.m)
    for (auto v : row)
      r.push_back(double(v));
  return r;
}

TMatrix44 diag(float a, float b, float c, float d)
{
  return {{{a, 0, 0, 0}, {0, b, 0, 0}, {0, 0, c, 0}, {0, 0, 0, d}}};
}
} // namespace

TEST(Matrix44, DeterminantAndInverseMatchNumpy)
{
  mathtest::Lcg rnd(21);
  std::vector<TMatrix44> ms;
  std::vector<Row> in;
  for (int i = 0; i < 300; i++)
  {
    TMatrix44 m;
    for (auto &row : m.m)
      for (float &v : row)
        v = float(rnd.uniform(-3, 3));
    ms.push_back(m);
    in.push_back(flatten(m));
  }
  const auto expected = mathtest::python_table(NUMPY, in);
  // Fatal, because the loop below indexes expected by the input's position.
  ASSERT_EQ(expected.size(), in.size());
  for (size_t i = 0; i < ms.size(); i++)
  {
    const Row &e = expected[i];
    // The tolerance is relative for determinants above 1 in size and absolute below that, so a
    // determinant near zero does not demand an impossible match.
    EXPECT_NEAR(matrix44_det(ms[i]), e[0], 1e-9 * fmax(1.0, fabs(e[0]))) << i;
    EXPECT_EQ(matrix44_is_invertible(ms[i]), fabs(e[0]) > 1e-15);

    TMatrix44 inv;
    float det;
    ASSERT_TRUE(matrix44_inverse(ms[i], inv, det)) << i;
    EXPECT_FLOAT_EQ(det, float(e[0]));
    // The inverse is as well conditioned as the matrix; scale the tolerance by it.
    const Row got = flatten(inv);
    // The largest element of the expected inverse. A nearly singular matrix has a large inverse,
    // and rounding errors grow with it, so a fixed tolerance would fail there.
    double norm = 0;
    for (int k = 0; k < 16; k++)
      norm = fmax(norm, fabs(e[1 + k]));
    for (int k = 0; k < 16; k++)
      EXPECT_NEAR(got[k], e[1 + k], 1e-6 * norm) << i << " element " << k;

    // Widening a float to double is exact, so the numpy row computed for the float matrix also
    // holds for this one.
    DMatrix44 dm, dinv;
    for (int r = 0; r < 4; r++)
      for (int c = 0; c < 4; c++)
        dm.m[r][c] = ms[i].m[r][c];
    double ddet;
    ASSERT_TRUE(dmatrix44_inverse(dm, dinv, ddet));
    EXPECT_NEAR(ddet, e[0], 1e-9 * fmax(1.0, fabs(e[0])));
    const Row dgot = flatten(dinv);
    for (int k = 0; k < 16; k++)
      EXPECT_NEAR(dgot[k], e[1 + k], 1e-9 * norm) << i << " element " << k;
  }
}

TEST(Matrix44, SingularMatricesLeaveOutputsUntouched)
{
  const float nan = FLOAT_QNAN;
  // The first case has determinant (1e-4)^4 = 1e-16, below the 1e-15 floor though not zero. In the
  // rank 3 case the second row is twice the first.
  struct Case
  {
    const char *name;
    TMatrix44 m;
  } cases[] = {
      {"det 1e-16", diag(1e-4f, 1e-4f, 1e-4f, 1e-4f)},
      {"zero", TMATRIX44_ZERO},
      {"rank 3", {{{1, 2, 3, 4}, {2, 4, 6, 8}, {0, 1, 0, 0}, {0, 0, 1, 0}}}},
      {"not a number", diag(nan, 1, 1, 1)},
  };
  for (const Case &c : cases)
  {
    EXPECT_FALSE(matrix44_is_invertible(c.m)) << c.name;
    TMatrix44 out;
    // A recognisable fill: a failed inverse that wrote even one element would differ from the
    // saved copy.
    memset(&out, 0x5A, sizeof(out));
    const TMatrix44 before = out;
    float det = 42;
    EXPECT_FALSE(matrix44_inverse(c.m, out, det)) << c.name;
    EXPECT_EQ(memcmp(&out, &before, sizeof(out)), 0) << c.name;
    EXPECT_EQ(det, 42.0f) << c.name;

    // out still holds the fill pattern here, so all sixteen elements must be replaced.
    matrix44_inverse_or_identity(out, c.m);
    EXPECT_EQ(memcmp(&out, &TMATRIX44_IDENT, sizeof(out)), 0) << c.name;

    DMatrix44 dm, dout;
    for (int r = 0; r < 4; r++)
      for (int col = 0; col < 4; col++)
        dm.m[r][col] = c.m.m[r][col];
    memset(&dout, 0x5A, sizeof(dout));
    const DMatrix44 dbefore = dout;
    double ddet = 42;
    EXPECT_FALSE(dmatrix44_inverse(dm, dout, ddet)) << c.name;
    EXPECT_EQ(memcmp(&dout, &dbefore, sizeof(dout)), 0) << c.name;
    EXPECT_EQ(ddet, 42.0);
  }

  // Just above the floor still inverts.
  TMatrix44 out;
  float det;
  // The determinant is (1e-3)^4 = 1e-12, a thousand times the floor, and each diagonal element
  // inverts to 1000.
  EXPECT_TRUE(matrix44_inverse(diag(1e-3f, 1e-3f, 1e-3f, 1e-3f), out, det));
  EXPECT_NEAR(out.m[2][2], 1000.0f, 1e-2);
}

TEST(Matrix44, ReflectionMirrorsPointsInThePlane)
{
  TMatrix44 m;
  matrix44_reflection(m, {{0, 1, 0}, 0});
  const TMatrix44 flipY = diag(1, -1, 1, 1);
  // Compared by value, not by bytes: -2 * d with d = 0 makes -0 in row 3, which equals 0 here.
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++)
      EXPECT_EQ(m.m[r][c], flipY.m[r][c]) << r << " " << c;

  // Plane x/sqrt2 + y/sqrt2 - 3 = 0: a point maps to p - 2 (n.p + d) n.
  const float k = 0.70710677f;
  const Plane3 plane = {{k, k, 0}, -3};
  matrix44_reflection(m, plane);
  const float p[4] = {1, 2, 5, 1};
  float q[4] = {};
  // Row vector times matrix; p[3] = 1 brings in the translation of row 3.
  for (int c = 0; c < 4; c++)
    for (int r = 0; r < 4; r++)
      q[c] += p[r] * m.m[r][c];
  // About 0.7071 * 3 - 3 = -0.8787, so q should be near (2.2426, 3.2426, 5).
  const float dist = k * p[0] + k * p[1] - 3;
  EXPECT_NEAR(q[0], p[0] - 2 * dist * k, 1e-5);
  EXPECT_NEAR(q[1], p[1] - 2 * dist * k, 1e-5);
  EXPECT_NEAR(q[2], 5, 1e-6);
  EXPECT_NEAR(q[3], 1, 1e-6);
}
