/*
 * Checks log naming, old-file removal and the CA map against real files, Python's strftime and a
 * local nginx. Files cannot be given an old ctime, so the tests read the real one and move env.now
 * forward instead. The code under test keeps its log paths in statics and the HTTP manager is a
 * singleton, so state carries over between tests in one process; the CA tests put the saved map
 * back at the end.
 */
#include "launcher/content/logFolder.h"

#include "testing/serverProcess.h"
#include "testing/testUtil.h"
#include "updater/core/keLogCapture.h"
#include "updater/core/kePath.h"
#include "updater/core/net/keHttp.h"
#include "updater/session/keSessionSettings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
// ctime is set by the system and not by utime-style calls, which is why callers take it as the
// base for their clock.
int64_t ctimeOf(const std::string &path)
{
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return int64_t(st.st_ctime);
}
bool exists(const std::string &path)
{
  return access(path.c_str(), F_OK) == 0;
}

// Builds a repeatable environment: the local time comes from the same now, the pid is fixed, and
// startLog is off so that the test process's engine log is not redirected into a temporary folder.
LogFolderEnv envAt(const std::string &home, int64_t now, std::vector<std::string> args = {})
{
  LogFolderEnv env;
  env.home = home;
  env.now = now;
  env.args = std::move(args);
  time_t t = time_t(now);
  localtime_r(&t, &env.local);
  env.pid = 4242;
  env.startLog = false;
  return env;
}
} // namespace

TEST(LogFileName, MatchesStrftimeAndPid)
{
  int64_t moments[] = {0, 1769850307, 1700000000, 951782400 /* 29 Feb 2000 */, 2000000000};
  for (int64_t m : moments)
  {
    time_t t = time_t(m);
    struct tm local = {};
    localtime_r(&t, &local);
    // Python formats the same seconds as local time, so the expected text does not depend on the
    // snprintf code being tested.
    std::string py =
        testutil::run_python("import time,sys; t=int(sys.argv[1]); "
                             "print(time.strftime('%Y_%m_%d_%H_%M_%S', time.localtime(t)) + '_' + sys.argv[2] + '.txt', end='')",
                             {std::to_string(m), std::to_string(getpid())})
            .out;
    EXPECT_EQ(makeLogFileNameAt("txt", "", local, int(getpid())), py);
    // The first 19 characters are the date and time (4 for the year, then five groups of an
    // underscore and two digits); the rest is replaced by another pid and extension.
    EXPECT_EQ(makeLogFileNameAt("log", "browser_", local, 7), "browser_" + py.substr(0, 19) + "_7.log");
  }
  struct tm example = {};
  // Every field after the year has one digit or is zero-based, except the day, so this shows the
  // zero padding and the month offset: 0 becomes 01 and 9 becomes 09.
  example.tm_year = 126;
  example.tm_mon = 0;
  example.tm_mday = 31;
  example.tm_hour = 9;
  example.tm_min = 5;
  example.tm_sec = 7;
  EXPECT_EQ(makeLogFileNameAt("txt", "", example, 4242), "2026_01_31_09_05_07_4242.txt");
  std::string now;
  makeLogFileName(now, "txt", "");
  EXPECT_TRUE(isLauncherLogName(now)) << now;
  // The refused names include near misses: one has text after the extension and one has a letter
  // before the year. They pass only if the whole name is matched, not a part of it.
  struct Case
  {
    const char *name;
    bool ours;
  } names[] = {{"2026_01_31_09_05_07_4242.txt", true},       {"browser_2026_01_31_09_05_07_1.log", true}, {"notes.txt", false},
               {"2026_01_31_09_05_07_4242.txt.bak~", false}, {"x2026_01_31_09_05_07_4242.txt", false},    {".bashrc", false}};
  for (auto &c : names)
  {
    EXPECT_EQ(isLauncherLogName(c.name), c.ours) << c.name;
  }
}

TEST(CleanLogFolder, ThirtyDayEdgeInItsOwnFolder)
{
  testutil::TempDir home;
  std::string folder = home.file("SkyrendLauncherLogs");
  testutil::run_process({"mkdir", "-p", folder + "/sub"});
  testutil::write_file(folder + "/old.txt", "x");
  testutil::write_file(folder + "/sub/deep.txt", "x");
  int64_t c = ctimeOf(folder + "/old.txt");
  KeLogCapture log;
  // now minus ctime is exactly 2592000 here, the largest age that is still kept.
  const char *path = clean_log_folder_with("SkyrendLauncherLogs", "txt", envAt(home.path(), c + LOG_RETENTION_SECONDS));
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(KePath(path).parent(), KePath(folder));
  EXPECT_TRUE(isLauncherLogName(KePath(path).fileName().str()));
  EXPECT_TRUE(exists(folder + "/old.txt")); // exactly 30 days: stays
  EXPECT_TRUE(log.contains("Log path " + std::string(path)));

  clean_log_folder_with("SkyrendLauncherLogs", "txt", envAt(home.path(), c + LOG_RETENTION_SECONDS + 1));
  EXPECT_FALSE(exists(folder + "/old.txt")); // a second older: removed, whatever its name
  EXPECT_TRUE(log.contains("File " + folder + "/old.txt is older than 30 days and has been removed"));
  // deep.txt was written right after old.txt but survives, because the cleanup does not search
  // sub-folders.
  EXPECT_TRUE(exists(folder + "/sub/deep.txt"));
}

