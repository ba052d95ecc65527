// The interpreter's arithmetic and its programs checked against implementations we did
// not write: Python 3 (integers, '%g'), numpy.float32 and Lua 5.4.
#include "script/vm/sdVM.h"

#include "script/vm/scriptWorld.h"
#include "script/vm/testasm/asmPrograms.h"
#include "script/vm/testasm/vmAssembler.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace testutil;

namespace
{
// Gives each test a VM of its own on a fresh shared state. The members are destroyed in reverse
// order, so vmHold drops its reference to the VM before world goes away; keep world declared
// first.
class OracleTest : public ::testing::Test
{
protected:
  ScriptWorld world;
  SDVM *vm = nullptr;
  ValueRef vmHold;
  void SetUp() override
  {
    vm = create_vm(world.get(), 1024);
    vmHold.assign(make_object(SDTYPE_THREAD, vm));
  }
  void TearDown() override { vm->finalize(); }

  // Copies the characters out before s lets go of the string, reading up to the first zero byte.
  std::string text(const tagSDObject &v)
  {
    ValueRef s;
    vm->toString(v, s.value);
    return s.value.string->chars;
  }
};

// Chosen for the edges: 64 and 65 as shift counts mask to 0 and 1, INT64_MIN with -1 overflows a
// division, and the large values wrap when added or multiplied. Taken as ordered pairs, the 18
// values give 324 input lines.
const int64_t INTS[] = {0, 1, -1, 2, -2, 3, -7, 7, 63, 64, 65, 1000003, -1000003, INT64_MAX, INT64_MIN, INT64_MIN + 1,
                        0x123456789abcdefLL, -0x123456789abcdefLL};

TEST_F(OracleTest, IntegerOperatorsAgreeWithPython)
{
  std::ostringstream ours, pairs;
  const char ops[] = {'+', '-', '*', '/', '%'};
  for (int64_t a : INTS)
    for (int64_t b : INTS)
    {
      pairs << a << " " << b << "\n";
      for (char op : ops)
      {
        ValueRef r;
        // A refused operation writes E in its column, so failures are compared as well. The script
        // expects one for / and % by 0 and for INT64_MIN / -1, but 0 for INT64_MIN % -1.
        if (vm->arithOp(op, r.value, make_integer(a), make_integer(b)))
          ours << r.value.integer << " ";
        else
          ours << "E ";
      }
      // The order matches the script's last six columns: and, or, xor, left shift, arithmetic
      // right shift, logical right shift. Code 1 is left out because it names no operation and
      // would fail.
      for (int code : {0, 2, 3, 4, 5, 6})
      {
        ValueRef r;
        ASSERT_TRUE(vm->bitwiseOp(code, r.value, make_integer(a), make_integer(b)));
        ours << r.value.integer << " ";
      }
      ours << "\n";
    }
  // Python integers do not overflow and its // rounds down, so wrap() folds results into 64 signed
  // bits and tdiv() cuts towards zero: -7 / 2 gives -3 here, where // would give -4, and the
  // remainder is -7 - 2 * -3 = -1. Each row ends in a space because the loop above writes one
  // after every column.
  const char *py = R"(
import sys
M = 1 << 64
def wrap(x):
    x %= M
    return x - M if x >= 1 << 63 else x
def tdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q
out = []
for line in sys.stdin:
    a, b = map(int, line.split())
    row = [str(wrap(a + b)), str(wrap(a - b)), str(wrap(a * b))]
    if b == 0 or (b == -1 and a == -(1 << 63)):
        row.append('E')
    else:
        row.append(str(wrap(tdiv(a, b))))
    if b == 0:
        row.append('E')
    elif b == -1:
        row.append('0')
    else:
        row.append(str(a - b * tdiv(a, b)))
    s = b & 63
    row += [str(a & b), str(a | b), str(a ^ b), str(wrap(a << s)), str(a >> s), str(wrap((a % M) >> s))]
    out.append(' '.join(row) + ' ')
print('\n'.join(out))
)";
  ProcessResult r = run_python(py, {}, pairs.str());
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(ours.str(), r.out);
}

