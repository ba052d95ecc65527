/*
 * Runs installUpdate on real zip archives in a temporary folder and feeds answers to the request
 * callbacks by hand, so no request is sent. Installer lets a test stop an unpack at a chosen file;
 * Recorder turns callbacks into strings in the order they come. The install tests build an archive
 * with Python, unpack it over a prepared folder, then read the files and the log back. The answer
 * tests rely on a new updater expecting a version answer, as versionRequestPending starts true.
 */
#include "launcher/content/appUpdater.h"

#include <gtest/gtest.h>

#include "prog/engine/log/logCapture.h"
#include "testing/testUtil.h"
#include "updater/core/keFiles.h"

using testutil::run_process;
using testutil::run_python;

namespace
{
// An updater that only installs; it stops when asked to accept the file named stopAt.
class Installer final : public AppUpdater
{
public:
  Installer() : AppUpdater("http://127.0.0.1", 3) {}
  std::string getAppId() override { return "component"; }
  std::string getLocalVersion() override { return ""; }
  bool isStopping() override { return stopping; }
  void onVersionChecked(bool) override {}
  void onVersionCheckFailed(int32_t) override {}
  void onUpdateReceived(const std::vector<uint8_t> &, const std::string &) override {}
  void onUpdateFailed(int32_t) override {}
  // Sets the stop but still accepts the file, so the abort comes from the isStopping call that
  // follows in unpackUpdate. With an empty stopAt the flag is never raised; once raised it stays
  // set.
  bool acceptUpdateFile(const KePath &target) override
  {
    if (!stopAt.empty() && target.fileName().str() == stopAt)
      stopping = true;
    return true;
  }

  std::string stopAt;
  bool stopping = false;
};

// Entries as name=text pairs, each dated 2001-02-03 04:05:06 plus its index in minutes.
std::vector<uint8_t> makeZip(const std::string &path, const std::vector<std::string> &entries)
{
  std::vector<std::string> args{path};
  args.insert(args.end(), entries.begin(), entries.end());
  // An explicit ZipInfo keeps names such as ../evil.txt as they are and fixes the entry time. The
  // split takes the first '=' only, so the text may hold more of them. The seconds are even
  // because zip times count in steps of two.
  EXPECT_EQ(run_python("import sys, zipfile\n"
                       "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                       "    for i, e in enumerate(sys.argv[2:]):\n"
                       "        name, text = e.split('=', 1)\n"
                       "        z.writestr(zipfile.ZipInfo(name, (2001, 2, 3, 4, 5 + i, 6)), text)\n",
                       args)
                .exitCode,
            0);
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(ke_read_file(KePath(path), bytes));
  return bytes;
}

// Lists each file as ./path=text on a line, such as ./a.txt=new a, sorted by bytes. The folder
// arrives as $0 and so needs no quoting inside the script; $(cat) drops line breaks at the end of
// a text.
std::string tree(const std::string &folder)
{
  return run_process({"sh", "-c",
                      "cd \"$0\" && find . -type f | LC_ALL=C sort | while read f; do echo \"$f=$(cat \"$f\")\"; done", folder})
      .out;
}

class AppUpdaterInstall : public testing::Test
{
protected:
  void SetUp() override
  {
    run_process({"mkdir", "-p", install, download});
    testutil::write_file(install + "/a.txt", "old a");
    testutil::write_file(install + "/keep.txt", "kept");
  }
  testutil::TempDir dir;
  // Initialised after dir, which must stay declared first because both paths come from it.
  const std::string install = dir.file("install"), download = dir.file("download");
};

TEST_F(AppUpdaterInstall, ReplacesFilesKeepsTheOldInObsoleteAndTakesEntryTimes)
{
  Installer updater;
  auto zip = makeZip(dir.file("u.zip"), {"a.txt=new a", "sub/b.txt=new b"});
  ASSERT_TRUE(updater.installUpdate(zip, "application/zip", KePath(install), KePath(download)));
  const std::string files = tree(install);
  EXPECT_NE(files.find("./a.txt=new a\n"), std::string::npos) << files;
  EXPECT_NE(files.find("./sub/b.txt=new b\n"), std::string::npos) << files;
  EXPECT_NE(files.find("./keep.txt=kept\n"), std::string::npos) << files;
  // The moved file's name is not assumed: the folder and the old text are looked for separately.
  EXPECT_NE(files.find("./.obsolete/"), std::string::npos) << files;
  EXPECT_NE(files.find("=old a\n"), std::string::npos) << files;
  // The entry times as Python's zipfile reads them, in local time as zip stores them.
  EXPECT_EQ(run_python("import sys, os, time, zipfile\n"
                       "z = zipfile.ZipFile(sys.argv[1])\n"
                       "for i in z.infolist():\n"
                       "    t = time.mktime(i.date_time + (0, 0, -1))\n"
                       "    print(i.filename, int(os.stat(os.path.join(sys.argv[2], i.filename)).st_mtime - t))\n",
                       {dir.file("u.zip"), install})
                .out,
            "a.txt 0\nsub/b.txt 0\n");
  // The received archive stays in the download folder.
  EXPECT_NE(tree(download).find("./component.zip."), std::string::npos);
}

// a.txt is replaced first. Accepting b.txt then raises the stop, so unpackUpdate aborts and
// restoreBackup renames the old a.txt back.
TEST_F(AppUpdaterInstall, AStopPutsTheReplacedFilesBack)
{
  Installer updater;
  updater.stopAt = "b.txt";
  auto zip = makeZip(dir.file("u.zip"), {"a.txt=new a", "b.txt=new b"});
  LogCapture log;
  EXPECT_FALSE(updater.installUpdate(zip, "application/zip", KePath(install), KePath(download)));
  EXPECT_EQ(testutil::read_file(install + "/a.txt"), "old a");
  EXPECT_NE(log.text().find("Update failed, restoring files from backup"), std::string::npos);
  EXPECT_NE(log.text().find("Restored " + install + "/a.txt from "), std::string::npos);
}

// Names that leave the folder are refused; what was replaced before them is put back.
TEST_F(AppUpdaterInstall, RefusesEntriesThatLeaveTheFolder)
{
  // The names climb out directly, start at the root, and climb out after entering a folder:
  // sub/../../evil.txt means ../evil.txt. a.txt precedes them so that each refusal has something
  // to restore.
  for (const char *bad : {"../evil.txt", "/tmp/abs.txt", "sub/../../evil.txt"})
  {
    Installer updater;
    auto zip = makeZip(dir.file("u.zip"), {"a.txt=new a", std::string(bad) + "=evil"});
    EXPECT_FALSE(updater.installUpdate(zip, "application/zip", KePath(install), KePath(download))) << bad;
    EXPECT_EQ(testutil::read_file(install + "/a.txt"), "old a") << bad;
    // The first and third name would land here, one level above install.
    EXPECT_FALSE(ke_file_exists(KePath(dir.file("evil.txt")))) << bad;
  }
}

TEST_F(AppUpdaterInstall, TypeFromTheBodyWhenNoneWasGiven)
{
  Installer updater;
  LogCapture log;
  // Five bytes are the least installUpdate looks at to find a type. The second body does start
  // like a zip, but its given type wins.
  EXPECT_FALSE(updater.installUpdate({'M', 'Z', 0, 0, 0}, "", KePath(install), KePath(download)));
  EXPECT_NE(log.text().find("Unknown update MIME application/octet-stream"), std::string::npos);
  EXPECT_FALSE(updater.installUpdate({'P', 'K', 3, 4, 0}, "text/plain", KePath(install), KePath(download)));
  auto zip = makeZip(dir.file("u.zip"), {"a.txt=typed"});
  EXPECT_TRUE(updater.installUpdate(zip, "", KePath(install), KePath(download)));
  EXPECT_EQ(testutil::read_file(install + "/a.txt"), "typed");
}

// Answers routed without a network: the version compare, the header, an aborted request.
class Recorder final : public AppUpdater
{
public:
  Recorder() : AppUpdater("http://127.0.0.1", 3) {}
  std::string getAppId() override { return "component"; }
  std::string getLocalVersion() override { return local; }
  bool isStopping() override { return false; }
  void onVersionChecked(bool update) override { events.push_back(update ? "update" : "current"); }
  void onVersionCheckFailed(int32_t code) override { events.push_back("check failed " + std::to_string(code)); }
  void onUpdateReceived(const std::vector<uint8_t> &, const std::string &type) override { events.push_back("received " + type); }
  void onUpdateFailed(int32_t code) override { events.push_back("update failed " + std::to_string(code)); }
  const std::string &type() const { return contentType; }

