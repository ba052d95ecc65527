// The updater library's file functions: whole-file reads and writes, queries, folder
// creation, renaming, copying and deletion. None throws; failures answer false, -1 or
// 0 and log one line naming the path and errno.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "updater/core/kePath.h"

bool ke_read_file(const KePath &path, std::vector<uint8_t> &bytes);
// Creates or truncates the file; false (with a log line) when it cannot be opened,
// written in full or closed.
bool ke_write_file(const KePath &path, const std::vector<uint8_t> &bytes);
bool ke_write_text_file(const KePath &path, const std::string &text);

bool ke_file_exists(const KePath &path);
bool ke_is_writable(const KePath &path);
// Whether the path is a folder, following symbolic links.
bool ke_is_folder(const std::string &path);
bool ke_is_folder_path(const KePath &path);
// -1 when the file cannot be examined.
int64_t ke_file_size(const KePath &path);
// Seconds since 1970; 0 when the file cannot be examined.
int64_t ke_file_mtime(const KePath &path);
// Sets the modification time (the access time becomes 0).
bool ke_set_file_mtime(const KePath &path, int64_t seconds);
// Free blocks (those reserved for the superuser included) times the block size.
uint64_t ke_free_space(const KePath &path);
// True also for a folder that does not exist; hidden entries count.
bool ke_is_folder_empty(const KePath &folder);

bool ke_create_folder(const KePath &path);
// Creates every missing level, shortest first.
bool ke_create_folders(const KePath &path);
bool ke_delete_file(const KePath &path);
bool ke_delete_folder(const KePath &path);
// Replaces an existing target; with createFolder the target's folders are made first.
bool ke_rename_file(const KePath &from, const KePath &to, bool createFolder);
// Streams the file over; on a read, write or close failure the incomplete target (a
// regular file) is removed and the result is false.
bool ke_copy_file(const KePath &from, const KePath &to, bool createFolder);
// Writes every byte to the descriptor, at `offset` when it is not negative (pwrite: the
// file's position stays) and at its position otherwise; false with errno set when the
// file takes no more.
bool ke_write_all(int fd, const void *data, size_t size, int64_t offset = -1);
