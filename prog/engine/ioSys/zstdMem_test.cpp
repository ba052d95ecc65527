/*
 * Checks which origin alloc_block records on each side of the size limit, for both callback pairs,
 * and that the frame pair draws on the calling thread's arena. The origin is read from the header
 * in front of the returned pointer.
 */
#include "prog/engine/ioSys/zstdMem.h"

#include <gtest/gtest.h>
#include <string.h>

#include "prog/engine/memory/frameMemAlloc.h"

namespace
{
int64_t block_origin(void *p)
{
  int64_t how;
  memcpy(&how, (char *)p - ZSTD_BLOCK_HEADER_SIZE, sizeof(how));
  return how;
}
} // namespace

TEST(ZstdMem, LargeBlockPathStartsAtHalfMegabyteWithHeader)
{
  struct Case
  {
    size_t request;
    int64_t origin;
  };
  // The header counts towards the limit: 524288 - 16 = 524272 bytes is the smallest request on the
  // large path, and one byte less uses plain alloc.
  const Case cases[] = {{16, ZSTD_BLOCK_FROM_ALLOC},
                        {ZSTD_LARGE_BLOCK_SIZE - ZSTD_BLOCK_HEADER_SIZE - 1, ZSTD_BLOCK_FROM_ALLOC},
                        {ZSTD_LARGE_BLOCK_SIZE - ZSTD_BLOCK_HEADER_SIZE, ZSTD_BLOCK_FROM_TRY_ALLOC},
                        {4 << 20, ZSTD_BLOCK_FROM_TRY_ALLOC}};
  for (const Case &c : cases)
  {
    for (bool frame : {false, true})
    {
      void *p = frame ? zstd_frame_alloc(nullptr, c.request) : zstd_heap_alloc(nullptr, c.request);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(uintptr_t(p) % 16, 0u);
      EXPECT_EQ(block_origin(p), c.origin) << c.request;
      memset(p, 0xAB, c.request);
      frame ? zstd_frame_free(nullptr, p) : zstd_heap_free(nullptr, p);
    }
  }
  zstd_heap_free(nullptr, nullptr);
}

TEST(ZstdMem, FramePairUsesThreadFrameAllocator)
{
  create_thread_frame_allocator(1 << 20);
  auto *frame = static_cast<FrameMemAlloc *>(thread_frame_allocator());
  void *p = zstd_frame_alloc(nullptr, 1000);
  EXPECT_TRUE(frame->isArenaPointer(p));
  zstd_frame_free(nullptr, p);
  ZSTD_DStream *ds = ZSTD_createDStream_advanced(zstd_frame_mem());
  ASSERT_NE(ds, nullptr);
  // The stream's memory came from the frame allocator, so it must be freed before that allocator
  // is destroyed.
  ZSTD_freeDStream(ds);
  destroy_thread_frame_allocator();
}