TEST(CleanLogFolder, GivenLogDirKeepsOtherFiles)
{
  testutil::TempDir home, given;
  const char *keep[] = {".bashrc", "notes.txt", "2026_01_31_09_05_07_4242.txt.bak"};
  const char *drop[] = {"2020_01_31_09_05_07_4242.txt", "browser_2020_01_31_09_05_07_1.log"};
  for (const char *n : keep)
    testutil::write_file(given.file(n), "keep");
  for (const char *n : drop)
    testutil::write_file(given.file(n), "drop");
  int64_t c = ctimeOf(given.file("notes.txt"));
  // 40 days is 3456000 seconds, well over the limit of 2592000, so age spares none of these files
  // and the name alone decides. The option and its value are passed as two separate arguments.
  const char *path =
      clean_log_folder_with("SkyrendLauncherLogs", "txt", envAt(home.path(), c + 40 * 86400, {"-log_dir", given.path()}));
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(KePath(path).parent(), KePath(given.path())); // directly in it, no sub-folder
  // With log_dir given, the default folder under home must not even be created.
  EXPECT_FALSE(exists(home.file("SkyrendLauncherLogs")));
  for (const char *n : keep)
  {
    EXPECT_TRUE(exists(given.file(n))) << n;
  }
  for (const char *n : drop)
  {
    EXPECT_FALSE(exists(given.file(n))) << n;
  }
  // The browser path is fixed by the first call in the process, so this holds only if nothing has
  // asked for it earlier, while the log path pointed at another folder.
  std::string browser = getBrowserLogPath("log");
  EXPECT_EQ(KePath(browser).parent(), KePath(given.path()));
  EXPECT_EQ(KePath(browser).fileName().str().rfind("browser_", 0), 0u);
  EXPECT_EQ(getBrowserLogPath("other"), browser); // named once
}

TEST(CleanLogFolder, FolderThatCannotBeMade)
{
  testutil::TempDir home;
  testutil::write_file(home.file("file"), "x");
  KeLogCapture log;
  // The home given here is a regular file, so no folder can be created beneath it. The clock value
  // 0 plays no part, since the call returns before the scan.
  EXPECT_EQ(clean_log_folder_with("logs", "txt", envAt(home.file("file"), 0)), nullptr);
  EXPECT_TRUE(log.contains("Couldn't create folder " + home.file("file") + "/logs"));
}

TEST(CaBundle, HostsAndMissingFile)
{
  testutil::TempDir dir;
  std::string ca = dir.file("ca-bundle.crt");
  testutil::write_file(ca, "-----BEGIN CERTIFICATE-----\n");
  // A reference to the live map, so the checks below see what setCaBundlePath writes; saved is a
  // copy for restoring it.
  auto &map = KeHttpManager::instance().caFiles;
  auto saved = map;
  map.clear();
  const char *hosts[] = {"a.example", "b.example"};
  EXPECT_FALSE(setCaBundlePath(hosts, 2, dir.file("missing.crt").c_str()));
  EXPECT_TRUE(map.empty());
  // An empty host list is still a success when the file exists; it just adds nothing.
  EXPECT_TRUE(setCaBundlePath(hosts, 0, ca.c_str()));
  EXPECT_TRUE(map.empty());
  // An entry already present for a host is replaced, not kept.
  map["a.example"] = KePath("/old.crt");
  EXPECT_TRUE(setCaBundlePath(hosts, 2, ca.c_str()));
  EXPECT_EQ(map["a.example"], KePath(ca));
  EXPECT_EQ(map["b.example"], KePath(ca));
  map.clear();
  // The 0 is ignored because hosts is null. Four entries afterwards also show that the built-in
  // host names differ from one another.
  EXPECT_TRUE(setCaBundlePath(nullptr, 0, ca.c_str()));
  int count = 0;
  const char *const *builtin = getDefaultCaHosts(count);
  ASSERT_EQ(count, 4);
  EXPECT_EQ(map.size(), 4u);
  for (int i = 0; i < 4; i++)
  {
    EXPECT_EQ(map[builtin[i]], KePath(ca)) << builtin[i];
  }
  EXPECT_STREQ(builtin[0], ke_session_settings().caHosts[0].c_str());
  map = saved;
}

// A host given the bundle's CA file reaches a TLS server whose certificate that CA
// signed; without it the same request fails the certificate check.
TEST(CaBundle, RegisteredHostReachesTlsServer)
{
  testutil::TempDir dir;
  std::string certs = dir.file("certs"), www = dir.file("www");
  testutil::run_process({"mkdir", "-p", certs, www, dir.file("nginx")});
  ASSERT_EQ(testutil::run_process({testutil::source_dir() + "/testdata/net/make-certs.sh", certs}).exitCode, 0);
  testutil::write_file(www + "/hello.txt", "hello\n");
  int port = testutil::free_tcp_port();
  testutil::NginxServer nginx;
  ASSERT_TRUE(nginx.start(dir.file("nginx"),
                          "server { listen 127.0.0.1:" + std::to_string(port) + " ssl; ssl_certificate " + certs +
                              "/server.pem; ssl_certificate_key " + certs + "/server.key; root " + www + "; }\n",
                          port));
  KeHttpManager &m = KeHttpManager::instance();
  auto saved = m.caFiles;
  // Cleared so that the first request finds no CA entry for localhost and has to fail.
  m.caFiles.clear();
  std::string url = "https://localhost:" + std::to_string(port) + "/hello.txt";
  std::vector<uint8_t> out;
  uint32_t code = 0;
  EXPECT_FALSE(m.getSync(url, out, code));
  // The key is the bare host name; the port in the URL is not part of it.
  const char *hosts[] = {"localhost"};
  ASSERT_TRUE(setCaBundlePath(hosts, 1, (certs + "/ca.pem").c_str()));
  EXPECT_TRUE(m.getSync(url, out, code)) << code;
  EXPECT_EQ(std::string(out.begin(), out.end()), "hello\n");
  m.caFiles = saved;
  nginx.stop();
}
