/*
 * Runs the web server in the test process and talks to it over real sockets through short Python
 * clients. The fixture mounts a folder of pages, points the project source at a list of fake
 * projects and picks a free port; each test fills that list, starts the server and compares status
 * lines, bodies or JSON. Requests are answered on the server's threads, which read the fixture's
 * projects, so a test sets these up before it sends a message, and the server must stop before the
 * fixture goes away.
 */
#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <unistd.h>

#include <string>
#include <vector>

#include "launcher/content/fileManager.h"
#include "launcher/host/webStatus/webStatus.h"
#include "prog/engine/log/logCapture.h"
#include "testing/serverProcess.h"
#include "testing/testUtil.h"
#include "updater/core/keLogCapture.h"
#include "updater/downloader/kedProject.h"

namespace
{
// A downloader project that answers the status queries from fixed records.
class StatusProject final : public IKestrun2DownloaderProject
{
public:
  int state = 0;
  // When false, getPeers also returns null, so one flag switches between a project with figures
  // and one without.
  bool downloading = false; // getNetStatus answers only while downloading
  KedNetStatus net;
  std::vector<KedPeerRecord> peers;

  int getState() override { return state; }
  // Leaves the status untouched outside a download. The server ignores the result and reports what
  // its own KedNetStatus was constructed with, which is how the zeros and the eta of -1 reach the
  // JSON.
  bool getNetStatus(KedNetStatus *status) override
  {
    if (downloading)
      *status = net;
    return downloading;
  }
  // Makes a new list on each call because the caller takes ownership: the server holds it in a
  // KeOwned. Null is a valid answer and gives an empty peers array.
  IKestrun2DownloaderPeers *getPeers() override
  {
    if (!downloading)
      return nullptr;
    KedPeersInfo *list = new KedPeersInfo;
    list->records = peers;
    return list;
  }
  // From here on the overrides only make the class concrete. The snapshot reads a project through
  // getState, getNetStatus and getPeers alone.
  IKestrun2Kep *getKep() override { return nullptr; }
  const char *getKepPath() override { return ""; }
  bool poll() override { return false; }
  void stop() override {}
  void cancel() override {}
  bool pause() override { return false; }
  bool resume() override { return false; }
  bool isPaused() override { return false; }
  void checkFast() override {}
  void download() override {}
  bool partialDownload(const char *const *, int) override { return false; }
  void update() override {}
  void seed() override {}
  void uninstall() override {}
  void purify(const char *const *, int) override {}
  void purifyEx(const char *const *, int, const char *const *, int) override {}
  void setKepCacheFolder(const char *) override {}
  void enableContentPacks(const char *) override {}
  void enablePack(const char *) override {}
  void enableTag(const char *) override {}
  void enableAllPacks() override {}
  void setPackPriority(const char *, int) override {}
  int64_t getPackFilesSize(const char *) override { return 0; }
  int64_t getPacksFilesSize(const char *const *, int) override { return 0; }
  void setChangedFilesOnly() override {}
  void setPacksOnly() override {}
  void setFileTimeCheckMode(int) override {}
  void setGlobalFlag() override {}
  void disableFileTruncate() override {}
  void addBinaryVariant(const char *) override {}
  void resetFastCheckResult() override {}
  void setPreviousKepPath(const char *) override {}
  void addProtectedFile(const char *) override {}
  void copyEnabledPacks(IKestrun2DownloaderProject *) override {}
  void addCleanupMask(const char *) override {}
  void addCleanupIgnoreMask(const char *) override {}
  const char *getLastErrorText() override { return ""; }
  void compareKep() override {}
  bool stopCurrent() override { return false; }
};

// The record starts zeroed, so the fields not set here come out as 0 or as empty text in the JSON;
// the expected objects in the snapshot test rely on that.
KedPeerRecord peer(const char *address, uint32_t port, int kind, int rtt)
{
  KedPeerRecord p{};
  snprintf(p.address, sizeof(p.address), "%s", address);
  p.port = port;
  p.connectionKind = kind;
  p.rttMs = rtt;
  return p;
}

// Text that is not JSON fails the test with the text in the message, but does not stop it: the
// caller still gets a value to compare.
Json::Value parse(const std::string &text)
{
  Json::Value v;
  EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
  return v;
}

// What a browser would see: each path fetched as written (no normalising), as JSON
// objects {"status", "type", "body"}.
const char *const FETCH = R"(
import http.client, json, sys
port, out = int(sys.argv[1]), []
for path in sys.argv[2:]:
    c = http.client.HTTPConnection('127.0.0.1', port, timeout=10)
    c.request('GET', path)
    r = c.getresponse()
    body = r.read()
    out.append({'status': r.status, 'type': r.getheader('Content-Type') or '',
                'body': body.decode() if r.status == 200 else ''})
    c.close()
print(json.dumps(out))
)";

