// The crash-dump handler: catches the crashing signals, writes a dump file into a folder,
// tells its owner through callbacks, then hands the signal on to the handler that was
// installed before it. Dumps can also be written on request, without a crash.
#pragma once

#include <signal.h>

#include "platform/crashDump/crashDumpFile.h"

class CrashDumpHandler
{
public:
  // Called first when a crash is caught; false skips the dump.
  using FilterCallback = bool (*)(void *context);
  // Called after a dump was attempted, with the folder, the dump's id (the file is
  // "<folder>/<id>.dmp") and whether the file was written completely. After a crash the
  // answer is not used: the signal always goes on to the previous handler.
  using DumpCallback = bool (*)(const char *dump_folder, const char *dump_id, void *context, bool succeeded);

  // Signals handled: SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT.
  static constexpr int HANDLED_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

  // With install_now the handler takes the signals at once (see isInstalled). Only one
  // handler is installed in a process at a time; a second one stays uninstalled.
  CrashDumpHandler(const char *dump_folder, FilterCallback filter, DumpCallback callback, void *callback_context,
                   bool install_now);
  // Uninstalls: the handlers found at installation are put back.
  ~CrashDumpHandler();
  CrashDumpHandler(const CrashDumpHandler &) = delete;
  CrashDumpHandler &operator=(const CrashDumpHandler &) = delete;

  bool install();
  void uninstall();
  bool isInstalled() const { return installed; }

  // Writes a dump of the calling thread now and calls the dump callback on this thread;
  // with_thread_context adds its registers and return addresses. Answers whether the file
  // was written; false while a crash is being handled or when the folder is too long.
  bool writeDumpNow(bool with_thread_context);

  const char *dumpFolder() const { return folder; }

  // The crash path; public only for the signal entry point.
  void handleSignal(int sig, const siginfo_t *info, const ucontext_t *context);

private:
  bool writeDump(const CrashDumpRequest &request);

  char folder[CRASH_DUMP_MAX_FOLDER + 1] = {};
  bool folderFits = false;
  FilterCallback filter;
  DumpCallback callback;
  void *callbackContext;
  bool installed = false;
  // The alternate signal stack this handler set up for the installing thread, or null.
  void *altStack = nullptr;
  stack_t previousAltStack{};
};
