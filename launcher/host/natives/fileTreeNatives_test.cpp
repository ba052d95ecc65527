/*
 * Runs the folder natives on real temporary trees and checks what is left on disk, what was logged
 * and what the script function received. A test builds a tree with make(), starts a native with
 * the function held in record, and lets reported() run the queued callbacks on the test's own
 * thread until the script has noted a call. Where no report is expected, or a second one could not
 * be told from the first, the test calls stopScriptThreads() before it looks at the disk or the
 * queue.
 */
#include "launcher/host/natives/fileTreeNatives.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "launcher/host/natives/launcherState.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/script/hostTestUtil.h"
#include "prog/engine/log/logCapture.h"
#include "testing/testUtil.h"

namespace
{
using Calls = std::vector<std::string>;
using testutil::run_process;
using testutil::write_file;

// The fixture keeps one script function that notes its calls, so a worker's report can be compared
// as plain text.
class FileTreeNatives : public hosttest::ScriptVmTest
{
protected:
  void SetUp() override
  {
    ScriptVmTest::SetUp();
    // With an argument the function notes "done true" or "done false", as a zip reports; without
    // one it notes "done", as the two removals report.
    record = run("return function done(...) { ::calls.append(vargv.len() ? \"done \" + vargv[0] : \"done\") }");
  }
  void TearDown() override
  {
    // The order matters: the workers end first, so a report they queue late is still taken out by
    // drain(), and record lets go of its function while the VM it belongs to still exists.
    stopScriptThreads();
    drain();
    launcherProcess().appStopping.reset();
    record.reset();
    ScriptVmTest::TearDown();
  }
  // Makes the folders and files (names ending in "/" are folders).
  void make(const std::string &root, const std::vector<std::string> &entries)
  {
    for (const std::string &e : entries)
    {
      std::string path = root + "/" + e;
      if (e.back() == '/')
        run_process({"mkdir", "-p", path});
      else
      {
        // The root and a "/" stand before each entry, so rfind finds a slash even for "a.txt",
        // whose parent is then the root itself.
        run_process({"mkdir", "-p", path.substr(0, path.rfind('/'))});
        write_file(path, "content of " + e);
      }
    }
  }
  // What lies below the folder, as find lists it.
  std::string listing(const std::string &folder)
  {
    // Paths are relative to the folder and followed by the type letter, so a link shows as "l" and
    // is not mistaken for its target. The folder itself is left out, and LC_ALL=C gives the same
    // byte order on every machine.
    return run_process({"sh", "-c", "find \"$0\" -mindepth 1 -printf '%P %y\\n' | LC_ALL=C sort", folder}).out;
  }
  // The script's calls once the worker's report has arrived (10 s at most).
  Calls reported()
  {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop ends at the first noted call, so a test that expects a second report must clear the
    // calls before. On a timeout the list comes back empty and the comparison fails instead of
    // hanging.
    while (calls().empty() && std::chrono::steady_clock::now() < deadline)
    {
      if (!runNextQueuedScriptCallback(scriptCbQueue()))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return calls();
  }

  testutil::TempDir dir;
  Sdbind::Object record;
};

TEST_F(FileTreeNatives, ZipHoldsEveryFileByRelativePathAndNothingBehindALink)
{
  make(dir.file("game"), {"a.txt", "sub/file.txt", "sub/deeper/x.bin", "sub/empty/"});
  make(dir.file("outside"), {"secret.txt"});
  ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("game/sub/link").c_str()), 0);
  // A walk that followed this link would go through the whole file system.
  ASSERT_EQ(symlink("/", dir.file("game/root").c_str()), 0);
  // The old content is no archive, so the test also shows that it is discarded and not read.
  write_file(dir.file("out.zip"), "not a zip at all, replaced");
  LogCapture log;
  zipFolder(dir.file("game").c_str(), dir.file("out.zip").c_str(), record);
  EXPECT_EQ(reported(), Calls{"done true"});
  // Python's zipfile reads the archive independently of libzip, and testzip() returns None when
  // every checksum fits.
  auto r = testutil::run_python("import sys, zipfile\n"
                                "with zipfile.ZipFile(sys.argv[1]) as z:\n"
                                "    assert z.testzip() is None\n"
                                "    for n in sorted(z.namelist()): print(n, z.read(n).decode())\n",
                                {dir.file("out.zip")});
  // The folder sub/empty has no entry, because the walk for the archive collects files and not
  // folders.
  EXPECT_EQ(r.out, "a.txt content of a.txt\nsub/deeper/x.bin content of sub/deeper/x.bin\n"
                   "sub/file.txt content of sub/file.txt\n");
  // Entries are numbered from 0 in the sorted order of the set: a.txt is 0, sub/deeper/x.bin is 1
  // and sub/file.txt is 2.
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "sub/file.txt added to out.zip #2")) << log.text();
}

