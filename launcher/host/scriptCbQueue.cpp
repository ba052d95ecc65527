// The script callback queue.
#include "launcher/host/scriptCbQueue.h"

#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "updater/core/keSync.h"

namespace
{
// Two calls are of the same function when they hold the same value: its type word and
// the object itself. Comparing names instead would let one project's or request's
// notification eat another's call of a function that only shares the name.
bool sameFunction(const Sdbind::Object *a, const Sdbind::Object *b)
{
  const tagSDObject na = a ? a->getHandle() : make_null();
  const tagSDObject nb = b ? b->getHandle() : make_null();
  return na.type == nb.type && na.raw == nb.raw;
}
} // namespace

ScriptCbQueue::ScriptCbQueue()
{
  ke_mutex_init(&mutex);
}

ScriptCbQueue::~ScriptCbQueue()
{
  std::vector<ScriptCbBase *> dropped;
  {
    KeMutexLock hold(&mutex);
    dropped.assign(entries.begin(), entries.end());
    dropped.insert(dropped.end(), parked.begin(), parked.end());
    entries.clear();
    parked.clear();
  }
  for (ScriptCbBase *callback : dropped)
    delete callback;
  ke_mutex_destroy(&mutex);
}

void ScriptCbQueue::dispose(std::vector<ScriptCbBase *> &dropped)
{
  if (dropped.empty())
    return;
  if (*main_thread_flag())
  {
    for (ScriptCbBase *callback : dropped)
      delete callback;
  }
  else
  {
    KeMutexLock hold(&mutex);
    for (ScriptCbBase *callback : dropped)
    {
      // A callee holds no reference of its own: nothing to hand over.
      if (callback->ownsFunction())
        parked.push_back(callback);
      else
        delete callback;
    }
    anyParked = !parked.empty();
  }
  dropped.clear();
}

void ScriptCbQueue::post(ScriptCbBase *callback)
{
  std::vector<ScriptCbBase *> dropped;
  {
    KeMutexLock hold(&mutex);
    if (!active)
    {
      logdbg("Attempt to post Sdirozez CB into inactive queue");
      dropped.push_back(callback);
    }
    else if (!callback->dedupe)
    {
      entries.push_back(callback);
      queued.store(entries.size(), std::memory_order_relaxed);
    }
    else
    {
      // The new call takes the place of the oldest pending call of its function, so it
      // runs where that one stood, with the newest data.
      bool replaced = false;
      for (auto it = entries.begin(); it != entries.end();)
      {
        if (!sameFunction((*it)->getFunc(), callback->getFunc()))
        {
          ++it;
          continue;
        }
        logdbg("Sdirozez CB duplicates eaten");
        dropped.push_back(*it);
        if (!replaced)
        {
          *it = callback;
          replaced = true;
          ++it;
        }
        else
          it = entries.erase(it);
      }
      if (!replaced)
        entries.push_back(callback);
      queued.store(entries.size(), std::memory_order_relaxed);
    }
  }
  dispose(dropped);
}

bool ScriptCbQueue::runNext()
{
  if (anyParked.load())
    releaseParked();
  // The main loop asks every pass, mostly of an empty queue: that costs the posters no
  // lock. A post that is not visible yet is taken on the next pass.
  if (queued.load(std::memory_order_relaxed) == 0)
    return false;
  ScriptCbBase *callback = nullptr;
  {
    KeMutexLock hold(&mutex);
    if (entries.empty())
      return false;
    callback = entries.front();
    entries.pop_front();
    queued.store(entries.size(), std::memory_order_relaxed);
  }
  // Unlocked: the script may post, and so may the workers while it runs.
  callScriptCallback(*callback);
  delete callback;
  return queued.load(std::memory_order_relaxed) > 0;
}

void ScriptCbQueue::removeFunc(const Sdbind::Object *func)
{
  std::vector<ScriptCbBase *> dropped;
  {
    KeMutexLock hold(&mutex);
    for (auto it = entries.begin(); it != entries.end();)
    {
      if (!sameFunction((*it)->getFunc(), func))
      {
        ++it;
        continue;
      }
      logdbg("Sdirozez CB removed from queue due to its owner reset");
      dropped.push_back(*it);
      it = entries.erase(it);
    }
    queued.store(entries.size(), std::memory_order_relaxed);
  }
  dispose(dropped);
}

void ScriptCbQueue::clear()
{
  std::vector<ScriptCbBase *> dropped;
  {
    KeMutexLock hold(&mutex);
    dropped.assign(entries.begin(), entries.end());
    std::deque<ScriptCbBase *>().swap(entries);
    queued.store(0, std::memory_order_relaxed);
  }
  dispose(dropped);
  releaseParked();
}

void ScriptCbQueue::releaseParked()
{
  if (!*main_thread_flag())
    return;
  std::vector<ScriptCbBase *> dropped;
  {
    KeMutexLock hold(&mutex);
    dropped.swap(parked);
    anyParked = false;
  }
  for (ScriptCbBase *callback : dropped)
    delete callback;
}

void ScriptCbQueue::close()
{
  clear();
  KeMutexLock hold(&mutex);
  active = false;
}

void ScriptCbQueue::reactivate()
{
  KeMutexLock hold(&mutex);
  active = true;
}

bool ScriptCbQueue::isActive()
{
  KeMutexLock hold(&mutex);
  return active;
}

size_t ScriptCbQueue::size()
{
  return queued.load();
}

void queueScriptCallback(ScriptCbBase *callback)
{
  scriptCbQueue().post(callback);
}
void postScriptCallback(ScriptCbQueue &queue, ScriptCbBase *callback)
{
  queue.post(callback);
}
bool runNextQueuedScriptCallback(ScriptCbQueue &queue)
{
  return queue.runNext();
}
void closeScriptCbQueue(ScriptCbQueue &queue)
{
  queue.close();
}

bool hasScriptCallback(const ScriptObjHolder &holder)
{
  if (!holder.empty())
    return true;
  logdbg("Trying to call NULL script callback!");
  return false;
}