// Opens the websocket at argv[2], sends one message per word of argv[3] ("-" a message
// that gets no answer: the next one is sent before reading; "frag" one message in two
// fragments), and prints the answers.
const char *const TALK = R"(
import json, sys, websocket
ws = websocket.create_connection('ws://127.0.0.1:%s%s' % (sys.argv[1], sys.argv[2]), timeout=10)
answers = []
for word in sys.argv[3].split():
    if word == 'frag':
        ws.send_frame(websocket.ABNF.create_frame('fr', websocket.ABNF.OPCODE_TEXT, fin=0))
        ws.send_frame(websocket.ABNF.create_frame('ag', websocket.ABNF.OPCODE_CONT, fin=1))
    else:
        ws.send(word)
    if word != '-':
        answers.append(json.loads(ws.recv()))
ws.close()
print(json.dumps(answers))
)";

// Asks for a websocket at the path (argv[2]) with the Host header argv[3] and the
// Origin header argv[4] ("-": none), and prints the first line of the answer.
const char *const UPGRADE = R"(
import socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)
origin = '' if sys.argv[4] == '-' else 'Origin: %s\r\n' % sys.argv[4]
s.sendall(('GET %s HTTP/1.1\r\nHost: %s\r\n%sUpgrade: websocket\r\nConnection: Upgrade\r\n'
           'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n'
           % (sys.argv[2], sys.argv[3], origin)).encode())
answer = b''
while b'\n' not in answer:
    chunk = s.recv(4096)
    if not chunk:
        break
    answer += chunk
print(answer.split(b'\n')[0].decode(errors='replace'))
)";

// Holds what the server reads while it runs: the pages, the projects and the registry. The tests
// start the server themselves, as the address setting and the file manager differ between them;
// TearDown stops it.
class WebStatus : public ::testing::Test
{
protected:
  void SetUp() override
  {
    port = testutil::free_tcp_port();
    testutil::write_file(pagesDir.file("webui.html"), "<html>web ui</html>");
    testutil::write_file(pagesDir.file("launcher-status.html"), "<html>status</html>");
    // Present in the mounted file system but on no route, so a request for it shows that being
    // mounted is not enough to be served.
    testutil::write_file(pagesDir.file("settings.blk"), "secret:t=\"1\"");
    pages.mountFolderFiles(KePath(""), KePath(pagesDir.path()));
    source() = this;
    // The hook is a plain function pointer, so the lambda cannot capture the fixture and finds it
    // through source() instead.
    webStatusSource().forEachProject = [](void (*visit)(IKestrun2DownloaderProject *, void *), void *context)
    {
      WebStatus *self = source();
      // Counts before the list is chosen, so the first snapshot is visit 1. The count also tells a
      // test how many snapshots were built.
      self->visits++;
      for (IKestrun2DownloaderProject *p : self->projectsOfVisit(self->visits))
        visit(p, context);
    };
  }
  void TearDown() override
  {
    // Comes first because stopping waits for the server's threads: after it no thread can call the
    // hook or follow the fixture pointer, which the next lines clear.
    stopStatWebServer(); // also when an assertion ended the test early
    webStatusSource() = WebStatusSource();
    source() = nullptr;
  }

  // Returns a reference to the static pointer, so SetUp and TearDown assign through it and the
  // hook reads it.
  static WebStatus *&source()
  {
    static WebStatus *current = nullptr;
    return current;
  }
  // The registry as the n-th snapshot (from 1) sees it.
  std::vector<IKestrun2DownloaderProject *> projectsOfVisit(int n)
  {
    // The null stands between two real projects: the first has already been added when the walk
    // fails, and the one after it must not revive the snapshot.
    if (n == failingVisit)
      return {&idle, nullptr, &checking};
    return registry;
  }

