/*
 * Sends the HTTP natives' requests to a local nginx and checks what the script function receives
 * and what the server's access log shows. Answers arrive on HTTP threads and wait in the script
 * callback queue, so callsAfterDraining() runs that queue on the test's thread until the expected
 * number of calls is reached. The calls add up within a test, which is why loops count upwards
 * instead of expecting one call each time. Tests of synchronous posts go through the launcher's
 * waitable events, and the body cutting is also tested alone, without a server.
 */
#include "launcher/host/natives/httpNatives.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "launcher/host/natives/launcherState.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/script/hostTestUtil.h"
#include "prog/engine/log/logCapture.h"
#include "testing/serverProcess.h"
#include "testing/testUtil.h"

namespace
{
using Calls = std::vector<std::string>;
using testutil::run_python;

// nginx on loopback: /echo answers the request body, /slow does the same after 300 ms,
// /type answers the request's Content-Type, /news/ serves pages from the www folder.
class HttpNatives : public hosttest::ScriptVmTest
{
protected:
  void SetUp() override
  {
    ScriptVmTest::SetUp();
    port = testutil::free_tcp_port();
    ASSERT_GT(port, 0);
    // The folders must exist before nginx starts, as its configuration points at www and it is
    // given the nginx folder.
    testutil::run_process({"mkdir", "-p", dir.file("www/news"), dir.file("nginx")});
    ASSERT_TRUE(nginx.start(dir.file("nginx"),
                            "server { listen 127.0.0.1:" + std::to_string(port) + "; root " + dir.file("www") +
                                ";\n location = /echo { echo_read_request_body; echo -n $request_body; }\n"
                                " location = /slow { echo_read_request_body; echo_sleep 0.3; echo -n $request_body; }\n"
                                " location = /type { echo_read_request_body; echo -n $http_content_type; } }",
                            port));
    // The function is stored in the root table and then fetched, so record and the root table
    // refer to the same one.
    run("::record <- function record(text) { ::calls.append(text) }");
    record = run("return ::record");
  }
  void TearDown() override
  {
    // The requests end first because their callbacks may still set an event or queue an answer.
    // Only then can the queue be drained and the events destroyed, and record must be released
    // before the VM goes away.
    KeHttpManager::instance().stopAll();
    drain();
    launcherProcess().waitableEvents.clear();
    launcherProcess().appStopping.reset();
    record.reset();
    ScriptVmTest::TearDown();
  }
  std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // Drains the queue until the script has received `count` calls in all (10 s at most).
  Calls callsAfterDraining(size_t count)
  {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls().size() < count && std::chrono::steady_clock::now() < deadline)
    {
      // The thread sleeps only when the queue was empty, so answers that are already waiting run
      // without delay.
      if (!runNextQueuedScriptCallback(scriptCbQueue()))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return calls();
  }
  // How many lines of the access log start with the text.
  size_t requests(const std::string &start)
  {
    // A match counts only at the start of the log or right after a line break, so the same text
    // further along a line is ignored. The text must not be empty, since the search moves on by
    // its length.
    std::string log = nginx.accessLog();
    size_t n = 0;
    for (size_t at = 0; (at = log.find(start, at)) != std::string::npos; at += start.size())
      n += at == 0 || log[at - 1] == '\n' ? 1 : 0;
    return n;
  }
  // Python's json.loads reading of an answer, as its repr.
  std::string parsed(const std::string &json)
  {
    // Python's parser checks the JSON independently of the code that wrote it, and the repr keeps
    // the members in their written order.
    return run_python("import sys, json\nprint(repr(json.loads(sys.stdin.read())), end='')", {}, json).out;
  }

