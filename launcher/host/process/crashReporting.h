// The launcher's side of crash reporting: the product and context records the crash
// binder gets at the very start of the launcher's initialisation, the callbacks it runs
// around a dump (statistics, relaunch after a quiet crash, exit code 1), and the hook
// through which fatal errors write a dump.
#pragma once

#include "prog/engine/report/crashReportState.h"

class KeWatchdog;

// What the callbacks reach of the rest of the launcher. Start-up points these at the
// host's statistics, relaunch and watchdog; the defaults send the counter through the
// statsd client as it is, relaunch nothing and know no watchdog.
struct CrashReportingHooks
{
  // Starts the launcher statistics for a project unless they already run.
  void (*startStats)(const char *project) = nullptr;
  void (*countStat)(const char *name, int value) = nullptr;
  void (*stopStats)() = nullptr;
  // Starts a new instance of the launcher.
  void (*relaunch)() = nullptr;
  // The watchdog, or null; its fired event tells a hang from a crash.
  KeWatchdog *(*watchdog)() = nullptr;
};
CrashReportingHooks &crashReportingHooks();

// Installs the crash binder with the launcher's records and the fatal-error dump hook.
// Called once, first thing in the launcher's initialisation.
void setupCrashReporting();

// Completes the product description: the version text and the launcher id as product,
// each only when not empty. A launcher id of "-" leaves the description as it is.
void updateCrashReportInfo(const char *launcherId, const char *launcherVersion);

// The binder's callbacks (exposed for tests).
void onCrashDumped(CrashReportState *state);          // after the dump: stats, relaunch, exit 1
void onCrashReporterStarted(CrashReportState *state); // a visible reporter runs
void isHangDump(CrashReportState *state);             // marks the dump as a hang when it is one
// The fatal-error dump hook: writes a dump now; always true.
bool writeFatalErrorDump(const char *message, const char *callStack, const char *file, int line);
