// Runs decoded sequences of "orvan.math" operations on one machine: constructors with
// any arguments, clones, operators, members, state arrays of odd sizes and kinds, spline
// builds and samples with NaN and infinities. Each operation either answers or raises a
// script error; nothing may crash, leak or read outside a value.
#include "fuzz/scriptStepsFuzzUtil.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanMath.h"
#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "script/stdlib/sdModules.h"
#include "script/stdlib/sdModulesFileAccess.h"

#include <string.h>

namespace
{
// One step: op(a, b, c) over values of the pool; the result replaces a pool entry. Every
// operation runs in a try, so a raised error only leaves null.
const char STEPS[] = R"(
let classes = [M.Point2, M.Point3, M.DPoint3, M.Point4, M.TMatrix, M.Quat, M.IPoint2, M.IPoint3, M.IPoint4,
  M.E3DCOLOR, M.Color3, M.Color4, M.CatmullRomSplineBuilder2D]
let members = ["x", "y", "z", "w", "r", "g", "b", "a", "u", 0, 1, 2, 3, 4, -1]
let steps = [
  @(a, b, c, n) classes[n % classes.len()](),
  @(a, b, c, n) classes[n % classes.len()](a),
  @(a, b, c, n) classes[n % classes.len()](a, b),
  @(a, b, c, n) classes[n % classes.len()](a, b, c),
  @(a, b, c, n) classes[n % classes.len()](a, b, c, a),
  @(a, b, c, n) classes[n % classes.len()](a, b, c, a, b),
  @(a, b, c, n) clone a,
  @(a, b, c, n) a + b,
  @(a, b, c, n) a - b,
  @(a, b, c, n) a * b,
  @(a, b, c, n) a % b,
  @(a, b, c, n) -a,
  @(a, b, c, n) a[members[n % members.len()]],
  function(a, b, c, n) { a[members[n % members.len()]] = b; return a },
  @(a, b, c, n) a.__getstate(),
  function(a, b, c, n) { a.__setstate(b); return a },
  @(a, b, c, n) a.tostring(),
  @(a, b, c, n) a.normalize(),
  @(a, b, c, n) a.length(),
  @(a, b, c, n) a.lengthSq(),
  function(a, b, c, n) { a.orthonormalize(); return a },
  @(a, b, c, n) a.inverse(),
  @(a, b, c, n) a.setcol(b, c),
  @(a, b, c, n) a.setcol(b, c, c, c),
  @(a, b, c, n) a.set(b, c, b),
  @(a, b, c, n) a.build(b),
  @(a, b, c, n) a.build(b, (n & 1) == 1, c),
  @(a, b, c, n) a.getRawPoint(b),
  @(a, b, c, n) a.getMonotonicPoint(b),
  @(a, b, c, n) a.getTotalSplineLength(),
  @(a, b, c, n) M.matrix_to_euler(a),
  @(a, b, c, n) M.euler_to_quat(a),
  @(a, b, c, n) M.dir_to_quat(a),
  @(a, b, c, n) M.quat_to_euler(a),
  @(a, b, c, n) M.quat_to_matrix(a),
  @(a, b, c, n) M.quat_rotation_arc(a, b),
  @(a, b, c, n) M.qinterp(a, b, c),
  @(a, b, c, n) M.cvt(a, b, c, a, b),
  @(a, b, c, n) M.make_tm_quat(a),
  @(a, b, c, n) M.make_tm_axis(a, b),
  @(a, b, c, n) M.norm_s_ang(a),
  @(a, b, c, n) [a, b, c],
  function(a, b, c, n) { let r = []; for (local i = 0; i < n % 17; i++) r.append(i % 3 == 0 ? a : i % 3 == 1 ? b : c); return r },
  @(a, b, c, n) {[0] = a, [1] = b, [2] = c},
]
return function(op, a, b, c, n) {
  try { return steps[op % steps.len()](a, b, c, n) } catch (e) { return null }
}
)";

const double NUMBERS[] = {0, 1, -1, 0.5, 2, 3, 16777217, 1e38, -1e-30, 2147483647, -2147483648.0, 4294967297.0, 3e9};

void quiet(SDVM *, const char *, ...) {}

constexpr int POOL = 16;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  SDVM *vm = svm_create_vm(256);
  svm_set_print_functions(vm, quiet, quiet);
  auto *modules = new SdModules(vm, new SdModulesOrvanFileAccess(true, 0));
  bindmarlet::bind_orvan_math(modules);
  {
    // The steps reach the module's exports as the root table's "M".
    Sdbind::Object step = compile_fuzz_steps(vm, *modules, "orvan.math", "M", STEPS, sizeof(STEPS) - 1);
    Sdbind::Object pool[POOL];
    for (int i = 0; i < POOL; i++)
    {
      const int k = i % int(sizeof(NUMBERS) / sizeof(NUMBERS[0]));
      pool[i] = k % 2 ? Sdbind::Object(vm, make_float(float(NUMBERS[k]))) : Sdbind::Object(vm, make_integer(int64_t(NUMBERS[k])));
    }
    pool[13] = Sdbind::Object(vm, make_float(__builtin_nanf("")));
    pool[14] = Sdbind::Object(vm, make_float(__builtin_inff()));
    pool[15] = Sdbind::Object(vm, make_float(-__builtin_inff()));
    for (size_t at = 0; !step.isNull() && at + 5 <= size && at < 5 * 64; at += 5)
    {
      const uint8_t *p = data + at;
      step.push();
      svm_push_null(vm);
      svm_push_int(vm, p[0]);
      pool[p[1] % POOL].push(vm);
      pool[p[2] % POOL].push(vm);
      pool[p[3] % POOL].push(vm);
      svm_push_int(vm, p[4]);
      if (svm_call_closure(vm, 6, true, false) == 0)
        pool[(p[1] >> 4) % POOL] = Sdbind::Object::fromStack(vm, -1);
      svm_set_top(vm, 0);
    }
  }
  delete modules;
  svm_destroy_vm(vm);
  return 0;
}