  // One Python process fetches the paths in turn, each on a new connection, and the answers keep
  // the order of the paths.
  Json::Value fetch(const std::vector<std::string> &paths)
  {
    std::vector<std::string> args{std::to_string(port)};
    args.insert(args.end(), paths.begin(), paths.end());
    testutil::ProcessResult r = testutil::run_python(FETCH, args);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return parse(r.out);
  }
  // True when the status line begins with code 101, the switch to the websocket protocol. Any
  // other answer counts as a refusal, and an origin of "-" sends no Origin header.
  bool upgraded(const std::string &path, const std::string &host, const std::string &origin)
  {
    testutil::ProcessResult r = testutil::run_python(UPGRADE, {std::to_string(port), path, host, origin});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return r.out.rfind("HTTP/1.1 101 ", 0) == 0;
  }
  // Sends the words over a single connection and returns the array of answers. A failed client
  // yields a null value, so its error output is not parsed as JSON as well.
  Json::Value talk(const std::string &route, const std::string &messages)
  {
    testutil::ProcessResult r = testutil::run_python(TALK, {std::to_string(port), route, messages});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return r.exitCode == 0 ? parse(r.out) : Json::Value();
  }

  int port = 0;
  testutil::TempDir pagesDir;
  FileManager pages{false, false};
  StatusProject idle, checking, downloading, patching;
  std::vector<IKestrun2DownloaderProject *> registry;
  std::atomic<int> visits{0}; // counted on the server's threads
  // Number of the visit that meets a null project. Visits count from 1, so the default 0 never
  // matches.
  int failingVisit = 0;
};

// Only the three routes answer; the working folder (which a document root of "." would
// have served) and the file system's other files stay out of reach.
TEST_F(WebStatus, AnswersItsRoutesAndNothingElse)
{
  testutil::TempDir work;
  // The files on disk have a body of their own, and one shares its name with a mounted page, so
  // the body shows which of the two was served.
  testutil::write_file(work.file("secret.txt"), "on disk");
  testutil::write_file(work.file("webui.html"), "on disk");
  // The launcher runs in the game folder: so does the server here, while it answers.
  struct WorkingFolder
  {
    char previous[4096] = {};
    // The destructor restores the folder even when an ASSERT leaves the test early. The guard is
    // declared after work, so it is destroyed first and the process has left the temporary folder
    // before that is removed.
    explicit WorkingFolder(const std::string &folder)
    {
      EXPECT_TRUE(getcwd(previous, sizeof(previous)));
      EXPECT_EQ(chdir(folder.c_str()), 0);
    }
    ~WorkingFolder() { EXPECT_EQ(chdir(previous), 0); }
  } inWork(work.path());
  ASSERT_TRUE(startStatWebServer(&pages, port, true));
  // The running server is checked before any setting is stored, so the refused call leaves the
  // first server's port and pages as they were; the fetches below still use port.
  EXPECT_FALSE(startStatWebServer(&pages, port + 1, true)); // one server at a time

  // A null type means that the header is not compared. The body is empty for each 404 because the
  // fetch script drops the text of an error page. A query is refused on "/" but ignored on
  // "/launcher-status".
  struct Case
  {
    const char *path;
    int status;
    const char *type, *body;
  } cases[] = {
      {"/", 200, "text/html", "<html>web ui</html>"},
      {"/launcher-status", 200, "text/html", "<html>status</html>"},
      {"/launcher-status?x=1", 200, "text/html", "<html>status</html>"},
      {"/launcher-ui", 200, "text/plain; charset=UTF-8", ""},
      {"/?x=1", 404, nullptr, ""},
      {"/webui.html", 404, nullptr, ""},
      {"/launcher-status.html", 404, nullptr, ""},
      {"/settings.blk", 404, nullptr, ""},
      {"/secret.txt", 404, nullptr, ""},
      {"/launcher-status/../secret.txt", 404, nullptr, ""},
      {"/%2e%2e/%2e%2e/etc/passwd", 404, nullptr, ""},
      {"/launcher-ui/x", 404, nullptr, ""},
      {"/launcher-statusx", 404, nullptr, ""},
  };
  std::vector<std::string> paths;
  for (const Case &c : cases)
    paths.push_back(c.path);
  Json::Value answers = fetch(paths);
  // Stops here on a short answer list, since the loop pairs answers and cases by index.
  ASSERT_EQ(answers.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++)
  {
    SCOPED_TRACE(cases[i].path);
    const Json::Value &a = answers[Json::ArrayIndex(i)];
    EXPECT_EQ(a["status"].asInt(), cases[i].status);
    if (cases[i].type)
      EXPECT_EQ(a["type"].asString(), cases[i].type);
    EXPECT_EQ(a["body"].asString(), cases[i].body);
  }
  // The websocket upgrade is granted on the status page's path only.
  for (const char *path : {"/launcher-status", "/", "/launcher-ui", "/secret.txt"})
  {
    // The Host is right and no Origin is sent, so the path alone decides the outcome.
    EXPECT_EQ(upgraded(path, "127.0.0.1:" + std::to_string(port), "-"), std::string(path) == "/launcher-status") << path;
  }
}

