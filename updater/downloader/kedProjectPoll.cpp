/*
 * Reports the project makes are turned into heap messages and queued under one mutex; poll() takes
 * the front one and calls the matching callback on the polling thread. A message copies or owns
 * what it carries, because the reporter's data may be gone by delivery time. The queue owns a
 * message from the push until poll() pops it, and poll() deletes it after the callback. Progress
 * is the one report that may replace earlier messages, and termination queues its two messages
 * under one lock.
 */
#include "updater/downloader/kedProjectPoll.h"

namespace
{
class PollMessageStatus final : public PollMessage
{
public:
  PollMessageStatus(int s, int p) : state(s), previous(p) {}
  void dispatch(IKestrun2DownloaderProjectCB *cb) override { cb->onStatus(state, previous); }

private:
  int state, previous;
};

class PollMessageProgress final : public PollMessage
{
public:
  // The cast drops the fraction, so 20.7 is delivered as 20.0 and 99.9 as 99.0: an unfinished job
  // doesn't show 100.
  explicit PollMessageProgress(float p) : percent(int32_t(p)) {}
  // Lets onProgress recognise a progress message at the tail of the queue without a cast to this
  // class.
  KedRtti *asKind(int kind) override { return kind == KED_KIND_PROGRESS ? this : nullptr; }
  void dispatch(IKestrun2DownloaderProjectCB *cb) override { cb->onProgress(float(percent)); }

private:
  int32_t percent;
};

class PollMessageNetStatus final : public PollMessage
{
public:
  explicit PollMessageNetStatus(const KedNetStatus &s) : status(s) {}
  void dispatch(IKestrun2DownloaderProjectCB *cb) override { cb->onNetStatus(&status); }

private:
  KedNetStatus status;
};

class PollMessageTerminated final : public PollMessage
{
public:
  void dispatch(IKestrun2DownloaderProjectCB *cb) override { cb->onTerminated(); }
};

// Owns its list until dispatched; a message dropped undelivered frees it too.
class PollMessageWithList : public PollMessage
{
public:
  explicit PollMessageWithList(KedStrings *l) : list(l) {}
  ~PollMessageWithList() override
  {
    if (list)
      list->release();
  }

protected:
  // Frees the list as soon as the callback has had it; the null left behind keeps the destructor
  // from releasing it twice. The list must not be null here.
  void releaseList()
  {
    list->release();
    list = nullptr;
  }
  KedStrings *list;
};

class PollMessageCheckDone final : public PollMessageWithList
{
public:
  using PollMessageWithList::PollMessageWithList;
  // A null list means the check found no broken files, so the plain callback runs and there is
  // nothing to release.
  void dispatch(IKestrun2DownloaderProjectCB *cb) override
  {
    if (!list)
      return cb->onCheckDone();
    cb->onCheckFailed(list);
    releaseList();
  }
};

class PollMessageFilesToDownload final : public PollMessageWithList
{
public:
  PollMessageFilesToDownload(KedStrings *l, int64_t d, int64_t t) : PollMessageWithList(l), toDownload(d), total(t) {}
  // One message makes two callbacks, so a single poll() delivers the file list and then its sizes
  // with no other message between them.
  void dispatch(IKestrun2DownloaderProjectCB *cb) override
  {
    cb->onFilesToDownload(list);
    releaseList();
    cb->onDownloadSize(toDownload, total);
  }

private:
  int64_t toDownload, total;
};

// The callback is a template argument, so one class body serves the reports that carry no data.
template <void (IKestrun2DownloaderProjectCB::*Call)()>
class PollMessagePlain final : public PollMessage
{
public:
  void dispatch(IKestrun2DownloaderProjectCB *cb) override { (cb->*Call)(); }
};
using PollMessageDownloadDone = PollMessagePlain<&IKestrun2DownloaderProjectCB::onDownloadDone>;
using PollMessageUninstallDone = PollMessagePlain<&IKestrun2DownloaderProjectCB::onUninstallDone>;
using PollMessagePurifyDone = PollMessagePlain<&IKestrun2DownloaderProjectCB::onPurifyDone>;

template <void (IKestrun2DownloaderProjectCB::*Call)(int)>
class PollMessageInt final : public PollMessage
{
public:
  explicit PollMessageInt(int v) : value(v) {}
  void dispatch(IKestrun2DownloaderProjectCB *cb) override { (cb->*Call)(value); }

private:
  int value;
};
using PollMessageError = PollMessageInt<&IKestrun2DownloaderProjectCB::onError>;
using PollMessageTorrentPause = PollMessageInt<&IKestrun2DownloaderProjectCB::onTorrentPause>;

class PollMessagePackComplete final : public PollMessage
{
public:
  explicit PollMessagePackComplete(const char *p) : pack(p ? p : "") {}
  void dispatch(IKestrun2DownloaderProjectCB *cb) override { cb->onPackComplete(pack.c_str()); }

private:
  std::string pack;
};
} // namespace

