// The client's state is process-wide and the tagged format outlives a shutdown,
// so the prefix-format tests come first in this file (each test also passes on
// its own in a fresh process).
#include "prog/engine/report/statsd.h"

#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "prog/engine/osApiWrappers/osSleep.h"
#include "prog/engine/osApiWrappers/socketAddr.h"
#include "testing/testUtil.h"

namespace
{
// Upper bound for waiting on another thread or process, so that a lost event fails the test
// instead of hanging it.
constexpr int WAIT_LIMIT_MS = 10000;

// Stores each message fully formatted, because the va_list is valid only during the call.
// hasError() and hasInfo() compare whole messages, so an expected text has to match to the last
// character.
struct RecordingLogger final : statsd::ILogger
{
  std::vector<std::string> errors, infos;
  static std::string format(const char *fmt, va_list args)
  {
    char buf[2048];
    vsnprintf(buf, sizeof(buf), fmt, args);
    return buf;
  }
  void logError(const char *fmt, va_list args) override { errors.push_back(format(fmt, args)); }
  void logInfo(const char *fmt, va_list args) override { infos.push_back(format(fmt, args)); }
  bool hasError(const std::string &text) const { return std::find(errors.begin(), errors.end(), text) != errors.end(); }
  bool hasInfo(const std::string &text) const { return std::find(infos.begin(), infos.end(), text) != infos.end(); }
};

// A UDP receiver on 127.0.0.1 with a short wait for each datagram.
struct Receiver
{
  int fd = -1;
  int port = 0;
  Receiver()
  {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The zeroed port makes the kernel choose a free one, which getsockname() reads back below, so
    // tests do not compete for a fixed port.
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in)), 0);
    socklen_t len = sizeof(in);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&in), &len), 0);
    port = ntohs(in.sin_port);
    // 100 ms for each recv(). A drain() lasts at least that long after the last datagram, and an
    // empty result means that nothing came within that time.
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Receiver() { close(fd); }
  // The datagrams that arrive until none comes within the wait.
  std::vector<std::string> drain()
  {
    std::vector<std::string> lines;
    char buf[2048];
    for (;;)
    {
      const ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n < 0)
        return lines;
      // Built from the received length, so a stray terminator or newline in a datagram would show
      // up in the comparison.
      lines.emplace_back(buf, size_t(n));
    }
  }
};

// The closing null is required: set_prefix() reads until it finds one.
const char *LAUNCHER_PREFIX[] = {"production", "launcher", "mac", nullptr};

