// A stand-in for the Steam API library, built in several forms by CMake: it records
// every call into the file named by FAKE_STEAM_RECORD, one line each, and its
// initialisation waits until the file named by FAKE_STEAM_INIT_GATE exists (when set).
//   FAKE_INIT_RESULT        what "SteamAPI_Init" answers
//   FAKE_NO_INIT            no "SteamAPI_Init" export
//   FAKE_CLIENT_INTERFACE   the utilities come through "SteamInternal_CreateInterface"
//                           and the client's slot 9 instead of "SteamUtils"
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace
{
struct Interface
{
  void **table;
};

void record(const char *line)
{
  const char *path = getenv("FAKE_STEAM_RECORD");
  if (!path)
    return;
  if (FILE *f = fopen(path, "a"))
  {
    fprintf(f, "%s\n", line);
    fclose(f);
  }
}

void setOverlayPosition(void *, int position)
{
  char line[64];
  snprintf(line, sizeof(line), "overlay %d", position);
  record(line);
}

void *utilsTable[20] = {};
Interface utils{utilsTable};

Interface *utilsInterface()
{
  utilsTable[10] = reinterpret_cast<void *>(&setOverlayPosition);
  return &utils;
}

[[maybe_unused]] void *getUtils(void *, int32_t pipe, const char *version)
{
  char line[128];
  snprintf(line, sizeof(line), "client utils %d %s", int(pipe), version);
  record(line);
  return utilsInterface();
}

void *clientTable[20] = {};
[[maybe_unused]] Interface client{clientTable};
} // namespace

extern "C"
{
#ifndef FAKE_NO_INIT
  __attribute__((visibility("default"))) bool SteamAPI_Init()
  {
    if (const char *gate = getenv("FAKE_STEAM_INIT_GATE"))
      while (access(gate, F_OK) != 0)
        usleep(2000);
    record("init");
    return FAKE_INIT_RESULT;
  }
#endif

  __attribute__((visibility("default"))) void SteamAPI_Shutdown()
  {
    record("shutdown");
  }

#ifdef FAKE_CLIENT_INTERFACE
  __attribute__((visibility("default"))) void *SteamInternal_CreateInterface(const char *version)
  {
    char line[128];
    snprintf(line, sizeof(line), "create %s", version);
    record(line);
    clientTable[9] = reinterpret_cast<void *>(&getUtils);
    return &client;
  }
  __attribute__((visibility("default"))) int32_t SteamAPI_GetHSteamPipe()
  {
    return 7;
  }
#else
  __attribute__((visibility("default"))) void *SteamUtils()
  {
    record("utils");
    return utilsInterface();
  }
#endif
}
