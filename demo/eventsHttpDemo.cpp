// Demo step of the scripts' events and HTTP: a script machine "ui" asks nginx for a page
// answered both by callback and as an event, downloads a file with progress events, and
// receives an event sent from a machine running on a worker thread in thread-safe mode.
// The main loop advances the HTTP client and drains the event queue, as the launcher's does.
#include "demo/demoNet.h"
#include "demo/demoScript.h"
#include "prog/daruRoda/marlet/http/bindEventBus.h"
#include "prog/daruRoda/marlet/http/eventBus.h"
#include "prog/daruRoda/marlet/http/httpClient.h"
#include "prog/daruRoda/marlet/http/sdHttpClient.h"
#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "script/stdlib/sdErrorReport.h"
#include "script/stdlib/sdModulesFileAccess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

// Writes an nginx configuration, a file to serve and two scripts into one folder, starts the
// server and loads the page's script on the calling thread. That script subscribes and starts its
// requests while it loads, then returns a table whose pending count the main loop watches. The
// worker machine runs and is joined before the loop begins, so its event waits in the queue until
// the loop drains it. Each machine is bound to the bus before its script loads and unbound before
// it is destroyed. Success needs the worker's send, at least one progress event and a byte-equal
// download.
extern char **environ;

bool run_events_http_demo(const std::string &workDir);

namespace
{
// The host puts BASE and TARGET in front of this text when it writes ui.mrl. The four pending
// answers are the hello event, the hello callback, pack.done and worker.hello; progress events are
// counted apart and never lower pending. A new expected answer must raise the starting 4, or the
// loop ends early. S is returned as the live table, so the host sees both counters change.
const char *UI_SCRIPT = R"MRL(// The page's side: answers and downloads arrive as events.
let E = require("eventbus")
let H = require("orvan.http")
let S = {pending = 4, progress = 0}
let finish = function(line) {
  print($"      {line}\n")
  S.pending -= 1
}
E.subscribe("hello.resp", @(r) finish($"event: status {r.status}, code {r.http_code}, context {r.context}"))
H.httpRequest({url = BASE + "/hello", method = "GET", context = "greeting", respEventId = "hello.resp",
  callback = @(r) finish($"callback: status {r.status}, code {r.http_code}, {r.body.len()} bytes")})
E.subscribe("pack.progress", function(e) { S.progress += 1 })
E.subscribe("pack.done", @(e) finish($"download {e.id}: status {e.status}, code {e.http_code}, {e.downloaded} bytes"))
H.httpDownload({url = BASE + "/files/pack.bin", filepath = TARGET, id = "pack", doneEventId = "pack.done",
  progressEventId = "pack.progress", updatePeriodMs = 0})
E.subscribe("worker.hello", @(p) finish($"from the worker: {p.text}, {p.items.len()} items"))
return S
)MRL";

// The module's result is whatever send returns; run_worker accepts only the integer 1, which
// matches the single subscriber in the page's script.
const char *WORKER_SCRIPT = R"MRL(// A machine on a worker thread tells the page something.
let E = require("eventbus")
return E.send("worker.hello", {text = "ready", items = [1, 2, 3]})
)MRL";

bool write_text(const std::string &path, const std::string &text)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // A stream that failed to open or to write stays in its failed state, so this one test covers
  // the open, the write and the flush.
  return bool(out.flush());
}

// nginx from a configuration of its own, stopped and reaped when the holder goes.
struct Nginx
{
  bool start(const std::string &dir, int port)
  {
    // With daemon and master process off, the spawned process is itself the server, so stopping
    // that one process stops nginx. The log, pid and temp paths all lie in dir, away from the
    // system's own folders. At 4m a second the 2 MiB file takes about half a second, which leaves
    // time for progress events.
    std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " + dir + "/error.log;\npid " + dir +
                       "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                       "  client_body_temp_path " +
                       dir + "/body;\n  proxy_temp_path " + dir + "/proxy;\n  fastcgi_temp_path " + dir +
                       "/fastcgi;\n  uwsgi_temp_path " + dir + "/uwsgi;\n  scgi_temp_path " + dir +
                       "/scgi;\n  default_type application/octet-stream;\n"
                       "  server {\n    listen 127.0.0.1:" +
                       std::to_string(port) +
                       ";\n    location = /hello { return 200 'hello from nginx'; }\n"
                       "    location /files/ { alias " +
                       dir + "/www/; limit_rate 4m; }\n  }\n}\n";
    if (!write_text(dir + "/nginx.conf", conf))
      return false;
    return server.start({"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf"}, dir + "/nginx.out", port);
  }
  DemoServer server;
};

