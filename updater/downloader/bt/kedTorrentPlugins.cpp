#include "updater/downloader/bt/kedTorrentPlugins.h"
#include "updater/core/keClock.h"
#include "updater/downloader/bt/kedLoader.h"
#include <algorithm>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/web_connection_base.hpp>

// libtorrent exports no type information for its connection classes, so the sanitizer's
// dynamic-type check of this cast cannot link; the connection type was checked first.
__attribute__((no_sanitize("vptr"))) static const std::string &web_seed_url(lt::peer_connection *connection)
{
  return static_cast<lt::web_connection_base *>(connection)->url();
}

KedTorrentView::State LtTorrentView::state()
{
  // Pausing hides ltState without changing it, so after a resume the last reported state counts
  // again with no new event.
  if (paused)
    return OTHER;
  switch (ltState)
  {
    case lt::torrent_status::downloading: return DOWNLOADING;
    case lt::torrent_status::finished:
    case lt::torrent_status::seeding: return COMPLETE;
    default: return OTHER;
  }
}

void LtTorrentView::readPeers(std::vector<KedPeerRate> &out)
{
  lt::peer_info info;
  for (size_t i = 0; i < connections.size();)
  {
    // The handle holds the connection weakly: a closed one is forgotten here.
    std::shared_ptr<lt::peer_connection> native = connections[i].native_handle();
    if (!native || connections[i].is_disconnecting())
    {
      // The last handle fills the gap and i stays put, so the moved one is examined next; the
      // order of connections is not kept.
      connections[i] = connections.back();
      connections.pop_back();
      continue;
    }
    connections[i].get_peer_info(info);
    KedPeerRate peer;
    peer.rate = info.payload_down_speed;
    peer.webSeed = connections[i].type() == lt::connection_type::url_seed;
    if (peer.webSeed)
      peer.url = web_seed_url(native.get());
    out.push_back(std::move(peer));
    i++;
  }
  if (link)
    link->readRates(out);
}

void LtTorrentView::addTracker(const std::string &url) { torrent.add_tracker(lt::announce_entry(url)); }

void LtTorrentView::addUrlSeed(const std::string &url)
{
  if (!link)
    return torrent.add_url_seed(url);
  // The ledger entry comes first here and goes last in removeUrlSeed, so on an open link a seed is
  // not attached through this path without being held.
  link->noteTaken(url);
  link->attach(url);
}

void LtTorrentView::removeUrlSeed(const std::string &url)
{
  if (!link)
    return torrent.remove_url_seed(url);
  link->detach(url);
  link->noteReleased(url);
}

void KedTorrentPluginLink::attach(const std::string &url)
{
  std::lock_guard<std::mutex> hold(seedsLock);
  attachedSeeds.insert(url);
}

void KedTorrentPluginLink::detach(const std::string &url)
{
  std::lock_guard<std::mutex> hold(seedsLock);
  attachedSeeds.erase(url);
}

std::set<std::string> KedTorrentPluginLink::attached()
{
  std::lock_guard<std::mutex> hold(seedsLock);
  return attachedSeeds;
}

// The caller must hold seedsLock. Rolls the counters forward when the second has changed: with 300
// bytes in now for second 10, a call at second 11 returns 300, but a first call at 13 returns 0,
// because nothing was counted in second 12.
int64_t KedTorrentPluginLink::lastSecondOf(SeedBytes &b, int64_t second)
{
  if (second != b.second)
  {
    b.last = second == b.second + 1 ? b.now : 0;
    b.now = 0;
    b.second = second;
  }
  return b.last;
}

void KedTorrentPluginLink::countBytes(const std::string &url, int64_t n)
{
  const int64_t second = int64_t(ke_monotonic_ms() / 1000);
  std::lock_guard<std::mutex> hold(seedsLock);
  SeedBytes &b = bytes[url];
  lastSecondOf(b, second);
  b.now += n;
  b.total += n;
}

std::vector<KedTorrentPluginLink::SeedFigures> KedTorrentPluginLink::figures()
{
  const int64_t second = int64_t(ke_monotonic_ms() / 1000);
  std::lock_guard<std::mutex> hold(seedsLock);
  std::vector<SeedFigures> out;
  for (const std::string &url : attachedSeeds)
  {
    SeedBytes &b = bytes[url];
    out.push_back({url, lastSecondOf(b, second), b.total});
  }
  return out;
}

void KedTorrentPluginLink::readRates(std::vector<KedPeerRate> &out)
{
  // figures() takes seedsLock itself and returns copies; holding the lock here as well would
  // deadlock.
  for (const SeedFigures &f : figures())
  {
    KedPeerRate peer;
    peer.webSeed = true;
    peer.url = f.url;
    peer.rate = int32_t(std::min<int64_t>(f.rate, INT32_MAX));
    out.push_back(std::move(peer));
  }
}

// Sums every record in bytes, so a seed detached a moment ago still counts for what it sent in the
// last second.
int64_t KedTorrentPluginLink::rate()
{
  const int64_t second = int64_t(ke_monotonic_ms() / 1000);
  std::lock_guard<std::mutex> hold(seedsLock);
  int64_t sum = 0;
  for (auto &[url, b] : bytes)
    sum += lastSecondOf(b, second);
  return sum;
}

