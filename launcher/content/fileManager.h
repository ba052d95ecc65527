// The launcher's in-memory file system: pages, scripts, settings and plugin files are
// read whole when they are mounted (from zip archives on disk or in memory, or from real
// folders) and then served by a case-insensitive path key as load streams, without
// touching the disk again. ".links" keys are content aliases (the SHA-1 of a file).
//
// Mounts run on the main thread and, for plugin updates and manifest sections, on
// worker threads: lookups take the lock shared, mounts, aliases and reset exclusive.
// Streams never move once created; a stream handed out stays valid until reset or
// destruction. Each stream has one read position: two readers of one file must not
// interleave.
#pragma once

#include "prog/engine/ioSys/memStream.h"
#include "updater/core/kePath.h"

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

class KeWatchdog;
class IGenLoad;
struct zip;

using KePathSet = std::set<KePath>;

class FileManager
{
public:
  FileManager(bool requireSignedPlugins, bool allowExternalFolders);
  // Logs "Unused file %s" for every key (not an alias) whose stream nobody opened.
  ~FileManager();
  FileManager(const FileManager &) = delete;
  FileManager &operator=(const FileManager &) = delete;

  // Destroys every stream (earlier ones become invalid) and empties the index.
  void reset();

  // The stream of a key, rewound; null for a null/empty path or an unknown key. The
  // manager keeps ownership.
  IGenLoad *openFile(const char *path);
  IGenLoad *findFile(const KePath &path);
  // ".links/<sha1 of the content>" pointing at the file's stream; empty when the path
  // is not mounted.
  KePath resolveLink(const KePath &path);

  // Mounting (answers whether the archive or folder was accepted and read; single
  // entries may still have been skipped). Kinds of archives on disk: 0 signed or
  // confirmed, 1 the same with a Delete choice, 2 trusted.
  bool mountPlugin(const char *mountName, const KePath &path, int kind);
  bool mountZipBuffer(const char *mountName, const std::vector<uint8_t> &bytes, bool checkSignature,
                      KePathSet *mountedNames = nullptr);
  bool mountFolder(const char *mountName, const KePath &folder);
  void mountZipEntries(const KePath &mountName, zip *archive, KePathSet &mountedNames);
  void mountFolderFiles(const KePath &mountName, const KePath &folder);

  // The watchdog disarm and re-arm steps around a question.
  void pauseWatchdog();
  void resumeWatchdog();

  bool requireSignedPlugins;
  bool allowExternalFolders;
  KeWatchdog *watchdog = nullptr; // borrowed

private:
  struct NewFile
  {
    KePath key;
    std::unique_ptr<MemGeneralLoadCB> stream; // holds the file's bytes
  };
  // Appends the streams and points their keys at them, under the exclusive lock; logs
  // "Mounted %s" for each. The keys then move into mountedNames when given.
  void addFiles(std::vector<NewFile> &files, KePathSet *mountedNames);
  IGenLoad *lookup(const KePath &key);
  void destroyAll();

  mutable std::shared_mutex lock;
  std::map<KePath, size_t> index;
  std::vector<std::unique_ptr<MemGeneralLoadCB>> streams;
  std::mutex usedLock; // the used set changes under the shared lock too
  std::set<size_t> used;
};

// Archive on disk: a relative path is taken beside the executable; the file is read
// once and those bytes are verified and mounted.
bool mount_plugin_path(FileManager &fm, const char *mountName, const KePath &path, KePathSet &mountedNames, int kind);

// Questions (application-modal alerts through platform/alert). True means mount.
bool confirmUnsignedPlugin(FileManager &fm, const KePath &path, int kind);
bool confirmExternalFolder(FileManager &fm, const KePath &folder);
void showPluginQuestion(const char *text, bool withDelete, bool &yes, bool &deleteIt);
void showYesNoQuestion(const char *text, bool &yes);

// Largest archive and entry mounted: sizes are the archive's word until read.
inline constexpr uint64_t MOUNT_ARCHIVE_MAX = uint64_t(1) << 30;
inline constexpr uint64_t MOUNT_ENTRY_MAX = uint64_t(256) << 20;

// Localization markers ("@loc:key@") replaced by the key's text. The result lives in one
// process-wide buffer that every call of these three replaces; the returned stream reads
// that buffer and is owned by the caller. Main thread only.
InPlaceMemLoadCB *readWholeText(IGenLoad *stream, bool quoteSafe);
void localizeText(const char *text, bool quoteSafe);
InPlaceMemLoadCB *readStreamLocalized(IGenLoad &stream, std::string *copy);
// The shared buffer's current contents (not zero-terminated).
const std::string &localizedTextBuffer();
