// Heap statistics over the default heap's counters and glibc's mallinfo2.
#include "prog/engine/memory/memStats.h"

#include "prog/engine/memory/memAlloc.h"

#include <malloc.h>
#include <stdio.h>

namespace
{
constexpr int64_t COUNT_UNIT = 16;
constexpr int64_t KIB = 1024;

constexpr char MEM_STATS_FORMAT[] = "--- Mem stats ---\n"
                                    "%dK in %d ptrs (CRT: %dK in %d)\n";

int64_t counted_bytes()
{
  return StdDlmallocAllocator::usageUnits() * COUNT_UNIT;
}

// Bytes in use as the system allocator sees them: arena chunks plus mapped chunks.
int64_t system_used_bytes()
{
  struct mallinfo2 info = mallinfo2();
  return int64_t(info.uordblks + info.hblkhd);
}
} // namespace

// glibc's statistics carry no count of chunks in use, so the system answers 0
// and the block counter stands in for it.
int64_t get_memory_allocated_blocks(bool /*from_system*/)
{
  return StdDlmallocAllocator::blockCount();
}

int64_t get_memory_allocated_bytes(bool from_system)
{
  int64_t used = from_system ? system_used_bytes() : 0;
  return used ? used : counted_bytes();
}

int64_t get_memory_allocated_kb(bool from_system)
{
  return get_memory_allocated_bytes(from_system) / KIB;
}

void format_mem_stats(char *buffer, size_t capacity)
{
  if (!buffer || capacity == 0)
    return;
  // The two CRT figures belong to a second runtime heap that this system never has.
  const int crt_kb = 0, crt_blocks = 0;
  snprintf(buffer, capacity, MEM_STATS_FORMAT, int(get_memory_allocated_kb(false)), int(get_memory_allocated_blocks(false)),
           crt_kb, crt_blocks);
}
