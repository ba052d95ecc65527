/*
 * Keeps one process-wide crash context and starts a separate reporter process from it when a dump
 * has been written or has failed. crash_report_init takes over the info and context and hands them
 * to the dump handler, whose filter callback completes the crash state and whose dump callback
 * launches the reporter, runs the context's callbacks and resets the state. The setters edit the
 * same context and do nothing while none exists. The shared pointers have no lock, so init,
 * shutdown and setters must not overlap between threads.
 */
#include "prog/engine/report/crash/crashReport.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "platform/crashDump/crashDumpHandler.h"
#include "prog/engine/log/fatal.h"
#include "prog/engine/log/log.h"
#include "prog/engine/report/crash/crashReporterArgs.h"
#include "prog/engine/startup/argStore.h"

namespace
{
constexpr const char *ADD_FILE_OPTION = "add_file_to_report";
constexpr const char *CRASH_DESCRIPTION = "Exception";
constexpr int EXEC_FAILURE_EXIT_CODE = 1;
constexpr int MESSAGE_BUFFER_SIZE = 2048;

// info and context last from init to shutdown, while state belongs to one dump and is reset after
// it, so the marks of a requested dump do not carry over into a later crash.
struct ActiveCrashReport
{
  CrashReportContext context;
  CrashReportInfo info;
  CrashReportState state;
};

// Set up at start-up and only read after a crash.
ActiveCrashReport *active = nullptr;
CrashDumpHandler *handler = nullptr;

// A small append-only text for the child's one error line; no allocation, no stdio.
class StaticText
{
public:
  void add(const char *s)
  {
    // Stops at 2047 characters and drops the rest; no terminator is stored because writeTo goes by
    // len.
    for (; s && *s && len + 1 < MESSAGE_BUFFER_SIZE; s++)
      buf[len++] = *s;
  }
  void addInt(int v)
  {
    char digits[16];
    int n = 0;
    // Negating as unsigned also gives the right magnitude for the lowest int, where -v would
    // overflow.
    unsigned u = v < 0 ? 0u - unsigned(v) : unsigned(v);
    do
    {
      digits[n++] = char('0' + u % 10);
      u /= 10;
    } while (u);
    if (v < 0)
      add("-");
    // Digits were stored lowest first: 42 lies as '2', '4' and is emitted from the end.
    while (n > 0)
    {
      char one[2] = {digits[--n], '\0'};
      add(one);
    }
  }
  void writeTo(int fd) const
  {
    for (int done = 0; done < len;)
    {
      ssize_t n = write(fd, buf + done, size_t(len - done));
      if (n <= 0 && errno != EINTR)
        return;
      // A short write advances by what was taken; an interrupted one adds 0 and is tried again.
      done += n > 0 ? int(n) : 0;
    }
  }

private:
  char buf[MESSAGE_BUFFER_SIZE];
  int len = 0;
};

// Child side: "%s: Could not execute %s: (%d) %s" on standard error, then exit code 1.
[[noreturn]] void report_exec_failure(const ActiveCrashReport &a, int err)
{
  static StaticText message;
  message.add(a.info.product.str());
  message.add(": Could not execute ");
  message.add(a.context.reporterPath.c_str());
  message.add(": (");
  message.addInt(err);
  message.add(") ");
  const char *text = strerrordesc_np(err);
  message.add(text ? text : "Unknown error");
  message.add("\n");
  message.writeTo(STDERR_FILENO);
  // _exit skips the atexit handlers and stdio buffers inherited from the crashed process.
  _exit(EXEC_FAILURE_EXIT_CODE);
}

// Forks without the process's fork handlers (they may take locks the crashed thread holds);
// the child builds the argument list in static storage and becomes the reporter. The parent
// does not wait for it.
void start_reporter(const ActiveCrashReport &a, const char *dump_folder, const char *dump_id)
{
  // Only the child gets 0. The parent leaves here with the child's id, or with -1 when the fork
  // failed and no reporter starts.
  if (_Fork() != 0)
    return;
  static const char *argv[CRASH_REPORTER_MAX_ARGS + 1];
  static char uidText[CRASH_REPORTER_UID_TEXT_SIZE];
  build_crash_reporter_args(a.context, a.info, a.state, dump_folder, dump_id, uidText, argv);
  // execv returns only on failure, so the next line runs only then, with errno as execv left it.
  execv(argv[0], const_cast<char *const *>(argv));
  report_exec_failure(a, errno);
}

// An empty source means "keep the old value", so crash_report_set_info can update some fields and
// leave the rest, but cannot clear one.
void replace_if_set(DynString &to, const DynString &from)
{
  if (!from.empty())
    to.assign(from.str());
}
} // namespace

