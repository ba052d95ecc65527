#include "launcher/content/gameResPatcher.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "launcher/content/resPackTestUtil.h"
#include "prog/engine/ioSys/fileHooks.h"
#include "prog/engine/ioSys/orvanException.h"
#include "prog/engine/ioSys/vromfsMount.h"
#include "prog/engine/ioSys/vromfsTestImage.h"
#include "prog/engine/log/logCapture.h"

using namespace respack_test;
namespace fs = std::filesystem;

namespace
{
// Runs the patcher over a generated folder with the launcher's names.
int patch(const Generated &g, const char *mount, IGameResPatchProgressBar *progress = nullptr, bool dry_run = false,
          const char *cache = nullptr)
{
  return patch_update_game_resources(g.game.c_str(), cache, g.newImage.data(), int(g.newImage.size()), mount, progress, dry_run,
                                     GRP_HEADERS_IMAGE_NAME, RES_PACK_LIST_NAME);
}

std::string update_for_mount(const char *mount)
{
  return replaced(fixture("update.json"), "\"mount\": \"res\"", std::string("\"mount\": \"") + mount + "\"");
}

std::string installed(const Generated &g, const std::string &rel)
{
  return g.game + "/" + rel;
}

// The path of a pack under the game folder from its name relative to the resource folder.
std::string under(const char *mount, const std::string &name)
{
  return std::string(mount) == "." ? name : std::string(mount) + "/" + name;
}

std::string image_rel(const char *mount)
{
  return under(mount, GRP_HEADERS_IMAGE_NAME);
}

class PatcherMounts : public ::testing::TestWithParam<const char *>
{
};

TEST_P(PatcherMounts, RebuildsPacksAsTheGeneratorExpects)
{
  const char *mount = GetParam();
  testutil::TempDir dir;
  Generated g = generate(update_for_mount(mount), dir.path());
  ASSERT_TRUE(g.ok);
  ASSERT_EQ(g.rebuilt.size(), 5u);
  auto before = snapshot(g.game);

  LogCapture log;
  Recorder rec;
  EXPECT_EQ(patch(g, mount, &rec), g.percent);

  for (const std::string &rel : g.rebuilt)
    EXPECT_TRUE(same_file(installed(g, rel), g.expected(rel))) << rel;
  for (const std::string &rel : g.identical)
    EXPECT_EQ(testutil::read_file(installed(g, rel)), before[rel]) << rel;
  EXPECT_FALSE(fs::exists(installed(g, under(mount, "same.grp.1")))) << "the stale temporary file stays";
  for (const std::string &rel : g.rebuilt)
    EXPECT_FALSE(fs::exists(installed(g, rel + ".1"))) << rel;
  EXPECT_EQ(testutil::read_file(installed(g, image_rel(mount))), g.newImage);

  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, g.result)) << log.text();
  EXPECT_TRUE(log.contains("moved res: model/m1  sz=4000"));
  EXPECT_TRUE(log.contains("new res: new.bin  sz=77"));
  EXPECT_TRUE(log.contains("moved tex: rock  sz=40"));
  EXPECT_TRUE(log.contains("new tex: sun  sz=80"));
  EXPECT_TRUE(log.contains("skipping identical"));
  // Found in its own pack with another size: left zero, never looked for elsewhere.
  EXPECT_FALSE(log.contains("moved res: script/b.mrl"));

  EXPECT_EQ(rec.stages, (std::vector<int>{0, 1, 2, 3}));
  ASSERT_FALSE(rec.progresses.empty());
  for (int p : rec.progresses)
    EXPECT_TRUE(p >= 0 && p <= 1000) << p;
  // The gap before a texture pack's first texture is in the pack's size but no texture's.
  EXPECT_GT(rec.progresses.back(), 900);
}

// "res" mounts the images at the game folder (their entries carry "res/"), any other
// folder at the folder itself, "." at the game folder.
INSTANTIATE_TEST_SUITE_P(Mounts, PatcherMounts, ::testing::Values("res", "data", "."),
                         [](const auto &info) { return std::string(info.param) == "." ? std::string("root") : info.param; });

