// The math classes against numpy: every float step of the operators, transforms,
// quaternions and the spline repeated in numpy.float32 must give the same bits; the
// trigonometric ones within 2 ulp; integer points against Python's modulo 2^32; texts
// against Python's printf conversions; DPoint3 words against struct.pack.
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanMath.h"

#include "prog/daruRoda/marlet/bindMarletEx/catmullRomSpline.h"
#include "prog/daruRoda/marlet/sdbind/sdbindClass.h"
#include "prog/engine/math/mathTestOracle.h"
#include "script/stdlib/sdModulesTestUtil.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

namespace
{
using mathtest::Row;
using sdmodulestest::ModulesFixture;

// Runs the same rows of numbers through the module and through Python, and compares the results
// number by number. In the fixture, load() compiles a script function, call() feeds it one row and
// flattens the nested result, and expect_rows() checks that against the table from oracle(). That
// helper puts this prelude before a test's Python body, whose emit() prints bit patterns for
// from_bits() to decode. Tests that need decimals or integers use python_table() or run_python()
// instead, and the spline test drives its builder without a VM. A script must return its numbers
// in the order in which its model prints them.
const char NUMPY_PRELUDE[] = R"(
import numpy as np
np.seterr(all='ignore')
f = np.float32
def emit(values):
    # The float32 bit patterns: exact, and infinities and NaNs pass as well.
    print(' '.join(str(int(np.float32(v).view(np.uint32))) for v in values))
def cross(a, b):
    return [a[1]*b[2] - a[2]*b[1], a[2]*b[0] - a[0]*b[2], a[0]*b[1] - a[1]*b[0]]
def dot(a, b):
    s = a[0]*b[0]
    for i in range(1, len(a)):
        s = s + a[i]*b[i]
    return s
FLOOR = f(3.99999987306209e-19)
def normalized(a):
    n = np.sqrt(dot(a, a))
    k = f(1) / n if n > FLOOR else f(0)
    return [v * k for v in a]
def cols(m):
    return [m[0:3], m[3:6], m[6:9], m[9:12]]
def rot(m, v):
    c = cols(m)
    return [c[0][r]*v[0] + c[1][r]*v[1] + c[2][r]*v[2] for r in range(3)]
def compose(a, b, with_t):
    cb = cols(b)
    out = rot(a, cb[0]) + rot(a, cb[1]) + rot(a, cb[2])
    if with_t:
        t = rot(a, cb[3])
        out += [t[i] + a[9 + i] for i in range(3)]
    else:
        out += [f(0), f(0), f(0)]
    return out
)";

// The oracle's rows: each input row is sent as float32 values (exact in decimal).
std::vector<Row> oracle(const std::string &body, const std::vector<Row> &rows)
{
  // The prelude sets the conventions of the models: a matrix is twelve floats, three to a column
  // with the translation last, and normalized() returns zeros when the length is not above about
  // 4e-19. The steps inside a model must stay in the C++ order, since regrouping a float32 sum can
  // change its last bit.
  return mathtest::python_table(std::string(NUMPY_PRELUDE) + body, rows);
}

// A float32 from the bit pattern the oracle printed.
float from_bits(double bits)
{
  // The table holds doubles, which represent every 32-bit integer exactly, so the pattern survives
  // the trip through text. For example 1065353216, which is 0x3F800000, comes back as 1.0f.
  const uint32_t word = uint32_t(bits);
  float v;
  memcpy(&v, &word, 4);
  return v;
}

bool same_bits(float a, float b)
{
  // NaNs compare unequal to everything, so two of them are matched by hand whatever their
  // payloads. The sign test below is needed because 0.0f == -0.0f holds.
  if (isnan(a) || isnan(b))
    return isnan(a) && isnan(b);
  return a == b && signbit(a) == signbit(b);
}

// Distance in units of the last place between two finite floats of one sign.
int64_t ulp_distance(float a, float b)
{
  int32_t ia, ib;
  memcpy(&ia, &a, 4);
  memcpy(&ib, &b, 4);
  // Negative floats have patterns that grow as the value falls. Subtracting from INT32_MIN mirrors
  // them below zero, so integer order follows float order: -0.0f (0x80000000) becomes 0 and the
  // negative float nearest to zero (0x80000001) becomes -1.
  if (ia < 0)
    ia = INT32_MIN - ia;
  if (ib < 0)
    ib = INT32_MIN - ib;
  return llabs(int64_t(ia) - int64_t(ib));
}

// Holds one compiled script function per test, so load() has to run before call(), and a second
// load() replaces the first function.
class MathOracle : public ModulesFixture
{
protected:
  Sdbind::Object function;

  void SetUp() override
  {
    ModulesFixture::SetUp();
    bindmarlet::bind_orvan_math(mods);
  }
  void TearDown() override
  {
    // The function object refers to a value of the VM, so it is released before the base fixture
    // is torn down; left to the member's destructor, the release would come after that step.
    function.reset();
    ModulesFixture::TearDown();
  }

