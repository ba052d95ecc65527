/*
 * Table-driven tests that pin down the edge behaviour of the angle and arc comparisons: wrapping,
 * exclusive ends, opposite angles and near-equal arcs. The degree forms get a few spot checks
 * beside each table.
 */
#include "prog/engine/math/angleArcs.h"

#include <gtest/gtest.h>

namespace
{
constexpr float PI = 3.1415927f;
}

TEST(AngleArcs, AngleGeWrapsIntoHalfTurn)
{
  // The pair 0 and 3.1416 just exceeds pi and wraps to about -3.1415855; it passes only because
  // that is within 1e-5 of a half turn.
  struct Case
  {
    float a, b;
    bool expected;
  } cases[] = {
      {0, PI, true},   {0, -PI, true},   {0.1f, 0, false},      {3, -3, true},           {-3, 3, false},     {0, 0, true},
      {1, 1.5f, true}, {1.5f, 1, false}, {0, PI - 0.01f, true}, {0, -PI + 0.01f, false}, {0, 3.1416f, true}, {PI, -PI, true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(angle_ge_rad(c.a, c.b), c.expected) << c.a << " " << c.b;
  EXPECT_TRUE(angle_ge_deg(0, 180));
  EXPECT_TRUE(angle_ge_deg(170, -170));
  EXPECT_FALSE(angle_ge_deg(10, 0));
}

TEST(AngleArcs, InArcBoundsAreExclusiveAndArcsWrap)
{
  struct Case
  {
    Point2 arc;
    float x;
    bool expected;
  } cases[] = {
      {{1, 2}, 1, false},    {{1, 2}, 2, false},     {{1, 2}, 1.5f, true}, {{1, 2}, 2.5f, false},
      {{3, -3}, 3.1f, true}, {{3, -3}, -3.1f, true}, {{3, -3}, 0, false},  {{1, 1}, 0, true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(angle_in_arc_rad(c.arc, c.x), c.expected) << c.arc.x << " " << c.arc.y << " " << c.x;
  EXPECT_TRUE(angle_in_arc_deg({170, -170}, 180));
  EXPECT_FALSE(angle_in_arc_deg({10, 20}, 20));
}

TEST(AngleArcs, OverlapNeedsAnEndStrictlyInside)
{
  // In the 0.000001 case an end does lie strictly inside the other arc, so only the near-equality
  // check makes it false. In the 0.5 to 0.6 case just the inner arc's ends are inside the other.
  struct Case
  {
    Point2 a, b;
    bool expected;
  } cases[] = {
      {{0, 1}, {0, 1}, false},      {{0, 1}, {0.5f, 2}, true},      {{0, 1}, {1, 2}, false}, {{0, 1}, {0.000001f, 1}, false},
      {{0.5f, 0.6f}, {0, 1}, true}, {{3, -3}, {3.1f, 3.12f}, true}, {{0, 1}, {2, 3}, false},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(arcs_overlap_rad(c.a, c.b), c.expected) << c.a.x << " " << c.a.y << " / " << c.b.x << " " << c.b.y;
    // Swapping the arguments must not change the answer.
    EXPECT_EQ(arcs_overlap_rad(c.b, c.a), c.expected);
  }
  EXPECT_TRUE(arcs_overlap_deg({0, 60}, {30, 90}));
  EXPECT_FALSE(arcs_overlap_deg({0, 60}, {0, 60}));
}
