// The launcher machine's root natives: the natives' own table, the version, self-update,
// CDN and game content natives, and the four whose bodies live with the page (the three
// message boxes and the carousel update).
#include "launcher/host/natives/launcherNatives.h"
#include "launcher/host/natives/versionNatives.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/script/scriptFileAccess.h"
#include "launcher/host/updateMaster/launcherUpdate.h"
#include "launcher/host/updateMaster/updateWorkers.h"
#include "launcher/ui/appWindow.h"
#include "launcher/ui/pageDom.h"
#include "prog/daruRoda/marlet/bindMarletEx/sdbindClass.h"
#include "prog/daruRoda/marlet/bindMarletEx/sdbindObject.h"
#include "prog/engine/log/log.h"

void registerRootNatives(SDVM *vm);

namespace
{
FileManager *launcher_file_system()
{
  return launcherProcess().launcherFileManager;
}
} // namespace

void registerRootNatives(SDVM *vm)
{
  // What the window side answers; the application shell sets the rest at start-up (and
  // may set these first).
  if (!launcherNativeHooks.fileSystem)
    launcherNativeHooks.fileSystem = launcher_file_system;
  if (!launcherNativeHooks.setWindowTitle)
    launcherNativeHooks.setWindowTitle = setCaption;
  if (!launcherNativeHooks.closeLauncher)
    launcherNativeHooks.closeLauncher = closeLauncher;
  // The workers behind the natives: log cleaning, plugin updates, the update package
  // (its failed save shown in the page's error box) and the CDN configuration.
  installUpdateWorkers();
  updateWorkerHooks().launcherUpdateErrorDialog = errorMessage;

  if (!registerLauncherNatives(vm))
    logerr("Couldn't register the launcher natives");
  registerVersionNatives(vm);
  registerContentNatives(vm);
  Sdbind::RootTable root(vm);
  Sdbind::bind_function(root, "updateCarousel", updateCarousel, 2);
  Sdbind::bind_function(root, "infoMessage", infoMessage, 3);
  Sdbind::bind_function(root, "errorMessage", errorMessage, 3);
  Sdbind::bind_function(root, "questMessage", questMessage, 3);
}
