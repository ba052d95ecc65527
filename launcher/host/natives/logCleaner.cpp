// The obsolete-log cleaner.
#include "launcher/host/natives/logCleaner.h"

#include <time.h>

#include <set>

#include "launcher/host/natives/fileTreeNatives.h"
#include "launcher/host/natives/launcherState.h"
#include "launcher/host/process/launcherProcess.h"
#include "prog/engine/log/log.h"
#include "updater/core/keFiles.h"

namespace
{
constexpr const char *THREAD_NAME = "Obsolete log cleaner";
constexpr int64_t SECONDS_PER_DAY = 86400;

struct LogFile
{
  int64_t mtime;
  int64_t size;
  KePath path;
  // Oldest first; equal times in the paths' case-insensitive order.
  bool operator<(const LogFile &other) const
  {
    if (mtime != other.mtime)
      return mtime < other.mtime;
    return path < other.path;
  }
};
} // namespace

LogCleaner::LogCleaner(std::vector<LogCleanupRule> rules) : KeBetterThread(THREAD_NAME), rules(std::move(rules)) {}

// run() reads the rules: the thread must be gone before they are.
LogCleaner::~LogCleaner()
{
  stopEvent.set();
  KeBetterThread::wait(-1);
}

bool LogCleaner::stopping()
{
  return stopEvent.isSet() || launcherProcess().appStopping.isSet();
}

void LogCleaner::run()
{
  const int64_t now = int64_t(time(nullptr));
  for (const LogCleanupRule &rule : rules)
    if (stopping() || !clean(rule, now))
      return;
}

bool LogCleaner::clean(const LogCleanupRule &rule, int64_t now)
{
  const KePath folder(rule.folder);
  logdbg("Looking for obsolete logs in %s...", folder.c_str());
  // Folder links are neither entered nor listed: what lies behind one is not a log of
  // ours, and a link back up would walk the same files again.
  std::set<LogFile> files;
  for (const KePath &path : findFilesNoLinks(folder))
  {
    files.insert(LogFile{ke_file_mtime(path), ke_file_size(path), path});
    if (stopping())
      return false;
  }
  uint64_t count = files.size();
  // The limits are applied literally: 0 MiB makes every non-empty file too large, 0 days
  // every file older than now obsolete.
  const int64_t maxBytes = int64_t(rule.maxMiB) << 20;
  const int64_t oldest = now - int64_t(rule.maxDays) * SECONDS_PER_DAY;
  for (auto it = files.begin(); it != files.end();)
  {
    if (stopping())
      return false;
    if (it->size > maxBytes || it->mtime < oldest)
    {
      if (ke_delete_file(it->path))
        logdbg("Obsolete file %s removed", it->path.c_str());
      count--;
      it = files.erase(it);
    }
    else
      ++it;
  }
  if (stopping())
    return false;
  // A negative maximum count, widened with its sign and compared unsigned, never trips.
  const uint64_t keep = uint64_t(int64_t(rule.maxCount));
  if (count > keep)
  {
    uint64_t surplus = count - keep;
    for (auto it = files.begin(); it != files.end() && surplus; ++it, --surplus)
      if (ke_delete_file(it->path))
        logdbg("Obsolete file %s removed", it->path.c_str());
  }
  return true;
}

void startLogCleaner(const std::vector<LogCleanupRule> &rules)
{
  startScriptWorker(new LogCleaner(rules));
}
