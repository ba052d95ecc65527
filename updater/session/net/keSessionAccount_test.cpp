// The account requests against a loopback account service (Python's http.server with
// ssl) under the names auth.test, sso.test, api.test and purchase.test, resolved by
// dnsmasq; what the service parsed is read back from its log through Python.
#include <gtest/gtest.h>

#include <time.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/serverProcess.h"
#include "testing/testUtil.h"
#include "updater/core/keClock.h"
#include "updater/core/keLogCapture.h"
#include "updater/core/keMachineId.h"
#include "updater/core/net/keHttp.h"
#include "updater/session/keItemInfo.h"
#include "updater/session/keSessionRequests.h"
#include "updater/session/keSessionSettings.h"

using namespace testutil;

namespace
{
// A fixture key of the partner signatures (64 letters and digits, as the real ones).
const char *const SIGNING_KEY = "Fx7fixtureKey0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO";
const int DNS_PORT = 5354;

// The certificates and the name server shared by the tests of this process. A step that fails
// leaves ok false, and SetUp then fails with a clear message before it starts a session.
struct Fixture
{
  // Declared before dnsmasq and so destroyed after it: the name server's log file lies in this
  // directory.
  TempDir dir;
  std::string certs;
  ServerProcess dnsmasq;
  bool ok = false;

  // The static is built on the first call, so the slow certificate and server start happens once
  // for the whole run.
  static Fixture &get()
  {
    static Fixture f;
    return f;
  }

private:
  Fixture()
  {
    certs = dir.file("certs");
    if (run_process({source_dir() + "/testdata/net/make-certs.sh", certs}).exitCode != 0)
      return;
    // One certificate carries the four host names as alternative names, so a single service can
    // answer for each of them. It is signed with the CA that the script above left in the same
    // directory. shop.test is missing because the tests only look for it in returned addresses and
    // send nothing there.
    std::string leaf = "cd " + certs +
                       " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out account.key"
                       " && openssl req -new -key account.key -subj /CN=auth.test -out account.csr"
                       " && printf 'subjectAltName=DNS:auth.test,DNS:sso.test,DNS:api.test,DNS:purchase.test"
                       "\\nextendedKeyUsage=serverAuth\\n' > account.ext"
                       " && openssl x509 -req -in account.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30"
                       " -extfile account.ext -out account.pem";
    if (run_process({"bash", "-c", leaf + " 2>/dev/null"}).exitCode != 0)
      return;
    std::string port = "--port=" + std::to_string(DNS_PORT);
    // Without upstream servers and the hosts file, the answers come from the --address entries
    // alone, so a lookup does not depend on the machine's own name setup.
    if (!dnsmasq.start({"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--user=root",
                        "--listen-address=127.0.0.1", port, "--bind-interfaces", "--pid-file=", "--log-facility=-",
                        "--address=/auth.test/127.0.0.1", "--address=/sso.test/127.0.0.1",
                        "--address=/api.test/127.0.0.1", "--address=/purchase.test/127.0.0.1"},
                       dir.file("dnsmasq.log")))
      return;
    // Waiting for the port keeps the first lookup of a test from racing the start of the server.
    ok = dnsmasq.waitForPort(DNS_PORT);
  }
};

// What one callback received. hadData tells a null data pointer from a string that is empty, which
// text alone could not show.
struct Completion
{
  int32_t requestId = 0;
  uint32_t result = 0;
  bool hadData = false;
  std::string text;
};

// Collects the completions of asynchronous calls. The list is guarded because a completion can
// arrive on another thread, while refused requests complete inside the call itself. It has to
// outlive the requests that were given its address.
class Callback : public IKestrun2Cb
{
public:
  void onResult(int32_t requestId, void *, uint32_t result, void *data) override
  {
    Completion c{requestId, result, data != nullptr, {}};
    // The string belongs to the receiver, so it is copied and then released here.
    if (data && textData)
    {
      c.text = static_cast<IKestrun2String *>(data)->c_str();
      static_cast<IKestrun2String *>(data)->release();
    }
    std::lock_guard<std::mutex> g(mutex);
    completions.push_back(c);
    // Set after the entry is in the list, so a test woken by the event finds its completion there.
    done.set();
  }
  // To be cleared for requests whose data is not a string, since the cast in onResult would treat
  // another type as one.
  bool textData = true;
  std::mutex mutex;
  std::vector<Completion> completions;
  KeEvent done;
};

// Form fields as "k=v" joined by "|", in the order given (a map: byte order of names).
std::string joined(const std::map<std::string, std::string> &fields)
{
  std::string out;
  for (const auto &f : fields)
    out += (out.empty() ? "" : "|") + f.first + "=" + f.second;
  return out;
}

// The hash comes from Python, so the expected value does not rest on the code being tested. The
// cut at 40 characters drops the line end that print adds.
std::string sha1Hex(const std::string &text)
{
  return run_python("import hashlib,sys\nprint(hashlib.sha1(sys.argv[1].encode('latin-1')).hexdigest())", {text})
    .out.substr(0, 40);
}

// The answer of an accepted login. Its values are picked for their edge cases: the user id has
// letters after the number, the meta keys are out of order and one value is a number, and two tags
// carry autopay bits. The PlayStation, Xbox and Nintendo keys are there together, so one text
// serves each login kind.
const char *const LOGIN_OK = R"({"status": "OK", "login": "user@example", "nick": "Nick", "nickorig": "NickO",
  "nicksfx": "#1", "user_id": "12abc", "token": "TOKEN-SECRET-1", "tags": "beta,autopay_pp,autopay_amzn",
  "jwt": "eyJhbGciOiJIUzI1NiJ9.e30.SECRETSIG", "lang": "en", "country": "DE", "token_exp": 3600,
  "meta": {"b": "two", "a": 1}, "fcm": 3, "psn_plus": true, "game_pass": 1, "eshop_error": 4, "eshop_msg": "m"})";

// Gives each test its own directory, rules, request log and session, with one service process per
// address it needs. Rules go in through a file and requests come back through the log, so the
// tests see what arrived and not what the client believes it sent.
class AccountNet : public ::testing::Test
{
protected:
  // The settings are loaded before the session is created, as its addresses are built from them.
  // The DNS and CA options must be set before the first request, or the test names would not
  // resolve and the fixture's own CA would be unknown.
  void SetUp() override
  {
    ASSERT_TRUE(Fixture::get().ok) << "test servers did not start";
    ASSERT_TRUE(write_file(dir.file("session.cfg"),
                           "authHost=auth.test\nssoHost=sso.test\napiHost=api.test\npurchaseCheckHost=purchase.test\n"
                           "shopHost=shop.test\nauthFallbackAddress=127.0.0.2\npurchaseFallbackAddress=127.0.0.4\n"
                           "partnerSigningKey=" +
                             std::string(SIGNING_KEY) + "\n"));
    ASSERT_TRUE(ke_session_load_settings(KePath(dir.file("session.cfg"))));
    // The game, the app id 7 and the tag "dist" given here come back in the form fields as game,
    // gapp_id and distr.
    session = static_cast<KeSession *>(ke_create_session_full("client", "skyrend", 7, "dist"));
    const char *dns[] = {"127.0.0.1:5354"};
    ASSERT_EQ(session->setListOption(15, dns, 1), 0u);
    std::string ca = f.certs + "/ca.pem";
    // The list holds a pattern followed by its CA file, so the count passed is 2 for one pair.
    const char *cas[] = {"*", ca.c_str()};
    ASSERT_EQ(session->setListOption(14, cas, 2), 0u);
    ASSERT_EQ(session->setIntOption(1, 5), 0u);
    serve("127.0.0.1");
  }
  // The session goes first, so that its requests end while the services still answer. The HTTP
  // manager is shared by the process and would carry the CA files, DNS servers, timeout and
  // verbose switch into the next test, hence the reset by hand.
  void TearDown() override
  {
    if (session)
      session->release();
    for (auto &s : servers)
      s->stop();
    KeHttpManager &m = KeHttpManager::instance();
    m.caFiles.clear();
    m.dnsServers.clear();
    m.connectTimeout = 15;
    m.verbose = false;
    ke_session_reset_settings();
  }
  // One rules file per address lets a fallback address answer differently from the main one.
  std::string rulesFile(const std::string &addr) { return dir.file("rules-" + addr + ".json"); }
  // Replaces the rules of an address (a JSON object: path -> answers); written aside
  // and renamed so that the service never reads half a file.
  void rules(const std::string &json, const std::string &addr = "127.0.0.1")
  {
    std::string next = rulesFile(addr) + ".next";
    ASSERT_TRUE(write_file(next, json));
    ASSERT_EQ(rename(next.c_str(), rulesFile(addr).c_str()), 0);
  }
  // The empty rules are written first, so the service finds its file when it starts. It listens on
  // 443 because the addresses of the session name no port, so the tests need the right to bind it.
  // The services share one request log, which keeps the order of requests across addresses.
  void serve(const std::string &addr)
  {
    rules("{}", addr);
    servers.push_back(std::make_unique<ServerProcess>());
    ASSERT_TRUE(servers.back()->start({PYTHON, source_dir() + "/testdata/net/account_service.py", "--addr", addr,
                                       "--port", "443", "--rules", rulesFile(addr), "--log", dir.file("requests.log"),
                                       "--cert", f.certs + "/account.pem", "--key", f.certs + "/account.key"},
                                      dir.file("service-" + addr + ".out")));
    ASSERT_TRUE(servers.back()->waitForPort(443, addr));
  }
  // One line per request, in the order served: the Python expression evaluated on the
  // record `r`.
  std::vector<std::string> requests(const std::string &expr)
  {
    // The expression is pasted into the Python program as it is, so it must print a single line
    // for each record, or the result no longer has one entry per request.
    std::string out = run_python("import sys,json\nfor l in open(sys.argv[1]):\n r=json.loads(l)\n print(" + expr + ")",
                                 {dir.file("requests.log")})
                        .out;
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(out.substr(start, nl - start));
    return lines;
  }
  // Reads the log again on each call. The placeholder makes a comparison fail with a readable text
  // when nothing was sent.
  std::string last(const std::string &expr)
  {
    auto all = requests(expr);
    return all.empty() ? std::string("<no request>") : all.back();
  }
  // The last request's form fields (or query fields of a GET) as "k=v|k=v".
  std::string lastFields()
  {
    return last("'|'.join(k+'='+v for k,v in (r['fields'] if r['method']=='POST' else r['query']))");
  }
  // Lets a test count its own requests without those of its preparation, such as a login.
  void clearLog() { ASSERT_TRUE(write_file(dir.file("requests.log"), "")); }
  // Replaces the whole rules file of the main address, so a test has to call it before it writes
  // rules of its own.
  void login()
  {
    rules(std::string(R"({"/login.php": [{"json": )") + LOGIN_OK + "}]}");
    ASSERT_EQ(session->login("user", "pw", 1, nullptr), 0u);
  }

