// The one channel through which worker, HTTP and downloader threads reach script
// functions: any thread posts callback objects, the main thread calls them one at a
// time with the queue unlocked while the script runs.
#pragma once

#include <stddef.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "launcher/host/script/scriptCallbacks.h"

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
  // Moves every posted object into the main thread's list at once, applying the
  // deduplicated posts there in posting order (main thread).
  void takePosted();
  // Puts the objects of a taken stack (newest first) in the main thread's list in
  // posting order (main thread).
  void takeStack(ScriptCbBase *newest);
  // Puts a deduplicated post in the main thread's list: it takes the place of the
  // oldest pending call of its function, the others go to `dropped` (main thread).
  void placeDeduped(ScriptCbBase *callback, std::vector<ScriptCbBase *> &dropped);
  // Counts objects that left the queue uncalled or called (main thread).
  void countRemoved(size_t n) { removed.store(removed.load(std::memory_order_relaxed) + n, std::memory_order_release); }

  // What the posters write, on a line of its own. Posts wait on a stack linked through
  // their queueNext, newest first, pushed by compare-and-swap, until the main thread
  // takes it whole: posters never block one another or the draining thread, and
  // the two sides meet once per batch, not once per call. It holds the closed mark
  // while the queue refuses posts.
  alignas(64) std::atomic<ScriptCbBase *> posted{nullptr};
  // Posts accepted so far; counted before the push, so that the count of removed ones
  // never passes it.
  std::atomic<size_t> accepted{0};

  // Written rarely, read by the main thread on every call.
  alignas(64) std::mutex mutex; // guards `parked`
  std::vector<ScriptCbBase *> parked;
  // Set after a deduplicated post is pushed. Such a post must replace a call the main
  // thread may already hold, so it makes the main thread take the posts before its
  // next call, as if it had been applied when posted.
  std::atomic<bool> dedupePosted{false};
  std::atomic<bool> anyParked{false};

  // The main thread's own: its list, oldest first, the objects taken off the stack
  // newest first (kept to reuse its storage), and the objects that left the queue.
  alignas(64) std::deque<ScriptCbBase *> taken;
  std::vector<ScriptCbBase *> reversed;
  std::atomic<size_t> removed{0};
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
