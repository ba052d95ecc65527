/*
 * Tests the direction and frame angle functions against reference formulas run in Python and
 * against small tables of hand-worked cases. The random tests store input rows and results side by
 * side, evaluate the rows with python_table, and compare index by index after asserting the row
 * count. The hand-worked cases cover what random input hardly reaches: vertical and zero vectors,
 * window edges, whole turns and vanished projections. Angles are compared without wrapping, so the
 * reference scripts must produce the same range as the code.
 */
#include "prog/engine/math/frameAngles.h"

#include <math.h>

#include <gtest/gtest.h>

#include "prog/engine/math/mathTestOracle.h"
#include "prog/engine/math/pointOps.h"

using mathtest::Row;

namespace
{
constexpr float PI = 3.1415927f;
constexpr float HALF_PI = 1.5707964f;
constexpr float DEG = 0.017453292f;

// Seventeen significant digits are enough to carry a double through text unchanged.
const char *const PY = "import math\nimport numpy as np\nfrom scipy.spatial.transform import Rotation as R\n"
                       "def out(*vals): print(' '.join('%.17g' % v for v in vals))\n";

void expect_point_near(const Point3 &p, const Row &e, double tol, size_t i)
{
  EXPECT_NEAR(p.x, e[0], tol) << i;
  EXPECT_NEAR(p.y, e[1], tol) << i;
  EXPECT_NEAR(p.z, e[2], tol) << i;
}

// Builds the matrix of a right-handed turn by a about world X (1), Y (2) or, for other numbers, Z.
// Each inner brace is the image of one axis: about Y by pi/2, c = 0 and s = 1, so X goes to (0, 0,
// -1).
TMatrix rotation_about(int axis, float a)
{
  const float c = cosf(a), s = sinf(a);
  switch (axis)
  {
  case 1: return {{{1, 0, 0}, {0, c, s}, {0, -s, c}, {0, 0, 0}}};
  case 2: return {{{c, 0, -s}, {0, 1, 0}, {s, 0, c}, {0, 0, 0}}};
  default: return {{{c, s, 0}, {-s, c, 0}, {0, 0, 1}, {0, 0, 0}}};
  }
}
} // namespace

TEST(FrameAngles, YawPitchRoundTripMatchesAtan2)
{
  mathtest::Lcg rnd(11);
  std::vector<Row> in;
  std::vector<Point2> got;
  for (int i = 0; i < 400; i++)
  {
    // Directions are left at random lengths, since dir_to_yaw_pitch has to normalise them itself.
    const Point3 d = {float(rnd.uniform(-4, 4)), float(rnd.uniform(-4, 4)), float(rnd.uniform(-4, 4))};
    in.push_back({d.x, d.y, d.z});
    got.push_back(dir_to_yaw_pitch(d));
  }
  // Yaw runs over (-pi/2, 3pi/2): atan(x/z), moved by pi behind the z = 0 plane.
  const auto expected = mathtest::python_table(std::string(PY) + "for x, y, z in rows:\n"
                                                                 "  yaw = math.atan2(x, z)\n"
                                                                 "  if yaw < -math.pi / 2: yaw += 2 * math.pi\n"
                                                                 "  out(yaw, math.atan2(y, math.hypot(x, z)))\n",
                                               in);
  ASSERT_EQ(expected.size(), in.size());
  for (size_t i = 0; i < in.size(); i++)
  {
    EXPECT_NEAR(got[i].x, expected[i][0], 3e-6) << i;
    EXPECT_NEAR(got[i].y, expected[i][1], 3e-6) << i;
    // The angles do not carry the length, so the way back is compared with the normalised input.
    // This also confirms that yaw values above pi describe the right direction.
    const Point3 back = yaw_pitch_to_dir(got[i]);
    const Point3 n = normalize({float(in[i][0]), float(in[i][1]), float(in[i][2])});
    expect_point_near(back, {n.x, n.y, n.z}, 3e-6, i);
  }
}

TEST(FrameAngles, YawPitchOfVerticalAndAxisDirections)
{
  // (1e-5, 1, 0) has a squared horizontal part of only 1e-10 and must count as vertical, giving
  // yaw 0 and not the pi/2 its x would suggest. (0, 0, -1) checks the shift by pi for negative z.
  struct Case
  {
    Point3 d;
    Point2 expected;
  } cases[] = {
      {{0, 3, 0}, {0, HALF_PI}}, {{0, -1, 0}, {0, -HALF_PI}}, {{0, 0, 0}, {0, 0}},   {{1e-5f, 1, 0}, {0, HALF_PI}},
      {{2, 0, 0}, {HALF_PI, 0}}, {{-2, 0, 0}, {-HALF_PI, 0}}, {{0, 0, -1}, {PI, 0}}, {{0, 0, 1}, {0, 0}},
  };
  for (const Case &c : cases)
  {
    const Point2 r = dir_to_yaw_pitch(c.d);
    EXPECT_NEAR(r.x, c.expected.x, 1e-6) << c.d.x << " " << c.d.y << " " << c.d.z;
    EXPECT_NEAR(r.y, c.expected.y, 1e-6) << c.d.x << " " << c.d.y << " " << c.d.z;
  }
}

