// The engine's allocator interface and the process-wide default heap that every
// allocation of the process (the global operator new included) goes through.
#pragma once

#include <atomic>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

// Containers and strings store the IMemAlloc that owns their buffer and give the
// buffer back to that same allocator. The virtual slot order is part of the contract.
class IMemAlloc
{
public:
  virtual void destroy() = 0;
  virtual bool isExhausted() = 0;
  virtual size_t getSize(void *p) = 0;
  virtual void *alloc(size_t sz) = 0;    // never null: exhaustion is fatal
  virtual void *tryAlloc(size_t sz) = 0; // null on failure, no retry
  virtual void *allocAligned(size_t sz, size_t alignment) = 0;
  virtual bool resizeInplace(void *p, size_t sz) = 0;
  virtual void *realloc(void *p, size_t sz) = 0; // null only for size 0
  virtual void free(void *p) = 0;
  virtual void freeAligned(void *p) = 0;

protected:
  constexpr IMemAlloc() = default;
  ~IMemAlloc() = default;
};

// What the inline paths of the default heap need; the rest of the heap, and why
// it counts this way, is in memAlloc.cpp. Not for use elsewhere.
namespace default_heap_internal
{
inline constexpr size_t COUNT_UNIT = 16; // the usage counter counts 16-byte units
inline constexpr size_t CHUNK_FLAG_BITS = 7;
inline constexpr size_t CHUNK_MAPPED_BIT = 2;

// One thread's usage counters, written by that thread only.
struct OwnCounters
{
  std::atomic<int64_t> units{0};
  std::atomic<int64_t> blocks{0};
};
// This thread's counters, set only once glibc's chunk header has been checked to
// hold what malloc_usable_size answers; null before the thread's first count,
// after its teardown, and whenever the header cannot be used.
extern constinit thread_local OwnCounters *own_counters;

// glibc's chunk header word of a block.
inline size_t chunk_header(void *p)
{
  // The word lies outside the block the compiler knows of: hide where p came from.
  const char *block = static_cast<const char *>(p);
  asm("" : "+r"(block));
  size_t field;
  __builtin_memcpy(&field, block - sizeof(field), sizeof(field));
  return field;
}

// The usable size from glibc's chunk header, or 0 for a block mapped on its own.
inline size_t header_usable_size(void *p)
{
  const size_t field = chunk_header(p);
  if (field & CHUNK_MAPPED_BIT)
    return 0;
  return (field & ~CHUNK_FLAG_BITS) - sizeof(field);
}

// The usable size in counting units, from the header; 0 for a block mapped on its
// own. Arena chunks are multiples of 16 bytes, so the usable size (chunk less one
// word) rounded up to units is the chunk size in units: the flag bits shift out.
inline size_t header_units(void *p)
{
  const size_t field = chunk_header(p);
  if (field & CHUNK_MAPPED_BIT)
    return 0;
  return field / COUNT_UNIT;
}

// Counts (sign 1) or uncounts (sign -1) a block where the inline path cannot.
void count_slow(void *p, int64_t sign);
// Retries with the out-of-memory handler, then the fatal error; counts the block.
void *alloc_after_failure(size_t sz);

inline void count(void *p, int64_t sign)
{
  OwnCounters *own = own_counters;
  if (__builtin_expect(own != nullptr, 1))
  {
    if (const int64_t units = int64_t(header_units(p)))
    {
      own->units.store(own->units.load(std::memory_order_relaxed) + sign * units, std::memory_order_relaxed);
      own->blocks.store(own->blocks.load(std::memory_order_relaxed) + sign, std::memory_order_relaxed);
      return;
    }
  }
  count_slow(p, sign);
}

inline void *alloc(size_t sz)
{
  void *p = ::malloc(sz);
  if (__builtin_expect(p == nullptr, 0))
    return alloc_after_failure(sz);
  count(p, 1);
  return p;
}

inline void release(void *p)
{
  if (!p)
    return;
  count(p, -1);
  ::free(p);
}
} // namespace default_heap_internal

// The system allocator with process-wide usage counters. The usable size of a
// block is always the system allocator's own figure, never stored by the heap.
// Alignments above one page cannot be served (fatal error).
class StdDlmallocAllocator final : public IMemAlloc
{
public:
  // Called with the requested size when the system allocator fails; answering
  // true makes the heap try again. Empty by default.
  using OutOfMemoryHandler = bool (*)(size_t size);
  static void setOutOfMemoryHandler(OutOfMemoryHandler handler);

  // Sum over live blocks of their usable size in 16-byte units, rounded up.
  static int64_t usageUnits();
  // Number of live blocks.
  static int64_t blockCount();

  constexpr StdDlmallocAllocator() = default;
  ~StdDlmallocAllocator() = default;

  void destroy() override;
  bool isExhausted() override { return false; }
  size_t getSize(void *p) override;
  // Defined here so that calls through default_heap() inline the common path.
  void *alloc(size_t sz) override { return default_heap_internal::alloc(sz); }
  void *tryAlloc(size_t sz) override;
  void *allocAligned(size_t sz, size_t alignment) override;
  bool resizeInplace(void *p, size_t sz) override;
  void *realloc(void *p, size_t sz) override;
  void free(void *p) override { default_heap_internal::release(p); }
  void freeAligned(void *p) override { default_heap_internal::release(p); }
};

// C linkage so the build can name it to force this object (and with it the
// replaced operator new/delete) into every executable.
extern "C" void install_default_heap();

// The one instance behind default_heap(); name it through default_heap().
extern StdDlmallocAllocator the_default_heap;

// The default heap. Usable from the first instruction of the process: it needs
// no run-time construction, and install_default_heap runs before any static
// initialiser of the program. Inline, so that a call through it goes straight
// to the heap's member (the class is final) instead of through its virtual table.
inline IMemAlloc *default_heap()
{
  return &the_default_heap;
}

// The nine heap pointers. Code names the role it allocates for, so that a build
// could give different code different heaps; here every one is the default heap.
extern IMemAlloc *general_heap;       // long-lived engine data
extern IMemAlloc *scratch_heap;       // temporaries that do not nest under a frame mark
extern IMemAlloc *string_heap;        // owned text copies
extern IMemAlloc *startup_heap;       // data built once at start-up
extern IMemAlloc *global_heap;        // tables owned by static initialisers
extern IMemAlloc *container_heap;     // growable arrays and name maps
extern IMemAlloc *io_heap;            // file and stream buffers
extern IMemAlloc *wrapper_heap;       // behind the default_heap_* wrappers
extern IMemAlloc *page_registry_heap; // the page registry's array

// Plain wrappers over wrapper_heap, forwarding one to one.
void *default_heap_alloc(size_t sz);
void default_heap_free(void *p);
void *default_heap_alloc_aligned(size_t sz, size_t alignment);
void default_heap_free_aligned(void *p);
void *default_heap_realloc(void *p, size_t sz);
bool default_heap_resize_in_place(void *p, size_t sz);
// count * size bytes from alloc, cleared. A product that does not fit in size_t
// is a request that cannot be served (fatal, like any exhausted allocation).
void *default_heap_calloc(size_t count, size_t size);

// Copy of text (with its terminator) in memory from the allocator's alloc; null for null.
char *strdup_with_allocator(const char *text, IMemAlloc *allocator);
// Frees an owned text copy made on string_heap and clears the pointer; a null text is ignored.
void free_string_copy(char **text);

// Stores count copies of the 32-bit value at buffer; count <= 0 does nothing.
void fill_dwords(void *buffer, uint32_t value, int count);
