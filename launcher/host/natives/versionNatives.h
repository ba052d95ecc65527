// The natives that connect scripts to the update master service (its address and
// fallback hosts, launcher and game version checks once or periodically, the launcher
// update package, the CDN configuration, the update-state getters) and the game content
// natives that drive downloader projects. Each registrar adds its natives to the root
// table of the machine.
#pragma once

#include <stdint.h>

#include <string>

#include "launcher/host/updateMaster/versionCheck.h"
#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "updater/core/keThread.h"
#include "updater/core/keTimer.h"

class SDVM;

void registerVersionNatives(SDVM *vm);
void registerContentNatives(SDVM *vm);
// The downloader network switches; registerContentNatives calls it.
void registerDownloaderSwitchNatives(SDVM *vm);

// The update master service's built-in base address (a setting of the session's).
std::string defaultKepmasterUrl();

// Asks the game version check on every tick of its timer; the first newer version sets
// launcherRestartNeeded and ends it. A failed check (2) waits for the next tick.
class VersionChecker : public KeBetterThread
{
public:
  VersionChecker(std::string folder, std::string project, std::string tag, int32_t periodMs);
  ~VersionChecker() override;
  void run() override;

  const int32_t periodMs;

private:
  KeTimer timer;
  std::string folder, project, tag;
};

// The periodic checker started by checkGameVersion, or null (one per process run).
VersionChecker *periodicGameVersionChecker();

// Where the update-package and CDN requests are handed over; their full answer handlers
// (saving the package, applying the configuration to the downloader) plug in here. The
// defaults start the requests with answer handlers that report done or error only.
struct VersionNativeWorkers
{
  bool (*startCdnRequest)(const std::string &url, const KeHttpFields &fields, const Sdbind::Object &callback,
                          const std::string &first, const std::string &project, const Sdbind::Object &failure);
  bool (*startLauncherUpdate)(const std::string &url, const KeHttpFields &fields, const KePath &installFolder,
                              const KePath &packageFolder, const Sdbind::Object &onProgress, const Sdbind::Object &onDone,
                              const Sdbind::Object &onError);
};
VersionNativeWorkers &versionNativeWorkers();
