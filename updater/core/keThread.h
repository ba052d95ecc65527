// KeBetterThread: a named worker with a stop event and a done event whose run()
// executes on a detached pthread. Every worker thread of the updater library and of
// the launcher derives from it.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <string>

#include "updater/core/keSync.h"

class KeBetterThread
{
public:
  explicit KeBetterThread(const char *name);
  // Sets the stop event and waits for the thread to finish. A derived class whose
  // run() uses its own members must do the same in its own destructor.
  virtual ~KeBetterThread();
  KeBetterThread(const KeBetterThread &) = delete;
  KeBetterThread &operator=(const KeBetterThread &) = delete;

  // Starts run() on a new thread; false when it already runs or cannot be created.
  bool start();
  const std::string &name() const { return threadName; }

  // Whether no thread runs for the object (also before the first start).
  virtual bool isDone();
  // Waits on the done event (negative: no limit).
  virtual bool wait(int32_t timeoutMs);
  // Called first on the new thread, before it names itself.
  virtual void onThreadStart() {}
  virtual void run() = 0;

  // A request to run() to return; run() polls it or waits on it.
  KeEvent stopEvent;

private:
  static void *threadBody(void *arg);

  std::string threadName;
  KeEvent doneEvent;
  // The creator stores the handle while holding handleMutex across the creation, and
  // the thread empties it under the same lock, so a thread that ends at once cannot
  // clear it before it was stored.
  pthread_mutex_t handleMutex;
  pthread_t handle{};
  bool hasHandle = false; // guarded by handleMutex
};
