// The cleaning action of a project: the manifest mode ("Purify") deletes what neither the
// selected manifest entries, their unpacked zip entries, the content-pack request files
// nor the caller's keep list name; the mask mode ("PurifyEx") deletes only what the
// caller's masks name, never a selected entry. Symbolic links are removed as links and
// never followed, so nothing outside the game folder is touched.
#pragma once
#include "updater/core/keFind.h"
#include "updater/downloader/kedProject.h"
#include <set>
#include <string>

class KedProject::Purify : public KedProject::Action
{
public:
  // The manifest mode: `keep` holds paths absolute or relative to the game folder.
  Purify(KedProject *project, const std::set<std::string> &keep);
  // The mask mode: masks relative to the game folder, for files and folders alike.
  Purify(KedProject *project, const std::set<std::string> &deleteMasks, const std::set<std::string> &exceptionMasks);

  void run() override;
  bool handleZipEntry(zip_file *entry, const KePath &dest, const struct zip_stat &st, int unpackType) override;
  // False when stopped.
  bool purifyByManifest(KedStrings *failed);
  bool purifyByMasks(KedStrings *failed);
  void collectMasked(KePathSet &result, bool files);

  KePathSet keepFiles, keepFolders;
  std::set<std::string> deleteMasks, exceptionMasks;

private:
  void keep(const KePath &full);
  bool maskMode;
};

// Every entry below `folder` without following symbolic links: `files` gets everything that
// is not a folder (links to folders included), `folders` the real folders.
void ked_walk_tree(const KePath &folder, KePathSet *files, KePathSet *folders);
