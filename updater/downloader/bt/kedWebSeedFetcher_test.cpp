// The download limit's budget the web-seed fetchers share with libtorrent's peers.
#include "updater/downloader/bt/kedWebSeedFetcher.h"
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// Seconds `threads` fetchers take to draw `bytes` in reads of 16 KiB.
double seconds_to_take(KedRateBudget &budget, int64_t bytes, int threads)
{
  std::atomic<bool> stopping{false};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t)
    running.emplace_back(
        [&]
        {
          for (int64_t taken = 0; taken < bytes / threads; taken += 16384)
            budget.take(16384, stopping);
        });
  for (std::thread &t : running)
    t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// With the peers at some rate, the fetchers get only what is left of the limit: each
// row's bytes are a second of that share, so they cannot come much faster than that
// (the first read of each fetcher may come at once). Slower is
// always right: a loaded machine only adds time.
TEST(KedRateBudget, FetchersGetWhatThePeersLeaveOfTheLimit)
{
  struct Row
  {
    int64_t limit, peers, share; // bytes a second
    int threads;
  };
  const Row rows[] = {
      {1000000, 0, 1000000, 1},
      {1000000, 750000, 250000, 1},
      {1000000, 750000, 250000, 4},
      // the peers take it all: a trickle of a twentieth stays the fetchers'
      {1000000, 2000000, 50000, 2},
  };
  for (const Row &r : rows)
  {
    SCOPED_TRACE(std::to_string(r.peers) + " of " + std::to_string(r.limit) + ", " + std::to_string(r.threads));
    KedRateBudget budget([&] { return r.limit; }, [&] { return r.peers; });
    EXPECT_TRUE(budget.limited());
    const double ahead = double(16384 * r.threads) / double(r.share);
    EXPECT_GE(seconds_to_take(budget, r.share, r.threads), 1.0 - ahead);
  }
}

TEST(KedRateBudget, NoLimitTakesWithoutWaiting)
{
  int peerReads = 0;
  KedRateBudget budget([] { return int64_t(0); },
                       [&]
                       {
                         ++peerReads;
                         return int64_t(0);
                       });
  EXPECT_FALSE(budget.limited());
  std::atomic<bool> stopping{false};
  for (int i = 0; i < 1000; ++i)
    budget.take(1 << 20, stopping);
  EXPECT_EQ(peerReads, 0);
}

// A fetcher that stops is not held by the budget it ran ahead of.
TEST(KedRateBudget, StoppingEndsTheWait)
{
  KedRateBudget budget([] { return int64_t(1000); }, [] { return int64_t(0); });
  std::atomic<bool> stopping{false};
  budget.take(1000000, stopping); // a thousand seconds ahead
  std::thread stopper(
      [&]
      {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stopping = true;
      });
  budget.take(1, stopping);
  stopper.join();
  EXPECT_TRUE(stopping.load());
}
} // namespace
