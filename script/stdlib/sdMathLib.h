// The "math" library: single-precision functions, a linear congruential random
// generator shared by the VMs of one world, min/max/clamp over numbers of either kind,
// constants, and content hashes of script values. svmstd_register_math (svmStd.h)
// binds them.
#pragma once

#include <stdint.h>

class SDVM;
struct tagSDObject;

// How many containers deep one hash may descend before it stops with an error (the
// walk recurses on the machine stack; a table holding itself with a large depth would
// otherwise exhaust it).
inline constexpr int SVMSTD_HASH_MAX_NESTING = 1000;

// The content hash of a value folded into `seed`, descending `depth` levels. false with
// the VM's last error set ("unsupported type for hashing").
bool svmstd_hash_value(SDVM *vm, const tagSDObject &value, uint64_t seed, uint64_t *out, int64_t depth);
