// Directory search: find-first/find-next/close over one folder mask, walking the folder
// under every base path in turn (or once, for an absolute mask).
#pragma once

#include <stdint.h>

struct DirFindSlot;

// Search flag: folders are returned as well as files.
inline constexpr uint32_t DF_INCLUDE_FOLDERS = 0x10;
// Search flag: the caller reads only names and attributes, so entries are not given to
// the status call (only an entry whose type the directory leaves unknown is, to tell a
// folder); the record's times are then -1 and its size 0.
inline constexpr uint32_t DF_NAMES_ONLY = 0x100;
// Entry attributes: FFA_FILE is always set, FFA_FOLDER for a folder.
inline constexpr uint32_t FFA_FILE = 0x01;
inline constexpr uint32_t FFA_FOLDER = 0x10;

inline constexpr int DIR_FIND_MAX_SLOTS = 32;
inline constexpr int DIR_FIND_MASK_LEN = 467;
inline constexpr int DIR_FIND_NAME_LEN = 515;

// Base index values besides a base-path slot number.
inline constexpr int32_t DIR_FIND_NO_BASE = -1;
inline constexpr int32_t DIR_FIND_ABSOLUTE = -2;

// The caller's search record. One thread uses a record at a time.
struct FileFindData
{
  int32_t baseIndex; // base-path slot being searched, DIR_FIND_ABSOLUTE or DIR_FIND_NO_BASE
  uint32_t flags;    // low byte of the caller's flags, and DF_NAMES_ONLY
  DirFindSlot *slot; // iteration slot in use, or null
  char mask[DIR_FIND_MASK_LEN + 1];
  char name[DIR_FIND_NAME_LEN + 1]; // entry found, without folder
  int64_t atime, mtime, ctime;      // seconds; -1 when the status was not read
  int32_t size;                     // 0 when the status was not read
  uint32_t attr;                    // FFA_FILE, plus FFA_FOLDER for a folder
};

// Starts a search and fills the record with the first entry. A successful call must be
// paired with dir_find_close. With all iteration slots in use nothing is found.
bool dir_find_first(const char *mask, uint32_t flags, FileFindData *fd);
// The next entry, moving on to the next base path when a folder is exhausted. Once false
// the search is over.
bool dir_find_next(FileFindData *fd);
// Releases the record's iteration slot.
void dir_find_close(FileFindData *fd);
