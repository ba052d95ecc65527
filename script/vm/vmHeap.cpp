#include "script/vm/vmHeap.h"

#include "prog/engine/memory/memAlloc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sanitizer/asan_interface.h>
#include <unordered_map>

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
#define VMHEAP_LEDGER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VMHEAP_LEDGER 1
#endif
#endif

struct VmHeapLedger
{
  std::unordered_map<void *, uint64_t> sizes;
};

namespace
{
HugeAllocCallback huge_alloc_callback = nullptr;
uint64_t huge_alloc_threshold = vmheap::DEFAULT_HUGE_THRESHOLD;

IMemAlloc *engine_heap()
{
  return default_heap();
}

void report_huge(VmHeap *heap, uint64_t rounded)
{
  if (heap && heap->owner && huge_alloc_callback && rounded >= huge_alloc_threshold)
    huge_alloc_callback(uint32_t(rounded), huge_alloc_threshold, heap->owner);
}

#ifdef VMHEAP_LEDGER
// A size that differs from the allocation's would file the block under the wrong
// class and hand out too small a block later: stop at the faulty call.
[[noreturn]] void ledger_mismatch(const char *what, void *block, uint64_t given, uint64_t recorded)
{
  fprintf(stderr, "VM heap: %s of block %p with size %llu, allocated with %llu\n", what, block, (unsigned long long)given,
          (unsigned long long)recorded);
  abort();
}

void ledger_add(VmHeap *heap, void *block, uint64_t size)
{
  if (heap && block)
    heap->ledger->sizes[block] = size;
}

void ledger_remove(VmHeap *heap, void *block, uint64_t size, const char *what)
{
  if (!heap || !block)
    return;
  auto it = heap->ledger->sizes.find(block);
  if (it == heap->ledger->sizes.end())
    return; // from another heap or the null heap: nothing recorded to compare with
  if (it->second != size)
    ledger_mismatch(what, block, size, it->second);
  heap->ledger->sizes.erase(it);
}
#else
void ledger_add(VmHeap *, void *, uint64_t) {}
void ledger_remove(VmHeap *, void *, uint64_t, const char *) {}
#endif

void *take_cached(VmHeap *heap, int cls)
{
  void *block = heap->blocks[cls][--heap->counts[cls]];
  ASAN_UNPOISON_MEMORY_REGION(block, 8 * (cls + 1));
  return block;
}

// Gives a block back without ledger bookkeeping: into its class cache when there is
// room, else to the engine heap.
void release_block(VmHeap *heap, void *block, uint64_t size)
{
  int cls = vmheap::size_class(size);
  if (heap && cls >= 0 && heap->counts[cls] < vmheap::BLOCKS_PER_CLASS)
  {
    ASAN_POISON_MEMORY_REGION(block, 8 * (cls + 1));
    heap->blocks[cls][heap->counts[cls]++] = block;
    return;
  }
  engine_heap()->free(block);
}
} // namespace

void svm_heap_create(VmHeap *&heap)
{
  heap = static_cast<VmHeap *>(engine_heap()->alloc(sizeof(VmHeap)));
  memset(heap, 0, sizeof(VmHeap));
#ifdef VMHEAP_LEDGER
  heap->ledger = new VmHeapLedger;
#endif
}

void svm_heap_set_owner(VmHeap *heap, SDVM *vm)
{
  if (heap)
    heap->owner = vm;
}

void svm_heap_destroy(VmHeap *&heap)
{
  if (!heap)
    return;
  for (int cls = 0; cls < vmheap::CLASS_COUNT; cls++)
    while (heap->counts[cls] > 0)
      engine_heap()->free(take_cached(heap, cls));
  delete heap->ledger;
  engine_heap()->free(heap);
  heap = nullptr;
}

void *svm_heap_alloc(VmHeap *heap, uint64_t size)
{
  uint64_t rounded = vmheap::round_size(size);
  report_huge(heap, rounded);
  int cls = vmheap::size_class(size);
  void *block;
  if (heap && cls >= 0 && heap->counts[cls] > 0)
    block = take_cached(heap, cls);
  else
    block = engine_heap()->alloc(rounded);
  ledger_add(heap, block, size);
  return block;
}

void *svm_heap_realloc(VmHeap *heap, void *block, uint64_t oldSize, uint64_t newSize)
{
  uint64_t oldRounded = vmheap::round_size(oldSize);
  uint64_t newRounded = vmheap::round_size(newSize);
  ledger_remove(heap, block, oldSize, "resize");
  if (oldRounded == newRounded)
  {
    ledger_add(heap, block, newSize);
    return block;
  }
  report_huge(heap, newRounded);
  int cls = vmheap::size_class(newSize);
  void *result;
  if (heap && cls >= 0 && heap->counts[cls] > 0)
  {
    result = take_cached(heap, cls);
    if (block)
    {
      memcpy(result, block, oldRounded < newRounded ? oldRounded : newRounded);
      release_block(heap, block, oldSize);
    }
  }
  else
    result = engine_heap()->realloc(block, newRounded);
  ledger_add(heap, result, newSize);
  return result;
}

void svm_heap_free(VmHeap *heap, void *block, uint64_t size)
{
  if (!block)
    return;
  ledger_remove(heap, block, size, "free");
  release_block(heap, block, size);
}

void svm_set_huge_alloc_callback(HugeAllocCallback callback, uint32_t threshold)
{
  huge_alloc_callback = callback;
  huge_alloc_threshold = threshold;
}

int32_t set_huge_alloc_threshold(int32_t threshold)
{
  int32_t previous = int32_t(uint32_t(huge_alloc_threshold));
  huge_alloc_threshold = uint64_t(int64_t(threshold));
  return previous;
}

uint64_t get_huge_alloc_threshold()
{
  return huge_alloc_threshold;
}
