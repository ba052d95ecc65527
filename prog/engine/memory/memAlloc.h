// The engine's allocator interface and the process-wide default heap that every
// allocation of the process (the global operator new included) goes through.
#pragma once

#include <stddef.h>
#include <stdint.h>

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

// The system allocator with process-wide usage counters. The usable size of a
// block is always asked of the system, never stored. Alignments above one page
// cannot be served (fatal error).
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
  void *alloc(size_t sz) override;
  void *tryAlloc(size_t sz) override;
  void *allocAligned(size_t sz, size_t alignment) override;
  bool resizeInplace(void *p, size_t sz) override;
  void *realloc(void *p, size_t sz) override;
  void free(void *p) override;
  void freeAligned(void *p) override;
};

// C linkage so the build can name it to force this object (and with it the
// replaced operator new/delete) into every executable.
extern "C" void install_default_heap();

// The default heap. Usable from the first instruction of the process: it needs
// no run-time construction, and install_default_heap runs before any static
// initialiser of the program.
IMemAlloc *default_heap();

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

// Stores count copies of the 32-bit value at buffer; count <= 0 does nothing.
void fill_dwords(void *buffer, uint32_t value, int count);
