/*
 * Produces smooth noise by hashing the corners of the cell around a point through a permutation
 * table, then blending each corner's gradient contribution by the point's offset in the cell.
 * Turbulence and the fBm sums sample that noise repeatedly at scaled points. The tables are one
 * process-wide object filled from a seeded generator and read without a lock, so they must be
 * complete before other threads sample. The fBm weights are cached per thread, while bias and gain
 * use no shared state.
 */
#include "prog/engine/math/noise.h"

#include <math.h>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define ORVAN_HAS_MXCSR 1
#endif

namespace
{
// Static storage starts zeroed, so lookups made before a build stay in range and find zero
// gradients.
NoiseTables tables;

// Works as a mask only because the lattice size is a power of two.
constexpr int LATTICE_MASK = NOISE_LATTICE - 1;
constexpr int MAX_FBM_OCTAVES = 50;
// 50 whole octaves ask for int(50) + 1 = 51 weights, so this must stay above MAX_FBM_OCTAVES.
constexpr int FBM_WEIGHT_SLOTS = 52;
constexpr float FBM_H_TOLERANCE = 1e-5f;
constexpr double INV_LN_HALF = -1.4426950408889634; // 1 / ln(0.5)
constexpr float GAIN_LOW = 0.001f, GAIN_HIGH = 0.999f;

#if ORVAN_HAS_MXCSR
// MXCSR: flush-to-zero (bit 15), rounding control (bits 13-14), denormals-are-zero (bit 6).
constexpr unsigned MXCSR_MODE_MASK = 0xE040;
// The rounding bits are left at zero, which selects round to nearest.
constexpr unsigned MXCSR_FTZ_DAZ = 0x8040;
#endif

// The generator of the lattice tables: a 32-bit linear congruential sequence whose
// draws are the upper 16 bits of the state.
class LatticeRandom
{
public:
  explicit LatticeRandom(int32_t seed) : state(uint32_t(seed)) {}
  // Unsigned arithmetic wraps modulo 2^32 as the sequence needs. The low bits of such a generator
  // repeat after short periods, hence the shift.
  unsigned draw()
  {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  }
  // A value in [-1, 1) in steps of 1/256.
  float unit() { return float(int(draw() & 511) - 256) / 256.0f; }

private:
  uint32_t state;
};

// One coordinate's place on the lattice: the cells on either side, each in 0..255, and the signed
// distance from each. r1 is r0 - 1, so it is zero or negative.
struct Lattice
{
  int b0, b1;
  float r0, r1;
};

// floor(c) & 255 without an int conversion that could overflow: coordinates at or
// beyond 2^24 are whole numbers already, and fmodf reduces them exactly.
int lattice_cell(float fl)
{
  constexpr float SAFE_INT_RANGE = 16777216.0f;
  // Negated so that NaN enters the branch as well. NaN and infinities use cell 0, which keeps the
  // table index valid.
  if (!(fabsf(fl) < SAFE_INT_RANGE))
    fl = isfinite(fl) ? fmodf(fl, float(NOISE_LATTICE)) : 0.0f;
  // The mask also wraps negative cells: -1 becomes 255 and -300 becomes 212.
  return int(fl) & LATTICE_MASK;
}

Lattice lattice(float c)
{
  const float fl = floorf(c);
  Lattice l;
  l.b0 = lattice_cell(fl);
  // Cell 255 is followed by cell 0, which makes the noise repeat every 256 units.
  l.b1 = (l.b0 + 1) & LATTICE_MASK;
  // An infinite coordinate gives infinity minus infinity, so the offset, and with it the noise, is
  // NaN.
  l.r0 = c - fl;
  l.r1 = l.r0 - 1.0f;
  return l;
}

float s_curve(float t)
{
  // 3t^2 - 2t^3 runs from 0 to 1 with zero slope at both ends, so neighbouring cells join without
  // a crease. At t = 0.25 it is 0.15625.
  return t * t * (3.0f - 2.0f * t);
}
float lerp_at(float t, float a, float b)
{
  return a + t * (b - a);
}

float dot2(const float *g, float x, float y)
{
  return g[0] * x + g[1] * y;
}
float dot3(const float *g, float x, float y, float z)
{
  return g[0] * x + g[1] * y + g[2] * z;
}

// Per-thread weight cache of one fBm dimension. The weights depend on H and the
// lacunarity and are built for as many octaves as were asked, so the key is all
// three; per thread, so that concurrent callers never see each other's half-built
// weights.
struct FbmWeights
{
  // The starting key need not be impossible: built is 0 and need is at least 1, so the first call
  // builds.
  float h = -100000.0f;
  float lacunarity = 0;
  int built = 0;
  float w[FBM_WEIGHT_SLOTS] = {};

