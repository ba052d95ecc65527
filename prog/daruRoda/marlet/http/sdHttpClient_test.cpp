#include "prog/daruRoda/marlet/http/sdHttpClient.h"

#include "prog/daruRoda/marlet/http/eventBusTestUtil.h"
#include "prog/daruRoda/marlet/http/httpClient.h"
#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/log/logCapture.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "testing/serverProcess.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace
{
using bustest::BusFixture;

class OrvanHttp : public BusFixture
{
protected:
  testutil::NginxServer nginx;
  std::string base;
  bustest::Machine *ui = nullptr;

  void SetUp() override
  {
    BusFixture::SetUp();
    mark_main_thread();
    int port = testutil::free_tcp_port();
    mkdir(dir.file("nginx").c_str(), 0755);
    mkdir(dir.file("www").c_str(), 0755);
    std::ofstream(dir.file("www/file.bin"), std::ios::binary) << std::string(300000, 'z');
    std::ofstream(dir.file("www/zero.bin"), std::ios::binary);
    std::string block = "server { listen 127.0.0.1:" + std::to_string(port) +
                        ";\n"
                        "location = /ok { return 200 'hello'; }\n"
                        "location = /empty { return 204; }\n"
                        "location = /redir { return 302 /ok; }\n"
                        "location = /echo { echo_read_request_body; echo \"$content_type|$request_body\"; }\n"
                        "location = /sleep { echo_sleep 30; echo late; }\n"
                        "location /files/ { alias " +
                        dir.file("www") + "/; }\n}\n";
    ASSERT_TRUE(nginx.start(dir.file("nginx"), block, port));
    base = "http://127.0.0.1:" + std::to_string(port);
    ui = &bound("ui", 1);
    bindmarlet::bind_orvan_http(*ui->mods);
  }
  void TearDown() override
  {
    for (auto &m : machines)
      bindmarlet::http_on_vm_shutdown(m.vm);
    httprequests::shutdown_async();
    perform_delayed_actions_main();
    BusFixture::TearDown();
  }

  std::string http(const std::string &body)
  {
    return eval(*ui, "let H = require(\"orvan.http\")\nlet BASE = \"" + base + "\"\n" + body);
  }
  // Polls (and runs the main thread's queue) until the script's flag is set.
  void poll_until(const Sdbind::Object &state, const char *flag = "done")
  {
    for (int guard = 0;; guard++)
    {
      ASSERT_LT(guard, 60000) << "no answer";
      http_requests_poll();
      perform_delayed_actions_main();
      sdeventbus::process_events(ui->vm);
      Sdbind::Object v = state.getSlot(flag);
      if (v.getType() == SDTYPE_BOOL && svm_get_handle_bool(&v.getHandle()))
        return;
      usleep(1000);
    }
  }
  void poll_until_count(const Sdbind::Object &state, int64_t n)
  {
    for (int guard = 0; svm_get_size(ui->vm, (state.getSlot("got").push(), -1)) < n; guard++)
    {
      ASSERT_LT(guard, 60000) << "no answer";
      svm_pop(ui->vm, 1);
      http_requests_poll();
      perform_delayed_actions_main();
      sdeventbus::process_events(ui->vm);
      usleep(1000);
    }
    svm_pop(ui->vm, 1);
  }
  Sdbind::Object start(const std::string &body)
  {
    return run(*ui, "let H = require(\"orvan.http\")\nlet BASE = \"" + base + "\"\nlet S = {done = false, got = []}\n" + body +
                        "\nreturn S");
  }
  std::string got(const Sdbind::Object &s) { return sdmodulestest::render(ui->vm, s.getSlot("got").getHandle()); }
};

TEST_F(OrvanHttp, ArgumentErrorsStartNothing)
{
  struct Case
  {
    const char *body;
    const char *error;
  } cases[] = {
      {"return H.httpRequest({url = \"\"})", "No url provided"},
      {"return H.httpRequest({url = BASE, method = \"get\"})", "Only GET, POST and HEAD methods are supported"},
      {"return H.httpRequest({url = BASE, data = \"a\", json = {}})", "Only one of 'data' and 'json' arguments can be provided"},
      {"return H.httpRequest({url = BASE, data = 5})",
       "Unsupported 'data' type integer (0X4000002), only string, table, class and instance are supported"},
      {"return H.httpRequest({url = BASE, json = true})",
       "Unsupported 'json' type bool (0X8), only string, table, class and instance are supported"},
      {"return H.httpRequest({url = BASE, headers = {[1] = \"x\"}})", "Header name is not a string"},
      {"return H.httpRequest({url = BASE, callback = 5})", "Provided callback is not of callable type"},
      {"return H.httpRequest({url = BASE, respEventId = 5})", "'respEventId' must be a string"},
      {"return H.httpDownload({url = 5})", "Url is required and must be a string"},
      {"return H.httpDownload({url = BASE})", "Filepath is required and must be a string"},
      {"return H.httpDownload({url = BASE, filepath = \"/nonexistent-dir/x\"})", "Directory /nonexistent-dir/ does not exist"},
      {"return H.httpDownload({url = BASE, filepath = \"$D/a\", doneEventId = \"d\"})", "id is required must be a string"},
      {"return H.httpDownload({url = BASE, filepath = \"$D/a\", doneEventId = \"d\", id = \"i\", updatePeriodMs = 1.5})",
       "updatePeriodMs must be an integer"},
      {"return H.httpDownload({url = BASE, filepath = \"$D/a\", doneEventId = \"d\", id = \"i\", preallocateFile = 1})",
       "preallocateFile must be a bool"},
      {"return H.httpDownload({url = BASE, filepath = \"$D/a\", id = \"i\"})", "doneEventId is required and must be a string"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(http(sdmodulestest::replace_all(c.body, "$D", dir.path())), std::string("ERROR: ") + c.error) << c.body;
  EXPECT_EQ(httprequests::active_count(), 0);
  // Arguments are checked before any file is touched.
  EXPECT_FALSE(std::filesystem::exists(dir.file("a")));
}

TEST_F(OrvanHttp, RequestsAnsweredByCallbackAndEvent)
{
  auto s = start("E.subscribe(\"resp\", @(r) S.got.append([\"event\", r.status, r.http_code, r.context]))\n"
                 "H.httpRequest({url = BASE + \"/ok\", method = \"GET\", context = 7, respEventId = \"resp\",\n"
                 "  callback = function(r) { S.got.append([\"cb\", r.status, r.http_code, r.context, r.body.len(),\n"
                 "    r.headers[\"Content-Length\"]]) }})\n"
                 "H.httpRequest({url = BASE + \"/empty\", method = \"GET\",\n"
                 "  callback = function(r) { S.got.append([r.http_code, \"body\" in r, \"headers\" in r]) }})\n"
                 "H.httpRequest({url = BASE + \"/echo\", data = {a = 1}, headers = {[\"content-type\"] = \"text/x\"},\n"
                 "  callback = @(r) S.got.append([\"form\", r.body.len()])})\n"
                 "H.httpRequest({url = BASE + \"/echo\", json = {},\n"
                 "  callback = @(r) S.got.append([\"json\", r.body.len()])})\n"
                 "H.httpRequest({url = BASE + \"/echo\", data = \"raw\", needResponseHeaders = false,\n"
                 "  callback = function(r) { S.got.append(\"headers\" in r) }})\n"
                 "E.subscribe(\"resp\", @(r) null)");
  poll_until_count(s, 6);
  std::string g = got(s);
  EXPECT_NE(g.find("[\"cb\", 0, 200, 7, 5, \"5\"]"), std::string::npos) << g;
  EXPECT_NE(g.find("[\"event\", 0, 200, 7]"), std::string::npos) << g;
  EXPECT_NE(g.find("[204, false, true]"), std::string::npos) << g;
  // "text/x|a=1\n" and "application/json|{}\n" echoed back.
  EXPECT_NE(g.find("[\"form\", 11]"), std::string::npos) << g;
  EXPECT_NE(g.find("[\"json\", 20]"), std::string::npos) << g;
  EXPECT_NE(g.find(", false, "), std::string::npos) << g;
}

TEST_F(OrvanHttp, IdsAreNeverReused)
{
  auto s = start("S.first <- H.httpRequest({url = BASE + \"/ok\", callback = function(r) { S.done = true }})");
  poll_until(s);
  auto s2 = start("S.second <- H.httpRequest({url = BASE + \"/ok\", method = \"GET\",\n"
                  "  callback = function(r) { S.got.append(r.status)\nS.done = true }})");
  EXPECT_NE(s2.getSlot("second").getHandle().integer, s.getSlot("first").getHandle().integer);
  // Aborting the delivered id leaves the newer request alone.
  http("H.httpAbort(" + std::to_string(s.getSlot("first").getHandle().integer) + ")");
  poll_until(s2);
  EXPECT_EQ(got(s2), "[0]");
}

TEST_F(OrvanHttp, RestrictedHosts)
{
  bindmarlet::set_http_allowed_hosts(ui->vm, {"127.0.0.1", "ok"});
  EXPECT_EQ(http("return H.httpRequest({url = \"ftp://127.0.0.1/\"})"),
            "ERROR: Unknown scheme (only http and https are supported)");
  EXPECT_EQ(http("return H.httpRequest({url = \"http:127.0.0.1/\"})"), "ERROR: Host name / address required");
  EXPECT_EQ(http("return H.httpRequest({url = \"http://ok:1@other/\"})"), "ERROR: Request to host 'other' is forbidden");
  EXPECT_EQ(http("return H.httpRequest({url = \"HTTP://evil.example:80/\"})"),
            "ERROR: Request to host 'evil.example' is forbidden");
  // An allowed host's redirect is not followed.
  auto s = start("H.httpRequest({url = BASE + \"/redir\", method = \"GET\",\n"
                 "  callback = function(r) { S.got.append(r.http_code)\nS.done = true }})");
  poll_until(s);
  EXPECT_EQ(got(s), "[302]");
}

TEST_F(OrvanHttp, ClosedMachineIsNotCalled)
{
  auto s = start("H.httpRequest({url = BASE + \"/ok\", respEventId = \"r\", context = {},\n"
                 "  callback = function(r) { S.got.append(1) }})\n"
                 "E.subscribe(\"r\", function(r) { S.got.append(r.context)\nS.done = true })");
  bindmarlet::http_on_vm_shutdown(ui->vm);
  poll_until(s);
  EXPECT_EQ(got(s), "[null]");
}

TEST_F(OrvanHttp, Downloads)
{
  std::string target = dir.file("out.bin");
  std::ofstream(target) << "old";
  auto s = start("S.events <- []\n"
                 "E.subscribe(\"prog\", @(e) S.events.append(e.downloaded))\n"
                 "E.subscribe(\"done\", function(e) { S.got.append([e.id, e.status, e.http_code, e.downloaded])\n"
                 "  if (S.got.len() == 4) S.done = true })\n"
                 "H.httpDownload({url = BASE + \"/files/file.bin\", filepath = \"" +
                 target +
                 "\", doneEventId = \"done\", progressEventId = \"prog\", updatePeriodMs = 0, id = \"a\"})\n"
                 "H.httpDownload({url = BASE + \"/files/missing\", filepath = \"" +
                 target +
                 "\", doneEventId = \"done\", id = \"b\"})\n"
                 "H.httpDownload({url = BASE + \"/files/zero.bin\", filepath = \"" +
                 dir.file("zero.out") +
                 "\", doneEventId = \"done\", id = \"c\"})\n"
                 "let d = H.httpDownload({url = BASE + \"/sleep\", filepath = \"" +
                 dir.file("slow.out") +
                 "\", doneEventId = \"done\", id = \"d\"})\n"
                 "H.httpAbort(d)");
  poll_until(s);
  std::string g = got(s);
  EXPECT_NE(g.find("[\"a\", 0, 200, 300000]"), std::string::npos) << g;
  EXPECT_NE(g.find("[\"b\", 0, 404, "), std::string::npos) << g;
  EXPECT_NE(g.find("[\"c\", 0, 200, 0]"), std::string::npos) << g;
  EXPECT_NE(g.find("[\"d\", 2, 0, 0]"), std::string::npos) << g;
  EXPECT_EQ(std::filesystem::file_size(target), 300000u);
  EXPECT_EQ(std::filesystem::file_size(dir.file("zero.out")), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("slow.out")));
  // No temporary file is left beside the targets.
  int entries = 0;
  for (auto &e : std::filesystem::directory_iterator(dir.path()))
    entries += e.path().filename().string().find(".part") != std::string::npos;
  EXPECT_EQ(entries, 0);
  perform_delayed_actions_main();
  sdeventbus::process_events(ui->vm);
  std::string events = sdmodulestest::render(ui->vm, s.getSlot("events").getHandle());
  EXPECT_NE(events.find("300000]"), std::string::npos) << events;
}
} // namespace
