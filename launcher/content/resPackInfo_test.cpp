/*
 * Checks which packs a resource pack list yields, what their parsed tables hold and what gets
 * logged about the rest. Pack bytes come from a Python generator, many are then altered at fixed
 * offsets with put_u32, and OnePack writes them beside a one-pack list and loads that list. The
 * tests compare the load result, the accepted pack and the captured log, so a LogCapture must be
 * created before the load it observes. The patched offsets fit the default three-entry and
 * three-texture packs, and changing those constants moves the fields.
 */
#include "launcher/content/resPackInfo.h"

#include <stdint.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "launcher/content/resPackTestUtil.h"
#include "prog/engine/ioSys/genStream.h"
#include "prog/engine/log/logCapture.h"

using namespace respack_test;

namespace
{
// A pack written by the folder generator's own pack writer.
std::string build_pack(const char *kind, const std::string &json)
{
  // The script prints the pack as hex so that its binary bytes pass unchanged through a text
  // output stream.
  testutil::ProcessResult r =
      testutil::run_python("import sys, json\n"
                           "sys.path.insert(0, sys.argv[1])\n"
                           "import respack_gen as g\n"
                           "p = (g.build_grp if sys.argv[2] == 'grp' else g.build_dxp)(json.loads(sys.argv[3]))\n"
                           "sys.stdout.write(p.data.hex())\n",
                           {testutil::source_dir() + "/testdata", kind, json});
  std::string bytes;
  // Two hex digits make one byte, so "4752" gives 0x47 and 0x52. The i + 1 bound ignores an odd
  // last character and makes empty output an empty pack.
  for (size_t i = 0; i + 1 < r.out.size(); i += 2)
    bytes.push_back(char(strtol(r.out.substr(i, 2).c_str(), nullptr, 16)));
  return bytes;
}

// Overwrites four bytes in place in the host's byte order. There is no bounds check: at + 4 must
// not exceed the string's size.
void put_u32(std::string &bytes, size_t at, uint32_t v)
{
  memcpy(&bytes[at], &v, 4);
}
// Counterpart of put_u32 with the same bounds rule; memcpy avoids an unaligned read through a cast
// pointer.
uint32_t get_u32(const std::string &bytes, size_t at)
{
  uint32_t v;
  memcpy(&v, &bytes[at], 4);
  return v;
}

// Name, data size and fill per entry. The different sizes 10, 20 and 30 make a size assigned to
// the wrong entry visible, and the count of three fixes the table offsets used below.
constexpr const char *THREE_ENTRIES = R"([["a", 10, "a"], ["bb", 20, "b"], ["ccc", 30, "c"]])";
constexpr const char *THREE_TEXTURES = R"([["a", 10, "a", [1, 2, 3]], ["bb", 20, "b", [1, 2, 3]], ["ccc", 30, "c", [1, 2, 3]]])";

// The entries argument is spliced into the JSON as it stands, so it must already be a valid JSON
// array.
std::string grp(const char *magic = "GRP3", const std::string &entries = THREE_ENTRIES)
{
  return build_pack("grp", std::string(R"({"name": "p", "magic": ")") + magic + R"(", "entries": )" + entries + "}");
}
std::string dxp(int version = 3, const std::string &textures = THREE_TEXTURES)
{
  return build_pack("dxp", R"({"name": "p", "version": )" + std::to_string(version) + R"(, "textures": )" + textures + "}");
}

// A folder with one listed pack, loaded as the patcher loads the installed state (or,
// with header copies, the new one).
struct OnePack
{
  // Declared first and so destroyed last: the folder outlives the loaded packs, and it must exist
  // while the constructor writes into it.
  testutil::TempDir dir;
  ResPackList grps, dxps;
  std::vector<std::string> grpDest, dxpDest;
  bool ok = false;

  // With header_copy set, only the copy (pack name plus suffix) is written and the pack itself
  // does not exist, so a successful load proves that the copy was read. The null pack folder makes
  // the loader look beside the list, and header_copy also selects "NEW" rather than "OLD" as the
  // log label.
  OnePack(const std::string &bytes, bool is_grp, bool header_copy = false, IGameResPatchProgressBar *progress = nullptr)
  {
    const char *name = is_grp ? "p.grp" : "p.dxp.bin";
    testutil::write_file(dir.file(name) + (header_copy ? RES_PACK_HEADER_COPY_SUFFIX : ""), bytes);
    testutil::write_file(dir.file("resPacks.blk"),
                         std::string(is_grp ? "gameResPacks" : "ddsxTexPacks") + "{ pack:t=\"" + name + "\" }\n");
    ok = loadResPackList(dir.file("resPacks.blk").c_str(), nullptr, "/dest", grps, dxps, &grpDest, &dxpDest, header_copy,
                         progress, !header_copy);
  }
  // Null unless exactly one pack was accepted across both lists, so tests use it for acceptance
  // and for rejection. The pointer belongs to this OnePack and ends with it.
  ResPackInfo *only() { return grps.size() + dxps.size() == 1 ? (grps.empty() ? dxps[0] : grps[0]).get() : nullptr; }
};

TEST(ResPackList, LoadsGrpEntriesWithSizesFromTheirOffsets)
{
  std::string bytes = grp();
  OnePack p(bytes, true);
  ASSERT_TRUE(p.ok);
  ResPackInfo *info = p.only();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->packSize, int32_t(bytes.size()));
  EXPECT_EQ(info->path, p.dir.file("p.grp"));
  ASSERT_EQ(info->entryCount, 3u);
  EXPECT_STREQ(info->entryName(2), "ccc");
  EXPECT_EQ(info->entrySizes, (std::vector<int32_t>{10, 20, 30}));
  // The last entry has no following offset to end at; its 30 bytes must reach exactly to the end
  // of the file.
  EXPECT_EQ(info->entryOffset(2) + 30, bytes.size());
  const uint32_t h = get_u32(bytes, 8);
  // The 16-byte file header plus the block, rounded up to a multiple of 16: for h = 100, 116
  // becomes 128, and (100 + 31) & ~15 is 128 too.
  EXPECT_EQ(info->headerBytes.size(), (h + 31) & ~15u);
  EXPECT_EQ(std::string(info->headerBytes.begin(), info->headerBytes.end()), bytes.substr(0, info->headerBytes.size()));
  EXPECT_EQ(info->findEntry("bb"), 1);
  EXPECT_EQ(info->findEntry("BB"), -1);
  EXPECT_EQ(p.grpDest, (std::vector<std::string>{"/dest/p.grp"}));
}

// GRP2 records are rewritten to the GRP3 form while loading, so both magics must end in the same
// tables although the files differ.
TEST(ResPackList, Grp2AndGrp3GiveTheSameEntriesAndReferences)
{
  OnePack p2(grp("GRP2"), true), p3(grp("GRP3"), true);
  ResPackInfo *a = p2.only(), *b = p3.only();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->entrySizes, b->entrySizes);
  for (uint32_t i = 0; i < 3; i++)
    EXPECT_STREQ(a->entryName(i), b->entryName(i));
  // The three reference records in the 16-byte form: name index and count, and the
  // list they point at.
  for (uint32_t i = 0; i < 3; i++)
  {
    // A record is 16 bytes in the rewritten form, hence the stride of 16 for the GRP2 pack as
    // well.
    const uint8_t *ra = a->headerBlock.data() + a->recordsAt + 16 * i, *rb = b->headerBlock.data() + b->recordsAt + 16 * i;
    EXPECT_EQ(memcmp(ra, rb, 8), 0) << i;
    // Bytes 8 to 11 hold the list's offset counted from the start of the file, so 16 is subtracted
    // to index headerBlock, which starts after the file header. The lists are compared by content
    // because their positions are not required to agree.
    uint32_t la = get_u32(std::string(ra, ra + 16), 8), lb = get_u32(std::string(rb, rb + 16), 8);
    EXPECT_EQ(a->headerBlock[la - 16], b->headerBlock[lb - 16]);
  }
}

