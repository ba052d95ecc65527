// One writer per game folder across processes: an exclusive flock on the game folder's
// own directory (no lock file that a purify or an uninstall could delete), shared within
// the process, so that two projects of one folder in one launcher do not block each
// other. Two launchers downloading into the same files would otherwise interleave their
// writes, leaving files whose size and time look right and whose bytes do not.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <utility>

#include "updater/core/kePath.h"

struct KeEvent;

class KedFolderLock
{
public:
  KedFolderLock() = default;
  ~KedFolderLock() { release(); }
  KedFolderLock(const KedFolderLock &) = delete;
  KedFolderLock &operator=(const KedFolderLock &) = delete;

  // Takes the folder's lock, or a share of the one this process holds; false when
  // another process holds it. A missing folder is created first (it is where the files
  // go); one that cannot be made or opened is not locked, and the caller's own writes
  // then report the failure.
  bool tryAcquire(const KePath &folder);
  // The same for a write the caller leaves out while another process holds the folder:
  // a missing folder is not made (true, nothing held: there is nothing to keep apart).
  bool tryAcquireIfPresent(const KePath &folder);
  // Waits for the lock up to ked_folder_lock_wait_ms(), looking again every few tenths
  // of a second, until `stop` is set. `waiting` is called once when the first try fails.
  enum Result
  {
    TAKEN,
    STOPPED,
    BUSY,
  };
  template <class Waiting> Result acquire(const KePath &folder, KeEvent &stop, Waiting waiting);
  void release();
  bool held() const { return holding; }

private:
  Result waitFor(const KePath &folder, KeEvent &stop);
  bool holding = false;
  std::pair<dev_t, ino_t> key{};
};

// How long an action waits for a game folder another launcher holds before it reports
// error 7; 90 s unless changed (tests lower it).
std::atomic<uint32_t> &ked_folder_lock_wait_ms();
// The error text that goes with it.
std::string ked_folder_locked_text(const KePath &folder);

template <class Waiting> KedFolderLock::Result KedFolderLock::acquire(const KePath &folder, KeEvent &stop, Waiting waiting)
{
  if (tryAcquire(folder))
    return TAKEN;
  waiting();
  return waitFor(folder, stop);
}