TEST_F(FileTreeNatives, ZipOfAFolderWithoutFilesReportsFalse)
{
  make(dir.file("empty"), {"only/folders/"});
  LogCapture log;
  zipFolder(dir.file("empty").c_str(), dir.file("out.zip").c_str(), record);
  EXPECT_EQ(reported(), Calls{"done false"});
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "No files found in " + dir.file("empty") + ", nothing to zip"));
  // An empty file set ends the work before zip_open, so no archive is left behind.
  EXPECT_NE(access(dir.file("out.zip").c_str(), F_OK), 0);
  // The archive's folder is missing: libzip finds out only when it writes the archive,
  // which must still report false.
  run("::calls.clear()");
  make(dir.file("game"), {"a.txt"});
  zipFolder(dir.file("game").c_str(), dir.file("no/such/folder/out.zip").c_str(), record);
  EXPECT_EQ(reported(), Calls{"done false"});
  EXPECT_TRUE(log.contains("Couldn't open " + dir.file("no/such/folder/out.zip") + ", error "));
}

TEST_F(FileTreeNatives, ZipWithoutFolderOrCallbackStartsNothing)
{
  make(dir.file("game"), {"a.txt"});
  LogCapture log;
  zipFolder(dir.file("missing").c_str(), dir.file("out.zip").c_str(), record);
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "Folder " + dir.file("missing") + " doesn't exist, nothing to zip"));
  // An object that was never assigned counts as null, which zipFolder refuses just as it refuses
  // the empty paths below, without a log line.
  Sdbind::Object none;
  zipFolder(dir.file("game").c_str(), dir.file("out.zip").c_str(), none);
  zipFolder("", dir.file("out.zip").c_str(), record);
  zipFolder(dir.file("game").c_str(), "", record);
  stopScriptThreads();
  EXPECT_NE(access(dir.file("out.zip").c_str(), F_OK), 0);
  // drain() returns how many callbacks it ran, so 0 means that nothing was queued.
  EXPECT_EQ(drain(), 0);
}

TEST_F(FileTreeNatives, RemoveTreeKeepsTheFolderAndRemovesLinksAsLinks)
{
  make(dir.file("a"), {"b/c.txt", "top.txt", "d/e/"});
  make(dir.file("outside"), {"keep.txt", "inner/"});
  ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("a/b/link").c_str()), 0);
  removeTree(dir.file("a").c_str(), record);
  EXPECT_EQ(reported(), Calls{"done"});
  EXPECT_EQ(listing(dir.file("a")), "");
  // Had the removal gone through a/b/link, keep.txt and inner would be gone.
  EXPECT_EQ(listing(dir.file("outside")), "inner d\nkeep.txt f\n");
}

TEST_F(FileTreeNatives, EmptySubfoldersArePrunedDeepestFirst)
{
  // The walk lists b, b/c, d, e, e/f and e/f/g. Taken backwards, g goes before f and f before e,
  // so each is empty when its turn comes, while d stays because of its file and link.
  make(dir.file("a"), {"b/c/", "d/file.txt", "e/f/g/"});
  make(dir.file("outside"), {"empty/"});
  ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("a/d/link").c_str()), 0);
  LogCapture log;
  removeEmptySubfolders(dir.file("a").c_str(), record);
  EXPECT_EQ(reported(), Calls{"done"});
  EXPECT_EQ(listing(dir.file("a")), "d d\nd/file.txt f\nd/link l\n");
  EXPECT_EQ(listing(dir.file("outside")), "empty d\n");
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "Empty folder " + dir.file("a/b/c") + " removed"));
  // This line can appear only if b/c was removed first, since b held nothing else.
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "Empty folder " + dir.file("a/b") + " removed"));
  // The folder itself stays even when it ends up empty.
  removeEmptySubfolders(dir.file("outside").c_str(), record);
  // The calls still hold the first "done", so reported() would return at once; ending the workers
  // is what waits for this one.
  stopScriptThreads();
  EXPECT_EQ(listing(dir.file("outside")), "");
  EXPECT_EQ(access(dir.file("outside").c_str(), F_OK), 0);
}

TEST_F(FileTreeNatives, NothingIsReportedOnceTheLauncherStops)
{
  make(dir.file("a"), {"b/c.txt"});
  // The flag is set before the workers start, so each of them finds it when it comes to report.
  launcherProcess().appStopping.set();
  removeTree(dir.file("a").c_str(), record);
  removeEmptySubfolders(dir.file("a").c_str(), record);
  zipFolder(dir.file("a").c_str(), dir.file("out.zip").c_str(), record);
  stopScriptThreads();
  EXPECT_EQ(drain(), 0);
  EXPECT_EQ(calls(), Calls{});
  // Only record still refers to the function, so the workers have given up their own holds on it.
  EXPECT_EQ(svm_get_ref_count(vm, &record.getHandle()), 1u);
  // With a null callback the removal still runs; the null is never called.
  launcherProcess().appStopping.reset();
  make(dir.file("x"), {"y.txt"});
  LogCapture log;
  Sdbind::Object none;
  removeTree(dir.file("x").c_str(), none);
  stopScriptThreads();
  EXPECT_EQ(listing(dir.file("x")), "");
  // report() queues its entry without looking at the callback, so even a null one is counted here.
  EXPECT_EQ(drain(), 1);
  EXPECT_FALSE(log.contains("Trying to call NULL script callback!"));
}
} // namespace