// Small folders, each showing one rule of the lookup; the generator computes what the
// rebuilt packs must hold by the same rules.
TEST(GameResPatcher, SmallFoldersMatchTheGenerator)
{
  const struct
  {
    const char *what;
    const char *description;
  } cases[] = {
      {"texture grown from 100 to 120 bytes, the pack's last: 100 copied, 20 zero",
       R"({"old": {"dxp": [{"name": "t.dxp.bin", "textures": [["a", 64, "a", [1, 1, 1]], ["z", 100, "z", [2, 2, 2]]]}]},
         "new": {"dxp": [{"name": "t.dxp.bin", "textures": [["a", 64, "a", [1, 1, 1]], ["z", 120, "z2", [2, 2, 2]]]}]}})"},
      {"version 2 texture pack rebuilt as version 3, a texture moved in from another pack",
       R"({"old": {"dxp": [{"name": "a.dxp.bin", "version": 2, "textures": [["x", 30, "x", [1, 1, 1]]]},
                         {"name": "b.dxp.bin", "version": 2, "textures": [["y", 50, "y", [3, 3, 3]]]}]},
         "new": {"dxp": [{"name": "a.dxp.bin", "textures": [["x", 30, "x", [1, 1, 1]], ["y?codes", 50, "y", [3, 3, 3]]]}]}})"},
      {"a name in two old packs: the first in list order; twice in one pack: its first entry",
       R"({"old": {"grp": [{"name": "a.grp", "entries": [["k", 40, "a1"], ["k", 40, "a2"]]},
                         {"name": "b.grp", "entries": [["k", 40, "b1"]]}]},
         "new": {"grp": [{"name": "c.grp", "magic": "GRP2", "entries": [["k", 40, "n"]]},
                         {"name": "a.grp", "entries": [["k", 40, "a1"], ["m", 3, "m"]]}]}})"},
      {"a listed pack missing on disk serves nothing",
       R"({"old": {"grp": [{"name": "a.grp", "entries": [["k", 40, "a"]]}, {"name": "b.grp", "entries": [["k", 40, "b"]]}]},
         "new": {"grp": [{"name": "a.grp", "entries": [["k", 40, "a"], ["j", 1, "j"]]}]}, "missing": ["a.grp"]})"},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir;
    Generated g = generate(c.description, dir.path());
    ASSERT_TRUE(g.ok);
    LogCapture log;
    EXPECT_EQ(patch(g, "res"), g.percent);
    ASSERT_FALSE(g.rebuilt.empty());
    for (const std::string &rel : g.rebuilt)
      EXPECT_TRUE(same_file(installed(g, rel), g.expected(rel))) << rel;
    EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, g.result)) << log.text();
  }
}

// Installed packs that a mounted image answers for are memory files: their entries go
// through the copy buffer instead of the kernel's file-to-file copy, with the same result.
TEST(GameResPatcher, PacksInAMountedImageAreCopiedThroughTheBuffer)
{
  testutil::TempDir dir;
  Generated g = generate(fixture("update.json"), dir.path());
  ASSERT_TRUE(g.ok);
  std::map<std::string, std::string> files;
  for (const char *name : {"res/a.grp", "res/b.grp", "res/tex/ui.dxp.bin", "res/tex/old.dxp.bin"})
    files[name] = testutil::read_file(installed(g, name));
  std::unique_ptr<VromfsImage, vromfs_test::ImageDeleter> image(vromfs_test::make_image(files));
  std::string mountPoint = g.game + "/";
  add_vromfs(image.get(), true, mountPoint.data());
  const int result = patch(g, "res");
  remove_vromfs(image.get());
  EXPECT_EQ(result, g.percent);
  for (const std::string &rel : g.rebuilt)
    EXPECT_TRUE(same_file(installed(g, rel), g.expected(rel))) << rel;
}

TEST(GameResPatcher, DryRunWritesNothingButDropsStaleTempFiles)
{
  testutil::TempDir dir;
  Generated g = generate(fixture("update.json"), dir.path());
  ASSERT_TRUE(g.ok);
  auto before = snapshot(g.game);
  before.erase("res/same.grp.1");

  LogCapture log;
  EXPECT_EQ(patch(g, "res", nullptr, true), g.percent);
  EXPECT_EQ(snapshot(g.game), before);
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, replaced(g.result, "FILES UPDATED", "NO DATA CHANGED"))) << log.text();
  EXPECT_TRUE(log.contains("patch_update_game_resources [DRY RUN]"));
}

TEST(GameResPatcher, WithoutNewPacksTheResultIsAHundred)
{
  testutil::TempDir dir;
  Generated g = generate(R"({"old": {"grp": [{"name": "a.grp", "entries": [["x", 10, "x"]]}]}, "new": {}})", dir.path());
  ASSERT_TRUE(g.ok);
  LogCapture log;
  EXPECT_EQ(patch(g, "res"), 100);
  EXPECT_TRUE(log.contains("GRP (total/reused/ident)            0 /           0 /           0"));
  EXPECT_TRUE(log.contains("Reuse    (GRP/DxP/total)  100% / 100% / 100%"));
}