  // Initialised together with the test object, so the shared servers are started before SetUp
  // checks them.
  Fixture &f = Fixture::get();
  TempDir dir;
  std::vector<std::unique_ptr<ServerProcess>> servers;
  KeSession *session = nullptr;
};
} // namespace

// ---------------------------------------------------------------------------------
// Logins: what each kind sends

TEST_F(AccountNet, LoginKindsSendTheirFields)
{
  // Option 37 makes the logins send meta=1, which is why the common fields below hold it. Options
  // 34 and 35 set the prefixes that go into the Firebase and guest signatures.
  ASSERT_EQ(session->setIntOption(37, 1), 0u);
  ASSERT_EQ(session->setStringOption(34, "fbprefix-"), 0u);
  ASSERT_EQ(session->setStringOption(35, "guestprefix-"), 0u);
  ASSERT_EQ(session->setStringOption(33, "https://auth.test/login_pallmi.php"), 0u);
  std::string ok = std::string(R"([{"json": )") + LOGIN_OK + "}]";
  // Each path gets a list with a single accepted answer. Several cases use /login.php, which works
  // because the service goes on giving the last answer of a list.
  std::string all = "{";
  for (const char *p : {"/login.php", "/login_psn.php", "/login_tzk.php", "/login_live.php", "/login_nintendo.php",
                        "/login_epic.php", "/login_apple.php", "/login_googleplay.php", "/login_facebook.php",
                        "/login_firebase.php", "/login_guest.php", "/login_samsung.php", "/login_external.php",
                        "/login_huawei.php", "/login_token.php", "/user_stoken.php", "/login_stoken.php",
                        "/sso/LoginByStoken", "/login_pallmi.php", "/live_link.php"})
    all += std::string(all.size() > 1 ? "," : "") + "\"" + p + "\": " + ok;
  rules(all + "}");
  std::string mid = ke_machine_id();
  std::map<std::string, std::string> common{{"game", "skyrend"}, {"gapp_id", "7"}, {"distr", "dist"}, {"meta", "1"}};
  // Adds the common fields to those of one kind. The game is replaced when the call passes its
  // own, so "other" is expected instead of the session's "skyrend".
  auto with = [&](std::map<std::string, std::string> own, const char *game = nullptr)
  {
    for (const auto &c : common)
      own[c.first] = c.second;
    if (game)
      own["game"] = game;
    return own;
  };
  // The guest id sent is the hash of the device id, and the signature is a hash over the prefix
  // and that hash, not over the device id.
  std::string guestId = sha1Hex("device-0123456789");
  // The rows run in this order on one session, and the header checks below pick requests by row
  // number: 4, 5, 16 and 23. A row put in before those shifts the numbers. Rows without with() are
  // kinds that leave out the common fields; an empty optional text, like the second argument of
  // googlePlayLogin, leaves out its field.
  struct Case
  {
    const char *name;
    std::function<uint32_t()> run;
    const char *path;
    std::map<std::string, std::string> fields;
  } cases[] = {
    {"Login", [&] { return session->login("user", "pw", 1, "other"); }, "auth.test/login.php",
     with({{"login", "user"}, {"password", "pw"}, {"v", "2"}, {"client", mid}}, "other")},
    {"TwoStepLogin", [&] { return session->twoStepLogin("user", "pw", "424242", 0); }, "auth.test/login.php",
     with({{"login", "user"}, {"password", "pw"}, {"2step", "424242"}, {"declient", mid}})},
    {"PsnLogin", [&] { return session->psnLogin("psncode", "g2", -5, nullptr); }, "auth.test/login_psn.php",
     with({{"code", "psncode"}, {"issuer", "-5"}, {"lang", ""}}, "g2")},
    {"TzkLogin", [&] { return session->tzkLogin("tid", "ttok", "app9", "g3"); }, "auth.test/login_tzk.php",
     with({{"tzk_id", "tid"}, {"tzk_token", "ttok"}, {"app_id", "app9"}}, "g3")},
    {"XboxLogin", [&] { return session->xboxLogin("xtok", "xsig"); }, "auth.test/login_live.php", with({})},
    {"NSwitchLogin", [&] { return session->switchLogin("ntok", "nn", "g4"); }, "auth.test/login_nintendo.php",
     with({{"nick", "nn"}, {"lang", "en-US"}}, "g4")},
    {"EpicLogin", [&] { return session->epicLogin("etok", "g5"); }, "auth.test/login_epic.php", with({{"epic_token", "etok"}}, "g5")},
    {"AppleLogin", [&] { return session->appleLogin("atok"); }, "auth.test/login_apple.php", with({{"id_token", "atok"}})},
    {"GooglePlayLogin", [&] { return session->googlePlayLogin("gcode", ""); }, "auth.test/login_googleplay.php",
     with({{"code", "gcode"}})},
    {"GooglePlayLogin+id", [&] { return session->googlePlayLogin("gcode", "fid"); }, "auth.test/login_googleplay.php",
     with({{"code", "gcode"}, {"firebase_id", "fid"}})},
    {"FacebookLogin", [&] { return session->facebookLogin("ftok", false); }, "auth.test/login_facebook.php",
     with({{"fb_token", "ftok"}})},
    {"FacebookLogin+limited", [&] { return session->facebookLogin("ftok", true); }, "auth.test/login_facebook.php",
     with({{"fb_token", "ftok"}, {"limited", "1"}})},
    {"FirebaseLogin", [&] { return session->firebaseLogin("fire-1", true); }, "auth.test/login_firebase.php",
     with({{"firebase_id", "fire-1"}, {"sign", sha1Hex("fbprefix-fire-1")}, {"known", "1"}})},
    {"GuestLogin", [&] { return session->guestLogin("device-0123456789", "", false); }, "auth.test/login_guest.php",
     with({{"guest_id", guestId}, {"sign", sha1Hex("guestprefix-" + guestId)}})},
    {"GuestLogin+nick", [&] { return session->guestLogin("device-0123456789", "gn", true); }, "auth.test/login_guest.php",
     with({{"guest_id", guestId}, {"nick", "gn"}, {"sign", sha1Hex("guestprefix-" + guestId)}, {"known", "1"}})},
    {"SamsungLogin", [&] { return session->samsungLogin("stok"); }, "auth.test/login_samsung.php",
     with({{"samsung_token", "stok"}})},
    {"ExternalLogin", [&] { return session->externalLogin("btok"); }, "auth.test/login_external.php", with({})},
    {"HuaweiLogin", [&] { return session->huaweiLogin("htok"); }, "auth.test/login_huawei.php", with({{"hw_token", "htok"}})},
    {"TokenLogin", [&] { return session->tokenLogin("ltok"); }, "auth.test/login_token.php", {{"token", "ltok"}}},
    {"StokenLogin", [&] { return session->stokenLogin("short1"); }, "api.test/login_stoken.php", {{"stoken", "short1"}}},
    {"SsoStokenLogin", [&] { return session->ssoStokenLogin("short2"); }, "sso.test/sso/LoginByStoken",
     {{"stoken", "short2"}, {"format", "auth"}}},
    {"HarveltLogin", [&] { return session->harveltLogin("hvtok"); }, "auth.test/login.php", with({{"hv_token", "hvtok"}})},
    {"PallmiLogin", [&] { return session->pallmiLogin(18446744073709551615ull, "pt", ""); }, "auth.test/login_pallmi.php",
     with({{"ticket", "pt"}, {"pallmi_id", "18446744073709551615"}})},
    {"XboxLink", [&] { return session->xboxLink("linkname", "ltok2", "lsig"); }, "auth.test/live_link.php",
     {{"game", "skyrend"}, {"login", "linkname"}}},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(c.run(), 0u) << c.name;
    EXPECT_EQ(last("r['method']+' '+r['host']+r['path']"), std::string("POST ") + c.path) << c.name;
    EXPECT_EQ(lastFields(), joined(c.fields)) << c.name;
  }
  // Headers: the Xbox token unchanged, the bearer forms, the Xbox link's.
  auto headers = requests("r['headers'].get('Authorization','-')+' '+r['headers'].get('Signature','-')");
  // Stops here if the numbers differ, since the indexes below hold only with exactly one request
  // per row.
  ASSERT_EQ(headers.size(), std::size(cases));
  EXPECT_EQ(headers[4], "xtok xsig");
  EXPECT_EQ(headers[5], "Bearer ntok -");
  EXPECT_EQ(headers[16], "Bearer btok -");
  EXPECT_EQ(headers[23], "ltok2 lsig");
  EXPECT_EQ(headers[0], "- -");
}

