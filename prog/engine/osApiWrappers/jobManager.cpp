// Job managers: a fixed table of slots, each with a worker thread started on demand,
// a job queue and a done list.
#include "prog/engine/osApiWrappers/jobManager.h"

#include <atomic>
#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "prog/engine/log/instrumentation.h"
#include "prog/engine/log/log.h"
#include "prog/engine/memory/memAlloc.h"
#include "prog/engine/osApiWrappers/critSec.h"
#include "prog/engine/osApiWrappers/osEvent.h"
#include "prog/engine/osApiWrappers/osSleep.h"

namespace
{
enum SlotState : int
{
  SLOT_FREE = 0,
  SLOT_CREATED = 1,   // no thread runs; the next job starts one
  SLOT_RUNNING = 2,   // the thread runs or waits for work
  SLOT_FINISHING = 3, // stop once the queue is empty
  SLOT_ABORTING = 4,  // stop after the current job
  SLOT_STOPPED = -1,  // the thread has ended; recycled by cpujobs_release_done_jobs
};

// Slots beyond the core count, for managers created by name rather than per core.
constexpr int EXTRA_SLOTS = 88;
constexpr int MAX_NAME_CHARS = 15;
// profiler_thread_state answers this when the thread must call profiler_thread_finish.
constexpr int PROFILER_THREAD_PROFILED = 2;
constexpr uint64_t ALL_BITS_AFFINITY = ~uint64_t(0);

struct JobList
{
  CpuJob *head = nullptr;
  CpuJob *tail = nullptr;

  bool empty() const { return head == nullptr; }
  bool contains(const CpuJob *job) const
  {
    for (const CpuJob *j = head; j; j = j->next)
      if (j == job)
        return true;
    return false;
  }
  void push_back(CpuJob *job)
  {
    job->next = nullptr;
    if (tail)
      tail->next = job;
    else
      head = job;
    tail = job;
  }
  // Links the job right behind the head (the running job), or makes it the head.
  void insert_after_head(CpuJob *job)
  {
    if (!head)
    {
      push_back(job);
      return;
    }
    job->next = head->next;
    head->next = job;
    if (tail == head)
      tail = job;
  }
  CpuJob *pop_front()
  {
    CpuJob *j = head;
    if (!j)
      return nullptr;
    head = j->next;
    if (!head)
      tail = nullptr;
    j->next = nullptr;
    return j;
  }
  void append(JobList &other)
  {
    if (other.empty())
      return;
    if (tail)
      tail->next = other.head;
    else
      head = other.head;
    tail = other.tail;
    other.head = other.tail = nullptr;
  }
  JobList take()
  {
    JobList out = *this;
    head = tail = nullptr;
    return out;
  }
};

struct JobManager
{
  JobList queue; // guarded by lock; the head is the running or next job
  JobList done;  // guarded by lock
  std::atomic<int> state{SLOT_FREE};
  int stackSize = 0; // bytes, twice the size asked for
  int idleTimeoutMs = 0;
  int priority = 0;
  uint64_t affinity = 0;
  OsEvent wakeUp;
  std::atomic<pthread_t> runningThread{0}; // cleared when the thread ends by idling
  pthread_t joinableThread = 0;            // guarded by lock
  bool hasJoinable = false;                // guarded by lock
  CritSec lock;
  char name[MAX_NAME_CHARS + 1] = {};
  int index = 0;
};

// Module state; the slot states and the slot array are guarded by globalLock.
struct JobModule
{
  int coreCount = 0;
  int firstFreeSlot = 0;
  int slotCount = 0;
  JobManager *slots = nullptr;
  std::atomic<int> highestSlot{-1};
  CritSec globalLock;
  JobList finished; // queued jobs of recycled managers; guarded by globalLock
  std::atomic<bool> inited{false};
};

JobModule mod;
thread_local bool tls_is_job_thread = false;

bool is_active_state(int s)
{
  return s == SLOT_CREATED || s == SLOT_RUNNING;
}

JobManager *slot_at(int index)
{
  if (!mod.inited.load() || index < 0 || index >= mod.slotCount)
    return nullptr;
  return &mod.slots[index];
}

uint64_t default_affinity(int cores)
{
  const uint64_t all = cores >= 64 ? ALL_BITS_AFFINITY : (uint64_t(1) << cores) - 1;
  if (cores < 3)
    return all;
  if (cores < 8)
    return all & ~uint64_t(1 << 2);
  return all & ~uint64_t((1 << 2) | (1 << 3));
}

void release_list(JobList list)
{
  while (CpuJob *j = list.pop_front())
    j->releaseJob();
}

// Enters the slot's lock when the slot is active. The global lock is held across
// the check so that a stopped slot cannot be recycled (its lock destroyed) in between.
JobManager *lock_active_slot(int index)
{
  JobManager *m = slot_at(index);
  if (!m)
    return nullptr;
  ScopedCritSec g(mod.globalLock);
  if (!is_active_state(m->state.load()))
    return nullptr;
  critsec_enter(&m->lock);
  return m;
}

// Like lock_active_slot, for any slot that still has its lock (created, not yet recycled).
JobManager *lock_live_slot(int index)
{
  JobManager *m = slot_at(index);
  if (!m)
    return nullptr;
  ScopedCritSec g(mod.globalLock);
  if (m->state.load() == SLOT_FREE)
    return nullptr;
  critsec_enter(&m->lock);
  return m;
}

void apply_sched_priority(pthread_t t, int delta, const char *name)
{
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(t, &policy, &param) != 0)
  {
    logerr("failed to set thread sched params for jobMgr <%s>", name);
    return;
  }
  param.sched_priority += delta;
  if (pthread_setschedparam(t, policy, &param) != 0)
    logerr("failed to set thread sched params (%d:%d) for jobMgr M%s>", policy, param.sched_priority, name);
}

