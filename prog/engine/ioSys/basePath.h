// The base-path list: up to 64 root folders under which relative file names are
// looked for, in order. Filled at start-up; readers walk it without a lock.
#pragma once

#include <stdint.h>

inline constexpr int MAX_BASE_PATHS = 64;
inline constexpr int BASE_PATH_POOL_SIZE = 4096;

// Copies the path into the pool and lists it at the end, or at slot 0 with the flag.
// False (list unchanged) for null, a path already listed (ignoring ASCII case), a full
// list or a full pool. Callers pass folders ending in '/', or "" for the current folder.
bool add_base_path(const char *path, bool at_front = false);
// Unlists the path (ignoring case) and returns its pooled text, valid until the pool is
// next compacted by an add; null when it was not listed.
const char *remove_base_path(const char *path);
void clear_base_paths();
// From slot *cursor on: the first listed path, moving *cursor past it. Null with
// *cursor = 64 when none is left; a cursor of 64 or more gives null and stays.
const char *next_base_path(unsigned *cursor);
// The path in the slot, or null for an empty slot or a slot number out of range.
const char *get_base_path(int slot);
void dump_base_paths();

// Image-prefix flags: whether a base path can lead into a mounted packed image. Slot
// of "": always 1. Another base path: 1 when some mount path begins with it.
bool base_path_image_flag(int slot);
// Answers whether the mount path of some mounted image begins with the len bytes of
// base_path. Installed by the packed-image mount table; while none is installed no
// image is mounted. It is called from update_base_path_image_flags, which the mount
// table itself calls after each mount change (possibly holding its own write lock).
using MountPathPrefixQuery = bool (*)(const char *base_path, int len);
void set_base_path_mount_query(MountPathPrefixQuery query);
// Recomputes every flag; called after each change of the list and of the mounts.
void update_base_path_image_flags();
