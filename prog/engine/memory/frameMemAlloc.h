// Per-thread stack-like allocator for short-lived scratch data whose lifetimes
// nest: save a mark, work, restore it. Whatever does not fit goes to the default heap.
#pragma once

#include "prog/engine/memory/memAlloc.h"

// Lives at the start of its own memory block; the rest of the block is the
// arena. Each arena block is a 16-byte header (its first 32 bits: distance from
// the previous top block's data start) followed by the data, sizes rounded up to
// 16. Only the top block can really be freed or resized; pointers outside the
// arena are foreign and go to the default heap. Used by its own thread only.
class FrameMemAlloc final : public IMemAlloc
{
public:
  static constexpr size_t HEADER_SIZE = 16;
  static constexpr size_t GRANULE = 16;

  char *cur = nullptr; // first free byte of the arena
  char *top = nullptr; // data start of the top block; the arena start when empty
  char *end = nullptr; // one past the last byte of the arena

  // Built at the start of a block that ends at block_end.
  explicit FrameMemAlloc(char *block_end);
  ~FrameMemAlloc() = default;

  char *arenaStart() const;
  bool isArenaPointer(const void *p) const { return (const char *)p >= (const char *)this && (const char *)p < end; }

  void destroy() override {}
  bool isExhausted() override { return cur >= end; }
  size_t getSize(void *p) override;
  void *alloc(size_t sz) override;
  void *tryAlloc(size_t sz) override;
  void *allocAligned(size_t sz, size_t alignment) override;
  bool resizeInplace(void *p, size_t sz) override;
  void *realloc(void *p, size_t sz) override;
  void free(void *p) override;
  void freeAligned(void *p) override { free(p); }

private:
  // Data start of a block of sz bytes aligned to alignment, or null when it does not fit.
  char *placeBlock(size_t sz, size_t alignment);
  void popTop();
};

// The state of a thread's FrameMemAlloc at the moment of saving; all null for a
// thread without one.
struct FrameMemMark
{
  char *cur = nullptr;
  char *top = nullptr;
};

// The calling thread's frame allocator: the default heap until
// create_thread_frame_allocator made the thread a FrameMemAlloc.
IMemAlloc *&thread_frame_allocator();

// Gives the calling thread a FrameMemAlloc in a block of size bytes (0 means
// 1 MiB) from the default heap; does nothing when the thread already has one.
// Sizes of 4 GiB and more cannot be addressed by the block headers: logged, refused.
void create_thread_frame_allocator(size_t size);
void create_thread_frame_allocator_small();
// Returns the thread's FrameMemAlloc block to the default heap.
void destroy_thread_frame_allocator();
// Empties the thread's arena; answers the thread's frame allocator.
IMemAlloc *reset_thread_frame_allocator();

void frame_mem_save_state(FrameMemMark &mark);
// Releases everything allocated since the mark. Does nothing for a zero mark or
// a thread without a FrameMemAlloc; a mark that does not lie in the thread's
// arena (taken on another thread or before a re-creation) is logged and ignored.
void frame_mem_restore_state(const FrameMemMark &mark);
