/*
 * Opens files by name and routes each later operation by the kind of handle it gets. An open goes
 * through data carried in the name, then packed images, then the disk, and comes back to the
 * images when an entry without precedence was passed over and the disk had nothing. Operations ask
 * mem_file_from_handle first and as_stream second, and a handle that is neither gets the call's
 * failure or no-op result. An image entry that is found comes with a read hold, which has to be
 * released after the last use of the image or entry.
 */
#include "prog/engine/ioSys/fileHandle.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "prog/engine/coreUtil/safeFmt.h"
#include "prog/engine/ioSys/b64FileName.h"
#include "prog/engine/ioSys/diskStream.h"
#include "prog/engine/ioSys/fileHooks.h"
#include "prog/engine/ioSys/fileNameExpand.h"
#include "prog/engine/ioSys/memFile.h"
#include "prog/engine/ioSys/vromfsMount.h"
#include "prog/engine/log/log.h"

namespace
{
// Flags passed to file_opened_hook for a temporary file.
constexpr int OPENED_TEMP_FILE = 2;

// The low bit separates the kinds: an odd handle gives null here, so one that matches no memory
// record is never used as a stream. A null handle comes out as a null stream.
FILE *as_stream(FileHandle fp)
{
  return ((uintptr_t)fp & 1) ? nullptr : (FILE *)fp;
}

// VF_QUIET silences this hook only; the error that file_open logs for unusable flags still
// appears.
void report_missing(const char *name, int flags)
{
  if (!(flags & VF_QUIET) && file_missing_hook)
    file_missing_hook(name);
}

const char *open_mode(int flags)
{
  // Append is tested before the access bits, so VF_APPEND | VF_WRITE keeps the existing contents
  // instead of truncating them through "wb".
  if (flags & VF_APPEND)
    return (flags & VF_READ) ? "a+b" : "ab";
  switch (flags & VF_RDWR)
  {
  case VF_RDWR: return (flags & VF_CREATE) ? "w+b" : "r+b";
  case VF_WRITE: return "wb";
  case VF_READ: return "rb";
  // VF_CREATE or VF_QUIET without an access bit ends here, and file_open logs the null as a
  // caller's mistake.
  default: return nullptr;
  }
}

// On POSIX systems fopen can succeed on a folder in a reading mode, so the open descriptor has to
// be asked what it refers to.
bool is_folder_stream(FILE *fp)
{
  struct stat st;
  return fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode);
}

FILE *open_disk_stream(const char *name, const char *mode, int flags)
{
  char path[FILE_PATH_BUF];
  if (is_absolute_file_name(name))
  {
    // A path that does not fit fails the open. A shortened one could name another file, which "wb"
    // would then truncate.
    if (!copy_normalized_path(path, sizeof(path), name))
      return nullptr;
    FILE *fp = fopen(path, mode);
    if (fp && file_opened_hook)
      file_opened_hook(path, fp, flags);
    return fp;
  }
  FILE *found = nullptr;
  // The lambda steers the walk: false goes on to the next candidate, true ends it with path still
  // holding the accepted one, which the hook below reports.
  for_each_base_path_candidate(name, path, sizeof(path), CandidateNorm::WHOLE,
                               [&](const char *candidate, const char *)
                               {
                                 FILE *fp = fopen(candidate, mode);
                                 if (!fp)
                                   return false;
                                 if (is_folder_stream(fp))
                                 {
                                   // Plain fclose, because this stream was never announced to
                                   // file_opened_hook and so must not reach file_closed_hook.
                                   fclose(fp);
                                   return false;
                                 }
                                 found = fp;
                                 return true;
                               });
  if (found && file_opened_hook)
    file_opened_hook(path, found, flags);
  return found;
}

// Flags that select the packed images: reading only, not disk-only.
constexpr int IMAGE_LOOKUP_MASK = VF_READ | VF_WRITE | VF_CREATE | VF_DISK_ONLY;

// Opens the image entry of name as a memory file; the lookup's read hold is released
// once the record is set up. found tells whether there was an entry.
FileHandle open_image_entry(const char *name, bool &found)
{
  VromfsImage *img = nullptr;
  VromfsSpan entry = vromfs_find_entry(name, &img);
  // Presence is judged by data and not by size, so an empty entry still counts. A miss leaves no
  // hold to release.
  found = entry.data != nullptr;
  if (!found)
    return nullptr;
  FileHandle fp = open_image_mem_file(img, entry);
  vromfs_read_unlock();
  return fp;
}

void fill_stat(const struct stat &st, FileStat *out)
{
  out->size = st.st_size;
  out->atime = st.st_atime;
  out->mtime = st.st_mtime;
  out->ctime = st.st_ctime;
}

