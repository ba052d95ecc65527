/*
 * Binds three script modules for logging, memory figures and timing, and keeps a process-wide
 * registry of script functions that react to error lines. Registrations go through
 * add_logerr_interceptor into reusable entries; on_debug_log, once install_logerr_hook has made it
 * the engine's log hook, matches error lines against them and queues a delivery per hit. The
 * queued action later runs deliver, which checks that the entry still belongs to the same
 * registration before it calls the script. Entries hold references into their VM, so they must be
 * removed while it is still alive.
 */
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanDebug.h"

#include "prog/daruRoda/marlet/sdbind/sdbindClass.h"
#include "prog/daruRoda/marlet/sdbind/sdbindHeld.h"
#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/coreUtil/dynString.h"
#include "prog/engine/log/fatal.h"
#include "prog/engine/log/instrumentation.h"
#include "prog/engine/log/log.h"
#include "prog/engine/memory/memStats.h"
#include "prog/engine/osApiWrappers/timeBase.h"
#include "script/stdlib/sdErrorReport.h"
#include "script/stdlib/sdModules.h"
#include "script/vm/svmHandleAccess.h"
#include "script/vm/svmMemTrace.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{
constexpr int SDRL = log_channel_code("SDRL");
bool echo = false;

void default_screen_log(const char *text, int, int, int, int)
{
  logmessage(LOGLEVEL_DEBUG, "VISUALLOG: %s", text);
}

void default_console_print(int, bool flag, const char *format, const SafeFmtArg *args, int count)
{
  if (!flag)
    return;
  // Without arguments the format is logged as finished text, so a percent sign in a script's line
  // is not taken for a conversion; console_print relies on this by passing its text as the format
  // with a count of 0.
  if (count <= 0)
  {
    logmessage(LOGLEVEL_DEBUG, "CONSOLE: %s", format);
    return;
  }
  DynString text;
  text.printf(0, format, args, count);
  logmessage(LOGLEVEL_DEBUG, "CONSOLE: %s", text.str());
}

// get_memory_allocated_kb([from_system]): kilobytes the engine heap holds for its
// callers, or (true) what it took from the system.
int64_t native_get_memory_allocated_kb(SDVM *vm)
{
  int64_t fromSystem = 0;
  if (svm_get_top(vm) >= 2)
    svm_get_bool(vm, 2, &fromSystem);
  svm_push_int(vm, get_memory_allocated_kb(fromSystem != 0));
  return 1;
}

// --- orvan.debug ---

void debug_line(const char *text)
{
  if (echo)
    printf("[SD]: %s\n", text);
  logmessage(SDRL, "%s", text);
}

void fatal_line(const char *text)
{
  if (echo)
  {
    printf("SD_FATAL: %s\n", text);
    // The fatal call ends the process, so buffered output is flushed first or the echoed line
    // could be lost.
    fflush(stdout);
  }
  // The context names the module, not a build path.
  fatal_with_context_args("prog/daruRoda/marlet/bindMarletEx/sdbindOrvanDebug", 40, "[SD]: Fatal error:\n%s\n", text);
}

void screen_log(const char *text)
{
  if (echo)
    printf("SCREENLOG: %s\n", text);
  bindmarlet::screen_log_hook(text, 0, 0, -1, 0);
}

void console_print(const char *text)
{
  bindmarlet::console_print_hook(3, false, text, nullptr, 0);
}

const char *log_filename()
{
  return get_log_filename();
}

int64_t native_logerr(SDVM *vm)
{
  const char *text = nullptr;
  if (svm_get_string(vm, 2, &text) < 0 || !text)
    return 0;
  if (echo)
    printf("[SD] Error: %s\n", text);
  if (svmstd_format_call_stack(vm) == 0)
  {
    const char *report = nullptr;
    if (svm_get_type(vm, -1) == SDTYPE_STRING && svm_get_string(vm, -1, &report) >= 0 && report)
    {
      logmessage(LOGLEVEL_ERR, "[SD]: %s\n%s", text, report);
      svm_pop(vm, 1);
      return 0;
    }
    svm_pop(vm, 1);
  }
  logmessage(LOGLEVEL_ERR, "[SD]: %s", text);
  return 0;
}

