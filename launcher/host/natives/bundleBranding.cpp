// The game's own application bundle inside the launcher's: its branding files, and the
// host utilities that start programs and read the Steam environment.
#include "launcher/host/natives/launcherNatives.h"
#include "launcher/host/natives/nativeDialogs.h"

#include "launcher/host/natives/launcherNativeBodies.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "launcher/host/natives/launcherState.h"
#include "launcher/host/process/launcherProcess.h"
#include "prog/engine/log/log.h"
#include "updater/core/keFiles.h"

// POSIX leaves the declaration of environ to the program.
extern char **environ;

namespace
{
const char *const GAME_RESOURCES = "/Contents/Resources/";
const char *const PARTNER_FILE = "kepartner.blk";
const char *const STEAM_APP_ID = "SteamAppId";
const uint32_t SHOWN_NAMES = 5;

// Copies the branding file unless the target exists already.
bool copyUnlessPresent(const KePath &from, const KePath &to)
{
  // An existing target counts as success, so files already in the bundle are kept and a repeated
  // copyBundleBranding fills in only what is missing.
  if (ke_file_exists(to))
    return true;
  if (ke_copy_file(from, to, true))
    return true;
  logdbg("Couldn't copy %s to %s", from.c_str(), to.c_str());
  return false;
}
} // namespace

// For "Game.app" and "game" the stored paths become "../Game.app" and
// "../Game.app/Contents/Resources/game". A null argument or an empty bundle or resource name
// leaves the earlier values as they were; an empty game folder is accepted.
void setBundleBranding(const char *bundleName, const char *gameFolder, const char *resName)
{
  if (!bundleName || !gameFolder || !resName || !*bundleName || !*resName)
    return;
  launcherProcess().bundleGamePath = std::string("../") + bundleName;
  launcherProcess().bundleGameFolder = launcherProcess().bundleGamePath + GAME_RESOURCES + gameFolder;
  launcherProcess().bundleResName = resName;
}

void getGameBundlePath(KePath &out)
{
  out = launcher_natives::launcherResourcePath(launcherProcess().bundleGamePath);
}

// Works from the names setBundleBranding stored. It stops at the first failure and answers false,
// leaving in place what was copied so far.
bool copyBundleBranding()
{
  // Without branding names in the settings there is nothing to copy (and no game bundle
  // to copy into).
  if (launcherProcess().bundleResName.empty())
    return false;
  const KePath bundle = launcher_natives::launcherResourcePath(launcherProcess().bundleGamePath);
  const KePath gameResources = launcher_natives::launcherResourcePath(launcherProcess().bundleGameFolder);
  // Creating this folder also creates Contents/Resources above it, which the icon copy needs.
  if (!ke_is_folder_path(gameResources) && !ke_create_folders(gameResources))
  {
    logdbg("Couldn't create folder %s", gameResources.c_str());
    return false;
  }
  const std::string &name = launcherProcess().bundleResName;
  if (!copyUnlessPresent(launcher_natives::launcherResourcePath(name + "/" + name + ".icns"),
                         KePath(bundle, "Contents/Resources/" + name + ".icns")))
    return false;
  if (!copyUnlessPresent(launcher_natives::launcherResourcePath(name + "/" + name + ".plist"),
                         KePath(bundle, "Contents/Info.plist")))
    return false;
  const KePath partner(gameResources, PARTNER_FILE);
  // The partner bytes are dropped only after a successful write, so a failed one can be tried
  // again; if the file is already there, they stay in memory.
  if (!ke_file_exists(partner) && !launcherProcess().partnerFileBytes.empty())
  {
    if (!ke_write_file(partner, launcherProcess().partnerFileBytes))
    {
      logdbg("Couldn't write %s", partner.c_str());
      return false;
    }
    launcherProcess().partnerFileBytes.clear();
  }
  return true;
}

// With 7 names it lists five and passes 2 to moreFormat; with a null moreFormat the rest is left
// out silently. A null name gives an empty line.
std::string formatStringListText(const StringList &list, const char *moreFormat)
{
  std::string out;
  const uint32_t n = list.count();
  for (uint32_t i = 0; i < n && i < SHOWN_NAMES; i++)
  {
    const char *name = list.at(i);
    out += name ? name : "";
    out += '\n';
  }
  if (moreFormat && n > SHOWN_NAMES)
  {
    char line[512];
    // The format is the launcher's own localized text with one integer conversion.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(line, sizeof(line), moreFormat, int(n - SHOWN_NAMES));
#pragma GCC diagnostic pop
    out += line;
    out += '\n';
  }
  return out;
}

bool shellExecutePath(const char *path, const char *arguments)
{
  if (!path || !*path)
    return false;
  KePath target(path);
  ke_canonical_path(target);
  // A macOS application bundle is a folder, so the folder test tells the hook which kind of target
  // it gets.
  const bool isBundle = ke_is_folder_path(target);
  if (!launcherNativeHooks.runApplication)
    return false;
  return launcherNativeHooks.runApplication(target.c_str(), splitArguments(arguments), isBundle, false);
}

// The variable's value doesn't matter: SteamAppId=0 answers true here, though
// steamAppIdFromEnvironment gives 0.
bool isLaunchedFromSteam()
{
  for (char **entry = environ; entry && *entry; entry++)
    if (strncmp(*entry, STEAM_APP_ID, strlen(STEAM_APP_ID)) == 0)
      return true;
  return false;
}

// The '=' in the prefix ties the match to the exact name. SteamAppId=480 gives 480; an unset
// variable and a value that isn't a number both give 0.
int64_t steamAppIdFromEnvironment()
{
  const std::string prefix = std::string(STEAM_APP_ID) + "=";
  for (char **entry = environ; entry && *entry; entry++)
    if (strncmp(*entry, prefix.c_str(), prefix.size()) == 0)
      return strtoll(*entry + prefix.size(), nullptr, 10);
  return 0;
}
