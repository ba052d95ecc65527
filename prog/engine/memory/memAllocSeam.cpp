// Interim default heap: plain system allocator, no counters. Replaced by the
// counted default heap.
#include "prog/engine/memory/memAlloc.h"

#include <malloc.h>
#include <stdlib.h>

namespace
{
class SystemHeap final : public IMemAlloc
{
public:
  // The heap is a static object that keeps no state, so there is nothing to give back.
  void destroy() override {}
  bool isExhausted() override { return false; }
  size_t getSize(void *p) override { return p ? malloc_usable_size(p) : 0; }
  void *alloc(size_t sz) override
  {
    void *p = ::malloc(sz);
    if (!p)
      abort();
    return p;
  }
  void *tryAlloc(size_t sz) override { return ::malloc(sz); }
  void *allocAligned(size_t sz, size_t alignment) override
  {
    void *p = nullptr;
    // posix_memalign accepts only powers of two that are multiples of the pointer size. Raising
    // small values to 16 makes requests such as 0, 1 or 8 valid, while 64 passes through as it is.
    if (posix_memalign(&p, alignment < 16 ? 16 : alignment, sz) != 0)
      abort();
    return p;
  }
  bool resizeInplace(void *p, size_t sz) override { return p ? malloc_usable_size(p) >= sz : sz == 0; }
  void *realloc(void *p, size_t sz) override { return ::realloc(p, sz); }
  void free(void *p) override { ::free(p); }
  void freeAligned(void *p) override { ::free(p); }
};
SystemHeap system_heap;
} // namespace

IMemAlloc *default_heap() { return &system_heap; }