// An integer joined to a string is written as Python's str() writes it: each operand
// order, and appended in place to a string only one holder has.
TEST_F(OracleTest, IntegersJoinedToStringsAgreeWithPython)
{
  std::ostringstream ours, input;
  for (int64_t a : INTS)
  {
    input << a << "\n";
    ValueRef left, right, sole;
    ASSERT_TRUE(vm->arithOp('+', left.value, make_string(vm->shared, "<", 1), make_integer(a)));
    ASSERT_TRUE(vm->arithOp('+', right.value, make_integer(a), make_string(vm->shared, ">", 1)));
    // A text no other value holds, so that it is grown where it lies.
    const std::string unique = "sole" + std::to_string(uint64_t(a) * 7919);
    // The factor is odd, so different integers give different texts even after wrapping modulo
    // 2^64. The script repeats the wrap: -1 becomes 18446744073709543697 on both sides.
    sole.assign(make_string(vm->shared, unique.data(), int64_t(unique.size())));
    ASSERT_EQ(sole.value.string->refCount, 1u);
    ASSERT_TRUE(vm->appendToSoleString(sole.value, make_integer(a)));
    ours << text(left.value) << " " << text(right.value) << " " << text(sole.value) << "\n";
  }
  const char *py = R"(
import sys
for line in sys.stdin:
    a = int(line)
    print('<%d %d> sole%d%d' % (a, a, (a * 7919) % (1 << 64), a))
)";
  ProcessResult r = run_python(py, {}, input.str());
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(ours.str(), r.out);
}

TEST_F(OracleTest, FloatResultsAgreeWithNumpyFloat32)
{
  // No value is zero, so no division is refused. The products reach both ends of the range: 1e30 *
  // 1e30 overflows to infinity and the square of -1e-30 underflows to zero.
  const float values[] = {0.1f, -2.5f, 3.0f, 1e30f, -1e-30f, 7.25f, 16777217.0f, 0.333333f};
  std::ostringstream ours, input;
  for (float a : values)
    for (float b : values)
    {
      input << a << " " << b << "\n";
      for (char op : {'+', '-', '*', '/'})
      {
        ValueRef r;
        ASSERT_TRUE(vm->arithOp(op, r.value, make_float(a), make_float(b)));
        // Bit patterns are compared, not decimal text, so a rounding difference in the last bit or
        // a wrong sign of zero shows up.
        uint32_t bits = uint32_t(r.value.raw);
        ours << bits << " ";
      }
      ours << "\n";
    }
  const char *py = R"(
import sys, numpy as np
out = []
for line in sys.stdin:
    a, b = (np.float32(float(x)) for x in line.split())
    with np.errstate(all='ignore'):
        rs = [a + b, a - b, a * b, a / b]
    out.append(' '.join(str(int(np.float32(r).view(np.uint32))) for r in rs) + ' ')
print('\n'.join(out))
)";
  // The inputs go through text: print them exactly.
  std::ostringstream exact;
  // Nine significant digits bring any float32 back unchanged. With the default six, 16777216 would
  // be sent as 1.67772e+07 and read back as 16777200.
  exact.precision(9);
  for (float a : values)
    for (float b : values)
      exact << double(a) << " " << double(b) << "\n";
  ProcessResult r = run_python(py, {}, exact.str());
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(ours.str(), r.out);
}

TEST_F(OracleTest, FloatTextAgreesWithPythonPercentG)
{
  // These fall on both sides of the points where %g changes its form: 100000 stays as it is,
  // 1000000 becomes 1e+06 and 1e-7 becomes 1e-07.
  const float values[] = {0.0f, 1.5f, -2.25f, 1e10f, 1.0f / 3.0f, 123456789.0f, 1e-7f, 100000.0f, 1000000.0f};
  std::ostringstream ours, input;
  input.precision(9);
  for (float v : values)
  {
    ours << text(make_float(v)) << "\n";
    input << double(v) << "\n";
  }
  ProcessResult r = run_python(
      "import sys, numpy as np\nfor l in sys.stdin: print('%g' % float(np.float32(float(l))))\n", {}, input.str());
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(ours.str(), r.out);
}

// Runs a program with the root table as its only argument and returns the result as text. Assembly
// errors and failed runs come back as text too, so the caller's comparison fails with something
// readable.
std::string run_program(SDVM *vm, VmSharedState *ss, const char *text)
{
  ValueRef c;
  std::string err;
  if (!assemble_closure(ss, text, c, err))
    return err;
  int64_t base = vm->stackTop;
  vm->push(vm->rootTable.value);
  ValueRef result;
  bool ok = vm->execute(c.value, 1, base, result.value, false);
  // Done before looking at ok, so that a failed run also leaves the stack balanced for the next
  // program.
  vm->pop(vm->stackTop - base);
  if (!ok)
    return "error";
  ValueRef s;
  vm->toString(result.value, s.value);
  return s.value.string->chars;
}

