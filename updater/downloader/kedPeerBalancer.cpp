/*
 * Decides once per downloading second which web seeds a torrent keeps. tick() drives it: it counts
 * slow ticks, measures with sample(), may run the early check, acts on the highband seed every 300
 * highband ticks, and on each 60th tick judges the average and touches casual seeds. belowMinimum
 * links those checks to the timeout and the highband step. addSeed() and dropSeed() change the
 * torrent and urlSeeds together, so the size behind the eight-seed limit stays right.
 */
#include "updater/downloader/kedPeerBalancer.h"
#include "updater/core/keLog.h"
#include "updater/core/keText.h"

std::string ked_speed_text(uint64_t bytesPerSecond)
{
  // The size is passed as signed, so a larger count is capped instead of turning negative.
  return ke_size_text(int64_t(bytesPerSecond > uint64_t(INT64_MAX) ? uint64_t(INT64_MAX) : bytesPerSecond), "GB/s",
                      "MB/s", "KB/s", "B/s");
}

KedPeerBalancer::KedPeerBalancer(KedTorrentView &view, std::string project, std::string version,
                                 HttpSeedRegistry &registry, const KedBalancerSettings &settings,
                                 KedDownloadStats *stats, std::set<std::string> urlSeeds) :
  stats(stats),
  minimalSpeed(settings.minimalSpeed),
  desiredSpeed(settings.desiredSpeed),
  belowMinimumLimit(settings.belowMinimumLimit),
  highbandCheckSecond(settings.highbandCheckSecond),
  view(view),
  registry(registry),
  project(std::move(project)),
  version(std::move(version)),
  urlSeeds(std::move(urlSeeds))
{}

SpeedHistory &KedPeerBalancer::seedHistory(const std::string &url) { return seedHistories.try_emplace(url, 1).first->second; }

void KedPeerBalancer::addSeed(const std::string &url)
{
  view.addUrlSeed(url);
  urlSeeds.insert(url);
}

void KedPeerBalancer::dropSeed(const std::string &url)
{
  view.removeUrlSeed(url);
  urlSeeds.erase(url);
}

std::string KedPeerBalancer::sample()
{
  // readPeers may append, as ScriptedTorrent does: without the clear, the last tick's rates would
  // be summed again.
  peers.clear();
  view.readPeers(peers);
  uint64_t p2p = 0, http = 0;
  ked_sum_rates(peers, p2p, http);
  for (const KedPeerRate &peer : peers)
    if (peer.webSeed && !registry.isHighband(peer.url))
      seedHistory(peer.url).push(0, uint64_t(peer.rate > 0 ? peer.rate : 0));
  totals.push(p2p, http);

  const std::string *slowest = nullptr;
  uint64_t slowestRate = 0;
  // Walks the histories, not this tick's peers, so a seed that stopped appearing can still be
  // picked by its last figures. On a tie the first URL in map order wins.
  for (const auto &[url, history] : seedHistories)
  {
    if (registry.isHighband(url))
      continue;
    const uint64_t rate = history.average(0).http;
    if (!slowest || rate < slowestRate)
    {
      slowest = &url;
      slowestRate = rate;
    }
  }
  return slowest ? *slowest : std::string();
}

void KedPeerBalancer::rotateHighbandSeed()
{
  const std::string old = currentHighbandSeed;
  // Released before the draw, so the old seed can be drawn again; the torrent is then left
  // untouched.
  if (!old.empty())
    registry.release(old);
  currentHighbandSeed = registry.nextHighbandSeed(project, version);
  if (currentHighbandSeed == old)
    return;
  ke_log("Current highband HTTP seed changed from %s to %s", old.c_str(), currentHighbandSeed.c_str());
  if (!old.empty())
    dropSeed(old);
  if (!currentHighbandSeed.empty())
    addSeed(currentHighbandSeed);
}

void KedPeerBalancer::removeHighbandSeed()
{
  if (!highbandOn)
    return;
  ke_log("Highband HTTP seed %s removed", currentHighbandSeed.c_str());
  if (!currentHighbandSeed.empty())
  {
    dropSeed(currentHighbandSeed);
    registry.release(currentHighbandSeed);
  }
  highbandOn = false;
  currentHighbandSeed.clear();
}

