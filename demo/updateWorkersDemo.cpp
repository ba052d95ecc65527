// Demo step of the update-master workers against a loopback update master
// (version_service.py) whose plugin package lies on a plain Python file server: a page
// script subscribed on the event bus mounts the local plugin version 1 at once (mode 1),
// the plugin updater fetches version 2, checks its signature and mounts it (mode 2); the
// script's setupCDN answer is installed into a downloader whose trackers and seeds are
// then read back; checkLauncherUpdates is answered.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "demo/demoNet.h"
#include "demo/demoScript.h"
#include "launcher/content/fileManager.h"
#include "launcher/host/natives/launcherNatives.h"
#include "launcher/host/natives/launcherState.h"
#include "launcher/host/natives/versionNatives.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/process/launcherVersionState.h"
#include "launcher/host/script/scriptCbQueue.h"
#include "launcher/host/updateMaster/pluginUpdater.h"
#include "launcher/host/updateMaster/updateWorkers.h"
#include "prog/daruRoda/marlet/http/eventBus.h"
#include "prog/daruRoda/marlet/json/bindJson.h"
#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "script/stdlib/sdErrorReport.h"
#include "script/stdlib/sdModulesFileAccess.h"
#include "updater/core/keOwned.h"
#include "updater/core/net/keHttp.h"
#include "updater/session/ikestrun2Session.h"

extern char **environ;

bool run_update_workers_demo(const std::string &workDir);
// updateWorkersLoader.cpp
IKestrun2Downloader *demo_cdn_loader(const std::string &home);
int demo_cdn_loader_min_speed(IKestrun2Downloader *downloader);
void demo_cdn_loader_print(IKestrun2Downloader *downloader);
void demo_cdn_loader_release(IKestrun2Downloader *downloader);

namespace
{
constexpr const char *PLUGIN_EVENT = "plugin.mounted";

// The page: the plugin's mount modes arrive as events, the CDN table and the launcher
// check through closures.
const char *PAGE_SCRIPT = R"MRL(
let E = require("eventbus")
let J = require("json")
let S = {modes = "", page = "", cdnSeen = false, launcherAnswered = false}
E.subscribe(PLUGIN_EVENT, function(p) {
  print($"    event {PLUGIN_EVENT}: {J.object_to_json_string(p)}\n")
  S.modes += (S.modes == "" ? "" : " ") + p.mode
  S.page = ::getResource("plug/p.txt")
})
::overrideKepmaster(MASTER)
::mountPlugin("plug", "extras", true, PLUGIN_EVENT)
return S
)MRL";

const char *CDN_SCRIPT = R"MRL(
let S = ::demoState
::setupCDN("first", "game", "", function(cfg) {
  let keys = cfg.keys()
  keys.sort()
  foreach (k in keys)
    print($"    script sees {k} = {cfg[k]}\n")
  S.cdnSeen = true
  // The page asks for a higher minimal seed speed and drops the second tracker.
  return {min_speed = "100", tracker_1 = ""}
}, function(why) {
  // Without a configuration the page says so instead of waiting for seeds.
  print($"    setupCDN failed: {why}\n")
})
::checkLauncherUpdates(function(newer) {
  print($"    checkLauncherUpdates answered: newer launcher {newer}\n")
  S.launcherAnswered = true
})
)MRL";

// A CDN answer as the update master gives it; no address in it is ever contacted.
const char *CDN_ANSWER = R"({"status": "OK", "ip": "127.0.0.1", "country": "NL",
 "trackers": ["udp://127.0.0.1:6969/announce", "udp://127.0.0.1:6970/announce"],
 "local_trackers": ["udp://127.0.0.1:6971/announce"], "seed_trackers": ["udp://127.0.0.1:6972/announce"],
 "seeds": [{"url": "http://127.0.0.1:9/cdn-a/", "tier": 0, "https": 1}, {"url": "http://127.0.0.1:9/cdn-b/", "tier": 3}],
 "high_seeds": ["http://127.0.0.1:9/highband/"], "force_seeds": ["http://127.0.0.1:9/forced/"],
 "speed_min": 10, "speed_good": 20, "hb_check": 30, "silent": {"conn": 4}})";

FileManager *demoFiles = nullptr;
std::string demoResources, demoObsoleteRoot;

bool write_text(const std::string &path, const std::string &text)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return bool(out.flush());
}

