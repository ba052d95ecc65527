// The crash context record: how crashes are reported (reporter, dump folder, texts for the
// reporter's command line) and the callbacks that finish the process after a report.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "prog/engine/report/crash/crashReportState.h"

using crash_report_callback_t = void (*)(CrashReportState *state);

struct CrashReportContext
{
  // Fills the defaults: the log folder and log file, the reporter beside the executable
  // (none with "disable_breakpad"), doubleDump from "doublecrashdump".
  CrashReportContext();

  bool silent = false;     // passed as "--silent"; skips the not-silent callback
  bool doubleDump = false; // carried for the launcher, not acted on
  bool flag3 = false;      // set by the launcher, not read here
  bool flag4 = false;      // set by the launcher, not read here
  std::vector<std::string> urls;
  std::string userAgent;
  std::string dumpFolder;
  std::string logFile;
  std::vector<std::string> files; // files to attach
  std::string reporterPath;       // empty: no reporter is started
  std::string systemId;
  uint64_t uid = 0;
  std::string crashType;
  std::string lang;
  std::string env;
  std::string extraText; // kept, not passed to the reporter
  std::string graphicsDriver;
  std::string gpuVendor;
  crash_report_callback_t afterReportCallback = nullptr;
  crash_report_callback_t notSilentCallback = nullptr;
  crash_report_callback_t filterCallback = nullptr;
};

// The reporter program beside the executable: its folder followed by "crashpost"; empty
// when "disable_breakpad" is on the command line or the executable's folder is unknown.
std::string get_crash_reporter_path();
