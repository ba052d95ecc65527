/*
 * Exercises the binary forms of DataBlock: the plain type 1 stream, the zstd-packed type 2, the
 * type 3 body that leans on a shared name map, and the older "bbf" layout. Trees are usually
 * parsed from text, saved into memory, loaded back and compared, while a separate Python script
 * writes the same data so that a mistake made alike by the saver and the loader still shows.
 * Hand-made byte strings cover input that must be refused. The later tests feed the same bytes
 * through a memory stream and through wrappers that hide the memory, because the readers take
 * different paths for the two. The tests need Python, the zstd command and a writable temporary
 * directory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

#include "prog/engine/ioSys/chunkedMemStream.h"
#include "prog/engine/ioSys/dataBlock/blkBinary.h"
#include "prog/engine/ioSys/dataBlock/blkTestUtil.h"
#include "prog/engine/ioSys/memStream.h"
#include "testing/testUtil.h"

using testutil::run_process;

namespace
{
std::string writer_script()
{
  return testutil::source_dir() + "/testdata/blk_bin_writer.py";
}

// Runs the script with args and returns what it printed, with input passed on its standard input.
// The exit code check is not fatal, since a fatal gtest assertion cannot be used in a function
// that returns a value, so a caller may get an empty or partial string back.
std::string py_writer(const std::vector<std::string> &args, const std::string &input = {})
{
  std::vector<std::string> argv{testutil::PYTHON, writer_script()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_process(argv, input);
  EXPECT_EQ(r.exitCode, 0);
  return r.out;
}

std::string save_type1(const DataBlock &b)
{
  DynamicMemGeneralSaveCB cwr(default_heap(), 0, 4096);
  b.saveToStream(cwr);
  // An explicit length keeps the zero bytes of the stream, and the fallback to an empty literal
  // covers a writer whose buffer is null.
  return std::string(cwr.data ? cwr.data : "", size_t(cwr.dataSize));
}

std::string save_type2(const DataBlock &b)
{
  DynamicMemGeneralSaveCB cwr(default_heap(), 0, 4096);
  b.saveToPackedStream(cwr, 4096);
  return std::string(cwr.data ? cwr.data : "", size_t(cwr.dataSize));
}

// The stream reads straight from bytes, which must live through the call. Callers pass temporaries
// and use the block afterwards, so the tests also depend on the loaded tree not pointing into
// them.
bool load_bytes(DataBlock &b, const std::string &bytes)
{
  InPlaceMemLoadCB crd(bytes.data(), int(bytes.size()));
  return b.loadFromStream(crd, "mem.blk", nullptr, int(bytes.size()));
}

std::string hex(const std::string &s)
{
  std::string out;
  char t[4];
  for (unsigned char c : s)
  {
    snprintf(t, sizeof t, "%02x", c);
    out += t;
  }
  return out;
}

// A tree chosen for its variety: two parameters with equal text, a string equal to a block name
// ("inner"), an integer too large for 32 bits, two sibling blocks of the same name, and a matrix
// one level further down.
const char *RICH_TEXT = "a:i=1\n"
                        "s:t=\"hello\"\n"
                        "s2:t=\"hello\"\n"
                        "ref:t=\"inner\"\n"
                        "f:r=2.5\n"
                        "on:b=yes\n"
                        "v:p3=1,2,3\n"
                        "big:i64=-5000000000\n"
                        "inner{ q:ip2=7,8\n deep{ w:t=\"x\"\n m:m=[[1,0,0][0,1,0][0,0,1][4,5,6]] } }\n"
                        "inner{ q:ip2=7,8 }\n"
                        "tail{ p:p2=1,2 }\n";

// The same tree as RICH_TEXT, for the Python script. The two must change together and keep the
// same order, because the outputs are compared byte for byte.
const char *RICH_JSON = R"({"name": null, "params": [["a","i",1],["s","t","hello"],["s2","t","hello"],["ref","t","inner"],
 ["f","r",2.5],["on","b",true],["v","p3",[1,2,3]],["big","i64",-5000000000]],
 "blocks": [
  {"name":"inner","params":[["q","ip2",[7,8]]],"blocks":[{"name":"deep","params":[["w","t","x"],["m","m",[1,0,0,0,1,0,0,0,1,4,5,6]]],"blocks":[]}]},
  {"name":"inner","params":[["q","ip2",[7,8]]],"blocks":[]},
  {"name":"tail","params":[["p","p2",[1,2]]],"blocks":[]}]})";
} // namespace

TEST(BlkBinary, EmptyRootIsEightBytes)
{
  DataBlock b;
  // Reading the bytes in order: type 1, zero names (with no blob size after a zero count), 1
  // block, 0 parameters, 0 data bytes, then the root's record of no name, 0 parameters and 0
  // sub-blocks.
  EXPECT_EQ(hex(save_type1(b)), "0100010000000000");
  DataBlock back;
  EXPECT_TRUE(load_bytes(back, save_type1(b)));
  EXPECT_TRUE(back.isValid());
  EXPECT_EQ(back.paramCount(), 0u);
}

TEST(BlkBinary, VarintsMatchTheIndependentWriter)
{
  // Each varint byte carries 7 bits, so the list sits on both sides of the length steps: 0x7F
  // takes one byte and 0x80 two, 0x3FFF two and 0x4000 three, up to 0xFFFFFFFF in five.
  const uint32_t values[] = {0, 1, 0x7F, 0x80, 300, 0x3FFF, 0x4000, 0x1FFFFF, 0x200000, 0xFFFFFFF, 0x10000000, 0xFFFFFFFF};
  std::vector<std::string> args;
  DynamicMemGeneralSaveCB cwr(default_heap(), 0, 64);
  for (uint32_t v : values)
  {
    args.push_back(std::to_string(v));
    write_varint(cwr, v);
  }
  const std::string mine(cwr.data, size_t(cwr.dataSize));
  EXPECT_EQ(mine, py_writer(
                      [&]
                      {
                        std::vector<std::string> a{"varint"};
                        a.insert(a.end(), args.begin(), args.end());
                        return a;
                      }()));
  InPlaceMemLoadCB crd(mine.data(), int(mine.size()));
  for (uint32_t v : values)
    EXPECT_EQ(read_varint(crd), v);
  // Every byte has been consumed by now, so one more read must throw rather than return a value.
  EXPECT_THROW(read_varint(crd), IGenLoad::LoadException);

  DynamicMemGeneralSaveCB two(default_heap(), 0, 64);
  write_varint(two, 300);
  write_varint(two, 0x4000);
  // 300 is 0x12C: its low 7 bits are 0x2C, written as ac with the continue bit, and the rest is 2.
  // 0x4000 has fourteen zero low bits, giving 80 80 and then 01.
  EXPECT_EQ(hex(std::string(two.data, size_t(two.dataSize))), "ac02808001");
  // The counts' reader stops after 3 bytes and keeps 16 bits.
  const unsigned char c16[] = {0xFF, 0xFF, 0xFF, 0x05};
  InPlaceMemLoadCB c(c16, 4);
  // Three bytes of 0xFF give 21 set bits, cut down to 0xFFFF. The third byte still has its
  // continue bit set, but the 0x05 after it stays unread, hence the position 3 below.
  EXPECT_EQ(read_varint16(c), 0xFFFF);
  EXPECT_EQ(c.tell(), 3);
}

TEST(BlkBinary, NameMapHashMatchesPythonTranscription)
{
  // The lengths lie on and around 8, 64 and 128 bytes, where a hash that works in blocks would
  // change path. The name count is an input of its own, here len / 3, so it is 0 for the shortest
  // blob.
  for (size_t len : {1, 7, 8, 9, 63, 64, 65, 128, 129, 200})
  {
    std::string blob;
    for (size_t i = 0; i < len; i++)
      blob.push_back(char((i * 37 + len) & 0xFF));
    char want[32];
    snprintf(want, sizeof want, "%016llx\n", (unsigned long long)blk_name_map_hash(blob.data(), blob.size(), len / 3));
    EXPECT_EQ(py_writer({"hash", std::to_string(len / 3)}, blob), want) << len;
  }
  DataBlockNameMap names;
  // Starts away from zero so that the check below proves an empty map stores a hash of 0 and does
  // not merely leave the variable alone.
  uint64_t h = 5;
  DynamicMemGeneralSaveCB cwr(default_heap(), 0, 64);
  ASSERT_TRUE(write_name_map(cwr, names, &h));
  EXPECT_EQ(h, 0u);
  names.addNameId("alpha");
  names.addNameId("beta");
  ASSERT_TRUE(write_name_map(cwr, names, &h));
  // The 11 bytes are "alpha" and its NUL (6) plus "beta" and the literal's own ending NUL (5), so
  // the hash covers the terminators.
  EXPECT_EQ(h, blk_name_map_hash("alpha\0beta", 11, 2));
  InPlaceMemLoadCB crd(cwr.data, int(cwr.dataSize));
  DataBlockNameMap back;
  uint64_t rh = 0;
  // Two maps lie back to back in the stream, the empty one first. Reading the second correctly
  // requires the first read to stop exactly at its end.
  ASSERT_TRUE(read_name_map(crd, back, &rh));
  EXPECT_EQ(rh, 0u);
  ASSERT_TRUE(read_name_map(crd, back, &rh));
  EXPECT_EQ(rh, h);
  EXPECT_EQ(back.nameCount(), 2u);
  EXPECT_STREQ(back.getName(1), "beta");
}

TEST(BlkBinary, WriterMatchesIndependentWriterByteForByte)
{
  DataBlock b;
  ASSERT_TRUE(blk_parse(b, RICH_TEXT));
  const std::string oracle = py_writer({"body"}, RICH_JSON);
  ASSERT_FALSE(oracle.empty()) << "the Python writer wrote nothing";
  // Compared as hex so that a failure prints readable bytes. Equality here fixes the order of
  // names, parameters and blocks as well as the values, which a round trip alone would not.
  EXPECT_EQ(hex(save_type1(b)), hex(oracle));
  DataBlock fromPy;
  ASSERT_TRUE(load_bytes(fromPy, oracle));
  ASSERT_TRUE(fromPy == b);
  EXPECT_STREQ(fromPy.getStr("ref", ""), "inner");
  EXPECT_EQ(fromPy.getInt64("big", 0), -5000000000LL);
  EXPECT_STREQ(fromPy.getBlock(0u)->getBlock(0u)->getStr("w", ""), "x");
}

TEST(BlkBinary, StringsSharedAndNamesReferenced)
{
  DataBlock b;
  ASSERT_TRUE(blk_parse(b, "x:t=\"same\"\ny:t=\"same\"\nz:t=\"x\"\nn:i=4\n"));
  // The search string is nine bytes long although the literal spells eight: the ninth is the
  // literal's ending NUL, which matches the low byte of name id 0, "x", at the start of the first
  // parameter record.
  const std::string s = save_type1(b);
  // Names x y z n, then B 1, P 4, D 5: one copy of "same", "x" is a name reference.
  EXPECT_NE(s.find(std::string("\x01\x04\x05same\0", 9)), std::string::npos);
  DataBlock back;
  ASSERT_TRUE(load_bytes(back, s));
  EXPECT_TRUE(back == b);
}

TEST(BlkBinary, RoundTripsPackedAndReadWriteTreesInBothTypes)
{
  DataBlock rw;
  ASSERT_TRUE(blk_parse(rw, RICH_TEXT));
  for (int type = 1; type <= 2; type++)
  {
    DataBlock packed;
    ASSERT_TRUE(load_bytes(packed, type == 1 ? save_type1(rw) : save_type2(rw)));
    EXPECT_TRUE(packed == rw) << type;
    // A packed tree saves to the same bytes and reloads equal; after a change too.
    EXPECT_EQ(save_type1(packed), save_type1(rw));
    // This edits a tree that came from a binary load, which must become changeable without losing
    // the rest of its content.
    packed.getBlock(0u)->setInt("added", 3);
    DataBlock again;
    ASSERT_TRUE(load_bytes(again, type == 1 ? save_type1(packed) : save_type2(packed)));
    EXPECT_TRUE(again == packed);
    EXPECT_EQ(again.getBlock(0u)->getInt("added", 0), 3);
  }
}

TEST(BlkBinary, PackedFrameDecodesWithZstdToTheType1Stream)
{
  DataBlock b;
  ASSERT_TRUE(blk_parse(b, RICH_TEXT));
  const std::string packed = save_type2(b);
  ASSERT_GT(packed.size(), 4u);
  EXPECT_EQ(packed[0], 2);
  // The three bytes after the type are the frame's length, lowest byte first. For example 10 01 00
  // means 0x110, or 272. The casts to unsigned char stop bytes from 0x80 up from being
  // sign-extended into the sum.
  const size_t c =
      size_t((unsigned char)packed[1]) | size_t((unsigned char)packed[2]) << 8 | size_t((unsigned char)packed[3]) << 16;
  EXPECT_EQ(c + 4, packed.size());
  // Skips the 4-byte header, leaving a standard zstd frame that the command-line tool can decode
  // by itself. Its output includes the leading type byte 1.
  auto r = run_process({"zstd", "-d", "-c", "-q"}, packed.substr(4));
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, save_type1(b));
}

TEST(BlkBinary, SubBlockSavesAsRootWithItsName)
{
  DataBlock b;
  ASSERT_TRUE(blk_parse(b, RICH_TEXT));
  DataBlock back;
  // Saving a sub-block makes it the root of the new stream. Unlike the root in the other tests it
  // has a name, which the root's record must carry; the 2 parameters checked below belong to
  // "deep".
  ASSERT_TRUE(load_bytes(back, save_type1(*b.getBlock(0u))));
  EXPECT_STREQ(back.getBlockName(), "inner");
  EXPECT_EQ(back.getBlock(0u)->paramCount(), 2u);
  EXPECT_EQ(back.getIPoint2("q", IPoint2{0, 0}).x, 7);
}

TEST(BlkBinary, SharedNameMapTreeSavesOnlyUsedNames)
{
  // Ids follow the order of adding, so "unused1" is 0 and "v" is 4. The map is declared before the
  // blocks that refer to it and is therefore destroyed after them.
  SharedNameMap shared;
  for (const char *n : {"unused1", "a", "blk", "unused2", "v"})
    shared.addNameId(n);
  // Type 3 body whose ids run after the shared names: own name "own" is id 5.
  DataBlock src;
  ASSERT_TRUE(blk_parse(src, "a:i=1\nown:t=\"v\"\nblk{ v:t=\"free text\" }\n"));
  DynamicMemGeneralSaveCB cwr(default_heap(), 0, 64);
  const uint8_t three = 3;
  // saveBinaryBody does not write the type byte, while the loader expects one, so the test puts it
  // in front.
  cwr.write(&three, 1);
  ASSERT_TRUE(src.saveBinaryBody(cwr, &shared));
  InPlaceMemLoadCB crd(cwr.data, int(cwr.dataSize));
  DataBlock withMap;
  ASSERT_TRUE(withMap.loadWithSharedNameMap(crd, &shared, nullptr));
  EXPECT_EQ(shared.useCount.load(), 1);
  EXPECT_TRUE(withMap == src);
  EXPECT_EQ(withMap.getStore()->names.nameCount(), 1u); // only "own"

  const std::string plain = save_type1(withMap);
  DataBlock back;
  ASSERT_TRUE(load_bytes(back, plain));
  EXPECT_TRUE(back == src);
  EXPECT_EQ(back.getStore()->names.nameCount(), 4u); // a own blk v
  EXPECT_STREQ(back.getStr("own", ""), "v");
  // The count is checked once the tree has been emptied and its map detached, so the reference
  // taken by the load must have been given back by then, before the block is destroyed.
  withMap.reset();
  withMap.resetAndDetachNameMap();
  EXPECT_EQ(shared.useCount.load(), 0);
}

namespace
{
// Hand-made type-1 streams: name map, then body pieces.
std::string s1(std::initializer_list<int> bytes)
{
  std::string s("\x01", 1);
  for (int b : bytes)
    s.push_back(char(b));
  return s;
}
} // namespace

TEST(BlkBinary, MalformedBodiesAreReadErrors)
{
  struct Case
  {
    const char *what;
    std::string bytes;
  };
  // A parameter record is a 3-byte name id, a type byte and a 4-byte value, lowest byte first; FF
  // FF FF means no name. In a string's value a set top bit marks a name id instead of a data
  // offset, so 00 00 00 80 asks for name 0, which an empty map lacks. A block record is the name
  // id plus one (0 for none), the parameter count, the sub-block count and, if that is not zero,
  // the index of the first sub-block. So 0, 0, 2, 1 with B = 2 claims blocks 1 and 2, and block 2
  // does not exist.
  const Case cases[] = {
      {"no blocks", s1({0, 0, 0, 0})},
      {"count above blob size", s1({5, 2, 'a', 0, 1, 0, 0, 0, 0, 0})},
      {"blob ends before its last name", s1({3, 4, 'a', 0, 'b', 0, 1, 0, 0, 0, 0, 0})},
      {"blob size zero", s1({1, 0, 1, 0, 0, 0, 0, 0})},
      {"block name out of range", s1({1, 2, 'a', 0, 1, 0, 0, 2, 0, 0})},
      {"param counts exceed P", s1({0, 1, 0, 0, 0, 1, 0})},
      {"param counts short of P", s1({0, 1, 1, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0})},
      {"block is its own child", s1({0, 2, 0, 0, 0, 0, 0, 1, 1})},
      {"first sub-block out of order", s1({0, 3, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 0})},
      {"sub-blocks past B", s1({0, 2, 0, 0, 0, 0, 2, 1, 0, 0, 0})},
      {"unreached block", s1({0, 2, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"param name out of range", s1({0, 1, 1, 0, 0, 0, 0, 2, 1, 0, 0, 0, 0, 1, 0})},
      {"type none", s1({0, 1, 1, 0, 0xFF, 0xFF, 0xFF, 0, 1, 0, 0, 0, 0, 1, 0})},
      {"type past the last", s1({0, 1, 1, 0, 0xFF, 0xFF, 0xFF, 14, 1, 0, 0, 0, 0, 1, 0})},
      {"string offset past D", s1({0, 1, 1, 2, 'a', 0, 0xFF, 0xFF, 0xFF, 1, 2, 0, 0, 0, 0, 1, 0})},
      {"string without NUL in D", s1({0, 1, 1, 2, 'a', 'b', 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 1, 0})},
      {"string name reference out of range", s1({0, 1, 1, 0, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0x80, 0, 1, 0})},
      {"value past D", s1({0, 1, 1, 4, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 4, 0, 0, 0, 0, 0, 1, 0})},
      {"data size beyond the stream", s1({0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0})},
      {"counts whose allocation wraps 32 bits",
       s1({0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {"truncated records", s1({0, 1, 1, 0, 0xFF, 0xFF})},
  };
  for (const Case &c : cases)
  {
    ReportScope rs;
    DataBlock b;
    // Gives the block content before the bad load, so the checks below show that a failure clears
    // it rather than leaving old data or half of the new.
    ASSERT_TRUE(blk_parse(b, "keep:i=1"));
    EXPECT_FALSE(load_bytes(b, c.bytes)) << c.what;
    EXPECT_FALSE(b.isValid()) << c.what;
    EXPECT_EQ(b.paramCount(), 0u) << c.what;
    ASSERT_FALSE(rs.rep.reports.empty()) << c.what;
    EXPECT_NE(rs.rep.last().find("BLK read error"), std::string::npos) << c.what;
    // The block stays usable.
    EXPECT_GE(b.setInt("after", 2), 0);
  }
}

TEST(BlkBinary, CorruptPackedFrameIsAReadErrorNotAStop)
{
  DataBlock b;
  ASSERT_TRUE(blk_parse(b, RICH_TEXT));
  std::string packed = save_type2(b);
  // Offset 8 is just past the 4-byte header and the 4-byte zstd magic number. The other two damage
  // the middle and the last bytes of the frame.
  for (size_t at : {size_t(8), packed.size() / 2, packed.size() - 2})
  {
    std::string bad = packed;
    bad[at] ^= 0x5A;
    ReportScope rs;
    DataBlock back;
    EXPECT_FALSE(load_bytes(back, bad)) << at;
    EXPECT_FALSE(back.isValid());
  }
  ReportScope rs;
  DataBlock back;
  // The header still states the full frame length, so the load runs out of bytes three short of
  // it.
  EXPECT_FALSE(load_bytes(back, packed.substr(0, packed.size() - 3)));
}

TEST(BlkBinary, BinaryFilesSaveAndLoadByName)
{
  testutil::TempDir dir;
  DataBlock b;
  ASSERT_TRUE(blk_parse(b, RICH_TEXT));
  const std::string one = dir.path() + "/one.blk", two = dir.path() + "/two.blk";
  ASSERT_TRUE(b.saveToBinaryFile(one.c_str()));
  ASSERT_TRUE(b.saveToPackedFile(two.c_str()));
  DataBlock l1, l2;
  // The caller does not say which form the file has; the same call reads both.
  ASSERT_TRUE(l1.load(one.c_str()));
  ASSERT_TRUE(l2.load(two.c_str()));
  EXPECT_TRUE(l1 == b);
  EXPECT_TRUE(l2 == b);
  // The directory "missing" was never created, so the file cannot be opened, and the save must
  // report that through its result.
  EXPECT_FALSE(b.saveToBinaryFile((dir.path() + "/missing/x.blk").c_str()));
}

TEST(BlkBinary, TextIncludesBinaryFile)
{
  testutil::TempDir dir;
  DataBlock inc;
  ASSERT_TRUE(blk_parse(inc, "z:i=9\nsub{ t:t=\"txt\" }\n"));
  ASSERT_TRUE(inc.saveToPackedFile((dir.path() + "/inc.blk").c_str()));
  const std::string main = dir.path() + "/main.blk";
  FILE *f = fopen(main.c_str(), "w");
  ASSERT_TRUE(f);
  // The include gives no directory although the file lies in the temporary one, next to main.blk,
  // so the name has to be resolved from the including file.
  fputs("a:i=1\ninclude \"inc.blk\"\n", f);
  // Closing flushes the buffered text; without it the load below could find an empty file.
  fclose(f);
  DataBlock b;
  ASSERT_TRUE(b.load(main.c_str()));
  EXPECT_EQ(b.getInt("z", 0), 9);
  EXPECT_STREQ(b.getBlockByName("sub")->getStr("t", ""), "txt");
}

namespace
{
// Has the script write the older layout. The number t is the slot count of its name table and
// decides how names are spread over the ids.
std::string bbf(const std::string &json, int t)
{
  return py_writer({"bbf", std::to_string(t)}, json);
}
} // namespace

TEST(BlkBbf3, LegacyFilesFromTheIndependentWriterLoad)
{
  DataBlock text;
  ASSERT_TRUE(blk_parse(text, RICH_TEXT));
  // One bucket puts every name in it: the slots are 0, 1, 2 ...; 8192 spreads them out.
  for (int t : {1, 16, 8192})
  {
    DataBlock b;
    ASSERT_TRUE(load_bytes(b, bbf(RICH_JSON, t))) << t;
    EXPECT_TRUE(b == text) << t;
    EXPECT_TRUE(b.isValid());
  }
}

TEST(BlkBbf3, ColourIsRotatedAndBoolComesFromTheHeader)
{
  DataBlock b;
  ASSERT_TRUE(
      load_bytes(b, bbf(R"({"name":null,"params":[["c","c",1144201745],["on","b",true],["off","b",false]],"blocks":[]})", 16)));
  // The stored number is 0x44332211, so its bytes in the file are 11 22 33 44. Moving the first
  // byte to the end gives 22 33 44 11, which read lowest byte first is 0x11443322. The defaults in
  // the two checks below are the opposite of the expected values, so a missing parameter fails
  // too.
  EXPECT_EQ(b.getE3dcolor("c", E3DCOLOR{0}).u, 0x11443322u); // stored 11 22 33 44 -> 22 33 44 11
  EXPECT_TRUE(b.getBool("on", false));
  EXPECT_FALSE(b.getBool("off", true));
}

TEST(BlkBbf3, MalformedLegacyBodiesFail)
{
  std::string deep = R"({"name":null,"params":[],"blocks":[)";
  std::string close = "]}";
  // Each turn opens one more block and stores its closing text, which is added at the end, giving
  // 300 nested blocks.
  for (int i = 0; i < 300; i++)
  {
    deep += R"({"name":"d","params":[],"blocks":[)";
    close += "]}";
  }
  deep += close;
  const std::string good = bbf(R"({"name":null,"params":[["a","i",1],["s","t","x"]],"blocks":[]})", 16);
  // Overwrites bytes in place from offset at, so the total length stays the same and fields that
  // are not patched still agree with it.
  auto patched = [&](size_t at, std::initializer_list<int> bytes)
  {
    std::string s = good;
    for (int b : bytes)
      s[at++] = char(b);
    return s;
  };
  struct Case
  {
    const char *what;
    std::string bytes;
  };
  // The body size is stored at offset 8 and counts what follows the first 12 bytes. The patch
  // changes its low byte only, which is enough while the body stays small enough for the size to
  // fit in one byte. The slot table size comes next, at offset 12.
  const Case cases[] = {
      {"nesting beyond the bound", bbf(deep, 16)},
      {"body size one more", patched(8, {int(good.size() - 12 + 1)})},
      {"body size one less", patched(8, {int(good.size() - 12 - 1)})},
      {"slot table size not a power of two", patched(12, {0x0F, 0x40})},
      {"no names but a param", patched(12, {0x00, 0x00})},
      {"string index past the table", good.substr(0, good.size() - 4) + std::string("\x05\x00\x00\x00", 4)},
      {"truncated", good.substr(0, good.size() - 2)},
  };
  for (const Case &c : cases)
  {
    ReportScope rs;
    DataBlock b;
    EXPECT_FALSE(load_bytes(b, c.bytes)) << c.what;
    EXPECT_FALSE(b.isValid()) << c.what;
  }
  // The unpatched bytes load, so the cases derived from them fail because of their change and not
  // because of the base.
  DataBlock ok;
  EXPECT_TRUE(load_bytes(ok, good));
}

namespace
{
// A stream over bytes that is not a memory stream: the readers take their general path
// (one read per varint byte, the zstd stream decoder) instead of reading memory in place.
class ForwardingLoad : public IBaseLoad
{
public:
  // Hands over the address of the bytes without copying them, so the string must outlive the
  // stream and must not be a temporary.
  explicit ForwardingLoad(const std::string &bytes) : inner(bytes.data(), int(bytes.size())) {}
  void read(void *dst, int n) override { inner.read(dst, n); }
  int readSome(void *dst, int n) override { return inner.readSome(dst, n); }
  int tell() override { return inner.tell(); }
  void seekTo(int pos) override { inner.seekTo(pos); }
  void seekRel(int ofs) override { inner.seekRel(ofs); }
  const char *targetName() override { return "(forwarding)"; }
  int64_t targetDataSize() override { return inner.targetDataSize(); }

private:
  InPlaceMemLoadCB inner;
};

// Builds a type 2 stream around a frame made elsewhere: the type byte, then the length in three
// bytes, lowest first. A frame must therefore stay below 16 MiB, or the upper bits of its length
// are lost.
std::string type2_of_frame(const std::string &frame)
{
  const size_t c = frame.size();
  return std::string{char(2), char(c & 0xFF), char((c >> 8) & 0xFF), char((c >> 16) & 0xFF)} + frame;
}
} // namespace

TEST(BlkBinary, MemoryAndOtherStreamsReadAlike)
{
  DataBlock rich;
  ASSERT_TRUE(blk_parse(rich, RICH_TEXT));
  const std::string plain = save_type1(rich);
  std::string corrupt = save_type2(rich);
  corrupt[corrupt.size() / 2] ^= 0x5A;
  testutil::TempDir dir;
  ASSERT_TRUE(testutil::write_file(dir.file("plain"), plain));
  struct Case
  {
    const char *what;
    std::string bytes;
    bool loads;
  };
  const Case cases[] = {
      {"type 1", plain, true},
      {"type 2", save_type2(rich), true},
      // zstd states the content size of a file it knows the length of, not of a pipe.
      {"type 2 framed by zstd from a file", type2_of_frame(run_process({"zstd", "-q", "-c", dir.file("plain")}).out), true},
      {"type 2 framed by zstd from a pipe", type2_of_frame(run_process({"zstd", "-q", "-c"}, plain).out), true},
      {"corrupt type 2", corrupt, false},
      {"truncated type 2", save_type2(rich).substr(0, save_type2(rich).size() - 3), false},
      {"truncated block records", plain.substr(0, plain.size() - 2), false},
      {"block is its own child", s1({0, 2, 0, 0, 0, 0, 0, 1, 1}), false},
      {"string without NUL in D", s1({0, 1, 1, 2, 'a', 'b', 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 1, 0}), false},
      {"value past D", s1({0, 1, 1, 4, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 4, 0, 0, 0, 0, 0, 1, 0}), false},
  };
  // Both ways of reading must agree on whether the bytes load and, if they do, on the resulting
  // tree. This is checked for damaged input as well, where the paths could easily drift apart.
  for (const Case &c : cases)
  {
    ReportScope rs;
    DataBlock fromMem, fromStream;
    EXPECT_EQ(load_bytes(fromMem, c.bytes), c.loads) << c.what;
    ForwardingLoad crd(c.bytes);
    EXPECT_EQ(fromStream.loadFromStream(crd, "stream.blk"), c.loads) << c.what;
    if (c.loads)
    {
      EXPECT_TRUE(fromMem == rich) << c.what;
      EXPECT_TRUE(fromStream == rich) << c.what;
    }
  }
}

namespace
{
// A stream that cannot tell its length (a decoder, a pipe).
class UnsizedLoad : public ForwardingLoad
{
public:
  using ForwardingLoad::ForwardingLoad;
  // A negative size says the length is unknown, so a reader cannot check a stated blob size
  // against what is left in the stream.
  int64_t targetDataSize() override { return -1; }
};

// Writes the count and the blob's real length without checking that they fit together, which lets
// cases state a wrong count. Unlike the saver, it writes the blob size even for a count of zero.
std::string name_map_section(uint32_t n, const std::string &blob)
{
  DynamicMemGeneralSaveCB cwr(default_heap(), 0, 64);
  write_varint(cwr, n);
  write_varint(cwr, uint32_t(blob.size()));
  return std::string(cwr.data, size_t(cwr.dataSize)) + blob;
}
} // namespace

TEST(BlkBinary, NameMapSectionKeepsEveryIdFromEveryStream)
{
  std::string many;
  std::vector<std::string> manyNames;
  // Short names, more of them than the table is first sized for: it grows while reading.
  for (int i = 0; i < 3000; i++)
  {
    // Only 2500 texts differ, so ids 2500 to 2999 repeat ids 0 to 499. Looking up "3" must give 3,
    // although id 2503 has the same text.
    manyNames.push_back(std::to_string(i % 2500));
    many += manyNames.back() + '\0';
  }
  // Above 16 MiB the names are copied one by one instead of kept in the blob.
  const std::string huge(size_t(17) << 20, 'h');
  struct Case
  {
    const char *what;
    uint32_t n;
    std::string blob;
    std::vector<std::string> names;
  };
  // In the first blob the final NUL on its own is the fourth name, an empty one. The lengths are
  // given explicitly because the literals contain NULs.
  const Case cases[] = {
      {"repeated names keep their own ids", 4, std::string("a\0b\0a\0\0", 7), {"a", "b", "a", ""}},
      {"last name without its NUL", 2, std::string("x\0yz", 4), {"x", "yz"}},
      {"many short names", 3000, many, manyNames},
      {"a blob above 16 MiB", 2, huge + std::string("\0s\0", 3), {huge, "s"}},
  };
  for (const Case &c : cases)
  {
    const std::string bytes = name_map_section(c.n, c.blob);
    InPlaceMemLoadCB mem(bytes.data(), int(bytes.size()));
    ForwardingLoad sized(bytes);
    UnsizedLoad unsized(bytes);
    for (IGenLoad *crd : {static_cast<IGenLoad *>(&mem), static_cast<IGenLoad *>(&sized), static_cast<IGenLoad *>(&unsized)})
    {
      DataBlockNameMap names;
      ASSERT_TRUE(read_name_map(*crd, names, nullptr)) << c.what;
      // The reader must consume exactly the section, since in a full stream the body begins at the
      // next byte.
      EXPECT_EQ(crd->tell(), int(bytes.size())) << c.what;
      ASSERT_EQ(names.nameCount(), c.names.size()) << c.what;
      for (uint32_t i = 0; i < c.names.size(); i++)
      {
        uint32_t len = 0;
        const char *got = names.getName(i, &len);
        ASSERT_EQ(std::string(got, len), c.names[i]) << c.what << " id " << i;
        // Holds even for a last name that had no NUL in the blob: the map must supply one, as
        // callers may treat names as C strings.
        EXPECT_EQ(strlen(got), len) << c.what << " id " << i;
        // Look-ups by text find the first id of a name.
        const auto first = std::find(c.names.begin(), c.names.end(), c.names[i]) - c.names.begin();
        EXPECT_EQ(names.getNameId(got, len), uint32_t(first)) << c.what << " id " << i;
      }
      // The map goes on taking names after the ones it read.
      const uint32_t added = names.addNameId("added later");
      // Ids continue from the number of names read, repeats included. Counting only distinct texts
      // would give a new name an id that is already in use.
      EXPECT_EQ(added, uint32_t(c.names.size())) << c.what;
      EXPECT_STREQ(names.getName(added), "added later") << c.what;
      EXPECT_EQ(names.getNameId("added later"), added) << c.what;
    }
  }
}

// The name scan runs a word or a 32- or 64-byte register at a time: names that cross those
// boundaries, end on them, or run past 16 and 48 bytes (the hash's longer paths) read the
// same either way, and a blob with fewer names than its count is refused by both.
TEST(BlkBinary, NameMapScansAgreeAcrossWordAndRegisterBoundaries)
{
  struct Case
  {
    const char *what;
    uint32_t n;
    std::string blob;
    bool ok;
  };
  std::string rising, ofEveryLength, nuls(200, '\0'), exact(64, 'e');
  for (int len = 0; len < 140; len++)
  {
    rising += std::string(size_t(len), char('a' + len % 26)) + '\0';
    // The filler length repeats every 70 turns and the number at the end keeps the names apart:
    // turn 5 gives five n and "5", turn 75 five n and "75".
    ofEveryLength += std::string(size_t(len % 70), 'n') + std::to_string(len) + '\0';
  }
  exact[63] = '\0';
  // A name may begin only inside the blob. "a\0\0" holds "a" and an empty name, and a third would
  // start at offset 3, the blob's end, so it is refused. The last case asks for 64 names from 64
  // bytes, so comparing the count with the blob size does not reject it; the scan has to notice
  // that there is one NUL. A count lower than the names present is accepted and the rest is
  // ignored.
  const Case cases[] = {
      {"names of 0 to 139 bytes", 140, rising, true},
      {"fewer names than the blob holds", 100, rising, true},
      {"repeated lengths with different tails", 140, ofEveryLength, true},
      {"only empty names", 200, nuls, true},
      {"one name filling a register, its NUL the last byte", 1, exact, true},
      {"a last name of 64 bytes without its NUL", 2, "a" + std::string(1, '\0') + std::string(64, 'z'), true},
      {"a count one past the names", 141, rising, false},
      {"a name that would start in the padding", 3, std::string("a\0\0", 3), false},
      {"a count far past the names", 64, std::string(63, 'x') + '\0', false},
  };
  for (const Case &c : cases)
  {
    const std::string bytes = name_map_section(c.n, c.blob);
    DataBlockNameMap chosen, portable;
    InPlaceMemLoadCB a(bytes.data(), int(bytes.size())), b(bytes.data(), int(bytes.size()));
    // Different starting values, so the comparison below fails if neither reader stores a hash.
    uint64_t hashA = 1, hashB = 2;
    ASSERT_EQ(read_name_map(a, chosen, &hashA), c.ok) << c.what;
    ASSERT_EQ(read_name_map_portable(b, portable, &hashB), c.ok) << c.what;
    if (!c.ok)
      continue;
    EXPECT_EQ(hashA, hashB) << c.what;
    // The expected names, split by hand: up to each NUL, the last one ended by the blob.
    std::vector<std::string> expected;
    size_t at = 0;
    while (expected.size() < c.n)
    {
      const size_t nul = c.blob.find('\0', at);
      expected.push_back(c.blob.substr(at, nul == std::string::npos ? std::string::npos : nul - at));
      // After an unterminated last name nul is npos and this wraps to 0. That does no harm,
      // because the expected count is then reached and the loop ends.
      at = nul + 1;
    }
    for (const DataBlockNameMap *m : {&chosen, &portable})
    {
      ASSERT_EQ(m->nameCount(), c.n) << c.what;
      for (uint32_t i = 0; i < c.n; i++)
      {
        uint32_t len = 0;
        const char *got = m->getName(i, &len);
        ASSERT_EQ(std::string(got, len), expected[i]) << c.what << " id " << i;
        const auto first = std::find(expected.begin(), expected.end(), expected[i]) - expected.begin();
        EXPECT_EQ(m->getNameId(got, len), uint32_t(first)) << c.what << " id " << i;
      }
      EXPECT_EQ(m->getNameId("not there"), OAHashNameMapBase::NO_ID) << c.what;
    }
  }
}

TEST(BlkBinary, BlockRecordsOfEveryVarintLengthReadAlike)
{
  // Name ids past 16383 take three bytes in a block record, counts past 127 two.
  DataBlock big;
  // These names are added first and take ids 0 to 16999, so every block name added later has an id
  // that needs three bytes. The root's parameter count of 17000 does as well.
  for (int i = 0; i < 17000; i++)
    ASSERT_GE(big.addInt(("p" + std::to_string(i)).c_str(), i), 0);
  for (int i = 0; i < 200; i++)
  {
    DataBlock *sub = big.addNewBlock(("block" + std::to_string(i)).c_str());
    ASSERT_NE(sub, nullptr);
    sub->addInt("p1", i);
    if (i == 0)
      for (int k = 0; k < 130; k++)
        sub->addNewBlock(("inner" + std::to_string(k)).c_str())->addStr("s", "text");
  }
  const std::string bytes = save_type1(big);
  // The stream ends with the block records, so cutting 1 to 3 bytes breaks the last of them at
  // different points. Both readers must refuse each cut and accept the whole stream.
  for (size_t cut : {size_t(0), size_t(1), size_t(2), size_t(3)})
  {
    const std::string in = bytes.substr(0, bytes.size() - cut);
    ReportScope rs;
    DataBlock fromMem, fromStream;
    EXPECT_EQ(load_bytes(fromMem, in), cut == 0) << cut;
    ForwardingLoad crd(in);
    EXPECT_EQ(fromStream.loadFromStream(crd, "stream.blk"), cut == 0) << cut;
    if (cut == 0)
    {
      EXPECT_TRUE(fromMem == big);
      EXPECT_TRUE(fromStream == big);
      EXPECT_STREQ(fromMem.getBlock(199)->getBlockName(), "block199");
      EXPECT_EQ(fromMem.getBlock(0)->blockCount(), 130u);
    }
  }
}
