// Demo step of the launcher's root natives: a script reads a localized page from the
// launcher's file system, zips the demo data folder on a worker (its callback prints
// when the main thread drains the queue), and mounts two plugins with signed plugins
// required: the one signed by the test key mounts (mode 1), the unsigned one is
// refused (mode 0).
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "launcher/content/fileManager.h"
#include "launcher/host/natives/launcherNatives.h"
#include "launcher/host/natives/launcherState.h"
#include "launcher/host/script/scriptCbQueue.h"

// Lays out a data folder and two plugin archives on disk, points the native hooks at them, and
// runs one script in a fresh virtual machine that prints to standard output. The hook lambdas
// capture nothing, so they reach the file manager and the resource path through file-level
// variables. Callbacks come back through the script callback queue, which the run itself pumps
// until the script has set a root-table flag or the time is up. Teardown order matters, since
// queued callbacks, the machine and the hooks lean on objects released after them.
extern char **environ;

bool run_launcher_natives_demo(const std::string &workDir);

namespace
{
// Borrowed pointer: the run's unique_ptr owns the object, and this goes back to null before that
// owner lets go.
FileManager *demoFiles = nullptr;
std::string demoResources;

// Looks the program up through PATH and blocks until it ends. True needs a normal exit with code
// 0, so a failed start or a death by signal both give false. No shell is involved, so paths with
// spaces stay one argument.
bool spawn(const std::vector<std::string> &args)
{
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int status = 0;
  return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 && waitpid(pid, &status, 0) == pid &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void write(const std::string &path, const std::string &text)
{
  std::ofstream(path, std::ios::binary) << text;
}

void printToStdout(SDVM *, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

// Puts the stack back to the height it found, whether the script compiled, failed or threw.
bool runScript(SDVM *vm, const std::string &source)
{
  const int64_t top = svm_get_top(vm);
  bool ok = svm_compile_source(vm, source.c_str(), -1, "natives_demo.mrl", true, nullptr) == 0;
  if (ok)
  {
    svm_push_root_table(vm);
    ok = svm_call_closure(vm, 1, false, true) == 0;
  }
  if (!ok)
  {
    // The text stays "?" when the error value cannot be turned into a string.
    svm_push_last_error(vm);
    const char *error = "?";
    if (svm_push_as_string(vm, -1) == 0)
      svm_get_string(vm, -1, &error);
    printf("  launcher natives: the script failed: %s\n", error);
  }
  svm_set_top(vm, top);
  return ok;
}

// Tests that the slot exists and holds a bool, not which bool it is; the stack height is restored.
bool rootFlag(SDVM *vm, const char *name)
{
  const int64_t top = svm_get_top(vm);
  svm_push_root_table(vm);
  svm_push_string(vm, name, -1);
  bool set = svm_get_slot_raw(vm, -2) == 0 && svm_get_type(vm, -1) == SDTYPE_BOOL;
  svm_set_top(vm, top);
  return set;
}
} // namespace

bool run_launcher_natives_demo(const std::string &workDir)
{
  const std::string root = workDir + "/natives", data = root + "/data";
  demoResources = root + "/Launcher.app/Contents/Resources";
  const std::string plugins = demoResources + "/launcher_plug";
  const std::string keys = std::string(ORVAN_SOURCE_DIR) + "/testdata/keys/";
  if (!spawn({"mkdir", "-p", data + "/logs", plugins}))
    return false;
  // The keys in the first column are the names that page.html puts between "@loc:" and "@".
  write(data + "/lang.csv", "key;English\ndemo_caption;Sky Rend launcher\ndemo_play;Play\n");
  write(data + "/page.html", "<h1>@loc:demo_caption@</h1><button>@loc:demo_play@</button>");
  write(data + "/logs/launcher.log", "started\n");
  // Signing works on the archive made one step earlier, so the order is fixed, and the first
  // failure skips the rest.
  if (!spawn({"/usr/bin/python3", keys + "zipsigner.py", "make", plugins + "/signed.zip", "news.html=<p>signed news</p>"}) ||
      !spawn({"/usr/bin/python3", keys + "zipsigner.py", "sign", plugins + "/signed.zip", keys + "zipsign_test_private.pem"}) ||
      !spawn({"/usr/bin/python3", keys + "zipsigner.py", "make", plugins + "/unsigned.zip", "news.html=<p>unsigned</p>"}))
  {
    printf("  launcher natives: python could not write the plugins\n");
    return false;
  }

  auto files = std::make_unique<FileManager>(true, true);
  files->mountFolder("", KePath(data));
  demoFiles = files.get();
  launcherNativeHooks.fileSystem = [] { return demoFiles; };
  launcherNativeHooks.bundleResources = [] { return KePath(demoResources); };

  SDVM *vm = svm_create_vm(1024);
  svm_set_print_functions(vm, printToStdout, printToStdout);
  svm_push_root_table(vm);
  svm_register_base_lib(vm);
  svm_pop(vm, 1);
  bool ok = registerLauncherNatives(vm);
  const std::string archive = root + "/data.zip";
  // The zip callback creates the "zipped" slot that the wait below looks for; the plugin modes are
  // printed but do not enter the result.
  ok = ok &&
       runScript(
           vm,
           "::addLocalizationWithLang(\"lang.csv\", \"English\")\n"
           "::print(\"  script: page \" + ::getResourceLocalized(\"page.html\") + \"\\n\")\n"
           "::zipFolder(\"" +
               data + "\", \"" + archive +
               "\", function(ok) {\n"
               "  ::print(\"  script: zipFolder reported \" + ok + \"\\n\")\n"
               "  ::zipped <- ok })\n"
               "::mountPlugin(\"plug\", \"signed\", true, function(mode) {\n"
               "  ::print(\"  script: signed plugin mode \" + mode + \", news \" + ::getResource(\"plug/news.html\") + \"\\n\") "
               "})\n"
               "::mountPlugin(\"plug2\", \"unsigned\", true, function(mode) {\n"
               "  ::print(\"  script: unsigned plugin mode \" + mode + \", news \" + ::doesResourceExist(\"plug2/news.html\") + "
               "\"\\n\") })\n");
  printf("  launcher natives: draining the callback queue...\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Sleeps only when the queue had nothing to run, so waiting callbacks follow each other without
  // delay. A script that failed skips the wait.
  while (ok && !rootFlag(vm, "zipped") && std::chrono::steady_clock::now() < deadline)
  {
    if (!runNextQueuedScriptCallback(scriptCbQueue()))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ok = ok && rootFlag(vm, "zipped");
  struct stat st;
  if (ok && stat(archive.c_str(), &st) == 0)
    printf("  launcher natives: %s holds %lld bytes\n", archive.c_str(), (long long)st.st_size);
  stopScriptThreads();
  // Leftover callbacks run here, while the machine they call into still exists.
  while (runNextQueuedScriptCallback(scriptCbQueue()))
  {
  }
  svm_destroy_vm(vm);
  // The hooks are reset before the file manager is freed, so none can hand out a dangling pointer.
  launcherNativeHooks = LauncherNativeHooks();
  demoFiles = nullptr;
  files.reset();
  printf("  launcher natives: %s\n", ok ? "ok" : "FAILED");
  return ok;
}