  // body sees the row as r (an array of floats) and the module as M, with part(from, n)
  // giving n of r's numbers from index from; it returns an array of numbers and arrays.
  void load(const std::string &body)
  {
    // The counter gives each load its own module name (oracle1.mrl, then oracle2.mrl), so no two
    // bodies loaded in one test share a file.
    const std::string name = "oracle" + std::to_string(++loads) + ".mrl";
    put(name, "let M = require(\"orvan.math\")\nreturn function(r) {\n"
              "  let function part(from, n) { local a = []; for (local i = from; i < from + n; i++) a.append(r[i]); "
              "return a }\n" +
                  body + "\n}");
    std::string error;
    ASSERT_TRUE(mods->requireModule(name.c_str(), true, nullptr, function, error)) << error;
  }

  // Pushes the closure, a null as its this, and the row as an array, which is why the call is made
  // with 2 arguments. The row is narrowed to float32 here, as f() does in the models. A script
  // error adds a test failure and gives an empty vector, which the callers' size assertions then
  // turn into a stop.
  std::vector<float> call(const Row &row)
  {
    int64_t top = svm_get_top(vm);
    function.push();
    svm_push_null(vm);
    svm_create_array(vm, 0);
    for (double v : row)
    {
      svm_push_float(vm, float(v));
      svm_append_to_array(vm, -2);
    }
    std::vector<float> out;
    if (svm_call_closure(vm, 2, true, true) != 0)
    {
      ADD_FAILURE() << output();
      svm_set_top(vm, top);
      return out;
    }
    // The result is read while it is still on the stack; the top is reset only afterwards.
    flatten(Sdbind::Object::fromStack(vm, -1), out);
    svm_set_top(vm, top);
    return out;
  }

  // Walks nested arrays depth first, so [[1, 2], 3] becomes 1, 2, 3. Integers are converted to
  // float, which is exact up to 2^24 in magnitude. A value of another type, such as null or a
  // bool, adds nothing and shows up as a size mismatch.
  static void flatten(const Sdbind::Object &v, std::vector<float> &out)
  {
    if (v.getType() == SDTYPE_ARRAY)
    {
      Sdbind::TableIterator it(v);
      Sdbind::Object key, value;
      while (it.next(key, value))
        flatten(value, out);
    }
    else if (v.getType() == SDTYPE_FLOAT)
      out.push_back(float_value(v.getHandle()));
    else if (v.getType() == SDTYPE_INTEGER)
      out.push_back(float(v.getHandle().integer));
  }

  // Runs every row through the script and compares with the oracle, bit for bit or within
  // maxUlp units in the last place.
  void expect_rows(const std::vector<Row> &rows, const std::vector<Row> &expected, int64_t maxUlp = 0)
  {
    // Both sizes are asserted before indexing, the number of rows here and the numbers per row
    // below, so a Python body that prints too little ends the comparison instead of reading past
    // its table.
    ASSERT_EQ(expected.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++)
    {
      std::vector<float> got = call(rows[i]);
      ASSERT_EQ(got.size(), expected[i].size()) << "row " << i;
      for (size_t j = 0; j < got.size(); j++)
      {
        const float want = from_bits(expected[i][j]);
        if (maxUlp == 0)
          EXPECT_TRUE(same_bits(got[j], want)) << "row " << i << " value " << j << ": " << got[j] << " vs " << want;
        else
          EXPECT_LE(ulp_distance(got[j], want), maxUlp) << "row " << i << " value " << j << ": " << got[j] << " vs " << want;
      }
    }
  }

  int loads = 0;
};

// The seed fixes the sequence, so a failing row number means the same numbers on the next run.
// Each value is rounded to float32 before it is stored, so C++, script and Python start from one
// identical number.
std::vector<Row> random_rows(uint64_t seed, size_t count, size_t width, double lo, double hi)
{
  mathtest::Lcg lcg(seed);
  std::vector<Row> rows(count);
  for (Row &r : rows)
    for (size_t i = 0; i < width; i++)
      r.push_back(double(float(lcg.uniform(lo, hi))));
  return rows;
}