// Without an app id the login sends nojwt=1 and no gapp_id, and the missing tag leaves out distr,
// while game is sent empty.
TEST_F(AccountNet, LoginWithoutAppIdAndTheSteamTicket)
{
  session->release();
  // Stored in the member again, so that TearDown releases this session and not the one that has
  // just gone.
  session = static_cast<KeSession *>(ke_create_session(nullptr));
  const char *dns[] = {"127.0.0.1:5354"};
  ASSERT_EQ(session->setListOption(15, dns, 1), 0u);
  std::string ca = f.certs + "/ca.pem";
  const char *cas[] = {"*", ca.c_str()};
  ASSERT_EQ(session->setListOption(14, cas, 2), 0u);
  rules(std::string(R"({"/login.php": [{"json": )") + LOGIN_OK + R"(}], "/login_steam.php": [{"json": )" + LOGIN_OK +
        "}]}");
  // The third argument is 0, so the machine id goes out as declient; in the login with 1 above it
  // is sent as client.
  ASSERT_EQ(session->login("user", "pw", 0, nullptr), 0u);
  EXPECT_EQ(lastFields(), joined({{"login", "user"}, {"password", "pw"}, {"v", "2"}, {"nojwt", "1"},
                                  {"declient", ke_machine_id()}, {"game", ""}}));
  // The ticket's bytes reach the service unchanged, zero and 0xFF bytes included.
  const uint8_t ticket[] = {0x00, 0xFF, 'a', 0x00, '\r', '\n', '-', '-', 0x80, 0x7F};
  // The ticket holds a line end followed by two dashes, the way a multipart boundary starts, so a
  // body split at the wrong place would cut it. Zero bytes would cut it short if it were handled
  // as C text.
  ASSERT_EQ(session->steamLogin(true, ticket, sizeof ticket, -3, "snick", "de", false), 0u);
  // The log gives part values in hexadecimal: 2d33 is "-3", 6465 is "de", and the token part is
  // TOKEN-SECRET-1, stored by the login just before.
  EXPECT_EQ(last("'|'.join(n+'='+v for n,v in r['parts'])"),
            "app_id=" + std::string("2d33") + "|code=00ff61000d0a2d2d807f|game=|lang=6465|nick=736e69636b|token=" +
              "544f4b454e2d5345435245542d31");
}

// ---------------------------------------------------------------------------------
// Logins: the answers

TEST_F(AccountNet, AcceptedLoginStoresTheState)
{
  ASSERT_EQ(session->setIntOption(37, 1), 0u);
  // The expiry is the local time of the answer plus the lifetime. The clock is read on both sides
  // of the call, so the check is a range that holds even when a second passes in between.
  int64_t before = time(nullptr);
  login();
  int64_t after = time(nullptr);
  // Bit 0 of the flags marks an accepted login; failing answers in the next test have to leave it
  // clear.
  EXPECT_EQ(session->getLoginFlags() & 1, 1u);
  std::string t;
  session->getTokenText(&t);
  EXPECT_EQ(t, "TOKEN-SECRET-1");
  session->getCountryText(&t);
  EXPECT_EQ(t, "DE");
  EXPECT_EQ(session->getTokenLifetime(), 3600);
  EXPECT_GE(session->getTokenExpiry(), before + 3600);
  EXPECT_LE(session->getTokenExpiry(), after + 3600);
  EXPECT_EQ(session->getFcm(), 3);
  session->getLoginText(&t);
  EXPECT_EQ(t, "user@example");

  IKestrun2UserInfo *info = nullptr;
  ASSERT_EQ(session->getUserInfo(&info), 0u);
  // The id is the number at the start of "12abc".
  EXPECT_EQ(info->getUserId(), 12);
  EXPECT_STREQ(info->getLogin(), "user@example");
  EXPECT_STREQ(info->getNick(), "Nick");
  EXPECT_STREQ(info->getNickOrig(), "NickO");
  EXPECT_STREQ(info->getNickSfx(), "#1");
  // 32 for the base, 4 for autopay_pp and 16 for autopay_amzn make 52; "beta" adds no bit.
  EXPECT_EQ(info->getFlags(), 52u);
  IKestrun2Strings *tags = info->getTags();
  ASSERT_EQ(tags->count(), 3u);
  // Tags come back in byte order and not as sent, so "beta", first in the answer, is last here.
  EXPECT_STREQ(tags->get(0), "autopay_amzn");
  EXPECT_STREQ(tags->get(2), "beta");
  tags->release();
  const char *k = nullptr, *v = nullptr;
  // The walk has no position until rewindMeta, so the first call answers false. After it the keys
  // come sorted, and the number 1 is read as the text "1".
  EXPECT_FALSE(info->nextMeta(&k, &v));
  info->rewindMeta();
  ASSERT_TRUE(info->nextMeta(&k, &v));
  EXPECT_STREQ(k, "a");
  EXPECT_STREQ(v, "1");
  ASSERT_TRUE(info->nextMeta(&k, &v));
  EXPECT_STREQ(k, "b");
  EXPECT_STREQ(v, "two");
  EXPECT_FALSE(info->nextMeta(&k, &v));
  info->release();

  // Meta off: the next accepted login empties it; no "fcm" gives -1; no "token_exp" 0.
  ASSERT_EQ(session->setIntOption(37, 0), 0u);
  // The answer does carry a meta object. The empty walk below therefore shows that the session
  // passed over it and that the entries of the first login are gone.
  rules(R"({"/login.php": [{"json": {"status": "OK", "token": "t2", "meta": {"x": "y"}}}]})");
  before = time(nullptr);
  ASSERT_EQ(session->login("user", "pw", 1, nullptr), 0u);
  EXPECT_EQ(session->getFcm(), -1);
  EXPECT_EQ(session->getTokenLifetime(), 0);
  // With a lifetime of 0 the expiry is the moment of the login itself.
  EXPECT_GE(session->getTokenExpiry(), before);
  EXPECT_LE(session->getTokenExpiry(), time(nullptr));
  ASSERT_EQ(session->getBasicUserInfo(&info), 0u);
  info->rewindMeta();
  EXPECT_FALSE(info->nextMeta(&k, &v));
  EXPECT_EQ(info->getFlags(), 32u);
  EXPECT_EQ(info->getUserId(), 0);
  info->release();

  // Kind-specific keys.
  std::string ok = std::string("[{\"json\": ") + LOGIN_OK + "}]";
  // The three paths give the same answer, so each getter below is filled by the keys that its own
  // login kind reads from it.
  rules("{\"/login_psn.php\": " + ok + ", \"/login_live.php\": " + ok + ", \"/login_nintendo.php\": " + ok + "}");
  ASSERT_EQ(session->psnLogin("c", "g", 1, "en"), 0u);
  EXPECT_EQ(session->hasPsnPlus(), 1);
  ASSERT_EQ(session->xboxLogin("x", nullptr), 0u);
  EXPECT_EQ(session->hasGamePass(), 1);
  ASSERT_EQ(session->switchLogin("n", "", "g"), 0u);
  EXPECT_EQ(session->getEshopError(), 4);
  session->getEshopMsgText(&t);
  EXPECT_EQ(t, "m");
}

