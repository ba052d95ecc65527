// A one-line description of the processor (brand string and vector extensions), made during
// early start-up.
#pragma once

// Writes "<brand> extension[ popcnt]" into the description: the brand string of the extended
// identification leaves (empty when missing), the highest of SSE42, SSE41, SSE3 and SSE2, and
// " popcnt" when the processor has that instruction.
void ovs_detect_cpu_features();
// "n/a" until ovs_detect_cpu_features ran.
const char *ovs_get_cpu_description();
