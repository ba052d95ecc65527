// What the per-torrent plugins (peer balancer, download statistics) see of their torrent,
// and the few asynchronous things they do to it. libtorrent's side is in bt/; tests feed
// the plugins hundreds of ticks through a scripted view.
#pragma once
#include <stdint.h>
#include <string>
#include <vector>

struct KedPeerRate
{
  bool webSeed = false; // a BEP 19 URL seed; BitTorrent peers and BEP 17 HTTP seeds are not
  int32_t rate = 0;     // payload download rate, bytes per second
  std::string url;      // the URL seed's URL (web seeds only)
};

class KedTorrentView
{
public:
  enum State
  {
    OTHER,       // checking, paused, queued and the like
    DOWNLOADING,
    COMPLETE,    // finished or seeding
  };

  virtual ~KedTorrentView() = default;
  virtual State state() = 0;
  // The connected peers, read once per tick.
  virtual void readPeers(std::vector<KedPeerRate> &out) = 0;
  virtual void addUrlSeed(const std::string &url) = 0;
  virtual void removeUrlSeed(const std::string &url) = 0;
  virtual void addTracker(const std::string &url) = 0;
};
