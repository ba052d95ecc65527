/*
 * Builds small dumps from JSON descriptions, feeds them to the loaders both as files and as bytes
 * in memory, and checks which are accepted and what the resulting images hold. A generated dump
 * also reports its own offsets, so a test can damage a copy at a known place or work out which
 * value to patch. Images come from a counting heap in the fixture and go back through it, or
 * through the release function that fits their kind. A second fixture mounts images in the file
 * layer; there an image has to be unmounted before it is released, and the teardown unmounts what
 * a stopped test left behind.
 */
#include "prog/engine/ioSys/vromfsLoad.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "prog/engine/ioSys/basePath.h"
#include "prog/engine/ioSys/fileHandle.h"
#include "prog/engine/ioSys/vromfsGenTestUtil.h"
#include "prog/engine/ioSys/vromfsMount.h"
#include "prog/engine/ioSys/vromfsTestChecker.h"
#include "prog/engine/log/logCapture.h"
#include "prog/engine/memory/memAlloc.h"
#include "testing/testUtil.h"

namespace
{
using vromfs_test::GeneratedDump;

// Forwards to the default heap, remembers the largest request and can refuse everything.
class CountingAlloc final : public IMemAlloc
{
public:
  // Largest size asked of tryAlloc since a test last zeroed it; the other allocation calls are not
  // recorded.
  size_t largest = 0;
  // Makes tryAlloc alone return null; alloc, allocAligned and realloc still succeed.
  bool refuse = false;

  // Nothing to do: the object is a fixture member and is not allocated on its own.
  void destroy() override {}
  bool isExhausted() override { return false; }
  size_t getSize(void *p) override { return default_heap()->getSize(p); }
  void *alloc(size_t sz) override { return default_heap()->alloc(sz); }
  void *tryAlloc(size_t sz) override
  {
    // Recorded before the refusal is decided, so a request that is turned down still counts.
    largest = std::max(largest, sz);
    return refuse ? nullptr : default_heap()->tryAlloc(sz);
  }
  void *allocAligned(size_t sz, size_t alignment) override { return default_heap()->allocAligned(sz, alignment); }
  bool resizeInplace(void *, size_t) override { return false; }
  void *realloc(void *p, size_t sz) override { return default_heap()->realloc(p, sz); }
  void free(void *p) override { default_heap()->free(p); }
  void freeAligned(void *p) override { default_heap()->freeAligned(p); }
};

// The names are listed in sorted order, so z/last.txt is file 3 in the tables, and its text is
// exactly 16 bytes long. The tests that patch the last data-table record depend on both facts.
const char *const FILES = R"([{"name":"a.txt","text":"alpha"},{"name":"dir/b.bin","data":"000102ff"},)"
                          R"({"name":"empty.txt","text":""},{"name":"z/last.txt","text":"the last file 16"}])";

// Takes further keys without a leading comma: "kinds":true gives {"files":[...],"kinds":true}, and
// an empty string gives {"files":[...]}.
std::string desc(const std::string &extra_keys)
{
  return std::string(R"({"files":)") + FILES + (extra_keys.empty() ? "" : ",") + extra_keys + "}";
}

// Copies by the span's size, so zero bytes inside an entry survive and an empty entry reads
// nothing. Suits in-memory images only, because a pack's spans hold file offsets instead of
// addresses.
std::string entry(const VromfsImage *img, const char *name)
{
  int64_t i = img->findName(name, strlen(name));
  if (i < 0)
    return "<none>";
  return std::string(img->dir.spans[i].data, img->dir.spans[i].size);
}

class VromfsLoadTest : public ::testing::Test
{
protected:
  testutil::TempDir tmp;
  CountingAlloc heap;

