// The web seeds (HTTP base URLs) every torrent of the downloader draws from, grouped
// by tier: -1 forced, 0 highband, 1 and above casual (lower preferred). A seed handed
// out is marked used until released; a slow seed is demoted behind its former rank.
#pragma once
#include <stdint.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class HttpSeedRegistry
{
public:
  void add(const std::string &url, int tier);
  void addCasual(const std::string &url, int tier) { add(url, tier < 2 ? 1 : tier); }
  void addHighband(const std::string &url) { add(url, 0); }
  int pick(int tier);
  std::string take(int tier, const std::string &project, const std::string &version);
  std::string nextCasualSeed(const std::string &project, const std::string &version);
  std::string nextHighbandSeed(const std::string &project, const std::string &version);
  bool isHighband(const std::string &url);
  int release(const std::string &url);
  void moveToTier(int index, int tier);
  void demote(const std::string &url);

  // A torrent's URL of a seed: the base URL with the project and the version appended.
  static std::string seedUrl(const std::string &base, const std::string &project, const std::string &version);
  // The base URLs of every registered seed, highband and forced ones included.
  std::vector<std::string> registered();
  // For tests and the balancer's logs: the tier holding the seed, or INT32_MIN.
  int tierOf(int index);
  int maxTierValue();

private:
  // Every operation runs under this one lock: seeds are registered from the CDN
  // request's thread while action threads and the network thread take and release.
  std::recursive_mutex lock;
  std::vector<std::string> urls;
  std::map<int, std::set<uint32_t>> tiers;
  std::map<int, std::set<uint32_t>> usedByTier;
  int maxTier = 0;

  int pickLocked(int tier);
  int releaseLocked(const std::string &url);
  void moveToTierLocked(int index, int tier);
  int findTierLocked(uint32_t index);
};
