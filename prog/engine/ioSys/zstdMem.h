// The two allocator pairs zstd receives (default heap; the calling thread's frame
// allocator) and owning holders for zstd states and stream buffers.
#pragma once
// The custom-allocator constructors live in zstd's experimental section.
#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY
#endif
#include <stddef.h>
#include <stdint.h>
#include <zstd.h>

// Each block carries a 16-byte header whose first 8 bytes record how it was obtained.
inline constexpr size_t ZSTD_BLOCK_HEADER_SIZE = 16;
// From this size on (header included) whole pages are tried before the fatal allocation.
inline constexpr size_t ZSTD_LARGE_BLOCK_SIZE = 0x80000;
inline constexpr int64_t ZSTD_BLOCK_FROM_TRY_ALLOC = -1;
inline constexpr int64_t ZSTD_BLOCK_FROM_PAGES = 0;
inline constexpr int64_t ZSTD_BLOCK_FROM_ALLOC = 1;

void *zstd_heap_alloc(void *opaque, size_t size);
void zstd_heap_free(void *opaque, void *p);
// A state made with the frame pair must be freed on the thread that made it.
void *zstd_frame_alloc(void *opaque, size_t size);
void zstd_frame_free(void *opaque, void *p);

ZSTD_customMem zstd_heap_mem();
ZSTD_customMem zstd_frame_mem();

// Frees the state when it goes out of scope (a throwing destination included).
template <typename T, size_t (*Free)(T *)> class ZstdHolder
{
public:
  explicit ZstdHolder(T *state) : held(state) {}
  ~ZstdHolder() { Free(held); }
  ZstdHolder(const ZstdHolder &) = delete;
  ZstdHolder &operator=(const ZstdHolder &) = delete;
  T *get() const { return held; }

private:
  T *held;
};
using ZstdCStreamHolder = ZstdHolder<ZSTD_CStream, ZSTD_freeCStream>;
using ZstdDStreamHolder = ZstdHolder<ZSTD_DStream, ZSTD_freeDStream>;

// A buffer from the default heap, freed when it goes out of scope.
class HeapBuffer
{
public:
  explicit HeapBuffer(size_t size);
  ~HeapBuffer();
  HeapBuffer(const HeapBuffer &) = delete;
  HeapBuffer &operator=(const HeapBuffer &) = delete;
  char *get() const { return data; }

private:
  char *data;
};