// A machine of its own on this thread, bound to the bus as "worker", sends to "ui".
bool run_worker(const std::string &dir)
{
  SDVM *vm = demo_script_vm();
  svmstd_set_default_error_handlers(vm);
  bool ok = false;
  {
    SdModules modules(vm, new SdModulesOrvanFileAccess(true, 0));
    // The bus must be bound before requireModule, because the script asks for "eventbus" on its
    // first line of code.
    sdeventbus::bind_eventbus(modules, "worker", 1, false, false);
    Sdbind::Object exports;
    std::string error;
    std::string path = dir + "/worker.mrl";
    if (!modules.requireModule(path.c_str(), true, "__main__", exports, error))
      printf("    worker.mrl failed: %s\n", error.c_str());
    else
      ok = exports.getType() == SDTYPE_INTEGER && exports.getHandle().integer == 1;
    sdeventbus::unbind_eventbus(vm);
  }
  // The inner block has already destroyed exports and modules, which were made for this machine,
  // so nothing in this function still uses it here.
  svm_destroy_vm(vm);
  return ok;
}
} // namespace

bool run_events_http_demo(const std::string &workDir)
{
  printf("  events and HTTP for scripts (eventbus, orvan.http):\n");
  mark_main_thread();
  const std::string dir = workDir + "/eventsHttp";
  std::filesystem::create_directories(dir + "/www");
  // 2 << 20 is 2097152 bytes, the length the downloaded copy must have too.
  std::string pack(2 << 20, '\0');
  // i * 131 repeats every 256 bytes; adding i >> 12 shifts the pattern by one for each 4096-byte
  // block. Byte 0 is 0 and byte 4096 is 1, so neighbouring blocks differ and a block written in
  // its neighbour's place would fail the comparison.
  for (size_t i = 0; i < pack.size(); i++)
    pack[i] = char((i * 131 + (i >> 12)) & 0xff);
  const std::string target = dir + "/pack.bin";
  int port = demo_free_port();
  Nginx nginx;
  // The order of the chain matters: the served file and both scripts are on disk before nginx
  // starts, and the first failure skips the rest.
  if (!write_text(dir + "/www/pack.bin", pack) ||
      !write_text(dir + "/ui.mrl", "let BASE = \"http://127.0.0.1:" + std::to_string(port) + "\"\nlet TARGET = \"" + target +
                                       "\"\n" + UI_SCRIPT) ||
      !write_text(dir + "/worker.mrl", WORKER_SCRIPT) || !nginx.start(dir, port))
  {
    printf("    nginx did not start\n");
    return false;
  }

  SDVM *vm = demo_script_vm();
  svmstd_set_default_error_handlers(vm);
  bool ok = false;
  int64_t progress = 0;
  {
    SdModules modules(vm, new SdModulesOrvanFileAccess(true, 0));
    // Answer bodies arrive as blobs.
    modules.registerIoStreamLib();
    sdeventbus::bind_eventbus(modules, "ui", 1, false, false);
    bindmarlet::bind_orvan_http(modules);
    Sdbind::Object state;
    std::string error;
    std::string path = dir + "/ui.mrl";
    // Loading runs the whole script, so the worker.hello subscription exists before the worker
    // starts and its send can find a receiver.
    if (!modules.requireModule(path.c_str(), true, "__main__", state, error))
      printf("    ui.mrl failed: %s\n", error.c_str());
    else
    {
      // The mode is switched on before the worker thread exists and off after it is joined, so it
      // never changes while the worker runs.
      set_mtsafe_mode(true);
      std::thread worker([&dir, &ok] { ok = run_worker(dir); });
      // The join also makes the worker's write to ok visible here; reading ok before it would be a
      // data race.
      worker.join();
      set_mtsafe_mode(false);
      if (!ok)
        printf("    the worker's send reached nobody\n");
      // The main loop: the client's results, then the machine's queued events.
      for (int i = 0; ok && state.getSlot("pending").getHandle().integer > 0; i++)
      {
        // Each turn sleeps at least 1 ms, so 30000 turns give the answers at least 30 seconds.
        // When the worker failed, ok is false and the loop does not run at all.
        if (i == 30000)
        {
          printf("    no answer in time\n");
          ok = false;
          break;
        }
        http_requests_poll();
        perform_delayed_actions_main();
        sdeventbus::process_events(vm);
        usleep(1000);
      }
      // Copied into a plain integer because state and the machine are gone by the time the result
      // is printed.
      progress = state.getSlot("progress").getHandle().integer;
    }
    // HTTP is shut down before the bus is unbound, since its requests answer through both
    // callbacks and events of this machine; both steps come before the machine is destroyed.
    bindmarlet::http_on_vm_shutdown(vm);
    sdeventbus::unbind_eventbus(vm);
  }
  svm_destroy_vm(vm);

  std::ifstream in(target, std::ios::binary);
  // If the download left no file, the stream yields an empty string, which differs from pack, so
  // the check fails without a separate test.
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bool same = got == pack;
  printf("      %s progress events; the file %s the served one\n", progress > 0 ? "some" : "no",
         same ? "equals" : "differs from");
  ok = ok && progress > 0 && same;
  printf("    %s\n", ok ? "ok" : "FAILED");
  return ok;
}
