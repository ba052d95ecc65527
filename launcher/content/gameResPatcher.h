// The game resource-pack patcher: from a resource folder's new pack-headers image it
// rebuilds every changed resource and texture pack in place, copying what the installed
// packs already hold and leaving the rest zero for the download that follows.
#pragma once

#include "launcher/content/gameResPatchProgress.h"

inline constexpr char GRP_HEADERS_IMAGE_NAME[] = "grp_hdr.vromfs.bin";
inline constexpr char RES_PACK_LIST_NAME[] = "resPacks.blk";
// The longest pack-headers image patchGameResourcesFromFile accepts.
inline constexpr long long GRP_HEADERS_IMAGE_MAX_SIZE = 128ll << 20;

// Rebuilds the packs of root_folder/mount (mount "." for root_folder itself) that the new
// image's headers change; with a cache folder the rebuilt packs go to cache_folder/mount.
// Returns the reuse percentage of the run (0 to 100, 100 when there was nothing to
// consider), 0 when the installed image root/mount/headers_image_name cannot be loaded
// (nothing changed), -1 on failure or cancellation. A dry run computes and logs the same
// figures and writes nothing. Stream errors of the packs leave as the stream's exception.
int patch_update_game_resources(const char *root_folder, const char *cache_folder, const void *new_image, int new_image_size,
                                const char *mount, IGameResPatchProgressBar *progress, bool dry_run,
                                const char *headers_image_name, const char *pack_list_name);

// The same from an image file (at most GRP_HEADERS_IMAGE_MAX_SIZE bytes), no cache folder.
int patchGameResourcesFromFile(const char *root_folder, const char *new_image_path, const char *mount,
                               IGameResPatchProgressBar *progress, bool dry_run, const char *headers_image_name,
                               const char *pack_list_name);
