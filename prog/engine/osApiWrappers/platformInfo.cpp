/*
 * Answers questions about the build's platform, the host processor and console models, mostly from
 * two constant tables. Platform lookups go both ways through one name table, so a name's position
 * there is its number and moving an entry changes what the name and the number mean. Unmatched
 * input falls back to 0, "unknown" or "" instead of failing.
 */
#include "prog/engine/osApiWrappers/platformInfo.h"

#include <string.h>
#include <sys/utsname.h>

namespace
{
// Index is the platform number.
constexpr const char *PLATFORM_NAMES[] = {
    "unknown", "win32",   "win64",   "iOS",     "android",      "macosx", "ps3",     "ps4",
    "xbox360", "linux64", "linux32", "xboxOne", "xboxScarlett", "tvOS",   "nswitch", "ps5",
};
constexpr int PLATFORM_COUNT = int(sizeof(PLATFORM_NAMES) / sizeof(PLATFORM_NAMES[0]));
constexpr int PLATFORM_WIN32 = 1;
constexpr const char *WIN32_WOW64_NAME = "win32_wow64";

// Index is model - FIRST_REVISED_MODEL.
constexpr const char *CONSOLE_REVISIONS[] = {"PRO", "", "S", "X", "LOCKHART", "ANACONDA", "", "PRO"};
constexpr int FIRST_REVISED_MODEL = 2;
constexpr int REVISED_MODEL_COUNT = int(sizeof(CONSOLE_REVISIONS) / sizeof(CONSOLE_REVISIONS[0]));
} // namespace

const char *get_platform_string_id()
{
  return "macosx";
}

const char *get_host_platform()
{
  return "macOS";
}

const char *get_host_arch()
{
  utsname info;
  if (uname(&info) != 0)
    return "?";
  // Linux reports a 64-bit ARM machine as "aarch64", macOS as "arm64"; both map to one name.
  if (strcmp(info.machine, "aarch64") == 0 || strcmp(info.machine, "arm64") == 0)
    return "arm64";
  return "x86_64";
}

int platform_kind_from_name(const char *name)
{
  if (!name || !*name)
    return 0;
  // An alias outside the table: it reads as 1, but number 1 is written back as "win32".
  if (strcmp(name, WIN32_WOW64_NAME) == 0)
    return PLATFORM_WIN32;
  for (int kind = 1; kind < PLATFORM_COUNT; kind++)
    if (strcmp(name, PLATFORM_NAMES[kind]) == 0)
      return kind;
  return 0;
}

const char *platform_kind_name(int kind)
{
  if (kind < 1 || kind >= PLATFORM_COUNT)
    return PLATFORM_NAMES[0];
  return PLATFORM_NAMES[kind];
}

int get_console_model()
{
  return 0;
}

const char *get_console_model_revision(int model)
{
  // The table covers models 2 to 9: model 6 reads index 4, "LOCKHART", and model 10 is already
  // outside.
  if (model < FIRST_REVISED_MODEL || model >= FIRST_REVISED_MODEL + REVISED_MODEL_COUNT)
    return "";
  return CONSOLE_REVISIONS[model - FIRST_REVISED_MODEL];
}