void run_job(CpuJob *job)
{
  if (!job->profDesc)
  {
    bool dynamic = false;
    const char *jobName = job->getJobName(dynamic);
    job_init_description(job, jobName, dynamic);
  }
  ProfilerScopedEvent zone(job->profDesc);
  job->doJob();
}

void *manager_thread(void *arg)
{
  JobManager *m = static_cast<JobManager *>(arg);
  tls_is_job_thread = true;
  log_set_thread_name(m->name);
  profiler_thread_started();
  profiler_thread_prepare(nullptr);
  const bool profiled = profiler_thread_state() == PROFILER_THREAD_PROFILED;

  for (;;)
  {
    const int waited = event_wait(&m->wakeUp, unsigned(m->idleTimeoutMs));
    if (waited == ETIMEDOUT)
    {
      ScopedCritSec g(m->lock);
      int expected = SLOT_RUNNING;
      if (m->queue.empty() && m->state.compare_exchange_strong(expected, SLOT_CREATED))
      {
        // The next job starts a new thread; this one is joined then.
        m->runningThread.store(0);
        break;
      }
    }

    for (;;)
    {
      const int s = m->state.load();
      CpuJob *job = nullptr;
      {
        ScopedCritSec g(m->lock);
        if (s == SLOT_RUNNING || s == SLOT_FINISHING)
          job = m->queue.head;
      }
      if (!job)
        break;
      run_job(job);
      {
        ScopedCritSec g(m->lock);
        m->queue.pop_front();
        if (job->needRelease)
          m->done.push_back(job);
      }
      if (m->state.load() == SLOT_ABORTING)
        break;
    }

    const int s = m->state.load();
    bool queueEmpty = false;
    {
      ScopedCritSec g(m->lock);
      queueEmpty = m->queue.empty();
    }
    if (s == SLOT_ABORTING || (s == SLOT_FINISHING && queueEmpty))
    {
      if (profiled)
        profiler_thread_finish();
      log_set_thread_name(nullptr);
      // The last touch of the record: once stopped, the slot may be recycled.
      m->state.store(SLOT_STOPPED);
      return nullptr;
    }
  }

  if (profiled)
    profiler_thread_finish();
  log_set_thread_name(nullptr);
  return nullptr;
}

