// The one channel through which worker, HTTP and downloader threads reach script
// functions: any thread posts callback objects, the main thread calls them one at a
// time with the queue unlocked while the script runs.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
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
  // Drops every queued call and refuses posts until reactivated (main thread).
  void close();

private:
  // Destroys dropped objects here when this is the main thread, else parks them.
  void dispose(std::vector<ScriptCbBase *> &dropped);
  // Moves every posted object into the main thread's list under one lock, applying the
  // deduplicated posts there in posting order (main thread).
  void takePosted();
  // Puts a deduplicated post in the main thread's list: it takes the place of the
  // oldest pending call of its function, the others go to `dropped` (main thread).
  void placeDeduped(ScriptCbBase *callback, std::vector<ScriptCbBase *> &dropped);

  std::mutex mutex; // guards the three fields below
  bool active = true;
  // Posts wait here until the main thread takes them all at once; it then walks them
  // without the lock, so posters and the draining thread meet once per batch, not
  // once per call.
  std::vector<ScriptCbBase *> posted;
  std::vector<ScriptCbBase *> parked;
  // Read by the main thread without the mutex on every call, so kept on one line apart
  // from the mutex's. Every queued object, taken or not: the main loop asks after every
  // call whether more are queued.
  alignas(64) std::atomic<size_t> queued{0};
  // Set under the mutex. A deduplicated post must replace a call the main thread may
  // already hold, so it makes the main thread take the posts before its next call, as
  // if it had been applied when posted.
  std::atomic<bool> dedupePosted{false};
  std::atomic<bool> anyParked{false};
  // The main thread's own list, oldest first, and the spare vector swapped with
  // `posted` so that neither side allocates once both have grown.
  alignas(64) std::deque<ScriptCbBase *> taken;
  std::vector<ScriptCbBase *> spare;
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
