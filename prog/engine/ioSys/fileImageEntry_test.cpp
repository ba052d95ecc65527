// Files that live in mounted packed images, opened through the file handle interface.
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "prog/engine/ioSys/basePath.h"
#include "prog/engine/ioSys/fileHandle.h"
#include "prog/engine/ioSys/fileHooks.h"
#include "prog/engine/ioSys/fileMmap.h"
#include "prog/engine/ioSys/fileOps.h"
#include "prog/engine/ioSys/fileResolve.h"
#include "prog/engine/ioSys/vromfsMount.h"
#include "testing/testUtil.h"

namespace
{
struct Entry
{
  std::string name, bytes;
};

// An image held in memory; entries must come sorted by name.
struct MemImage
{
  // These vectors own the names and bytes; img.dir only points into them.
  std::vector<std::string> names;
  std::vector<const char *> namePtrs;
  std::vector<std::string> bytes;
  std::vector<VromfsSpan> spans;
  VromfsImage img{};

  MemImage(const std::vector<Entry> &entries, uint8_t precedence, int64_t mtime)
  {
    for (const Entry &e : entries)
    {
      names.push_back(e.name);
      bytes.push_back(e.bytes);
    }
    // Pointers are taken only after all the strings are stored. A growing vector moves its
    // strings, and short ones keep their characters inside the object, so earlier pointers would
    // be left dangling.
    for (size_t i = 0; i < entries.size(); i++)
    {
      namePtrs.push_back(names[i].c_str());
      // A null data pointer means that no entry was found, so an empty entry gets a non-null
      // address instead. Its size of 0 keeps that address from being read.
      spans.push_back({bytes[i].empty() ? (const char *)1 : bytes[i].data(), bytes[i].size()});
    }
    img.mtime = mtime;
    img.precedence = precedence;
    img.dir.names = namePtrs.data();
    img.dir.nameCount = namePtrs.size();
    img.dir.spans = spans.data();
    img.dir.spanCount = spans.size();
  }
};

// A pack image: only the directory in memory, the bytes in a pack file at the given
// offsets. Directory, names, spans and the pack path share one block after the header.
struct PackImage
{
  std::vector<std::string> names;
  std::unique_ptr<char[]> block;
  VromfsImage *img = nullptr;

  PackImage(const std::vector<std::pair<std::string, std::pair<int64_t, uint64_t>>> &entries, const std::string &packPath)
  {
    // Offsets are from the start of the block: the header, n name pointers, n spans, then the path
    // with its terminator. With one entry the path starts one pointer and one span after the
    // header.
    size_t n = entries.size();
    size_t namesAt = sizeof(VromfsImage);
    size_t spansAt = namesAt + n * sizeof(const char *);
    size_t pathAt = spansAt + n * sizeof(VromfsSpan);
    block.reset(new char[pathAt + packPath.size() + 1]());
    // Built inside the block, whose array owns the storage, so img must not be deleted separately.
    img = new (block.get()) VromfsImage{};
    memcpy(block.get() + pathAt, packPath.c_str(), packPath.size() + 1);
    const char **namePtrs = (const char **)(block.get() + namesAt);
    VromfsSpan *spans = (VromfsSpan *)(block.get() + spansAt);
    // All names are stored before their pointers are taken, since growth would move them.
    for (const auto &e : entries)
      names.push_back(e.first);
    for (size_t i = 0; i < n; i++)
    {
      namePtrs[i] = names[i].c_str();
      // The data field carries the entry's offset in the pack file, not an address in memory.
      spans[i] = {(const char *)(intptr_t)entries[i].second.first, entries[i].second.second};
    }
    img->mtime = 1234567;
    img->dir.names = namePtrs;
    img->dir.nameCount = n;
    img->dir.spans = spans;
    img->dir.spanCount = n;
    // Counted from body() and not from the start of the block; it marks where the directory ends
    // and the pack path begins.
    img->dir.dirEnd = uint32_t(block.get() + pathAt - img->body());
    // MemImage leaves this field at zero; here it is set because the bytes are in a pack file.
    img->dir.packWord = 1;
  }
};

std::string read_all(FileHandle fp)
{
  std::string out;
  char buf[64];
  for (int n; (n = file_read(fp, buf, sizeof(buf))) > 0;)
    out.append(buf, size_t(n));
  return out;
}

// "<null>" keeps a failed open apart from an empty file, which gives "". After a failure fromImage
// keeps its old value.
std::string read_name(const char *name, int flags, bool *fromImage = nullptr)
{
  FileHandle fp = file_open(name, flags);
  if (!fp)
    return "<null>";
  if (fromImage)
    *fromImage = file_get_vromfs(fp) != nullptr;
  std::string s = read_all(fp);
  file_close(fp);
  return s;
}

class FileImageEntryTest : public ::testing::Test
{
protected:
  testutil::TempDir dir;
  std::vector<VromfsImage *> mounted;

