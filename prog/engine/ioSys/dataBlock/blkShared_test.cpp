#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "prog/engine/ioSys/basePath.h"
#include "prog/engine/ioSys/baseStream.h"
#include "prog/engine/ioSys/dataBlock/blkBinary.h"
#include "prog/engine/ioSys/dataBlock/blkSharedNameMap.h"
#include "prog/engine/ioSys/dataBlock/blkTestUtil.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/ioSys/vromfsGenTestUtil.h"
#include "prog/engine/ioSys/vromfsLoad.h"
#include "prog/engine/ioSys/vromfsMount.h"
#include "prog/engine/ioSys/zstdIo.h"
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

std::string name_map_payload(const std::vector<const char *> &list = {std::begin(SHARED_NAMES), std::end(SHARED_NAMES)})
{
  DataBlockNameMap names;
  for (const char *n : list)
    names.addNameId(n);
  DynamicMemGeneralSaveCB cwr(default_heap(), 0, 64);
  EXPECT_TRUE(write_name_map(cwr, names, nullptr));
  return to_hex(cwr.data, size_t(cwr.dataSize));
}

SharedNameMap *make_shared_names()
{
  SharedNameMap *m = shared_name_map_create();
  for (const char *n : SHARED_NAMES)
    m->addNameId(n);
  return m;
}

std::string shared_body_bytes(const DataBlock &tree)
{
  SharedNameMap shared;
  for (const char *n : SHARED_NAMES)
    shared.addNameId(n);
  DynamicMemGeneralSaveCB cwr(default_heap(), 0, 64);
  EXPECT_TRUE(tree.saveBinaryBody(cwr, &shared));
  return std::string(cwr.data, size_t(cwr.dataSize));
}

std::string shared_body(const DataBlock &tree)
{
  const std::string b = shared_body_bytes(tree);
  return to_hex(b.data(), b.size());
}

// A tree shaped like TREE with its own values: the training samples and the bodies the
// writers pack.
std::string sample_text(int i)
{
  const std::string n = std::to_string(i);
  return "a:i=" + n + "\nown:t=\"v" + n + "\"\nblk{ v:t=\"free text " + n + "\"\n deep{ a:p2=" + n +
         ",2 } }\nblk{ v:t=\"free text\" label:t=\"entry number " + std::to_string(i * 7) + " of the sample set\" }\n";
}

// The dictionary the image's form-5 entries are compressed with: a real one, trained by the
// zstd tool on shared-map bodies of trees like TREE.
const std::string &trained_dict()
{
  static const std::string dict = []
  {
    testutil::TempDir dir;
    std::vector<std::string> args = {"zstd", "-q", "--train", "--maxdict=2048", "-o", dir.file("dict")};
    for (int i = 0; i < 400; i++)
    {
      DataBlock t;
      EXPECT_TRUE(blk_parse(t, sample_text(i)));
      const std::string file = dir.file("s" + std::to_string(i));
      EXPECT_TRUE(testutil::write_file(file, shared_body_bytes(t)));
      args.push_back(file);
    }
    EXPECT_EQ(testutil::run_process(args).exitCode, 0);
    return testutil::read_file(dir.file("dict"));
  }();
  return dict;
}

std::string dict_hex()
{
  return to_hex(trained_dict().data(), trained_dict().size());
}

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
      desc += ", \"name_map\": {\"payload\": \"" + name_map_payload() + "\", \"dict\": \"" + dict_hex() + "\"}";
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
                     name_map_payload() + "\", \"dict\": \"" + dict_hex() + "\"}}";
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

