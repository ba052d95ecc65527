#include "updater/downloader/kedFileUtils.h"
#include "prog/engine/coreUtil/byteCodec.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <memory>

#include <openssl/evp.h>

#include "prog/engine/coreUtil/strUtil.h"
#include "updater/core/keBencode.h"
#include "updater/core/keFiles.h"
#include "updater/core/keLog.h"
#include "updater/downloader/kedStrings.h"

namespace
{
// One mebibyte, the unit for copying, comparing and hashing. It also sets how much work is done
// between two looks at the stop event.
constexpr size_t BLOCK_SIZE = 1048576;
constexpr const char *OBSOLETE_FOLDER = ".obsolete";
constexpr const char *PACK_PREFIX = "pack_";
// Has to equal the length of PACK_PREFIX, since ked_pack_name uses it both to compare the prefix
// and to skip it.
constexpr int PACK_PREFIX_LEN = 5;
// A free name is found within a few draws; the cap only keeps a full or unwritable
// folder from spinning forever.
constexpr int MAX_OBSOLETE_NAME_TRIES = 10000;

class Sha1Hasher final : public FileHasher
{
public:
  Sha1Hasher() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr); }
  ~Sha1Hasher() override { EVP_MD_CTX_free(ctx); }
  void update(const void *data, size_t size) override { EVP_DigestUpdate(ctx, data, size); }
  // Ends the digest, so it is called once, after the last update. The buffer starts at the largest
  // size OpenSSL may write and is cut to the real length, 20 bytes for SHA-1.
  std::vector<uint8_t> finish()
  {
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    out.resize(len);
    return out;
  }

private:
  EVP_MD_CTX *ctx;
};

class CrcHasher final : public FileHasher
{
public:
  void update(const void *data, size_t size) override
  {
    const Bytef *p = static_cast<const Bytef *>(data);
    while (size > 0)
    {
      // zlib takes a 32-bit length, so larger input goes in pieces of at most 1 GiB, each
      // continuing from the crc so far.
      uInt n = uInt(std::min<size_t>(size, 1u << 30));
      crc = crc32(crc, p, n);
      p += n;
      size -= n;
    }
  }
  uint32_t crc = uint32_t(crc32(0L, Z_NULL, 0));
};

// A null event means the operation cannot be stopped.
bool stop_requested(KeEvent *stop)
{
  return stop && stop->isSet();
}
} // namespace

KePath ked_resume_path(const KePath &kepPath)
{
  return KePath(kepPath.str() + ".resume");
}
KePath ked_update_list_path(const KePath &kepPath)
{
  return KePath(kepPath.str() + ".update");
}

// "game.kep" becomes "game_old.kep" in the same folder.
KePath ked_old_kep_path(const KePath &kepPath)
{
  KePath p(kepPath.withoutExtension().str() + "_old");
  p.replaceExtension(".kep");
  return p;
}

KePath ked_pack_version_path(const KePath &folder, const std::string &packName)
{
  return KePath(folder, packName + ".ver");
}

std::string ked_pack_request_name(const KePath &requestPath)
{
  return requestPath.fileName().withoutExtension().str();
}

// Writes a bencoded list of strings: "ab" and "cde" give "l2:ab3:cdee", each length counted in
// bytes. A null or empty list counts as success and writes nothing.
bool ked_save_update_list(const KePath &kepPath, const KedStrings *list)
{
  if (!list || list->count() == 0)
    return true;
  std::string text = "l";
  for (uint32_t i = 0; i < list->count(); i++)
  {
    const char *s = list->get(i);
    text += std::to_string(strlen(s)) + ":" + s;
  }
  text += "e";
  return ke_write_text_file(ked_update_list_path(kepPath), text);
}

// The caller owns the returned list. Null means empty, oversized or unparsable data, while a valid
// root that is not a list gives an empty list. The size check has to come before the cast, because
// the parser takes a 32-bit length.
KedStrings *ked_parse_update_list(const uint8_t *data, size_t size)
{
  KeBencode b;
  KeBytes hash;
  if (size == 0 || size > 0xffffffffu || !b.parseWithInfoHash(data, uint32_t(size), hash))
    return nullptr;
  KedStrings *list = new KedStrings;
  if (b.root.isArray())
    for (const KeParserVal &v : b.root.elements())
      list->add(v.toString());
  return list;
}

// A missing file, an unreadable one and a malformed one all give null, so callers cannot tell them
// apart by the result.
KedStrings *ked_load_update_list(const KePath &kepPath)
{
  KePath path = ked_update_list_path(kepPath);
  if (!ke_file_exists(path))
    return nullptr;
  KeBytes bytes;
  if (!ke_read_file(path, bytes))
    return nullptr;
  return ked_parse_update_list(bytes.data(), bytes.size());
}

