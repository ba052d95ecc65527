#include "launcher/host/process/launcherStartup.h"
#include "updater/session/ikestrun2Session.h"

void createLauncherSession()
{
  launcherSession = ke_create_session(nullptr);
}

void releaseLauncherSession()
{
  if (launcherSession)
    launcherSession->release();
  launcherSession = nullptr;
}
