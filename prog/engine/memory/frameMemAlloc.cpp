// FrameMemAlloc, the per-thread frame allocator pointer, marks, and the main
// thread's frame allocator made by a static initialiser.
#include "prog/engine/memory/frameMemAlloc.h"

#include "prog/engine/log/log.h"

#include <new>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace
{
constexpr size_t DEFAULT_FRAME_BYTES = size_t(1) << 20;
constexpr size_t SMALL_FRAME_BYTES = size_t(512) << 10;
// Block headers hold 32-bit distances, so an arena must stay below 4 GiB.
constexpr uint64_t FRAME_BYTES_LIMIT = uint64_t(1) << 32;
// The smallest block that still holds the allocator object with an aligned arena start.
constexpr size_t MIN_FRAME_BYTES = sizeof(FrameMemAlloc) + FrameMemAlloc::GRANULE;

constexpr char MSG_FRAME_TOO_LARGE[] = "create_thread_frame_allocator: %llu bytes is too large for a frame allocator";
constexpr char MSG_FOREIGN_MARK[] = "frame_mem_restore_state: mark %p is not in this thread's frame allocator";

constinit thread_local IMemAlloc *thread_frame = nullptr;
constinit thread_local FrameMemAlloc *thread_own_frame = nullptr;
constinit FrameMemAlloc *main_thread_frame = nullptr;

uintptr_t round_up(uintptr_t v, uintptr_t to)
{
  return (v + to - 1) / to * to;
}

uint32_t &header_distance(char *data)
{
  return *(uint32_t *)(data - FrameMemAlloc::HEADER_SIZE);
}

void destroy_main_thread_frame()
{
  // An exit from another thread must not pull the arena from under the main thread.
  if (thread_own_frame && thread_own_frame == main_thread_frame)
    destroy_thread_frame_allocator();
}

struct MainThreadFrameInit
{
  MainThreadFrameInit()
  {
    create_thread_frame_allocator(DEFAULT_FRAME_BYTES);
    main_thread_frame = thread_own_frame;
    atexit(destroy_main_thread_frame);
  }
};
__attribute__((init_priority(102))) MainThreadFrameInit main_thread_frame_init;
} // namespace

FrameMemAlloc::FrameMemAlloc(char *block_end) : end(block_end)
{
  cur = top = arenaStart();
}

char *FrameMemAlloc::arenaStart() const
{
  return (char *)round_up(uintptr_t(this) + sizeof(FrameMemAlloc), GRANULE);
}

// The fit test is strict: a block that would end exactly at `end` goes elsewhere.
char *FrameMemAlloc::placeBlock(size_t sz, size_t alignment)
{
  const uintptr_t align_to = alignment < GRANULE ? GRANULE : alignment;
  // An absurd alignment must not wrap the data start around the address space
  // (it would land below the arena): such a request simply does not fit.
  uintptr_t data = 0;
  if (__builtin_add_overflow(uintptr_t(cur) + HEADER_SIZE, align_to - 1, &data))
    return nullptr;
  data = data / align_to * align_to;
  if (data >= uintptr_t(end))
    return nullptr;
  size_t room = uintptr_t(end) - data;
  if (sz >= room || round_up(sz, GRANULE) >= room)
    return nullptr;
  char *p = (char *)data;
  header_distance(p) = uint32_t(p - top);
  top = p;
  cur = p + round_up(sz, GRANULE);
  return p;
}

void FrameMemAlloc::popTop()
{
  char *p = top;
  cur = p - HEADER_SIZE;
  top = p - header_distance(p);
}

size_t FrameMemAlloc::getSize(void *p)
{
  if (!p)
    return 0;
  if (!isArenaPointer(p))
    return default_heap()->getSize(p);
  return p == top && top != arenaStart() ? size_t(cur - top) : 0;
}

void *FrameMemAlloc::alloc(size_t sz)
{
  char *p = placeBlock(sz, GRANULE);
  return p ? p : default_heap()->alloc(sz);
}