TEST(GameResPatcher, WithoutAnInstalledImageNothingIsTouched)
{
  testutil::TempDir dir;
  Generated g = generate(fixture("update.json"), dir.path());
  ASSERT_TRUE(g.ok);
  ASSERT_EQ(remove(installed(g, "res/grp_hdr.vromfs.bin").c_str()), 0);
  auto before = snapshot(g.game);
  LogCapture log;
  EXPECT_EQ(patch(g, "res"), 0);
  EXPECT_EQ(snapshot(g.game), before);
  EXPECT_TRUE(log.contains("failed to load old VROMFS " + g.game + "/res/grp_hdr.vromfs.bin"));
}

TEST(GameResPatcher, RefusesANewImageThatFailsItsDigest)
{
  testutil::TempDir dir;
  Generated g = generate(fixture("update.json"), dir.path());
  ASSERT_TRUE(g.ok);
  g.newImage[g.newImage.size() - 1] ^= 0x55;
  auto before = snapshot(g.game);
  LogCapture log;
  EXPECT_EQ(patch(g, "res"), -1);
  EXPECT_EQ(snapshot(g.game), before);
  EXPECT_TRUE(log.contains("failed to load new VROMFS ptr="));
}

TEST(GameResPatcher, CacheFolderReceivesRebuiltPacks)
{
  testutil::TempDir dir;
  Generated g = generate(fixture("update.json"), dir.path());
  ASSERT_TRUE(g.ok);
  const std::string cache = dir.file("cache");
  fs::create_directories(cache + "/res/tex");
  EXPECT_EQ(patch(g, "res", nullptr, false, cache.c_str()), g.percent);
  for (const std::string &rel : g.rebuilt)
  {
    EXPECT_TRUE(same_file(cache + "/" + rel, g.expected(rel))) << rel;
    EXPECT_FALSE(fs::exists(installed(g, rel))) << rel;
  }
  EXPECT_TRUE(fs::exists(installed(g, "res/same.grp")));
  EXPECT_FALSE(fs::exists(cache + "/res/same.grp"));
}

// The rebuilt pack is moved over its destination in one step; when that fails, the
// destination is what it was and the rebuilt bytes stay in the temporary file.
TEST(GameResPatcher, FailedMoveKeepsTheTemporaryPack)
{
  testutil::TempDir dir;
  Generated g = generate(fixture("update.json"), dir.path());
  ASSERT_TRUE(g.ok);
  const std::string cache = dir.file("cache");
  fs::create_directories(cache + "/res/a.grp/occupied");
  fs::create_directories(cache + "/res/tex");
  const std::string oldA = testutil::read_file(installed(g, "res/a.grp"));
  LogCapture log;
  EXPECT_EQ(patch(g, "res", nullptr, false, cache.c_str()), g.percent);
  EXPECT_TRUE(same_file(installed(g, "res/a.grp.1"), g.expected("res/a.grp")));
  EXPECT_EQ(testutil::read_file(installed(g, "res/a.grp")), oldA);
  EXPECT_TRUE(fs::is_directory(cache + "/res/a.grp/occupied"));
  EXPECT_TRUE(log.contains("failed to move " + g.game + "/res/a.grp.1 to " + cache + "/res/a.grp"));
  EXPECT_TRUE(same_file(cache + "/res/c.grp", g.expected("res/c.grp")));
}

TEST(GameResPatcher, UncreatableTempSkipsThatPackOnly)
{
  testutil::TempDir dir;
  Generated g = generate(fixture("update.json"), dir.path());
  ASSERT_TRUE(g.ok);
  fs::create_directories(installed(g, "res/c.grp.1/x"));
  LogCapture log;
  const int result = patch(g, "res");
  EXPECT_LT(result, g.percent);
  EXPECT_TRUE(log.contains("failed to create temp: " + g.game + "/res/c.grp.1"));
  EXPECT_FALSE(fs::exists(installed(g, "res/c.grp")));
  EXPECT_TRUE(same_file(installed(g, "res/a.grp"), g.expected("res/a.grp")));
  EXPECT_TRUE(same_file(installed(g, "res/b.grp"), g.expected("res/b.grp")));
}

