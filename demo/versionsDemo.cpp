// Demo step of the version checks and crash reporting: a script points overrideKepmaster
// at a loopback version service, asks whether a newer launcher and a newer game exist
// and checks the demo manifest's signature (made by kepmaker.py, signed with openssl);
// then a crashing child shows the command line the crash reporter gets.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo/demoNet.h"
#include "demo/demoScript.h"
#include "launcher/host/natives/launcherState.h"
#include "launcher/host/natives/versionNatives.h"
#include "launcher/host/process/crashReporting.h"
#include "launcher/host/process/launcherVersionState.h"
#include "launcher/host/script/scriptCbQueue.h"
#include "prog/engine/log/log.h"
#include "script/stdlib/sdErrorReport.h"
#include "updater/core/keOwned.h"
#include "updater/core/net/keHttp.h"
#include "updater/session/ikestrun2Session.h"

extern char **environ;

bool run_versions_demo(const std::string &workDir);
int run_crash_child(const char *workDir);

namespace
{
std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct VersionService
{
  pid_t pid = -1;
  VersionService(const std::string &workDir, int port)
  {
    const std::string scenario = workDir + "/versions-service.json";
    std::ofstream(scenario) << "{\"paths\": {\"/launcher/version.php\": [\"1.3.0\"], \"/keitem/get_version.php\": [\"1.0\"]}}";
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(ORVAN_SOURCE_DIR) + "/testdata/net/version_service.py",
                                     "--port",
                                     std::to_string(port),
                                     "--scenario",
                                     scenario,
                                     "--log",
                                     workDir + "/versions-service.log"};
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
      pid = -1;
  }
  ~VersionService()
  {
    if (pid <= 0)
      return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

// game.kep in the folder: made by kepmaker.py, signed over its form without "sign".
bool make_signed_manifest(const std::string &folder)
{
  const std::string script = folder + "/make_kep.py";
  std::ofstream(script) << "import sys, subprocess, os\n"
                           "sys.path.insert(0, sys.argv[1] + '/testdata/kep'); import kepmaker\n"
                           "folder = sys.argv[2]\n"
                           "os.makedirs(folder + '/root', exist_ok=True)\n"
                           "open(folder + '/root/readme.txt', 'w').write('Sky Rend demo\\n')\n"
                           "d = kepmaker.bdecode(kepmaker.make_kep(folder + '/root', ['readme.txt'], version='1.0'))\n"
                           "d.pop(b'sign', None)\n"
                           "sig = subprocess.run(['openssl', 'dgst', '-sha256', '-sign',\n"
                           "                      sys.argv[1] + '/testdata/keys/zipsign_test_private.pem'],\n"
                           "                     input=kepmaker.bencode(d), capture_output=True, check=True).stdout\n"
                           "d[b'sign'] = sig\n"
                           "open(folder + '/game.kep', 'wb').write(kepmaker.bencode(d))\n";
  return demo_run_program({"/usr/bin/python3", script, ORVAN_SOURCE_DIR, folder});
}

bool checks_step(const std::string &workDir)
{
  const int port = demo_free_port();
  VersionService service(workDir, port);
  const std::string game = workDir + "/versions-game";
  mkdir(game.c_str(), 0755);
  bool listening = false;
  for (int i = 0; i < 200 && !(listening = demo_port_open(port)); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!listening || !make_signed_manifest(game))
  {
    printf("  the version service or the demo manifest is missing\n");
    return false;
  }
  LauncherVersionState &state = launcherVersionState();
  state.launcherId = "skyrend-demo";
  state.launcherVersion = "1.2.0";
  KeOwned<IKestrun2Session> session(ke_create_session(nullptr));
  session->setIntOption(18, 0);
  state.session = session.get();

  SDVM *vm = demo_script_vm();
  svmstd_set_default_error_handlers(vm);
  registerVersionNatives(vm);
  registerContentNatives(vm);
  const std::string key = read_file(std::string(ORVAN_SOURCE_DIR) + "/testdata/keys/zipsign_test_public.pem");
  svm_push_root_table(vm);
  svm_push_string(vm, "demoKey", -1);
  svm_push_string(vm, key.data(), int64_t(key.size()));
  svm_create_slot(vm, -3, false);
  svm_pop(vm, 1);
  const std::string source =
      "::overrideKepmaster(\"http://127.0.0.1:" + std::to_string(port) +
      "\")\n"
      "print($\"  launcher {::getLauncherId()} {::getLauncherVersion()}\\n\")\n"
      "::checkLauncherUpdates(function(newer) { print($\"  newer launcher offered: {newer}\\n\") })\n"
      "let game = \"" +
      game +
      "\"\n"
      "::checkGameVersion(game, \"game\", \"\", function(newer) { print($\"  game update needed: {newer}\\n\") }, 0)\n"
      "let signatureGood = ::checkKepSign(game, \"game\", ::demoKey)\n"
      "print($\"  manifest signature good: {signatureGood}\\n\")\n";
  bool ok = demo_run_source(vm, source.c_str(), "versions.mrl", true);
  if (ok)
    svm_pop(vm, 1);
  // Both answers come back through the callback queue.
  int answered = 0;
  for (int i = 0; i < 600 && answered < 2; i++)
  {
    if (scriptCbQueue().size() == 0)
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    runNextQueuedScriptCallback(scriptCbQueue());
    answered++;
  }
  svm_destroy_vm(vm);
  state.session = nullptr;
  session.reset();
  KeHttpManager::instance().stopAll();
  return ok && answered >= 2;
}

// A child sets crash reporting up and crashes; a stand-in reporter beside the demo
// executable writes the command line it got. The child is a fresh run of the demo
// program (a fork of this process, whose earlier steps left threads running, could wait
// for ever on a lock or a log writer that has no thread in the child).
bool crash_step(const std::string &workDir)
{
  const std::string argsFile = workDir + "/crash-args";
  setenv("CRASH_ARGS_FILE", argsFile.c_str(), 1);
  fflush(stdout);
  std::string self = "/proc/self/exe", flag = "--crash-child", dir = workDir;
  char *argv[] = {self.data(), flag.data(), dir.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0)
  {
    printf("  could not start the crashing child\n");
    return false;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  printf("  crashed child exit code %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::string args;
  for (int i = 0; i < 200 && args.empty(); i++)
  {
    args = read_file(argsFile);
    if (args.empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  printf("  reporter command line:");
  for (size_t at = 0; at < args.size();)
  {
    size_t end = args.find('\0', at);
    printf(" %s", args.substr(at, end - at).c_str());
    at = end == std::string::npos ? args.size() : end + 1;
  }
  printf("\n");
  return WIFEXITED(status) && WEXITSTATUS(status) == 1 && !args.empty();
}
} // namespace

// The crashing child's whole run: crash reporting set up, then a fault.
int run_crash_child(const char *workDir)
{
  start_log_to_file((std::string(workDir) + "/crash-child.log").c_str());
  launcherVersionState().executableVersion = "1.2.0";
  setupCrashReporting();
  raise(SIGSEGV);
  return 0;
}

bool run_versions_demo(const std::string &workDir)
{
  printf("Version checks against a loopback service, a manifest signature, a crash report:\n");
  bool ok = checks_step(workDir);
  ok = crash_step(workDir) && ok;
  printf("  %s\n", ok ? "ok" : "FAILED");
  return ok;
}
