// The downloader's small file services: names beside a manifest, the pending-update
// list, the ".obsolete" folder, file times and masks, thin C-file holders, copy and
// truncation, unpacking one zip entry with minimal writes, pack tag names, the
// manifest-contents cache moves and the SHA-1 and CRC-32 file hashers.
#pragma once
#include "updater/core/kePath.h"
#include "updater/core/keSync.h"
#include <set>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string>
#include <unordered_map>
#include <vector>

class KedStrings;
struct zip_file;

KePath ked_resume_path(const KePath &kepPath);
KePath ked_update_list_path(const KePath &kepPath);
KePath ked_old_kep_path(const KePath &kepPath);
// The version file of a pack request or of a pack: the pack name plus ".ver" in the
// same folder. Both the fast check and the pack finishing must use this one helper,
// since a pack name may itself hold a dot ("hd.textures").
KePath ked_pack_version_path(const KePath &folder, const std::string &packName);
// The pack name a request file ("<pack>.rq2" / "<pack>.rqp") stands for.
std::string ked_pack_request_name(const KePath &requestPath);

bool ked_save_update_list(const KePath &kepPath, const KedStrings *list);
KedStrings *ked_load_update_list(const KePath &kepPath);
KedStrings *ked_parse_update_list(const uint8_t *data, size_t size);
bool ked_remove_update_list(const KePath &kepPath);

bool moveToObsoleteFile(const KePath &file, const KePath &root, KePath &newPath);
bool moveToObsoleteFolder(const KePath &file, const KePath &root);
// Removes every entry under root/".obsolete"; symbolic links are removed as links and
// never descended through, so nothing outside that folder is touched.
bool ked_clear_obsolete_folder(const KePath &root, KeEvent *stop);

bool ked_file_times_match(int64_t expected, int64_t actual, bool coarse);
bool ked_set_file_time(const KePath &path, int64_t time, bool coarse);
bool ked_coarse_file_times(const KePath &path);
bool ked_matches_any_mask(const KePath &path, const std::set<std::string> &masks);

class KedFile
{
public:
  KedFile() = default;
  ~KedFile() { close(); }
  KedFile(const KedFile &) = delete;
  KedFile &operator=(const KedFile &) = delete;
  bool open(const KePath &path, bool forWriting, int64_t offset);
  bool seek(int64_t offset);
  bool truncate(int64_t length);
  bool write(const void *data, size_t size);
  bool read(size_t size, void *buffer);
  // false when bytes written through the stream's buffer could not reach the file (a
  // full disk may refuse them only here)
  bool close();
  bool isOpen() const { return handle != nullptr; }

private:
  FILE *handle = nullptr;
};

class KedFileReader
{
public:
  KedFileReader() = default;
  ~KedFileReader() { close(); }
  KedFileReader(const KedFileReader &) = delete;
  KedFileReader &operator=(const KedFileReader &) = delete;
  bool open(const KePath &path, int64_t size, int64_t start);
  bool readAt(void *buffer, int64_t offset, size_t length);
  void close();
  bool failed() const { return hasFailed; }
  int64_t size() const { return fileSize; }

private:
  FILE *handle = nullptr;
  KePath path;
  int64_t fileSize = 0;
  int64_t offset = 0;
  bool hasFailed = false;
};

bool ked_truncate_file(const KePath &path, int64_t length);
bool ked_truncate_if_longer(const KePath &path, int64_t length);
bool ked_copy_file(const KePath &from, const KePath &to, KeEvent *stop, bool createFolder);
// Copies the rest of `from` into `to` from byte `start` on, keeping the first `start`
// bytes `to` already holds (a copy cut short); `to`'s folder must exist.
bool ked_continue_copy(const KePath &from, const KePath &to, int64_t start, KeEvent *stop);
bool ked_remove_file(const KePath &path, bool logIt);
bool ked_make_executable(const KePath &path);
// Whether files exist, with one look for each folder on their way: a file whose folder
// is missing is missing too, so the files of a game not yet on disk are answered
// without a look at each (a first install of many files asked several times about
// every one). Its answers hold while no folder is made under the folders it saw:
// forget() after making one.
class KedFileLookup
{
public:
  bool exists(const KePath &file);
  // False only when the file's folder is missing (then the file is missing as well).
  bool folderMayHold(const KePath &file);
  void forget() { folders.clear(); }

private:
  bool folderExists(const KePath &folder);
  std::unordered_map<std::string, bool> folders;
};

KePath ked_file_path(const KePath &gameFolder, const KePath &cacheFolder, const KePath &relPath, bool *fromCache,
                     KedFileLookup *lookup = nullptr);
// Files of the game and cache folders are reached without following a symbolic link
// at or below the folder (the folder itself may be one: the user chose it). Each folder
// on the way is entered with O_NOFOLLOW (missing ones made when asked) and the last name
// is opened, replaced or removed itself, never what a link there points at, so a link
// placed in the game folder cannot send a write, move or delete outside it. On failure
// -1 or false with errno set (ELOOP or ENOTDIR: a link in the way).
int ked_open_folder_under(const KePath &root, const std::vector<std::string> &folders, bool create);
int ked_open_under(const KePath &root, const KePath &relPath, int flags, bool createFolders);
bool ked_move_under(const KePath &fromRoot, const KePath &toRoot, const KePath &relPath);
bool ked_delete_under(const KePath &root, const KePath &relPath);
// Whether root/relPath is a regular file reached that way.
bool ked_file_under(const KePath &root, const KePath &relPath);

bool ked_kep_cache_push(const KePath &gameFolder, const KePath &cacheFolder, const KePath &relPath, bool *pushed);
bool ked_kep_cache_pop(const KePath &gameFolder, const KePath &cacheFolder, const KePath &relPath, int64_t time, bool coarse);

bool ked_unpack_zip_entry(zip_file *entry, const KePath &gameFolder, const KePath &dest, int64_t size, int64_t time,
                          bool executable, bool coarse, KeEvent *stop);

class FileHasher
{
public:
  virtual ~FileHasher() = default;
  virtual void update(const void *data, size_t size) = 0;
};

bool ked_hash_file(const KePath &path, FileHasher &hasher);
uint32_t ked_crc32_file(const KePath &path);
std::string ked_sha1_file(const KePath &path);
std::string ked_sha1_hex(const void *data, size_t size);
std::vector<uint8_t> ked_sha1(const void *data, size_t size);
// The zero bytes that pad the last piece of a file; one per hashing job, so two jobs
// never share (or enlarge under each other) the same buffer.
struct KedZeroBuffer
{
  std::vector<uint8_t> zeros;
};
std::vector<uint8_t> ked_sha1_zero_padded(const void *data, size_t size, size_t total, KedZeroBuffer &buffer);
void ked_release_zero_buffer(KedZeroBuffer &buffer);
std::string ked_hex_text(const void *data, size_t size);

std::string ked_pack_tag(const std::string &packName);
// Null when the tag is not "pack_" (any case) followed by at least one byte.
const char *ked_pack_name(const char *tag);
bool ked_is_pack_tag(const std::string &tag);
bool stringEqualsCStr(const std::string &s, const char *c);
bool ked_is_platform_tag(const std::string &tag);