namespace
{
// Hands out one fixed block while it is free, so that an image loaded after another was
// freed lands at the same address; anything else goes to the default heap.
class OneSlotAlloc final : public IMemAlloc
{
public:
  ~OneSlotAlloc() { default_heap()->free(slot); }
  void destroy() override {}
  bool isExhausted() override { return false; }
  size_t getSize(void *p) override { return p == slot ? SIZE : default_heap()->getSize(p); }
  void *alloc(size_t sz) override { return tryAlloc(sz); }
  void *tryAlloc(size_t sz) override
  {
    if (sz > SIZE || slotUsed)
      return default_heap()->tryAlloc(sz);
    slotUsed = true;
    return slot;
  }
  void *allocAligned(size_t sz, size_t alignment) override { return default_heap()->allocAligned(sz, alignment); }
  bool resizeInplace(void *, size_t) override { return false; }
  void *realloc(void *p, size_t sz) override { return p == slot ? nullptr : default_heap()->realloc(p, sz); }
  void free(void *p) override
  {
    if (p == slot)
      slotUsed = false;
    else
      default_heap()->free(p);
  }
  void freeAligned(void *p) override { default_heap()->freeAligned(p); }

private:
  static constexpr size_t SIZE = 1 << 16;
  void *slot = default_heap()->alloc(SIZE);
  bool slotUsed = false;
};

const char *name_map_entry_data(const VromfsImage *img)
{
  const int64_t i = img->findName("\xff?nm", 4);
  return i < 0 ? nullptr : img->dir.spans[i].data;
}
} // namespace

TEST_F(BlkSharedTest, ImageLoadedWhereAFreedOneLayGetsItsOwnNameMap)
{
  // Two images alike but for the order of their shared names.
  OneSlotAlloc slot;
  auto load = [&](const std::vector<const char *> &names, const char *file)
  {
    const std::string desc =
        "{\"files\": [], \"name_map\": {\"payload\": \"" + name_map_payload(names) + "\", \"dict\": \"00\"}}";
    EXPECT_TRUE(vromfs_test::generate_dump(desc, tmp.file(file)).ok);
    return load_vromfs_dump(tmp.file(file).c_str(), &slot);
  };
  VromfsImage *a = load({"a", "blk", "v", "deep"}, "a.bin");
  ASSERT_NE(a, nullptr);
  const char *entryA = name_map_entry_data(a);
  SharedNameMap *ma = acquire_vromfs_name_map(a);
  ASSERT_NE(ma, nullptr);
  EXPECT_STREQ(ma->getName(0), "a");
  // Unused, the map stays cached after its image is gone.
  EXPECT_EQ(release_vromfs_name_map(ma), 0);
  slot.free(a);

  VromfsImage *b = load({"v", "blk", "a", "deep"}, "b.bin");
  ASSERT_EQ(b, a);
  ASSERT_EQ(name_map_entry_data(b), entryA);
  SharedNameMap *mb = acquire_vromfs_name_map(b);
  ASSERT_NE(mb, nullptr);
  EXPECT_NE(mb, ma);
  EXPECT_STREQ(mb->getName(0), "v");
  EXPECT_STREQ(mb->getName(2), "a");
  EXPECT_EQ(release_vromfs_name_map(mb), 0);

  // An image elsewhere whose entry holds the same bytes still shares the cached map.
  VromfsImage *c = load({"v", "blk", "a", "deep"}, "c.bin");
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, b);
  EXPECT_EQ(acquire_vromfs_name_map(c), mb);
  EXPECT_EQ(release_vromfs_name_map(mb), 0);
  slot.free(c);
  slot.free(b);
  EXPECT_EQ(release_unused_blk_name_maps(), 0);
}

// Threads load dictionary-packed files while another mounts and unmounts the image that
// holds the dictionary: no deadlock, no dictionary freed under a decoder.
class BlkConcurrencyShared : public BlkSharedTest
{
};

