// Crash-report set-up of the launcher.
#include "launcher/host/process/crashReporting.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "launcher/host/process/launcherVersionState.h"
#include "prog/engine/log/fatal.h"
#include "prog/engine/log/log.h"
#include "prog/engine/report/crashReport.h"
#include "prog/engine/report/statsd.h"
#include "prog/engine/startup/argStore.h"
#include "updater/core/keMachineId.h"
#include "updater/core/keWatchdog.h"

namespace
{
constexpr const char *PRODUCT_NAME = "Launcher";
constexpr const char *PRODUCT_CODE = "QV"; // the reporter's user agent
constexpr const char *QUIET_OPTION = "quiet";
constexpr const char *CRASH_TYPE = "Exception";
constexpr const char *LANGUAGE = "en-US";
constexpr const char *UNKNOWN_GPU = "<Unknown>";
constexpr const char *CRASH_STATS_PROJECT = "unknown";
constexpr const char *CRASH_STAT = "crash";
constexpr const char *NO_LAUNCHER_ID = "-";
constexpr int CRASH_EXIT_CODE = 1;

// Goes from false to true only, on the crash handler's thread.
std::atomic<bool> reporterStarted{false};

void countWithStatsd(const char *name, int value)
{
  statsd::counter(name, value);
}

bool optionPresent(const char *name)
{
  int position = 1;
  return ovs_find_arg_value(name, &position, nullptr) != nullptr;
}

bool dumpIsHang()
{
  KeWatchdog *(*watchdog)() = crashReportingHooks().watchdog;
  KeWatchdog *w = watchdog ? watchdog() : nullptr;
  return w && w->firedEvent.isSet();
}
} // namespace

CrashReportingHooks &crashReportingHooks()
{
  static CrashReportingHooks hooks{nullptr, countWithStatsd, statsd::shutdown, nullptr, nullptr};
  return hooks;
}

void onCrashReporterStarted(CrashReportState *)
{
  reporterStarted = true;
}

void isHangDump(CrashReportState *state)
{
  if (dumpIsHang())
    state->hang = 1;
}

void onCrashDumped(CrashReportState *)
{
  CrashReportingHooks &hooks = crashReportingHooks();
  if (hooks.startStats)
    hooks.startStats(CRASH_STATS_PROJECT);
  if (hooks.countStat)
    hooks.countStat(CRASH_STAT, 1);
  if (hooks.stopStats)
    hooks.stopStats();
  flushDebugFile();
  // With the reporter's window open the player decides; a quiet crash starts afresh.
  if (!reporterStarted && hooks.relaunch)
    hooks.relaunch();
  flushDebugFile();
  // The process is dying on the handler's thread: no exit handlers, no shutdown hooks.
  flush_all_std_and_debug();
  _exit(CRASH_EXIT_CODE);
}

bool writeFatalErrorDump(const char *message, const char *, const char *file, int line)
{
  CrashReportState state;
  state.hang = dumpIsHang() ? 1 : 0;
  state.description = message;
  state.sourceFile = file;
  state.sourceLine = line;
  crash_report_write_dump(state);
  return true;
}

void setupCrashReporting()
{
  CrashReportInfo info(true);
  info.product.assign(PRODUCT_NAME);
  const std::string &version = launcherVersionState().executableVersion;
  if (!version.empty())
    info.version.assign(version.c_str());

  // The constructor fills the binder's defaults: the log folder and file, the reporter's
  // full path beside the executable (none with "disable_breakpad") and the double-dump
  // flag. The reporter stays given by that full path: a bare name would run whatever the
  // working folder holds, and the binder refuses it.
  CrashReportContext context;
  context.silent = optionPresent(QUIET_OPTION);
  context.flag3 = true;
  context.flag4 = true;
  context.urls.clear();
  context.userAgent = PRODUCT_CODE;
  context.dumpFolder = get_log_directory();
  context.logFile = get_log_filename();
  if (context.systemId.empty())
    context.systemId = ke_machine_id();
  context.uid = 0;
  context.crashType = CRASH_TYPE;
  context.lang = LANGUAGE;
  context.env.clear();
  context.graphicsDriver = UNKNOWN_GPU;
  context.gpuVendor = UNKNOWN_GPU;
  context.afterReportCallback = onCrashDumped;
  context.notSilentCallback = onCrashReporterStarted;
  context.filterCallback = isHangDump;
  crash_report_init(std::move(info), std::move(context));
  fatal_hook = writeFatalErrorDump;
}

void updateCrashReportInfo(const char *launcherId, const char *launcherVersion)
{
  if (launcherId && std::string(launcherId) == NO_LAUNCHER_ID)
    return;
  CrashReportInfo info;
  if (launcherVersion && *launcherVersion)
    info.version.assign(launcherVersion);
  if (launcherId && *launcherId)
    info.product.assign(launcherId);
  crash_report_set_info(info);
}
