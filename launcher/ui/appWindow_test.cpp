// The main window: pages and their resources from the launcher's file system, web
// images from a real TLS server, the window fitted to its page, the title, reload and
// close through the hooks of the script host and the shell.
#include "launcher/ui/appWindow.h"

#include "launcher/host/natives/launcherState.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/ui/appEH.h"
#include "launcher/ui/pageBehaviors.h"
#include "launcher/ui/uiHooks.h"
#include "launcher/ui/uiTestUtil.h"
#include "platform/window/appWindow.h"
#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/log/logCapture.h"
#include "testing/serverProcess.h"

#include <unistd.h>

namespace
{
using namespace uitest;

// Adds no state to WindowFixture. Tests that need a live window and a mounted file system use it
// through TEST_F, and the ones that need neither are plain TEST.
class MainWindow : public WindowFixture
{
};

// Counts occurrences that do not overlap, since the search resumes after the whole match: "aa" is
// found twice in "aaaa". The searched text must not be empty, because the position would then
// never advance and the loop would not end.
size_t count(const std::string &text, const std::string &what)
{
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
    n++;
  return n;
}

TEST_F(MainWindow, CreateMakesOneWindowAndAMissingPageIsRefused)
{
  show("<p>first</p>");
  HWINDOW w = getMainWindowHandle();
  ASSERT_NE(w, nullptr);
  // The root element handle stands for the loaded document. If it is unchanged after a call, the
  // page was not replaced.
  HELEMENT root = nullptr;
  SAPI().SciterGetRootElement(w, &root);
  // The capture starts after the first page is shown, so the empty log expected below covers only
  // the second create.
  LogCapture log;
  // A second create touches nothing: no page load, no new size.
  EXPECT_TRUE(AppWindow::create(100, 100, "other.html"));
  EXPECT_EQ(getMainWindowHandle(), w);
  HELEMENT same = nullptr;
  SAPI().SciterGetRootElement(w, &same);
  EXPECT_EQ(same, root);
  EXPECT_EQ(log.text(), "");
  // A page that is not in the file system: the window keeps what it shows.
  EXPECT_FALSE(AppWindow::loadSkin("nope.html"));
  EXPECT_TRUE(log.contains("Couldn't get skin file nope.html"));
  SAPI().SciterGetRootElement(w, &same);
  EXPECT_EQ(same, root);
  // The page's localization markers are replaced before the engine gets it.
  mount({{"loc.html", "<p id=\"t\">@loc:no/such/key@</p>"}});
  log.clear();
  EXPECT_TRUE(AppWindow::loadSkin("loc.html"));
  EXPECT_TRUE(log.contains("Loaded skin loc.html"));
  // The key has no translation, so the marker is expected to shrink to the bare key, without
  // "@loc:" and the closing "@". The value is cleared after its text has been copied, as the
  // engine's string belongs to it.
  SCITER_VALUE v;
  SAPI().SciterGetValue(byId("t"), &v);
  EXPECT_EQ(engineTextToUtf8(v.s, v.slen), "no/such/key");
  SAPI().SciterValueClear(&v);
}

TEST_F(MainWindow, ResourceRequestsAreServedFromTheFileSystem)
{
  show("<p>x</p>", {{"img/a.png", "\x89PNG-a"}, {"img/b.png", "\x89PNG-b"}});
  struct Case
  {
    const char16_t *uri;
    uint32_t result;
    const char *log; // the whole log of the request
  };
  const Case cases[] = {
      {u"file:///img/a.png", LOAD_OK, ""},
      {u"file://img/a.png", LOAD_OK, ""},
      {u"img/a.png", LOAD_OK, ""},
      {u"./img/b.png", LOAD_OK, ""},
      {u"sciter:debug-peer.png", LOAD_OK, ""},
      {u"img/missing.png", LOAD_DISCARD, "Resource img/missing.png not found\n"},
      {u"file:///img/missing.png", LOAD_DISCARD, "Resource img/missing.png not found\n"},
      // Schemes are recognised in lower case only: these are file names here.
      {u"SCITER:x.png", LOAD_DISCARD, "Resource SCITER:x.png not found\n"},
      {u"FILE:///img/a.png", LOAD_DISCARD, "Resource FILE:///img/a.png not found\n"},
      {u"HTTP://localhost/a.png", LOAD_DISCARD, "Resource HTTP://localhost/a.png not found\n"},
  };
  for (const Case &c : cases)
  {
    // A new capture for each case lets the whole log be compared, so an unexpected extra line
    // fails too.
    LogCapture log;
    SCN_LOAD_DATA n{};
    n.code = SC_LOAD_DATA;
    n.hwnd = getMainWindowHandle();
    n.uri = c.uri;
    EXPECT_EQ(AppWindow::hostCallback(&n, nullptr), c.result) << engineTextToUtf8(c.uri);
    EXPECT_EQ(log.text(), c.log) << engineTextToUtf8(c.uri);
  }
}

TEST_F(MainWindow, PageImagesAndStylesArriveFromTheFileSystem)
{
  // The constructor from a literal stops at the \x00, which leaves 16 bytes, and resize pads them
  // with four zero bytes to 20. The image body therefore holds zeros and bytes that are not valid
  // text, and it has to pass through unchanged.
  std::string png = "\x89PNG\r\n\x1a\n-bytes-\xff\x00-end";
  png.resize(20);
  // Must exist before show, because the page's resources are requested while it loads.
  LogCapture log;
  show(R"(<html><head><link rel="stylesheet" href="css/p.css"></head><body>
<img id="a" src="file:///img/a.png"><img id="b" src="img/a.png"><img id="gone" src="img/gone.png">
<div id="styled">s</div></body></html>)",
       {{"img/a.png", png}, {"css/p.css", "#styled { color: rgb(1, 2, 3) }"}});
  EXPECT_EQ(count(log.text(), "Resource img/gone.png not found"), 1u);
  std::u16string color;
  // The engine hands the attribute's text to a callback instead of returning it. The lambda
  // captures nothing, so it converts to a plain function pointer, and the target string travels
  // through the void pointer.
  SAPI().SciterGetStyleAttribute(
      byId("styled"), "color", [](const char16_t *t, uint32_t n, void *p) { static_cast<std::u16string *>(p)->assign(t, n); },
      &color);
  EXPECT_EQ(engineTextToUtf8(color), "rgb(1, 2, 3)");
  std::string saved = dir.file("saved.html");
  ASSERT_TRUE(SAPI().TestSaveHtml(getMainWindowHandle(), saved.c_str()));
  // In the saved page an image that arrived has its bytes inlined as a base64 "data:" source, and
  // one that did not keeps its original address. Hashing the decoded bytes compares whole bodies
  // without printing binary data.
  auto images = testutil::run_python(R"(
import sys, base64, hashlib, html.parser
class P(html.parser.HTMLParser):
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == 'img':
            src = a.get('src', '')
            data = base64.b64decode(src.split(',', 1)[1]) if src.startswith('data:') else None
            print(a['id'], hashlib.sha1(data).hexdigest() if data is not None else src)
P().feed(open(sys.argv[1], encoding='utf-8').read())
)",
                                     {saved});
  // sha1sum prints the 40 hex digits followed by the file name, so only the digits are kept.
  std::string sha = testutil::run_process({"sha1sum", dir.file("img/a.png")}).out.substr(0, 40);
  EXPECT_EQ(images.out, "a " + sha + "\nb " + sha + "\ngone img/gone.png\n");
}

