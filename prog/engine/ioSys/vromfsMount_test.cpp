/*
 * Mounts small in-memory images and looks names up through base paths, named mounts, mount paths
 * and strip prefixes, comparing the text that comes back. Base paths, mounts and hooks are shared
 * by the whole process, so the fixture resets them around each test. A lookup that hits returns
 * with a read hold, and the table cannot be changed from another thread until that hold is
 * released; the fixture's lookup helper releases it, while tests that call the lookup directly do
 * so themselves. The table refers to images by plain pointer, and the tests own them.
 */
#include "prog/engine/ioSys/vromfsMount.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "prog/engine/ioSys/basePath.h"
#include "prog/engine/ioSys/namedMount.h"
#include "prog/engine/ioSys/reentrantRwLock.h"
#include "prog/engine/ioSys/vromfsTestImage.h"

namespace
{
using vromfs_test::make_image;
using ImagePtr = std::unique_ptr<VromfsImage, vromfs_test::ImageDeleter>;

std::string entry_text(VromfsSpan s)
{
  return s.data ? std::string(s.data, s.size) : std::string("<none>");
}

class VromfsMountTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // With the empty base path a name is looked up as it stands. Tests that need other base paths
    // clear this one first.
    clear_base_paths();
    add_base_path("");
  }
  void TearDown() override
  {
    VromfsImage *img;
    // Slot 0 is read again on each turn, because a removal moves the later mounts down by one.
    while (vromfs_get_mount(0, &img, nullptr, nullptr))
      remove_vromfs(img);
    clear_base_paths();
    vromfs_unmount_hook = nullptr;
    deferred_vromfs_hook = nullptr;
  }

  // Looks a name up and releases the read hold a hit hands over.
  std::string find(const char *name, VromfsImage **out = nullptr)
  {
    VromfsSpan s = vromfs_find_entry(name, out);
    // A miss hands over no hold, so unlocking after one would unbalance the lock.
    if (s.data)
      vromfs_read_unlock();
    return entry_text(s);
  }
};

TEST_F(VromfsMountTest, FrontMountIsConsultedFirst)
{
  ImagePtr a(make_image({{"x.blk", "A"}, {"only_a.blk", "a"}}));
  ImagePtr b(make_image({{"x.blk", "B"}}));
  add_vromfs(a.get());
  // The true argument puts b ahead of a. x.blk is then answered by b, while only_a.blk, which b
  // lacks, falls through to a.
  add_vromfs(b.get(), true);
  EXPECT_EQ(get_vromfs_mount_count(), 2);
  VromfsImage *found = nullptr;
  EXPECT_EQ(find("x.blk", &found), "B");
  EXPECT_EQ(found, b.get());
  EXPECT_EQ(find("only_a.blk"), "a");
  EXPECT_EQ(find("missing.blk"), "<none>");
}

TEST_F(VromfsMountTest, HitHandsOneReadHoldToTheCaller)
{
  ImagePtr a(make_image({{"x.blk", "A"}}));
  add_vromfs(a.get());
  // Calls the lookup directly, since find() would release the hold that is under test.
  VromfsSpan hit = vromfs_find_entry("x.blk");
  ASSERT_NE(hit.data, nullptr);
  // A writer on another thread must wait until the hold is released.
  std::atomic<bool> removed{false};
  std::thread remover(
      [&]
      {
        remove_vromfs(a.get());
        removed = true;
      });
  // Gives the remover time to reach the lock. It cannot finish while the hold is out, so removed
  // must still be false afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed);
  vromfs_read_unlock();
  remover.join();
  EXPECT_TRUE(removed);

  // A miss leaves no hold: a writer gets in at once.
  EXPECT_EQ(vromfs_find_entry("x.blk").data, nullptr);
  // If the miss had left a hold behind, this thread would wait for it and join() would not return.
  std::thread writer(
      []
      {
        vromfs_write_lock();
        vromfs_write_unlock();
      });
  writer.join();
}

