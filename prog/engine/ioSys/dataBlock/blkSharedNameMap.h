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
// What merge_shared_name_maps did: names of the new set placed in an obsolete id or at the
// end, ids of the old map whose name the new set no longer has, placeholder names made.
struct SharedNameMapMergeCounts
{
  int added = 0;
  int obsolete = 0;
  int placeholders = 0;
};

// For a rebuilt image: a new map (use count 0) holding every name of new_names, where every
// id of old_map whose name survives keeps it, obsolete ids are reused for new names, and ids
// with nothing left to take them get placeholder names, so that files written against
// old_map still read their surviving names right.
SharedNameMap *merge_shared_name_maps(const DataBlockNameMap &new_names, const DataBlockNameMap &old_map,
                                      SharedNameMapMergeCounts &stats);

// For writers of the dictionary form: a compression dictionary from img's own dictionary
// file; not cached, the caller frees it.
ZSTD_CDict *create_vromfs_cdict(const VromfsImage *img, int level);
