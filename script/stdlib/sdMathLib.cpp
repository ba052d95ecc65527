// The math library. Every float result is computed in single precision, as the VM's
// floats are 32-bit; integers stay 64-bit where a function keeps the argument's kind.
#include "script/stdlib/sdMathLib.h"

#include "script/stdlib/svmStd.h"
#include "script/vm/svmApi.h"

#include <math.h>
#include <string.h>
#include <time.h>

namespace
{
// Native functions here return RESULT with the value on the stack top, NO_RESULT with nothing
// pushed, or -1 after an error was raised.
constexpr int64_t RESULT = 1;
constexpr int64_t NO_RESULT = 0;

constexpr uint64_t FNV_OFFSET_BASIS = 0xcbf29ce484222325ull;
constexpr uint64_t FNV_PRIME = 0x100000001b3ull;
// Well below SVMSTD_HASH_MAX_NESTING, so a container that holds itself runs out of depth and still
// gets a hash instead of the nesting error.
constexpr int64_t DEFAULT_HASH_DEPTH = 200;
constexpr int64_t NUMBER_MASK = 0x2 | 0x4; // integer | float, as parameter-type errors name them
constexpr float ROUND_HALF = 0.49999997f;  // the largest float below 0.5

// Script arguments start at stack index 2, since index 1 holds `this`. An argument that gives no
// float reads as 0.
float float_arg(SDVM *vm, int64_t index)
{
  float f = 0;
  svm_get_float(vm, index, &f);
  return f;
}

int64_t push_float(SDVM *vm, float f)
{
  svm_push_float(vm, f);
  return RESULT;
}

using Unary = float (*)(float);

// F is a template argument, so each instantiation is a plain function that fits the binding table
// without carrying any state.
template <Unary F> int64_t unary(SDVM *vm)
{
  return push_float(vm, F(float_arg(vm, 2)));
}

// NaN fails both comparisons and passes through, so asin and acos of NaN remain NaN.
float clamp_unit(float x)
{
  return x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
}
float asin_clamped(float x)
{
  return asinf(clamp_unit(x));
}
float acos_clamped(float x)
{
  return acosf(clamp_unit(x));
}
// Adds just under a half away from zero and truncates. 0.5 + 0.49999997 rounds to 1.0 in single
// precision and gives 1, while 0.49999997 gives 0.99999994 and so 0; adding a full 0.5 would turn
// that into 1. Taking the direction from signbit keeps -0.0 negative.
float round_half_away(float x)
{
  float half = signbit(x) ? -ROUND_HALF : ROUND_HALF;
  // With extra precision 0.5 would sum to 0.99999997 and truncate to 0; storing through a volatile
  // float forces the rounding that the result depends on.
  volatile float sum = x + half; // kept in single precision
  return truncf(sum);
}

int64_t m_atan2(SDVM *vm)
{
  return push_float(vm, atan2f(float_arg(vm, 2), float_arg(vm, 3)));
}

int64_t m_pow(SDVM *vm)
{
  return push_float(vm, powf(float_arg(vm, 2), float_arg(vm, 3)));
}

// The state lives in the shared part of the VM, so srand in one VM restarts the sequence for the
// others that share it.
uint32_t &random_state(SDVM *vm)
{
  return vm->shared->randomState;
}

int64_t m_srand(SDVM *vm)
{
  int64_t seed = 0;
  if (svm_get_int(vm, 2, &seed) != 0)
    return svm_raise_error(vm, "invalid param");
  // Only the low 32 bits count: seeds 1 and 4294967297 start the same sequence.
  random_state(vm) = uint32_t(seed);
  return NO_RESULT;
}

int64_t m_rand(SDVM *vm)
{
  uint32_t &state = random_state(vm);
  // Unsigned arithmetic wraps modulo 2^32, which is the generator's modulus.
  state = state * 1664525u + 1013904223u;
  // The shifted half fits in 16 bits, so the result stays within 31 bits and never exceeds
  // RAND_MAX. After srand(0) the state becomes 0x3C6EF35F, and XOR with 0x3C6E gives 0x3C6ECF31,
  // printed as 1013894961.
  svm_push_int(vm, int64_t((state & 0x7fffffffu) ^ (state >> 16)));
  return RESULT;
}

int64_t m_fabs(SDVM *vm)
{
  return push_float(vm, fabsf(float_arg(vm, 2)));
}

// Integers take their own path because going through a 32-bit float would lose digits above 2^24.
int64_t m_abs(SDVM *vm)
{
  if (svm_get_type(vm, 2) == SDTYPE_FLOAT)
    return push_float(vm, fabsf(float_arg(vm, 2)));
  int64_t v = 0;
  svm_get_int(vm, 2, &v);
  // The smallest integer has no positive counterpart: its negation wraps to itself.
  svm_push_int(vm, v < 0 ? int64_t(0 - uint64_t(v)) : v);
  return RESULT;
}

// -1, 0 or 1 for a against b; false with the error raised when they do not compare.
bool compare(SDVM *vm, int64_t a, int64_t b, int64_t &out)
{
  tagSDObject x, y;
  svm_get_handle(vm, a, &x);
  svm_get_handle(vm, b, &y);
  if (!svm_compare_handles(vm, &x, &y, &out))
  {
    svm_raise_error(vm, "Internal error, comparison failed");
    return false;
  }
  return true;
}

// min (sign -1) and max (sign 1): the first of the extreme values, unchanged.
int64_t pick_extreme(SDVM *vm, int64_t sign)
{
  int64_t top = svm_get_top(vm);
  // Starting from the first argument and replacing it only on a strict win keeps the earlier of
  // two equal values: min(3, 1.0, 1) moves to 1.0 and then stays there, so the result is a float.
  int64_t pick = 2;
  for (int64_t i = 3; i <= top; i++)
  {
    uint32_t type = svm_get_type(vm, i);
    if (type != SDTYPE_INTEGER && type != SDTYPE_FLOAT)
    {
      // Parameter numbers leave out `this`, so stack index 3 is reported as parameter 2.
      svm_raise_param_type_error(vm, i - 1, NUMBER_MASK, type);
      return -1;
    }
    int64_t c = 0;
    if (!compare(vm, i, pick, c))
      return -1;
    if ((sign < 0 && c < 0) || (sign > 0 && c > 0))
      pick = i;
  }
  svm_push_copy(vm, pick);
  return RESULT;
}

int64_t m_min(SDVM *vm)
{
  return pick_extreme(vm, -1);
}

int64_t m_max(SDVM *vm)
{
  return pick_extreme(vm, 1);
}

// The range is checked before x is looked at, so a reversed range is an error even when x lies
// outside both bounds. The result is a copy of one argument and keeps its kind; an x equal to a
// bound is returned as x.
int64_t m_clamp(SDVM *vm)
{
  int64_t c = 0;
  if (!compare(vm, 3, 4, c))
    return -1;
  if (c > 0)
    return svm_raise_error(vm, "Invalid clamp range: min>max");
  if (!compare(vm, 2, 3, c))
    return -1;
  if (c < 0)
  {
    svm_push_copy(vm, 3);
    return RESULT;
  }
  if (!compare(vm, 2, 4, c))
    return -1;
  svm_push_copy(vm, c <= 0 ? 2 : 4);
  return RESULT;
}

int64_t push_hash(SDVM *vm, int64_t depth)
{
  // Room for a string pushed while it is measured and for the result; containers reserve their own
  // slots in members().
  if (svm_reserve_stack(vm, 2) != 0)
    return -1;
  tagSDObject v;
  svm_get_handle(vm, 2, &v);
  uint64_t h = 0;
  if (!svmstd_hash_value(vm, v, FNV_OFFSET_BASIS, &h, depth))
    return -1;
  // Clearing the top bit keeps the script's integer from being negative.
  svm_push_int(vm, int64_t(h & uint64_t(INT64_MAX)));
  return RESULT;
}

// At depth 1 a container's members return their seed unchanged, so only its type counts and
// hash({a = 1}) equals hash({b = 2}).
int64_t m_hash(SDVM *vm)
{
  return push_hash(vm, 1);
}

int64_t m_deep_hash(SDVM *vm)
{
  int64_t depth = DEFAULT_HASH_DEPTH;
  if (svm_get_top(vm) >= 3 && svm_get_int(vm, 3, &depth) != 0)
    return svm_raise_error(vm, "invalid param");
  if (depth <= 0)
    return svm_raise_error(vm, "hashing depth must be >= 1");
  return push_hash(vm, depth);
}

// The FNV-1a step applied to a whole 64-bit word instead of a byte; the product wraps modulo 2^64.
uint64_t fold(uint64_t h, uint64_t v)
{
  return (h ^ v) * FNV_PRIME;
}

// Walks one value recursively, chaining each result in as the seed of the next. A false return
// means that the error is already raised, and callers pass it straight up.
class Hasher
{
public:
  explicit Hasher(SDVM *vm) : vm(vm) {}