void *FrameMemAlloc::tryAlloc(size_t sz)
{
  char *p = placeBlock(sz, GRANULE);
  return p ? p : default_heap()->tryAlloc(sz);
}

void *FrameMemAlloc::allocAligned(size_t sz, size_t alignment)
{
  char *p = placeBlock(sz, alignment);
  return p ? p : default_heap()->allocAligned(sz, alignment);
}

bool FrameMemAlloc::resizeInplace(void *p, size_t sz)
{
  if (!isArenaPointer(p))
    return default_heap()->resizeInplace(p, sz);
  if (p != top || top == arenaStart())
    return false;
  size_t room = size_t(end - top);
  if (sz > room || round_up(sz, GRANULE) > room)
    return false;
  cur = top + round_up(sz, GRANULE);
  return true;
}

void *FrameMemAlloc::realloc(void *p, size_t sz)
{
  if (!p)
    return alloc(sz);
  if (sz == 0)
  {
    free(p);
    return nullptr;
  }
  if (!isArenaPointer(p))
    return default_heap()->realloc(p, sz);
  if (resizeInplace(p, sz))
    return p;

  const bool was_top = p == top;
  char *src = (char *)p;
  char *dst = placeBlock(sz, GRANULE);
  // Without a recorded block size, copy as much as can belong to the old block:
  // up to the new block when it follows in the arena, else up to the arena end.
  size_t limit = dst ? size_t(dst - src) : size_t(end - src);
  if (!dst)
    dst = (char *)default_heap()->alloc(sz);
  memcpy(dst, src, sz < limit ? sz : limit);
  if (was_top && top == src)
    popTop();
  return dst;
}

void FrameMemAlloc::free(void *p)
{
  if (!p)
    return;
  if (!isArenaPointer(p))
  {
    default_heap()->free(p);
    return;
  }
  // Other arena blocks stay until every newer block is gone, or a reset/restore.
  if (p == top && top != arenaStart())
    popTop();
}

IMemAlloc *&thread_frame_allocator()
{
  if (!thread_frame)
    thread_frame = default_heap();
  return thread_frame;
}

void create_thread_frame_allocator(size_t size)
{
  if (thread_own_frame)
    return;
  if (size == 0)
    size = DEFAULT_FRAME_BYTES;
  if (uint64_t(size) >= FRAME_BYTES_LIMIT)
  {
    logerr(MSG_FRAME_TOO_LARGE, (unsigned long long)size);
    return;
  }
  if (size < MIN_FRAME_BYTES)
    size = MIN_FRAME_BYTES;
  char *block = (char *)default_heap()->alloc(size);
  thread_own_frame = new (block) FrameMemAlloc(block + size);
  thread_frame = thread_own_frame;
}

void create_thread_frame_allocator_small()
{
  create_thread_frame_allocator(SMALL_FRAME_BYTES);
}

void destroy_thread_frame_allocator()
{
  FrameMemAlloc *frame = thread_own_frame;
  if (!frame)
    return;
  thread_own_frame = nullptr;
  thread_frame = default_heap();
  frame->~FrameMemAlloc();
  default_heap()->free(frame);
}

IMemAlloc *reset_thread_frame_allocator()
{
  if (FrameMemAlloc *frame = thread_own_frame)
    frame->cur = frame->top = frame->arenaStart();
  return thread_frame_allocator();
}

void frame_mem_save_state(FrameMemMark &mark)
{
  FrameMemAlloc *frame = thread_own_frame;
  mark.cur = frame ? frame->cur : nullptr;
  mark.top = frame ? frame->top : nullptr;
}

void frame_mem_restore_state(const FrameMemMark &mark)
{
  FrameMemAlloc *frame = thread_own_frame;
  if ((!mark.cur && !mark.top) || !frame)
    return;
  char *start = frame->arenaStart();
  bool in_arena = mark.top >= start && mark.top <= mark.cur && mark.cur <= frame->end;
  if (!in_arena)
  {
    logerr(MSG_FOREIGN_MARK, (const void *)mark.cur);
    return;
  }
  frame->cur = mark.cur;
  frame->top = mark.top;
}
