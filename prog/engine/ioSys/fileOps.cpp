/*
 * Carries out file and folder operations on names by turning each name into one or more disk paths
 * and handing those to the platform calls. Most entry points drop a leading "./", then use an
 * absolute name directly or walk the base paths until one candidate succeeds. Tree removal and
 * copying start from one resolved folder and recurse, and moving a folder combines renaming,
 * copying and removal. The delete hook is told about files as they go, and the count of removed
 * entries lets a failed move decide whether its copy may be undone.
 */
#include "prog/engine/ioSys/fileOps.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "prog/engine/coreUtil/strUtil.h"
#include "prog/engine/ioSys/fileHandle.h"
#include "prog/engine/ioSys/fileHooks.h"
#include "prog/engine/ioSys/fileNameExpand.h"
#include "prog/engine/ioSys/fileResolve.h"

namespace
{
constexpr int COPY_CHUNK = 4096;
constexpr mode_t NEW_FOLDER_MODE = 0777;

// Takes off one "./" at most: "./f" becomes "f", while "../f" stays as it is because its second
// character is a dot.
const char *drop_leading_dot(const char *name)
{
  return (name[0] == '.' && (name[1] == '/' || name[1] == '\\')) ? name + 2 : name;
}

bool ends_with_separator(const char *name)
{
  size_t len = strlen(name);
  return len > 0 && (name[len - 1] == '/' || name[len - 1] == '\\');
}

// stat follows symbolic links, so a link to a folder counts as a folder here.
bool is_disk_folder(const char *path)
{
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates every folder of path from position start on; the whole path must end up a
// folder (an existing file of that name is a failure, not success).
bool make_folder_chain(char *path, size_t start)
{
  // An empty path asks for no folder, so there is nothing to fail.
  if (!*path)
    return true;
  // For "a/b/c" with start 0 this makes "a" and "a/b", and the call after the loop makes "a/b/c".
  // Results inside the loop are ignored because parents usually exist already; a parent that could
  // not be made shows up as a failure of the last call. Searching from start keeps the loop from
  // creating the folders of a base path.
  for (char *p = path + start; (p = strchr(p, '/')) != nullptr; p++)
  {
    size_t len = size_t(p - path);
    // The empty text before the first '/' of "/a" and a prefix ending in ':' are not folders to
    // create.
    if (len == 0 || (len >= 2 && p[-1] == ':'))
      continue;
    *p = '\0';
    ::mkdir(path, NEW_FOLDER_MODE);
    *p = '/';
  }
  if (::mkdir(path, NEW_FOLDER_MODE) == 0)
    return true;
  // errno has to be tested first, since the stat call inside is_disk_folder may change it.
  return errno == EEXIST && is_disk_folder(path);
}

// folder + '/' + name, normalised; false when it does not fit.
bool make_child_path(char *buf, int size, const char *folder, const char *name)
{
  int len = snprintf(buf, size_t(size), "%s/%s", folder, name);
  if (len < 0 || len >= size)
    return false;
  simplify_file_path(buf);
  return true;
}

bool is_dot_entry(const char *name)
{
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// Deletes the tree at a disk path depth first. lstat keeps symbolic links links: a link
// to a folder outside is unlinked, never entered. removed counts what went.
bool remove_tree_at(const char *folder, int &removed)
{
  DIR *dir = opendir(folder);
  if (!dir)
    return false;
  bool ok = true;
  while (const dirent *e = readdir(dir))
  {
    if (is_dot_entry(e->d_name))
      continue;
    char child[FILE_PATH_BUF];
    struct stat st;
    // One entry that cannot be named or examined ends the walk, as its folder could not be emptied
    // any more.
    if (!make_child_path(child, sizeof(child), folder, e->d_name) || lstat(child, &st) != 0)
    {
      ok = false;
      break;
    }
    if (S_ISDIR(st.st_mode))
      ok = remove_tree_at(child, removed);
    else if ((ok = unlink(child) == 0))
    {
      // Counted and reported only after unlink succeeded; folders are counted further down but not
      // reported to the hook.
      removed++;
      if (file_deleted_hook)
        file_deleted_hook(child);
    }
    if (!ok)
      break;
  }
  closedir(dir);
  // What was deleted before a failure stays deleted; removed still holds the number, which
  // move_folder relies on.
  if (!ok || rmdir(folder) != 0)
    return false;
  removed++;
  return true;
}

// The folder on disk that remove_dirtree works on, or null when there is none or the
// name is a symbolic link.
const char *tree_root(const char *name)
{
  if (!name || !*name)
    return nullptr;
  const char *folder = resolve_folder_path(name);
  struct stat st;
  // lstat looks at the name itself, so a link to a folder is recognised as a link and refused.
  if (!folder || lstat(folder, &st) != 0 || S_ISLNK(st.st_mode))
    return nullptr;
  return folder;
}

bool remove_dirtree_counted(const char *name, int &removed)
{
  const char *root = tree_root(name);
  if (!root)
    return false;
  // The resolver's answer may sit in a buffer that its next call overwrites, so the walk gets its
  // own copy.
  char folder[FILE_PATH_BUF];
  snprintf(folder, sizeof(folder), "%s", root);
  return remove_tree_at(folder, removed);
}

// The length is read once, at the start: 10003 bytes go over as 4096, 4096 and 1811. An empty
// source succeeds without a read, and a short read or write ends the copy as a failure.
bool copy_bytes(FileHandle src, FileHandle dst)
{
  char buf[COPY_CHUNK];
  for (int left = file_length(src); left > 0;)
  {
    int piece = left < COPY_CHUNK ? left : COPY_CHUNK;
    if (file_read(src, buf, piece) != piece || file_write(dst, buf, piece) != piece)
      return false;
    left -= piece;
  }
  return true;
}

// Whether to names a file that already exists and is the very file src has open:
// opening it for writing would truncate the source.
bool is_same_file(FileHandle src, const char *to)
{
  // A handle with its low bit set is not a FILE pointer, so fileno must not see it.
  if ((uintptr_t)src & 1)
    return false;
  const char *dst = resolve_file_path(to);
  struct stat a, b;
  // Device and inode together identify a file, so another spelling of the path or a hard link is
  // noticed as well. A destination that does not exist resolves to null and gives false.
  return dst && fstat(fileno((FILE *)src), &a) == 0 && stat(dst, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Sets to's access and modification times to from's, through the open destination so
// that a name found under a base path gets them, not a same-named file elsewhere.
bool carry_times(FileHandle src, FileHandle dst)
{
  FileStat st;
  // A source without a known modification time is no error; the copy then keeps the times it got
  // when written.
  if (file_fstat(src, &st) != 0 || st.mtime < 0)
    return true;
  // Bytes still in the stream's buffer would be written at close and stamp a new modification time
  // over the one set here.
  if (fflush((FILE *)dst) != 0)
    return false;
  // futimens expects the access time first; an unknown one is replaced by the modification time.
  timespec times[2] = {{time_t(st.atime < 0 ? st.mtime : st.atime), 0}, {time_t(st.mtime), 0}};
  futimens(fileno((FILE *)dst), times);
  return true;
}
} // namespace

bool check_file_exists(const char *name)
{
  if (!name)
    return false;
  name = drop_leading_dot(name);
  if (has_prefix(name, B64_NAME_PREFIX))
    return true;
  if (!*name || has_prefix(name, ASSET_NAME_PREFIX) || ends_with_separator(name))
    return false;
  char path[FILE_PATH_BUF];
  if (is_absolute_file_name(name))
    return copy_normalized_path(path, sizeof(path), name) && is_readable_disk_file(path);
  return for_each_base_path_candidate(name, path, sizeof(path), CandidateNorm::NONE,
                                      [](const char *candidate, const char *) { return is_readable_disk_file(candidate); });
}

bool check_dir_exists(const char *name)
{
  if (!name)
    return false;
  name = drop_leading_dot(name);
  if (is_absolute_file_name(name))
    return is_disk_folder(name);
  char path[FILE_PATH_BUF];
  return for_each_base_path_candidate(name, path, sizeof(path), CandidateNorm::NONE,
                                      [](const char *candidate, const char *) { return is_disk_folder(candidate); });
}

bool rename_file(const char *from, const char *to)
{
  if (!from || !to)
    return false;
  from = drop_leading_dot(from);
  to = drop_leading_dot(to);
  if (is_absolute_file_name(from))
    return rename(from, to) == 0;
  const char *toFolder = "";
  const char *toRest = resolve_named_mount_in_path(to, toFolder);
  char src[FILE_PATH_BUF], dst[FILE_PATH_BUF];
  // Source and destination are formed under the same base path, so a file keeps its base. With
  // bases "a/" and "b/", renaming "f" to "g" tries a/f to a/g, then b/f to b/g, and stops at the
  // first that works.
  return for_each_base_path_candidate(from, src, sizeof(src), CandidateNorm::WHOLE,
                                      [&](const char *candidate, const char *base)
                                      {
                                        return make_base_path_candidate(dst, sizeof(dst), base, toFolder, toRest,
                                                                        CandidateNorm::WHOLE) &&
                                               rename(candidate, dst) == 0;
                                      });
}

bool remove_file(const char *name)
{
  if (!name)
    return false;
  name = drop_leading_dot(name);
  if (is_absolute_file_name(name))
  {
    // On this branch the hook runs after the attempt even when unlink failed; the base path walk
    // below calls it on success only.
    bool ok = unlink(name) == 0;
    if (file_deleted_hook)
      file_deleted_hook(name);
    return ok;
  }
  char path[FILE_PATH_BUF];
  // The walk ends at the first successful deletion, so a file of the same name under a later base
  // path remains.
  return for_each_base_path_candidate(name, path, sizeof(path), CandidateNorm::AFTER_BASE,
                                      [](const char *candidate, const char *)
                                      {
                                        if (unlink(candidate) != 0)
                                          return false;
                                        if (file_deleted_hook)
                                          file_deleted_hook(candidate);
                                        return true;
                                      });
}

bool mkdir(const char *name)
{
  if (!name)
    return false;
  name = drop_leading_dot(name);
  char path[FILE_PATH_BUF];
  if (is_absolute_file_name(name))
    return copy_normalized_path(path, sizeof(path), name) && make_folder_chain(path, 0);
  // Passing the base's length as start leaves its own parents alone; if the chain cannot be made
  // under one base path, the next is tried.
  return for_each_base_path_candidate(name, path, sizeof(path), CandidateNorm::AFTER_BASE,
                                      [](char *candidate, const char *base)
                                      { return make_folder_chain(candidate, strlen(base)); });
}

bool remove_folder(const char *name)
{
  if (!name)
    return false;
  name = drop_leading_dot(name);
  char path[FILE_PATH_BUF];
  if (is_absolute_file_name(name))
    return copy_normalized_path(path, sizeof(path), name) && rmdir(path) == 0;
  return for_each_base_path_candidate(name, path, sizeof(path), CandidateNorm::AFTER_BASE,
                                      [](const char *candidate, const char *) { return rmdir(candidate) == 0; });
}

bool mkpath(const char *file_path)
{
  if (!file_path || !*file_path || has_prefix(file_path, B64_NAME_PREFIX) || has_prefix(file_path, ASSET_NAME_PREFIX))
    return false;
  char folder[FILE_PATH_BUF];
  if (!copy_normalized_path(folder, sizeof(folder), file_path))
    return false;
  char *slash = strrchr(folder, '/');
  // A bare file name needs no folder.
  if (!slash)
    return true;
  *slash = '\0';
  // Looking first accepts a folder that exists under any base path, where mkdir alone would create
  // another under the first one.
  return check_dir_exists(folder) || mkdir(folder);
}

bool remove_dirtree(const char *name)
{
  int removed = 0;
  return remove_dirtree_counted(name, removed);
}

bool copy_file(const char *from, const char *to)
{
  // The source is checked first so that a missing one leaves no new destination folders behind.
  if (!check_file_exists(from) || !mkpath(to))
    return false;
  FileHandle src = file_open(from, VF_READ);
  if (!src)
    return false;
  // This must come before the destination is opened, because VF_WRITE with VF_CREATE would empty
  // the file.
  if (is_same_file(src, to))
  {
    file_close(src);
    return false;
  }
  FileHandle dst = file_open(to, VF_WRITE | VF_CREATE);
  if (!dst)
  {
    file_close(src);
    return false;
  }
  bool ok = copy_bytes(src, dst) && carry_times(src, dst);
  // file_close stands on the left of && so that it runs even after a failed copy; its result
  // counts because buffered data may be written only then.
  ok = file_close(dst) == 0 && ok;
  file_close(src);
  return ok;
}

bool copy_folder(const char *from, const char *to)
{
  if (!from || !to)
    return false;
  const char *found = resolve_folder_path(from);
  if (!found)
    return false;
  char source[FILE_PATH_BUF];
  // Copied because the recursion and copy_file resolve further names while this folder is still
  // being read.
  snprintf(source, sizeof(source), "%s", found);
  if (!check_dir_exists(to) && !mkdir(to))
    return false;
  DIR *dir = opendir(source);
  if (!dir)
    return false;
  bool ok = true;
  while (const dirent *e = readdir(dir))
  {
    if (is_dot_entry(e->d_name))
      continue;
    char onDisk[FILE_PATH_BUF], src[FILE_PATH_BUF], dst[FILE_PATH_BUF];
    // The disk path tells whether the entry is a folder, while the other two extend the caller's
    // names for the next call.
    if (!make_child_path(onDisk, sizeof(onDisk), source, e->d_name) || !make_child_path(src, sizeof(src), from, e->d_name) ||
        !make_child_path(dst, sizeof(dst), to, e->d_name))
    {
      ok = false;
      continue;
    }
    bool stepOk = is_disk_folder(onDisk) ? copy_folder(src, dst) : copy_file(src, dst);
    // A failed entry makes the result false but the remaining entries are still copied.
    ok = stepOk && ok;
  }
  closedir(dir);
  return ok;
}

bool move_folder(const char *from, const char *to)
{
  if (!from || !to)
    return false;
  if (rename_file(from, to))
    return true;
  // Has to be asked before copy_folder, which creates the target itself.
  bool targetExisted = check_dir_exists(to);
  if (!copy_folder(from, to))
    return false;
  int removed = 0;
  if (remove_dirtree_counted(from, removed))
    return true;
  // Once part of the source is gone the copy is the only complete one; a target that
  // was there before may hold files of its own.
  if (removed == 0 && !targetExisted)
    remove_dirtree(to);
  return false;
}
