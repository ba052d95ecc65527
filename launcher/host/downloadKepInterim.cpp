// A stand-in for the manifest update job until its own implementation joins this tree:
// it fetches through the seam, saves the bytes, takes the obsolete list, runs the zip
// sections and reports done or the error. No checks, no patch.
#include "launcher/host/downloadKep.h"

#include "launcher/host/scriptCbQueue.h"
#include "prog/engine/log/log.h"
#include "updater/core/keFiles.h"

DownloadKep::DownloadKep(KepJobOwner &owner, const std::string &manifestPath, const std::string &name, const std::string &version,
                         const Sdbind::Object &progress, const Sdbind::Object &done, const Sdbind::Object &error,
                         const Sdbind::Object &state)
    : KeBetterThread("Download kep"), owner(owner), manifestPath(manifestPath), name(name), version(version),
      progressValue(progress), doneValue(done), errorValue(error), stateValue(state)
{
}

DownloadKep::~DownloadKep()
{
  stopEvent.set();
  wait(-1);
}

void DownloadKep::run()
{
  KepFetch fetch = kepFetchHook();
  std::vector<uint8_t> bytes;
  const int code = fetch ? fetch(name, version, bytes) : -1;
  if (stopEvent.isSet())
    return;
  if (code != 0 || bytes.empty())
  {
    logdbg("Couldn't perform kestrun2 action, status %d", code);
    queueOwnerCallback<ScriptCbOwnerInt>(errorValue, int32_t(code == 5 ? 10 : 4));
    return;
  }
  owner.setCleanInstall(!ke_file_exists(KePath(manifestPath)));
  if (!ke_write_file(KePath(manifestPath), bytes))
  {
    queueOwnerCallback<ScriptCbOwnerInt>(errorValue, int32_t(9));
    return;
  }
  if (!owner.takeObsoleteFiles(stopEvent, obsoleteFiles))
    return;
  owner.handleZipSections();
  if (stopEvent.isSet())
    return;
  queueOwnerCallback<ScriptCbOwnerVoid>(doneValue);
}

void DownloadKep::stage(int) {}
void DownloadKep::progress(int) {}
bool DownloadKep::cancelled()
{
  return stopEvent.isSet();
}
bool DownloadKep::isPatchFolder(const char *)
{
  return false;
}

KepFetch &kepFetchHook()
{
  static KepFetch hook = nullptr;
  return hook;
}

void patchGameResources(DownloadKep &, const KePath &, const KePath &) {}

void respatchStep(int32_t &step, int32_t &steps)
{
  step = 0;
  steps = 0;
}
