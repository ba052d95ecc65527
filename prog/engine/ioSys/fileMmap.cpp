/*
 * Turns a file handle and a byte range into a read-only pointer, either straight into a memory
 * file's own bytes or into a shared mapping of the stream behind it, and releases such pointers
 * again.
 */
#include "prog/engine/ioSys/fileMmap.h"

#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include "prog/engine/ioSys/memFile.h"

namespace
{
int64_t page_size()
{
  static const int64_t size = sysconf(_SC_PAGESIZE);
  return size;
}

const void *map_stream(FILE *stream, int64_t base, int64_t size, int len, int offset)
{
  if (size <= 0 || offset < 0 || offset >= size)
    return nullptr;
  int64_t mapLen = (len <= 0 || len > size - offset) ? size - offset : len;
  int64_t filePos = base + offset;
  // mmap takes page-aligned file positions only: with 4096-byte pages, position 5000 is mapped
  // from 4096 and the returned pointer skips the 904 bytes before it.
  int64_t rounding = filePos % page_size();
  void *p = mmap(nullptr, size_t(mapLen + rounding), PROT_READ, MAP_SHARED, fileno(stream), off_t(filePos - rounding));
  if (p == MAP_FAILED)
    return nullptr;
  return (const char *)p + rounding;
}
} // namespace

const void *file_mmap(FileHandle fp, int *out_size, int len, int offset)
{
  if (!fp)
    return nullptr;
  if (MemFileRecord *rec = mem_file_from_handle(fp))
  {
    if (out_size)
      *out_size = rec->size;
    if (!rec->backing)
      return offset >= 0 && offset < rec->size ? rec->data + offset : nullptr;
    return map_stream(rec->backing, rec->baseOffset, rec->size, len, offset);
  }
  // An odd value cannot be a FILE pointer, so it must not reach the cast below.
  if ((uintptr_t)fp & 1)
    return nullptr;
  int size = file_length(fp);
  if (out_size)
    *out_size = size;
  return map_stream((FILE *)fp, 0, size, len, offset);
}

void file_munmap(const void *p, int len)
{
  if (!p || mem_file_holds_pointer(p))
    return;
  uintptr_t addr = (uintptr_t)p;
  uintptr_t start = addr - addr % uintptr_t(page_size());
  munmap((void *)start, size_t(addr - start) + size_t(len > 0 ? len : 0));
}