// A size mismatch rejects the pack without a message of its own: the summary is the single line
// logged, and the load still succeeds.
TEST(ResPackList, GrpOneByteTooLongIsDroppedSilently)
{
  LogCapture log;
  OnePack p(grp() + "x", true);
  EXPECT_TRUE(p.ok);
  EXPECT_TRUE(p.grps.empty());
  ASSERT_EQ(log.lines().size(), 1u) << log.text();
  EXPECT_TRUE(log.contains("OLD: loaded 0 grp(s) and 0 dxp(s)"));
}

// One row of the corruption table: a single field to overwrite in an otherwise valid pack, and the
// code the loader must then report.
struct CorruptCase
{
  const char *what;
  bool isGrp;
  size_t at; // file offset of a 32-bit field
  // Some values test the arithmetic and not just the range. 0x15555556 entries of 12 bytes make
  // 2^32 + 8, which is 8 in 32 bits, and 0x08000001 headers of 32 bytes wrap to 32, so a 32-bit
  // product would pass the check. 0x0001FFFF keeps a count of 1 in the upper half and puts -1 in
  // the lower, signed 16-bit half.
  uint32_t value;
  int code;
};

// Header-block field offsets: the 16-byte file header, then the descriptors of tables
// A, B, C at block offsets 0, 16, 32 ({offset, count}), then the tables. Three entries
// put GRP table A at block 48, B at 60, C at 96; DxP A at 48, B at 72, C at 168.
const CorruptCase CORRUPT_CASES[] = {
    {"grp names beyond the block", true, 16 + 4, 1000, GRP_NAMES_TABLE},
    {"grp names before the block", true, 16 + 0, 8, GRP_NAMES_TABLE},
    {"grp name outside the block", true, 16 + 48, 4000, GRP_NAME},
    {"grp entries beyond the block", true, 16 + 20, 1000, GRP_ENTRIES_TABLE},
    {"grp entry count wrapping 32 bits", true, 16 + 20, 0x15555556, GRP_ENTRIES_TABLE},
    {"grp entry name index", true, 16 + 60 + 8, 3, GRP_ENTRY_NAME_INDEX},
    {"grp references beyond the block", true, 16 + 36, 100, GRP_REFS_TABLE},
    {"grp reference name index negative", true, 16 + 96 + 4, 0x0001FFFF, GRP_REF_NAME_INDEX},
    {"grp reference count without list", true, 16 + 96 + 8, 0, GRP_REF_LIST},
    {"grp reference list beyond the block", true, 16 + 96 + 8, 4000, GRP_REF_LIST},
    {"grp header block beyond the file", true, 8, 100000, GRP_HEADER_BEYOND_FILE},
    {"grp header block without descriptors", true, 8, 40, GRP_DESCRIPTORS_MISSING},
    {"dxp names beyond the block", false, 16 + 4, 1000, DXP_NAMES_TABLE},
    {"dxp name with bit 31", false, 16 + 48, 0x80000000u | 204, DXP_NAME},
    {"dxp name outside the block", false, 16 + 48, 4000, DXP_NAME},
    {"dxp headers beyond the block", false, 16 + 20, 1000, DXP_HEADERS_TABLE},
    {"dxp header count wrapping 32 bits", false, 16 + 20, 0x08000001, DXP_HEADERS_TABLE},
    {"dxp records beyond the block", false, 16 + 36, 1000, DXP_RECORDS_TABLE},
    {"dxp fewer headers than names", false, 16 + 20, 2, DXP_HEADERS_TOO_FEW},
    {"dxp fewer records than names", false, 16 + 36, 2, DXP_RECORDS_TOO_FEW},
    {"dxp header block beyond the file", false, 12, 100000, DXP_HEADER_BEYOND_FILE},
    {"dxp header block without descriptors", false, 12, 40, DXP_DESCRIPTORS_MISSING},
};