KedProjectPoll::KedProjectPoll(KedLoader *loader, const char *name, const char *folder, IKestrun2DownloaderProjectCB *cb)
  : KedProject(loader, name, folder, cb)
{
  // The base constructor has already run here, so the status it reports went straight to the
  // callback: virtual calls made during it don't reach this class's onStatus.
  ke_mutex_init(&mutex);
}

KedProjectPoll::~KedProjectPoll()
{
  // The action thread may still report until it ends: end it before the queue goes.
  joinActions();
  {
    KeMutexLock lock(&mutex);
    for (PollMessage *m : queue)
      delete m;
    queue.clear();
  }
  ke_mutex_destroy(&mutex);
}

void KedProjectPoll::append(PollMessage *m)
{
  KeMutexLock lock(&mutex);
  queue.push_back(m);
}

// The answer tells whether more messages wait, not whether one was delivered: a single queued
// message is dispatched and the result is still false.
bool KedProjectPoll::poll()
{
  PollMessage *m;
  {
    KeMutexLock lock(&mutex);
    if (queue.empty())
      return false;
    m = queue.front();
    queue.pop_front();
  }
  // The message is already off the queue and the lock released, so a slow callback doesn't hold up
  // the threads that report.
  m->dispatch(callback);
  delete m;
  KeMutexLock lock(&mutex);
  return !queue.empty();
}

size_t KedProjectPoll::queuedCount()
{
  KeMutexLock lock(&mutex);
  return queue.size();
}

void KedProjectPoll::onStatus(int newState, int previous) { append(new PollMessageStatus(newState, previous)); }

// Drops progress messages from the tail and adds the new one under a single lock; with append()
// alone another report could slip in between. The loop stops at the first message of another kind,
// which keeps the order: 10, error 2, 20, then 99 leaves 10, error 2, 99.
void KedProjectPoll::onProgress(float percentage)
{
  KeMutexLock lock(&mutex);
  while (!queue.empty() && queue.back()->asKind(KED_KIND_PROGRESS))
  {
    delete queue.back();
    queue.pop_back();
  }
  queue.push_back(new PollMessageProgress(percentage));
}

void KedProjectPoll::onError(int code) { append(new PollMessageError(code)); }
void KedProjectPoll::onNetStatus(const KedNetStatus *status)
{
  if (status)
    append(new PollMessageNetStatus(*status));
}

// The lock spans both steps so that no other thread's message lands between the termination and
// the status that setState queues after it.
void KedProjectPoll::onTerminated()
{
  KeMutexLock lock(&mutex);
  queue.push_back(new PollMessageTerminated);
  setState(0, true);
}

void KedProjectPoll::onCheckDone(KedStrings *broken) { append(new PollMessageCheckDone(broken)); }
void KedProjectPoll::onDownloadDone() { append(new PollMessageDownloadDone); }
void KedProjectPoll::onUninstallDone() { append(new PollMessageUninstallDone); }
void KedProjectPoll::onPurifyDone() { append(new PollMessagePurifyDone); }

// Takes over the list. Without one nothing is queued, so the sizes go unreported too.
void KedProjectPoll::onFilesToDownload(KedStrings *files, int64_t toDownload, int64_t total)
{
  if (files)
    append(new PollMessageFilesToDownload(files, toDownload, total));
}

void KedProjectPoll::onPackComplete(const char *pack) { append(new PollMessagePackComplete(pack)); }
void KedProjectPoll::onTorrentPause(int paused) { append(new PollMessageTorrentPause(paused)); }
