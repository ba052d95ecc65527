// Removes old, oversized and surplus files from log folders on a worker thread of the
// script thread group; started by the cleanupLogs native.
#pragma once

#include <vector>

#include "launcher/host/natives/launcherNatives.h"
#include "updater/core/keThread.h"

class LogCleaner : public KeBetterThread
{
public:
  explicit LogCleaner(std::vector<LogCleanupRule> rules);
  ~LogCleaner() override;
  void run() override;

private:
  // Applies one rule as of `now` (seconds since 1970); false when asked to stop.
  bool clean(const LogCleanupRule &rule, int64_t now);
  bool stopping();

  std::vector<LogCleanupRule> rules;
};

// The cleanupLogs hook: one cleaner on scriptThreads, even for no rules.
void startLogCleaner(const std::vector<LogCleanupRule> &rules);