TEST(ResPackList, FailedHeaderChecksDropThePackWithTheirCode)
{
  // Pack, folder and log are made anew for each row, so no row sees the damage or the messages of
  // another.
  for (const CorruptCase &c : CORRUPT_CASES)
  {
    SCOPED_TRACE(c.what);
    std::string bytes = c.isGrp ? grp() : dxp();
    put_u32(bytes, c.at, c.value);
    LogCapture log;
    OnePack p(bytes, c.isGrp);
    // A corrupted pack is left out, but the list itself still counts as loaded.
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.only(), nullptr);
    const std::string path = p.dir.file(c.isGrp ? "p.grp" : "p.dxp.bin");
    EXPECT_TRUE(log.has_line(LOGLEVEL_ERR, "file is corrupted: " + path + " (" + std::to_string(c.code) + ")")) << log.text();
  }
}

// Version 2 records take 24 bytes against 12 in version 3, so a table that fits by the narrow
// width must still be refused.
TEST(ResPackList, Dxp2RecordsNeedTheirFullWidth)
{
  std::string bytes = dxp(2);
  // The block size is at file offset 12 in a DxP pack, but at offset 8 in a GRP pack.
  const uint32_t h = get_u32(bytes, 12);
  put_u32(bytes, 16 + 32, h - 40); // room for three 12-byte records, not for three of 24
  LogCapture log;
  OnePack p(bytes, false);
  EXPECT_EQ(p.only(), nullptr);
  EXPECT_TRUE(log.contains("(" + std::to_string(DXP_V2_RECORDS) + ")"));

  // The untouched version 2 pack must load and give the same names and sizes as version 3, which
  // shows that the rewriting keeps each record's fields.
  OnePack good(dxp(2), false), v3(dxp(3), false);
  ASSERT_TRUE(good.only() && v3.only());
  for (uint32_t i = 0; i < 3; i++)
  {
    EXPECT_STREQ(good.only()->textureName(i), v3.only()->textureName(i));
    EXPECT_EQ(good.only()->textureSize(i), v3.only()->textureSize(i));
  }
}