  // `seed` is taken by value and `out` is written only on success, which lets members() pass the
  // same variable for both.
  bool hash(const tagSDObject &v, uint64_t seed, uint64_t &out, int64_t depth)
  {
    // Checked before the type, so an unsupported value below the depth limit is no error:
    // deep_hash([[print]], 1) succeeds.
    if (depth <= 0)
    {
      out = seed;
      return true;
    }
    uint64_t h = fold(seed, v.type);
    switch (v.type)
    {
    case SDTYPE_NULL: h = fold(h, 0); break;
    case SDTYPE_BOOL: h = fold(h, svm_get_handle_bool(&v) ? 1 : 0); break;
    case SDTYPE_INTEGER: h = fold(h, uint64_t(svm_get_handle_int(&v))); break;
    case SDTYPE_FLOAT:
    {
      float f = svm_get_handle_float(&v);
      uint32_t b;
      memcpy(&b, &f, sizeof(b));
      // Hashes the bit pattern, so 0.0 and -0.0 differ. The shift brings the high bits down, as
      // simple values have empty low ones: 1.0 is 0x3F800000 and becomes 0x3F8001FC.
      h = fold(h, b ^ (b >> 21));
      break;
    }
    case SDTYPE_STRING:
    {
      // Size and hash are read by stack index, so the string is pushed for the moment and popped
      // again to leave the stack level.
      svm_push_handle(vm, &v);
      h = fold(h, uint64_t(svm_get_size(vm, -1)));
      h = fold(h, svm_get_hash(vm, -1));
      svm_pop(vm, 1);
      break;
    }
    case SDTYPE_ARRAY:
    case SDTYPE_TABLE:
    case SDTYPE_CLASS:
    case SDTYPE_INSTANCE:
      if (!members(v, h, depth))
        return false;
      break;
    default: svm_raise_error(vm, "unsupported type for hashing"); return false;
    }
    out = h ^ (h >> 15);
    return true;
  }

private:
  SDVM *vm;
  // Counts the members() calls now active, whatever depth the caller asked for.
  int nesting = 0;

