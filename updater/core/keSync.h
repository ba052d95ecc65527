// The updater library's locks and events: recursive pthread mutexes behind thin
// wrappers, and KeEvent, a manual-reset event with timed waits and a wait for the
// first of several events.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

// Each takes a caller-owned mutex and passes the pthread result through.
int ke_mutex_init(pthread_mutex_t *mutex); // recursive type
int ke_mutex_destroy(pthread_mutex_t *mutex);
int ke_mutex_lock(pthread_mutex_t *mutex);
int ke_mutex_unlock(pthread_mutex_t *mutex);

// Holds an updater mutex for a scope.
class KeMutexLock
{
public:
  explicit KeMutexLock(pthread_mutex_t *m) : mutex(m) { ke_mutex_lock(mutex); }
  ~KeMutexLock() { ke_mutex_unlock(mutex); }
  KeMutexLock(const KeMutexLock &) = delete;
  KeMutexLock &operator=(const KeMutexLock &) = delete;

private:
  pthread_mutex_t *mutex;
};

// Manual-reset: only reset() clears the flag; waiting never consumes it.
struct KeEvent
{
  KeEvent();
  ~KeEvent();
  KeEvent(const KeEvent &) = delete;
  KeEvent &operator=(const KeEvent &) = delete;

  bool isSet();
  // One wait of at most timeoutMs (negative: no limit); returns the flag afterwards.
  // A wake-up without the flag (a reset, a spurious wake-up) returns false early.
  bool wait(int32_t timeoutMs);
  void set();
  void reset();

  // Polls the events every 50 ms, a step ending early when any event is set; returns
  // the lowest index of a set event, or -1 when none was set within the timeout (capped
  // at 2147483647 ms; 0 checks once).
  static int waitAny(KeEvent *const *events, int32_t count, uint32_t timeoutMs);
  static int waitEither(KeEvent &a, KeEvent &b, uint32_t timeoutMs);

  pthread_cond_t cond;
  pthread_mutex_t mutex; // guards `flag` only
  bool flag;
};

// The absolute time-of-day deadline `timeoutMs` after `now`, nanoseconds kept below
// one second.
timespec ke_event_deadline(const timeval &now, int32_t timeoutMs);