// A file that is already missing counts as removed.
bool ked_remove_update_list(const KePath &kepPath)
{
  KePath path = ked_update_list_path(kepPath);
  if (!ke_file_exists(path))
    return true;
  if (unlink(path.c_str()) == 0)
    return true;
  ke_log("Couldn't remove file %s", path.c_str());
  return false;
}

bool moveToObsoleteFile(const KePath &file, const KePath &root, KePath &newPath)
{
  // The file goes to ".obsolete" under root with a random number after its name, for example
  // "game.dll" to "game.dll.12345", so that several old copies of one name can lie side by side.
  KePath folder(root, OBSOLETE_FOLDER);
  if (!ke_is_folder(folder.str()) && !ke_create_folders(folder))
  {
    ke_log("Couldn't create folder %s", folder.c_str());
    return false;
  }
  std::string name = file.fileName().str();
  KePath candidate;
  int tries = 0;
  do
  {
    if (++tries > MAX_OBSOLETE_NAME_TRIES)
    {
      ke_log("Couldn't rename %s to %s", file.c_str(), folder.c_str());
      return false;
    }
    candidate = KePath(folder, name + "." + std::to_string(rand()));
  } while (ke_file_exists(candidate));
  bool ok = ke_rename_file(file, candidate, true);
  if (ok)
    ke_log("%s renamed to %s", file.c_str(), candidate.c_str());
  else
    ke_log("Couldn't rename %s to %s", file.c_str(), candidate.c_str());
  // Set even when the rename failed, so it means something only together with the result. The
  // earlier returns leave it untouched.
  newPath = candidate;
  return ok;
}

bool moveToObsoleteFolder(const KePath &file, const KePath &root)
{
  KePath unused;
  return moveToObsoleteFile(file, root, unused);
}

namespace
{
// nftw keeps no user pointer: the walk runs under a lock so one list at a time is
// filled.
std::vector<std::string> *walkTarget = nullptr;
pthread_mutex_t walkLock = PTHREAD_MUTEX_INITIALIZER;

// Collects everything that is not a folder, symbolic links included. Returning 0 tells nftw to go
// on.
int collect_non_folder(const char *path, const struct stat *, int type, FTW *)
{
  if (type != FTW_D && type != FTW_DP && type != FTW_DNR)
    walkTarget->push_back(path);
  return 0;
}
} // namespace

// Removes the files but leaves the folders in place. True means nothing was left to remove; false
// means a stop or at least one file that could not be deleted, though the others are still tried.
bool ked_clear_obsolete_folder(const KePath &root, KeEvent *stop)
{
  if (stop_requested(stop))
    return false;
  KePath folder(root, OBSOLETE_FOLDER);
  struct stat st;
  // lstat does not follow links, so a ".obsolete" that is itself a link is not walked.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return true;
  std::vector<std::string> entries;
  pthread_mutex_lock(&walkLock);
  walkTarget = &entries;
  // FTW_PHYS: a symbolic link is reported as itself and never followed.
  nftw(folder.c_str(), collect_non_folder, 32, FTW_PHYS);
  walkTarget = nullptr;
  pthread_mutex_unlock(&walkLock);
  // The walk only gathers names. Deleting happens after the lock is released, so slow deletes do
  // not hold up another walk, and in sorted order.
  std::vector<KePath> files(entries.begin(), entries.end());
  std::sort(files.begin(), files.end());
  bool all = true;
  for (const KePath &f : files)
  {
    if (unlink(f.c_str()) == 0)
      ke_log("Obsolete %s removed", f.c_str());
    else
    {
      ke_log("Couldn't remove obsolete %s", f.c_str());
      all = false;
    }
    if (stop_requested(stop))
      return false;
  }
  return all;
}

// Without coarse the times must be equal. With coarse an even time must still be equal, while an
// odd one matches either even neighbour: 7 matches 6 and 8. This suits file systems that store
// times in steps of two seconds.
bool ked_file_times_match(int64_t expected, int64_t actual, bool coarse)
{
  if (!coarse || expected % 2 == 0)
    return expected == actual;
  return expected - actual == 1 || actual - expected == 1;
}

bool ked_set_file_time(const KePath &path, int64_t time, bool coarse)
{
  if (time == 0)
  {
    ke_log("File %s time is 0, nothing to set", path.c_str());
    return false;
  }
  // A time that already matches is not written again, and with coarse this also avoids rewriting a
  // time the file system cannot hold exactly.
  if (ked_file_times_match(time, ke_file_mtime(path), coarse))
    return true;
  if (ke_set_file_mtime(path, time))
  {
    ke_log("Set file %s time %lld", path.c_str(), (long long)time);
    return true;
  }
  ke_log("Couldn't set time for file %s", path.c_str());
  return false;
}