// Called with the slot's lock held (or before the slot is visible). Answers the error number.
int start_manager_thread(JobManager *m)
{
  if (m->hasJoinable)
  {
    // The previous thread ended by idling; it touches nothing of ours any more.
    pthread_join(m->joinableThread, nullptr);
    m->hasJoinable = false;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (m->stackSize > 0)
    pthread_attr_setstacksize(&attr, size_t(m->stackSize) < size_t(PTHREAD_STACK_MIN) ? size_t(PTHREAD_STACK_MIN)
                                                                                      : size_t(m->stackSize));
  pthread_t t = 0;
  const int err = pthread_create(&t, &attr, manager_thread, m);
  pthread_attr_destroy(&attr);
  if (err != 0)
    return err;
  m->runningThread.store(t);
  m->joinableThread = t;
  m->hasJoinable = true;
  apply_sched_priority(t, m->priority, m->name);
  return 0;
}

// The record keeps the time-out in milliseconds as a 32-bit count; 0 waits without limit.
int idle_timeout_ms(int idle_timeout_sec)
{
  if (idle_timeout_sec <= 0)
    return 0;
  return idle_timeout_sec > INT_MAX / 1000 ? INT_MAX : idle_timeout_sec * 1000;
}

// The record keeps twice the size asked for, as a 32-bit count.
int doubled_stack_size(int stack_size)
{
  if (stack_size <= 0)
    return 0;
  return stack_size > INT_MAX / 2 ? INT_MAX : stack_size * 2;
}

void fill_slot(JobManager *m, int index, int stack_size, uint64_t affinity, const char *name, int priority, int idle_timeout_ms)
{
  m->queue = {};
  m->done = {};
  m->stackSize = doubled_stack_size(stack_size);
  m->idleTimeoutMs = idle_timeout_ms;
  m->priority = priority;
  m->affinity = affinity;
  m->runningThread.store(0);
  m->hasJoinable = false;
  m->index = index;
  // Names are cut to the record's 15 characters.
  char defaultName[32];
  if (!name)
  {
    snprintf(defaultName, sizeof(defaultName), "JobMgr#%d", index);
    name = defaultName;
  }
  const size_t len = strnlen(name, MAX_NAME_CHARS);
  memcpy(m->name, name, len);
  m->name[len] = '\0';
  critsec_create(&m->lock, "jobcrit");
  event_create(&m->wakeUp, m->name, 0, false);
}

void destroy_slot_objects(JobManager *m)
{
  critsec_destroy(&m->lock);
  event_destroy(&m->wakeUp);
}

void raise_highest_slot(int index)
{
  int h = mod.highestSlot.load();
  while (index > h && !mod.highestSlot.compare_exchange_weak(h, index))
  {
  }
}

// Called with the global lock held. Answers whether the slot was active.
bool stop_slot(JobManager *m, bool finish_queue)
{
  int s = m->state.load();
  for (;;)
  {
    int next = s;
    if (s == SLOT_RUNNING)
      next = finish_queue ? SLOT_FINISHING : SLOT_ABORTING;
    else if (s == SLOT_FINISHING && !finish_queue)
      next = SLOT_ABORTING;
    else if (s == SLOT_CREATED)
      next = SLOT_STOPPED;
    else
      return false;
    if (m->state.compare_exchange_weak(s, next))
      break;
  }
  event_signal(&m->wakeUp);
  return is_active_state(s);
}

// Moves the jobs queued behind the head into the done list; answers how many moved.
template <typename Pred> int move_queued_to_done(JobManager *m, Pred pred)
{
  int moved = 0;
  CpuJob *prev = m->queue.head;
  if (!prev)
    return 0;
  for (CpuJob *j = prev->next; j;)
  {
    CpuJob *nextJob = j->next;
    if (pred(j))
    {
      prev->next = nextJob;
      if (m->queue.tail == j)
        m->queue.tail = prev;
      m->done.push_back(j);
      moved++;
    }
    else
      prev = j;
    j = nextJob;
  }
  return moved;
}
} // namespace

void cpujobs_init(int core_count, bool reserve_first_slots)
{
  if (mod.inited.load())
    return;
  if (core_count <= 0)
    core_count = int(sysconf(_SC_NPROCESSORS_ONLN));
  if (core_count <= 0)
    core_count = 1;
  mod.coreCount = core_count;
  mod.firstFreeSlot = reserve_first_slots ? core_count : 0;
  mod.slotCount = int(uint16_t(core_count + EXTRA_SLOTS));
  mod.slots = new JobManager[mod.slotCount];
  mod.highestSlot.store(-1);
  mod.finished = {};
  critsec_create(&mod.globalLock, "cpujobs");
  mod.inited.store(true);
}

bool cpujobs_is_inited()
{
  return mod.inited.load();
}

int cpujobs_get_core_count()
{
  return mod.inited.load() ? mod.coreCount : 0;
}

