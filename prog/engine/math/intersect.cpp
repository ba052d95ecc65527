#include "prog/engine/math/intersect.h"

#include <math.h>

#include "prog/engine/math/pointOps.h"

namespace
{
// Sweeps shorter than this are treated as this long.
constexpr float MIN_SWEEP_LEN_SQ = 0.1f;
constexpr float FRAME_HELPER_MIN = 1e-9f;

float segment_point_dist_sq(const Point3 &a, const Point3 &b, const Point3 &c)
{
  const Point3 d = b - a;
  const float dd = dot(d, d);
  const float t = dd > 0 ? fminf(fmaxf(dot(c - a, d) / dd, 0.0f), 1.0f) : 0.0f;
  return length_sq(a + d * t - c);
}

// Squared distance from c to the triangle p + s*e0 + t*e1 (s, t >= 0, s + t <= 1),
// minimised over the interior, the three edges and the three vertices.
float triangle_point_dist_sq(const Point3 &p, const Point3 &q, const Point3 &r, const Point3 &c)
{
  const Point3 e0 = q - p, e1 = r - p, diff = p - c;
  const float a00 = dot(e0, e0), a01 = dot(e0, e1), a11 = dot(e1, e1);
  const float b0 = dot(e0, diff), b1 = dot(e1, diff), cc = dot(diff, diff);
  const float det = fabsf(a00 * a11 - a01 * a01);
  float s = a01 * b1 - a11 * b0;
  float t = a01 * b0 - a00 * b1;

  // Distance on the edge t = 0 (s in [0, 1]) and on the edge s = 0 (t in [0, 1]).
  auto edge_s = [&]()
  {
    t = 0;
    if (b0 >= 0)
      return s = 0, cc;
    if (-b0 >= a00)
      return s = 1, a00 + 2 * b0 + cc;
    s = -b0 / a00;
    return b0 * s + cc;
  };
  auto edge_t = [&]()
  {
    s = 0;
    if (b1 >= 0)
      return t = 0, cc;
    if (-b1 >= a11)
      return t = 1, a11 + 2 * b1 + cc;
    t = -b1 / a11;
    return b1 * t + cc;
  };
  auto at = [&](float ss, float tt) { return ss * (a00 * ss + a01 * tt + 2 * b0) + tt * (a01 * ss + a11 * tt + 2 * b1) + cc; };
  // Distance on the edge s + t = 1, s running from 0 (vertex r) to 1 (vertex q).
  auto edge_st = [&](float numer)
  {
    const float denom = a00 - 2 * a01 + a11;
    if (numer <= 0)
      return at(0, 1);
    if (numer >= denom)
      return at(1, 0);
    const float ss = numer / denom;
    return at(ss, 1 - ss);
  };

  if (s + t <= det)
  {
    if (s < 0)
    {
      if (t < 0 && b0 < 0)
        return edge_s();
      return edge_t();
    }
    if (t < 0)
      return edge_s();
    if (!(det > NORMALIZE_FLOOR))
    {
      // A flat triangle (a segment or a point) has no interior: its nearest point
      // lies on one of its edges, not necessarily at p.
      return fminf(segment_point_dist_sq(p, q, c), fminf(segment_point_dist_sq(q, r, c), segment_point_dist_sq(r, p, c)));
    }
    const float inv = 1.0f / det;
    return at(s * inv, t * inv);
  }
  if (s < 0)
  {
    const float tmp0 = a01 + b0, tmp1 = a11 + b1;
    if (tmp1 > tmp0)
      return edge_st(tmp1 - tmp0);
    if (tmp1 <= 0)
      return at(0, 1);
    return edge_t();
  }
  if (t < 0)
  {
    const float tmp0 = a01 + b1, tmp1 = a00 + b0;
    if (tmp1 > tmp0)
      return edge_st(a00 - 2 * a01 + a11 - (tmp1 - tmp0));
    if (tmp1 <= 0)
      return at(1, 0);
    return edge_s();
  }
  return edge_st(a11 + b1 - a01 - b0);
}

struct SweepFrame
{
  Point3 dir, e1, e2;
  float len;
};

// A unit sweep direction with two unit axes across it. A sweep without movement
// keeps an arbitrary (but valid) direction; its length is the minimum anyway.
SweepFrame sweep_frame(const Point3 &start, const Point3 &end)
{
  const Point3 move = end - start;
  SweepFrame f;
  f.len = sqrtf(fmaxf(length_sq(move), MIN_SWEEP_LEN_SQ));
  f.dir = normalize(move);
  if (length_sq(f.dir) == 0)
    f.dir = {0, 1, 0};
  Point3 helper = f.dir + Point3{1, 1, 1};
  helper = length(helper) > FRAME_HELPER_MIN ? normalize(helper) : Point3{1, 0, 0};
  f.e1 = normalize(cross(helper, f.dir));
  if (length_sq(f.e1) == 0)
  {
    // The helper ran along the sweep (a sweep along (1, 1, 1)): use the world axis
    // the direction leans on least.
    const Point3 d = f.dir;
    const Point3 alt = fabsf(d.x) <= fabsf(d.y) && fabsf(d.x) <= fabsf(d.z) ? Point3{1, 0, 0}
                       : fabsf(d.y) <= fabsf(d.z)                           ? Point3{0, 1, 0}
                                                                            : Point3{0, 0, 1};
    f.e1 = normalize(cross(alt, f.dir));
  }
  f.e2 = normalize(cross(f.dir, f.e1));
  return f;
}

Point2 project(const Point3 &p, const Point3 &e1, const Point3 &e2)
{
  return {dot(p, e1), dot(p, e2)};
}

// Passes when the nearer of the two along-sweep distances lies before the end of
// the sweep and the farther lies ahead of the start.
bool along_sweep_span_hit(float da, float db, float len)
{
  if (fmaxf(da, db) <= 0)
    return false;
  return fminf(da, db) < len;
}

Point2 project_corner(const Point3 &p, const TMatrix44 &m)
{
  float v[4];
  for (int c = 0; c < 4; c++)
    v[c] = p.x * m.m[0][c] + p.y * m.m[1][c] + p.z * m.m[2][c] + m.m[3][c];
  const float w = v[3] != 0 ? v[3] : 1.0f;
  return {v[0] / w, v[1] / w};
}

bool edge_side(const Point2 &s, const Point2 &e, const Point2 &p)
{
  return cross(e - s, p - s) < 0;
}

// The quad c0 c1 c2 c3 holds p when p lies between both pairs of opposite edges.
bool quad_contains(const Point2 &c0, const Point2 &c1, const Point2 &c2, const Point2 &c3, const Point2 &p)
{
  return edge_side(c0, c1, p) != edge_side(c3, c2, p) && edge_side(c1, c2, p) != edge_side(c0, c3, p);
}
} // namespace