  // Leaves the dump on disk under the given name and also returns its bytes with their offsets. A
  // second call with the same name replaces the file, which the loops over cases rely on. A failed
  // generation is reported but does not stop the test.
  GeneratedDump make(const std::string &description, const char *name = "img.vromfs.bin")
  {
    GeneratedDump g = vromfs_test::generate_dump(description, tmp.file(name));
    EXPECT_TRUE(g.ok) << description;
    return g;
  }
  // Writes to a name of its own, so the generated file stays as it was. No checker is passed,
  // which leaves the digest as the check on the bytes.
  VromfsImage *loadFile(const std::string &bytes, const char *name = "edited.bin")
  {
    testutil::write_file(tmp.file(name), bytes);
    return load_vromfs_dump(tmp.file(name).c_str(), &heap);
  }
  // One free is enough because a loaded image is a single allocation. Tests also pass null here
  // after a load that was rightly refused.
  void release(VromfsImage *img) { heap.free(img); }
};

// The ASSERT lines return from this helper only, not from the test that called it. A caller that
// goes on to use the image must therefore test it for null itself.
void expect_entries(const VromfsImage *img)
{
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->dir.nameCount, 4u);
  EXPECT_EQ(entry(img, "a.txt"), "alpha");
  // The explicit length is needed because the data starts with a zero byte; without it the
  // expected string would be empty.
  EXPECT_EQ(entry(img, "dir/b.bin"), std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(entry(img, "z/last.txt"), "the last file 16");
  int64_t e = img->findName("empty.txt", 9);
  ASSERT_GE(e, 0);
  EXPECT_EQ(img->dir.spans[e].size, 0u);
  // An empty entry gets the non-null address 1, which must not be read; its size of 0 is what
  // keeps readers away from it.
  EXPECT_EQ(img->dir.spans[e].data, reinterpret_cast<const char *>(1));
  EXPECT_FALSE(img->isPack());
  EXPECT_EQ(img->precedence, 1);
}

// The same four entries must come out whatever the packing or the directory layout, so a single
// helper can judge each case through both loaders.
TEST_F(VromfsLoadTest, EveryBodyFormAndDirectoryLayoutLoadsFromFileAndMemory)
{
  const char *cases[] = {
      R"("body":"stored")",
      R"("body":"stored","dir":32)",
      R"("body":"stored","old_layout":true)",
      R"("body":"stored","dir":32,"old_layout":true)",
      R"("body":"zstd")",
      R"("body":"zstd-nosize")",
      R"("body":"zlib")",
      R"("body":"zlib-raw")",
      R"("body":"zstd","digest_table":true)",
      R"("body":"zlib","magic":"VRFx","ext":{"version":77,"tail":"a1a2"})",
  };
  for (const char *c : cases)
  {
    SCOPED_TRACE(c);
    GeneratedDump g = make(desc(c));
    VromfsImage *img = load_vromfs_dump(tmp.file("img.vromfs.bin").c_str(), &heap);
    expect_entries(img);
    struct stat st;
    ASSERT_EQ(stat(tmp.file("img.vromfs.bin").c_str(), &st), 0);
    if (img)
    {
      // A dump loaded from a file takes that file's modification time; one loaded from memory has
      // no file and gets -1.
      EXPECT_EQ(img->mtime, int64_t(st.st_mtime));
    }
    release(img);
    img = load_vromfs_from_memory(g.dump.data(), int64_t(g.dump.size()), &heap);
    expect_entries(img);
    if (img)
    {
      EXPECT_EQ(img->mtime, -1);
    }
    release(img);
  }
}

// A version of 0 is ambiguous: a plain "VRFs" dump and a file that does not exist both give it.
TEST_F(VromfsLoadTest, ExtensionVersionAndFlagsAreKept)
{
  GeneratedDump g = make(desc(R"("magic":"VRFx","ext":{"version":1234,"flags":0})"));
  VromfsImage *img = load_vromfs_dump(tmp.file("img.vromfs.bin").c_str(), &heap);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->version, 1234u);
  EXPECT_EQ(read_vromfs_dump_version(tmp.file("img.vromfs.bin").c_str()), 1234u);
  release(img);
  make(desc(""), "plain.bin");
  EXPECT_EQ(read_vromfs_dump_version(tmp.file("plain.bin").c_str()), 0u);
  EXPECT_EQ(read_vromfs_dump_version(tmp.file("missing.bin").c_str()), 0u);
}

TEST_F(VromfsLoadTest, WrongDigestFailsBothForms)
{
  for (const char *body : {R"("body":"stored")", R"("body":"zstd")"})
  {
    GeneratedDump g = make(desc(body));
    std::string bad = g.dump;
    // Flips one bit in the fourth digest byte and leaves the body alone, so only a loader that
    // compares digests can notice.
    bad[size_t(g.digestOffset + 3)] ^= 1;
    EXPECT_EQ(loadFile(bad), nullptr) << body;
    // The plain memory loader looks at no digest; the checked one does.
    VromfsImage *img = load_vromfs_from_memory(bad.data(), int64_t(bad.size()), &heap);
    EXPECT_NE(img, nullptr);
    release(img);
    EXPECT_EQ(load_vromfs_from_memory_checked(bad.data(), int64_t(bad.size()), &heap), nullptr);
    // The undamaged dump passes the same checked loader, which ties the refusal above to the
    // flipped bit.
    img = load_vromfs_from_memory_checked(g.dump.data(), int64_t(g.dump.size()), &heap);
    expect_entries(img);
    release(img);
  }
}

TEST_F(VromfsLoadTest, DigestMatchesPythonMd5OfTheBody)
{
  GeneratedDump g = make(desc(R"("body":"zstd")"));
  uint8_t digest[16];
  ASSERT_TRUE(read_vromfs_dump_md5(tmp.file("img.vromfs.bin").c_str(), digest));
  EXPECT_EQ(testutil::to_hex(digest, 16), testutil::to_hex(g.dump.substr(size_t(g.digestOffset), 16)));
  // Keeps 15 of the 16 digest bytes; a partial digest has to be reported as unreadable and not
  // padded out.
  testutil::write_file(tmp.file("cut.bin"), g.dump.substr(0, size_t(g.digestOffset + 15)));
  EXPECT_FALSE(read_vromfs_dump_md5(tmp.file("cut.bin").c_str(), digest));
}