  // Folds an array's elements, or a table's, class's or instance's keys and values, in
  // the VM's iteration order.
  bool members(const tagSDObject &v, uint64_t &h, int64_t depth)
  {
    if (nesting >= SVMSTD_HASH_MAX_NESTING)
    {
      svm_raise_error(vm, "object nested too deeply for hashing");
      return false;
    }
    // The object and its iterator, a key and a value, and a string being measured.
    if (svm_reserve_stack(vm, 8) != 0)
      return false;
    // Raised only after the early returns, so it always pairs with the decrement below.
    nesting++;
    int64_t top = svm_get_top(vm);
    svm_push_handle(vm, &v);
    // A null iterator starts the walk. Each step puts a key and a value above it, and popping
    // those two brings the container back to index -2 for the next step.
    svm_push_null(vm);
    bool ok = true;
    bool isArray = v.type == SDTYPE_ARRAY;
    while (ok && svm_iterate_next(vm, -2) == 0)
    {
      tagSDObject key, value;
      svm_get_handle(vm, -2, &key);
      svm_get_handle(vm, -1, &value);
      // Array indexes are left out; the chained seed already makes the order of the elements
      // count.
      if (!isArray)
        ok = hash(key, h, h, depth - 1);
      ok = ok && hash(value, h, h, depth - 1);
      svm_pop(vm, 2);
    }
    svm_set_top(vm, top);
    nesting--;
    return ok;
  }
};

// One native function with its script signature, which also supplies the name it is bound under.
struct Binding
{
  NativeFunction function;
  const char *declaration;
  const char *doc;
};

const Binding FUNCTIONS[] = {
    {unary<sqrtf>, "pure sqrt(x: number): number", "Returns the square root of x"},
    {unary<sinf>, "pure sin(x: number): number", "Returns the sine of x (in radians)"},
    {unary<cosf>, "pure cos(x: number): number", "Returns the cosine of x (in radians)"},
    {unary<asin_clamped>, "pure asin(x: number): number", "Returns the arcsine of x"},
    {unary<acos_clamped>, "pure acos(x: number): number", "Returns the arccosine of x"},
    {unary<logf>, "pure log(x: number): number", "Returns the natural logarithm of x"},
    {unary<log10f>, "pure log10(x: number): number", "Returns the base-10 logarithm of x"},
    {unary<tanf>, "pure tan(x: number): number", "Returns the tangent of x (in radians)"},
    {unary<atanf>, "pure atan(x: number): number", "Returns the arctangent of x"},
    {m_atan2, "pure atan2(y: number, x: number): number",
     "Returns the arctangent of y/x using the signs to determine the quadrant"},
    {m_pow, "pure pow(x: number, y: number): number", "Returns x raised to the power y"},
    {unary<floorf>, "pure floor(x: number): number", "Rounds x downward to the nearest integer"},
    {unary<ceilf>, "pure ceil(x: number): number", "Rounds x upward to the nearest integer"},
    {unary<round_half_away>, "pure round(x: number): number", "Rounds x to the nearest integer"},
    {unary<expf>, "pure exp(x: number): number", "Returns e raised to the power of x"},
    {m_srand, "srand(seed: int)", "Sets the seed for rand()"},
    {m_rand, "rand(): int", "Returns a random integer in range 0..RAND_MAX"},
    {m_fabs, "pure fabs(x: number): float", "Returns the absolute value of float(x)"},
    {m_abs, "pure abs(x: number): number", "Returns the absolute value of x"},
    {m_min, "pure min(x: number, y: number, ...: number): number", "Returns the minimum value from the arguments"},
    {m_max, "pure max(x: number, y: number, ...: number): number", "Returns the maximum value from the arguments"},
    {m_clamp, "pure clamp(x: number, min: number, max: number): number", "Clamps x to the range [min, max]"},
    {m_hash, "pure hash(obj): int", "Returns a hash value for the given object"},
    {m_deep_hash, "pure deep_hash(obj, [depth: int]): int",
     "Returns a hash value for the given object, hashing nested objects up to the specified depth"},
};

uint32_t low32(uint64_t v)
{
  return uint32_t(v);
}

float float_of_bits(uint32_t bits)
{
  float f;
  memcpy(&f, &bits, sizeof(f));
  return f;
}
} // namespace