bool ked_coarse_file_times(const KePath &)
{
  return false;
}

bool ked_matches_any_mask(const KePath &path, const std::set<std::string> &masks)
{
  // Each mask is tried on the whole path and then on the file name alone. An empty set matches
  // nothing.
  for (const std::string &m : masks)
    if (path.matches(m) || path.nameMatches(m))
      return true;
  return false;
}

// Closes a file left open before, and makes the parent folder if it is missing, even for reading.
bool KedFile::open(const KePath &path, bool forWriting, int64_t offset)
{
  close();
  KePath folder = path.parent();
  if (!folder.empty() && !ke_is_folder(folder.str()) && !ke_create_folders(folder))
  {
    ke_log("Couldn't create folder %s", folder.c_str());
    return false;
  }
  // "r+b" keeps the existing contents, which resuming and truncating depend on. "w+b" would empty
  // the file, so it comes second, to create one.
  handle = fopen(path.c_str(), forWriting ? "r+b" : "rb");
  if (!handle && forWriting)
    handle = fopen(path.c_str(), "w+b");
  if (!handle)
  {
    ke_log("Couldn't open file %s for %s, errno %d", path.c_str(), forWriting ? "writing" : "reading", errno);
    return false;
  }
  if (offset != 0 && fseeko(handle, off_t(offset), SEEK_SET) != 0)
  {
    ke_log("Couldn't set file %s position %lld, error %d", path.c_str(), (long long)offset, errno);
    close();
    return false;
  }
  return true;
}

bool KedFile::seek(int64_t offset)
{
  return handle && fseeko(handle, off_t(offset), SEEK_SET) == 0;
}

bool KedFile::truncate(int64_t length)
{
  // Buffered bytes are flushed first, because ftruncate works on the descriptor underneath stdio.
  // The file position does not move, so callers that go on writing seek afterwards.
  return handle && fflush(handle) == 0 && ftruncate(fileno(handle), off_t(length)) == 0;
}

bool KedFile::write(const void *data, size_t size)
{
  return handle && fwrite(data, 1, size, handle) == size;
}

bool KedFile::read(size_t size, void *buffer)
{
  return handle && fread(buffer, 1, size, handle) == size;
}

bool KedFile::close()
{
  const bool flushed = !handle || fclose(handle) == 0;
  handle = nullptr;
  return flushed;
}

// The size is only recorded, not checked against the file. A failed seek leaves the handle open
// but marks the reader as failed.
bool KedFileReader::open(const KePath &p, int64_t size, int64_t start)
{
  close();
  path = p;
  fileSize = size;
  offset = start;
  handle = fopen(p.c_str(), "rb");
  hasFailed = handle == nullptr;
  if (hasFailed)
  {
    ke_log("Couldn't open file %s, error %d", p.c_str(), errno);
    return false;
  }
  if (start != 0 && fseeko(handle, off_t(start), SEEK_SET) != 0)
  {
    ke_log("Couldn't move file pointer to offset %lld in %s", (long long)start, p.c_str());
    hasFailed = true;
    return false;
  }
  return true;
}

bool KedFileReader::readAt(void *buffer, int64_t at, size_t length)
{
  if (!handle)
    return false;
  // Reads that follow each other need no seek. The tracked offset grows by the bytes really read,
  // so it stays right after a short read: asking for 100 at 0 of a 60-byte file returns false with
  // the offset at 60.
  if (at != offset)
  {
    if (fseeko(handle, off_t(at), SEEK_SET) != 0)
    {
      ke_log("Couldn't move file pointer to offset %lld in %s", (long long)at, path.c_str());
      return false;
    }
    offset = at;
  }
  size_t got = fread(buffer, 1, length, handle);
  offset += int64_t(got);
  return got == length;
}

void KedFileReader::close()
{
  if (handle)
    fclose(handle);
  handle = nullptr;
}

// Sets the exact length, so a shorter file is extended with zeros; ked_truncate_if_longer is the
// one that only shortens. A file that already has this length is not opened at all.
bool ked_truncate_file(const KePath &path, int64_t length)
{
  int64_t size = ke_file_size(path);
  if (size == length)
    return true;
  KedFile f;
  if (!f.open(path, true, 0))
  {
    ke_log("Couldn't open file %s for truncate", path.c_str());
    return false;
  }
  if (!f.truncate(length))
  {
    ke_log("Couldn't truncate file %s to size %lld", path.c_str(), (long long)length);
    return false;
  }
  ke_log("Truncated file %s from %lld to %lld", path.c_str(), (long long)size, (long long)length);
  return true;
}

