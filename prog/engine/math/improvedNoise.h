// Four-dimensional improved gradient noise over Perlin's reference permutation:
// needs no start-up tables, and is 0 at every integer point.
#pragma once

float improved_noise4(float x, float y, float z, float w);