TEST_F(MathOracle, VectorOperatorsMatchFloat32Steps)
{
  // The first six numbers are the two vectors. The seventh is both the scalar factor and the
  // fourth component of a4, while b4 reuses r[0] as its fourth. Point3 and Point2 normalize in
  // place, so copies are normalized and a and a2 stay intact for the other results.
  load("let a = M.Point3(r[0], r[1], r[2]), b = M.Point3(r[3], r[4], r[5])\n"
       "let n = M.Point3(a)\nn.normalize()\n"
       "let a4 = M.Point4(r[0], r[1], r[2], r[6]), b4 = M.Point4(r[3], r[4], r[5], r[0])\n"
       "let a2 = M.Point2(r[0], r[1])\nlet n2 = M.Point2(a2)\nn2.normalize()\n"
       "return [(a + b).__getstate(), (a - b).__getstate(), a * b, (a % b).__getstate(), (a * r[6]).__getstate(),"
       " a.lengthSq(), a.length(), (-a).__getstate(), n.__getstate(), a4 * b4, (a4 % b4).__getstate(), a4.length(),"
       " a2 * M.Point2(r[3], r[4]), n2.__getstate()]");
  std::vector<Row> rows = random_rows(1, 200, 7, -100, 100);
  // The three fixed rows reach the ends of normalize. A zero vector and a length of 1e-20 are not
  // above the floor and give zeros. For (3e19, 4e19, 0) the squares overflow to infinity, so the
  // length is infinite, its reciprocal is 0 and the result is zeros again.
  rows.push_back({0, 0, 0, 1, 2, 3, 4});
  rows.push_back({1e-20, 0, 0, 0, 0, 0, 0});
  rows.push_back({3e19, 4e19, 0, 1, 1, 1, 2});
  expect_rows(rows, oracle(R"(
for r in rows:
    a = [f(v) for v in r[0:3]]; b = [f(v) for v in r[3:6]]; k = f(r[6])
    a4 = a + [k]; b4 = b + [a[0]]
    out = [a[i] + b[i] for i in range(3)] + [a[i] - b[i] for i in range(3)] + [dot(a, b)] + cross(a, b)
    out += [v * k for v in a] + [dot(a, a), np.sqrt(dot(a, a))] + [-v for v in a] + normalized(a)
    out += [dot(a4, b4)] + cross(a4, b4) + [f(0)] + [np.sqrt(dot(a4, a4))]
    out += [dot(a[0:2], b[0:2])] + normalized(a[0:2])
    emit(out)
)",
                           rows));
}

TEST_F(MathOracle, MatrixTransformsMatchFloat32Steps)
{
  // A row is two matrices of 12 numbers, a point at 24 to 26 and a factor at 27. The operator %
  // multiplies the 3x3 parts like * but leaves a zero translation, which the model's with_t flag
  // stands for. A copy is orthonormalized because the call changes the matrix in place.
  load("let A = M.TMatrix(), B = M.TMatrix()\nA.__setstate(part(0, 12))\nB.__setstate(part(12, 12))\n"
       "let o = M.TMatrix(A)\no.orthonormalize()\n"
       "return [(A * B).__getstate(), (A % B).__getstate(), (A * M.Point3(r[24], r[25], r[26])).__getstate(),"
       " A.inverse().__getstate(), o.__getstate(), (A * r[27]).__getstate(), (A + B).__getstate(),"
       " (A - B).__getstate(), (-A).__getstate()]");
  std::vector<Row> rows = random_rows(2, 150, 28, -10, 10);
  // A singular matrix: the inverse is infinities and NaNs, not an error.
  Row singular = rows[0];
  // Doubling is exact in float32, so the second column is exactly parallel to the first and their
  // cross product is exactly zero. In the model orthonormalize() then gives three zero axes, since
  // each later axis is built from that product, and keeps the translation.
  for (int i = 0; i < 3; i++)
    singular[3 + i] = singular[i] * 2;
  rows.push_back(singular);
  expect_rows(rows, oracle(R"(
def inverse(m):
    c = cols(m)
    if True:
        k = f(1) / dot(c[0], cross(c[1], c[2]))
        a, b, cc = m[0], m[3], m[6]
        d, e, ff = m[1], m[4], m[7]
        g, h, i = m[2], m[5], m[8]
        r = [(e*i - ff*h)*k, (ff*g - d*i)*k, (d*h - e*g)*k,
             (cc*h - b*i)*k, (a*i - cc*g)*k, (b*g - a*h)*k,
             (b*ff - cc*e)*k, (cc*d - a*ff)*k, (a*e - b*d)*k]
        t = rot(r + [f(0)]*3, m[9:12])
        return r + [-v for v in t]
def orthonormalize(m):
    c = cols(m)
    z = normalized(cross(c[0], c[1]))
    y = normalized(cross(z, c[0]))
    x = normalized(cross(y, z))
    return x + y + z + c[3]
for r in rows:
    A = [f(v) for v in r[0:12]]; B = [f(v) for v in r[12:24]]; p = [f(v) for v in r[24:27]]; k = f(r[27])
    if True:
        t = rot(A, p)
        out = compose(A, B, True) + compose(A, B, False) + [t[i] + A[9 + i] for i in range(3)]
        out += inverse(A) + orthonormalize(A) + [v * k for v in A]
        out += [A[i] + B[i] for i in range(12)] + [A[i] - B[i] for i in range(12)] + [-v for v in A]
    emit(out)
)",
                           rows));
}

