#include "prog/engine/osApiWrappers/spinLock.h"

#include "prog/engine/osApiWrappers/osSleep.h"

namespace
{
// The back-off of a waiting thread: first pause instructions (the holder is most
// likely running on another core and about to release), then yields, then 1 ms
// sleeps mixed with yields so that a preempted holder gets the processor.
constexpr uint32_t PAUSE_ROUNDS = 8191;
constexpr uint32_t YIELDS_PER_SLEEP = 1024;
constexpr int SLEEP_MS = 1;

void cpu_pause()
{
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void back_off(uint32_t round)
{
  if (round < PAUSE_ROUNDS)
  {
    cpu_pause();
    return;
  }
  uint32_t afterPauses = round - PAUSE_ROUNDS;
  if (afterPauses != 0 && afterPauses % YIELDS_PER_SLEEP == 0)
    sleep_ms(SLEEP_MS);
  else
    sleep_usec(0);
}
} // namespace

void spinlock_init(SpinLock *lock)
{
  lock->word.store(0, std::memory_order_relaxed);
}

void spinlock_destroy(SpinLock *) {}

void spinlock_acquire(SpinLock *lock, int)
{
  if (lock->word.exchange(1, std::memory_order_acquire) == 0)
    return;
  for (;;)
  {
    uint32_t round = 0;
    while (lock->word.load(std::memory_order_relaxed) != 0)
    {
      back_off(round);
      // Stays in the yield/sleep phase once there instead of wrapping to pauses.
      if (round != UINT32_MAX)
        round++;
    }
    uint32_t expected = 0;
    if (lock->word.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
  }
}

void spinlock_release(SpinLock *lock)
{
  lock->word.store(0, std::memory_order_release);
}
