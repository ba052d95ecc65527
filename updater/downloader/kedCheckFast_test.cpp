#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include "updater/core/keFiles.h"
#include "updater/core/keLogCapture.h"
#include "updater/downloader/kedFileUtils.h"
#include "updater/downloader/kedFolderLock.h"
#include "updater/downloader/kedFolderLockTestUtil.h"
#include "updater/downloader/kedProjectPoll.h"
#include "updater/downloader/kedProjectTestUtil.h"

using kedtest::RecordingCB;
using kedtest::wait_for;
using testutil::TempDir;

namespace
{
// Zip entry times are DOS local times: the tests pin the zone so they read the same
// everywhere.
struct UtcZone
{
  UtcZone()
  {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// game/: a.bin, sub/b.txt, tex/hd.dds (pack "hd.textures"), bin.zip (a zip section with
// lib/x.so and lib/y.so) and the manifest game.kep beside them.
class KedCheck : public ::testing::Test
{
protected:
  UtcZone zone;
  TempDir d;
  RecordingCB cb;
  std::string game = d.file("game");
  std::string extraTags;

  void make(const std::string &zipSetup = "", const std::string &zips = "['bin.zip']")
  {
    std::string out = kedtest::py(
      "r=sys.argv[1]\nos.makedirs(r+'/sub',exist_ok=True)\nos.makedirs(r+'/tex',exist_ok=True)\n"
      "open(r+'/a.bin','wb').write(b'a'*40000)\nopen(r+'/sub/b.txt','w').write('hello')\nopen(r+'/tex/hd.dds','wb').write(b'h'*99)\n"
      "z=zipfile.ZipFile(r+'/bin.zip','w',zipfile.ZIP_DEFLATED)\n"
      "z.writestr(zipfile.ZipInfo('lib/x.so',(2021,1,2,3,4,6)),'x'*3000)\nz.writestr(zipfile.ZipInfo('lib/y.so',(2021,1,2,3,4,8)),'y'*7)\n" +
        zipSetup +
        "z.close()\n"
        "for n,f in enumerate(['a.bin','sub/b.txt','tex/hd.dds','bin.zip']): os.utime(r+'/'+f,(1600000000+n,1600000000+n))\n"
        "open(r+'/game.kep','wb').write(kepmaker.make_kep(r,['a.bin','sub/b.txt','tex/hd.dds','bin.zip'],16384,'game','1.2',"
        "{'pack_hd.textures':['tex/*'],'pack_empty':['none/*']," +
        "'bin':['bin.zip']" + extraTags + "},zips=" + zips + "))\n",
      {game});
    ASSERT_EQ(out, "");
  }

  // Runs one fast check through a polling project and returns what the callback saw.
  std::vector<std::string> check(KedProjectPoll &p)
  {
    cb.clear();
    p.checkFast();
    EXPECT_TRUE(wait_for([&] {
      while (p.poll())
      {
      }
      for (const std::string &l : cb.lines())
        if (l == "checkdone" || l.rfind("checkfailed", 0) == 0 || l == "terminated" || l == "error 4")
          return true;
      return false;
    }));
    return cb.lines();
  }
  static std::string last(const std::vector<std::string> &v) { return v.empty() ? "" : v.back(); }
};
} // namespace

TEST_F(KedCheck, FirstCheckRepairsZipEntriesThenFindsDamage)
{
  make();
  KedProjectPoll p(nullptr, "game", game.c_str(), &cb);
  std::vector<std::string> first = check(p);
  // Progress reports that were not polled yet collapse; the last two never do.
  ASSERT_GE(first.size(), 2u);
  for (size_t i = 0; i + 2 < first.size(); i++)
  {
    EXPECT_EQ(first[i].rfind("progress ", 0), 0u) << first[i];
  }
  EXPECT_EQ(std::vector<std::string>(first.end() - 2, first.end()), (std::vector<std::string>{"progress 100.0", "checkdone"}));
  EXPECT_EQ(testutil::read_file(game + "/lib/x.so"), testutil::run_process({"unzip", "-p", game + "/bin.zip", "lib/x.so"}).out);
  KeLogCapture log;
  EXPECT_EQ(last(check(p)), "checkdone");
  EXPECT_TRUE(log.contains("In-zip file " + game + "/lib/y.so size match: 7"));
  EXPECT_FALSE(log.contains("Unpacked " + game + "/lib/y.so"));

  testutil::write_file(game + "/a.bin", std::string(39999, 'a'));
  testutil::write_file(game + "/lib/y.so", "yyyyyyz");
  EXPECT_EQ(last(check(p)), "checkfailed a.bin"); // the zip entry is repaired in place
  EXPECT_EQ(testutil::read_file(game + "/lib/y.so"), "yyyyyyy");
  EXPECT_EQ(p.fastCheck().bits, 4u);
  testutil::write_file(game + "/sub/b.txt", "hellO!");
  EXPECT_EQ(last(check(p)), "checkfailed a.bin,sub/b.txt");
  IKestrun2Kep *snap = p.getKep();
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(snap->getFile(0)->getStatus(), 3);
  EXPECT_EQ(snap->getFile(2)->getStatus(), 2); // pack not enabled
  EXPECT_EQ(snap->getFile(3)->getStatus(), 1);
  EXPECT_EQ(snap->getFile(4)->getStatus(), 1); // zip entry: the section's status
  snap->release();
}

TEST_F(KedCheck, TimeModes)
{
  make();
  KedProjectPoll p(nullptr, "game", game.c_str(), &cb);
  ke_set_file_mtime(KePath(game + "/sub/b.txt"), 1234);
  KeLogCapture log;
  EXPECT_EQ(last(check(p)), "checkfailed sub/b.txt");
  EXPECT_TRUE(log.contains("File " + game + "/sub/b.txt time mismatch: 1234 instead of 1600000001"));
  p.setFileTimeCheckMode(1);
  EXPECT_EQ(last(check(p)), "checkdone");
  EXPECT_TRUE(log.contains("Doing fast check ignoring file times..."));
  EXPECT_EQ(ke_file_mtime(KePath(game + "/sub/b.txt")), 1234);
  p.setFileTimeCheckMode(2);
  EXPECT_EQ(last(check(p)), "checkdone");
  EXPECT_EQ(ke_file_mtime(KePath(game + "/sub/b.txt")), 1600000001);
}

TEST_F(KedCheck, PendingUpdateListMakesFilesBroken)
{
  make();
  KedProjectPoll p(nullptr, "game", game.c_str(), &cb);
  KedStrings *list = new KedStrings({"sub/b.txt"});
  ASSERT_TRUE(ked_save_update_list(KePath(game + "/game.kep"), list));
  list->release();
  EXPECT_EQ(last(check(p)), "checkfailed sub/b.txt");
}

TEST_F(KedCheck, UnreadableZipSectionIsBrokenUnlessIgnorable)
{
  for (bool ignorable : {false, true})
  {
    SCOPED_TRACE(ignorable);
    extraTags = ignorable ? ",'ignorable':['*.zip']" : "";
    make();
    // Same size and time, but no longer a zip archive.
    struct stat st;
    stat((game + "/bin.zip").c_str(), &st);
    testutil::write_file(game + "/bin.zip", std::string(size_t(st.st_size), 'Z'));
    ke_set_file_mtime(KePath(game + "/bin.zip"), 1600000003);
    KedProjectPoll p(nullptr, "game", game.c_str(), &cb);
    EXPECT_EQ(last(check(p)), ignorable ? "checkdone" : "checkfailed bin.zip");
  }
}

TEST_F(KedCheck, PackRequestsAgainstVersionFiles)
{
  make();
  std::string packs = d.file("packs");
  mkdir(packs.c_str(), 0755);
  testutil::write_file(packs + "/hd.textures.rq2", "");
  testutil::write_file(packs + "/empty.rq2", "");
  testutil::write_file(packs + "/unknown.rq2", "");
  KedProjectPoll p(nullptr, "game", game.c_str(), &cb);
  p.enableContentPacks(packs.c_str());
  KeLogCapture log;
  EXPECT_EQ(last(check(p)), "checkfailed tex/hd.dds");
  EXPECT_TRUE(log.contains(packs + "/hd.textures.rq2 matches pack hd.textures and have no corresponding " + packs + "/hd.textures.ver"));
  EXPECT_EQ(testutil::read_file(packs + "/empty.ver"), "1.2");
  testutil::write_file(packs + "/hd.textures.ver", "1.2");
  EXPECT_EQ(last(check(p)), "checkdone");
}

TEST_F(KedCheck, ZipEntriesOutsideTheFolderAreRefused)
{
  // "." names the game folder itself.
  const std::string names[] = {"../x", d.file("abs_x"), "a/../../y", "."};
  for (const std::string &name : names)
  {
    SCOPED_TRACE(name);
    // The manifest does not list the entry (a listed one fails the manifest itself).
    make("z.writestr(zipfile.ZipInfo(" + std::string("'") + name + "',(2021,1,2,3,4,6)),'evil')\n", "[]");
    KedProjectPoll p(nullptr, "game", game.c_str(), &cb);
    KeLogCapture log;
    EXPECT_EQ(last(check(p)), "checkfailed bin.zip");
    struct stat st;
    EXPECT_NE(lstat(d.file("x").c_str(), &st), 0);
    EXPECT_NE(lstat(d.file("y").c_str(), &st), 0);
    EXPECT_NE(lstat(d.file("abs_x").c_str(), &st), 0);
    EXPECT_TRUE(log.contains("Unsafe entry name " + name + " in " + game + "/bin.zip"));
  }
}

// The bad name comes after two good entries: the section is refused before either of
// them replaces the installed files.
TEST_F(KedCheck, AZipSectionWithABadNameUnpacksNothing)
{
  make("z.writestr(zipfile.ZipInfo('../x',(2021,1,2,3,4,6)),'evil')\n", "[]");
  mkdir((game + "/lib").c_str(), 0755);
  ASSERT_TRUE(testutil::write_file(game + "/lib/x.so", "old x"));
  KedProjectPoll p(nullptr, "game", game.c_str(), &cb);
  EXPECT_EQ(last(check(p)), "checkfailed bin.zip");
  EXPECT_EQ(testutil::read_file(game + "/lib/x.so"), "old x");
  struct stat st;
  EXPECT_NE(lstat((game + "/lib/y.so").c_str(), &st), 0);
  EXPECT_NE(lstat(d.file("x").c_str(), &st), 0);
}

// Another launcher holds the game folder: the check waits in state 2, then reports error
// 7 with its text and has written nothing (a damaged zip entry stays damaged); once the
// other one has gone, the same check runs and repairs.
TEST_F(KedCheck, AFolderAnotherLauncherHoldsIsNotTouched)
{
  make();
  mkdir((game + "/lib").c_str(), 0755);
  ASSERT_TRUE(testutil::write_file(game + "/lib/x.so", "damaged"));
  testutil::ServerProcess other;
  ASSERT_TRUE(kedtest::hold_folder_lock(other, game, d.file("held"), d.file("holder.log")));
  const uint32_t savedWait = ked_folder_lock_wait_ms();
  ked_folder_lock_wait_ms() = 300;
  KedProjectPoll p(nullptr, "game", game.c_str(), &cb);
  cb.clear();
  p.checkFast();
  EXPECT_TRUE(wait_for(
      [&]
      {
        while (p.poll())
        {
        }
        return cb.has("error 7");
      }));
  EXPECT_TRUE(cb.has("status 2 0")) << testing::PrintToString(cb.lines());
  EXPECT_EQ(std::string(p.getLastErrorText()), "Game folder " + game + " is in use by another launcher");
  EXPECT_EQ(testutil::read_file(game + "/lib/x.so"), "damaged");
  other.stop();
  EXPECT_EQ(last(check(p)), "checkdone");
  EXPECT_EQ(testutil::read_file(game + "/lib/x.so"), std::string(3000, 'x'));
  ked_folder_lock_wait_ms() = savedWait;
}

TEST_F(KedCheck, ASecondRequestReplacesTheFirst)
{
  make();
  KedProjectPoll p(nullptr, "game", game.c_str(), &cb);
  // The second request replaces the first before it runs, or stops it while it runs;
  // either way one check completes last.
  p.checkFast();
  std::vector<std::string> v = check(p);
  EXPECT_EQ(last(v), "checkdone");
}

namespace
{
class KedCompare : public KedCheck
{
protected:
  std::vector<std::string> compare(KedProject &p)
  {
    cb.clear();
    p.compareKep();
    EXPECT_TRUE(wait_for([&] {
      for (const std::string &l : cb.lines())
        if (l.rfind("obsolete", 0) == 0)
          return true;
      return false;
    }));
    return cb.lines();
  }
};
} // namespace

TEST_F(KedCompare, MovesRenamedFilesAndListsObsoleteOnes)
{
  // The old installation: old/a.bin, keep.txt, Case.txt, gone.txt. The new manifest
  // lists new/a.bin (same bytes), keep.txt, case.txt and no gone.txt.
  ASSERT_EQ(kedtest::py("g,s=sys.argv[1],sys.argv[2]\n"
                        "for r in (g,s):\n  os.makedirs(r,exist_ok=True)\n"
                        "os.makedirs(g+'/old')\nos.makedirs(s+'/new')\n"
                        "for r,f,t in ((g,'old/a.bin',1000),(s,'new/a.bin',2000),(g,'keep.txt',3000),(s,'keep.txt',3000),"
                        "(g,'Case.txt',4000),(s,'case.txt',4000),(g,'gone.txt',5000)):\n"
                        "  open(r+'/'+f,'wb').write(b'A'*100 if f.endswith('a.bin') else f.lower().encode())\n  os.utime(r+'/'+f,(t,t))\n"
                        "open(g+'/game_old.kep','wb').write(kepmaker.make_kep(g,['old/a.bin','keep.txt','Case.txt','gone.txt']))\n"
                        "open(g+'/game.kep','wb').write(kepmaker.make_kep(s,['new/a.bin','keep.txt','case.txt']))\n",
                        {game, d.file("stage")}),
            "");
  KedProject p(nullptr, "game", game.c_str(), &cb);
  KeLogCapture log;
  // Case.txt is neither moved nor changed; on this case-sensitive disk "case.txt" is
  // missing, so it is listed with the file the new manifest dropped.
  EXPECT_EQ(compare(p).back(), "obsolete case.txt,gone.txt");
  EXPECT_TRUE(log.contains(game + "/old/a.bin renamed to " + game + "/new/a.bin"));
  EXPECT_EQ(ke_file_mtime(KePath(game + "/new/a.bin")), 2000);
  EXPECT_FALSE(ke_file_exists(KePath(game + "/old/a.bin")));
  EXPECT_TRUE(ke_file_exists(KePath(game + "/Case.txt")));
  EXPECT_TRUE(log.contains("Moved 100B of 1 files")) << testing::PrintToString(log.all());
}

TEST_F(KedCompare, NoPreviousManifestReportsNull)
{
  make();
  KedProject p(nullptr, "game", game.c_str(), &cb);
  KeLogCapture log;
  EXPECT_EQ(compare(p).back(), "obsolete null");
  EXPECT_TRUE(log.contains("File " + game + "/game_old.kep doesn't exist"));
}