bool ked_truncate_if_longer(const KePath &path, int64_t length)
{
  return ke_file_size(path) > length ? ked_truncate_file(path, length) : true;
}

namespace
{
// Closes the descriptor on every way out of the copy. Copying is deleted so that no two holders
// close the same one.
struct FdHolder
{
  int fd;
  explicit FdHolder(int fd) : fd(fd) {}
  ~FdHolder()
  {
    if (fd >= 0)
      ::close(fd);
  }
  FdHolder(const FdHolder &) = delete;
  FdHolder &operator=(const FdHolder &) = delete;
};

// The copy done by the kernel (copy_file_range), block by block so the stop event is
// still checked between blocks; our own buffer would cost a second pass over the data.
// -1 when the file system cannot copy these files that way (the caller copies through
// its buffer), 0 on failure or stop, 1 when copied.
// The last bytes of a copy through the stream may reach the file only as it closes.
bool close_copy(KedFile &out, const KePath &from, const KePath &to)
{
  if (out.close())
    return true;
  ke_log("Couldn't copy %s to %s, error %d", from.c_str(), to.c_str(), errno);
  return false;
}

// The copy done by the kernel (copy_file_range), block by block so the stop event is
// still checked between blocks; our own buffer would cost a second pass over the data.
// -1 when the file system cannot copy these files that way (the caller copies through
// its buffer), 0 on failure or stop, 1 when copied.
int copy_in_kernel(const KePath &from, const KePath &to, int64_t size, KeEvent *stop, int64_t start = 0)
{
  FdHolder in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0)
    return -1;
  // A fresh copy empties the target. A resumed one must not, since the first start bytes are kept.
  FdHolder out(::open(to.c_str(), O_WRONLY | O_CREAT | (start > 0 ? 0 : O_TRUNC) | O_CLOEXEC, 0666));
  if (out.fd < 0)
    return -1;
  // Drops whatever lies beyond start in the target and moves both descriptors there, because
  // copy_file_range with null offsets reads and writes at their own positions.
  if (start > 0 && (ftruncate(out.fd, off_t(start)) != 0 || lseek(in.fd, off_t(start), SEEK_SET) != off_t(start) ||
                    lseek(out.fd, off_t(start), SEEK_SET) != off_t(start)))
    return -1;
  bool first = true;
  for (int64_t left = size - start; left > 0; first = false)
  {
    if (stop_requested(stop))
    {
      ke_log("Copying of %s terminated", from.c_str());
      return 0;
    }
    ssize_t n = copy_file_range(in.fd, nullptr, out.fd, nullptr, size_t(std::min<int64_t>(left, int64_t(BLOCK_SIZE))), 0);
    // Falling back is allowed only while nothing has been copied. Later on the same error is a
    // plain failure.
    if (n < 0 && first && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
      return -1;
    // Zero means the source ended before the size measured at the start, which counts as a failure
    // and also keeps the loop from spinning.
    if (n <= 0)
    {
      ke_log("Couldn't copy %s to %s", from.c_str(), to.c_str());
      return 0;
    }
    // The kernel may copy less than was asked for, so the remainder is counted by what it reports.
    left -= n;
  }
  return 1;
}
} // namespace

bool ked_copy_file(const KePath &from, const KePath &to, KeEvent *stop, bool createFolder)
{
  if (!ke_file_exists(from))
  {
    ke_log("Couldn't copy %s, file doesn't exist", from.c_str());
    return false;
  }
  KePath folder = to.parent();
  if (!folder.empty() && !ke_is_folder(folder.str()))
  {
    if (!createFolder)
    {
      ke_log("Couldn't copy %s, folder %s doesn't exist", from.c_str(), folder.c_str());
      return false;
    }
    if (!ke_create_folders(folder))
    {
      ke_log("Couldn't create folder %s", folder.c_str());
      return false;
    }
  }
  if (stop_requested(stop))
    return false;
  const int64_t size = ke_file_size(from);
  const int kernel = copy_in_kernel(from, to, size, stop);
  if (kernel >= 0)
    return kernel == 1;
  KedFile in, out;
  if (!in.open(from, false, 0) || !out.open(to, true, 0))
    return false;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[BLOCK_SIZE]);
  int64_t left = size;
  while (left > 0)
  {
    if (stop_requested(stop))
    {
      ke_log("Copying of %s terminated", from.c_str());
      return false;
    }
    size_t n = size_t(std::min<int64_t>(left, int64_t(BLOCK_SIZE)));
    if (!in.read(n, buf.get()) || !out.write(buf.get(), n))
    {
      ke_log("Couldn't copy %s to %s", from.c_str(), to.c_str());
      return false;
    }
    left -= int64_t(n);
  }
  return close_copy(out, from, to);
}