// 200 connections that never send a request stay open while the page is fetched: the
// answer comes while every one of them is still open, not once the server has dropped
// them at their time-out.
TEST_F(WebStatus, AnswersWhileTwoHundredIdleConnectionsAreOpen)
{
  ASSERT_TRUE(startStatWebServer(&pages, port, true));
  // The 200 idle sockets hold 200 of the server's 256 workers, which leaves 56 for the page. The
  // client waits up to 120 s, far beyond the server's 10 s request time-out, so a page that came
  // only after idle sockets were dropped would still arrive and show up in the closed count. An
  // empty recv means closed by the server; BlockingIOError means still open.
  testutil::ProcessResult r = testutil::run_python(R"(
import http.client, socket, sys
port = int(sys.argv[1])
idle = [socket.create_connection(('127.0.0.1', port)) for _ in range(200)]
c = http.client.HTTPConnection('127.0.0.1', port, timeout=120)
c.request('GET', '/')
r = c.getresponse()
body = r.read().decode()
closed = 0
for s in idle:
    s.setblocking(False)
    try:
        if s.recv(1) == b'':
            closed += 1
    except BlockingIOError:
        pass
print(r.status, body, 'closed', closed)
)",
                                                   {std::to_string(port)});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "200 <html>web ui</html> closed 0\n");
}

TEST_F(WebStatus, PagesMissingFromTheFileSystemAreNotFound)
{
  // Nothing is mounted here, so both page routes fail their lookup, while "/launcher-ui" needs no
  // file and still answers 200.
  FileManager empty(false, false);
  ASSERT_TRUE(startStatWebServer(&empty, port, true));
  Json::Value answers = fetch({"/", "/launcher-status", "/launcher-ui"});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]["status"].asInt(), 404);
  EXPECT_EQ(answers[1]["status"].asInt(), 404);
  EXPECT_EQ(answers[2]["status"].asInt(), 200);
  stopStatWebServer();
  stopStatWebServer(); // a second stop does nothing

  // Must exist before the start, because the warning is written during startStatWebServer.
  KeLogCapture updaterLog;
  // A null file manager brings a warning, not a failure: the server listens and its pages are not
  // found. Starting on the same port also shows that the stop above released it.
  ASSERT_TRUE(startStatWebServer(nullptr, port, true));
  EXPECT_TRUE(updaterLog.contains("StatWebServer warning: FileManager was not provided"));
  answers = fetch({"/"});
  EXPECT_EQ(answers[0]["status"].asInt(), 404);
}

// Localhost only binds 127.0.0.1; otherwise every address of the machine answers.
TEST_F(WebStatus, ListeningAddressFollowsTheSetting)
{
  for (bool localhostOnly : {true, false})
  {
    SCOPED_TRACE(localhostOnly ? "localhost only" : "every address");
    ASSERT_TRUE(startStatWebServer(&pages, port, localhostOnly));
    // Reached in both rounds, so a refusal on the other address below cannot come from a server
    // that is not listening yet.
    EXPECT_TRUE(testutil::wait_for_tcp_port("127.0.0.1", port, 5000));
    testutil::ProcessResult other = testutil::run_python("import socket, sys\n"
                                                         "s = socket.socket()\n"
                                                         "try:\n"
                                                         "    s.connect(('127.0.0.2', int(sys.argv[1]))); print('open')\n"
                                                         "except ConnectionRefusedError:\n"
                                                         "    print('refused')\n",
                                                         {std::to_string(port)});
    EXPECT_EQ(other.out, localhostOnly ? "refused\n" : "open\n");
    // The next round starts on the same port, and a start is refused while a server runs.
    stopStatWebServer();
  }
}