TEST_F(VromfsMountTest, MountPathSelectsNamesAndBasePathsWithoutImagesAreSkipped)
{
  ImagePtr a(make_image({{"a.blk", "res-a"}, {"game/res/a.blk", "wrong"}}));
  char mount[] = "RES\\";
  clear_base_paths();
  add_base_path("game/");
  add_base_path("");
  add_vromfs(a.get(), false, mount);
  EXPECT_STREQ(get_vromfs_mount_path(a.get()), "res/");
  // Index 1 is the empty base path, with which any mount path begins, res/ included.
  EXPECT_TRUE(base_path_image_flag(1));
  EXPECT_FALSE(base_path_image_flag(0)) << "no mount path begins with game/";
  // The empty base path leaves res/a.blk, and cutting the mount path res/ gives a.blk, which the
  // image holds.
  EXPECT_EQ(find("res/a.blk"), "res-a");
  EXPECT_EQ(find("RES/A.BLK"), "res-a") << "lookups lower-case the name";
  EXPECT_EQ(find("a.blk"), "<none>");

  char gameMount[] = "game/res/";
  ImagePtr g(make_image({{"a.blk", "game-a"}}));
  add_vromfs(g.get(), true, gameMount);
  EXPECT_TRUE(base_path_image_flag(0));
  // game/ plus res/a.blk gives game/res/a.blk; the new mount path cuts that to a.blk in g.
  EXPECT_EQ(find("res/a.blk"), "game-a") << "game/ is tried before the empty base path";
}

TEST_F(VromfsMountTest, NamedMountIsResolvedBeforeLookup)
{
  ImagePtr a(make_image({{"data/a.blk", "A"}}));
  add_vromfs(a.get());
  set_named_mount("gd", "data");
  // %gd/a.blk turns into data/a.blk before the images are searched.
  EXPECT_EQ(find("%gd/a.blk"), "A");
  EXPECT_EQ(find("%nope/a.blk"), "<none>");
  // The fixture does not reset named mounts, so the test undoes its own.
  set_named_mount("gd", nullptr);
}

TEST_F(VromfsMountTest, WithoutEmptyBasePathTheBareNameIsTriedLast)
{
  ImagePtr a(make_image({{"a.blk", "A"}}));
  add_vromfs(a.get());
  clear_base_paths();
  add_base_path("base/");
  // base/a.blk is not in the image, so the hit comes from the bare name. The same must hold below
  // with no base path at all.
  EXPECT_EQ(find("a.blk"), "A");
  clear_base_paths();
  EXPECT_EQ(find("a.blk"), "A");
}

TEST_F(VromfsMountTest, EmptyFileHasAddressButNoBytes)
{
  ImagePtr a(make_image({{"empty.txt", ""}}));
  add_vromfs(a.get());
  VromfsSpan s = vromfs_find_entry("empty.txt");
  // The address marks the hit, not the size. A hold was therefore handed over and has to be
  // released although there is nothing to read.
  ASSERT_NE(s.data, nullptr);
  EXPECT_EQ(s.size, 0u);
  vromfs_read_unlock();
}

TEST_F(VromfsMountTest, StripPrefixesCutAtMostOnePrefix)
{
  ImagePtr a(make_image({{"x.blk", "X"}, {"pc/y.blk", "PY"}}));
  add_vromfs(a.get());
  ASSERT_TRUE(set_vromfs_strip_prefixes(a.get(), "pc/;common/"));
  // pc/x.blk loses pc/ and is found as x.blk. common/pc/x.blk loses common/ and stays pc/x.blk,
  // which the image does not hold.
  EXPECT_EQ(find("pc/x.blk"), "X");
  EXPECT_EQ(find("common/x.blk"), "X");
  EXPECT_EQ(find("common/pc/y.blk"), "PY") << "only common/ is cut";
  EXPECT_EQ(find("common/pc/x.blk"), "<none>");
  EXPECT_EQ(find("x.blk"), "X");
}

