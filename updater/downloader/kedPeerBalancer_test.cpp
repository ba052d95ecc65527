#include "updater/downloader/kedPeerBalancer.h"
#include "updater/downloader/kedPluginTestUtil.h"
#include <gtest/gtest.h>

using namespace kedplugintest;

namespace
{
constexpr int32_t KB = 1024;

struct Rig
{
  ScriptedTorrent torrent;
  HttpSeedRegistry registry;
  std::atomic<bool> statsd{false};
  KedDownloadStats stats{&statsd};
  std::unique_ptr<KedPeerBalancer> balancer;

  Rig(const KedBalancerSettings &settings, std::set<std::string> start = {})
  {
    balancer = std::make_unique<KedPeerBalancer>(torrent, "game", "1.0", registry, settings, &stats, std::move(start));
  }
  void run(int ticks)
  {
    for (int i = 0; i < ticks; i++)
      balancer->tick();
  }
};

KedBalancerSettings settings(uint64_t minimal, uint64_t desired, uint64_t limit = 300, uint64_t check = 60)
{
  KedBalancerSettings s;
  s.minimalSpeed = minimal;
  s.desiredSpeed = desired;
  s.belowMinimumLimit = limit;
  s.highbandCheckSecond = check;
  return s;
}

int count_prefix(const std::vector<std::string> &lines, const std::string &prefix)
{
  return int(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; }));
}
} // namespace

// Ticks in any state but downloading count nothing: the minute step comes after 60
// downloading ticks.
TEST(KedPeerBalancer, OnlyDownloadingTicksCount)
{
  KeLogCapture log;
  Rig rig(settings(0, 0));
  rig.torrent.setRates(10 * KB);
  for (KedTorrentView::State s : {KedTorrentView::OTHER, KedTorrentView::COMPLETE})
  {
    rig.torrent.current = s;
    rig.run(100);
  }
  EXPECT_EQ(rig.balancer->tickCount, 0u);
  EXPECT_EQ(rig.balancer->totals.size(), 0u);
  rig.torrent.current = KedTorrentView::DOWNLOADING;
  rig.run(59);
  EXPECT_EQ(count_prefix(take(log), "Avg speed"), 0);
  rig.run(1);
  EXPECT_EQ(take(log), std::vector<std::string>{"Avg speed: p2p: 10.0KB/s; http: 0B/s; total: 10.0KB/s. Desired speed: n/a"});
}

// The highband life: below the minimum from tick 60, highband at 360 with its seed in
// the same tick, then at 660 rotated while still slow or removed once fast again.
TEST(KedPeerBalancer, HighbandTurnsOnAfterTheTimeoutAndIsRotatedOrRemoved)
{
  for (bool recovers : {false, true})
  {
    KeLogCapture log;
    Rig rig(settings(100 * KB, 0));
    rig.registry.addHighband("http://hb1.example/");
    rig.registry.addHighband("http://hb2.example/");
    rig.torrent.setRates(50 * KB);
    rig.run(60);
    EXPECT_TRUE(rig.balancer->belowMinimum);
    rig.run(299);
    EXPECT_FALSE(rig.balancer->highbandOn);
    EXPECT_TRUE(rig.torrent.added.empty());
    rig.run(1); // tick 360
    EXPECT_TRUE(rig.balancer->highbandOn);
    EXPECT_TRUE(log.contains("Couldn't reach average 100.0KB/s and turned on highband HTTP seed"));
    ASSERT_EQ(rig.torrent.added.size(), 1u);
    const std::string first = rig.torrent.added[0];
    // The registry draws at random among the free seeds of a tier.
    EXPECT_TRUE(first == "http://hb1.example/game/1.0" || first == "http://hb2.example/game/1.0") << first;
    EXPECT_EQ(rig.balancer->currentHighbandSeed, first);

    if (recovers)
      rig.torrent.setRates(150 * KB); // the minute ending at 420 brings the average up
    rig.run(299);
    EXPECT_TRUE(rig.torrent.removed.empty());
    EXPECT_EQ(rig.torrent.added.size(), 1u);
    rig.run(1); // tick 660
    if (recovers)
    {
      EXPECT_FALSE(rig.balancer->highbandOn);
      EXPECT_EQ(rig.torrent.removed, std::vector<std::string>{first});
      EXPECT_TRUE(log.contains("Highband HTTP seed " + first + " removed"));
      EXPECT_EQ(rig.balancer->currentHighbandSeed, "");
    }
    else
    {
      EXPECT_TRUE(rig.balancer->highbandOn);
      const std::string now = rig.balancer->currentHighbandSeed;
      if (now != first)
      {
        EXPECT_EQ(rig.torrent.removed, std::vector<std::string>{first});
        EXPECT_EQ(rig.torrent.added.back(), now);
        EXPECT_TRUE(log.contains("Current highband HTTP seed changed from " + first + " to " + now));
      }
      else
        EXPECT_TRUE(rig.torrent.removed.empty());
    }
  }
}

