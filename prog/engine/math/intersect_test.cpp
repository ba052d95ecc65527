/*
 * Checks the intersection tests against results found by other means. Triangle-sphere distances
 * for random triangles are compared with a Python computation, using radii slightly above and
 * below the true distance. The swept-sphere and projected-box tests run tables of named cases with
 * hand-placed geometry, and the name is printed on failure. Degenerate triangles, empty boxes, a
 * NaN radius and a sweep without movement get cases of their own.
 */
#include "prog/engine/math/intersect.h"

#include <math.h>

#include <gtest/gtest.h>

#include "prog/engine/math/mathConsts.h"
#include "prog/engine/math/mathTestOracle.h"
#include "prog/engine/math/pointOps.h"

using mathtest::Row;

namespace
{
// Squared point-triangle distance by another route: the plane projection when it
// falls inside, else the nearest of the three edges.
const char *const TRI_DIST =
    "import numpy as np\n"
    "def seg(p, a, b):\n"
    "  d = b - a; t = np.clip((p - a).dot(d) / d.dot(d), 0, 1)\n"
    "  return np.sum((a + t * d - p) ** 2)\n"
    "for r in rows:\n"
    "  p, q, s, c = (np.array(r[i:i + 3]) for i in range(0, 12, 3))\n"
    "  n = np.cross(q - p, s - p); n /= np.linalg.norm(n)\n"
    "  h = c - n * n.dot(c - p)\n"
    "  inside = all(np.cross(b - a, h - a).dot(n) >= 0 for a, b in ((p, q), (q, s), (s, p)))\n"
    "  print('%.17g' % (n.dot(c - p) ** 2 if inside else min(seg(c, p, q), seg(c, q, s), seg(c, s, p))))\n";

// Fills in the squared radius as well, because the triangle tests compare against r2 and do not
// read r.
Sphere3 sphere(Point3 c, float r)
{
  return {c, r, r * r};
}
} // namespace

TEST(Intersect, TriangleSphereDistanceMatchesIndependentComputation)
{
  mathtest::Lcg rnd(31);
  std::vector<Row> in;
  std::vector<Triangle3> tris;
  std::vector<Point3> centres;
  for (int i = 0; i < 1000; i++)
  {
    Triangle3 t;
    for (Point3 &p : t.p)
      p = {float(rnd.uniform(-2, 2)), float(rnd.uniform(-2, 2)), float(rnd.uniform(-2, 2))};
    // The cross product's length is twice the area, so triangles under 0.05 are dropped: the
    // Python script divides by the normal's length and by edge lengths. The skip comes before the
    // pushes, which keeps tris, centres and in aligned by index.
    if (length(cross(t.p[1] - t.p[0], t.p[2] - t.p[0])) < 0.1f)
      continue;
    // Centres come from a wider range than the vertices, so the nearest point can be on the face,
    // an edge or a vertex.
    const Point3 c = {float(rnd.uniform(-4, 4)), float(rnd.uniform(-4, 4)), float(rnd.uniform(-4, 4))};
    tris.push_back(t);
    centres.push_back(c);
    // The script slices this row into four triples, so the order must stay the three vertices and
    // then the centre.
    in.push_back({t.p[0].x, t.p[0].y, t.p[0].z, t.p[1].x, t.p[1].y, t.p[1].z, t.p[2].x, t.p[2].y, t.p[2].z, c.x, c.y, c.z});
  }
  const auto dist = mathtest::python_table(TRI_DIST, in);
  ASSERT_EQ(dist.size(), in.size());
  for (size_t i = 0; i < tris.size(); i++)
  {
    // The script prints the squared distance. For a distance of 2 the radii below become 2.0021,
    // which must hit, and 1.9979, which must miss.
    const double d2 = dist[i][0];
    // Radii just inside and just outside the true distance.
    const float inside = float(sqrt(d2) * 1.001 + 1e-4), outside = float(sqrt(d2) * 0.999 - 1e-4);
    EXPECT_TRUE(triangle_sphere_intersect(tris[i], sphere(centres[i], inside))) << i << " d2 " << d2;
    // For a centre almost on the triangle this radius drops to 0 or below, and squaring a negative
    // one would make it positive again.
    if (outside > 0)
    {
      EXPECT_FALSE(triangle_sphere_intersect(tris[i], sphere(centres[i], outside))) << i << " d2 " << d2;
    }
    EXPECT_EQ(triangle_sphere_intersect_pts(tris[i].p[0], tris[i].p[1], tris[i].p[2], sphere(centres[i], inside)), true);
  }
}