// One dump without a digest has three outcomes: without a checker it loads and logs a warning,
// with a checker that demands a signature it is refused, and with one that allows unsigned dumps
// it loads.
TEST_F(VromfsLoadTest, DumpEndingAfterItsBodyLoadsUncheckedWithAWarningUnlessACheckerRefuses)
{
  GeneratedDump g = make(desc(R"("body":"zstd")"));
  std::string cut = g.dump.substr(0, size_t(g.digestOffset));
  testutil::write_file(tmp.file("cut.bin"), cut);
  {
    LogCapture log;
    VromfsImage *img = load_vromfs_dump(tmp.file("cut.bin").c_str(), &heap);
    expect_entries(img);
    release(img);
    EXPECT_NE(log.text().find("without a digest check"), std::string::npos) << log.text();
  }
  // A reference to settings shared with the checkers the factory makes. They outlive this test, so
  // the last line puts allowUnsigned back to false; an early return added in between would leak
  // the changed value into later tests.
  auto &settings = vromfs_test::evp_checker_settings();
  settings.allowUnsigned = false;
  EXPECT_EQ(load_vromfs_dump(tmp.file("cut.bin").c_str(), &heap, vromfs_test::evp_checker_factory), nullptr);
  EXPECT_EQ(load_vromfs_from_memory_checked(cut.data(), int64_t(cut.size()), &heap, vromfs_test::evp_checker_factory), nullptr);
  settings.allowUnsigned = true;
  VromfsImage *img = load_vromfs_dump(tmp.file("cut.bin").c_str(), &heap, vromfs_test::evp_checker_factory);
  expect_entries(img);
  release(img);
  settings.allowUnsigned = false;
}

TEST_F(VromfsLoadTest, CutDumpsAreRefused)
{
  GeneratedDump g = make(desc(R"("body":"zstd")"));
  // In the header, in the body, and with 1 to 15 digest bytes.
  for (int64_t keep : {int64_t(10), g.bodyOffset + 5, g.digestOffset - 1, g.digestOffset + 1, g.digestOffset + 15})
  {
    std::string cut = g.dump.substr(0, size_t(keep));
    EXPECT_EQ(loadFile(cut), nullptr) << keep;
    EXPECT_EQ(load_vromfs_from_memory_checked(cut.data(), int64_t(cut.size()), &heap), nullptr) << keep;
  }
}

TEST_F(VromfsLoadTest, BytesAfterTheDigestWithoutACheckerStillHaveTheDigestCompared)
{
  GeneratedDump g = make(desc(R"("body":"stored")"));
  // The 300 extra bytes sit where a signature would be. With no checker to read them they are
  // ignored, and the digest before them still decides.
  VromfsImage *img = loadFile(g.dump + std::string(300, 'S'));
  expect_entries(img);
  release(img);
}

TEST_F(VromfsLoadTest, PlatformTagsAndMagic)
{
  struct Case
  {
    const char *platform;
    // The last case has the bytes 50 43 of the first one moved to the front, so a tag must match
    // by position and not merely contain the right bytes.
    bool loads;
  } cases[] = {{"00005043", true}, {"00694f53", true}, {"00616e64", true}, {"00005044", false}, {"50430000", false}};
  for (auto &c : cases)
  {
    GeneratedDump g = make(desc(std::string(R"("platform":")") + c.platform + "\""));
    VromfsImage *img = load_vromfs_dump(tmp.file("img.vromfs.bin").c_str(), &heap);
    EXPECT_EQ(img != nullptr, c.loads) << c.platform;
    release(img);
    img = load_vromfs_from_memory(g.dump.data(), int64_t(g.dump.size()), &heap);
    EXPECT_EQ(img != nullptr, c.loads) << c.platform;
    release(img);
  }
  GeneratedDump g = make(desc(""));
  std::string bad = g.dump;
  bad[3] = 'q';
  EXPECT_EQ(loadFile(bad), nullptr);
  EXPECT_EQ(load_vromfs_from_memory(bad.data(), int64_t(bad.size()), &heap), nullptr);
  // One byte less than the 16-byte header, so the size has to be refused before any header field
  // is read.
  EXPECT_EQ(load_vromfs_from_memory(g.dump.data(), 15, &heap), nullptr);
}

