#include "updater/core/keSync.h"

#include <limits.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "updater/core/keClock.h"

int ke_mutex_init(pthread_mutex_t *mutex)
{
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc;
}

int ke_mutex_destroy(pthread_mutex_t *mutex)
{
  return pthread_mutex_destroy(mutex);
}
int ke_mutex_lock(pthread_mutex_t *mutex)
{
  return pthread_mutex_lock(mutex);
}
int ke_mutex_unlock(pthread_mutex_t *mutex)
{
  return pthread_mutex_unlock(mutex);
}

namespace
{
constexpr int32_t WAIT_ANY_STEP_MS = 50;
constexpr long NS_PER_SEC = 1000000000L;

// Rung by every KeEvent::set: waitAny spends its 50 ms steps waiting on it, so an event
// set meanwhile ends the step at once (a thread woken for a new action used to start
// it up to 50 ms late). Never destroyed: events may be set during the process's exit.
struct Doorbell
{
  std::mutex mutex; // guards rings
  std::condition_variable rung;
  uint64_t rings = 0;
};

Doorbell &doorbell()
{
  static Doorbell *bell = new Doorbell;
  return *bell;
}

uint64_t doorbell_rings()
{
  Doorbell &bell = doorbell();
  std::lock_guard<std::mutex> hold(bell.mutex);
  return bell.rings;
}

// Waits up to `ms` for a ring after the count `seen`.
void doorbell_wait(uint64_t seen, int32_t ms)
{
  Doorbell &bell = doorbell();
  std::unique_lock<std::mutex> hold(bell.mutex);
  bell.rung.wait_for(hold, std::chrono::milliseconds(ms), [&] { return bell.rings != seen; });
}
} // namespace

KeEvent::KeEvent() : flag(false)
{
  pthread_mutex_init(&mutex, nullptr);
  pthread_cond_init(&cond, nullptr);
}

KeEvent::~KeEvent()
{
  pthread_cond_destroy(&cond);
  pthread_mutex_destroy(&mutex);
}

bool KeEvent::isSet()
{
  pthread_mutex_lock(&mutex);
  bool value = flag;
  pthread_mutex_unlock(&mutex);
  return value;
}

timespec ke_event_deadline(const timeval &now, int32_t timeoutMs)
{
  timespec deadline;
  int64_t ns = int64_t(now.tv_usec) * 1000 + int64_t(timeoutMs % 1000) * 1000000;
  deadline.tv_sec = now.tv_sec + timeoutMs / 1000 + time_t(ns / NS_PER_SEC);
  deadline.tv_nsec = long(ns % NS_PER_SEC);
  return deadline;
}

bool KeEvent::wait(int32_t timeoutMs)
{
  pthread_mutex_lock(&mutex);
  if (flag)
  {
    pthread_mutex_unlock(&mutex);
    return true;
  }
  if (timeoutMs < 0)
    pthread_cond_wait(&cond, &mutex);
  else
  {
    timeval now;
    gettimeofday(&now, nullptr);
    timespec deadline = ke_event_deadline(now, timeoutMs);
    pthread_cond_timedwait(&cond, &mutex, &deadline);
  }
  bool value = flag;
  pthread_mutex_unlock(&mutex);
  return value;
}

void KeEvent::set()
{
  pthread_mutex_lock(&mutex);
  flag = true;
  pthread_cond_broadcast(&cond);
  pthread_mutex_unlock(&mutex);
  Doorbell &bell = doorbell();
  {
    std::lock_guard<std::mutex> hold(bell.mutex);
    ++bell.rings;
  }
  bell.rung.notify_all();
}

void KeEvent::reset()
{
  pthread_mutex_lock(&mutex);
  flag = false;
  pthread_mutex_unlock(&mutex);
}

int KeEvent::waitAny(KeEvent *const *events, int32_t count, uint32_t timeoutMs)
{
  if (!events || count <= 0)
    return -1;
  if (timeoutMs > uint32_t(INT32_MAX))
    timeoutMs = uint32_t(INT32_MAX);
  const uint32_t start = ke_monotonic_ms();
  for (;;)
  {
    // read before the flags: a set after their check rings past it
    const uint64_t seen = doorbell_rings();
    for (int32_t i = 0; i < count; i++)
      if (events[i] && events[i]->isSet())
        return i;
    const uint32_t now = ke_monotonic_ms();
    // Past a wrap of the 32-bit counter the elapsed time is one less than the plain
    // modular difference.
    const uint32_t elapsed = now >= start ? now - start : now - start - 1;
    if (elapsed >= timeoutMs)
      return -1;
    // a replacement clock drives the steps itself
    if (ke_clock_replaced())
      ke_sleep_ms(WAIT_ANY_STEP_MS);
    else
      doorbell_wait(seen, WAIT_ANY_STEP_MS);
  }
}

int KeEvent::waitEither(KeEvent &a, KeEvent &b, uint32_t timeoutMs)
{
  KeEvent *pair[2] = {&a, &b};
  return waitAny(pair, 2, timeoutMs);
}
