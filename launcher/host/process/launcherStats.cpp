/*
 * Sends the launcher's counters and timings through the engine's statsd client and logs what it
 * sends. One static record holds the connected flag, which the start sets, the stop clears and the
 * metric calls test first, so calls before the start or after the stop do nothing.
 */
#include "launcher/host/process/launcherStats.h"

#include <memory>

#include "prog/engine/report/statsd.h"
#include "updater/core/keLog.h"
#include "updater/session/keSessionSettings.h"

namespace
{
// Passes the client's messages to the updater log, errors and information alike.
class StatsLogger final : public statsd::ILogger
{
public:
  void logError(const char *format, va_list args) override { ke_log_v(format, args); }
  void logInfo(const char *format, va_list args) override { ke_log_v(format, args); }
};

// Main thread (and the crash path, which runs alone).
struct LauncherStats
{
  bool connected = false;
  std::unique_ptr<StatsLogger> logger;
} stats;
} // namespace

// The session settings must be loaded first, since the host is read here. If init_impl fails,
// connected stays false and a later call tries again.
void startLauncherStats(const char *project)
{
  if (stats.connected)
    return;
  stats.logger = std::make_unique<StatsLogger>();
  const char *prefix[] = {"production", "launcher", "mac", nullptr};
  stats.connected = statsd::init_impl(stats.logger.get(), prefix, ke_session_settings().statsHost.c_str(), LAUNCHER_STATS_PORT,
                                      "production", "production", "launcher", "mac", project, "host_client");
}

void stopLauncherStats()
{
  if (!stats.connected)
    return;
  // The shutdown comes before the logger is freed because the client was given its raw pointer.
  statsd::shutdown();
  stats.logger.reset();
  stats.connected = false;
}

bool launcherStatsConnected()
{
  return stats.connected;
}

void countLauncherStat(const char *name, int value)
{
  if (!stats.connected)
    return;
  statsd::counter(name, value);
  ke_log("Stat %s=%d", name, value);
}

void countLauncherStatTagged(const char *name, const char *tagKey, const char *tagValue, int value)
{
  if (!stats.connected)
    return;
  statsd::counter(name, value, statsd::Tag{tagKey, tagValue});
  ke_log("Stat %s=%d, %s=%s", name, value, tagKey, tagValue);
}

void timeLauncherStat(const char *name, float milliseconds)
{
  if (!stats.connected)
    return;
  statsd::timing(name, statsd::Tag{}, milliseconds);
  ke_log("Stat %s=%g (%g sec)", name, double(milliseconds), double(milliseconds) * 0.001);
}
