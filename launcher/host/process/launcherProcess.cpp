// The process object and the script callback queue, in this one translation unit so
// that the queue is constructed first: every record that posts into it dies before it.
#include "launcher/host/process/launcherProcess.h"

#include "launcher/host/script/scriptCbQueue.h"
#include "script/stdlib/sdModules.h"
#include "updater/session/keSessionSettings.h"

namespace
{
ScriptCbQueue theScriptCbQueue;
LauncherProcess theLauncherProcess;
} // namespace

LauncherProcess::LauncherProcess() : kepmasterUrl("https://" + ke_session_settings().versionHost), scriptThreads(0) {}

LauncherProcess::~LauncherProcess() = default;

LauncherProcess &launcherProcess()
{
  return theLauncherProcess;
}

ScriptCbQueue &scriptCbQueue()
{
  return theScriptCbQueue;
}
