// The launcher's statistics: a thin layer over the engine's statsd client, started once
// with the launcher's fixed names and the project from "settings.blk". Every metric call
// does nothing while the client is not connected and writes one "Stat" log line when it
// sends.
#pragma once

inline constexpr int LAUNCHER_STATS_PORT = 20011;

void startLauncherStats(const char *project);
void stopLauncherStats();
bool launcherStatsConnected();
void countLauncherStat(const char *name, int value);
void countLauncherStatTagged(const char *name, const char *tagKey, const char *tagValue, int value);
void timeLauncherStat(const char *name, float milliseconds);
