/*
 * Runs the launcher's scripts from set-up to shutdown. Set-up creates the machine, wraps it in a
 * module manager kept in the process state, registers libraries, constants and natives, and only
 * then runs the entry script. Each main-loop pass delivers queued events and updates the reactive
 * graph. The module manager in the process state marks that a machine exists: the accessor,
 * shutdown and reload all look there first. Shutdown drains pending work while the machine is
 * whole, then unbinds, drops the manager and destroys the machine; reload chains shutdown and
 * set-up.
 */
#include "launcher/host/script/scriptHost.h"

#include "launcher/host/script/launcherConstants.h"

#include "launcher/content/fileManager.h"
#include "launcher/host/natives/launcherState.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/script/scriptCbQueue.h"
#include "launcher/host/script/scriptFileAccess.h"
#include "launcher/ui/pageDom.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindBase64.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindHash.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindKepfile.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanDebug.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanFs.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanLocalize.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanMath.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanRandom.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanSystem.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanTime.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanWorkcycle.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindRegexp2.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindUtf8.h"
#include "prog/daruRoda/marlet/bindMarletEx/sdbindDataBlock.h"
#include "prog/daruRoda/marlet/bindMarletEx/sdbindObject.h"
#include "prog/daruRoda/marlet/frp/frpGraph.h"
#include "prog/daruRoda/marlet/http/eventBus.h"
#include "prog/daruRoda/marlet/http/sdHttpClient.h"
#include "prog/daruRoda/marlet/json/bindJson.h"
#include "prog/engine/coreUtil/dynString.h"
#include "prog/engine/log/log.h"
#include "script/stdlib/sdErrorReport.h"
#include "script/stdlib/sdIoLib.h"
#include "script/stdlib/sdModules.h"
#include "script/stdlib/sdStream.h"
#include "script/stdlib/svmStd.h"
#include "updater/core/net/keHttp.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

// The launcher's root natives. Registered in step 10 of the set-up; defined beside the
// natives they bind.
void registerRootNatives(SDVM *vm);

// Both hooks start null in a function-local static, so the shutdown works when nothing has
// registered projects.
ScriptHostHooks &scriptHostHooks()
{
  static ScriptHostHooks hooks;
  return hooks;
}

namespace
{
const char *const ENTRY_SCRIPT = "script.mrl";
const char *const ENTRY_MODULE = "__main__";
// The listener query and the event sent must use the same source, or an event could be sent that
// the found listener does not receive.
const char *const NATIVE_SOURCE = "native";
// The event bus knows the launcher's machine by this name.
const char *const BUS_NAME = "ui";
const char *const GRAPH_NAME = "launcher";
constexpr int64_t INITIAL_STACK = 1280;
constexpr uint16_t GRAPH_COMPUTED_PER_PAGE = 1024;

// Owned here; the module manager's pointer is shared with the natives (launcherState.h).
std::unique_ptr<sdfrp::FrpGraph> frpGraph;

void register_standard_libraries(SDVM *vm)
{
  // The registration calls expect their target table on top of the stack; the pop afterwards
  // leaves the stack as it was.
  svm_push_root_table(vm);
  svmstd_register_math(vm);
  svmstd_register_string(vm);
  svmstd_register_io(vm);
  svmstd_register_blob(vm);
  svmstd_register_system(vm);
  svmstd_register_datetime(vm);
  svm_pop(vm, 1);
}

void register_standard_modules(SdModules &modules)
{
  modules.registerMathLib();
  modules.registerDebugLib();
  modules.registerStringLib();
  modules.registerSystemLib();
  modules.registerIoStreamLib();
  modules.registerIoLib();
  modules.registerDateTimeLib();
}

void register_native_modules(SdModules &modules)
{
  bindmarlet::bind_orvan_debug(modules, false);
  bindmarlet::bind_orvan_time(modules);
  bindmarlet::bind_orvan_math(&modules);
  bindmarlet::bind_orvan_iso8601(modules);
  bindmarlet::bind_orvan_workcycle(&modules, true, "launcher_main");
  bindmarlet::bind_platform(modules);
  bindmarlet::bind_orvan_fs(&modules);
  bindmarlet::bind_orvan_localize(&modules);
  bindmarlet::bind_orvan_random(modules);
  bindmarlet::bind_hash(modules);
  bindmarlet::bind_regexp2(modules);
  bindmarlet::bind_utf8(modules);
  bindmarlet::bind_datablock(modules, true);
  bindmarlet::bind_orvan_system(modules);
  bindmarlet::bind_orvan_shell(&modules);
  bindmarlet::bind_json(modules);
  bindmarlet::bind_kepfile_parse(modules);
  bindmarlet::bind_base64(modules);
  bindmarlet::bind_orvan_http(modules);
  registerPageDomModule(modules);
  // Host-driven delivery: the machine's events arrive only in scriptFrameUpdate.
  sdeventbus::bind_eventbus(modules, BUS_NAME, 1, false, false);
  sdfrp::bind_frp(&modules);
}
} // namespace

