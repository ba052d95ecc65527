/*
 * Finds directory entries that match a wildcard mask, one per call. A search resolves the mask,
 * opens its folder and claims a slot from a fixed table shared by all searches; the slot keeps the
 * open stream and the path buffer between calls. Matches are filtered in the slot and then copied
 * to the caller's record. When a folder runs out, a relative mask moves on to the next base path,
 * while an absolute one ends.
 */
#include "prog/engine/ioSys/dirFind.h"

#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "prog/engine/coreUtil/strUtil.h"
#include "prog/engine/ioSys/basePath.h"
#include "prog/engine/ioSys/fileNameExpand.h"
#include "prog/engine/ioSys/filePathUtil.h"
#include "prog/engine/ioSys/namedMount.h"
#include "prog/engine/ioSys/wildcardMatch.h"
#include "prog/engine/osApiWrappers/critSec.h"

namespace
{
constexpr int PATH_BUF_SIZE = 516;

} // namespace

struct DirFindSlot
{
  DIR *dir; // null: the slot is free
  struct
  {
    char name[256];
    unsigned char type;
  } entry;
  struct stat status;
  bool statusRead;
  // Because of this pointer a record must not be moved or copied to another place while its search
  // is open.
  const char *pattern; // into the owning record's mask
  char folder[PATH_BUF_SIZE];
  char *folderEnd; // entry names are appended here for the status call
  bool includeFolders;
  bool namesOnly;
};

namespace
{
struct SlotTable
{
  DirFindSlot slots[DIR_FIND_MAX_SLOTS];
  CritSec lock; // guards claiming and releasing slots (the `dir` field)

  SlotTable()
  {
    // Zeroing leaves every `dir` null, which marks all slots free.
    memset(slots, 0, sizeof(slots));
    critsec_create(&lock, "dir_find slots");
  }
  ~SlotTable() { critsec_destroy(&lock); }
};

SlotTable &slot_table()
{
  static SlotTable table;
  return table;
}

// Storing the stream is what claims the slot, and it happens under the lock so that two threads
// cannot take the same one. On null the caller still owns `dir` and must close it.
DirFindSlot *claim_slot(DIR *dir)
{
  SlotTable &t = slot_table();
  ScopedCritSec guard(t.lock);
  for (DirFindSlot &s : t.slots)
    if (!s.dir)
    {
      s.dir = dir;
      return &s;
    }
  return nullptr;
}

void release_slot(DirFindSlot *slot)
{
  if (!slot)
    return;
  SlotTable &t = slot_table();
  ScopedCritSec guard(t.lock);
  if (slot->dir)
    closedir(slot->dir);
  // Done while the lock is held, so the slot is blank before another search can claim it.
  memset(slot, 0, sizeof(*slot));
}

// Goes from one open stream straight to another under the lock, so the slot never looks free in
// between.
void replace_slot_stream(DirFindSlot *slot, DIR *dir)
{
  SlotTable &t = slot_table();
  ScopedCritSec guard(t.lock);
  closedir(slot->dir);
  slot->dir = dir;
}

// A symbolic link is never taken for a folder, whatever it points at: tree walks that
// delete must not leave the tree through one.
bool entry_is_folder(DirFindSlot &s, unsigned char type)
{
  if (type == DT_DIR)
    return true;
  if (type != DT_UNKNOWN)
    return false;
  struct stat own;
  return lstat(s.folder, &own) == 0 && S_ISDIR(own.st_mode);
}

bool read_next_match(DirFindSlot &s)
{
  while (const dirent *de = readdir(s.dir))
  {
    const char *name = de->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
      continue;
    if (!wildcard_match(s.pattern, name))
      continue;
    // Counts the terminator: a folder text of 10 characters leaves 506 bytes, so names of up to
    // 505 characters fit.
    size_t room = sizeof(s.folder) - (s.folderEnd - s.folder);
    if (strlen(name) >= room)
      continue; // the full path would not fit: the entry cannot be addressed
    strcpy(s.folderEnd, name);
    // stat follows links, so a link's record shows its target's times and size. For a broken link
    // it fails, and the entry is still returned, without status.
    s.statusRead = !s.namesOnly && stat(s.folder, &s.status) == 0;
    bool folder = entry_is_folder(s, de->d_type);
    *s.folderEnd = '\0';
    if (folder && !s.includeFolders)
      continue;
    snprintf(s.entry.name, sizeof(s.entry.name), "%s", name);
    s.entry.type = folder ? (unsigned char)DT_DIR : de->d_type;
    return true;
  }
  // Reached when readdir gives null, which ends the folder whether it was exhausted or failed.
  return false;
}

void fill_record(FileFindData *fd)
{
  const DirFindSlot &s = *fd->slot;
  snprintf(fd->name, sizeof(fd->name), "%s", s.entry.name);
  fd->attr = FFA_FILE | (s.entry.type == DT_DIR ? FFA_FOLDER : 0u);
  if (!s.statusRead)
  {
    fd->atime = fd->mtime = fd->ctime = -1;
    fd->size = 0;
    return;
  }
  fd->atime = s.status.st_atime;
  fd->mtime = s.status.st_mtime;
  fd->ctime = s.status.st_ctime;
  // Larger files are reported as 2147483647 bytes, the most the field can hold.
  fd->size = s.status.st_size > INT32_MAX ? INT32_MAX : int32_t(s.status.st_size);
}

// Opens the mask's folder under one base path and fills the record with its first match.
bool search_folder(FileFindData *fd, const char *base)
{
  char text[PATH_BUF_SIZE];
  snprintf(text, sizeof(text), "%s%s", base, fd->mask);
  simplify_file_path(text);
  char folder[PATH_BUF_SIZE];
  path_get_folder(folder, text);

  DIR *dir = opendir(folder);
  if (!dir)
    return false;
  // A slot is already held when an earlier base path's folder opened but had no match; it is
  // reused with the new stream.
  if (!fd->slot)
  {
    fd->slot = claim_slot(dir);
    if (!fd->slot)
    {
      closedir(dir);
      return false;
    }
  }
  else
    replace_slot_stream(fd->slot, dir);

  DirFindSlot &s = *fd->slot;
  s.pattern = path_get_file_name(fd->mask);
  snprintf(s.folder, sizeof(s.folder), "%s", folder);
  s.folderEnd = s.folder + strlen(s.folder);
  s.includeFolders = (fd->flags & DF_INCLUDE_FOLDERS) != 0;
  s.namesOnly = (fd->flags & DF_NAMES_ONLY) != 0;
  // The slot stays claimed on this path, for the next base path to reuse or end_search to release.
  if (!read_next_match(s))
    return false;
  fill_record(fd);
  return true;
}

// Tries the base paths from slot `first` on; the first that yields an entry becomes the
// record's base index.
bool search_base_paths(FileFindData *fd, unsigned first)
{
  for (int slot = int(first); slot < MAX_BASE_PATHS; slot++)
  {
    const char *base = get_base_path(slot);
    // The first missing base path ends the search, so paths in later positions would not be
    // reached.
    if (!base)
      return false;
    if (search_folder(fd, base))
    {
      fd->baseIndex = slot;
      return true;
    }
  }
  return false;
}

void end_search(FileFindData *fd)
{
  release_slot(fd->slot);
  fd->slot = nullptr;
  fd->baseIndex = DIR_FIND_NO_BASE;
}
} // namespace

