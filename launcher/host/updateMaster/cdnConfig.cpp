// The CDN configuration request and its script round trip.
#include "launcher/host/updateMaster/cdnConfig.h"

#include <stdint.h>
#include <stdlib.h>

#include <memory>

#include "launcher/host/natives/launcherState.h"
#include "launcher/host/natives/nativeArgs.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/process/launcherVersionState.h"
#include "launcher/host/script/scriptCbQueue.h"
#include "prog/engine/log/log.h"
#include "updater/core/keText.h"
#include "updater/core/keUrl.h"
#include "updater/downloader/bt/kedLoader.h"

namespace
{
// Requests a project's CDN configuration, lets a script edit it as a text table and installs the
// result into the downloader. startCdnRequest launches a SeedsCb; acceptAnswer leaves the parsed
// JSON in a member, which onAnswer then reads into a CdnConfig. When the callback is a closure,
// onAnswer queues the table for it and blocks until the script has finished or the application
// stops, then reads the edited texts back. Only then is the downloader touched, so a stop seen
// during the wait installs nothing.
constexpr const char *STATUS_OK = "OK";
constexpr const char *TRACKER_PREFIX = "tracker_";
constexpr const char *LOCAL_TRACKER_PREFIX = "local_tracker_";
constexpr const char *SEED_PREFIX = "http_seed_";

// The downloader takes its numbers as 32-bit values: one beyond that range (the answer's
// numbers are doubles, the script's texts any length) is the nearest end of it, not a
// wrapped value.
int32_t int32Clamped(int64_t value)
{
  return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : int32_t(value);
}

// Tiers below 1 read as 1.
int32_t seedTier(int64_t tier)
{
  return tier < 2 ? 1 : int32Clamped(tier);
}

// The downloader takes addresses as C strings: one holding a NUL byte (a "\u0000" in the
// answer, or a script's text) would reach it cut short - empty, or the same as another
// tracker - so such an address is dropped like an empty one.
bool usableAddress(const std::string &text)
{
  if (text.empty())
    return false;
  if (text.find('\0') == std::string::npos)
    return true;
  logdbg("CDN config: address with a NUL byte dropped");
  return false;
}

// The usable text forms of an array's elements.
void addTexts(const KeParserVal &array, std::set<std::string> &into)
{
  // The set sorts the texts and drops duplicates, so trackers are installed in text order, not in
  // the order of the answer.
  for (const KeParserVal &element : array.elements())
  {
    std::string text = element.toString();
    if (usableAddress(text))
      into.insert(std::move(text));
  }
}

void addNumbered(std::map<std::string, std::string> &table, const char *prefix, const KeParserVal &array)
{
  unsigned index = 0;
  for (const KeParserVal &element : array.elements())
    table[prefix + std::to_string(index++)] = element.toString();
}

// Reads a script's text as a number in 0..INT32_MAX. A missing key, a text without leading digits
// and a negative number give 0; strtoll stops at the end of its own range, so an overlong text
// still clamps: "-5" gives 0, "4294967297" gives 2147483647.
int64_t positiveOrZero(const std::map<std::string, std::string> &table, const char *key)
{
  auto it = table.find(key);
  const long long value = it == table.end() ? 0 : strtoll(it->second.c_str(), nullptr, 10);
  return value > 0 ? int32Clamped(value) : 0;
}

// The member pointer selects which tracker list is filled. The pointer array lives only for this
// call and borrows its strings from the set. An empty set makes no call.
void addTrackers(const std::set<std::string> &trackers, void (IKestrun2Downloader::*add)(const char *const *, unsigned),
                 IKestrun2Downloader &downloader)
{
  if (trackers.empty())
    return;
  std::vector<const char *> urls;
  for (const std::string &t : trackers)
    urls.push_back(t.c_str());
  (downloader.*add)(urls.data(), unsigned(urls.size()));
}
} // namespace

CdnConfig readCdnConfig(const KeParserVal &answer)
{
  CdnConfig config;
  addTexts(answer.get("trackers"), config.globalTrackers);
  addTexts(answer.get("local_trackers"), config.localTrackers);
  addTexts(answer.get("seed_trackers"), config.seederTrackers);
  for (const KeParserVal &seed : answer.get("seeds").elements())
  {
    std::string url = seed.get("url").toString();
    // Seeds go into a vector, so unlike the trackers they keep the answer's order and any
    // duplicates.
    if (usableAddress(url))
      config.seeds.push_back({std::move(url), seedTier(seed.get("tier").asInt64()), seed.get("https").asInt64() != 0});
  }
  addTexts(answer.get("high_seeds"), config.highbandSeeds);
  addTexts(answer.get("force_seeds"), config.forcedSeeds);
  config.speedMin = int32Clamped(answer.get("speed_min").asInt64());
  config.speedGood = int32Clamped(answer.get("speed_good").asInt64());
  config.hbCheck = int32Clamped(answer.get("hb_check").asInt64());
  config.silentConnections = int32Clamped(answer.get("silent").get("conn").asInt64());
  return config;
}

