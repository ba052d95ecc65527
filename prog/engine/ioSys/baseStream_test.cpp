/*
 * Exercises block framing in the save and load streams: a header word with a 30-bit length and two
 * flag bits on top, stored low byte first, then the body. Blocks written through memory, sparse
 * and file streams are compared as raw bytes, and most are then read back through beginBlock and
 * endBlock. Other tests pin the text, code and position carried by exceptions when calls are
 * unbalanced, data is cut short or a body is too long. The last test checks the exception types
 * themselves.
 */
#include "prog/engine/ioSys/baseStream.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "prog/engine/ioSys/fileStream.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/memory/memAlloc.h"
#include "testing/testUtil.h"

namespace
{
// The length is passed explicitly because the saved headers contain zero bytes, which would end a
// C string early.
std::string saved(const DynamicMemGeneralSaveCB &cb)
{
  return std::string(cb.data, size_t(cb.dataSize));
}

// A save stream that stores nothing but the bytes written at explicit positions,
// so that blocks of a gigabyte and more cost no memory.
class SparseSaveCB : public IBaseSave
{
public:
  void write(const void *src, int n) override
  {
    const auto *b = static_cast<const uint8_t *>(src);
    // At most 8 bytes of a write are kept, enough for a 4-byte header word, while the position
    // below still advances by the full n.
    for (int i = 0; i < n && i < 8; i++)
      bytes[int64_t(pos) + i] = b[i];
    pos += n;
    end = pos > end ? pos : end;
  }
  int tell() override { return pos; }
  void seekTo(int p) override { pos = p; }
  void seekToEnd(int ofs) override { pos = end + ofs; }
  const char *targetName() override { return "sparse"; }
  void flush() override {}
  // Stands in for writing a body of n bytes: end has to follow the position, or seekToEnd would
  // land before the skipped bytes.
  void skip(int n) { pos += n, end = pos > end ? pos : end; }

  std::map<int64_t, uint8_t> bytes;
  int pos = 0, end = 0;
};

// Joins four stored bytes, lowest first. A byte that was never written makes at() throw, so an
// absent header cannot pass for zero.
uint32_t header_at(const SparseSaveCB &s, int64_t at)
{
  uint32_t v = 0;
  for (int i = 0; i < 4; i++)
    v |= uint32_t(s.bytes.at(at + i)) << (8 * i);
  return v;
}
} // namespace

TEST(StreamBlocks, EmptyBlockWithFlagsIsOneHeaderWord)
{
  DynamicMemGeneralSaveCB cwr(default_heap());
  cwr.beginBlock();
  cwr.endBlock(3);
  // Flags 3 shifted up by 30 give 0xC0000000 with length 0, hence C0 in the last byte.
  EXPECT_EQ(saved(cwr), std::string("\x00\x00\x00\xC0", 4));

  MemGeneralLoadCB crd(cwr.data, int(cwr.dataSize));
  int flags = -1;
  EXPECT_EQ(crd.beginBlock(&flags), 0);
  EXPECT_EQ(flags, 3);
  EXPECT_EQ(crd.blockLevel(), 1);
  crd.endBlock();
  EXPECT_EQ(crd.blockLevel(), 0);
}

TEST(StreamBlocks, NestedBlocksRoundTripAndLayout)
{
  DynamicMemGeneralSaveCB cwr(default_heap());
  cwr.beginBlock();
  cwr.beginBlock();
  EXPECT_EQ(cwr.blockLevel(), 2);
  cwr.write("abcde", 5);
  cwr.endBlock(0);
  cwr.write("XY", 2);
  cwr.endBlock(1);
  EXPECT_EQ(cwr.blockLevel(), 0);
  // The outer length counts the inner header: 4 + 5 + 2 = 11, or 0x0B. Its flag 1 becomes 0x40 in
  // the top byte, and with the outer header the stream is 15 bytes long.
  EXPECT_EQ(saved(cwr), std::string("\x0B\x00\x00\x40"
                                    "\x05\x00\x00\x00"
                                    "abcdeXY",
                                    15));

  MemGeneralLoadCB crd(cwr.data, int(cwr.dataSize));
  int flags = -1;
  EXPECT_EQ(crd.beginBlock(&flags), 11);
  EXPECT_EQ(flags, 1);
  EXPECT_EQ(crd.blockRest(), 11);
  EXPECT_EQ(crd.beginBlock(&flags), 5);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(crd.blockLength(), 5);
  char buf[2];
  crd.read(buf, 2);
  EXPECT_EQ(crd.blockRest(), 3);
  crd.endBlock(); // skips "cde"
  // The inner body starts at 8 and is 5 long, so closing moves from 10 to 13 although only two
  // bytes were read.
  EXPECT_EQ(crd.tell(), 13);
  crd.read(buf, 2);
  EXPECT_EQ(std::string(buf, 2), "XY");
  EXPECT_EQ(crd.blockRest(), 0);
  crd.endBlock();
  EXPECT_EQ(crd.tell(), 15);
}