bool ked_continue_copy(const KePath &from, const KePath &to, int64_t start, KeEvent *stop)
{
  const int64_t size = ke_file_size(from);
  if (size < 0 || start < 0 || start > size)
    return false;
  const int kernel = copy_in_kernel(from, to, size, stop, start);
  if (kernel >= 0)
    return kernel == 1;
  KedFile in, out;
  if (!in.open(from, false, start) || !out.open(to, true, start) || !out.truncate(start) || !out.seek(start))
    return false;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[BLOCK_SIZE]);
  for (int64_t left = size - start; left > 0;)
  {
    if (stop_requested(stop))
    {
      ke_log("Copying of %s terminated", from.c_str());
      return false;
    }
    size_t n = size_t(std::min<int64_t>(left, int64_t(BLOCK_SIZE)));
    if (!in.read(n, buf.get()) || !out.write(buf.get(), n))
    {
      ke_log("Couldn't copy %s to %s", from.c_str(), to.c_str());
      return false;
    }
    left -= int64_t(n);
  }
  return close_copy(out, from, to);
}

bool ked_remove_file(const KePath &path, bool logIt)
{
  if (unlink(path.c_str()) == 0)
  {
    if (logIt)
      ke_log("Removed file %s", path.c_str());
    return true;
  }
  // A file that was never there counts as removed. lstat is used so that a link with a missing
  // target is not mistaken for no file.
  struct stat st;
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool ked_make_executable(const KePath &path)
{
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
  {
    ke_log("Couldn't get file attributes of %s", path.c_str());
    return false;
  }
  // Adds the execute bit for owner, group and others and keeps the rest: 0644 becomes 0755.
  if (chmod(path.c_str(), st.st_mode | 0111) != 0)
  {
    ke_log("Couldn't set +x attribute to %s", path.c_str());
    return false;
  }
  return true;
}

// Remembers the answer for each folder and asks about the parent first, so one missing folder
// settles everything below it without touching the disk. Answers are not refreshed, so a folder
// made later still counts as missing in this lookup.
bool KedFileLookup::folderExists(const KePath &folder)
{
  auto known = folders.find(folder.str());
  if (known != folders.end())
    return known->second;
  const KePath up = folder.parent();
  // A parent equal to the folder itself marks the top of the path and ends the recursion.
  const bool exists = (up.empty() || up.str() == folder.str() || folderExists(up)) && ke_file_exists(folder);
  folders.emplace(folder.str(), exists);
  return exists;
}

bool KedFileLookup::folderMayHold(const KePath &file)
{
  const KePath folder = file.parent();
  return folder.empty() || folderExists(folder);
}

// Only folders are remembered; the file itself is looked up each time.
bool KedFileLookup::exists(const KePath &file)
{
  return folderMayHold(file) && ke_file_exists(file);
}

KePath ked_file_path(const KePath &gameFolder, const KePath &cacheFolder, const KePath &relPath, bool *fromCache,
                     KedFileLookup *lookup)
{
  // The game folder wins when the file is there. Otherwise the cache path is returned, whether or
  // not the file exists in it. fromCache is only ever set to true, so the caller must clear it
  // first.
  KePath p(gameFolder, relPath.str());
  if (!cacheFolder.empty() && !(lookup ? lookup->exists(p) : ke_file_exists(p)))
  {
    if (fromCache)
      *fromCache = true;
    return KePath(cacheFolder, relPath.str());
  }
  return p;
}

namespace
{
struct DirFd
{
  int fd = -1;
  explicit DirFd(int fd) : fd(fd) {}
  ~DirFd()
  {
    if (fd >= 0)
      ::close(fd);
  }
  DirFd(const DirFd &) = delete;
  DirFd &operator=(const DirFd &) = delete;
  // Hands the descriptor to the caller, who must close it. The destructor then finds -1 and leaves
  // it open.
  int release()
  {
    int f = fd;
    fd = -1;
    return f;
  }
};

// The folder part and the last name of a relative path; false for an empty name or one
// that climbs ("..") or stays (".").
bool split_rel(const KePath &relPath, std::vector<std::string> &folders, std::string &name)
{
  folders = relPath.components();
  // Doubled or trailing slashes leave empty parts, which are dropped: "a//b/" gives folder "a" and
  // name "b".
  folders.erase(std::remove(folders.begin(), folders.end(), std::string()), folders.end());
  for (const std::string &part : folders)
    if (part == "." || part == "..")
      return false;
  if (folders.empty())
    return false;
  name = folders.back();
  folders.pop_back();
  return true;
}

int open_parent_under(const KePath &root, const KePath &relPath, bool create, std::string &name)
{
  std::vector<std::string> folders;
  if (!split_rel(relPath, folders, name))
  {
    // Callers read errno after a failure. A refused path must not look like ENOENT, which
    // ked_delete_under takes as already deleted.
    errno = EINVAL;
    return -1;
  }
  return ked_open_folder_under(root, folders, create);
}
} // namespace

// Returns a descriptor that the caller closes, or -1 with errno set. The root itself may be a
// link, but no folder below it may be. An empty list gives the root.
int ked_open_folder_under(const KePath &root, const std::vector<std::string> &folders, bool create)
{
  for (const std::string &part : folders)
    if (part.empty() || part == "." || part == "..")
    {
      errno = EINVAL;
      return -1;
    }
  // The root is made only when it is missing: a look before every open cost a walk of
  // its whole path for each file of a game.
  DirFd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0 && errno == ENOENT && create && ke_create_folders(root))
    dir.fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd < 0)
    return -1;
