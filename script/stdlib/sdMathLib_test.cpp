// The math library through scripts, and its single-precision functions against
// Python's math module on float32 inputs (results rounded to float32, within 1 ulp;
// NaN, infinities and -0.0 exact).
#include "script/stdlib/sdMathLib.h"

#include "script/stdlib/stdlibTestUtil.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

namespace
{
using stdlibtest::ScriptRunner;

// Each case is a whole script; the expected text is what it prints, or the error message in angle
// brackets when it fails.
TEST(MathLib, EdgeCasesThroughScripts)
{
  ScriptRunner r({svmstd_register_math});
  ASSERT_TRUE(r.registered);
  struct Case
  {
    const char *source;
    const char *expected;
  } cases[] = {
      {"srand(0)\nprint(rand() + \" \" + rand())", "1013894961 1196453474"},
      {"print(round(0.5) + \" \" + round(-0.5) + \" \" + round(2.5) + \" \" + round(-2.5))", "1 -1 3 -3"},
      // Floats print without a trailing ".0"; typeof tells the kind.
      {"print(round(0.49999997) + \" \" + typeof floor(2) + \" \" + floor(2))", "0 float 2"},
      {"print(asin(2) == asin(1))", "true"},
      {"print(acos(-5) == acos(-1))", "true"},
      {"print(abs(-3) + \" \" + typeof abs(-3) + \" \" + abs(-3.5) + \" \" + fabs(-3) + \" \" + typeof fabs(-3))",
       "3 integer 3.5 3 float"},
      {"print(abs(-9223372036854775807 - 1))", "-9223372036854775808"},
      {"local m = min(3, 1.0, 1)\nprint(m + \" \" + typeof m)", "1 float"},
      {"local m = max(2, 2.0)\nprint(m + \" \" + typeof m)", "2 integer"},
      {"print(min(1, \"a\"))", "<error: parameter 2 has an invalid type 'string' ; expected: 'integer|float'>"},
      {"print(clamp(5, 1, 3) + \" \" + clamp(0, 1, 3) + \" \" + clamp(2, 1, 3))", "3 1 2"},
      {"print(clamp(2, 3, 1))", "<error: Invalid clamp range: min>max>"},
      {"print(hash({a = 1}) == hash({b = 2}))", "true"},
      {"print(deep_hash({a = 1}) == deep_hash({a = 2}))", "false"},
      {"print(deep_hash([1, [2]]) == deep_hash([1, [2]]))", "true"},
      {"print(deep_hash(1, 0))", "<error: hashing depth must be >= 1>"},
      {"print(hash(function() {}))", "<error: unsupported type for hashing>"},
      {"print(deep_hash([[print]], 1) >= 0)", "true"},
      {"print(hash(-1) >= 0)", "true"},
      {"print(RAND_MAX + \" \" + (PI == 3.14159274) + \" \" + (FLT_MIN > 0))", "2147483647 true true"},
      {"print(pow(2, 10) + \" \" + sqrt(16) + \" \" + atan2(0, -1) + \" \" + exp(0))", "1024 4 3.14159 1"},
  };
  // One VM runs every case in turn, so a case that needs a known random state seeds it itself.
  for (const Case &c : cases)
    EXPECT_EQ(r.run(c.source), c.expected) << c.source;
}

TEST(MathLib, HashOfValuesFollowsTheFoldOrder)
{
  // A string and an integer hashed by hand with the FNV-1a 64-bit fold.
  ScriptRunner r({svmstd_register_math});
  // Written out again instead of shared with the library, so a changed constant there makes this
  // test fail.
  const uint64_t basis = 0xcbf29ce484222325ull, prime = 0x100000001b3ull;
  tagSDObject v;
  svm_push_int(r.vm, 7);
  svm_get_handle(r.vm, -1, &v);
  uint64_t h = 0;
  ASSERT_TRUE(svmstd_hash_value(r.vm, v, basis, &h, 1));
  // The type goes in first and the value 7 second, each by XOR and then multiply; the closing
  // shift by 15 is applied to the finished hash.
  uint64_t e = ((basis ^ uint64_t(SDTYPE_INTEGER)) * prime ^ 7) * prime;
  EXPECT_EQ(h, e ^ (e >> 15));
  // At depth 0 nothing is folded and the seed comes back as it was.
  ASSERT_TRUE(svmstd_hash_value(r.vm, v, 99, &h, 0));
  EXPECT_EQ(h, 99u);
  svm_set_top(r.vm, 0);
}

// An array that holds itself never runs out of levels, so one of the two limits has to end the
// walk. A depth of 1000000 meets the nesting cap of 1000 first and fails; the default depth of 200
// ends before the cap and yields a hash.
TEST(MathLib, HashOfADeeplyNestedValueStopsWithAnError)
{
  ScriptRunner r({svmstd_register_math});
  EXPECT_EQ(r.run("local a = []\na.append(a)\nprint(deep_hash(a, 1000000))"), "<error: object nested too deeply for hashing>");
  EXPECT_EQ(r.run("local a = []\na.append(a)\nprint(deep_hash(a) >= 0)"), "true");
}

// --- against Python ----------------------------------------------------------------

uint32_t bits_of(float f)
{
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

// Calls a library function by its global name, as a host would. The result stays NAN if the call
// fails, and the whole stack is cleared afterwards, so callers must keep nothing on it.
float call_math(SDVM *vm, const char *name, const std::vector<float> &args)
{
  svm_push_root_table(vm);
  svm_push_string(vm, name, -1);
  svm_get_slot(vm, -2);
  // The null is `this`, which is why the argument count passed to the call is one higher than the
  // number of floats.
  svm_push_null(vm);
  for (float a : args)
    svm_push_float(vm, a);
  float result = NAN;
  if (svm_call_closure(vm, int64_t(args.size()) + 1, true, false) == 0)
    svm_get_float(vm, -1, &result);
  svm_set_top(vm, 0);
  return result;
}

// Ordered distance between two floats in units in the last place.
int64_t ulp_distance(float a, float b)
{
  // Maps float bits to integers that rise with the value. Negative floats have bit patterns that
  // grow with magnitude, so they are mirrored: -0.0 becomes 0 like 0.0, and the smallest negative
  // float becomes -1. Working in 64 bits keeps the later subtraction from overflowing.
  auto ordered = [](float f)
  {
    int32_t i;
    memcpy(&i, &f, 4);
    return i < 0 ? int64_t(INT32_MIN) - i : int64_t(i);
  };
  return llabs(ordered(a) - ordered(b));
}

// Builds 60 inputs for each function, has one Python process evaluate them all, then calls the
// library on the same inputs and compares line by line. Inputs and answers travel as hex bit
// patterns, so no decimal conversion can disturb the last bit.
TEST(MathLib, FunctionsAgreeWithPythonMathOnFloat32)
{
  struct Fn
  {
    const char *name;
    const char *python; // an expression of x (and y)
    int args;
    // The range that random x values are drawn from; some reach outside the function's domain on
    // purpose, such as negative x for sqrt, where NaN is expected.
    float lo, hi;
  } fns[] = {
      {"sqrt", "math.sqrt(x)", 1, -10, 1e6f},
      {"sin", "math.sin(x)", 1, -100, 100},
      {"cos", "math.cos(x)", 1, -100, 100},
      {"tan", "math.tan(x)", 1, -3, 3},
      {"asin", "math.nan if math.isnan(x) else math.asin(max(-1.0, min(1.0, x)))", 1, -2, 2},
      {"acos", "math.nan if math.isnan(x) else math.acos(max(-1.0, min(1.0, x)))", 1, -2, 2},
      {"atan", "math.atan(x)", 1, -1e4f, 1e4f},
      {"log", "-math.inf if x == 0 else math.log(x)", 1, -1, 1e6f},
      {"log10", "-math.inf if x == 0 else math.log10(x)", 1, -1, 1e6f},
      {"exp", "math.exp(x)", 1, -100, 100},
      {"floor", "x if math.isinf(x) or x == 0 else math.copysign(float(math.floor(x)), x)", 1, -1e5f, 1e5f},
      {"ceil", "x if math.isinf(x) or x == 0 else math.copysign(float(math.ceil(x)), x)", 1, -1e5f, 1e5f},
      {"fabs", "math.fabs(x)", 1, -1e5f, 1e5f},
      {"atan2", "math.atan2(x, y)", 2, -10, 10},
      // C answers infinities where Python raises for a zero base.
      {"pow",
       "(math.copysign(math.inf, x) if y.is_integer() and int(y) % 2 else math.inf) if x == 0 and y < 0 else math.pow(x, y)", 2,
       0, 20},
  };
  // A fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(5);
  std::vector<std::vector<float>> inputs;
  std::string input;
  char line[512];
  for (const Fn &f : fns)
  {
    // These take the first seven of the 60 places; the other 53 are random.
    std::vector<float> special = {0.0f, -0.0f, 1.0f, -1.0f, INFINITY, -INFINITY, NAN};
    for (int i = 0; i < 60; i++)
    {
      float x = i < int(special.size()) ? special[size_t(i)] : f.lo + (f.hi - f.lo) * float(rng() % 100000) / 100000.0f;
      // Tenths from -10.0 to 9.9, so some exponents are whole numbers and give a real result for
      // pow with a negative base such as -1.
      float y = f.args == 2 ? float(int(rng() % 200) - 100) / 10.0f : 0.0f;
      inputs.push_back({x, y});
      // One tab-separated line per input. The buffer has to hold the longest Python expression
      // plus both operands, or the operands would be cut off.
      snprintf(line, sizeof(line), "%s\t%08x\t%08x\n", f.python, bits_of(x), bits_of(y));
      input += line;
    }
  }
  // Python computes in double and rounds once when packing to float32; a value too large for that
  // becomes an infinity of the same sign. A ValueError, as from sqrt(-1), counts as NaN.
  testutil::ProcessResult py =
      testutil::run_python("import math, struct, sys\n"
                           "def f32(h): return struct.unpack('>f', bytes.fromhex(h))[0]\n"
                           "def bits(v):\n"
                           "    try: return struct.pack('>f', v).hex()\n"
                           "    except OverflowError: return struct.pack('>f', math.copysign(math.inf, v)).hex()\n"
                           "for line in sys.stdin.read().split('\\n')[:-1]:\n"
                           "    expr, x, y = line.split('\\t')\n"
                           "    x, y = f32(x), f32(y)\n"
                           "    try: v = eval(expr)\n"
                           "    except ValueError: v = math.nan\n"
                           "    except OverflowError: v = math.inf\n"
                           "    print(bits(v))\n",
                           {}, input);
  ASSERT_EQ(py.exitCode, 0);
  ScriptRunner r({svmstd_register_math});
  // `k` runs on across functions, in the order the inputs were built, so inputs[k] belongs to the
  // answer line that starts at `pos`.
  size_t pos = 0, k = 0;
  for (const Fn &f : fns)
    for (int i = 0; i < 60; i++, k++)
    {
      size_t end = py.out.find('\n', pos);
      ASSERT_NE(end, std::string::npos) << f.name << " " << k << " " << py.out.size();
      // Python packs big-endian, so the hex text reads as the same number that bits_of gives on
      // any host.
      uint32_t expectedBits = uint32_t(strtoul(py.out.substr(pos, end - pos).c_str(), nullptr, 16));
      pos = end + 1;
      float expected;
      memcpy(&expected, &expectedBits, 4);
      std::vector<float> args = {inputs[k][0]};
      if (f.args == 2)
        args.push_back(inputs[k][1]);
      float mine = call_math(r.vm, f.name, args);
      std::string call = std::string(f.name) + "(" + std::to_string(args[0]) +
                         (f.args == 2 ? ", " + std::to_string(args[1]) : "") + ")";
      // These need exact bits because the distance check is too loose for them: it puts 0.0 and
      // -0.0 at distance 0, and FLT_MAX only 1 away from infinity.
      if (isnan(expected) || isinf(expected) || expected == 0.0f)
      {
        // NaN by its class only (the sign of a NaN is not portable); the rest exactly.
        uint32_t mask = isnan(expected) ? 0x7fc00000u : ~0u;
        EXPECT_EQ(bits_of(mine) & mask, bits_of(expected) & mask) << call;
      }
      else
      {
        // A single-precision function may round its last bit differently from a double result
        // rounded to float32, hence the allowance of one unit.
        EXPECT_LE(ulp_distance(mine, expected), 1) << call << " = " << mine << " vs " << expected;
      }
    }
}
} // namespace