TEST_F(AccountNet, FailingAnswersStoreNothing)
{
  // The rows share one session and build on each other. The login message is kept until another
  // login stores one: the token login's "bad password" is not stored, the plain login's is, and
  // the partner's text then stays through the remaining five rows.
  struct Case
  {
    const char *answer;
    const char *kind;
    uint32_t result;
    const char *loginMsg; // after the answer
  } cases[] = {
    {R"({"json": {"status": "FROZEN", "error": "Account bruteforce detected, wait"}})", "login", 12, ""},
    {R"({"json": {"status": "FROZEN", "error": "account bruteforce"}})", "login", 11, ""},
    {R"({"json": {"status": "FROZEN"}})", "token", 11, ""},
    {R"({"json": {"status": "LOGINERROR", "msg": "bad password"}})", "token", 3, ""},
    {R"({"json": {"status": "LOGINERROR", "msg": "bad password"}})", "login", 3, "bad password"},
    {R"({"json": {"status": "NOSUCHWORD", "msg": "partner says no"}})", "harvelt", 0xFFFF, "partner says no"},
    {R"({"json": {"status": "OK", "tags": "a,psnrestricted,b", "token": "x"}})", "login", 16, "partner says no"},
    {R"({"json": {"status": "OK", "tags": "psnrestricted", "token": "x"}})", "twostep", 16, "partner says no"},
    {R"({"body": "not json"})", "login", 0xFFFF, "partner says no"},
    {R"({"body": ""})", "login", 0xFFFF, "partner says no"},
    {R"({"json": {"status": "2STEP", "requestId": "r", "userId": "u"}})", "token", 18, "partner says no"},
  };
  // The first row answers 12 for its longer bruteforce text, while the lower-case text and the
  // missing one give 11. An unknown status word and an unreadable body both end as 0xFFFF. The
  // restricted tag counts alone as well as between commas.
  for (const Case &c : cases)
  {
    // Both paths get the same answer, so differences between rows with the same text come from the
    // login kind alone.
    rules(std::string(R"({"/login.php": [)") + c.answer + R"(], "/login_token.php": [)" + c.answer + "]}");
    uint32_t r = std::string(c.kind) == "login"     ? session->login("u", "p", 1, nullptr)
                 : std::string(c.kind) == "token"   ? session->tokenLogin("t")
                 : std::string(c.kind) == "harvelt" ? session->harveltLogin("h")
                                                    : session->twoStepLogin("u", "p", "1", 1);
    EXPECT_EQ(r, c.result) << c.answer;
    EXPECT_EQ(session->getLoginFlags() & 1, 0u) << c.answer;
    std::string msg;
    session->getLoginMsgText(&msg);
    EXPECT_EQ(msg, c.loginMsg) << c.answer;
  }
  EXPECT_EQ(session->isTwoStepPending(), 0); // a 2STEP to another kind leaves it alone
  // PlayStation logins have no restricted-account check.
  rules(R"({"/login_psn.php": [{"json": {"status": "OK", "tags": "psnrestricted", "token": "x"}}]})");
  // The same tag that gave 16 above is accepted here, and the login flag is set.
  EXPECT_EQ(session->psnLogin("c", "g", 0, nullptr), 0u);
  EXPECT_EQ(session->getLoginFlags() & 1, 1u);
}

// The four answers of /login.php are used up in order, one per login call: pending with req-1, a
// wrong code, pending with req-2, accepted. A further login between them would shift the rest of
// the test.
TEST_F(AccountNet, TwoStepFlow)
{
  rules(R"({"/login.php": [{"json": {"status": "2STEP", "requestId": "req-1", "userId": "77", "hasQxPass": true}},
                           {"json": {"status": "2STEPERROR"}}, {"json": {"status": "2STEP", "requestId": "req-2",
                            "userId": "78"}}, {"json": {"status": "OK", "token": "t"}}],
             "/api/auth/requestTwoStep": [{"json": {"Message": "code sent", "status": "whatever"}}, {"json": {}}]})");
  std::string code;
  // Fails before anything is sent, so the first requestTwoStep answer is still there for the
  // asynchronous call.
  EXPECT_EQ(session->getTwoStepCodeText(&code), 0xFFFFu); // nothing pending: no request
  ASSERT_EQ(session->login("u", "p", 1, nullptr), 18u);
  EXPECT_EQ(session->isTwoStepPending(), 1);
  // The flags follow the answer: hasQxPass was true in it, the other two were absent and read as
  // 0.
  EXPECT_EQ(session->twoStepHasQxPass(), 1);
  EXPECT_EQ(session->twoStepHasEmail(), 0);
  EXPECT_EQ(session->twoStepHasQVR(), 0);
  EXPECT_EQ(session->getLoginFlags() & 1, 0u);

  Callback cb;
  KeAsyncCall call{&cb, nullptr};
  ASSERT_EQ(session->getTwoStepCodeAsync(&call), 0u);
  // The call returns before the answer arrives, so the completions may be read only after this
  // wait.
  ASSERT_TRUE(cb.done.wait(20000));
  ASSERT_EQ(cb.completions.size(), 1u);
  EXPECT_EQ(cb.completions[0].result, 0u);
  // The text is taken from "Message" although the status is not OK; the next call shows that a
  // missing "Message" is what fails.
  EXPECT_EQ(cb.completions[0].text, "code sent");
  EXPECT_EQ(last("r['method']+' '+r['path']+' '+'|'.join(k+'='+v for k,v in r['query'])"),
            "GET /api/auth/requestTwoStep requestId=req-1|userId=77");
  EXPECT_EQ(session->getTwoStepCodeText(&code), 0xFFFFu); // an answer without "Message"

  // The two-step login keeps the state, also on its failure; the next Login clears it
  // when it is built.
  EXPECT_EQ(session->twoStepLogin("u", "p", "999", 1), 22u);
  EXPECT_EQ(session->isTwoStepPending(), 1);
  EXPECT_EQ(session->login("u", "p", 1, nullptr), 18u);
  // The second pending answer has no hasQxPass, so a 1 here would be left over from req-1.
  EXPECT_EQ(session->twoStepHasQxPass(), 0);
  ASSERT_EQ(session->login("u", "p", 1, nullptr), 0u);
  EXPECT_EQ(session->isTwoStepPending(), 0);
}

// The callback runs inside the call, so no wait is needed and the completion is there when the
// call returns. The returned value and the completed one can differ: the web login returns 0xFFFF
// but completes with 2.
TEST_F(AccountNet, RefusedLoginKindsCompleteBeforeAnswering)
{
  Callback cb;
  KeAsyncCall call{&cb, nullptr};
  EXPECT_EQ(session->quorvixLoginAsync(&call), 0xFFFFu);
  ASSERT_EQ(cb.completions.size(), 1u);
  EXPECT_EQ(cb.completions[0].result, 0xFFFFu);
  EXPECT_EQ(session->webLoginAsync("gsid", &call), 0xFFFFu);
  ASSERT_EQ(cb.completions.size(), 2u);
  EXPECT_EQ(cb.completions[1].result, 2u);
  // Neither call may reach the network.
  EXPECT_EQ(requests("r['path']").size(), 0u);
}

// ---------------------------------------------------------------------------------
// Tokens and addresses