// Trackers are shown as the answer gave them, but seeds come from the already filtered config.
// Seeder trackers, high-bandwidth seeds, forced seeds and the silent limit are not in the table,
// so the script cannot change them.
std::map<std::string, std::string> cdnScriptTable(const KeParserVal &answer, const CdnConfig &config)
{
  std::map<std::string, std::string> table;
  table["country"] = answer.get("country").toString();
  table["min_speed"] = std::to_string(int32_t(config.speedMin));
  table["good_speed"] = std::to_string(int32_t(config.speedGood));
  table["hb_check"] = std::to_string(int32_t(config.hbCheck));
  addNumbered(table, TRACKER_PREFIX, answer.get("trackers"));
  addNumbered(table, LOCAL_TRACKER_PREFIX, answer.get("local_trackers"));
  // One counter serves both forms of a seed, which keeps the keys unique. Seeds a (tier 1), b
  // (tier 1, https) and c (tier 3) give http_seed_0_1, http_seed_1_1, http_seed_2_1 for b's https
  // form, and http_seed_3_3.
  unsigned counter = 0;
  for (const CdnConfig::Seed &seed : config.seeds)
  {
    // Appended, not `"_" + std::to_string(...)`: gcc 12 at -O3 misreads that temporary's
    // insert as an overlapping copy (-Wrestrict) in the release build.
    std::string tier = "_";
    tier += std::to_string(seed.tier);
    table[SEED_PREFIX + std::to_string(counter++) + tier] = seed.url;
    if (seed.https)
    {
      std::string secure = seed.url;
      ke_url_set_scheme(secure, "https://");
      table[SEED_PREFIX + std::to_string(counter++) + tier] = secure;
    }
  }
  return table;
}

// Rebuilds only what the table carries; the other members keep the values readCdnConfig gave them.
void applyCdnScriptTable(const std::map<std::string, std::string> &table, CdnConfig &config)
{
  config.speedMin = positiveOrZero(table, "min_speed");
  config.speedGood = positiveOrZero(table, "good_speed");
  config.hbCheck = positiveOrZero(table, "hb_check");
  // Cleared first, so that an entry whose text the script emptied is really gone instead of
  // surviving from the answer.
  config.globalTrackers.clear();
  config.localTrackers.clear();
  config.seeds.clear();
  for (const auto &[key, value] : table)
  {
    // The prefixes are matched at the start of the key, so "local_tracker_0" does not count as a
    // global tracker.
    const bool global = ke_starts_with(key.c_str(), TRACKER_PREFIX);
    const bool local = ke_starts_with(key.c_str(), LOCAL_TRACKER_PREFIX);
    const bool seed = ke_starts_with(key.c_str(), SEED_PREFIX);
    if (!(global || local || seed) || !usableAddress(value))
      continue;
    if (global)
      config.globalTrackers.insert(value);
    else if (local)
      config.localTrackers.insert(value);
    else
    {
      // "http_seed_<counter>_<tier>"; no tier piece reads as tier 1.
      const std::string rest = key.substr(strlen(SEED_PREFIX));
      // "http_seed_3_3" leaves "3_3", whose tier is 3; a script's own "http_seed_9" leaves "9",
      // with no separator, and gets tier 1.
      const size_t split = rest.find('_');
      const long long tier = split == std::string::npos ? 1 : strtoll(rest.c_str() + split + 1, nullptr, 10);
      // The https flag is not needed here: cdnScriptTable already gave the https form an entry of
      // its own.
      config.seeds.push_back({value, seedTier(tier), false});
    }
  }
}

// Seeds are added by their url alone, so the https flag adds nothing when no script round trip
// expanded it. The speeds and limits are set even when they are zero.
void installCdnConfig(IKestrun2Downloader &downloader, const CdnConfig &config)
{
  addTrackers(config.globalTrackers, &IKestrun2Downloader::addGlobalTrackers, downloader);
  addTrackers(config.localTrackers, &IKestrun2Downloader::addLocalTrackers, downloader);
  addTrackers(config.seederTrackers, &IKestrun2Downloader::addSeederTrackers, downloader);
  for (const CdnConfig::Seed &seed : config.seeds)
    downloader.addHttpSeed(seed.url.c_str(), seed.tier);
  for (const std::string &seed : config.highbandSeeds)
    downloader.addHighbandSeed(seed.c_str());
  for (const std::string &seed : config.forcedSeeds)
    downloader.addForcedHttpSeed(seed.c_str());
  downloader.setSeedSpeeds(int(config.speedMin), int(config.speedGood));
  downloader.setHighbandCheckPeriod(unsigned(config.hbCheck));
  downloader.setSilentLimits(0, int(config.silentConnections));
  logdbg("HTTP seeds balancer speeds: %u min; %u desired", unsigned(config.speedMin), unsigned(config.speedGood));
}