TEST_F(VromfsLoadTest, KindTable)
{
  GeneratedDump g = make(desc(R"("kinds":true)"));
  VromfsImage *img = load_vromfs_dump(tmp.file("img.vromfs.bin").c_str(), &heap);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->hasFileKinds, 1u);
  ASSERT_NE(img->fileKinds, nullptr);
  // The table in the dump starts with a marker byte 1, followed by one byte per file. Reading 0,
  // the plain kind, at index 0 shows that fileKinds points past the marker and can be indexed by
  // file number.
  EXPECT_EQ(img->fileKinds[0], 0);
  EXPECT_EQ(img->extFlags, VROMFS_EXT_HAS_KIND_TABLE);
  release(img);

  // A first byte other than 1: loads without the table.
  make(desc(R"("kinds":true,"kinds_first":7)"));
  img = load_vromfs_dump(tmp.file("img.vromfs.bin").c_str(), &heap);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->fileKinds, nullptr);
  EXPECT_EQ(img->hasFileKinds, 0u);
  release(img);

  // Announced by the flags, but the extension is only 8 bytes long.
  g = make(desc(R"("magic":"VRFx","ext":{"flags":2,"size":8})"));
  // The table's offset occupies extension bytes 8 to 11, so an announced table needs at least 12
  // bytes of extension. This is a refusal, unlike the wrong marker above, which merely drops the
  // table.
  EXPECT_EQ(load_vromfs_dump(tmp.file("img.vromfs.bin").c_str(), &heap), nullptr);
  EXPECT_EQ(load_vromfs_from_memory(g.dump.data(), int64_t(g.dump.size()), &heap), nullptr);
}

TEST_F(VromfsLoadTest, InMemoryImageWithDigestTableIsNeverTakenForAPack)
{
  make(desc(R"("digest_table":true)"));
  VromfsImage *img = load_vromfs_dump(tmp.file("img.vromfs.bin").c_str(), &heap);
  ASSERT_NE(img, nullptr);
  EXPECT_FALSE(img->isPack());
  // A pack opened from a dump with a digest table carries a packWord other than 1 and still counts
  // as a pack, so the word has to be 0 here for the image to be read from memory.
  EXPECT_EQ(img->dir.packWord, 0u);
  release(img);
}

// Each patch leaves a directory that points outside the body or at itself; the digest
// matches, so only the directory check can refuse it.
TEST_F(VromfsLoadTest, DirectoriesPointingOutsideTheBodyAreRefusedBeforeUse)
{
  // The unpatched dump only supplies positions. The patched dumps are generated from the same
  // files and the same kinds key, so their tables lie at the same offsets.
  GeneratedDump base = make(desc(R"("kinds":true)"), "base.bin");
  const uint32_t namesAt = base.bodyU32(0), dataAt = base.bodyU32(16);
  const uint32_t bodySize = uint32_t(base.unpackedSize);
  // Data-table records are 16 bytes, with the offset at +0 and the size at +4; three records
  // further on is the last file's.
  const uint32_t lastData = dataAt + 3 * 16;
  // Dumps the value's bytes as they lie in memory, so on a little-endian machine 52 becomes
  // "34000000", and patch(0, 52) yields [0,"34000000"].
  auto hex32 = [](uint32_t v) { return testutil::to_hex(&v, 4); };
  auto patch = [&](uint32_t at, uint32_t v) { return "[" + std::to_string(at) + ",\"" + hex32(v) + "\"]"; };
  // The last file's 16 bytes make the span cases work: an offset of bodySize - 4 leaves room for 4
  // of them, and 0xFFFFFFF0 + 16 wraps to 0 in 32 bits, which would pass a comparison done in that
  // width. Likewise bodySize - 20 leaves 20 bytes for a digest table that takes 20 per file, 80 in
  // all.
  std::vector<std::string> patches = {
      patch(0, bodySize),               // names table past the end
      patch(0, 52),                     // names table not aligned
      patch(0, 8),                      // names table inside the directory
      patch(4, 0x0FFFFFFF),             // file count far beyond the tables
      patch(16, bodySize - 8),          // data table runs past the end
      patch(16, namesAt),               // data table on the names table
      patch(16, 40),                    // data table inside the directory
      patch(20, 3),                     // data-table count neither 0 nor the file count
      patch(namesAt + 8, bodySize),     // a name past the end
      patch(namesAt + 8, bodySize - 1), // a name without its terminating zero
      patch(namesAt + 8, dataAt + 4),   // a name inside the data table
      patch(lastData, bodySize - 4),    // last span runs past the end
      patch(lastData, 0xFFFFFFF0),      // an offset that would wrap in 32 bits
      patch(lastData + 4, 0xFFFFFFFF),  // a huge size
      patch(40, bodySize - 20),         // digest table past the end
  };
  for (const std::string &p : patches)
  {
    // With a packed body the directory can be judged only after unpacking, so both forms are
    // needed to show that the check runs on either path.
    for (const char *body : {R"("body":"stored")", R"("body":"zstd")"})
    {
      GeneratedDump g = make(desc(std::string(R"("kinds":true,"patch_body":[)") + p + "]," + body));
      SCOPED_TRACE(p + body);
      EXPECT_EQ(load_vromfs_dump(tmp.file("img.vromfs.bin").c_str(), &heap), nullptr);
      EXPECT_EQ(load_vromfs_from_memory(g.dump.data(), int64_t(g.dump.size()), &heap), nullptr);
    }
  }
}