TEST(StreamBlocks, FlagsKeepOnlyTheTwoLowBits)
{
  DynamicMemGeneralSaveCB cwr(default_heap());
  cwr.beginBlock();
  cwr.write("z", 1);
  // The low two bits of 0xFFFFFFFE are 2, which gives 0x80 in the top byte; the higher bits must
  // not spill into the length of 1.
  cwr.endBlock(0xFFFFFFFEu);
  EXPECT_EQ(saved(cwr), std::string("\x01\x00\x00\x80z", 5));
}

TEST(StreamBlocks, UnbalancedCallsThrowWithTheirTexts)
{
  DynamicMemGeneralSaveCB cwr(default_heap());
  cwr.write("abc", 3);
  try
  {
    cwr.endBlock(0);
    FAIL();
  }
  catch (const IGenSave::SaveException &e)
  {
    EXPECT_STREQ(e.message, "block not begun");
    EXPECT_EQ(e.position, 3);
    EXPECT_EQ(e.code, 1);
  }

  MemGeneralLoadCB crd("abcdef", 6);
  // A nonzero position proves that the exceptions report where the stream stands. The failing
  // calls do not move it, so one stream serves all cases.
  crd.seekTo(2);
  struct Case
  {
    void (*op)(IGenLoad &);
    const char *text;
  } cases[] = {
      {[](IGenLoad &s) { s.endBlock(); }, "endBlock without beginBlock"},
      {[](IGenLoad &s) { s.blockLength(); }, "block not begun"},
      {[](IGenLoad &s) { s.blockRest(); }, "block not begun"},
  };
  for (const Case &c : cases)
  {
    try
    {
      c.op(crd);
      FAIL() << c.text;
    }
    catch (const IGenLoad::LoadException &e)
    {
      EXPECT_STREQ(e.message, c.text);
      EXPECT_EQ(e.position, 2);
      EXPECT_EQ(e.code, 2);
    }
  }
}

TEST(StreamBlocks, TruncatedBlockHeaderAndBodyThrowReadError)
{
  // Two bytes cannot fill the 4-byte header, and the reported position 0 shows that the failed
  // read consumed nothing.
  MemGeneralLoadCB shortHeader("\x05\x00", 2);
  try
  {
    shortHeader.beginBlock();
    FAIL();
  }
  catch (const IGenLoad::LoadException &e)
  {
    EXPECT_STREQ(e.message, "read error");
    EXPECT_EQ(e.position, 0);
  }

  // The header promises 5 bytes, 2 follow: reading the body fails, and so does
  // closing the block, which has to seek past its end.
  MemGeneralLoadCB shortBody("\x05\x00\x00\x00"
                             "ab",
                             6);
  EXPECT_EQ(shortBody.beginBlock(), 5);
  char buf[5];
  EXPECT_THROW(shortBody.read(buf, 5), IGenLoad::LoadException);
  try
  {
    // The block ends at 4 + 5 = 9, beyond the 6 bytes of data. Position 4 also shows that the
    // failed read above did not advance.
    shortBody.endBlock();
    FAIL();
  }
  catch (const IGenLoad::LoadException &e)
  {
    EXPECT_STREQ(e.message, "seek ofs out of range");
    EXPECT_EQ(e.position, 4);
  }
}

