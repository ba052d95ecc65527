/*
 * Keeps a process-wide table from mount names to folders and uses it to split "%name/rest" paths.
 * Registration checks the name and tidies the folder before taking the write lock; queries go
 * through lookup() or walk the map under the read lock. Path resolution hands back the folder and
 * the rest separately and leaves joining them to the caller.
 */
#include "prog/engine/ioSys/namedMount.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/rwLock.h"

namespace
{
// 32-bit FNV-1: multiply, then mix in the byte.
struct Fnv1Hash
{
  size_t operator()(const std::string &s) const
  {
    uint32_t h = 2166136261u;
    for (unsigned char c : s)
      h = (h * 16777619u) ^ c;
    return h;
  }
};

struct MountTable
{
  RwLock lock; // guards map
  std::unordered_map<std::string, std::string, Fnv1Hash> map;

  MountTable() { rwlock_init(&lock); }
  ~MountTable() { rwlock_destroy(&lock); }
};

// Created on first use so that other start-up code may register mounts in any order.
MountTable &table()
{
  static MountTable t;
  return t;
}

// Scoped holders release the lock on every way out of a function, including early returns.
class ReadHold
{
public:
  ReadHold() { rwlock_lock_read(&table().lock); }
  ~ReadHold() { rwlock_unlock_read(&table().lock); }
};

class WriteHold
{
public:
  WriteHold() { rwlock_lock_write(&table().lock); }
  ~WriteHold() { rwlock_unlock_write(&table().lock); }
};

bool is_name_char(char c)
{
  // Explicit ASCII ranges keep the result independent of the locale and reject the bytes of
  // multi-byte characters.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_valid_name(const char *name)
{
  size_t len = strlen(name);
  // The longest accepted name has 63 characters. An empty name passes too, as all_of is true for
  // an empty range.
  if (len >= size_t(MAX_NAMED_MOUNT_NAME_LEN))
    return false;
  return std::all_of(name, name + len, is_name_char);
}

// Without trailing separators; "." is "". A lone "/" stays: stripping it would turn the
// root folder into "relative to the base paths".
std::string stored_folder(const char *folder)
{
  std::string f(folder);
  // For "./" the loop leaves ".", which the next test turns into "".
  while (f.size() > 1 && (f.back() == '/' || f.back() == '\\'))
    f.pop_back();
  if (f == "." || f == "\\")
    f.clear();
  return f;
}

const char *lookup(const std::string &name)
{
  ReadHold hold;
  auto it = table().map.find(name);
  // The text outlives the read lock because it lives in the map's node, and a rehash caused by
  // adding other mounts does not move nodes.
  return it == table().map.end() ? nullptr : it->second.c_str();
}
} // namespace

void set_named_mount(const char *name, const char *folder)
{
  if (!name)
    return;
  // Names are stored without the '%', so "%res" and "res" are the same mount.
  if (*name == '%')
    name++;
  if (!is_valid_name(name))
    return;
  WriteHold hold;
  if (!folder)
  {
    table().map.erase(name);
    return;
  }
  table().map[name] = stored_folder(folder);
}

const char *get_named_mount(const char *name, int32_t len)
{
  if (!name || len < -1)
    return nullptr;
  if (len == -1)
    return lookup(name);
  // strnlen stops at a terminator, so a len longer than the text is harmless.
  return lookup(std::string(name, strnlen(name, size_t(len))));
}

const char *resolve_named_mount_in_path(const char *path, const char *&mnt_folder)
{
  // Set before any return, so the caller gets a valid string even for a null path or an unknown
  // mount.
  mnt_folder = "";
  if (!path || *path != '%')
    return path;
  const char *name = path + 1;
  const char *slash = strchr(name, '/');
  if (!slash)
  {
    const char *folder = lookup(name);
    if (!folder)
    {
      logerr("named mount <%s> not set", name);
      return path;
    }
    mnt_folder = folder;
    return "";
  }
  int nameLen = int(slash - name);
  const char *folder = lookup(std::string(name, size_t(nameLen)));
  if (!folder)
  {
    logerr("named mount <%.*s> not set for %s", nameLen, name, path);
    return path;
  }
  mnt_folder = folder;
  // Folder "res" with "%data/a.blk" gives "/a.blk" as the rest. For an empty folder the slash is
  // skipped, giving "a.blk"; otherwise the joined path would become absolute.
  return *folder ? slash : slash + 1;
}

bool is_named_mount_set_for_path(const char *path)
{
  if (!path || *path != '%')
    return true;
  const char *name = path + 1;
  const char *slash = strchr(name, '/');
  size_t len = slash ? size_t(slash - name) : strlen(name);
  return lookup(std::string(name, len)) != nullptr;
}

const char *find_named_mount_by_folder(const char *path)
{
  if (!path)
    return nullptr;
  ReadHold hold;
  // An empty folder matches any path, as comparing zero characters gives equality. With several
  // matches the winner depends on the hash order.
  for (const auto &[name, folder] : table().map)
    if (strncmp(path, folder.c_str(), folder.size()) == 0)
      return name.c_str();
  return nullptr;
}

void dump_named_mounts()
{
  std::vector<std::pair<std::string, std::string>> sorted;
  {
    // The entries are copied under the lock, then sorted and logged after its release, so logging
    // does not hold up writers.
    ReadHold hold;
    sorted.assign(table().map.begin(), table().map.end());
  }
  std::sort(sorted.begin(), sorted.end());
  logdbg("registered %d named mount(s)%s", int(sorted.size()), sorted.empty() ? "" : ":");
  for (const auto &[name, folder] : sorted)
    logdbg("  %%%s = %s", name.c_str(), folder.c_str());
}
