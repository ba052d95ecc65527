/*
 * Keeps an ordered list of folders as pointers into one fixed character pool, beside an array of
 * flags with the same slot numbers. An add copies its text to the end of the pool, while a removal
 * only drops the pointer, so that space comes back when a later add runs short and compacts. Flags
 * do not move with the paths; add and remove recompute them after shifting slots.
 */
#include "prog/engine/ioSys/basePath.h"

#include <string.h>

#include "prog/engine/coreUtil/strUtil.h"
#include "prog/engine/log/log.h"

namespace
{
// Slot order is search order and the list stays compact: the first null slot ends it.
const char *slots[MAX_BASE_PATHS];
uint8_t imageFlags[MAX_BASE_PATHS];

// Added paths are copied end to end; removed ones stay until a compaction makes room.
char pool[BASE_PATH_POOL_SIZE];
int poolFill = 0;
int removalsSinceCompaction = 0;

MountPathPrefixQuery mountQuery = nullptr;

int listed_count()
{
  int n = 0;
  while (n < MAX_BASE_PATHS && slots[n])
    n++;
  return n;
}

bool is_listed(const char *path, int upto)
{
  for (int i = 0; i < upto; i++)
    if (slots[i] && str_icmp(slots[i], path) == 0)
      return true;
  return false;
}

void compact_pool()
{
  // Texts are moved from a copy because adds at the front make slot order differ from pool order,
  // and moving in place could overwrite a text not yet moved.
  static char saved[BASE_PATH_POOL_SIZE];
  memcpy(saved, pool, sizeof(pool));
  poolFill = 0;
  removalsSinceCompaction = 0;
  for (int i = 0; i < MAX_BASE_PATHS && slots[i]; i++)
  {
    // The slot still holds the old address, whose offset finds the text in the copy. With "a/",
    // "b/", "c/" added and "b/" removed, "c/" moves from offset 6 to 3.
    const char *old = saved + (slots[i] - pool);
    size_t size = strlen(old) + 1;
    memcpy(pool + poolFill, old, size);
    slots[i] = pool + poolFill;
    poolFill += int(size);
  }
}

// The pooled copy, or null when it does not fit even after compaction.
const char *pool_copy(const char *path)
{
  size_t size = strlen(path) + 1;
  if (size > size_t(BASE_PATH_POOL_SIZE - poolFill))
  {
    // With nothing removed since the last compaction the pool has no gaps, so another would gain
    // nothing.
    if (removalsSinceCompaction == 0)
      return nullptr;
    compact_pool();
    if (size > size_t(BASE_PATH_POOL_SIZE - poolFill))
      return nullptr;
  }
  char *copy = pool + poolFill;
  memcpy(copy, path, size);
  poolFill += int(size);
  return copy;
}
} // namespace

bool add_base_path(const char *path, bool at_front)
{
  if (!path)
    return false;
  if (at_front)
  {
    // The list is compact, so a used last slot means it is full; the shift below would push that
    // path out.
    if (slots[MAX_BASE_PATHS - 1] || is_listed(path, MAX_BASE_PATHS))
      return false;
    const char *copy = pool_copy(path);
    if (!copy)
      return false;
    memmove(slots + 1, slots, sizeof(slots[0]) * (MAX_BASE_PATHS - 1));
    slots[0] = copy;
  }
  else
  {
    int n = listed_count();
    if (is_listed(path, n) || n == MAX_BASE_PATHS)
      return false;
    const char *copy = pool_copy(path);
    if (!copy)
      return false;
    slots[n] = copy;
  }
  update_base_path_image_flags();
  return true;
}

const char *remove_base_path(const char *path)
{
  if (!path)
    return nullptr;
  int n = listed_count();
  for (int i = 0; i < n; i++)
  {
    if (str_icmp(slots[i], path) != 0)
      continue;
    const char *removed = slots[i];
    memmove(slots + i, slots + i + 1, sizeof(slots[0]) * (MAX_BASE_PATHS - 1 - i));
    // When the list was full, the shift leaves the old pointer here, which would keep a path
    // listed twice or keep the removed one.
    slots[MAX_BASE_PATHS - 1] = nullptr;
    removalsSinceCompaction++;
    update_base_path_image_flags();
    return removed;
  }
  return nullptr;
}

void clear_base_paths()
{
  memset(slots, 0, sizeof(slots));
  memset(imageFlags, 0, sizeof(imageFlags));
  poolFill = 0;
  removalsSinceCompaction = 0;
}

const char *next_base_path(unsigned *cursor)
{
  // The cursor is a slot number, so a removal behind it during a walk shifts the later paths down
  // and makes the walk skip one.
  if (!cursor || *cursor >= unsigned(MAX_BASE_PATHS))
    return nullptr;
  for (unsigned i = *cursor; i < unsigned(MAX_BASE_PATHS); i++)
    if (slots[i])
    {
      *cursor = i + 1;
      return slots[i];
    }
  *cursor = MAX_BASE_PATHS;
  return nullptr;
}

const char *get_base_path(int slot)
{
  return slot >= 0 && slot < MAX_BASE_PATHS ? slots[slot] : nullptr;
}

void dump_base_paths()
{
  logdbg("Base path list:");
  for (int i = 0; i < MAX_BASE_PATHS && slots[i]; i++)
    logdbg("%i: '%s'", i, slots[i]);
  logdbg("End of base path list");
}

bool base_path_image_flag(int slot)
{
  return slot >= 0 && slot < MAX_BASE_PATHS && imageFlags[slot];
}

void set_base_path_mount_query(MountPathPrefixQuery query)
{
  // Only stores the query; the flags keep their values until the next update.
  mountQuery = query;
}

void update_base_path_image_flags()
{
  for (int i = 0; i < MAX_BASE_PATHS; i++)
  {
    if (!slots[i])
      imageFlags[i] = 0;
    else if (!*slots[i])
      imageFlags[i] = 1;
    else
      imageFlags[i] = mountQuery && mountQuery(slots[i], int(strlen(slots[i]))) ? 1 : 0;
  }
}
