#include "updater/downloader/kedStallWatch.h"

#include <gtest/gtest.h>

namespace
{
const std::string kBase = "http://cdn.example/";
const std::string kSeed = "http://cdn.example/game/1.0/";

struct Clock
{
  KedStallWatch watch{5, 3};
  uint32_t now = 1000;
  int64_t done = 100;
  // One tick a second; returns the verdict.
  KedStallWatch::Verdict tick(bool counts = true, int peers = 0, std::set<std::string> seeds = {kSeed},
                              std::vector<std::string> registered = {kBase})
  {
    now += 1000;
    KedStallWatch::Tick t;
    t.nowMs = now;
    t.wantedDone = done;
    t.counts = counts;
    t.peers = peers;
    t.seeds = std::move(seeds);
    return watch.tick(t, registered);
  }
  // Ticks until a verdict other than MOVING or the count runs out; returns that tick's
  // number (1-based) and the verdict.
  std::pair<int, KedStallWatch::Verdict> runUntilVerdict(int most)
  {
    for (int i = 1; i <= most; ++i)
    {
      KedStallWatch::Verdict v = tick();
      if (v != KedStallWatch::MOVING)
        return {i, v};
    }
    return {0, KedStallWatch::MOVING};
  }
};

TEST(KedStallWatch, StallIsCountedOnlyWithoutProgressWhileNothingHoldsTheDownload)
{
  Clock c;
  c.tick(); // the first tick sets where the count starts
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(c.tick(), KedStallWatch::MOVING);
  EXPECT_EQ(c.tick(), KedStallWatch::STALLED);
  EXPECT_EQ(c.tick(), KedStallWatch::MOVING); // reported once per stall

  // Progress, a pause or a limit (counts = false) and a machine that slept restart it.
  struct Case
  {
    const char *what;
    std::function<void(Clock &)> interrupt;
  };
  const Case cases[] = {
      {"progress",
       [](Clock &k)
       {
         k.done += 1;
         k.tick();
       }},
      {"paused or limited", [](Clock &k) { k.tick(false); }},
      {"slept",
       [](Clock &k)
       {
         k.now += 3600 * 1000;
         k.tick();
       }},
  };
  for (const Case &k : cases)
  {
    SCOPED_TRACE(k.what);
    Clock d;
    d.tick();
    for (int i = 0; i < 4; ++i)
      d.tick();
    k.interrupt(d);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(d.tick(), KedStallWatch::MOVING);
    EXPECT_EQ(d.tick(), KedStallWatch::STALLED);
  }
}

TEST(KedStallWatch, FailsOnlyOnceEverySeedWasTriedAfterItsRetry)
{
  Clock c;
  c.tick();
  c.watch.onFailedAnswer(kSeed, "404 Not Found", "data/b.bin");
  // A second answer within the retry period is the same try (our fetcher and
  // libtorrent's connection met the fault at once)...
  c.tick();
  c.watch.onFailedAnswer(kSeed, "404 Not Found", "data/b.bin");
  // ...so the stall is logged, not an error.
  EXPECT_EQ(c.runUntilVerdict(10), std::make_pair(4, KedStallWatch::STALLED));
  EXPECT_EQ(c.tick(), KedStallWatch::MOVING);
  // An answer after the retry period is the seed's second try.
  c.watch.onFailedAnswer(kSeed, "HTTP 404", "data/b.bin");
  EXPECT_EQ(c.tick(), KedStallWatch::FAILED);
  EXPECT_EQ(c.watch.errorText("other.bin"), "Web seed cdn.example answered HTTP 404 for data/b.bin");
}

TEST(KedStallWatch, ConnectedPeerOrUntriedSeedKeepsTheDownloadWaiting)
{
  Clock c;
  c.tick();
  c.watch.onSeedBanned(kSeed);
  // A BitTorrent peer may still bring the data.
  for (int i = 0; i < 20; ++i)
    EXPECT_NE(c.tick(true, 1), KedStallWatch::FAILED);
  // A registered seed (the highband one) this torrent never had.
  Clock d;
  d.tick();
  d.watch.onSeedBanned(kSeed);
  for (int i = 0; i < 20; ++i)
    EXPECT_NE(d.tick(true, 0, {kSeed}, {kBase, "http://fast.example/"}), KedStallWatch::FAILED);
  // Once it was attached and had its time, the download fails.
  EXPECT_EQ(d.tick(true, 0, {kSeed, "http://fast.example/game/1.0"}, {kBase, "http://fast.example/"}), KedStallWatch::MOVING);
  KedStallWatch::Verdict v = KedStallWatch::MOVING;
  for (int i = 0; i < 10 && v != KedStallWatch::FAILED; ++i)
    v = d.tick(true, 0, {kSeed, "http://fast.example/game/1.0"}, {kBase, "http://fast.example/"});
  EXPECT_EQ(v, KedStallWatch::FAILED);
  EXPECT_EQ(d.watch.errorText("data/c.bin"), "Web seed cdn.example answered data that failed the hash check for data/c.bin");
}

TEST(KedStallWatch, SilentSeedIsTriedOnceItHadTheStallAndTheRetryTime)
{
  Clock c;
  c.tick();
  // Attached the whole time, never answering (a stalled connection): 5 + 3 ticks.
  EXPECT_EQ(c.runUntilVerdict(20), std::make_pair(5, KedStallWatch::STALLED));
  EXPECT_EQ(c.runUntilVerdict(20), std::make_pair(3, KedStallWatch::FAILED));
  EXPECT_EQ(c.watch.errorText("data/b.bin"), "Web seed cdn.example answered nothing for data/b.bin");
  // The trailing "/" libtorrent adds names the same seed.
  EXPECT_EQ(KedStallWatch::seedKey(kSeed), KedStallWatch::seedKey("http://cdn.example/game/1.0"));
}
} // namespace

// Nothing registered (the CDN configuration failed): the stall ends the download once
// the seeds the torrent had are through; a peer or a pause still keeps it waiting.
TEST(KedStallWatch, WithoutRegisteredSeedsFailsOnceTheTorrentsOwnSeedsAreThrough)
{
  struct Case
  {
    const char *what;
    std::set<std::string> attached;
    int peers;
    bool counts;
    int failsAtTick; // 0: never within the ticks run
  };
  const Case cases[] = {
      {"no seed, no peer", {}, 0, true, 5},
      {"a silent seed of its own", {kSeed}, 0, true, 8},
      {"a peer connected", {}, 1, true, 0},
      {"paused or limited", {}, 0, false, 0},
  };
  for (const Case &k : cases)
  {
    SCOPED_TRACE(k.what);
    Clock c;
    c.tick(k.counts, k.peers, k.attached, {});
    int failedAt = 0;
    for (int i = 1; i <= 20 && !failedAt; ++i)
      if (c.tick(k.counts, k.peers, k.attached, {}) == KedStallWatch::FAILED)
        failedAt = i;
    EXPECT_EQ(failedAt, k.failsAtTick);
    if (k.attached.empty() && failedAt)
      EXPECT_EQ(c.watch.errorText("data/b.bin"),
                "No web seed registered and no BitTorrent peer connected: nothing came for data/b.bin in 5 seconds");
  }
}