TEST_F(VromfsMountTest, StripPrefixTextIsValidated)
{
  ImagePtr a(make_image({{"x.blk", "X"}}));
  ImagePtr unmounted(make_image({{"x.blk", "X"}}));
  add_vromfs(a.get());
  // Prefixes belong to a mounted image, so one outside the table is refused.
  EXPECT_FALSE(set_vromfs_strip_prefixes(unmounted.get(), "pc/"));
  ASSERT_TRUE(set_vromfs_strip_prefixes(a.get(), "pc/"));

  struct Case
  {
    const char *text;
    bool ok;
    // Whether pc/x.blk is still found afterwards: refused text leaves the old list in force,
    // accepted text replaces it as a whole.
    bool pcStillCut;
  };
  const Case cases[] = {
      {"A/", false, true},   // upper case: refused, old prefixes kept
      {"a b/", false, true}, // space
      {"a\\b", false, true}, // back slash
      {"", true, false},     // clears
      {"a;;b", true, false}, // empty item skipped with a warning
      {"pc/;;", true, true},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.text);
    // Puts the same list back before each case, so that one case cannot affect the next.
    ASSERT_TRUE(set_vromfs_strip_prefixes(a.get(), "pc/"));
    EXPECT_EQ(set_vromfs_strip_prefixes(a.get(), c.text), c.ok);
    EXPECT_EQ(find("pc/x.blk"), c.pcStillCut ? "X" : "<none>");
  }

  // Sixteen prefixes fit one image and a seventeenth makes the whole text fail.
  std::string many;
  for (int i = 0; i < 17; i++)
    many += "p" + std::to_string(i) + "/;";
  EXPECT_FALSE(set_vromfs_strip_prefixes(a.get(), many.c_str()));
  std::string sixteen;
  for (int i = 0; i < 16; i++)
    sixteen += "p" + std::to_string(i) + "/;";
  EXPECT_TRUE(set_vromfs_strip_prefixes(a.get(), sixteen.c_str()));
  EXPECT_EQ(find("p15/x.blk"), "X");
}

TEST_F(VromfsMountTest, PrefixPoolRunsOut)
{
  ImagePtr a(make_image({{"x.blk", "X"}}));
  add_vromfs(a.get());
  // Distinct 99-character prefixes fill the 1024-byte pool after ten or so.
  bool failed = false;
  // Twelve different prefixes need at least 12 * 99 = 1188 bytes, more than the pool has, so some
  // turn must fail. Replacing an image's list does not give the room back.
  for (int i = 0; i < 12 && !failed; i++)
  {
    std::string p(98, char('a' + i));
    p += "/";
    failed = !set_vromfs_strip_prefixes(a.get(), p.c_str());
  }
  EXPECT_TRUE(failed);
  EXPECT_TRUE(set_vromfs_strip_prefixes(a.get(), std::string(98, 'a').append("/").c_str()))
      << "a prefix already pooled is reused";
}

TEST_F(VromfsMountTest, RemoveReturnsMountPathAndCompactsTable)
{
  ImagePtr a(make_image({{"x", "A"}}));
  ImagePtr b(make_image({{"x", "B"}}));
  char pathA[] = "a/";
  char pathB[] = "b/";
  add_vromfs(a.get(), false, pathA);
  add_vromfs(b.get(), false, pathB);
  std::vector<VromfsImage *> unmounted;
  // The lambda captures nothing, so it reaches this test's vector through a static pointer.
  static std::vector<VromfsImage *> *sink;
  sink = &unmounted;
  vromfs_unmount_hook = [](VromfsImage *img) { sink->push_back(img); };
  // EXPECT_EQ compares the addresses here: the very buffer given at mounting comes back.
  EXPECT_EQ(remove_vromfs(a.get()), pathA);
  VromfsImage *first = nullptr;
  ASSERT_TRUE(vromfs_get_mount(0, &first, nullptr, nullptr));
  // b has moved from slot 1 to slot 0.
  EXPECT_EQ(first, b.get());
  EXPECT_EQ(remove_vromfs(a.get()), nullptr);
  EXPECT_EQ(get_vromfs_mount_count(), 1);
  EXPECT_EQ(unmounted, std::vector<VromfsImage *>{a.get()});
  // TearDown still unmounts b, and by then the vector behind sink is gone.
  vromfs_unmount_hook = nullptr;
}

TEST_F(VromfsMountTest, ReplaceKeepsMountPathAndPrefixes)
{
  ImagePtr a(make_image({{"x", "A"}}));
  ImagePtr b(make_image({{"x", "B"}}));
  char path[] = "m/";
  add_vromfs(a.get(), false, path);
  ASSERT_TRUE(set_vromfs_strip_prefixes(a.get(), "pc/"));
  EXPECT_EQ(replace_vromfs(1, b.get()), nullptr) << "empty slot";
  // Slots run from 0 to 63, so 64 lies just past the table.
  EXPECT_EQ(replace_vromfs(64, b.get()), nullptr);
  EXPECT_EQ(replace_vromfs(0, nullptr), nullptr);
  EXPECT_EQ(replace_vromfs(0, b.get()), a.get());
  // The mount path m/ is cut first, then the prefix pc/, which leaves x.
  EXPECT_EQ(find("m/pc/x"), "B");
  EXPECT_STREQ(get_vromfs_mount_path(b.get()), "m/");
}