TEST_F(AccountNet, RenewalsReplaceTheTokens)
{
  login();
  // Removes the login's request, so the count of 5 at the end covers this test's own calls.
  clearLog();
  rules(R"({"/login_token.php": [{"json": {"status": "OK", "token": "TOKEN-2"}}, {"json": {"status": "EXPIRED"}}],
            "/api/permissions/refreshJwt": [{"json": {"status": "OK", "jwt": "JWT-2"}}, {"json": {"status": "OK", "jwt": "J3"}},
                                            {"json": {"status": "OK"}}]})");
  int64_t before = time(nullptr);
  ASSERT_EQ(session->renewToken(), 0u);
  EXPECT_EQ(lastFields(), "token=TOKEN-SECRET-1");
  std::string t;
  session->getTokenText(&t);
  EXPECT_EQ(t, "TOKEN-2");
  // The answer names no lifetime, so the 3600 of the login is replaced by 0 and the expiry moves
  // to the present.
  EXPECT_EQ(session->getTokenLifetime(), 0);
  EXPECT_GE(session->getTokenExpiry(), before);
  IKestrun2UserInfo *info = nullptr;
  ASSERT_EQ(session->getBasicUserInfo(&info), 0u);
  // The flags fall from 52 to the base 32, since the renewal answer brings no tags.
  EXPECT_EQ(info->getFlags(), 32u); // tags emptied
  info->release();
  // A refused renewal answers 9 and keeps the token of the last good one.
  EXPECT_EQ(session->renewToken(), 9u);
  session->getTokenText(&t);
  EXPECT_EQ(t, "TOKEN-2");

  // The JWT goes in a JSON body; Python reads the same token back, also one holding a
  // quote and a backslash.
  ASSERT_EQ(session->renewJwt(), 0u);
  // The log holds the body in hexadecimal, so the comparison is made on the exact bytes and not on
  // parsed JSON.
  EXPECT_EQ(last("bytes.fromhex(r['body']).decode()"), R"({"jwt":"eyJhbGciOiJIUzI1NiJ9.e30.SECRETSIG"})");
  session->getJwtText(&t);
  EXPECT_EQ(t, "JWT-2");
  // A real JWT comes out byte for byte as the plain text form would have written it.
  std::string real = run_python("import jwt\nprint(jwt.encode({'sub': 'u1', 'exp': 4102444800}, 'fixture-key', "
                                "algorithm='HS256'))")
                       .out;
  ASSERT_GT(real.size(), 1u);
  // Drops the line end that print added, which would otherwise become part of the token.
  real.pop_back();
  session->jwt = real;
  ASSERT_EQ(session->renewJwt(), 0u);
  EXPECT_EQ(last("bytes.fromhex(r['body']).decode() if r['body'] else '-'"), "{\"jwt\":\"" + real + "\"}");
  // In JSON the quote and the backslash need escaping. The bytes then differ from the plain token,
  // so this check parses the body where the ones above compare it directly.
  session->jwt = "a\"b\\c";
  ASSERT_EQ(session->renewJwt(), 0u);
  EXPECT_EQ(last("json.loads(bytes.fromhex(r['body']))['jwt'] if r['body'] else '-'"), "a\"b\\c");
  session->getJwtText(&t);
  // The answer was OK but had no "jwt", which empties the stored one; this is what makes the next
  // call fail with 4.
  EXPECT_EQ(t, "");
  EXPECT_EQ(session->renewJwt(), 4u); // no JWT: nothing is sent
  // Two token renewals and three JWT renewals were sent; the fourth JWT call had nothing to send.
  EXPECT_EQ(requests("r['path']").size(), 5u);
}

// Each address needs a fresh short token, so building one sends a request before it returns. The
// texts are taken apart again by Python's own URL parser, which proves that the values survive the
// escaping.
TEST_F(AccountNet, ShortTokensAndAddresses)
{
  login();
  rules(R"({"/user_stoken.php": [{"json": {"status": "OK", "stoken": "s/t:1"}}, {"json": {"status": "OK"}},
                                 {"json": {"status": "NOTOWNER", "stoken": "x"}}],
            "/en/sso/getShortToken": [{"json": {"status": "OK", "short_token": "sh ort"}}],
            "/proxy/oauth/exchange": [{"json": {"status": "ERROR", "id_token": "idt"}}, {"json": {"status": "OK"}}],
            "/proxy/api/gameSession/getGsid": [{"json": {"status": "OK", "gsid": "g-1"}}, {"json": {"status": "OK"}}]})");
  std::string t;
  ASSERT_EQ(session->getStokenText(&t), 0u);
  EXPECT_EQ(t, "s/t:1");
  // The JWT goes along when the session has one; after it is cleared below, the request holds the
  // token alone.
  EXPECT_EQ(lastFields(), "jwt=eyJhbGciOiJIUzI1NiJ9.e30.SECRETSIG|token=TOKEN-SECRET-1");
  EXPECT_EQ(session->getStokenText(&t), 0xFFFFu);
  // The status decides before the token does: this answer has a "stoken", yet the call answers 13.
  EXPECT_EQ(session->getStokenText(&t), 13u);
  session->jwt.clear();
  // Written anew because the last answer of the old list, NOTOWNER, would be given to each later
  // call.
  rules(R"({"/user_stoken.php": [{"json": {"status": "OK", "stoken": "s/t:1"}}],
            "/en/sso/getShortToken": [{"json": {"status": "OK", "short_token": "sh ort"}}],
            "/proxy/oauth/exchange": [{"json": {"status": "ERROR", "id_token": "idt"}}, {"json": {"status": "OK"}}],
            "/proxy/api/gameSession/getGsid": [{"json": {"status": "OK", "gsid": "g-1"}}, {"json": {"status": "OK"}}]})");
  ASSERT_EQ(session->getStokenText(&t), 0u);
  EXPECT_EQ(lastFields(), "token=TOKEN-SECRET-1");

  // The logged-in address: the shop host, the return URL's, or the given host.
  struct Case
  {
    const char *ret;
    const char *host;
    const char *expectHost;
  } cases[] = {{"/profile?a=1&b=2", nullptr, "shop.test"},
               {"https://ret.example/x y", nullptr, "ret.example"},
               {"https://ret.example/x", "given.example", "given.example"}};
  // A path alone gets the shop host, a full return address its own host, and a host passed in wins
  // over both. The first return address has a "&" of its own, which would split off b=2 if it were
  // not escaped.
  for (const Case &c : cases)
  {
    ASSERT_EQ(session->getLoggedUrlText(c.ret, &t, c.host), 0u);
    std::string parsed =
      run_python("import sys,urllib.parse as u\np=u.urlsplit(sys.argv[1])\nq=u.parse_qs(p.query)\n"
                 "print(p.scheme, p.netloc, p.path, q['stoken'][0], q['ret'][0], sep='|')",
                 {t})
        .out;
    EXPECT_EQ(parsed, std::string("https|") + c.expectHost + "|/kestrun/token_login.php|s/t:1|" + c.ret + "\n") << t;
    // The parser accepts either case of hexadecimal digits, so the case is checked on the raw
    // text.
    EXPECT_NE(t.find("s%2ft%3a1"), std::string::npos) << t; // lower-case hexadecimal
  }
  // The single-sign-on address: "any" and "" add no service.
  for (const char *service : {"any", "", "Any"})
  {
    // "any" counts in this exact spelling only, as "Any" is sent on as a service name.
    ASSERT_EQ(session->getSsoLoggedUrlText("https://r.example/p?q=1", &t, "spare", service), 0u);
    std::string parsed = run_python("import sys,urllib.parse as u\np=u.urlsplit(sys.argv[1])\nq=u.parse_qs(p.query)\n"
                                    "print(p.netloc+p.path, q['short_token'][0], q.get('service',['-'])[0], "
                                    "q['return_url'][0], sep='|')",
                                    {t})
                           .out;
    std::string expectService = *service && std::string(service) != "any" ? service : "-";
    EXPECT_EQ(parsed, "sso.test/sso/loginByShortToken|sh ort|" + expectService + "|https://r.example/p?q=1\n") << t;
  }
  ASSERT_EQ(session->getSsoShortTokenText(&t), 0u);
  EXPECT_EQ(t, "sh ort");
  // The identity token is read whatever the status.
  session->jwt = "J1";
  // The status in this answer is ERROR, yet the token is returned. The second answer says OK but
  // has no token, and that is the one that fails.
  ASSERT_EQ(session->getOpenIdJwtText(&t), 0u);
  EXPECT_EQ(t, "idt");
  EXPECT_EQ(last("r['headers'].get('Authorization')"), "Bearer J1");
  EXPECT_EQ(session->getOpenIdJwtText(&t), 0xFFFFu);
  // The web-login session id: an empty one gives 0 and no data.
  ASSERT_EQ(session->getWebLoginSessionIdText(&t), 0u);
  EXPECT_EQ(t, "g-1");
  EXPECT_EQ(lastFields(), "distr=dist|game=skyrend|gapp_id=7");
  IKestrun2String *out = nullptr;
  // Success does not promise a result here: the call answers 0 and leaves the pointer null, so a
  // caller has to check both.
  EXPECT_EQ(session->getWebLoginSessionId(&out), 0u);
  EXPECT_EQ(out, nullptr);
}

