#include "updater/core/keFiles.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utime.h>

#include "updater/core/keFind.h"
#include "updater/core/keLog.h"

namespace
{
// Bytes per copy round: a 100000-byte file takes rounds of 65536 and 34464 bytes, then a read of 0
// ends the loop.
constexpr size_t COPY_CHUNK = 65536;
// mkdir takes the process umask off this mode, so a umask of 022 gives 0755.
constexpr mode_t FOLDER_MODE = 0777;

// Closes a stdio file at the end of a scope unless released first.
class FileCloser
{
public:
  explicit FileCloser(FILE *f) : file(f) {}
  ~FileCloser()
  {
    if (file)
      fclose(file);
  }
  FileCloser(const FileCloser &) = delete;
  FileCloser &operator=(const FileCloser &) = delete;
  // Closes now; false when the close reported an error (buffered data not written).
  bool close()
  {
    FILE *f = file;
    // Cleared before fclose, because the stream is gone even when fclose fails; the destructor
    // then has nothing to close twice.
    file = nullptr;
    return f && fclose(f) == 0;
  }

private:
  FILE *file;
};

bool write_bytes(const KePath &path, const void *data, size_t size)
{
  FILE *f = fopen(path.c_str(), "wb");
  if (!f)
  {
    ke_log("Couldn't save file %s, errno %d", path.c_str(), errno);
    return false;
  }
  FileCloser closer(f);
  // Reset so that a short write doesn't report an errno left by an earlier call.
  errno = 0;
  size_t written = size ? fwrite(data, 1, size, f) : 0;
  // Saved now, since the close below may change errno.
  int writeErr = errno;
  // The close flushes the last buffered bytes, so its failure is a failed write too.
  bool closed = closer.close();
  if (written != size || !closed)
  {
    ke_log("Couldn't save file %s, errno %d", path.c_str(), written != size ? writeErr : errno);
    return false;
  }
  return true;
}

bool is_folder_mode(const struct stat &st)
{
  // The type is a field, not a flag: a block device (060000) contains the folder bit (040000), so
  // the whole masked field is compared.
  return (st.st_mode & S_IFMT) == S_IFDIR;
}

// The parent folder exists, or is created when asked to.
bool ensure_parent(const KePath &to, bool createFolder, bool emptyParentFails)
{
  // Empty for a bare file name; the caller decides: rename accepts it, copy refuses it.
  KePath parent = to.parent();
  if (parent.empty())
    return !emptyParentFails;
  if (ke_is_folder_path(parent))
    return true;
  return createFolder && ke_create_folders(parent);
}

bool is_regular_file(const KePath &path)
{
  struct stat st;
  // lstat doesn't follow links, so a symbolic link counts as not regular.
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
} // namespace

bool ke_read_file(const KePath &path, std::vector<uint8_t> &bytes)
{
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
  {
    ke_log("Couldn't get file %s stats, error %d", path.c_str(), errno);
    return false;
  }
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
  {
    ke_log("Couldn't open file %s for reading, error %d", path.c_str(), errno);
    return false;
  }
  const size_t size = size_t(st.st_size);
  // The size from stat fixes how much is read; if the file shrinks meanwhile, the read falls short
  // and the call fails.
  bytes.assign(size, 0);
  errno = 0;
  size_t got = size ? fread(bytes.data(), 1, size, f) : 0;
  int err = errno;
  fclose(f);
  if (got != size)
  {
    ke_log("%u bytes read from file %s, %u expected, error %d", unsigned(got), path.c_str(), unsigned(size), err);
    return false;
  }
  return true;
}

bool ke_write_file(const KePath &path, const std::vector<uint8_t> &bytes)
{
  return write_bytes(path, bytes.data(), bytes.size());
}

bool ke_write_text_file(const KePath &path, const std::string &text)
{
  return write_bytes(path, text.data(), text.size());
}

bool ke_file_exists(const KePath &path)
{
  return access(path.c_str(), F_OK) == 0;
}

bool ke_is_writable(const KePath &path)
{
  return access(path.c_str(), W_OK) == 0;
}

bool ke_is_folder(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 && is_folder_mode(st);
}

bool ke_is_folder_path(const KePath &path)
{
  return ke_is_folder(path.str());
}

int64_t ke_file_size(const KePath &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

int64_t ke_file_mtime(const KePath &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? int64_t(st.st_mtime) : 0;
}

bool ke_set_file_mtime(const KePath &path, int64_t seconds)
{
  utimbuf times;
  times.actime = 0;
  times.modtime = time_t(seconds);
  return utime(path.c_str(), &times) == 0;
}

uint64_t ke_free_space(const KePath &path)
{
  struct statvfs vfs;
  if (statvfs(path.c_str(), &vfs) != 0)
    return 0;
  return uint64_t(vfs.f_bfree) * uint64_t(vfs.f_bsize);
}

bool ke_is_folder_empty(const KePath &folder)
{
  KePathSet found;
  ke_enumerate(found, folder, "*", {}, KE_KIND_ALL, 0, false, nullptr);
  return found.empty();
}

bool ke_create_folder(const KePath &path)
{
  if (mkdir(path.c_str(), FOLDER_MODE) != 0)
  {
    ke_log("Couldn't create folder %s, error %d", path.c_str(), errno);
    return false;
  }
  return true;
}

bool ke_create_folders(const KePath &path)
{
  // mkdir makes one level and fails on an existing one, so outer folders must come first and
  // existing ones are skipped.
  for (const KePath &level : path.ancestors())
  {
    if (ke_is_folder_path(level))
      continue;
    if (!ke_create_folder(level))
      return false;
  }
  return true;
}

bool ke_delete_file(const KePath &path)
{
  if (unlink(path.c_str()) != 0)
  {
    ke_log("Couldn't delete file %s, error %d", path.c_str(), errno);
    return false;
  }
  return true;
}

bool ke_delete_folder(const KePath &path)
{
  if (rmdir(path.c_str()) != 0)
  {
    ke_log("Couldn't delete folder %s, error %d", path.c_str(), errno);
    return false;
  }
  return true;
}

bool ke_rename_file(const KePath &from, const KePath &to, bool createFolder)
{
  if (!ensure_parent(to, createFolder, false))
    return false;
  // A failed delete is only logged, because rename itself can replace an existing file and is
  // still tried.
  if (ke_file_exists(to) && unlink(to.c_str()) != 0)
    ke_log("Couldn't delete file %s, error %d", to.c_str(), errno);
  if (rename(from.c_str(), to.c_str()) != 0)
  {
    ke_log("Couldn't rename %s to %s, error %d", from.c_str(), to.c_str(), errno);
    return false;
  }
  return true;
}

bool ke_copy_file(const KePath &from, const KePath &to, bool createFolder)
{
  if (!ke_file_exists(from))
    return false;
  // A target without a folder part fails: the empty folder cannot be created.
  if (!ensure_parent(to, createFolder, true))
    return false;
  // Opened before the target, so an unreadable source doesn't truncate an existing target.
  FILE *src = fopen(from.c_str(), "rb");
  if (!src)
    return false;
  FileCloser srcCloser(src);
  FILE *dst = fopen(to.c_str(), "wb");
  if (!dst)
    return false;
  FileCloser dstCloser(dst);

  std::vector<uint8_t> chunk(COPY_CHUNK);
  bool ok = true;
  int err = 0;
  for (;;)
  {
    size_t got = fread(chunk.data(), 1, chunk.size(), src);
    // fread returns 0 at the end and on an error alike; ferror tells them apart.
    if (got == 0)
    {
      if (ferror(src))
      {
        ok = false;
        err = errno;
      }
      break;
    }
    if (fwrite(chunk.data(), 1, got, dst) != got)
    {
      ok = false;
      err = errno;
      break;
    }
  }
  // The close comes first in the condition so that it runs after a failed loop too; testing ok
  // then keeps the first error's errno from being overwritten.
  if (!dstCloser.close() && ok)
  {
    ok = false;
    err = errno;
  }
  if (ok)
    return true;
  ke_log("Couldn't copy %s to %s, error %d", from.c_str(), to.c_str(), err);
  // An incomplete copy must not stand as if it were the file; devices and other
  // non-regular targets are left alone.
  if (is_regular_file(to))
    unlink(to.c_str());
  return false;
}

bool ke_write_all(int fd, const void *data, size_t size, int64_t offset)
{
  const char *at = static_cast<const char *>(data);
  while (size > 0)
  {
    const ssize_t n = offset < 0 ? write(fd, at, size) : pwrite(fd, at, size, off_t(offset));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
    {
      if (n == 0)
        errno = EIO;
      return false;
    }
    at += n;
    size -= size_t(n);
    if (offset >= 0)
      offset += n;
  }
  return true;
}