// The installed image is replaced by a rename of a complete file: when the new one cannot
// be written, the old one stays.
TEST(GameResPatcher, ImageIsReplacedOnlyWhenTheNewOneIsComplete)
{
  testutil::TempDir dir;
  Generated g = generate(fixture("update.json"), dir.path());
  ASSERT_TRUE(g.ok);
  const std::string image = installed(g, "res/grp_hdr.vromfs.bin");
  const std::string oldImage = testutil::read_file(image);
  fs::create_directories(image + ".1/x");
  LogCapture log;
  EXPECT_EQ(patch(g, "res"), -1);
  EXPECT_EQ(testutil::read_file(image), oldImage);
  EXPECT_TRUE(log.contains("failed to create temp: " + image + ".1"));
}

// Cancelling at every poll: packs finished before it are new, the current one and later
// ones old, no temporary file is left and the installed image is not replaced.
TEST(GameResPatcher, CancelAtEveryPollLeavesFinishedPacksNewAndTheRestOld)
{
  testutil::TempDir dir;
  Generated g = generate(fixture("update.json"), dir.path() + "/gen");
  ASSERT_TRUE(g.ok);
  const auto original = snapshot(g.game);

  int polls = 0;
  {
    testutil::TempDir run;
    fs::copy(g.game, run.path(), fs::copy_options::recursive);
    Generated c = g;
    c.game = run.path();
    Recorder rec;
    ASSERT_EQ(patch(c, "res", &rec), g.percent);
    polls = rec.polls;
  }
  ASSERT_GT(polls, 30);

  size_t lastNew = 0;
  for (int k = 0; k < polls; k++)
  {
    SCOPED_TRACE("cancel at poll " + std::to_string(k));
    testutil::TempDir run;
    fs::copy(g.game, run.path(), fs::copy_options::recursive);
    Generated c = g;
    c.game = run.path();
    Recorder rec;
    rec.cancelAtPoll = k;
    ASSERT_EQ(patch(c, "res", &rec), -1);
    EXPECT_EQ(testutil::read_file(installed(c, "res/grp_hdr.vromfs.bin")), original.at("res/grp_hdr.vromfs.bin"));
    size_t newCount = 0;
    for (size_t i = 0; i < g.rebuilt.size(); i++)
    {
      const std::string &rel = g.rebuilt[i];
      const bool isNew = same_file(installed(c, rel), g.expected(rel));
      if (isNew)
        EXPECT_EQ(newCount++, i) << rel << " is new after an old one";
      else if (original.count(rel))
        EXPECT_EQ(testutil::read_file(installed(c, rel)), original.at(rel)) << rel;
      else
        EXPECT_FALSE(fs::exists(installed(c, rel))) << rel;
      EXPECT_FALSE(fs::exists(installed(c, rel + ".1"))) << rel;
    }
    EXPECT_GE(newCount, lastNew);
    lastNew = newCount;
  }
  EXPECT_EQ(lastNew, g.rebuilt.size() - 1);
}

TEST(GameResPatcher, SkipsPacksTheCallerPatchesItself)
{
  testutil::TempDir dir;
  Generated g = generate(fixture("update.json"), dir.path());
  ASSERT_TRUE(g.ok);
  const std::string oldC = testutil::read_file(installed(g, "res/b.grp"));
  Recorder rec;
  rec.skip = [](const char *path) { return std::string(path).find("/b.grp") != std::string::npos; };
  LogCapture log;
  EXPECT_GE(patch(g, "res", &rec), 0);
  EXPECT_EQ(testutil::read_file(installed(g, "res/b.grp")), oldC);
  EXPECT_TRUE(log.contains("OLD: loaded 2 grp(s) and 2 dxp(s) from " + g.game + "/res/resPacks.blk; skipped 1 grp and 0 dxp"));
  EXPECT_TRUE(log.contains("NEW: loaded 3 grp(s) and 2 dxp(s) from " + g.game + "/res/resPacks.blk; skipped 1 grp and 0 dxp"));
  EXPECT_EQ(rec.asked.size(), 5u + 6u);
}

// A name from the new list is joined to the destination folder: one that climbs out of it
// is dropped before anything is opened or written.
TEST(GameResPatcher, RefusesPackNamesOutsideTheFolder)
{
  testutil::TempDir dir;
  std::string desc = R"({"old": {"grp": [{"name": "a.grp", "entries": [["x", 10, "x"]]}]},
    "new": {"grp": [{"name": "../../evil.grp", "entries": [["x", 10, "x"]]}, {"name": "a.grp", "entries": [["x", 10, "x"], ["y", 5, "y"]]}]},
    "no_expected": true})";
  Generated g = generate(desc, dir.path());
  ASSERT_TRUE(g.ok);
  LogCapture log;
  EXPECT_GE(patch(g, "res"), 0);
  EXPECT_TRUE(log.contains("file is corrupted: " + g.game + "/res/../../evil.grp (500)")) << log.text();
  EXPECT_FALSE(fs::exists(dir.path() + "/evil.grp"));
  EXPECT_FALSE(fs::exists(dir.path() + "/evil.grp.1"));
  EXPECT_TRUE(fs::exists(installed(g, "res/a.grp")));
}