// Callers that do know a time overwrite it afterwards, as file_stat does with the image's mtime.
void fill_unknown(FileStat *out, int64_t size)
{
  out->size = size;
  out->atime = out->mtime = out->ctime = -1;
}
} // namespace

FileHandle file_open(const char *name, int flags)
{
  if (!name || !*name)
    return nullptr;
  // The mask covers read, write and create. VF_READ | VF_QUIET is 0x11, and 0x11 & 7 is 1, so it
  // qualifies; VF_RDWR gives 3 and does not.
  if ((flags & 7) == VF_READ)
  {
    if (has_prefix(name, B64_NAME_PREFIX))
      return open_b64_mem_file(name + strlen(B64_NAME_PREFIX));
    if (has_prefix(name, ASSET_NAME_PREFIX))
      return nullptr;
  }
  bool imageFallback = false;
  // VF_READ | VF_DISK_ONLY keeps both bits under the mask, 0x41, and so passes the images by.
  if ((flags & IMAGE_LOOKUP_MASK) == VF_READ)
  {
    VromfsImage *img = nullptr;
    VromfsSpan entry = vromfs_find_entry(name, &img);
    if (entry.data && ((flags & VF_PACKED_ONLY) || img->precedence))
    {
      FileHandle fp = open_image_mem_file(img, entry);
      vromfs_read_unlock();
      return fp;
    }
    if (entry.data)
    {
      // The disk goes first; the entry is looked up again if the disk has nothing.
      vromfs_read_unlock();
      imageFallback = true;
    }
    else if (flags & VF_PACKED_ONLY)
    {
      report_missing(name, flags);
      return nullptr;
    }
  }
  // This comes after the images that take precedence but before the fallback, so a refusal also
  // keeps a passed-over entry from being opened.
  if (file_open_allowed_hook && !file_open_allowed_hook(name))
  {
    report_missing(name, flags);
    return nullptr;
  }
  const char *mode = open_mode(flags);
  if (!mode)
  {
    logerr("cannot open '%s', expected VF_READ or VF_WRITE or VF_RDWR or VF_APPEND in flags", name);
    return nullptr;
  }
  if (FILE *fp = open_disk_stream(name, mode, flags))
    return fp;
  // The first lookup's img and entry are not reused, since the hold that covered them is gone. If
  // the image was unmounted meanwhile, found stays false and the name is reported missing.
  if (imageFallback)
  {
    bool found = false;
    FileHandle fp = open_image_entry(name, found);
    // A null fp is returned too: the entry exists, so a failure to set up its record is not
    // reported as a missing file.
    if (found)
      return fp;
  }
  report_missing(name, flags);
  return nullptr;
}

int file_close(FileHandle fp)
{
  if (!fp)
    return -1;
  if (MemFileRecord *rec = mem_file_from_handle(fp))
  {
    close_mem_file(rec);
    return 0;
  }
  if (FILE *s = as_stream(fp))
    return disk_stream_close(s);
  // An odd handle that matches no record, such as 3, is ignored and counts as closed.
  return 0;
}

int file_read(FileHandle fp, void *buf, int len)
{
  if (MemFileRecord *rec = mem_file_from_handle(fp))
    return mem_file_read(rec, buf, len);
  FILE *s = as_stream(fp);
  return s ? disk_stream_read(s, buf, len) : -1;
}

int file_disk_fd(FileHandle fp)
{
  if (!fp || mem_file_from_handle(fp))
    return -1;
  FILE *s = as_stream(fp);
  return s ? fileno(s) : -1;
}

int file_write(FileHandle fp, const void *buf, int len)
{
  if (mem_file_from_handle(fp))
    return 0;
  FILE *s = as_stream(fp);
  if (!s)
    return -1;
  // A negative len must not reach size_t, where it would become a huge count.
  return len > 0 ? int(fwrite(buf, 1, size_t(len), s)) : 0;
}

void file_flush(FileHandle fp)
{
  if (FILE *s = as_stream(fp))
    fflush(s);
}

int file_printf(FileHandle fp, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  int n = file_vprintf(fp, format, args);
  va_end(args);
  return n;
}

int file_vprintf(FileHandle fp, const char *format, va_list args)
{
  if (mem_file_from_handle(fp))
    return 0;
  FILE *s = as_stream(fp);
  return s ? vfprintf(s, format, args) : -1;
}

int file_print_fmt(FileHandle fp, const char *format, const SafeFmtArg *args, int count)
{
  if (mem_file_from_handle(fp))
    return 0;
  FILE *s = as_stream(fp);
  return s ? safe_fprintf(s, format, args, count) : -1;
}

