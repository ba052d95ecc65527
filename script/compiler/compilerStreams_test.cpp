/*
 * Checks the stream classes and integer codecs by writing values, comparing the exact bytes and
 * reading them back. The encoding is mainly checked on memory streams, where the produced bytes
 * can be inspected directly; the last cases use standard streams, a temporary file and stdout. The
 * exact byte lists pin the format, so a changed encoding fails here even if its reader and writer
 * still agree.
 */
#include "script/compiler/compilerStreams.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sstream>
#include <string>
#include <vector>

#include "testing/testUtil.h"

using namespace SDCompilation;

namespace
{
std::vector<uint8_t> bytes_of(const MemoryOutputStream &s)
{
  return {s.data(), s.data() + s.size()};
}
} // namespace

TEST(CompilerStreams, VarintEncodingsMatchTheFormat)
{
  // The values sit where the length changes: 127 is the last that fits in one byte, 128 needs two,
  // and 16384 is the first to need three.
  struct Case
  {
    uint64_t value;
    std::vector<uint8_t> bytes;
  } cases[] = {{0, {0x00}}, {127, {0x7f}}, {128, {0x80, 0x01}}, {300, {0xac, 0x02}}, {16384, {0x80, 0x80, 0x01}}};
  for (const Case &c : cases)
  {
    MemoryOutputStream out;
    write_varint_u64(out, c.value);
    EXPECT_EQ(bytes_of(out), c.bytes) << c.value;
    MemoryInputStream in(out.data(), out.size());
    EXPECT_EQ(read_varint_u64(in), c.value);
  }
}

TEST(CompilerStreams, NegativeThirtyTwoBitTakesTenBytes)
{
  MemoryOutputStream out;
  write_varint_i32(out, -1);
  // Widened to 64 bits, -1 is all ones: nine groups of seven bits take 63 of them, and the last
  // bit goes into a tenth byte.
  std::vector<uint8_t> expect(9, 0xff);
  expect.push_back(0x01);
  EXPECT_EQ(bytes_of(out), expect);
  MemoryInputStream in(out.data(), out.size());
  EXPECT_EQ(read_varint_i32(in), -1);
  EXPECT_EQ(in.tell(), 10);
}

TEST(CompilerStreams, RoundTripsEveryWidth)
{
  MemoryOutputStream out;
  write_varint_u16(out, 65535);
  write_varint_i16(out, -32768);
  write_varint_u32(out, UINT_MAX);
  write_varint_i32(out, INT_MIN);
  write_varint_u64(out, UINT64_MAX);
  write_varint_i64(out, INT64_MIN);
  write_fixed_u64(out, 0x0102030405060708ull);
  MemoryInputStream in(out.data(), out.size());
  EXPECT_EQ(read_varint_u16(in), 65535);
  EXPECT_EQ(read_varint_i16(in), -32768);
  EXPECT_EQ(read_varint_u32(in), UINT_MAX);
  EXPECT_EQ(read_varint_i32(in), INT_MIN);
  EXPECT_EQ(read_varint_u64(in), UINT64_MAX);
  EXPECT_EQ(read_varint_i64(in), INT64_MIN);
  EXPECT_EQ(read_fixed_u64(in), 0x0102030405060708ull);
  // Ending exactly at the written size shows that the readers together took neither too few nor
  // too many bytes.
  EXPECT_EQ(in.tell(), int64_t(out.size()));
}

TEST(CompilerStreams, FixedIsLeastSignificantFirst)
{
  MemoryOutputStream out;
  write_fixed_u64(out, 0x0102030405060708ull);
  EXPECT_EQ(bytes_of(out), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
}

// A reader at its end answers 255 like the file reader, and a varint of endless
// continuation bytes neither shifts past the width nor loops forever.
TEST(CompilerStreams, MemoryReaderEndAndOverlongVarints)
{
  uint8_t one = 7;
  MemoryInputStream in(&one, 1);
  EXPECT_EQ(in.readByte(), 7);
  EXPECT_EQ(in.readByte(), 255);
  EXPECT_EQ(in.readByte(), 255);
  std::vector<uint8_t> longer(40, 0xff);
  MemoryInputStream in2(longer.data(), longer.size());
  // Ten bytes are read before the reader gives up, and only the low 16 bits are kept.
  EXPECT_EQ(read_varint_u16(in2), 0xffff);
  MemoryInputStream in3(&one, 0);
  // With length 0 each read gives 255, so ten groups of ones fill all 64 bits.
  EXPECT_EQ(read_varint_u64(in3), UINT64_MAX);
}

TEST(CompilerStreams, MemoryOutputGrowth)
{
  MemoryOutputStream out;
  EXPECT_EQ(out.capacity(), 0u);
  out.writeByte(1);
  EXPECT_EQ(out.capacity(), 2048u);
  for (int i = 1; i < 2048; i++)
    out.writeByte(uint8_t(i));
  EXPECT_EQ(out.capacity(), 2048u);
  out.writeByte(0);
  // The 2049th byte no longer fits, and 4 x 2048 + 2048 gives 10240.
  EXPECT_EQ(out.capacity(), 10240u);
  EXPECT_EQ(out.size(), 2049u);
  out.reserve(100);
  EXPECT_EQ(out.capacity(), 10240u);
  out.reserve(20000);
  EXPECT_EQ(out.capacity(), 20000u);
  // The last byte of the first block must survive both copies into larger buffers.
  EXPECT_EQ(out.data()[2047], uint8_t(2047 & 0xff));
  out.seek(3);
  EXPECT_EQ(out.tell(), 3);
}

TEST(CompilerStreams, WriteStringWritesNoTerminator)
{
  MemoryOutputStream out;
  out.writeString("");
  EXPECT_EQ(out.size(), 0u);
  out.writeString("ab");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.data()), out.size()), "ab");
}

TEST(CompilerStreams, StdStreams)
{
  std::ostringstream os;
  StdOutputStream out(os);
  out.writeString("hello");
  EXPECT_EQ(out.tell(), 5);
  EXPECT_EQ(os.str(), "hello");
  std::istringstream is("xy");
  StdInputStream in(is);
  EXPECT_EQ(in.readByte(), 'x');
  EXPECT_EQ(in.readByte(), 'y');
  EXPECT_EQ(in.readByte(), 255);
}

TEST(CompilerStreams, FileStreamsAndBorrowedStdout)
{
  testutil::TempDir dir;
  std::string path = dir.file("s.bin");
  {
    FileOutputStream out(path.c_str());
    ASSERT_TRUE(out.isOpen());
    write_varint_u32(out, 300);
    out.writeString("z");
    EXPECT_EQ(out.tell(), 3);
  }
  // The inner block has closed the writer by now, so its buffered bytes are in the file.
  EXPECT_EQ(testutil::to_hex(testutil::read_file(path)), "ac027a");
  FileInputStream in(path.c_str());
  ASSERT_TRUE(in.isOpen());
  EXPECT_EQ(read_varint_u32(in), 300u);
  EXPECT_EQ(in.readByte(), 'z');
  EXPECT_EQ(in.readByte(), 255);
  // Offset 2 is just behind the two varint bytes of 300, and the seek also clears the end-of-file
  // state.
  in.seek(2);
  EXPECT_EQ(in.readByte(), 'z');
  {
    FileOutputStream wrapped(stdout);
  }
  // Still open: writing to it succeeds.
  EXPECT_NE(fflush(stdout), EOF);
  EXPECT_FALSE(FileInputStream((dir.path() + "/missing").c_str()).isOpen());
}