// Tries both sides of the limit RES_PACK_NAME_MAX for both formats: 2047 characters load, 2048
// fail with the name code.
TEST(ResPackList, NamesUpTo2047CharactersPass)
{
  for (bool isGrp : {true, false})
    for (size_t len : {2047u, 2048u})
    {
      SCOPED_TRACE(std::to_string(len) + (isGrp ? " grp" : " dxp"));
      const std::string name(len, 'n');
      std::string bytes =
          isGrp ? grp("GRP3", "[[\"" + name + "\", 10, \"a\"]]") : dxp(3, "[[\"" + name + "\", 10, \"a\", [1, 2, 3]]]");
      LogCapture log;
      OnePack p(bytes, isGrp);
      EXPECT_EQ(p.only() != nullptr, len == 2047);
      EXPECT_EQ(log.contains("(" + std::to_string(isGrp ? GRP_NAME : DXP_NAME) + ")"), len == 2048);
    }
}

TEST(ResPackList, GrpEntryBelowTheHeaderIsEmptiedAndThePackStays)
{
  std::string bytes = grp();
  // File header 16, table B at block offset 60, two 12-byte entries, then the offset field at 4:
  // file offset 104. The value 10 points into the 16-byte file header, where no entry data can
  // lie.
  put_u32(bytes, 16 + 60 + 2 * 12 + 4, 10); // entry 2's data offset
  LogCapture log;
  OnePack p(bytes, true);
  ResPackInfo *info = p.only();
  ASSERT_NE(info, nullptr);
  const std::string path = p.dir.file("p.grp");
  // The logged size is the one computed before the entry is emptied: from offset 10 to the end of
  // the file.
  EXPECT_TRUE(log.has_line(LOGLEVEL_WARN, path + ": corrupted res 2 <ccc>  ofs=10 sz=" + std::to_string(bytes.size() - 10)))
      << log.text();
  EXPECT_EQ(info->entryOffset(2), 0u);
  EXPECT_EQ(info->entrySizes[2], 0);
  // Entry 1 now ends before it starts.
  EXPECT_EQ(info->entrySizes[1], 0);
  // Entry 0 ends where entry 1 starts, and that offset was not touched, so its size stays.
  EXPECT_EQ(info->entrySizes[0], 10);
}

