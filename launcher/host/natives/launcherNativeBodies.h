// The host functions behind the launcher's root natives, as the registration table
// binds them: text arguments arrive checked, a script value of any kind as a held
// object, and a text result is the shared native result text. Main thread.
#pragma once

#include <stdint.h>

#include <string>

#include "prog/daruRoda/marlet/bindMarletEx/sdbindObject.h"
#include "updater/core/kePath.h"

namespace launcher_natives
{
// The launcher bundle's "Contents/Resources" joined with a relative name, normalised.
KePath launcherResourcePath(const std::string &relative);

// Files, mounts, plugins.
bool mountDir(const char *mountPoint, const char *folder);
void mountPlugin(const char *mountPoint, const char *name, bool immediately, const Sdbind::Object &callback);
const char *getResource(const char *path);
bool doesResourceExist(const char *path);
const char *getResourceLocalized(const char *path);
const char *makeFullPath(const char *folder, const char *name);
bool isFullPath(const char *path);
const char *getGameDir();
int64_t getFreeDisk(const char *path);
void cleanupLogs(const Sdbind::Object &rules);
const char *getLauncherLogPath();

// System, shell, network, locale.
bool shellExecute(const char *path, const char *parameters, const char *folder, int32_t showMode);
const char *getDefaultLanguage();
const char *getSystemLocation();
bool addLocalizationWithLang(const char *csvPath, const char *language);
const char *getGpuNameUnderscore();
int64_t getSteamAppId();
void setEpicApi(const char *a, const char *b, const char *c, const char *d, const char *e, const char *f);
void statsdCount(const char *name);
void statsdTime(const char *name, float milliseconds);
} // namespace launcher_natives
