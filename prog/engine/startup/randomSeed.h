// The engine's global random value and its seeding at start-up.
#pragma once

#include <stdint.h>

// The state the script services' random numbers start from; other code advances it in place.
extern uint32_t ovs_random_value;

// The seed mixed from the reference ticks and the wall-clock seconds (both cut to 32 bits).
uint32_t mix_random_seed(uint32_t refTicks, uint32_t wallSeconds);

// Seeds ovs_random_value from the clocks now.
void ovs_init_random_seed();
