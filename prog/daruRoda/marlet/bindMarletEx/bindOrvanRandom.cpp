/*
 * Gives scripts a reproducible source of random numbers: one multiply-and-add generator feeds the
 * integer, float and bell-shaped draws, while the noise functions only hash their arguments. A
 * script call enters through the exports table, and each successful draw takes exactly one
 * generator step and shapes its 32 bits. Bell-shaped draws look those bits up in piecewise linear
 * tables built on first use. The state is shared and unsynchronised, so an added or removed draw
 * shifts what later callers receive.
 */
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanRandom.h"

#include "prog/daruRoda/marlet/sdbind/sdbindClass.h"
#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "script/stdlib/sdModules.h"

#include <math.h>
#include <string.h>

namespace
{
// Not seeded from the clock: an unseeded script sees the same sequence on every run.
constexpr uint32_t START_STATE = 1233453241u;
constexpr int32_t RAND_MAX_VALUE = 65535;
constexpr int GAUSS_TABLES = 3;
constexpr int GAUSS_SEGMENTS = 256;
constexpr double GAUSS_SIGMA[GAUSS_TABLES] = {0.3, 0.2, 0.1};
constexpr const char *GAUSS_RANGE_ERROR = "Argument (lookup table number) must be in range [0..2]";

uint32_t state = START_STATE;

uint32_t step()
{
  // Unsigned arithmetic makes the wrap modulo 2^32 well defined. The low bits of such a generator
  // repeat with short periods, so the draws discard at least the lowest nine.
  state = state * 1103515245u + 12345u;
  return state;
}

// Bits 9 to 31 as the mantissa of a float in [1, 2), minus one.
float unit_fraction(uint32_t value)
{
  // 0x3f800000 is 1.0f with a zero mantissa. A value of 0x80000000 gives 0x3fc00000, or 1.5f, so
  // the result is 0.5f.
  const uint32_t bits = 0x3f800000u | (value >> 9);
  float f;
  memcpy(&f, &bits, sizeof(f));
  return f - 1.0f;
}

// The standard normal quantile (Acklam's rational approximation, then one Newton step on
// erfc, which brings it to double precision).
double normal_quantile(double p)
{
  static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                             1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02, 6.680131188771972e+01,
                             -1.328068155288572e+01};
  static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                             -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00, 3.754408661907416e+00};
  // p must lie strictly between 0 and 1, since log(0) is infinite. For p = i / 256 the tail
  // formulas serve i = 1 to 6 and 250 to 255.
  const double low = 0.02425;
  double x;
  if (p < low)
  {
    const double q = sqrt(-2 * log(p));
    x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  }
  else if (p <= 1 - low)
  {
    const double q = p - 0.5, r = q * q;
    x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
  }
  else
  {
    const double q = sqrt(-2 * log(1 - p));
    x = -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  }
  const double e = 0.5 * erfc(-x / sqrt(2.0)) - p;
  const double u = e * sqrt(2 * M_PI) * exp(x * x / 2);
  return x - u / (1 + x * u / 2);
}

// Segments whose exact values belong to the module's contract (scripts reproduce draws
// from them): the two ends, the first inner one and the middle. Their slopes fix the start of the segment after
// the first inner one and after the middle one.
struct FixedSegment
{
  int index;
  float slope[GAUSS_TABLES];
  float start[GAUSS_TABLES];
};
constexpr FixedSegment GAUSS_FIXED[] = {
    {0, {0.0015723703f, 0.0036559103f, 0.0057342052f}, {-1.0f, -1.0f, -1.0f}},
    {1, {0.00057077344f, 0.00037908516f, 0.00018954219f}, {-0.79873657f, -0.53204352f, -0.26602170f}},
    {128, {0.0000228875f, 0.0000152586f, 0.0000076289f}, {-0.000122f, -0.000061f, -0.0000305f}},
    {255, {0.0016326907f, 0.0036892891f, 0.0057508945f}, {0.79101563f, 0.52777100f, 0.26388550f}},
};

struct GaussTables
{
  float slope[GAUSS_TABLES][GAUSS_SEGMENTS];
  float start[GAUSS_TABLES][GAUSS_SEGMENTS];
  GaussTables()
  {
    for (int n = 0; n < GAUSS_TABLES; n++)
    {
      // Starts at 1 because the quantile of 0 is minus infinity; the fixed row for segment 0
      // supplies -1.
      for (int i = 1; i < GAUSS_SEGMENTS; i++)
        start[n][i] = float(GAUSS_SIGMA[n] * normal_quantile(double(i) / GAUSS_SEGMENTS));
      for (const FixedSegment &f : GAUSS_FIXED)
      {
        start[n][f.index] = f.start[n];
        // Keeps the curve continuous after a fixed segment: in table 0, segment 1 ends at
        // -0.79873657 + 128 * 0.00057077344, about -0.725678, where segment 2 then starts. Rows go
        // in index order, so row 1 replaces the start that row 0 wrote for it.
        if (f.index > 0 && f.index + 1 < GAUSS_SEGMENTS)
          start[n][f.index + 1] = f.start[n] + 128.0f * f.slope[n];
      }
      // Runs once the starts are settled, since a slope needs the next segment's start; the last
      // segment ends at 1.
      for (int i = 0; i < GAUSS_SEGMENTS; i++)
      {
        const float next = i + 1 < GAUSS_SEGMENTS ? start[n][i + 1] : 1.0f;
        slope[n][i] = (next - start[n][i]) / 128.0f;
      }
      // The published slopes differ from the computed ones in the last bits.
      for (const FixedSegment &f : GAUSS_FIXED)
        slope[n][f.index] = f.slope[n];
    }
  }
};

