/*
 * Implements load and save streams as thin layers over the file handle functions, turning failed
 * calls into exceptions that carry a message and a file position. The LFileGeneral classes do the
 * reading, writing and seeking on whatever fileHandle holds, and own only the copied target name.
 * The FullFile classes fill that same handle by opening a name and close it in close(), which
 * their destructors and open() also call. A null handle marks a closed stream: the strict calls
 * throw on it, while readSome, writeSome and flush do not.
 */
#include "prog/engine/ioSys/fileStream.h"

#include <string.h>

#include "prog/engine/memory/memAlloc.h"

namespace
{
constexpr const char *MSG_NOT_OPEN = "file not open";
constexpr const char *MSG_READ_ERROR = "read error";
constexpr const char *MSG_WRITE_ERROR = "write error";
constexpr const char *MSG_TELL_ERROR = "tell returns error";
constexpr const char *MSG_SEEK_ERROR = "seek error";

// A default-heap copy of name, or null for a null or empty name.
char *copy_name(const char *name)
{
  if (!name || !*name)
    return nullptr;
  const size_t len = strlen(name);
  char *copy = static_cast<char *>(default_heap()->alloc(len + 1));
  memcpy(copy, name, len + 1);
  return copy;
}

// Replaces *slot with a copy of name; name may be *slot itself.
void replace_name(char *&slot, const char *name)
{
  // The copy is made before the old text is freed, because name may point at that text.
  char *copy = copy_name(name);
  if (slot)
    default_heap()->free(slot);
  slot = copy;
}

void free_name(char *&slot)
{
  if (slot)
    default_heap()->free(slot);
  slot = nullptr;
}

// Where a failure happened, for the exception: 0 when the file cannot tell.
int failure_position(FileHandle fp)
{
  // Asked after the failed call, so a short read reports where the data ended: 8 bytes wanted at
  // offset 6 of a 10-byte file give 10.
  const int pos = file_tell(fp);
  return pos < 0 ? 0 : pos;
}
} // namespace

LFileGeneralLoadCB::LFileGeneralLoadCB(FileHandle file) : fileHandle(file) {}

LFileGeneralLoadCB::~LFileGeneralLoadCB()
{
  free_name(targetFileName);
}

void LFileGeneralLoadCB::setTargetName(const char *name)
{
  replace_name(targetFileName, name);
}

void LFileGeneralLoadCB::read(void *dst, int n)
{
  if (!fileHandle)
    throw LoadException(MSG_NOT_OPEN, 0);
  // A short count is an error here, although the bytes that were available may already be in dst;
  // readSome is the call that accepts fewer.
  if (file_read(fileHandle, dst, n) != n)
    throw LoadException(MSG_READ_ERROR, failure_position(fileHandle));
}

int LFileGeneralLoadCB::readSome(void *dst, int n)
{
  if (!fileHandle)
    return 0;
  const int got = file_read(fileHandle, dst, n);
  // Negative results become 0, so a caller cannot tell a read error from the end of the file.
  return got < 0 ? 0 : got;
}

int LFileGeneralLoadCB::tell()
{
  if (!fileHandle)
    throw LoadException(MSG_NOT_OPEN, 0);
  const int pos = file_tell(fileHandle);
  if (pos == -1)
    throw LoadException(MSG_TELL_ERROR, 0);
  return pos;
}

void LFileGeneralLoadCB::seekTo(int pos)
{
  if (!fileHandle)
    throw LoadException(MSG_NOT_OPEN, 0);
  if (file_seek_to(fileHandle, pos) == -1)
    throw LoadException(MSG_SEEK_ERROR, failure_position(fileHandle));
}

void LFileGeneralLoadCB::seekRel(int ofs)
{
  if (!fileHandle)
    throw LoadException(MSG_NOT_OPEN, 0);
  if (file_seek_rel(fileHandle, ofs) == -1)
    throw LoadException(MSG_SEEK_ERROR, failure_position(fileHandle));
}

FullFileLoadCB::FullFileLoadCB(const char *name) : LFileGeneralLoadCB(nullptr)
{
  open(name, VF_READ);
}

FullFileLoadCB::~FullFileLoadCB()
{
  close();
}

