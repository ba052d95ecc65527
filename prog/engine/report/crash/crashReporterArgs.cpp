/*
 * Flattens the crash records into a null-ended argv for the reporter process. ArgList counts the
 * entries used and refuses what would pass the limit; build_crash_reporter_args() feeds it in a
 * fixed order and cuts the open-ended lists (URLs, files, command-line words) short when room runs
 * out. The entries are borrowed pointers, so the records, the dump texts and uid_text have to
 * outlive every use of argv.
 */
#include "prog/engine/report/crash/crashReporterArgs.h"

// Runs in the child forked after a crash: pointer copies and digit arithmetic only.
namespace
{
// The pairs after the URLs that always have room: user agent, crash type, system id, env, uid.
constexpr int ENTRIES_AFTER_URLS = 10;

class ArgList
{
public:
  explicit ArgList(const char *(&argv)[CRASH_REPORTER_MAX_ARGS + 1]) : argv(argv) {}

  bool add(const char *arg)
  {
    if (count >= CRASH_REPORTER_MAX_ARGS)
      return false;
    argv[count++] = arg;
    return true;
  }
  // Adds the pair when it leaves `keep` entries free for what must follow.
  bool pair(const char *option, const char *value, int keep = 0)
  {
    // Both entries are checked at once, so an option never ends up without its value. With keep =
    // 10 the last accepted pair starts at count 243: 243 + 2 + 10 = 255.
    if (count + 2 + keep > CRASH_REPORTER_MAX_ARGS)
      return false;
    argv[count++] = option;
    argv[count++] = value;
    return true;
  }
  bool pairIfSet(const char *option, const char *value) { return !value[0] || pair(option, value); }
  int finish()
  {
    // The array has one slot more than the limit, so the null fits even at count 255.
    argv[count] = nullptr;
    return count;
  }

private:
  const char *(&argv)[CRASH_REPORTER_MAX_ARGS + 1];
  int count = 0;
};

void format_unsigned(uint64_t value, char (&out)[CRASH_REPORTER_UID_TEXT_SIZE])
{
  char digits[CRASH_REPORTER_UID_TEXT_SIZE];
  int n = 0;
  // A do-while, so that 0 still gives one digit. 120 is collected as "021" and reversed below; the
  // largest uint64_t has 20 digits, which fits the 32 bytes with its terminator.
  do
  {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value);
  for (int i = 0; i < n; i++)
    out[i] = digits[n - 1 - i];
  out[n] = '\0';
}
} // namespace

int build_crash_reporter_args(const CrashReportContext &context, const CrashReportInfo &info, const CrashReportState &state,
                              const char *dump_folder, const char *dump_id, char (&uid_text)[CRASH_REPORTER_UID_TEXT_SIZE],
                              const char *(&argv)[CRASH_REPORTER_MAX_ARGS + 1])
{
  ArgList args(argv);
  args.add(context.reporterPath.c_str());
  args.pair("--Version", info.version.str());
  args.pair("--ProductName", state.productNameOverride ? state.productNameOverride : info.product.str());
  args.pair("--D3DDriver", context.graphicsDriver.c_str());
  args.pair("--GPUVendor", context.gpuVendor.c_str());
  args.pair("--BuildID", info.buildId.str());
  args.pair("--StartupTime", info.startTime.str());
  args.pair("--ReleaseChannel", info.releaseChannel.str());
  args.pairIfSet("--Comments", info.comments.str());
  args.pair("--Hang", state.hang == 1 ? "1" : "0");
  args.pair("--lang", context.lang.c_str());
  args.pair("--log", context.logFile.c_str());
  args.pair("--silent", context.silent ? "1" : "0");
  // A null entry would end argv early for whoever reads it, so a missing text becomes "".
  args.pair("--dump_id", dump_id ? dump_id : "");
  args.pair("--dump_dir", dump_folder ? dump_folder : "");
  for (const std::string &url : context.urls)
    if (!args.pair("--url", url.c_str(), ENTRIES_AFTER_URLS))
      break;
  args.pair("--useragent", context.userAgent.c_str());
  args.pair("--crashtype", state.crashTypeOverride ? state.crashTypeOverride : context.crashType.c_str());
  args.pairIfSet("--systemid", context.systemId.c_str());
  args.pairIfSet("--env", context.env.c_str());
  format_unsigned(context.uid, uid_text);
  args.pair("--uid", uid_text);
  for (const std::string &file : context.files)
    if (!args.pair("--file", file.c_str()))
      break;
  // "--" only with at least one word after it.
  if (info.wordCount() > 0 && args.pair("--", info.word(0)))
    for (uint32_t i = 1; i < info.wordCount(); i++)
      if (!args.add(info.word(i)))
        break;
  return args.finish();
}