void stack_printer(SDVM *, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  if (echo)
  {
    // vprintf uses up the list it is given, so the echo walks a copy and args stays fresh for
    // log_message_va.
    va_list copy;
    va_copy(copy, args);
    vprintf(format, copy);
    va_end(copy);
    printf("\n");
  }
  log_message_va(SDRL, format, args);
  va_end(args);
}

int64_t native_debug_dump_stack(SDVM *vm)
{
  // Saves the VM's print functions and puts them back after the dump, so only the call stack is
  // diverted to the log and later script prints go where they went before.
  PrintFunction print = svm_get_print_function(vm);
  PrintFunction error = svm_get_error_function(vm);
  svm_set_print_functions(vm, stack_printer, stack_printer);
  svmstd_print_call_stack(vm);
  svm_set_print_functions(vm, print, error);
  return 0;
}

// --- The logerr registry ---

struct LogerrInterceptor
{
  std::vector<std::string *> patterns; // owned; null matches every line
  SDVM *vm = nullptr;                  // null: a free entry
  Sdbind::HeldRef function;
  uint8_t monitor = 0;
  uint8_t generation = 0;

  void freePatterns()
  {
    for (std::string *p : patterns)
      delete p;
    patterns.clear();
  }
  // Frees the entry's memory; releases the function only when its VM is alive (releaseRef).
  void clear(bool releaseRef)
  {
    freePatterns();
    if (vm && releaseRef)
      function.release(vm);
    function = {};
    vm = nullptr;
    generation++;
  }
};

struct LogerrRegistry
{
  ~LogerrRegistry()
  {
    // Process exit: a VM whose entries are still here may be closed; nothing calls into it.
    for (LogerrInterceptor &e : entries)
      if (e.vm)
      {
        logmessage(LOGLEVEL_WARN, "logerr interceptor of VM %p left registered at exit", e.vm);
        e.clear(false);
      }
  }
  std::vector<LogerrInterceptor> entries;
};

LogerrRegistry &logerr_registry()
{
  static LogerrRegistry registry;
  return registry;
}

LogInterceptor previousHook = nullptr;

// Replaces the entry's patterns with text copies of the array's elements in their order, so a
// pattern's position here equals its index in the script array. Anything but an array leaves the
// list empty, and an entry with no patterns matches no line.
void set_patterns(SDVM *vm, LogerrInterceptor &entry, const tagSDObject &patterns)
{
  entry.freePatterns();
  if (patterns.type != SDTYPE_ARRAY)
    return;
  const int64_t top = svm_get_top(vm);
  svm_push_handle(vm, &patterns);
  const int64_t count = svm_get_size(vm, -1);
  for (int64_t i = 0; i < count; i++)
  {
    std::string *copy = nullptr;
    svm_push_int(vm, i);
    if (svm_get_slot(vm, -2) == 0)
    {
      // StringArg turns other values into text, so the integer 5 becomes the pattern "5". Empty
      // text leaves copy null, which matches every line.
      Sdbind::StringArg text(vm, -1);
      if (text.length > 0)
        copy = new std::string(text.chars, size_t(text.length));
    }
    else
      svm_clear_error(vm);
    // Drops the element but keeps the array just above top, so the next round finds it at -2 under
    // the pushed index.
    svm_set_top(vm, top + 1);
    entry.patterns.push_back(copy);
  }
  svm_set_top(vm, top);
}

// Calls the entry's function with (pattern, line, time); a failure is reported and dropped.
void deliver(uint32_t index, uint32_t pattern, uint8_t generation, int32_t time, const std::string &text)
{
  auto &entries = logerr_registry().entries;
  // Time has passed since the line was logged, so index, owner and pattern are checked afresh.
  // Example: f in entry 0 with generation 4 has a line queued and is removed (generation 5), then
  // g takes entry 0; the queued 4 differs from 5 and the line is dropped.
  if (index >= entries.size())
    return;
  LogerrInterceptor &e = entries[index];
  if (!e.vm || e.generation != generation || pattern >= e.patterns.size())
    return;
  SDVM *vm = e.vm;
  // What the call needs is copied out of the entry first: the script may register or remove
  // functions, which can move the vector or free the pattern.
  const std::string patternText = e.patterns[pattern] ? *e.patterns[pattern] : std::string();
  Sdbind::FunctionRef ref(vm, make_null(), e.function.handle);
  const int64_t top = svm_get_top(vm);
  svm_push_handle(vm, &ref.getClosure().getHandle());
  // The null is the function's environment; with pattern, line and time it makes the 4 arguments
  // given to svm_call_closure.
  svm_push_null(vm);
  svm_push_string(vm, patternText.data(), int64_t(patternText.size()));
  svm_push_string(vm, text.data(), int64_t(text.size()));
  svm_push_int(vm, time);
  if (svm_call_closure(vm, 4, false, true) != 0)
    ref.reportCallError();
  svm_set_top(vm, top);
}

