// Collecting the file names of a folder from the mounted packed images, the disk, or both.
#pragma once

#include "prog/engine/ioSys/fileNameList.h"

// Appends the files of `folder` (with its subfolders when asked) whose names end with
// `suffix`. The suffix may be "*" or "*.*" (every file) or "*.ext"; other wildcards are
// refused. When both sources are searched the whole list is sorted and duplicates
// removed. Returns the number of strings the list gained.
int find_files_in_folder(FileNameList &list, const char *folder, const char *suffix = "", bool vromfs = true, bool realfs = true,
                         bool subdirs = false);

// Appends every entry of every mounted image whose name ends with the suffix (as mount
// path + name); returns the number added.
int find_files_in_vromfs(FileNameList &list, const char *suffix);
