// The per-world VM heap: a small cache of recently freed blocks for each of 20 size
// classes (8..160 bytes) in front of the engine default heap. Every allocation of a
// script world goes through it, and every caller gives back the exact size it asked for.
#pragma once

#include <stddef.h>
#include <stdint.h>

class SDVM;

namespace vmheap
{
inline constexpr int CLASS_COUNT = 20;
inline constexpr int BLOCKS_PER_CLASS = 8;
inline constexpr uint64_t LARGEST_CACHED = 8 * CLASS_COUNT;
inline constexpr uint64_t DEFAULT_HUGE_THRESHOLD = 8388608;

inline constexpr uint64_t round_size(uint64_t n)
{
  return (n + 7) & ~uint64_t(7);
}
// The size class of a request, or -1 when it has none (0 bytes, above 160 bytes).
inline constexpr int size_class(uint64_t n)
{
  if (n == 0 || n > LARGEST_CACHED)
    return -1;
  return int((n + 7) / 8 - 1);
}
} // namespace vmheap

struct VmHeapLedger;

struct VmHeap
{
  uint32_t counts[vmheap::CLASS_COUNT];
  void *blocks[vmheap::CLASS_COUNT][vmheap::BLOCKS_PER_CLASS];
  SDVM *owner;
  // Debug and sanitizer builds only: block -> size, to stop on a size mismatch.
  VmHeapLedger *ledger;
};

using HugeAllocCallback = void (*)(uint32_t roundedSize, uint64_t threshold, SDVM *owner);

void svm_heap_create(VmHeap *&heap);
void svm_heap_set_owner(VmHeap *heap, SDVM *vm);
void svm_heap_destroy(VmHeap *&heap);
void *svm_heap_alloc(VmHeap *heap, uint64_t size);
void *svm_heap_realloc(VmHeap *heap, void *block, uint64_t oldSize, uint64_t newSize);
void svm_heap_free(VmHeap *heap, void *block, uint64_t size);

// Process-wide: the callback and threshold outlive every heap (main thread only).
void svm_set_huge_alloc_callback(HugeAllocCallback callback, uint32_t threshold);
// Stores the threshold widened with its sign (a negative one disables reports, the
// comparison being unsigned); answers the low 32 bits of the previous threshold.
int32_t set_huge_alloc_threshold(int32_t threshold);
uint64_t get_huge_alloc_threshold();

// Blocks held in the cache of one size class (0..8).
inline uint32_t svm_heap_cached_count(const VmHeap *heap, int sizeClass)
{
  return heap ? heap->counts[sizeClass] : 0;
}

// Typed helpers: objects of the VM live in the heap with their exact size.
template <typename T> inline T *svm_heap_alloc_array(VmHeap *heap, uint64_t count)
{
  return static_cast<T *>(svm_heap_alloc(heap, count * sizeof(T)));
}
