/*
 * Checks the product record, the reporter's argument list and the way from a dump to the reporter
 * and the callbacks. Tests that crash or need their own command line run in a forked child through
 * in_child; the child leaves lines in files under marks_folder, and the parent reads them once the
 * child has ended. That folder must be set before the fork, as the child works on a copy of the
 * parent's memory. Where a reporter really runs, it is a shell script that stores its arguments in
 * a file, and reporter_runs waits for those files because the script can outlive the child.
 */
#include "prog/engine/report/crash/crashReport.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/crashDump/crashDumpTestReader.h"
#include "prog/engine/log/fatal.h"
#include "prog/engine/report/crash/crashReporterArgs.h"
#include "prog/engine/startup/argStore.h"
#include "testing/testUtil.h"

namespace
{
using Args = std::vector<std::string>;
// Differs from 0, a child's normal end, and from the 128 + signal values of in_child, so it can
// come from previous_handler alone.
constexpr int CHAINED_EXIT_CODE = 42;
// Lies in the lowest page, which is normally unmapped, so a write there raises SIGSEGV.
constexpr uintptr_t BAD_ADDRESS = 0x10;

// Records its argument vector (the kernel passes the script's path, which is the reporter
// path the binder gave, in place of the program name) NUL-separated in "args.<pid>".
constexpr const char *FAKE_REPORTER = "#!/bin/sh\n"
                                      "out=\"$(dirname \"$0\")/args.$$\"\n"
                                      "printf '%s\\0' \"$0\" \"$@\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";

// Where the child's callbacks leave their marks (set before forking).
std::string marks_folder;

void mark(const char *name, const std::string &text)
{
  // O_APPEND below keeps the lines of earlier calls, so two dumps in one process leave two lines
  // in the order in which their callbacks ran.
  std::string path = marks_folder + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0)
    return;
  std::string line = text + "\n";
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

void after_report(CrashReportState *s)
{
  // No reporter forked means no child at all; WNOWAIT leaves a finished one to the test.
  siginfo_t child{};
  // A reporter that is still running makes waitid return 0, as WNOHANG doesn't block; the ECHILD
  // error appears when the process has no child to wait for.
  bool noChild = waitid(P_ALL, 0, &child, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
  // A null description is spelled out, since a std::string can't be built from a null pointer.
  mark("after", std::string(s->description ? s->description : "(null)") + " hang=" + std::to_string(s->hang) +
                    " requested=" + std::to_string(s->writtenOnRequest) + " ok=" + std::to_string(s->succeeded) +
                    " fatal=" + std::to_string(fatal_in_progress.load()) + " nochild=" + std::to_string(noChild));
}
void not_silent(CrashReportState *)
{
  mark("notsilent", "1");
}
// Plays the SIGSEGV handler that was there before crash_report_init. Its exit code shows that the
// crash was passed on to it once the report was done.
void previous_handler(int)
{
  _exit(CHAINED_EXIT_CODE);
}

std::string lines_of(const std::string &path)
{
  return testutil::read_file(path);
}

// Each text must end in a NUL, as the fake reporter writes it. An empty argument stays an entry:
// "a", NUL, NUL, "b", NUL gives "a", "" and "b".
Args split_nul(const std::string &data)
{
  Args out;
  for (size_t at = 0; at < data.size();)
  {
    size_t end = data.find('\0', at);
    out.push_back(data.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The argument files the fake reporter wrote, waiting up to 10 s for `count` of them.
std::vector<Args> reporter_runs(const std::string &folder, size_t count)
{
  std::vector<Args> runs;
  for (int tries = 0; tries < 1000; tries++)
  {
    // Each pass reads the whole folder again, so without this a file would be counted once per
    // pass.
    runs.clear();
    if (DIR *d = opendir(folder.c_str()))
    {
      while (dirent *e = readdir(d))
      {
        std::string name = e->d_name;
        // A ".tmp" file may still be half written; the script renames it when it is complete, so a
        // file under the final name can be read at once.
        if (name.rfind("args.", 0) == 0 && name.find(".tmp") == std::string::npos)
          runs.push_back(split_nul(testutil::read_file(folder + "/" + name)));
      }
      closedir(d);
    }
    if (runs.size() >= count)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After the time limit this may hold fewer runs than asked for, so callers check the size. The
  // order is that of readdir, not that of the dumps.
  return runs;
}

std::string install_fake_reporter(const testutil::TempDir &dir)
{
  std::string path = dir.file("crashpost");
  testutil::write_file(path, FAKE_REPORTER);
  // The reporter is started as a program, so the script needs the execute permission.
  chmod(path.c_str(), 0700);
  return path;
}

// Runs body in a forked child with the given command line stored; answers its exit code.
template <typename F> int in_child(std::vector<std::string> argv, F body)
{
  // The arguments are stored in the child's memory, so those of the test program stay as they are,
  // and a crash in body ends the child alone.
  pid_t pid = fork();
  if (pid == 0)
  {
    std::vector<char *> raw;
    for (std::string &a : argv)
      raw.push_back(a.data());
    // Closes the vector with a null pointer as in main; the count passed below leaves it out.
    raw.push_back(nullptr);
    ovs_init_argv(int(argv.size()), raw.data());
    body();
    // Leaves without returning into the test framework, which would otherwise run the remaining
    // tests twice, and without flushing output buffers copied from the parent.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal answers as in a shell: SIGSEGV, 11 on Linux, gives 139.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string value_after(const Args &args, const std::string &option)
{
  // Comparing i + 1 keeps args[i + 1] in range and copes with an empty list, where size() - 1
  // would wrap around.
  for (size_t i = 0; i + 1 < args.size(); i++)
    if (args[i] == option)
      return args[i + 1];
  // Tells an absent option from one that is present with an empty value.
  return "(missing)";
}

// The words come from the arguments stored in the calling process, so a body run by in_child calls
// this itself to get the child's command line.
CrashReportInfo product_record()
{
  CrashReportInfo info(true);
  info.version.assign("1.2.3.4");
  info.product.assign("QVLauncher");
  return info;
}
} // namespace

TEST(CrashReportInfo, BuildIdRunsDateAndTimeTogether)
{
  struct Case
  {
    const char *date, *time, *expected;
  };
  // "Jan  3 2024" has the 11 characters that are required, with the day padded by a space, while
  // "Jan 3 2024" has 10 and fails on length. The last two have the right length and fail on a
  // separator and on the day's digits.
  const Case cases[] = {
      {"Dec 23 2025", "12:14:26", "2025Dec23121426"},
      {"Jan  3 2024", "01:02:03", "2024Jan03010203"},
      {"Jan 3 2024", "01:02:03", ""},
      {"Dec 23 2025", "12-14-26", ""},
      {"Dec xx 2025", "12:14:26", ""},
  };
  for (const Case &c : cases)
  {
    DynString out;
    crash_report_format_build_id(c.date, c.time, out);
    EXPECT_STREQ(out.str(), c.expected) << c.date << " " << c.time;
  }
}

TEST(CrashReportInfo, FilledRecordQuotesWordsWithSpacesAndMovesOut)
{
  std::string failures;
  testutil::TempDir dir;
  marks_folder = dir.path();
  int code = in_child({"/opt/my prog", "-x", "two words", "plain"},
                      []
                      {
                        // The first word has a space too but must come out bare, being the program
                        // path; of the others, just "two words" gets the quotes.
                        CrashReportInfo info(true);
                        std::string words;
                        for (uint32_t i = 0; i < info.wordCount(); i++)
                          words += std::string(info.word(i)) + "|";
                        // The build moment changes with each build, so its length is checked: 4 +
                        // 3 + 2 + 2 + 2 + 2 = 15.
                        mark("info", std::string(info.version.str()) + " " + info.product.str() + " " +
                                         info.releaseChannel.str() + " " + std::to_string(info.buildId.length()) + " " + words);
                        CrashReportInfo moved(std::move(info));
                        // Reading info after the move is intended: it must show 0 words and an
                        // empty version, while moved holds all 4 words.
                        mark("info", std::to_string(info.wordCount()) + " " + std::to_string(moved.wordCount()) + " [" +
                                         info.version.str() + "]");
                      });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lines_of(dir.file("info")), "0.0.0.0 Unknown rel 15 /opt/my prog|-x|\\\"two words\\\"|plain|\n"
                                        "0 4 []\n");
}

TEST(CrashReportInfo, StartTimeIsNowAndEmptyRecordStaysEmpty)
{
  CrashReportInfo empty;
  EXPECT_TRUE(empty.version.empty());
  EXPECT_TRUE(empty.buildId.empty());
  EXPECT_EQ(empty.wordCount(), 0u);
  // Bracketed by readings on both sides, so no stall of the test thread can put it out.
  long long before = (long long)time(nullptr);
  CrashReportInfo filled(true);
  long long after = (long long)time(nullptr);
  // Both bounds are inclusive, because the clock is read in whole seconds and the three readings
  // can be equal.
  EXPECT_GE(std::stoll(filled.startTime.str()), before);
  EXPECT_LE(std::stoll(filled.startTime.str()), after);
}

TEST(CrashReportInfo, WordListDoublesThenGrowsByHalf)
{
  CrashReportInfo info;
  std::vector<std::pair<uint32_t, uint32_t>> seen; // (words, capacity)
  // 576 is the last capacity expected below, so the final word fills the list to its end without
  // one more growth.
  for (int i = 0; i < 576; i++)
  {
    uint32_t before = info.wordCapacity();
    info.addWord("w");
    // The count is taken after the word went in, so a list that was full at 128 shows its growth
    // as 129 words.
    if (info.wordCapacity() != before)
      seen.push_back({info.wordCount(), info.wordCapacity()});
  }
  // 128 is below the limit of 170 and doubles to 256; from there half is added, 256 + 128 = 384
  // and 384 + 192 = 576.
  std::vector<std::pair<uint32_t, uint32_t>> expected = {{1, 1},   {2, 2},    {3, 4},     {5, 8},     {9, 16},   {17, 32},
                                                         {33, 64}, {65, 128}, {129, 256}, {257, 384}, {385, 576}};
  EXPECT_EQ(seen, expected);
  EXPECT_STREQ(info.word(575), "w");
}

TEST(CrashReporterArgs, FullListInTheReporterOrder)
{
  CrashReportContext context;
  context.reporterPath = "/opt/game/crashpost";
  context.silent = true;
  context.urls = {"https://a.example/submit", "https://b.example/submit"};
  context.userAgent = "QV";
  context.logFile = "/logs/game.txt";
  context.files = {"/tmp/one.txt", "/tmp/two words.txt"};
  context.systemId = "MACHINE";
  // The largest 64-bit value, 20 digits long, shows that the text buffer is big enough and that
  // the number is printed as unsigned.
  context.uid = 18446744073709551615ull;
  context.env = "production";
  context.graphicsDriver = "drv";
  context.gpuVendor = "vendor";
  // Must be missing from the expected list, as the context keeps this text to itself.
  context.extraText = "not passed";
  CrashReportInfo info;
  info.version.assign("1.2.3.4");
  info.product.assign("QVLauncher");
  info.buildId.assign("2025Dec23121426");
  info.startTime.assign("1766492066");
  info.releaseChannel.assign("rel");
  info.comments.assign("a comment");
  info.addWord("/opt/game/launcher");
  info.addWord("\\\"two words\\\"");
  CrashReportState state;
  state.hang = 1;
  // Takes the place of info.product, so "Other" and not "QVLauncher" has to follow
  // "--ProductName".
  state.productNameOverride = "Other";

  char uid[CRASH_REPORTER_UID_TEXT_SIZE];
  // One place more than the limit, for the null pointer that ends the vector; the returned count
  // doesn't include it.
  const char *argv[CRASH_REPORTER_MAX_ARGS + 1];
  int n = build_crash_reporter_args(context, info, state, "/dumps/", "ID", uid, argv);
  Args got(argv, argv + n);
  EXPECT_EQ(argv[n], nullptr);
  // The comparison covers order as well as content. Words follow a bare "--", so the launcher's
  // own options can't be taken for the reporter's.
  Args expected = {"/opt/game/crashpost",
                   "--Version",
                   "1.2.3.4",
                   "--ProductName",
                   "Other",
                   "--D3DDriver",
                   "drv",
                   "--GPUVendor",
                   "vendor",
                   "--BuildID",
                   "2025Dec23121426",
                   "--StartupTime",
                   "1766492066",
                   "--ReleaseChannel",
                   "rel",
                   "--Comments",
                   "a comment",
                   "--Hang",
                   "1",
                   "--lang",
                   "en-US",
                   "--log",
                   "/logs/game.txt",
                   "--silent",
                   "1",
                   "--dump_id",
                   "ID",
                   "--dump_dir",
                   "/dumps/",
                   "--url",
                   "https://a.example/submit",
                   "--url",
                   "https://b.example/submit",
                   "--useragent",
                   "QV",
                   "--crashtype",
                   "Exception",
                   "--systemid",
                   "MACHINE",
                   "--env",
                   "production",
                   "--uid",
                   "18446744073709551615",
                   "--file",
                   "/tmp/one.txt",
                   "--file",
                   "/tmp/two words.txt",
                   "--",
                   "/opt/game/launcher",
                   "\\\"two words\\\""};
  EXPECT_EQ(got, expected);
}

TEST(CrashReporterArgs, OptionalPairsLeftOutWhenEmpty)
{
  CrashReportContext context;
  context.reporterPath = "/r";
  CrashReportInfo info;
  CrashReportState state;
  // Wins over the context's default type, so "--crashtype" gives "Hang" and not "Exception".
  state.crashTypeOverride = "Hang";
  char uid[CRASH_REPORTER_UID_TEXT_SIZE];
  const char *argv[CRASH_REPORTER_MAX_ARGS + 1];
  int n = build_crash_reporter_args(context, info, state, "/d", "ID", uid, argv);
  Args got(argv, argv + n);
  // Whole arguments are compared, so looking for "--" doesn't match the longer options; it is
  // absent because the record has no words.
  for (const char *absent : {"--Comments", "--systemid", "--env", "--url", "--file", "--"})
    EXPECT_EQ(std::find(got.begin(), got.end(), absent), got.end()) << absent;
  // The version pair is passed even when its text is empty, unlike the optional pairs above.
  EXPECT_EQ(value_after(got, "--Version"), "");
  EXPECT_EQ(value_after(got, "--Hang"), "0");
  EXPECT_EQ(value_after(got, "--silent"), "0");
  EXPECT_EQ(value_after(got, "--crashtype"), "Hang");
  EXPECT_EQ(value_after(got, "--uid"), "0");
  EXPECT_EQ(value_after(got, "--useragent"), "Breakpad/1.1");
  EXPECT_EQ(value_after(got, "--D3DDriver"), "<Unknown>");
}

TEST(CrashReporterArgs, LongListsStopAt255EntriesWithFixedPairsKept)
{
  CrashReportContext context;
  context.reporterPath = "/r";
  // 200 urls and 200 files at two entries each make 800, so either list alone goes past the limit.
  context.urls.assign(200, "u");
  context.files.assign(200, "f");
  CrashReportInfo info;
  for (int i = 0; i < 300; i++)
    info.addWord("w");
  CrashReportState state;
  char uid[CRASH_REPORTER_UID_TEXT_SIZE];
  const char *argv[CRASH_REPORTER_MAX_ARGS + 1];
  int n = build_crash_reporter_args(context, info, state, "/d", "ID", uid, argv);
  EXPECT_LE(n, CRASH_REPORTER_MAX_ARGS);
  // A pair needs two places, so one place may stay free at the end when a single one is left.
  EXPECT_GE(n, CRASH_REPORTER_MAX_ARGS - 1);
  EXPECT_EQ(argv[n], nullptr);
  Args got(argv, argv + n);
  // These two pairs come after the urls in the vector, so the urls must stop early enough to leave
  // room for them.
  EXPECT_EQ(value_after(got, "--useragent"), "Breakpad/1.1");
  EXPECT_EQ(value_after(got, "--uid"), "0");
  // The program is entry 0, which puts options at 1, 3, 5 and so on. Half a pair before the end
  // would shift a value to an odd index.
  for (size_t i = 1; i < got.size(); i += 2)
    EXPECT_EQ(got[i].rfind("--", 0), 0u) << "pair split at " << i;
}

TEST(CrashReport, ReporterPathIsBesideTheExecutableUnlessDisabled)
{
  char exe[1024];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(len, 0);
  // readlink adds no terminating NUL, so the string is built from the returned length.
  std::string folder(exe, size_t(len));
  // Keeps the slash, since the reporter's name is appended directly to the folder.
  folder.resize(folder.rfind('/') + 1);
  EXPECT_EQ(get_crash_reporter_path(), folder + "crashpost");

  testutil::TempDir dir;
  marks_folder = dir.path();
  // The brackets make an empty path visible as "[]". A child is used because the option has to be
  // in the stored arguments.
  EXPECT_EQ(in_child({"prog", "-disable_breakpad"}, [] { mark("path", "[" + get_crash_reporter_path() + "]"); }), 0);
  EXPECT_EQ(lines_of(dir.file("path")), "[]\n");
}

TEST(CrashReport, SettersAndQueriesWithoutContextDoNothing)
{
  // Drops a context an earlier test may have left, so that the calls below really run without one.
  crash_report_shutdown();
  crash_report_add_file("/x");
  crash_report_remove_file("/x");
  crash_report_set_env("e");
  crash_report_set_uid(1);
  crash_report_set_lang("l");
  crash_report_set_extra_text("t");
  crash_report_set_gpu_info("d", "v");
  crash_report_set_info(CrashReportInfo(true));
  crash_report_write_dump(CrashReportState());
  EXPECT_EQ(crash_report_get_context(), nullptr);
  EXPECT_FALSE(crash_report_enabled());
}

TEST(CrashReport, SettersChangeTheActiveContext)
{
  testutil::TempDir dir;
  CrashReportContext context;
  context.dumpFolder = dir.path();
  // With an empty path no reporter can be started by this test.
  context.reporterPath.clear();
  crash_report_init(product_record(), std::move(context));
  ASSERT_TRUE(crash_report_enabled());
  // "/a" goes in on both sides of "/b", so a removal that stopped at the first match would leave
  // one behind. Null and empty add nothing, and "/b" alone remains.
  crash_report_add_file("/a");
  crash_report_add_file("");
  crash_report_add_file(nullptr);
  crash_report_add_file("/b");
  crash_report_add_file("/a");
  crash_report_remove_file("/a");
  crash_report_set_gpu_info("drv", "vendor");
  crash_report_set_uid(7);
  // Its other texts are empty and so leave the active version and product unchanged.
  CrashReportInfo update;
  update.comments.assign("new comment");
  crash_report_set_info(update);
  CrashReportContext *c = crash_report_get_context();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->files, std::vector<std::string>{"/b"});
  EXPECT_EQ(c->graphicsDriver, "drv");
  EXPECT_EQ(c->uid, 7u);
  // The handler and context belong to the whole process, so they are taken down before the next
  // test and before the dump folder's object goes away.
  crash_report_shutdown();
  EXPECT_FALSE(crash_report_enabled());
}

TEST(CrashReport, RelativeReporterPathIsNeverStarted)
{
  testutil::TempDir dir;
  CrashReportContext context;
  context.dumpFolder = dir.path();
  context.reporterPath = "crashpost";
  crash_report_init(CrashReportInfo(), std::move(context));
  // A bare name would depend on the working folder at the time of the crash, so crash_report_init
  // empties it, which means no reporter.
  EXPECT_EQ(crash_report_get_context()->reporterPath, "");
  crash_report_shutdown();
}

// A requested dump and then a real crash in one process: both start the reporter with the
// full argument vector; the hang of the request does not carry over to the crash.
TEST(CrashReport, DumpsStartTheReporterWithTheirArgumentVector)
{
  testutil::TempDir dir;
  marks_folder = dir.path();
  std::string reporter = install_fake_reporter(dir);
  std::string dumps = dir.file("dumps");
  // Dumps get a folder of their own, apart from the marks and the argument files, so that
  // read_dumps finds nothing else there.
  mkdir(dumps.c_str(), 0700);
  // The option appears in three spellings: value in the next word, after "=" and after ":". The
  // "=" one is empty and must attach no file.
  std::vector<std::string> cmd = {"/opt/game/launcher",
                                  "-add_file_to_report",
                                  "/tmp/first.txt",
                                  "--add_file_to_report=",
                                  "-add_file_to_report:/tmp/second.txt",
                                  "with space"};
  int code = in_child(cmd,
                      [&]
                      {
                        struct sigaction sa
                        {
                        };
                        sa.sa_handler = previous_handler;
                        // Installed before crash_report_init, so that the crash handler finds it
                        // as the previous one and can pass the signal on to it.
                        sigaction(SIGSEGV, &sa, nullptr);
                        CrashReportContext context;
                        context.reporterPath = reporter;
                        context.dumpFolder = dumps + "/";
                        context.logFile = "/logs/launcher.txt";
                        context.systemId = "SYS";
                        context.uid = 12345;
                        context.userAgent = "QV";
                        context.afterReportCallback = after_report;
                        context.notSilentCallback = not_silent;
                        crash_report_init(product_record(), std::move(context));
                        CrashReportState hang;
                        hang.hang = 1;
                        hang.description = "watchdog";
                        // Returns to the caller, unlike the crash that follows. The state is
                        // zeroed after this dump, so the crash reports hang=0 and "Exception" and
                        // not "watchdog".
                        crash_report_write_dump(hang);
                        *reinterpret_cast<volatile int *>(BAD_ADDRESS) = 1;
                      });
  EXPECT_EQ(code, CHAINED_EXIT_CODE);
  // The first line comes from the request and the second from the crash; fatal=1 appears in the
  // second alone, as the filter marks the fatal path there.
  EXPECT_EQ(lines_of(dir.file("after")), "watchdog hang=1 requested=1 ok=1 fatal=0 nochild=0\n"
                                         "Exception hang=0 requested=0 ok=1 fatal=1 nochild=0\n");
  // The context isn't silent, so this callback runs once for each of the two dumps.
  EXPECT_EQ(lines_of(dir.file("notsilent")), "1\n1\n");

  auto files = crash_dump_test::read_dumps(dumps);
  ASSERT_EQ(files.size(), 2u);
  auto runs = reporter_runs(dir.path(), 2);
  ASSERT_EQ(runs.size(), 2u);
  for (const Args &run : runs)
  {
    std::string id = value_after(run, "--dump_id");
    // Runs and dumps are read in no fixed order, so they are paired by the dump id.
    auto dump = std::find_if(files.begin(), files.end(), [&](auto &f) { return f["id"] == id; });
    ASSERT_NE(dump, files.end()) << id;
    // A requested dump has no signal and records 0, while the crash records SIGSEGV.
    bool requested = (*dump)["signal"] == "0";
    CrashReportInfo info(true); // this process's build id; the child is the same build
    // Comments, env and urls are empty here, so their pairs are left out. The start time is copied
    // from the run itself because the test can't know it, and the words repeat the child's whole
    // command line, including the options that added files.
    Args expected = {reporter,
                     "--Version",
                     "1.2.3.4",
                     "--ProductName",
                     "QVLauncher",
                     "--D3DDriver",
                     "<Unknown>",
                     "--GPUVendor",
                     "<Unknown>",
                     "--BuildID",
                     info.buildId.str(),
                     "--StartupTime",
                     value_after(run, "--StartupTime"),
                     "--ReleaseChannel",
                     "rel",
                     "--Hang",
                     requested ? "1" : "0",
                     "--lang",
                     "en-US",
                     "--log",
                     "/logs/launcher.txt",
                     "--silent",
                     "0",
                     "--dump_id",
                     id,
                     "--dump_dir",
                     dumps + "/",
                     "--useragent",
                     "QV",
                     "--crashtype",
                     "Exception",
                     "--systemid",
                     "SYS",
                     "--uid",
                     "12345",
                     "--file",
                     "/tmp/first.txt",
                     "--file",
                     "/tmp/second.txt",
                     "--",
                     "/opt/game/launcher",
                     "-add_file_to_report",
                     "/tmp/first.txt",
                     "--add_file_to_report=",
                     "-add_file_to_report:/tmp/second.txt",
                     "\\\"with space\\\""};
    EXPECT_EQ(run, expected);
    EXPECT_EQ((*dump)["signal"], requested ? "0" : std::to_string(SIGSEGV));
  }
}

TEST(CrashReport, DisabledReporterStillWritesDumpAndRunsCallbacksWithoutFork)
{
  testutil::TempDir dir;
  marks_folder = dir.path();
  // The option is stored before the body makes its context, so the constructor already finds it
  // and leaves the reporter path empty.
  int code = in_child({"/opt/game/launcher", "-disable_breakpad"},
                      [&]
                      {
                        struct sigaction sa
                        {
                        };
                        sa.sa_handler = previous_handler;
                        sigaction(SIGSEGV, &sa, nullptr);
                        CrashReportContext context;
                        context.dumpFolder = marks_folder;
                        context.afterReportCallback = after_report;
                        crash_report_init(CrashReportInfo(true), std::move(context));
                        *reinterpret_cast<volatile int *>(BAD_ADDRESS) = 1;
                      });
  EXPECT_EQ(code, CHAINED_EXIT_CODE);
  // nochild=1 shows that no process was forked for a reporter, while ok=1 shows that the dump was
  // still written.
  EXPECT_EQ(lines_of(dir.file("after")), "Exception hang=0 requested=0 ok=1 fatal=1 nochild=1\n");
  EXPECT_EQ(crash_dump_test::read_dumps(dir.path()).size(), 1u);
}

TEST(CrashReport, MissingReporterIsReportedByTheChildAndCallbacksStillRun)
{
  testutil::TempDir dir;
  marks_folder = dir.path();
  int code = in_child({"/opt/game/launcher"},
                      [&]
                      {
                        int err = open((marks_folder + "/stderr").c_str(), O_WRONLY | O_CREAT, 0600);
                        // The forked reporter process inherits this descriptor, so its error
                        // message ends up in the file.
                        dup2(err, STDERR_FILENO);
                        CrashReportContext context;
                        context.dumpFolder = marks_folder;
                        // An absolute path, so crash_report_init keeps it, but its folder doesn't
                        // exist and the start fails with error 2.
                        context.reporterPath = marks_folder + "/no/crashpost";
                        context.silent = true;
                        context.afterReportCallback = after_report;
                        context.notSilentCallback = not_silent;
                        crash_report_init(product_record(), std::move(context));
                        crash_report_write_dump(CrashReportState());
                        int status = 0;
                        // Collects the process forked for the reporter; after_report looked at it
                        // with WNOWAIT and so left its exit status to be read here.
                        wait(&status);
                        mark("reporter", std::to_string(WEXITSTATUS(status)));
                      });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lines_of(dir.file("stderr")),
            "QVLauncher: Could not execute " + dir.path() + "/no/crashpost: (2) No such file or directory\n");
  EXPECT_EQ(lines_of(dir.file("reporter")), "1\n");
  // The failure stays in the forked process, so the callback still runs with ok=1; the description
  // is null because the request gave none.
  EXPECT_EQ(lines_of(dir.file("after")), "(null) hang=0 requested=1 ok=1 fatal=0 nochild=0\n");
  // The context is silent, so not_silent never makes its file and the text read is empty.
  EXPECT_EQ(lines_of(dir.file("notsilent")), "");
}
