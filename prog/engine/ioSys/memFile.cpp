/*
 * Presents image entries and decoded base64 text as open files, using a fixed table of records. A
 * handle is a record's address with its low bit set, which tells it from a real FILE pointer. A
 * record either points at bytes in memory or reads a range of a pack file through its own stream,
 * and reading, line reading and seeking choose between the two by the backing field. The lock
 * guards claiming and releasing, not the position of an open record, so one handle must not be
 * used by two threads at once.
 */
#include "prog/engine/ioSys/memFile.h"

#include <stdlib.h>
#include <string.h>

#include "prog/engine/ioSys/b64FileName.h"
#include "prog/engine/ioSys/diskStream.h"
#include "prog/engine/ioSys/fileHooks.h"
#include "prog/engine/osApiWrappers/critSec.h"

namespace
{
// Flags passed to file_opened_hook for the pack file behind a memory file.
constexpr int OPENED_PACK_FILE = 1;

// A size of -1 marks a free record. The array never moves, so record addresses can serve as
// handles.
struct MemFileTable
{
  CritSec lock; // guards claiming and releasing records
  MemFileRecord recs[MAX_MEM_FILES];

  MemFileTable()
  {
    critsec_create(&lock, "mem files");
    for (MemFileRecord &r : recs)
      r = MemFileRecord{nullptr, -1, 0, nullptr, 0, nullptr};
  }
  ~MemFileTable() { critsec_destroy(&lock); }
};

MemFileTable &table()
{
  static MemFileTable t;
  return t;
}

void reset(MemFileRecord &r)
{
  r = MemFileRecord{nullptr, -1, 0, nullptr, 0, nullptr};
}

// The stream is moved to where the record's position says.
int sync_backing(MemFileRecord *rec)
{
  // Added in 64 bits, since base offset and position together can exceed 32 bits.
  return fseeko(rec->backing, int64_t(rec->baseOffset) + rec->pos, SEEK_SET) == 0 ? 0 : -1;
}

// Drops the newline but steps over it: "ab\ncd" gives "ab" at position 3, then "cd" at 5, then
// null. If the buffer fills just before a newline, the next call returns an empty line.
char *gets_in_memory(MemFileRecord *rec, char *buf, int size)
{
  if (size <= 1 || rec->pos >= rec->size)
    return nullptr;
  int32_t avail = rec->size - rec->pos;
  if (avail > size - 1)
    avail = size - 1;
  const char *p = rec->data + rec->pos;
  const char *nl = (const char *)memchr(p, '\n', size_t(avail));
  int32_t n = nl ? int32_t(nl - p) : avail;
  memcpy(buf, p, size_t(n));
  buf[n] = '\0';
  rec->pos += n + (nl ? 1 : 0);
  return buf;
}

// The C library's line read, which keeps the newline, cut at the file's end.
char *gets_from_backing(MemFileRecord *rec, char *buf, int size)
{
  if (size <= 0 || rec->pos >= rec->size)
    return nullptr;
  if (!fgets(buf, size, rec->backing))
    return nullptr;
  int64_t end = int64_t(rec->baseOffset) + rec->size;
  int64_t now = ftello(rec->backing);
  if (now <= end)
  {
    rec->pos = int32_t(now - rec->baseOffset);
    return buf;
  }
  // fgets knows nothing of the entry's end and may run into the bytes behind it. If the entry ends
  // at 100, the stream stands at 110 and 30 characters were read, 20 are kept. The stream is then
  // moved back to the end.
  int64_t keep = int64_t(strlen(buf)) - (now - end);
  buf[keep > 0 ? keep : 0] = '\0';
  rec->pos = rec->size;
  fseeko(rec->backing, end, SEEK_SET);
  return buf;
}
} // namespace

// Returns null for an ordinary file pointer, whose low bit is clear. The range and the distance
// from the first record are checked before the value is used as a record. It doesn't check that
// the record is open.
MemFileRecord *mem_file_from_handle(FileHandle fp)
{
  uintptr_t v = (uintptr_t)fp;
  if (!(v & 1) || v <= 1)
    return nullptr;
  MemFileRecord *recs = table().recs;
  uintptr_t first = (uintptr_t)recs;
  uintptr_t addr = v - 1;
  if (addr < first || addr >= first + sizeof(MemFileRecord) * MAX_MEM_FILES)
    return nullptr;
  if ((addr - first) % sizeof(MemFileRecord) != 0)
    return nullptr;
  return recs + (addr - first) / sizeof(MemFileRecord);
}

MemFileRecord *claim_mem_file(const char *data, int32_t size, VromfsImage *image, int32_t base_offset)
{
  MemFileTable &t = table();
  ScopedCritSec hold(t.lock);
  for (MemFileRecord &r : t.recs)
    if (r.size == -1)
    {
      // A negative size becomes 0, because storing -1 would leave the record marked as free.
      r = MemFileRecord{data, size < 0 ? 0 : size, 0, nullptr, base_offset, image};
      return &r;
    }
  return nullptr;
}

