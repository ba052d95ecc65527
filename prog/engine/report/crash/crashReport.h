// The crash-report binder: installs the crash-dump handler with the process's crash context,
// starts the external crash reporter for every dump and then runs the launcher's callbacks.
#pragma once

#include <stdint.h>

#include "prog/engine/report/crash/crashReportContext.h"
#include "prog/engine/report/crash/crashReportInfo.h"
#include "prog/engine/report/crash/crashReportState.h"

// Makes the records the process's one crash context, adds every non-empty
// "add_file_to_report" option to its files and installs the crash-dump handler over the
// context's dump folder. A second call replaces the first context (as after
// crash_report_shutdown).
void crash_report_init(CrashReportInfo &&info, CrashReportContext &&context);
// Uninstalls the handler and forgets the context.
void crash_report_shutdown();
// Writes a dump now, as for a crash, with the given state (hang, message, source file and
// line reach the callbacks only). Nothing without a context and a handler.
void crash_report_write_dump(const CrashReportState &state);
// Every non-empty text of info replaces the active one; the words stay.
void crash_report_set_info(const CrashReportInfo &info);

// Setters of the active context; each does nothing without one.
void crash_report_add_file(const char *path);    // null or empty ignored
void crash_report_remove_file(const char *path); // removes every equal entry
void crash_report_set_env(const char *text);
void crash_report_set_uid(uint64_t uid);
void crash_report_set_lang(const char *text);
void crash_report_set_extra_text(const char *text);
void crash_report_set_gpu_info(const char *driver, const char *vendor);

// The active context, or null.
CrashReportContext *crash_report_get_context();
// Whether a context and an installed handler exist.
bool crash_report_enabled();

// The handler's callbacks, called after a crash on the crashed thread (and for a requested
// dump on the requesting thread). The filter marks the fatal path as running and always
// answers true; the dump callback starts the reporter and runs the context's callbacks.
bool crash_report_filter(void *context);
bool crash_report_on_dump(const char *dump_folder, const char *dump_id, void *context, bool succeeded);