const GaussTables &gauss_tables()
{
  static const GaussTables tables;
  return tables;
}

int32_t rnd()
{
  return int32_t(step() >> 16);
}
float frnd()
{
  return unit_fraction(step());
}
float srnd()
{
  // A fraction of 0 gives -1 and 0.5 gives 0; 1 is never reached.
  return (1.0f + unit_fraction(step())) * 2.0f - 3.0f;
}
float rnd_float(float a, float b)
{
  return a + unit_fraction(step()) * (b - a);
}
// The span and the sum wrap in 32 bits and the product is truncated through 64 bits, so a
// range wider than the integers gives wrapped values instead of undefined behaviour; the
// values are the usual ones wherever the range fits.
int32_t scaled_draw(int32_t a, uint32_t span)
{
  const float product = unit_fraction(step()) * float(int32_t(span));
  return int32_t(uint32_t(a) + uint32_t(int64_t(product)));
}
int32_t rnd_int(int32_t a, int32_t b)
{
  // The extra 1 makes b reachable: rnd_int(5, 5) has a span of 1 and gives 5. The full 32-bit
  // range wraps the span to 0 and gives a.
  return scaled_draw(a, uint32_t(b) - uint32_t(a) + 1u);
}
int32_t rnd_range(int32_t a, int32_t b)
{
  return scaled_draw(a, uint32_t(b) - uint32_t(a));
}
void set_rnd_seed(int32_t seed)
{
  state = uint32_t(seed);
}
int32_t get_rnd_seed()
{
  // Does not step; passing the result to set_rnd_seed later resumes the sequence here. States from
  // 2^31 up read as negative.
  return int32_t(state);
}

int64_t native_gauss_rnd(SDVM *vm)
{
  int64_t n = 0;
  svm_get_int(vm, 2, &n);
  const uint32_t table = uint32_t(n);
  // Checked before step(), so a rejected call leaves the sequence untouched; -1 becomes 4294967295
  // and fails the same test.
  if (table > 2)
    return svm_raise_error(vm, GAUSS_RANGE_ERROR);
  const uint32_t s = step();
  // Bits 23 to 30 choose the segment, bits 16 to 22 the position in it. State 0x40000000 gives
  // segment 128 at position 0, exactly that segment's start; positions stop at 127, short of the
  // next start.
  const uint32_t i = (s >> 23) & 0xff, t = (s >> 16) & 0x7f;
  const GaussTables &g = gauss_tables();
  svm_push_float(vm, float(t) * g.slope[table][i] + g.start[table][i]);
  return 1;
}

// The 64-bit result keeps hashes of 2^31 and above positive in scripts.
int64_t uint32_hash(int32_t value)
{
  return bindmarlet::random_noise_hash(uint32_t(value), 0);
}
int64_t uint_noise1D(int32_t position, int32_t seed)
{
  return bindmarlet::random_noise_hash(uint32_t(position), uint32_t(seed));
}
int64_t uint_noise2D(int32_t x, int32_t y, int32_t seed)
{
  return bindmarlet::random_noise_hash(uint32_t(x) + 198491317u * uint32_t(y), uint32_t(seed));
}
int64_t uint_noise3D(int32_t x, int32_t y, int32_t z, int32_t seed)
{
  return bindmarlet::random_noise_hash(uint32_t(x) + 198491317u * uint32_t(y) + 6542989u * uint32_t(z), uint32_t(seed));
}
} // namespace

uint32_t bindmarlet::random_noise_hash(uint32_t position, uint32_t seed)
{
  // The steps after this sum are each reversible, so different sums give different hashes.
  // Changing a constant or the order changes the noise values scripts see.
  uint32_t m = position * 1759714724u + seed;
  m ^= m >> 8;
  m -= 1255572915u;
  m ^= m << 8;
  m *= 458671337u;
  m ^= m >> 8;
  return m;
}

void bindmarlet::random_gauss_segment(int table, int segment, float *slope, float *start)
{
  // Indices are not checked: table must be 0 to 2 and segment 0 to 255.
  const GaussTables &g = gauss_tables();
  *slope = g.slope[table][segment];
  *start = g.start[table][segment];
}

bool bindmarlet::bind_orvan_random(SdModules &modules)
{
  SDVM *vm = modules.getVM();
  Sdbind::TableObject exports(vm);
  exports.setSlotInt("ORVAN_RAND_MAX", RAND_MAX_VALUE);
  // The last number counts parameters including `this`, so a function without arguments has 1.
  Sdbind::bind_function(exports, "rnd", rnd, 1);
  Sdbind::bind_function(exports, "frnd", frnd, 1);
  Sdbind::bind_function(exports, "srnd", srnd, 1);
  Sdbind::bind_function(exports, "rnd_float", rnd_float, 3);
  Sdbind::bind_function(exports, "rnd_int", rnd_int, 3);
  Sdbind::bind_function(exports, "rnd_range", rnd_range, 3);
  Sdbind::bind_function(exports, "set_rnd_seed", set_rnd_seed, 2);
  Sdbind::bind_function(exports, "get_rnd_seed", get_rnd_seed, 1);
  exports.bindNativeClosure("gauss_rnd", native_gauss_rnd, 2, ".n", nullptr);
  Sdbind::bind_function(exports, "uint32_hash", uint32_hash, 2);
  Sdbind::bind_function(exports, "uint_noise1D", uint_noise1D, 3);
  Sdbind::bind_function(exports, "uint_noise2D", uint_noise2D, 4);
  Sdbind::bind_function(exports, "uint_noise3D", uint_noise3D, 5);
  return modules.addNativeModule("orvan.random", exports);
}
