#include "launcher/host/updateMaster/pluginUpdater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "launcher/content/fileManager.h"
#include "launcher/host/natives/launcherNatives.h"
#include "launcher/host/natives/launcherNativesTestUtil.h"
#include "launcher/host/natives/launcherState.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/updateMaster/updateWorkers.h"
#include "prog/daruRoda/marlet/http/eventBus.h"
#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/log/logCapture.h"
#include "script/stdlib/sdModulesFileAccess.h"
#include "script/stdlib/sdModulesTestUtil.h"
#include "testing/serverProcess.h"
#include "testing/testUtil.h"
#include "updater/core/keFiles.h"
#include "updater/core/keFolders.h"
#include "updater/session/keSessionSettings.h"

using Calls = std::vector<std::string>;
using testutil::run_process;
using testutil::run_python;

namespace
{
FileManager *testFileSystem = nullptr;
std::string testResources, testObsoleteRoot;

std::string keys()
{
  return testutil::source_dir() + "/testdata/keys/";
}

// The plugin updater against a loopback update master (127.0.0.2) whose packages lie on
// nginx (127.0.0.3).
class PluginUpdates : public nativestest::NativesTest
{
protected:
  void SetUp() override
  {
    NativesTest::SetUp();
    fm = std::make_unique<FileManager>(true, true);
    testFileSystem = fm.get();
    testResources = dir.file("Launcher.app/Contents/Resources");
    testObsoleteRoot = dir.file("exe");
    plugins = testResources + "/launcher_plug";
    run_process({"mkdir", "-p", plugins, dir.file("files"), dir.file("nginx"), testObsoleteRoot});
    launcherNativeHooks.fileSystem = [] { return testFileSystem; };
    launcherNativeHooks.bundleResources = [] { return KePath(testResources); };
    launcherNativeHooks.startPluginUpdater = startPluginUpdater;
    updateWorkerHooks().pluginObsoleteRoot = [] { return KePath(testObsoleteRoot); };
    savedUrl = launcherProcess().kepmasterUrl;
    savedFallbacks = launcherProcess().kepmasterFallbacks;
    launcherProcess().kepmasterFallbacks.clear();
    masterPort = testutil::free_tcp_port();
    filesPort = testutil::free_tcp_port();
    launcherProcess().kepmasterUrl = "http://127.0.0.2:" + std::to_string(masterPort);
    // Nothing listens at the built-in address: a version check with no server fails.
    testutil::write_file(dir.file("session.cfg"), "kepmasterFallbackAddress=127.0.0.4\n");
    ASSERT_TRUE(ke_session_load_settings(KePath(dir.file("session.cfg"))));
    run("::record <- function record(...) { ::calls.append(vargv.len() ? \"done \" + vargv[0] : \"done\") }");
  }
  void TearDown() override
  {
    stopScriptThreads();
    drain();
    launcherProcess().appStopping.reset();
    updateWorkerHooks().pluginObsoleteRoot = ke_executable_dir;
    launcherProcess().kepmasterUrl = savedUrl;
    launcherProcess().kepmasterFallbacks = savedFallbacks;
    ke_session_reset_settings();
    testFileSystem = nullptr;
    fm.reset();
    NativesTest::TearDown();
  }

