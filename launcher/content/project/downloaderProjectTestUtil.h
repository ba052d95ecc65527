// A downloader double for the project bridge's tests: projects that record every call
// as one line and deliver queued reports only when polled, as the launcher's polling
// projects do.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/content/project/nullDownloaderTestUtil.h"
#include "updater/core/keOwned.h"
#include "updater/downloader/bt/kedLoader.h"
#include "updater/downloader/kedKep.h"

// Lets a test drive a project bridge step by step without any real download. The downloader at the
// end creates the projects and owns them, and starting an action on one merely adds a text line
// that the test collects with taken(). Reports go the other way: a test, or stop() on a busy
// project, queues a function, and each poll() runs one of them against the bridge's callback
// object. compareKep() is the exception, as it reports straight from a thread of its own. The
// recorded lines and the queued reports share one mutex, while the state is an atomic that tests
// set directly.
class RecordingDownloaderProject final : public IKestrun2DownloaderProject
{
public:
  using Message = std::function<void(IKestrun2DownloaderProjectCB *)>;

  RecordingDownloaderProject(std::string name, std::string folder, IKestrun2DownloaderProjectCB *cb)
      : name(std::move(name)), folder(std::move(folder)), cb(cb)
  {
  }
  // The compareKep threads use `cb`, so the callback object must outlive them. Joining is also
  // required because destroying a std::thread that is still joinable ends the program.
  ~RecordingDownloaderProject() override
  {
    for (std::thread &t : actionThreads)
      t.join();
  }

