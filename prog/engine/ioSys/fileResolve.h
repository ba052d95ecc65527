// Where a file name is found on disk: the path under which a readable file or a folder
// of that name exists, after base paths and named mounts.
#pragma once

// Each returns the name itself when the path found is the same text, else a per-thread
// buffer (511 characters) overwritten by the thread's next call, or null.
const char *resolve_file_path(const char *name);
const char *resolve_folder_path(const char *name);
// As resolve_file_path, also accepting entries of mounted packed images.
const char *resolve_file_path_with_vromfs(const char *name);

// Shared with check_file_exists: something other than a folder, with at least one read
// permission bit, which file_open_allowed_hook allows and that is not an "asset://" name.
bool is_readable_disk_file(const char *path);