// The null env keeps store_tags() from running. This gives the prefix format only while no earlier
// start in the process has switched to the tagged one.
bool start_prefix_format(RecordingLogger &log, int port, const char **parts = LAUNCHER_PREFIX)
{
  return statsd::init_impl(&log, parts, "127.0.0.1", port, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool start_tagged_format(RecordingLogger &log, int port)
{
  return statsd::init_impl(&log, LAUNCHER_PREFIX, "127.0.0.1", port, "production", "production", "launcher", "mac", "PROJECT",
                           "host_client");
}

// One batch of calls covering every kind and the sign handling of gauges.
void send_every_kind()
{
  const statsd::Tag tag{"error", "stuck"};
  statsd::counter("start", 1);
  statsd::counter("fail", -3, tag);
  statsd::gauge("users", 42);
  // Makes two lines, ":0|g" and ":-5|g", so the 13 calls of this batch give 14 datagrams.
  statsd::gauge("temp", -5);
  statsd::gauge_inc("queue", 7, tag);
  statsd::gauge_inc("queue", -7);
  statsd::gauge_dec("queue", 5);
  statsd::gauge_dec("queue", -5);
  // The magnitude, 9223372036854775808, is one more than int64_t can hold, so this covers the
  // unsigned computation in integer_text().
  statsd::gauge_dec("queue", INT64_MIN);
  statsd::timing("load", 250);
  statsd::timing("load", statsd::Tag{}, 12.5f);
  statsd::histogram("size", 1024, tag);
  statsd::histogram("size", statsd::Tag{}, 0.25f);
}

// The datagrams of send_every_kind() in call order, which the comparisons check as well; the two
// have to change together. The error=stuck tag is absent because this format drops tags.
const std::vector<std::string> PREFIX_LINES = {
    "production.launcher.mac.start:1|c",   "production.launcher.mac.fail:-3|c",
    "production.launcher.mac.users:42|g",  "production.launcher.mac.temp:0|g",
    "production.launcher.mac.temp:-5|g",   "production.launcher.mac.queue:+7|g",
    "production.launcher.mac.queue:+7|g",  "production.launcher.mac.queue:-5|g",
    "production.launcher.mac.queue:-5|g",  "production.launcher.mac.queue:-9223372036854775808|g",
    "production.launcher.mac.load:250|ms", "production.launcher.mac.load:12.5|ms",
    "production.launcher.mac.size:1024|h", "production.launcher.mac.size:0.25|h",
};

// A macro, so that it joins with the neighbouring string literals at compile time. The order is
// that of the composed line, with project before platform, and not that of the init_impl()
// parameters.
#define STD_TAGS ",env=production,circuit=production,application=launcher,project=PROJECT,platform=mac,host=host_client"
// The same batch in the tagged format: no prefix, the call's own tag after the standard ones, and
// real values with six decimals.
const std::vector<std::string> TAGGED_LINES = {
    "start" STD_TAGS ":1|c",
    "fail" STD_TAGS ",error=stuck:-3|c",
    "users" STD_TAGS ":42|g",
    "temp" STD_TAGS ":0|g",
    "temp" STD_TAGS ":-5|g",
    "queue" STD_TAGS ",error=stuck:+7|g",
    "queue" STD_TAGS ":+7|g",
    "queue" STD_TAGS ":-5|g",
    "queue" STD_TAGS ":-5|g",
    "queue" STD_TAGS ":-9223372036854775808|g",
    "load" STD_TAGS ":250|ms",
    "load" STD_TAGS ":12.500000|ms",
    "size" STD_TAGS ",error=stuck:1024|h",
    "size" STD_TAGS ":0.250000|h",
};

// Python as a second receiver: it binds 127.0.0.1 port 0, tells its port through
// a file, and prints each datagram it gets in hexadecimal.
class PythonReceiver
{
public:
  explicit PythonReceiver(size_t count) : expected(count)
  {
    // The script's result is there only after it ends, so it runs on a thread of its own while the
    // test sends. It writes the port to a temporary file and renames it, so waitPort() cannot read
    // half a number. Its 10 second timeout ends it when fewer datagrams arrive than expected.
    worker = std::thread(
        [this]
        {
          result = testutil::run_python("import os, socket, sys\n"
                                        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                        "s.bind(('127.0.0.1', 0))\n"
                                        "s.settimeout(10)\n"
                                        "with open(sys.argv[1] + '.tmp', 'w') as f: f.write(str(s.getsockname()[1]))\n"
                                        "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
                                        "for _ in range(int(sys.argv[2])): print(s.recv(4096).hex())\n",
                                        {dir.file("port"), std::to_string(expected)});
        });
  }
  ~PythonReceiver()
  {
    // Still joinable when a test ends before lines(), as after a failed ASSERT. Destroying a
    // joinable std::thread would terminate the process.
    if (worker.joinable())
      worker.join();
  }
  // Polls every 5 ms, at most 2000 times, and answers 0 when no port has appeared; callers have to
  // check for that.
  int waitPort()
  {
    for (int waited = 0; waited < WAIT_LIMIT_MS; waited += 5)
    {
      const std::string text = testutil::read_file(dir.file("port"));
      if (!text.empty())
        return std::stoi(text);
      sleep_ms(5);
    }
    return 0;
  }
  // Can be called once: a second join() on the same thread throws. It blocks until the script
  // ends, which is also what makes `result` complete and readable from this thread.
  std::vector<std::string> lines()
  {
    worker.join();
    std::vector<std::string> out;
    std::istringstream in(result.out);
    std::string hex;
    while (in >> hex)
    {
      std::string bytes;
      // Two hexadecimal digits make one byte: "3a31" becomes ":1".
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
      out.push_back(bytes);
    }
    return out;
  }

private:
  size_t expected;
  testutil::TempDir dir;
  testutil::ProcessResult result;
  // The thread uses the members above through `this`. It is started in the constructor body, when
  // they all exist, and joined in the destructor body, before they are destroyed.
  std::thread worker;
};

TEST(StatsdPrefixFormat, NothingIsSentOrLoggedBeforeAStart)
{
  // This call and the gauge stop at the unset prefix in statsd_send(). The TagList call takes the
  // other path and gets as far as log_error(), which has to cope with the null logger.
  statsd::counter("start", 1);
  statsd::gauge("g", 1, statsd::Tag{"a", "b"});
  const statsd::Tag tags[] = {{"a", "b"}};
  statsd::counter("start", 1, statsd::TagList{tags, 1}); // no logger yet: nothing to see, no crash
}

TEST(StatsdPrefixFormat, EveryKindIsByteExact)
{
  Receiver rx;
  RecordingLogger log;
  ASSERT_TRUE(start_prefix_format(log, rx.port));
  EXPECT_TRUE(log.hasInfo("set_prefix: setting statsd prefix: 'production.launcher.mac.'"));
  EXPECT_TRUE(log.hasInfo("connect: statsd server: 127.0.0.1:" + std::to_string(rx.port)));
  send_every_kind();
  EXPECT_EQ(rx.drain(), PREFIX_LINES);

  // The TagList forms exist only for the tagged format.
  const statsd::Tag tags[] = {{"a", "b"}};
  statsd::counter("start", 1, statsd::TagList{tags, 1});
  EXPECT_TRUE(rx.drain().empty());
  EXPECT_TRUE(log.hasError("[STATSD] Tags array support only with new metric format, metric=start"));

  statsd::send_formatted(statsd::counter, 3, "files.%s.%d", "zip", 2);
  EXPECT_EQ(rx.drain(), std::vector<std::string>{"production.launcher.mac.files.zip.2:3|c"});

  // A second start while started changes nothing.
  EXPECT_TRUE(start_prefix_format(log, rx.port + 1));
  // Arriving at rx shows that the port + 1 given to the second start was ignored although it
  // answered true.
  statsd::counter("again", 1);
  EXPECT_EQ(rx.drain(), std::vector<std::string>{"production.launcher.mac.again:1|c"});

  statsd::shutdown();
  // Dropped silently, since the shutdown freed the prefix. The TagList call below does not look at
  // the prefix and reaches the socket check, which logs the error expected here.
  statsd::counter("after", 1);
  statsd::counter("after", 1, statsd::TagList{tags, 1});
  EXPECT_TRUE(rx.drain().empty());
  EXPECT_TRUE(log.hasError("send_internal: uninitialized socket, init_statsd isn't called yet?"));
}

TEST(StatsdPrefixFormat, PythonReceivesTheSameLines)
{
  // The count tells the script when to stop, so it has to equal the number of lines that
  // send_every_kind() produces.
  PythonReceiver py(PREFIX_LINES.size());
  const int port = py.waitPort();
  ASSERT_NE(port, 0);
  RecordingLogger log;
  ASSERT_TRUE(start_prefix_format(log, port));
  send_every_kind();
  EXPECT_EQ(py.lines(), PREFIX_LINES);
  statsd::shutdown();
}

TEST(StatsdPrefixFormat, TooLongPrefixDisablesSending)
{
  Receiver rx;
  RecordingLogger log;
  const std::string part(200, 'p');
  const char *parts[] = {part.c_str(), part.c_str(), nullptr};
  ASSERT_TRUE(start_prefix_format(log, rx.port, parts));
  // The text set_prefix() had when it gave up: 200 characters, a dot and 54 more make the 255 that
  // fit its buffer.
  const std::string cut = (part + "." + part + ".").substr(0, 255);
  EXPECT_TRUE(log.hasError("set_prefix: too long prefix '" + cut + "'"));
  statsd::counter("start", 1);
  EXPECT_TRUE(rx.drain().empty());
  statsd::shutdown();
  // The block set by the long prefix outlasts the shutdown, so it is lifted here for later tests
  // in the same process.
  statsd::enable(true);
}

TEST(StatsdPrefixFormat, UnresolvableServerLeavesTheClientStopped)
{
  Receiver rx;
  RecordingLogger log;
  // The .invalid top-level domain is reserved and does not resolve, so the start fails in
  // connect() after the socket and prefix were set up.
  EXPECT_FALSE(statsd::init_impl(&log, LAUNCHER_PREFIX, "statsd-test.invalid", rx.port, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr));
  EXPECT_TRUE(log.hasError("connect: bad statsd address: statsd-test.invalid:" + std::to_string(rx.port)));
  statsd::counter("start", 1);
  EXPECT_TRUE(rx.drain().empty());
  // Zero shows that the failed start gave back its use of the socket layer; the second start below
  // shows that nothing else stayed behind.
  EXPECT_EQ(os_sockets_use_count(), 0);

  ASSERT_TRUE(start_prefix_format(log, rx.port));
  statsd::counter("start", 1);
  EXPECT_EQ(rx.drain(), std::vector<std::string>{"production.launcher.mac.start:1|c"});
  statsd::shutdown();
  EXPECT_EQ(os_sockets_use_count(), 0);
}

TEST(StatsdTaggedFormat, EveryKindIsByteExact)
{
  Receiver rx;
  RecordingLogger log;
  ASSERT_TRUE(start_tagged_format(log, rx.port));
  send_every_kind();
  EXPECT_EQ(rx.drain(), TAGGED_LINES);

  // Tags with a missing name or value are left out; arrays and lists add in order.
  const statsd::Tag tags[] = {{"a", "1"}, {"b", ""}, {nullptr, "x"}, {"c", nullptr}, {"d", "4"}, {"e", "5"}, {"f", "6"}};
  // Of the seven tags only a, d, e and f have both a name and a value, which gives
  // ",a=1,d=4,e=5,f=6".
  statsd::counter("start", 1, tags, std::size(tags));
  statsd::gauge("g", 2, tags, 1);
  // A count of 2 includes b, whose empty value leaves it out, so the line carries only a=1.
  statsd::gauge_dec("g", 3, statsd::TagList{tags, 2});
  statsd::timing("t", statsd::TagList{tags, 1}, 1.5f);
  statsd::histogram("h", tags, 1, 2.0f);
  statsd::counter("empty", 1, statsd::Tag{"error", ""});
  const std::vector<std::string> want = {
      "start" STD_TAGS ",a=1,d=4,e=5,f=6:1|c", "g" STD_TAGS ",a=1:2|g",        "g" STD_TAGS ",a=1:-3|g",
      "t" STD_TAGS ",a=1:1.500000|ms",         "h" STD_TAGS ",a=1:2.000000|h", "empty" STD_TAGS ":1|c",
  };
  EXPECT_EQ(rx.drain(), want);
  statsd::shutdown();
}

TEST(StatsdTaggedFormat, PythonReceivesTheSameLines)
{
  PythonReceiver py(TAGGED_LINES.size());
  const int port = py.waitPort();
  ASSERT_NE(port, 0);
  RecordingLogger log;
  ASSERT_TRUE(start_tagged_format(log, port));
  send_every_kind();
  EXPECT_EQ(py.lines(), TAGGED_LINES);
  statsd::shutdown();
}

TEST(StatsdTaggedFormat, TooLongLineIsSkippedWithItsText)
{
  Receiver rx;
  RecordingLogger log;
  ASSERT_TRUE(start_tagged_format(log, rx.port));
  const std::string big(900, 'v');
  const statsd::Tag tags[] = {{"small", "ok"}, {"big", big.c_str()}};
  // Name, standard tags and small=ok take 115 characters; ",big=" and its value add 905, which
  // passes the limit of 995. The logged text therefore ends after small=ok.
  statsd::counter("start", 1, tags, 2);
  EXPECT_TRUE(rx.drain().empty());
  EXPECT_TRUE(log.hasError("send_internal: Metric too long for batch, skipping: start" STD_TAGS ",small=ok"));

  const std::string huge_name(1000, 'n');
  // Fails at the very first append(), before any tag. The null name below is stopped earlier, in
  // send_value().
  statsd::counter(huge_name.c_str(), 1);
  EXPECT_TRUE(rx.drain().empty());
  statsd::counter(nullptr, 1);
  EXPECT_TRUE(rx.drain().empty());
  statsd::shutdown();
}

TEST(StatsdTaggedFormat, FormatSurvivesARestartWithoutTags)
{
  Receiver rx;
  RecordingLogger log;
  ASSERT_TRUE(start_tagged_format(log, rx.port));
  statsd::shutdown();
  // Passes a null env, yet the line below has the standard tags and no prefix: the tag values and
  // the format come from the start before the shutdown.
  ASSERT_TRUE(start_prefix_format(log, rx.port));
  statsd::counter("start", 1);
  EXPECT_EQ(rx.drain(), std::vector<std::string>{"start" STD_TAGS ":1|c"});
  statsd::shutdown();
}

// Runs the main loop until `done` or the wait limit.
template <typename Done> void pump_main_loop(Done done)
{
  // Tests `done` before each 1 ms sleep, so it returns at once when the condition already holds.
  // It does not report a timeout; callers check the condition again afterwards.
  for (int waited = 0; !done() && waited < WAIT_LIMIT_MS; waited++)
  {
    perform_delayed_actions_main();
    sleep_ms(1);
  }
}

TEST(StatsdAsync, QueuesSixtyFourLinesUntilTheServerIsResolved)
{
  mark_main_thread();
  Receiver rx;
  RecordingLogger log;
  ASSERT_TRUE(statsd::init_async(&log, LAUNCHER_PREFIX, "localhost", rx.port, "production", "production", "launcher", "mac",
                                 "PROJECT", "host_client"));
  EXPECT_TRUE(log.hasInfo("connect_async: statsd server: localhost:" + std::to_string(rx.port)));
  std::vector<std::string> want;
  // The main loop is not run in between, so the resolve cannot complete halfway. Values 0 to 63
  // fill the queue and 64 is dropped.
  for (int i = 0; i < 65; i++)
  {
    statsd::counter("n", i);
    if (i < 64)
      want.push_back("n" STD_TAGS ":" + std::to_string(i) + "|c");
  }
  EXPECT_TRUE(log.hasInfo("send_internal: [STATSD] schedule message for send after resolve"));
  EXPECT_TRUE(log.hasInfo("send_internal: [STATSD] send queue is full, dropping message"));
  const std::string flushed = "on_resolved: [STATSD] flush message queue after resolve: 64";
  pump_main_loop([&] { return log.hasInfo(flushed); });
  ASSERT_TRUE(log.hasInfo(flushed));
  // Compares the order too: the flush has to send the lines as they were queued.
  EXPECT_EQ(rx.drain(), want);

  // Connected now: lines leave at once.
  statsd::counter("direct", 1);
  EXPECT_EQ(rx.drain(), std::vector<std::string>{"direct" STD_TAGS ":1|c"});
  statsd::shutdown();
}

TEST(StatsdAsync, FailedResolveStopsTheClient)
{
  mark_main_thread();
  Receiver rx;
  RecordingLogger log;
  ASSERT_TRUE(statsd::init_async(&log, LAUNCHER_PREFIX, "statsd-test.invalid", rx.port, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr));
  // init_async() answered true, so the failure shows only when stop_client() gives back the use of
  // the socket layer.
  pump_main_loop([] { return os_sockets_use_count() == 0; });
  EXPECT_EQ(os_sockets_use_count(), 0);
  // Stopped, so a synchronous start works again.
  ASSERT_TRUE(start_tagged_format(log, rx.port));
  statsd::counter("start", 1);
  EXPECT_EQ(rx.drain(), std::vector<std::string>{"start" STD_TAGS ":1|c"});
  statsd::shutdown();
}

TEST(StatsdAsync, ResultArrivingAfterShutdownIsIgnored)
{
  mark_main_thread();
  Receiver rx, other;
  RecordingLogger log;
  ASSERT_TRUE(statsd::init_async(&log, LAUNCHER_PREFIX, "localhost", other.port, "production", "production", "launcher", "mac",
                                 "PROJECT", "host_client"));
  // Raises the generation while the lookup for `other` may still be running, so its result no
  // longer matches when it arrives.
  statsd::shutdown();
  ASSERT_TRUE(start_tagged_format(log, rx.port));
  // Let the stale resolve arrive; the new start must keep sending directly to
  // its own server rather than queueing or switching to the old one.
  for (int i = 0; i < 200; i++)
  {
    perform_delayed_actions_main();
    sleep_ms(1);
  }
  // Direct arrival at rx shows that the new start is not waiting on a resolve, and the empty
  // `other` shows that the stale address was not connected.
  statsd::counter("start", 1);
  EXPECT_EQ(rx.drain(), std::vector<std::string>{"start" STD_TAGS ":1|c"});
  EXPECT_TRUE(other.drain().empty());
  statsd::shutdown();
}
} // namespace
