/*
 * Loads the Steam library from the bundle, initialises it on a worker thread and places the
 * overlay's notifications. loadSteamApi opens the library and hands its handle to a
 * SteamInitAsync, which looks up the entry points, calls them and publishes the result in the
 * shared SteamState. requestSteamOverlayPosition and the worker meet in that state under its lock:
 * whichever comes second sets the position. shutdownSteamApi undoes a finished initialisation, and
 * an exit handler closes a library that is still open.
 */
#include "launcher/host/process/steamApi.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <mutex>

#include "launcher/host/natives/launcherState.h"
#include "launcher/host/process/launcherStartup.h"
#include "prog/engine/log/log.h"
#include "updater/core/keFiles.h"
#include "updater/core/keThread.h"

namespace
{
// The library's interfaces are tables of functions; only two slots are called.
struct SteamInterface
{
  // The table pointer is the first thing in the object, so casting an interface pointer to this
  // type is enough to reach its functions.
  void **vtable;
};
// Slot numbers count from 0 and hold for the interface versions named below, so a version and its
// slot must change together.
constexpr int CLIENT_GET_UTILS_SLOT = 9;
constexpr int UTILS_SET_OVERLAY_POSITION_SLOT = 10;
constexpr int OVERLAY_POSITION_TOP_RIGHT = 1;
constexpr const char *CLIENT_VERSION = "SteamClient020";
constexpr const char *UTILS_VERSION = "SteamUtils010";

using InitFn = bool (*)();
using ShutdownFn = void (*)();
// Interfaces cross the library boundary as untyped pointers, as the library declares them.
using UtilsFn = void *(*)();
using CreateInterfaceFn = void *(*)(const char *);
using GetPipeFn = int32_t (*)();
using GetUtilsFn = void *(*)(void *, int32_t, const char *);
using SetPositionFn = void (*)(void *, int);

struct SteamState
{
  std::recursive_mutex lock; // guards every field
  void *library = nullptr;
  // Points into the library, as utils does, so both are worthless once the library is closed.
  ShutdownFn shutdown = nullptr;
  SteamInterface *utils = nullptr;
  bool initialised = false;
  // A position asked for before initialisation finished; the worker carries it out and clears it.
  bool overlayRequested = false;
};

SteamState &steam()
{
  static SteamState state;
  return state;
}

// Registered after steam() has built its state, so at exit it runs before that state is destroyed.
void closeLibraryAtExit()
{
  SteamState &s = steam();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  if (s.library)
    dlclose(s.library);
  s.library = nullptr;
}

void setOverlayPosition(SteamInterface *utils)
{
  // Called through the table as a plain function, so the object itself has to be passed as the
  // first argument.
  reinterpret_cast<SetPositionFn>(utils->vtable[UTILS_SET_OVERLAY_POSITION_SLOT])(utils, OVERLAY_POSITION_TOP_RIGHT);
}

class SteamInitAsync final : public KeBetterThread
{
public:
  explicit SteamInitAsync(void *library) : KeBetterThread("Steam API initialization"), library(library) {}
  ~SteamInitAsync() override
  {
    // Stops and waits here, while the object is still whole, because run uses its members until it
    // returns.
    stopEvent.set();
    wait(-1);
  }

