// Heap statistics: the default heap's own counters, or the system allocator's
// figures, and a short text summary for logs.
#pragma once

#include <stddef.h>
#include <stdint.h>

// With from_system clear these answer the default heap's counters (blocks, the
// usage in 16-byte units as bytes, the same in KiB). With it set they ask the
// system allocator and fall back to the counters when it answers 0.
int64_t get_memory_allocated_blocks(bool from_system);
int64_t get_memory_allocated_bytes(bool from_system);
int64_t get_memory_allocated_kb(bool from_system);

// Writes the memory summary into buffer, truncated to capacity and always
// terminated (nothing is written when capacity is 0).
void format_mem_stats(char *buffer, size_t capacity);
