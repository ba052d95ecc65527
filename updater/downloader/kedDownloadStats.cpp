/*
 * Turns a torrent's state and peer rates into statsd counters and gauges, each also written to the
 * log. While downloading, tick() reads the peers, pushes one sample into the overall history and
 * one into every known host's history, then calls report(), which relies on those samples being in
 * place. Once the torrent is complete, tick() counts seeding time instead. Leaving the downloading
 * state resets tickCount, so the minute starts again.
 */
#include "updater/downloader/kedDownloadStats.h"
#include "prog/engine/report/statsd.h"
#include "updater/core/keLog.h"
#include "updater/core/keUrl.h"
#include "updater/downloader/kedProject.h"
#include <stdio.h>

std::string ked_metric_part(std::string text)
{
  for (char &c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      c = '_';
  return text;
}

std::string ked_metric_host(const std::string &url) { return ked_metric_part(ke_url_host(url)); }

void KedDownloadStats::count(const char *name, const char *tagKey, const char *tagValue)
{
  if (tagKey)
  {
    statsd::counter(name, 1, statsd::Tag{tagKey, tagValue});
    ke_log("Stat %s=1, %s=%s", name, tagKey, tagValue ? tagValue : "");
  }
  else
  {
    statsd::counter(name, 1);
    ke_log("Stat %s=1", name);
  }
}

void KedDownloadStats::gauge(const char *name, int64_t value)
{
  statsd::gauge_inc(name, value);
  // The cast narrows only the logged number; statsd receives the full 64-bit value.
  ke_log("Stat %s=%d", name, int(value));
}

void KedDownloadStats::countError(int code)
{
  const char *name = ked_error_metric_name(code);
  if (!name || !*name)
  {
    ke_log("Error code %d is out of metrics name range", code);
    count("metric_lost");
    return;
  }
  count("error", "error", name);
}

void KedDownloadStats::report()
{
  for (auto it = hostHistory.begin(); it != hostHistory.end();)
  {
    // Waiting for a full history protects a new host from being dropped before it has had its 60
    // ticks. This runs before the statsd switch is tested, so the map is pruned even with sending
    // off.
    if (it->second.full() && it->second.average(0).http == 0)
      it = hostHistory.erase(it);
    else
      ++it;
  }
  if (!statsdEnabled || !statsdEnabled->load() || tickCount % 60 != 0)
    return;
  const SpeedSample avg = totals.average(0);
  const uint64_t total = avg.p2p + avg.http;
  // Below 1024 the total gauge would read 0, and that counts as stuck. Each gauge is truncated
  // separately, so 1000 from peers plus 1000 from web seeds gives 1 in total but 0 and 0 for the
  // parts.
  if (total <= 1023)
    count("error", "error", "stuck");
  gauge("download_kbs", int64_t(total / 1024));
  gauge("download_p2p_kbs", int64_t(avg.p2p / 1024));
  gauge("download_http_kbs", int64_t(avg.http / 1024));
  for (const auto &[host, history] : hostHistory)
  {
    const std::string name = "http_" + ked_metric_part(host);
    gauge(name.c_str(), int64_t(history.average(0).http / 1024));
  }
}

void ked_sum_rates(const std::vector<KedPeerRate> &peers, uint64_t &p2p, uint64_t &http)
{
  // Summing in 64 bits lets two peers at 1500000000 reach 3000000000 before the cap cuts it to
  // 2147483647. Negative rates count as zero, so they cannot lower the sum.
  int64_t p = 0, h = 0;
  for (const KedPeerRate &peer : peers)
  {
    const int64_t rate = peer.rate > 0 ? peer.rate : 0;
    (peer.webSeed ? h : p) += rate;
  }
  p2p = uint64_t(p < INT32_MAX ? p : INT32_MAX);
  http = uint64_t(h < INT32_MAX ? h : INT32_MAX);
}

std::map<std::string, int64_t> KedDownloadStatsTracker::webSeedSpeedsByHost(const std::vector<KedPeerRate> &peers)
{
  std::map<std::string, int64_t> speeds;
  for (const KedPeerRate &peer : peers)
    if (peer.webSeed)
      speeds[ke_url_host(peer.url)] += peer.rate > 0 ? peer.rate : 0;
  // Idle web seeds are included with speed 0, so tick() opens a history for their hosts too.
  return speeds;
}

void KedDownloadStatsTracker::tick(KedTorrentView &view)
{
  const KedTorrentView::State state = view.state();
  if (state == KedTorrentView::COMPLETE)
  {
    finishedTicks++;
    // The trackers are added once, at the 300th consecutive complete tick; the "seeder" counter
    // then fires at 300, 360 and so on. The flag is not reset if the torrent leaves this state.
    if (finishedTicks >= 300)
    {
      if (!seederTrackersAdded)
      {
        for (const std::string &url : seederTrackers)
        {
          ke_log("Using seed tracker %s", url.c_str());
          view.addTracker(url);
        }
        seederTrackersAdded = true;
      }
      if (finishedTicks % 60 == 0)
        count("seeder");
    }
    tickCount = 0;
    return;
  }
  finishedTicks = 0;
  if (state != KedTorrentView::DOWNLOADING)
  {
    tickCount = 0;
    return;
  }
  tickCount++;
  peers.clear();
  view.readPeers(peers);
  uint64_t p2p = 0, http = 0;
  ked_sum_rates(peers, p2p, http);
  totals.push(p2p, http);
  const std::map<std::string, int64_t> speeds = webSeedSpeedsByHost(peers);
  for (const auto &entry : speeds)
    hostHistory.try_emplace(entry.first, 60);
  // Hosts without a peer in this tick get a zero sample, which is what lets report() eventually
  // forget them.
  for (auto &[host, history] : hostHistory)
  {
    auto found = speeds.find(host);
    history.push(0, found == speeds.end() ? 0 : uint64_t(found->second));
  }
  report();
}
