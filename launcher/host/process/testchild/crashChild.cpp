// A launcher stand-in for the crash-reporting tests: stores its command line, opens its
// log in CRASH_MARKS, points the crash hooks at recorders, sets crash reporting up and
// then does what CRASH_MODE says ("segv", "fatal", or nothing). Marks go to files in
// CRASH_MARKS: "relaunch", "stats" (the project the statistics were started for) and
// "context" (the double-dump flag as installed).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "launcher/host/process/crashReporting.h"
#include "launcher/host/process/launcherVersionState.h"
#include "prog/engine/log/fatal.h"
#include "prog/engine/log/log.h"
#include "prog/engine/report/crashReport.h"
#include "prog/engine/report/statsd.h"
#include "prog/engine/startup/argStore.h"

namespace
{
std::string env(const char *name)
{
  const char *value = getenv(name);
  return value ? value : "";
}

void mark(const char *name, const std::string &text)
{
  std::string path = env("CRASH_MARKS") + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0)
    return;
  std::string line = text + "\n";
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

void recordRelaunch()
{
  mark("relaunch", "1");
}

void startStats(const char *project)
{
  mark("stats", project);
  static const char *prefix[] = {"launcher", nullptr};
  statsd::init_impl(nullptr, prefix, "127.0.0.1", atoi(env("CRASH_STATS_PORT").c_str()), nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr);
}
} // namespace

int main(int argc, char **argv)
{
  ovs_init_argv(argc, argv);
  start_log_to_file((env("CRASH_MARKS") + "/launcher.log").c_str());
  logdbg("child started");
  CrashReportingHooks &hooks = crashReportingHooks();
  hooks.relaunch = recordRelaunch;
  if (!env("CRASH_STATS_PORT").empty())
    hooks.startStats = startStats;
  launcherVersionState().executableVersion = "4.5.6";

  setupCrashReporting();
  if (getenv("CRASH_ID"))
    updateCrashReportInfo(env("CRASH_ID").c_str(), "7.8.9");
  CrashReportContext *context = crash_report_get_context();
  mark("context", context ? "doubleDump=" + std::to_string(context->doubleDump) : "none");

  std::string mode = env("CRASH_MODE");
  if (mode == "segv")
    raise(SIGSEGV);
  if (mode == "fatal")
    fatal_error_printf("launcher gave up: %s", "on purpose");
  return 0;
}
