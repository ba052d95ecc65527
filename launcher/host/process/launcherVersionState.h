// What the version checks and the version natives read of the launcher: its identity as
// the update master service sees it, the session and downloader the host owns, and the
// update flags. Start-up fills these; until then the texts are empty and the pointers
// null, and every user copes with that.
#pragma once

#include <atomic>
#include <string>

class IKestrun2Session;
class IKestrun2Downloader;

struct LauncherVersionState
{
  std::string launcherId;        // the value of getLauncherId
  std::string launcherVersion;   // "version.txt", else the executable's version
  std::string releaseSuffix;     // the value of getReleaseSuffix
  std::string executableVersion; // the executable's own version text
  std::atomic<bool> updateReady{false};
  std::atomic<bool> selfUpdateFallback{false};
  // Owned by the host; borrowed here.
  std::atomic<IKestrun2Session *> session{nullptr};
  std::atomic<IKestrun2Downloader *> downloader{nullptr};
};

// The one record of the process. The texts are written on the main thread during start-up
// only and read from any thread afterwards.
LauncherVersionState &launcherVersionState();