// The account is the partner id, or the login name when that id is 0. For the channel a non-empty
// value in the address comes first, then option 38, then "pml" with a partner id and "963" without
// one.
TEST_F(AccountNet, PartnerAddressIsSignedWithTheSettingsKey)
{
  login();
  struct Case
  {
    const char *url;
    uint64_t partner;
    const char *channelCode;
    const char *account;
    const char *channel;
    // 2 in the last row: an empty channelCode in the address does not count as given, so a second
    // one is added after it.
    size_t channelParts; // "channelCode=" in the address
  } cases[] = {
    {"https://p.example/go", 0, "", "user@example", "963", 1},
    {"https://p.example/go?x=1", 12345, "", "12345", "pml", 1},
    {"https://p.example/go", 0, "cc&1", "user@example", "cc&1", 1},
    {"https://p.example/go?channelCode=own7&y=2", 0, "cc", "user@example", "own7", 1},
    {"https://p.example/go?channelCode=&y=2", 0, "cc", "user@example", "cc", 2},
  };
  for (const Case &c : cases)
  {
    // Set directly in the field, so that the rows need no login of their own for each partner id.
    session->partnerAccountId = c.partner;
    ASSERT_EQ(session->setStringOption(38, c.channelCode), 0u);
    std::string t;
    int64_t before = time(nullptr);
    // The signature covers names and values joined without separators and ends with the key.
    // Python takes the last value of each name, since the added ones follow what the address
    // already had.
    ASSERT_EQ(session->getHarveltLoggedUrlText(c.url, &t), 0u);
    // Python checks the signature over the values it decodes.
    std::string check =
      run_python("import sys,hashlib,urllib.parse as u\nurl,key,chan=sys.argv[1:4]\nq=u.parse_qs(u.urlsplit(url).query)\n"
                 "a=q['accountId'][-1]; ts=q['timestamp'][-1]\n"
                 "s=hashlib.md5(('accountId'+a+'channelCode'+chan+'timestamp'+ts+key).encode()).hexdigest()\n"
                 "print(a, q['channelCode'][-1], s==q['sign'][-1], ts, sep='|')",
                 {t, SIGNING_KEY, c.channel})
        .out;
    std::string prefix = std::string(c.account) + "|" + c.channel + "|True|";
    ASSERT_EQ(check.substr(0, prefix.size()), prefix) << t;
    // The timestamp is the last thing printed, so what follows the prefix is the number alone. It
    // must not be older than the call.
    EXPECT_GE(std::stoll(check.substr(prefix.size())), before) << t;
    size_t parts = 0;
    for (size_t at = t.find("channelCode="); at != std::string::npos; at = t.find("channelCode=", at + 1))
      parts++;
    EXPECT_EQ(parts, c.channelParts) << t;
    // The key goes into the hash and must not appear in the address itself.
    EXPECT_EQ(t.find(SIGNING_KEY), std::string::npos);
  }
  // A login name holding "&", "=" and blanks stays one value.
  session->partnerAccountId = 0;
  // Unescaped, this name would end at the "&" and start a second field, and Python would then
  // return "a" alone.
  session->loginName = "a&b=c d";
  ASSERT_EQ(session->setStringOption(38, ""), 0u);
  std::string t;
  ASSERT_EQ(session->getHarveltLoggedUrlText("https://p.example/go", &t), 0u);
  EXPECT_EQ(run_python("import sys,urllib.parse as u\nprint(u.parse_qs(u.urlsplit(sys.argv[1]).query)['accountId'])",
                       {t})
              .out,
            "['a&b=c d']\n");
}

// The channel is added to the address with "?" or "&", depending on whether a query is there
// already. An empty channel adds nothing, and a channelcode the address already has is kept, so
// "zz" wins over "c1".
TEST_F(AccountNet, HarveltLoginUrlCarriesTheChannel)
{
  rules(R"({"/login.php": [{"json": {"status": "OK"}}], "/h.php": [{"json": {"status": "OK"}}]})");
  struct Case
  {
    const char *row;
    const char *channel;
    const char *query; // as the service parsed it
  } cases[] = {
    {"", "", ""},
    {"", "c&d e", "channelcode=c&d e"},
    {"https://auth.test/h.php?x=1", "c1", "x=1|channelcode=c1"},
    {"https://auth.test/h.php?channelcode=zz", "c1", "channelcode=zz"},
  };
  for (const Case &c : cases)
  {
    // An empty row text puts the built-in login address back, so the first two rows use
    // /login.php.
    ASSERT_EQ(session->setStringOption(6, c.row), 0u);
    ASSERT_EQ(session->setStringOption(38, c.channel), 0u);
    ASSERT_EQ(session->harveltLogin("tok"), 0u);
    EXPECT_EQ(last("'|'.join(k+'='+v for k,v in r['query'])"), c.query) << c.channel;
  }
}

// Opening a page takes up to two requests: the item's address, then a short token if the session
// has a token. The log line of the last step counts how many pages were opened.
TEST_F(AccountNet, ItemPageStages)
{
  rules(R"({"/item_info.php": [{"json": {"status": "OK", "items": {"it1": {"title": "no url"}}}},
                               {"json": {"status": "OK", "items": {"it1": {"url": "https://shop/it1"}}}}],
            "/user_stoken.php": [{"json": {"status": "OK", "stoken": "s"}}, {"json": {"status": "PSN_RESTRICTED"}},
                                 {"body": "junk"}]})");
  KeLogCapture log;
  EXPECT_EQ(session->openItemPage("it1"), 0xFFFFu); // no URL
  EXPECT_EQ(session->openItemPage("it1"), 0u);       // no token: one request
  EXPECT_EQ(log.count("Open URL in browser not implemented on this platform"), 1u);
  // Two calls with one item request each: without a token, no short token was asked for.
  EXPECT_EQ(requests("r['path']").size(), 2u);
  session->token = "T";
  EXPECT_EQ(session->openItemPage("it1"), 0u);
  EXPECT_EQ(last("r['path']+' '+'|'.join(k+'='+v for k,v in r['fields'])"), "/user_stoken.php token=T");
  // A restricted account stops the page from opening, so the log line is not written for this
  // call.
  EXPECT_EQ(session->openItemPage("it1"), 16u);
  Callback cb;
  // The completion of this request is not text, so the callback must not read its data as a
  // string.
  cb.textData = false;
  KeAsyncCall call{&cb, nullptr};
  ASSERT_EQ(session->openItemPageAsync("it1", &call), 0u);
  ASSERT_TRUE(cb.done.wait(20000));
  // The callback's event says only that the callback ran. The action has an event of its own, and
  // the counts are read after that one.
  while (!static_cast<KeSession::AsyncAction *>(call.action)->done.wait(20000))
  {
  }
  EXPECT_EQ(cb.completions.size(), 1u);
  // The short-token answer was not JSON this time, yet the call succeeds and the page opens. That
  // makes three openings: two direct calls and this one.
  EXPECT_EQ(cb.completions[0].result, 0u);
  EXPECT_EQ(log.count("Open URL in browser not implemented on this platform"), 3u);
}

// ---------------------------------------------------------------------------------
// Store

