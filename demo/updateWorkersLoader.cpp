// The downloader half of the update-master workers' demo step: a loader of its own that
// the CDN configuration is installed into, and what it then holds. Apart from the step's
// file because the downloader's and the account session's string interfaces cannot meet
// in one translation unit.
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "updater/downloader/bt/kedLoader.h"

IKestrun2Downloader *demo_cdn_loader(const std::string &home);
int demo_cdn_loader_min_speed(IKestrun2Downloader *downloader);
void demo_cdn_loader_print(IKestrun2Downloader *downloader);
void demo_cdn_loader_release(IKestrun2Downloader *downloader);

namespace
{
// The seeds the loader holds in one tier, as it would hand them out, in name order.
std::vector<std::string> seedsOfTier(KedLoader &loader, int tier)
{
  std::vector<std::string> urls;
  for (std::string url; !(url = loader.seeds().take(tier, "", "")).empty();)
    urls.push_back(url);
  std::sort(urls.begin(), urls.end());
  return urls;
}

std::string tierName(int tier)
{
  if (tier < 0)
    return "forced";
  if (tier == 0)
    return "high bandwidth";
  return "tier " + std::to_string(tier);
}
} // namespace

IKestrun2Downloader *demo_cdn_loader(const std::string &home)
{
  return new KedLoader(KePath(home));
}

int demo_cdn_loader_min_speed(IKestrun2Downloader *downloader)
{
  return static_cast<KedLoader *>(downloader)->minimalSeedSpeed.load();
}

void demo_cdn_loader_print(IKestrun2Downloader *downloader)
{
  KedLoader &loader = *static_cast<KedLoader *>(downloader);
  const char *kinds[] = {"global", "local", "seeder"};
  for (int kind = 0; kind < 3; kind++)
    for (const std::string &t : loader.trackers(kind))
      printf("    loader %s tracker %s\n", kinds[kind], t.c_str());
  for (int tier = -1; tier <= loader.seeds().maxTierValue(); tier++)
    for (const std::string &url : seedsOfTier(loader, tier))
      printf("    loader seed %s (%s)\n", url.c_str(), tierName(tier).c_str());
  printf("    loader seed speeds: minimal %d, desired %d\n", loader.minimalSeedSpeed.load(), loader.desiredSeedSpeed.load());
}

void demo_cdn_loader_release(IKestrun2Downloader *downloader)
{
  downloader->release();
}
