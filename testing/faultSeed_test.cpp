/*
 * Checks the fault server from the outside: each test writes a known file, starts the seed with
 * some rules and fetches the file with a Python client that shares no code with FaultSeed. The
 * client reduces an answer to one line of text, so a test compares status, headers and body at
 * once. Later tests also read the request log and change the rules while the server runs, through
 * the control requests and through a signal.
 */
#include "testing/faultSeed.h"

#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <signal.h>
#include <sys/stat.h>

namespace
{
using namespace testutil;

// The expected strings below spell this size out as 100000, so the two must change together.
constexpr int kFileSize = 100000;

// Asks the seed through Python's http.client (an outside client) for path with an
// optional Range header; prints "status|Content-Length|Content-Range|Retry-After|
// Content-Type|what the body was" where the body is "same", "inverted", "same+zeros N",
// "short N", "html", "body N" for an error's body of N bytes, or the error the client
// met.
std::string ask(const FaultSeed &seed, const std::string &path, const std::string &range, const std::string &file)
{
  // For a 206 the script cuts the expected bytes out of the local file by the Content-Range the
  // server sent, so the body is judged against the range claimed in the answer. An error while
  // connecting or waiting for the headers prints its type name and exits with 0, which lets a test
  // expect "ConnectionResetError" like any other answer. A body that ends before its
  // Content-Length raises IncompleteRead and is reported as short.
  ProcessResult r = run_python(R"(
import http.client, sys
port, path, rng, file = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
data = open(file, "rb").read()
c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
try:
    c.request("GET", path, headers={"Range": rng} if rng else {})
    a = c.getresponse()
except Exception as e:
    print(type(e).__name__, end="")
    sys.exit(0)
head = "|".join(str(a.getheader(h, "")) for h in ("Content-Length", "Content-Range", "Retry-After", "Content-Type"))
start, end = 0, len(data) - 1
if a.status == 206:
    start, end = (int(x) for x in a.getheader("Content-Range").split()[1].split("/")[0].split("-"))
want = data[start:end + 1]
if a.status not in (200, 206):
    print("%d|%s|body %d" % (a.status, head, len(a.read())), end="")
    sys.exit(0)
try:
    body = a.read()
except http.client.IncompleteRead as e:
    what = "short %d" % len(e.partial) if e.partial == want[:len(e.partial)] else "short wrong"
else:
    if body == want:
        what = "same"
    elif body == bytes(b ^ 0xFF for b in want):
        what = "inverted"
    elif body[:len(want)] == want and body[len(want):] == bytes(len(body) - len(want)):
        what = "same+zeros %d" % len(body)
    elif body.startswith(b"<!DOCTYPE html>"):
        what = "html"
    else:
        what = "other %d" % len(body)
print("%d|%s|%s" % (a.status, head, what), end="")
)",
                               {std::to_string(seed.port()), path, range, file});
  // A non-zero exit means that the script itself failed, so the prefix keeps such output from
  // passing for an answer.
  return r.exitCode == 0 ? r.out : "client failed: " + r.out;
}

class FaultSeedTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // mkdir creates one level at a time, so the parent has to come first.
    ASSERT_EQ(mkdir(dir.file("www").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("www/game").c_str(), 0755), 0);
    std::string bytes(kFileSize, '\0');
    // Neighbouring bytes differ by 187 or 188 modulo 256 (the file begins 0, 187, 119), so a slice
    // served one byte off cannot compare equal.
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = char((i * 2654435761u) >> 13);
    ASSERT_TRUE(write_file(file(), bytes));
  }
  std::string file() const { return dir.file("www/game/a.bin"); }
  // The log directory is the parent of the served folder, so the server's own output never appears
  // among the files it serves.
  bool start(const std::vector<std::string> &rules) { return seed.start(dir.file("www"), rules, dir.path()); }

  // Members are destroyed in reverse order, so the seed ends its server before the directory
  // object goes away.
  TempDir dir;
  FaultSeed seed;
};