bool triangle_sphere_intersect_pts(const Point3 &p, const Point3 &q, const Point3 &r, const Sphere3 &s)
{
  return s.r2 > fabsf(triangle_point_dist_sq(p, q, r, s.c));
}

bool triangle_sphere_intersect(const Triangle3 &t, const Sphere3 &s)
{
  return triangle_sphere_intersect_pts(t.p[0], t.p[1], t.p[2], s);
}

bool swept_sphere_segment_in_frame(const Point3 &a, const Point3 &b, const Point3 &e1, const Point3 &e2, const Point3 &start,
                                   const Point3 &dir, float radius, float len)
{
  const Point2 a2 = project(a, e1, e2), b2 = project(b, e1, e2), s2 = project(start, e1, e2);
  const Point2 d = b2 - a2;
  const Point2 rel = a2 - s2;
  const float r2 = radius * radius;
  if (dot(d, d) < FLOAT_EPSILON)
  {
    // The segment runs along the sweep: it is touched when it lies within the
    // radius across the sweep and its span along the sweep meets the sweep's.
    if (dot(rel, rel) > r2)
      return false;
    return along_sweep_span_hit(dot(a - start, dir), dot(b - start, dir), len);
  }

  // Solve |rel + f d|^2 = r^2 for the segment fraction f (0 at a, 1 at b).
  const float qa = dot(d, d), qb = 2 * dot(d, rel), qc = dot(rel, rel) - r2;
  const float disc = qb * qb - 4 * qa * qc;
  if (!(disc >= 0))
    return false;
  const float root = sqrtf(disc);
  const float f0 = (-qb - root) / (2 * qa), f1 = (-qb + root) / (2 * qa);
  if (f1 < 0 || f0 > 1)
    return false;
  float f;
  if (f0 >= 0)
    f = f0;
  else if (f1 <= 1)
    f = f1;
  else
    return along_sweep_span_hit(dot(a - start, dir), dot(b - start, dir), len);
  const float along = dot(a + (b - a) * f - start, dir);
  return along > 0 && along < len;
}

