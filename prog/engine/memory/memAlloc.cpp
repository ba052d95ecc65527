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
using default_heap_internal::COUNT_UNIT;
using default_heap_internal::OwnCounters;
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
  OwnCounters counts;
  std::atomic<bool> claimed{false};
};
constinit CounterSlot owned_slots[OWNED_COUNTER_SLOTS];
constinit CounterSlot shared_slot;
constinit thread_local CounterSlot *thread_slot = nullptr; // null, shared_slot or an owned slot

constinit std::atomic<StdDlmallocAllocator::OutOfMemoryHandler> oom_handler{nullptr};
constinit std::atomic<bool> heap_installed{false};

pthread_once_t slot_key_once = PTHREAD_ONCE_INIT;
pthread_key_t slot_key;

// Runs at thread exit: hands the slot to the next thread that needs one. Frees
// made later in the teardown go to the shared slot.
void release_thread_slot(void *slot)
{
  thread_slot = &shared_slot;
  default_heap_internal::own_counters = nullptr;
  static_cast<CounterSlot *>(slot)->claimed.store(false, std::memory_order_release);
}

void create_slot_key()
{
  pthread_key_create(&slot_key, release_thread_slot);
}

bool header_sizes_usable();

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
    // The inline path reads sizes from the chunk header, so it only gets the
    // slot when that has been found to work.
    if (header_sizes_usable())
      default_heap_internal::own_counters = &slot.counts;
    return thread_slot = &slot;
  }
  return thread_slot;
}

// Every count the inline path leaves here: a thread's first, the counts of a
// thread without a slot of its own, and blocks whose size the header cannot give.
void add_counts(int64_t units, int64_t blocks)
{
  CounterSlot *slot = thread_slot;
  if (!slot)
    slot = claim_slot();
  OwnCounters &counts = slot->counts;
  if (slot == &shared_slot)
  {
    counts.units.fetch_add(units, std::memory_order_relaxed);
    counts.blocks.fetch_add(blocks, std::memory_order_relaxed);
    return;
  }
  counts.units.store(counts.units.load(std::memory_order_relaxed) + units, std::memory_order_relaxed);
  counts.blocks.store(counts.blocks.load(std::memory_order_relaxed) + blocks, std::memory_order_relaxed);
}

template <typename Field> int64_t sum_slots(Field field)
{
  int64_t sum = (shared_slot.counts.*field).load(std::memory_order_relaxed);
  for (const CounterSlot &slot : owned_slots)
    sum += (slot.counts.*field).load(std::memory_order_relaxed);
  return sum;
}

// glibc keeps each block's chunk size in the word just before the block, with
// three flag bits below it. For a block in use from an arena, the usable size is
// that chunk size less the word itself, which is what malloc_usable_size answers.
// Reading the word inline saves the call and its look at the next chunk's header,
// which was most of what counting cost. Blocks mapped on their own (flag bit 1)
// are large and rare and still go to the library. The layout is checked against
// malloc_usable_size once, on arena sizes only (freeing a mapped block would move
// glibc's mapping and trimming thresholds for the whole process); any mismatch
// (another allocator interposed on malloc) leaves the library in charge, and so
// do sanitizer builds, whose allocator keeps its own header there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVAN_MALLOC_INTERPOSED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ORVAN_MALLOC_INTERPOSED 1
#endif
#endif
#if defined(__GLIBC__) && !defined(ORVAN_MALLOC_INTERPOSED)
constexpr size_t PROBE_SIZES[] = {0, 1, 24, 25, 100, 1000, 4000, 20000};

enum class SizeSource : uint8_t
{
  UNKNOWN,
  HEADER,
  LIBRARY,
};
constinit std::atomic<SizeSource> size_source{SizeSource::UNKNOWN};

SizeSource probe_size_source()
{
  for (size_t sz : PROBE_SIZES)
  {
    void *p = ::malloc(sz);
    if (!p)
      return SizeSource::LIBRARY;
    const size_t usable = malloc_usable_size(p);
    const bool same = default_heap_internal::header_usable_size(p) == usable &&
                      default_heap_internal::header_units(p) == (usable + COUNT_UNIT - 1) / COUNT_UNIT;
    ::free(p);
    if (!same)
      return SizeSource::LIBRARY;
  }
  return SizeSource::HEADER;
}

bool header_sizes_usable()
{
  SizeSource source = size_source.load(std::memory_order_relaxed);
  if (source == SizeSource::UNKNOWN)
  {
    source = probe_size_source();
    size_source.store(source, std::memory_order_relaxed);
  }
  return source == SizeSource::HEADER;
}

size_t usable_size(void *p)
{
  if (header_sizes_usable())
  {
    if (size_t size = default_heap_internal::header_usable_size(p))
      return size;
  }
  return malloc_usable_size(p);
}
#else
bool header_sizes_usable()
{
  return false;
}

size_t usable_size(void *p)
{
  return malloc_usable_size(p);
}
#endif

inline int64_t units_of(void *p)
{
  return int64_t((usable_size(p) + COUNT_UNIT - 1) / COUNT_UNIT);
}

inline void count_block(void *p)
{
  default_heap_internal::count(p, 1);
}
inline void uncount_block(void *p)
{
  default_heap_internal::count(p, -1);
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
} // namespace

constinit thread_local OwnCounters *default_heap_internal::own_counters = nullptr;

void default_heap_internal::count_slow(void *p, int64_t sign)
{
  add_counts(sign * units_of(p), sign);
}

void *default_heap_internal::alloc_after_failure(size_t sz)
{
  void *p = nullptr;
  while (!p && handler_wants_retry(sz))
    p = system_alloc(sz, BlockKind::PLAIN);
  if (!p)
    ORVAN_FATAL(MSG_NO_MEMORY, (unsigned long long)sz);
  count_block(p);
  return p;
}

namespace
{
inline void *heap_alloc(size_t sz)
{
  return default_heap_internal::alloc(sz);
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

inline void heap_free(void *p)
{
  default_heap_internal::release(p);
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

constinit StdDlmallocAllocator the_default_heap;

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

void StdDlmallocAllocator::setOutOfMemoryHandler(OutOfMemoryHandler handler)
{
  oom_handler.store(handler, std::memory_order_relaxed);
}

int64_t StdDlmallocAllocator::usageUnits()
{
  return sum_slots(&OwnCounters::units);
}
int64_t StdDlmallocAllocator::blockCount()
{
  return sum_slots(&OwnCounters::blocks);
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

void free_string_copy(char **text)
{
  if (!text || !*text)
    return;
  string_heap->free(*text);
  *text = nullptr;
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
