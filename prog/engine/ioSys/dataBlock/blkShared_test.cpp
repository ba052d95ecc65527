#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "prog/engine/ioSys/basePath.h"
#include "prog/engine/ioSys/dataBlock/blkBinary.h"
#include "prog/engine/ioSys/dataBlock/blkSharedNameMap.h"
#include "prog/engine/ioSys/dataBlock/blkTestUtil.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/ioSys/vromfsGenTestUtil.h"
#include "prog/engine/ioSys/vromfsLoad.h"
#include "prog/engine/ioSys/vromfsMount.h"
#include "testing/testUtil.h"

namespace
{
const char *SHARED_NAMES[] = {"a", "blk", "v", "deep"};
const char *TREE = "a:i=1\nown:t=\"v\"\nblk{ v:t=\"free text\"\n deep{ a:p2=1,2 } }\nblk{ v:t=\"free text\" }\n";

std::string to_hex(const char *p, size_t n)
{
  static const char D[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++)
    s += {D[(unsigned char)p[i] >> 4], D[p[i] & 15]};
  return s;
}

std::string name_map_payload()
{
  DataBlockNameMap names;
  for (const char *n : SHARED_NAMES)
    names.addNameId(n);
  DynamicMemGeneralSaveCB cwr(default_heap(), 0, 64);
  EXPECT_TRUE(write_name_map(cwr, names, nullptr));
  return to_hex(cwr.data, size_t(cwr.dataSize));
}

std::string shared_body(const DataBlock &tree)
{
  SharedNameMap shared;
  for (const char *n : SHARED_NAMES)
    shared.addNameId(n);
  DynamicMemGeneralSaveCB cwr(default_heap(), 0, 64);
  EXPECT_TRUE(tree.saveBinaryBody(cwr, &shared));
  return to_hex(cwr.data, size_t(cwr.dataSize));
}

// The raw-content dictionary the image's form-5 entries are compressed with.
const char *DICT_HEX = "613a693d310a6f776e3a743d2276220a626c6b7b20763a743d22667265652074657874220a";

class BlkSharedTest : public ::testing::Test
{
protected:
  testutil::TempDir tmp;
  std::vector<VromfsImage *> mounted;
  DataBlock tree;

  void SetUp() override
  {
    ASSERT_TRUE(blk_parse(tree, TREE));
    clear_base_paths();
    add_base_path("");
  }
  void TearDown() override
  {
    for (VromfsImage *img : mounted)
    {
      remove_vromfs(img);
      default_heap_free(img);
    }
    release_unused_blk_name_maps();
    release_unused_vromfs_dicts();
    clear_base_paths();
  }
  VromfsImage *makeImage(const std::string &files, bool with_map = true, const char *file = "img.bin")
  {
    std::string desc = "{\"files\": [" + files + "]";
    if (with_map)
      desc += ", \"name_map\": {\"payload\": \"" + name_map_payload() + "\", \"dict\": \"" + DICT_HEX + "\"}";
    desc += "}";
    vromfs_test::GeneratedDump g = vromfs_test::generate_dump(desc, tmp.file(file));
    EXPECT_TRUE(g.ok) << desc;
    return load_vromfs_dump(tmp.file(file).c_str(), default_heap());
  }
  VromfsImage *mount(VromfsImage *img)
  {
    add_vromfs(img);
    mounted.push_back(img);
    return img;
  }
  std::string entry(const char *name, int form) const
  {
    return std::string("{\"name\": \"") + name + "\", \"blk\": " + std::to_string(form) + ", \"payload\": \"" +
           shared_body(tree) + "\"}";
  }
};
} // namespace

TEST_F(BlkSharedTest, FormsThreeToFiveLoadFromAMountedImageSharingOneMap)
{
  VromfsImage *img = mount(makeImage(entry("f3.blk", 3) + "," + entry("f4.blk", 4) + "," + entry("f5.blk", 5)));
  ASSERT_NE(img, nullptr);
  {
    DataBlock b3, b4, b5;
    ASSERT_TRUE(b3.load("f3.blk"));
    ASSERT_TRUE(b4.load("f4.blk"));
    ASSERT_TRUE(b5.load("f5.blk"));
    EXPECT_TRUE(b3 == tree);
    EXPECT_TRUE(b4 == tree);
    EXPECT_TRUE(b5 == tree);
    SharedNameMap *m = b3.getStore()->shared;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(b4.getStore()->shared, m);
    EXPECT_EQ(b5.getStore()->shared, m);
    EXPECT_EQ(m->useCount.load(), 3);
    EXPECT_EQ(release_unused_blk_name_maps(), 1);
    // Saved plainly, the tree carries the names it uses and reloads without the image.
    DynamicMemGeneralSaveCB cwr(default_heap(), 0, 64);
    b5.saveToStream(cwr);
    DataBlock plain;
    InPlaceMemLoadCB crd(cwr.data, int(cwr.dataSize));
    ASSERT_TRUE(plain.loadFromStream(crd));
    EXPECT_TRUE(plain == tree);
    EXPECT_EQ(plain.getStore()->shared, nullptr);
  }
  EXPECT_EQ(release_unused_blk_name_maps(), 0);
  EXPECT_EQ(release_unused_vromfs_dicts(), 0);
}

TEST_F(BlkSharedTest, TextIncludesAFormFiveFile)
{
  mount(makeImage(entry("f5.blk", 5) + ",{\"name\": \"main.blk\", \"text\": \"x:i=3\\ninclude \\\"f5.blk\\\"\\n\"}"));
  ReportScope rs;
  DataBlock b;
  ASSERT_TRUE(b.load("main.blk"));
  EXPECT_EQ(b.getInt("x", 0), 3);
  EXPECT_STREQ(b.getStr("own", ""), "v");
  EXPECT_EQ(b.blockCount(), 2u);
}

