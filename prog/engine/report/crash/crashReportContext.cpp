/*
 * Fills a new crash context with its defaults and works out where the reporter program is. Both
 * parts look for switches in the stored process arguments, so those must be stored before a
 * context is made.
 */
#include "prog/engine/report/crash/crashReportContext.h"

#include "prog/engine/coreUtil/dynString.h"
#include "prog/engine/ioSys/folders.h"
#include "prog/engine/log/log.h"
#include "prog/engine/startup/argStore.h"

namespace
{
constexpr const char *REPORTER_NAME = "crashpost";
constexpr const char *DISABLE_OPTION = "disable_breakpad";
constexpr const char *DOUBLE_DUMP_OPTION = "doublecrashdump";
constexpr const char *DEFAULT_USER_AGENT = "Breakpad/1.1";
constexpr const char *DEFAULT_CRASH_TYPE = "Exception";
constexpr const char *DEFAULT_LANG = "en-US";
constexpr const char *UNKNOWN_GPU = "<Unknown>";

bool option_present(const char *name)
{
  int position = 1;
  return ovs_find_arg_value(name, &position, nullptr) != nullptr;
}
} // namespace

CrashReportContext::CrashReportContext()
    : doubleDump(option_present(DOUBLE_DUMP_OPTION)), userAgent(DEFAULT_USER_AGENT), dumpFolder(get_log_directory()),
      logFile(get_log_filename()), reporterPath(get_crash_reporter_path()), crashType(DEFAULT_CRASH_TYPE), lang(DEFAULT_LANG),
      graphicsDriver(UNKNOWN_GPU), gpuVendor(UNKNOWN_GPU)
{
}

std::string get_crash_reporter_path()
{
  // Tested first, so a disabled reporter gives the empty path without the error log below.
  if (option_present(DISABLE_OPTION))
    return {};
  DynString folder;
  folder_get_exedir(folder);
  // A bare "crashpost" would be looked up in the working folder: no reporter instead.
  if (folder.empty())
  {
    logerr("crash report: the executable's folder is unknown; no crash reporter will be started");
    return {};
  }
  // No separator is added, so the folder text has to end in a slash: "/opt/game/" gives
  // "/opt/game/crashpost".
  return std::string(folder.str()) + REPORTER_NAME;
}
