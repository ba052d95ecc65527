// The CDN configuration of a game project from the update master service: trackers, web
// seeds with their tiers, high-bandwidth and forced seeds and the web-seed balancer's
// speeds. The script sees the answer once as a table of texts and may change it; the
// result is installed into the launcher's downloader.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "launcher/host/script/scriptCallbacks.h"
#include "launcher/host/updateMaster/kepmasterFailbackCb.h"
#include "updater/core/keJson.h"

class IKestrun2Downloader;

// The configuration as the downloader takes it.
struct CdnConfig
{
  struct Seed
  {
    std::string url;
    int32_t tier = 1;
    bool https = false;
  };
  std::set<std::string> globalTrackers, localTrackers, seederTrackers;
  std::vector<Seed> seeds;
  std::set<std::string> highbandSeeds, forcedSeeds;
  int64_t speedMin = 0, speedGood = 0, hbCheck = 0, silentConnections = 0;
};

// Parses the update master's answer into `answer`; usable only as a JSON object with a
// "status" member. Says in the log why it is not.
bool parseCdnAnswer(const std::vector<uint8_t> &body, KeJson &answer);
// Reads the answer's members into a configuration.
CdnConfig readCdnConfig(const KeParserVal &answer);
// The text table the script is shown ("country", speeds, numbered trackers and seeds).
std::map<std::string, std::string> cdnScriptTable(const KeParserVal &answer, const CdnConfig &config);
// Takes the trackers, seeds and speeds back from the table the script left.
void applyCdnScriptTable(const std::map<std::string, std::string> &table, CdnConfig &config);
// Adds the configuration to the downloader, in the order it expects.
void installCdnConfig(IKestrun2Downloader &downloader, const CdnConfig &config);

class SeedsCb : public KepmasterFailbackCb
{
public:
  // `failure`, when a function, hears once, with a text saying why, that no configuration
  // came (no host gave a usable answer, or the answer's status was not "OK").
  SeedsCb(const std::string &url, const KeHttpFields &fields, const Sdbind::Object &callback, std::string first,
          std::string project, const Sdbind::Object &failure = Sdbind::Object());
  void onFailed() override;
  bool acceptAnswer(const std::vector<uint8_t> &body) override;
  void onAnswer(const std::vector<uint8_t> &body) override;

protected:
  ~SeedsCb() override = default;

private:
  bool callbackIsClosure;
  ScriptObjHolder callback;
  ScriptObjHolder failure;
  std::string first, project;
  KeJson answer;
};

// The seam of the setupCDN native.
bool startCdnRequest(const std::string &url, const KeHttpFields &fields, const Sdbind::Object &callback, const std::string &first,
                     const std::string &project, const Sdbind::Object &failure);
// What a failure callback hears when no host gave a usable answer.
inline constexpr const char *CDN_NO_ANSWER = "No usable CDN configuration from the update master";
// Queues the failure callback (when a function) with the reason, once.
void reportCdnFailure(ScriptObjHolder &failure, const std::string &reason);
