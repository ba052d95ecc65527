/*
 * Runs the session's version and manifest requests against local servers and checks result codes,
 * returned data and the exact query fields sent. One lazily built Fixture supplies DNS,
 * certificates and plain HTTP downloads to the whole run, while SessionNet gives a test its own
 * directory, settings, session and HTTPS masters that play scripted replies. A test starts its
 * masters, calls the session directly or through a Callback, then reads back the query log the
 * masters share. Replies are consumed in request order, so the order of calls in a test has to
 * match its scenario.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "testing/serverProcess.h"
#include "testing/testUtil.h"
#include "updater/core/keClock.h"
#include "updater/core/keLogCapture.h"
#include "updater/core/net/keHttp.h"
#include "updater/session/keSessionAction.h"
#include "updater/session/keSessionSettings.h"

using namespace testutil;

namespace
{
// Certificates for the update master names, nginx with the manifests on a plain port,
// and dnsmasq: version.test -> 127.0.0.1, version2.test -> 127.0.0.5, dead.test ->
// 127.0.0.2 (nothing listens there).
struct Fixture
{
  TempDir dir;
  std::string certs, www;
  int files = 0;
  NginxServer nginx;
  ServerProcess dnsmasq;
  bool ok = false;

  // Built on first use and kept until the process exits, so the certificates and both servers are
  // set up once. The constructor cannot report failure itself; it returns early with ok still
  // false, and SetUp turns that into a failed test.
  static Fixture &get()
  {
    static Fixture f;
    return f;
  }
  std::string fileUrl(const std::string &name) const { return "http://127.0.0.1:" + std::to_string(files) + "/" + name; }

private:
  Fixture()
  {
    certs = dir.file("certs");
    www = dir.file("www");
    run_process({"mkdir", "-p", certs, www, dir.file("nginx")});
    if (run_process({source_dir() + "/testdata/net/make-certs.sh", certs}).exitCode != 0)
      return;
    // Signs one server certificate with the CA in the certs directory. It carries all three test
    // names, so the same master.pem serves whichever name a request was made for. The doubled
    // backslash leaves \n in the shell text, which printf then turns into the line break between
    // the two extension settings.
    std::string leaf = "cd " + certs +
                       " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out master.key"
                       " && openssl req -new -key master.key -subj /CN=version.test -out master.csr"
                       " && printf 'subjectAltName=DNS:version.test,DNS:version2.test,DNS:dead.test\\nextendedKeyUsage=serverAuth\\n'"
                       " > master.ext && openssl x509 -req -in master.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                       " -days 30 -extfile master.ext -out master.pem";
    if (run_process({"bash", "-c", leaf + " 2>/dev/null"}).exitCode != 0)
      return;
    // The port has to be known before the nginx configuration is put together, and fileUrl builds
    // its links from the same number.
    files = free_tcp_port();
    if (!nginx.start(dir.file("nginx"),
                     "server { listen 127.0.0.1:" + std::to_string(files) + "; root " + www + "; }\n", files))
      return;
    if (!dnsmasq.start({"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--user=root",
                        "--listen-address=127.0.0.1", "--port=5353", "--bind-interfaces", "--pid-file=",
                        "--log-facility=-", "--address=/version.test/127.0.0.1", "--address=/version2.test/127.0.0.5",
                        "--address=/dead.test/127.0.0.2"},
                       dir.file("dnsmasq.log")))
      return;
    // Reached only when every earlier step succeeded, so ok also vouches for the certificates and
    // nginx.
    ok = dnsmasq.waitForPort(5353);
  }
};

// What one onResult call saw. The data is copied out here because the object it came in is
// released before the callback returns.
struct Completion
{
  int32_t requestId = 0;
  uint32_t result = 0;
  bool hadData = false;
  std::string data;
  bool storedBeforeCallback = false; // result and data in the action, done event not yet set
};

// Keeps the completions; the data of the text and byte kinds is copied and released.
class Callback : public IKestrun2Cb
{
public:
  enum Kind
  {
    // Only the presence of data is noted for this kind; the pointer is neither read nor released.
    Flag,
    Text,
    Bytes,
  };
  explicit Callback(Kind kind) : kind(kind) {}
  void onResult(int32_t requestId, void *action, uint32_t result, void *data) override
  {
    auto *a = static_cast<KeSession::AsyncAction *>(action);
    // The comparison with the action has to happen here, before the data is released below and
    // while the done event can still be seen unset.
    Completion c{requestId, result, data != nullptr, {}, a->result == result && a->data == data && !a->done.isSet()};
    if (data && kind == Text)
    {
      c.data = static_cast<IKestrun2String *>(data)->c_str();
      static_cast<IKestrun2String *>(data)->release();
    }
    if (data && kind == Bytes)
    {
      auto *b = static_cast<IKestrun2Binary *>(data);
      // Manifest bytes may contain zeros, so the length comes from size() and not from a
      // terminator.
      c.data.assign(reinterpret_cast<const char *>(b->data()), b->size());
      b->release();
    }
    std::lock_guard<std::mutex> g(mutex);
    completions.push_back(c);
    // Set after the completion is stored, so a test that has waited on this event finds its entry
    // in the list.
    done.set();
  }
  Kind kind;
  std::mutex mutex;
  std::vector<Completion> completions;
  KeEvent done;
};

class SessionNet : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The Fixture reference member is initialised when the test object is constructed, so the
    // servers have already been tried by now.
    ASSERT_TRUE(Fixture::get().ok) << "test servers did not start";
    ASSERT_TRUE(write_file(dir.file("session.cfg"), "versionHost=version.test\nversionFallbackAddress=127.0.0.3\n"));
    ASSERT_TRUE(ke_session_load_settings(KePath(dir.file("session.cfg"))));
    session = static_cast<KeSession *>(ke_create_session(nullptr));
    const char *dns[] = {"127.0.0.1:5353"};
    ASSERT_EQ(session->setListOption(15, dns, 1), 0u);
    std::string ca = f.certs + "/ca.pem";
    // A flat list of pattern and file, so one pair is passed with a count of 2.
    const char *cas[] = {"*", ca.c_str()};
    ASSERT_EQ(session->setListOption(14, cas, 2), 0u);
    ASSERT_EQ(session->setIntOption(1, 5), 0u);
  }
  void TearDown() override
  {
    // TearDown also runs after SetUp has failed, when the session may still be null. The session
    // goes before the masters, so its requests are over before the servers disappear.
    if (session)
      session->release();
    for (auto &m : masters)
      m->stop();
    // The HTTP manager is a single instance that outlives the session. Without this reset the CA
    // files and DNS servers of one test would carry over into the next.
    KeHttpManager &m = KeHttpManager::instance();
    m.caFiles.clear();
    m.dnsServers.clear();
    m.connectTimeout = 15;
    ke_session_reset_settings();
  }
  // Starts an update master on host:443 playing the scenario (a JSON object).
  void startMaster(const std::string &host, const std::string &scenario)
  {
    // Named after the host, so two masters in one test keep separate scenarios. A failed ASSERT in
    // this helper leaves only the helper; the test body carries on.
    std::string file = dir.file("scenario-" + host + ".json");
    ASSERT_TRUE(write_file(file, scenario));
    masters.push_back(std::make_unique<ServerProcess>());
    // The masters of a test write to the same queries.log, so queries() shows requests across
    // hosts.
    ASSERT_TRUE(masters.back()->start({PYTHON, source_dir() + "/testdata/net/update_master.py", "--host", host,
                                       "--port", "443", "--scenario", file, "--log", dir.file("queries.log"),
                                       "--cert", f.certs + "/master.pem", "--key", f.certs + "/master.key"},
                                      dir.file("master-" + host + ".out")));
    ASSERT_TRUE(masters.back()->waitForPort(443, host));
  }
  // Every query as "host path [fields]" in the order served, as parse_qsl read them.
  std::string queries()
  {
    // The fields are printed as Python lists, which is why the expected strings in the tests are
    // written in that notation.
    return run_python("import sys,json\nfor l in open(sys.argv[1]):\n q=json.loads(l)\n print(q['host'], q['path'], "
                      "q['fields'])",
                      {dir.file("queries.log")})
      .out;
  }
  // The value is pasted into the script as a Python expression, so its type survives into the
  // bencoded file: '1.0' becomes a string and 10 an integer.
  void manifest(const std::string &path, const std::string &value)
  {
    ASSERT_EQ(run_python("import sys, libtorrent as lt\nopen(sys.argv[1], 'wb').write(lt.bencode(" + value + "))",
                         {path})
                .exitCode,
              0);
  }

  Fixture &f = Fixture::get();
  TempDir dir;
  std::vector<std::unique_ptr<ServerProcess>> masters;
  KeSession *session = nullptr;
};
} // namespace

TEST_F(SessionNet, GetVersionAnswersAndFields)
{
  startMaster("127.0.0.1", R"({"/keitem/get_version.php": ["1.2.3\n", "DONE", "LOGINERROR here", "noitem",
                                "ERRORS", "EMPTY", {"status": 500}]})");
  // One row per scripted reply, in order. DONE is a success with empty text, LOGINERROR gives 3
  // even with words after it, and lower-case noitem is ordinary text. ERRORS and the status 500
  // both give 0xFFFF, and EMPTY gives 5. A null and an empty tag both leave the tag field out of
  // the query.
  struct Case
  {
    const char *tag;
    uint32_t result;
    const char *text; // null: no data
  } cases[] = {
    {nullptr, 0, "1.2.3\n"}, {"", 0, ""}, {"beta", 3, nullptr}, {nullptr, 0, "noitem"},
    {nullptr, 0xFFFF, nullptr}, {nullptr, 5, nullptr}, {nullptr, 0xFFFF, nullptr},
  };
  for (const Case &c : cases)
  {
    IKestrun2String *out = nullptr;
    EXPECT_EQ(session->getVersion("game", c.tag, &out), c.result) << (c.text ? c.text : "-");
    EXPECT_EQ(out != nullptr, c.text != nullptr);
    if (out)
    {
      // Built from length() so that a wrong length shows up as well as wrong text. For DONE this
      // needs a real object of length 0, not a null pointer.
      EXPECT_EQ(std::string(out->c_str(), out->length()), c.text);
      out->release();
    }
  }
  EXPECT_EQ(queries(), "127.0.0.1 /keitem/get_version.php [['proj', 'game']]\n"
                       "127.0.0.1 /keitem/get_version.php [['proj', 'game']]\n"
                       "127.0.0.1 /keitem/get_version.php [['proj', 'game'], ['tag', 'beta']]\n"
                       "127.0.0.1 /keitem/get_version.php [['proj', 'game']]\n"
                       "127.0.0.1 /keitem/get_version.php [['proj', 'game']]\n"
                       "127.0.0.1 /keitem/get_version.php [['proj', 'game']]\n"
                       "127.0.0.1 /keitem/get_version.php [['proj', 'game']]\n");
  std::string text = "kept";
  // An eighth request, beyond the seven scripted replies, also has to fail, and must leave the
  // caller's string alone.
  EXPECT_EQ(session->getVersionText("game", nullptr, &text), 0xFFFFu);
  EXPECT_EQ(text, "kept");
  // An empty project name is refused with its own code, 2.
  EXPECT_EQ(session->getVersion("", nullptr, nullptr), 2u);
}

TEST_F(SessionNet, CheckVersionFailuresNeverReadAsAnAnswer)
{
  manifest(dir.file("game.kep"), "{'kep': {'version': '1.0'}}");
  manifest(dir.file("num.kep"), "{'kep': {'version': 10}}");
  startMaster("127.0.0.1", R"({"/keitem/get_version.php": ["1.0", "1.1", "10", "DONE", "ERROR", "NOITEM",
                                {"status": 500}]})");
  std::string folder = dir.path();
  // The flag tells whether the answer differs from the local manifest. Against 1.0, the reply 1.0
  // gives false and 1.1 gives true; the integer 10 in num.kep matches the text 10. DONE reads as
  // an empty version, which differs from 1.0, so it gives true. The last three replies are
  // failures and must not touch the flag.
  struct Case
  {
    const char *project;
    uint32_t result;
    int flag; // -1: left untouched
  } cases[] = {
    {"game", 0, 0}, {"game", 0, 1}, {"num", 0, 0}, {"game", 0, 1}, {"game", 0xFFFF, -1}, {"game", 5, -1},
    {"game", 0xFFFF, -1},
  };
  for (const Case &c : cases)
  {
    bool flag = true, before = flag;
    flag = !before; // a value the failures must keep
    bool kept = flag;
    EXPECT_EQ(session->checkVersion(folder.c_str(), c.project, &flag), c.result);
    if (c.flag < 0)
      EXPECT_EQ(flag, kept);
    else
      EXPECT_EQ(flag, c.flag == 1);
  }
  // Unlike getVersion without a tag, checkVersion sends the tag field even when it is empty.
  EXPECT_NE(queries().find("[['proj', 'game'], ['tag', '']]"), std::string::npos);

  // A refused host: the failure comes back as a result and no data.
  ASSERT_EQ(session->setIntOption(18, 0), 0u);
  ASSERT_EQ(session->setStringOption(9, "https://dead.test/keitem/get_version.php"), 0u);
  Callback cb(Callback::Flag);
  KeAsyncCall call{&cb, nullptr};
  // The 0 returned here means only that the request was started; its failure arrives through the
  // callback.
  ASSERT_EQ(session->checkVersionTagAsync(folder.c_str(), "game", "beta", &call), 0u);
  ASSERT_TRUE(cb.done.wait(20000));
  ASSERT_EQ(cb.completions.size(), 1u);
  EXPECT_EQ(cb.completions[0].requestId, 8);
  EXPECT_EQ(cb.completions[0].result, 0xFFFFu);
  EXPECT_TRUE(cb.completions[0].storedBeforeCallback);
  EXPECT_FALSE(cb.completions[0].hadData);
}

TEST_F(SessionNet, VersionFallbackHostsAndAddress)
{
  startMaster("127.0.0.5", R"({"/keitem/get_version.php": ["from second"]})");
  startMaster("127.0.0.3", R"({"/keitem/get_version.php": ["from address"]})");
  ASSERT_EQ(session->setStringOption(9, "https://dead.test/keitem/get_version.php"), 0u);
  const char *hosts[] = {"version2.test"};
  ASSERT_EQ(session->setListOption(44, hosts, 1), 0u);
  KeLogCapture log;
  IKestrun2String *out = nullptr;
  // Prints the captured log when the test ends in failure, including an early return from an
  // ASSERT. It is declared after the log, so it is destroyed first and can still read it.
  struct Dump
  {
    KeLogCapture &log;
    ~Dump()
    {
      if (::testing::Test::HasFailure())
        for (auto &l : log.all())
          printf("log: %s\n", l.c_str());
    }
  } dump{log};
  ASSERT_EQ(session->getVersion("game", nullptr, &out), 0u);
  EXPECT_STREQ(out->c_str(), "from second");
  out->release();
  // A count of 0 empties the list, whatever the pointer holds.
  ASSERT_EQ(session->setListOption(44, hosts, 0), 0u);
  ASSERT_EQ(session->getVersion("game", nullptr, &out), 0u);
  EXPECT_STREQ(out->c_str(), "from address");
  out->release();
  // Without the switch only the URL's own host is tried.
  ASSERT_EQ(session->setListOption(44, hosts, 1), 0u);
  ASSERT_EQ(session->setIntOption(18, 0), 0u);
  // release() leaves the old pointer in this variable, so it is cleared to make the null check
  // below meaningful.
  out = nullptr;
  EXPECT_EQ(session->getVersion("game", nullptr, &out), 0xFFFFu);
  EXPECT_EQ(out, nullptr);
}

TEST_F(SessionNet, GetKepFetchesTheServedBytes)
{
  std::string bytes;
  // The pattern runs through all 256 byte values because 13 is odd. At i = 59 it gives 768, which
  // is a zero byte, so handling the data as a C string would cut it short.
  for (int i = 0; i < 5000; i++)
    bytes += char(i * 13 + 1);
  ASSERT_TRUE(write_file(f.www + "/game.kep", bytes));
  startMaster("127.0.0.1", R"({"/keitem/get_kep.php": [{"file": ")" + f.www + R"(/game.kep", "url": ")" +
                             f.fileUrl("game.kep") + R"("}, "NOITEM more"]})");
  Callback cb(Callback::Bytes);
  KeAsyncCall call{&cb, nullptr};
  ASSERT_EQ(session->getKepAsync("game", &call), 0u);
  // Saved now because the next call is handed &call.action as its output and may overwrite it.
  auto *action = static_cast<KeSession::AsyncAction *>(call.action);
  // The blocking and asynchronous forms share one slot, so this returns 1 while the first request
  // is running. It sends nothing: the query log checked at the end holds only two entries.
  EXPECT_EQ(session->getKep("game", reinterpret_cast<IKestrun2Binary **>(&call.action)), 1u); // busy
  ASSERT_TRUE(cb.done.wait(20000));
  // The slot is free only once the callback has returned, a moment after it signalled.
  ASSERT_TRUE(action->done.wait(20000));
  ASSERT_EQ(cb.completions.size(), 1u);
  EXPECT_EQ(cb.completions[0].requestId, 9);
  EXPECT_EQ(cb.completions[0].result, 0u);
  EXPECT_TRUE(cb.completions[0].storedBeforeCallback);
  ASSERT_TRUE(write_file(dir.file("fetched"), cb.completions[0].data));
  // Only the 40 hex digits are compared, since sha1sum prints the file name after them and the
  // names differ.
  EXPECT_EQ(run_process({"sha1sum", dir.file("fetched")}).out.substr(0, 40),
            run_process({"sha1sum", f.www + "/game.kep"}).out.substr(0, 40));
  IKestrun2Binary *out = nullptr;
  // The reply has words after NOITEM and still counts as that answer.
  EXPECT_EQ(session->getKepTag("game", "beta", &out), 5u);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(queries(), "127.0.0.1 /keitem/get_kep.php [['consist', '1'], ['proj', 'game'], ['tag', '']]\n"
                       "127.0.0.1 /keitem/get_kep.php [['consist', '1'], ['proj', 'game'], ['tag', 'beta']]\n");
}

TEST_F(SessionNet, ManifestHashMismatchGivesUpAfterSixDownloads)
{
  // Well-formed bencoding with version 2, so the manifest's content is no reason to turn it down.
  ASSERT_TRUE(write_file(f.www + "/upper.kep", "d3:kepd7:version1:2ee"));
  startMaster("127.0.0.1", R"({"/keitem/get_version_kep.php": [{"file": ")" + f.www + R"(/upper.kep", "url": ")" +
                             f.fileUrl("upper.kep") + R"(", "upper": true}]})");
  manifest(dir.file("game.kep"), "{'kep': {'version': '1.5'}}");
  IKestrun2Binary *out = nullptr;
  EXPECT_EQ(session->checkNewerKep(dir.path().c_str(), "game", nullptr, &out), 0xFFFFu);
  EXPECT_EQ(out, nullptr);
  std::string q = queries();
  size_t lines = 0;
  // queries() prints one line per request, so the newlines count the attempts.
  for (char c : q)
    lines += c == '\n';
  EXPECT_EQ(lines, 6u) << q;
  // A repeated request names the rejected download in ignore[0], so the master can tell which link
  // was turned down.
  EXPECT_NE(q.find("[['ignore[0]', '" + f.fileUrl("upper.kep") + "'], ['proj', 'game'], ['tag', ''], ['ver', '1.5']]"),
            std::string::npos)
    << q;
  // Without a local manifest the version goes empty and the request still runs.
  EXPECT_EQ(session->checkNewerKepAsync(dir.path().c_str(), "none", "t", nullptr), 0xFFFFu);
  EXPECT_NE(queries().find("[['proj', 'none'], ['tag', 't'], ['ver', '']]"), std::string::npos);
}

// Releases sessions at varying moments of their requests. Both callbacks outlive the loop, and
// only the number of completions is checked, not their results.
TEST_F(SessionNet, ReleaseRacesFinishingRequests)
{
  manifest(dir.file("game.kep"), "{'kep': {'version': '1.0'}}");
  ASSERT_TRUE(write_file(f.www + "/r.kep", "d3:kepd7:version1:3ee"));
  startMaster("127.0.0.1", R"({"/keitem/get_version.php": ["1.1"], "/keitem/get_kep.php": [{"file": ")" + f.www +
                             R"(/r.kep", "url": ")" + f.fileUrl("r.kep") + R"("}]})");
  Callback kep(Callback::Bytes), version(Callback::Flag);
  for (int i = 0; i < 12; i++)
  {
    KeSession *s = static_cast<KeSession *>(ke_create_session(nullptr));
    // These live for one round only, so release() has to be finished with them before the round
    // ends. The three kinds of request run side by side, unlike two getKep requests on one
    // session.
    KeAsyncCall a{&kep, nullptr}, b{&version, nullptr}, c{nullptr, nullptr};
    ASSERT_EQ(s->getKepAsync("game", &a), 0u);
    ASSERT_EQ(s->checkVersionAsync(dir.path().c_str(), "game", &b), 0u);
    ASSERT_EQ(s->getVersionAsync("game", nullptr, &c), 0u); // its text reaches nobody
    // Rounds 0, 3, 6 and 9 release at once; the others wait from 7 ms in round 1 up to 77 ms in
    // round 11, so the release falls before, during or after the replies.
    if (i % 3)
      ke_sleep_ms(i * 7);
    s->release();
  }
  // Every request completed exactly once before its session was gone.
  EXPECT_EQ(kep.completions.size(), 12u);
  EXPECT_EQ(version.completions.size(), 12u);
}
