// The downloader's metrics: per-torrent minute averages of download speed, stuck
// downloads, seeding, slow web seeds removed and the errors the download action meets,
// sent through the engine's statsd client.
#pragma once
#include "updater/downloader/kedSpeedHistory.h"
#include "updater/downloader/kedTorrentView.h"
#include <stdint.h>
#include <atomic>
#include <map>
#include <set>
#include <string>

// The host of a URL as one metric-name part: every byte outside [A-Za-z0-9_] becomes "_",
// so an IPv6 literal or user info cannot break the statsd line ("a.b-c" gives "a_b_c").
std::string ked_metric_host(const std::string &url);
std::string ked_metric_part(std::string text);

class KedDownloadStats
{
public:
  explicit KedDownloadStats(const std::atomic<bool> *statsdEnabled) : statsdEnabled(statsdEnabled) {}
  virtual ~KedDownloadStats() = default;

  // Add 1 to a counter (with one tag when tagKey is set) / increase a gauge, and log it.
  // They read no member: any thread may call them.
  static void count(const char *name, const char *tagKey = nullptr, const char *tagValue = nullptr);
  static void gauge(const char *name, int64_t value);
  // Counts "error" tagged with the error code's name (out-of-range codes as "metric_lost").
  static void countError(int code);

  // Per downloading tick, after the samples are pushed: forgets silent hosts and, every
  // 60 ticks with the statsd switch on, sends the minute's speed gauges.
  void report();

  uint32_t tickCount = 0;
  std::map<std::string, SpeedHistory> hostHistory;
  SpeedHistory totals{60};
  const std::atomic<bool> *statsdEnabled;
};

// The per-second bookkeeping of one torrent's statistics plugin, behind its torrent view.
class KedDownloadStatsTracker : public KedDownloadStats
{
public:
  KedDownloadStatsTracker(std::set<std::string> seederTrackers, const std::atomic<bool> *statsdEnabled) :
    KedDownloadStats(statsdEnabled), seederTrackers(std::move(seederTrackers))
  {}

  void tick(KedTorrentView &view);
  static std::map<std::string, int64_t> webSeedSpeedsByHost(const std::vector<KedPeerRate> &peers);

  std::set<std::string> seederTrackers;
  bool seederTrackersAdded = false;
  uint32_t finishedTicks = 0;

private:
  std::vector<KedPeerRate> peers;
};

// Sums rates like the torrent reports them, without overflowing: saturates at INT32_MAX.
void ked_sum_rates(const std::vector<KedPeerRate> &peers, uint64_t &p2p, uint64_t &http);
