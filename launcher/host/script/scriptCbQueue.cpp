// The script callback queue.
#include "launcher/host/script/scriptCbQueue.h"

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

// The stack's head while the queue refuses posts: no object lives at this address.
ScriptCbBase *const CLOSED = reinterpret_cast<ScriptCbBase *>(alignof(ScriptCbBase));
} // namespace

ScriptCbQueue::ScriptCbQueue() = default;

ScriptCbQueue::~ScriptCbQueue()
{
  std::vector<ScriptCbBase *> dropped(taken.begin(), taken.end());
  taken.clear();
  ScriptCbBase *newest = posted.exchange(nullptr);
  for (ScriptCbBase *callback = newest == CLOSED ? nullptr : newest; callback; callback = callback->queueNext)
    dropped.push_back(callback);
  {
    std::lock_guard<std::mutex> hold(mutex);
    dropped.insert(dropped.end(), parked.begin(), parked.end());
    parked.clear();
  }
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
  // Read before the push: from then on the main thread may call and destroy the object.
  const bool dedupe = callback->dedupe;
  ScriptCbBase *newest = posted.load(std::memory_order_relaxed);
  if (newest != CLOSED)
  {
    accepted.fetch_add(1, std::memory_order_relaxed);
    do
      callback->queueNext = newest;
    while (newest != CLOSED && !posted.compare_exchange_weak(newest, callback));
    if (newest == CLOSED)
      accepted.fetch_sub(1, std::memory_order_relaxed);
  }
  if (newest == CLOSED)
  {
    callback->queueNext = nullptr;
    logdbg("Attempt to post Sdirozez CB into inactive queue");
    std::vector<ScriptCbBase *> dropped{callback};
    dispose(dropped);
    return;
  }
  if (!dedupe)
    return;
  dedupePosted.store(true);
  // On the main thread a deduplicated post takes effect at once, as the caller sees
  // it in size() and in what the next call runs.
  if (*main_thread_flag())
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
  ScriptCbBase *newest = posted.load();
  if (!newest || newest == CLOSED)
    return;
  // Cleared before the stack is taken: a deduplicated post that lands after it sets
  // the flag again, one taken with it at worst costs a spare look at an empty stack.
  dedupePosted.store(false);
  takeStack(posted.exchange(nullptr));
}

void ScriptCbQueue::takeStack(ScriptCbBase *newest)
{
  for (ScriptCbBase *callback = newest; callback; callback = callback->queueNext)
    reversed.push_back(callback);
  std::vector<ScriptCbBase *> dropped;
  for (auto it = reversed.rbegin(); it != reversed.rend(); ++it)
  {
    ScriptCbBase *callback = *it;
    callback->queueNext = nullptr;
    if (callback->dedupe)
      placeDeduped(callback, dropped);
    else
      taken.push_back(callback);
  }
  reversed.clear();
  countRemoved(dropped.size());
  for (ScriptCbBase *callback : dropped)
    delete callback; // main thread
}

bool ScriptCbQueue::runNext()
{
  if (anyParked.load())
    releaseParked();
  // The main loop asks every pass, mostly of an empty queue: that costs one look at
  // the stack's head. A post that is not visible yet is taken on the next pass.
  if (taken.empty() || dedupePosted.load())
    takePosted();
  if (taken.empty())
    return false;
  ScriptCbBase *callback = taken.front();
  taken.pop_front();
  countRemoved(1);
  // Nothing is locked: the script may post, and so may the workers while it runs.
  callScriptCallback(*callback);
  delete callback;
  if (!taken.empty())
    return true;
  ScriptCbBase *newest = posted.load(std::memory_order_relaxed);
  return newest && newest != CLOSED;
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
  countRemoved(dropped.size());
  dispose(dropped);
}

void ScriptCbQueue::clear()
{
  takePosted();
  std::vector<ScriptCbBase *> dropped(taken.begin(), taken.end());
  std::deque<ScriptCbBase *>().swap(taken);
  countRemoved(dropped.size());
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
  // What was posted until the mark went in is dropped with the rest.
  ScriptCbBase *newest = posted.exchange(CLOSED);
  if (newest != CLOSED)
    takeStack(newest);
  clear();
}

void ScriptCbQueue::reactivate()
{
  ScriptCbBase *closed = CLOSED;
  posted.compare_exchange_strong(closed, nullptr);
}

bool ScriptCbQueue::isActive()
{
  return posted.load() != CLOSED;
}

size_t ScriptCbQueue::size()
{
  // On the main thread the count includes what the workers' notifications replaced.
  if (*main_thread_flag() && dedupePosted.load())
    takePosted();
  // Removed first: every object counted there was accepted before.
  const size_t gone = removed.load(std::memory_order_acquire);
  return accepted.load(std::memory_order_acquire) - gone;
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
