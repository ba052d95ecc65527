/*
 * Keeps a list of web seed URLs and hands them out by tier, picking at random among those not in
 * use. The position in the list is the seed's identity: entries are never removed, so the indexes
 * held in the tier and used sets stay valid. Taking a seed marks it used, and releasing or
 * demoting it by any URL that begins with its base clears the mark. Methods ending in "Locked"
 * expect the caller to hold the lock.
 */
#include "updater/downloader/httpSeedRegistry.h"

#include <stdlib.h>

#include <climits>

#include "updater/core/keLog.h"
#include "updater/core/keUrl.h"

namespace
{
bool has_prefix(const std::string &url, const std::string &base) { return url.size() >= base.size() && url.compare(0, base.size(), base) == 0; }
} // namespace

void HttpSeedRegistry::add(const std::string &url, int tier)
{
  if (url.empty())
    return;
  std::string text = url;
  // The scheme is settled before the duplicate search, which compares whole strings.
  if (ke_url_scheme(text).empty())
    ke_url_set_scheme(text, "http://");
  std::lock_guard<std::recursive_mutex> g(lock);
  uint32_t index = 0;
  bool found = false;
  for (uint32_t i = 0; i < urls.size(); i++)
    if (urls[i] == text)
    {
      index = i;
      found = true;
      break;
    }
  // A known URL keeps its index and leaves its old tier, so adding it again moves it rather than
  // listing it twice.
  if (found)
    for (auto &t : tiers)
      t.second.erase(index);
  else
  {
    index = uint32_t(urls.size());
    urls.push_back(text);
  }
  tiers[tier].insert(index);
  if (tier > maxTier)
    maxTier = tier;
}

// Returns an index, or -1 if the tier is unknown, empty or fully used. It does not mark the seed;
// take does that.
int HttpSeedRegistry::pickLocked(int tier)
{
  auto t = tiers.find(tier);
  if (t == tiers.end())
    return -1;
  std::vector<uint32_t> candidates;
  auto u = usedByTier.find(tier);
  if (u == usedByTier.end())
    candidates.assign(t->second.begin(), t->second.end());
  else
  {
    // With as many seeds used as the tier holds, there is nothing left to pick.
    if (u->second.size() == t->second.size())
      return -1;
    for (uint32_t i : t->second)
      if (!u->second.count(i))
        candidates.push_back(i);
  }
  if (candidates.empty())
    return -1;
  return int(candidates[size_t(rand()) % candidates.size()]);
}

int HttpSeedRegistry::pick(int tier)
{
  std::lock_guard<std::recursive_mutex> g(lock);
  return pickLocked(tier);
}

std::string HttpSeedRegistry::take(int tier, const std::string &project, const std::string &version)
{
  // Picking and marking happen under one hold of the lock, so two threads cannot be given the same
  // seed.
  std::lock_guard<std::recursive_mutex> g(lock);
  int i = pickLocked(tier);
  if (i < 0)
    return {};
  usedByTier[tier].insert(uint32_t(i));
  return seedUrl(urls[size_t(i)], project, version);
}

std::string HttpSeedRegistry::seedUrl(const std::string &base, const std::string &project, const std::string &version)
{
  std::string url = base;
  ke_url_append(url, project);
  ke_url_append(url, version);
  return url;
}

// The map is sorted, so lower tiers are tried first and the next one only when a tier has no free
// seed. With tiers -1, 0, 1 and 2 the order is -1, 1, 2. The nested take locks again, which needs
// the recursive mutex.
std::string HttpSeedRegistry::nextCasualSeed(const std::string &project, const std::string &version)
{
  std::lock_guard<std::recursive_mutex> g(lock);
  std::vector<int> order;
  for (const auto &t : tiers)
    if (t.first != 0)
      order.push_back(t.first);
  for (int tier : order)
  {
    std::string url = take(tier, project, version);
    if (!url.empty())
      return url;
  }
  return {};
}

std::string HttpSeedRegistry::nextHighbandSeed(const std::string &project, const std::string &version) { return take(0, project, version); }

bool HttpSeedRegistry::isHighband(const std::string &url)
{
  std::lock_guard<std::recursive_mutex> g(lock);
  auto t = tiers.find(0);
  if (t == tiers.end())
    return false;
  for (uint32_t i : t->second)
    if (has_prefix(url, urls[i]))
      return true;
  return false;
}

// Accepts the full URL that take returned, since it starts with the base. The earliest registered
// match wins, and its index is returned even if the seed was not in use; -1 means no base matches.
int HttpSeedRegistry::releaseLocked(const std::string &url)
{
  for (uint32_t i = 0; i < urls.size(); i++)
  {
    if (!has_prefix(url, urls[i]))
      continue;
    for (auto &u : usedByTier)
      if (u.second.erase(i))
        break;
    return int(i);
  }
  return -1;
}

int HttpSeedRegistry::release(const std::string &url)
{
  std::lock_guard<std::recursive_mutex> g(lock);
  return releaseLocked(url);
}

// Does nothing if the seed is already in that tier. A tier it leaves stays in the map, possibly
// empty, which pickLocked handles.
void HttpSeedRegistry::moveToTierLocked(int index, int tier)
{
  for (auto &t : tiers)
    if (t.second.count(uint32_t(index)))
    {
      if (t.first == tier)
        return;
      t.second.erase(uint32_t(index));
      break;
    }
  tiers[tier].insert(uint32_t(index));
}

void HttpSeedRegistry::moveToTier(int index, int tier)
{
  std::lock_guard<std::recursive_mutex> g(lock);
  moveToTierLocked(index, tier);
}

int HttpSeedRegistry::findTierLocked(uint32_t index)
{
  for (const auto &t : tiers)
    if (t.second.count(index))
      return t.first;
  // -1 is a real tier, so it cannot stand for "not found".
  return INT_MIN;
}

void HttpSeedRegistry::demote(const std::string &url)
{
  std::lock_guard<std::recursive_mutex> g(lock);
  // Released first, while the seed is still in its old tier, so it can be taken again after the
  // move.
  int i = releaseLocked(url);
  if (i < 0)
  {
    ke_log("Unknown HTTP seed %s", url.c_str());
    return;
  }
  int tier = findTierLocked(uint32_t(i));
  if (tier == INT_MIN)
    return;
  if (tier == 0)
  {
    ke_log("Error: try to reall highband seed %s", url.c_str());
    return;
  }
  // Adding the highest registered tier puts a casual seed behind all the registered ones: with
  // maxTier 3, a seed of tier 1 goes to 4, and to 7 if demoted again. Moves leave maxTier
  // unchanged, so the step stays the same.
  moveToTierLocked(i, tier + maxTier);
}

int HttpSeedRegistry::tierOf(int index)
{
  std::lock_guard<std::recursive_mutex> g(lock);
  return findTierLocked(uint32_t(index));
}

int HttpSeedRegistry::maxTierValue()
{
  std::lock_guard<std::recursive_mutex> g(lock);
  return maxTier;
}

std::vector<std::string> HttpSeedRegistry::registered()
{
  std::lock_guard<std::recursive_mutex> g(lock);
  // Returns a copy, which the caller can read without the lock.
  return urls;
}
