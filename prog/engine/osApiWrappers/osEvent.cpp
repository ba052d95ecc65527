#include "prog/engine/osApiWrappers/osEvent.h"

#include "prog/engine/log/fatal.h"

#include <errno.h>
#include <time.h>

namespace
{
constexpr long NSEC_PER_SEC = 1000000000;
constexpr long NSEC_PER_MSEC = 1000000;
constexpr unsigned MSEC_PER_SEC = 1000;

[[noreturn]] void fail_create(const char *name, int err)
{
  ORVAN_FATAL("failed to create os event '%s' with error %d (0x%x)", name ? name : "", err, err);
}

// The deadline is on the monotonic clock so that a change of the wall clock
// neither ends a wait early nor stretches it.
timespec deadline_after(unsigned ms)
{
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += time_t(ms / MSEC_PER_SEC);
  t.tv_nsec += long(ms % MSEC_PER_SEC) * NSEC_PER_MSEC;
  if (t.tv_nsec >= NSEC_PER_SEC)
  {
    t.tv_sec++;
    t.tv_nsec -= NSEC_PER_SEC;
  }
  return t;
}

// Called with the mutex held; waits for the signalled state.
int wait_locked(OsEvent *event, unsigned ms)
{
  if (ms == OS_WAIT_IMMEDIATE)
    return event->signalled ? 0 : ETIMEDOUT;
  if (ms == OS_WAIT_INFINITE)
  {
    while (!event->signalled)
    {
      int err = pthread_cond_wait(&event->cond, &event->mutex);
      if (err != 0)
        return err;
    }
    return 0;
  }
  const timespec deadline = deadline_after(ms);
  while (!event->signalled)
  {
    int err = pthread_cond_timedwait(&event->cond, &event->mutex, &deadline);
    if (err == ETIMEDOUT)
      return event->signalled ? 0 : ETIMEDOUT;
    if (err != 0)
      return err;
  }
  return 0;
}

int wait_event(OsEvent *event, unsigned ms, bool reset)
{
  if (!event)
    return -1;
  int err = pthread_mutex_lock(&event->mutex);
  if (err != 0)
    return err;
  err = wait_locked(event, ms);
  if (err == 0 && reset)
    event->signalled = false;
  pthread_mutex_unlock(&event->mutex);
  return err;
}
} // namespace

void event_create(OsEvent *event, const char *name, int, bool initially_signalled)
{
  int err = pthread_mutex_init(&event->mutex, nullptr);
  if (err != 0)
    fail_create(name, err);

  pthread_condattr_t attr;
  err = pthread_condattr_init(&attr);
  if (err == 0)
  {
    err = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (err == 0)
      err = pthread_cond_init(&event->cond, &attr);
    pthread_condattr_destroy(&attr);
  }
  if (err != 0)
    fail_create(name, err);
  event->signalled = initially_signalled;
}

int event_destroy(OsEvent *event)
{
  if (!event)
    return -1;
  if (pthread_cond_destroy(&event->cond) != 0)
    return -1;
  if (pthread_mutex_destroy(&event->mutex) != 0)
    return -2;
  return 0;
}

int event_signal(OsEvent *event)
{
  if (!event)
    return -1;
  int err = pthread_mutex_lock(&event->mutex);
  if (err != 0)
    return err;
  // The waiter is woken while the mutex is still held: a waiter that sees the
  // state may destroy the event as soon as it can take the mutex, so nothing of
  // the event may be touched after the unlock.
  if (!event->signalled)
  {
    event->signalled = true;
    err = pthread_cond_signal(&event->cond);
  }
  pthread_mutex_unlock(&event->mutex);
  return err;
}

int event_set(OsEvent *event)
{
  return event_signal(event);
}

void event_reset(OsEvent *event)
{
  if (!event)
    return;
  pthread_mutex_lock(&event->mutex);
  event->signalled = false;
  pthread_mutex_unlock(&event->mutex);
}

int event_wait(OsEvent *event, unsigned ms)
{
  return wait_event(event, ms, true);
}

int event_wait_keep(OsEvent *event, unsigned ms)
{
  return wait_event(event, ms, false);
}
