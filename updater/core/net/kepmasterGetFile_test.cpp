/*
 * Tests the fetch at two levels: the answer parser and the hash function are called directly on
 * byte vectors, and whole fetches run against a local scripted version service and a plain HTTP
 * server. In a fetch test the Recorder is the owner: the test waits for its finished event, then
 * compares the recorded events and, in some tests, the queries the service logged. startService()
 * has to run before serviceUrl() is used, because it picks the port. The fetches are created with
 * new and not deleted here, since they count their own references.
 */
#include "updater/core/net/kepmasterGetFile.h"

#include <gtest/gtest.h>

#include "updater/core/keLogCapture.h"
#include "updater/core/net/httpTestServers.h"

using httptest::Recorder;
using httptest::Servers;
using testutil::run_python;

namespace
{
std::vector<uint8_t> bytes(const std::string &t)
{
  return std::vector<uint8_t>(t.begin(), t.end());
}

TEST(KepmasterAnswer, FormsOfTheServiceAnswer)
{
  std::string hash, url;
  EXPECT_EQ(KepmasterGetFile::readAnswer(bytes("NOITEM and more"), hash, url), KepmasterGetFile::ANSWER_NO_ITEM);
  std::string h32(32, 'a');
  // Lines after the second are ignored.
  EXPECT_EQ(KepmasterGetFile::readAnswer(bytes(h32 + "\nhttp://x/f\nignored"), hash, url), KepmasterGetFile::ANSWER_FILE);
  EXPECT_EQ(url, "http://x/f");
  // The carriage return stays on the hash line and makes it 33 characters long, which the next
  // check confirms.
  EXPECT_EQ(KepmasterGetFile::readAnswer(bytes(h32 + "\r\nhttp://x/f"), hash, url), KepmasterGetFile::ANSWER_UNEXPECTED);
  EXPECT_EQ(hash.size(), 33u);
  EXPECT_EQ(KepmasterGetFile::readAnswer(bytes(h32 + "\nftp://x/f"), hash, url), KepmasterGetFile::ANSWER_UNEXPECTED);
  // "http" passes the prefix test but is one character short of the minimum of 5.
  EXPECT_EQ(KepmasterGetFile::readAnswer(bytes(h32 + "\nhttp"), hash, url), KepmasterGetFile::ANSWER_UNEXPECTED);
  // An empty answer leaves hash and url as the previous call set them. The leftover "http" is too
  // short, so the result is still unexpected.
  EXPECT_EQ(KepmasterGetFile::readAnswer({}, hash, url), KepmasterGetFile::ANSWER_UNEXPECTED);
}

TEST(KepmasterAnswer, Md5MatchesHashlib)
{
  // 7 is odd, so i * 7 runs through all 256 byte values, zero bytes included. A hash that stopped
  // at a zero byte would differ.
  std::string data;
  for (int i = 0; i < 1000; i++)
    data += char(i * 7);
  auto r = run_python("import sys,hashlib\nprint(hashlib.md5(sys.stdin.buffer.read()).hexdigest())", {}, data);
  EXPECT_EQ(KepmasterGetFile::md5Hex(bytes(data)) + "\n", r.out);
}

class Kepmaster : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // A fatal failure in SetUp() keeps the test body from running without its servers.
    ASSERT_TRUE(Servers::get().ok) << "test servers did not start";
    httptest::reset_manager();
  }
  // Starts the version service playing the answers (a Python list literal).
  void startService(const std::string &answers)
  {
    port = testutil::free_tcp_port();
    testutil::write_file(dir.file("scenario.json"), "{\"answers\": " + answers + "}");
    ASSERT_TRUE(service.start({testutil::PYTHON, testutil::source_dir() + "/testdata/net/version_service.py", "--port",
                               std::to_string(port), "--scenario", dir.file("scenario.json"), "--log", dir.file("queries.log")},
                              dir.file("service.out")));
    // Without this wait the first question could reach a port nobody listens on yet.
    ASSERT_TRUE(service.waitForPort(port));
  }
  // The queries as parse_qsl read them, one Python list per line.
  std::string queries()
  {
    return run_python("import sys,json\nfor l in open(sys.argv[1]): print(json.loads(l)['fields'])", {dir.file("queries.log")})
        .out;
  }
  std::string serviceUrl() const { return "http://localhost:" + std::to_string(port) + "/kep"; }
  std::string md5(const std::string &data)
  {
    std::string out =
        run_python("import sys,hashlib\nprint(hashlib.md5(sys.stdin.buffer.read()).hexdigest(),end='')", {}, data).out;
    return out;
  }

  const Servers &s = Servers::get();
  testutil::TempDir dir;
  testutil::ServerProcess service;
  int port = 0;
};

TEST_F(Kepmaster, NoItemEndsWith78)
{
  startService("[\"NOITEM whatever\"]");
  Recorder owner;
  auto *fetch = new KepmasterGetFile(5);
  ASSERT_NE(fetch->get(serviceUrl(), {{"file", "a"}}, &owner), nullptr);
  ASSERT_TRUE(owner.finished.wait(20000));
  EXPECT_EQ(owner.all(), (std::vector<std::string>{"start " + serviceUrl(), "error 78 " + serviceUrl(), "finished"}));
  KeHttpManager::instance().stopAll();
}