  int port = 0;
  testutil::TempDir dir;
  testutil::NginxServer nginx;
  Sdbind::Object record;
};

TEST_F(HttpNatives, TablesArePostedAsJsonOfStringsInKeyOrder)
{
  // The script expression to post, the exact bytes expected back from /echo, and Python's reading
  // of them.
  struct Case
  {
    const char *data;
    const char *body;
    const char *python;
  };
  // Numbers, booleans and null arrive as strings, since each value is sent as its text. The string
  // case is sent without quotes of its own, so "[1, 2]" is read as an array of numbers.
  const Case cases[] = {
      {"{b = 2, a = \"x\"}", "{\"a\":\"x\",\"b\":\"2\"}", "{'a': 'x', 'b': '2'}"},
      {"[{n = 1}, {m = \"y\", f = 1.5, t = true}]", "[{\"n\":\"1\"},{\"f\":\"1.5\",\"m\":\"y\",\"t\":\"true\"}]",
       "[{'n': '1'}, {'f': '1.5', 'm': 'y', 't': 'true'}]"},
      // An empty table is an empty object, also inside an array (the writer alone would
      // leave an empty body and "[{...},]").
      {"{}", "{}", "{}"},
      {"[{a = \"q\\\"uote\"}, {}]", "[{\"a\":\"q\\\"uote\"},{}]", "[{'a': 'q\"uote'}, {}]"},
      {"[]", "[]", "[]"},
      {"\"[1, 2]\"", "[1, 2]", "[1, 2]"},
      {"{[1] = \"one\", [\"z\"] = null}", "{\"1\":\"one\",\"z\":\"null\"}", "{'1': 'one', 'z': 'null'}"},
  };
  size_t n = 0;
  for (const Case &c : cases)
  {
    Sdbind::Object data = run(std::string("return ") + c.data);
    ASSERT_TRUE(httpPostJson(url("/echo").c_str(), data, record)) << c.data;
    // The list keeps the earlier answers, so the third case waits for three calls and looks at the
    // last one.
    Calls got = callsAfterDraining(++n);
    // This must stop the test on a timeout, because back() on an empty list is undefined.
    ASSERT_EQ(got.size(), n) << c.data;
    EXPECT_EQ(got.back(), c.body) << c.data;
    EXPECT_EQ(parsed(got.back()), c.python) << c.data;
  }
  Sdbind::Object table = run("return {a = 1}");
  ASSERT_TRUE(httpPostJson(url("/type").c_str(), table, record));
  // Seven cases came before, so this answer is the eighth call.
  EXPECT_EQ(callsAfterDraining(n + 1).back(), "application/json");
}

TEST_F(HttpNatives, NestedTablesAndToStringMethodsArriveAsTheirText)
{
  Sdbind::Object data = run("class Named { function _tostring() { return \"named\" } }\n"
                            "return {inner = {}, obj = Named()}");
  ASSERT_TRUE(httpPostJson(url("/echo").c_str(), data, record));
  Calls got = callsAfterDraining(1);
  ASSERT_EQ(got.size(), 1u);
  // The text of a nested table contains its address, which changes from run to run, so only the
  // part before it is compared. An rfind from position 0 finds a match only at the very beginning.
  EXPECT_EQ(got[0].rfind("{\"inner\":\"(table : 0x", 0), 0u) << got[0];
  EXPECT_NE(got[0].find(",\"obj\":\"named\"}"), std::string::npos) << got[0];
}

TEST_F(HttpNatives, UnsupportedDataAndEmptyUrlStartNothing)
{
  LogCapture log;
  Sdbind::Object five = run("return 5"), table = run("return {}");
  EXPECT_FALSE(httpPostJson(url("/echo").c_str(), five, record));
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "Unsupported JSON object type 67108866")) << log.text();
  EXPECT_FALSE(httpPostJsonSync(url("/echo").c_str(), five, record));
  // The type is refused before an event is made; a leftover event that nobody sets would hold up
  // the shutdown.
  EXPECT_TRUE(launcherProcess().waitableEvents.empty());
  EXPECT_FALSE(httpPostJson("", table, record));
  EXPECT_FALSE(httpPostJson(nullptr, table, record));
}

TEST_F(HttpNatives, SyncPostsAreWaitedForAtShutdown)
{
  LogCapture log;
  // The third object stays null and serves as the missing callback below.
  Sdbind::Object a = run("return {n = 1}"), b = run("return {n = 2}"), none;
  // The slow answer makes sure the wait finds an unset event: when every event is already
  // set, the wait does nothing and keeps them.
  ASSERT_TRUE(httpPostJsonSync(url("/slow").c_str(), a, record));
  ASSERT_TRUE(httpPostJsonSync(url("/echo").c_str(), b, none)); // its answer is dropped
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "Created waitable event #0 for JSON sender"));
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "Created waitable event #1 for JSON sender"));
  // Returns after both requests have ended and empties the list of events, as the checks below
  // show.
  waitForWaitableEvents(nullptr);
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "Waiting for 2 waitable events...")) << log.text();
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "All waitable events occured")) << log.text();
  EXPECT_TRUE(launcherProcess().waitableEvents.empty());
  // The log proves that both posts reached the server, including the one whose answer nobody
  // receives.
  EXPECT_EQ(requests("\"POST /slow HTTP/1.1\" 200"), 1u);
  EXPECT_EQ(requests("\"POST /echo HTTP/1.1\" 200"), 1u);
  // The answer was queued before its event was set: the wait itself may already have run
  // it (it drains the queue while an event is unset), else it is still queued now.
  drain();
  // Only the first post had a function, so there is one call although two answers came back.
  EXPECT_EQ(calls(), Calls{"{\"n\":\"1\"}"});
  // Nothing pending: no waitable-event line at all.
  log.clear();
  waitForWaitableEvents(nullptr);
  EXPECT_EQ(log.lines().size(), 0u) << log.text();
}