TEST(FrameAngles, FrameAnglesMatchSignedAngleDefinition)
{
  mathtest::Lcg rnd(12);
  std::vector<Row> in;
  std::vector<Point2> got;
  for (int i = 0; i < 300; i++)
  {
    const Point3 up = normalize({float(rnd.uniform(-1, 1)), float(rnd.uniform(-1, 1)), float(rnd.uniform(-1, 1))});
    // Crossing with up makes forward perpendicular to it, as a frame requires; the second vector
    // only picks a random heading around up.
    const Point3 fwd = normalize(cross(up, {float(rnd.uniform(-1, 1)), float(rnd.uniform(-1, 1)), float(rnd.uniform(-1, 1))}));
    const Point3 v = normalize({float(rnd.uniform(-1, 1)), float(rnd.uniform(-1, 1)), float(rnd.uniform(-1, 1))});
    in.push_back({v.x, v.y, v.z, up.x, up.y, up.z, fwd.x, fwd.y, fwd.z});
    got.push_back(dir_to_frame_angles(v, up, fwd));
  }
  // The reference projects v off up and takes the signed angle from the projection to forward,
  // positive when their cross product points along up.
  const auto expected =
      mathtest::python_table(std::string(PY) + "for r in rows:\n"
                                               "  v, up, f = np.array(r[:3]), np.array(r[3:6]), np.array(r[6:])\n"
                                               "  c = v.dot(up); h = v - c * up; h /= np.linalg.norm(h)\n"
                                               "  hf = np.cross(h, f)\n"
                                               "  out(math.atan2(up.dot(hf), h.dot(f)), math.asin(c))\n",
                             in);
  ASSERT_EQ(expected.size(), in.size());
  for (size_t i = 0; i < in.size(); i++)
  {
    EXPECT_NEAR(got[i].x, expected[i][0], 2e-5) << i;
    EXPECT_NEAR(got[i].y, expected[i][1], 2e-5) << i;
  }

  const Point3 up = {0, 1, 0}, fwd = {0, 0, 1};
  const Point2 straightUp = dir_to_frame_angles({0, 1, 0}, up, fwd);
  EXPECT_EQ(straightUp.x, 0.0f);
  EXPECT_FLOAT_EQ(straightUp.y, HALF_PI);
  // +X is a quarter turn from forward, and X cross Z is -Y, opposite to up, so the yaw is
  // negative.
  const Point2 right = dir_to_frame_angles({1, 0, 0}, up, fwd);
  EXPECT_NEAR(right.x, -HALF_PI, 1e-6);
  EXPECT_NEAR(right.y, 0, 1e-7);
}

TEST(FrameAngles, LimitFrameAnglesClampsToNearestWindowEdge)
{
  const Point3 up = {0, 1, 0}, fwd = {0, 0, 1};
  // The limits are (high side, low side) in degrees. Negative limits must act like positive ones,
  // and with the cap a current yaw of 3.0 is 1.43 from +pi/2 but 1.71 from -pi/2 the short way
  // round, so it goes to +pi/2.
  struct Case
  {
    Point2 current, yawLimits, pitchLimits, expected;
  } cases[] = {
      // Window yaw [-20, +10] degrees, pitch [-5, +30] degrees around the forward direction.
      {{0.1f, 0.2f}, {10, 20}, {30, 5}, {0.1f, 0.2f}},
      {{0.5f, 0.2f}, {10, 20}, {30, 5}, {10 * DEG, 0.2f}},
      {{-0.5f, -0.5f}, {10, 20}, {30, 5}, {-20 * DEG, -5 * DEG}},
      {{0.1f, 1.0f}, {-10, -20}, {-30, -5}, {0.1f, 30 * DEG}},
      // Limits are capped at 90 degrees.
      {{3.0f, 0}, {200, 200}, {0, 0}, {HALF_PI, 0}},
      // Whole turns do not count: 2pi + 0.05 is inside the window.
      {{6.3331855f, 0}, {10, 10}, {0, 0}, {6.3331855f, 0}},
  };
  for (const Case &c : cases)
  {
    // The direction passed is forward itself, so its frame angles are (0, 0) and the windows equal
    // the limits.
    const Point2 r = limit_frame_angles(c.current, fwd, up, fwd, c.yawLimits, c.pitchLimits);
    EXPECT_NEAR(r.x, c.expected.x, 2e-6) << c.current.x << " " << c.current.y;
    EXPECT_NEAR(r.y, c.expected.y, 2e-6) << c.current.x << " " << c.current.y;
  }
}