// The closure test uses the constructor's parameter, not the member of the same name, which is
// initialized later.
SeedsCb::SeedsCb(const std::string &url, const KeHttpFields &fields, const Sdbind::Object &callback, std::string first,
                 std::string project, const Sdbind::Object &failure)
    : KepmasterFailbackCb(url, fields, launcherProcess().kepmasterFallbacks, &launcherProcess().appStopping),
      callbackIsClosure(nativeargs::isClosure(callback)), callback(callback), failure(failure), first(std::move(first)),
      project(std::move(project))
{
}

void reportCdnFailure(ScriptObjHolder &failure, const std::string &reason)
{
  // The empty test must come first, because the second one dereferences the held object.
  if (failure.empty() || !nativeargs::isClosure(*failure.get()))
    return;
  queueOwnerCallback<ScriptCbOwnerString>(failure, reason);
}

void SeedsCb::onFailed()
{
  // The base class also reports a stopped transfer through onFailed, so at shutdown the script
  // hears nothing.
  if (launcherProcess().appStopping.isSet())
    return;
  logdbg("CDN config: %s", CDN_NO_ANSWER);
  reportCdnFailure(failure, CDN_NO_ANSWER);
}

bool parseCdnAnswer(const std::vector<uint8_t> &body, KeJson &answer)
{
  // The same object is filled again for each fallback host, so what a rejected answer left is
  // dropped first.
  answer.root.reset();
  if (!answer.parseString(std::string_view(reinterpret_cast<const char *>(body.data()), body.size())))
  {
    logdbg("Couldn't parse CDN config");
    return false;
  }
  // Valid JSON can still be the wrong answer, as {"state": "OK"} is; returning false lets the base
  // class try the next host.
  if (!answer.root.has("status"))
  {
    logdbg("Wrong CDN config");
    return false;
  }
  return true;
}

bool SeedsCb::acceptAnswer(const std::vector<uint8_t> &body)
{
  return parseCdnAnswer(body, answer);
}

// Runs after acceptAnswer returned true and uses the member it filled, hence the unnamed body. A
// status other than "OK" ends the request here, without trying another host.
void SeedsCb::onAnswer(const std::vector<uint8_t> &)
{
  if (launcherProcess().appStopping.isSet())
    return;
  const KeParserVal &root = answer.root;
  const std::string status = root.get("status").toString();
  if (status != STATUS_OK)
  {
    const std::string error = root.get("error").toString();
    logdbg("CDN config error: %s (%s)", status.c_str(), error.c_str());
    reportCdnFailure(failure, "The CDN configuration was refused: " + status + (error.empty() ? "" : " (" + error + ")"));
    return;
  }
  logdbg("Our IP %s, country code %s", root.get("ip").toString().c_str(), root.get("country").toString().c_str());
  CdnConfig config = readCdnConfig(root);
  if (callbackIsClosure)
  {
    // The exchange is shared with the callback object: whichever side lets go last frees
    // it, so a wait that ends at shutdown never leaves the callback writing into freed
    // memory.
    auto exchange = std::make_shared<CdnTableExchange>(cdnScriptTable(root, config));
    if (launcherProcess().appStopping.isSet())
      return;
    queueScriptCallback(new TableScriptCbOwnerCdnTable(callback, exchange));
    // Waiting on the stop event too keeps this thread from hanging when the queued callback is
    // never run.
    KeEvent *events[] = {&launcherProcess().appStopping, &exchange->done};
    KeEvent::waitAny(events, 2, 0xFFFFFFFFu);
    // Stop wins even if the script has finished as well. The lock covers both the test of done and
    // the cancel, so the two act on one state of the exchange.
    if (launcherProcess().appStopping.isSet())
    {
      std::lock_guard<std::recursive_mutex> hold(exchange->mutex);
      if (!exchange->done.isSet())
        exchange->cancel();
      logdbg("CDN config terminated due to application stop");
      return;
    }
    std::lock_guard<std::recursive_mutex> hold(exchange->mutex);
    applyCdnScriptTable(exchange->config, config);
  }
  // Loaded once, so the pointer tested is the pointer used.
  if (IKestrun2Downloader *downloader = launcherVersionState().downloader.load())
    installCdnConfig(*downloader, config);
  else
    logdbg("No downloader for the CDN config of %s", project.c_str());
}

// Nobody keeps the new object: it deletes itself when the launch fails or its last attempt ends.
// The result is true even then; a failure is told through the failure callback.
bool startCdnRequest(const std::string &url, const KeHttpFields &fields, const Sdbind::Object &callback, const std::string &first,
                     const std::string &project, const Sdbind::Object &failure)
{
  (new SeedsCb(url, fields, callback, first, project, failure))->start();
  return true;
}
