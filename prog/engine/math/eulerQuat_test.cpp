/*
 * Checks the rotation conversions against SciPy and against exact values worked by hand. The SciPy
 * tests fill a table of input rows from a seeded generator, hand it to python_table with a short
 * script, and compare the returned rows by index. Results therefore have to be stored in the same
 * order as the inputs, and the row count is asserted before the comparing loop indexes the table.
 * Quaternions are compared up to sign. Random Euler angle comparisons keep away from the poles,
 * which have a test of their own.
 */
#include "prog/engine/math/eulerQuat.h"

#include <math.h>

#include <gtest/gtest.h>

#include "prog/engine/math/mathTestOracle.h"
#include "prog/engine/math/pointOps.h"

using mathtest::Row;

namespace
{
// Kept in double so that expected values such as sin(PI / 4) carry no float rounding; calls cast
// it down where a function takes float.
constexpr double PI = M_PI;

// Imports and the rotation convention shared by the oracle scripts: heading about
// Y, then attitude about Z, then bank about X, intrinsic.
const char *const SCIPY = "import numpy as np\nfrom scipy.spatial.transform import Rotation as R\n"
                          "def out(*vals): print(' '.join('%.17g' % v for v in vals))\n";

// q and -q are the same rotation.
double quat_distance(const Quat &q, const Row &e, size_t at = 0)
{
  // The largest component difference is taken against e and against -e, and the smaller one
  // counts: (0, 0, 0, 1) against (0, 0, 0, -1) gives plus = 2, minus = 0, so distance 0. The row
  // must hold four values from index at onward.
  double plus = 0, minus = 0;
  const float c[4] = {q.x, q.y, q.z, q.w};
  for (int i = 0; i < 4; i++)
  {
    plus = fmax(plus, fabs(c[i] - e[at + i]));
    minus = fmax(minus, fabs(c[i] + e[at + i]));
  }
  return fmin(plus, minus);
}

// Rotates v by a unit quaternion without building a matrix: v + 2w(u x v) + 2u x (u x v), where t
// already holds the doubled first cross product. For a quarter heading turn u = (0, 0.7071, 0) and
// w = 0.7071; (1, 0, 0) gives t = (0, 0, -1.4142), and the terms add up to (0, 0, -1).
Point3 rotate(const Quat &q, const Point3 &v)
{
  const Point3 u = {q.x, q.y, q.z};
  const Point3 t = cross(u, v) * 2;
  return v + t * q.w + cross(u, t);
}

// Random unit quaternions away from the Euler poles (|2(xy + zw)| < 0.99).
std::vector<Quat> random_quats(int n, uint64_t seed)
{
  mathtest::Lcg rnd(seed);
  std::vector<Quat> qs;
  while (int(qs.size()) < n)
  {
    Quat q = {float(rnd.uniform(-1, 1)), float(rnd.uniform(-1, 1)), float(rnd.uniform(-1, 1)), float(rnd.uniform(-1, 1))};
    const float len = sqrtf(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // Only points inside the unit ball are kept, otherwise the corners of the cube would be
    // favoured. Very short ones are dropped because dividing by their length would magnify
    // rounding.
    if (len < 0.1f || len > 1)
      continue;
    q = {q.x / len, q.y / len, q.z / len, q.w / len};
    // 2(xy + zw) is the sine of the attitude, so this keeps it within about 82 degrees. Nearer the
    // poles heading and bank react too strongly to rounding for a fixed tolerance.
    if (fabsf(2 * (q.x * q.y + q.z * q.w)) < 0.99f)
      qs.push_back(q);
  }
  return qs;
}

// Reads only the first three values of e, so rows that carry a matrix after the angles can be
// passed whole. Differences are not wrapped by 2pi: both sides must use the same angle range.
void expect_angles_near(float h, float a, float b, const Row &e, double tol, const char *what, size_t i)
{
  EXPECT_NEAR(h, e[0], tol) << what << " case " << i;
  EXPECT_NEAR(a, e[1], tol) << what << " case " << i;
  EXPECT_NEAR(b, e[2], tol) << what << " case " << i;
}
} // namespace

TEST(EulerQuat, EulerToQuatMatchesScipy)
{
  // The range of -7 to 7 passes a full turn both ways, so angles outside [-pi, pi] are covered
  // too.
  mathtest::Lcg rnd(1);
  std::vector<Row> in;
  for (int i = 0; i < 400; i++)
    in.push_back({rnd.uniform(-7, 7), rnd.uniform(-7, 7), rnd.uniform(-7, 7)});
  in.push_back({0, 0, 0});
  in.push_back({PI / 2, 0, 0});
  const auto expected =
      mathtest::python_table(std::string(SCIPY) + "for h, a, b in rows: out(*R.from_euler('YZX', [h, a, b]).as_quat())\n", in);
  ASSERT_EQ(expected.size(), in.size());
  for (size_t i = 0; i < in.size(); i++)
  {
    // SciPy received the double values while the code under test gets them rounded to float, off
    // by up to 2.4e-7 near 7. The 2e-6 tolerance has to absorb that as well.
    const float h = float(in[i][0]), a = float(in[i][1]), b = float(in[i][2]);
    Quat q;
    euler_to_quat(q, h, a, b);
    EXPECT_LT(quat_distance(q, expected[i]), 2e-6) << i;
    Quat ha, ab, rx, ry, rz, e;
    // The reduced builders must equal the full one with the left-out angles at 0. Both sides start
    // from the same floats, so the tolerance can be far tighter than against SciPy.
    heading_attitude_to_quat(ha, h, a);
    euler_to_quat(e, h, a, 0);
    EXPECT_LT(quat_distance(ha, {e.x, e.y, e.z, e.w}), 1e-7);
    attitude_bank_to_quat(ab, a, b);
    euler_to_quat(e, 0, a, b);
    EXPECT_LT(quat_distance(ab, {e.x, e.y, e.z, e.w}), 1e-7);
    // Each single-axis builder gets the angle that turns about its axis: bank for X, heading for
    // Y, attitude for Z.
    quat_rotation_x(rx, b);
    quat_rotation_y(ry, h);
    quat_rotation_z(rz, a);
    euler_to_quat(e, 0, 0, b);
    EXPECT_LT(quat_distance(rx, {e.x, e.y, e.z, e.w}), 1e-7);
    euler_to_quat(e, h, 0, 0);
    EXPECT_LT(quat_distance(ry, {e.x, e.y, e.z, e.w}), 1e-7);
    euler_to_quat(e, 0, a, 0);
    EXPECT_LT(quat_distance(rz, {e.x, e.y, e.z, e.w}), 1e-7);
  }
}

TEST(EulerQuat, EulerToQuatKnownValuesAndHandedness)
{
  Quat q;
  // Zero angles must give the exact identity, hence EXPECT_EQ and no tolerance.
  euler_to_quat(q, 0, 0, 0);
  EXPECT_EQ(q.x, 0.0f);
  EXPECT_EQ(q.y, 0.0f);
  EXPECT_EQ(q.z, 0.0f);
  EXPECT_EQ(q.w, 1.0f);
  euler_to_quat(q, float(PI / 2), 0, 0);
  EXPECT_LT(quat_distance(q, {0, sin(PI / 4), 0, cos(PI / 4)}), 1e-7);

  // Each case turns one axis by a quarter and names where it must land. The wrong handedness would
  // flip the result, for example sending +X to +Z under heading, which a check of rotation size
  // alone would miss.
  struct Case
  {
    float h, a, b;
    Point3 from, to;
  } cases[] = {
      {float(PI / 2), 0, 0, {1, 0, 0}, {0, 0, -1}},
      {0, float(PI / 2), 0, {1, 0, 0}, {0, 1, 0}},
      {0, 0, float(PI / 2), {0, 1, 0}, {0, 0, 1}},
  };
  for (const Case &c : cases)
  {
    euler_to_quat(q, c.h, c.a, c.b);
    const Point3 r = rotate(q, c.from);
    EXPECT_NEAR(r.x, c.to.x, 1e-6);
    EXPECT_NEAR(r.y, c.to.y, 1e-6);
    EXPECT_NEAR(r.z, c.to.z, 1e-6);
  }
}

// One table gives the oracle's Euler angles and matrix for each quaternion; the
// exact and fast quaternion forms and the (scaled) matrix form must all agree.
TEST(EulerQuat, QuatAndMatrixToEulerMatchScipy)
{
  const std::vector<Quat> qs = random_quats(400, 2);
  std::vector<Row> in;
  for (const Quat &q : qs)
    in.push_back({q.x, q.y, q.z, q.w});
  // A returned row has twelve values: heading, attitude, bank, then the matrix. It is transposed
  // before flattening so that it comes out column by column, with column c, component r at index 3
  // + c * 3 + r.
  const auto expected = mathtest::python_table(std::string(SCIPY) + "for q in rows:\n"
                                                                    "  r = R.from_quat(q)\n"
                                                                    "  out(*r.as_euler('YZX'), *r.as_matrix().T.flatten())\n",
                                               in);
  ASSERT_EQ(expected.size(), in.size());
  for (size_t i = 0; i < qs.size(); i++)
  {
    const Row &e = expected[i];
    float h, a, b;
    quat_to_euler(qs[i], h, a, b);
    expect_angles_near(h, a, b, e, 2e-5, "quat_to_euler", i);
    quat_to_euler_fast(qs[i], h, a, b);
    expect_angles_near(h, a, b, e, 3e-5, "quat_to_euler_fast", i);

    // Columns of the oracle's matrix are the images of +X, +Y, +Z; scale them unevenly.
    TMatrix m = {};
    // The factors differ per column, so an implementation that skipped normalising, or used one
    // common scale, would give wrong angles. They are positive, which keeps the frame
    // right-handed.
    const float scale[3] = {3, 0.5f, 7};
    for (int c = 0; c < 3; c++)
      for (int r = 0; r < 3; r++)
        m.m[c][r] = float(e[3 + c * 3 + r]) * scale[c];
    // This column is not one of the three axes; a non-zero value here must leave the angles
    // unchanged.
    m.m[3][0] = 5;
    matrix_to_euler(m, h, a, b);
    expect_angles_near(h, a, b, e, 3e-5, "matrix_to_euler", i);
  }
}

TEST(EulerQuat, PolesUseTheSingleAngleFormula)
{
  for (float h : {0.0f, 0.7f, -2.5f})
    for (float sign : {1.0f, -1.0f})
    {
      Quat q;
      euler_to_quat(q, h, sign * float(PI / 2), 0);
      float oh, oa, ob;
      quat_to_euler(q, oh, oa, ob);
      // With bank 0, q.x = sin(h/2)sin(a/2) and q.w = cos(h/2)cos(a/2). At a = +-pi/2 the attitude
      // factors have equal size, so x/w is +-tan(h/2) and the formula returns h itself, such as
      // 0.7.
      EXPECT_FLOAT_EQ(oh, sign * 2 * atan2f(q.x, q.w));
      EXPECT_FLOAT_EQ(oa, sign * 1.5707964f);
      EXPECT_EQ(ob, 0.0f);
      quat_to_euler_fast(q, oh, oa, ob);
      EXPECT_NEAR(oh, sign * 2 * atan2f(q.x, q.w), 1e-6);
      EXPECT_FLOAT_EQ(oa, sign * 1.5707964f);
      EXPECT_EQ(ob, 0.0f);
    }

  // A matrix whose X axis is straight up: attitude pi/2 and the heading from the Z axis.
  const TMatrix up = {{{0, 2, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, 0}}};
  float h, a, b;
  matrix_to_euler(up, h, a, b);
  EXPECT_FLOAT_EQ(a, 1.5707964f);
  EXPECT_EQ(h, 0.0f);
  EXPECT_EQ(b, 0.0f);
  const TMatrix down = {{{0, -1, 0}, {1, 0, 0}, {1, 0, 0}, {0, 0, 0}}};
  matrix_to_euler(down, h, a, b);
  EXPECT_FLOAT_EQ(a, -1.5707964f);
  EXPECT_FLOAT_EQ(h, -1.5707964f);

  // Degenerate input stays defined: a zero matrix and a zero quaternion give zeros.
  matrix_to_euler(TMatrix{}, h, a, b);
  // Exact comparison also rules out NaN, which equals nothing, so a division by the zero axis
  // length would show up here.
  EXPECT_EQ(h, 0.0f);
  EXPECT_EQ(a, 0.0f);
  EXPECT_EQ(b, 0.0f);
  quat_to_euler(Quat{0, 0, 0, 0}, h, a, b);
  EXPECT_EQ(h, 0.0f);
  EXPECT_EQ(a, 0.0f);
  EXPECT_EQ(b, 0.0f);
}

TEST(EulerQuat, DirToQuatTakesXToTheDirection)
{
  mathtest::Lcg rnd(3);
  // The fixed directions cover both verticals, lengths other than 1, and -X, where a shortest-arc
  // rotation from +X has no unique axis.
  std::vector<Point3> dirs = {{0, 1, 0}, {0, -2, 0}, {0, 0, 5}, {-1, 0, 0}, {1, 1, 1}};
  for (int i = 0; i < 300; i++)
    dirs.push_back({float(rnd.uniform(-5, 5)), float(rnd.uniform(-5, 5)), float(rnd.uniform(-5, 5))});
  std::vector<Row> in;
  for (const Point3 &d : dirs)
  {
    const Quat q = dir_to_quat(d);
    in.push_back({q.x, q.y, q.z, q.w});
  }
  // Only the image of +X is compared, so a wrong roll about the direction would pass this loop;
  // the straight-up check at the end of the test pins the roll for one case.
  const auto images = mathtest::python_table(std::string(SCIPY) + "for q in rows: out(*R.from_quat(q).apply([1, 0, 0]))\n", in);
  ASSERT_EQ(images.size(), dirs.size());
  for (size_t i = 0; i < dirs.size(); i++)
  {
    const Point3 d = normalize(dirs[i]);
    EXPECT_NEAR(images[i][0], d.x, 2e-6) << i;
    EXPECT_NEAR(images[i][1], d.y, 2e-6) << i;
    EXPECT_NEAR(images[i][2], d.z, 2e-6) << i;
  }

  const Quat zero = dir_to_quat({0, 0, 0});
  EXPECT_LT(quat_distance(zero, {0, 0, 0, 1}), 1e-7);
  Quat pitchUp;
  euler_to_quat(pitchUp, 0, float(PI / 2), 0);
  EXPECT_LT(quat_distance(dir_to_quat({0, 1, 0}), {pitchUp.x, pitchUp.y, pitchUp.z, pitchUp.w}), 1e-7);
}

TEST(EulerQuat, AxisAngleConversionsMatchScipy)
{
  mathtest::Lcg rnd(4);
  std::vector<Row> in;
  std::vector<Quat> made, back;
  for (int i = 0; i < 300; i++)
  {
    const Point3 axis = {float(rnd.uniform(-3, 3)), float(rnd.uniform(-3, 3)), float(rnd.uniform(-3, 3))};
    const float angle = float(rnd.uniform(-6, 6));
    // The function gets the raw axis and the rotation vector gets the normalised one, so agreement
    // proves that the axis length is ignored.
    const Point3 n = normalize(axis);
    in.push_back({n.x * angle, n.y * angle, n.z * angle});
    made.push_back(axis_angle_to_quat(axis, angle));
  }
  const auto expected = mathtest::python_table(std::string(SCIPY) + "for v in rows: out(*R.from_rotvec(v).as_quat())\n", in);
  ASSERT_EQ(expected.size(), in.size());
  for (size_t i = 0; i < in.size(); i++)
    EXPECT_LT(quat_distance(made[i], expected[i]), 2e-6) << i;

  // Back again, for unnormalised quaternions too: the rotation between the input
  // and the rebuilt rotation vector must be none.
  std::vector<Row> pairs;
  for (size_t i = 0; i < made.size(); i++)
  {
    const Quat q = {made[i].x * 3, made[i].y * 3, made[i].z * 3, made[i].w * 3};
    Point3 axis;
    float angle;
    quat_to_axis_angle(q, axis, angle);
    EXPECT_GE(angle, 0.0f);
    EXPECT_LE(angle, 6.2831855f);
    // The row pairs the original unit quaternion, not the tripled one, with the rebuilt rotation
    // vector.
    pairs.push_back({made[i].x, made[i].y, made[i].z, made[i].w, axis.x * angle, axis.y * angle, axis.z * angle});
  }
  // Measuring the leftover rotation makes equivalent answers equal: (axis, angle) and (-axis, 2pi
  // - angle) both leave a magnitude of 0.
  const auto diff = mathtest::python_table(
      std::string(SCIPY) + "for r in rows: out((R.from_quat(r[:4]).inv() * R.from_rotvec(r[4:])).magnitude())\n", pairs);
  ASSERT_EQ(diff.size(), pairs.size());
  for (size_t i = 0; i < diff.size(); i++)
    EXPECT_LT(diff[i][0], 2e-3) << i; // near-identity rotations keep the (1, 0, 0) axis fallback

  Point3 axis;
  float angle;
  quat_to_axis_angle({0, 0, 0, 1}, axis, angle);
  EXPECT_EQ(angle, 0.0f);
  EXPECT_EQ(axis.x, 1.0f);
  EXPECT_EQ(axis.y, 0.0f);
  EXPECT_EQ(axis.z, 0.0f);
  // w = -1 is also no rotation, but the half angle is pi there, so a full turn is reported and not
  // 0.
  quat_to_axis_angle({0, 0, 0, -1}, axis, angle);
  EXPECT_FLOAT_EQ(angle, 6.2831855f);
  const Quat zeroAxis = axis_angle_to_quat({0, 0, 0}, 1.0f);
  EXPECT_EQ(zeroAxis.x, 0.0f);
  EXPECT_EQ(zeroAxis.y, 0.0f);
  EXPECT_EQ(zeroAxis.z, 0.0f);
}

TEST(EulerQuat, FrameToQuatMatchesScipy)
{
  mathtest::Lcg rnd(5);
  std::vector<Row> in;
  std::vector<Quat> got;
  for (int i = 0; i < 300; i++)
  {
    const Point3 x = normalize({float(rnd.uniform(-1, 1)), float(rnd.uniform(-1, 1)), float(rnd.uniform(-1, 1))});
    const Point3 up = {float(rnd.uniform(-2, 2)), float(rnd.uniform(-2, 2)), float(rnd.uniform(-2, 2))};
    // When up is within about 3 degrees of x, little of it remains after its x part is removed,
    // and rounding would dominate the Y axis. Skipping before either push keeps in and got
    // aligned.
    if (length(cross(x, normalize(up))) < 0.05f)
      continue;
    in.push_back({x.x, x.y, x.z, up.x, up.y, up.z});
    got.push_back(frame_to_quat(x, up));
  }
  in.push_back({1, 0, 0, 0, 1, 0});
  got.push_back(frame_to_quat({1, 0, 0}, {0, 1, 0}));
  // A half turn about Y: the frame is (-1, 0, 0), (0, 1, 0), (0, 0, -1), its trace is -1 and the
  // quaternion (0, 1, 0, 0). With w = 0, a conversion that divides by w would fail.
  in.push_back({-1, 0, 0, 0, 1, 0});
  got.push_back(frame_to_quat({-1, 0, 0}, {0, 1, 0}));
  // The script removes from up its part along x, normalises the rest as Y, and takes Z = x cross y
  // for a right-handed frame.
  const auto expected =
      mathtest::python_table(std::string(SCIPY) + "for r in rows:\n"
                                                  "  x = np.array(r[:3]); up = np.array(r[3:])\n"
                                                  "  y = up - x * x.dot(up); y /= np.linalg.norm(y)\n"
                                                  "  z = np.cross(x, y)\n"
                                                  "  out(*R.from_matrix(np.column_stack([x, y, z])).as_quat())\n",
                             in);
  ASSERT_EQ(expected.size(), in.size());
  // Components come from square roots of sums of frame terms: a component near 0
  // turns the terms' float rounding (a few 1e-7) into up to 1/2 sqrt(1e-6) of error.
  for (size_t i = 0; i < in.size(); i++)
    EXPECT_LT(quat_distance(got[i], expected[i]), 5e-4) << i;
}
