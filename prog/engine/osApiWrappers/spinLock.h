// The engine's one-word lock for short critical sections: spins, then yields, then
// sleeps while it waits.
#pragma once

#include <atomic>
#include <stdint.h>

struct SpinLock
{
  std::atomic<uint32_t> word{0}; // 0 free, 1 taken
};

void spinlock_init(SpinLock *lock);
void spinlock_destroy(SpinLock *lock);
// The second argument is accepted for callers that pass a wait hint; it is not used.
void spinlock_acquire(SpinLock *lock, int = 0);
// Stores 0 with release ordering.
void spinlock_release(SpinLock *lock);