TEST_F(AccountNet, PurchaseCountsAndItems)
{
  login();
  rules(R"({"/check_purchase.php": [{"json": {"status": "OK", "items": {"abc": 7}}}, {"json": {"status": "OK"}},
                                    {"json": {"status": "NOITEM"}},
                                    {"json": {"status": "OK", "items": {"ID2": 3, "zz": 9, "id1": 4294967297}}}],
            "/item_purchase.php": [{"json": {"status": "OK"}}, {"json": {"status": "NOMONEY"}}],
            "/item_info.php": [{"json": {"status": "OK", "items": {"b": {"title": "B"}, "a": {"title": "A",
              "shop_price": 0.005, "price_usd": 0.02, "discount_mul": 0.005, "item_id": 42, "multi_purch": true,
              "can_be_bought": 0, "shop_price_curr": "EUR", "discount_till": 99, "url": "u", "short_desc": "d"}}}},
              {"json": {"status": "OK", "items": {}}},
              {"json": {"status": "OK", "items": {"A": {"shop_price": 0.01}, "c": {"shop_price": 5.5}}}}]})");
  int32_t count = -1;
  ASSERT_EQ(session->getPurchaseCount("ABC", &count), 0u);
  // The answer names the item "abc" and the call asked for "ABC", so the two are matched without
  // regard to case.
  EXPECT_EQ(count, 7);
  EXPECT_EQ(lastFields(), "guid=ABC|token=TOKEN-SECRET-1");
  EXPECT_EQ(last("r['host']"), "purchase.test");
  ASSERT_EQ(session->getPurchaseCount("ABC", &count), 0u);
  // An OK answer without items means a count of 0, whereas a failing status leaves the caller's
  // variable as it was: the 5 set below stays.
  EXPECT_EQ(count, 0);
  count = 5;
  EXPECT_EQ(session->getPurchaseCount("ABC", &count), 5u);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(session->purchCountCell, 0);

  // "id1" is passed twice but sent and counted once, so four ids make three entries.
  const char *ids[] = {"id1", "id2", "id3", "id1"};
  IKestrun2ItemPurchases *purchases = nullptr;
  ASSERT_EQ(session->getPurchaseCounts(ids, 4, &purchases), 0u);
  EXPECT_EQ(lastFields(), "guids[0]=id1|guids[1]=id2|guids[2]=id3|token=TOKEN-SECRET-1");
  EXPECT_EQ(purchases->itemCount(), 3u);
  // The answer held 4294967297, which is 2 to the power of 32 plus 1, so the low half is 1.
  EXPECT_EQ(purchases->purchaseCount("id1"), 1); // low 32 bits
  EXPECT_EQ(purchases->purchaseCount("id2"), 3);
  // The count arrived under "ID2" and was filed under the id as requested; lookups in the result
  // are exact, so the answer's spelling finds nothing.
  EXPECT_EQ(purchases->purchaseCount("ID2"), 0);
  EXPECT_EQ(purchases->purchaseCount("id3"), 0);
  EXPECT_EQ(purchases->purchaseCount(nullptr), 0);
  EXPECT_STREQ(purchases->itemGuid(2), "id3");
  EXPECT_EQ(purchases->itemGuid(3), nullptr);
  // An index on either side of the list gives null instead of reading outside it.
  EXPECT_EQ(purchases->itemGuid(-1), nullptr);
  purchases->release();

  struct Pay
  {
    uint32_t method;
    const char *fields;
  } pays[] = {{16, "guid=g|pay=amzn|token=TOKEN-SECRET-1"}, {3, "guid=g|token=TOKEN-SECRET-1"},
              {64, "guid=g|token=TOKEN-SECRET-1"}};
  for (const Pay &p : pays)
  {
    // The result is left unchecked because the first call gets OK and the later ones NOMONEY; only
    // the fields matter here. Method 16 adds pay=amzn, while 3 and 64 add nothing.
    session->purchaseItem("g", p.method);
    EXPECT_EQ(lastFields(), p.fields);
  }
  EXPECT_EQ(session->purchaseItem("g", 1), 10u);

  IKestrun2ItemInfo *item = nullptr;
  ASSERT_EQ(session->getItemInfo("q", &item), 0u);
  // The answer does not contain the "q" that was asked for. The item with the lowest key is taken,
  // "a", although "b" stands first in the text.
  EXPECT_STREQ(item->guid(), "a");
  EXPECT_STREQ(item->title(), "A");
  // A shop price of 0.005 is read as 0, and so is 0.01 in the list below. The dollar price and the
  // discount factor are left as sent, even when as small.
  EXPECT_EQ(item->shopPrice(), 0.0f);
  EXPECT_EQ(item->priceUsd(), 0.02f);
  EXPECT_EQ(item->discountMul(), 0.005f);
  EXPECT_EQ(item->itemId(), 42);
  // multi_purch is true and can_be_bought is 0, which leaves 1.
  EXPECT_EQ(item->flags(), 1u);
  EXPECT_STREQ(item->shopPriceCurrency(), "EUR");
  EXPECT_EQ(item->discountTill(), 99);
  EXPECT_STREQ(item->url(), "u");
  EXPECT_STREQ(item->shortDesc(), "d");
  item->release();
  item = nullptr;
  // An OK answer without any item is a failure for this call, and the pointer stays null.
  EXPECT_EQ(session->getItemInfo("q", &item), 0xFFFFu);
  EXPECT_EQ(item, nullptr);
  const char *wanted[] = {"a", "b"};
  IKestrun2ItemsInfo *items = nullptr;
  ASSERT_EQ(session->getItemsInfo(wanted, 2, &items), 0u);
  // Two items were wanted and two came back, but only "A" matches a wanted one, apart from case.
  // It is listed under the wanted spelling "a", and "c" is dropped.
  EXPECT_EQ(items->itemCount(), 1u);
  ASSERT_NE(items->itemInfo("a"), nullptr);
  EXPECT_STREQ(items->itemInfo("a")->guid(), "a");
  EXPECT_EQ(items->itemInfo("a")->shopPrice(), 0.0f);
  items->itemInfo("a")->release(); // belongs to the list: stays
  EXPECT_EQ(items->itemInfo("b"), nullptr);
  EXPECT_EQ(items->itemInfo("A"), nullptr);
  EXPECT_STREQ(items->itemGuid(0), "a");
  EXPECT_EQ(items->itemGuid(1), nullptr);
  items->release();

  // Without a token ItemInfo sends only "guid"; MultiItemInfo sends an empty "token".
  session->token.clear();
  item = nullptr;
  session->getItemInfo("q", &item);
  EXPECT_EQ(lastFields(), "guid=q");
  // Checked because these last calls are made for their fields, and their results are not
  // asserted.
  if (item)
    item->release();
  items = nullptr;
  session->getItemsInfo(wanted, 1, &items);
  EXPECT_EQ(lastFields(), "guids[0]=a|token=");
  if (items)
    items->release();
}

TEST_F(AccountNet, TagsGoldPaymentConfAndReceipts)
{
  login();
  // The two addresses are set by option and placed on api.test, a name that the DNS entries and
  // the certificate already cover.
  ASSERT_EQ(session->setStringOption(24, "https://api.test/gold.php"), 0u);
  ASSERT_EQ(session->setStringOption(25, "https://api.test/conf.php"), 0u);
  rules(R"({"/tag.php": [{"json": {"status": "OK", "tags": "x,autopay_wm"}}, {"json": {"status": "OK"}}],
            "/gold.php": [{"json": {"status": "OK"}}],
            "/conf.php": [{"json": {"status": "OK", "itc_vorls": 1.5}}],
            "/google_purchase.php": [{"json": {"status": "OK"}}],
            "/huawei_purchase.php": [{"json": {"status": "OK"}}],
            "/apple_purchase.php": [{"json": {"status": "OK", "apple_transaction_id": "tx-9"}}],
            "/steam_link.php": [{"json": {"status": "OK", "token": "link-tok"}}, {"json": {"status": "OK"}}]})");
  const char *tags[] = {"zeta", "alpha", "zeta"};
  ASSERT_EQ(session->tagUserList(tags, 3), 0u);
  // The tags go out sorted and without the repeated "zeta".
  EXPECT_EQ(lastFields(), "tags[0]=alpha|tags[1]=zeta|token=TOKEN-SECRET-1");
  IKestrun2UserInfo *info = nullptr;
  ASSERT_EQ(session->getBasicUserInfo(&info), 0u);
  // The tags of the answer replace those of the login: 32 plus 8 for autopay_wm is 40, without the
  // 4 and 16 from before. The next answer has no tags and brings the flags back to 32.
  EXPECT_EQ(info->getFlags(), 40u);
  info->release();
  ASSERT_EQ(session->tagUser("one"), 0u);
  ASSERT_EQ(session->getBasicUserInfo(&info), 0u);
  EXPECT_EQ(info->getFlags(), 32u);
  info->release();

  ASSERT_EQ(session->buyGold(-1), 0u);
  // The amount is sent as an unsigned 32-bit number, so -1 becomes 4294967295.
  EXPECT_EQ(lastFields(), "gold=4294967295|token=TOKEN-SECRET-1");

  float rate = 0;
  ASSERT_EQ(session->getPaymentConf(&rate), 0u);
  EXPECT_EQ(rate, 1.5f);
  // Noted so that the asynchronous call below can be shown to use the stored rate without a new
  // request.
  size_t sent = requests("r['path']").size();
  Callback cb;
  cb.textData = false;
  KeAsyncCall call{&cb, nullptr};
  ASSERT_EQ(session->getPaymentConfAsync(&call), 0u);
  ASSERT_EQ(cb.completions.size(), 1u); // completed from the cache before answering
  EXPECT_EQ(cb.completions[0].result, 0u);
  EXPECT_EQ(requests("r['path']").size(), sent);

  IKestrun2GooglePurchaseInfo *purchase = nullptr;
  ASSERT_EQ(session->googlePurchase(R"({"productId": "p1", "purchaseToken": "pt1"})", true, &purchase), 0u);
  // The service's answer holds neither value: both are read from the receipt that the caller
  // passed in.
  EXPECT_STREQ(purchase->productId(), "p1");
  EXPECT_STREQ(purchase->purchaseToken(), "pt1");
  purchase->release();
  EXPECT_EQ(lastFields(),
            "acknowledge=1|game=skyrend|purch={\"productId\": \"p1\", \"purchaseToken\": \"pt1\"}|token=TOKEN-SECRET-1");
  // A receipt that is not JSON is still sent unchanged. The call succeeds and the info object has
  // empty texts instead of being null. Without the flag, acknowledge is left out.
  ASSERT_EQ(session->huaweiPurchase("not json", false, &purchase), 0u);
  EXPECT_STREQ(purchase->productId(), "");
  EXPECT_STREQ(purchase->purchaseToken(), "");
  purchase->release();
  EXPECT_EQ(lastFields(), "game=skyrend|purch=not json|token=TOKEN-SECRET-1");
  std::string tx;
  ASSERT_EQ(session->applePurchaseText("rcpt", &tx), 0u);
  EXPECT_EQ(tx, "tx-9");

  const uint8_t ticket[] = {0, 1, 0xFF};
  std::string link;
  ASSERT_EQ(session->getSteamLinkTokenText(ticket, 3, 480, &link), 0u);
  EXPECT_EQ(link, "link-tok");
  // The parts are in hexadecimal: 343830 is the app id "480", and 0001ff are the three ticket
  // bytes, the leading zero included.
  EXPECT_EQ(last("'|'.join(n+'='+v for n,v in r['parts'])"), "app_id=343830|code=0001ff|token=" +
                                                                 std::string("544f4b454e2d5345435245542d31"));
  // The second answer is OK but has no token, which counts as a failure.
  EXPECT_EQ(session->getSteamLinkTokenText(ticket, 3, 480, &link), 0xFFFFu);
}