TEST_F(VromfsLoadTest, KindTableOutsideTheBodyIsRefused)
{
  GeneratedDump base = make(desc(R"("kinds":true)"), "base.bin");
  // The kind-table offset sits in extension bytes 8..11.
  const size_t kindField = 16 + 8;
  // The table takes five bytes, the marker and four kinds. The first offset starts at the very
  // end, the second starts inside with two bytes left, and the third has its top bit set and would
  // turn negative as a signed 32-bit number.
  for (uint32_t bad : {uint32_t(base.unpackedSize), uint32_t(base.unpackedSize - 2), 0x80000010u})
  {
    std::string dump = base.dump;
    memcpy(&dump[kindField], &bad, 4);
    EXPECT_EQ(loadFile(dump), nullptr) << bad;
    // This loader looks at no digest, so its refusal has to come from checking the offset.
    EXPECT_EQ(load_vromfs_from_memory(dump.data(), int64_t(dump.size()), &heap), nullptr) << bad;
  }
}

// The stated sizes are absurd for the few bytes behind them: 900000000 bytes would need at least
// 27466 packed bytes at zstd's ratio and 872094 at deflate's. Returning null is not enough; the
// request must not be made either.
TEST_F(VromfsLoadTest, NothingIsAllocatedThatTheDataCannotProduce)
{
  struct Case
  {
    const char *keys;
  } cases[] = {
      {R"("body":"stored","unpacked_size":2000000000)"},     // stored body beyond the file
      {R"("body":"zstd","unpacked_size":2000000000)"},       // frame states another size
      {R"("body":"zstd-nosize","unpacked_size":900000000)"}, // beyond zstd's ratio
      {R"("body":"zlib","unpacked_size":900000000)"},        // beyond deflate's ratio
  };
  for (auto &c : cases)
  {
    GeneratedDump g = make(desc(c.keys));
    // Zeroed before each load, since the field keeps the maximum and an earlier case would
    // otherwise hide or cause a failure. The limit of 1 MiB leaves room for small working buffers.
    heap.largest = 0;
    EXPECT_EQ(load_vromfs_dump(tmp.file("img.vromfs.bin").c_str(), &heap), nullptr) << c.keys;
    EXPECT_LT(heap.largest, size_t(1) << 20) << c.keys;
    heap.largest = 0;
    EXPECT_EQ(load_vromfs_from_memory(g.dump.data(), int64_t(g.dump.size()), &heap), nullptr) << c.keys;
    EXPECT_LT(heap.largest, size_t(1) << 20) << c.keys;
  }
}

// Each call has a single null among otherwise usable arguments, so a refusal can be traced to that
// argument.
TEST_F(VromfsLoadTest, NullArgumentsAreRefusals)
{
  GeneratedDump g = make(desc(""));
  EXPECT_EQ(load_vromfs_dump(nullptr, &heap), nullptr);
  EXPECT_EQ(load_vromfs_dump(tmp.file("img.vromfs.bin").c_str(), nullptr), nullptr);
  EXPECT_EQ(load_vromfs_from_memory(nullptr, 100, &heap), nullptr);
  EXPECT_EQ(load_vromfs_from_memory(g.dump.data(), int64_t(g.dump.size()), nullptr), nullptr);
  EXPECT_EQ(open_vromfs_pack(nullptr, &heap, VF_QUIET), nullptr);
  EXPECT_EQ(read_vromfs_dump_version(nullptr), 0u);
}

TEST_F(VromfsLoadTest, FailedAllocationIsARefusal)
{
  GeneratedDump g = make(desc(R"("body":"zstd")"));
  // Set after the dump has been generated. It needs no reset, because each test gets a fresh
  // fixture and with it a fresh heap.
  heap.refuse = true;
  EXPECT_EQ(load_vromfs_dump(tmp.file("img.vromfs.bin").c_str(), &heap), nullptr);
  EXPECT_EQ(load_vromfs_from_memory(g.dump.data(), int64_t(g.dump.size()), &heap), nullptr);
  EXPECT_EQ(open_vromfs_pack(tmp.file("img.vromfs.bin").c_str(), &heap, VF_QUIET), nullptr);
}

TEST_F(VromfsLoadTest, CorruptPackedBodiesFailTheLoad)
{
  for (const char *body : {R"("body":"zstd")", R"("body":"zlib")", R"("body":"zlib-raw")"})
  {
    GeneratedDump g = make(desc(body));
    std::string bad = g.dump;
    // Changes every seventh byte but leaves the first six and the last four bytes of the body
    // alone, so the damage sits in the packed data. The memory loader skips the digest and has to
    // fail on the data itself.
    for (int64_t i = g.bodyOffset + 6; i < g.bodyOffset + g.storedSize - 4; i += 7)
      bad[size_t(i)] ^= 0x5A;
    EXPECT_EQ(loadFile(bad), nullptr) << body;
    EXPECT_EQ(load_vromfs_from_memory(bad.data(), int64_t(bad.size()), &heap), nullptr) << body;
  }
}