  std::vector<std::string> taken()
  {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
  // Queues a report for the next poll.
  void queue(Message m)
  {
    std::lock_guard<std::mutex> guard(lock);
    messages.push_back(std::move(m));
  }

  const std::string name, folder;
  IKestrun2DownloaderProjectCB *const cb;
  std::atomic<int> stateValue{0};
  std::string kepPath;
  std::unique_ptr<KedKepContent> content; // the manifest getKep snapshots; null: none
  // What compareKep reports on an action thread of its own: these paths, or nothing.
  bool reportObsolete = true;
  std::vector<std::string> obsolete;
  // Runs inside compareKep (on the caller's thread) before anything is reported.
  std::function<void()> onCompare;
  // stop() makes a busy project go idle (a state 0 report queued for the next poll); an
  // idle one reports nothing, as no action ends.
  bool idleOnStop = true;
  bool pauseAnswer = true;

  int getState() override { return stateValue.load(); }
  bool getNetStatus(KedNetStatus *) override { return false; }
  IKestrun2DownloaderPeers *getPeers() override { return nullptr; }
  // Each call builds a new snapshot from `content`, and the caller has to release it.
  IKestrun2Kep *getKep() override
  {
    if (!content)
      return nullptr;
    auto *status = new KedKepStatus;
    status->assign(*content);
    return status;
  }
  const char *getKepPath() override { return kepPath.c_str(); }
  // Returns whether more reports wait, so false means either that nothing was queued or that the
  // last one has just been delivered.
  bool poll() override
  {
    Message m;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (messages.empty())
        return false;
      m = std::move(messages.front());
      messages.pop_front();
    }
    // Runs with the lock released, because the callback may call back into this project, for
    // example stop(), which takes the same non-recursive mutex.
    m(cb);
    // The queue is looked at again only after the callback, so a report queued by the callback
    // itself counts as waiting.
    std::lock_guard<std::mutex> guard(lock);
    return !messages.empty();
  }
  void stop() override
  {
    add("stop");
    // With idleOnStop off the state stays as it was and no report is queued, so a caller waiting
    // for idle keeps waiting.
    if (!idleOnStop)
      return;
    // The exchange makes the state 0 at once and yields the old one for the report: from state 4,
    // onStatus(0, 4) is queued. A second stop() finds 0 and queues nothing. getState() therefore
    // already answers 0 before the report is delivered.
    int previous = stateValue.exchange(0);
    if (previous == 0)
      return;
    queue([previous](IKestrun2DownloaderProjectCB *c) { c->onStatus(0, previous); });
  }
  void cancel() override { add("cancel"); }
  // The comma operator records the call first and then returns the answer the test has chosen.
  bool pause() override { return add("pause"), pauseAnswer; }
  bool resume() override { return add("resume"), true; }
  bool isPaused() override { return false; }
  void checkFast() override { add("checkFast"); }
  void download() override { add("download"); }
  bool partialDownload(const char *const *, int) override { return add("partialDownload"), true; }
  void update() override { add("update"); }
  void seed() override { add("seed"); }
  void uninstall() override { add("uninstall"); }
  void purify(const char *const *, int) override { add("purify"); }
  void purifyEx(const char *const *files, int fileCount, const char *const *folders, int folderCount) override
  {
    // Masks and folders are recorded as two bracketed lists: one mask "*.log" and no folders give
    // "purifyEx [*.log] []".
    add("purifyEx " + join(files, fileCount) + " " + join(folders, folderCount));
  }
  void setKepCacheFolder(const char *f) override { add(std::string("setKepCacheFolder ") + f); }
  void enableContentPacks(const char *f) override { add(std::string("enableContentPacks ") + f); }
  void enablePack(const char *p) override { add(std::string("enablePack ") + p); }
  void enableTag(const char *) override {}
  void enableAllPacks() override {}
  void setPackPriority(const char *p, int priority) override
  {
    add(std::string("setPackPriority ") + p + " " + std::to_string(priority));
  }
  // The fixed sizes differ, 7 here and 11 for a set of packs, so a test can tell which of the two
  // calls an answer came from.
  int64_t getPackFilesSize(const char *p) override { return add(std::string("getPackFilesSize ") + p), 7; }
  int64_t getPacksFilesSize(const char *const *packs, int count) override
  {
    return add("getPacksFilesSize " + join(packs, count)), 11;
  }
  void setChangedFilesOnly() override {}
  void setPacksOnly() override {}
  void setFileTimeCheckMode(int mode) override { add("setFileTimeCheckMode " + std::to_string(mode)); }
  void setGlobalFlag() override { add("setGlobalFlag"); }
  void disableFileTruncate() override {}
  void addBinaryVariant(const char *) override {}
  void resetFastCheckResult() override { add("resetFastCheckResult"); }
  void setPreviousKepPath(const char *) override {}
  void addProtectedFile(const char *p) override { add(std::string("addProtectedFile ") + p); }
  void copyEnabledPacks(IKestrun2DownloaderProject *) override { add("copyEnabledPacks"); }
  void addCleanupMask(const char *m) override { add(std::string("addCleanupMask ") + m); }
  void addCleanupIgnoreMask(const char *m) override { add(std::string("addCleanupIgnoreMask ") + m); }
  const char *getLastErrorText() override { return "no space left"; }
  void compareKep() override
  {
    add("compareKep");
    if (onCompare)
      onCompare();
    // Without a report the callback is not called at all. An empty `obsolete` is a different case:
    // it still reports, with an empty list.
    if (!reportObsolete)
      return;
    // Copied on the calling thread, so the action thread does not read `obsolete` while a test
    // changes it.
    std::vector<std::string> list = obsolete;
    // The downloader compares on the project's action thread.
    actionThreads.emplace_back(
        [this, list]
        {
          KeOwned<KedStrings> strings(new KedStrings(list));
          cb->onObsoleteFiles(strings.get());
        });
  }
  bool stopCurrent() override { return add("stopCurrent"), true; }

private:
  // Takes the lock itself, so it must not be called by code that already holds it.
  void add(const std::string &line)
  {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(line);
  }
  // Gives "[a,b]" for two texts and "[]" for a count of 0, in which case `texts` is not read and
  // may be null.
  static std::string join(const char *const *texts, int count)
  {
    std::string out = "[";
    for (int i = 0; i < count; i++)
      out += std::string(i ? "," : "") + texts[i];
    return out + "]";
  }

  std::mutex lock; // guards calls and messages
  std::vector<std::string> calls;
  std::deque<Message> messages;
  std::vector<std::thread> actionThreads; // main thread only
};

// Projects are held through unique_ptr so that the raw pointers handed to the bridges stay valid
// when the vector grows. They die with this object, so no bridge may use its project after that.
class RecordingProjectDownloader final : public NullDownloader
{
public:
  std::vector<std::unique_ptr<RecordingDownloaderProject>> projects;

  RecordingDownloaderProject *last() { return projects.empty() ? nullptr : projects.back().get(); }

  // As the real downloader: no project for an empty name or folder.
  IKestrun2DownloaderProject *createProject(const char *name, const char *folder, IKestrun2DownloaderProjectCB *cb) override
  {
    if (!name || !*name || !folder || !*folder || !cb)
      return nullptr;
    // The answer is ignored: queued reports wait for poll() whatever the callback object says.
    cb->wantsPolling();
    projects.push_back(std::make_unique<RecordingDownloaderProject>(name, folder, cb));
    return projects.back().get();
  }
};
