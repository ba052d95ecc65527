// The page registry: mmap/munmap with a growable array of live mappings and
// page counters, all behind one lock.
#include "prog/engine/memory/physMem.h"

#include "prog/engine/log/log.h"
#include "prog/engine/memory/memAlloc.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>

namespace
{
constexpr uint32_t DOUBLING_LIMIT = 255; // capacity doubles up to here, then grows by half
constexpr char MSG_NOT_REGISTERED[] = "phys_release: non existent block %p";

struct Mapping
{
  void *address;
  size_t size; // as requested; the mapping covers whole pages
};

// Statically initialised, so it works before and after every static initialiser.
pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
// Guarded by registry_lock:
Mapping *mappings = nullptr;
uint32_t mapping_count = 0;
uint32_t mapping_capacity = 0;
// Raised by both phys_alloc and phys_mem_add but lowered only in phys_release, so pages added by
// hand stay counted.
uint32_t pages_used = 0;
uint32_t pages_peak = 0;

class RegistryGuard
{
public:
  RegistryGuard() { pthread_mutex_lock(&registry_lock); }
  ~RegistryGuard() { pthread_mutex_unlock(&registry_lock); }
  RegistryGuard(const RegistryGuard &) = delete;
  RegistryGuard &operator=(const RegistryGuard &) = delete;
};

// Adds one for a partial last page instead of rounding size up first, which would overflow near
// SIZE_MAX: 4097 gives 1 + 1 = 2.
size_t page_count(size_t size)
{
  return size / PHYS_PAGE_SIZE + (size % PHYS_PAGE_SIZE != 0);
}

// From an empty array the capacity runs 1, 2, 4 and so on to 256, then 384 and 576.
uint32_t grown_capacity(uint32_t capacity)
{
  if (capacity == 0)
    return 1;
  if (capacity <= DOUBLING_LIMIT)
    return capacity * 2;
  return capacity + (capacity + 1) / 2;
}

// Caller holds registry_lock.
void add_pages(size_t pages)
{
  pages_used += uint32_t(pages);
  if (pages_used > pages_peak)
    pages_peak = pages_used;
}

void free_registry_array()
{
  RegistryGuard guard;
  page_registry_heap->free(mappings);
  mappings = nullptr;
  mapping_count = mapping_capacity = 0;
}

// Priority 103 runs this before initialisers without a priority, and exit handlers run in reverse
// order, so the array is freed after handlers registered later.
struct RegistryInit
{
  RegistryInit() { atexit(free_registry_array); }
};
__attribute__((init_priority(103))) RegistryInit registry_init;
} // namespace

void *phys_alloc(size_t size, int protection, int /*hint_flags*/, int /*hint_node*/)
{
  size_t pages = page_count(size);
  // Rejects zero, and a page count whose byte size would not fit size_t in the multiplication
  // below.
  if (pages == 0 || pages > SIZE_MAX / PHYS_PAGE_SIZE)
    return nullptr;
  int prot = PROT_NONE;
  if (protection & PHYS_PROT_READ)
    prot |= PROT_READ;
  if (protection & PHYS_PROT_WRITE)
    prot |= PROT_WRITE;
  void *p = mmap(nullptr, pages * PHYS_PAGE_SIZE, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED)
    return nullptr;

  RegistryGuard guard;
  if (mapping_count == mapping_capacity)
  {
    uint32_t capacity = grown_capacity(mapping_capacity);
    mappings = (Mapping *)page_registry_heap->realloc(mappings, capacity * sizeof(Mapping));
    mapping_capacity = capacity;
  }
  mappings[mapping_count++] = Mapping{p, size};
  add_pages(pages);
  return p;
}

bool phys_release(void *address, bool quiet)
{
  if (!address)
    return true;
  RegistryGuard guard;
  for (uint32_t i = 0; i < mapping_count; i++)
  {
    if (mappings[i].address != address)
      continue;
    // munmap works on whole pages, so the unrounded size is enough. It stays under the same lock
    // as the removal: the kernel may hand this address out again at once, and its new entry must
    // not join the array while the old one is there.
    munmap(address, mappings[i].size);
    pages_used -= uint32_t(page_count(mappings[i].size));
    // The last entry fills the gap, so the array keeps no order.
    mappings[i] = mappings[--mapping_count];
    return true;
  }
  if (!quiet)
    logerr(MSG_NOT_REGISTERED, (const void *)address);
  return false;
}

size_t phys_mem_used()
{
  RegistryGuard guard;
  return size_t(pages_used) * PHYS_PAGE_SIZE;
}

size_t phys_mem_peak()
{
  RegistryGuard guard;
  return size_t(pages_peak) * PHYS_PAGE_SIZE;
}

void phys_mem_add(size_t size)
{
  RegistryGuard guard;
  add_pages(page_count(size));
}

void phys_advise_huge_pages(void *block, size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t HUGE_PAGE = uintptr_t(2) << 20;
  // Two huge pages' worth holds at least one aligned page: a 4 MiB block starting 4 KiB past a
  // boundary has just the range from 2 to 4 MiB.
  if (!block || bytes < 2 * HUGE_PAGE)
    return;
  const uintptr_t begin = (uintptr_t(block) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const uintptr_t end = (uintptr_t(block) + bytes) & ~(HUGE_PAGE - 1);
  if (end > begin)
    madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}
