/*
 * Runs scripts that use the "orvan.http" module against a local nginx and checks what reaches
 * them. A test's script starts requests or downloads and collects the answers in a table S, which
 * the C++ side holds on to. Nothing arrives until the test polls: a round drives the HTTP client,
 * then the main thread's queue, then the machine's event bus, and looks at S again. The collected
 * answers are then rendered to text and compared, and for downloads the files on disk are checked
 * too. The module has to be bound before a script requires it, and pending callbacks have to be
 * dropped before the machines close.
 */
#include "prog/daruRoda/marlet/http/sdHttpClient.h"

#include "prog/daruRoda/marlet/http/eventBusTestUtil.h"
#include "prog/daruRoda/marlet/http/httpClient.h"
#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/log/logCapture.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "testing/serverProcess.h"

#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace
{
using bustest::BusFixture;

// GoogleTest builds a new fixture object for each test, so the server, its port and the base URL
// are not shared between tests. Scripts run on the ui machine, and its event bus is the one the
// polling helpers process.
class OrvanHttp : public BusFixture
{
protected:
  testutil::NginxServer nginx;
  std::string base;
  bustest::Machine *ui = nullptr;

  // The folders and served files are made before nginx starts, because its configuration points
  // into them. A failed start returns from here with ui still null; GoogleTest then skips the test
  // body but still calls TearDown, which for that reason walks the machines and does not use ui.
  void SetUp() override
  {
    BusFixture::SetUp();
    mark_main_thread();
    int port = testutil::free_tcp_port();
    mkdir(dir.file("nginx").c_str(), 0755);
    mkdir(dir.file("www").c_str(), 0755);
    std::ofstream(dir.file("www/file.bin"), std::ios::binary) << std::string(300000, 'z');
    // Opening the stream is enough to create the file; nothing is written, so it serves as the
    // zero-length download.
    std::ofstream(dir.file("www/zero.bin"), std::ios::binary);
    // The three prefix locations serve the same www folder in different ways: plainly, limited to
    // 1 MiB/s per connection, and from a ready-made .gz twin when the client accepts gzip. In
    // /echo the body must be read first, or $request_body would be empty; echo also adds a
    // newline, which counts in the lengths tests expect. /sleep sends nothing for 30 seconds,
    // which lets tests abort it or let it stall.
    std::string block = "server { listen 127.0.0.1:" + std::to_string(port) +
                        ";\n"
                        "location = /ok { return 200 'hello'; }\n"
                        "location = /empty { return 204; }\n"
                        "location = /redir { return 302 /ok; }\n"
                        "location = /echo { echo_read_request_body; echo \"$content_type|$request_body\"; }\n"
                        "location = /sleep { echo_sleep 30; echo late; }\n"
                        "location /files/ { alias " +
                        dir.file("www") +
                        "/; }\n"
                        "location /throttled/ { alias " +
                        dir.file("www") +
                        "/; limit_rate 1m; }\n"
                        "location /static/ { alias " +
                        dir.file("www") + "/; gzip_static on; }\n}\n";
    ASSERT_TRUE(nginx.start(dir.file("nginx"), block, port));
    base = "http://127.0.0.1:" + std::to_string(port);
    // Binding follows at once, since a script that requires "orvan.http" before it would not find
    // the module.
    ui = &bound("ui", 1);
    bindmarlet::bind_orvan_http(*ui->mods);
  }
  void TearDown() override
  {
    // Callbacks and contexts go first, while the machines are still open, so that the shutdown of
    // the client and the queued actions run below cannot call into a script. The low-speed limit
    // belongs to the process and not to a machine, so it is put back to 60 for the tests that
    // follow.
    for (auto &m : machines)
      bindmarlet::http_on_vm_shutdown(m.vm);
    httprequests::shutdown_async();
    bindmarlet::set_download_low_speed_time(60);
    perform_delayed_actions_main();
    BusFixture::TearDown();
  }

  // Evaluates the body with H and BASE already declared and gives the result as text. A raised
  // script error comes back as text too, starting with "ERROR: ", so error cases are compared like
  // ordinary results.
  std::string http(const std::string &body)
  {
    return eval(*ui, "let H = require(\"orvan.http\")\nlet BASE = \"" + base + "\"\n" + body);
  }
  // Polls (and runs the main thread's queue) until the script's flag is set.
  void poll_until(const Sdbind::Object &state, const char *flag = "done")
  {
    // Each round sleeps at least 1 ms, so 60000 rounds give an answer at least a minute. The
    // ASSERT returns from this helper alone: the test is marked failed, but its body carries on
    // with whatever S holds.
    for (int guard = 0;; guard++)
    {
      ASSERT_LT(guard, 60000) << "no answer";
      http_requests_poll();
      perform_delayed_actions_main();
      sdeventbus::process_events(ui->vm);
      // A flag that is missing or not yet a bool counts as not set, so a script may create it
      // late.
      Sdbind::Object v = state.getSlot(flag);
      if (v.getType() == SDTYPE_BOOL && svm_get_handle_bool(&v.getHandle()))
        return;
      usleep(1000);
    }
  }
  // Waits for a number of entries in S.got, for scripts whose answers come from several handlers
  // and have no single last one to set a flag.
  void poll_until_count(const Sdbind::Object &state, int64_t n)
  {
    // The comma expression pushes S.got and yields -1, so the size is taken from the stack top.
    // Each evaluation leaves that one value behind: the loop body pops it before the next round,
    // and the pop after the loop removes the last one. With n = 6, a size of 5 pops and polls
    // again, while 6 leaves the loop.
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
  // The returned object is the same table the script's handlers close over, so entries they add
  // during later polls show up through it. Each call declares a new S, which keeps two scripts in
  // one test apart.
  Sdbind::Object start(const std::string &body)
  {
    return run(*ui, "let H = require(\"orvan.http\")\nlet BASE = \"" + base + "\"\nlet S = {done = false, got = []}\n" + body +
                        "\nreturn S");
  }
  // Rendering the whole array lets one text comparison cover the count, order and types of the
  // entries, as in [[204, false, true]].
  std::string got(const Sdbind::Object &s) { return sdmodulestest::render(ui->vm, s.getSlot("got").getHandle()); }

  // Starts downloads (url path, target) with progress events every chunk and polls until
  // every done event came; S.got holds [id, status, http_code, downloaded] per download,
  // S.progress[id] the counts progress events carried.
  Sdbind::Object download_all(const std::vector<std::pair<std::string, std::string>> &jobs, const std::string &extra = "")
  {
    // The handlers are subscribed before the downloads start, so no event can come too early for
    // them. The done flag is set when S.got reaches the number of jobs, which is tested only as a
    // done event arrives; an empty job list would therefore never finish.
    std::string body = "S.progress <- {}\n"
                       "E.subscribe(\"prog\", function(e) { if (!(e.id in S.progress)) S.progress[e.id] <- []\n"
                       "  S.progress[e.id].append(e.downloaded) })\n"
                       "E.subscribe(\"done\", function(e) { S.got.append([e.id, e.status, e.http_code, e.downloaded])\n"
                       "  if (S.got.len() == " +
                       std::to_string(jobs.size()) + ") S.done = true })\n";
    // A job's index becomes its id, so the first job answers as "0". A path such as /sleep is
    // joined to BASE in the script, while one starting with "http" is used as it is, for servers
    // other than nginx. The extra text lands inside the argument table after the id, so it must
    // begin with a comma.
    for (size_t i = 0; i < jobs.size(); i++)
      body += std::string("H.httpDownload({url = ") + (jobs[i].first.rfind("http", 0) == 0 ? "\"" : "BASE + \"") + jobs[i].first +
              "\", filepath = \"" + jobs[i].second + "\", doneEventId = \"done\", progressEventId = \"prog\",\n" +
              "  updatePeriodMs = 0, id = \"" + std::to_string(i) + "\"" + extra + "})\n";
    Sdbind::Object s = start(body);
    poll_until(s);
    // Progress posted in the last poll reaches the machine at the next pass.
    perform_delayed_actions_main();
    sdeventbus::process_events(ui->vm);
    return s;
  }
  std::string progress(const Sdbind::Object &s, int id)
  {
    // The ids are strings in the events, hence the conversion of the number before the lookup.
    return sdmodulestest::render(ui->vm, s.getSlot("progress").getSlot(std::to_string(id).c_str()).getHandle());
  }
  // The names in the folder that are not in `keep` (scripts aside), "" when none.
  static std::string strays(const std::string &folder, const std::set<std::string> &keep)
  {
    // The folder is not searched recursively, but subfolders count as entries, so callers list
    // those they expect as well. Each name ends in a space, which lets the results for two folders
    // be joined and compared with "" in one go.
    std::string out;
    for (auto &e : std::filesystem::directory_iterator(folder))
      if (!keep.count(e.path().filename().string()) && e.path().extension() != ".mrl")
        out += e.path().filename().string() + " ";
    return out;
  }
};

// Bytes of a fixed pseudo-random sequence (incompressible).
std::string noise(size_t size, uint64_t seed)
{
  std::string out(size, '\0');
  // The shifts below turn a state of zero into zero for ever. Adding 1 keeps seed 0 usable: it
  // starts from x = 1.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; i += 8)
  {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The last step copies just what is left: for a size of 10, the step at i = 8 writes 2 bytes
    // and stays inside the string.
    memcpy(&out[i], &x, std::min<size_t>(8, size - i));
  }
  return out;
}

// sha1sum prints the 40 hex digits first and the file name after them, so the cut leaves the
// digest alone and files in different places can be compared. When the tool fails, its output is
// returned in place of a digest and appears in the test's message.
std::string sha1_of(const std::string &path)
{
  testutil::ProcessResult r = testutil::run_process({"sha1sum", path});
  return r.exitCode == 0 ? r.out.substr(0, 40) : "sha1sum failed: " + r.out;
}

TEST_F(OrvanHttp, ArgumentErrorsStartNothing)
{
  // The error text is compared whole. The cases also pin down finer rules: method names are
  // case-sensitive, an empty json table counts as provided, and a download's folder must already
  // exist.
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
  // A call that raised must not have left a request running behind it.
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
  // Five requests give six entries, because the first is answered both by its callback and by its
  // event.
  poll_until_count(s, 6);
  // The requests run at the same time and may finish in any order, so entries are searched for and
  // not compared by position.
  std::string g = got(s);
  EXPECT_NE(g.find("[\"cb\", 0, 200, 7, 5, \"5\"]"), std::string::npos) << g;
  EXPECT_NE(g.find("[\"event\", 0, 200, 7]"), std::string::npos) << g;
  // An answer without content leaves the body slot out altogether, while the headers are still
  // there.
  EXPECT_NE(g.find("[204, false, true]"), std::string::npos) << g;
  // "text/x|a=1\n" and "application/json|{}\n" echoed back.
  EXPECT_NE(g.find("[\"form\", 11]"), std::string::npos) << g;
  // The length 20 is 16 for the content type, 1 for the bar, 2 for {} and 1 for the newline. The
  // 11 above adds up the same way, 6 + 1 + 3 + 1, and so also shows that the script's lower-case
  // header took the place of the default content type.
  EXPECT_NE(g.find("[\"json\", 20]"), std::string::npos) << g;
  EXPECT_NE(g.find(", false, "), std::string::npos) << g;
}

TEST_F(OrvanHttp, IdsAreNeverReused)
{
  auto s = start("S.first <- H.httpRequest({url = BASE + \"/ok\", callback = function(r) { S.done = true }})");
  poll_until(s);
  auto s2 = start("S.second <- H.httpRequest({url = BASE + \"/ok\", method = \"GET\",\n"
                  "  callback = function(r) { S.got.append(r.status)\nS.done = true }})");
  // The first request was polled to its end before the second began, so its id would be free by
  // now if ids were handed out again.
  EXPECT_NE(s2.getSlot("second").getHandle().integer, s.getSlot("first").getHandle().integer);
  // Aborting the delivered id leaves the newer request alone.
  http("H.httpAbort(" + std::to_string(s.getSlot("first").getHandle().integer) + ")");
  poll_until(s2);
  // Status 0 means the second request ran to its end; an aborted one would report 2.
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
  // /redir leads to /ok on the same server, which would answer 200, so 302 is the first answer
  // handed over as it came.
  EXPECT_EQ(got(s), "[302]");
}

TEST_F(OrvanHttp, ClosedMachineIsNotCalled)
{
  auto s = start("H.httpRequest({url = BASE + \"/ok\", respEventId = \"r\", context = {},\n"
                 "  callback = function(r) { S.got.append(1) }})\n"
                 "E.subscribe(\"r\", function(r) { S.got.append(r.context)\nS.done = true })");
  // Called before the first poll, so the answer cannot have been delivered yet. The machine itself
  // stays open and can still receive the event.
  bindmarlet::http_on_vm_shutdown(ui->vm);
  poll_until(s);
  // The single entry comes from the event, with its context gone; a callback that still ran would
  // have added a 1.
  EXPECT_EQ(got(s), "[null]");
}

TEST_F(OrvanHttp, Downloads)
{
  std::string target = dir.file("out.bin");
  // Downloads "a" and "b" share this target, and "b" ends in a 404. Whichever finishes first, the
  // file must end up with the 300000 bytes of "a", neither the old text nor the error page.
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
  // Status describes the transfer and http_code the server's reply, so a 404 that arrived in full
  // still has status 0. The byte count is left open, as it is the size of nginx's error page.
  EXPECT_NE(g.find("[\"b\", 0, 404, "), std::string::npos) << g;
  EXPECT_NE(g.find("[\"c\", 0, 200, 0]"), std::string::npos) << g;
  // Aborted in the same script that started it, "d" still gets its done event, with status 2 and
  // neither a reply code nor bytes.
  EXPECT_NE(g.find("[\"d\", 2, 0, 0]"), std::string::npos) << g;
  EXPECT_EQ(std::filesystem::file_size(target), 300000u);
  EXPECT_EQ(std::filesystem::file_size(dir.file("zero.out")), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("slow.out")));
  // No temporary file is left beside the targets.
  int entries = 0;
  for (auto &e : std::filesystem::directory_iterator(dir.path()))
    entries += e.path().filename().string().find(".part") != std::string::npos;
  EXPECT_EQ(entries, 0);
  // One more pass brings in progress events still queued when the last done event ended the
  // polling.
  perform_delayed_actions_main();
  sdeventbus::process_events(ui->vm);
  std::string events = sdmodulestest::render(ui->vm, s.getSlot("events").getHandle());
  EXPECT_NE(events.find("300000]"), std::string::npos) << events;
}

// A 256 MiB body streams to disk: the file's SHA-1 is sha1sum's of the served file.
TEST_F(OrvanHttp, LargeDownloadMatchesTheServedFile)
{
  {
    // Each 1 MiB block has its own seed, so a block lost, repeated or out of place changes the
    // hash. The inner scope closes the stream, and so flushes it, before the server reads the
    // file.
    std::ofstream big(dir.file("www/big.bin"), std::ios::binary);
    for (uint64_t mib = 0; mib < 256; mib++)
      big << noise(1 << 20, mib);
  }
  auto s = download_all({{"/files/big.bin", dir.file("big.out")}});
  EXPECT_EQ(got(s), "[[\"0\", 0, 200, 268435456]]");
  EXPECT_EQ(sha1_of(dir.file("big.out")), sha1_of(dir.file("www/big.bin")));
}

// Throttled, compressed, cut short, stalled: the file is whole or not there at all.
TEST_F(OrvanHttp, DownloadsThatStreamSlowlyOrEndEarly)
{
  std::string payload = noise(3 << 20, 7);
  ASSERT_TRUE(testutil::write_file(dir.file("www/throttled.bin"), payload));
  // An incompressible file served from its gzip twin: the compressed Content-Length is
  // longer than the body, so a preallocated file must be cut back to the bytes written.
  std::string small = noise(200000, 8);
  ASSERT_TRUE(testutil::write_file(dir.file("www/noise.bin"), small));
  ASSERT_EQ(testutil::run_process({"gzip", "-k", "-9", dir.file("www/noise.bin")}).exitCode, 0);
  // If the twin were not longer than the plain file, the noise.bin download would not exercise the
  // cutting back.
  ASSERT_GT(std::filesystem::file_size(dir.file("www/noise.bin.gz")), small.size());
  // A server that promises 1000000 bytes, sends 5000 and closes.
  int port = testutil::free_tcp_port();
  // The server reads up to the blank line that ends the request before it answers. It accepts in a
  // loop, so an earlier connection to the port does not use it up.
  testutil::ServerProcess early;
  ASSERT_TRUE(early.start({testutil::PYTHON, "-c",
                           "import socket, sys\n"
                           "s = socket.socket()\n"
                           "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                           "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                           "s.listen(8)\n"
                           "while True:\n"
                           "    c, _ = s.accept()\n"
                           "    data = b''\n"
                           "    while b'\\r\\n\\r\\n' not in data:\n"
                           "        chunk = c.recv(4096)\n"
                           "        if not chunk: break\n"
                           "        data += chunk\n"
                           "    c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 1000000\\r\\n\\r\\n' + b'x' * 5000)\n"
                           "    c.close()\n",
                           std::to_string(port)},
                          dir.file("early.log")));
  ASSERT_TRUE(early.waitForPort(port));
  for (const char *name : {"early.out", "stalled.out"})
    ASSERT_TRUE(testutil::write_file(dir.file(name), "old"));
  // At the usual 60 s the silent /sleep would answer after 30 s and the download would succeed.
  // The throttled file is not caught by the 1 s limit, because about 1 MiB/s keeps flowing.
  bindmarlet::set_download_low_speed_time(1);
  auto s = download_all({{"/throttled/throttled.bin", dir.file("throttled.out")},
                         {"/static/noise.bin", dir.file("noise.out")},
                         {"http://127.0.0.1:" + std::to_string(port) + "/", dir.file("early.out")},
                         {"/sleep", dir.file("stalled.out")}});
  std::string g = got(s);
  EXPECT_NE(g.find("[\"0\", 0, 200, 3145728]"), std::string::npos) << g;
  EXPECT_NE(g.find("[\"1\", 0, 200, 200000]"), std::string::npos) << g;
  // The reply code was 200 and 5000 bytes came, yet the status is 1 because 1000000 were promised.
  // A caller must therefore look at the status and not at http_code alone.
  EXPECT_NE(g.find("[\"2\", 1, 200, 5000]"), std::string::npos) << g;
  EXPECT_NE(g.find("[\"3\", 1, "), std::string::npos) << g;
  EXPECT_EQ(testutil::read_file(dir.file("throttled.out")), payload);
  EXPECT_EQ(testutil::read_file(dir.file("noise.out")), small);
  // A transfer that ends early or stalls leaves the earlier file as it was.
  EXPECT_EQ(testutil::read_file(dir.file("early.out")), "old");
  EXPECT_EQ(testutil::read_file(dir.file("stalled.out")), "old");
  EXPECT_EQ(strays(dir.path(), {"nginx", "www", "early.log", "throttled.out", "noise.out", "early.out", "stalled.out"}) +
                strays(dir.file("www"), {"throttled.bin", "noise.bin", "noise.bin.gz", "file.bin", "zero.bin"}),
            "");
  // The throttled body came in many chunks: progress rose step by step to the end.
  std::string p = progress(s, 0);
  EXPECT_NE(p.find(", 3145728]"), std::string::npos) << p;
  Sdbind::Object list = s.getSlot("progress").getSlot("0");
  list.push(ui->vm);
  int64_t steps = svm_get_size(ui->vm, -1);
  svm_pop(ui->vm, 1);
  EXPECT_GT(steps, 10) << p;
  // Equal neighbours fail as well, so each progress event must report more bytes than the one
  // before it.
  for (int64_t i = 1; i < steps; i++)
    EXPECT_LT(list.getSlotAt(i - 1).getHandle().integer, list.getSlotAt(i).getHandle().integer) << p;
  // The server answers that path with the compressed twin (curl asking as the client does).
  testutil::ProcessResult head = testutil::run_process(
      {"curl", "-s", "-D", "-", "-o", "/dev/null", "-H", "Accept-Encoding: gzip", base + "/static/noise.bin"});
  // Confirms that nginx really picks the twin for this path; from the plain file, Content-Length
  // would equal the body and the noise.bin case would prove nothing.
  EXPECT_NE(head.out.find("Content-Encoding: gzip"), std::string::npos) << head.out;
  EXPECT_NE(head.out.find("Content-Length: " + std::to_string(std::filesystem::file_size(dir.file("www/noise.bin.gz")))),
            std::string::npos)
      << head.out;
}

// A disk that fills up: the write error aborts the download (status 2), the partial file
// goes, the earlier file stays, with and without preallocation. A body larger than the
// disk fails on the way; one smaller than the file's buffer fails only when the file is
// closed, which must fail the download all the same.
class OrvanHttpFullDisk : public OrvanHttp, public ::testing::WithParamInterface<size_t>
{
};

TEST_P(OrvanHttpFullDisk, LeavesTheEarlierFile)
{
  std::string disk = dir.file("disk");
  mkdir(disk.c_str(), 0755);
  // A mount namespace of this thread's own, so the small disk is seen by nothing else.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "no private mount namespace here: " << strerror(errno);
  // Detaches the disk on each way out from here, a failed ASSERT included. It is declared before
  // the log and the results, so it is destroyed after them, and a lazy unmount does not fail over
  // files still open.
  struct Unmount
  {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};
  // The served file lies in www, outside the small disk, so the space runs out on the download's
  // side alone.
  ASSERT_TRUE(testutil::write_file(dir.file("www/big.bin"), noise(GetParam(), 9)));
  ASSERT_TRUE(testutil::write_file(disk + "/a.out", "old"));
  ASSERT_TRUE(testutil::write_file(disk + "/b.out", "old"));
  LogCapture log;
  auto s = download_all({{"/files/big.bin", disk + "/a.out"}});
  // The first run's handlers listen for the same event names and would otherwise add the second
  // run's answers to the first S.
  sdeventbus::clear_subscriptions(ui->vm);
  auto s2 = download_all({{"/files/big.bin", disk + "/b.out"}}, ", preallocateFile = false");
  // Searching backwards from position 0 makes this a prefix test. The rest of the entry is left
  // open, since the bytes counted depend on how far the download got.
  EXPECT_EQ(got(s).rfind("[[\"0\", 2, ", 0), 0u) << got(s);
  EXPECT_EQ(got(s2).rfind("[[\"0\", 2, ", 0), 0u) << got(s2);
  EXPECT_NE(log.text().find("Writing to the file failed, aborting download"), std::string::npos) << log.text();
  EXPECT_EQ(testutil::read_file(disk + "/a.out"), "old");
  EXPECT_EQ(testutil::read_file(disk + "/b.out"), "old");
  EXPECT_EQ(strays(disk, {"a.out", "b.out"}), "");
}

// Both sizes exceed the 256 KiB disk, by 12 times and by 2, so neither download can succeed. The
// 512 KiB body is the one meant to fail at closing.
INSTANTIATE_TEST_SUITE_P(BodySizes, OrvanHttpFullDisk, ::testing::Values(size_t(3) << 20, size_t(512) << 10));
} // namespace
