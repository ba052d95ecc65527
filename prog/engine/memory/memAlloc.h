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
  ~IMemAlloc() = default;
};

// The default heap (installed before any static initialiser runs).
IMemAlloc *default_heap();
