// Demo step of the launcher's script callback channel: a worker on the natives' thread
// group posts a hundred progress notifications and a one-shot result; the main thread
// drains the queue and the script sees one progress call (the newest) and the result.
// Then an update master request falls back from a refused host and a failing one to
// the third loopback host, which answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "demo/demoNet.h"
#include "launcher/host/natives/launcherState.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/script/scriptCbQueue.h"
#include "launcher/host/updateMaster/kepmasterFailbackCb.h"

// Exercises two asynchronous paths of the launcher and checks what arrives at the far end. In the
// first, a worker thread posts to the script callback queue, and the main thread waits for its
// event, drains the queue and reads back what the script functions recorded. In the second, a
// request tries three loopback hosts on one port, two of them served by child processes, and
// signals an event when it is destroyed. Both steps hand pointers to their own locals to the
// asynchronous side, so those locals have to outlive the work.
extern char **environ;

bool run_script_callback_demo(const std::string &workDir);

namespace
{
// Reports progress 1..100 through a slot's function, then whether the work succeeded.
class DemoWorker : public KeBetterThread
{
public:
  DemoWorker(const Sdbind::Object *progress, const Sdbind::Object &done, KeEvent *posted)
      : KeBetterThread("Demo worker"), progress(progress), done(done), posted(posted)
  {
  }
  // Stops and joins the thread here, before the members are destroyed, because run() still uses
  // them.
  ~DemoWorker() override
  {
    stopEvent.set();
    KeBetterThread::wait(-1);
  }
  void run() override
  {
    for (int32_t percent = 1; percent <= 100; percent++)
      queueScriptCallback(new ScriptCbCalleeInt(progress, percent, true));
    queueOwnerCallback<ScriptCbOwnerBool>(done, true);
    // Set last, so that a main thread woken by it finds all 101 posts already made.
    posted->set();
  }

private:
  // Points at the function inside the caller's slot, so the slot must outlive the worker; done is
  // held by the worker itself.
  const Sdbind::Object *progress;
  ScriptObjHolder done;
  KeEvent *posted;
};

// A request that notes its answer and signals when it is gone. The protected destructor keeps
// callers from deleting it or placing it on the stack, so it is created with new and its lifetime
// is left to the base class.
class DemoVersionRequest : public KepmasterFailbackCb
{
public:
  DemoVersionRequest(const std::string &url, const std::vector<std::string> &hosts, std::string *answer, KeEvent *finished)
      : KepmasterFailbackCb(url, {{"app_id", "demo"}}, hosts, &launcherProcess().appStopping), answer(answer), finished(finished)
  {
  }
  bool onStart(const std::string &url) override
  {
    printf("  request %s\n", url.c_str());
    return KepmasterFailbackCb::onStart(url);
  }
  void onFailed() override { *answer = "(failed)"; }
  // Turns down an empty body and anything that starts like an HTML or XML page, such as an error
  // page sent in place of a version.
  bool acceptAnswer(const std::vector<uint8_t> &body) override { return !body.empty() && body[0] != '<'; }
  void onAnswer(const std::vector<uint8_t> &body) override { answer->assign(body.begin(), body.end()); }

protected:
  // Signalling from the destructor means the answer, or "(failed)", is already stored when the
  // waiting thread wakes.
  ~DemoVersionRequest() override { finished->set(); }

private:
  std::string *answer;
  KeEvent *finished;
};

// Polls until something accepts a connection: up to 200 tries with 50 ms between them, so about
// ten seconds when connections are refused at once.
bool host_port_open(const char *host, int port)
{
  for (int i = 0; i < 200; i++)
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host, &a.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    if (ok)
      return true;
    usleep(50000);
  }
  return false;
}

