// The script callback queue.
#include "launcher/host/scriptCbQueue.h"

#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/mainThread.h"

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

ScriptCbQueue::ScriptCbQueue() = default;

ScriptCbQueue::~ScriptCbQueue()
{
  std::vector<ScriptCbBase *> dropped(taken.begin(), taken.end());
  {
    std::lock_guard<std::mutex> hold(mutex);
    dropped.insert(dropped.end(), posted.begin(), posted.end());
    dropped.insert(dropped.end(), parked.begin(), parked.end());
    posted.clear();
    parked.clear();
  }
  taken.clear();
  for (ScriptCbBase *callback : dropped)
    delete callback;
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
    std::lock_guard<std::mutex> hold(mutex);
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
  {
    std::lock_guard<std::mutex> hold(mutex);
    if (active)
    {
      posted.push_back(callback);
      queued.fetch_add(1, std::memory_order_relaxed);
      if (callback->dedupe)
        dedupePosted.store(true);
      callback = nullptr;
    }
  }
  if (callback)
  {
    logdbg("Attempt to post Sdirozez CB into inactive queue");
    std::vector<ScriptCbBase *> dropped{callback};
    dispose(dropped);
  }
  // On the main thread a deduplicated post takes effect at once, as the caller sees
  // it in size() and in what the next call runs.
  else if (*main_thread_flag() && dedupePosted.load())
    takePosted();
}

void ScriptCbQueue::placeDeduped(ScriptCbBase *callback, std::vector<ScriptCbBase *> &dropped)
{
  // The new call takes the place of the oldest pending call of its function, so it
  // runs where that one stood, with the newest data.
  bool replaced = false;
  for (auto it = taken.begin(); it != taken.end();)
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
      it = taken.erase(it);
  }
  if (!replaced)
    taken.push_back(callback);
}

void ScriptCbQueue::takePosted()
{
  {
    std::lock_guard<std::mutex> hold(mutex);
    spare.swap(posted);
    dedupePosted = false;
  }
  std::vector<ScriptCbBase *> dropped;
  for (ScriptCbBase *callback : spare)
  {
    if (callback->dedupe)
      placeDeduped(callback, dropped);
    else
      taken.push_back(callback);
  }
  spare.clear();
  queued.fetch_sub(dropped.size(), std::memory_order_relaxed);
  for (ScriptCbBase *callback : dropped)
    delete callback; // main thread
}

bool ScriptCbQueue::runNext()
{
  if (anyParked.load())
    releaseParked();
  // The main loop asks every pass, mostly of an empty queue: that costs the posters no
  // lock. A post that is not visible yet is taken on the next pass.
  if (queued.load(std::memory_order_relaxed) == 0)
    return false;
  if (taken.empty() || dedupePosted.load())
    takePosted();
  if (taken.empty())
    return false;
  ScriptCbBase *callback = taken.front();
  taken.pop_front();
  queued.fetch_sub(1, std::memory_order_relaxed);
  // Nothing is locked: the script may post, and so may the workers while it runs.
  callScriptCallback(*callback);
  delete callback;
  return queued.load(std::memory_order_relaxed) > 0;
}

void ScriptCbQueue::removeFunc(const Sdbind::Object *func)
{
  takePosted();
  std::vector<ScriptCbBase *> dropped;
  for (auto it = taken.begin(); it != taken.end();)
  {
    if (!sameFunction((*it)->getFunc(), func))
    {
      ++it;
      continue;
    }
    logdbg("Sdirozez CB removed from queue due to its owner reset");
    dropped.push_back(*it);
    it = taken.erase(it);
  }
  queued.fetch_sub(dropped.size(), std::memory_order_relaxed);
  dispose(dropped);
}

void ScriptCbQueue::clear()
{
  takePosted();
  std::vector<ScriptCbBase *> dropped(taken.begin(), taken.end());
  std::deque<ScriptCbBase *>().swap(taken);
  queued.fetch_sub(dropped.size(), std::memory_order_relaxed);
  dispose(dropped);
  releaseParked();
}

void ScriptCbQueue::releaseParked()
{
  if (!*main_thread_flag())
    return;
  std::vector<ScriptCbBase *> dropped;
  {
    std::lock_guard<std::mutex> hold(mutex);
    dropped.swap(parked);
    anyParked = false;
  }
  for (ScriptCbBase *callback : dropped)
    delete callback;
}

void ScriptCbQueue::close()
{
  clear();
  std::lock_guard<std::mutex> hold(mutex);
  active = false;
}

void ScriptCbQueue::reactivate()
{
  std::lock_guard<std::mutex> hold(mutex);
  active = true;
}

bool ScriptCbQueue::isActive()
{
  std::lock_guard<std::mutex> hold(mutex);
  return active;
}

size_t ScriptCbQueue::size()
{
  // On the main thread the count includes what the workers' notifications replaced.
  if (*main_thread_flag() && dedupePosted.load())
    takePosted();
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