bool crash_report_filter(void *context)
{
  fatal_in_progress.exchange(1);
  auto *a = static_cast<ActiveCrashReport *>(context);
  // A description already in the state is kept.
  if (!a->state.description)
    a->state.description = CRASH_DESCRIPTION;
  if (a->context.filterCallback)
    a->context.filterCallback(&a->state);
  return true;
}

// The reporter is forked before the callbacks run, so one that hangs cannot keep it from starting.
// The succeeded flag is stored after the fork and reaches the callbacks only.
bool crash_report_on_dump(const char *dump_folder, const char *dump_id, void *context, bool succeeded)
{
  auto *a = static_cast<ActiveCrashReport *>(context);
  if (!a->context.reporterPath.empty())
    start_reporter(*a, dump_folder, dump_id);
  a->state.succeeded = succeeded ? 1 : 0;
  if (a->context.notSilentCallback && !a->context.silent)
    a->context.notSilentCallback(&a->state);
  if (a->context.afterReportCallback)
    a->context.afterReportCallback(&a->state);
  a->state = CrashReportState();
  return succeeded;
}

void crash_report_init(CrashReportInfo &&info, CrashReportContext &&context)
{
  if (active)
  {
    logwarn("crash report: initialised again; the previous crash context is replaced");
    crash_report_shutdown();
  }
  active = new ActiveCrashReport{std::move(context), std::move(info), CrashReportState()};
  // execv takes a relative path from the working folder, which may hold anything.
  std::string &reporter = active->context.reporterPath;
  if (!reporter.empty() && reporter[0] != '/')
  {
    logerr("crash report: reporter path '%s' is not absolute; no crash reporter will be started", reporter.c_str());
    // crash_report_on_dump tests for an empty path, so dumps and callbacks go on without a
    // reporter.
    reporter.clear();
  }

  // The option may be repeated: the loop relies on position moving past each match. An empty value
  // is skipped, and null ends the search.
  for (int position = 0;;)
  {
    const char *file = ovs_find_arg_value(ADD_FILE_OPTION, &position, nullptr);
    if (!file)
      break;
    if (*file)
      active->context.files.emplace_back(file);
  }

  // Installed last, so a crash right afterwards finds the path check and the file list finished.
  handler = new CrashDumpHandler(active->context.dumpFolder.c_str(), crash_report_filter, crash_report_on_dump, active, true);
  if (!handler->isInstalled())
  {
    logerr("crash report: could not install the crash-dump handler over '%s'", active->context.dumpFolder.c_str());
    // active stays, so the setters still work, but crash_report_enabled returns false and
    // crash_report_write_dump does nothing.
    delete handler;
    handler = nullptr;
  }
}

void crash_report_shutdown()
{
  // The handler goes first because it was given active as its callback context and must not
  // outlive it.
  if (handler)
  {
    delete handler;
    handler = nullptr;
  }
  if (active)
  {
    delete active;
    active = nullptr;
  }
}

void crash_report_write_dump(const CrashReportState &state)
{
  if (!active || !handler)
    return;
  // Stored before the dump is written, because the callbacks read the state through active.
  active->state = state;
  active->state.writtenOnRequest = 1;
  handler->writeDumpNow(true);
}

void crash_report_set_info(const CrashReportInfo &info)
{
  if (!active)
    return;
  replace_if_set(active->info.version, info.version);
  replace_if_set(active->info.product, info.product);
  replace_if_set(active->info.buildId, info.buildId);
  replace_if_set(active->info.startTime, info.startTime);
  replace_if_set(active->info.releaseChannel, info.releaseChannel);
  replace_if_set(active->info.comments, info.comments);
}

void crash_report_add_file(const char *path)
{
  if (active && path && *path)
    active->context.files.emplace_back(path);
}

void crash_report_remove_file(const char *path)
{
  if (!active || !path)
    return;
  std::vector<std::string> &files = active->context.files;
  // Drops every entry with exactly this text, duplicates included.
  files.erase(std::remove(files.begin(), files.end(), path), files.end());
}

// Null clears the stored text, as in the language, extra-text and GPU setters.
void crash_report_set_env(const char *text)
{
  if (active)
    active->context.env = text ? text : "";
}

void crash_report_set_uid(uint64_t uid)
{
  if (active)
    active->context.uid = uid;
}

void crash_report_set_lang(const char *text)
{
  if (active)
    active->context.lang = text ? text : "";
}

void crash_report_set_extra_text(const char *text)
{
  if (active)
    active->context.extraText = text ? text : "";
}

void crash_report_set_gpu_info(const char *driver, const char *vendor)
{
  if (!active)
    return;
  active->context.graphicsDriver = driver ? driver : "";
  active->context.gpuVendor = vendor ? vendor : "";
}

CrashReportContext *crash_report_get_context()
{
  // Points into the shared context, so it is valid only until the next shutdown or repeated init.
  return active ? &active->context : nullptr;
}

bool crash_report_enabled()
{
  return active && handler;
}