TEST_F(HttpNatives, TransportErrorCallsNothingAndReleasesTheFunctionOnTheMainThread)
{
  Sdbind::Object table = run("return {}");
  // The www folder has no such file, so the server does answer, but its 404 counts as an error and
  // its body is not handed on.
  ASSERT_TRUE(httpPostJsonSync(url("/missing").c_str(), table, record)); // status 404
  // The port was free a moment ago, so nothing is expected to listen there and the connection
  // fails.
  ASSERT_TRUE(httpPostJsonSync(("http://127.0.0.1:" + std::to_string(testutil::free_tcp_port()) + "/").c_str(), table, record));
  waitForWaitableEvents(nullptr);
  // The functions that were not called are released through the queue, so the reference count is
  // right only after draining.
  drain();
  EXPECT_EQ(calls(), Calls{});
  EXPECT_EQ(svm_get_ref_count(vm, &record.getHandle()), 1u); // only the test's own holder is left
}

TEST_F(HttpNatives, StoppingLauncherStartsAndPostsNothing)
{
  Sdbind::Object table = run("return {}");
  launcherProcess().appStopping.set();
  // The post is still accepted and returns true; the stop takes effect later, when onStart refuses
  // the request.
  ASSERT_TRUE(httpPostJsonSync(url("/echo").c_str(), table, record));
  // The event is set although nothing was sent, so a refused request cannot keep the shutdown
  // waiting.
  ASSERT_TRUE(launcherProcess().waitableEvents.back()->wait(10000));
  drain();
  EXPECT_EQ(calls(), Calls{});
  // An empty access log shows that the request never got to the server, not merely that its answer
  // was dropped.
  EXPECT_EQ(nginx.accessLog(), "");
}

TEST(NewsBody, IsCutBetweenExactBodyTags)
{
  struct Case
  {
    std::string page, body;
  };
  // The cases cover tags in the wrong case, a tag with an attribute, a missing end tag, an end tag
  // before the start, two bodies of which the first wins, and stray "<" characters around the
  // start tag.
  const Case cases[] = {
      {"<html><body>News</body></html>", "News"},
      {"<HTML><BODY>News</BODY></HTML>", "<HTML><BODY>News</BODY></HTML>"},
      {"<body></body>", ""},
      {"head<body>cut</body>", "cut"},
      {"<body>", "<body>"},
      {"<body x>a</body>", "<body x>a</body>"},
      {"<body>a</body><body>b</body>", "a"},
      {"</body><body>only start", "</body><body>only start"},
      {"<b<body><</body>", "<"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(extractNewsBody(c.page), c.body) << c.page;
}

TEST_F(HttpNatives, NewsPagesReachTheCallbackCut)
{
  const std::pair<const char *, const char *> pages[] = {
      {"a.html", "<html><body>News</body></html>"},
      {"b.html", "<HTML><BODY>News</BODY></HTML>"},
      {"c.html", "<body></body>"},
      {"d.html", "x<body>end</body>"},
  };
  for (const auto &page : pages)
    testutil::write_file(dir.file("www/news/") + page.first, page.second);
  size_t n = 0;
  for (const auto &page : pages)
  {
    getGameNews(url(std::string("/news/") + page.first).c_str(), record);
    // Each page is awaited before the next is asked for. The requests run on threads of their own,
    // so their answers could otherwise arrive in a different order.
    callsAfterDraining(++n);
  }
  // The page with an empty body still causes a call, with an empty string.
  EXPECT_EQ(calls(), (Calls{"News", "<HTML><BODY>News</BODY></HTML>", "", "end"}));
  Sdbind::Object none;
  getGameNews(url("/news/a.html").c_str(), none);
  getGameNews(nullptr, record);
  // Had one of the last two calls started a request, it would be ended here, before the log is
  // counted.
  KeHttpManager::instance().stopAll();
  // The one request is the first fetch of a.html in the loop.
  EXPECT_EQ(requests("\"GET /news/a.html HTTP/1.1\""), 1u); // no request without a callback
}
} // namespace
