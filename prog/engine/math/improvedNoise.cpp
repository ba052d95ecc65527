#include "prog/engine/math/improvedNoise.h"

#include <math.h>
#include <stdint.h>

namespace
{
// The reference permutation of 0..255, stored twice so that every hash lookup
// below (index at most 511) stays inside without masking.
constexpr uint8_t REFERENCE_PERMUTATION[256] = {
    151, 160, 137, 91,  90,  15,  131, 13,  201, 95,  96,  53,  194, 233, 7,   225, 140, 36,  103, 30,  69,  142, 8,   99,
    37,  240, 21,  10,  23,  190, 6,   148, 247, 120, 234, 75,  0,   26,  197, 62,  94,  252, 219, 203, 117, 35,  11,  32,
    57,  177, 33,  88,  237, 149, 56,  87,  174, 20,  125, 136, 171, 168, 68,  175, 74,  165, 71,  134, 139, 48,  27,  166,
    77,  146, 158, 231, 83,  111, 229, 122, 60,  211, 133, 230, 220, 105, 92,  41,  55,  46,  245, 40,  244, 102, 143, 54,
    65,  25,  63,  161, 1,   216, 80,  73,  209, 76,  132, 187, 208, 89,  18,  169, 200, 196, 135, 130, 116, 188, 159, 86,
    164, 100, 109, 198, 173, 186, 3,   64,  52,  217, 226, 250, 124, 123, 5,   202, 38,  147, 118, 126, 255, 82,  85,  212,
    207, 206, 59,  227, 47,  16,  58,  17,  182, 189, 28,  42,  223, 183, 170, 213, 119, 248, 152, 2,   44,  154, 163, 70,
    221, 153, 101, 155, 167, 43,  172, 9,   129, 22,  39,  253, 19,  98,  108, 110, 79,  113, 224, 232, 178, 185, 112, 104,
    218, 246, 97,  228, 251, 34,  242, 193, 238, 210, 144, 12,  191, 179, 162, 241, 81,  51,  145, 235, 249, 14,  239, 107,
    49,  192, 214, 31,  181, 199, 106, 157, 184, 84,  204, 176, 115, 121, 50,  45,  127, 4,   150, 254, 138, 236, 205, 93,
    222, 114, 67,  29,  24,  72,  243, 141, 128, 195, 78,  66,  215, 61,  156, 180};

struct DoubledPermutation
{
  uint8_t p[512];
  constexpr DoubledPermutation() : p()
  {
    for (int i = 0; i < 512; i++)
      p[i] = REFERENCE_PERMUTATION[i & 255];
  }
  int operator[](int i) const { return p[i]; }
};
constexpr DoubledPermutation P;

float fade(float t)
{
  return t * t * t * (t * (t * 6 - 15) + 10);
}
float lerp_at(float t, float a, float b)
{
  return a + t * (b - a);
}

// Three of the four offsets chosen by bits 3-4 of the hash, each signed by one of bits 0-2.
float grad(int h, float x, float y, float z, float w)
{
  float a, b, c;
  switch ((h >> 3) & 3)
  {
  case 1: a = w, b = x, c = y; break;
  case 2: a = z, b = w, c = x; break;
  default: a = y, b = z, c = w; break;
  }
  return ((h & 4) ? a : -a) + ((h & 2) ? b : -b) + ((h & 1) ? c : -c);
}

// floor(c) & 255, safe for coordinates beyond the int range.
int cell(float fl)
{
  constexpr float SAFE_INT_RANGE = 16777216.0f;
  if (!(fabsf(fl) < SAFE_INT_RANGE))
    fl = isfinite(fl) ? fmodf(fl, 256.0f) : 0.0f;
  return int(fl) & 255;
}
} // namespace

float improved_noise4(float x, float y, float z, float w)
{
  const float fx = floorf(x), fy = floorf(y), fz = floorf(z), fw = floorf(w);
  const int X = cell(fx), Y = cell(fy), Z = cell(fz), W = cell(fw);
  x -= fx, y -= fy, z -= fz, w -= fw;
  const float u = fade(x), v = fade(y), t = fade(z), s = fade(w);

  const int A = P[X] + Y, AA = P[A] + Z, AB = P[A + 1] + Z;
  const int B = P[X + 1] + Y, BA = P[B] + Z, BB = P[B + 1] + Z;

  // One w-slab of the 4D cell: the eight corners (x or x-1, y or y-1, z or z-1) at
  // the given w offset, with hashes H(AA) for (0, 0, 0) and so on.
  auto slab = [&](int haa, int hba, int hab, int hbb, int haa1, int hba1, int hab1, int hbb1, float wo)
  {
    const float z0 = lerp_at(v, lerp_at(u, grad(P[haa], x, y, z, wo), grad(P[hba], x - 1, y, z, wo)),
                             lerp_at(u, grad(P[hab], x, y - 1, z, wo), grad(P[hbb], x - 1, y - 1, z, wo)));
    const float z1 = lerp_at(v, lerp_at(u, grad(P[haa1], x, y, z - 1, wo), grad(P[hba1], x - 1, y, z - 1, wo)),
                             lerp_at(u, grad(P[hab1], x, y - 1, z - 1, wo), grad(P[hbb1], x - 1, y - 1, z - 1, wo)));
    return lerp_at(t, z0, z1);
  };
  const int AAW = P[AA] + W, BAW = P[BA] + W, ABW = P[AB] + W, BBW = P[BB] + W;
  const int AA1W = P[AA + 1] + W, BA1W = P[BA + 1] + W, AB1W = P[AB + 1] + W, BB1W = P[BB + 1] + W;
  const float w0 = slab(AAW, BAW, ABW, BBW, AA1W, BA1W, AB1W, BB1W, w);
  const float w1 = slab(AAW + 1, BAW + 1, ABW + 1, BBW + 1, AA1W + 1, BA1W + 1, AB1W + 1, BB1W + 1, w - 1);
  return lerp_at(s, w0, w1);
}
