/*
 * Holds the one LauncherVersionState, built on the first call and shared by callers.
 */
#include "launcher/host/launcherVersionState.h"

LauncherVersionState &launcherVersionState()
{
  static LauncherVersionState state;
  return state;
}
