// The engine's event: a signalled state kept under its own mutex, waits in
// milliseconds, and auto-reset on a successful event_wait.
#pragma once

#include <pthread.h>

struct OsEvent
{
  pthread_mutex_t mutex;
  pthread_cond_t cond; // measures its time-outs on the monotonic clock
  bool signalled;      // guarded by mutex
};

// Wait lengths with a meaning of their own; any other is a time-out in milliseconds.
constexpr unsigned OS_WAIT_INFINITE = 0;
constexpr unsigned OS_WAIT_IMMEDIATE = ~0u; // only look at the state

// A failure to make the mutex or the condition variable is fatal. The name is
// used in that message only; the third argument is not used.
void event_create(OsEvent *event, const char *name, int = 0, bool initially_signalled = false);
// 0; -1 for a null event or when the condition variable cannot be destroyed; -2
// when the mutex cannot be destroyed.
int event_destroy(OsEvent *event);

// Sets the state and wakes one waiter when it was clear; 0, the POSIX error number,
// or -1 for a null event.
int event_signal(OsEvent *event);
// The same as event_signal.
int event_set(OsEvent *event);
void event_reset(OsEvent *event);

// 0 when the event was signalled (and resets it), ETIMEDOUT on time-out, another
// error number on failure, -1 for a null event.
int event_wait(OsEvent *event, unsigned ms);
// event_wait without resetting the state.
int event_wait_keep(OsEvent *event, unsigned ms);