// No minimum: never highband. No desired speed: casual seeds are left alone.
TEST(KedPeerBalancer, UnsetSpeedsDisableTheirRules)
{
  Rig rig(settings(0, 0, 60, 10), {"http://c1.example/game/1.0/"});
  rig.registry.addHighband("http://hb.example/");
  rig.registry.addCasual("http://c2.example/", 1);
  rig.torrent.setRates(0, {{"http://c1.example/game/1.0/", 10}});
  rig.run(1200);
  EXPECT_FALSE(rig.balancer->belowMinimum);
  EXPECT_FALSE(rig.balancer->highbandOn);
  EXPECT_TRUE(rig.torrent.added.empty());
  EXPECT_TRUE(rig.torrent.removed.empty());
}

// With a desired speed, "below minimum" is left only when a minute reaches the desired
// speed; averages between the two keep it.
TEST(KedPeerBalancer, BelowMinimumIsLeftOnlyAtTheDesiredSpeed)
{
  struct Case
  {
    int32_t secondMinute;
    bool stillBelow;
  } cases[] = {{150 * KB, true}, {199 * KB, true}, {200 * KB, false}, {300 * KB, false}};
  for (const Case &c : cases)
  {
    Rig rig(settings(100 * KB, 200 * KB));
    rig.torrent.setRates(50 * KB);
    rig.run(60);
    ASSERT_TRUE(rig.balancer->belowMinimum);
    rig.torrent.setRates(c.secondMinute);
    rig.run(60);
    EXPECT_EQ(rig.balancer->belowMinimum, c.stillBelow) << c.secondMinute;
    EXPECT_EQ(rig.balancer->belowMinimumTicks, c.stillBelow ? 60u : 0u);
  }
}

// The early check runs once at its tick when the period is below 60.
TEST(KedPeerBalancer, EarlyHighbandCheck)
{
  struct Case
  {
    uint64_t checkSecond;
    int32_t rate;
    bool highbandAtCheck;
  } cases[] = {{10, 80 * KB, true}, {10, 100 * KB, true}, {10, 120 * KB, false}, {60, 10 * KB, false}};
  for (const Case &c : cases)
  {
    KeLogCapture log;
    Rig rig(settings(100 * KB, 0, 300, c.checkSecond));
    rig.registry.addHighband("http://hb.example/");
    rig.torrent.setRates(c.rate / 2, {{"http://w.example/game/1.0/", c.rate / 2}});
    rig.run(9);
    EXPECT_FALSE(rig.balancer->highbandOn);
    rig.run(1);
    EXPECT_EQ(rig.balancer->highbandOn, c.highbandAtCheck) << c.checkSecond << " " << c.rate;
    EXPECT_EQ(rig.torrent.added.size(), c.highbandAtCheck ? 1u : 0u);
    const std::vector<std::string> lines = take(log);
    EXPECT_EQ(count_prefix(lines, "After 10 sec downloading max p2p"), c.checkSecond == 10 ? 1 : 0);
    EXPECT_EQ(count_prefix(lines, "Turned on highband HTTP seed usage"), c.highbandAtCheck ? 1 : 0);
  }
}