// Overwrites the record without looking at it, so a search still open in it must be closed first
// or its slot stays taken. On failure the slot has been released and no close is needed.
bool dir_find_first(const char *mask, uint32_t flags, FileFindData *fd)
{
  if (!fd)
    return false;
  fd->baseIndex = DIR_FIND_NO_BASE;
  fd->flags = flags & (0xFF | DF_NAMES_ONLY);
  fd->slot = nullptr;
  fd->name[0] = '\0';
  if (!mask)
  {
    fd->mask[0] = '\0';
    return false;
  }

  const char *folder = "";
  const char *rest = mask;
  if (mask[0] == '%')
    rest = resolve_named_mount_in_path(mask, folder);
  // Expanded before the absolute test, so a mount that stands for an absolute folder is searched
  // once, without base paths.
  snprintf(fd->mask, sizeof(fd->mask), "%s%s", folder, rest);

  if (is_absolute_file_name(fd->mask))
  {
    if (search_folder(fd, ""))
    {
      fd->baseIndex = DIR_FIND_ABSOLUTE;
      return true;
    }
  }
  else if (search_base_paths(fd, 0))
    return true;
  end_search(fd);
  return false;
}

bool dir_find_next(FileFindData *fd)
{
  if (!fd || !fd->slot)
    return false;
  if (read_next_match(*fd->slot))
  {
    fill_record(fd);
    return true;
  }
  // An absolute search has a negative index and no further folder to try.
  if (fd->baseIndex < 0)
  {
    end_search(fd);
    return false;
  }
  unsigned next = unsigned(fd->baseIndex) + 1;
  release_slot(fd->slot);
  fd->slot = nullptr;
  if (next < MAX_BASE_PATHS && search_base_paths(fd, next))
    return true;
  end_search(fd);
  return false;
}

// Does nothing more when the search has already ended, since the slot is null by then; closing
// twice is harmless.
void dir_find_close(FileFindData *fd)
{
  if (!fd)
    return;
  release_slot(fd->slot);
  fd->slot = nullptr;
}