// A new Hasher for each call starts the nesting count at 0. On failure `*out` is not written.
bool svmstd_hash_value(SDVM *vm, const tagSDObject &value, uint64_t seed, uint64_t *out, int64_t depth)
{
  return Hasher(vm).hash(value, seed, *out, depth);
}

// Expects the destination table on the stack top, and leaves it there. A failed binding returns -1
// at once, with the earlier functions already bound.
int64_t svmstd_register_math(SDVM *vm)
{
  // Each world starts its sequence somewhere else: clock, stack and world addresses.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t nanoseconds = uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
  // Only its address is used, as a value that can vary between runs.
  int frameMarker = 0;
  uint32_t v = low32(nanoseconds) ^ (low32(uintptr_t(&frameMarker)) + 123u * low32(uintptr_t(vm->shared)));
  // Added to the state already there, not stored over it; scripts that need a repeatable sequence
  // call srand.
  random_state(vm) += (v >> 10) ^ v;

  for (const Binding &b : FUNCTIONS)
    if (svm_bind_native_function(vm, b.function, 0, b.declaration, b.doc) != 0)
      return -1;
  svm_push_string(vm, "RAND_MAX", -1);
  // Must match the 31-bit mask in m_rand.
  svm_push_int(vm, 0x7fffffff);
  // With the name and value on top, the table is at -3.
  svm_create_slot(vm, -3, false);
  const struct
  {
    const char *name;
    uint32_t bits;
  } constants[] = {{"PI", 0x40490FDBu}, {"FLT_MAX", 0x7F7FFFFFu}, {"FLT_MIN", 0x00800000u}};
  for (const auto &c : constants)
  {
    svm_push_string(vm, c.name, -1);
    svm_push_float(vm, float_of_bits(c.bits));
    svm_create_slot(vm, -3, false);
  }
  return 0;
}