TEST_F(MathOracle, QuaternionsMatchFloat32Steps)
{
  // The quaternion a is deliberately not of unit length, which tells the two matrix conversions
  // apart: for (0, 0, 0, 2) quat_to_matrix has 1 on the diagonal and make_tm_quat has 2*4 - 1 = 7.
  // The model goes on using the unscaled components after normalize(), so Quat's version must
  // return a new value. The two cvt calls swap the range ends, so a row with unequal ends tests
  // one ascending and one descending range.
  load("let a = M.Quat(r[0], r[1], r[2], r[3]), b = M.Quat(r[4], r[5], r[6], r[7])\n"
       "return [(a * b).__getstate(), (a * M.Point3(r[8], r[9], r[10])).__getstate(), (a * r[8]).__getstate(),"
       " a.normalize().__getstate(), M.quat_to_matrix(a).__getstate(), M.make_tm_quat(a).__getstate(),"
       " M.cvt(r[0], r[1], r[2], r[3], r[4]), M.cvt(r[0], r[2], r[1], r[3], r[4])]");
  std::vector<Row> rows = random_rows(3, 200, 11, -2, 2);
  expect_rows(rows, oracle(R"(
for r in rows:
    x, y, z, w = [f(v) for v in r[0:4]]; bx, by, bz, bw = [f(v) for v in r[4:8]]; p = [f(v) for v in r[8:11]]
    out = [w*bx + x*bw + y*bz - z*by, w*by - x*bz + y*bw + z*bx, w*bz + x*by - y*bx + z*bw, w*bw - x*bx - y*by - z*bz]
    one, two = f(1), f(2)
    out += [(two*(x*x + w*w) - one)*p[0] + two*(x*y - z*w)*p[1] + two*(x*z + y*w)*p[2],
            two*(x*y + z*w)*p[0] + (two*(y*y + w*w) - one)*p[1] + two*(y*z - x*w)*p[2],
            two*(x*z - y*w)*p[0] + two*(y*z + x*w)*p[1] + (two*(z*z + w*w) - one)*p[2]]
    out += [v * p[0] for v in (x, y, z, w)]
    n = np.sqrt(x*x + y*y + z*z + w*w)
    out += [v * (one / n) for v in (x, y, z, w)]
    m = [one - two*(y*y + z*z), two*(x*y + z*w), two*(x*z - y*w), two*(x*y - z*w), one - two*(x*x + z*z),
         two*(y*z + x*w), two*(x*z + y*w), two*(y*z - x*w), one - two*(x*x + y*y), f(0), f(0), f(0)]
    out += m
    m2 = list(m); m2[0] = two*(x*x + w*w) - one; m2[4] = two*(y*y + w*w) - one; m2[8] = two*(z*z + w*w) - one
    out += m2
    def cvt(v, x0, x1, y0, y1):
        lo, ylo, hi, yhi = (x0, y0, x1, y1) if x0 <= x1 else (x1, y1, x0, y0)
        if v <= lo: return ylo
        if not (v < hi): return yhi
        rng = hi - lo
        if not (abs(rng) > FLOOR): return ylo
        return ylo + (v - lo) * (yhi - ylo) / rng
    out += [cvt(x, y, z, w, bx), cvt(x, z, y, w, bx)]
    emit(out)
)",
                           rows));
}