  void run() override
  {
    if (stopEvent.isSet())
      return;
    SteamInterface *utils = nullptr;
    if (!initialise(utils))
    {
      SteamState &s = steam();
      std::lock_guard<std::recursive_mutex> guard(s.lock);
      // Another loadSteamApi may have put a different handle here meanwhile; only the library this
      // worker was given is closed.
      if (s.library == library)
      {
        dlclose(s.library);
        s.library = nullptr;
        s.shutdown = nullptr;
      }
      return;
    }
    logdbg("Steam API initialized");
    if (stopEvent.isSet())
      return;
    SteamState &s = steam();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    s.utils = utils;
    s.initialised = true;
    // Tested under the same lock that sets initialised, so a request either is seen here or finds
    // initialised already true.
    if (s.overlayRequested)
    {
      setOverlayPosition(utils);
      s.overlayRequested = false;
    }
  }

private:
  // Looks up the entries, initialises and finds the utilities interface, directly through
  // SteamUtils or else through the client. True means utils is not null. The stop event is looked
  // at between library calls, since a call in progress cannot be interrupted.
  bool initialise(SteamInterface *&utils)
  {
    auto init = reinterpret_cast<InitFn>(dlsym(library, "SteamAPI_Init"));
    auto shutdown = reinterpret_cast<ShutdownFn>(dlsym(library, "SteamAPI_Shutdown"));
    auto steamUtils = reinterpret_cast<UtilsFn>(dlsym(library, "SteamUtils"));
    auto createInterface = reinterpret_cast<CreateInterfaceFn>(dlsym(library, "SteamInternal_CreateInterface"));
    if (!shutdown)
      logdbg("SteamAPI_Shutdown not found in steam_api library");
    {
      // Stored before init is called. It may be null, which is not a failure: shutdownSteamApi
      // then skips the call.
      SteamState &s = steam();
      std::lock_guard<std::recursive_mutex> guard(s.lock);
      s.shutdown = shutdown;
    }
    // Without the entry there is nothing to call: the library is of no use.
    if (!init)
    {
      logdbg("SteamAPI_Init not found in steam_api library");
      return false;
    }
    if (stopEvent.isSet())
      return false;
    if (!init())
    {
      logdbg("SteamAPI_Init() returned false");
      return false;
    }
    if (stopEvent.isSet())
      return false;

    // When this entry exists its answer is final: a null result fails the initialisation without
    // trying the client.
    if (steamUtils)
    {
      utils = static_cast<SteamInterface *>(steamUtils());
      if (!utils)
        logdbg("SteamUtils() returned NULL");
      return utils != nullptr;
    }
    if (createInterface)
    {
      auto getPipe = reinterpret_cast<GetPipeFn>(dlsym(library, "SteamAPI_GetHSteamPipe"));
      if (!getPipe)
      {
        logdbg("SteamAPI_GetHSteamPipe not found in steam_api library");
        return false;
      }
      SteamInterface *client = static_cast<SteamInterface *>(createInterface(CLIENT_VERSION));
      if (!client)
      {
        logdbg("SteamInternal_CreateInterface() returned NULL");
        return false;
      }
      if (stopEvent.isSet())
        return false;
      const int32_t pipe = getPipe();
      utils = static_cast<SteamInterface *>(
          reinterpret_cast<GetUtilsFn>(client->vtable[CLIENT_GET_UTILS_SLOT])(client, pipe, UTILS_VERSION));
      if (!utils)
        logdbg("ISteamClient::GetISteamUtils() returned NULL");
      return utils != nullptr;
    }
    logdbg("Both SteamUtils() and SteamInternal_CreateInterface() not found in steam_api.dll");
    return false;
  }

  void *library;
};
} // namespace

bool is_launched_from_steam()
{
  // Only the variable's presence counts; an empty value is enough.
  return getenv("SteamAppId") != nullptr;
}

// True means only that the library opened and the worker was started. Whether initialisation
// succeeded shows later in steamApiInitialised.
bool loadSteamApi()
{
  if (!is_launched_from_steam())
  {
    logdbg("Not using Steam API because isn't running under Steam");
    return false;
  }
  const KePath path(getBundlePath(), STEAM_API_LIBRARY);
  if (!ke_file_exists(path))
  {
    logdbg("%s not found, Steam API inaccessible", path.c_str());
    return false;
  }
  SteamState &s = steam();
  void *library = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    if (s.library)
      dlclose(s.library);
    // A position asked of an earlier load that never initialised belongs to no window
    // of this one.
    s.overlayRequested = false;
    s.library = dlopen(path.c_str(), RTLD_LAZY);
    // Copied so that the test and the worker below use this load's handle without holding the
    // lock.
    library = s.library;
    // Guarded by the lock, so repeated loads register the exit handler once.
    static bool exitHandler = false;
    if (!exitHandler)
      atexit(closeLibraryAtExit);
    exitHandler = true;
  }
  if (!library)
  {
    logdbg("Couldn't load %s, Steam API inaccessible", path.c_str());
    return false;
  }
  startScriptWorker(new SteamInitAsync(library));
  return true;
}

void requestSteamOverlayPosition()
{
  SteamState &s = steam();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  if (s.initialised)
    setOverlayPosition(s.utils);
  else
    s.overlayRequested = true;
}

void shutdownSteamApi()
{
  SteamState &s = steam();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  // Before initialisation has finished this does nothing and leaves the library open.
  if (!s.initialised)
    return;
  // Must come before dlclose, since the function lives in the library.
  if (s.shutdown)
    s.shutdown();
  if (s.library)
    dlclose(s.library);
  s.library = nullptr;
  s.shutdown = nullptr;
  s.utils = nullptr;
  s.initialised = false;
}

bool steamApiInitialised()
{
  SteamState &s = steam();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  return s.initialised;
}