TEST_F(MainWindow, WindowFitsThePageAndCentresOnTheScreen)
{
  AppScreenInfo screen{1920, 1080, 2};
  app_window_set_main_screen(&screen);
  show(R"(<div style="width: 100px; height: 50px">small</div>)");
  // Fits the window to a small page first, so that the larger page below really needs a new size
  // and position.
  AppWindow::updateSize();
  show(R"(<div style="width: 300px; height: 200px">box</div>)");
  // The minimal height depends on the width the page is laid out in, so the width is asked first
  // and passed on.
  uint32_t w = SAPI().SciterGetMinWidth(getMainWindowHandle());
  uint32_t h = SAPI().SciterGetMinHeight(getMainWindowHandle(), w);
  ASSERT_GT(w, 0u);
  LogCapture log;
  // A page load alone does not size the window; updateSize does.
  AppWindow::updateSize();
  // Half of the space left over on each axis: a 300x200 window would stand at 810x440. The casts
  // to int keep the subtraction signed, so a window larger than the screen would give a negative
  // position rather than a huge one.
  int x = (1920 - int(w)) / 2, y = (1080 - int(h)) / 2;
  EXPECT_TRUE(log.contains("Sciter content size " + std::to_string(w) + "x" + std::to_string(h)));
  EXPECT_TRUE(log.contains("Reposition window to " + std::to_string(x) + "x" + std::to_string(y))) << log.text();
  SciterRect frame = getMainWindowFrame();
  EXPECT_EQ(frame.left, x);
  EXPECT_EQ(frame.top, y);
  EXPECT_EQ(frame.right - frame.left, int(w));
  EXPECT_EQ(frame.bottom - frame.top, int(h));
  // Once fitted, nothing moves.
  log.clear();
  AppWindow::updateSize();
  EXPECT_TRUE(log.contains("Window size " + std::to_string(w) + "x" + std::to_string(h)));
  EXPECT_FALSE(log.contains("Reposition window to"));
  // Without a screen the window goes to the (negative) middle of nothing.
  app_window_set_main_screen(nullptr);
  // A different page size makes the window need fitting again; otherwise no reposition line would
  // be logged. With no screen to subtract from, a 100x50 window would go to -50x-25.
  show(R"(<div style="width: 100px; height: 50px">small</div>)");
  log.clear();
  AppWindow::updateSize();
  EXPECT_TRUE(log.contains("Reposition window to -"));
}