int cpujobs_create_job_manager(int stack_size, uint64_t affinity, const char *name, int priority, int idle_timeout_sec)
{
  if (!mod.inited.load())
    return -1;
  ScopedCritSec g(mod.globalLock);
  for (int i = mod.firstFreeSlot; i < mod.slotCount; i++)
  {
    JobManager *m = &mod.slots[i];
    if (m->state.load() != SLOT_FREE)
      continue;
    const uint64_t mask = affinity == ALL_BITS_AFFINITY ? default_affinity(mod.coreCount) : affinity;
    fill_slot(m, i, stack_size, mask, name, priority, idle_timeout_ms(idle_timeout_sec));
    m->state.store(SLOT_CREATED);
    raise_highest_slot(i);
    return i;
  }
  logerr("cpujobs_create_job_manager: no free slot among %d", mod.slotCount);
  return -1;
}

bool cpujobs_create_job_manager_at(int index, int stack_size, const char *name, int priority)
{
  JobManager *m = slot_at(index);
  if (!m)
    return false;
  ScopedCritSec g(mod.globalLock);
  if (m->state.load() != SLOT_FREE)
    return is_active_state(m->state.load()) && m->stackSize >= doubled_stack_size(stack_size);

  const uint64_t coreMask = index < 64 ? uint64_t(1) << index : 0;
  fill_slot(m, index, stack_size, coreMask, name, priority, 0);
  m->state.store(SLOT_RUNNING);
  raise_highest_slot(index);
  ScopedCritSec gs(m->lock);
  const int err = start_manager_thread(m);
  if (err != 0)
  {
    logerr("Failed to start thread for jobMgr <%s> stackSize=%dK with error %d", m->name, m->stackSize >> 10, err);
    m->state.store(SLOT_CREATED);
    return false;
  }
  return true;
}

bool cpujobs_add_job(int index, CpuJob *job, bool put_first, bool need_release)
{
  if (!job)
    return false;
  if (index == CPUJOBS_RUN_SYNC_INDEX)
  {
    job->doJob();
    job->releaseJob();
    return true;
  }
  if (!need_release)
    while (cpujobs_is_job_queued(index, job))
      sleep_usec(0);

  JobManager *m = lock_active_slot(index);
  if (!m)
    return false;
  // Linking a job that is still on one of our lists would corrupt both lists.
  if (m->queue.contains(job) || m->done.contains(job))
  {
    critsec_leave(&m->lock);
    logerr("cpujobs_add_job: job %p is still held by jobMgr <%s>", (const void *)job, m->name);
    return false;
  }
  job->needRelease = need_release ? 1 : 0;
  if (put_first)
    m->queue.insert_after_head(job);
  else
    m->queue.push_back(job);

  int expected = SLOT_CREATED;
  if (m->state.compare_exchange_strong(expected, SLOT_RUNNING))
  {
    const int err = start_manager_thread(m);
    if (err != 0)
    {
      m->state.store(SLOT_CREATED);
      logerr("Failed to start thread for jobMgr <%s> stackSize/flexa=%d/%d KB with error %d: %s", m->name, m->stackSize >> 10, -1,
             err, strerror(err));
    }
  }
  critsec_leave(&m->lock);
  event_signal(&m->wakeUp);
  return true;
}

bool cpujobs_stop_job_manager(int index, bool finish_queue)
{
  JobManager *m = slot_at(index);
  if (!m)
    return false;
  ScopedCritSec g(mod.globalLock);
  return stop_slot(m, finish_queue);
}

