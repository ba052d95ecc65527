#include "updater/core/keFind.h"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "updater/core/keLog.h"

namespace
{
constexpr size_t LINK_BUFFER = 4096;

// The folder part of a search is a name, not a pattern: "Game [EU]" or "x?" would
// otherwise match (and let the tree removal delete) entries of sibling folders.
std::string escape_glob(const std::string &text)
{
  std::string out;
  out.reserve(text.size());
  for (char c : text)
  {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
      out += '\\';
    out += c;
  }
  return out;
}

// The search text of `pattern` inside `folder`: the folder escaped, the pattern as the
// path joining leaves it.
std::string search_text(const KePath &folder, const std::string &pattern)
{
  const std::string joined = KePath(folder, pattern).str();
  const std::string &base = folder.str();
  if (base.empty() || joined.compare(0, base.size(), base) != 0)
    return joined;
  return escape_glob(base) + joined.substr(base.size());
}

std::vector<std::string> run_glob(const std::string &search)
{
  std::vector<std::string> out;
  glob_t g{};
  if (glob(search.c_str(), GLOB_NOSORT, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; i++)
      out.emplace_back(g.gl_pathv[i]);
  globfree(&g);
  return out;
}

bool skipped_name(const KePath &p)
{
  const std::string &t = p.str();
  const size_t slash = t.rfind('/');
  const char *name = t.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  return !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// One match of a search with what `stat` said of it (links followed).
struct Entry
{
  KePath path;
  int statErr; // 0 when `st` is valid
  struct stat st;
};

// The folder, opened once so that its entries are examined relative to it instead of
// walking the whole path again for each.
class FolderHandle
{
public:
  explicit FolderHandle(const KePath &folder) : prefix(folder.str().empty() ? std::string() : folder.str() + "/")
  {
    fd = folder.str().empty() ? AT_FDCWD : open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~FolderHandle()
  {
    if (fd >= 0)
      close(fd);
  }
  FolderHandle(const FolderHandle &) = delete;
  FolderHandle &operator=(const FolderHandle &) = delete;

  int statAt(const std::string &path, struct stat &st, int flags) const
  {
    const bool direct = (fd >= 0 || fd == AT_FDCWD) && path.compare(0, prefix.size(), prefix) == 0 &&
                        path.find('/', prefix.size()) == std::string::npos;
    int rc = direct ? fstatat(fd, path.c_str() + prefix.size(), &st, flags)
                    : (flags & AT_SYMLINK_NOFOLLOW ? lstat(path.c_str(), &st) : stat(path.c_str(), &st));
    return rc == 0 ? 0 : errno;
  }

private:
  std::string prefix;
  int fd;
};

std::vector<Entry> list_entries(const FolderHandle &folder, const std::string &search)
{
  std::vector<Entry> out;
  for (const std::string &match : run_glob(search))
  {
    Entry e{KePath(match), 0, {}};
    if (skipped_name(e.path))
      continue;
    e.statErr = folder.statAt(match, e.st, 0);
    out.push_back(std::move(e));
  }
  return out;
}

bool stat_logged(const Entry &e)
{
  if (e.statErr == 0)
    return true;
  ke_log("Couldn't read FS stat for %s, error = %d", e.path.c_str(), e.statErr);
  return false;
}

bool excluded_by(const KePath &p, const std::set<std::string> &exclusions)
{
  for (const std::string &pattern : exclusions)
    if (p.matches(pattern))
      return true;
  return false;
}

void collect(KePathSet &result, const std::vector<Entry> &entries, const std::set<std::string> &exclusions, mode_t included,
             mode_t excluded)
{
  for (const Entry &e : entries)
  {
    if (!stat_logged(e))
      continue;
    if ((e.st.st_mode & excluded) != 0 || (e.st.st_mode & included) == 0 || excluded_by(e.path, exclusions))
      continue;
    result.insert(e.path);
  }
}

void descend(KePathSet &result, const FolderHandle &folder, const std::vector<Entry> &entries, const std::string &pattern,
             const std::set<std::string> &exclusions, mode_t included, mode_t excluded, KePathSet &visited)
{
  for (const Entry &e : entries)
  {
    const KePath &p = e.path;
    if (!stat_logged(e) || (e.st.st_mode & S_IFMT) != S_IFDIR)
      continue;
    if (visited.count(p))
    {
      ke_log("Folder %s was already visited during search", p.c_str());
      continue;
    }
    visited.insert(p);
    struct stat lst;
    if (folder.statAt(p.str(), lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode))
    {
      std::vector<char> target(LINK_BUFFER, '\0');
      ssize_t n = readlink(p.c_str(), target.data(), target.size() - 1);
      if (n > 0)
      {
        // The target text as the link holds it; a relative one is not resolved.
        KePath targetPath(std::string(target.data(), size_t(n)));
        if (visited.count(targetPath))
        {
          ke_log("Symlink %s pointed to %s was already visited during search", p.c_str(), targetPath.c_str());
          continue;
        }
        visited.insert(targetPath);
      }
    }
    ke_enumerate(result, p, pattern, exclusions, included, excluded, true, &visited);
  }
}

// Every entry below the folder by its own type: links and everything that is not a
// folder count as files, and links are never followed. Duplicates are kept: names
// that differ only in case are separate entries on this disk and all must go.
void list_tree(const KePath &folder, std::multiset<KePath> &files, std::multiset<KePath> &folders)
{
  for (const char *pattern : {"*", ".*"})
    for (const std::string &match : run_glob(search_text(folder, pattern)))
    {
      KePath p(match);
      if (skipped_name(p))
        continue;
      struct stat st;
      if (lstat(p.c_str(), &st) != 0)
      {
        ke_log("Couldn't read FS stat for %s, error = %d", p.c_str(), errno);
        continue;
      }
      if (S_ISDIR(st.st_mode))
      {
        folders.insert(p);
        list_tree(p, files, folders);
      }
      else
        files.insert(p);
    }
}

bool remove_folder_logged(const KePath &p)
{
  if (rmdir(p.c_str()) == 0)
    return true;
  ke_log("Couldn't delete folder %s, error %d", p.c_str(), errno);
  ke_log("Couldn't remove folder %s", p.c_str());
  return false;
}
} // namespace

void ke_enumerate(KePathSet &result, const KePath &folder, const std::string &pattern, const std::set<std::string> &exclusions,
                  mode_t included, mode_t excluded, bool recursive, KePathSet *visited)
{
  KePathSet ownVisited;
  if (!visited)
    visited = &ownVisited;
  const FolderHandle handle(folder);
  const std::vector<Entry> matches = list_entries(handle, search_text(folder, pattern));
  collect(result, matches, exclusions, included, excluded);
  // glob's "*" never matches a leading "."; a second search finds the hidden entries.
  std::vector<Entry> hidden;
  const bool hiddenToo = !pattern.empty() && pattern[0] == '*';
  if (hiddenToo)
  {
    hidden = list_entries(handle, search_text(folder, "." + pattern));
    collect(result, hidden, exclusions, included, excluded);
  }
  if (!recursive)
    return;
  // With the pattern "*" the descent walks the very lists just collected.
  const bool same = pattern == "*";
  descend(result, handle, same ? matches : list_entries(handle, search_text(folder, "*")), pattern, exclusions, included,
          excluded, *visited);
  descend(result, handle, same ? hidden : list_entries(handle, search_text(folder, ".*")), pattern, exclusions, included,
          excluded, *visited);
}

KePathSet ke_find_files(const KePath &folder, const std::string &pattern, bool recursive)
{
  return ke_find_files_except(folder, pattern, {}, recursive);
}

KePathSet ke_find_folders(const KePath &folder, const std::string &pattern, bool recursive)
{
  return ke_find_folders_except(folder, pattern, {}, recursive);
}

KePathSet ke_find_files_except(const KePath &folder, const std::string &pattern, const std::set<std::string> &exclusions,
                               bool recursive)
{
  KePathSet out;
  ke_enumerate(out, folder, pattern, exclusions, KE_KIND_ALL, KE_KIND_FOLDER_BIT, recursive, nullptr);
  return out;
}

KePathSet ke_find_folders_except(const KePath &folder, const std::string &pattern, const std::set<std::string> &exclusions,
                                 bool recursive)
{
  KePathSet out;
  ke_enumerate(out, folder, pattern, exclusions, KE_KIND_FOLDER_BIT, 0, recursive, nullptr);
  return out;
}

bool ke_remove_tree(const KePath &folder, bool keepRoot)
{
  std::multiset<KePath> files, folders;
  list_tree(folder, files, folders);
  bool ok = true;
  for (const KePath &f : files)
  {
    if (unlink(f.c_str()) == 0)
    {
      ke_log("File %s removed", f.c_str());
      continue;
    }
    ke_log("Couldn't delete file %s, error %d", f.c_str(), errno);
    ke_log("Couldn't remove file %s", f.c_str());
    ok = false;
  }
  // Descending order: a folder's path sorts before the paths inside it.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
  {
    if (remove_folder_logged(*it))
      ke_log("Folder %s removed", it->c_str());
    else
      ok = false;
  }
  if (!keepRoot && !remove_folder_logged(folder))
    ok = false;
  return ok;
}
