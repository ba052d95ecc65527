#include "prog/engine/ioSys/asyncWriter.h"

#include <chrono>
#include <errno.h>
#include <gtest/gtest.h>
#include <vector>

#include "prog/engine/ioSys/compressTestUtil.h"
#include "testing/testUtil.h"

namespace
{
// Wraps the system's calls with scripted misbehaviour; restores them on scope exit.
struct FakeAio
{
  static inline int shortenNext = 0;       // requests to cut to half their size
  static inline int eagainNext = 0;        // aio_write calls to refuse with EAGAIN
  static inline int inProgressAnswers = 0; // aio_error calls to answer EINPROGRESS regardless
  static inline int failNextCompletion = 0;
  static inline int writeCalls = 0;
  static inline std::vector<size_t> requestSizes; // as issued, before any shortening
  static inline std::chrono::steady_clock::time_point firstCall, lastCall;

  static int write(struct aiocb *cb)
  {
    auto now = std::chrono::steady_clock::now();
    if (writeCalls++ == 0)
      firstCall = now;
    lastCall = now;
    requestSizes.push_back(cb->aio_nbytes);
    if (eagainNext > 0)
    {
      eagainNext--;
      errno = EAGAIN;
      return -1;
    }
    if (shortenNext > 0 && cb->aio_nbytes > 1)
    {
      shortenNext--;
      cb->aio_nbytes /= 2;
    }
    return aio_write(cb);
  }
  static int error(const struct aiocb *cb)
  {
    if (inProgressAnswers > 0)
    {
      inProgressAnswers--;
      return EINPROGRESS;
    }
    int err = aio_error(cb);
    if (err == 0 && failNextCompletion > 0)
    {
      failNextCompletion--;
      return EIO;
    }
    return err;
  }
  static ssize_t result(struct aiocb *cb) { return aio_return(cb); }

  FakeAio()
  {
    shortenNext = eagainNext = inProgressAnswers = failNextCompletion = writeCalls = 0;
    requestSizes.clear();
    static const AsyncWriterAio table = {write, error, result};
    async_writer_set_aio(&table);
  }
  ~FakeAio() { async_writer_set_aio(nullptr); }
};

bool files_equal(const std::string &a, const std::string &b)
{
  return testutil::run_process({"cmp", "-s", a, b}).exitCode == 0;
}

// Feeds data in pseudo-random pieces of 0 to max_piece bytes.
void feed(AsyncWriterCB &w, const std::string &data, int max_piece, uint32_t seed)
{
  uint32_t x = seed | 1;
  for (size_t at = 0; at < data.size();)
  {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    size_t n = std::min(size_t(x % uint32_t(max_piece + 1)), data.size() - at);
    w.write(data.data() + at, int(n));
    at += n;
  }
}
} // namespace

TEST(AsyncWriterCB, RandomPiecesReproduceSourceInBothModes)
{
  testutil::TempDir dir;
  std::string data = compresstest::random_data(3 << 20, 61);
  std::string head = "existing content\n";
  struct Case
  {
    bool append;
    int bufferSize;
    int maxPiece;
  };
  const Case cases[] = {{false, 131072, 300}, {true, 131072, 300}, {false, 16, 5000}, {true, 4096, 200000}};
  int i = 0;
  for (const Case &c : cases)
  {
    std::string path = dir.file("out" + std::to_string(i++));
    ASSERT_TRUE(testutil::write_file(path, head + "junk that truncation removes"));
    AsyncWriterCB *w = create_async_writer(path.c_str(), c.bufferSize, c.append);
    ASSERT_NE(w, nullptr);
    feed(*w, data, c.maxPiece, unsigned(i));
    EXPECT_EQ(w->tell(), int(data.size())); // counts from 0 even when appending
    delete w;
    std::string expect_path = path + ".expected";
    ASSERT_TRUE(testutil::write_file(expect_path, c.append ? head + "junk that truncation removes" + data : data));
    EXPECT_TRUE(files_equal(path, expect_path)) << i;
  }
}

TEST(AsyncWriterCB, FlushWritesEverythingInOrder)
{
  testutil::TempDir dir;
  std::string path = dir.file("log");
  AsyncWriterCB *w = create_async_writer(path.c_str(), 16, false);
  ASSERT_NE(w, nullptr);
  std::string a = compresstest::text_data(10, 1), b = compresstest::text_data(100, 2);
  w->write(a.data(), 10);
  w->write(b.data(), 100);
  EXPECT_EQ(w->tell(), 110);
  w->flush();
  EXPECT_EQ(w->tell(), 110);
  EXPECT_EQ(w->state(), AsyncWriterCB::STATE_IDLE);
  EXPECT_EQ(testutil::read_file(path), a + b);
  w->write(nullptr, 0);
  w->write(a.data(), 10);
  w->write(a.data(), 10); // gathered while the first is in flight (buffer 16 is not exceeded by 10)
  delete w;               // the destructor writes what is gathered
  EXPECT_EQ(testutil::read_file(path), a + b + a + a);
  EXPECT_STREQ(AsyncWriterCB(16).targetName(), "");
}

TEST(AsyncWriterCB, OpenFailureGivesNull)
{
  testutil::TempDir dir;
  EXPECT_EQ(create_async_writer(dir.file("missing/dir/file").c_str(), 1024, false), nullptr);
  std::string tmpl = dir.file("tmpXXXXXX");
  AsyncWriterCB *w = create_async_temp_writer(tmpl.data(), 1024);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(tmpl.find("XXXXXX"), std::string::npos);
  w->write("temp", 4);
  delete w;
  EXPECT_EQ(testutil::read_file(tmpl), "temp");
}

