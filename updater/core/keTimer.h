// KeTimer: a periodic ticker. All timers of the process are fired by one loop thread,
// "Mac OS timer loop", that runs only while at least one timer is registered; each
// fire marks the timer as ticked and wakes the thread waiting on it.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <set>

#include "updater/core/keThread.h"

class KeTimer
{
public:
  KeTimer();
  // Stops the timer.
  ~KeTimer();
  KeTimer(const KeTimer &) = delete;
  KeTimer &operator=(const KeTimer &) = delete;

  // Registers the timer with the loop, which arms it within about 0.1 s; the first tick
  // comes one period after that. Starting an armed timer keeps its interval.
  bool start(int32_t periodMs);
  // Unregisters the timer; safe from any thread. The loop thread ends with the last one.
  void stop();
  // The next tick comes one full period after the loop takes the request; false when
  // the timer is not armed.
  bool restart();
  // Whether the timer ticked since the last call; clears the mark.
  bool takeTick();
  // Waits for the next tick or wake (negative: no limit); a tick before the call does
  // not count, a wake does.
  bool wait(int32_t timeoutMs);
  // Ends the current or the next wait early without marking a tick; safe from any
  // thread. A waiter that has news to handle need not sit out the rest of the period.
  void wake();

  // The loop: a thread that arms and reschedules registered timers and runs a run loop
  // in 0.1 s slices. Its five operations are the run-loop back end.
  class KeTimerLoop : public KeBetterThread
  {
  public:
    KeTimerLoop();
    ~KeTimerLoop() override;
    void run() override;

    virtual bool createTimer(KeTimer *timer) = 0;
    virtual void scheduleTimer(KeTimer *timer) = 0;
    virtual void destroyTimer(KeTimer *timer) = 0;
    virtual void rescheduleTimer(KeTimer *timer) = 0;
    virtual void runOnce() = 0;

    pthread_mutex_t loopMutex; // guards armSet, rescheduleSet and every timer's runLoopTimer
    std::set<KeTimer *> armSet;
    std::set<KeTimer *> rescheduleSet;
  };
  class KeTimerMacLoop;
  struct RunLoopTimer;

private:
  // Called on the loop thread when the timer fires.
  void tick();

  int32_t period = 0;
  bool ticked = false; // guarded by mutex
  bool woken = false;  // guarded by mutex
  pthread_cond_t cond;
  pthread_mutex_t mutex;
  RunLoopTimer *runLoopTimer = nullptr; // guarded by the loop's loopMutex
  bool registered = false;              // guarded by the registered-count mutex
};