TEST(Intersect, TriangleSphereEdgeCases)
{
  const Triangle3 t = {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}};
  // A centre on the triangle passes for any positive radius.
  EXPECT_TRUE(triangle_sphere_intersect(t, sphere({0.2f, 0.2f, 0}, 1e-6f)));
  EXPECT_TRUE(triangle_sphere_intersect(t, sphere({0, 0, 0}, 1e-6f)));
  EXPECT_TRUE(triangle_sphere_intersect(t, sphere({0.5f, 0.5f, 0}, 1e-3f)));
  // Touching exactly is not intersecting.
  EXPECT_FALSE(triangle_sphere_intersect(t, sphere({0.2f, 0.2f, 1}, 1)));
  // The nearest point is (0, 0.5, 0), on an edge, at squared distance 4. The comparison with r2 is
  // strict, so radius 2 misses and 2.001 hits.
  EXPECT_FALSE(triangle_sphere_intersect(t, sphere({-2, 0.5f, 0}, 2)));
  EXPECT_TRUE(triangle_sphere_intersect(t, sphere({-2, 0.5f, 0}, 2.001f)));
  // Degenerate triangles (a segment, a point) measure to what is left of them.
  const Triangle3 seg = {{{0, 0, 0}, {2, 0, 0}, {1, 0, 0}}};
  // The nearest point is (1.5, 0, 0), 0.5 away, which the radii 0.6 and 0.4 bracket. Measuring to
  // the first vertex would give about 1.58 and fail this check.
  EXPECT_TRUE(triangle_sphere_intersect(seg, sphere({1.5f, 0.5f, 0}, 0.6f)));
  EXPECT_FALSE(triangle_sphere_intersect(seg, sphere({1.5f, 0.5f, 0}, 0.4f)));
  const Triangle3 pt = {{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}};
  EXPECT_TRUE(triangle_sphere_intersect(pt, sphere({1, 1, 2}, 1.01f)));
  EXPECT_FALSE(triangle_sphere_intersect(pt, sphere({1, 1, 2}, 0.99f)));
  // The squared radius is NaN too, and a greater-than comparison with NaN is false, even for a
  // centre on the triangle.
  EXPECT_FALSE(triangle_sphere_intersect(t, sphere({0.2f, 0.2f, 0}, FLOAT_QNAN)));
}