TEST(WindowHostCallback, BehaviorsAreFoundByName)
{
  // A made-up handle that points at nothing: the behavior is looked up by name alone, so the
  // element must not be dereferenced on the way.
  HELEMENT e = reinterpret_cast<HELEMENT>(0x1000);
  const struct
  {
    const char *name;
    uint32_t result;
    sciter::event_handler *handler;
  } cases[] = {{"slides", 1, &slidesBehavior},
               {"carousel", 1, &carouselBehavior},
               {"ext_href", 1, &extHrefBehavior},
               {"Slides", 0, nullptr},
               {"nosuch", 0, nullptr},
               {"", 0, nullptr}};
  for (const auto &c : cases)
  {
    SCN_ATTACH_BEHAVIOR n{};
    n.code = SC_ATTACH_BEHAVIOR;
    n.element = e;
    n.behaviorName = c.name;
    EXPECT_EQ(AppWindow::hostCallback(&n, nullptr), c.result) << c.name;
    // The engine passes the tag back to element_proc as an untyped pointer, so it has to be the
    // address of the event_handler itself. For an unknown name both the tag and the procedure stay
    // null.
    EXPECT_EQ(n.elementTag, static_cast<void *>(c.handler)) << c.name;
    EXPECT_EQ(n.elementProc, c.handler ? &sciter::event_handler::element_proc : nullptr) << c.name;
  }
  // Other notifications are not the window's.
  SCITER_CALLBACK_NOTIFICATION other{99, nullptr};
  EXPECT_EQ(AppWindow::hostCallback(&other, nullptr), 0u);
}

