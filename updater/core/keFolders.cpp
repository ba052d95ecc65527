/*
 * Answers where the program runs and where it may put things: working, executable, home and
 * temporary folders, plus unused file names. The name functions combine random parts with an
 * existence check and create nothing, so making the file is up to the caller.
 */
#include "updater/core/keFolders.h"

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "updater/core/keLog.h"

namespace
{
constexpr size_t CWD_BUFFER = 4096;
constexpr const char *DEFAULT_TEMP_DIR = "/var/tmp/";
constexpr int TEMP_NAME_LETTERS = 8;
constexpr int UNIQUE_NAME_TRIES = INT_MAX;

std::string read_executable_path()
{
  // readlink adds no terminator, so the text is built from the returned length. On failure the
  // path is empty.
  std::vector<char> buf(PATH_MAX + 1, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0)
    return {};
  return std::string(buf.data(), size_t(n));
}

bool exists(const std::string &path)
{
  return access(path.c_str(), F_OK) == 0;
}
} // namespace

KePath ke_current_dir()
{
  // If the folder's path cannot be read or does not fit, "." still names it for relative use.
  std::vector<char> buf(CWD_BUFFER, '\0');
  if (!getcwd(buf.data(), buf.size()))
    return KePath(".");
  return KePath(std::string(buf.data()));
}

bool ke_set_current_dir(const KePath &path)
{
  return chdir(path.c_str()) == 0;
}

KePath ke_executable_path()
{
  // Filled on first use, before any worker thread of the library asks for it.
  static const std::string executable = read_executable_path();
  return KePath(executable);
}

KePath ke_executable_dir()
{
  return ke_executable_path().parent();
}

std::string ke_home_dir_text()
{
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  passwd entry;
  passwd *found = nullptr;
  // ERANGE means the entry did not fit, so the buffer doubles, for example from 16384 to 32768,
  // until it does.
  while (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE)
    buf.resize(buf.size() * 2);
  if (!found || !found->pw_dir)
    return {};
  // pw_dir points into buf, so the text is copied into the returned string before buf goes away.
  return found->pw_dir;
}

KePath ke_home_dir()
{
  return KePath(ke_home_dir_text());
}

KePath ke_temp_dir()
{
  const char *env = getenv("TMPDIR");
  return KePath(std::string(env ? env : DEFAULT_TEMP_DIR));
}

KePath ke_temp_path(const std::string &name)
{
  return KePath(ke_temp_dir(), name);
}

KePath ke_temp_file_name()
{
  const KePath dir = ke_temp_dir();
  for (;;)
  {
    std::string name(TEMP_NAME_LETTERS, 'a');
    for (char &c : name)
      c = char('a' + rand() % 26);
    KePath candidate(dir, name);
    if (!exists(candidate.str()))
      return candidate;
  }
}

KePath ke_unique_name(const std::string &text)
{
  for (int i = 0; i < UNIQUE_NAME_TRIES; i++)
  {
    // The number is appended after a dot, so "setup" may become "setup.12345".
    std::string candidate = text + "." + std::to_string(rand());
    if (!exists(candidate))
      return KePath(candidate);
  }
  ke_log("Couldn't find unique number for %s after %d tries", text.c_str(), UNIQUE_NAME_TRIES);
  return KePath();
}
