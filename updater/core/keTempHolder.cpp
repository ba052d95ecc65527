#include "updater/core/keTempHolder.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include "updater/core/keFiles.h"
#include "updater/core/keFolders.h"
#include "updater/core/keLog.h"

namespace
{
// mkstemp replaces the trailing X's.
constexpr const char *TEMP_TEMPLATE = "keXXXXXX";
} // namespace

KeTempHolder::~KeTempHolder()
{
  if (!held.empty() && !ke_delete_file(held))
    ke_log("Couldn't remove temp holder %s", held.c_str());
}

bool KeTempHolder::create(const std::vector<uint8_t> &bytes)
{
  if (!held.empty())
  {
    ke_log("Temp holder already created");
    return false;
  }
  // mkstemp creates the file itself (O_EXCL, mode 0600): no guessable name to race
  // for, no planted link to follow, nothing other users can read.
  std::string name = KePath(ke_temp_dir(), TEMP_TEMPLATE).str();
  int fd = mkstemp(name.data());
  if (fd < 0)
  {
    ke_log("Couldn't save file %s, errno %d", name.c_str(), errno);
    return false;
  }
  held = KePath(name);
  bool ok = ke_write_all(fd, bytes.data(), bytes.size());
  int err = errno;
  if (close(fd) != 0 && ok)
  {
    ok = false;
    err = errno;
  }
  if (!ok)
    ke_log("Couldn't save file %s, errno %d", held.c_str(), err);
  return ok;
}
