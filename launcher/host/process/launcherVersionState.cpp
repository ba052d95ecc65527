/*
 * Holds the process's one version record, built on first use.
 */
#include "launcher/host/process/launcherVersionState.h"

LauncherVersionState &launcherVersionState()
{
  static LauncherVersionState state;
  return state;
}
