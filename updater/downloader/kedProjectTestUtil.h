// Test helpers for projects: a callback that records every call as a line of text,
// and a game folder with its manifest written by the manifest tool.
#pragma once
#include "updater/core/keLogCapture.h"
#include "updater/downloader/kedProject.h"
#include "updater/downloader/kedTestUtil.h"
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kedtest
{
class RecordingCB : public IKestrun2DownloaderProjectCB
{
public:
  bool polling = false;
  std::vector<std::string> lines()
  {
    std::lock_guard<std::mutex> g(lock);
    return calls;
  }
  bool has(const std::string &line)
  {
    auto v = lines();
    return std::find(v.begin(), v.end(), line) != v.end();
  }
  void clear()
  {
    std::lock_guard<std::mutex> g(lock);
    calls.clear();
  }
  void onStatus(int s, int p) override { add("status " + std::to_string(s) + " " + std::to_string(p)); }
  void onProgress(float p) override
  {
    char b[32];
    snprintf(b, sizeof b, "progress %.1f", double(p));
    add(b);
  }
  void onNetStatus(const KedNetStatus *s) override { add("net " + std::to_string(s->peers)); }
  void onPackComplete(const char *p) override { add(std::string("pack ") + p); }
  void onFileDone(const char *p, int, int *) override { add(std::string("filedone ") + p); }
  void onTerminated() override { add("terminated"); }
  void onCheckFailed(IKestrun2Strings *f) override { add("checkfailed " + join(f)); }
  void onCheckDone() override { add("checkdone"); }
  void onDownloadDone() override { add("downloaddone"); }
  void onUninstallDone() override { add("uninstalldone"); }
  void onPurifyDone() override { add("purifydone"); }
  void onError(int c) override { add("error " + std::to_string(c)); }
  void onTorrentPause(int p) override { add("pause " + std::to_string(p)); }
  void onFilesToDownload(IKestrun2Strings *f) override { add("files " + join(f)); }
  void onDownloadSize(int64_t d, int64_t t) override { add("size " + std::to_string(d) + " " + std::to_string(t)); }
  void onObsoleteFiles(IKestrun2Strings *f) override { add(f ? "obsolete " + join(f) : "obsolete null"); }
  IKestrun2String *translateZipPath(const char *, const char *, int) override { return nullptr; }
  bool wantsPolling() override { return polling; }
  static std::string join(IKestrun2Strings *f)
  {
    std::string s;
    for (uint32_t i = 0; i < f->count(); i++)
      s += (i ? "," : "") + std::string(f->get(i));
    return s;
  }

private:
  void add(const std::string &s)
  {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(s);
  }
  std::mutex lock;
  std::vector<std::string> calls;
};

// Polls the condition (up to a generous limit, so a hang fails instead of blocking).
inline bool wait_for(const std::function<bool()> &done)
{
  for (int i = 0; i < 6000; i++)
  {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}
// Polls the project on this thread until done() or the limit runs out.
inline bool poll_until(IKestrun2DownloaderProject *project, const std::function<bool()> &done, std::chrono::seconds limit)
{
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end)
  {
    while (project->poll())
    {
    }
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The log lines holding text, at most `most` of them, one a line.
inline std::string lines_with(const KeLogCapture &log, const std::string &text, size_t most = 20)
{
  std::string s;
  for (const std::string &l : log.all())
    if (l.find(text) != std::string::npos && most-- > 0)
      s += l + "\n";
  return s;
}
} // namespace kedtest