// Too slow: with eight seeds attached the slowest casual one is swapped for a fresh one;
// with seven only one is added.
TEST(KedPeerBalancer, SlowDownloadAddsOrSwapsCasualSeeds)
{
  for (int attached : {7, 8})
  {
    std::set<std::string> start;
    std::vector<std::pair<std::string, int32_t>> rates;
    for (int i = 0; i < attached; i++)
    {
      const std::string url = "http://s" + std::to_string(i) + ".example/game/1.0/";
      start.insert(url);
      rates.push_back({url, (i + 1) * KB});
    }
    Rig rig(settings(0, 1000 * KB), start);
    rig.registry.addCasual("http://fresh.example/", 1);
    for (const std::string &url : start)
      rig.registry.addCasual(url.substr(0, url.find("game/")), 1);
    rig.registry.addHighband("http://hb.example/");
    rig.torrent.setRates(0, rates);
    rig.run(60);
    if (attached == 8)
    {
      EXPECT_EQ(rig.torrent.removed, std::vector<std::string>{"http://s0.example/game/1.0/"});
      EXPECT_EQ(rig.balancer->seedHistories.count("http://s0.example/game/1.0/"), 0u);
    }
    else
      EXPECT_TRUE(rig.torrent.removed.empty());
    ASSERT_EQ(rig.torrent.added.size(), 1u);
    EXPECT_EQ(rig.torrent.added[0].rfind("http://", 0), 0u);
    EXPECT_EQ(rig.balancer->attachedSeeds().size(), attached == 8 ? 8u : 8u);
  }
}

// Fast enough: one casual seed (the slowest measured) goes per minute; highband seeds are
// never chosen. The removal sends its gauge with a safe host name.
TEST(KedPeerBalancer, FastDownloadDropsOneSlowCasualSeedPerMinute)
{
  StatsdReceiver receiver;
  ASSERT_TRUE(receiver.start(false));
  Rig rig(settings(0, 100 * KB), {"http://cdn-a.example.com/game/1.0/", "http://cdn-b.example.com/game/1.0/",
                                  "http://hb.example/game/1.0/"});
  rig.registry.addHighband("http://hb.example/");
  rig.registry.addCasual("http://cdn-a.example.com/", 1);
  rig.registry.addCasual("http://cdn-b.example.com/", 1);
  rig.torrent.setRates(500 * KB, {{"http://cdn-a.example.com/game/1.0/", 20 * KB},
                                  {"http://cdn-b.example.com/game/1.0/", 40 * KB},
                                  {"http://hb.example/game/1.0/", 1}});
  rig.run(60);
  EXPECT_EQ(rig.torrent.removed, std::vector<std::string>{"http://cdn-a.example.com/game/1.0/"});
  // Either line format, whichever the process's client uses by now.
  const std::vector<std::string> lines = receiver.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0] == "ked.test.slowest_cdn_a_example_com:+20|g" ||
              (lines[0].rfind("slowest_cdn_a_example_com,env=", 0) == 0 && lines[0].find(":+20|g") != std::string::npos))
    << lines[0];
  rig.torrent.setRates(500 * KB, {{"http://hb.example/game/1.0/", 1}});
  rig.run(60);
  EXPECT_EQ(rig.torrent.removed.back(), "http://cdn-b.example.com/game/1.0/");
  rig.run(120);
  EXPECT_EQ(rig.torrent.removed.size(), 2u);
  EXPECT_TRUE(rig.torrent.added.empty());
}

// A rotation that draws the same highband seed changes nothing and logs nothing.
TEST(KedPeerBalancer, RotationToTheSameSeedIsQuiet)
{
  KeLogCapture log;
  Rig rig(settings(100 * KB, 0, 60));
  rig.registry.addHighband("http://only.example/");
  rig.torrent.setRates(KB);
  rig.run(120); // highband on at tick 120
  ASSERT_TRUE(rig.balancer->highbandOn);
  EXPECT_EQ(rig.torrent.added.size(), 1u);
  log.clear();
  rig.run(300); // the rotation at highband tick 300 draws the same seed
  EXPECT_EQ(rig.torrent.added.size(), 1u);
  EXPECT_TRUE(rig.torrent.removed.empty());
  EXPECT_EQ(count_prefix(take(log), "Current highband HTTP seed changed"), 0);
}
