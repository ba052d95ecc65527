/*
 * Checks the updater log by installing two recording sinks and comparing the exact calls each of
 * them received, so how a message is split into calls counts as much as its text. The fixture
 * clears the records, installs the sinks and afterwards puts the earlier ones back. Test bodies
 * change the switches, log, and read the records directly; the masking cases go through a helper
 * that joins sink 1's pieces into one string.
 */
#include "updater/core/keLog.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Held by the sinks while they append. The tests read and clear the vectors without it, so no
// other thread may still be logging at that point.
std::mutex capturedMutex;
std::vector<std::string> calls1, calls2;

void capture1(const char *text)
{
  std::lock_guard<std::mutex> g(capturedMutex);
  calls1.push_back(text);
}
void capture2(const char *text)
{
  std::lock_guard<std::mutex> g(capturedMutex);
  calls2.push_back(text);
}

// Installs both capturing sinks and restores the switches afterwards.
class KeLogTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    calls1.clear();
    calls2.clear();
    old1 = ke_set_log_sink(capture1);
    old2 = ke_set_log_sink2(capture2);
  }
  void TearDown() override
  {
    ke_set_log_sink(old1);
    ke_set_log_sink2(old2);
    // The switches get fixed values, not the ones found in SetUp; a later test that expects "\n"
    // after a message depends on the newline switches being on again.
    ke_log_sink_newline = true;
    ke_log_sink2_newline = true;
    ke_log_thread_ids = false;
  }
  KeLogSink old1 = nullptr, old2 = nullptr;
};

using Calls = std::vector<std::string>;

// Returns what sink 1 got, joined, so a case need not care how the output was split. The newline
// switch goes off first, which keeps a trailing "\n" out of the result, and it stays off until
// TearDown.
std::string json_logged(const std::string &body, std::vector<KeLogMask> masks)
{
  calls1.clear();
  calls2.clear();
  ke_log_sink_newline = false;
  ke_log_json_payload((const uint8_t *)body.data(), uint32_t(body.size()), masks.data(), uint32_t(masks.size()));
  std::string all;
  for (auto &c : calls1)
    all += c;
  return all;
}
} // namespace

TEST_F(KeLogTest, MessageGoesToBothSinksWithSeparateNewlines)
{
  ke_log("hello %d %s", 42, "world");
  EXPECT_EQ(calls1, (Calls{"hello 42 world", "\n"}));
  EXPECT_EQ(calls2, (Calls{"hello 42 world", "\n"}));
}

TEST_F(KeLogTest, NewlineSwitchesActPerSink)
{
  ke_log_sink_newline = false;
  ke_log("a");
  EXPECT_EQ(calls1, (Calls{"a"}));
  EXPECT_EQ(calls2, (Calls{"a", "\n"}));
  calls1.clear();
  calls2.clear();
  ke_log_sink_newline = true;
  ke_log_sink2_newline = false;
  ke_log("b");
  EXPECT_EQ(calls1, (Calls{"b", "\n"}));
  EXPECT_EQ(calls2, (Calls{"b"}));
}

TEST_F(KeLogTest, EmptyMessageReachesNoSink)
{
  // Both newline switches are on here, yet an empty message must not even produce the "\n" call.
  ke_log("%s", "");
  EXPECT_TRUE(calls1.empty());
  EXPECT_TRUE(calls2.empty());
}

TEST_F(KeLogTest, LongMessageIsNotCut)
{
  std::string big(100000, 'x');
  ke_log("%s!", big.c_str());
  ASSERT_EQ(calls1.size(), 2u);
  EXPECT_EQ(calls1[0], big + "!");
}

TEST_F(KeLogTest, RemovedSinkIsSkippedAndSwapReturnsPrevious)
{
  EXPECT_EQ(ke_set_log_sink2(nullptr), capture2);
  ke_log("only one");
  EXPECT_EQ(calls1.size(), 2u);
  EXPECT_TRUE(calls2.empty());
  EXPECT_EQ(ke_set_log_sink2(capture2), nullptr);
}

TEST_F(KeLogTest, ThreadIdPrefixIsInTheSameText)
{
  ke_log_thread_ids = true;
  ke_log("msg");
  char expected[64];
  snprintf(expected, sizeof(expected), "[Thread %lx] msg", (unsigned long)pthread_self());
  EXPECT_EQ(calls1, (Calls{expected, "\n"}));
}