  std::string makeZip(const std::string &path, const std::vector<std::string> &entries, bool sign)
  {
    std::vector<std::string> argv = {testutil::PYTHON, keys() + "zipsigner.py", "make", path};
    argv.insert(argv.end(), entries.begin(), entries.end());
    EXPECT_EQ(run_process(argv).exitCode, 0);
    if (sign)
      EXPECT_EQ(
          run_process({testutil::PYTHON, keys() + "zipsigner.py", "sign", path, keys() + "zipsign_test_private.pem"}).exitCode,
          0);
    return path;
  }
  // The master answers the version question with `version` and names files/<package>
  // (served by nginx, .zip as application/zip); an empty package answers "NOITEM".
  void serve(const std::string &version, const std::string &package)
  {
    std::string update = package.empty()
                             ? "\"NOITEM\""
                             : "{\"file\": \"" + dir.file("files/" + package) +
                                   "\", \"url\": \"http://127.0.0.3:" + std::to_string(filesPort) + "/" + package + "\"}";
    testutil::write_file(dir.file("master.json"), "{\"paths\": {\"/launcher/version.php\": [\"" + version +
                                                      "\"], \"/launcher/update.php\": [" + update + "]}}");
    ASSERT_TRUE(master.start({testutil::PYTHON, testutil::source_dir() + "/testdata/net/version_service.py", "--host",
                              "127.0.0.2", "--port", std::to_string(masterPort), "--scenario", dir.file("master.json"), "--log",
                              dir.file("master.log")},
                             dir.file("master.out")));
    ASSERT_TRUE(master.waitForPort(masterPort, "127.0.0.2"));
    ASSERT_TRUE(nginx.start(dir.file("nginx"),
                            "server { listen 127.0.0.3:" + std::to_string(filesPort) + "; root " + dir.file("files") +
                                "; types { application/zip zip; } }\n",
                            filesPort, "127.0.0.3"));
  }
  // The queries the master saw, as parse_qsl read them.
  std::string served()
  {
    return run_python("import sys,json,os\n"
                      "p=sys.argv[1]\n"
                      "for r in (map(json.loads, open(p)) if os.path.exists(p) else []): print(r['path'], r['fields'])",
                      {dir.file("master.log")})
        .out;
  }
  // Runs queued script calls and delayed actions until `count` calls arrived, or the log
  // holds `line` (30 s at most).
  Calls reported(size_t count, LogCapture *log = nullptr, const char *line = nullptr)
  {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline)
    {
      perform_delayed_actions_main();
      bool ran = runNextQueuedScriptCallback(scriptCbQueue());
      if (line ? log->text().find(line) != std::string::npos : calls().size() >= count)
        break;
      if (!ran)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    drain();
    return calls();
  }
  std::string resource(const char *path) { return eval(std::string("::getResource(\"") + path + "\")"); }
  std::string obsolete()
  {
    return run_process({"sh", "-c", "cd \"$0\" && find . -type f | wc -l", testObsoleteRoot + "/.obsolete"}).out;
  }

