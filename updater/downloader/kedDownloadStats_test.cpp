/*
 * Drives the download statistics tracker tick by tick with a scripted torrent and checks the
 * statsd lines that a receiver collects. The receiver is started before anything is counted, then
 * the torrent's state and rates are set and the ticks are run. Several tests stop one tick short
 * of a threshold, expect silence, and then check the tick that crosses it. Taking the receiver's
 * lines also empties it, so a later check sees only what arrived since the previous one. The
 * metric host names and the bounded speed history underneath are tested on their own.
 */
#include "updater/downloader/kedDownloadStats.h"
#include "updater/downloader/kedPluginTestUtil.h"
#include <gtest/gtest.h>

using namespace kedplugintest;

namespace
{
void run_ticks(KedDownloadStatsTracker &stats, ScriptedTorrent &torrent, int ticks)
{
  for (int i = 0; i < ticks; i++)
    stats.tick(torrent);
}
} // namespace

TEST(KedMetricNames, HostsBecomeOneSafeNamePart)
{
  // Scheme, port and path are dropped, but a user part stays in the name. Characters such as '.',
  // '-', '@', ',', '=' and '|' each become '_', because several of them have a meaning in a statsd
  // line. A bare name without a scheme passes through.
  struct Case
  {
    const char *url, *expected;
  } cases[] = {
    {"http://cdn-1.example.com/game/", "cdn_1_example_com"},
    {"https://a.b.c:8443/x", "a_b_c"},
    {"http://user@cdn.example.com/", "user_cdn_example_com"},
    {"http://x,y=z|w.example/", "x_y_z_w_example"},
    {"cdn_2", "cdn_2"},
    {"", ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ked_metric_host(c.url), c.expected) << c.url;
}

// The three speed gauges always go; "stuck" only at or below 1023 B/s.
TEST(KedDownloadStats, MinuteMetricsAndTheStuckThreshold)
{
  StatsdReceiver receiver;
  ASSERT_TRUE(receiver.start(false));
  // Rates are in bytes per second and the gauges in whole kilobytes, truncated. 1000 + 23 = 1023
  // gives 0 and the error line, while 1000 + 24 = 1024 gives 1 and no error. The total is divided
  // after adding: 204800 + 3072 = 207872, which is 203.
  struct Case
  {
    int32_t p2p, http;
    std::vector<std::string> lines;
  } cases[] = {
    {1000, 23, {"ked.test.error:1|c", "ked.test.download_kbs:+0|g", "ked.test.download_p2p_kbs:+0|g",
                "ked.test.download_http_kbs:+0|g", "ked.test.http_seed_example:+0|g"}},
    {1000, 24, {"ked.test.download_kbs:+1|g", "ked.test.download_p2p_kbs:+0|g", "ked.test.download_http_kbs:+0|g",
                "ked.test.http_seed_example:+0|g"}},
    {204800, 3 * 1024, {"ked.test.download_kbs:+203|g", "ked.test.download_p2p_kbs:+200|g",
                        "ked.test.download_http_kbs:+3|g", "ked.test.http_seed_example:+3|g"}},
  };
  for (const Case &c : cases)
  {
    std::atomic<bool> on{true};
    // Tracker and torrent are new for each case, so the minute starts from zero ticks and no host
    // average carries over.
    KedDownloadStatsTracker stats({}, &on);
    ScriptedTorrent torrent;
    torrent.setRates(c.p2p, {{"http://seed.example/game/1.0/", c.http}});
    run_ticks(stats, torrent, 59);
    EXPECT_TRUE(receiver.lines().empty());
    stats.tick(torrent);
    EXPECT_EQ(receiver.lines(), c.lines) << c.p2p << "+" << c.http;
  }
}

TEST(KedDownloadStats, SwitchOffStopsMinuteMetricsButNotCounts)
{
  StatsdReceiver receiver;
  ASSERT_TRUE(receiver.start(false));
  std::atomic<bool> off{false};
  KedDownloadStatsTracker stats({"udp://seeders.example:6969"}, &off);
  ScriptedTorrent torrent;
  torrent.setRates(5000);
  // Two full minutes of downloading, so a tracker that ignored the switch would have sent its
  // gauges twice by now.
  run_ticks(stats, torrent, 120);
  EXPECT_TRUE(receiver.lines().empty());
  torrent.current = KedTorrentView::COMPLETE;
  // The seeder count does not depend on the switch: the 300th complete tick still sends it.
  run_ticks(stats, torrent, 300);
  EXPECT_EQ(receiver.lines(), std::vector<std::string>{"ked.test.seeder:1|c"});
}

// One tick in another state restarts the minute: the next metrics come 60 downloading
// ticks after the pause.
TEST(KedDownloadStats, PauseRestartsTheMinute)
{
  StatsdReceiver receiver;
  ASSERT_TRUE(receiver.start(false));
  std::atomic<bool> on{true};
  KedDownloadStatsTracker stats({}, &on);
  ScriptedTorrent torrent;
  torrent.setRates(4096);
  // If the pause did not restart the minute, these 30 ticks would count and the metrics would come
  // 30 ticks after it.
  run_ticks(stats, torrent, 30);
  torrent.current = KedTorrentView::OTHER;
  stats.tick(torrent);
  torrent.current = KedTorrentView::DOWNLOADING;
  run_ticks(stats, torrent, 59);
  EXPECT_TRUE(receiver.lines().empty());
  stats.tick(torrent);
  // Just the three speed gauges: there is no HTTP seed to report, and 4096 B/s is above the stuck
  // limit.
  EXPECT_EQ(receiver.lines().size(), 3u);
}

// A host whose seed is gone keeps getting zero samples; its average falls, and once
// all 60 are zero it is dropped before that tick's metrics.
TEST(KedDownloadStats, SilentHostIsForgottenAfterSixtyZeroSamples)
{
  StatsdReceiver receiver;
  ASSERT_TRUE(receiver.start(false));
  std::atomic<bool> on{true};
  KedDownloadStatsTracker stats({}, &on);
  ScriptedTorrent torrent;
  torrent.setRates(2048, {{"http://a.example/g/", 61440}, {"http://b.example/g/", 10240}});
  // Fills the 60-sample history with one constant rate, so the averages are exact: 61440 / 1024 =
  // 60 and 10240 / 1024 = 10.
  run_ticks(stats, torrent, 60);
  std::vector<std::string> first = receiver.lines();
  EXPECT_NE(std::find(first.begin(), first.end(), "ked.test.http_a_example:+60|g"), first.end());
  EXPECT_NE(std::find(first.begin(), first.end(), "ked.test.http_b_example:+10|g"), first.end());

  torrent.setRates(2048, {{"http://b.example/g/", 10240}});
  run_ticks(stats, torrent, 30);
  // Half of the 60 samples are now zero: 30 * 61440 / 60 = 30720.
  EXPECT_EQ(stats.hostHistory.at("a.example").average(0).http, 30720u);
  // After 59 zero samples one old sample is left, which is enough to keep the host. The next tick
  // pushes it out.
  run_ticks(stats, torrent, 29);
  EXPECT_EQ(stats.hostHistory.count("a.example"), 1u);
  stats.tick(torrent);
  EXPECT_EQ(stats.hostHistory.count("a.example"), 0u);
  std::vector<std::string> second = receiver.lines();
  // This tick also ends the second minute. A host dropped only after the metrics were sent would
  // show up here with a zero gauge.
  EXPECT_EQ(std::find(second.begin(), second.end(), "ked.test.http_a_example:+0|g"), second.end());
  EXPECT_NE(std::find(second.begin(), second.end(), "ked.test.http_b_example:+10|g"), second.end());
}

// "seeder" first at the 300th complete tick, then every 60; the seeder trackers are
// added once per torrent even if it completes again.
TEST(KedDownloadStats, SeedingCountsAndTrackersOnce)
{
  struct Case
  {
    std::set<std::string> trackers;
  } cases[] = {{{"udp://s1.example:6969", "udp://s2.example:6969"}}, {{}}};
  for (const Case &c : cases)
  {
    StatsdReceiver receiver;
    ASSERT_TRUE(receiver.start(false));
    // The minute metrics are off, so the seeder lines are the only ones expected.
    std::atomic<bool> on{false};
    KedDownloadStatsTracker stats(c.trackers, &on);
    ScriptedTorrent torrent;
    torrent.current = KedTorrentView::COMPLETE;
    run_ticks(stats, torrent, 299);
    EXPECT_TRUE(torrent.trackers.empty());
    EXPECT_TRUE(receiver.lines().empty());
    stats.tick(torrent);
    // The trackers come in the sorted order of the set. The second case has none and must still
    // send the seeder count.
    EXPECT_EQ(torrent.trackers, std::vector<std::string>(c.trackers.begin(), c.trackers.end()));
    EXPECT_EQ(receiver.lines(), std::vector<std::string>{"ked.test.seeder:1|c"});
    run_ticks(stats, torrent, 60);
    EXPECT_EQ(receiver.lines(), std::vector<std::string>{"ked.test.seeder:1|c"});

    torrent.current = KedTorrentView::DOWNLOADING;
    run_ticks(stats, torrent, 5);
    torrent.current = KedTorrentView::COMPLETE;
    // Leaving the complete state restarts the wait of 300 ticks. Had the old count gone on, these
    // ticks would send a line every 60 and not just one.
    run_ticks(stats, torrent, 300);
    EXPECT_EQ(torrent.trackers.size(), c.trackers.size());
    EXPECT_EQ(receiver.lines(), std::vector<std::string>{"ked.test.seeder:1|c"});
    statsd::shutdown();
  }
}

TEST(SpeedHistory, BoundedAveragesAndMaxima)
{
  // Holds three samples, pushed as (p2p, http). After the fourth push it has (20, 5), (30, 5) and
  // (40, 1). The argument of the average and maximum calls limits them to that many newest
  // samples; 0, or more than are held, means all.
  SpeedHistory h(3);
  EXPECT_EQ(h.average(0).p2p, 0u);
  EXPECT_EQ(h.maxHttpSample(0).http, 0u);
  h.push(10, 0);
  h.push(20, 5);
  h.push(30, 5);
  h.push(40, 1); // drops (10, 0)
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(h.average(0).p2p, 30u);
  // The newest two: (30 + 40) / 2.
  EXPECT_EQ(h.average(2).p2p, 35u);
  EXPECT_EQ(h.average(9).http, 3u); // 11 / 3, truncated
  const SpeedSample m = h.maxHttpSample(0);
  EXPECT_EQ(m.p2p, 30u); // the newest of the equal http values
  EXPECT_EQ(h.maxHttpSample(1).p2p, 40u);
  EXPECT_EQ(h.maxP2pSample(0).p2p, 40u);
  SpeedHistory small(2);
  // Assigning to a smaller history keeps the newest samples, here 30 and 40.
  small.assign(h);
  EXPECT_EQ(small.size(), 2u);
  EXPECT_EQ(small.average(0).p2p, 35u);
}

// The client keeps the tagged format for the rest of the process: this test comes last.
TEST(KedDownloadStats, TaggedFormatCarriesTheErrorTag)
{
  StatsdReceiver receiver;
  ASSERT_TRUE(receiver.start(true));
  KedDownloadStats::count("error", "error", "stuck");
  KedDownloadStats::countError(8);
  KeLogCapture log;
  // Code 8 still has a name, "network". Code 9 is past the end, so it is logged and counted as
  // metric_lost without an error tag.
  KedDownloadStats::countError(9);
  const std::string tags = ",env=dev,circuit=main,application=launcher,project=skyrend,platform=macosx";
  EXPECT_EQ(receiver.lines(), (std::vector<std::string>{"error" + tags + ",error=stuck:1|c",
                                                        "error" + tags + ",error=network:1|c",
                                                        "metric_lost" + tags + ":1|c"}));
  EXPECT_TRUE(log.contains("Error code 9 is out of metrics name range"));
  EXPECT_TRUE(log.contains("Stat metric_lost=1"));
}
