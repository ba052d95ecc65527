// The system natives: starting programs, the language and country of the machine, extra
// localization tables, the Steam id and the launcher statistics.
#include <string.h>

#include "launcher/content/fileManager.h"
#include "launcher/host/natives/launcherNativeBodies.h"
#include "launcher/host/natives/launcherNatives.h"
#include "launcher/host/natives/launcherState.h"
#include "launcher/host/natives/nativeDialogs.h"
#include "launcher/host/process/launcherProcess.h"
#include "prog/engine/coreUtil/localization/locLanguages.h"
#include "prog/engine/coreUtil/localization/localization.h"
#include "prog/engine/log/log.h"

namespace
{
const char *const UNKNOWN_GPU = "unknown";
} // namespace

namespace launcher_natives
{
// The unnamed last two parameters are accepted from the script and have no effect here.
bool shellExecute(const char *path, const char *parameters, const char *, int32_t)
{
  return shellExecutePath(path, parameters);
}

const char *getDefaultLanguage()
{
  const char *language = get_default_lang();
  return language ? setNativeReturnText(language, strlen(language)) : "";
}

const char *getSystemLocation()
{
  const std::string country = getCountryCode();
  // `country` ends with this function, so the script is given the pointer from
  // setNativeReturnText, not one into the local string.
  return setNativeReturnText(country.data(), country.size());
}

// Answers false for an empty path, without a file system hook or file manager, and when the file
// does not open; otherwise the loader's own result. `csvPath` must not be null, since its first
// character is read at once.
bool addLocalizationWithLang(const char *csvPath, const char *language)
{
  if (!*csvPath)
    return false;
  logdbg("going to add localizations from csv file: %s, for lang: %s", csvPath, language);
  FileManager *fm = launcherNativeHooks.fileSystem ? launcherNativeHooks.fileSystem() : nullptr;
  IGenLoad *stream = fm ? fm->openFile(csvPath) : nullptr;
  if (!stream)
  {
    logdbg("no csv file found: %s", csvPath);
    return false;
  }
  // A size of zero or less gives an empty buffer and skips the read. After a short read only the
  // `got` bytes are parsed, and a negative count becomes an empty text.
  std::vector<char> bytes(size_t(stream->targetDataSize() > 0 ? stream->targetDataSize() : 0));
  int got = bytes.empty() ? 0 : stream->readSome(bytes.data(), int(bytes.size()));
  InPlaceMemLoadCB text(bytes.data(), got > 0 ? got : 0);
  logdbg("localization loaded from csv file: %s, lang: %s", csvPath, language);
  return load_localization_from_stream(text, language);
}

const char *getGpuNameUnderscore()
{
  std::string name = launcherProcess().gpuNameText.empty() ? UNKNOWN_GPU : launcherProcess().gpuNameText;
  // Works on bytes, not characters, so a two-byte UTF-8 letter becomes two underscores, and
  // "GTX-1080 (Ti)" becomes "GTX_1080__Ti_".
  for (char &c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      c = '_';
  return setNativeReturnText(name.data(), name.size());
}

int64_t getSteamAppId()
{
  return steamAppIdFromEnvironment();
}

// Each text goes into the slot of its position, `a` into 0 and `f` into 5, so readers of epicApi
// depend on this order.
void setEpicApi(const char *a, const char *b, const char *c, const char *d, const char *e, const char *f)
{
  const char *texts[6] = {a, b, c, d, e, f};
  for (int i = 0; i < 6; i++)
    launcherProcess().launcherNativeState.epicApi[i] = texts[i];
}

// Each call counts one; without a hook the event is dropped silently, as in statsdTime.
void statsdCount(const char *name)
{
  if (launcherNativeHooks.countStat)
    launcherNativeHooks.countStat(name, 1);
}

void statsdTime(const char *name, float milliseconds)
{
  if (launcherNativeHooks.timeStat)
    launcherNativeHooks.timeStat(name, milliseconds);
}
} // namespace launcher_natives