// Pages of other sites cannot read the projects: the websocket opens only for the status
// page's own origin or for a client without one, and on loopback only under a loopback
// name (a site's name pointed at 127.0.0.1 is refused).
TEST_F(WebStatus, WebsocketOnlyForTheStatusPageItself)
{
  std::string p = ":" + std::to_string(port);
  struct Case
  {
    std::string host, origin;
    // Without localhost only the Host check is skipped, so the origin alone decides and the last
    // three cases turn from refused to granted.
    bool loopback, everyAddress; // opens with localhost only, and without
  } cases[] = {
      {"127.0.0.1" + p, "-", true, true},
      {"127.0.0.1" + p, "http://127.0.0.1" + p, true, true},
      {"LocalHost" + p, "http://localhost" + p, true, true},
      {"127.0.0.1" + p, "http://evil.example", false, false},
      {"127.0.0.1" + p, "null", false, false},
      {"127.0.0.1" + p, "https://127.0.0.1" + p, false, false},
      {"127.0.0.1" + p, "http://127.0.0.1" + p + ".evil.example", false, false},
      {"evil.example" + p, "http://evil.example" + p, false, true},
      {"evil.example" + p, "-", false, true},
      {"127.0.0.1:1", "-", false, true},
  };
  for (bool localhostOnly : {true, false})
  {
    ASSERT_TRUE(startStatWebServer(&pages, port, localhostOnly));
    for (const Case &c : cases)
      EXPECT_EQ(upgraded("/launcher-status", c.host, c.origin), localhostOnly ? c.loopback : c.everyAddress)
          << c.host << " " << c.origin << (localhostOnly ? " localhost only" : " every address");
    stopStatWebServer();
  }
}

