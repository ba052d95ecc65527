// The default heap: the system allocator plus usage counters, installed before
// any static initialiser, and the global operator new/delete that route through it.
// They live in one object file so that nothing can link the one without the other.
#include "prog/engine/memory/memAlloc.h"

#include "prog/engine/log/fatal.h"

#include <atomic>
#include <malloc.h>
#include <new>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

namespace
{
constexpr size_t COUNT_UNIT = 16;       // the usage counter counts 16-byte units
constexpr size_t MALLOC_ALIGNMENT = 16; // what the plain system allocator guarantees
constexpr size_t PAGE_BYTES = 4096;     // largest alignment the heap serves
constexpr unsigned OWNED_COUNTER_SLOTS = 256;

constexpr char MSG_NO_MEMORY[] = "Not enough memory to alloc %llu bytes";
constexpr char MSG_NO_MEMORY_ALIGNED[] = "Not enough memory to alloc %llu bytes (alignment: %u)";
constexpr char MSG_NO_MEMORY_REALLOC[] = "Not enough memory in realloc(%p,%llu) call";

// Counters. A lock-prefixed addition per change costs more than glibc's whole
// fast path, so each thread claims a cache line of its own (a slot) and is its
// only writer: a relaxed load and store of an atomic is then an exact atomic
// addition. Readers sum all slots without a lock. A thread that finds no free
// slot, or that is past its own teardown, adds to the shared slot with
// lock-prefixed additions instead. A slot keeps its sums when its thread ends
// (the blocks it counted may still be live) and passes them to its next owner.
struct alignas(64) CounterSlot
{
  std::atomic<int64_t> units{0};
  std::atomic<int64_t> blocks{0};
  std::atomic<bool> claimed{false};
};
constinit CounterSlot owned_slots[OWNED_COUNTER_SLOTS];
constinit CounterSlot shared_slot;
constinit thread_local CounterSlot *thread_slot = nullptr;

constinit std::atomic<StdDlmallocAllocator::OutOfMemoryHandler> oom_handler{nullptr};
constinit std::atomic<bool> heap_installed{false};

pthread_once_t slot_key_once = PTHREAD_ONCE_INIT;
pthread_key_t slot_key;

// Runs at thread exit: hands the slot to the next thread that needs one. Frees
// made later in the teardown go to the shared slot.
void release_thread_slot(void *slot)
{
  thread_slot = &shared_slot;
  static_cast<CounterSlot *>(slot)->claimed.store(false, std::memory_order_release);
}

void create_slot_key()
{
  pthread_key_create(&slot_key, release_thread_slot);
}

CounterSlot *claim_slot()
{
  thread_slot = &shared_slot;
  if (pthread_once(&slot_key_once, create_slot_key) != 0)
    return thread_slot;
  for (CounterSlot &slot : owned_slots)
  {
    bool expected = false;
    if (slot.claimed.load(std::memory_order_relaxed) ||
        !slot.claimed.compare_exchange_strong(expected, true, std::memory_order_acquire))
      continue;
    if (pthread_setspecific(slot_key, &slot) != 0)
    {
      slot.claimed.store(false, std::memory_order_release);
      return thread_slot;
    }
    return thread_slot = &slot;
  }
  return thread_slot;
}

void add_counts(int64_t units, int64_t blocks)
{
  CounterSlot *slot = thread_slot;
  if (__builtin_expect(!slot, 0))
    slot = claim_slot();
  if (slot == &shared_slot)
  {
    slot->units.fetch_add(units, std::memory_order_relaxed);
    slot->blocks.fetch_add(blocks, std::memory_order_relaxed);
    return;
  }
  slot->units.store(slot->units.load(std::memory_order_relaxed) + units, std::memory_order_relaxed);
  slot->blocks.store(slot->blocks.load(std::memory_order_relaxed) + blocks, std::memory_order_relaxed);
}

template <typename Field> int64_t sum_slots(Field field)
{
  int64_t sum = (shared_slot.*field).load(std::memory_order_relaxed);
  for (const CounterSlot &slot : owned_slots)
    sum += (slot.*field).load(std::memory_order_relaxed);
  return sum;
}

int64_t units_of(void *p)
{
  return int64_t((malloc_usable_size(p) + COUNT_UNIT - 1) / COUNT_UNIT);
}

void count_block(void *p)
{
  add_counts(units_of(p), 1);
}
void uncount_block(void *p)
{
  add_counts(-units_of(p), -1);
}

bool handler_wants_retry(size_t size)
{
  StdDlmallocAllocator::OutOfMemoryHandler h = oom_handler.load(std::memory_order_relaxed);
  return h && h(size);
}

enum class BlockKind
{
  PLAIN,
  PAGE_ALIGNED,
};

// Alignment 0 asks for whole-page alignment; up to 16 the plain allocator serves.
BlockKind kind_for_alignment(size_t alignment)
{
  return alignment == 0 || alignment > MALLOC_ALIGNMENT ? BlockKind::PAGE_ALIGNED : BlockKind::PLAIN;
}

void *system_alloc(size_t sz, BlockKind kind)
{
  if (kind == BlockKind::PLAIN)
    return ::malloc(sz);
  void *p = nullptr;
  return posix_memalign(&p, PAGE_BYTES, sz) == 0 ? p : nullptr;
}

void *system_alloc_with_retry(size_t sz, BlockKind kind)
{
  void *p = system_alloc(sz, kind);
  while (!p && handler_wants_retry(sz))
    p = system_alloc(sz, kind);
  return p;
}

void *counted_try_alloc(size_t sz, BlockKind kind)
{
  void *p = system_alloc(sz, kind);
  if (p)
    count_block(p);
  return p;
}

void *heap_alloc(size_t sz)
{
  void *p = system_alloc_with_retry(sz, BlockKind::PLAIN);
  if (!p)
    ORVAN_FATAL(MSG_NO_MEMORY, (unsigned long long)sz);
  count_block(p);
  return p;
}

void *heap_alloc_aligned(size_t sz, size_t alignment)
{
  if (alignment > PAGE_BYTES)
  {
    while (handler_wants_retry(sz))
    {
    }
    ORVAN_FATAL(MSG_NO_MEMORY_ALIGNED, (unsigned long long)sz, (unsigned)alignment);
  }
  void *p = system_alloc_with_retry(sz, kind_for_alignment(alignment));
  if (!p)
    ORVAN_FATAL(MSG_NO_MEMORY, (unsigned long long)sz);
  count_block(p);
  return p;
}

void heap_free(void *p)
{
  if (!p)
    return;
  uncount_block(p);
  ::free(p);
}

// Size 0 is handled here rather than by the system: what realloc(p, 0) does is
// left to the C library (glibc frees and answers null, others hand out a
// minimal block), so the heap frees the block itself and answers null. The old
// block is uncounted exactly once and nothing is leaked or reported as a failure.
void *heap_realloc(void *p, size_t sz)
{
  if (sz == 0)
  {
    heap_free(p);
    return nullptr;
  }
  if (p)
    uncount_block(p);
  // A failed realloc leaves the block where it was, so retrying with p is sound.
  const uintptr_t old_address = uintptr_t(p);
  void *q = nullptr;
  for (;;)
  {
    q = ::realloc(p, sz);
    if (q || !handler_wants_retry(sz))
      break;
  }
  if (!q)
    ORVAN_FATAL(MSG_NO_MEMORY_REALLOC, (const void *)old_address, (unsigned long long)sz);
  count_block(q);
  return q;
}

constinit StdDlmallocAllocator the_default_heap;

void install_before_static_initialisers() __attribute__((constructor(101)));
void install_before_static_initialisers()
{
  install_default_heap();
}

// The program's first static initialiser (in case the constructor above ran later).
struct FirstStaticInit
{
  FirstStaticInit() { install_default_heap(); }
};
__attribute__((init_priority(101))) FirstStaticInit first_static_init;
} // namespace