// The quaternion of a matrix: the numpy model of the 16-candidate search over random,
// mirrored and scaled rotations.
TEST_F(MathOracle, QuaternionOfMatrixMatchesTheCandidateSearch)
{
  // A negative r[4] mirrors the third column and r[5] scales the matrix, with either sign. The
  // script returns the matrix along with its quaternion, 12 + 4 numbers, so the model can start
  // from exactly the matrix that the module converted.
  load("let m = M.make_tm_axis(M.Point3(r[0], r[1], r[2]), r[3])\n"
       "if (r[4] < 0) m[2] = -m[2]\n"
       "let s = m * r[5]\ns[3] = M.Point3()\nlet q = M.Quat(s)\n"
       "return [s.__getstate(), q.__getstate()]");
  std::vector<Row> rows = random_rows(4, 300, 6, -3, 3);
  // The fixed rows are a zero turn, a half turn about x, where w is close to zero, a mirrored
  // identity scaled by 2, and two turns about z by 0.5 and -0.5, which need opposite relative
  // signs of z and w.
  rows.push_back({0, 0, 1, 0, 1, 1});
  rows.push_back({1, 0, 0, 3.1415927f, 1, 1});
  rows.push_back({0, 1, 0, 0, -1, 2});
  rows.push_back({0, 0, 1, 0.5f, 1, 1});
  rows.push_back({0, 0, 1, -0.5f, 1, 1});
  // The matrices come from the module (its own trigonometry); the search is modelled on them.
  std::vector<Row> matrices, quats;
  for (const Row &r : rows)
  {
    std::vector<float> got = call(r);
    ASSERT_EQ(got.size(), 16u);
    matrices.push_back(Row(got.begin(), got.begin() + 12));
    quats.push_back(Row(got.begin() + 12, got.end()));
  }
  // The model flips the third column when the determinant is negative, takes four magnitudes from
  // the diagonal and tries their 16 sign patterns against the off-diagonal elements. A quaternion
  // and its negative give the same error, so the strict comparison matters: it keeps the first.
  // The mirrored identity scaled by 2 gives w = 0.5 * sqrt(7), about 1.3229, and zeros for the
  // rest, so the result is not normalized.
  std::vector<Row> expected = oracle(R"(
for r in rows:
    m = [f(v) for v in r]
    c = cols(m)
    if dot(c[0], cross(c[1], c[2])) < 0:
        m[6], m[7], m[8] = -m[6], -m[7], -m[8]
    m00, m11, m22 = m[0], m[4], m[8]
    m10, m20, m01, m21, m02, m12 = m[1], m[2], m[3], m[5], m[6], m[7]
    def half_root(v):
        return f(0.5) * np.sqrt(v) if v > 0 else f(0)
    one = f(1)
    w = half_root(one + m00 + m11 + m22); x = half_root(one + m00 - m11 - m22)
    y = half_root(one - m00 + m11 - m22); z = half_root(one - m00 - m11 + m22)
    best = f(3.4028235e38); result = [f(0)] * 4
    two = f(2)
    for s in range(16):
        q = [-x if s & 8 else x, -y if s & 4 else y, -z if s & 2 else z, -w if s & 1 else w]
        qx, qy, qz, qw = q
        sq = lambda v: v * v
        e = (sq(two*(qx*qy + qz*qw) - m10) + sq(two*(qx*qz - qy*qw) - m20) + sq(two*(qx*qy - qz*qw) - m01)
             + sq(two*(qy*qz + qx*qw) - m21) + sq(two*(qx*qz + qy*qw) - m02) + sq(two*(qy*qz - qx*qw) - m12))
        if e < best:
            best = e; result = q
    emit(result)
)",
                                     matrices);
  ASSERT_EQ(expected.size(), quats.size());
  // Signs of zero count here as well, so the order in which the candidates are tried is part of
  // what is compared.
  for (size_t i = 0; i < quats.size(); i++)
    for (size_t j = 0; j < 4; j++)
      EXPECT_TRUE(same_bits(float(quats[i][j]), from_bits(expected[i][j]))) << "row " << i << " value " << j;
}

TEST_F(MathOracle, InterpolationAndAnglesWithinTwoUlp)
{
  // Returns both normalized inputs as well as the results, 4 + 4 + 4 + 1 numbers. The model is fed
  // these quaternions and not the raw row, so a difference in normalize() cannot leak into the
  // comparison of qinterp.
  load("let a = M.Quat(r[0], r[1], r[2], r[3]).normalize(), b = M.Quat(r[4], r[5], r[6], r[7]).normalize()\n"
       "return [a.__getstate(), b.__getstate(), M.qinterp(a, b, r[8]).__getstate(), M.norm_s_ang(r[8] * 10)]");
  std::vector<Row> rows = random_rows(5, 200, 9, -1, 1);
  std::vector<Row> inputs, outputs;
  for (const Row &r : rows)
  {
    std::vector<float> got = call(r);
    ASSERT_EQ(got.size(), 13u);
    Row in(got.begin(), got.begin() + 8);
    in.push_back(double(float(r[8])));
    // Repeats the script's r[8] * 10 in float32, so both sides reduce the same angle, between -10
    // and 10. An angle of 10 leaves about 3.7168 after fmod, which is above pi, so 2 pi is taken
    // off and -2.5664 remains.
    in.push_back(double(float(r[8]) * 10.0f));
    inputs.push_back(in);
    outputs.push_back(Row(got.begin() + 8, got.end()));
  }
  // The model: the same float32 steps, each sine and arc cosine taken in double and
  // rounded once (the C library's float functions may round one unit apart). Each
  // component is then held to
  // 2 units in the last place of the largest of its two terms and itself (where the terms
  // cancel, the result's own last place is far finer than either term's).
  std::vector<Row> expected = mathtest::python_table(R"(
import math
import numpy as np
f = np.float32
def sin(v):
    return f(math.sin(float(v)))
for r in rows:
    a, b = [f(v) for v in r[0:4]], [f(v) for v in r[4:8]]
    t, ang = f(r[8]), f(r[9])
    d = a[0]*b[0] + a[1]*b[1] + a[2]*b[2] + a[3]*b[3]
    if d >= f(0.9999):
        q = [a[i] + t * (b[i] - a[i]) for i in range(4)]; scale = [abs(v) for v in q]
    elif d <= f(-0.9999):
        q = [-a[i] + t * (a[i] + b[i]) for i in range(4)]; scale = [abs(v) for v in q]
    else:
        s = f(-1) if d < 0 else f(1)
        th = f(math.acos(float(abs(d)))); st = sin(th)
        ka = sin((f(1) - t) * th) / st; kb = sin(t * th) / st
        q = [ka * a[i] + kb * (s * b[i]) for i in range(4)]
        scale = [max(abs(q[i]), abs(ka * a[i]), abs(kb * b[i])) for i in range(4)]
    two_pi, pi = f(6.2831855), f(3.1415927)
    n = np.fmod(ang, two_pi)
    n = n - two_pi if n > pi else (n + two_pi if n < -pi else n)
    print(' '.join(repr(float(v)) for v in q + [n] + scale + [abs(n)]))
)",
                                                     inputs);
  ASSERT_EQ(expected.size(), outputs.size());
  // The model prints ten numbers per row, five results and then five scales, so the scale of
  // result j is at 5 + j. They are plain decimals, hence the cast instead of from_bits().
  for (size_t i = 0; i < outputs.size(); i++)
    for (size_t j = 0; j < 5; j++)
    {
      const float want = float(expected[i][j]);
      const float scale = float(expected[i][5 + j]);
      // The gap from the scale to the next float above it is one unit in the last place at that
      // size. For a scale of 1 it is about 1.19e-7, so the result may be off by about 2.4e-7.
      const float unit = nextafterf(scale, INFINITY) - scale;
      EXPECT_LE(fabsf(float(outputs[i][j]) - want), 2 * unit)
          << "row " << i << " value " << j << ": " << outputs[i][j] << " vs " << want;
    }
}