// Each message gets the projects in registry order: the state's name, and outside a
// check the download figures and peers (zero without a running download).
TEST_F(WebStatus, WebsocketAnswersEveryMessageWithTheProjects)
{
  // State 4 is "Downloading", counting the names from 0.
  downloading.state = 4;
  downloading.downloading = true;
  KedNetStatus &n = downloading.net;
  // The size is above 4294967295, so it would not survive a 32-bit field. A progress of 0.5 is
  // exact in binary, so it equals the parsed 0.5 without rounding.
  n.progress = 0.5f, n.totalSize = 5000000000ll, n.wanted = 4000, n.downloaded = 3000, n.remaining = 1000;
  n.uploaded = 77, n.uploadRate = 11, n.btDownloadRate = 300, n.webSeedDownloadRate = 400;
  // The peer total of 9 differs from the connections in use, 2 + 1 = 3, so the JSON shows that
  // total_peers_used is a sum and not a copy.
  n.peers = 9, n.btConnections = 2, n.webSeedConnections = 1, n.activeTime = 60, n.finishedTime = 5, n.timeLeft = 2;
  // A round trip time of 0 is reported as "N/A"; the other peers have times above 0 and report the
  // number.
  KedPeerRecord tcp = peer("10.0.0.2", 6881, KED_PEER_TCP, 0);
  tcp.downloadRate = 100, tcp.uploadRate = 5, tcp.totalDownloaded = 1 << 20, tcp.totalUploaded = 7;
  // The set flags are not neighbours in the server's lists, so "tracker pex" and "outgoing seed"
  // also show that unset ones in between leave no extra space.
  tcp.fromTracker = tcp.fromPex = 1, tcp.outgoing = tcp.seed = 1, tcp.failCount = 3, tcp.sendQuota = 8;
  tcp.peakDownloadRate = 900;
  snprintf(tcp.client, sizeof(tcp.client), "%s", "aria2/1.36");
  // One peer for each remaining protocol name, and a last one of kind 7, which is expected to have
  // an empty name.
  downloading.peers = {tcp, peer("::1", 80, KED_PEER_WEB_SEED, 35), peer("127.0.0.1", 81, KED_PEER_HTTP_SEED, 1),
                       peer("127.0.0.1", 82, KED_PEER_UTP, 2), peer("127.0.0.1", 83, 7, 3)};
  checking.state = 1;
  // The names cover states 0 to 7, so 8 is the first value past the end and gives an empty name;
  // the figures still follow.
  patching.state = 8;
  registry = {&downloading, &checking, &idle, &patching};
  ASSERT_TRUE(startStatWebServer(&pages, port, true));

  // The figures of a project without a download. The eta is -1 because that is what an unfilled
  // KedNetStatus holds, so it is not zero like the rest.
  const std::string zeros = R"("progress": 0.0, "project_size": 0, "wanted": 0, "downloaded": 0, "to_download": 0,
      "uploaded": 0, "upload_speed": 0, "p2p_download_speed": 0, "http_download_speed": 0, "p2p_peers_available": 0,
      "http_peers_available": 0, "total_peers": 0, "total_peers_used": 0, "active_time": 0, "finished_time": 0,
      "eta": -1, "peers": [])";
  // Builds the expected object for a record made by peer(): the fields that function leaves
  // zeroed, plus the three that vary.
  auto seed = [](const char *ip, const char *protocol, const Json::Value &rtt)
  {
    Json::Value p = parse(R"({"peer_download_speed": 0, "peer_upload_speed": 0, "peer_downloaded": 0,
        "peer_uploaded": 0, "peer_source": "", "peer_state": "", "peer_failcount": 0, "peer_client": "",
        "peer_send_quota": 0, "peer_download_rate_peak": 0})");
    p["peer_ip"] = ip, p["peer_protocol"] = protocol, p["peer_round_trip_time"] = rtt;
    return p;
  };
  // Follows the registry order. The checking project has its state and no other member, as the
  // server returns before it asks for figures.
  Json::Value expected = parse(R"([
    {"state": "Downloading", "progress": 0.5, "project_size": 5000000000, "wanted": 4000, "downloaded": 3000,
     "to_download": 1000, "uploaded": 77, "upload_speed": 11, "p2p_download_speed": 300, "http_download_speed": 400,
     "p2p_peers_available": 2, "http_peers_available": 1, "total_peers": 9, "total_peers_used": 3,
     "active_time": 60, "finished_time": 5, "eta": 2, "peers": [
      {"peer_download_speed": 100, "peer_upload_speed": 5, "peer_ip": "10.0.0.2:6881", "peer_downloaded": 1048576,
       "peer_uploaded": 7, "peer_source": "tracker pex", "peer_state": "outgoing seed", "peer_protocol": "TCP",
       "peer_failcount": 3, "peer_client": "aria2/1.36", "peer_send_quota": 8, "peer_download_rate_peak": 900,
       "peer_round_trip_time": "N/A"}]},
    {"state": "Checking"},
    {"state": "Idle", )" + zeros +
                               R"(},
    {"state": "", )" + zeros + R"(}])");
  // Appended after the TCP peer in the order of downloading.peers, since array comparison depends
  // on order.
  Json::Value &peers = expected[0]["peers"];
  peers.append(seed("::1:80", "HTTP BEP19", 35));
  peers.append(seed("127.0.0.1:81", "HTTP BEP17", 1));
  peers.append(seed("127.0.0.1:82", "UTP", 2));
  peers.append(seed("127.0.0.1:83", "", 3));

  // Two words make two messages on one connection; their text does not matter to the answer.
  Json::Value answers = talk("/launcher-status", "status again");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], expected) << answers[0].toStyledString();
  EXPECT_EQ(answers[1], expected);
  // One walk for each message: the second answer is built afresh, not repeated from the first.
  EXPECT_EQ(visits, 2);

  // Both answers have arrived by now, so no walk is reading the registry while it changes.
  registry.clear();
  answers = talk("/launcher-status", "empty");
  // The outer array is the client's list of answers, the inner one the empty snapshot: no projects
  // still gets a reply.
  EXPECT_EQ(answers, parse("[[]]"));

  // A message in fragments is answered once, after its last fragment.
  visits = 0;
  // The first fragment lacks the final bit and is passed over without a walk; the continuation
  // frame that carries it brings the only answer.
  answers = talk("/launcher-status", "frag");
  EXPECT_EQ(answers, parse("[[]]"));
  EXPECT_EQ(visits, 1);
}

// A bridge without a downloader project spoils that snapshot: it is logged and not
// sent, and the connection goes on answering.
TEST_F(WebStatus, SnapshotWithoutProjectInfoIsNotSent)
{
  idle.state = 0;
  checking.state = 1;
  registry = {&checking};
  // The first message meets the null project, and the second one sees the registry above.
  failingVisit = 1;
  ASSERT_TRUE(startStatWebServer(&pages, port, true));
  LogCapture log;
  // The client does not read after "-", so a partial snapshot sent for it would be the first thing
  // received after "next" and would fail the comparison.
  Json::Value answers = talk("/launcher-status", "- next");
  EXPECT_EQ(answers, parse(R"([[{"state": "Checking"}]])"));
  // Two visits with one answer show that the first message did reach the walk and was dropped
  // there.
  EXPECT_EQ(visits, 2);
  EXPECT_TRUE(log.contains("StatWebServer: Couldn't get project info")) << log.text();
}
} // namespace