#if defined(__linux__) && defined(SYS_openat2)
  // Where the kernel can, the folders are entered in one call that refuses a link or a
  // way out of the root at every step, as the walk below does one folder at a time.
  // Any failure (a missing folder to make, an old kernel) takes the walk.
  if (!folders.empty())
  {
    // The joined path has no leading slash, since it is resolved from the root's descriptor: "a"
    // and "b" give "a/b".
    std::string joined;
    for (const std::string &part : folders)
      joined += (joined.empty() ? "" : "/") + part;
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int fd = int(syscall(SYS_openat2, dir.fd, joined.c_str(), &how, sizeof how));
    if (fd >= 0)
      return fd;
  }
#endif
  for (const std::string &part : folders)
  {
    int next = openat(dir.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create)
    {
      // EEXIST is fine, as another thread or process may have made the folder in between. The open
      // that follows still refuses a link or a plain file there.
      if (mkdirat(dir.fd, part.c_str(), 0755) != 0 && errno != EEXIST)
        return -1;
      next = openat(dir.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0)
      return -1;
    DirFd entered(next);
    // After the swap the temporary holds the folder just left and closes it at the end of the
    // pass, so a deep path does not pile up descriptors.
    std::swap(dir.fd, entered.fd);
  }
  return dir.release();
}