TEST(WindowCaption, TagsBecomeOneSpaceEach)
{
  // A tag runs from "<" to the next ">", whatever is between them, even nothing. In "a < b > c"
  // the part "< b >" becomes one space and the spaces around it stay, which makes three. A "<"
  // with no ">" after it, or a ">" alone, is kept as text.
  const struct
  {
    const char *text, *caption;
  } cases[] = {
      {"Sky Rend", "Sky Rend"}, {"Sky<b>Rend</b>!", "Sky Rend !"},
      {"a<br>b", "a b"},        {"<i>x</i>", " x "},
      {"a < b", "a < b"},       {"a < b > c", "a   c"},
      {"x<y", "x<y"},           {"<>", " "},
      {"1 > 0", "1 > 0"},       {"a<b>c<d", "a c<d"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(captionWithoutTags(c.text), c.caption) << c.text;
}

// The record the hooks write to. Their lambdas capture nothing, so it has to be reachable without
// a capture. It lives for the whole run, so each test that uses it empties it at the end.
std::vector<std::string> &hookCalls()
{
  static std::vector<std::string> calls;
  return calls;
}

TEST_F(MainWindow, ReloadMountsAgainAndReloadsScriptsKeepingThePage)
{
  show("<p id=\"kept\">page</p>");
  // The same handle after the reload shows that the element survived, which a newly loaded page
  // would not allow.
  HELEMENT kept = byId("kept");
  uiHooks().remountLauncherContent = [] { hookCalls().push_back("remount"); };
  uiHooks().reloadScriptVm = [] { hookCalls().push_back("reloadScriptVm"); };
  LogCapture log;
  EXPECT_TRUE(AppWindow::reload());
  EXPECT_EQ(hookCalls(), (std::vector<std::string>{"remount", "reloadScriptVm"}));
  EXPECT_EQ(byId("kept"), kept);
  std::string text = log.text();
  // Compares offsets in the captured text: the window is fitted after the reload is announced and
  // before it is reported complete.
  EXPECT_LT(text.find("Reloading..."), text.find("Window size"));
  EXPECT_LT(text.find("Window size"), text.find("Reload complete"));
  // Nothing wired: the steps are skipped with a line each.
  uiHooks().remountLauncherContent = nullptr;
  uiHooks().reloadScriptVm = nullptr;
  log.clear();
  EXPECT_TRUE(AppWindow::reload());
  EXPECT_TRUE(log.contains("No script machine to reload"));
  hookCalls().clear();
}

TEST(CloseLauncher, StoresTheCodeAndAsksToTerminate)
{
  static int code = -1;
  uiHooks().setLauncherExitCode = [](int c) { code = c; };
  // Records the code as it stands when termination is requested. "terminate:7" thus proves that
  // the code was stored first; in the opposite order the record would be "terminate:-1".
  uiHooks().requestAppTerminate = [] { hookCalls().push_back("terminate:" + std::to_string(code)); };
  closeLauncher(7);
  EXPECT_EQ(hookCalls(), (std::vector<std::string>{"terminate:7"}));
  // The hooks are shared by the whole process, so they are unset to keep later tests from calling
  // these lambdas.
  uiHooks().setLauncherExitCode = nullptr;
  uiHooks().requestAppTerminate = nullptr;
  hookCalls().clear();
}

TEST(HttpsCaBundle, RegisteredOncePerHttpsHost)
{
  testutil::TempDir dir;
  std::string first = dir.file("first.crt"), second = dir.file("second.crt");
  testutil::write_file(first, "-----BEGIN CERTIFICATE-----\n");
  testutil::write_file(second, "-----BEGIN CERTIFICATE-----\n");
  // Static because the hook returns a pointer into this string and its lambda captures nothing.
  static std::string path;
  path = first;
  uiHooks().caBundlePath = [] { return path.c_str(); };
  KeHttpManager &m = KeHttpManager::instance();
  // The certificate table and the set of known hosts are process-wide. Both are saved, emptied for
  // the test and put back afterwards.
  auto savedFiles = m.caFiles;
  auto savedHosts = launcherProcess().caBundleHosts;
  m.caFiles.clear();
  launcherProcess().caBundleHosts.clear();
  registerHttpsCaBundle("https://cdn.example.test/a.png");
  // The bundle path changes between two requests to one host. The first path must stay, since a
  // host already in the set is not registered again. Of the other URLs, plain "http", upper-case
  // "HTTPS" and an empty host add nothing.
  path = second;
  registerHttpsCaBundle("https://cdn.example.test/b.png");
  registerHttpsCaBundle("http://plain.example.test/a.png");
  registerHttpsCaBundle("HTTPS://upper.example.test/a.png");
  registerHttpsCaBundle("https:///nohost.png");
  EXPECT_EQ(launcherProcess().caBundleHosts, (std::set<std::string>{"cdn.example.test"}));
  // The size is checked before the lookup, because operator[] would insert an entry for a missing
  // host.
  ASSERT_EQ(m.caFiles.size(), 1u);
  EXPECT_EQ(m.caFiles["cdn.example.test"], KePath(first));
  m.caFiles = savedFiles;
  launcherProcess().caBundleHosts = savedHosts;
  uiHooks().caBundlePath = nullptr;
}

// Web images come over HTTPS from nginx with the test CA; their bodies reach the
// engine on the main thread, through its queue.
TEST_F(MainWindow, WebImagesArriveOverHttpsOnTheMainThread)
{
  std::string certs = dir.file("certs"), www = dir.file("www");
  testutil::run_process({"mkdir", "-p", certs, www, dir.file("nginx")});
  ASSERT_EQ(testutil::run_process({testutil::source_dir() + "/testdata/net/make-certs.sh", certs}).exitCode, 0);
  ASSERT_TRUE(testutil::run_process({"cp", testutil::source_dir() + "/testdata/sciter/logo.png", www + "/logo.png"}).exitCode ==
              0);
  // A repeatable byte pattern, so the hash is the same on both sides: index 1 gives 7919 >> 3 =
  // 989, whose low byte is 0xDD. At 300000 bytes the body is far larger than the logo.
  std::string big;
  for (int i = 0; i < 300000; i++)
    big.push_back(char((uint32_t(i) * 7919u) >> 3));
  testutil::write_file(www + "/big.bin", big);
  int port = testutil::free_tcp_port();
  testutil::NginxServer nginx;
  ASSERT_TRUE(nginx.start(dir.file("nginx"),
                          "server { listen 127.0.0.1:" + std::to_string(port) + " ssl; ssl_certificate " + certs +
                              "/server.pem; ssl_certificate_key " + certs + "/server.key; root " + www + "; }\n",
                          port));
  static std::string ca;
  ca = certs + "/ca.pem";
  uiHooks().caBundlePath = [] { return ca.c_str(); };
  KeHttpManager &m = KeHttpManager::instance();
  // Registration happens once per host, so an earlier "localhost" entry would keep this test's CA
  // from being used. It has to go from both places.
  m.caFiles.erase("localhost");
  launcherProcess().caBundleHosts.erase("localhost");
  std::string base = "https://localhost:" + std::to_string(port);
  show("<img id=\"logo\" src=\"" + base + "/logo.png\"><img id=\"big\" src=\"" + base + "/big.bin\"><img id=\"none\" src=\"" +
       base + "/none.png\">");
  EXPECT_EQ(m.caFiles["localhost"], KePath(ca));
  // Wait for both bodies: each arrives as a main-thread action.
  std::string saved = dir.file("saved.html");
  // Saves the page again on each call and counts the inlined images. Two are expected, the logo
  // and the big file, as none.png does not exist on the server.
  auto arrived = [&]
  {
    SAPI().TestSaveHtml(getMainWindowHandle(), saved.c_str());
    std::string page = testutil::read_file(saved);
    return count(page, "src=\"data:") == 2;
  };
  // Both conditions are needed: a request can be finished while its body still waits in the
  // main-thread queue. The limit of 3000 rounds of 10 ms ends the wait after about 30 seconds.
  for (int i = 0; i < 3000 && (AppWindow::webRequestsInFlight() > 0 || !arrived()); i++)
  {
    // Runs the queued actions on this thread. Without it the bodies would never reach the engine
    // and the loop would run to its limit.
    perform_delayed_actions_main();
    usleep(10000);
  }
  EXPECT_EQ(AppWindow::webRequestsInFlight(), 0);
  auto images = testutil::run_python(R"(
import sys, base64, hashlib, html.parser
class P(html.parser.HTMLParser):
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        src = a.get('src', '')
        if tag == 'img':
            print(a['id'], hashlib.sha1(base64.b64decode(src.split(',', 1)[1])).hexdigest() if src.startswith('data:') else 'none')
P().feed(open(sys.argv[1], encoding='utf-8').read())
)",
                                     {saved});
  auto sha = [](const std::string &path) { return testutil::run_process({"sha1sum", path}).out.substr(0, 40); };
  // The missing image prints "none" instead of its address, because the address contains a port
  // that differs between runs.
  EXPECT_EQ(images.out, "logo " + sha(www + "/logo.png") + "\nbig " + sha(www + "/big.bin") + "\nnone none\n");
  uiHooks().caBundlePath = nullptr;
  nginx.stop();
}
} // namespace