namespace
{
int nestedDepth = 0;
void nested_sink(const char *text)
{
  capture1(text);
  // The counter lets the first call alone log again; without it each nested message would enter
  // this sink and log another, without end.
  if (nestedDepth++ == 0)
    ke_log("from inside the sink");
}
} // namespace

TEST_F(KeLogTest, SinkMayLogItself)
{
  ke_set_log_sink2(nullptr);
  ke_set_log_sink(nested_sink);
  nestedDepth = 0;
  ke_log("outer");
  ke_set_log_sink(capture1);
  // The inner message runs to its end, newline included, inside the sink call for "outer"; the
  // outer newline comes last. That needs a lock the same thread can take twice.
  EXPECT_EQ(calls1, (Calls{"outer", "from inside the sink", "\n", "\n"}));
}

TEST_F(KeLogTest, PayloadKeepsNewlineAndBlanksOthers)
{
  // The tab and each of the two bytes of the UTF-8 letter become one blank, while \n and 0x7F
  // stay. The closing newline arrives in the same call as the text.
  const std::string body = "a\tb\nc\xC3\xA9\x7F";
  ke_log_payload((const uint8_t *)body.data(), uint32_t(body.size()));
  EXPECT_EQ(calls1, (Calls{"a b\nc  \x7F\n"}));
  EXPECT_EQ(calls2, (Calls{"a b\nc  \x7F\n"}));
}

TEST_F(KeLogTest, PayloadNullOrEmptyLogsNothing)
{
  ke_log_payload(nullptr, 10);
  ke_log_payload((const uint8_t *)"x", 0);
  ke_log_json_payload(nullptr, 10, nullptr, 0);
  EXPECT_TRUE(calls1.empty());
}

TEST_F(KeLogTest, PayloadCutsAt1024AndSendsNewlineSeparately)
{
  std::string body(1500, 'q');
  ke_log_sink2_newline = false;
  ke_log_payload((const uint8_t *)body.data(), uint32_t(body.size()));
  // Of 1500 bytes 1024 are logged. A full piece gets its newline as a second call, and a sink with
  // its switch off gets an empty text there instead.
  EXPECT_EQ(calls1, (Calls{std::string(1024, 'q'), "\n"}));
  EXPECT_EQ(calls2, (Calls{std::string(1024, 'q'), ""}));
  calls1.clear();
  calls2.clear();
  std::string exact(1024, 'r');
  ke_log_payload((const uint8_t *)exact.data(), uint32_t(exact.size()));
  EXPECT_EQ(calls1, (Calls{exact, "\n"}));
  EXPECT_EQ(calls2, (Calls{exact, ""}));
}

TEST_F(KeLogTest, JsonPayloadWithoutMasksIsPlainPayload)
{
  const std::string body = "{\"a\":\n1}";
  ke_log_json_payload((const uint8_t *)body.data(), uint32_t(body.size()), nullptr, 0);
  EXPECT_EQ(calls1, (Calls{"{\"a\":\n1}\n"}));
}