TEST_F(BlkConcurrencyShared, LoadsWhileDictionaryImageComesAndGoes)
{
  std::string desc = "{\"files\": [" + entry("f5.blk", 5) + "], \"no_dict_entry\": true, \"name_map\": {\"payload\": \"" +
                     name_map_payload() + "\", \"dict\": \"" + dict_hex() + "\"}}";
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

// --- Writers of the shared-name-map forms ------------------------------------------

namespace
{
// Several TREE-like blocks: a body well past the size from which the writers always pack.
std::string big_tree_text()
{
  std::string text = sample_text(1);
  for (int i = 2; i < 6; i++)
    text += "blk{ " + sample_text(i) + "}\n";
  return text;
}

std::string saved_shared(const DataBlock &b, const SharedNameMap *m, bool pack, const ZSTD_CDict *cdict)
{
  DynamicMemGeneralSaveCB cwr(default_heap(), 0, 256);
  EXPECT_TRUE(b.saveWithSharedNameMap(cwr, m, pack, cdict));
  return std::string(cwr.data, size_t(cwr.dataSize));
}

// Takes `limit` bytes, then throws as a full disk would.
class LimitedSave : public IBaseSave
{
public:
  explicit LimitedSave(int limit) : room(limit) {}
  void write(const void *, int n) override
  {
    if (n > room - pos)
      throw SaveException("disk full", pos);
    pos += n;
  }
  int tell() override { return pos; }
  void seekTo(int p) override { pos = p; }
  void seekToEnd(int ofs) override { pos += ofs; }
  const char *targetName() override { return "(limited)"; }
  void flush() override {}

private:
  int room;
  int pos = 0;
};

struct Dicts
{
  ZSTD_CDict *c = zstd_create_cdict(trained_dict().data(), trained_dict().size(), 18, false);
  ZSTD_DDict *d = zstd_create_ddict(trained_dict().data(), trained_dict().size(), false);
  ~Dicts()
  {
    zstd_destroy_cdict(c);
    zstd_destroy_ddict(d);
  }
};
} // namespace

TEST_F(BlkSharedTest, SharedFormWritersRoundTripForBothTreeKinds)
{
  Dicts dicts;
  ASSERT_TRUE(dicts.c && dicts.d);
  SharedNameMap *m = make_shared_names();
  DataBlock rw;
  ASSERT_TRUE(blk_parse(rw, big_tree_text()));
  // The same tree as a packed (binary-loaded) one.
  DynamicMemGeneralSaveCB plain(default_heap(), 0, 256);
  rw.saveToStream(plain);
  DataBlock packed;
  InPlaceMemLoadCB crd(plain.data, int(plain.dataSize));
  ASSERT_TRUE(packed.loadFromStream(crd));

  struct Case
  {
    bool pack;
    bool dict;
    int kind;
  };
  for (const DataBlock *src : {&rw, &packed})
    for (const Case &c : {Case{false, false, 3}, Case{true, false, 4}, Case{true, true, 5}})
    {
      const std::string bytes = saved_shared(*src, m, c.pack, c.dict ? dicts.c : nullptr);
      ASSERT_FALSE(bytes.empty());
      EXPECT_EQ(bytes[0], c.kind);
      InPlaceMemLoadCB in(bytes.data(), int(bytes.size()));
      DataBlock back;
      ASSERT_TRUE(back.loadWithSharedNameMap(in, m, dicts.d)) << c.kind;
      EXPECT_TRUE(back == rw) << c.kind;
      EXPECT_EQ(back.getStore()->shared, m);
      // The plain form is the body itself; the packed forms are smaller than it.
      const std::string body = shared_body_bytes(*src);
      if (c.kind == 3)
        EXPECT_EQ(bytes.substr(1), body);
      else
        EXPECT_LT(bytes.size(), body.size());
    }
  EXPECT_EQ(m->useCount.load(), 0);
  shared_name_map_destroy(m);
}

TEST_F(BlkSharedTest, PackedSharedFormsDecodeWithTheZstdTool)
{
  Dicts dicts;
  SharedNameMap *m = make_shared_names();
  DataBlock t;
  ASSERT_TRUE(blk_parse(t, big_tree_text()));
  ASSERT_TRUE(testutil::write_file(tmp.file("dict"), trained_dict()));
  const std::string body = shared_body_bytes(t);
  const std::string f4 = saved_shared(t, m, true, nullptr);
  const std::string f5 = saved_shared(t, m, true, dicts.c);
  ASSERT_EQ(f4[0], 4);
  ASSERT_EQ(f5[0], 5);
  EXPECT_EQ(testutil::run_process({"zstd", "-q", "-d", "-c"}, f4.substr(1)).out, body);
  EXPECT_EQ(testutil::run_process({"zstd", "-q", "-d", "-c", "-D", tmp.file("dict")}, f5.substr(1)).out, body);
  // Without its dictionary the form-5 frame does not decode.
  EXPECT_NE(testutil::run_process({"zstd", "-q", "-d", "-c"}, f5.substr(1)).exitCode, 0);
  shared_name_map_destroy(m);
}

TEST_F(BlkSharedTest, WrittenFormsLoadFromAMountedImage)
{
  // The writer takes the map and the dictionary from one image; a rebuilt image with the
  // same map and dictionary carries the files it wrote.
  VromfsImage *src = makeImage("", true, "src.bin");
  ASSERT_NE(src, nullptr);
  SharedNameMap *m = acquire_vromfs_name_map(src);
  ZSTD_CDict *cdict = create_vromfs_cdict(src, 18);
  ASSERT_TRUE(m && cdict);
  DataBlock t;
  ASSERT_TRUE(blk_parse(t, big_tree_text()));
  std::string files;
  const char *names[] = {"w3.blk", "w4.blk", "w5.blk"};
  for (int k = 0; k < 3; k++)
  {
    const std::string bytes = saved_shared(t, m, k > 0, k == 2 ? cdict : nullptr);
    ASSERT_EQ(bytes[0], 3 + k);
    files +=
        std::string(k ? "," : "") + "{\"name\": \"" + names[k] + "\", \"data\": \"" + to_hex(bytes.data(), bytes.size()) + "\"}";
  }
  zstd_destroy_cdict(cdict);
  release_vromfs_name_map(m);
  mount(makeImage(files, true, "rebuilt.bin"));
  {
    DataBlock b[3];
    for (int k = 0; k < 3; k++)
    {
      ASSERT_TRUE(b[k].load(names[k])) << names[k];
      EXPECT_TRUE(b[k] == t) << names[k];
      EXPECT_EQ(b[k].getStore()->shared, b[0].getStore()->shared);
    }
  }
  default_heap_free(src);
}

TEST_F(BlkSharedTest, PackSharedBodyStoresSmallIncompressibleBodiesPlain)
{
  Dicts dicts;
  ASSERT_TRUE(testutil::write_file(tmp.file("dict"), trained_dict()));
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 160; i++)
    noise.push_back(char((x = x * 1103515245u + 12345u) >> 24));
  struct Case
  {
    int size;
    bool dict;
    int kind;
  };
  for (const Case &c : {Case{10, false, 3}, Case{10, true, 3}, Case{128, false, 4}, Case{128, true, 5}})
  {
    // The body starts inside its stream: the plain copy must restart from there.
    InPlaceMemLoadCB body(noise.data(), int(noise.size()));
    body.seekTo(7);
    DynamicMemGeneralSaveCB out(default_heap(), 0, 256);
    pack_shared_body(out, body, c.size, c.dict ? dicts.c : nullptr);
    const std::string bytes(out.data, size_t(out.dataSize));
    const std::string want = noise.substr(7, size_t(c.size));
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], c.kind) << c.size;
    if (c.kind == 3)
      EXPECT_EQ(bytes.substr(1), want);
    else
    {
      std::vector<std::string> args = {"zstd", "-q", "-d", "-c"};
      if (c.dict)
        args.insert(args.end(), {"-D", tmp.file("dict")});
      EXPECT_EQ(testutil::run_process(args, bytes.substr(1)).out, want) << c.size;
    }
  }
}

