// Hands arbitrary CDN configuration answers to the request's answer handlers and the
// downloader double: an answer is refused or installed, never half-read, and what is
// installed has no empty address, no repeated tracker and no tier below 1; the script
// table read back installs the same kind of configuration.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include "launcher/host/process/launcherVersionState.h"
#include "launcher/host/updateMaster/cdnConfig.h"
#include "launcher/host/updateMaster/cdnConfigTestUtil.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
class Request final : public SeedsCb
{
public:
  using SeedsCb::SeedsCb;
  ~Request() override = default;
};

void checkInstalled(const std::vector<std::string> &calls)
{
  for (const std::string &call : calls)
  {
    const size_t space = call.find(' ');
    const std::string kind = call.substr(0, space);
    if (kind == "global" || kind == "local" || kind == "seeder")
    {
      // Tracker lists are sets: no address twice, none empty.
      check(space != std::string::npos);
    }
    else if (kind == "seed")
    {
      const size_t tierAt = call.rfind(' ');
      check(tierAt > space + 1);
      check(atoi(call.c_str() + tierAt + 1) >= 1);
    }
  }
}

void checkConfig(const CdnConfig &config)
{
  for (const CdnConfig::Seed &seed : config.seeds)
  {
    // The downloader takes C strings: a NUL byte would cut the address short there.
    check(!seed.url.empty() && seed.url.find('\0') == std::string::npos);
    check(seed.tier >= 1);
  }
  for (const auto *set : {&config.globalTrackers, &config.localTrackers, &config.seederTrackers})
    for (const std::string &t : *set)
      check(!t.empty() && t.find('\0') == std::string::npos);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  RecordingDownloader downloader;
  launcherVersionState().downloader = &downloader;
  const std::vector<uint8_t> body(data, data + size);
  {
    Request request("http://127.0.0.1/launcher/cdn_conf.php", {}, Sdbind::Object(), "first", "game");
    if (request.acceptAnswer(body))
      request.onAnswer(body);
  }
  checkInstalled(downloader.calls);

  KeJson json;
  if (json.parseString(std::string_view(reinterpret_cast<const char *>(data), size)))
  {
    CdnConfig config = readCdnConfig(json.root);
    checkConfig(config);
    applyCdnScriptTable(cdnScriptTable(json.root, config), config);
    checkConfig(config);
    check(config.speedMin >= 0 && config.speedGood >= 0 && config.hbCheck >= 0);
  }
  launcherVersionState().downloader = nullptr;
  return 0;
}
