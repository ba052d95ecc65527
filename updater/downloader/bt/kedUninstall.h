// Removes every file the manifest names, the files unpacked from its zip sections, and
// then the folders that held them. A download in kind: it prepares like one and keeps its
// resume kind.
#pragma once
#include "updater/downloader/bt/kedDownload.h"
#include "updater/core/keFind.h"
#include "updater/downloader/kedStrings.h"

class KedProject::Uninstall : public KedProject::Download
{
public:
  explicit Uninstall(KedProject *project);
  ~Uninstall() override;
  void run() override;
  bool handleZipEntry(zip_file *entry, const KePath &dest, const struct zip_stat &st, int unpackType) override;

private:
  void removeFile(const KePath &full);
  void collectFolders(const KePath &full);
  KedStrings *failed;
  // The folders that held removed files, inner ones sorting after their parents.
  KePathSet folders;
};
