#include "updater/downloader/kedFolderLock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "updater/core/keClock.h"
#include "updater/core/keFiles.h"
#include "updater/core/keLog.h"
#include "updater/core/keSync.h"

namespace
{
constexpr uint32_t DEFAULT_WAIT_MS = 90000;
constexpr int32_t RETRY_MS = 200;

// The folders this process holds, by device and inode (two spellings of one folder are
// one lock), each with its descriptor and the number of holders sharing it.
struct Held
{
  int fd = -1;
  unsigned holders = 0;
};
std::mutex heldLock; // guards heldFolders()
std::map<std::pair<dev_t, ino_t>, Held> &heldFolders()
{
  static std::map<std::pair<dev_t, ino_t>, Held> folders;
  return folders;
}
} // namespace

std::atomic<uint32_t> &ked_folder_lock_wait_ms()
{
  static std::atomic<uint32_t> ms{DEFAULT_WAIT_MS};
  return ms;
}

std::string ked_folder_locked_text(const KePath &folder)
{
  return "Game folder " + folder.str() + " is in use by another launcher";
}

bool KedFolderLock::tryAcquire(const KePath &folder)
{
  release();
  if (!ke_is_folder_path(folder) && !ke_create_folders(folder))
  {
    ke_log("Couldn't create folder %s to lock it", folder.c_str());
    return true;
  }
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0)
  {
    ke_log("Couldn't open folder %s to lock it: %s", folder.c_str(), strerror(errno));
    if (fd >= 0)
      close(fd);
    return true;
  }
  std::lock_guard<std::mutex> hold(heldLock);
  const std::pair<dev_t, ino_t> id(st.st_dev, st.st_ino);
  auto it = heldFolders().find(id);
  if (it != heldFolders().end())
  {
    // flock conflicts between two descriptors of one process as well: the share goes
    // through the descriptor already holding it.
    close(fd);
    it->second.holders++;
  }
  else
  {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
      const int error = errno;
      close(fd);
      if (error == EWOULDBLOCK)
        return false;
      // A file system without flock cannot keep two launchers apart; the download still
      // works as it did.
      ke_log("Couldn't lock folder %s: %s", folder.c_str(), strerror(error));
      return true;
    }
    heldFolders()[id] = Held{fd, 1};
  }
  holding = true;
  key = id;
  return true;
}

bool KedFolderLock::tryAcquireIfPresent(const KePath &folder)
{
  release();
  return !ke_is_folder_path(folder) || tryAcquire(folder);
}

void KedFolderLock::release()
{
  if (!holding)
    return;
  holding = false;
  std::lock_guard<std::mutex> hold(heldLock);
  auto it = heldFolders().find(key);
  if (it == heldFolders().end() || --it->second.holders > 0)
    return;
  close(it->second.fd); // the last descriptor of the lock: it ends here
  heldFolders().erase(it);
}

KedFolderLock::Result KedFolderLock::waitFor(const KePath &folder, KeEvent &stop)
{
  ke_log("Game folder %s is in use by another launcher: waiting", folder.c_str());
  const uint32_t started = ke_monotonic_ms();
  for (;;)
  {
    if (stop.wait(RETRY_MS))
      return STOPPED;
    if (tryAcquire(folder))
      return TAKEN;
    if (uint32_t(ke_monotonic_ms() - started) >= ked_folder_lock_wait_ms().load())
      return BUSY;
  }
}
