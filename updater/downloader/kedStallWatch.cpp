#include "updater/downloader/kedStallWatch.h"

#include "updater/core/keUrl.h"

namespace
{
// A gap between two ticks this much longer than the tick is a machine that slept: the
// download did not stand still, it was not running.
const uint32_t kSleepGapMs = 10000;
// A seed has had its chance once it failed again after libtorrent's own retry.
const uint32_t kFailuresToGiveUp = 2;
const char *const kNoAnswer = "nothing";

bool has_prefix(const std::string &url, const std::string &base)
{
  return url.size() >= base.size() && url.compare(0, base.size(), base) == 0;
}

std::string seed_line(const char *verb, const std::string &url, const std::string &answer, const std::string &file)
{
  return "Web seed " + ke_url_host(url) + " " + verb + " " + (answer.empty() ? kNoAnswer : answer) + " for " + file;
}

// Joins lines with '\n' (an operator+ chain here trips a false -Wrestrict in GCC 12).
void add_line(std::string &text, const std::string &line)
{
  if (!text.empty())
    text += '\n';
  text += line;
}
} // namespace

// Progress gives every seed a fresh chance; their last answers stay for the log.
std::string KedStallWatch::seedKey(const std::string &url)
{
  std::string key = url;
  while (!key.empty() && key.back() == '/')
    key.pop_back();
  return key;
}

void KedStallWatch::restart(int64_t wantedDone)
{
  stillTicks = 0;
  lastDone = wantedDone;
  for (auto &s : seeds)
  {
    s.second.failures = 0;
    s.second.lastFailureTick = 0;
    s.second.attachedTicks = 0;
    s.second.banned = false;
  }
}

KedStallWatch::Verdict KedStallWatch::tick(const Tick &t, const std::vector<std::string> &registered)
{
  const bool slept = started && t.nowMs - lastMs > kSleepGapMs;
  started = true;
  lastMs = t.nowMs;
  if (!t.counts || slept || t.wantedDone != lastDone)
  {
    restart(t.wantedDone);
    return MOVING;
  }
  ++stillTicks;
  std::set<std::string> attached;
  for (const std::string &url : t.seeds)
    attached.insert(seedKey(url));
  for (const std::string &key : attached)
    seeds[key].attachedTicks++;
  // A seed attached in this stall and gone now was banned by libtorrent or released by
  // the balancer: either way it had its chance.
  for (auto &s : seeds)
    if (s.second.attachedTicks > 0 && !attached.count(s.first))
      s.second.banned = true;
  if (stillTicks < stallTicks)
    return MOVING;
  if (t.peers == 0 && everyRegisteredSeedTried(registered))
    return FAILED;
  return stillTicks == stallTicks ? STALLED : MOVING;
}

void KedStallWatch::onFailedAnswer(const std::string &seedUrl, const std::string &answer, const std::string &file)
{
  Seed &s = seeds[seedKey(seedUrl)];
  s.answer = answer;
  s.file = file;
  // Answers within one retry period are one try: libtorrent's connection and our own
  // fetchers may meet the same fault at once.
  if (s.failures == 0 || stillTicks - s.lastFailureTick >= retryTicks)
  {
    s.failures++;
    s.lastFailureTick = stillTicks;
  }
}

void KedStallWatch::onSeedBanned(const std::string &seedUrl)
{
  Seed &s = seeds[seedKey(seedUrl)];
  s.banned = true;
  if (s.answer.empty())
    s.answer = BAD_DATA;
}

bool KedStallWatch::exhausted(const Seed &s) const
{
  return s.banned || s.failures >= kFailuresToGiveUp || s.attachedTicks >= stallTicks + retryTicks;
}

bool KedStallWatch::everyRegisteredSeedTried(const std::vector<std::string> &registered) const
{
  // Without a registered seed (the CDN configuration failed) nothing will come to the
  // torrent but the seeds it had: once those are through, no source is left to wait for.
  if (registered.empty())
  {
    for (const auto &s : seeds)
      if ((s.second.attachedTicks > 0 || s.second.failures > 0) && !exhausted(s.second))
        return false;
    return true;
  }
  for (const std::string &base : registered)
  {
    bool tried = false;
    for (const auto &s : seeds)
      if (has_prefix(s.first, base) && exhausted(s.second))
        tried = true;
    if (!tried)
      return false;
  }
  return true;
}

std::vector<std::string> KedStallWatch::answerLines(const std::string &stuckFile) const
{
  std::vector<std::string> out;
  for (const auto &s : seeds)
    out.push_back(seed_line("last answered", s.first, s.second.answer, s.second.file.empty() ? stuckFile : s.second.file));
  return out;
}

std::string KedStallWatch::errorText(const std::string &stuckFile) const
{
  std::string text;
  for (const auto &s : seeds)
  {
    if (s.second.answer.empty())
      continue;
    add_line(text, seed_line("answered", s.first, s.second.answer, s.second.file.empty() ? stuckFile : s.second.file));
  }
  if (text.empty())
    for (const auto &s : seeds)
      add_line(text, seed_line("answered", s.first, "", stuckFile));
  if (text.empty())
    text = "No web seed registered and no BitTorrent peer connected: nothing came for " + stuckFile + " in " +
           std::to_string(stillTicks) + " seconds";
  return text;
}