TEST(VromfsScramble, MasksCoverTheFirstAndTheLastAlignedSixteenBytes)
{
  // The writer in testdata/ scrambles independently from the same mask file.
  for (uint32_t size : {10u, 16u, 20u, 31u, 32u, 40u, 43u})
  {
    std::string zeros(size, '\0');
    std::string scrambled = zeros;
    vromfs_scramble_body(reinterpret_cast<uint8_t *>(scrambled.data()), size);
    // Bytecode writing is switched off so that importing the generator leaves no cache directory
    // in the source tree. The newline added to the expected text below is the one print appends.
    testutil::ProcessResult r =
        testutil::run_python("import sys; sys.dont_write_bytecode = True; sys.path.insert(0, sys.argv[1]); import vromfs_gen; "
                             "print(vromfs_gen.scramble(bytes(int(sys.argv[2]))).hex())",
                             {testutil::source_dir() + "/testdata", std::to_string(size)});
    EXPECT_EQ(testutil::to_hex(scrambled) + "\n", r.out) << size;
    // A second pass must restore the zeros; loading depends on the same function undoing what the
    // writer applied.
    std::string back = scrambled;
    vromfs_scramble_body(reinterpret_cast<uint8_t *>(back.data()), size);
    EXPECT_EQ(back, zeros);
  }
  // At 20 bytes there is no room for a second block, so bytes 16 to 19 stay untouched. At 40 the
  // masked blocks are 0 to 15 and 24 to 39, and the eight bytes between them stay as they were.
  std::string twenty(20, '\0'), forty(40, '\0');
  vromfs_scramble_body(reinterpret_cast<uint8_t *>(twenty.data()), 20);
  vromfs_scramble_body(reinterpret_cast<uint8_t *>(forty.data()), 40);
  EXPECT_EQ(twenty.substr(16), std::string(4, '\0'));
  EXPECT_EQ(forty.substr(16, 8), std::string(8, '\0'));
}

// Base paths and mounts belong to the whole process and not to the fixture, so both ends of a test
// clean them up.
class VromfsMountedTest : public VromfsLoadTest
{
protected:
  void SetUp() override
  {
    clear_base_paths();
    add_base_path("");
  }
  void TearDown() override
  {
    VromfsImage *img;
    // Keeps asking for mount 0, because removing the first mount brings the next one to that
    // index. This only unmounts; the images are not freed here.
    while (vromfs_get_mount(0, &img, nullptr, nullptr))
      remove_vromfs(img);
    clear_base_paths();
  }
  // Returns a marker text instead of failing, so a comparison shows whether the name could not be
  // opened or the read came up short. An empty file gives an empty string, which differs from
  // both.
  std::string readAll(const char *name)
  {
    FileHandle fp = file_open(name, VF_READ);
    if (!fp)
      return "<none>";
    std::string out(size_t(file_length(fp)), '\0');
    int n = file_read(fp, out.data(), int(out.size()));
    file_close(fp);
    return n == int(out.size()) ? out : "<short>";
  }
  // Put in front of the entry names: res/a.txt finds the entry a.txt. As a member it stays alive
  // until the teardown has removed the mounts.
  char mountPath[32] = "res/";
};

TEST_F(VromfsMountedTest, LoadedImageServesTheFileLayer)
{
  make(desc(R"("body":"zstd","digest_table":true)"));
  VromfsImage *img = load_vromfs_dump(tmp.file("img.vromfs.bin").c_str(), &heap);
  ASSERT_NE(img, nullptr);
  add_vromfs(img, false, mountPath);
  EXPECT_EQ(readAll("res/a.txt"), "alpha");
  // Stored names are lower case, so this succeeds only if the file layer folds the case of the
  // name it is asked for.
  EXPECT_EQ(readAll("res/Z/Last.txt"), "the last file 16");
  FileStat st;
  ASSERT_EQ(file_stat("res/empty.txt", &st), 0);
  EXPECT_EQ(st.size, 0);
  EXPECT_EQ(st.mtime, img->mtime);
  EXPECT_EQ(readAll("res/empty.txt"), "");
  // Must come before the release, or the file layer would keep a pointer to freed memory.
  remove_vromfs(img);
  release(img);
}