TEST(AsyncWriterCB, ShortCompletionsWriteTheRest)
{
  FakeAio fake;
  FakeAio::shortenNext = 5;
  testutil::TempDir dir;
  std::string path = dir.file("short");
  std::string data = compresstest::random_data(300000, 62);
  AsyncWriterCB *w = create_async_writer(path.c_str(), 4096, false);
  ASSERT_NE(w, nullptr);
  feed(*w, data, 20000, 5);
  w->flush();
  EXPECT_EQ(FakeAio::shortenNext, 0);
  EXPECT_EQ(w->state(), AsyncWriterCB::STATE_IDLE);
  EXPECT_EQ(w->tell(), int(data.size()));
  delete w;
  EXPECT_EQ(testutil::read_file(path), data);
}

TEST(AsyncWriterCB, FailureStopsWithoutReissuingFromStaleOffset)
{
  FakeAio fake;
  testutil::TempDir dir;
  std::string path = dir.file("fail");
  AsyncWriterCB *w = create_async_writer(path.c_str(), 16, false);
  ASSERT_NE(w, nullptr);
  FakeAio::failNextCompletion = 1;
  w->write("AAAAAAAAAA", 10);     // issued at once
  FakeAio::inProgressAnswers = 2; // still "running" for the next two checks
  w->write("BBBBBBBBBB", 10);     // gathered
  w->write("CCCCCCCCCC", 10);     // overflows: waits, sees the failure
  EXPECT_EQ(w->state(), AsyncWriterCB::STATE_FAILED);
  w->write("DDDDDDDDDD", 10);
  w->flush();
  delete w;
  // The failed request's bytes may or may not have reached the disk, but nothing
  // written after the failure may land at its offset.
  std::string content = testutil::read_file(path);
  EXPECT_EQ(content.find('B'), std::string::npos);
  EXPECT_EQ(content.find('C'), std::string::npos);
  EXPECT_EQ(content.find('D'), std::string::npos);
}

TEST(AsyncWriterCB, EagainIsRetriedWithGrowingWaits)
{
  FakeAio fake;
  testutil::TempDir dir;
  std::string path = dir.file("eagain");
  AsyncWriterCB *w = create_async_writer(path.c_str(), 1024, false);
  ASSERT_NE(w, nullptr);
  FakeAio::eagainNext = 6;
  w->write("payload", 7);
  EXPECT_EQ(FakeAio::writeCalls, 7);
  // Six refusals were answered by waits, not by an immediate retry.
  EXPECT_GE(FakeAio::lastCall - FakeAio::firstCall, std::chrono::microseconds(6 * 50));
  delete w;
  EXPECT_EQ(testutil::read_file(path), "payload");
}

TEST(AsyncWriterCB, EndlessEagainFailsTheWriterInsteadOfHanging)
{
  FakeAio fake;
  testutil::TempDir dir;
  std::string path = dir.file("eagain");
  AsyncWriterCB *w = create_async_writer(path.c_str(), 1024, false);
  ASSERT_NE(w, nullptr);
  FakeAio::eagainNext = 1 << 30;
  w->write("payload", 7);
  EXPECT_EQ(w->state(), AsyncWriterCB::STATE_FAILED);
  EXPECT_LT(FakeAio::writeCalls, 1000);
  delete w;
}

TEST(AsyncWriterCB, WritesDuringARequestGatherIntoOneNextRequest)
{
  struct Case
  {
    int bufferSize;
    std::vector<int> pieces;      // written in turn; the second while the first is in flight
    std::vector<size_t> requests; // what reaches aio_write, flush included
  };
  const Case cases[] = {
      {131072, {10, 100}, {10, 100}}, // gathered, then issued by flush
      {16, {10, 10}, {10, 10}},       // 10 fits into a buffer of 16
      {16, {10, 10, 10}, {10, 20}},   // the third overflows: wait, then both leave together
  };
  for (const Case &c : cases)
  {
    FakeAio fake;
    testutil::TempDir dir;
    std::string path = dir.file("group");
    AsyncWriterCB *w = create_async_writer(path.c_str(), c.bufferSize, false);
    ASSERT_NE(w, nullptr);
    std::string expect;
    for (size_t i = 0; i < c.pieces.size(); i++)
    {
      std::string piece = compresstest::text_data(size_t(c.pieces[i]), unsigned(i + 1));
      FakeAio::inProgressAnswers = i == 1 ? 1 : 0; // the first request is still running at the second write
      w->write(piece.data(), int(piece.size()));
      expect += piece;
    }
    EXPECT_EQ(w->tell(), int(expect.size()));
    w->flush();
    EXPECT_EQ(FakeAio::requestSizes, c.requests) << c.bufferSize << " " << c.pieces.size();
    EXPECT_EQ(testutil::read_file(path), expect);
    delete w;
  }
}

TEST(AsyncWriterCB, NullSourceWritesNothing)
{
  testutil::TempDir dir;
  std::string path = dir.file("null");
  AsyncWriterCB *w = create_async_writer(path.c_str(), 64, false);
  ASSERT_NE(w, nullptr);
  w->write("ab", 2);
  w->write(nullptr, 5);
  EXPECT_EQ(w->tell(), 2);
  delete w;
  EXPECT_EQ(testutil::read_file(path), "ab");
}