bool swept_sphere_segment_test(const Point3 &a, const Point3 &b, const Point3 &start, const Point3 &end, float radius)
{
  const SweepFrame f = sweep_frame(start, end);
  return swept_sphere_segment_in_frame(a, b, f.e1, f.e2, start, f.dir, radius, f.len);
}

bool swept_sphere_triangle_test(const Point3 &p, const Point3 &q, const Point3 &r, const Point3 &start, const Point3 &end,
                                float radius)
{
  const SweepFrame f = sweep_frame(start, end);
  if (swept_sphere_segment_in_frame(p, q, f.e1, f.e2, start, f.dir, radius, f.len) ||
      swept_sphere_segment_in_frame(p, r, f.e1, f.e2, start, f.dir, radius, f.len) ||
      swept_sphere_segment_in_frame(q, r, f.e1, f.e2, start, f.dir, radius, f.len))
    return true;

  const Point3 n = normalize(cross(q - p, r - p));
  const float nd = dot(n, f.dir);
  if (fabsf(nd) <= NORMALIZE_FLOOR)
    return false;
  const float t = -dot(n, start - p) / nd;
  if (!(t > 0 && t < f.len))
    return false;
  // The centre crosses the plane; it hits the face only inside the triangle (hits
  // near the outside of an edge are the edge tests' business).
  const Point3 hit = start + f.dir * t;
  const float s0 = dot(cross(q - p, hit - p), n), s1 = dot(cross(r - q, hit - q), n), s2 = dot(cross(p - r, hit - r), n);
  return s0 >= 0 && s1 >= 0 && s2 >= 0;
}

bool screen_point_in_projected_box(const Point2 &pt, const Box3 &box, const TMatrix44 &m)
{
  const Point3 &lo = box.lim[0], &hi = box.lim[1];
  if (lo.x > hi.x || lo.y > hi.y || lo.z > hi.z)
    return false;

  // Corner i takes x from bit 0, y from bit 1 and z from bit 2 (0 = minimum).
  Point2 c[8];
  Point2 bmin = {INFINITY, INFINITY}, bmax = {-INFINITY, -INFINITY};
  for (int i = 0; i < 8; i++)
  {
    c[i] = project_corner({box.lim[i & 1].x, box.lim[(i >> 1) & 1].y, box.lim[(i >> 2) & 1].z}, m);
    bmin = {fminf(bmin.x, c[i].x), fminf(bmin.y, c[i].y)};
    bmax = {fmaxf(bmax.x, c[i].x), fmaxf(bmax.y, c[i].y)};
  }
  if (!(pt.x >= bmin.x && pt.x <= bmax.x && pt.y >= bmin.y && pt.y <= bmax.y))
    return false;

  const Point3 centre = (lo + hi) * 0.5f;
  if (centre.x * m.m[0][2] + centre.y * m.m[1][2] + centre.z * m.m[2][2] + m.m[3][2] < 0)
    return false;

  // Faces x = min, y = min, x = max, z = min, z = max, y = max, corners in order round each.
  static constexpr int FACES[6][4] = {{0, 2, 6, 4}, {0, 1, 5, 4}, {1, 3, 7, 5}, {0, 1, 3, 2}, {4, 5, 7, 6}, {2, 3, 7, 6}};
  for (const auto &f : FACES)
    if (quad_contains(c[f[0]], c[f[1]], c[f[2]], c[f[3]], pt))
      return true;
  return false;
}
