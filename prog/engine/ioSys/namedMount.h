// Named mounts: short names standing for folders, written "%name/rest" in file names.
// The table is process-wide and guarded by its own reader-writer lock.
#pragma once

#include <stdint.h>

// A name has fewer than this many characters, each an ASCII letter, digit or '_'.
inline constexpr int MAX_NAMED_MOUNT_NAME_LEN = 64;

// Registers or replaces the mount; a null folder removes it. A leading '%' of the name is
// dropped; trailing '/' and '\' of the folder are dropped and "." means "" (the rest is
// then taken relative to the base paths). An invalid name is ignored.
void set_named_mount(const char *name, const char *folder);
// The folder of the first len bytes of name (len -1: the whole text), or null. The text
// stays valid until that mount is changed or removed.
const char *get_named_mount(const char *name, int32_t len = -1);
// Splits "%name/rest" into the mount folder (out) and the rest (returned) so that folder
// + rest keeps exactly one separator. Other names: folder "" and the name itself. An
// unregistered mount is logged and gives folder "" with the whole name.
const char *resolve_named_mount_in_path(const char *path, const char *&mnt_folder);
// True for null or a name not beginning with '%'; otherwise whether its mount is set.
bool is_named_mount_set_for_path(const char *path);
// The name of the first mount (in table order) whose folder is a prefix of path, or null.
const char *find_named_mount_by_folder(const char *path);
void dump_named_mounts();