TEST(FrameAngles, RotateByTwoAnglesMatchesScipy)
{
  mathtest::Lcg rnd(13);
  std::vector<Row> in;
  std::vector<Point3> got;
  for (int i = 0; i < 300; i++)
  {
    // The axis is normalised because rotate_by_two_angles uses it as given, while v keeps a random
    // length that both turns must preserve.
    const Point3 axis = normalize({float(rnd.uniform(-1, 1)), float(rnd.uniform(-1, 1)), float(rnd.uniform(-1, 1))});
    const Point3 v = {float(rnd.uniform(-2, 2)), float(rnd.uniform(-2, 2)), float(rnd.uniform(-2, 2))};
    const Point2 a = {float(rnd.uniform(-3, 3)), float(rnd.uniform(-3, 3))};
    in.push_back({a.x, a.y, axis.x, axis.y, axis.z, v.x, v.y, v.z});
    got.push_back(rotate_by_two_angles(a, axis, v));
  }
  // The second axis is built from the already turned vector v1, not from v; using v would give a
  // different rotation whenever the first angle is not 0.
  const auto expected =
      mathtest::python_table(std::string(PY) + "for r in rows:\n"
                                               "  a1, a2, axis, v = r[0], r[1], np.array(r[2:5]), np.array(r[5:])\n"
                                               "  v1 = R.from_rotvec(axis * a1).apply(v)\n"
                                               "  ax2 = np.cross(v1, axis); ax2 /= np.linalg.norm(ax2)\n"
                                               "  out(*R.from_rotvec(ax2 * a2).apply(v1))\n",
                             in);
  ASSERT_EQ(expected.size(), in.size());
  for (size_t i = 0; i < in.size(); i++)
    expect_point_near(got[i], expected[i], 2e-5, i);

  // X turned a quarter about Y goes to -Z, then a quarter toward the axis: +Y.
  expect_point_near(rotate_by_two_angles({HALF_PI, HALF_PI}, {0, 1, 0}, {1, 0, 0}), {0, 1, 0}, 1e-6, 0);
  // A vector along the axis has no second axis: (0, 0, 1) is used.
  expect_point_near(rotate_by_two_angles({1.0f, HALF_PI}, {0, 1, 0}, {0, 2, 0}), {-2, 0, 0}, 1e-6, 1);
}

TEST(FrameAngles, VectorAngleIsUnsignedAndScaleFree)
{
  // The zero vector has no angle and must give 0, as atan2(0, 0) does. The opposite pair must
  // reach pi, and the differing lengths in the other cases must not matter.
  struct Case
  {
    Point3 a, b;
    float expected;
  } cases[] = {
      {{1, 0, 0}, {0, 5, 0}, HALF_PI}, {{2, 0, 0}, {-1, 0, 0}, PI},    {{1, 1, 0}, {3, 3, 0}, 0},
      {{0, 0, 0}, {1, 0, 0}, 0},       {{1, 0, 0}, {1, 1, 0}, PI / 4},
  };
  for (const Case &c : cases)
    EXPECT_NEAR(vector_angle(c.a, c.b), c.expected, 1e-6);
}

TEST(FrameAngles, MatrixAxisTurnAngle)
{
  for (int axis = 1; axis <= 3; axis++)
    for (float a : {0.0f, 0.3f, -1.2f, 2.9f, -3.0f})
    {
      // The turn is measured unsigned, so -1.2 and 1.2 must both read 1.2; the expected value is
      // therefore fabsf(a).
      TMatrix m = rotation_about(axis, a);
      for (auto &col : m.m)
        for (float &v : col)
          v *= 4; // scale does not matter
      EXPECT_NEAR(matrix_axis_turn_angle(m, axis), fabsf(a), 2e-6) << axis << " " << a;
    }

  // About Y with the X axis straight up: the projection of X vanishes and Z is used.
  const TMatrix upright = {{{0, 1, 0}, {-0.6f, 0, 0.8f}, {0.8f, 0, 0.6f}, {0, 0, 0}}};
  // The Z column (0.8, 0, 0.6) already lies in the horizontal plane and its dot product with world
  // Z is 0.6, so the angle is acos(0.6) = 0.927.
  EXPECT_NEAR(matrix_axis_turn_angle(upright, 2), acosf(0.6f), 1e-6);
  // The matrix is really turned by 1 radian, so a 0 here can only come from the axis number being
  // out of range.
  EXPECT_EQ(matrix_axis_turn_angle(rotation_about(2, 1.0f), 0), 0.0f);
  EXPECT_EQ(matrix_axis_turn_angle(rotation_about(2, 1.0f), 4), 0.0f);
}