TEST_F(VromfsMountTest, ChangedMountPathIsSeenThroughBasePaths)
{
  ImagePtr a(make_image({{"x", "A"}}));
  clear_base_paths();
  add_base_path("game/");
  add_vromfs(a.get());
  char path[] = "game/data/";
  // The returned path is the previous one, null as the image was mounted without any.
  EXPECT_EQ(set_vromfs_mount_path(a.get(), path), nullptr);
  EXPECT_TRUE(base_path_image_flag(0));
  // game/ plus data/x gives game/data/x, and the new mount path leaves x.
  EXPECT_EQ(find("data/x"), "A");
}

TEST_F(VromfsMountTest, SixtyFifthMountIsIgnored)
{
  std::vector<ImagePtr> images;
  for (int i = 0; i < 65; i++)
  {
    images.emplace_back(make_image({{"n" + std::to_string(i), "v"}}));
    add_vromfs(images.back().get());
  }
  EXPECT_EQ(get_vromfs_mount_count(), 64);
  // The last image was not entered: it has no mount path and its file is not found, while n63 sits
  // in the last slot.
  EXPECT_EQ(get_vromfs_mount_path(images[64].get()), nullptr);
  EXPECT_EQ(find("n64"), "<none>");
  EXPECT_EQ(find("n63"), "v");
}

TEST_F(VromfsMountTest, PackEntryIsOnlyGivenToCallersThatAskForTheImage)
{
  ImagePtr pack(make_image({{"p.bin", "12345"}}, true));
  ImagePtr mem(make_image({{"p.bin", "mem"}}));
  add_vromfs(pack.get());
  add_vromfs(mem.get());
  ASSERT_TRUE(pack->isPack());
  ASSERT_FALSE(mem->isPack());
  // Without an image pointer the caller could not learn that the entry lies in a pack, so it gets
  // a miss, and the search ends there instead of going on to mem.
  VromfsSpan s = vromfs_find_entry("p.bin");
  EXPECT_EQ(s.data, nullptr) << "later images are not tried";
  VromfsImage *img = nullptr;
  s = vromfs_find_entry("p.bin", &img);
  ASSERT_NE(s.data, nullptr);
  EXPECT_EQ(img, pack.get());
  // The span of a pack entry is read as an offset, which is why this test does not use find(),
  // which would read text from it.
  EXPECT_EQ(s.packOffset(), 4096);
  EXPECT_EQ(s.size, 5u);
  vromfs_read_unlock();
}

TEST_F(VromfsMountTest, DeferredImageEntriesComeFromTheHook)
{
  ImagePtr deferred(make_image({{"a", "?"}, {"b", "?"}}, true));
  // This tag marks the image as deferred, so its entries are asked of the hook.
  memcpy(&deferred->dir.handlerTag, "XPLF", 4);
  ImagePtr real(make_image({{"q", "real-q"}, {"r", "real-r"}}));
  static VromfsImage *target;
  target = real.get();
  // The hook swaps the two indexes to show that its answer is used. b is entry 1, becomes 0 and is
  // read from target's entry 0, q; a becomes 1, gets null and is a miss.
  deferred_vromfs_hook = [](VromfsImage *, int *index, int, int, const char *) -> VromfsImage *
  {
    *index = 1 - *index;
    return *index == 0 ? target : nullptr;
  };
  add_vromfs(deferred.get());
  VromfsImage *img = nullptr;
  EXPECT_EQ(find("b", &img), "real-q");
  EXPECT_EQ(img, real.get());
  EXPECT_EQ(find("a", &img), "<none>");
  EXPECT_EQ(img, nullptr);
}

TEST_F(VromfsMountTest, SortedNameSearchFindsEveryEntry)
{
  std::map<std::string, std::string> files;
  // 7 and 300 share no factor, so i * 7 % 300 takes each number from 0 to 299 once and no name
  // repeats.
  for (int i = 0; i < 300; i++)
    files["d" + std::to_string(i * 7 % 300) + "/f.txt"] = std::to_string(i);
  ImagePtr a(make_image(files));
  for (auto &f : files)
    EXPECT_GE(a->findName(f.first.c_str(), f.first.size()), 0) << f.first;
  // Covers the empty name, beginnings of stored names, one character too few or too many, and
  // names past the last entry.
  for (const char *miss : {"", "a", "d", "d1", "d1/f.tx", "d1/f.txtx", "zz", "\xff"})
    EXPECT_EQ(a->findName(miss, strlen(miss)), -1) << miss;
}
} // namespace
