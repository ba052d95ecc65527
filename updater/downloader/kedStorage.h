// The shared-projects database: for each project, the folders it was installed in
// (one small bencoded entry file per folder under the user's home), and an index of
// those installations' files by content hash, so a file can be copied from another
// installation instead of downloaded. A background thread reads the manifests.
#pragma once
#include <stdint.h>
#include <deque>
#include <string>
#include <vector>
#include "updater/core/kePath.h"
#include "updater/core/keSync.h"
#include "updater/core/keThread.h"

class KedStorage
{
public:
  struct Folder
  {
    KePath folder;
    bool coarseTimes = false;
  };
  struct FileRef
  {
    uint64_t folderIndex = 0;
    KePath path;
    int64_t mtime = 0;
  };
  struct FileGroup
  {
    std::string hash;
    std::vector<FileRef> refs;
    bool insert(const FileRef &ref);
  };
  class ProjectLoader : public KeBetterThread
  {
  public:
    explicit ProjectLoader(KedStorage *owner);
    ~ProjectLoader() override;
    void run() override;
    void enqueue(const std::string &name);

  private:
    KedStorage *owner;
    pthread_mutex_t mutex; // guards names
    std::deque<std::string> names;
  };

  // The database lives under homeFolder ("My Games/Vellmark/download"); the default is
  // the user database's home folder. An empty home leaves the database unused.
  KedStorage();
  explicit KedStorage(const KePath &homeFolder);
  ~KedStorage();
  KedStorage(const KedStorage &) = delete;
  KedStorage &operator=(const KedStorage &) = delete;

  void scanProject(const std::string &name);
  void registerFolder(const KePath &folder, const std::string &name);
  std::string findIdenticalFile(const std::string &hash, const KePath &skipFolder, int64_t size);
  void stopLoader() { loader.stopEvent.set(); }

  void loadProjectEntries(const std::string &name);
  bool registerProjectFiles(const KePath &folder, const KePath &kepPath);
  size_t addFolder(const KePath &folder);
  FileGroup &fileGroup(const std::string &hash);
  size_t registeredFileCount();

  const KePath &dbFolder() const { return db; }
  // The entry file of a folder in a project's subfolder.
  KePath entryPath(const KePath &folder, const std::string &name) const;

private:
  void init(const KePath &home);
  KePath db;
  std::vector<Folder> folders;
  std::vector<FileGroup> groups; // sorted by hash
  pthread_mutex_t mutex;         // guards folders and groups
  ProjectLoader loader;
};
