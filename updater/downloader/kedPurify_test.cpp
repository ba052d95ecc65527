#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "updater/core/keLogCapture.h"
#include "updater/downloader/kedProjectPoll.h"
#include "updater/downloader/kedProjectTestUtil.h"
#include "updater/downloader/kedPurify.h"

using kedtest::RecordingCB;
using kedtest::wait_for;
using testutil::TempDir;

namespace
{
// game/: the manifest's a.bin, sub/b.txt, tex/hd.dds (pack "hd.textures", not enabled, so
// never selected) and bin.zip (a zip section unpacked to lib/x.so and lib/y.so); besides
// them junk, empty folders, the previous manifest, and links to a folder and a file outside
// the game folder.
class KedPurify : public ::testing::Test
{
protected:
  TempDir d;
  RecordingCB cb;
  std::string game = d.file("game");
  std::string outside = d.file("outside");

  void SetUp() override
  {
    std::string out = kedtest::py(
      "r=sys.argv[1]; o=sys.argv[2]\n"
      "for p in ['sub','tex','lib','empty/deep','tmpdir/tmpsub','tmpfull','keep']: os.makedirs(r+'/'+p,exist_ok=True)\n"
      "os.makedirs(o,exist_ok=True)\n"
      "open(r+'/a.bin','wb').write(b'a'*4000)\nopen(r+'/sub/b.txt','w').write('hello')\nopen(r+'/tex/hd.dds','wb').write(b'h'*99)\n"
      "z=zipfile.ZipFile(r+'/bin.zip','w')\nz.writestr('lib/x.so','x'*300)\nz.writestr('lib/y.so','y'*7)\nz.close()\n"
      "open(r+'/lib/x.so','w').write('x'*300)\nopen(r+'/lib/y.so','w').write('y'*7)\n"
      "open(r+'/game.kep','wb').write(kepmaker.make_kep(r,['a.bin','sub/b.txt','tex/hd.dds','bin.zip'],16384,'game','1.2',"
      "{'pack_hd.textures':['tex/*'],'bin':['bin.zip']},zips=['bin.zip']))\n"
      "for f in ['game_old.kep','junk.tmp','sub/old.log','tmpfull/keep.txt','keep/me.txt','abs.dat']: open(r+'/'+f,'w').write('j')\n"
      "open(o+'/precious.tmp','w').write('p')\nopen(o+'/file.tmp','w').write('f')\n"
      "os.symlink(o, r+'/linkdir')\nos.symlink(o+'/file.tmp', r+'/link.tmp')\n",
      {game, outside});
    ASSERT_EQ(out, "");
  }

  std::vector<std::string> run(const std::function<void(KedProjectPoll &)> &start)
  {
    KedProjectPoll p(nullptr, "game", game.c_str(), &cb);
    start(p);
    EXPECT_TRUE(wait_for([&] {
      while (p.poll())
      {
      }
      for (const std::string &l : cb.lines())
        if (l == "purifydone" || l.rfind("checkfailed", 0) == 0 || l == "terminated" || l.rfind("error", 0) == 0)
          return true;
      return false;
    }));
    return cb.lines();
  }

  // What is left under the game folder (links listed, never followed), and outside it.
  std::string tree()
  {
    return testutil::run_process({"sh", "-c", "export LC_ALL=C; cd '" + game + "' && find . -mindepth 1 | sort | tr '\\n' ' '; cd '" + outside +
                                                "' && find . -type f | sort | tr '\\n' ' '"})
      .out;
  }
};
} // namespace

TEST_F(KedPurify, ManifestModeKeepsTheInstallationAndRemovesLinksAsLinks)
{
  const std::vector<std::string> lines = run([&](KedProjectPoll &p) {
    const std::string absolute = game + "/abs.dat";
    const char *keep[] = {"keep/me.txt", nullptr, absolute.c_str()};
    p.purify(keep, 3);
  });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "purifydone");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "progress 100.0"), lines.end());
  // Unselected pack files, junk and links go; empty folders go inner first; the link's
  // target folder and file outside stay whole.
  EXPECT_EQ(tree(), "./a.bin ./abs.dat ./bin.zip ./game.kep ./game_old.kep ./keep ./keep/me.txt ./lib ./lib/x.so "
                    "./lib/y.so ./sub ./sub/b.txt "
                    "./file.tmp ./precious.tmp ");
}

TEST_F(KedPurify, MaskModeNeverDeletesSelectedEntriesOrTheManifest)
{
  KeLogCapture log;
  const std::vector<std::string> lines = run([&](KedProjectPoll &p) {
    const char *remove[] = {"*.so", "*.dds", "*.kep", "*.tmp", "*.log", "tmp*", "a.bin"};
    const char *except[] = {"old.*", "*keep.txt"};
    p.purifyEx(remove, 7, except, 2);
  });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "purifydone");
  // Selected entries (a.bin, unpacked lib/*.so) and both manifests stay; the unselected
  // pack file, junk.tmp and the link named *.tmp go; sub/old.log is excepted; empty masked
  // folders go inner first, the non-empty one stays.
  EXPECT_EQ(tree(), "./a.bin ./abs.dat ./bin.zip ./empty ./empty/deep ./game.kep ./game_old.kep ./keep ./keep/me.txt "
                    "./lib ./lib/x.so ./lib/y.so ./linkdir ./sub ./sub/b.txt ./sub/old.log ./tex ./tmpfull "
                    "./tmpfull/keep.txt "
                    "./file.tmp ./precious.tmp ");
  EXPECT_TRUE(log.contains("Found 6 purify candidates"));
  EXPECT_TRUE(log.contains("Will delete 3 files"));
  EXPECT_TRUE(log.contains("Removed empty folder tmpdir/tmpsub"));
}

// Without a file mask nothing was asked to be deleted: nothing is, and purify is done.
TEST_F(KedPurify, MaskModeWithoutFileMasksDeletesNothing)
{
  const std::string before = tree();
  KeLogCapture log;
  const std::vector<std::string> lines = run([&](KedProjectPoll &p) {
    const char *except[] = {"*.kep"};
    p.purifyEx(nullptr, 0, except, 1);
  });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "purifydone");
  EXPECT_TRUE(log.contains("Nothing to delete"));
  EXPECT_EQ(tree(), before);
}

TEST(KedWalkTree, LinksAreEntriesNotFolders)
{
  TempDir d;
  ASSERT_EQ(testutil::run_process({"sh", "-c",
                                   "cd '" + d.path() + "' && mkdir -p t/a/b o && touch t/a/f o/x && ln -s ../o t/a/l && "
                                   "ln -s t t/loop"})
              .exitCode,
            0);
  KePathSet files, folders;
  ked_walk_tree(KePath(d.file("t")), &files, &folders);
  std::string f, g;
  for (const KePath &p : files)
    f += p.relativeTo(KePath(d.path())).str() + " ";
  for (const KePath &p : folders)
    g += p.relativeTo(KePath(d.path())).str() + " ";
  EXPECT_EQ(f, "t/a/f t/a/l t/loop ");
  EXPECT_EQ(g, "t/a t/a/b ");
}