  testutil::TempDir dir;
  std::unique_ptr<FileManager> fm;
  std::string plugins, savedUrl;
  std::vector<std::string> savedFallbacks;
  int masterPort = 0, filesPort = 0;
  testutil::ServerProcess master;
  testutil::NginxServer nginx;
};

TEST_F(PluginUpdates, NoLocalCopyIsDownloadedAndMounted)
{
  makeZip(dir.file("files/v2.zip"), {"version.txt=2\n", "p.txt=second"}, true);
  serve("2", "v2.zip");
  run("::mountPlugin(\"plug\", \"extras\", true, ::record)");
  EXPECT_EQ(reported(1), (Calls{"done 2"}));
  EXPECT_EQ(resource("plug/p.txt"), "second");
  EXPECT_EQ(testutil::read_file(plugins + "/extras.zip"), testutil::read_file(dir.file("files/v2.zip")));
  EXPECT_EQ(served(), "/launcher/version.php [['app_id', 'extras']]\n"
                      "/launcher/update.php [['app_id', 'extras'], ['consist', '1'], ['ver', '-']]\n");
}

TEST_F(PluginUpdates, LocalCopyMountedAtOnceThenTheUpdate)
{
  makeZip(plugins + "/extras.zip", {"VERSION.TXT= 1 \r\n", "p.txt=first"}, true);
  makeZip(dir.file("files/v2.zip"), {"version.txt=2", "p.txt=second"}, true);
  serve("2", "v2.zip");
  run("::mountPlugin(\"plug\", \"extras\", true, ::record)");
  EXPECT_EQ(reported(2), (Calls{"done 1", "done 2"}));
  EXPECT_EQ(resource("plug/p.txt"), "second");
  EXPECT_EQ(obsolete(), "1\n");
  EXPECT_EQ(served(), "/launcher/version.php [['app_id', 'extras']]\n"
                      "/launcher/update.php [['app_id', 'extras'], ['consist', '1'], ['ver', '1']]\n");
}

TEST_F(PluginUpdates, NoUpdateWhileMountedTellsTheScriptOnce)
{
  makeZip(plugins + "/extras.zip", {"version.txt=1", "p.txt=first"}, true);
  serve("1", "");
  LogCapture log;
  run("::mountPlugin(\"plug\", \"extras\", true, ::record)");
  EXPECT_EQ(reported(0, &log, "Plugin extras already mounted and have no updates"), (Calls{"done 1"}));
  EXPECT_EQ(served(), "/launcher/version.php [['app_id', 'extras']]\n");
}

// What keeps and mounts the local archive: another content type, a failed version check,
// a download whose signature is bad. The archive on disk stays as it was.
TEST_F(PluginUpdates, LocalArchiveKeptWhenTheUpdateCannotBeUsed)
{
  struct Case
  {
    const char *what;
    const char *version; // null: no server at all
    const char *package;
    const char *logged;
  } cases[] = {
      {"octet-stream", "2", "v2.bin", "Received plugin update of unexpected type application/octet-stream"},
      {"version check fails", nullptr, "", "Couldn't check plugin extras version, error 7"},
      {"bad signature", "2", "unsigned.zip", "Plugin extras update refused: bad signature"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    fm->reset();
    run("::calls.clear()");
    const std::string local = makeZip(plugins + "/extras.zip", {"version.txt=1", "p.txt=first"}, true);
    const std::string before = testutil::read_file(local);
    makeZip(dir.file("files/v2.bin"), {"version.txt=2", "p.txt=second"}, true);
    makeZip(dir.file("files/unsigned.zip"), {"version.txt=2", "p.txt=unsigned"}, false);
    if (c.version)
      serve(c.version, c.package);
    LogCapture log;
    run("::mountPlugin(\"plug\", \"extras\", false, ::record)");
    EXPECT_EQ(reported(1), (Calls{"done 2"}));
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    EXPECT_EQ(resource("plug/p.txt"), "first");
    EXPECT_EQ(testutil::read_file(local), before);
    EXPECT_EQ(run_process({"ls", "-A", plugins}).out, "extras.zip\n");
    master.stop();
    nginx.stop();
  }
}

// A download that cannot be saved is mounted from memory.
TEST_F(PluginUpdates, SaveFailureMountsFromMemory)
{
  makeZip(dir.file("files/v2.zip"), {"version.txt=2", "p.txt=second"}, true);
  run_process({"mkdir", "-p", plugins + "/extras.zip.download/x"});
  serve("2", "v2.zip");
  LogCapture log;
  run("::mountPlugin(\"plug\", \"extras\", false, ::record)");
  EXPECT_EQ(reported(1), (Calls{"done 2"}));
  EXPECT_NE(log.text().find("Couldn't save plugin " + plugins + "/extras.zip"), std::string::npos);
  EXPECT_EQ(resource("plug/p.txt"), "second");
  EXPECT_FALSE(ke_file_exists(KePath(plugins + "/extras.zip")));
}

// A page machine of its own on this thread, bound to the event bus as the launcher's page
// is: its script subscribes through the "eventbus" module and keeps every payload it gets.
class PageMachine
{
public:
  PageMachine(const std::string &scriptPath, const char *event)
  {
    vm = svm_create_vm(1024);
    svm_set_print_functions(vm, sdmodulestest::capture, sdmodulestest::capture);
    svmstd_set_default_error_handlers(vm);
    modules = std::make_unique<SdModules>(vm, new SdModulesOrvanFileAccess(true, 0));
    sdeventbus::bind_eventbus(*modules, "page", 1, false, false);
    testutil::write_file(scriptPath, "let E = require(\"eventbus\")\nlet got = []\nE.subscribe(\"" + std::string(event) +
                                         "\", @(p) got.append(p))\nreturn {got = got}");
    std::string error;
    EXPECT_TRUE(modules->requireModule(scriptPath.c_str(), true, "__main__", state, error)) << error;
  }
  ~PageMachine()
  {
    sdeventbus::unbind_eventbus(vm);
    state.reset();
    modules.reset();
    svm_destroy_vm(vm);
  }
  // Delivers what the bus queued for the machine; what the script got so far.
  std::string got()
  {
    sdeventbus::process_events(vm);
    return sdmodulestest::render(vm, state.getSlot("got").getHandle());
  }

private:
  SDVM *vm = nullptr;
  std::unique_ptr<SdModules> modules;
  Sdbind::Object state;
};

// An event name instead of a function: a second machine subscribed on the event bus gets
// {"mode", "files"} - the mounted names, or null when nothing could be mounted. A local
// copy mounted at once is told at once (1); the updater's reports (0, 2) reach the bus
// through the main thread's delayed actions.
TEST_F(PluginUpdates, EventNameReachesAMachineSubscribedOnTheBus)
{
  PageMachine page(dir.file("page.mrl"), "onPlug");
  // Runs the main loop until the page got `count` payloads (30 s at most).
  auto pageGot = [&](size_t count)
  {
    std::string got;
    for (int i = 0; i < 3000; i++)
    {
      perform_delayed_actions_main();
      runNextQueuedScriptCallback(scriptCbQueue());
      got = page.got();
      if (size_t(std::count(got.begin(), got.end(), '{')) >= count)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got;
  };
  // No local copy and no update master: nothing mounted.
  run("::mountPlugin(\"plug\", \"extras\", false, \"onPlug\")");
  EXPECT_EQ(pageGot(1), "[{files = null, mode = 0}]");

  makeZip(dir.file("files/v2.zip"), {"version.txt=2", "d/q.txt=y"}, true);
  serve("2", "v2.zip");
  run("::mountPlugin(\"plug\", \"extras\", false, \"onPlug\")");
  EXPECT_EQ(pageGot(2), "[{files = null, mode = 0}, {files = [\"plug/d/q.txt\", \"plug/version.txt\"], mode = 2}]");

  // The archive is now on disk and current: mounted at once, nothing to update.
  LogCapture log;
  run("::mountPlugin(\"plug2\", \"extras\", true, \"onPlug\")");
  EXPECT_EQ(page.got(), "[{files = null, mode = 0}, {files = [\"plug/d/q.txt\", \"plug/version.txt\"], mode = 2}, "
                        "{files = [\"plug2/d/q.txt\", \"plug2/version.txt\"], mode = 1}]");
  const std::string three = page.got();
  // The updater's last word: nothing newer, so nothing more is sent.
  reported(0, &log, "Plugin extras already mounted and have no updates");
  perform_delayed_actions_main();
  EXPECT_EQ(page.got(), three);
}

TEST(PluginVersion, ReadFromTheTopLevelEntryOnly)
{
  testutil::TempDir dir;
  struct Case
  {
    std::vector<std::string> entries;
    bool found;
    const char *version;
  } cases[] = {
      {{"Version.Txt=\t3.1\r\n"}, true, "3.1"},
      {{"sub/version.txt=9", "version.txt=4"}, true, "4"},
      {{"sub/version.txt=9"}, false, ""},
      {{"version.txt=  \n"}, true, ""},
  };
  for (const Case &c : cases)
  {
    std::vector<std::string> argv = {testutil::PYTHON, keys() + "zipsigner.py", "make", dir.file("p.zip")};
    argv.insert(argv.end(), c.entries.begin(), c.entries.end());
    ASSERT_EQ(run_process(argv).exitCode, 0);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(ke_read_file(KePath(dir.file("p.zip")), bytes));
    std::string version;
    EXPECT_EQ(readPluginVersion(bytes, version, "p.zip"), c.found) << c.entries[0];
    EXPECT_EQ(version, c.version) << c.entries[0];
  }
  std::string version;
  EXPECT_FALSE(readPluginVersion({'P', 'K', 3, 4, 1, 2}, version, "junk"));
}
} // namespace