// ---------------------------------------------------------------------------------
// Fallback addresses and secrets

TEST_F(AccountNet, FailingHostFallsBackToTheAddress)
{
  // These are the fallback addresses of the settings file, one for logins and one for purchases.
  // Each gets a service and rules of its own, so the token shows which service answered.
  serve("127.0.0.2");
  serve("127.0.0.4");
  // The main address answers with a server error rather than refusing the connection, so the test
  // covers the change of address after a bad HTTP status.
  rules(R"({"/login.php": [{"status": 500}], "/item_purchase.php": [{"status": 500}]})");
  rules(R"({"/login.php": [{"json": {"status": "OK", "token": "from-fallback"}}]})", "127.0.0.2");
  rules(R"({"/item_purchase.php": [{"json": {"status": "OK"}}]})", "127.0.0.4");
  ASSERT_EQ(session->login("u", "p", 1, nullptr), 0u);
  std::string t;
  session->getTokenText(&t);
  EXPECT_EQ(t, "from-fallback");
  EXPECT_EQ(session->purchaseItem("g", 1), 0u);
  // The fallback addresses are reached under the URL's name: the certificate for it
  // was checked there too.
  EXPECT_EQ(requests("r['addr']+' '+r['host']+r['path']"),
            (std::vector<std::string>{"127.0.0.1 auth.test/login.php", "127.0.0.2 auth.test/login.php",
                                      "127.0.0.1 api.test/item_purchase.php", "127.0.0.4 api.test/item_purchase.php"}));
  // Without the switch only the URL's host is tried.
  ASSERT_EQ(session->setIntOption(16, 0), 0u);
  // The main address still answers 500, so without a second try the login fails with 0xFFFF.
  EXPECT_EQ(session->login("u", "p", 1, nullptr), 0xFFFFu);
}

// Runs requests that carry or return marked texts with the verbose dump on, then searches the
// whole captured log for them. A new request with a secret of its own needs a call here and an
// entry in the list.
TEST_F(AccountNet, VerboseLogCarriesNoSecret)
{
  ASSERT_EQ(session->setIntOption(5, 1), 0u);
  ASSERT_EQ(session->setStringOption(35, "guestprefix-"), 0u);
  // Starts before the first login, so that login's lines are searched as well.
  KeLogCapture log;
  std::string ok = std::string("[{\"json\": ") + LOGIN_OK + "}]";
  rules("{\"/login.php\": " + ok + ", \"/login_guest.php\": " + ok + ", \"/login_steam.php\": " + ok +
        R"(, "/login_token.php": [{"json": {"status": "OK", "token": "RENEWED-SECRET"}}],
            "/api/permissions/refreshJwt": [{"json": {"status": "OK", "jwt": "JWT-SECRET-2"}}],
            "/user_stoken.php": [{"json": {"status": "OK", "stoken": "STOKEN-SECRET"}}],
            "/en/sso/getShortToken": [{"json": {"status": "OK", "short_token": "SHORT-SECRET"}}],
            "/proxy/oauth/exchange": [{"json": {"id_token": "IDTOKEN-SECRET"}}],
            "/item_purchase.php": [{"json": {"status": "OK"}}],
            "/google_purchase.php": [{"json": {"status": "OK"}}]})");
  ASSERT_EQ(session->login("user", "PASSWORD-SECRET", 1, nullptr), 0u);
  ASSERT_EQ(session->twoStepLogin("user", "PASSWORD-SECRET", "CODE-SECRET", 1), 0u);
  // The bytes spell TICKETSECRET, so the ticket would be found as plain text if the dump printed
  // the part as it is.
  const uint8_t ticket[] = {'T', 'I', 'C', 'K', 'E', 'T', 'S', 'E', 'C', 'R', 'E', 'T'};
  ASSERT_EQ(session->steamLogin(true, ticket, sizeof ticket, 1, "n", "en", false), 0u);
  ASSERT_EQ(session->guestLogin("DEVICE-SECRET-123", "", false), 0u);
  ASSERT_EQ(session->renewToken(), 0u);
  ASSERT_EQ(session->renewJwt(), 0u);
  std::string t;
  ASSERT_EQ(session->getStokenText(&t), 0u);
  ASSERT_EQ(session->getSsoShortTokenText(&t), 0u);
  ASSERT_EQ(session->getOpenIdJwtText(&t), 0u);
  ASSERT_EQ(session->getLoggedUrlText("/r", &t, nullptr), 0u);
  ASSERT_EQ(session->getHarveltLoggedUrlText("https://p.example/", &t), 0u);
  ASSERT_EQ(session->purchaseItem("g", 1), 0u);
  IKestrun2GooglePurchaseInfo *p = nullptr;
  ASSERT_EQ(session->googlePurchase(R"({"purchaseToken": "RECEIPT-SECRET"})", false, &p), 0u);
  p->release();
  std::string guestId = sha1Hex("DEVICE-SECRET-123");
  std::string sign = sha1Hex("guestprefix-" + guestId);
  // The guest id and its signature are in the list as well, since they are sent in place of the
  // device id. Texts that arrive in answers count the same as those sent.
  std::vector<std::string> secrets = {"PASSWORD-SECRET", "CODE-SECRET", "TICKETSECRET", "TOKEN-SECRET-1",
                                      "SECRETSIG", "RENEWED-SECRET", "JWT-SECRET-2", "STOKEN-SECRET",
                                      "SHORT-SECRET", "IDTOKEN-SECRET", "RECEIPT-SECRET", SIGNING_KEY,
                                      guestId, sign, "DEVICE-SECRET"};
  size_t lines = 0;
  for (const std::string &line : log.all())
  {
    lines++;
    for (const std::string &s : secrets)
      EXPECT_EQ(line.find(s), std::string::npos) << s << " in: " << line;
  }
  // The loop above would pass on an empty log, so this makes sure that there were lines to search.
  EXPECT_GT(lines, 20u); // the verbose dump ran
}

// Releases sessions while a login, a page opening and a count are still under way. Even rounds
// release at once; odd ones wait 20, 60, 100 or 140 ms, so the release meets the requests at
// different stages.
TEST_F(AccountNet, ReleaseStopsRunningAccountRequests)
{
  std::string ok = std::string("[{\"json\": ") + LOGIN_OK + "}]";
  rules("{\"/login.php\": " + ok + R"(, "/item_info.php": [{"json": {"status": "OK", "items": {"i": {"url": "u"}}}}],
            "/user_stoken.php": [{"json": {"status": "OK", "stoken": "s"}}],
            "/check_purchase.php": [{"json": {"status": "OK", "items": {"i": 2}}}]})");
  // Shared by the eight sessions and declared outside the loop, so they are still there for a
  // completion that arrives during a release.
  Callback logins, pages, counts;
  pages.textData = counts.textData = false;
  for (int i = 0; i < 8; i++)
  {
    KeSession *s = static_cast<KeSession *>(ke_create_session(nullptr));
    const char *dns[] = {"127.0.0.1:5354"};
    ASSERT_EQ(s->setListOption(15, dns, 1), 0u);
    // The token and the login bit are set by hand, so the page and the count have a token without
    // waiting for the login started beside them.
    s->token = "T";
    s->flags |= 1;
    // These live until the end of the round, after the release, so the requests do not outlast
    // them.
    KeAsyncCall a{&logins, nullptr}, b{&pages, nullptr}, c{&counts, nullptr};
    ASSERT_EQ(s->loginAsync("u", "p", 1, &a, nullptr), 0u);
    ASSERT_EQ(s->openItemPageAsync("i", &b), 0u);
    ASSERT_EQ(s->getPurchaseCountAsync("i", &c), 0u);
    if (i % 2)
      ke_sleep_ms(i * 20);
    s->release();
  }
  // Every request completed once before its session was gone.
  EXPECT_EQ(logins.completions.size(), 8u);
  EXPECT_EQ(pages.completions.size(), 8u);
  EXPECT_EQ(counts.completions.size(), 8u);
}
