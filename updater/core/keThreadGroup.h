// KeThreadGroup: owns a set of KeBetterThreads, optionally limits how many run at
// once, deletes them once they are done and stops them all together.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <vector>

#include "updater/core/keThread.h"

class KeThreadGroup
{
public:
  // A limit of 0 or less gives an unlimited group; N above 0 runs at most N threads,
  // the others wait in a queue until a later add() finds a free slot.
  explicit KeThreadGroup(int32_t limit = 0);
  ~KeThreadGroup();
  KeThreadGroup(const KeThreadGroup &) = delete;
  KeThreadGroup &operator=(const KeThreadGroup &) = delete;

  // Takes ownership; first deletes finished threads and promotes queued ones.
  void add(KeBetterThread *thread);
  // Whether the thread is in a slot or in the queue.
  bool contains(const KeBetterThread *thread);
  // Runs action on the thread under the group's lock when the group holds it, so the
  // group cannot reap and delete it meanwhile; false when it does not hold it.
  bool withMember(const KeBetterThread *thread, const std::function<void(KeBetterThread *)> &action);
  // Asks every thread to stop, waits for all (logging those still running every
  // 50 ms), deletes them and the queued ones. The group stays usable.
  void stopAll();
  // The number of slots, empty ones included.
  size_t slotCount();

private:
  void reap();

  bool limited;
  pthread_mutex_t mutex; // guards slots and waiting
  std::vector<KeBetterThread *> slots;
  std::deque<KeBetterThread *> waiting;
};
