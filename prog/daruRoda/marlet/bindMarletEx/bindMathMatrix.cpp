// "orvan.math": TMatrix, Quat, the spline builder and the free conversion functions.
#include "prog/daruRoda/marlet/bindMarletEx/bindMathShared.h"
#include "prog/daruRoda/marlet/bindMarletEx/catmullRomSpline.h"
#include "prog/engine/math/eulerQuat.h"
#include "prog/engine/memory/frameMemAlloc.h"
#include "script/stdlib/sdErrorReport.h"
#include "script/vm/svmHandleAccess.h"

#include <math.h>

namespace bindmarlet::math
{
namespace
{
// Turns script calls on matrices, quaternions and the spline builder into plain C++ math and
// pushes the results back as new script values. A native finds its receiver in slot 1 and its
// arguments from slot 2 on, checks them, hands the values to VM-free helpers such as compose or
// quat_product, and returns 1 for a pushed result, 0 for none, or the error code after raising. A
// matrix is stored as m[column][component], with columns 0 to 2 holding the 3x3 part and column 3
// the translation, and the helpers rely on that layout. The bind functions at the end attach
// everything to its script name.
const char MATRIX_COPY_SOURCE[] = "Expected source matrix to copy from as argument";
const char MATRIX_CTOR_COUNT[] = "Invalid arguments count: %d provided, 0 or 1 expected";
const char QUAT_COPY_SOURCE[] = "Expected source TMatrix or Quat as argument";
const char SETCOL_COUNT[] = "Invalid arguments count: %d provided, 2 or 4 expected";
const char SPLINE_CTOR_COUNT[] = "Invalid arguments count: %d provided, 0 expected";
const char BUILD_COUNT[] = "Invalid arguments count: %d provided, 1..3 expected";
const char FAILED_TO_PARSE_POINTS[] = "Failed to parse points";
const char TOO_FEW_POINTS[] = "At least 2 points are required";
// The largest finite float, used as the starting error in quat_of_matrix so that the first
// candidate with a smaller error replaces it.
const float FLOAT_MAX = 3.4028235e38f;

TMatrix identity()
{
  // The empty braces zero all twelve entries, so the translation is zero as well and just the
  // diagonal has to be set.
  TMatrix m{};
  m.m[0][0] = m.m[1][1] = m.m[2][2] = 1.0f;
  return m;
}

Point3 column(const TMatrix &m, int c)
{
  // c must be 0 to 3 and is not checked here; script indices pass through column_index first.
  // Column 3 gives the translation.
  return {m.m[c][0], m.m[c][1], m.m[c][2]};
}

// R * v (the 3x3 part applied to a direction).
Point3 rotate(const TMatrix &a, const Point3 &v)
{
  return {a.m[0][0] * v.x + a.m[1][0] * v.y + a.m[2][0] * v.z, a.m[0][1] * v.x + a.m[1][1] * v.y + a.m[2][1] * v.z,
          a.m[0][2] * v.x + a.m[1][2] * v.y + a.m[2][2] * v.z};
}

// Applies b first and then a: column c of the result is a's 3x3 part applied to column c of b.
// Without translation, column 3 stays zero.
TMatrix compose(const TMatrix &a, const TMatrix &b, bool withTranslation)
{
  TMatrix r{};
  for (int c = 0; c < 3; c++)
  {
    const Point3 v = rotate(a, column(b, c));
    r.m[c][0] = v.x;
    r.m[c][1] = v.y;
    r.m[c][2] = v.z;
  }
  if (withTranslation)
  {
    // b's translation is a point in a's input space, so it is turned by a before a's own
    // translation is added.
    const Point3 t = rotate(a, column(b, 3));
    r.m[3][0] = t.x + a.m[3][0];
    r.m[3][1] = t.y + a.m[3][1];
    r.m[3][2] = t.z + a.m[3][2];
  }
  return r;
}

Point3 cross3(const Point3 &a, const Point3 &b)
{
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
float dot3(const Point3 &a, const Point3 &b)
{
  return a.x * b.x + a.y * b.y + a.z * b.z;
}

float determinant(const TMatrix &m)
{
  // The triple product of the columns, which is negative when the matrix mirrors. Scales of 2, 3
  // and 4 on the diagonal give 24.
  return dot3(column(m, 0), cross3(column(m, 1), column(m, 2)));
}

// The full inverse of the affine transform; a singular part gives infinities and NaNs.
TMatrix inverse(const TMatrix &m)
{
  const float k = 1.0f / determinant(m);
  // The letters run along the rows while the storage runs along the columns, hence b is m[1][0]
  // and not m[0][1].
  const float a = m.m[0][0], b = m.m[1][0], c = m.m[2][0]; // row 0
  const float d = m.m[0][1], e = m.m[1][1], f = m.m[2][1]; // row 1
  const float g = m.m[0][2], h = m.m[1][2], i = m.m[2][2]; // row 2
  TMatrix r{};
  // r.m[col][row] = adjugate(row, col) * k; adjugate = transposed cofactors.
  r.m[0][0] = (e * i - f * h) * k;
  r.m[1][0] = (c * h - b * i) * k;
  r.m[2][0] = (b * f - c * e) * k;
  r.m[0][1] = (f * g - d * i) * k;
  r.m[1][1] = (a * i - c * g) * k;
  r.m[2][1] = (c * d - a * f) * k;
  r.m[0][2] = (d * h - e * g) * k;
  r.m[1][2] = (b * g - a * h) * k;
  r.m[2][2] = (a * e - b * d) * k;
  // Undoing p' = R p + t gives p = R⁻¹ p' - R⁻¹ t, so the 3x3 part of r must be finished first. A
  // uniform scale of 2 with translation (4, 0, 0) inverts to a scale of 0.5 with translation (-2,
  // 0, 0).
  const Point3 t = rotate(r, column(m, 3));
  r.m[3][0] = -t.x;
  r.m[3][1] = -t.y;
  r.m[3][2] = -t.z;
  return r;
}

// The quaternion of the 3x3 part: the magnitudes from the diagonal, the signs by the
// smallest error of the off-diagonal entries over all 16 sign choices.
Quat quat_of_matrix(TMatrix m)
{
  // No quaternion can express a mirroring, so a negative determinant is made positive by flipping
  // the third column. m is a by-value copy, which leaves the caller's matrix untouched.
  if (determinant(m) < 0)
    for (int r = 0; r < 3; r++)
      m.m[2][r] = -m.m[2][r];
  const float m00 = m.m[0][0], m11 = m.m[1][1], m22 = m.m[2][2];
  // These names put the row first, the reverse of the storage order: m10 is row 1, column 0, read
  // from m[0][1].
  const float m10 = m.m[0][1], m20 = m.m[0][2], m01 = m.m[1][0], m21 = m.m[1][2], m02 = m.m[2][0], m12 = m.m[2][1];
  // Rounding can push a term that should be zero slightly below it; the test yields 0 there
  // instead of the NaN sqrtf would return.
  auto half_root = [](float v) { return v > 0.0f ? 0.5f * sqrtf(v) : 0.0f; };
  // For a rotation, 1 + m00 + m11 + m22 equals 4w², and the other three sums give 4x², 4y² and
  // 4z². A quarter turn about z has m00 = m11 = 0 and m22 = 1, so w and z become 0.7071 and x and
  // y become 0.
  const float w = half_root(1.0f + m00 + m11 + m22);
  const float x = half_root(1.0f + m00 - m11 - m22);
  const float y = half_root(1.0f - m00 + m11 - m22);
  const float z = half_root(1.0f - m00 - m11 + m22);
  float best = FLOAT_MAX;
  Quat result{0, 0, 0, 0};
  for (int s = 0; s < 16; s++)
  {
    // Bits 8, 4, 2 and 1 of s negate x, y, z and w. Every sign choice is tried because the square
    // roots lose the signs.
    const Quat q{s & 8 ? -x : x, s & 4 ? -y : y, s & 2 ? -z : z, s & 1 ? -w : w};
    auto sq = [](float v) { return v * v; };
    const float error = sq(2.0f * (q.x * q.y + q.z * q.w) - m10) + sq(2.0f * (q.x * q.z - q.y * q.w) - m20) +
                        sq(2.0f * (q.x * q.y - q.z * q.w) - m01) + sq(2.0f * (q.y * q.z + q.x * q.w) - m21) +
                        sq(2.0f * (q.x * q.z + q.y * q.w) - m02) + sq(2.0f * (q.y * q.z - q.x * q.w) - m12);
    // q and -q have the same error, and the strict comparison keeps the earlier one. A NaN error
    // never compares as smaller, so if all sixteen are NaN the zero quaternion is returned.
    if (error < best)
    {
      best = error;
      result = q;
    }
  }
  return result;
}

// p' = M p with the matrix of make_tm_quat.
Point3 quat_rotate(const Quat &q, const Point3 &p)
{
  // The products are the matrix entries written out, so no TMatrix is built. For a unit quaternion
  // 2(x² + w²) - 1 equals the more common 1 - 2(y² + z²).
  const float x = q.x, y = q.y, z = q.z, w = q.w;
  return {(2.0f * (x * x + w * w) - 1.0f) * p.x + 2.0f * (x * y - z * w) * p.y + 2.0f * (x * z + y * w) * p.z,
          2.0f * (x * y + z * w) * p.x + (2.0f * (y * y + w * w) - 1.0f) * p.y + 2.0f * (y * z - x * w) * p.z,
          2.0f * (x * z - y * w) * p.x + 2.0f * (y * z + x * w) * p.y + (2.0f * (z * z + w * w) - 1.0f) * p.z};
}

Quat quat_product(const Quat &a, const Quat &b)
{
  // The Hamilton product: for unit quaternions, rotating by the result means rotating by b first
  // and then by a, the same order as compose.
  return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
          a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

int64_t tm_constructor(SDVM *vm)
{
  const int64_t n = argument_count(vm);
  // With no argument the identity is attached. A source instance that carries no value overwrites
  // it with zeros through copy_source, not with the identity.
  TMatrix value = identity();
  if (n == 1)
  {
    if (!copy_source<TMatrix>(vm, 2, value))
      return svm_raise_error(vm, MATRIX_COPY_SOURCE);
  }
  else if (n != 0)
    return svmstd_raise_error_fmt(vm, MATRIX_CTOR_COUNT, int(n));
  return attach_value(vm, value);
}

// The type of slot 2 selects the operation: a matrix composes, a Point3 is transformed as a
// position, and anything else must convert to a number.
int64_t tm_mul(SDVM *vm)
{
  const TMatrix *a = checked_instance<TMatrix>(vm, 1);
  if (!a)
    return -1;
  tagSDObject operand;
  svm_get_handle(vm, 2, &operand);
  if (Sdbind::ClassType<TMatrix>::isInstance(vm, operand, false))
  {
    // isInstance proves the type but not that the instance carries a value; checked_instance
    // raises in that case.
    const TMatrix *b = checked_instance<TMatrix>(vm, 2);
    if (!b)
      return -1;
    Sdbind::ClassType<TMatrix>::pushInstanceCopy(vm, compose(*a, *b, true));
    return 1;
  }
  if (Sdbind::ClassType<Point3>::isInstance(vm, operand, false))
  {
    const Point3 *p = checked_instance<Point3>(vm, 2);
    if (!p)
      return -1;
    const Point3 v = rotate(*a, *p);
    // The translation is added, so the point is treated as a position and not as a direction.
    Sdbind::ClassType<Point3>::pushInstanceCopy(vm, Point3{v.x + a->m[3][0], v.y + a->m[3][1], v.z + a->m[3][2]});
    return 1;
  }
  float k = 0;
  if (svm_get_float(vm, 2, &k) < 0)
    return svm_raise_error(vm, INVALID_MULTIPLIER);
  // Works on a copy so the receiver keeps its value. The factor scales all four columns, the
  // translation included.
  TMatrix r = *a;
  for (auto &col : r.m)
    for (float &v : col)
      v = v * k;
  Sdbind::ClassType<TMatrix>::pushInstanceCopy(vm, r);
  return 1;
}

// 0 sum, 1 difference, 2 product of the 3x3 parts.
template <int OP> int64_t tm_binary(SDVM *vm)
{
  const TMatrix *a = checked_instance<TMatrix>(vm, 1);
  if (!a)
    return -1;
  const TMatrix *b = checked_instance<TMatrix>(vm, 2);
  if (!b)
    return -1;
  TMatrix r{};
  // The product leaves the translation at zero, whereas the sum and the difference cover all
  // twelve entries.
  if constexpr (OP == 2)
    r = compose(*a, *b, false);
  else
    for (int c = 0; c < 4; c++)
      for (int i = 0; i < 3; i++)
        r.m[c][i] = OP == 0 ? a->m[c][i] + b->m[c][i] : a->m[c][i] - b->m[c][i];
  Sdbind::ClassType<TMatrix>::pushInstanceCopy(vm, r);
  return 1;
}

int64_t tm_unm(SDVM *vm)
{
  const TMatrix *a = checked_instance<TMatrix>(vm, 1);
  if (!a)
    return -1;
  TMatrix r = *a;
  for (auto &col : r.m)
    for (float &v : col)
      v = -v;
  Sdbind::ClassType<TMatrix>::pushInstanceCopy(vm, r);
  return 1;
}

// The column index in slot 2, or -1 after raising null (a missing index).
int column_index(SDVM *vm)
{
  int64_t index = 0;
  // The cast to unsigned lets one comparison reject both ends of the range: -1 becomes
  // 18446744073709551615, which is not below 4.
  if (is_numeric(svm_get_type(vm, 2)) && svm_get_int(vm, 2, &index) == 0 && uint64_t(index) < 4)
    return int(index);
  svm_push_null(vm);
  svm_raise_top(vm);
  return -1;
}

int64_t tm_getcol(SDVM *vm)
{
  // The receiver is checked before the index, so a wrong receiver is reported first. The pushed
  // column is a copy, and changing it in script does not write back to the matrix.
  const TMatrix *a = checked_instance<TMatrix>(vm, 1);
  if (!a)
    return -1;
  const int c = column_index(vm);
  if (c < 0)
    return -1;
  Sdbind::ClassType<Point3>::pushInstanceCopy(vm, column(*a, c));
  return 1;
}

// m[i] = p, m.setcol(i, p) or m.setcol(i, x, y, z). Any other count is refused: a missing
// component would be read past the arguments.
int64_t tm_setcol(SDVM *vm)
{
  // This just validates the receiver; its address is fetched again at the write, after the
  // arguments have been read.
  if (!checked_instance<TMatrix>(vm, 1))
    return -1;
  const int c = column_index(vm);
  if (c < 0)
    return -1;
  // The count includes the column index: setcol(1, p) gives 2, and setcol(1, 5, 6, 7) gives 4 with
  // the numbers in slots 3 to 5.
  const int64_t n = argument_count(vm);
  Point3 v;
  if (n == 2)
  {
    const Point3 *p = checked_instance<Point3>(vm, 3);
    if (!p)
      return -1;
    v = *p;
  }
  else if (n == 4)
  {
    // Fills x, y and z through the address of x, so Point3 must keep its three floats adjacent and
    // in this order.
    if (!read_float_components(vm, 3, 3, &v.x))
      return -1;
  }
  else
    return svmstd_raise_error_fmt(vm, SETCOL_COUNT, int(n));
  if (TMatrix *self = Sdbind::ClassType<TMatrix>::getInstance(vm, 1, false))
  {
    self->m[c][0] = v.x;
    self->m[c][1] = v.y;
    self->m[c][2] = v.z;
  }
  return 0;
}

int64_t tm_tostring(SDVM *vm)
{
  const TMatrix *a = checked_instance<TMatrix>(vm, 1);
  if (!a)
    return -1;
  SafeFmtArg args[12] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  // Flattens column by column, so args[7] is the y of column 2. The 3x3 part is printed with nine
  // significant digits, enough to recover a float exactly; the translation uses the shorter %g.
  for (int c = 0; c < 4; c++)
    for (int i = 0; i < 3; i++)
      args[c * 3 + i] = SafeFmtArg(double(a->m[c][i]));
  return push_formatted(vm, "TMatrix([%.9g, %.9g, %.9g] [%.9g, %.9g, %.9g] [%.9g, %.9g, %.9g] [%g, %g, %g])", args, 12);
}

int64_t quat_constructor(SDVM *vm)
{
  const int64_t n = argument_count(vm);
  // The identity rotation, kept when no argument is given.
  Quat value{0, 0, 0, 1};
  if (n == 4)
  {
    if (!read_float_components(vm, 2, 4, &value.x))
      return -1;
  }
  else if (n == 1)
  {
    // Can stay uninitialised because copy_source fills it whenever it returns true, and it is read
    // in that case alone. The matrix type is tried before Quat.
    TMatrix m;
    if (copy_source<TMatrix>(vm, 2, m))
      value = quat_of_matrix(m);
    else if (!copy_source<Quat>(vm, 2, value))
      return svm_raise_error(vm, QUAT_COPY_SOURCE);
  }
  else if (n != 0)
    return svmstd_raise_error_fmt(vm, CTOR_COUNT, int(n), 4);
  return attach_value(vm, value);
}

// Chooses by the type of slot 2 like tm_mul: a quaternion gives the product, a Point3 the rotated
// point, a number the scaled quaternion.
int64_t quat_mul(SDVM *vm)
{
  const Quat *a = checked_instance<Quat>(vm, 1);
  if (!a)
    return -1;
  tagSDObject operand;
  svm_get_handle(vm, 2, &operand);
  if (Sdbind::ClassType<Quat>::isInstance(vm, operand, false))
  {
    const Quat *b = checked_instance<Quat>(vm, 2);
    if (!b)
      return -1;
    Sdbind::ClassType<Quat>::pushInstanceCopy(vm, quat_product(*a, *b));
    return 1;
  }
  if (Sdbind::ClassType<Point3>::isInstance(vm, operand, false))
  {
    const Point3 *p = checked_instance<Point3>(vm, 2);
    if (!p)
      return -1;
    Sdbind::ClassType<Point3>::pushInstanceCopy(vm, quat_rotate(*a, *p));
    return 1;
  }
  float k = 0;
  if (svm_get_float(vm, 2, &k) < 0)
    return svm_raise_error(vm, INVALID_MULTIPLIER);
  // All four components are scaled and nothing is renormalised, so a unit quaternion times 2 has
  // length 2.
  Sdbind::ClassType<Quat>::pushInstanceCopy(vm, Quat{a->x * k, a->y * k, a->z * k, a->w * k});
  return 1;
}

int64_t quat_unm(SDVM *vm)
{
  const Quat *a = checked_instance<Quat>(vm, 1);
  if (!a)
    return -1;
  // Negates every component. For a unit quaternion this is the same rotation again, not the
  // inverse one.
  Sdbind::ClassType<Quat>::pushInstanceCopy(vm, Quat{-a->x, -a->y, -a->z, -a->w});
  return 1;
}

int64_t quat_tostring(SDVM *vm)
{
  const Quat *a = checked_instance<Quat>(vm, 1);
  if (!a)
    return -1;
  SafeFmtArg args[] = {double(a->x), double(a->y), double(a->z), double(a->w)};
  return push_formatted(vm, "Quat(%g, %g, %g, %g)", args, 4);
}

// Takes no arguments; the points arrive later through build.
int64_t spline_constructor(SDVM *vm)
{
  const int64_t n = argument_count(vm);
  if (n != 0)
    return svmstd_raise_error_fmt(vm, SPLINE_CTOR_COUNT, int(n));
  return Sdbind::ClassType<CatmullRomSplineBuilder2D>::setInstance(vm, 1, new CatmullRomSplineBuilder2D()) ? 0 : -1;
}

int64_t spline_build(SDVM *vm)
{
  const int64_t n = argument_count(vm);
  if (n < 1 || n > 3)
    return svmstd_raise_error_fmt(vm, BUILD_COUNT, int(n));
  if (!checked_instance<CatmullRomSplineBuilder2D>(vm, 1))
    return -1;
  // Slots 2 to 4 hold the points, the closed flag and the tension. The last two are optional and
  // default to an open curve and zero tension.
  int64_t closed = 0;
  if (n >= 2)
    svm_get_bool(vm, 3, &closed);
  float tension = 0;
  if (n >= 3)
    svm_get_float(vm, 4, &tension);
  Sdbind::ObjectArg points(vm, 2);
  int64_t size = 0;
  {
    // The array is pushed just to measure it, and restoring the saved top leaves the arguments in
    // their slots. The size must be read before the restore.
    int64_t top = svm_get_top(vm);
    points.push();
    size = svm_get_size(vm, -1);
    svm_set_top(vm, top);
  }
  // Whole points only: a trailing odd number is ignored. The count fits the VM's 32-bit
  // array lengths.
  const int32_t count = size > 0 ? int32_t(size / 2) : 0;
  IMemAlloc *frame = thread_frame_allocator();
  // A size of 0 or 1 gives a count of 0, no buffer, and the parse error below.
  Point2 *buffer = count > 0 ? static_cast<Point2 *>(frame->alloc(sizeof(Point2) * size_t(count < 2 ? 2 : count))) : nullptr;
  // Reads the flat list x0, y0, x1, y1 straight into the points, which needs Point2 to be exactly
  // two packed floats. A size of 5 gives count 2 and reads four numbers.
  if (!buffer || svm_read_array_floats(points.getHandle(), 0, 2 * count, &buffer[0].x) < 0)
  {
    if (buffer)
      frame->free(buffer);
    return svm_raise_error(vm, FAILED_TO_PARSE_POINTS);
  }
  // Sizes 2 and 3 make one whole point, which parses but cannot form a curve. The buffer has to be
  // released before each error return.
  if (size <= 3)
  {
    frame->free(buffer);
    return svm_raise_error(vm, TOO_FEW_POINTS);
  }
  // The receiver is looked up after the array has been read, not before. The buffer is freed right
  // after build, so build must not keep a pointer to it.
  if (CatmullRomSplineBuilder2D *self = Sdbind::ClassType<CatmullRomSplineBuilder2D>::getInstance(vm, 1, false))
    self->build(buffer, count, closed != 0, tension);
  frame->free(buffer);
  svm_push_bool(vm, 1);
  return 1;
}

// The free functions.
Point3 matrix_to_euler_fn(const TMatrix &m)
{
  // The engine routine delivers its three results through references; they are gathered into one
  // Point3 because a bound function returns a single value.
  Point3 r{};
  matrix_to_euler(m, r.x, r.y, r.z);
  return r;
}
Quat euler_to_quat_fn(const Point3 &v)
{
  Quat q{};
  euler_to_quat(q, v.x, v.y, v.z);
  return q;
}
Quat dir_to_quat_fn(const Point3 &d)
{
  return dir_to_quat(d);
}
Point3 quat_to_euler_fn(const Quat &q)
{
  Point3 r{};
  quat_to_euler(q, r.x, r.y, r.z);
  return r;
}
TMatrix quat_to_matrix_fn(const Quat &q)
{
  // Does not normalise its input. A quarter turn about z, (0, 0, 0.7071, 0.7071), gives a first
  // column of about (0, 1, 0), so the x axis turns onto y.
  const float x = q.x, y = q.y, z = q.z, w = q.w;
  TMatrix m{};
  m.m[0][0] = 1.0f - 2.0f * (y * y + z * z);
  m.m[0][1] = 2.0f * (x * y + z * w);
  m.m[0][2] = 2.0f * (x * z - y * w);
  m.m[1][0] = 2.0f * (x * y - z * w);
  m.m[1][1] = 1.0f - 2.0f * (x * x + z * z);
  m.m[1][2] = 2.0f * (y * z + x * w);
  m.m[2][0] = 2.0f * (x * z + y * w);
  m.m[2][1] = 2.0f * (y * z - x * w);
  m.m[2][2] = 1.0f - 2.0f * (x * x + y * y);
  return m;
}
TMatrix make_tm_quat_fn(const Quat &q)
{
  // The diagonal formula below would give -1 in each place for a zero quaternion, so that case
  // returns the identity instead.
  if (q.x == 0 && q.y == 0 && q.z == 0 && q.w == 0)
    return identity();
  TMatrix m = quat_to_matrix_fn(q);
  const float x = q.x, y = q.y, z = q.z, w = q.w;
  // Replaces the diagonal with a form that matches for unit quaternions but differs for others:
  // (0, 0, 0, 2) gives 7 here, where quat_to_matrix_fn gives 1.
  m.m[0][0] = 2.0f * (x * x + w * w) - 1.0f;
  m.m[1][1] = 2.0f * (y * y + w * w) - 1.0f;
  m.m[2][2] = 2.0f * (z * z + w * w) - 1.0f;
  return m;
}
Point3 normalized(const Point3 &v)
{
  // normalize changes its object in place, so a copy is taken to leave the argument alone.
  Point3 r = v;
  r.normalize();
  return r;
}
float small_length_inverse(float length)
{
  // Returns 0 for a tiny or NaN length, which turns the scaled components into zeros instead of
  // infinities.
  return length > VECTOR_NORMALIZE_FLOOR ? 1.0f / length : 0.0f;
}
Quat quat_rotation_arc_fn(const Point3 &from, const Point3 &to)
{
  const Point3 f = normalized(from), t = normalized(to);
  const float d = dot3(f, t);
  if (d >= -0.9999f)
  {
    // With d the cosine of the angle, s is twice the cosine of the half angle, and sin(angle) / s
    // is the sine of the half angle. From x to y, d = 0 and s = 1.4142, giving (0, 0, 0.7071,
    // 0.7071).
    const float s = sqrtf(2.0f * d + 2.0f);
    const float k = small_length_inverse(s);
    const Point3 c = cross3(f, t);
    return {c.x * k, c.y * k, c.z * k, 0.5f * s};
  }
  // For nearly opposite vectors the cross product vanishes, so a half turn (w = 0) about some
  // perpendicular axis is used. The test picks the pair of components whose length is at least
  // about 0.7071, which keeps the division well conditioned: f = (1, 0, 0) yields the y axis.
  if (fabs(double(f.z)) > 0.7071067811865476)
  {
    const float k = small_length_inverse(sqrtf(f.y * f.y + f.z * f.z));
    return {0.0f * k, -f.z * k, f.y * k, 0.0f};
  }
  const float k = small_length_inverse(sqrtf(f.x * f.x + f.y * f.y));
  return {-f.y * k, f.x * k, 0.0f * k, 0.0f};
}
Quat qinterp_fn(const Quat &a, const Quat &b, float t)
{
  const float d = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
  // Nearly equal inputs are blended linearly, because the sine used as divisor below approaches
  // zero.
  if (d >= 0.9999f)
    return {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), a.z + t * (b.z - a.z), a.w + t * (b.w - a.w)};
  // Nearly opposite inputs describe almost the same rotation, so the blend runs from -a to b.
  if (d <= -0.9999f)
    return {-a.x + t * (a.x + b.x), -a.y + t * (a.y + b.y), -a.z + t * (a.z + b.z), -a.w + t * (a.w + b.w)};
  // Flipping b when the dot product is negative takes the shorter arc. At t = 1 the result is then
  // -b, the same rotation as b.
  const float sign = d < 0 ? -1.0f : 1.0f;
  const float theta = acosf(fabsf(d));
  const float st = sinf(theta);
  const float ka = sinf((1.0f - t) * theta) / st;
  const float kb = sinf(t * theta) / st;
  return {ka * a.x + kb * (sign * b.x), ka * a.y + kb * (sign * b.y), ka * a.z + kb * (sign * b.z), ka * a.w + kb * (sign * b.w)};
}
float cvt_fn(float x, float x0, float x1, float y0, float y1)
{
  float lo = x0, ylo = y0, hi = x1, yhi = y1;
  // Swapping the ends together with their outputs lets the clamps below assume lo <= hi. For
  // cvt(2.5, 10, 0, 0, 100), lo = 0 maps to 100 and hi = 10 to 0, so the result is 75.
  if (!(x0 <= x1))
  {
    lo = x1;
    ylo = y1;
    hi = x0;
    yhi = y0;
  }
  if (x <= lo)
    return ylo;
  // The negated test also sends a NaN x to yhi. When both ends are equal, the two clamps act as a
  // step and the division is never reached.
  if (!(x < hi))
    return yhi;
  const float range = hi - lo;
  if (!(fabsf(range) > VECTOR_NORMALIZE_FLOOR))
    return ylo;
  return ylo + (x - lo) * (yhi - ylo) / range;
}
TMatrix make_tm_axis_fn(const Point3 &axis, float angle)
{
  const float len = axis.length();
  // A zero or NaN axis has no direction, so the identity is returned before normalising.
  if (!(len != 0.0f) || len != len)
    return identity();
  const Point3 u = normalized(axis);
  // The axis-angle rotation with the angle in radians; the axis may have any other length. Axis z
  // with a quarter turn gives c = 0, s = 1, and the first column (0, 1, 0).
  const float c = cosf(angle), s = sinf(angle), r = 1.0f - c;
  TMatrix m{};
  m.m[0][0] = c + u.x * u.x * r;
  m.m[0][1] = u.x * u.y * r + u.z * s;
  m.m[0][2] = u.x * u.z * r - u.y * s;
  m.m[1][0] = u.x * u.y * r - u.z * s;
  m.m[1][1] = c + u.y * u.y * r;
  m.m[1][2] = u.y * u.z * r + u.x * s;
  m.m[2][0] = u.x * u.z * r + u.y * s;
  m.m[2][1] = u.y * u.z * r - u.x * s;
  m.m[2][2] = c + u.z * u.z * r;
  return m;
}
float norm_s_ang_fn(float a)
{
  const float TWO_PI = 6.2831855f, PI = 3.1415927f;
  // fmodf keeps the sign of a and leaves a value within one turn of zero, so a single shift is
  // enough. 4.0 becomes about -2.2832 and -4.0 about 2.2832.
  const float b = fmodf(a, TWO_PI);
  if (b > PI)
    return b - TWO_PI;
  if (b < -PI)
    return b + TWO_PI;
  return b;
}
} // namespace

void bind_matrix_and_quat(SDVM *vm)
{
  {
    // _set and setcol share tm_setcol, and _get and getcol share tm_getcol, so the index and
    // method forms follow the same checks. inverse is a free function, bound with the matrix as
    // its parameter.
    Sdbind::ClassBinder<TMatrix> binder(vm, "TMatrix");
    binder.bindConstructor(tm_constructor, 0, ".x")
        .bindMethod("orthonormalize", &TMatrix::orthonormalize, 1)
        .bindNativeMethod("_mul", tm_mul, 2, "xx|n")
        .bindNativeMethod("_add", tm_binary<0>, 2, "xx")
        .bindNativeMethod("_sub", tm_binary<1>, 2, "xx")
        .bindNativeMethod("_modulo", tm_binary<2>, 2, "xx")
        .bindNativeMethod("_set", tm_setcol, -3, "xnx|n")
        .bindNativeMethod("setcol", tm_setcol, -3, "xnx|n")
        .bindNativeMethod("_unm", tm_unm, 1, "x")
        .bindFunction("inverse", &inverse, 1)
        .bindNativeMethod("_get", tm_getcol, 2, "x")
        .bindNativeMethod("getcol", tm_getcol, 2, "x")
        .bindNativeMethod("__setstate", state_set<TMatrix, float>, -1, "x.")
        .bindNativeMethod("__getstate", state_get<TMatrix, float>, -1, "x.")
        .bindNativeMethod("_tostring", tm_tostring, 1, "x");
  }
  {
    // The variable offsets are bytes into four adjacent floats. Reordering Quat would break them
    // and the constructor, which fills the components from the address of x.
    Sdbind::ClassBinder<Quat> binder(vm, "Quat");
    binder.bindConstructor(quat_constructor, 0, ".x|nnnn")
        .bindVar<float>("x", 0)
        .bindVar<float>("y", 4)
        .bindVar<float>("z", 8)
        .bindVar<float>("w", 12)
        .bindNativeMethod("_mul", quat_mul, 2, "xx|n")
        .bindNativeMethod("_unm", quat_unm, 1, "x")
        .bindMethod("normalize", &Quat::normalize, 1)
        .bindNativeMethod("__setstate", state_set<Quat, float>, -1, "x.")
        .bindNativeMethod("__getstate", state_get<Quat, float>, -1, "x.")
        .bindNativeMethod("_tostring", quat_tostring, 1, "x");
  }
}

void bind_spline(SDVM *vm)
{
  Sdbind::ClassBinder<CatmullRomSplineBuilder2D> binder(vm, "CatmullRomSplineBuilder2D");
  // spline_build itself enforces the limit of one to three arguments for build.
  binder.bindConstructor(spline_constructor, 0, ".")
      .bindNativeMethod("build", spline_build, -2, "xabn")
      .bindMethod("getTotalSplineLength", &CatmullRomSplineBuilder2D::getTotalSplineLength, 1)
      .bindMethod("getMonotonicPoint", &CatmullRomSplineBuilder2D::getMonotonicPoint, 2)
      .bindMethod("getRawPoint", &CatmullRomSplineBuilder2D::getRawPoint, 2)
      .bindMethod("getMonotonicNormal", &CatmullRomSplineBuilder2D::getMonotonicPoint, 2)
      .bindMethod("getRawNormal", &CatmullRomSplineBuilder2D::getRawPoint, 2);
}

void bind_free_functions(Sdbind::TableObject &exports)
{
  // The last number is one more than the C++ function's parameter count: cvt_fn takes five and is
  // bound with 6. Keep the two in step when a signature changes.
  Sdbind::bind_function(exports, "matrix_to_euler", &matrix_to_euler_fn, 2);
  Sdbind::bind_function(exports, "euler_to_quat", &euler_to_quat_fn, 2);
  Sdbind::bind_function(exports, "dir_to_quat", &dir_to_quat_fn, 2);
  Sdbind::bind_function(exports, "quat_to_euler", &quat_to_euler_fn, 2);
  Sdbind::bind_function(exports, "quat_to_matrix", &quat_to_matrix_fn, 2);
  Sdbind::bind_function(exports, "quat_rotation_arc", &quat_rotation_arc_fn, 3);
  Sdbind::bind_function(exports, "qinterp", &qinterp_fn, 4);
  Sdbind::bind_function(exports, "cvt", &cvt_fn, 6);
  Sdbind::bind_function(exports, "make_tm_quat", &make_tm_quat_fn, 2);
  Sdbind::bind_function(exports, "make_tm_axis", &make_tm_axis_fn, 3);
  Sdbind::bind_function(exports, "norm_s_ang", &norm_s_ang_fn, 2);
}
} // namespace bindmarlet::math
