// The name maps and zstd dictionaries that packed images share among the binary BLK files
// they hold: loaded on first use, one per image, counted, released on request.
#pragma once

#include <stdint.h>
#include <zstd.h>

#include "prog/engine/ioSys/dataBlock/dataBlock.h"

struct VromfsImage;

SharedNameMap *shared_name_map_create();
void shared_name_map_destroy(SharedNameMap *m);
int shared_name_map_name_count(const SharedNameMap *m);

// True when img holds a non-empty shared name-map entry; otherwise *err says why.
bool vromfs_check_shared_name_map(const VromfsImage *img, const char **err);

// The image's map with one more use, or null. A frame that ends early or corrupt data
// throws IGenLoad::LoadException; nothing is cached then.
SharedNameMap *acquire_vromfs_name_map(const VromfsImage *img);
int release_vromfs_name_map(SharedNameMap *m);
int release_unused_blk_name_maps();

// The dictionary named by the image's name-map entry, with one more use, or null. The
// mount table's read side is taken before the cache lock, the order the unmount handler
// (write side, then cache lock) also uses.
ZSTD_DDict *acquire_vromfs_dict(const VromfsImage *img);
int release_vromfs_dict(ZSTD_DDict *dict);
int release_unused_vromfs_dicts();
// For writers of the dictionary form: a compression dictionary from img's own dictionary
// file; not cached, the caller frees it.
ZSTD_CDict *create_vromfs_cdict(const VromfsImage *img, int level);
