// Tells a download that is only slow from one that will never finish. Once a second,
// while the project downloads and nothing holds it back on purpose (a pause, a download
// limit, silent mode), it counts the ticks in which the wanted bytes done did not rise.
// At the stall limit the download logs what each web seed last answered and gives the
// seeds it never tried their turn; it fails only when no BitTorrent peer is connected
// and every registered web seed was tried or banned after its retries (with none
// registered, once the seeds the torrent had in the stall were).
#pragma once
#include <map>
#include <set>
#include <stdint.h>
#include <string>
#include <vector>

class KedStallWatch
{
public:
  // One seed's URL in one spelling: libtorrent puts a "/" after the base URL of a
  // multi-file torrent's seed, the registry hands it out without.
  static std::string seedKey(const std::string &url);
  // The answer of a seed whose data failed the hash check.
  static constexpr const char *BAD_DATA = "data that failed the hash check";

  // stallTicks: ticks without progress before the download counts as stalled;
  // retryTicks: how long a seed that failed waits before libtorrent asks it again.
  KedStallWatch(uint32_t stallTicks, uint32_t retryTicks) : stallTicks(stallTicks), retryTicks(retryTicks) {}

  struct Tick
  {
    uint32_t nowMs = 0;          // a monotonic clock
    int64_t wantedDone = 0;      // bytes of the selected files done
    bool counts = false;         // downloading, not paused, not limited, not silent
    int peers = 0;               // connected BitTorrent peers
    std::set<std::string> seeds; // the web seeds (torrent URLs) attached now
  };
  enum Verdict
  {
    MOVING,  // progress, or nothing to judge
    STALLED, // the stall limit was reached in this tick: log, try the other seeds
    FAILED,  // stalled, no peer, and every registered seed had its chances
  };
  // `registered`: the base URLs of every registered seed, highband ones included.
  Verdict tick(const Tick &t, const std::vector<std::string> &registered);

  // A web seed answered without data: an HTTP status, a transfer error, bytes that did
  // not match. `file` is the file it was asked for, "" when not known.
  void onFailedAnswer(const std::string &seedUrl, const std::string &answer, const std::string &file);
  // libtorrent dropped the seed (it sent data that failed the hash check).
  void onSeedBanned(const std::string &seedUrl);

  // "Web seed <host> last answered <answer> for <file>" per seed that was attached,
  // for the log; `stuckFile` names the file when the answer did not.
  std::vector<std::string> answerLines(const std::string &stuckFile) const;
  // The error a player reads: "Web seed <host> answered <answer> for <file>", one line
  // per seed that answered.
  std::string errorText(const std::string &stuckFile) const;
  uint32_t stalledTicks() const { return stillTicks; }

private:
  struct Seed
  {
    std::string answer; // the last failed answer; "" when none came
    std::string file;
    uint32_t failures = 0; // tries that failed in this stall
    uint32_t lastFailureTick = 0;
    uint32_t attachedTicks = 0; // ticks attached in this stall
    bool banned = false;
  };
  bool exhausted(const Seed &s) const;
  bool everyRegisteredSeedTried(const std::vector<std::string> &registered) const;
  void restart(int64_t wantedDone);

  uint32_t stallTicks, retryTicks;
  uint32_t stillTicks = 0;
  uint32_t lastMs = 0;
  bool started = false;
  int64_t lastDone = -1;
  std::map<std::string, Seed> seeds; // by torrent URL
};