  // Weights for octave counts up to `octaves` (already capped and non-negative).
  const float *get(float hIn, float lacunarityIn, float octaves)
  {
    // One more than the whole octaves, for the fractional one: 2.5 octaves need the weights 0, 1
    // and 2.
    const int need = int(octaves) + 1;
    // H values within the tolerance share weights, while the lacunarity must match exactly. Fewer
    // octaves than were built can reuse the array, as its first entries are the same.
    if (fabsf(hIn - h) <= FBM_H_TOLERANCE && lacunarityIn == lacunarity && built >= need)
      return w;
    h = hIn;
    lacunarity = lacunarityIn;
    float freq = 1.0f;
    for (int i = 0; i < need; i++)
    {
      // With lacunarity 2 and H = 1 the weights are 1, 0.5, 0.25 and so on.
      w[i] = powf(freq, -hIn);
      freq *= lacunarityIn;
    }
    built = need;
    return w;
  }
};

// One cache per dimension, so calls that alternate between fbm1 and fbm3 with different parameters
// do not evict each other's weights.
thread_local FbmWeights fbm1Weights, fbm2Weights, fbm3Weights;

// Octave count capped at 50; NaN and negative counts mean none.
float clamp_octaves(float octaves)
{
  // Written as a negated > so that NaN returns here too.
  if (!(octaves > 0))
    return 0;
  return fminf(octaves, float(MAX_FBM_OCTAVES));
}

// Shared fBm loop: sample(i) returns the noise at the current point and scale()
// moves the point one octave on.
template <typename Sample, typename Scale>
float fbm_sum(FbmWeights &cache, float h, float lacunarity, float octaves, Sample sample, Scale scale)
{
  octaves = clamp_octaves(octaves);
  const int whole = int(octaves);
  if (octaves == 0)
    return 0;
  const float *w = cache.get(h, lacunarity, octaves);
  float value = 0;
  // Sampling comes before scaling, so octave 0 is read at the caller's own point.
  for (int i = 0; i < whole; i++)
  {
    value += sample() * w[i];
    scale();
  }
  // The partial octave is sampled at the scaled point but does not move it further: 2.5 octaves
  // with lacunarity 2 leave the point scaled by 4.
  const float rest = octaves - float(whole);
  if (rest > 0)
    value += sample() * rest * w[whole];
  return value;
}

void set_engine_fpu_mode()
{
#if ORVAN_HAS_MXCSR
  // Only the masked bits change; the exception masks and flags in the register are kept.
  _mm_setcsr((_mm_getcsr() & ~MXCSR_MODE_MASK) | MXCSR_FTZ_DAZ);
#endif
}
} // namespace

void init_noise_and_fpu_mode()
{
  init_noise_tables(NOISE_DEFAULT_SEED);
  set_engine_fpu_mode();
}

void init_noise_tables(int32_t seed)
{
  // Every table value depends on the order of draws: six per entry (one for grad1, two for grad2,
  // three for grad3), then one for each swap. Reordering them changes all noise for a given seed.
  LatticeRandom rnd(seed);
  for (int i = 0; i < NOISE_LATTICE; i++)
  {
    tables.perm[i] = i;
    tables.grad1[i] = rnd.unit();

    float *g2 = tables.grad2[i];
    g2[0] = rnd.unit();
    g2[1] = rnd.unit();
    const float l2 = sqrtf(g2[0] * g2[0] + g2[1] * g2[1]);
    // All components can be drawn as 0, which has no direction, so a fixed axis is used instead of
    // dividing by zero.
    if (l2 > 0)
      g2[0] /= l2, g2[1] /= l2;
    else
      g2[0] = 1, g2[1] = 0;

    float *g3 = tables.grad3[i];
    g3[0] = rnd.unit();
    g3[1] = rnd.unit();
    g3[2] = rnd.unit();
    const float l3 = sqrtf(g3[0] * g3[0] + g3[1] * g3[1] + g3[2] * g3[2]);
    if (l3 > 0)
      g3[0] /= l3, g3[1] /= l3, g3[2] /= l3;
    else
      g3[0] = 1, g3[1] = 0, g3[2] = 0;
  }
  // Only swaps happen, so perm stays a permutation of 0..255. j is drawn from the whole table, not
  // from 0..k; narrowing it would give other tables.
  for (int k = LATTICE_MASK; k > 0; k--)
  {
    const int j = int(rnd.draw() & LATTICE_MASK);
    const int32_t t = tables.perm[k];
    tables.perm[k] = tables.perm[j];
    tables.perm[j] = t;
  }
  // Must run upwards: the last two steps copy entries 256 and 257, which the first two steps
  // wrote.
  for (int i = 0; i < NOISE_LATTICE + 2; i++)
  {
    const int d = NOISE_LATTICE + i;
    tables.perm[d] = tables.perm[i];
    tables.grad1[d] = tables.grad1[i];
    tables.grad2[d][0] = tables.grad2[i][0], tables.grad2[d][1] = tables.grad2[i][1];
    tables.grad3[d][0] = tables.grad3[i][0], tables.grad3[d][1] = tables.grad3[i][1], tables.grad3[d][2] = tables.grad3[i][2];
  }
}

// Refers to the live tables, so a later rebuild shows through a reference already held.
const NoiseTables &noise_tables()
{
  return tables;
}

int noise_perm(unsigned index)
{
  return tables.perm[index & LATTICE_MASK];
}