bool FullFileLoadCB::open(const char *name, int flags)
{
  // The old file is closed first, so a failed open leaves the stream without a file rather than
  // with the previous one.
  close();
  setTargetName(name);
  dataSize = -1;
  if (!name)
    return false;
  // name may have been this stream's own targetName(), whose text setTargetName has just freed, so
  // the new copy is used. The copy is null only for an empty name, and then name itself is passed.
  fileHandle = file_open(targetFileName ? targetFileName : name, flags);
  dataSize = fileHandle ? int64_t(file_length(fileHandle)) : -1;
  return fileHandle != nullptr;
}

void FullFileLoadCB::close()
{
  if (fileHandle)
    file_close(fileHandle);
  // Clearing the handle makes a second close(), such as the destructor's, do nothing.
  fileHandle = nullptr;
}

int FullFileLoadCB::beginFullFileBlock()
{
  const int length = file_length(fileHandle);
  // The block starts at offset 0 wherever the stream stands, and no seek is made: at position 10
  // of a 10-byte file nothing of the block is left to read.
  pushBlock(0, length);
  return length;
}

RomDataSpan FullFileLoadCB::targetRomData()
{
  int size = 0;
  const void *data = fileHandle ? file_get_mem_data(fileHandle, &size) : nullptr;
  // Without an open file or in-memory contents the span is empty, so callers test its data for
  // null.
  if (!data)
    return {};
  return {data, size};
}

LFileGeneralSaveCB::LFileGeneralSaveCB(FileHandle file) : fileHandle(file) {}

LFileGeneralSaveCB::~LFileGeneralSaveCB()
{
  free_name(targetFileName);
}

void LFileGeneralSaveCB::setTargetName(const char *name)
{
  replace_name(targetFileName, name);
}

void LFileGeneralSaveCB::write(const void *src, int n)
{
  if (!fileHandle)
    throw SaveException(MSG_NOT_OPEN, 0);
  if (file_write(fileHandle, src, n) != n)
    throw SaveException(MSG_WRITE_ERROR, failure_position(fileHandle));
}

int LFileGeneralSaveCB::writeSome(const void *src, int n)
{
  if (!fileHandle)
    return -1;
  // The count is passed on unchanged, so a short or failed write is left for the caller to notice;
  // write() throws instead.
  return file_write(fileHandle, src, n);
}

int LFileGeneralSaveCB::tell()
{
  if (!fileHandle)
    throw SaveException(MSG_NOT_OPEN, 0);
  const int pos = file_tell(fileHandle);
  if (pos == -1)
    throw SaveException(MSG_TELL_ERROR, 0);
  return pos;
}

void LFileGeneralSaveCB::seekTo(int pos)
{
  if (!fileHandle)
    throw SaveException(MSG_NOT_OPEN, 0);
  if (file_seek_to(fileHandle, pos) == -1)
    throw SaveException(MSG_SEEK_ERROR, failure_position(fileHandle));
}

void LFileGeneralSaveCB::seekToEnd(int ofs)
{
  if (!fileHandle)
    throw SaveException(MSG_NOT_OPEN, 0);
  if (file_seek_end(fileHandle, ofs) == -1)
    throw SaveException(MSG_SEEK_ERROR, failure_position(fileHandle));
}

void LFileGeneralSaveCB::flush()
{
  if (fileHandle)
    file_flush(fileHandle);
}

FullFileSaveCB::FullFileSaveCB(const char *name) : LFileGeneralSaveCB(nullptr)
{
  fileHandle = name ? file_open(name, VF_WRITE | VF_CREATE) : nullptr;
  // The name is stored whether or not the open succeeded, so targetName() can still tell which
  // file failed.
  setTargetName(name);
}

FullFileSaveCB::~FullFileSaveCB()
{
  close();
}

bool FullFileSaveCB::open(const char *name, int flags)
{
  close();
  // Opening comes before the name is replaced, so name may be this stream's own targetName() and
  // is still valid here.
  fileHandle = name ? file_open(name, flags) : nullptr;
  setTargetName(name);
  return fileHandle != nullptr;
}

void FullFileSaveCB::close()
{
  if (fileHandle)
    file_close(fileHandle);
  fileHandle = nullptr;
}
