// The two plugins every downloading torrent carries: the download statistics and the
// peer balancer. Both run on libtorrent's network thread, where synchronous torrent
// handle calls would deadlock: the state comes from on_state, the peers from the
// connections handed to new_connection, and seeds and trackers change asynchronously.
#pragma once
#include "updater/downloader/kedDownloadStats.h"
#include "updater/downloader/kedPeerBalancer.h"
#include <atomic>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct KedTorrentPluginLink;

class LtTorrentView final : public KedTorrentView
{
public:
  // With a link, the web seeds added and removed here are the link's (libtorrent is
  // given none), noted in its ledger, and read back with their rates as peers.
  explicit LtTorrentView(const lt::torrent_handle &torrent, std::shared_ptr<KedTorrentPluginLink> link = nullptr)
      : torrent(torrent), link(std::move(link))
  {
  }

  State state() override;
  void readPeers(std::vector<KedPeerRate> &out) override;
  void addUrlSeed(const std::string &url) override;
  void removeUrlSeed(const std::string &url) override;
  void addTracker(const std::string &url) override;

  void onState(lt::torrent_status::state_t s) { ltState = s; }
  void onPause(bool on) { paused = on; }
  void onConnection(const lt::peer_connection_handle &c) { connections.push_back(c); }

private:
  lt::torrent_handle torrent;
  std::shared_ptr<KedTorrentPluginLink> link;
  // A torrent is added paused and checked first: nothing counts until libtorrent says so.
  lt::torrent_status::state_t ltState = lt::torrent_status::checking_resume_data;
  bool paused = false;
  std::vector<lt::peer_connection_handle> connections;
};

class KedDownloadStatsLt final : public lt::torrent_plugin, public KedDownloadStatsTracker
{
public:
  // The torrent's peer connections are counted in the link, from 0.
  KedDownloadStatsLt(const lt::torrent_handle &torrent, std::set<std::string> seederTrackers,
                     const std::atomic<bool> *statsdEnabled, std::shared_ptr<KedTorrentPluginLink> link);

  void tick() override { KedDownloadStatsTracker::tick(view); }
  void on_state(lt::torrent_status::state_t s) override { view.onState(s); }
  bool on_pause() override { return view.onPause(true), false; }
  bool on_resume() override { return view.onPause(false), false; }
  std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle &c) override;

private:
  LtTorrentView view;
  std::shared_ptr<KedTorrentPluginLink> link;
};

class KedPeerBalancerLt final : public lt::torrent_plugin
{
public:
  KedPeerBalancerLt(const lt::torrent_handle &torrent, std::string project, std::string version, HttpSeedRegistry &registry,
                    const KedBalancerSettings &settings, KedDownloadStats *stats, std::set<std::string> urlSeeds,
                    std::shared_ptr<KedTorrentPluginLink> link)
      : view(torrent, std::move(link)),
        balancer(view, std::move(project), std::move(version), registry, settings, stats, std::move(urlSeeds))
  {}

  void tick() override { balancer.tick(); }
  void on_state(lt::torrent_status::state_t s) override { view.onState(s); }
  bool on_pause() override { return view.onPause(true), false; }
  bool on_resume() override { return view.onPause(false), false; }
  std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle &c) override
  {
    view.onConnection(c);
    return nullptr;
  }

private:
  LtTorrentView view;
  KedPeerBalancer balancer;
};

// What the download action hands the plugins of one torrent.
struct KedTorrentPluginSettings
{
  std::string project, version;        // the manifest's, for the seed registry
  HttpSeedRegistry *registry = nullptr;
  KedBalancerSettings balancer;
  std::set<std::string> seederTrackers;
  const std::atomic<bool> *statsdEnabled = nullptr;
};

// Shared between the download action and the torrent's plugins: the action learns the
// statistics object once libtorrent has created it, and stops using it before the torrent
// is removed (libtorrent frees the plugins with the torrent).
// It also keeps the ledger of the web seeds the torrent holds marked used in the
// registry (taken by the action or the balancer, not yet released by the balancer), so
// that every one is released when the torrent leaves the session: a seed stays used
// only while a torrent runs, and the next download of the process gets seeds too.
struct KedTorrentPluginLink
{
  explicit KedTorrentPluginLink(HttpSeedRegistry *registry = nullptr) : registry(registry) {}
  std::atomic<KedDownloadStats *> stats{nullptr};
  // The torrent's statistics plugin counts its peers that said which pieces they have:
  // those since it started (-1 without the plugin: nobody counts them) and those still
  // connected.
  std::atomic<int64_t> peersMade{-1}, peersLive{0};

  // The torrent's web seeds: our own fetcher asks them, libtorrent knows none.
  void attach(const std::string &url);
  void detach(const std::string &url);
  std::set<std::string> attached();
  // Payload bytes a seed sent, for the rates: a seed's rate is what it sent in the
  // last whole second.
  void countBytes(const std::string &url, int64_t n);
  // One peer per attached seed with its rate, as libtorrent shows a web-seed connection.
  void readRates(std::vector<KedPeerRate> &out);
  int64_t rate();
  struct SeedFigures
  {
    std::string url;
    int64_t rate = 0, total = 0; // bytes a second; bytes since the torrent started
  };
  std::vector<SeedFigures> figures();

  void noteTaken(const std::string &url);
  // The balancer released or demoted it itself.
  void noteReleased(const std::string &url);
  std::set<std::string> held();
  // Releases every seed still held; a seed taken afterwards (a balancer tick that was
  // already running) is released at once.
  void releaseAll();

private:
  HttpSeedRegistry *registry;
  struct SeedBytes
  {
    int64_t second = 0, now = 0, last = 0; // the current second's bytes, and the previous one's
    int64_t total = 0;
  };
  int64_t lastSecondOf(SeedBytes &b, int64_t second);

  std::mutex seedsLock; // guards heldSeeds, closed, attachedSeeds and bytes
  std::set<std::string> heldSeeds;
  bool closed = false;
  std::set<std::string> attachedSeeds;
  std::map<std::string, SeedBytes> bytes;
};

// Installs the statistics plugin, then the balancer, into the torrent's parameters, so
// that both see the torrent's first states. The balancer starts from the link's seeds.
void ked_add_torrent_plugins(lt::add_torrent_params &params, const KedTorrentPluginSettings &settings,
                             const std::shared_ptr<KedTorrentPluginLink> &link);

class KedLoader;
// The balancer's speeds and limits from the downloader's options: each speed is capped by
// the download rate limit when one is set and lower.
KedBalancerSettings ked_balancer_settings(const KedLoader &loader);