TEST(ResPackList, DxpTextureBoundsAreCheckedOnDiskOnly)
{
  std::string bytes = dxp();
  // Table C in the file: the 16-byte header plus block offset 168. Each 12-byte record has the
  // data offset at 4 and the size at 8.
  const size_t rec = 16 + 168;
  put_u32(bytes, rec + 0 * 12 + 4, 900);
  put_u32(bytes, rec + 0 * 12 + 8, 100);
  put_u32(bytes, rec + 1 * 12 + 4, 4000);
  put_u32(bytes, rec + 1 * 12 + 8, 96);
  {
    LogCapture log;
    // A header copy holds just the file header and the block, so there is no texture data to check
    // the records against.
    OnePack copy(bytes.substr(0, 16 + get_u32(bytes, 12)), false, true);
    ASSERT_NE(copy.only(), nullptr);
    // Without the whole pack its size comes from the furthest texture end: 4000 + 96 = 4096,
    // beyond texture 0's 900 + 100 = 1000.
    EXPECT_EQ(copy.only()->packSize, 4096);
    EXPECT_FALSE(log.contains("corrupted tex"));
  }
  LogCapture log;
  OnePack disk(bytes, false);
  ASSERT_NE(disk.only(), nullptr);
  // On disk the real file size counts, and both patched textures end past it, so they are emptied
  // while the pack stays.
  EXPECT_EQ(disk.only()->packSize, int32_t(bytes.size()));
  EXPECT_TRUE(log.has_line(LOGLEVEL_WARN, disk.dir.file("p.dxp.bin") + ": corrupted tex 0 <a>  ofs=900 sz=100")) << log.text();
  EXPECT_EQ(disk.only()->textureSize(0), 0);
  EXPECT_EQ(disk.only()->textureOffset(1), 0u);
}

TEST(ResPackList, HeaderCopySizesBeyondInt32AreRefused)
{
  std::string d = dxp();
  // 0x7FFFFFF0 + 100 is 0x80000054, just above INT32_MAX.
  put_u32(d, 16 + 168 + 4, 0x7FFFFFF0);
  put_u32(d, 16 + 168 + 8, 100);
  std::string g = grp();
  // 0xFFFFFFF0 + 16 is 2^32 and would wrap to 0 in 32 bits, so the sum has to be checked in a
  // wider type.
  put_u32(g, 12, 0xFFFFFFF0);
  LogCapture log;
  OnePack pd(d.substr(0, 16 + get_u32(d, 12)), false, true), pg(g.substr(0, 16 + get_u32(g, 8)), true, true);
  EXPECT_EQ(pd.only(), nullptr);
  EXPECT_EQ(pg.only(), nullptr);
  EXPECT_TRUE(log.contains("(" + std::to_string(DXP_SIZE_TOO_LARGE) + ")"));
  EXPECT_TRUE(log.contains("(" + std::to_string(GRP_SIZE_TOO_LARGE) + ")"));
}

// Ten bytes cannot fill the 16-byte file header. Unlike the corruption cases, this leaves
// loadResPackList as an exception, here through OnePack's constructor.
TEST(ResPackList, PackShorterThanItsFileHeaderRaisesTheReadError)
{
  EXPECT_THROW(OnePack(grp().substr(0, 10), true), IGenLoad::LoadException);
}