TEST_F(VromfsMountedTest, PackKeepsItsDirectoryAndReadsEntriesFromTheFile)
{
  make(desc(R"("body":"stored","kinds":true)"));
  VromfsImage *pack = open_vromfs_pack(tmp.file("img.vromfs.bin").c_str(), &heap);
  ASSERT_NE(pack, nullptr);
  EXPECT_TRUE(pack->isPack());
  EXPECT_EQ(pack->dir.packWord, 1u);
  EXPECT_EQ(pack->dir.handlerTag, 0u);
  EXPECT_STREQ(pack->packPath(), tmp.file("img.vromfs.bin").c_str());
  EXPECT_EQ(pack->hasFileKinds, 1u);
  add_vromfs(pack, false, mountPath);
  // Read through the file layer, since a pack image holds just the directory and its spans are
  // positions in the pack file.
  EXPECT_EQ(readAll("res/a.txt"), "alpha");
  EXPECT_EQ(readAll("res/dir/b.bin"), std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(readAll("res/z/last.txt"), "the last file 16");
  remove_vromfs(pack);
  release_vromfs_pack_image(pack, &heap);

  make(desc(R"("body":"stored","digest_table":true)"), "digests.bin");
  pack = open_vromfs_pack(tmp.file("digests.bin").c_str(), &heap);
  ASSERT_NE(pack, nullptr);
  // With a digest table packWord is no longer 1, so code has to ask isPack() and must not compare
  // the word with 1.
  EXPECT_NE(pack->dir.packWord, 1u);
  EXPECT_TRUE(pack->isPack());
  release_vromfs_pack_image(pack, &heap);

  // Without files it is still a pack, so releasing it frees it.
  make(R"({"files":[]})", "empty.bin");
  pack = open_vromfs_pack(tmp.file("empty.bin").c_str(), &heap);
  ASSERT_NE(pack, nullptr);
  EXPECT_EQ(pack->dir.nameCount, 0u);
  EXPECT_TRUE(pack->isPack());
  release_vromfs_pack_image(pack, &heap);
}

TEST_F(VromfsMountedTest, PackRefusals)
{
  GeneratedDump base = make(desc(""), "base.bin");
  const uint32_t namesAt = base.bodyU32(0);
  auto hex32 = [](uint32_t v) { return testutil::to_hex(&v, 4); };
  struct Case
  {
    std::string keys;
    const char *why;
  } cases[] = {
      {R"("body":"zstd")", "packed body"},
      {R"("dir":32)", "short directory"},
      {R"("patch_body":[[32,")" + hex32(40) + "\"]]", "directory end below 48"},
      {R"("patch_body":[[32,")" + hex32(namesAt + 8) + "\"]]", "directory end cuts the tables"},
      {R"("patch_body":[[32,")" + hex32(uint32_t(base.unpackedSize) + 1) + "\"]]", "directory end past the body"},
      {R"("patch_body":[[)" + std::to_string(base.bodyU32(16) + 48) + ",\"" + hex32(uint32_t(base.unpackedSize)) + "\"]]",
       "span past the body"},
  };
  for (auto &c : cases)
  {
    make(desc(c.keys));
    LogCapture log;
    EXPECT_EQ(open_vromfs_pack(tmp.file("img.vromfs.bin").c_str(), &heap), nullptr) << c.why;
    // The message is matched in two pieces because the path stands between them.
    EXPECT_NE(log.text().find("open_vromfs_pack <"), std::string::npos) << c.why;
    EXPECT_NE(log.text().find(">  failed"), std::string::npos) << c.why;
  }
  // A pack cut inside its body: the spans would reach past the file.
  std::string cut = base.dump.substr(0, size_t(base.digestOffset - 4));
  testutil::write_file(tmp.file("cut.bin"), cut);
  EXPECT_EQ(open_vromfs_pack(tmp.file("cut.bin").c_str(), &heap, VF_QUIET), nullptr);
}

TEST(VromfsDumpHeader, PartsAndDirectoryOfAStoredDump)
{
  testutil::TempDir tmp;
  GeneratedDump g = vromfs_test::generate_dump(desc(R"("kinds":true,"digest_table":true)"), tmp.file("d.bin"));
  ASSERT_TRUE(g.ok);
  VromfsDumpParts parts;
  ASSERT_TRUE(parse_vromfs_dump_header(g.dump.data(), int64_t(g.dump.size()), parts));
  // Eight bytes of extension plus the four that hold the kind table's offset.
  EXPECT_EQ(parts.extSize, 12u);
  EXPECT_EQ(int64_t(parts.bodySize), g.storedSize);
  EXPECT_EQ(parts.digest - parts.header, g.digestOffset);
  EXPECT_EQ(parts.signature, nullptr);
  VromfsDirectoryParts dir;
  ASSERT_TRUE(check_vromfs_directory(parts, dir));
  EXPECT_EQ(dir.fileCount, 4u);
  // The marker byte and one kind for each of the four files; the digest table below takes 20 bytes
  // for each, 80 in all.
  EXPECT_EQ(dir.kindTableSize, 5u);
  EXPECT_EQ(dir.digestTableSize, 80u);
  EXPECT_EQ(dir.dataStart % 16, 0u);
  EXPECT_FALSE(parse_vromfs_dump_header(g.dump.data(), g.digestOffset + 15, parts));
  EXPECT_FALSE(parse_vromfs_dump_header(g.dump.data(), 15, parts));

  // Older layout: no data-table count, so the directory check refuses it.
  g = vromfs_test::generate_dump(desc(R"("old_layout":true)"), tmp.file("d.bin"));
  // Parsing succeeds because it only locates the parts and does not look into the body. It has to
  // be repeated after each new dump, since the parts point into the bytes of the previous one.
  ASSERT_TRUE(parse_vromfs_dump_header(g.dump.data(), int64_t(g.dump.size()), parts));
  EXPECT_FALSE(check_vromfs_directory(parts, dir));
  // A packed body cannot be checked.
  g = vromfs_test::generate_dump(desc(R"("body":"zstd")"), tmp.file("d.bin"));
  ASSERT_TRUE(parse_vromfs_dump_header(g.dump.data(), int64_t(g.dump.size()), parts));
  EXPECT_FALSE(check_vromfs_directory(parts, dir));
}
} // namespace

