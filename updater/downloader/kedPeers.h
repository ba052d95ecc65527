// The peer list a project hands out while it downloads: a snapshot of the torrent's
// connections, one fixed-size record per peer, released by the caller.
#pragma once
#include <stdint.h>
#include <vector>

struct KedPeerRecord
{
  char address[32]; // IPv4 or IPv6 text, NUL-terminated
  uint32_t port;
  int32_t downloadRate; // payload bytes per second
  int32_t uploadRate;
  int64_t totalDownloaded; // since the connection opened
  int64_t totalUploaded;
  // Where the peer was found.
  uint8_t fromTracker, fromDht, fromPex, fromLsd, fromResumeData;
  // The connection's state, each 0 or 1.
  uint8_t choking, chokedByPeer, outgoing, queued, connecting, handshake, onParole, snubbed, holePunched, seed;
  int32_t failCount;
  char client[512];       // NUL-terminated
  int32_t connectionKind; // KED_PEER_*
  int32_t sendQuota;
  int32_t peakDownloadRate;
  int32_t rttMs;
  uint8_t reserved[4];
};

enum
{
  KED_PEER_TCP = 0,
  KED_PEER_UTP = 1,
  KED_PEER_WEB_SEED = 2,
  KED_PEER_HTTP_SEED = 3,
};

class IKestrun2DownloaderPeers
{
public:
  virtual unsigned count() = 0;
  virtual const KedPeerRecord *get(unsigned i) = 0;
  virtual void release() = 0;

protected:
  ~IKestrun2DownloaderPeers() = default;
};

class KedPeersInfo final : public IKestrun2DownloaderPeers
{
public:
  std::vector<KedPeerRecord> records;

  unsigned count() override { return unsigned(records.size()); }
  const KedPeerRecord *get(unsigned i) override { return i < records.size() ? &records[i] : nullptr; }
  void release() override { delete this; }
};
