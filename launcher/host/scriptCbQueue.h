// The one channel through which worker, HTTP and downloader threads reach script
// functions: any thread posts callback objects, the main thread calls them one at a
// time with the queue unlocked while the script runs.
#pragma once

#include <pthread.h>

#include <atomic>
#include <deque>
#include <vector>

#include "launcher/host/scriptCallbacks.h"

class ScriptCbQueue
{
public:
  ScriptCbQueue();
  ~ScriptCbQueue();
  ScriptCbQueue(const ScriptCbQueue &) = delete;
  ScriptCbQueue &operator=(const ScriptCbQueue &) = delete;

  // Drops every queued call of the same function value uncalled (main thread).
  void removeFunc(const Sdbind::Object *func);
  // Drops every queued call, in queue order, uncalled (main thread).
  void clear();
  // Destroys the objects that were dropped or refused on other threads; they wait here
  // because their script references may be released only on the main thread. The
  // calling and clearing operations do it too; the script shutdown calls it last,
  // before it closes the machine.
  void releaseParked();
  // Makes a closed queue take posts again (the script reload, main thread).
  void reactivate();
  bool isActive();
  size_t size();

  // Ownership passes to the queue in every case: a refused or dropped object is
  // destroyed on the main thread, never called.
  void post(ScriptCbBase *callback);
  // Calls the oldest object and destroys it; whether more objects are queued.
  bool runNext();
  void close();

private:
  // Destroys dropped objects here when this is the main thread, else parks them.
  void dispose(std::vector<ScriptCbBase *> &dropped);

  pthread_mutex_t mutex; // guards everything below but the two counts
  bool active = true;
  std::deque<ScriptCbBase *> entries;
  std::vector<ScriptCbBase *> parked;
  // Written under the mutex, read without it: the main loop asks after every call
  // whether more are queued, and whether anything waits for release. A line of their
  // own keeps those reads from stealing the mutex's line from the posters.
  alignas(64) std::atomic<size_t> queued{0};
  std::atomic<bool> anyParked{false};
};

// The process-wide queue, created by the launcher's static initialiser before the
// records that post into it.
ScriptCbQueue &scriptCbQueue();

// The operations of the process-wide queue as the launcher names them.
void queueScriptCallback(ScriptCbBase *callback);
void postScriptCallback(ScriptCbQueue &queue, ScriptCbBase *callback);
bool runNextQueuedScriptCallback(ScriptCbQueue &queue);
void closeScriptCbQueue(ScriptCbQueue &queue);

// Logs "Trying to call NULL script callback!" when the holder is empty (its function
// was already handed over, or never given); whether it holds a function.
bool hasScriptCallback(const ScriptObjHolder &holder);
// Posts an owner of the given kind that takes the function out of the holder; an empty
// holder posts nothing.
template <class Kind, class... Args> bool queueOwnerCallback(ScriptObjHolder &holder, const Args &...args)
{
  if (!hasScriptCallback(holder))
    return false;
  queueScriptCallback(new Kind(holder, args...));
  return true;
}
