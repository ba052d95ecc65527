/*
 * Checks the memory streams through their public members: growth and rounding of the save buffer,
 * the limits of reads and seeks, and who frees which block. Failures are checked by exception text
 * and by the number carried with it, which is usually the position at the time of the throw.
 * Blocks returned by copyData() belong to the test and go back to the default heap.
 */
#include "prog/engine/ioSys/memStream.h"

#include <gtest/gtest.h>

#include "prog/engine/ioSys/streamTestUtil.h"
#include "prog/engine/log/logCapture.h"

#include <string>

#include "prog/engine/memory/memAlloc.h"

using streamtest::expect_throw;

TEST(DynamicMemGeneralSaveCBTest, GrowsInStepsAndSeeksWithinData)
{
  DynamicMemGeneralSaveCB cwr(default_heap(), 0, 2048);
  cwr.write("a", 1);
  // One byte is rounded up to a whole step of 2048.
  EXPECT_EQ(cwr.allocatedSize, 2048);
  std::string model(3000, '\0');
  for (int i = 0; i < 3000; i++)
    model[size_t(i)] = char('A' + i % 26);
  cwr.seekTo(0);
  // Overwrites the first byte written above and fills the step exactly, so no growth is due yet.
  cwr.write(model.data(), 2048);
  EXPECT_EQ(cwr.allocatedSize, 2048);
  cwr.write(model.data() + 2048, 1); // the 2049th byte
  EXPECT_EQ(cwr.allocatedSize, 4096);
  // The remaining 951 bytes end at 3000, still inside the second step.
  cwr.write(model.data() + 2049, 3000 - 2049);
  EXPECT_EQ(cwr.allocatedSize, 4096);
  EXPECT_EQ(cwr.dataSize, 3000);
  EXPECT_EQ(std::string(cwr.data, 3000), model);

  cwr.seekToEnd(-3000);
  EXPECT_EQ(cwr.tell(), 0);
  cwr.seekTo(100);
  // The 100 expected in these four checks is the position set just before; its staying the same
  // from one to the next shows that a refused seek does not move the stream.
  expect_throw<IGenSave::SaveException>([&] { cwr.seekToEnd(-3001); }, "seek pos out of range", 100);
  expect_throw<IGenSave::SaveException>([&] { cwr.seekToEnd(1); }, "seek pos out of range", 100);
  expect_throw<IGenSave::SaveException>([&] { cwr.seekTo(3001); }, "seek pos out of range", 100);
  expect_throw<IGenSave::SaveException>([&] { cwr.seekTo(-1); }, "seek pos out of range", 100);
  cwr.seekTo(3000);
  EXPECT_EQ(cwr.tell(), 3000);

  // Overwriting in place keeps the size.
  cwr.seekTo(10);
  cwr.write("xyz", 3);
  model.replace(10, 3, "xyz");
  EXPECT_EQ(cwr.dataSize, 3000);
  EXPECT_EQ(std::string(cwr.data, 3000), model);

  char *copy = static_cast<char *>(cwr.copyData());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy, 3000), model);
  default_heap()->free(copy);
}

TEST(DynamicMemGeneralSaveCBTest, ResizeAndSetSize)
{
  DynamicMemGeneralSaveCB cwr(default_heap(), 100, 64);
  // 100 rounded up to a multiple of 64 is 128. No data has been written, so copyData() has nothing
  // to copy despite the allocated buffer.
  EXPECT_EQ(cwr.allocatedSize, 128);
  EXPECT_EQ(cwr.copyData(), nullptr);
  cwr.write("0123456789", 10);
  cwr.setSize(4);
  EXPECT_EQ(cwr.dataSize, 4);
  // The position was 10 after the write and is pulled back to the new data size.
  EXPECT_EQ(cwr.tell(), 4);
  cwr.setSize(300);
  // 300 leaves a remainder of 44 against the step of 64, so 20 is added, making 320.
  EXPECT_EQ(cwr.allocatedSize, 320);
  EXPECT_EQ(cwr.dataSize, 300);
  EXPECT_EQ(std::string(cwr.data, 4), "0123");
  // Here the number in the exception is the rejected size, not the position.
  expect_throw<IGenSave::SaveException>([&] { cwr.setSize(-5); }, "size out of range", -5);
  cwr.resize(64);
  EXPECT_EQ(cwr.allocatedSize, 64);
  // Shrinking the buffer to 64 cuts the data size from 300 to match.
  EXPECT_EQ(cwr.dataSize, 64);
  cwr.resize(0);
  EXPECT_EQ(cwr.data, nullptr);
  EXPECT_EQ(cwr.dataSize, 0);
  EXPECT_EQ(cwr.tell(), 0);
}

