// The launcher's statistics on a Python UDP receiver at 127.0.0.1:20011 (each test in a
// network namespace of its own): what is sent and logged while connected, nothing after
// the stop.
#include "launcher/host/process/launcherStats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/serverProcess.h"
#include "testing/testUtil.h"
#include "updater/core/keLogCapture.h"
#include "updater/session/keSessionSettings.h"

namespace
{
// Binds the port before creating the second file, so that file's existence tells the test that the
// receiver can take datagrams. Each datagram is written to the first file with a line end and
// flushed at once. With "-c", argv[1] is the first argument after the script.
constexpr const char *RECEIVER = "import socket, sys\n"
                                 "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                 "s.bind(('127.0.0.1', 20011))\n"
                                 "open(sys.argv[2], 'w').close()\n"
                                 "with open(sys.argv[1], 'a') as out:\n"
                                 "    while True:\n"
                                 "        data, _ = s.recvfrom(65536)\n"
                                 "        out.write(data.decode() + '\\n')\n"
                                 "        out.flush()\n";

// Polls every 5 ms for up to 30 s and returns false on timeout, so a dead receiver fails the test
// instead of hanging it.
bool waitFor(const std::function<bool()> &done)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done())
  {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Counts line ends, so a line still being written does not count.
size_t lineCount(const std::string &text)
{
  return size_t(std::count(text.begin(), text.end(), '\n'));
}

TEST(LauncherStats, SendsAndLogsWhileConnectedAndNothingAfterTheStop)
{
  testutil::TempDir dir;
  testutil::ServerProcess receiver;
  const std::string received = dir.file("received"), ready = dir.file("ready");
  ASSERT_TRUE(receiver.start({testutil::PYTHON, "-c", RECEIVER, received, ready}, dir.file("receiver.log")));
  ASSERT_TRUE(waitFor([&] { return access(ready.c_str(), F_OK) == 0; }));
  // The host comes from the session settings, so they must be loaded before startLauncherStats
  // reads them.
  testutil::write_file(dir.file("session.cfg"), "statsHost=127.0.0.1\n");
  ASSERT_TRUE(ke_session_load_settings(KePath(dir.file("session.cfg"))));

  KeLogCapture log;
  countLauncherStat("before", 1); // not connected yet: nothing
  startLauncherStats("sky");
  ASSERT_TRUE(launcherStatsConnected());
  countLauncherStat("start", 1);
  countLauncherStatTagged("error", "error", "timeout_shutdown", 1);
  timeLauncherStat("load", 1500.0f);
  // The receiver is another process: wait for the three metrics sent above before reading its
  // file.
  ASSERT_TRUE(waitFor([&] { return lineCount(testutil::read_file(received)) >= 3; }));
  const std::string lines = testutil::read_file(received);
  EXPECT_NE(lines.find("start"), std::string::npos) << lines;
  EXPECT_NE(lines.find("timeout_shutdown"), std::string::npos) << lines;
  EXPECT_NE(lines.find("load"), std::string::npos) << lines;
  // "|ms" is the statsd type mark of a timing, so the load metric went out as a time and not as a
  // counter.
  EXPECT_NE(lines.find("|ms"), std::string::npos) << lines;
  EXPECT_NE(lines.find("sky"), std::string::npos) << lines; // the project tag
  EXPECT_EQ(lines.find("before"), std::string::npos);

  stopLauncherStats();
  EXPECT_FALSE(launcherStatsConnected());
  countLauncherStat("after", 1);
  timeLauncherStat("after", 1.0f);
  stopLauncherStats(); // twice is harmless

  EXPECT_TRUE(log.contains("Stat start=1"));
  EXPECT_TRUE(log.contains("Stat error=1, error=timeout_shutdown"));
  // 1500 ms times 0.001 gives the 1.5 sec.
  EXPECT_TRUE(log.contains("Stat load=1500 (1.5 sec)"));
  // The calls after the stop are checked through the log, since a metric call logs when it sends.
  for (const std::string &line : log.all())
    EXPECT_EQ(line.find("Stat after"), std::string::npos) << line;
  // The settings belong to the whole process; the reset keeps this statsHost from reaching other
  // tests.
  ke_session_reset_settings();
}
} // namespace