TEST_F(MathOracle, IntegerPointsWrapModulo2To32)
{
  load("let a = M.IPoint3(r[0], r[1], r[2]), b = M.IPoint3(r[3], r[4], r[5])\n"
       "return [(a + b).__getstate(), (a - b).__getstate(), (-a).__getstate()]");
  // Integers reach the script as floats here, so the rows use float-exact integers.
  std::vector<Row> rows;
  mathtest::Lcg lcg(6);
  for (int i = 0; i < 200; i++)
  {
    Row r;
    // 2147483520 is 2^31 - 128, the largest float32 below 2^31, so the rounded values still fit a
    // signed 32-bit integer.
    for (int j = 0; j < 6; j++)
      r.push_back(double(float(std::floor(lcg.uniform(-2147483648.0, 2147483520.0)))));
    rows.push_back(r);
  }
  // Overflows on purpose: 2147483520 + 2147483520 = 4294967040 wraps to -256, -2147483648 -
  // 2147483520 wraps to 128, and the negation of -2147483648 is itself.
  rows.push_back({2147483520.0, -2147483648.0, 0, 2147483520.0, 2147483520.0, 1});
  std::vector<Row> expected = mathtest::python_table(R"(
def s32(v):
    v %= 1 << 32
    return v - (1 << 32) if v >= 1 << 31 else v
for r in rows:
    a = [int(v) for v in r[0:3]]; b = [int(v) for v in r[3:6]]
    print(' '.join(str(s32(v)) for v in [a[i] + b[i] for i in range(3)] + [a[i] - b[i] for i in range(3)] + [-v for v in a]))
)",
                                                     rows);
  ASSERT_EQ(expected.size(), rows.size());
  for (size_t i = 0; i < rows.size(); i++)
  {
    std::vector<float> got = call(rows[i]);
    ASSERT_EQ(got.size(), 9u);
    // The state elements are script integers; 32-bit values are exact in a double.
    for (size_t j = 0; j < 9; j++)
      EXPECT_EQ(double(got[j]), double(float(expected[i][j]))) << "row " << i;
  }
}