TEST_F(KeLogTest, JsonPayloadMasks)
{
  struct Case
  {
    std::string body;
    std::vector<KeLogMask> masks;
    std::string logged;
  };
  const std::vector<Case> cases = {
      // divisor below 2 replaces key and value
      {"{\"jwt\":\"abc\",\"x\":1}", {{"jwt", 0}}, "{\"jwt\":[3 bytes],\"x\":1}"},
      {"{\"jwt\":\"\",\"x\":1}", {{"jwt", 1}}, "{\"jwt\":[0 bytes],\"x\":1}"},
      // divisor 2 shows the first half, rounding up
      {"{\"t\":\"abcdef\"}", {{"t", 2}}, "{\"t\":\"abc***\"}"},
      {"{\"t\":\"abcde\"}", {{"t", 2}}, "{\"t\":\"abc**\"}"},
      {"{\"t\":\"abcdefghi\"}", {{"t", 3}}, "{\"t\":\"abcd*****\"}"},
      // white space around the colon hides the value just the same
      {"{\"token\": \"secret\"}", {{"token", 0}}, "{\"token\":[6 bytes]}"},
      {"{\"token\" :\n\t\"secret\"}", {{"token", 0}}, "{\"token\":[6 bytes]}"},
      {"{\"token\" : \"secret\"}", {{"token", 2}}, "{\"token\" : \"sec***\"}"},
      // the first matching mask wins; empty names are skipped
      {"{\"a\":\"1234\"}", {{"", 0}, {"a", 2}, {"a", 0}}, "{\"a\":\"12**\"}"},
      // other keys, and keys only starting with the name, stay
      {"{\"jwtx\":\"abc\"}", {{"jwt", 0}}, "{\"jwtx\":\"abc\"}"},
      // an unclosed value is hidden to the end
      {"{\"t\":\"abcdefgh", {{"t", 2}}, "{\"t\":\"abcd****"},
      {"{\"t\":\"abcdefgh", {{"t", 0}}, "{\"t\":[8 bytes]"},
      // newline and non-ASCII become spaces
      {"{\"v\":\n\"\xC3\xA9\"}", {{"zz", 0}}, "{\"v\": \"  \"}"},
      // bodies too short for any key, checked without reading past them
      {"\"", {{"a", 0}}, "\""},
      {"\"a\":\"", {{"a", 0}}, "\"a\":\""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(json_logged(c.body, c.masks), c.logged) << c.body;
}

TEST_F(KeLogTest, JsonPayloadShortBodiesNeverReadPast)
{
  // Each body lives in its own exact-size heap block, so ASan sees any read past it.
  const KeLogMask masks[] = {{"a", 0}, {"ab", 2}};
  // The shortest opening a mask here could match, "a":" with its quotes, takes 5 bytes, so lengths
  // 1 to 7 end before, at and just after it. The variants are quotes throughout, or one quote
  // followed by letters.
  for (size_t len = 1; len < 8; len++)
  {
    for (int variant = 0; variant < 2; variant++)
    {
      std::vector<uint8_t> body(len, variant ? 'a' : '"');
      body[0] = '"';
      ke_log_json_payload(body.data(), uint32_t(body.size()), masks, 2);
    }
  }
  SUCCEED();
}

TEST_F(KeLogTest, JsonPayloadCutsOutputAt1024)
{
  std::string body = "{\"v\":\"" + std::string(2000, 'x') + "\"}";
  ke_log_sink_newline = false;
  KeLogMask mask{"zz", 0};
  ke_log_json_payload((const uint8_t *)body.data(), uint32_t(body.size()), &mask, 1);
  ASSERT_EQ(calls1.size(), 2u);
  EXPECT_EQ(calls1[0], body.substr(0, 1024));
  EXPECT_EQ(calls1[1], "");
}

TEST_F(KeLogTest, JsonReplacementThatDoesNotFitStartsANewPiece)
{
  // The replacement "jwt":[6 bytes] is 15 bytes long, and 1015 + 15 = 1030 exceeds 1024, so the
  // first piece ends early at 1015 and the replacement goes whole into the second.
  std::string body = std::string(1015, 'y') + "\"jwt\":\"abcdef\"";
  ke_log_sink_newline = false;
  KeLogMask mask{"jwt", 0};
  ke_log_json_payload((const uint8_t *)body.data(), uint32_t(body.size()), &mask, 1);
  ASSERT_EQ(calls1.size(), 2u);
  EXPECT_EQ(calls1[0], std::string(1015, 'y'));
  EXPECT_EQ(calls1[1], "\"jwt\":[6 bytes]");
}

TEST_F(KeLogTest, ManyThreadsLogWholeMessages)
{
  ke_log_sink_newline = false;
  ke_set_log_sink2(nullptr);
  constexpr int THREADS = 8, LINES = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++)
    threads.emplace_back(
        [t]
        {
          for (int i = 0; i < LINES; i++)
            ke_log("thread %d line %d", t, i);
        });
  for (auto &th : threads)
    th.join();
  ASSERT_EQ(calls1.size(), size_t(THREADS * LINES));
  // Threads may interleave freely, but each one's own lines must arrive as 0, 1, 2 and so on;
  // next[t] holds the number expected from thread t.
  std::vector<int> next(THREADS, 0);
  for (const std::string &line : calls1)
  {
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, THREADS);
    EXPECT_EQ(i, next[t]++);
  }
}