TEST_F(BlkSharedTest, RefusalsClearTheValidFlag)
{
  mount(makeImage(entry("f3.blk", 3), false));
  ReportScope rs;
  DataBlock b;
  EXPECT_FALSE(b.load("f3.blk"));
  EXPECT_FALSE(b.isValid());
  EXPECT_NE(rs.rep.last().find("missing shared namemap for binary format (\\3, \\4, \\5)"), std::string::npos);

  const std::string bytes("\x03\x00\x01\x00\x00\x00\x00\x00", 8);
  InPlaceMemLoadCB crd(bytes.data(), int(bytes.size()));
  DataBlock m;
  EXPECT_FALSE(m.loadFromStream(crd, "m.blk"));
  EXPECT_FALSE(m.isValid());
  EXPECT_NE(rs.rep.last().find("may be read from vromfs only"), std::string::npos);
}

TEST_F(BlkSharedTest, CorruptFramesAreReadErrorsAndNothingIsCached)
{
  mount(makeImage(entry("f4.blk", 4).insert(entry("f4.blk", 4).size() - 1, ", \"flip\": 7") + "," +
                  entry("f5.blk", 5).insert(entry("f5.blk", 5).size() - 1, ", \"flip\": 9")));
  for (const char *name : {"f4.blk", "f5.blk"})
  {
    ReportScope rs;
    DataBlock b;
    EXPECT_FALSE(b.load(name)) << name;
    EXPECT_FALSE(b.isValid());
    EXPECT_NE(rs.rep.last().find("BLK read error"), std::string::npos);
  }
  EXPECT_EQ(release_unused_blk_name_maps(), 0);
}

TEST_F(BlkSharedTest, BrokenNameMapEntryCachesNothing)
{
  // A name-map entry with its id but no frame ends early: a read error, nothing cached.
  std::string desc =
      "{\"files\": [" + entry("f3.blk", 3) + ", {\"name\": \"\\u00ff?nm\", \"data\": \"" + std::string(80, '0') + "\"}]}";
  vromfs_test::GeneratedDump g = vromfs_test::generate_dump(desc, tmp.file("bad.bin"));
  ASSERT_TRUE(g.ok);
  VromfsImage *img = mount(load_vromfs_dump(tmp.file("bad.bin").c_str(), default_heap()));
  ASSERT_NE(img, nullptr);
  EXPECT_THROW(acquire_vromfs_name_map(img), IGenLoad::LoadException);
  ReportScope rs;
  DataBlock b;
  EXPECT_FALSE(b.load("f3.blk"));
  EXPECT_EQ(release_unused_blk_name_maps(), 0);
}

TEST_F(BlkSharedTest, DictionaryFoundInAnotherImageIsFreedWithIt)
{
  // The first image has the map but not the dictionary file; the second holds the file.
  std::string desc = "{\"files\": [" + entry("f5.blk", 5) + "], \"no_dict_entry\": true, \"name_map\": {\"payload\": \"" +
                     name_map_payload() + "\", \"dict\": \"" + DICT_HEX + "\"}}";
  ASSERT_TRUE(vromfs_test::generate_dump(desc, tmp.file("a.bin")).ok);
  VromfsImage *a = mount(load_vromfs_dump(tmp.file("a.bin").c_str(), default_heap()));
  VromfsImage *b = mount(makeImage("", true, "b.bin"));
  ASSERT_TRUE(a && b);
  ZSTD_DDict *d1 = acquire_vromfs_dict(a);
  ZSTD_DDict *d2 = acquire_vromfs_dict(b);
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(d1, d2); // same id, one record
  EXPECT_EQ(release_vromfs_dict(d1), 1);
  EXPECT_EQ(release_vromfs_dict(d2), 0);
  DataBlock t;
  ASSERT_TRUE(t.load("f5.blk"));
  EXPECT_TRUE(t == tree);
  remove_vromfs(b);
  EXPECT_EQ(release_vromfs_dict(d1), -1); // freed with its image
  remove_vromfs(a);
}

// Threads load dictionary-packed files while another mounts and unmounts the image that
// holds the dictionary: no deadlock, no dictionary freed under a decoder.
class BlkConcurrencyShared : public BlkSharedTest
{
};

TEST_F(BlkConcurrencyShared, LoadsWhileDictionaryImageComesAndGoes)
{
  std::string desc = "{\"files\": [" + entry("f5.blk", 5) + "], \"no_dict_entry\": true, \"name_map\": {\"payload\": \"" +
                     name_map_payload() + "\", \"dict\": \"" + DICT_HEX + "\"}}";
  ASSERT_TRUE(vromfs_test::generate_dump(desc, tmp.file("a.bin")).ok);
  VromfsImage *a = mount(load_vromfs_dump(tmp.file("a.bin").c_str(), default_heap()));
  VromfsImage *b = makeImage("", true, "b.bin");
  ASSERT_TRUE(a && b);
  std::atomic<bool> stop{false};
  std::atomic<int> loaded{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++)
    readers.emplace_back(
        [&]
        {
          ReportScope rs;
          for (int i = 0; i < 40; i++)
          {
            DataBlock blk;
            if (blk.load("f5.blk"))
            {
              EXPECT_TRUE(blk == tree);
              loaded++;
            }
          }
        });
  std::thread mounter(
      [&]
      {
        for (int i = 0; i < 60 && !stop; i++)
        {
          add_vromfs(b);
          remove_vromfs(b);
        }
      });
  for (std::thread &t : readers)
    t.join();
  stop = true;
  mounter.join();
  add_vromfs(b);
  mounted.push_back(b);
  DataBlock last;
  EXPECT_TRUE(last.load("f5.blk"));
}
