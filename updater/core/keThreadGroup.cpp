/*
 * Keeps owned threads in slots and, in a limited group, the surplus in a first-in first-out queue,
 * with one mutex over both. Finished threads make room only when add() calls reap(), so a thread
 * that merely ends starts nothing. stopAll() signals the running threads, polls until they are
 * done and then deletes them and the queue.
 */
#include "updater/core/keThreadGroup.h"

#include <algorithm>

#include "updater/core/keClock.h"
#include "updater/core/keLog.h"

namespace
{
constexpr int32_t STOP_POLL_MS = 50;
} // namespace

KeThreadGroup::KeThreadGroup(int32_t limit) : limited(limit > 0)
{
  ke_mutex_init(&mutex);
  if (limited)
    slots.assign(size_t(limit), nullptr);
}

KeThreadGroup::~KeThreadGroup()
{
  stopAll();
  ke_mutex_destroy(&mutex);
}

void KeThreadGroup::reap()
{
  for (KeBetterThread *&slot : slots)
  {
    if (slot && slot->isDone())
    {
      delete slot;
      slot = nullptr;
    }
    // Refills a slot emptied just above, so queued threads go ahead of the one being added.
    if (!slot && !waiting.empty())
    {
      slot = waiting.front();
      waiting.pop_front();
      slot->start();
    }
  }
}

void KeThreadGroup::add(KeBetterThread *thread)
{
  if (!thread)
    return;
  KeMutexLock lock(&mutex);
  reap();
  auto freeSlot = std::find(slots.begin(), slots.end(), nullptr);
  if (freeSlot != slots.end())
  {
    *freeSlot = thread;
    thread->start();
    return;
  }
  if (limited)
  {
    waiting.push_back(thread);
    return;
  }
  slots.push_back(thread);
  thread->start();
}

bool KeThreadGroup::contains(const KeBetterThread *thread)
{
  if (!thread)
    return false;
  KeMutexLock lock(&mutex);
  return std::find(slots.begin(), slots.end(), thread) != slots.end() ||
         std::find(waiting.begin(), waiting.end(), thread) != waiting.end();
}

bool KeThreadGroup::withMember(const KeBetterThread *thread, const std::function<void(KeBetterThread *)> &action)
{
  KeMutexLock lock(&mutex);
  // contains() locks the mutex again, so it must allow relocking by its holder; the outer lock
  // keeps the thread alive during action.
  if (!contains(thread))
    return false;
  action(const_cast<KeBetterThread *>(thread));
  return true;
}

size_t KeThreadGroup::slotCount()
{
  KeMutexLock lock(&mutex);
  return slots.size();
}

void KeThreadGroup::stopAll()
{
  KeMutexLock lock(&mutex);
  for (KeBetterThread *t : slots)
    if (t)
      t->stopEvent.set();
  // The lock stays held while polling, so other callers of the group block until the last thread
  // ends.
  while (!slots.empty())
  {
    bool allDone = true;
    for (KeBetterThread *t : slots)
      if (t && !t->isDone())
      {
        ke_log("Thread \"%s\" is still running", t->name().c_str());
        allDone = false;
      }
    if (allDone)
    {
      for (KeBetterThread *&t : slots)
      {
        delete t;
        // Slots are nulled, not removed: a limited group keeps its capacity for later add() calls.
        t = nullptr;
      }
      break;
    }
    ke_sleep_ms(STOP_POLL_MS);
  }
  // These were never started, so their done event is still set and deletion does not wait.
  for (KeBetterThread *t : waiting)
    delete t;
  waiting.clear();
}
