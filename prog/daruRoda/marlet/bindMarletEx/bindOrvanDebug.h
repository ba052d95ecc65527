// The native modules "orvan.memtrace" (memory inspection), "orvan.debug" (log lines on the
// script channel, fatal errors, error lines with the script call stack, the host's screen
// and console output, logerr interceptors) and "orvan.perf" (profiler figures).
#pragma once

#include "prog/engine/coreUtil/safeFmtArg.h"
#include "script/vm/svmApi.h"

class SdModules;

namespace bindmarlet
{
// Registers the three modules; echo also writes the debug lines to standard output.
// False when the manager refuses "orvan.memtrace" (for example a second registration).
bool bind_orvan_debug(SdModules &modules, bool echo = false);

// The host's on-screen log and console print. The defaults write the debug lines
// "VISUALLOG: %s" and (only when the flag is set) "CONSOLE: %s"; a host installs its own.
using ScreenLogHook = void (*)(const char *text, int a, int b, int c, int d);
using ConsolePrintHook = void (*)(int kind, bool flag, const char *format, const SafeFmtArg *args, int count);
extern ScreenLogHook screen_log_hook;
extern ConsolePrintHook console_print_hook;

// The logerr registry: script functions that see error lines matching their patterns
// (an interceptor takes a line, a monitor only watches), called on the main thread.
// Null patterns register an empty list; a null function registers nothing.
void add_logerr_interceptor(SDVM *vm, const tagSDObject &patterns, const tagSDObject &function, bool monitor);
// The engine log hook: posts one delivery per match; answers the previous hook's result,
// or 1 (write the line) when there is none or an interceptor took it.
int on_debug_log(int code, const char *format, const SafeFmtArg *args, int count, const char *file, int line);
// Installs on_debug_log as the log interceptor, keeping the previous one.
void install_logerr_hook();
// Clears the VM's entries: the code closing a VM calls this first. Entries left at process
// exit are logged and freed without calling into their VM.
void remove_vm_logerr_interceptors(SDVM *vm);
void release_logerr_interceptors();
} // namespace bindmarlet
