// A scripted torrent for the per-torrent plugins and a statsd receiver on
// 127.0.0.1: the plugins' tick logic is fed hundreds of seconds at once.
#pragma once
#include "prog/engine/report/statsd.h"
#include "updater/core/keLogCapture.h"
#include "updater/downloader/kedTorrentView.h"
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace kedplugintest
{
struct ScriptedTorrent final : KedTorrentView
{
  State current = DOWNLOADING;
  std::vector<KedPeerRate> peers;
  std::vector<std::string> added, removed, trackers;

  State state() override { return current; }
  void readPeers(std::vector<KedPeerRate> &out) override { out.insert(out.end(), peers.begin(), peers.end()); }
  void addUrlSeed(const std::string &url) override { added.push_back(url); }
  void removeUrlSeed(const std::string &url) override { removed.push_back(url); }
  void addTracker(const std::string &url) override { trackers.push_back(url); }

  void setRates(int32_t p2p, const std::vector<std::pair<std::string, int32_t>> &webSeeds = {})
  {
    peers.clear();
    if (p2p)
      peers.push_back(KedPeerRate{false, p2p, ""});
    for (const auto &[url, rate] : webSeeds)
      peers.push_back(KedPeerRate{true, rate, url});
  }
};

// The log lines captured so far, and the capture emptied.
inline std::vector<std::string> take(KeLogCapture &log)
{
  std::vector<std::string> lines = log.all();
  log.clear();
  return lines;
}

// The engine's statsd client pointed at a UDP socket of the test's own.
struct StatsdReceiver
{
  int fd = -1;
  int port = 0;
  StatsdReceiver()
  {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in));
    socklen_t len = sizeof(in);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&in), &len);
    port = ntohs(in.sin_port);
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~StatsdReceiver()
  {
    statsd::shutdown();
    ::close(fd);
  }
  // The prefix format ("ked.test.<name>:...") or, with `tagged`, the tagged one.
  bool start(bool tagged)
  {
    static const char *parts[] = {"ked", "test", nullptr};
    return tagged ? statsd::init_impl(nullptr, parts, "127.0.0.1", port, "dev", "main", "launcher", "macosx", "skyrend",
                                      nullptr)
                  : statsd::init_impl(nullptr, parts, "127.0.0.1", port, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  }
  // Every datagram that arrives until the socket stays quiet for 200 ms.
  std::vector<std::string> lines()
  {
    std::vector<std::string> out;
    char buf[2048];
    for (;;)
    {
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n < 0)
        return out;
      out.emplace_back(buf, size_t(n));
    }
  }
};
} // namespace kedplugintest
