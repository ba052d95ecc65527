/*
 * Creates the account session and releases it at shutdown, clearing the shared pointer so that a
 * repeated release does nothing.
 */
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/process/launcherStartup.h"
#include "updater/session/ikestrun2Session.h"

void createLauncherSession()
{
  launcherProcess().launcherSession = ke_create_session(nullptr);
}

void releaseLauncherSession()
{
  if (launcherProcess().launcherSession)
    launcherProcess().launcherSession->release();
  launcherProcess().launcherSession = nullptr;
}
