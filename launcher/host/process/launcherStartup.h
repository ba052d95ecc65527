// The launcher's start-up: the bundle paths, the executable's version, and the two
// start-up routines the message loop runs (initLauncher before the menus,
// completeLauncherInit after them).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "updater/core/kePath.h"

class FileManager;

// The launcher's virtual file system (signed plugins required, no external folders).
FileManager &launcherFiles();

inline constexpr const char *EXECUTABLE_VERSION = "1.0.3.67";
inline constexpr const char *START_PAGE = "main.html";
// The session's and the downloader's settings, beside the other resources.
inline constexpr const char *SESSION_SETTINGS_FILE = "session.cfg";

// The account session (its interface header cannot meet the downloader's in one file).
void createLauncherSession();
void releaseLauncherSession();
// Releases the launcher's downloader; nothing when none exists.
void releaseLauncherLoader();

bool initLauncher();
bool completeLauncherInit();

std::string getExecutableVersion();
const std::string &getLauncherVersionString();

// The updater log's sink: one engine debug line per updater line.
void logToEngine(const char *line);
// Flushes the engine's log files before the watchdog crashes or ends the process.
void onWatchdogHang();
void destroyWatchdog();
// A watchdog ping (nothing before the watchdog exists).
void pingWatchdog();

bool initMacRoutines();
KePath getBundlePath();
KePath getBundleResourcePath(const char *name);
const KePath &getCaBundlePath();
const std::vector<uint8_t> &getPartnerSettings();
void openUrl(const char *text);

// Mounts each "data" folder (relative ones under the bundle's resources) or else the
// signed "launcherr.dat"; the remount resets the file system first.
void mountLauncherContent();
void remountLauncherContent();
void reloadMainWindow();

// Sends a script entry point: as an event-bus event from "native" when a script
// subscribed to it (followed by one frame update when asked), otherwise as a call of
// the root function of that name. Answers whether the event was sent (not called).
bool announceToScripts(const char *name, bool frameUpdate = true);

// Tests: back to the state before initLauncher (session, loader and watchdog released).
void resetLauncherStateForTests();