// Until the installer has run these already point at the default heap, so code
// that runs before it (sanitizer and C++ runtime start-up) finds a working heap.
constinit IMemAlloc *general_heap = &the_default_heap;
constinit IMemAlloc *scratch_heap = &the_default_heap;
constinit IMemAlloc *string_heap = &the_default_heap;
constinit IMemAlloc *startup_heap = &the_default_heap;
constinit IMemAlloc *global_heap = &the_default_heap;
constinit IMemAlloc *container_heap = &the_default_heap;
constinit IMemAlloc *io_heap = &the_default_heap;
constinit IMemAlloc *wrapper_heap = &the_default_heap;
constinit IMemAlloc *page_registry_heap = &the_default_heap;

extern "C" void install_default_heap()
{
  if (heap_installed.exchange(true))
    return;
  IMemAlloc *heap = &the_default_heap;
  general_heap = scratch_heap = string_heap = startup_heap = global_heap = heap;
  container_heap = io_heap = wrapper_heap = page_registry_heap = heap;
}

IMemAlloc *default_heap()
{
  return &the_default_heap;
}

void StdDlmallocAllocator::setOutOfMemoryHandler(OutOfMemoryHandler handler)
{
  oom_handler.store(handler, std::memory_order_relaxed);
}

int64_t StdDlmallocAllocator::usageUnits()
{
  return sum_slots(&CounterSlot::units);
}
int64_t StdDlmallocAllocator::blockCount()
{
  return sum_slots(&CounterSlot::blocks);
}

// An instance placed in a heap block gives that block back; the static default
// heap is never destroyed (freeing it would hand a static object to free()).
void StdDlmallocAllocator::destroy()
{
  if (this == &the_default_heap)
    return;
  this->~StdDlmallocAllocator();
  heap_free(this);
}

