// Another process on the game folder, as a second launcher would be: Python's own flock
// takes the folder's lock and holds it until the process is stopped, or only looks.
#pragma once

#include <unistd.h>

#include <string>

#include "testing/serverProcess.h"
#include "testing/testUtil.h"

namespace kedtest
{
inline constexpr const char *HOLD_FOLDER_LOCK = "import fcntl, os, sys, time\n"
                                                "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                                                "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                                                "open(sys.argv[2], 'w').close()\n"
                                                "time.sleep(3600)\n";

// Starts the holder; true once it holds the lock (`marker` is its sign).
inline bool hold_folder_lock(testutil::ServerProcess &holder, const std::string &folder, const std::string &marker,
                             const std::string &log)
{
  if (!holder.start({testutil::PYTHON, "-c", HOLD_FOLDER_LOCK, folder, marker}, log))
    return false;
  for (int i = 0; i < 3000 && holder.running(); i++)
  {
    if (access(marker.c_str(), F_OK) == 0)
      return true;
    usleep(10000);
  }
  return false;
}

// "busy" when another process holds the folder's lock, else "free".
inline std::string folder_lock_seen_from_outside(const std::string &folder)
{
  return testutil::run_python("import fcntl, os, sys\n"
                              "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                              "try:\n"
                              "    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                              "    print('free')\n"
                              "except BlockingIOError:\n"
                              "    print('busy')\n",
                              {folder})
      .out;
}
} // namespace kedtest
