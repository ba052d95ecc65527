// The native module "orvan.random": a process-wide reproducible generator (one 32-bit
// linear congruential state shared by every VM), bell-shaped draws and integer noise hashes.
#pragma once

#include <stdint.h>

class SdModules;

namespace bindmarlet
{
// Registers "orvan.random" in the manager's VM. Main thread.
bool bind_orvan_random(SdModules &modules);

// The noise hash of a 32-bit position with a seed, as the noise exports compute it.
uint32_t random_noise_hash(uint32_t position, uint32_t seed);
// Segment i of gauss table n (0 to 2): its slope and start.
void random_gauss_segment(int table, int segment, float *slope, float *start);
} // namespace bindmarlet