// Bytes this process has read through read system calls so far, not counting this
// reading of the count itself.
long long process_read_bytes()
{
  static long long own = 0;
  std::string io = testutil::read_file("/proc/self/io");
  size_t at = io.find("rchar: ");
  long long count = at == std::string::npos ? -1 : atoll(io.c_str() + at + 7) - own;
  own += (long long)io.size();
  return count;
}

// Unbuffered disk streams read exactly what is asked, so the process's read count is
// the bytes read through the streams.
void unbuffered(const char *, FILE *stream, int)
{
  setvbuf(stream, nullptr, _IONBF, 0);
}

// Two folders of identical packs that differ only in the size of their entries: a patch
// of either reads the same number of bytes, the packs' headers and nothing of their data.
TEST(GameResPatcher, IdenticalPackCostsItsHeaderBytesOnly)
{
  auto state = [](int size)
  {
    std::string s = std::to_string(size);
    return R"({"grp": [{"name": "a.grp", "entries": [["x", )" + s + R"(, "x"], ["y", )" + s +
           R"(, "y"]]}], "dxp": [{"name": "t.dxp.bin", "textures": [["t", )" + s + R"(, "t", [1, 2, 3]]]}]})";
  };
  long long reads[2] = {};
  const int sizes[2] = {16, 1 << 20};
  auto previous = file_opened_hook;
  file_opened_hook = unbuffered;
  for (int i = 0; i < 2; i++)
  {
    testutil::TempDir dir;
    Generated g = generate(R"({"old": )" + state(sizes[i]) + R"(, "new": )" + state(sizes[i]) + "}", dir.path());
    ASSERT_TRUE(g.ok);
    ASSERT_EQ(g.identical.size(), 2u);
    const long long before = process_read_bytes();
    EXPECT_EQ(patch(g, "res", nullptr, true), 100);
    reads[i] = process_read_bytes() - before;
  }
  file_opened_hook = previous;
  EXPECT_EQ(reads[0], reads[1]);
  EXPECT_LT(reads[1], 1 << 20);
}

TEST(GameResPatcherFromFile, RefusesImagesOverTheLimit)
{
  testutil::TempDir dir;
  Generated g = generate(fixture("update.json"), dir.path() + "/gen");
  ASSERT_TRUE(g.ok);
  const std::string big = dir.file("big.bin");
  for (long long size : {GRP_HEADERS_IMAGE_MAX_SIZE + 1, GRP_HEADERS_IMAGE_MAX_SIZE})
  {
    ASSERT_EQ(truncate(big.c_str(), 0) == 0 || testutil::write_file(big, ""), true);
    ASSERT_EQ(truncate(big.c_str(), size), 0);
    LogCapture log;
    EXPECT_EQ(patchGameResourcesFromFile(g.game.c_str(), big.c_str(), "res", nullptr, false, GRP_HEADERS_IMAGE_NAME,
                                         RES_PACK_LIST_NAME),
              -1);
    // Exactly the limit is read and handed on (where the zeros fail as an image).
    EXPECT_EQ(log.contains("failed to load new VROMFS"), size == GRP_HEADERS_IMAGE_MAX_SIZE) << size;
  }
}

TEST(GameResPatcherFromFile, PatchesFromAnImageFile)
{
  testutil::TempDir dir;
  Generated g = generate(fixture("update.json"), dir.path());
  ASSERT_TRUE(g.ok);
  LogCapture log;
  EXPECT_EQ(patchGameResourcesFromFile(g.game.c_str(), (g.out + "/new.vromfs.bin").c_str(), "res", nullptr, false,
                                       GRP_HEADERS_IMAGE_NAME, RES_PACK_LIST_NAME),
            g.percent);
  for (const std::string &rel : g.rebuilt)
    EXPECT_TRUE(same_file(installed(g, rel), g.expected(rel))) << rel;
  EXPECT_FALSE(patchGameResourcesFromFile(g.game.c_str(), dir.file("none").c_str(), "res", nullptr, false, GRP_HEADERS_IMAGE_NAME,
                                          RES_PACK_LIST_NAME) >= 0);
}
} // namespace