namespace
{
TEST_F(VromfsMountedTest, InPlaceImagePointsIntoTheCallersDump)
{
  GeneratedDump g = make(desc(R"("kinds":true,"digest_table":true,"sign":"unpacked")"));
  // A dump marked as signed must have something after its digest. The builder reports where that
  // starts and does not verify it, so any text will do.
  std::string dump = g.dump + "signature";
  VromfsInPlaceSizes sizes;
  VromfsImage *img = make_vromfs_image_in_place(dump.data(), int64_t(dump.size()), &heap, &sizes);
  expect_entries(img);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(sizes.headerSize, 16u);
  EXPECT_EQ(sizes.extSize, 12u);
  EXPECT_EQ(sizes.bodyEnd, g.digestOffset);
  EXPECT_EQ(sizes.signatureOffset, g.digestOffset + 16);
  // Smaller than the body, because the image copies the directory and leaves the file data in the
  // dump. The dump therefore has to stay alive and unchanged until the image is released.
  EXPECT_LT(int64_t(sizes.dirSize), g.unpackedSize);
  EXPECT_EQ(img->hasFileKinds, 1u);
  int64_t i = img->findName("a.txt", 5);
  ASSERT_GE(i, 0);
  EXPECT_GE(img->dir.spans[i].data, dump.data());
  EXPECT_LT(img->dir.spans[i].data, dump.data() + dump.size());
  add_vromfs(img, false, mountPath);
  EXPECT_EQ(readAll("res/z/last.txt"), "the last file 16");
  remove_vromfs(img);
  release(img);

  g = make(desc(R"("body":"zstd")"));
  // A packed body is refused: there are no plain entry bytes in the dump for the spans to point
  // at.
  EXPECT_EQ(make_vromfs_image_in_place(g.dump.data(), int64_t(g.dump.size()), &heap, &sizes), nullptr);
}

TEST_F(VromfsMountedTest, SingleEntryImages)
{
  const char text[] = "single entry";
  // The name becomes cfg/one.txt: Sub/.. cancels out and the rest is lower-cased. The size leaves
  // out the literal's terminating zero.
  VromfsImage *copied = make_single_file_mem_image(&heap, text, sizeof(text) - 1, "Sub/../Cfg/One.TXT", true);
  VromfsImage *borrowed = make_single_file_mem_image(&heap, text, sizeof(text) - 1, "two.txt", false);
  ASSERT_NE(copied, nullptr);
  ASSERT_NE(borrowed, nullptr);
  EXPECT_STREQ(copied->dir.names[0], "cfg/one.txt");
  EXPECT_NE(copied->dir.spans[0].data, text);
  // Without copying, the span is the caller's own pointer, so that memory must outlive the image.
  EXPECT_EQ(borrowed->dir.spans[0].data, text);
  EXPECT_FALSE(copied->isPack());
  add_vromfs(copied, false, mountPath);
  add_vromfs(borrowed, false, mountPath);
  EXPECT_EQ(readAll("res/cfg/one.txt"), "single entry");
  EXPECT_EQ(readAll("res/two.txt"), "single entry");
  remove_vromfs(copied);
  remove_vromfs(borrowed);
  // Takes no allocator, since a single-entry image remembers the one it was made with.
  release_single_entry_image(copied);
  release_single_entry_image(borrowed);

  // Ten digits fill offsets 0 to 9, so the entry starts at 10 and its text is 11 bytes long,
  // matching the arguments below.
  testutil::write_file(tmp.file("pack.bin"), "0123456789entry bytes");
  VromfsImage *pack = make_single_file_pack_image(&heap, tmp.file("pack.bin").c_str(), 10, 11, "In/Pack.bin");
  ASSERT_NE(pack, nullptr);
  EXPECT_TRUE(pack->isPack());
  EXPECT_STREQ(pack->packPath(), tmp.file("pack.bin").c_str());
  add_vromfs(pack, false, mountPath);
  EXPECT_EQ(readAll("res/in/pack.bin"), "entry bytes");
  remove_vromfs(pack);
  release_single_entry_image(pack);
  VromfsImage *missing = make_single_file_pack_image(&heap, tmp.file("pack.bin").c_str(), 0, 4, "m.bin");
  ASSERT_NE(missing, nullptr);
  // Offset 0 means a missing entry, so the image is still made but its span reports -1. An entry
  // at the very start of a pack file cannot be expressed this way.
  EXPECT_EQ(missing->dir.spans[0].packOffset(), -1);
  release_single_entry_image(missing);
}
} // namespace