TEST_F(FaultSeedTest, EachFaultAnswersAsItsRuleSays)
{
  struct Case
  {
    const char *rule;
    const char *range;
    const char *want;
  };
  // The wanted text follows the order status, Content-Length, Content-Range, Retry-After,
  // Content-Type, body. "bytes=-5" asks for the last five bytes, 99995 to 99999, and a range from
  // 100000 starts one past the last index, hence 416. "truncate" still announces 4096 bytes but
  // ends after 100, while "length-lie" sends the 4096 real bytes and pads with zeros up to its
  // claim.
  const Case cases[] = {
      {"", "bytes=1000-1999", "206|1000|bytes 1000-1999/100000||application/octet-stream|same"},
      {"", "", "200|100000|||application/octet-stream|same"},
      {"", "bytes=99990-", "206|10|bytes 99990-99999/100000||application/octet-stream|same"},
      {"", "bytes=-5", "206|5|bytes 99995-99999/100000||application/octet-stream|same"},
      {"", "bytes=100000-100010", "416|0|bytes */100000|||body 0"},
      {"wrong-bytes", "bytes=0-4095", "206|4096|bytes 0-4095/100000||application/octet-stream|inverted"},
      {"status,status=404", "bytes=0-4095", "404|0|||text/plain|body 0"},
      {"status,status=503,retry_after=7", "bytes=0-4095", "503|0||7|text/plain|body 0"},
      {"status,status=429,retry_after=2", "", "429|0||2|text/plain|body 0"},
      {"truncate,keep=100", "bytes=0-4095", "206|4096|bytes 0-4095/100000||application/octet-stream|short 100"},
      {"no-range", "bytes=0-4095", "200|100000|||application/octet-stream|same"},
      {"length-lie,claim=3000000", "bytes=0-4095",
       "206|3000000|bytes 0-4095/100000||application/octet-stream|same+zeros 3000000"},
      {"portal", "bytes=0-4095", "200|214|||text/html; charset=utf-8|html"},
      {"reset", "bytes=0-4095", "ConnectionResetError"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::string(c.rule) + " " + c.range);
    // An empty rule text starts the server with no rules at all, which gives the plain answers the
    // faulty ones are measured against.
    ASSERT_TRUE(start(*c.rule ? std::vector<std::string>{std::string("game/*.bin=") + c.rule} : std::vector<std::string>{}));
    EXPECT_EQ(ask(seed, "/game/a.bin", c.range, file()), c.want);
    // The next case starts a new server through the same object, so this one has to end first.
    seed.stop();
  }
}

// The per-request cap holds from the first byte: an answer smaller than one chunk still
// takes its size over the rate (a cap a small file passes at full speed caps nothing).
TEST_F(FaultSeedTest, RateHoldsEvenASmallAnswerToItsTime)
{
  constexpr long long RATE = 100000;
  ASSERT_TRUE(seed.start(dir.file("www"), {}, dir.path(), RATE));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(seed, "/game/a.bin", "bytes=0-49999", file()), "206|50000|bytes 0-49999/100000||application/octet-stream|same");
  // 50000 bytes at 100000 a second take 0.5 s, and the factor allows 5 percent less, 0.475 s. The
  // time also includes starting Python, which can only lengthen it, so only a lower bound is
  // checked.
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 0.5 * 0.95);
}

TEST_F(FaultSeedTest, LogsEachAnswerAndFaultsOnlyMatchingFiles)
{
  ASSERT_TRUE(write_file(dir.file("www/game/b.bin"), "bbbb"));
  // The first matching rule wins: a.bin fits both globs and gets the 500, while b.bin fits only
  // the second.
  ASSERT_TRUE(start({"game/a.*=status,status=500", "game/*=wrong-bytes"}));
  EXPECT_EQ(ask(seed, "/game/a.bin", "bytes=0-9", file()), "500|0|||text/plain|body 0");
  EXPECT_EQ(ask(seed, "/game/b.bin", "bytes=1-2", dir.file("www/game/b.bin")),
            "206|2|bytes 1-2/4||application/octet-stream|inverted");
  EXPECT_EQ(ask(seed, "/game/missing.bin", "", file()).substr(0, 4), "404|");
  // Nothing outside the served folder is reachable.
  ASSERT_TRUE(seed.clearFaults());
  ASSERT_TRUE(write_file(dir.file("outside.bin"), "secret"));
  // http.client sends the path as written, so the dots reach the server instead of being resolved
  // by the client.
  EXPECT_EQ(ask(seed, "/../outside.bin", "", file()).substr(0, 4), "404|");
  // "%2e" is an encoded dot, so this path climbs two levels from game/ only once the server has
  // decoded it.
  EXPECT_EQ(ask(seed, "/game/%2e%2e/%2e%2e/outside.bin", "", file()).substr(0, 4), "404|");

  std::vector<FaultSeed::Request> log = seed.requests();
  // The five entries are a.bin, b.bin, the missing file and the two attempts to leave the folder,
  // in the order they were asked.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].path, "game/a.bin");
  EXPECT_EQ(log[0].range, "bytes=0-9");
  EXPECT_EQ(log[0].status, 500);
  EXPECT_EQ(log[0].fault, "status");
  EXPECT_EQ(log[1].fault, "wrong-bytes");
  EXPECT_EQ(log[1].sent, 2);
  EXPECT_EQ(log[2].status, 404);
  EXPECT_EQ(log[2].fault, "wrong-bytes");
}