SDVM *getScriptVm()
{
  return launcherProcess().scriptModules ? launcherProcess().scriptModules->getVM() : nullptr;
}

sdfrp::FrpGraph *getScriptFrpGraph()
{
  return frpGraph.get();
}

bool initScriptVm()
{
  // Checking for the entry script before creating anything means this failure leaves no machine to
  // clean up.
  if (!launcherProcess().launcherFileManager || !launcherProcess().launcherFileManager->openFile(ENTRY_SCRIPT))
    return false;

  SDVM *vm = svm_create_vm(INITIAL_STACK);
  svmstd_set_default_error_handlers(vm);
  svm_set_print_functions(vm, scriptPrint, scriptPrint);
  bindmarlet::console_print_hook = console_print_message;
  bindmarlet::screen_log_hook = screen_log_message;

  std::unique_ptr<SdModules> modules = std::make_unique<SdModules>(vm, &scriptFileAccess());
  // Storing the manager is what makes getScriptVm answer with this machine, so natives called by
  // the entry script can already reach it.
  launcherProcess().scriptModules = std::move(modules);

  register_standard_libraries(vm);
  register_standard_modules(*launcherProcess().scriptModules);

  // Constants are resolved when a script is compiled, so they have to be in place before the entry
  // script is loaded below.
  putLauncherConstants(vm);
  registerRootNatives(vm);

  register_native_modules(*launcherProcess().scriptModules);

  // The graph exists before the entry script runs, because that script may require "frp" and build
  // reactive state straight away.
  std::unique_ptr<sdfrp::FrpGraph> graph = std::make_unique<sdfrp::FrpGraph>(vm, GRAPH_NAME, GRAPH_COMPUTED_PER_PAGE);
  frpGraph = std::move(graph);

  Sdbind::Object exports;
  std::string errorText;
  if (!launcherProcess().scriptModules->requireModule(ENTRY_SCRIPT, true, ENTRY_MODULE, exports, errorText))
  {
    logdbg("Failed to run script.mrl");
    logdbg("%s", errorText.c_str());
    // Nothing is torn down here: the machine, its modules and the graph stay, along with whatever
    // the script set before it failed. A caller that gets false must still shut down if
    // getScriptVm is not null.
    return false;
  }
  return true;
}

void scriptFrameUpdate()
{
  // Events go first, so state their handlers change can be picked up by the deferred update of the
  // same pass.
  if (SDVM *vm = getScriptVm())
    sdeventbus::process_events(vm);
  if (!frpGraph)
    return;
  std::string errorText;
  if (!frpGraph->updateDeferred(errorText))
    logdbg("FRP updateDeferred failed: %s", errorText.c_str());
}

// Looks the function up raw in the root table and calls it with the root table as receiver. The
// answer tells whether the call was attempted, not whether it succeeded: a function that throws
// still gives true.
bool callScriptFunction(const char *name, bool *result, bool reportMissing)
{
  if (!name || !*name)
    return false;
  SDVM *vm = getScriptVm();
  Sdbind::Object function;
  if (vm)
  {
    // The lookup pushes the table and the key, and a found value takes the key's place. Restoring
    // the saved top clears them whether or not the slot was found.
    int64_t top = svm_get_top(vm);
    svm_push_root_table(vm);
    svm_push_string(vm, name, -1);
    if (svm_get_slot_raw(vm, -2) == 0)
      function = Sdbind::Object::fromStack(vm, -1);
    svm_set_top(vm, top);
  }
  // The object has a machine only if the lookup filled it, so this one test covers both a missing
  // function and a missing machine, and vm is not null past this point.
  if (!function.getVM())
  {
    if (!reportMissing)
      return true;
    logdbg("Sdirozez function \"%s\" not found", name);
    return false;
  }
  Sdbind::FunctionRef call(vm, Sdbind::RootTable(vm), function);
  if (result)
    call.evaluateTruth(result);
  else
    call.call();
  return true;
}

