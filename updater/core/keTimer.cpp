#include "updater/core/keTimer.h"

#include <errno.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "updater/core/keLog.h"

namespace
{
constexpr const char *LOOP_THREAD_NAME = "Mac OS timer loop";
constexpr int64_t RUN_SLICE_NS = 100000000; // 0.1 s
constexpr int64_t NS_PER_SEC = 1000000000;

int64_t mono_ns()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * NS_PER_SEC + ts.tv_nsec;
}

timespec to_timespec(int64_t ns)
{
  return timespec{time_t(ns / NS_PER_SEC), long(ns % NS_PER_SEC)};
}

// The period as the run loop takes it: seconds in single precision.
int64_t period_ns(int32_t periodMs)
{
  float seconds = float(periodMs) * 0.001f;
  return int64_t(double(seconds) * double(NS_PER_SEC));
}
} // namespace

// One timer of the run loop: its owner, its next fire time and its interval.
struct KeTimer::RunLoopTimer
{
  KeTimer *owner;
  int64_t nextFireNs;
  int64_t intervalNs; // 0 or less: fires once
  bool scheduled = false;
  bool spent = false;
};

// The run loop: a deadline list on the loop thread, woken by a condition variable on
// the monotonic clock. Timers fire under runMutex, so destroying one from another
// thread (which takes runMutex too) never races its firing.
class KeTimer::KeTimerMacLoop : public KeTimer::KeTimerLoop
{
public:
  KeTimerMacLoop()
  {
    pthread_mutex_init(&runMutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&runCond, &attr);
    pthread_condattr_destroy(&attr);
  }
  ~KeTimerMacLoop() override
  {
    // run() uses the members below: it must have ended before they go.
    stopEvent.set();
    while (!wait(-1))
    {
    }
    pthread_cond_destroy(&runCond);
    pthread_mutex_destroy(&runMutex);
  }

  bool createTimer(KeTimer *timer) override
  {
    timer->runLoopTimer = new RunLoopTimer{timer, mono_ns() + period_ns(timer->period), period_ns(timer->period)};
    return true;
  }
  void scheduleTimer(KeTimer *timer) override
  {
    pthread_mutex_lock(&runMutex);
    RunLoopTimer *t = timer->runLoopTimer;
    if (!t->scheduled)
    {
      t->scheduled = true;
      scheduled.push_back(t);
    }
    pthread_mutex_unlock(&runMutex);
  }
  void destroyTimer(KeTimer *timer) override
  {
    pthread_mutex_lock(&runMutex);
    RunLoopTimer *t = timer->runLoopTimer;
    scheduled.erase(std::remove(scheduled.begin(), scheduled.end(), t), scheduled.end());
    pthread_mutex_unlock(&runMutex);
    delete t;
  }
  void rescheduleTimer(KeTimer *timer) override
  {
    pthread_mutex_lock(&runMutex);
    RunLoopTimer *t = timer->runLoopTimer;
    t->nextFireNs = mono_ns() + period_ns(timer->period);
    t->spent = false;
    pthread_mutex_unlock(&runMutex);
  }
  // Fires due timers for one 0.1 s slice; it does not return early after a fire.
  void runOnce() override
  {
    pthread_mutex_lock(&runMutex);
    const int64_t sliceEnd = mono_ns() + RUN_SLICE_NS;
    for (;;)
    {
      int64_t now = mono_ns();
      int64_t wake = sliceEnd;
      for (RunLoopTimer *t : scheduled)
      {
        if (t->spent)
          continue;
        if (t->nextFireNs <= now)
        {
          t->owner->tick();
          if (t->intervalNs <= 0)
          {
            t->spent = true;
            continue;
          }
          // Fires missed while the loop was busy are skipped, not caught up.
          t->nextFireNs += ((now - t->nextFireNs) / t->intervalNs + 1) * t->intervalNs;
        }
        wake = std::min(wake, t->nextFireNs);
      }
      if (now >= sliceEnd)
        break;
      timespec until = to_timespec(wake);
      pthread_cond_timedwait(&runCond, &runMutex, &until);
    }
    pthread_mutex_unlock(&runMutex);
  }

private:
  pthread_mutex_t runMutex; // guards `scheduled` and the fire times
  pthread_cond_t runCond;
  std::vector<RunLoopTimer *> scheduled;
};

