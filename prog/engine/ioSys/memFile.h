// Memory files: up to 128 records presenting a span of bytes (in memory, or inside a
// pack file on disk) as a read-only file behind an odd FileHandle.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "prog/engine/ioSys/fileHandle.h"
#include "prog/engine/ioSys/vromfsImage.h"

inline constexpr int MAX_MEM_FILES = 128;
// Base offset of a record that owns its bytes (decoded from the name) and frees them.
inline constexpr int32_t MEM_FILE_OWNED_DATA = int32_t(0xAAAA5555u);

struct MemFileRecord
{
  const char *data;   // null when the bytes come from the backing stream
  int32_t size;       // -1: the record is free
  int32_t pos;        // 0..size
  FILE *backing;      // pack file holding the bytes, or null
  int32_t baseOffset; // first byte within the backing stream, or MEM_FILE_OWNED_DATA
  VromfsImage *image; // the packed image the bytes belong to, or null
};

// The record behind an odd handle, or null when the handle is not one of ours.
MemFileRecord *mem_file_from_handle(FileHandle fp);
inline FileHandle mem_file_handle(MemFileRecord *rec)
{
  return (FileHandle)((uintptr_t)rec + 1);
}

// Claims the first free record and fills it (position 0, no backing stream) under the
// record lock, so that file_munmap never sees a half-set record; null when all are in use.
MemFileRecord *claim_mem_file(const char *data, int32_t size, VromfsImage *image, int32_t base_offset);
// Closes: frees owned bytes, closes the backing stream and frees the record.
void close_mem_file(MemFileRecord *rec);

// Opens a memory file on an entry of a mounted image: in place for an image held in
// memory, through the pack file for a pack image. Null when no record is free or the
// entry cannot be opened.
FileHandle open_image_mem_file(VromfsImage *img, VromfsSpan entry);
// Opens a memory file on the data of a "b64://" name (text after the prefix).
FileHandle open_b64_mem_file(const char *b64_text);

int32_t mem_file_read(MemFileRecord *rec, void *buf, int32_t len);
char *mem_file_gets(MemFileRecord *rec, char *buf, int size);
// 0 or -1; SEEK_SET, SEEK_CUR or SEEK_END.
int mem_file_seek(MemFileRecord *rec, int32_t offset, int whence);

// Whether p points into the in-memory bytes of an open memory file.
bool mem_file_holds_pointer(const void *p);