int ked_open_under(const KePath &root, const KePath &relPath, int flags, bool createFolders)
{
  std::string name;
  DirFd dir(open_parent_under(root, relPath, createFolders, name));
  if (dir.fd < 0)
    return -1;
  // O_NOFOLLOW makes the open fail when the last name is a link. The mode matters only if the
  // flags ask to create the file.
  return openat(dir.fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
}

namespace
{
// Moves `name` from the open folder `from` to its place under `toRoot`.
bool move_from(int from, const std::string &name, const KePath &toRoot, const KePath &relPath)
{
  std::string toName;
  // Missing target folders are made here. A rename cannot cross file systems, so both roots must
  // be on the same one, or the move fails with EXDEV.
  DirFd to(open_parent_under(toRoot, relPath, true, toName));
  if (to.fd < 0)
    return false;
  // renameat replaces a link at the target's place; it never writes through it.
  return renameat(from, name.c_str(), to.fd, toName.c_str()) == 0;
}
} // namespace

bool ked_move_under(const KePath &fromRoot, const KePath &toRoot, const KePath &relPath)
{
  std::string name;
  DirFd from(open_parent_under(fromRoot, relPath, false, name));
  return from.fd >= 0 && move_from(from.fd, name, toRoot, relPath);
}

// A missing file or parent folder counts as deleted. A link is removed itself, not what it points
// to, and a folder is refused.
bool ked_delete_under(const KePath &root, const KePath &relPath)
{
  std::string name;
  DirFd dir(open_parent_under(root, relPath, false, name));
  if (dir.fd < 0)
    return errno == ENOENT;
  return unlinkat(dir.fd, name.c_str(), 0) == 0 || errno == ENOENT;
}

// True only for a regular file; a link at that place gives false, even when it points to one.
bool ked_file_under(const KePath &root, const KePath &relPath)
{
  std::string name;
  DirFd dir(open_parent_under(root, relPath, false, name));
  struct stat st;
  return dir.fd >= 0 && fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool ked_kep_cache_push(const KePath &gameFolder, const KePath &cacheFolder, const KePath &relPath, bool *pushed)
{
  KePath game(gameFolder, relPath.str());
  struct stat st;
  // Nothing at the game path means nothing to push: the result is true and pushed stays as it was.
  if (lstat(game.c_str(), &st) != 0)
    return true;
  KePath cache(cacheFolder, relPath.str());
  // Read before the move, because afterwards nothing is left at the game path to ask.
  int64_t mtime = ke_file_mtime(game);
  if (!ked_move_under(gameFolder, cacheFolder, relPath))
  {
    ke_log("Couldn't move %s to %s, error %d", game.c_str(), cache.c_str(), errno);
    return false;
  }
  if (mtime > 0)
    ke_set_file_mtime(cache, mtime);
  if (pushed)
    *pushed = true;
  ke_log(".kep cache push %s to %s", game.c_str(), cache.c_str());
  return true;
}

// Brings a file back from the cache and gives it the wanted time. With no regular file in the
// cache, it only corrects the time of one already in the game folder. False means the move failed;
// a time that could not be set is just logged.
bool ked_kep_cache_pop(const KePath &gameFolder, const KePath &cacheFolder, const KePath &relPath, int64_t time, bool coarse)
{
  KePath game(gameFolder, relPath.str());
  KePath cache(cacheFolder, relPath.str());
  // The cache's folder is opened once for the look and the move: each file of a game
  // comes through here as it completes.
  std::string name;
  DirFd from(open_parent_under(cacheFolder, relPath, false, name));
  struct stat st;
  if (from.fd >= 0 && fstatat(from.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
  {
    // The time goes on before the move, through the folder already open (a move keeps
    // it): set by the game's whole path after it, it cost two more walks of that path.
    if (time > 0 && !ked_file_times_match(time, int64_t(st.st_mtime), coarse))
    {
      // The second entry is the modification time, the one compared above. The first is the access
      // time.
      const timespec times[2] = {{0, 0}, {time_t(time), 0}};
      if (utimensat(from.fd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0)
        ke_log("Set file %s time %lld", game.c_str(), (long long)time);
      else
        ke_log("Couldn't set time for file %s", game.c_str());
    }
    if (!move_from(from.fd, name, gameFolder, relPath))
    {
      ke_log("Couldn't move %s to %s, error %d", cache.c_str(), game.c_str(), errno);
      return false;
    }
    ke_log(".kep cache pop %s to %s", cache.c_str(), game.c_str());
    return true;
  }
  if (time > 0 && ke_file_exists(game) && !ked_file_times_match(time, ke_file_mtime(game), coarse))
    ked_set_file_time(game, time, coarse);
  return true;
}

bool ked_unpack_zip_entry(zip_file *entry, const KePath &, const KePath &dest, int64_t size, int64_t time, bool executable,
                          bool coarse, KeEvent *stop)
{
  int64_t current = ke_file_size(dest);
  if (current < 0)
  {
    KePath folder = dest.parent();
    if (!folder.empty() && !ke_is_folder(folder.str()) && !ke_create_folders(folder))
      return false;
  }
  std::unique_ptr<uint8_t[]> zipBuf(new uint8_t[BLOCK_SIZE]);
  std::unique_ptr<uint8_t[]> fileBuf;
  KedFile out;
  KedFileReader reader;
  bool writing = current != size;
  bool wrote = false;
  if (writing)
  {
    if (!out.open(dest, true, 0))
      return false;
    if (current > size && (!out.truncate(size) || !out.seek(0)))
    {
      ke_log("Couldn't truncate file %s to size %lld", dest.c_str(), (long long)size);
      return false;
    }
    ke_log("Unpacking %lld bytes to %s, exe = %d", (long long)size, dest.c_str(), int(executable));
  }
  else
  {
    fileBuf.reset(new uint8_t[BLOCK_SIZE]);
    // An unreadable file of the right size is simply rewritten from the start.
    if (!reader.open(dest, size, 0))
    {
      if (!out.open(dest, true, 0))
        return false;
      ke_log("Unpacking %lld bytes to %s, exe = %d", (long long)size, dest.c_str(), int(executable));
      writing = true;
    }
  }
  int64_t offset = 0;
  while (offset < size)
  {
    if (stop_requested(stop))
      return false;
    size_t n = size_t(std::min<int64_t>(size - offset, int64_t(BLOCK_SIZE)));
    zip_int64_t got = zip_fread(entry, zipBuf.get(), n);
    if (got != zip_int64_t(n))
    {
      ke_log("Couldn't unpack file %s", dest.c_str());
      return false;
    }
    if (!writing)
    {
      if (reader.readAt(fileBuf.get(), offset, n) && memcmp(fileBuf.get(), zipBuf.get(), n) == 0)
      {
        offset += int64_t(n);
        if (stop_requested(stop))
          return false;
        continue;
      }
      reader.close();
      if (!out.open(dest, true, offset))
        return false;
      ke_log("Unpacking %lld bytes to %s, exe = %d", (long long)(size - offset), dest.c_str(), int(executable));
      writing = true;
      if (stop_requested(stop))
        return false;
    }
    if (!out.write(zipBuf.get(), n))
    {
      ke_log("Couldn't write file %s, error %d", dest.c_str(), errno);
      return false;
    }
    wrote = true;
    offset += int64_t(n);
  }
  // A zero-size entry over a missing file still has to create it.
  if (writing)
    wrote = true;
  reader.close();
  if (!out.close())
  {
    ke_log("Couldn't write file %s, error %d", dest.c_str(), errno);
    return false;
  }
  if (executable && !ked_make_executable(dest))
    return false;
  ked_set_file_time(dest, time, coarse);
  if (wrote)
    ke_log("Unpacked %s", dest.c_str());
  return true;
}

// Feeds the file to the hasher in blocks and leaves it to the caller to take the result. After
// false the hasher may hold part of the data, so its value must not be used. An empty file
// succeeds without an update.
bool ked_hash_file(const KePath &path, FileHasher &hasher)
{
  int64_t size = ke_file_size(path);
  if (size < 0)
    return false;
  KedFile f;
  if (!f.open(path, false, 0))
    return false;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[BLOCK_SIZE]);
  while (size > 0)
  {
    size_t n = size_t(std::min<int64_t>(size, int64_t(BLOCK_SIZE)));
    if (!f.read(n, buf.get()))
      return false;
    hasher.update(buf.get(), n);
    size -= int64_t(n);
  }
  return true;
}

uint32_t ked_crc32_file(const KePath &path)
{
  CrcHasher h;
  // Zero stands for failure but is also the CRC of an empty file, so a caller that must tell them
  // apart needs another check.
  return ked_hash_file(path, h) ? h.crc : 0;
}

std::string ked_sha1_file(const KePath &path)
{
  Sha1Hasher h;
  // Failure gives an empty string, success 40 hex digits.
  if (!ked_hash_file(path, h))
    return {};
  std::vector<uint8_t> d = h.finish();
  return ked_hex_text(d.data(), d.size());
}

std::vector<uint8_t> ked_sha1(const void *data, size_t size)
{
  Sha1Hasher h;
  h.update(data, size);
  return h.finish();
}

std::string ked_sha1_hex(const void *data, size_t size)
{
  std::vector<uint8_t> d = ked_sha1(data, size);
  return ked_hex_text(d.data(), d.size());
}

// Hashes the data as if zeros followed it up to total, without copying it: size 3 and total 8 add
// five zero bytes. When total is not larger, the data is hashed alone and in full.
std::vector<uint8_t> ked_sha1_zero_padded(const void *data, size_t size, size_t total, KedZeroBuffer &buffer)
{
  Sha1Hasher h;
  h.update(data, size);
  if (total > size)
  {
    size_t pad = total - size;
    // The buffer grows to the largest padding needed so far and is reused by later calls. It must
    // hold nothing but zeros, and two threads must not share it.
    if (buffer.zeros.size() < pad)
      buffer.zeros.resize(pad, 0);
    h.update(buffer.zeros.data(), pad);
  }
  return h.finish();
}

void ked_release_zero_buffer(KedZeroBuffer &buffer)
{
  // Swapping with an empty vector gives the memory back, whereas clear() would keep the capacity.
  std::vector<uint8_t>().swap(buffer.zeros);
}

std::string ked_hex_text(const void *data, size_t size)
{
  const char *const digits = bytecodec::HEX_LOWER;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; i++)
  {
    // The high four bits come first: 0x1f uses digits 1 and 15.
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

std::string ked_pack_tag(const std::string &packName)
{
  return PACK_PREFIX + packName;
}

// "pack_hd" gives "hd". A null tag, another prefix or "pack_" with nothing after it gives null.
// The length is checked first so that the comparison stays inside the string. The result points
// into tag and lives only as long as it does.
const char *ked_pack_name(const char *tag)
{
  if (!tag || strlen(tag) < size_t(PACK_PREFIX_LEN + 1) || mem_icmp(tag, PACK_PREFIX, PACK_PREFIX_LEN) != 0)
    return nullptr;
  return tag + PACK_PREFIX_LEN;
}

bool ked_is_pack_tag(const std::string &tag)
{
  return ked_pack_name(tag.c_str()) != nullptr;
}

bool stringEqualsCStr(const std::string &s, const char *c)
{
  // Comparing the lengths first keeps memcmp within both strings, and a string with a zero byte
  // inside equals no C string.
  return c && s.size() == strlen(c) && memcmp(s.data(), c, s.size()) == 0;
}

bool ked_is_platform_tag(const std::string &tag)
{
  static const char *const platforms[] = {"pc",  "win64", "mac",      "linux",   "android", "ps4",
                                          "ps5", "xbone", "scarlett", "nswitch", "ios"};
  // The match is exact, including case: "win64" is a platform tag and "Win64" is not.
  for (const char *p : platforms)
    if (tag == p)
      return true;
  return false;
}