  void SetUp() override
  {
    clear_base_paths();
    add_base_path((dir.path() + "/").c_str());
    add_base_path("");
  }
  void TearDown() override
  {
    for (VromfsImage *img : mounted)
      remove_vromfs(img);
    clear_base_paths();
  }
  void mount(VromfsImage *img)
  {
    add_vromfs(img);
    mounted.push_back(img);
  }
};

TEST_F(FileImageEntryTest, PrecedenceDecidesBetweenImageAndDisk)
{
  testutil::write_file(dir.file("both.blk"), "disk");
  MemImage first({{"both.blk", "image"}, {"only.blk", "only image"}}, 0, 100);
  mount(&first.img);

  bool fromImage = false;
  // With precedence 0 file_open notes the entry but tries the disk first, and the disk has this
  // name.
  EXPECT_EQ(read_name("both.blk", VF_READ, &fromImage), "disk");
  EXPECT_FALSE(fromImage);
  EXPECT_EQ(read_name("only.blk", VF_READ, &fromImage), "only image"); // disk missing: the image
  EXPECT_TRUE(fromImage);
  // VF_PACKED_ONLY takes the entry whatever the precedence, without looking at the disk.
  EXPECT_EQ(read_name("both.blk", VF_READ | VF_PACKED_ONLY), "image");
  EXPECT_EQ(read_name("only.blk", VF_READ | VF_DISK_ONLY | VF_QUIET), "<null>");

  // file_open reads precedence at each open, so changing it on a mounted image affects the very
  // next call.
  first.img.precedence = 1;
  EXPECT_EQ(read_name("both.blk", VF_READ), "image");
  EXPECT_EQ(read_name("both.blk", VF_READ | VF_DISK_ONLY), "disk");
  EXPECT_EQ(read_name("ONLY.BLK", VF_READ), "only image"); // lookups fold case
  // The file exists on disk, but under its absolute name the image has no entry, and
  // VF_PACKED_ONLY rules out the disk.
  EXPECT_EQ(read_name(dir.file("both.blk").c_str(), VF_READ | VF_PACKED_ONLY | VF_QUIET), "<null>");
}

TEST_F(FileImageEntryTest, PackedOnlyMissReportsMissing)
{
  // Static, because the hook is a plain function pointer and its lambda cannot capture a local.
  static std::vector<std::string> missing;
  missing.clear();
  file_missing_hook = [](const char *n) { missing.push_back(n); };
  testutil::write_file(dir.file("disk.blk"), "disk");
  MemImage img({{"x.blk", "x"}}, 1, 0);
  mount(&img.img);
  EXPECT_EQ(read_name("disk.blk", VF_READ | VF_PACKED_ONLY), "<null>");
  // This fixture's TearDown does not reset hooks, so the test does it.
  file_missing_hook = nullptr;
  EXPECT_EQ(missing, std::vector<std::string>{"disk.blk"});
}

TEST_F(FileImageEntryTest, InMemoryEntryIsReadInPlace)
{
  MemImage img({{"a.txt", "line one\nline two"}, {"empty", ""}}, 1, 42);
  mount(&img.img);
  FileHandle fp = file_open("a.txt", VF_READ);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(file_get_vromfs(fp), &img.img);
  int size = 0;
  // The same address as the image's own bytes: the entry was not copied.
  EXPECT_EQ(file_get_mem_data(fp, &size), img.bytes[0].data());
  // Two lines of 8 characters and one newline make 17.
  EXPECT_EQ(size, 17);
  const void *mapped = file_mmap(fp, &size, 0, 5);
  // The mapping of an entry held in memory is just a pointer into it, 5 bytes from the start here,
  // which leaves the 12 passed to file_munmap.
  EXPECT_EQ(mapped, img.bytes[0].data() + 5);
  file_munmap(mapped, 12); // bytes of an open memory file: left alone
  // Offset 17 is the end of the entry, so there is nothing left to map.
  EXPECT_EQ(file_mmap(fp, &size, 0, 17), nullptr);
  char buf[32];
  EXPECT_STREQ(file_gets(buf, sizeof(buf), fp), "line one");
  EXPECT_STREQ(file_gets(buf, sizeof(buf), fp), "line two");
  EXPECT_EQ(file_gets(buf, sizeof(buf), fp), nullptr);
  file_close(fp);
  // Reading lines dropped the newline from the caller's buffer only; the image still has it.
  EXPECT_EQ(img.bytes[0], "line one\nline two");

  EXPECT_EQ(read_name("empty", VF_READ), "");
  FileStat st;
  ASSERT_EQ(file_stat("a.txt", &st), 0);
  EXPECT_EQ(st.size, 17);
  EXPECT_EQ(st.mtime, 42);
  EXPECT_EQ(st.atime, -1);
  EXPECT_EQ(st.ctime, -1);
  EXPECT_TRUE(check_file_exists("a.txt"));
  EXPECT_FALSE(check_file_exists("b.txt"));
  // The name exists only in the image, so there is no disk path to give. The variant that knows
  // images hands back the very pointer it was given, which is why name is kept in a variable.
  EXPECT_EQ(resolve_file_path("a.txt"), nullptr);
  const char *name = "a.txt";
  EXPECT_EQ(resolve_file_path_with_vromfs(name), name);
}

TEST_F(FileImageEntryTest, PackEntryIsReadThroughThePackFile)
{
  std::string pack = dir.file("data.pack");
  // After 5000 filler bytes the entry takes 11 + 7 + 5 = 23 bytes. "AFTER" follows at once, so a
  // read that ran past the entry would pick it up.
  std::string content = std::string(5000, '#') + "first line\nsecond\nthird" + "AFTER";
  testutil::write_file(pack, content);
  PackImage img({{"p.txt", {5000, 23}}}, pack);
  mount(img.img);

  static int packOpens = 0;
  packOpens = 0;
  file_opened_hook = [](const char *, FILE *, int flags) { packOpens += flags == 1; };
  FileHandle fp = file_open("p.txt", VF_READ);
  file_opened_hook = nullptr;
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(packOpens, 1);
  EXPECT_EQ(file_length(fp), 23);
  int size = 0;
  EXPECT_EQ(file_get_mem_data(fp, &size), nullptr);
  EXPECT_EQ(size, 23);

  char buf[64];
  // Lines of a pack-backed entry keep their newline, unlike those of an entry held in memory.
  EXPECT_STREQ(file_gets(buf, sizeof(buf), fp), "first line\n");
  EXPECT_EQ(file_tell(fp), 11);
  EXPECT_STREQ(file_gets(buf, sizeof(buf), fp), "second\n");
  EXPECT_STREQ(file_gets(buf, sizeof(buf), fp), "third"); // cut at the entry's end
  EXPECT_EQ(file_tell(fp), 23);
  EXPECT_EQ(file_gets(buf, sizeof(buf), fp), nullptr);

  // 23 - 5 is 18, where "third" begins; from offset 6 the later read can get only 23 - 6 = 17
  // bytes.
  ASSERT_EQ(file_seek_end(fp, -5), 0);
  EXPECT_EQ(read_all(fp), "third");
  ASSERT_EQ(file_seek_to(fp, 6), 0);
  EXPECT_EQ(file_read(fp, buf, 100), 17);

  // The offset counts within the entry, so 11 is byte 5011 of the pack file. Length 0 asks for the
  // rest, 23 - 11 = 12 bytes.
  const char *mapped = (const char *)file_mmap(fp, &size, 0, 11);
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(std::string(mapped, 12), "second\nthird");
  file_munmap(mapped, 12);
  EXPECT_EQ(file_close(fp), 0);

  img.img->dir.handlerTag = 0x46504C58;
  EXPECT_EQ(file_open("p.txt", VF_READ | VF_PACKED_ONLY), nullptr);
}

TEST(FileMmap, DiskFileMapsFromAnyOffset)
{
  testutil::TempDir dir;
  std::string data;
  // 26 does not divide 4096, so a mapping that is off by one page shows other letters.
  for (int i = 0; i < 20000; i++)
    data.push_back(char('a' + i % 26));
  testutil::write_file(dir.file("m"), data);
  FileHandle fp = file_open(dir.file("m").c_str(), VF_READ);
  ASSERT_NE(fp, nullptr);
  int size = 0;
  // The platform maps only from page boundaries, so the offsets on both sides of 4096 and inside a
  // page check that the returned pointer is moved to the byte asked for.
  for (int offset : {0, 1, 4095, 4096, 12345, 19999})
  {
    const char *p = (const char *)file_mmap(fp, &size, 100, offset);
    ASSERT_NE(p, nullptr) << offset;
    EXPECT_EQ(size, 20000);
    // Near the end fewer than 100 bytes are left: at offset 19999 it is 20000 - 19999 = 1.
    int len = std::min(100, 20000 - offset);
    EXPECT_EQ(std::string(p, size_t(len)), data.substr(size_t(offset), size_t(len)));
    file_munmap(p, len);
  }
  // An offset equal to the size leaves nothing to map, and a negative one or a null handle is
  // refused as well.
  EXPECT_EQ(file_mmap(fp, &size, 0, 20000), nullptr);
  EXPECT_EQ(file_mmap(fp, &size, 0, -1), nullptr);
  EXPECT_EQ(file_mmap(nullptr, &size, 0, 0), nullptr);
  file_munmap(nullptr, 10);
  file_close(fp);
}
} // namespace
