/*
 * Runs the virtual run() on a new pthread for each successful start() and tracks its end through
 * doneEvent, which is set while no thread is active. threadBody() calls onThreadStart(), names the
 * thread, executes run(), detaches itself and sets doneEvent last. Waiting and destruction rest on
 * that event, not on pthread_join.
 */
#include "updater/core/keThread.h"

#include <string.h>

#include "updater/core/keLog.h"

namespace
{
// The system keeps at most 15 bytes of a thread's name.
constexpr size_t POSIX_NAME_MAX = 15;
} // namespace

KeBetterThread::KeBetterThread(const char *name) : threadName(name ? name : "")
{
  pthread_mutex_init(&handleMutex, nullptr);
  // Set from the beginning, so a never started object passes the check in start() and its
  // destructor does not block.
  doneEvent.set();
}

KeBetterThread::~KeBetterThread()
{
  if (!doneEvent.isSet())
    ke_log("Thread \"%s\" seems running at the moment of its destruction", threadName.c_str());
  stopEvent.set();
  while (!KeBetterThread::wait(-1))
  {
  }
  pthread_mutex_destroy(&handleMutex);
}

bool KeBetterThread::isDone()
{
  return doneEvent.isSet();
}

bool KeBetterThread::wait(int32_t timeoutMs)
{
  return doneEvent.wait(timeoutMs);
}

bool KeBetterThread::start()
{
  if (!isDone())
  {
    ke_log("Thread \"%s\" is already running", threadName.c_str());
    return false;
  }
  stopEvent.reset();
  // Must precede pthread_create: a later reset could erase the done signal of a thread that ended
  // at once and block its waiters.
  doneEvent.reset();
  ke_log("Creating thread \"%s\"...", threadName.c_str());
  pthread_mutex_lock(&handleMutex);
  int rc = pthread_create(&handle, nullptr, threadBody, this);
  hasHandle = rc == 0;
  pthread_mutex_unlock(&handleMutex);
  if (rc != 0)
  {
    ke_log("Couldn't start thread \"%s\"", threadName.c_str());
    // No thread exists to set it, and the destructor would wait forever.
    doneEvent.set();
    return false;
  }
  // Also false when run() has already finished by now, so false alone does not prove that nothing
  // ran.
  return !isDone();
}

void *KeBetterThread::threadBody(void *arg)
{
  if (!arg)
    return nullptr;
  KeBetterThread *self = static_cast<KeBetterThread *>(arg);
  self->onThreadStart();
  char posixName[POSIX_NAME_MAX + 1] = {};
  strncpy(posixName, self->threadName.c_str(), POSIX_NAME_MAX);
  if (pthread_setname_np(pthread_self(), posixName) != 0)
    ke_log("Couldn't set posix thread name");
  ke_log("Thread \"%s\" (posix name \"%s\") started", self->threadName.c_str(), posixName);
  self->run();
  ke_log("Thread \"%s\" done", self->threadName.c_str());
  pthread_mutex_lock(&self->handleMutex);
  pthread_detach(pthread_self());
  self->hasHandle = false;
  pthread_mutex_unlock(&self->handleMutex);
  // The last use of the object: an owner waiting for it may delete it right away.
  self->doneEvent.set();
  return nullptr;
}