TEST(DynamicMemGeneralSaveCBTest, WithoutAllocatorRefusesToGrow)
{
  DynamicMemGeneralSaveCB cwr(nullptr, 0, 0);
  LogCapture log;
  // The write asks for one byte where none is allocated, so resize() logs the refusal and then
  // throws, before position or data size change.
  expect_throw<IGenSave::SaveException>([&] { cwr.write("a", 1); }, "cannot enlarge dest data size", 0);
  EXPECT_TRUE(log.has_line(LOGLEVEL_ERR, "resize: cannot resize from data_avail=0 to 1 due to realloc prohibited")) << log.text();
  EXPECT_EQ(cwr.dataSize, 0);
  EXPECT_EQ(cwr.copyData(), nullptr);
  // Null source and zero count return before the size check, so neither throws on a buffer that
  // cannot grow.
  cwr.write(nullptr, 5); // nothing to write
  cwr.write("a", 0);
}

TEST(MemGeneralLoadCBTest, ReadsAndSeeksWithinTheCopy)
{
  char src[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  MemGeneralLoadCB crd(src, 10);
  src[0] = 'X'; // the stream holds its own copy
  char buf[11] = {};
  // read() is all or nothing: 11 of 10 bytes throws at position 0, while readSome() below delivers
  // the 10 there are.
  expect_throw<IGenLoad::LoadException>([&] { crd.read(buf, 11); }, "read error", 0);
  EXPECT_EQ(crd.tell(), 0);
  EXPECT_EQ(crd.readSome(buf, 11), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(crd.readSome(buf, 11), 0);
  crd.seekTo(0);
  expect_throw<IGenLoad::LoadException>([&] { crd.seekRel(-1); }, "seek ofs out of range", 0);
  crd.seekTo(10);
  expect_throw<IGenLoad::LoadException>([&] { crd.seekTo(11); }, "seek ofs out of range", 10);
  expect_throw<IGenLoad::LoadException>([&] { crd.seekRel(1); }, "seek ofs out of range", 10);
  crd.seekRel(-3);
  crd.read(buf, 3);
  EXPECT_EQ(std::string(buf, 3), "789");
  // The relative seek went to 7 and the read took three bytes, so the position is 10 when the
  // negative count is refused.
  expect_throw<IGenLoad::LoadException>([&] { crd.read(buf, -1); }, "read error", 10);
  EXPECT_STREQ(crd.targetName(), "(mem)");
  EXPECT_EQ(crd.targetDataSize(), 10);
  EXPECT_EQ(crd.targetRomData().size, 10);
  EXPECT_EQ(std::string(static_cast<const char *>(crd.targetRomData().data), 10), "0123456789");

  crd.resize(4);
  // The position was at 10 and is clamped to the new end.
  EXPECT_EQ(crd.tell(), 4);
  EXPECT_EQ(crd.targetDataSize(), 4);
  crd.resize(6);
  crd.seekTo(0);
  // Only four bytes are compared after growing to 6, because resize() carries over just the common
  // prefix.
  crd.read(buf, 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  char *copy = static_cast<char *>(crd.copyData());
  EXPECT_EQ(std::string(copy, 4), "0123");
  default_heap()->free(copy);
  crd.clear();
  EXPECT_EQ(crd.tell(), 0);
  EXPECT_EQ(crd.targetDataSize(), 0);
  EXPECT_EQ(crd.copyData(), nullptr);
}

TEST(MemGeneralLoadCBTest, EmptyStream)
{
  // The made-up address is never dereferenced, since a size of 0 makes the constructor return
  // first and leave data null.
  MemGeneralLoadCB crd(reinterpret_cast<const void *>(0x1234), 0);
  char b = 0;
  crd.read(&b, 0);
  expect_throw<IGenLoad::LoadException>([&] { crd.read(&b, 1); }, "read error", 0);
  EXPECT_EQ(crd.targetRomData().data, nullptr);
}

TEST(InPlaceMemLoadCBTest, ReadsTheCallersSpanAndLeavesIt)
{
  std::string span = "hello world";
  {
    InPlaceMemLoadCB crd(span.data(), int(span.size()));
    EXPECT_EQ(crd.getData(), span.data());
    EXPECT_EQ(crd.getSize(), 11);
    char buf[5];
    crd.seekTo(6);
    crd.read(buf, 5);
    EXPECT_EQ(std::string(buf, 5), "world");
  }
  EXPECT_EQ(span, "hello world");
  {
    // Clearing or resizing a borrowed span must not free the caller's memory.
    InPlaceMemLoadCB crd(span.data(), int(span.size()));
    // From here the stream reads its own five-byte copy and frees that on destruction, not the
    // string's memory.
    crd.resize(5);
    char buf[5];
    crd.read(buf, 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    InPlaceMemLoadCB other(span.data(), int(span.size()));
    other.clear();
    EXPECT_EQ(other.getSize(), 0);
  }
  // The string is checked after both streams are gone, so their destructors are covered as well.
  EXPECT_EQ(span, "hello world");
}
