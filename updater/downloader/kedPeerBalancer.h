// Steers one torrent's web seeds by speed, once per second while it downloads: casual
// seeds are added while the download is slower than desired (the slowest swapped out at
// eight), dropped one a minute once it is fast enough, and a highband seed is turned on
// when the speed stays at or below the minimum, rotated or removed every 300 seconds.
#pragma once
#include "updater/downloader/httpSeedRegistry.h"
#include "updater/downloader/kedDownloadStats.h"
#include "updater/downloader/kedSpeedHistory.h"
#include "updater/downloader/kedTorrentView.h"
#include <stdint.h>
#include <map>
#include <set>
#include <string>
#include <vector>

struct KedBalancerSettings
{
  uint64_t minimalSpeed = 0;          // bytes per second; 0: never turn highband on
  uint64_t desiredSpeed = 0;          // bytes per second; 0: leave casual seeds alone
  uint64_t belowMinimumLimit = 300;   // ticks below the minimum before highband
  uint64_t highbandCheckSecond = 60;  // the early check's tick; 60 and above: none
};

class KedPeerBalancer
{
public:
  // `urlSeeds`: the web seeds the torrent starts with (the balancer keeps the set itself,
  // since reading it back from the torrent would block the network thread).
  KedPeerBalancer(KedTorrentView &view, std::string project, std::string version, HttpSeedRegistry &registry,
                  const KedBalancerSettings &settings, KedDownloadStats *stats, std::set<std::string> urlSeeds);

  void tick();
  // Measures one tick; the slowest casual seed's URL or "".
  std::string sample();
  void rotateHighbandSeed();
  void removeHighbandSeed();
  void removeSlowestSeed(const std::string &url);
  SpeedHistory &seedHistory(const std::string &url);

  const std::set<std::string> &attachedSeeds() const { return urlSeeds; }

  SpeedHistory totals{60};
  std::map<std::string, SpeedHistory> seedHistories;
  KedDownloadStats *stats;
  uint32_t tickCount = 0;
  uint32_t belowMinimumTicks = 0;
  uint32_t highbandTicks = 0;
  bool belowMinimum = false;
  bool highbandOn = false;
  std::string currentHighbandSeed;
  uint64_t minimalSpeed, desiredSpeed, belowMinimumLimit, highbandCheckSecond;

private:
  void addSeed(const std::string &url);
  void dropSeed(const std::string &url);

  KedTorrentView &view;
  HttpSeedRegistry &registry;
  std::string project, version;
  std::set<std::string> urlSeeds;
  std::vector<KedPeerRate> peers;
};

// "12.5KB/s" and the like, for the balancer's log lines.
std::string ked_speed_text(uint64_t bytesPerSecond);