TEST_F(FaultSeedTest, FaultsDroppedAtRunTimeServeTheFileAgain)
{
  ASSERT_TRUE(start({"game/a.bin=status,status=503,times=1", "game/a.bin=portal"}));
  // times=1: the first request meets the 503, later ones fall through to the next rule.
  EXPECT_EQ(ask(seed, "/game/a.bin", "", file()).substr(0, 4), "503|");
  EXPECT_EQ(ask(seed, "/game/a.bin", "", file()).substr(0, 4), "200|");
  // The file itself would answer this range with 206, so a 200 shows that the portal rule is still
  // in force.
  EXPECT_EQ(ask(seed, "/game/a.bin", "bytes=0-9", file()).substr(0, 4), "200|");

  ASSERT_TRUE(seed.clearFaults("game/a.bin"));
  EXPECT_EQ(ask(seed, "/game/a.bin", "bytes=0-9", file()), "206|10|bytes 0-9/100000||application/octet-stream|same");

  // The new set replaces the old one entirely. Ten bytes are announced and three are sent, so the
  // client reports "short 3".
  ASSERT_TRUE(seed.setRules(R"({"rules": [{"path": "game/*", "fault": "truncate", "keep": 3}]})"));
  EXPECT_EQ(ask(seed, "/game/a.bin", "bytes=0-9", file()), "206|10|bytes 0-9/100000||application/octet-stream|short 3");
  // An unknown fault name and a text that is not JSON must both be refused, which setRules reports
  // as false.
  EXPECT_FALSE(seed.setRules(R"({"rules": [{"path": "game/*", "fault": "no-such-fault"}]})"));
  EXPECT_FALSE(seed.setRules("not json"));

  // A signal drops them too; it lands at some point after kill(), so wait for its effect.
  ASSERT_EQ(kill(seed.server().pid(), SIGUSR1), 0);
  std::string got;
  // The request sits in the loop condition, so the body is empty. The loop stops at the first
  // unaltered answer or after 500 tries, and got then holds the last answer for the check below.
  for (int i = 0; i < 500 && (got = ask(seed, "/game/a.bin", "bytes=0-9", file())).find("|same") == std::string::npos; ++i)
  {
  }
  EXPECT_EQ(got, "206|10|bytes 0-9/100000||application/octet-stream|same");
}

// A stalled answer holds its connection until the fault is dropped, then ends without
// an answer; the next request gets the file.
TEST_F(FaultSeedTest, StalledAnswerEndsWhenTheFaultIsDropped)
{
  ASSERT_TRUE(start({"game/a.bin=stall"}));
  // The stalled request runs in its own thread while the main one polls the control page until the
  // first rule's "used" count leaves 0. Clearing any earlier could let the request arrive after
  // the fault was gone and be served normally. Joining the thread before printing makes sure that
  // its result is there.
  ProcessResult r = run_python(R"(
import http.client, json, sys, threading, time, urllib.request
port = int(sys.argv[1])
result = []
def stalled():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    c.request("GET", "/game/a.bin", headers={"Range": "bytes=0-9"})
    try:
        result.append("answered %d" % c.getresponse().status)
    except Exception as e:
        result.append(type(e).__name__)
t = threading.Thread(target=stalled)
t.start()
# Drop the fault only once the request is held by it.
while json.load(urllib.request.urlopen("http://127.0.0.1:%d/.faults" % port))["rules"][0]["used"] == 0:
    time.sleep(0.01)
urllib.request.urlopen("http://127.0.0.1:%d/.faults/clear" % port).read()
t.join()
after = urllib.request.urlopen(urllib.request.Request("http://127.0.0.1:%d/game/a.bin" % port, headers={"Range": "bytes=0-9"}))
print(result[0], after.status, len(after.read()), end="")
)",
                               {std::to_string(seed.port())});
  // http.client raises RemoteDisconnected when the connection closes without a response. The 206
  // with 10 bytes is the follow-up request for the same range.
  EXPECT_EQ(r.out, "RemoteDisconnected 206 10");
}
} // namespace
