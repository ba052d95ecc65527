/*
 * Checks how the registry normalises, ranks, hands out, takes back and demotes HTTP seeds, using
 * its public calls and the captured log. A seed handed out by a next call is withheld until
 * release() or demote() gives it back, and the tests name it by the full URL that call returned.
 * tierOf() takes the registration index, counted from 0, and INT_MIN marks an index with no seed.
 * The last test mixes these calls on three threads.
 */
#include "updater/downloader/httpSeedRegistry.h"

#include <climits>
#include <thread>

#include <gtest/gtest.h>

#include "updater/core/keLogCapture.h"

TEST(HttpSeedRegistry, ReRegistrationChangesTheTierOnly)
{
  HttpSeedRegistry r;
  r.add("cdn.example/a", 3);
  r.add("http://cdn.example/a", 1);
  EXPECT_EQ(r.tierOf(0), 1);
  EXPECT_EQ(r.tierOf(1), INT_MIN);
  EXPECT_EQ(r.maxTierValue(), 3);
  // A casual tier of -5 is raised to 1, whereas the empty URL below takes no index at all.
  r.addCasual("c2", -5);
  EXPECT_EQ(r.tierOf(1), 1);
  r.add("", 1);
  EXPECT_EQ(r.tierOf(2), INT_MIN);
}

TEST(HttpSeedRegistry, TakesEachSeedOnceUntilReleased)
{
  HttpSeedRegistry r;
  r.addCasual("cdn.example/base/", 1);
  std::string url = r.nextCasualSeed("game", "1.2");
  EXPECT_EQ(url, "http://cdn.example/base/game/1.2");
  EXPECT_EQ(r.nextCasualSeed("game", "1.2"), "");
  EXPECT_EQ(r.release(url), 0);
  EXPECT_EQ(r.release("http://other/x"), -1);
  EXPECT_EQ(r.nextCasualSeed("game", "1.2"), url);
}

TEST(HttpSeedRegistry, ForcedFirstHighbandNever)
{
  HttpSeedRegistry r;
  r.addHighband("http://fast");
  r.addCasual("http://casual", 1);
  r.add("http://forced", -1);
  EXPECT_EQ(r.nextCasualSeed("p", "v"), "http://forced/p/v");
  EXPECT_EQ(r.nextCasualSeed("p", "v"), "http://casual/p/v");
  EXPECT_EQ(r.nextCasualSeed("p", "v"), "");
  EXPECT_TRUE(r.isHighband("http://fast/p/v"));
  EXPECT_FALSE(r.isHighband("http://casual/p/v"));
  EXPECT_EQ(r.nextHighbandSeed("p", "v"), "http://fast/p/v");
}

TEST(HttpSeedRegistry, PrefixAttributedToTheFirstRegistered)
{
  HttpSeedRegistry r;
  r.addCasual("http://cdn/a", 1);
  r.addCasual("http://cdn/ab", 1);
  EXPECT_EQ(r.release("http://cdn/ab/p/v"), 0);
}

TEST(HttpSeedRegistry, DemotionMovesBehindTheFormerRank)
{
  HttpSeedRegistry r;
  r.addCasual("http://one", 1);
  r.addCasual("http://two", 2);
  r.addCasual("http://three", 3);
  r.add("http://forced", -1);
  // Each demotion in this test adds 3, the highest tier registered: 1 becomes 4, then 7, and the
  // forced seed goes from -1 to 2.
  r.demote("http://one/p/v");
  EXPECT_EQ(r.tierOf(0), 4);
  r.demote("http://one/p/v");
  EXPECT_EQ(r.tierOf(0), 7);
  r.demote("http://forced");
  EXPECT_EQ(r.tierOf(3), 2);

  KeLogCapture log;
  r.demote("http://nobody");
  EXPECT_TRUE(log.contains("Unknown HTTP seed http://nobody"));
  r.addHighband("http://fast");
  std::string fast = r.nextHighbandSeed("p", "v");
  r.demote(fast);
  EXPECT_TRUE(log.contains("Error: try to reall highband seed " + fast));
  EXPECT_EQ(r.tierOf(4), 0);
  EXPECT_EQ(r.nextHighbandSeed("p", "v"), fast); // released all the same
}

TEST(HttpSeedRegistry, OnlyCasualSeedStillHandedOutAfterDemotion)
{
  HttpSeedRegistry r;
  r.addCasual("http://one", 1);
  std::string url = r.nextCasualSeed("p", "v");
  r.demote(url);
  EXPECT_EQ(r.tierOf(0), 2);
  EXPECT_EQ(r.nextCasualSeed("p", "v"), url);
}

TEST(HttpSeedRegistry, RegistrationTakesAndReleasesFromThreeThreads)
{
  HttpSeedRegistry r;
  std::thread registrar([&] {
    // Twenty URLs come round ten times with shifting tiers, so later rounds re-register seeds that
    // the workers may be holding.
    for (int i = 0; i < 200; i++)
      r.addCasual("http://seed" + std::to_string(i % 20), 1 + i % 3);
  });
  auto worker = [&] {
    for (int i = 0; i < 300; i++)
    {
      std::string url = r.nextCasualSeed("p", "v");
      if (!url.empty() && i % 2)
        r.release(url);
      else if (!url.empty())
        r.demote(url);
    }
  };
  std::thread a(worker), b(worker);
  registrar.join();
  a.join();
  b.join();
  // Which worker gets which seed varies between runs, so only a bound that holds for every
  // interleaving is asserted.
  EXPECT_GE(r.maxTierValue(), 1);
}