// What the natives and workers point at while the step runs, put back when it ends.
struct Wiring
{
  LauncherNativeHooks hooks = launcherNativeHooks;
  VersionNativeWorkers workers = versionNativeWorkers();
  UpdateWorkerHooks workerHooks = updateWorkerHooks();
  std::string url = launcherProcess().kepmasterUrl;
  std::vector<std::string> fallbacks = launcherProcess().kepmasterFallbacks;
  IKestrun2Downloader *downloader = launcherVersionState().downloader.load();
  IKestrun2Session *session = launcherVersionState().session;
  ~Wiring()
  {
    launcherNativeHooks = hooks;
    versionNativeWorkers() = workers;
    updateWorkerHooks() = workerHooks;
    launcherProcess().kepmasterUrl = url;
    launcherProcess().kepmasterFallbacks = fallbacks;
    launcherVersionState().downloader = downloader;
    launcherVersionState().session = session;
  }
};

// The launcher's main loop until `done` holds (20 s at most): the workers' main-thread
// hand-offs, the queued script calls, the page's events.
bool pump(SDVM *vm, const std::function<bool()> &done)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done())
  {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    perform_delayed_actions_main();
    const bool ran = runNextQueuedScriptCallback(scriptCbQueue());
    sdeventbus::process_events(vm);
    if (!ran)
      usleep(2000);
  }
  return true;
}

// A member of the page's state as text.
std::string slotText(const Sdbind::Object &state, const char *name)
{
  Sdbind::StringArg text = state.getSlot(name).toStringArg();
  return std::string(text.chars, size_t(text.length));
}

// A JSON string of a text.
std::string jsonString(const std::string &text)
{
  std::string out = "\"";
  for (char c : text)
    out += c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '\n' ? " " : std::string(1, c);
  return out + "\"";
}

// The local plugin archive (version 1) and the package the master offers (version 2),
// both signed with the test key; false when Python could not write them.
bool make_plugins(const std::string &plugins, const std::string &package)
{
  const std::string keys = std::string(ORVAN_SOURCE_DIR) + "/testdata/keys/";
  const std::string signer = keys + "zipsigner.py", key = keys + "zipsign_test_private.pem";
  return demo_run_program({"/bin/mkdir", "-p", plugins}) &&
         demo_run_program(
             {"/usr/bin/python3", signer, "make", plugins + "/extras.zip", "version.txt=1", "p.txt=plugin version 1"}) &&
         demo_run_program({"/usr/bin/python3", signer, "sign", plugins + "/extras.zip", key}) &&
         demo_run_program({"/usr/bin/python3", signer, "make", package, "version.txt=2", "p.txt=plugin version 2"}) &&
         demo_run_program({"/usr/bin/python3", signer, "sign", package, key});
}

bool run_page(SdModules &modules, const std::string &dir, int masterPort)
{
  SDVM *vm = modules.getVM();
  const std::string pagePath = dir + "/page.mrl";
  const std::string header = "let PLUGIN_EVENT = \"" + std::string(PLUGIN_EVENT) +
                             "\"\nlet MASTER = \"http://127.0.0.1:" + std::to_string(masterPort) + "\"\n";
  if (!write_text(pagePath, header + PAGE_SCRIPT))
    return false;
  Sdbind::Object state;
  std::string error;
  if (!modules.requireModule(pagePath.c_str(), true, "__main__", state, error))
  {
    printf("    page.mrl failed: %s\n", error.c_str());
    return false;
  }

  // Version 1 at once, then version 2 from the master.
  bool ok = pump(vm, [&] { return slotText(state, "modes").size() >= 3; });
  printf("    plugin mount modes: %s; plug/p.txt then read \"%s\"\n", slotText(state, "modes").c_str(),
         slotText(state, "page").c_str());
  ok = ok && slotText(state, "modes") == "1 2" && slotText(state, "page") == "plugin version 2";

  // The CDN configuration through the page's closure into the loader, then the launcher check.
  IKestrun2Downloader *loader = demo_cdn_loader(dir + "/loader-home");
  launcherVersionState().downloader = loader;
  svm_push_root_table(vm);
  svm_push_string(vm, "demoState", -1);
  svm_push_handle(vm, &state.getHandle());
  svm_create_slot(vm, -3, false);
  svm_pop(vm, 1);
  if (demo_run_source(vm, CDN_SCRIPT, "cdn.mrl", true))
    svm_pop(vm, 1);
  else
    ok = false;
  // The configuration is installed on the request's thread once the closure answered;
  // the speeds go in after the seeds and trackers.
  const bool installed =
      pump(vm, [&] { return slotText(state, "launcherAnswered") == "true" && demo_cdn_loader_min_speed(loader) == 100; });
  if (installed)
    demo_cdn_loader_print(loader);
  else
    printf("    the CDN configuration or the launcher check did not arrive\n");
  ok = ok && installed && slotText(state, "cdnSeen") == "true";
  KeHttpManager::instance().stopAll();
  launcherVersionState().downloader = nullptr;
  demo_cdn_loader_release(loader);
  return ok;
}
} // namespace