void cpujobs_term(bool abort, int wait_rounds)
{
  if (!mod.inited.load())
    return;
  {
    ScopedCritSec g(mod.globalLock);
    for (int i = 0; i <= mod.highestSlot.load(); i++)
      stop_slot(&mod.slots[i], !abort);
  }

  for (int round = 0; round < wait_rounds; round++)
  {
    bool anyActive = false;
    for (int i = 0; i <= mod.highestSlot.load(); i++)
    {
      JobManager *m = &mod.slots[i];
      if (is_active_state(m->state.load()))
      {
        anyActive = true;
        continue;
      }
      bool join = false;
      pthread_t t = 0;
      {
        ScopedCritSec g(mod.globalLock);
        // A free slot's lock is gone, and so is its thread (detached when recycled).
        if (m->state.load() != SLOT_FREE)
        {
          ScopedCritSec gs(m->lock);
          join = m->hasJoinable;
          t = m->joinableThread;
          m->hasJoinable = false;
        }
      }
      // Not under the global lock: the job still running may call back into us.
      if (join)
        pthread_join(t, nullptr);
    }
    if (anyActive)
    {
      sleep_ms(1);
      continue;
    }

    cpujobs_release_done_jobs();
    for (int i = 0; i <= mod.highestSlot.load(); i++)
      if (mod.slots[i].state.load() != SLOT_FREE)
        destroy_slot_objects(&mod.slots[i]);
    critsec_destroy(&mod.globalLock);
    delete[] mod.slots;
    mod.slots = nullptr;
    mod.slotCount = 0;
    mod.coreCount = 0;
    mod.firstFreeSlot = 0;
    mod.highestSlot.store(-1);
    mod.inited.store(false);
    return;
  }
  cpujobs_release_done_jobs();
}

void cpujobs_release_done_jobs()
{
  if (!mod.inited.load())
    return;
  for (int i = 0; i <= mod.highestSlot.load(); i++)
  {
    JobManager *m = &mod.slots[i];
    JobList toRelease;
    {
      ScopedCritSec g(mod.globalLock);
      const int s = m->state.load();
      if (s == SLOT_STOPPED)
      {
        // Recycle: done jobs first, then the ones that never ran, all released below.
        ScopedCritSec gf(m->lock);
        mod.finished.append(m->done);
        mod.finished.append(m->queue);
        if (m->hasJoinable)
          pthread_detach(m->joinableThread);
        m->hasJoinable = false;
      }
      else if (s != SLOT_FREE)
      {
        ScopedCritSec gs(m->lock);
        toRelease = m->done.take();
      }
      if (s == SLOT_STOPPED)
      {
        destroy_slot_objects(m);
        m->runningThread.store(0);
        m->state.store(SLOT_FREE);
      }
    }
    release_list(toRelease);
  }

  JobList finished;
  {
    ScopedCritSec g(mod.globalLock);
    finished = mod.finished.take();
  }
  release_list(finished);
}

void cpujobs_reset_job_queue(int index, bool release)
{
  JobManager *m = lock_live_slot(index);
  if (!m)
    return;
  move_queued_to_done(m, [](CpuJob *) { return true; });
  JobList toRelease;
  if (release)
    toRelease = m->done.take();
  critsec_leave(&m->lock);
  release_list(toRelease);
}

int cpujobs_remove_jobs_by_tag(int index, unsigned tag, bool release)
{
  JobManager *m = lock_live_slot(index);
  if (!m)
    return 0;
  const int moved = move_queued_to_done(m, [tag](CpuJob *j) { return j->getJobTag() == tag; });
  JobList toRelease;
  if (release)
    toRelease = m->done.take();
  critsec_leave(&m->lock);
  release_list(toRelease);
  return moved;
}

bool cpujobs_is_busy(int index)
{
  JobManager *m = lock_active_slot(index);
  if (!m)
    return false;
  const bool busy = !m->queue.empty();
  critsec_leave(&m->lock);
  return busy;
}

bool cpujobs_is_job_queued(int index, const CpuJob *job)
{
  JobManager *m = lock_live_slot(index);
  if (!m)
    return false;
  const bool queued = m->queue.contains(job);
  critsec_leave(&m->lock);
  return queued;
}

bool cpujobs_is_job_done(int index, const CpuJob *job)
{
  JobManager *m = lock_live_slot(index);
  if (!m)
    return false;
  const bool isDone = m->done.contains(job);
  critsec_leave(&m->lock);
  return isDone;
}

pthread_t cpujobs_get_thread(int index)
{
  JobManager *m = slot_at(index);
  return m ? m->runningThread.load() : pthread_t(0);
}

bool cpujobs_is_job_manager_thread()
{
  return tls_is_job_thread;
}

bool cpujobs_is_stopped(int index)
{
  JobManager *m = slot_at(index);
  if (!m)
    return false;
  const int s = m->state.load();
  return s == SLOT_STOPPED || s > SLOT_RUNNING;
}

void job_init_description(CpuJob *job, const char *name, bool dynamic)
{
  job->profDesc = dynamic ? profiler_create_event_named(nullptr, 0, 0, name, 0) : profiler_create_event(nullptr, 0, 0, name, 0);
}
