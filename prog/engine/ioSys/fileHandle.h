// File handles: one interface over disk files, packed-image entries and data carried
// in the name ("b64://"). Files are found by name through base paths and named mounts.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "prog/engine/coreUtil/safeFmtArg.h"
#include "prog/engine/ioSys/vromfsImage.h"

// Null: no file. Even: a platform C stream. Odd above 1: a memory-file record plus one.
using FileHandle = void *;

enum : int
{
  VF_READ = 1,
  VF_WRITE = 2, // alone: creates or truncates
  VF_RDWR = 3,
  VF_CREATE = 4, // with VF_RDWR: create or truncate instead of requiring the file
  VF_APPEND = 8, // with VF_READ also readable
  VF_QUIET = 0x10,
  VF_PACKED_ONLY = 0x20,
  VF_DISK_ONLY = 0x40,
};

// Seconds since 1970; -1 where unknown.
struct FileStat
{
  int64_t size;
  int64_t atime;
  int64_t mtime;
  int64_t ctime;
};

FileHandle file_open(const char *name, int flags);
// 0; -1 for null; the C library's result when closing a disk stream fails (logged).
int file_close(FileHandle fp);
// Bytes read, or -1 for null.
int file_read(FileHandle fp, void *buf, int len);
// Bytes written, -1 for null, 0 for memory files (they are read-only).
int file_write(FileHandle fp, const void *buf, int len);
void file_flush(FileHandle fp);
int file_printf(FileHandle fp, const char *format, ...) __attribute__((format(printf, 2, 3)));
int file_vprintf(FileHandle fp, const char *format, va_list args);
// Through the typed formatter.
int file_print_fmt(FileHandle fp, const char *format, const SafeFmtArg *args, int count);
// One line into buf. Memory files drop the newline; disk streams keep it.
char *file_gets(char *buf, int size, FileHandle fp);
// 0, or -1 on failure (the position is left as it was).
int file_seek_to(FileHandle fp, int offset);
int file_seek_rel(FileHandle fp, int offset);
int file_seek_end(FileHandle fp, int offset);
int file_tell(FileHandle fp);
int file_length(FileHandle fp);
// The packed image a memory file reads from, or null.
VromfsImage *file_get_vromfs(FileHandle fp);
// The descriptor under a disk stream (for copies the kernel makes between two files); -1
// for memory files and null. The caller keeps the stream's position in step itself.
int file_disk_fd(FileHandle fp);
// The bytes of a memory file held in memory (size stored); null otherwise. A memory file
// read from a pack file stores its size too; a disk stream leaves it untouched.
const void *file_get_mem_data(FileHandle fp, int *out_size);

// 0 found, -1 not found or null arguments, 2 for an "asset://" name (all fields -1).
int file_stat(const char *name, FileStat *out);
int file_fstat(FileHandle fp, FileStat *out);
// Creates a unique file from a platform template (its trailing X are replaced in place)
// and opens it "w+b".
FileHandle file_open_temp(char *name_template);