// Builds one script with a function per row that returns a TMatrix, a Point3 and a DPoint3, and
// turns them all into text in one run. The model prints three lines per row in the same order, so
// the two sides are matched by position alone.
TEST_F(MathOracle, TextsMatchPrintfConversions)
{
  std::vector<Row> rows = random_rows(7, 100, 12, -1e6, 1e6);
  rows.push_back({0.1, 1e-7, -2.5, 1e20, 123456789, 0.5, 1, 2, 3, 4, 5, 6});
  std::string script = "let M = require(\"orvan.math\")\nreturn [\n";
  for (const Row &r : rows)
  {
    char line[1024];
    // Nine significant digits are enough to bring a float32 back unchanged. In the expected text
    // the nine axis numbers of a matrix use the same precision and its translation the shorter %g:
    // a float32 0.1 reads 0.100000001 in the first and 0.1 in the second.
    snprintf(line, sizeof(line),
             "  function() { let m = M.TMatrix(); m.__setstate([%.9g, %.9g, %.9g, %.9g, %.9g, %.9g, %.9g, %.9g, "
             "%.9g, %.9g, %.9g, %.9g]); return [m, M.Point3(%.9g, %.9g, %.9g), M.DPoint3(%.9g, %.9g, %.9g)] },\n",
             r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[0], r[1], r[2], r[3], r[4], r[5]);
    script += line;
  }
  script += "].map(@(f) f().map(@(v) v.tostring()))";
  put("texts.mrl", script);
  Sdbind::Object texts;
  std::string error;
  ASSERT_TRUE(mods->requireModule("texts.mrl", true, nullptr, texts, error)) << error;
  std::string model = R"(
import sys
for r in rows:
    v = [float(np.float32(x)) for x in r]
    print('TMatrix([%.9g, %.9g, %.9g] [%.9g, %.9g, %.9g] [%.9g, %.9g, %.9g] [%g, %g, %g])' % tuple(v))
    print('Point3(%g, %g, %g)' % tuple(v[0:3]))
    print('DPoint3(%g, %g, %g)' % tuple(v[3:6]))
)";
  std::ostringstream in;
  // Seventeen digits carry a double exactly, so a value such as 0.1, which is no float32, is
  // rounded once, by the model itself.
  in.precision(17);
  for (const Row &r : rows)
  {
    for (size_t i = 0; i < r.size(); i++)
      in << (i ? " " : "") << r[i];
    in << '\n';
  }
  testutil::ProcessResult res = testutil::run_python(
      "import numpy as np\nrows = [[float(v) for v in l.split()] for l in __import__('sys').stdin if l.strip()]\n" + model, {},
      in.str());
  ASSERT_EQ(res.exitCode, 0);
  std::istringstream lines(res.out);
  Sdbind::TableIterator outer(texts);
  Sdbind::Object key, group;
  size_t n = 0;
  while (outer.next(key, group))
  {
    Sdbind::TableIterator inner(group);
    Sdbind::Object k, text;
    while (inner.next(k, text))
    {
      std::string want;
      std::getline(lines, want);
      EXPECT_EQ(svm_get_handle_string(&text.getHandle()), want) << "case " << n;
    }
    n++;
  }
  // Without this count an empty or short script result would pass, as the loop compares just the
  // groups it finds.
  EXPECT_EQ(n, rows.size());
}

TEST_F(MathOracle, DPoint3WordsAreTheDoublesLittleEndian)
{
  load("let p = M.DPoint3(r[0], r[1], r[2])\nreturn p.__getstate()");
  std::vector<Row> rows = random_rows(8, 50, 3, -1e10, 1e10);
  // 1.0 is 0x3FF0000000000000, so its words are 0 and 1072693248, low word first; -1.0 gives 0 and
  // -1074790400. The next row adds a negative zero, whose high word is the sign bit alone, and
  // values near the ends of the float32 range.
  rows.push_back({1, -1, 0});
  rows.push_back({-0.0, double(1e-30f), double(3.4028235e38f)});
  std::vector<Row> expected = mathtest::python_table(R"(
import struct
for r in rows:
    words = []
    for v in r:
        words += list(struct.unpack('<ii', struct.pack('<d', v)))
    print(' '.join(str(w) for w in words))
)",
                                                     rows);
  ASSERT_EQ(expected.size(), rows.size());
  for (size_t i = 0; i < rows.size(); i++)
  {
    int64_t top = svm_get_top(vm);
    // Makes the call by hand instead of through call(), because flatten() would turn the words
    // into floats, and a 32-bit word can lose its low bits there.
    function.push();
    svm_push_null(vm);
    svm_create_array(vm, 0);
    for (double v : rows[i])
    {
      svm_push_float(vm, float(v));
      svm_append_to_array(vm, -2);
    }
    ASSERT_EQ(svm_call_closure(vm, 2, true, true), 0);
    Sdbind::Object state = Sdbind::Object::fromStack(vm, -1);
    for (int j = 0; j < 6; j++)
      EXPECT_EQ(state.getSlotAt(j).getHandle().integer, int64_t(expected[i][size_t(j)])) << "row " << i;
    svm_set_top(vm, top);
  }
}