TEST(StreamBlocks, BodyOfTwoToTheThirtyBytesIsRefused)
{
  // The largest length that fits in 30 bits. With flags 2 on top the header is 0x80000000 |
  // 0x3FFFFFFF = 0xBFFFFFFF.
  constexpr int LIMIT = 0x3FFFFFFF;
  SparseSaveCB ok;
  ok.beginBlock();
  ok.skip(LIMIT);
  ok.endBlock(2);
  EXPECT_EQ(header_at(ok, 0), 0xBFFFFFFFu);
  EXPECT_EQ(ok.tell(), LIMIT + 4);

  SparseSaveCB tooLong;
  tooLong.beginBlock();
  tooLong.beginBlock();
  // Two 4-byte headers plus a body of LIMIT + 1 put the position at LIMIT + 9.
  tooLong.skip(LIMIT + 1);
  try
  {
    tooLong.endBlock(0);
    FAIL();
  }
  catch (const IGenSave::SaveException &e)
  {
    EXPECT_STREQ(e.message, "block too long");
    EXPECT_EQ(e.position, LIMIT + 9);
  }
  // Nothing was patched, and the refused block is no longer open.
  EXPECT_EQ(header_at(tooLong, 4), 0u);
  EXPECT_EQ(tooLong.tell(), LIMIT + 9);
  EXPECT_EQ(tooLong.blockLevel(), 1);
  // The outer block contains the refused body and its header, so it is too long as well, and it
  // too is popped despite the throw.
  EXPECT_THROW(tooLong.endBlock(0), IGenSave::SaveException);
  EXPECT_EQ(tooLong.blockLevel(), 0);
}

TEST(StreamBlocks, FramedFileBytesMatchPythonStruct)
{
  testutil::TempDir dir;
  const std::string path = dir.file("framed.bin");
  {
    // The inner scope destroys the writer, so the file is complete before Python and the load
    // stream open it.
    FullFileSaveCB cwr(path.c_str());
    ASSERT_NE(cwr.fileHandle, nullptr);
    cwr.write("HD", 2);
    cwr.beginBlock();
    cwr.write("one", 3);
    cwr.beginBlock();
    cwr.endBlock(3);
    cwr.beginBlock();
    cwr.write("inner", 5);
    cwr.endBlock(2);
    cwr.endBlock(1);
    cwr.write("T", 1);
  }
  // The script decodes the headers independently of the C++ reader. It looks for children 7 bytes
  // into the outer block: 4 for the header and 3 for "one". The outer length is 3 + 4 + 4 + 5 =
  // 16.
  const auto r = testutil::run_python(R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
def blocks(buf, pos, end, depth):
    out = []
    while pos + 4 <= end:
        (word,) = struct.unpack_from('<I', buf, pos)
        n, f = word & 0x3FFFFFFF, word >> 30
        out.append('%d:%d:%d:%r' % (depth, n, f, buf[pos + 4:pos + 4 + n]))
        if depth == 0:
            out += blocks(buf, pos + 7, pos + 4 + n, 1)
        pos += 4 + n
    return out
assert data[:2] == b'HD' and data[-1:] == b'T', data
print(' '.join(blocks(data, 2, len(data) - 1, 0)))
)",
                                      {path});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "0:16:1:b'one\\x00\\x00\\x00\\xc0\\x05\\x00\\x00\\x80inner' 1:0:3:b'' 1:5:2:b'inner'\n");

  FullFileLoadCB crd(path.c_str());
  char buf[8] = {};
  crd.read(buf, 2);
  int flags = 0;
  EXPECT_EQ(crd.beginBlock(&flags), 16);
  EXPECT_EQ(flags, 1);
  crd.read(buf, 3);
  EXPECT_EQ(crd.beginBlock(&flags), 0);
  EXPECT_EQ(flags, 3);
  crd.endBlock();
  EXPECT_EQ(crd.beginBlock(&flags), 5);
  EXPECT_EQ(flags, 2);
  // Closes the inner block with its 5 bytes unread; the next call closes the outer one, leaving
  // the stream at the trailing "T".
  crd.endBlock();
  crd.endBlock();
  crd.read(buf, 1);
  EXPECT_EQ(buf[0], 'T');
}

TEST(OrvanExceptionTest, KeepsMessageKindAndCallStack)
{
  static const char *const TEXT = "some failure";
  IGenLoad::LoadException e(TEXT, 7);
  EXPECT_EQ(e.message, TEXT); // the literal itself, not a copy
  EXPECT_EQ(e.code, 2);
  EXPECT_EQ(e.position, 7);
  int frames = 0;
  // An all-ones pointer ends the recorded frames; the depth check covers a stack that fills the
  // array without one.
  while (frames < OrvanException::STACK_DEPTH && e.callStack[frames] != reinterpret_cast<const void *>(~uintptr_t(0)))
    frames++;
  EXPECT_GT(frames, 0);
  for (int i = 0; i < frames; i++)
    EXPECT_NE(e.callStack[i], nullptr);

  IGenSave::SaveException s("x", -1);
  EXPECT_EQ(s.code, 1);
  const OrvanException &base = s;
  EXPECT_STREQ(base.message, "x");
}
