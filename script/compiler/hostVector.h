// HostVector: a growable array of trivially copyable items in the world's heap
// (capacity 4 at first, then doubling), freed with sized frees when it goes.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "script/compiler/compileHost.h"

// Keeps items, count and cap in step: items is null exactly when nothing is allocated, and cap is
// the size passed back to the host on freeing. push_back and reserve go through grow, which moves
// everything to a new block, so pointers, references and iterators taken earlier die with it.
template <typename T> class HostVector
{
  static_assert(std::is_trivially_copyable_v<T>, "items are moved with memcpy");

public:
  explicit HostVector(CompileHost *h) : host(h) {}
  ~HostVector() { clear(); }
  HostVector(const HostVector &) = delete;
  HostVector &operator=(const HostVector &) = delete;

  void push_back(const T &item)
  {
    if (count == cap)
      grow(cap ? cap * 2 : 4);
    items[count++] = item;
  }
  // Room for at least n items.
  void reserve(uint32_t n)
  {
    if (n > cap)
      grow(n);
  }
  // Gives the block back too, unlike resize(0), which keeps the capacity for reuse.
  void clear()
  {
    if (items)
      host->heapFree(items, size_t(cap) * sizeof(T));
    items = nullptr;
    count = cap = 0;
  }
  // Added items are left uninitialised, for the caller to fill.
  void resize(uint32_t n)
  {
    reserve(n);
    count = n;
  }
  T *data() { return items; }
  const T *data() const { return items; }
  uint32_t size() const { return count; }
  bool empty() const { return count == 0; }
  T &operator[](uint32_t i) { return items[i]; }
  const T &operator[](uint32_t i) const { return items[i]; }
  // Needs count of at least 1.
  T &back() { return items[count - 1]; }
  T *begin() { return items; }
  T *end() { return items + count; }
  const T *begin() const { return items; }
  const T *end() const { return items + count; }

private:
  // n must be no less than count, since all count items are copied.
  void grow(uint32_t n)
  {
    T *bigger = static_cast<T *>(host->heapAlloc(size_t(n) * sizeof(T)));
    if (count)
      memcpy(static_cast<void *>(bigger), items, size_t(count) * sizeof(T));
    if (items)
      host->heapFree(items, size_t(cap) * sizeof(T));
    items = bigger;
    cap = n;
  }

  CompileHost *host;
  T *items = nullptr;
  uint32_t count = 0;
  uint32_t cap = 0;
};