int64_t register_entry(SDVM *vm, bool monitor)
{
  // Null passes both checks, as a registration with null patterns or a null function is accepted;
  // other wrong types make the check raise the error that -1 passes on.
  if (!Sdbind::check_array_arg(vm, 2) || !Sdbind::check_closure_arg(vm, 3))
    return -1;
  tagSDObject patterns, function;
  svm_get_handle(vm, 2, &patterns);
  svm_get_handle(vm, 3, &function);
  bindmarlet::add_logerr_interceptor(vm, patterns, function, monitor);
  return 0;
}

int64_t native_register_interceptor(SDVM *vm)
{
  return register_entry(vm, false);
}

int64_t native_register_monitor(SDVM *vm)
{
  return register_entry(vm, true);
}

int64_t native_unregister_interceptor(SDVM *vm)
{
  if (!Sdbind::check_closure_arg(vm, 2))
    return -1;
  tagSDObject function;
  svm_get_handle(vm, 2, &function);
  // Free entries hold a null function, so the vm test keeps a null argument from matching them.
  for (LogerrInterceptor &e : logerr_registry().entries)
    if (e.vm && svm_handles_equal(vm, &e.function.handle, &function))
      e.clear(true);
  return 0;
}

int64_t native_clear_interceptors(SDVM *vm)
{
  bindmarlet::remove_vm_logerr_interceptors(vm);
  return 0;
}

// --- orvan.perf ---

float avg_cycle_time()
{
  return float(get_avg_cpu_only_cycle_time_usec());
}

void reset_cycle_time()
{
  reset_summed_cpu_only_cycle_time();
}
} // namespace

bindmarlet::ScreenLogHook bindmarlet::screen_log_hook = default_screen_log;
bindmarlet::ConsolePrintHook bindmarlet::console_print_hook = default_console_print;

void bindmarlet::add_logerr_interceptor(SDVM *vm, const tagSDObject &patterns, const tagSDObject &function, bool monitor)
{
  // A null function would equal every free entry's: nothing to register.
  if (function.type == SDTYPE_NULL)
    return;
  auto &entries = logerr_registry().entries;
  LogerrInterceptor *freeEntry = nullptr;
  // The whole list is searched before a free entry is used, since the same function may be
  // registered further on. A known function only gets new patterns and keeps its monitor flag.
  for (LogerrInterceptor &e : entries)
  {
    if (!e.vm)
    {
      if (!freeEntry)
        freeEntry = &e;
      continue;
    }
    if (svm_handles_equal(vm, &e.function.handle, &function))
    {
      set_patterns(vm, e, patterns);
      return;
    }
  }
  if (!freeEntry)
  {
    // Growing can move the entries, which is why queued deliveries carry an index and not a
    // pointer.
    entries.emplace_back();
    freeEntry = &entries.back();
  }
  freeEntry->vm = vm;
  freeEntry->function = Sdbind::HeldRef::hold(vm, function);
  set_patterns(vm, *freeEntry, patterns);
  freeEntry->monitor = monitor ? 1 : 0;
}

