// The crash reporter's command line, built without allocation so that it can be made in
// a process forked after a crash.
#pragma once

#include "prog/engine/report/crash/crashReportContext.h"
#include "prog/engine/report/crash/crashReportInfo.h"
#include "prog/engine/report/crash/crashReportState.h"

// At most this many arguments, plus the closing null.
inline constexpr int CRASH_REPORTER_MAX_ARGS = 255;
// Room for the "--uid" value.
inline constexpr int CRASH_REPORTER_UID_TEXT_SIZE = 32;

// Fills argv with the reporter path, then the option pairs in the reporter's order, then
// "--" and the command-line words, and a closing null; answers the count without the null.
// The texts are the records' own (argv points into them) and uid_text, which receives the
// uid's decimal text. When the list would pass CRASH_REPORTER_MAX_ARGS, the URL pairs, file
// pairs and command-line words that do not fit are left out; pairs are never split.
int build_crash_reporter_args(const CrashReportContext &context, const CrashReportInfo &info, const CrashReportState &state,
                              const char *dump_folder, const char *dump_id, char (&uid_text)[CRASH_REPORTER_UID_TEXT_SIZE],
                              const char *(&argv)[CRASH_REPORTER_MAX_ARGS + 1]);
