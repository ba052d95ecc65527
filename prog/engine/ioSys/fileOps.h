// File system operations on names (not on open handles): existence, rename, removal,
// folder creation and removal, copying and moving files and folder trees.
#pragma once

// A readable file (not a folder) of that name exists; "b64://" names always do.
bool check_file_exists(const char *name);
bool check_dir_exists(const char *name);
bool rename_file(const char *from, const char *to);
bool remove_file(const char *name);
// Creates the folder with every missing parent; true also when it already exists.
bool mkdir(const char *name);
// Creates the folders of a file path (everything before its last '/').
bool mkpath(const char *file_path);
// Deletes one empty folder.
bool remove_folder(const char *name);
// Deletes a folder with everything in it, depth first. Symbolic links inside are
// removed as links, never followed; a name that is itself a link is refused.
bool remove_dirtree(const char *name);
// Copies one file, creating the destination's folders, and carries over the source's
// access and modification times (whole seconds).
bool copy_file(const char *from, const char *to);
bool copy_folder(const char *from, const char *to);
// Renames, or copies and deletes when renaming fails (another file system).
bool move_folder(const char *from, const char *to);
