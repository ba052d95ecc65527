#include <gtest/gtest.h>

#include "updater/core/keLogCapture.h"
#include "updater/downloader/kedProjectPoll.h"
#include "updater/downloader/kedProjectTestUtil.h"

using kedtest::RecordingCB;
using kedtest::wait_for;

namespace
{
// game/: a.bin, sub/b.txt, gone.txt (listed, never installed) and bin.zip, a zip section
// whose lib/x.so is unpacked and whose lib/y.so was already removed; sub/ also holds a
// file of the user's.
std::vector<std::string> uninstall(const std::string &game, const std::string &setup, RecordingCB &cb)
{
  std::string out = kedtest::py(
    "r=sys.argv[1]\nfor p in ['sub','lib']: os.makedirs(r+'/'+p,exist_ok=True)\n"
    "open(r+'/a.bin','wb').write(b'a'*4000)\nopen(r+'/sub/b.txt','w').write('hello')\nopen(r+'/gone.txt','w').write('g')\n"
    "z=zipfile.ZipFile(r+'/bin.zip','w')\nz.writestr('lib/x.so','x'*300)\nz.writestr('lib/y.so','y'*7)\nz.close()\n"
    "open(r+'/lib/x.so','w').write('x'*300)\n"
    "open(r+'/game.kep','wb').write(kepmaker.make_kep(r,['a.bin','sub/b.txt','gone.txt','bin.zip'],16384,'game','1.2',"
    "{'bin':['bin.zip']},zips=['bin.zip']))\n"
    "os.remove(r+'/gone.txt')\nopen(r+'/sub/mine.txt','w').write('m')\n" +
      setup,
    {game});
  EXPECT_EQ(out, "");
  KedProjectPoll p(nullptr, "game", game.c_str(), &cb);
  p.uninstall();
  EXPECT_TRUE(wait_for([&] {
    while (p.poll())
    {
    }
    for (const std::string &l : cb.lines())
      if (l == "uninstalldone" || l.rfind("checkfailed", 0) == 0 || l == "terminated" || l.rfind("error", 0) == 0)
        return true;
    return false;
  }));
  return cb.lines();
}

std::string tree(const std::string &game)
{
  return testutil::run_process({"sh", "-c", "export LC_ALL=C; cd '" + game + "' && find . -mindepth 1 | sort | tr '\\n' ' '"}).out;
}
} // namespace

// Missing files are skipped, unpacked entries already gone are only logged, folders that
// still hold the user's files stay.
TEST(KedUninstall, RemovesWhatTheManifestNames)
{
  testutil::TempDir d;
  RecordingCB cb;
  KeLogCapture log;
  const std::string game = d.file("game");
  const std::vector<std::string> lines = uninstall(game, "", cb);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "uninstalldone");
  EXPECT_EQ(tree(game), "./game.kep ./sub ./sub/mine.txt ");
  EXPECT_TRUE(log.contains("File " + game + "/lib/y.so already gone"));
  EXPECT_TRUE(log.contains("Removed file " + game + "/lib/x.so"));
  EXPECT_TRUE(log.contains("Couldn't remove folder " + game + "/sub"));
}

// A listed path that cannot be deleted (here a folder in a file's place) is reported by its
// relative path, and no uninstall-done follows.
TEST(KedUninstall, FileThatCannotBeRemovedIsReported)
{
  testutil::TempDir d;
  RecordingCB cb;
  const std::string game = d.file("game");
  const std::vector<std::string> lines =
    uninstall(game, "os.remove(r+'/a.bin')\nos.makedirs(r+'/a.bin')\nopen(r+'/a.bin/inner','w').write('i')\n", cb);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "checkfailed a.bin");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "uninstalldone"), 0);
  EXPECT_EQ(tree(game), "./a.bin ./a.bin/inner ./game.kep ./sub ./sub/mine.txt ");
}