void KedPeerBalancer::removeSlowestSeed(const std::string &url)
{
  // Read before the erase below: afterwards seedHistory() would create a new entry for the URL.
  const uint64_t average = seedHistory(url).average(0).http;
  ke_log("Slowest HTTP seed %s with average speed %s", url.c_str(), ked_speed_text(average).c_str());
  dropSeed(url);
  registry.demote(url);
  ke_log("HTTP seed %s removed", url.c_str());
  seedHistories.erase(url);
  if (stats)
  {
    const std::string name = "slowest_" + ked_metric_host(url);
    stats->gauge(name.c_str(), int64_t(average / 1024));
  }
}

void KedPeerBalancer::tick()
{
  if (view.state() != KedTorrentView::DOWNLOADING)
    return;
  tickCount++;

  if (minimalSpeed && belowMinimum)
  {
    belowMinimumTicks++;
    // Equality fires once per slow spell. With a limit of 300 and belowMinimum set on tick 60,
    // ticks 61 to 360 count 1 to 300, and the zeroed highbandTicks makes the step below act on
    // tick 360 itself.
    if (belowMinimumTicks == belowMinimumLimit)
    {
      highbandOn = true;
      highbandTicks = 0;
      ke_log("Couldn't reach average %s and turned on highband HTTP seed", ked_speed_text(minimalSpeed).c_str());
    }
  }

  const std::string slowest = sample();

  if (tickCount == highbandCheckSecond && highbandCheckSecond <= 59)
  {
    const SpeedSample a = totals.maxHttpSample(0), b = totals.maxP2pSample(0);
    // Compares the best HTTP second and the best p2p second by their sums. A total equal to the
    // minimum counts as low.
    const SpeedSample best = a.p2p + a.http > b.p2p + b.http ? a : b;
    const uint64_t total = best.p2p + best.http;
    const bool low = minimalSpeed && total <= minimalSpeed;
    ke_log("After %zd sec downloading max p2p: %s; http: %s; total: %s that is %s than minimal %s",
           ssize_t(highbandCheckSecond), ked_speed_text(best.p2p).c_str(), ked_speed_text(best.http).c_str(),
           ked_speed_text(total).c_str(), low ? "less" : "more", ked_speed_text(minimalSpeed).c_str());
    if (low)
    {
      ke_log("Turned on highband HTTP seed usage");
      belowMinimum = true;
      highbandOn = true;
      highbandTicks = 0;
    }
  }

  if (highbandOn)
  {
    // Recovery is acted on only at a multiple of 300: with highband on at tick 360, the seed goes
    // at 660 even if the average recovered at 420.
    if (highbandTicks % 300 == 0)
    {
      if (belowMinimum)
        rotateHighbandSeed();
      else
        removeHighbandSeed();
    }
    highbandTicks++;
  }

  if (tickCount % 60 != 0)
    return;
  const SpeedSample avg = totals.average(0);
  const uint64_t total = avg.p2p + avg.http;
  ke_log("Avg speed: p2p: %s; http: %s; total: %s. Desired speed: %s", ked_speed_text(avg.p2p).c_str(),
         ked_speed_text(avg.http).c_str(), ked_speed_text(total).c_str(),
         desiredSpeed ? ked_speed_text(desiredSpeed).c_str() : "n/a");
  if (minimalSpeed)
  {
    // Two thresholds prevent flapping: with 100 and 200 KB/s, 50 sets belowMinimum, 150 then keeps
    // it and 200 clears it.
    if (belowMinimum)
      belowMinimum = total < (desiredSpeed ? desiredSpeed : minimalSpeed);
    else
      belowMinimum = total <= minimalSpeed;
  }
  if (!belowMinimum)
    belowMinimumTicks = 0;
  if (desiredSpeed)
  {
    if (total < desiredSpeed)
    {
      // urlSeeds counts the highband seed too. Eight drop to seven and are refilled to eight; nine
      // only drop to eight.
      if (urlSeeds.size() >= 8 && !slowest.empty())
        removeSlowestSeed(slowest);
      if (urlSeeds.size() <= 7)
      {
        const std::string url = registry.nextCasualSeed(project, version);
        if (!url.empty())
        {
          addSeed(url);
          ke_log("HTTP seed %s added", url.c_str());
        }
      }
    }
    else if (!slowest.empty())
      removeSlowestSeed(slowest);
  }
}
