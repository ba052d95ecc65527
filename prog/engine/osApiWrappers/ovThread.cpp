#include "prog/engine/osApiWrappers/ovThread.h"

#include "prog/engine/log/instrumentation.h"
#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/cpuJobs.h"
#include "prog/engine/osApiWrappers/osEvent.h"
#include "prog/engine/osApiWrappers/osSleep.h"
#include "prog/engine/osApiWrappers/spinLock.h"
#include "prog/engine/osApiWrappers/timeBase.h"

#include <algorithm>
#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr const char *DEFAULT_NAME = "OvThread";
const pthread_t NO_THREAD = pthread_t(~0ul);
// The kernel keeps 16 bytes (15 characters and the terminator) of a thread's name.
constexpr size_t OS_THREAD_NAME_SIZE = 16;
constexpr int NICE_MIN = -20;
constexpr int NICE_MAX = 19;
constexpr int TERMINATE_ALL_POLL_MS = 10;
constexpr int64_t NSEC_PER_MSEC = 1000000;

// The thread whose execute runs on the calling thread, so terminate can tell a
// request from the thread itself (which cannot wait for itself).
thread_local OvThread *current_thread_object = nullptr;

uint64_t default_affinity(int cores)
{
  const uint64_t all = (cores <= 0 || cores >= 64) ? ~uint64_t(0) : (uint64_t(1) << cores) - 1;
  // Leave the third (and from 8 cores the fourth) core to the main and render work.
  if (cores < 3)
    return all;
  if (cores <= 7)
    return all & ~uint64_t(1 << 2);
  return all & ~uint64_t((1 << 2) | (1 << 3));
}

// Twice the request, saturating instead of wrapping for absurd requests so that
// they fail at thread creation with a clear error.
size_t doubled_stack_size(size_t requested)
{
  return requested > SIZE_MAX / 2 ? SIZE_MAX : requested * 2;
}

// pthread_attr_setstacksize refuses sizes below PTHREAD_STACK_MIN; round up to
// whole pages as well.
size_t usable_stack_size(size_t size)
{
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  size = std::max(size, size_t(PTHREAD_STACK_MIN));
  if (size > SIZE_MAX - page)
    return size;
  return (size + page - 1) / page * page;
}

bool is_time_sharing_policy(int policy)
{
  return policy == SCHED_OTHER || policy == SCHED_BATCH || policy == SCHED_IDLE;
}

bool wait_until_not_running(const std::atomic<int> &state, int timeout_ms)
{
  const int64_t start = ref_time_ticks();
  while (state.load() == OvThread::STATE_RUNNING)
  {
    if (ref_ticks_elapsed(start) >= int64_t(timeout_ms) * NSEC_PER_MSEC)
      return false;
    sleep_usec(0);
  }
  return true;
}
} // namespace

// The process-wide list of started threads: singly linked with head and tail,
// guarded by one SpinLock (constant-initialised, so usable before any static
// initialiser runs).
class OvThreadList
{
public:
  static void append(OvThread *t)
  {
    spinlock_acquire(&lock);
    t->next = nullptr;
    if (tail)
      tail->next = t;
    else
      head = t;
    tail = t;
    spinlock_release(&lock);
  }

  static void remove(OvThread *t)
  {
    spinlock_acquire(&lock);
    OvThread *prev = nullptr;
    for (OvThread *cur = head; cur; prev = cur, cur = cur->next)
    {
      if (cur != t)
        continue;
      (prev ? prev->next : head) = cur->next;
      if (tail == cur)
        tail = prev;
      cur->next = nullptr;
      break;
    }
    spinlock_release(&lock);
  }

  // Running -> finished, under the list lock so it is ordered with list changes.
  static void mark_finished(OvThread *t)
  {
    spinlock_acquire(&lock);
    int expected = OvThread::STATE_RUNNING;
    t->state.compare_exchange_strong(expected, OvThread::STATE_FINISHED);
    spinlock_release(&lock);
  }

  static void ask_all_to_stop()
  {
    spinlock_acquire(&lock);
    for (OvThread *cur = head; cur; cur = cur->next)
      cur->terminating.store(1);
    spinlock_release(&lock);
  }

  static bool any_running()
  {
    spinlock_acquire(&lock);
    bool running = false;
    for (OvThread *cur = head; cur && !running; cur = cur->next)
      running = cur->state.load() == OvThread::STATE_RUNNING;
    spinlock_release(&lock);
    return running;
  }

  static std::vector<OvThread *> snapshot()
  {
    std::vector<OvThread *> all;
    spinlock_acquire(&lock);
    for (OvThread *cur = head; cur; cur = cur->next)
      all.push_back(cur);
    spinlock_release(&lock);
    return all;
  }

private:
  static SpinLock lock;
  static OvThread *head; // guarded by lock
  static OvThread *tail; // guarded by lock
};

SpinLock OvThreadList::lock;
OvThread *OvThreadList::head = nullptr;
OvThread *OvThreadList::tail = nullptr;

OvThread::OvThread(const char *thread_name, size_t stack_size, int priority_delta, uint64_t affinity)
    : priorityDelta(priority_delta), affinityMask(affinity), stackSize(doubled_stack_size(stack_size)), threadId(NO_THREAD)
{
  snprintf(name, sizeof(name), "%s", thread_name ? thread_name : DEFAULT_NAME);
  critsec_create(&controlLock, "OvThread");
}

