#include "script/vm/vmHeap.h"

#include "prog/engine/memory/memAlloc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
#define VMHEAP_LEDGER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VMHEAP_LEDGER 1
#endif
#endif

// Block -> size, open addressed with linear probing. Every allocation of a world passes
// through here in debug and sanitizer builds, so a node per entry (an allocation of its
// own, with a stack trace under the sanitizer) would cost more than the block it records.
// A world with millions of objects makes the table tens of megabytes: from there on it
// is mapped in huge pages where the system has them, which the kernel hands out zeroed
// at a fraction of the faults (and TLB misses) of small pages.
struct VmHeapLedger
{
  struct Slot
  {
    void *block; // null: empty
    uint64_t size;
  };
  Slot *slots = nullptr;
  size_t capacity = 0; // a power of two, at most half used (short probes)
  size_t used = 0;
  int shift = 64;

  static constexpr size_t HUGE_PAGE = size_t(2) << 20;

  ~VmHeapLedger() { release(slots, capacity); }

  size_t home(const void *block) const
  {
    // Fibonacci hashing of the address: the top bits of the product.
    return size_t((uint64_t(uintptr_t(block)) * 0x9E3779B97F4A7C15ull) >> shift);
  }

  Slot *find(const void *block)
  {
    if (!capacity)
      return nullptr;
    for (size_t i = home(block);; i = (i + 1) & (capacity - 1))
    {
      if (slots[i].block == block)
        return &slots[i];
      if (!slots[i].block)
        return nullptr;
    }
  }

  void put(void *block, uint64_t size)
  {
    if ((used + 1) * 2 > capacity)
      grow();
    size_t i = home(block);
    while (slots[i].block && slots[i].block != block)
      i = (i + 1) & (capacity - 1);
    if (!slots[i].block)
      used++;
    slots[i] = {block, size};
  }

  // Backward-shift deletion: the entries after the hole that would no longer be found
  // from their home move into it, so no tombstones pile up.
  void erase(Slot *slot)
  {
    size_t mask = capacity - 1;
    size_t hole = size_t(slot - slots);
    for (size_t i = (hole + 1) & mask; slots[i].block; i = (i + 1) & mask)
    {
      size_t h = home(slots[i].block);
      bool reachable = hole <= i ? (h > hole && h <= i) : (h > hole || h <= i);
      if (reachable)
        continue;
      slots[hole] = slots[i];
      hole = i;
    }
    slots[hole] = Slot{nullptr, 0};
    used--;
  }

  void grow()
  {
    Slot *old = slots;
    size_t oldCapacity = capacity;
    capacity = capacity ? capacity * 2 : 64;
    shift = 64 - __builtin_ctzll(capacity);
    slots = acquire(capacity);
    used = 0;
    for (size_t i = 0; i < oldCapacity; i++)
      if (old[i].block)
        put(old[i].block, old[i].size);
    release(old, oldCapacity);
  }

  // Zeroed slots: from the C heap while small, else a mapping aligned to huge pages.
  static Slot *acquire(size_t count)
  {
    size_t bytes = count * sizeof(Slot);
    if (bytes < HUGE_PAGE)
    {
      void *p = calloc(count, sizeof(Slot));
      if (!p)
        out_of_memory(bytes);
      return static_cast<Slot *>(p);
    }
    void *raw = mmap(nullptr, bytes + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
      out_of_memory(bytes);
    uintptr_t start = uintptr_t(raw), aligned = (start + HUGE_PAGE - 1) & ~uintptr_t(HUGE_PAGE - 1);
    if (aligned > start)
      munmap(raw, aligned - start);
    if (start + HUGE_PAGE > aligned)
      munmap(reinterpret_cast<void *>(aligned + bytes), start + HUGE_PAGE - aligned);
    madvise(reinterpret_cast<void *>(aligned), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<Slot *>(aligned);
  }

  static void release(Slot *p, size_t count)
  {
    if (count * sizeof(Slot) < HUGE_PAGE)
      free(p);
    else
      munmap(p, count * sizeof(Slot));
  }

  [[noreturn]] static void out_of_memory(size_t bytes)
  {
    fprintf(stderr, "VM heap: no memory for a ledger of %zu bytes\n", bytes);
    abort();
  }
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
    heap->ledger->put(block, size);
}

void ledger_remove(VmHeap *heap, void *block, uint64_t size, const char *what)
{
  if (!heap || !block)
    return;
  VmHeapLedger::Slot *slot = heap->ledger->find(block);
  if (!slot)
    return; // from another heap or the null heap: nothing recorded to compare with
  if (slot->size != size)
    ledger_mismatch(what, block, size, slot->size);
  heap->ledger->erase(slot);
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