int bindmarlet::on_debug_log(int code, const char *format, const SafeFmtArg *args, int count, const char *file, int line)
{
  bool intercepted = false;
  if (code == LOGLEVEL_ERR && format)
  {
    DynString formatted;
    formatted.printf(0, format, args, count);
    const std::string text(formatted.str(), formatted.length());
    auto &entries = logerr_registry().entries;
    for (uint32_t i = 0; i < entries.size(); i++)
    {
      const LogerrInterceptor &e = entries[i];
      if (!e.vm)
        continue;
      for (uint32_t p = 0; p < e.patterns.size(); p++)
      {
        // A null pattern skips the search and matches. An interceptor with "disk" and "net" gets
        // the line "disk net" once, for "disk", because of the break below; a monitor with both
        // gets it twice.
        if (e.patterns[p] && text.find(*e.patterns[p]) == std::string::npos)
          continue;
        const uint8_t generation = e.generation;
        const int32_t time = get_time_msec();
        // Everything is captured by value, as the entry and the formatted line may be gone when
        // the main thread runs the action.
        post_delayed_action(make_delayed_action([i, p, generation, time, text]() { deliver(i, p, generation, time, text); }));
        if (!e.monitor)
        {
          intercepted = true;
          break;
        }
      }
    }
  }
  if (intercepted)
    return 1;
  return previousHook ? previousHook(code, format, args, count, file, line) : 1;
}

// Call it once: a second call would get on_debug_log back as the previous hook, and the function
// would then call itself without end.
void bindmarlet::install_logerr_hook()
{
  previousHook = log_set_interceptor(on_debug_log);
}

void bindmarlet::remove_vm_logerr_interceptors(SDVM *vm)
{
  for (LogerrInterceptor &e : logerr_registry().entries)
    if (e.vm == vm)
      e.clear(true);
}

// Releases the functions too, so the VMs that still have entries must be alive. Afterwards the
// registry is empty and its destructor has nothing to warn about.
void bindmarlet::release_logerr_interceptors()
{
  auto &entries = logerr_registry().entries;
  for (LogerrInterceptor &e : entries)
    e.clear(true);
  std::vector<LogerrInterceptor>().swap(entries);
}

bool bindmarlet::bind_orvan_debug(SdModules &modules, bool echoLines)
{
  // Set before anything is registered, so a repeated call still switches the echo although its
  // memtrace registration is refused.
  echo = echoLines;
  SDVM *vm = modules.getVM();
  Sdbind::TableObject memtrace(vm);
  int64_t top = svm_get_top(vm);
  // The table stays on the stack while it is filled: svm_create_slot finds it at -3, below the
  // name and the closure.
  memtrace.push();
  svm_register_memtrace_natives(vm);
  svm_push_string(vm, "get_memory_allocated_kb", -1);
  svm_create_native_closure(vm, native_get_memory_allocated_kb, 0);
  svm_set_native_arg_check(vm, -1, ".b");
  svm_set_native_closure_name(vm, -1, "get_memory_allocated_kb");
  svm_create_slot(vm, -3, false);
  svm_set_top(vm, top);
  const bool ok = modules.addNativeModule("orvan.memtrace", memtrace);

  Sdbind::TableObject debug(vm);
  Sdbind::bind_function(debug, "debug", debug_line, 2);
  Sdbind::bind_function(debug, "fatal", fatal_line, 2);
  Sdbind::bind_function(debug, "screenlog", screen_log, 2);
  debug.bindNativeClosure("logerr", native_logerr, 2, ".s", nullptr);
  Sdbind::bind_function(debug, "console_print", console_print, 2);
  debug.bindNativeClosure("debug_dump_stack", native_debug_dump_stack, 1, ".", nullptr);
  Sdbind::bind_function(debug, "get_log_filename", log_filename, 1);
  // No type mask on these three: the natives check the arguments themselves, so that null gets
  // through.
  debug.bindNativeClosure("register_logerr_interceptor", native_register_interceptor, 3, nullptr, nullptr);
  debug.bindNativeClosure("register_logerr_monitor", native_register_monitor, 3, nullptr, nullptr);
  debug.bindNativeClosure("unregister_logerr_interceptor", native_unregister_interceptor, 2, nullptr, nullptr);
  debug.bindNativeClosure("clear_logerr_interceptors", native_clear_interceptors, 1, ".", nullptr);
  modules.addNativeModule("orvan.debug", debug);

  Sdbind::TableObject perf(vm);
  Sdbind::bind_function(perf, "get_avg_cpu_only_cycle_time_usec", avg_cycle_time, 1);
  Sdbind::bind_function(perf, "reset_summed_cpu_only_cycle_time", reset_cycle_time, 1);
  modules.addNativeModule("orvan.perf", perf);
  return ok;
}