float noise1(float x)
{
  const Lattice l = lattice(x);
  // In one dimension the gradient is a slope: each end contributes slope times distance, which is
  // zero at the lattice point itself.
  const float u = l.r0 * tables.grad1[tables.perm[l.b0]];
  const float v = l.r1 * tables.grad1[tables.perm[l.b1]];
  return lerp_at(s_curve(l.r0), u, v);
}

float noise2(const Point2 &p)
{
  const Lattice x = lattice(p.x), y = lattice(p.y);
  const int i = tables.perm[x.b0], j = tables.perm[x.b1];
  // The first digit names the x corner and the second the y corner. The largest index is 255 + 255
  // = 510, inside the repeated part of the table.
  const int b00 = tables.perm[i + y.b0], b10 = tables.perm[j + y.b0];
  const int b01 = tables.perm[i + y.b1], b11 = tables.perm[j + y.b1];
  const float sx = s_curve(x.r0), sy = s_curve(y.r0);
  const float a = lerp_at(sx, dot2(tables.grad2[b00], x.r0, y.r0), dot2(tables.grad2[b10], x.r1, y.r0));
  const float b = lerp_at(sx, dot2(tables.grad2[b01], x.r0, y.r1), dot2(tables.grad2[b11], x.r1, y.r1));
  return lerp_at(sy, a, b);
}

float noise3(const Point3 &p)
{
  const Lattice x = lattice(p.x), y = lattice(p.y), z = lattice(p.z);
  const int i = tables.perm[x.b0], j = tables.perm[x.b1];
  const int b00 = tables.perm[i + y.b0], b10 = tables.perm[j + y.b0];
  const int b01 = tables.perm[i + y.b1], b11 = tables.perm[j + y.b1];
  const float sx = s_curve(x.r0), sy = s_curve(y.r0), sz = s_curve(z.r0);
  // Yields a pointer to the three floats in the static table. The z cell is added to the hashed
  // corner and indexes grad3 directly, without another perm lookup.
  auto g = [](int idx) { return tables.grad3[idx]; };

  float a = lerp_at(sx, dot3(g(b00 + z.b0), x.r0, y.r0, z.r0), dot3(g(b10 + z.b0), x.r1, y.r0, z.r0));
  float b = lerp_at(sx, dot3(g(b01 + z.b0), x.r0, y.r1, z.r0), dot3(g(b11 + z.b0), x.r1, y.r1, z.r0));
  // The value on the near z face; d below is the same blend on the far face.
  const float c = lerp_at(sy, a, b);
  a = lerp_at(sx, dot3(g(b00 + z.b1), x.r0, y.r0, z.r1), dot3(g(b10 + z.b1), x.r1, y.r0, z.r1));
  b = lerp_at(sx, dot3(g(b01 + z.b1), x.r0, y.r1, z.r1), dot3(g(b11 + z.b1), x.r1, y.r1, z.r1));
  const float d = lerp_at(sy, a, b);
  return lerp_at(sz, c, d);
}

float turbulence(const Point3 &p, float freq)
{
  // An infinite frequency would never halve below 1.
  if (!(freq >= 1) || !isfinite(freq))
    return 0;
  float t = 0;
  // Frequency 3 sums the octaves 3 and 1.5, then stops at 0.75.
  for (; freq >= 1; freq *= 0.5f)
    t += fabsf(noise3({p.x * freq, p.y * freq, p.z * freq})) / freq;
  return t;
}

float fbm1(float x, float h, float lacunarity, float octaves)
{
  // x is this function's own copy, so scaling it does not reach the caller, unlike the points of
  // fbm2 and fbm3.
  return fbm_sum(
      fbm1Weights, h, lacunarity, octaves, [&] { return noise1(x); }, [&] { x *= lacunarity; });
}

float fbm2(Point2 &p, float h, float lacunarity, float octaves)
{
  return fbm_sum(
      fbm2Weights, h, lacunarity, octaves, [&] { return noise2(p); },
      [&] {
        p = {p.x * lacunarity, p.y * lacunarity};
      });
}

float fbm3(Point3 &p, float h, float lacunarity, float octaves)
{
  return fbm_sum(
      fbm3Weights, h, lacunarity, octaves, [&] { return noise3(p); },
      [&] {
        p = {p.x * lacunarity, p.y * lacunarity, p.z * lacunarity};
      });
}

float bias(float t, float b)
{
  return float(pow(double(t), log(double(b)) * INV_LN_HALF));
}

float gain(float t, float g)
{
  // The exponent is 1 for g = 0.5, which leaves t unchanged, and 2 for g = 0.75.
  const float p = float(log(1.0 - double(g)) * INV_LN_HALF);
  // The two cut-offs also catch t outside 0..1, so the powers below get positive bases.
  if (t < GAIN_LOW)
    return 0;
  if (t > GAIN_HIGH)
    return 1;
  if (t < 0.5f)
    return powf(2 * t, p) * 0.5f;
  // The lower half mirrored about (0.5, 0.5): with g = 0.75, t = 0.25 gives 0.125 and t = 0.75
  // gives 0.875.
  return float(1.0 - 0.5 * pow(2.0 - 2.0 * double(t), double(p)));
}