TEST(ResPackList, ListsWithoutPackBlocksOrWithoutAFile)
{
  testutil::TempDir dir;
  // The pack stands in a block of another name, so it is neither loaded nor counted as skipped,
  // and a list without packs is still a success.
  testutil::write_file(dir.file("resPacks.blk"), "other{ pack:t=\"x.grp\" }\n");
  ResPackList g, d;
  LogCapture log;
  EXPECT_TRUE(loadResPackList(dir.file("resPacks.blk").c_str(), nullptr, nullptr, g, d, nullptr, nullptr, false, nullptr, false));
  EXPECT_TRUE(log.contains("NEW: loaded 0 grp(s) and 0 dxp(s) from " + dir.file("resPacks.blk") + "; skipped 0 grp and 0 dxp"));
  EXPECT_FALSE(loadResPackList(dir.file("none.blk").c_str(), nullptr, nullptr, g, d, nullptr, nullptr, false, nullptr, false));
  EXPECT_TRUE(log.has_line(LOGLEVEL_ERR, "cannot load res pack list: " + dir.file("none.blk")));
}

TEST(ResPackList, MissingPacksAreLoggedAndOthersLoad)
{
  testutil::TempDir dir;
  testutil::write_file(dir.file("b.grp"), grp());
  // a.grp is listed but not written, and "other" is not a pack parameter: the first is logged as
  // an error, the second ignored, and b.grp still loads.
  testutil::write_file(dir.file("resPacks.blk"), "gameResPacks{ pack:t=\"a.grp\"; pack:t=\"b.grp\"; other:t=\"c\" }\n");
  ResPackList g, d;
  LogCapture log;
  EXPECT_TRUE(loadResPackList(dir.file("resPacks.blk").c_str(), nullptr, nullptr, g, d, nullptr, nullptr, false, nullptr, true));
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0]->path, dir.file("b.grp"));
  EXPECT_TRUE(log.has_line(LOGLEVEL_ERR, "failed to open " + dir.file("a.grp")));
}

TEST(ResPackList, CancellationStopsTheLoad)
{
  Recorder rec;
  // Poll 0 is the first one, so the load must stop there; the empty "asked" list shows that it
  // never got as far as asking about a patch folder.
  rec.cancelAtPoll = 0;
  OnePack p(grp(), true, false, &rec);
  EXPECT_FALSE(p.ok);
  EXPECT_TRUE(rec.asked.empty());
}

TEST(ResPackList, PackNamesMustStayInTheirFolder)
{
  // A ".." counts only as a whole component, so "..a.grp" and "a.." pass. Both slash kinds
  // separate components and mark an absolute name.
  const struct
  {
    const char *name;
    bool safe;
  } cases[] = {{"a.grp", true},      {"sub/a.grp", true},     {"..a.grp", true}, {"a..", true},
               {"../a.grp", false},  {"sub/../a.grp", false}, {"..", false},     {"/abs.grp", false},
               {"\\abs.grp", false}, {"sub\\..\\a", false},   {"", false}};
  for (const auto &c : cases)
    EXPECT_EQ(is_safe_pack_name(c.name), c.safe) << c.name;

  testutil::TempDir dir;
  testutil::write_file(dir.file("resPacks.blk"), "gameResPacks{ pack:t=\"../a.grp\" }\n");
  ResPackList g, d;
  LogCapture log;
  EXPECT_TRUE(loadResPackList(dir.file("resPacks.blk").c_str(), nullptr, nullptr, g, d, nullptr, nullptr, false, nullptr, true));
  EXPECT_TRUE(log.has_line(LOGLEVEL_ERR, "file is corrupted: " + dir.file("../a.grp") + " (500)")) << log.text();
  // The file does not exist, so a missing "failed to open" shows that the name was refused before
  // any attempt to open it.
  EXPECT_FALSE(log.contains("failed to open"));
}
} // namespace
