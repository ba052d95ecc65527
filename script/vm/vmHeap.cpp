#include "script/vm/vmHeap.h"

#include "prog/engine/memory/memAlloc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unordered_map>
#include <vector>

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
#define VMHEAP_LEDGER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VMHEAP_LEDGER 1
#endif
#endif

// Block -> size. Every allocation of a world passes through here in debug and sanitizer
// builds, so the lookup must cost little next to the allocation: the address space is cut
// into 4 MiB windows, and each window that holds blocks gets a 16-bit word per 16-byte
// granule (the size plus one; 0: no block starts there). Blocks allocated one after
// another lie side by side, and so do their words, where a hash of the address would put
// each in a cache line of its own. Blocks off the granule and sizes of 64 KiB or more
// (few: the objects of a world are small) go to a map.
struct VmHeapLedger
{
  static constexpr int WINDOW_SHIFT = 22;
  static constexpr int GRANULE_SHIFT = 4;
  static constexpr size_t WORDS = size_t(1) << (WINDOW_SHIFT - GRANULE_SHIFT);
  static constexpr size_t WINDOW_BYTES = WORDS * sizeof(uint16_t);
  static constexpr int CACHED_WINDOWS = 8;
  // Empty windows kept for the next ledger: a world is made and dropped in a moment, and
  // the pages of a fresh mapping cost a fault each when first written.
  static constexpr size_t POOLED_WINDOWS = 256;

  struct Window
  {
    uint16_t *words;
    size_t live; // words that are not 0
  };
  struct CachedWindow
  {
    uintptr_t index = ~uintptr_t(0);
    Window *window = nullptr;
  };
  std::unordered_map<uintptr_t, Window> windows;
  CachedWindow cache[CACHED_WINDOWS];
  std::unordered_map<const void *, uint64_t> others;

  ~VmHeapLedger()
  {
    for (auto &w : windows)
      dropWindow(w.second);
  }

  static bool inWindow(const void *block, uint64_t size)
  {
    return (uintptr_t(block) & ((uintptr_t(1) << GRANULE_SHIFT) - 1)) == 0 && size < UINT16_MAX;
  }

  // The window of the block; null when there is none and create is false.
  Window *window(const void *block, bool create)
  {
    uintptr_t index = uintptr_t(block) >> WINDOW_SHIFT;
    CachedWindow &c = cache[index % CACHED_WINDOWS];
    if (c.index == index)
      return c.window;
    auto it = windows.find(index);
    if (it == windows.end())
    {
      if (!create)
        return nullptr;
      it = windows.emplace(index, Window{takeWindow(), 0}).first;
    }
    c = {index, &it->second};
    return c.window;
  }

  static uint16_t &word(Window *w, const void *block) { return w->words[(uintptr_t(block) >> GRANULE_SHIFT) & (WORDS - 1)]; }

  void put(void *block, uint64_t size)
  {
    if (!inWindow(block, size))
    {
      others[block] = size;
      return;
    }
    Window *w = window(block, true);
    uint16_t &slot = word(w, block);
    w->live += slot == 0;
    slot = uint16_t(size + 1);
  }

  // False when the block is not recorded here.
  bool lookup(const void *block, uint64_t &size)
  {
    Window *w = window(block, false);
    if (w && word(w, block))
    {
      size = word(w, block) - 1;
      return true;
    }
    auto it = others.find(block);
    if (it == others.end())
      return false;
    size = it->second;
    return true;
  }

  void erase(const void *block)
  {
    Window *w = window(block, false);
    if (w && word(w, block))
    {
      word(w, block) = 0;
      w->live--;
    }
    else
      others.erase(block);
  }

  // Never destroyed: a world that outlives main() still gives its windows back.
  static std::mutex &poolLock()
  {
    static std::mutex *lock = new std::mutex;
    return *lock;
  }
  static std::vector<uint16_t *> &pool() // guarded by poolLock()
  {
    static std::vector<uint16_t *> *windows = new std::vector<uint16_t *>;
    return *windows;
  }

  // All zero: from the pool, else a fresh mapping (zeroed by the system).
  static uint16_t *takeWindow()
  {
    {
      std::lock_guard<std::mutex> hold(poolLock());
      if (!pool().empty())
      {
        uint16_t *words = pool().back();
        pool().pop_back();
        return words;
      }
    }
    void *p = mmap(nullptr, WINDOW_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
    {
      fprintf(stderr, "VM heap: no memory for the ledger\n");
      abort();
    }
    return static_cast<uint16_t *>(p);
  }

  // An empty window goes back to the pool while it has room; one that still records
  // blocks (freed through another heap, or never) would have to be cleared first.
  static void dropWindow(const Window &w)
  {
    if (w.live == 0)
    {
      std::lock_guard<std::mutex> hold(poolLock());
      if (pool().size() < POOLED_WINDOWS)
      {
        pool().push_back(w.words);
        return;
      }
    }
    munmap(w.words, WINDOW_BYTES);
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
  uint64_t recorded;
  if (!heap->ledger->lookup(block, recorded))
    return; // from another heap or the null heap: nothing recorded to compare with
  if (recorded != size)
    ledger_mismatch(what, block, size, recorded);
  heap->ledger->erase(block);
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
