// The archive and file-tree natives: a folder zipped, a tree emptied, empty subfolders
// pruned, each on a worker of scriptThreads that reports to a script callback. The walks
// never descend through a symbolic link, so a link inside the folder cannot make them
// read or change anything outside it.
#pragma once

#include "launcher/host/script/scriptCallbacks.h"
#include "updater/core/keFind.h"
#include "updater/core/kePath.h"
#include "updater/core/keThread.h"

// Writes every file below folder into a new zip archive (an existing one is replaced),
// named by its path relative to the folder; reports whether the archive could be
// written to.
class ZipThread : public KeBetterThread
{
public:
  ZipThread(const char *name, const Sdbind::Object &callback, const KePath &folder, const KePath &archive)
      : KeBetterThread(name), callback(callback), folder(folder), archive(archive)
  {
  }
  ~ZipThread() override;
  void run() override;

private:
  bool writeArchive(const KePathSet &files);

  ScriptObjHolder callback;
  KePath folder, archive;
};

// Removes what lies below folder (the folder stays); reports with no arguments.
class RmRoutine : public KeBetterThread
{
public:
  RmRoutine(const char *name, const Sdbind::Object &callback, const KePath &folder)
      : KeBetterThread(name), callback(callback), folder(folder)
  {
  }
  ~RmRoutine() override;
  void run() override;

protected:
  void report();

  ScriptObjHolder callback;
  KePath folder;
};

// Removes the empty folders below folder, deepest first (the folder stays).
class RmEmptySubfoldersRoutine : public RmRoutine
{
public:
  using RmRoutine::RmRoutine;
  ~RmEmptySubfoldersRoutine() override;
  void run() override;
};

// The folders and files below folder, sorted by their lower-case paths; folder links
// are neither entered nor listed.
KePathSet findFilesNoLinks(const KePath &folder);
KePathSet findFoldersNoLinks(const KePath &folder);

// The bodies of the natives; they start the worker and return at once (main thread).
void zipFolder(const char *folder, const char *archive, const Sdbind::Object &callback);
void removeTree(const char *folder, const Sdbind::Object &callback);
void removeEmptySubfolders(const char *folder, const Sdbind::Object &callback);