// Owns one version service process for its scope: the constructor starts it with a scenario of
// prepared answers, and the destructor ends it.
struct Service
{
  pid_t pid = -1;
  Service(const std::string &workDir, const char *host, int port, const std::string &answer)
  {
    const std::string scenario = workDir + "/master-" + host + ".json";
    // The temporary stream is closed at the end of this statement, so the scenario is complete on
    // disk before the child starts.
    std::ofstream(scenario) << "{\"answers\": [" << answer << "]}";
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(ORVAN_SOURCE_DIR) + "/testdata/net/version_service.py",
                                     "--host",
                                     host,
                                     "--port",
                                     std::to_string(port),
                                     "--scenario",
                                     scenario,
                                     "--log",
                                     workDir + "/master-" + host + ".log"};
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
      pid = -1;
  }
  ~Service()
  {
    // A failed spawn leaves -1, and kill with -1 would signal every process the user may signal.
    if (pid <= 0)
      return;
    kill(pid, SIGTERM);
    // Collects the exit status, so that no zombie process remains.
    waitpid(pid, nullptr, 0);
  }
};

// The value a script returns, held.
Sdbind::Object run_script(SDVM *vm, const char *source)
{
  if (svm_compile_source(vm, source, -1, "demo.mrl", true, nullptr) != 0)
    return Sdbind::Object();
  svm_push_root_table(vm);
  if (svm_call_closure(vm, 1, true, true) != 0)
  {
    // After a failed call only the closure is left to remove; after a successful one the result
    // lies above it, hence the two pops below.
    svm_pop(vm, 1);
    return Sdbind::Object();
  }
  Sdbind::Object result = Sdbind::Object::fromStack(vm, -1);
  svm_pop(vm, 2);
  return result;
}

bool callbacks_step()
{
  SDVM *vm = svm_create_vm(256);
  bool ok = false;
  {
    run_script(vm, "::seen <- \"\"");
    ScriptCbSlot progress;
    progress.assign(run_script(vm, "return function progress(p) { ::seen += \"progress \" + p + \"; \" }"));
    Sdbind::Object done = run_script(vm, "return function done(ok) { ::seen += \"done \" + ok }");
    KeEvent posted;
    startScriptWorker(new DemoWorker(progress.get(), done, &posted));
    posted.wait(10000);
    // Measured before draining. A hundred progress posts collapse into one entry and the result
    // adds another, so 2 is expected.
    const size_t queued = scriptCbQueue().size();
    int calls = 0;
    while (scriptCbQueue().size() > 0)
    {
      runNextQueuedScriptCallback(scriptCbQueue());
      calls++;
    }
    stopScriptThreads();
    Sdbind::Object seen = run_script(vm, "return ::seen");
    svm_push_handle(vm, &seen.getHandle());
    const char *text = "";
    // The text belongs to the VM's string, so it is copied into result before the value is popped.
    svm_get_string(vm, -1, &text);
    std::string result = text;
    svm_pop(vm, 1);
    printf("  101 posts from the worker, %zu queued, %d calls on the main thread: %s\n", queued, calls, result.c_str());
    ok = queued == 2 && result == "progress 100; done true";
  }
  svm_destroy_vm(vm);
  return ok;
}

bool fallback_step(const std::string &workDir)
{
  const int port = demo_free_port();
  Service failing(workDir, "127.0.0.3", port, "{\"status\": 500}");
  Service answering(workDir, "127.0.0.4", port, "\"3.1.4\"");
  if (!host_port_open("127.0.0.3", port) || !host_port_open("127.0.0.4", port))
  {
    printf("  services did not start\n");
    return false;
  }
  std::string answer;
  KeEvent finished;
  const std::string url = "http://127.0.0.2:" + std::to_string(port) + "/launcher/version.php";
  (new DemoVersionRequest(url, {"127.0.0.3", "127.0.0.4"}, &answer, &finished))->start();
  const bool ended = finished.wait(30000);
  printf("  answer: %s\n", answer.c_str());
  KeHttpManager::instance().stopAll();
  return ended && answer == "3.1.4";
}
} // namespace

bool run_script_callback_demo(const std::string &workDir)
{
  printf("Script callbacks from a worker, and an update master request with fallback hosts:\n");
  bool ok = callbacks_step();
  // The step stands before the && so that it runs even when the first one failed.
  ok = fallback_step(workDir) && ok;
  return ok;
}
