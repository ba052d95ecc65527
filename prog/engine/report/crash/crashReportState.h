// The state of one crash or requested dump, handed to the crash-report callbacks.
#pragma once

#include <stdint.h>

// Zeroed when a crash context is installed and after every dump.
struct CrashReportState
{
  int32_t hang = 0; // 1 for a hang report
  uint64_t unused1 = 0;
  const char *crashTypeOverride = nullptr;
  // The fatal message of a dump requested from the fatal path; "Exception" for a crash.
  const char *description = nullptr;
  uint64_t unused2 = 0;
  const char *sourceFile = nullptr;
  int32_t sourceLine = 0;
  uint64_t unused3 = 0;
  uint8_t writtenOnRequest = 0; // 1 when asked for by crash_report_write_dump
  uint8_t succeeded = 0;        // whether the dump file was written
  const char *productNameOverride = nullptr;
};
