// The launcher's one script machine: set up with its libraries, constants, natives and
// modules, running "script.mrl" from the virtual file system, pumped once per main-loop
// pass, told about named moments, reloaded on request and shut down in a fixed order
// that lets pending work finish first. Main thread only.
#pragma once

#include <stdint.h>

#include "prog/engine/coreUtil/safeFmtArg.h"

class SDVM;
namespace sdfrp
{
class FrpGraph;
}

// Creates the machine and runs "script.mrl"; true when the entry script ran. Without a
// "script.mrl" nothing is created and nothing logged.
bool initScriptVm();
// One pass: the machine's queued event-bus events, then the deferred reactive update.
void scriptFrameUpdate();
// Calls the root-table function `name` without arguments; with `result` its return value's
// truth is stored there (left alone when the call fails). False for a null or empty name,
// and for a missing function when `reportMissing` asks (then logged); true otherwise.
bool callScriptFunction(const char *name, bool *result, bool reportMissing);
// Tells the scripts about a named moment ("onWindowCreated", "onInitComplete",
// "onApplicationExit", "on3SecTick"): as an event-bus event from "native" when a machine
// listens to it, otherwise as a call of the root function of that name when there is one.
void notifyScriptEntryPoint(const char *name);
// Shuts the machine down and sets it up again, then repeats "onWindowCreated" and
// "onInitComplete". The page stays. Without a machine it only logs that it skipped.
void reloadScriptVm();
// The ordered shutdown. Without a machine (none set up, or shut down already) it only
// logs that it skipped.
void shutdownScriptVm();
// Runs the stored auto-execution command; nothing on this platform stores one.
void runAutoexec();

// The machine and its reactive graph; null while no machine exists.
SDVM *getScriptVm();
sdfrp::FrpGraph *getScriptFrpGraph();

// The machine's print and error print: one debug log line per call (a lone line feed is
// dropped).
void scriptPrint(SDVM *vm, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The engine bindings' console hook: "CONSOLE: %s" when enabled (the scripts' own console
// print passes false).
void console_print_message(int channel, bool enabled, const char *format, const SafeFmtArg *args, int count);
// The engine bindings' on-screen log hook: "VISUALLOG: %s".
void screen_log_message(const char *text, int, int, int, int);

// The downloader projects' part of the shutdown, set by the project registry when it
// exists (null: no projects). pollProjects lets every project hand over one message and
// answers whether any did; stopProjects stops them all.
struct ScriptHostHooks
{
  bool (*pollProjects)() = nullptr;
  void (*stopProjects)() = nullptr;
};
ScriptHostHooks &scriptHostHooks();