TEST(Intersect, SweptSphereAgainstSegment)
{
  // Unless the name says otherwise, the sweep goes 10 units along x from the origin. The short
  // segment inside the tube has both roots outside 0 to 1, so its span along the sweep decides. A
  // segment along the sweep projects to a point and is also decided by its span: -3 to 3 overlaps
  // 0 to 10. The sweep without movement is tested at the minimum length, sqrt(0.1) or about 0.316.
  struct Case
  {
    const char *name;
    Point3 a, b, start, end;
    float radius;
    bool hit;
  } cases[] = {
      {"crosses the path", {5, -1, -1}, {5, 1, 1}, {0, 0, 0}, {10, 0, 0}, 0.5f, true},
      {"beside the path, within radius", {5, 0.4f, -1}, {5, 0.4f, 1}, {0, 0, 0}, {10, 0, 0}, 0.5f, true},
      {"beside the path, beyond radius", {5, 0.6f, -1}, {5, 0.6f, 1}, {0, 0, 0}, {10, 0, 0}, 0.5f, false},
      {"behind the start", {-3, -1, 0}, {-3, 1, 0}, {0, 0, 0}, {10, 0, 0}, 0.5f, false},
      {"beyond the end", {12, -1, 0}, {12, 1, 0}, {0, 0, 0}, {10, 0, 0}, 0.5f, false},
      {"short segment wholly inside the tube", {5, 0.1f, 0}, {6, -0.1f, 0.1f}, {0, 0, 0}, {10, 0, 0}, 0.5f, true},
      {"segment ends inside the tube", {5, 0, 0}, {5, 3, 0}, {0, 0, 0}, {10, 0, 0}, 0.5f, true},
      {"along the sweep, on the path", {3, 0.1f, 0}, {7, 0.1f, 0}, {0, 0, 0}, {10, 0, 0}, 0.5f, true},
      {"along the sweep, straddling the start", {-3, 0.1f, 0}, {3, 0.1f, 0}, {0, 0, 0}, {10, 0, 0}, 0.5f, true},
      {"along the sweep, far to the side", {3, 4, 0}, {7, 4, 0}, {0, 0, 0}, {10, 0, 0}, 0.5f, false},
      {"sweep along (1, 1, 1)", {5, 5, 5}, {5, 6, 4}, {0, 0, 0}, {10, 10, 10}, 0.5f, true},
      {"sweep along (1, 1, 1), miss", {5, 8, 2}, {5, 9, 1}, {0, 0, 0}, {10, 10, 10}, 0.5f, false},
      {"no movement counts as a short sweep", {0.1f, -1, 0}, {0.1f, 1, 0}, {0, 0, 0}, {0, 0, 0}, 0.5f, true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(swept_sphere_segment_test(c.a, c.b, c.start, c.end, c.radius), c.hit) << c.name;
}

TEST(Intersect, SweptSphereAgainstTriangle)
{
  // The triangle lies in the plane z = 5, so a sweep along z from 0 meets that plane after 5
  // units.
  const Point3 p = {-1, -1, 5}, q = {1, -1, 5}, r = {0, 1, 5};
  struct Case
  {
    // The grazing sweep crosses the plane at y = -1.3, outside the face, but passes 0.3 from the
    // edge at y = -1, so the edge tests must report it. The parallel sweep at z = 5.2 never
    // crosses the plane either and hits only through the edges, 0.2 below it.
    const char *name;
    Point3 start, end;
    bool hit;
  } cases[] = {
      {"through the face", {0, 0, 0}, {0, 0, 10}, true},
      {"stops short of the face", {0, 0, 0}, {0, 0, 4}, false},
      {"starts past the face", {0, 0, 6}, {0, 0, 10}, false},
      {"through the plane far outside", {50, 50, 0}, {50, 50, 10}, false},
      {"grazes an edge", {0, -1.3f, 0}, {0, -1.3f, 10}, true},
      {"parallel to the plane", {-5, 0, 5.2f}, {5, 0, 5.2f}, true},
      {"parallel, far above", {-5, 0, 7}, {5, 0, 7}, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(swept_sphere_triangle_test(p, q, r, c.start, c.end, 0.5f), c.hit) << c.name;

  // A degenerate triangle has no plane; only its edges can be hit.
  EXPECT_FALSE(swept_sphere_triangle_test({0, 0, 5}, {0, 0, 5}, {0, 0, 5}, {3, 3, 0}, {3, 3, 10}, 0.5f));
  // Each edge has shrunk to a point 0.1 from the path and 5 units along it, within the radius and
  // the sweep. The point in the check above is about 4.24 from its path.
  EXPECT_TRUE(swept_sphere_triangle_test({0, 0, 5}, {0, 0, 5}, {0, 0, 5}, {0.1f, 0, 0}, {0.1f, 0, 10}, 0.5f));
}

TEST(Intersect, ScreenPointInProjectedBox)
{
  const Box3 unit = {{{0, 0, 0}, {1, 1, 1}}};
  // A perspective that divides x and y by z + 1 and keeps z.
  const TMatrix44 persp = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 1}, {0, 0, 0, 1}}};
  // Under persp the face at z = 0 keeps its size while the one at z = 1 shrinks to half, so (0.9,
  // 0.9) is inside the near face only. The box behind the viewer covers the point in x and y and
  // is rejected because its centre has z = -2.5. The centred box has its centre at z = 0, which
  // still counts as in front.
  struct Case
  {
    const char *name;
    Point2 pt;
    Box3 box;
    TMatrix44 m;
    bool inside;
  } cases[] = {
      {"centre", {0.5f, 0.5f}, unit, TMATRIX44_IDENT, true},
      {"corner region", {0.99f, 0.01f}, unit, TMATRIX44_IDENT, true},
      {"outside bounds", {1.5f, 0.5f}, unit, TMATRIX44_IDENT, false},
      {"negative side", {-0.1f, 0.5f}, unit, TMATRIX44_IDENT, false},
      {"empty box", {0.5f, 0.5f}, {{{1, 0, 0}, {0, 1, 1}}}, TMATRIX44_IDENT, false},
      {"behind the viewer", {0.5f, 0.5f}, {{{0, 0, -3}, {1, 1, -2}}}, TMATRIX44_IDENT, false},
      {"perspective, inside the near face", {0.9f, 0.9f}, unit, persp, true},
      {"perspective, outside", {1.1f, 0.2f}, unit, persp, false},
      {"centred unit box", {0.0f, 0.0f}, BOX3_CENTERED_UNIT, TMATRIX44_IDENT, true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(screen_point_in_projected_box(c.pt, c.box, c.m), c.inside) << c.name;

  // An empty box is false everywhere.
  const Box3 empty = {{{0, 2, 0}, {1, 1, 1}}};
  // Only y is inverted here, 2 down to 1. Without the early rejection the corners would still form
  // a normal outline, and points such as (0.5, 1.5) would count as inside.
  for (float x = -2; x <= 2; x += 0.25f)
    for (float y = -2; y <= 2; y += 0.25f)
      EXPECT_FALSE(screen_point_in_projected_box({x, y}, empty, TMATRIX44_IDENT));
}
