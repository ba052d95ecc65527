// The base class of engine threads (name, stack size, priority, affinity, start,
// stop, join) and the process-wide list of started threads.
#pragma once

#include "prog/engine/osApiWrappers/critSec.h"

#include <atomic>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

struct OsEvent;

class OvThread
{
public:
  enum State
  {
    STATE_IDLE = 0,
    STATE_RUNNING = 1,
    STATE_FINISHED = 2,
  };
  static constexpr uint64_t DEFAULT_AFFINITY = ~uint64_t(0);
  static constexpr int NAME_SIZE = 32;

  // A null name gives "OvThread"; longer names are cut to 31 characters. The thread
  // gets twice `stack_size` bytes of stack (0: the system's default).
  // `priority_delta` is added to the thread's priority when it starts (see
  // apply_thread_priority); the affinity mask is computed and kept but not applied.
  explicit OvThread(const char *name = nullptr, size_t stack_size = 64 << 10, int priority_delta = 0,
                    uint64_t affinity = DEFAULT_AFFINITY);

  // Runs on the new thread; it should return soon after `terminating` becomes non-zero.
  virtual void execute() = 0;

  // Asks the thread to stop and waits for it to end, so the object is never freed
  // under a running thread. A subclass whose execute uses its own members must
  // call terminate(true) in its own destructor, before those members go away.
  // Deleted from its own execute, the thread is detached and ends on its own.
  virtual ~OvThread();

  OvThread(const OvThread &) = delete;
  OvThread &operator=(const OvThread &) = delete;

  // Starts the thread; false when it is not idle or cannot be created (logged).
  bool start();

  // Sets `terminating` and signals `wake_event` when given, then:
  //   wait and timeout_ms < 0:  waits for the thread to end;
  //   wait and timeout_ms > 0:  waits at most timeout_ms for it to end;
  //   otherwise:                only asks it to stop.
  // A thread that has ended is joined, taken off the thread list and made idle, so
  // it can be started again. One still running stays started (isThreadStarted)
  // until a later terminate finds it ended: a restart never overlaps the old run.
  // Called from the thread's own execute it only asks.
  void terminate(bool wait, int timeout_ms = -1, OsEvent *wake_event = nullptr);

  bool isThreadStarted() const { return state.load() != STATE_IDLE; }
  bool isThreadRunning() const { return state.load() == STATE_RUNNING; }
  const char *getName() const { return name; }
  uint64_t getAffinityMask() const { return affinityMask; }
  size_t getStackSize() const { return stackSize; }

protected:
  std::atomic<int> terminating{0}; // set to 1 when the thread is asked to stop; execute polls it
  std::atomic<int> state{STATE_IDLE};
  int priorityDelta;
  uint64_t affinityMask;
  char name[NAME_SIZE];

private:
  friend class OvThreadList;

  OvThread *next = nullptr; // link in the thread list, guarded by the list's SpinLock
  size_t stackSize;
  pthread_t threadId;
  // Serialises start and terminate of this object so that two callers never
  // join the same thread or start it twice.
  CritSec controlLock;

  static void *threadEntry(void *arg);
  void reapEndedThread();
};

// With wait, asks every listed thread to stop and checks every 10 ms until none is
// running or timeout_ms has passed (negative: no limit); then terminates every
// listed thread without waiting. Meant for process exit.
void terminate_all_threads(bool wait, int timeout_ms);

// Adds `priority_delta` to the calling thread's priority. Under the real-time
// policies it is added to the scheduling priority. Under the time-sharing policies
// (SCHED_OTHER, SCHED_BATCH, SCHED_IDLE), whose scheduling priority is always 0,
// it changes the thread's own nice value: new nice = current nice - delta, kept
// within -20..19, so +1 raises the priority one nice step. Raising needs
// CAP_SYS_NICE or RLIMIT_NICE; a refusal is logged as a warning. Answers whether
// the current parameters could be read.
bool apply_thread_priority(int priority_delta, const char *name);
