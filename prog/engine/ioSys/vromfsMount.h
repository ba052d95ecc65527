// The process-wide table of mounted packed images: each answers for the names that begin
// with its mount path, and lookups find a file-layer name's entry across them.
#pragma once

#include <stdint.h>

#include "prog/engine/ioSys/vromfsImage.h"

inline constexpr int VROMFS_MAX_MOUNTS = 64;
inline constexpr int VROMFS_MAX_STRIP_PREFIXES = 16;
inline constexpr int VROMFS_PREFIX_POOL_SIZE = 1024;

// The table's lock. Lookups, path queries and listings hold the read side, mount changes
// the write side. A successful lookup leaves one read hold with its caller, released with
// vromfs_read_unlock once the entry's bytes are no longer used.
void vromfs_read_lock();
void vromfs_read_unlock();
void vromfs_write_lock();
void vromfs_write_unlock();

// Called with an image just taken out of the table, while the write side is still held;
// it must not take the read side.
extern void (*vromfs_unmount_hook)(VromfsImage *img);
// Resolves an entry of a deferred image into the image that really holds it, possibly
// changing the entry index; null when it has none.
extern VromfsImage *(*deferred_vromfs_hook)(VromfsImage *img, int *index, int, int, const char *mount_path);

// The mount path is the caller's text, normalised and lower-cased in place; the table keeps
// the pointer, so it must outlive the mount. A full table ignores the call.
void add_vromfs(VromfsImage *img, bool at_front = false, char *mount_path = nullptr);
// The mount path the image was mounted with, or null when it is not mounted.
char *remove_vromfs(VromfsImage *img);
// The image that was in the slot, or null (nothing changed) for a bad slot, a null image
// or an empty slot.
VromfsImage *replace_vromfs(int slot, VromfsImage *img);
char *get_vromfs_mount_path(const VromfsImage *img);
// The previous mount path; null (nothing changed) when the image is not mounted.
char *set_vromfs_mount_path(VromfsImage *img, char *path);
// A ';'-separated list of prefixes that lookups cut off the key (at most one per lookup).
bool set_vromfs_strip_prefixes(VromfsImage *img, const char *text);
int get_vromfs_mount_count();

// The entry for a path that already includes its base path. A hit (non-null data) leaves
// one read hold with the caller. For a pack image the caller must ask for the image.
VromfsSpan vromfs_lookup_path(const char *path, VromfsImage **out_img = nullptr);
// The entry for a file-layer name, tried through the base paths; holds as above.
VromfsSpan vromfs_find_entry(const char *name, VromfsImage **out_img = nullptr);

// One mounted slot, for walks under the read hold; false past the last mounted slot.
bool vromfs_get_mount(int slot, VromfsImage **img, const char **mount_path, int *mount_path_len);
// Whether some mounted image has a non-empty mount path that begins with the len bytes of
// base_path. The base-path list computes its image-prefix flags with it (the table installs
// it there); callable while the calling thread holds the write side.
bool vromfs_mount_path_under_base(const char *base_path, int len);