char *file_gets(char *buf, int size, FileHandle fp)
{
  if (MemFileRecord *rec = mem_file_from_handle(fp))
    return mem_file_gets(rec, buf, size);
  FILE *s = as_stream(fp);
  if (!s || size <= 0)
    return nullptr;
  return fgets(buf, size, s);
}

namespace
{
int seek(FileHandle fp, int offset, int whence)
{
  if (MemFileRecord *rec = mem_file_from_handle(fp))
    return mem_file_seek(rec, offset, whence);
  FILE *s = as_stream(fp);
  if (!s)
    return -1;
  return fseeko(s, offset, whence) == 0 ? 0 : -1;
}
} // namespace

int file_seek_to(FileHandle fp, int offset)
{
  return seek(fp, offset, SEEK_SET);
}

int file_seek_rel(FileHandle fp, int offset)
{
  return seek(fp, offset, SEEK_CUR);
}

int file_seek_end(FileHandle fp, int offset)
{
  return seek(fp, offset, SEEK_END);
}

int file_tell(FileHandle fp)
{
  if (MemFileRecord *rec = mem_file_from_handle(fp))
    return rec->pos;
  FILE *s = as_stream(fp);
  return s ? int(ftello(s)) : -1;
}

int file_length(FileHandle fp)
{
  if (MemFileRecord *rec = mem_file_from_handle(fp))
    return rec->size;
  FILE *s = as_stream(fp);
  if (!s)
    return -1;
  // The length is found by going to the end and back, so the position must be known first; a
  // stream that cannot tell it gives -1 unmoved. Seeking writes out buffered output, so bytes just
  // written are counted.
  off_t pos = ftello(s);
  if (pos < 0 || fseeko(s, 0, SEEK_END) != 0)
    return -1;
  off_t len = ftello(s);
  fseeko(s, pos, SEEK_SET);
  return int(len);
}

const void *file_get_mem_data(FileHandle fp, int *out_size)
{
  MemFileRecord *rec = mem_file_from_handle(fp);
  if (!rec)
    return nullptr;
  if (out_size)
    *out_size = rec->size;
  return rec->backing ? nullptr : rec->data;
}

VromfsImage *file_get_vromfs(FileHandle fp)
{
  MemFileRecord *rec = mem_file_from_handle(fp);
  return rec ? rec->image : nullptr;
}

int file_stat(const char *name, FileStat *out)
{
  if (!name || !out)
    return -1;
  if (has_prefix(name, B64_NAME_PREFIX))
  {
    const char *text = name + strlen(B64_NAME_PREFIX);
    fill_unknown(out, b64_decoded_size(text, b64_name_text_len(text)));
    return 0;
  }
  if (has_prefix(name, ASSET_NAME_PREFIX))
  {
    fill_unknown(out, -1);
    return 2;
  }
  VromfsImage *img = nullptr;
  VromfsSpan entry = vromfs_find_entry(name, &img);
  if (entry.data)
  {
    fill_unknown(out, int64_t(entry.size));
    // The mtime belongs to the whole image, not to the entry, and is read while the lookup's hold
    // still covers img.
    out->mtime = img->mtime;
    vromfs_read_unlock();
    return 0;
  }
  char path[FILE_PATH_BUF];
  struct stat st;
  if (is_absolute_file_name(name))
  {
    if (!copy_normalized_path(path, sizeof(path), name) || stat(path, &st) != 0)
      return -1;
    fill_stat(st, out);
    return 0;
  }
  // The lambda leaves its result in st, so when found is true st describes the candidate that
  // ended the walk.
  bool found = for_each_base_path_candidate(name, path, sizeof(path), CandidateNorm::WHOLE,
                                            [&](const char *candidate, const char *) { return stat(candidate, &st) == 0; });
  if (!found)
    return -1;
  fill_stat(st, out);
  return 0;
}

int file_fstat(FileHandle fp, FileStat *out)
{
  if (!out)
    return -1;
  if (MemFileRecord *rec = mem_file_from_handle(fp))
  {
    fill_unknown(out, rec->size);
    return 0;
  }
  FILE *s = as_stream(fp);
  struct stat st;
  if (!s || fstat(fileno(s), &st) != 0)
    return -1;
  fill_stat(st, out);
  return 0;
}

FileHandle file_open_temp(char *name_template)
{
  if (!name_template)
    return nullptr;
  int fd = mkstemp(name_template);
  if (fd < 0)
    return nullptr;
  FILE *fp = fdopen(fd, "w+b");
  if (!fp)
  {
    // The descriptor is closed by hand only here; once fdopen succeeds it belongs to the stream
    // and goes with fclose.
    close(fd);
    return nullptr;
  }
  if (file_opened_hook)
    file_opened_hook(name_template, fp, OPENED_TEMP_FILE);
  return fp;
}