void close_mem_file(MemFileRecord *rec)
{
  MemFileTable &t = table();
  FILE *backing = nullptr;
  {
    ScopedCritSec hold(t.lock);
    if (rec->baseOffset == MEM_FILE_OWNED_DATA)
      free(const_cast<char *>(rec->data));
    // The stream is noted before the reset clears it, and closed after the lock is released so
    // that other threads don't wait for it.
    backing = rec->backing;
    reset(*rec);
  }
  if (backing)
    disk_stream_close(backing);
}

FileHandle open_image_mem_file(VromfsImage *img, VromfsSpan entry)
{
  // Records hold 32-bit sizes and offsets; a larger entry cannot be presented.
  if (entry.size > uint64_t(INT32_MAX))
    return nullptr;
  if (!img->isPack())
  {
    MemFileRecord *rec = claim_mem_file(entry.data, int32_t(entry.size), img, 0);
    return rec ? mem_file_handle(rec) : nullptr;
  }
  // The record is claimed first, so a full table opens no file. Until the stream is stored below,
  // a failure has to close the pack itself, as close_mem_file sees no backing.
  MemFileRecord *rec = claim_mem_file(nullptr, int32_t(entry.size), img, 0);
  if (!rec)
    return nullptr;
  int64_t offset = entry.packOffset() < 0 ? 0 : entry.packOffset();
  FILE *pack = nullptr;
  if (img->dir.handlerTag == 0 && offset <= INT32_MAX)
    pack = fopen(img->packPath(), "rb");
  if (!pack || fseeko(pack, offset, SEEK_SET) != 0)
  {
    if (pack)
      fclose(pack);
    close_mem_file(rec);
    return nullptr;
  }
  rec->backing = pack;
  rec->baseOffset = int32_t(offset);
  // Called only once the record is complete and the open has succeeded.
  if (file_opened_hook)
    file_opened_hook(img->packPath(), pack, OPENED_PACK_FILE);
  return mem_file_handle(rec);
}

FileHandle open_b64_mem_file(const char *b64_text)
{
  int32_t len = b64_name_text_len(b64_text);
  // Four characters decode to at most three bytes, so 8 characters need 6. At least one byte is
  // requested, because malloc(0) may return null and look like a failure.
  int32_t decodedLen = len / 4 * 3;
  char *block = (char *)malloc(size_t(decodedLen > 0 ? decodedLen : 1));
  if (block)
    b64_decode_groups(b64_text, len, (uint8_t *)block);
  // Without the block the record holds no data and size 0.
  MemFileRecord *rec = claim_mem_file(block, block ? b64_decoded_size(b64_text, len) : 0, nullptr, MEM_FILE_OWNED_DATA);
  // Without a record nobody else owns the block, so it is freed here. Otherwise close_mem_file
  // frees it, going by the owned-data mark.
  if (!rec)
  {
    free(block);
    return nullptr;
  }
  return mem_file_handle(rec);
}

int32_t mem_file_read(MemFileRecord *rec, void *buf, int32_t len)
{
  if (len <= 0 || rec->pos >= rec->size)
    return 0;
  if (len > rec->size - rec->pos)
    len = rec->size - rec->pos;
  if (!rec->backing)
  {
    memcpy(buf, rec->data + rec->pos, size_t(len));
    rec->pos += len;
    return len;
  }
  int32_t got = disk_stream_read(rec->backing, buf, len);
  int64_t now = ftello(rec->backing) - rec->baseOffset;
  // The position is taken from the stream rather than from the count, so both agree after a short
  // read. It is kept between 0 and the entry's size.
  rec->pos = now < 0 ? 0 : now > rec->size ? rec->size : int32_t(now);
  return got;
}

// The two kinds differ: lines from a pack keep their newline, lines from memory lose it.
char *mem_file_gets(MemFileRecord *rec, char *buf, int size)
{
  return rec->backing ? gets_from_backing(rec, buf, size) : gets_in_memory(rec, buf, size);
}

int mem_file_seek(MemFileRecord *rec, int32_t offset, int whence)
{
  int64_t target = offset;
  if (whence == SEEK_CUR)
    target += rec->pos;
  else if (whence == SEEK_END)
    target += rec->size;
  // The end itself is a valid position. With size 10, an offset of -3 from the end gives 7, while
  // +1 gives 11 and is refused with the position unchanged.
  if (target < 0 || target > rec->size)
    return -1;
  rec->pos = int32_t(target);
  return rec->backing ? sync_backing(rec) : 0;
}

bool mem_file_holds_pointer(const void *p)
{
  MemFileTable &t = table();
  ScopedCritSec hold(t.lock);
  const char *c = (const char *)p;
  // Finds only open records with data in memory, as pack records have a null pointer. The address
  // just behind the data doesn't count as held.
  for (const MemFileRecord &r : t.recs)
    if (r.size >= 0 && r.data && c >= r.data && c < r.data + r.size)
      return true;
  return false;
}