namespace
{
// The number of registered timers, with its own lock so that the loop thread starts
// and stops once per transition.
pthread_mutex_t countMutex;
pthread_once_t countOnce = PTHREAD_ONCE_INIT;
unsigned registeredCount = 0; // guarded by countMutex
void init_count_mutex()
{
  ke_mutex_init(&countMutex);
}

// The one loop of the process. It is never destroyed, so that timers in static
// objects may still stop during exit; its thread is detached.
KeTimer::KeTimerLoop &timer_loop()
{
  static KeTimer::KeTimerLoop *loop = new KeTimer::KeTimerMacLoop();
  return *loop;
}
} // namespace

KeTimer::KeTimerLoop::KeTimerLoop() : KeBetterThread(LOOP_THREAD_NAME)
{
  ke_mutex_init(&loopMutex);
}

KeTimer::KeTimerLoop::~KeTimerLoop()
{
  ke_mutex_destroy(&loopMutex);
}

void KeTimer::KeTimerLoop::run()
{
  while (!stopEvent.isSet())
  {
    {
      KeMutexLock lock(&loopMutex);
      for (KeTimer *t : armSet)
      {
        if (t->runLoopTimer || createTimer(t))
          scheduleTimer(t);
        else
          ke_log("Couldn't init timer");
      }
      armSet.clear();
    }
    if (stopEvent.isSet())
      break;
    {
      KeMutexLock lock(&loopMutex);
      for (KeTimer *t : rescheduleSet)
        if (t->runLoopTimer)
          rescheduleTimer(t);
      rescheduleSet.clear();
    }
    if (stopEvent.isSet())
      break;
    runOnce();
  }
}

KeTimer::KeTimer()
{
  pthread_cond_init(&cond, nullptr);
  pthread_mutex_init(&mutex, nullptr);
}

KeTimer::~KeTimer()
{
  stop();
  pthread_cond_destroy(&cond);
  pthread_mutex_destroy(&mutex);
}

bool KeTimer::start(int32_t periodMs)
{
  KeTimerLoop &loop = timer_loop();
  {
    KeMutexLock lock(&loop.loopMutex);
    // Only the loop thread creates the run-loop timer; the period it reads is set here
    // under the same lock. An armed timer keeps its interval.
    period = periodMs;
  }
  pthread_once(&countOnce, init_count_mutex);
  {
    KeMutexLock lock(&countMutex);
    if (!registered)
    {
      registered = true;
      if (registeredCount++ == 0)
      {
        // A loop thread told to stop by the previous last timer may still be winding
        // down; it must be done before it can be started again.
        while (!loop.isDone())
          loop.wait(-1);
        loop.start();
      }
    }
  }
  KeMutexLock lock(&loop.loopMutex);
  loop.armSet.insert(this);
  return true;
}

void KeTimer::stop()
{
  KeTimerLoop &loop = timer_loop();
  {
    KeMutexLock lock(&loop.loopMutex);
    loop.armSet.erase(this);
    loop.rescheduleSet.erase(this);
    if (runLoopTimer)
    {
      loop.destroyTimer(this);
      runLoopTimer = nullptr;
    }
  }
  pthread_once(&countOnce, init_count_mutex);
  KeMutexLock lock(&countMutex);
  if (!registered)
    return;
  registered = false;
  if (--registeredCount == 0)
    loop.stopEvent.set();
}

bool KeTimer::restart()
{
  KeTimerLoop &loop = timer_loop();
  KeMutexLock lock(&loop.loopMutex);
  if (!runLoopTimer)
    return false;
  loop.rescheduleSet.insert(this);
  return true;
}

bool KeTimer::takeTick()
{
  pthread_mutex_lock(&mutex);
  bool value = ticked;
  ticked = false;
  pthread_mutex_unlock(&mutex);
  return value;
}

bool KeTimer::wait(int32_t timeoutMs)
{
  pthread_mutex_lock(&mutex);
  if (woken)
  {
    woken = false;
    pthread_mutex_unlock(&mutex);
    return true;
  }
  int rc;
  if (timeoutMs < 0)
    rc = pthread_cond_wait(&cond, &mutex);
  else
  {
    timeval now;
    gettimeofday(&now, nullptr);
    timespec deadline = ke_event_deadline(now, timeoutMs);
    rc = pthread_cond_timedwait(&cond, &mutex, &deadline);
  }
  woken = false;
  pthread_mutex_unlock(&mutex);
  return rc == 0;
}

void KeTimer::wake()
{
  pthread_mutex_lock(&mutex);
  woken = true;
  pthread_cond_signal(&cond);
  pthread_mutex_unlock(&mutex);
}

void KeTimer::tick()
{
  pthread_mutex_lock(&mutex);
  ticked = true;
  pthread_cond_signal(&cond);
  pthread_mutex_unlock(&mutex);
}