void KedTorrentPluginLink::noteTaken(const std::string &url)
{
  std::lock_guard<std::mutex> hold(seedsLock);
  if (!closed)
    heldSeeds.insert(url);
  else if (registry)
    registry->release(url);
}

void KedTorrentPluginLink::noteReleased(const std::string &url)
{
  std::lock_guard<std::mutex> hold(seedsLock);
  heldSeeds.erase(url);
}

std::set<std::string> KedTorrentPluginLink::held()
{
  std::lock_guard<std::mutex> hold(seedsLock);
  return heldSeeds;
}

void KedTorrentPluginLink::releaseAll()
{
  std::lock_guard<std::mutex> hold(seedsLock);
  // Set under the same lock as the loop: a concurrent noteTaken either lands in heldSeeds before
  // this and is released below, or sees closed and releases its seed itself.
  closed = true;
  if (registry)
    for (const std::string &url : heldSeeds)
      registry->release(url);
  heldSeeds.clear();
}

namespace
{
// Lives as long as its connection: counts it in the link from the first message that says
// which pieces the peer has (no piece is asked of a peer before that) until it ends. A
// connection that never gets that far (the launcher reaching itself through the tracker's
// list, a peer refused at the handshake) is not counted.
class CountedPeer final : public lt::peer_plugin
{
public:
  explicit CountedPeer(std::shared_ptr<KedTorrentPluginLink> link) : link(std::move(link)) {}
  ~CountedPeer() override
  {
    if (counted)
      --link->peersLive;
  }
  // libtorrent asks its plugins before it takes the message in: the count comes first.
  bool on_have(lt::piece_index_t) override { return count(); }
  bool on_bitfield(lt::bitfield const &) override { return count(); }
  bool on_have_all() override { return count(); }

private:
  bool count()
  {
    if (!counted)
    {
      counted = true;
      ++link->peersLive;
      ++link->peersMade;
    }
    return false; // libtorrent handles the message as ever
  }
  std::shared_ptr<KedTorrentPluginLink> link;
  bool counted = false;
};
} // namespace

KedDownloadStatsLt::KedDownloadStatsLt(const lt::torrent_handle &torrent, std::set<std::string> seederTrackers,
                                       const std::atomic<bool> *statsdEnabled, std::shared_ptr<KedTorrentPluginLink> link)
    : KedDownloadStatsTracker(std::move(seederTrackers), statsdEnabled), view(torrent, link), link(std::move(link))
{
  if (this->link)
    this->link->peersMade.store(0);
}

std::shared_ptr<lt::peer_plugin> KedDownloadStatsLt::new_connection(const lt::peer_connection_handle &c)
{
  view.onConnection(c);
  if (!link)
    return nullptr;
  return std::make_shared<CountedPeer>(link);
}

void ked_add_torrent_plugins(lt::add_torrent_params &params, const KedTorrentPluginSettings &settings,
                             const std::shared_ptr<KedTorrentPluginLink> &link)
{
  params.extensions.push_back(
      [settings, link](const lt::torrent_handle &torrent, lt::client_data_t)
      {
        auto stats = std::make_shared<KedDownloadStatsLt>(torrent, settings.seederTrackers, settings.statsdEnabled, link);
        link->stats.store(stats.get());
        return std::static_pointer_cast<lt::torrent_plugin>(stats);
      });
  if (!settings.registry)
    return;
  // A copy taken now: seeds attached after this call are not in the balancer's starting set.
  std::set<std::string> seeds = link->attached();
  params.extensions.push_back(
      [settings, link, seeds](const lt::torrent_handle &torrent, lt::client_data_t)
      {
        return std::static_pointer_cast<lt::torrent_plugin>(std::make_shared<KedPeerBalancerLt>(
            torrent, settings.project, settings.version, *settings.registry, settings.balancer, link->stats.load(), seeds, link));
      });
}

KedBalancerSettings ked_balancer_settings(const KedLoader &loader)
{
  KedBalancerSettings s;
  const uint64_t limit = loader.downloadLimit.load();
  const int minimal = loader.minimalSeedSpeed.load(), desired = loader.desiredSeedSpeed.load();
  s.minimalSpeed = minimal > 0 ? uint64_t(minimal) : 0;
  s.desiredSpeed = desired > 0 ? uint64_t(desired) : 0;
  // A limit of 0 means no cap. With a limit of 300000 and a minimal speed of 524288, the balancer
  // gets 300000, since a download held to the limit could not reach more.
  if (limit && limit < s.minimalSpeed)
    s.minimalSpeed = limit;
  if (limit && limit < s.desiredSpeed)
    s.desiredSpeed = limit;
  const int timeout = loader.foreignCdnTimeout.load();
  s.belowMinimumLimit = timeout > 0 ? uint64_t(timeout) : 0;
  const int period = loader.highbandCheckPeriod.load();
  s.highbandCheckSecond = period > 0 ? uint64_t(period) : 60;
  return s;
}