TEST_F(Kepmaster, UnexpectedAnswerAsksTheNextHostThen101)
{
  // The doubled backslashes leave the escapes for the service to decode, so a real carriage return
  // arrives and spoils the hash line.
  startService("[\"" + std::string(32, 'a') + "\\r\\n" + s.plainUrl("/hello.txt") + "\"]");
  KeLogCapture log;
  Recorder owner;
  auto *fetch = new KepmasterGetFile(5, "127.0.0.1");
  ASSERT_NE(fetch->get(serviceUrl(), {{"file", "a"}}, &owner), nullptr);
  ASSERT_TRUE(owner.finished.wait(20000));
  EXPECT_EQ(owner.all(), (std::vector<std::string>{"start " + serviceUrl(), "start " + serviceUrl(), "error 101 " + serviceUrl(),
                                                   "finished"}));
  EXPECT_EQ(log.count("Unexpected answer from " + serviceUrl()), 2u);
  EXPECT_EQ(queries(), "[['file', 'a']]\n[['file', 'a']]\n");
  KeHttpManager::instance().stopAll();
}

TEST_F(Kepmaster, FailedMirrorsAreIgnoredInByteOrderUntilOneMatches)
{
  std::string good = "the file's bytes\n";
  testutil::write_file(s.www + "/good.bin", good);
  testutil::write_file(s.www + "/corrupt.bin", "corrupted\n");
  std::string hash = md5(good);
  std::string corrupt = s.plainUrl("/corrupt.bin"), missing = s.plainUrl("/404"), goodUrl = s.plainUrl("/good.bin");
  // Three answers in turn: a file with the wrong hash, a URL that gives 404, and the good file.
  startService("[\"" + hash + "\\n" + corrupt + "\", \"" + hash + "\\n" + missing + "\\n\", \"" + hash + "\\n" + goodUrl + "\"]");
  KeLogCapture log;
  Recorder owner;
  auto *fetch = new KepmasterGetFile(5);
  ASSERT_NE(fetch->get(serviceUrl(), {{"file", "a"}}, &owner), nullptr);
  ASSERT_TRUE(owner.finished.wait(20000));
  const std::string q = "start " + serviceUrl();
  // The two failed downloads show up only as starts. Headers appear once, for the file whose hash
  // matched.
  EXPECT_EQ(owner.all(), (std::vector<std::string>{q, "start " + corrupt, q, "start " + missing, q, "start " + goodUrl, "headers",
                                                   "success " + goodUrl, "finished"}));
  EXPECT_EQ(std::string(owner.body.begin(), owner.body.end()), good);
  EXPECT_EQ(owner.headers["Content-Length"], std::to_string(good.size()));
  // The ignored URLs follow the order of the set, not of failure: "/404" sorts before
  // "/corrupt.bin", so the later failure takes ignore[0] and moves the earlier one to ignore[1].
  EXPECT_EQ(queries(), "[['file', 'a']]\n"
                       "[['file', 'a'], ['ignore[0]', '" +
                           corrupt +
                           "']]\n"
                           "[['file', 'a'], ['ignore[0]', '" +
                           missing + "'], ['ignore[1]', '" + corrupt + "']]\n");
  EXPECT_TRUE(log.contains(corrupt + " hash " + md5("corrupted\n") + " doesn't match with " + hash));
  EXPECT_TRUE(log.contains("An error 22 occured (HTTP response code said error), retrying"));
  KeHttpManager::instance().stopAll();
}

TEST_F(Kepmaster, DownloadsThatAlwaysFailEndWith102AfterTheRetryLimit)
{
  std::string missing = s.plainUrl("/404");
  startService("[\"" + std::string(32, 'b') + "\\n" + missing + "\"]");
  Recorder owner;
  auto *fetch = new KepmasterGetFile(5);
  ASSERT_NE(fetch->get(serviceUrl(), {{"file", "a"}}, &owner), nullptr);
  ASSERT_TRUE(owner.finished.wait(60000));
  auto events = owner.all();
  ASSERT_GE(events.size(), 2u);
  // The final error carries an empty URL, hence the trailing space.
  EXPECT_EQ(events[events.size() - 2], "error 102 ");
  size_t downloads = 0;
  for (const std::string &e : events)
    downloads += e == "start " + missing;
  // The first download plus 5 retries.
  EXPECT_EQ(downloads, 6u);
  std::string expected = "[['file', 'a']]\n";
  // The same URL fails each time and the set holds it once, so there is never an ignore[1].
  for (int i = 0; i < 5; i++)
    expected += "[['file', 'a'], ['ignore[0]', '" + missing + "']]\n";
  EXPECT_EQ(queries(), expected);
  KeHttpManager::instance().stopAll();
}

TEST_F(Kepmaster, RefusedHeadersGiveOnlyFinished)
{
  std::string good = "payload";
  testutil::write_file(s.www + "/good2.bin", good);
  startService("[\"" + md5(good) + "\\n" + s.plainUrl("/good2.bin") + "\"]");
  Recorder owner;
  // The owner refuses the headers, which must end the fetch without a success or an error event.
  owner.headersResult = false;
  auto *fetch = new KepmasterGetFile(5);
  ASSERT_NE(fetch->get(serviceUrl(), {}, &owner), nullptr);
  ASSERT_TRUE(owner.finished.wait(20000));
  EXPECT_EQ(owner.all(),
            (std::vector<std::string>{"start " + serviceUrl(), "start " + s.plainUrl("/good2.bin"), "headers", "finished"}));
  KeHttpManager::instance().stopAll();
}
} // namespace