TEST_F(OracleTest, ProgramsAgreeWithLuaAndPython)
{
  struct Program
  {
    std::string assembly;
    const char *lua;
    const char *python;
  };
  // Each entry states one computation three times. The expected outputs are 17711 for fib(22), 285
  // + 45 = 330 for squares plus keys, and 5 * 100 + 7 = 507 for the counter and the caught error.
  const Program programs[] = {
      {fib_program_assembly(22),
       "local function fib(n) if n < 2 then return n end return fib(n-1) + fib(n-2) end print(fib(22))",
       "def fib(n):\n  return n if n < 2 else fib(n-1) + fib(n-2)\nprint(fib(22))"},
      // A generator of i*i for i in 0..9, summed with its keys by foreach.
      {R"(
.func main stack=12
  CLOSURE t=1 w=0
  LOADROOT t=2
  CALL t=3 w=1 b=2 c=1
  LOADINT t=4 w=0
  PREFOREACH t=3 b=5 w=@end
loop:
  POSTFOREACH t=3 w=@end
  ADD t=4 b=4 w=6
  ADD t=4 b=4 w=5
  FOREACH t=3 b=5 w=to:loop
end:
  RETURN t=0 w=4
.func gen generator stack=6
  LOADINT t=1 w=0
again:
  MUL t=2 b=1 w=1
  YIELD t=0 w=2
  ADDI t=1 b=1 w=1
  JCMPI b=1 w=10 c=11 t=@again
  RETURN t=255 w=0
.end
.end
)",
       "local co = coroutine.wrap(function() for i = 0, 9 do coroutine.yield(i*i) end end) local s, k = 0, 0 "
       "for v in co do s = s + v + k k = k + 1 end print(s)",
       "def gen():\n  for i in range(10): yield i*i\ns = 0\nfor k, v in enumerate(gen()): s += v + k\nprint(s)"},
      // A counter closure over an outer, called 5 times, then an error thrown two frames
      // down caught by the outer frame: result count * 100 + 7.
      {R"(
.func main stack=12
  LOADINT t=1 w=0
  CLOSURE t=2 w=0
  LOADINT t=6 w=5
loop:
  LOADROOT t=3
  CALL t=255 w=2 b=3 c=1
  ADDI t=6 b=6 w=-1
  JCMPI b=6 w=0 c=8 t=@loop
  PUSHTRAP t=7 w=@caught
  CLOSURE t=8 w=1
  LOADROOT t=9
  CALL t=255 w=8 b=9 c=1
  POPTRAP t=1
caught:
  LOADINT t=10 w=100
  MUL t=10 b=1 w=10
  ADD t=10 b=10 w=7
  RETURN t=0 w=10
.func inc stack=4
.outer 0 1 x
  GETOUTER t=1 w=0
  ADDI t=1 b=1 w=1
  SETOUTER t=255 w=0 b=1
  RETURN t=255 w=0
.end
.func outer stack=6
  CLOSURE t=1 w=0
  LOADROOT t=2
  CALL t=255 w=1 b=2 c=1
  RETURN t=255 w=0
.func thrower stack=4
  LOADINT t=1 w=7
  THROW t=1
.end
.end
.end
)",
       "local x = 0 local function inc() x = x + 1 end for i = 1, 5 do inc() end "
       "local ok, e = pcall(function() (function() error(7, 0) end)() end) print(x * 100 + e)",
       "x = 0\ndef inc():\n  global x\n  x += 1\nfor i in range(5): inc()\n"
       "def thrower(): raise ValueError(7)\ntry:\n  (lambda: thrower())()\nexcept ValueError as e:\n  print(x * 100 + e.args[0])"},
  };
  for (const Program &p : programs)
  {
    std::string ours = run_program(vm, world.get(), p.assembly.c_str());
    ProcessResult lua = run_process({"lua5.4", "-e", p.lua});
    ProcessResult py = run_python(p.python);
    ASSERT_EQ(lua.exitCode, 0) << lua.out;
    ASSERT_EQ(py.exitCode, 0) << py.out;
    EXPECT_EQ(ours + "\n", lua.out);
    EXPECT_EQ(ours + "\n", py.out);
  }
}
} // namespace