OvThread::~OvThread()
{
  if (current_thread_object == this)
  {
    // Deleted from its own execute: nobody is left to join it, and the entry must
    // not touch the object once execute returns.
    // start() may still be on its way out of controlLock on the creating thread.
    critsec_enter(&controlLock);
    critsec_leave(&controlLock);
    pthread_detach(pthread_self());
    OvThreadList::remove(this);
    current_thread_object = nullptr;
  }
  else
    terminate(true, -1, nullptr);
  critsec_destroy(&controlLock);
}

bool OvThread::start()
{
  ScopedCritSec guard(&controlLock);
  int expected = STATE_IDLE;
  if (!state.compare_exchange_strong(expected, STATE_RUNNING))
    return false;
  if (affinityMask == DEFAULT_AFFINITY)
    affinityMask = default_affinity(cpujobs_get_core_count());

  OvThreadList::append(this);
  terminating.store(0);

  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err == 0 && stackSize != 0)
    err = pthread_attr_setstacksize(&attr, usable_stack_size(stackSize));
  if (err == 0)
    err = pthread_create(&threadId, &attr, &OvThread::threadEntry, this);
  pthread_attr_destroy(&attr);
  if (err == 0)
    return true;

  threadId = NO_THREAD;
  state.store(STATE_IDLE);
  OvThreadList::remove(this);
  logerr("Failed to start thread <%s> stackSize/flexa=%d/%d KB with error %d: %s", name, int(stackSize >> 10), -1, err,
         strerror(err));
  return false;
}

void *OvThread::threadEntry(void *arg)
{
  OvThread *self = static_cast<OvThread *>(arg);
  current_thread_object = self;
  if (self->priorityDelta != 0)
    apply_thread_priority(self->priorityDelta, self->name);

  char osName[OS_THREAD_NAME_SIZE];
  strncpy(osName, self->name, sizeof(osName) - 1);
  osName[sizeof(osName) - 1] = '\0';
  pthread_setname_np(pthread_self(), osName);
  log_set_thread_name(self->name);
  profiler_thread_started();

  self->execute();

  log_set_thread_name(nullptr);
  const bool deletedItself = current_thread_object != self;
  current_thread_object = nullptr;
  if (!deletedItself)
    OvThreadList::mark_finished(self);
  return nullptr;
}

void OvThread::reapEndedThread()
{
  OvThreadList::remove(this);
  threadId = NO_THREAD;
  state.store(STATE_IDLE);
}

void OvThread::terminate(bool wait, int timeout_ms, OsEvent *wake_event)
{
  if (current_thread_object == this)
  {
    terminating.store(1);
    if (wake_event)
      event_signal(wake_event);
    return;
  }

  ScopedCritSec guard(&controlLock);
  if (state.load() == STATE_IDLE)
    return;
  terminating.store(1);
  if (wake_event)
    event_signal(wake_event);

  if (wait && timeout_ms > 0)
    wait_until_not_running(state, timeout_ms);
  // Without waiting, a thread still inside execute keeps its handle: detaching it
  // and going idle here would let a restart or the destructor race the old run.
  if (!(wait && timeout_ms < 0) && state.load() == STATE_RUNNING)
    return;

  // Either asked to wait without limit, or the thread has finished and is past its
  // last use of the object, so the join returns at once.
  int err = pthread_join(threadId, nullptr);
  if (err != 0)
    logdbg("thread_join(%s) failed with %d", name, err);
  reapEndedThread();
}

void terminate_all_threads(bool wait, int timeout_ms)
{
  if (wait)
  {
    OvThreadList::ask_all_to_stop();
    const int64_t start = ref_time_ticks();
    while (OvThreadList::any_running())
    {
      if (timeout_ms >= 0 && ref_ticks_elapsed(start) >= int64_t(timeout_ms) * NSEC_PER_MSEC)
        break;
      sleep_ms(TERMINATE_ALL_POLL_MS);
    }
  }
  for (OvThread *t : OvThreadList::snapshot())
    t->terminate(false, -1, nullptr);
}

bool apply_thread_priority(int priority_delta, const char *name)
{
  int policy = 0;
  sched_param param;
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0)
  {
    logerr("failed to set thread sched params <%s>", name);
    return false;
  }

  if (is_time_sharing_policy(policy))
  {
    // getpriority answers -1 both for nice -1 and for an error: errno tells them apart.
    const pid_t tid = gettid();
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, id_t(tid));
    if (nice == -1 && errno != 0)
    {
      logerr("failed to set thread sched params <%s>", name);
      return false;
    }
    int target = int(std::clamp(int64_t(nice) - priority_delta, int64_t(NICE_MIN), int64_t(NICE_MAX)));
    if (setpriority(PRIO_PROCESS, id_t(tid), target) != 0)
      logwarn("failed to set thread sched params (%d:%d) <%s>", policy, target, name);
    return true;
  }

  const int64_t wanted = int64_t(param.sched_priority) + priority_delta;
  param.sched_priority = int(std::clamp(wanted, int64_t(INT_MIN), int64_t(INT_MAX)));
  if (pthread_setschedparam(pthread_self(), policy, &param) != 0)
    logwarn("failed to set thread sched params (%d:%d) <%s>", policy, param.sched_priority, name);
  return true;
}
