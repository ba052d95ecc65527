// Classic gradient noise in one to three dimensions over seeded lattice tables,
// with turbulence, fractional Brownian motion and the bias/gain shaping curves.
// The tables must be built (init_noise_tables) before use; until then every
// noise value is 0.
#pragma once

#include <stdint.h>

#include "prog/engine/math/mathTypes.h"

inline constexpr int NOISE_LATTICE = 256;
inline constexpr int NOISE_TABLE_SIZE = NOISE_LATTICE + NOISE_LATTICE + 2;
inline constexpr int32_t NOISE_DEFAULT_SEED = 0x42C5FFB1;

// The process-wide lattice: entries 256..513 repeat entries 0..257, so a lookup
// perm[perm[i] + j] with i, j in 0..255 needs no second mask.
struct NoiseTables
{
  int32_t perm[NOISE_TABLE_SIZE];
  float grad1[NOISE_TABLE_SIZE];
  float grad2[NOISE_TABLE_SIZE][2];
  float grad3[NOISE_TABLE_SIZE][3];
};

// Builds the tables with the default seed, then puts the calling thread's
// floating-point unit into the engine's mode: round to nearest, denormal inputs
// and results treated as zero.
void init_noise_and_fpu_mode();
// Rebuilds the tables from the seed. Not synchronised: call before other threads use noise.
void init_noise_tables(int32_t seed);
const NoiseTables &noise_tables();

// perm[index & 255].
int noise_perm(unsigned index);
float noise1(float x);
float noise2(const Point2 &p);
float noise3(const Point3 &p);
// Sum of |noise3(p * f)| / f over f, f/2, ... while f >= 1; 0 for f below 1.
float turbulence(const Point3 &p, float freq);

// Fractional Brownian motion: octave i weighted by lacunarity^(-i*H); a fractional
// octave count adds that part of the next octave; at most 50 octaves. fbm2/fbm3
// leave the caller's point scaled by lacunarity^(whole octaves).
float fbm1(float x, float h, float lacunarity, float octaves);
float fbm2(Point2 &p, float h, float lacunarity, float octaves);
float fbm3(Point3 &p, float h, float lacunarity, float octaves);

// t^(ln b / ln 0.5): bias(t, 0.5) == t.
float bias(float t, float b);
// Perlin's gain curve; 0 below t = 0.001 and 1 above t = 0.999.
float gain(float t, float g);