  std::string local;
  std::vector<std::string> events;
};

TEST(AppUpdaterAnswers, VersionsCompareUntrimmed)
{
  struct Case
  {
    const char *local, *served;
    const char *event;
  } cases[] = {{"1.0", "1.0", "current"}, {"1.0", "1.0\n", "update"}, {"1.0", " 1.0", "update"},
               {"", "", "current"},       {"", "1", "update"},        {"1.0", "", "update"}};
  for (const Case &c : cases)
  {
    Recorder r;
    r.local = c.local;
    // strlen leaves out the closing zero, so an empty served text becomes an empty body.
    r.onSuccess("u", std::vector<uint8_t>(c.served, c.served + strlen(c.served)));
    EXPECT_EQ(r.events, std::vector<std::string>{c.event}) << c.local << "|" << c.served;
  }
}

TEST(AppUpdaterAnswers, ContentTypeHeaderInAnyCase)
{
  struct Case
  {
    const char *name;
    const char *expected;
  } cases[] = {{"Content-Type", "application/zip"},
               {"content-type", "application/zip"},
               {"CONTENT-TYPE", "application/zip"},
               {"Content-Types", ""},
               {"Content-Type-X", ""}};
  for (const Case &c : cases)
  {
    // A new updater for each case, since contentType would keep the value of an earlier match.
    Recorder r;
    EXPECT_TRUE(r.onHeaders("u", {{c.name, "application/zip"}}));
    EXPECT_EQ(r.type(), c.expected) << c.name;
  }
}

TEST(AppUpdaterAnswers, AbortedVersionRequestFailsAtOnce)
{
  Recorder r;
  LogCapture log;
  // fallBack is still false, so the code 42 alone ends the check. Another code would take the
  // fallback path and send a request.
  r.onError("http://127.0.0.1/launcher/version.php", 42);
  EXPECT_EQ(r.events, std::vector<std::string>{"check failed 42"});
  EXPECT_EQ(log.text().find("doing failback call"), std::string::npos);
}
} // namespace
