// Pattern-based enumeration of files and folders (with protection against loops of
// symbolic links) and removal of whole trees.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

#include "updater/core/kePath.h"

// Results are ordered case-insensitively; a path equal to one already found is not
// added again.
using KePathSet = std::set<KePath>;

// Mode-bit masks: an entry is taken when it has none of the excluded bits and at least
// one of the included bits.
constexpr mode_t KE_KIND_ALL = ~mode_t(0);
constexpr mode_t KE_KIND_FOLDER_BIT = 0x4000;

// The pattern has `glob` syntax and applies to names inside the folder; the folder's
// own name is taken literally. A pattern starting with "*" also finds hidden entries.
KePathSet ke_find_files(const KePath &folder, const std::string &pattern, bool recursive);
KePathSet ke_find_folders(const KePath &folder, const std::string &pattern, bool recursive);
// The same, leaving out found paths that match one of the exclusion patterns
// (KePath::matches); excluded folders are still searched.
KePathSet ke_find_files_except(const KePath &folder, const std::string &pattern, const std::set<std::string> &exclusions,
                               bool recursive);
KePathSet ke_find_folders_except(const KePath &folder, const std::string &pattern, const std::set<std::string> &exclusions,
                                 bool recursive);
// The common body. `visited` collects the folders entered and link targets followed
// for one search; null uses a set of its own.
void ke_enumerate(KePathSet &result, const KePath &folder, const std::string &pattern, const std::set<std::string> &exclusions,
                  mode_t included, mode_t excluded, bool recursive, KePathSet *visited);

// Deletes everything below the folder (links are removed, never followed), logging
// each removal, then the folder itself unless keepRoot. True when nothing failed.
bool ke_remove_tree(const KePath &folder, bool keepRoot);