TEST_F(BlkSharedTest, SharedFormWriterReportsWriteErrors)
{
  SharedNameMap *m = make_shared_names();
  DataBlock t;
  ASSERT_TRUE(blk_parse(t, big_tree_text()));
  for (bool pack : {false, true})
    for (int limit : {0, 1, 20})
    {
      LimitedSave cwr(limit);
      EXPECT_FALSE(t.saveWithSharedNameMap(cwr, m, pack, nullptr)) << pack << " " << limit;
    }
  shared_name_map_destroy(m);
}

// --- Merging the names of a rebuilt image ------------------------------------------

namespace
{
std::unique_ptr<DataBlockNameMap> names_of(const std::vector<std::string> &list)
{
  auto m = std::make_unique<DataBlockNameMap>();
  for (const std::string &s : list)
    m->addNameId(s.c_str());
  return m;
}

std::vector<std::string> list_of(const DataBlockNameMap &m)
{
  std::vector<std::string> out;
  for (uint32_t i = 0; i < m.nameCount(); i++)
    out.push_back(m.getName(i));
  return out;
}
} // namespace

TEST(BlkMergeNameMaps, SurvivingIdsKeepTheirNames)
{
  struct Case
  {
    std::vector<std::string> oldNames, newNames, want;
    int added, obsolete, placeholders;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, {"a", "c", "d"}, {"a", "d", "c"}, 1, 1, 0},
      {{"a", "b", "c"}, {"c"}, {"A", "B", "c"}, 0, 2, 2},
      // The last new name fills an obsolete id; the next obsolete id gets a placeholder and
      // "c" stays where files written before the rebuild look for it.
      {{"a", "b", "c"}, {"d", "c"}, {"d", "A", "c"}, 1, 2, 1},
      // Placeholder texts the new names hold are skipped.
      {{"x", "z", "y"}, {"y", "A"}, {"A", "B", "y"}, 1, 2, 1},
      {{"a"}, {"b", "a", "c"}, {"a", "b", "c"}, 2, 0, 0},
      {{}, {"p", "q"}, {"p", "q"}, 2, 0, 0},
      {{"p", "q"}, {}, {"A", "B"}, 0, 2, 2},
  };
  for (const Case &c : cases)
  {
    SharedNameMapMergeCounts stats;
    SharedNameMap *m = merge_shared_name_maps(*names_of(c.newNames), *names_of(c.oldNames), stats);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(list_of(*m), c.want);
    EXPECT_EQ(stats.added, c.added);
    EXPECT_EQ(stats.obsolete, c.obsolete);
    EXPECT_EQ(stats.placeholders, c.placeholders);
    EXPECT_EQ(m->useCount.load(), 0);
    for (const std::string &s : c.newNames)
      EXPECT_NE(m->getNameId(s.c_str()), OAHashNameMapBase::NO_ID) << s;
    shared_name_map_destroy(m);
  }
}