bool run_update_workers_demo(const std::string &workDir)
{
  printf("Update-master workers (plugin updater, CDN configuration, launcher check) on loopback:\n");
  mark_main_thread();
  const std::string dir = workDir + "/updateWorkers";
  demoResources = dir + "/Launcher.app/Contents/Resources";
  demoObsoleteRoot = dir + "/exe";
  const std::string files = dir + "/files", package = files + "/extras-2.zip";
  if (!demo_run_program({"/bin/mkdir", "-p", files, demoObsoleteRoot}) ||
      !make_plugins(demoResources + "/launcher_plug", package))
  {
    printf("  python could not write the plugins\n  FAILED\n");
    return false;
  }

  const int masterPort = demo_free_port();
  int filesPort = demo_free_port();
  while (filesPort == masterPort)
    filesPort = demo_free_port();
  const std::string scenario = dir + "/master.json";
  // The plugin's version question comes first, the launcher's second.
  const std::string update = "{\"file\": " + jsonString(package) +
                             ", \"url\": " + jsonString("http://127.0.0.1:" + std::to_string(filesPort) + "/extras-2.zip") + "}";
  write_text(scenario, "{\"paths\": {\"/launcher/version.php\": [\"2\", \"1.3.0\"], \"/launcher/update.php\": [" + update +
                           "], \"/launcher/cdn_conf.php\": [" + jsonString(CDN_ANSWER) + "]}}");
  DemoServer master, fileServer;
  if (!master.start({"/usr/bin/python3", std::string(ORVAN_SOURCE_DIR) + "/testdata/net/version_service.py", "--port",
                     std::to_string(masterPort), "--scenario", scenario, "--log", dir + "/master.log"},
                    dir + "/master.out", masterPort) ||
      !fileServer.start(
          {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", files, std::to_string(filesPort)},
          dir + "/files.out", filesPort))
  {
    printf("  the update master or the file server did not start\n  FAILED\n");
    return false;
  }

  Wiring saved;
  auto fileSystem = std::make_unique<FileManager>(true, true);
  demoFiles = fileSystem.get();
  launcherNativeHooks = LauncherNativeHooks();
  launcherNativeHooks.fileSystem = [] { return demoFiles; };
  launcherNativeHooks.bundleResources = [] { return KePath(demoResources); };
  updateWorkerHooks().pluginObsoleteRoot = [] { return KePath(demoObsoleteRoot); };
  installUpdateWorkers();
  launcherProcess().kepmasterFallbacks.clear();
  LauncherVersionState &state = launcherVersionState();
  state.launcherId = "skyrend-demo";
  state.launcherVersion = "1.2.0";
  KeOwned<IKestrun2Session> session(ke_create_session(nullptr));
  session->setIntOption(18, 0); // no fallback hosts: one request per check
  state.session = session.get();

  SDVM *vm = demo_script_vm();
  svmstd_set_default_error_handlers(vm);
  bool ok = false;
  {
    SdModules modules(vm, new SdModulesOrvanFileAccess(true, 0));
    sdeventbus::bind_eventbus(modules, "page", 1, false, false);
    bindmarlet::bind_json(modules);
    ok = registerLauncherNatives(vm);
    registerVersionNatives(vm);
    ok = run_page(modules, dir, masterPort) && ok;
    stopScriptThreads();
    while (runNextQueuedScriptCallback(scriptCbQueue()))
    {
    }
    perform_delayed_actions_main();
    sdeventbus::unbind_eventbus(vm);
  }
  svm_destroy_vm(vm);
  state.session = nullptr;
  session.reset();
  demoFiles = nullptr;
  printf("  %s\n", ok ? "ok" : "FAILED");
  return ok;
}