// The two routes differ in timing: an event waits for the next scriptFrameUpdate, while a root
// function runs before this returns. With a listener present the root function is not called at
// all.
void notifyScriptEntryPoint(const char *name)
{
  if (sdeventbus::has_listeners(name, NATIVE_SOURCE))
    sdeventbus::send_event_no_payload(name, NATIVE_SOURCE);
  else
    callScriptFunction(name, nullptr, false);
}

void shutdownScriptVm()
{
  if (!launcherProcess().scriptModules)
  {
    logdbg("Script shutdown skipped: no script machine");
    return;
  }
  flushDebugFile();
  launcherProcess().appStopping.set();

  // Noted beforehand because the wait empties the list.
  bool hadWaitableEvents = !launcherProcess().waitableEvents.empty();
  waitForWaitableEvents(scriptHostHooks().pollProjects);
  if (hadWaitableEvents)
    flushDebugFile();

  logdbg("Stop active HTTP requests...");
  KeHttpManager::instance().stopAll();
  flushDebugFile();

  stopScriptThreads();
  flushDebugFile();

  logdbg("Shutdowning active projects...");
  if (scriptHostHooks().stopProjects)
    scriptHostHooks().stopProjects();
  flushDebugFile();

  logdbg("Last queued script calls...");
  // Queued calls get their turn while the machine, the bus and the modules are still whole.
  // Closing the queue afterwards leaves it inactive until something reactivates it.
  runNextQueuedScriptCallback(scriptCbQueue());
  closeScriptCbQueue(scriptCbQueue());
  flushDebugFile();

  // The pointer is saved because getScriptVm answers null once the manager is reset, and the last
  // steps still need the machine.
  SDVM *vm = launcherProcess().scriptModules->getVM();
  sdeventbus::unbind_eventbus(vm);
  bindmarlet::http_on_vm_shutdown(vm);

  logdbg("FRP graph shutdown");
  // The graph lets go of its script state while the machine is alive; the object itself is freed
  // after the machine is destroyed.
  if (frpGraph)
    frpGraph->shutdown(true);

  logdbg("Shutdown script machine...");
  launcherProcess().scriptModules.reset();
  // Records the engine bindings keep per machine go before it does.
  bindmarlet::workcycle_unregister_vm(vm);
  bindmarlet::remove_vm_logerr_interceptors(vm);
  scriptCbQueue().releaseParked();
  svm_collect_garbage(vm);
  svm_destroy_vm(vm);
  frpGraph.reset();

  logdbg("Script shut down");
  flushDebugFile();
}

void reloadScriptVm()
{
  if (!launcherProcess().scriptModules)
  {
    logdbg("Script reload skipped: no script machine");
    return;
  }
  // Emptied first, so that the shutdown's last queued calls do not run callbacks that were waiting
  // in the old machine.
  scriptCbQueue().clear();
  shutdownScriptVm();
  // The shutdown closed the queue and set the stop event; both must be undone before the new
  // machine's scripts run.
  scriptCbQueue().reactivate();
  launcherProcess().appStopping.reset();
  // The result is not needed: without a new machine the notifications below find neither a
  // listener nor a function and do nothing.
  initScriptVm();
  notifyScriptEntryPoint("onWindowCreated");
  notifyScriptEntryPoint("onInitComplete");
}

void runAutoexec()
{
  // No operation of this platform's launcher stores an auto-execution command (the
  // "setAutoexecution" native keeps nothing), so there is never one to run.
}

void scriptPrint(SDVM *, const char *format, ...)
{
  // Only a format that is exactly one line feed is dropped; "\n\n" goes on and gives an empty log
  // line.
  if (!format || strcmp(format, "\n") == 0)
    return;
  va_list args;
  va_start(args, format);
  DynString text;
  text.vprintf(0, format, args);
  va_end(args);
  logdbg("%s", text.str());
}

void console_print_message(int, bool enabled, const char *format, const SafeFmtArg *args, int count)
{
  if (!enabled)
    return;
  // Without arguments the text is logged as it stands, so a percent sign in it, as in "100%", is
  // not taken for a format.
  if (count == 0)
  {
    logdbg("CONSOLE: %s", format);
    return;
  }
  DynString text;
  text.setCapacity(128);
  text.printf(0, format, args, count);
  logdbg("CONSOLE: %s", text.str());
}

void screen_log_message(const char *text, int, int, int, int)
{
  logdbg("VISUALLOG: %s", text);
}