// The spline's control points, length table and samples against the same float32 steps.
TEST(SplineOracle, PointsAndLengthTablesMatchFloat32Steps)
{
  struct Case
  {
    std::vector<float> points;
    bool closed;
    float tension;
  };
  // Five points open give 4 segments and, at 16 steps each, a table of 65 lengths; closed they
  // give 5 segments and 81 lengths. Tension 1 makes the tangent factor 0.5 - 0.5 * tension zero.
  // Two points are the smallest case, with one segment and 17 lengths.
  std::vector<Case> cases = {{{0, 0, 10, 0, 10, 10, 0, 10, 5, 5}, false, 0},
                             {{0, 0, 10, 0, 10, 10, 0, 10, 5, 5}, true, 0},
                             {{0, 0, 10, 0, 10, 10, 0, 10, 5, 5}, false, 1},
                             {{0, 0, 3, 4}, false, 0.25f}};
  mathtest::Lcg lcg(9);
  for (int c = 0; c < 6; c++)
  {
    Case k{{}, c % 2 == 1, float(lcg.uniform(-0.5, 1))};
    // The sizes run 2, 5, 8 up to 17 points, with the odd cases closed.
    int n = 2 + c * 3;
    for (int i = 0; i < 2 * n; i++)
      k.points.push_back(float(lcg.uniform(-50, 50)));
    cases.push_back(k);
  }
  std::vector<Row> rows;
  std::vector<std::vector<float>> got;
  for (const Case &k : cases)
  {
    CatmullRomSplineBuilder2D spline;
    // Reads the flat float list as x, y pairs, which needs Point2 to be two adjacent floats; the
    // point count is therefore half the list's size.
    spline.build(reinterpret_cast<const Point2 *>(k.points.data()), int(k.points.size() / 2), k.closed, k.tension);
    // The row starts with the closed flag and the tension, and the model reads the points from
    // index 2 on.
    Row r = {k.closed ? 1.0 : 0.0, double(k.tension)};
    for (float v : k.points)
      r.push_back(v);
    rows.push_back(r);
    std::vector<float> out(spline.lengthTable().begin(), spline.lengthTable().end());
    for (int i = 0; i <= 20; i++)
    {
      // Runs from -0.125 to 1.125 in steps that float32 holds exactly, so both ends are overrun.
      // An open spline clamps these to 0 and 1, while a closed one wraps them: -0.125 samples at
      // 0.875 and 1.125 at 0.125.
      const float t = float(i) / 16.0f - 0.125f;
      const Point2 raw = spline.getRawPoint(t), mono = spline.getMonotonicPoint(t);
      out.insert(out.end(), {raw.x, raw.y, mono.x, mono.y});
    }
    out.push_back(spline.getTotalSplineLength());
    got.push_back(out);
  }
  // The length table is a running sum of the chords between neighbouring samples. For the
  // monotonic point the model looks for the first entry not below total * t, by bisection, and
  // interpolates the curve parameter between that entry and the one before it; at entry 0 it
  // returns the start, as there is none before.
  std::vector<Row> expected = oracle(R"(
import math
for r in rows:
    closed, tension = r[0] != 0, f(r[1])
    pts = [(f(r[i]), f(r[i + 1])) for i in range(2, len(r) - 1, 2)]
    ctrl = [pts[-1]] + pts + [pts[0], pts[1]] if closed else [pts[0]] + pts + [pts[-1]]
    c = len(ctrl)
    def at(u):
        u = f(u)
        if not (u > 0): u = f(0)
        elif u > 1: u = f(1)
        seg = c - 3
        s = f(seg) * u
        i = int(math.floor(s))
        if i < seg: v = s - f(i)
        else: i, v = seg - 1, f(1)
        q0, q1, q2, q3 = ctrl[i], ctrl[i + 1], ctrl[i + 2], ctrl[i + 3]
        v2 = v * v; v3 = v2 * v
        h00 = f(2) * v3 - f(3) * v2 + f(1); h10 = v3 - f(2) * v2 + v
        h01 = f(-2) * v3 + f(3) * v2; h11 = v3 - v2
        k = f(0.5) - f(0.5) * tension
        return [h00 * q1[j] + h01 * q2[j] + k * (h10 * (q2[j] - q0[j]) + h11 * (q3[j] - q1[j])) for j in range(2)]
    n = 16 * (c - 3)
    step = f(1) / f(n)
    table = [f(0)]
    prev = at(f(0))
    for j in range(1, n + 1):
        p = at(f(j) * step)
        dx, dy = p[0] - prev[0], p[1] - prev[1]
        table.append(table[-1] + np.sqrt(dx * dx + dy * dy))
        prev = p
    total = table[-1]
    def prepare(t):
        if closed: return t - f(math.floor(t))
        if not (t > 0): return f(0)
        return t if t < 1 else f(1)
    def mono(t):
        t = prepare(t)
        target = total * t
        lo, hi = 0, len(table) - 1
        while lo <= hi:
            mid = (lo + hi) // 2
            if target > table[mid]: lo = mid + 1
            else: hi = mid - 1
        i = min(lo, len(table) - 1)
        if i == 0: return at(f(0))
        ff = f(1) / f(len(table) - 1)
        a, b = table[i - 1], table[i]
        return at(ff * f(i - 1) + (ff * f(i) - ff * f(i - 1)) * (target - a) / (b - a))
    out = list(table)
    for i in range(21):
        t = f(i) / f(16) - f(0.125)
        out += at(prepare(t)) + mono(t)
    out.append(total)
    emit(out)
)",
                                     rows);
  ASSERT_EQ(expected.size(), got.size());
  for (size_t i = 0; i < got.size(); i++)
  {
    // The size covers the table, 21 samples of four numbers and the total length: 17 + 84 + 1 =
    // 102 for the two-point spline. A different number of table entries therefore stops here,
    // before values are compared at shifted positions.
    ASSERT_EQ(got[i].size(), expected[i].size()) << "case " << i;
    for (size_t j = 0; j < got[i].size(); j++)
      EXPECT_TRUE(same_bits(got[i][j], from_bits(expected[i][j]))) << "case " << i << " value " << j;
  }
}
} // namespace
