// KeOwned: holds one of the updater's public objects (sessions, downloaders, manifests,
// strings, binaries, peer lists) and gives it back through its own release operation
// when the holder lets go, so that no path out of a scope forgets to release it or
// releases it twice.
#pragma once

#include <utility>

template <class T> class KeOwned
{
public:
  KeOwned() = default;
  explicit KeOwned(T *object) : object(object) {}
  KeOwned(const KeOwned &) = delete;
  KeOwned &operator=(const KeOwned &) = delete;
  KeOwned(KeOwned &&other) noexcept : object(other.take()) {}
  KeOwned &operator=(KeOwned &&other) noexcept
  {
    reset(other.take());
    return *this;
  }
  ~KeOwned() { reset(); }

  T *get() const { return object; }
  T *operator->() const { return object; }
  explicit operator bool() const { return object != nullptr; }

  // Where a getter that hands out a new object writes it: what was held is released
  // first, so a holder used in a loop never leaks the previous round's object.
  T **out()
  {
    reset();
    return &object;
  }
  // Gives the object up without releasing it.
  T *take() { return std::exchange(object, nullptr); }
  // Releases what is held and holds `next` instead.
  void reset(T *next = nullptr)
  {
    T *previous = std::exchange(object, next);
    if (previous)
      previous->release();
  }

private:
  T *object = nullptr;
};