TEST(BlkMergeNameMaps, PlaceholdersCountInBase64LowestDigitFirst)
{
  std::vector<std::string> old;
  for (int i = 0; i < 66; i++)
    old.push_back("gone" + std::to_string(i));
  SharedNameMapMergeCounts stats;
  SharedNameMap *m = merge_shared_name_maps(*names_of({}), *names_of(old), stats);
  const std::vector<std::string> got = list_of(*m);
  ASSERT_EQ(got.size(), 66u);
  EXPECT_EQ(got[0], "A");
  EXPECT_EQ(got[26], "a");
  EXPECT_EQ(got[62], "+");
  EXPECT_EQ(got[63], "/");
  EXPECT_EQ(got[64], "AB");
  EXPECT_EQ(got[65], "BB");
  EXPECT_EQ(stats.placeholders, 66);
  shared_name_map_destroy(m);
}

TEST(BlkMergeNameMaps, FilesOfTheOldMapReadTheirSurvivingNames)
{
  // A body written against the old map, read with the merged one: names that survived
  // the rebuild come back unchanged.
  std::unique_ptr<DataBlockNameMap> oldNames = names_of({"a", "gone", "blk", "v", "deep"});
  SharedNameMap *old = shared_name_map_create();
  for (const std::string &s : list_of(*oldNames))
    old->addNameId(s.c_str());
  DataBlock t;
  ASSERT_TRUE(blk_parse(t, TREE));
  DynamicMemGeneralSaveCB cwr(default_heap(), 0, 64);
  ASSERT_TRUE(t.saveBinaryBody(cwr, old));
  SharedNameMapMergeCounts stats;
  SharedNameMap *merged = merge_shared_name_maps(*names_of({"deep", "v", "blk", "fresh", "a"}), *oldNames, stats);
  EXPECT_EQ(list_of(*merged), (std::vector<std::string>{"a", "fresh", "blk", "v", "deep"}));
  {
    InPlaceMemLoadCB crd(cwr.data, int(cwr.dataSize));
    DataBlock back;
    ASSERT_TRUE(back.loadBinaryBody(crd, merged));
    EXPECT_TRUE(back == t);
  }
  shared_name_map_destroy(old);
  shared_name_map_destroy(merged);
}