size_t StdDlmallocAllocator::getSize(void *p)
{
  return p ? malloc_usable_size(p) : 0;
}
void *StdDlmallocAllocator::alloc(size_t sz)
{
  return heap_alloc(sz);
}
void *StdDlmallocAllocator::tryAlloc(size_t sz)
{
  return counted_try_alloc(sz, BlockKind::PLAIN);
}
void *StdDlmallocAllocator::allocAligned(size_t sz, size_t alignment)
{
  return heap_alloc_aligned(sz, alignment);
}

bool StdDlmallocAllocator::resizeInplace(void *p, size_t sz)
{
  if (!p || sz == 0)
    return sz == 0;
  return malloc_usable_size(p) >= sz;
}

void *StdDlmallocAllocator::realloc(void *p, size_t sz)
{
  return heap_realloc(p, sz);
}
void StdDlmallocAllocator::free(void *p)
{
  heap_free(p);
}
void StdDlmallocAllocator::freeAligned(void *p)
{
  heap_free(p);
}

void *default_heap_alloc(size_t sz)
{
  return wrapper_heap->alloc(sz);
}
void default_heap_free(void *p)
{
  wrapper_heap->free(p);
}
void *default_heap_alloc_aligned(size_t sz, size_t alignment)
{
  return wrapper_heap->allocAligned(sz, alignment);
}
void default_heap_free_aligned(void *p)
{
  wrapper_heap->freeAligned(p);
}
void *default_heap_realloc(void *p, size_t sz)
{
  return wrapper_heap->realloc(p, sz);
}
bool default_heap_resize_in_place(void *p, size_t sz)
{
  return wrapper_heap->resizeInplace(p, sz);
}

void *default_heap_calloc(size_t count, size_t size)
{
  size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total))
    ORVAN_FATAL(MSG_NO_MEMORY, (unsigned long long)SIZE_MAX);
  void *p = wrapper_heap->alloc(total);
  memset(p, 0, total);
  return p;
}

char *strdup_with_allocator(const char *text, IMemAlloc *allocator)
{
  if (!text)
    return nullptr;
  size_t len = strlen(text) + 1;
  char *copy = (char *)allocator->alloc(len);
  memcpy(copy, text, len);
  return copy;
}

void fill_dwords(void *buffer, uint32_t value, int count)
{
  if (count <= 0)
    return;
  if (value == 0)
  {
    memset(buffer, 0, size_t(count) * sizeof(uint32_t));
    return;
  }
  uint32_t *dst = (uint32_t *)buffer;
  for (int i = 0; i < count; i++)
    dst[i] = value;
}

// The global allocation functions. Throwing forms never return null: exhaustion
// ends in the heap's fatal error. Non-throwing forms make one counted attempt.
void *operator new(size_t sz)
{
  return heap_alloc(sz);
}
void *operator new[](size_t sz)
{
  return heap_alloc(sz);
}
void *operator new(size_t sz, const std::nothrow_t &) noexcept
{
  return counted_try_alloc(sz, BlockKind::PLAIN);
}
void *operator new[](size_t sz, const std::nothrow_t &) noexcept
{
  return counted_try_alloc(sz, BlockKind::PLAIN);
}
void *operator new(size_t sz, std::align_val_t al)
{
  return heap_alloc_aligned(sz, size_t(al));
}
void *operator new[](size_t sz, std::align_val_t al)
{
  return heap_alloc_aligned(sz, size_t(al));
}

void *operator new(size_t sz, std::align_val_t al, const std::nothrow_t &) noexcept
{
  return size_t(al) > PAGE_BYTES ? nullptr : counted_try_alloc(sz, kind_for_alignment(size_t(al)));
}
void *operator new[](size_t sz, std::align_val_t al, const std::nothrow_t &) noexcept
{
  return size_t(al) > PAGE_BYTES ? nullptr : counted_try_alloc(sz, kind_for_alignment(size_t(al)));
}

void operator delete(void *p) noexcept
{
  heap_free(p);
}
void operator delete[](void *p) noexcept
{
  heap_free(p);
}
void operator delete(void *p, size_t) noexcept
{
  heap_free(p);
}
void operator delete[](void *p, size_t) noexcept
{
  heap_free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept
{
  heap_free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept
{
  heap_free(p);
}
void operator delete(void *p, std::align_val_t) noexcept
{
  heap_free(p);
}
void operator delete[](void *p, std::align_val_t) noexcept
{
  heap_free(p);
}
void operator delete(void *p, size_t, std::align_val_t) noexcept
{
  heap_free(p);
}
void operator delete[](void *p, size_t, std::align_val_t) noexcept
{
  heap_free(p);
}
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept
{
  heap_free(p);
}
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept
{
  heap_free(p);
}
