/*
 * Picks the folder for this run's log, names the file, clears out old files and fills the HTTP
 * manager's per-host CA map. clean_log_folder gathers the command line, home folder, clock and
 * process id, and clean_log_folder_with does the work from those values. The chosen path stays in
 * a function-local static that logFilePath and getBrowserLogPath read, so the folder must be
 * settled before the browser log is named. The CA functions share no state with the logging half.
 */
#include "launcher/content/logFolder.h"

#include "prog/engine/log/log.h"
#include "prog/engine/startup/argStore.h"
#include "updater/core/keConfig.h"
#include "updater/core/keFiles.h"
#include "updater/core/keFind.h"
#include "updater/core/keFolders.h"
#include "updater/core/keLog.h"
#include "updater/core/kePath.h"
#include "updater/core/net/keHttp.h"
#include "updater/session/keSessionSettings.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

namespace
{
KePath &logPath()
{
  // clean_log_folder_with returns path.c_str() from this object, so it has to outlive the call; a
  // second call reassigns it.
  static KePath path;
  return path;
}
std::string &browserLogPath()
{
  static std::string path;
  return path;
}
} // namespace

const KePath &logFilePath()
{
  return logPath();
}

// A null prefix or extension counts as empty. tm_year counts from 1900 and tm_mon from 0, so 126
// and 0 print as 2026_01. The head holds 63 characters and the date takes 10, so a prefix of up to
// 53 leaves the date whole.
std::string makeLogFileNameAt(const char *extension, const char *prefix, const struct tm &t, int pid)
{
  char head[64], tail[96];
  snprintf(head, sizeof(head), "%s%04d_%02d_%02d", prefix ? prefix : "", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  snprintf(tail, sizeof(tail), "_%02d_%02d_%02d_%d.%s", t.tm_hour, t.tm_min, t.tm_sec, pid, extension ? extension : "");
  return std::string(head) + tail;
}

void makeLogFileName(std::string &name, const char *extension, const char *prefix)
{
  time_t now = time(nullptr);
  struct tm local = {};
  localtime_r(&now, &local);
  name = makeLogFileNameAt(extension, prefix, local, int(getpid()));
}

bool isLauncherLogName(const std::string &name)
{
  static const std::regex pattern("^(browser_)?[0-9]{4}_[0-9]{2}_[0-9]{2}_[0-9]{2}_[0-9]{2}_[0-9]{2}_[0-9]+\\.[A-Za-z0-9]+$");
  return std::regex_match(name, pattern);
}

const char *clean_log_folder_with(const char *folderName, const char *extension, const LogFolderEnv &env)
{
  KePath &path = logPath();
  path = KePath(KePath(env.home), folderName ? folderName : "");
  std::vector<const char *> argv;
  // env.args leaves out the program name, so an empty string takes index 0 as in a real argv.
  argv.push_back("");
  for (const std::string &a : env.args)
    argv.push_back(a.c_str());
  bool ownFolder = true;
  {
    KeConfig config;
    config.parseArgs(argv.data(), int(argv.size()), 1);
    std::string logDir = config.keys.count("log_dir") ? config.getString("log_dir") : std::string();
    if (!logDir.empty())
    {
      path = KePath(logDir);
      ownFolder = false;
    }
  }
  if (!ke_is_folder_path(path) && !ke_create_folders(path))
  {
    ke_log("Couldn't create folder %s", path.c_str());
    return nullptr;
  }
  // path refers to the shared static and is about to become the file's path, so the folder is
  // copied first for the scan below.
  KePath folder = path;
  path = KePath(folder, makeLogFileNameAt(extension, "", env.local, env.pid));
  ke_log("Log path %s", path.c_str());
  if (env.startLog)
    start_log_to_file(path.c_str(), true, false, 0, false);

  // A folder of the launcher's own holds nothing else; a folder the user named may hold
  // anything (a home folder), so only the names the launcher makes are removed there.
  KePathSet files = ke_find_files(folder, "*", false);
  for (const KePath &file : files)
  {
    struct stat st;
    if (stat(file.c_str(), &st) != 0)
    {
      ke_log("Couldn't get stat for file %s", file.c_str());
      continue;
    }
    // An age of exactly 2592000 seconds stays and 2592001 goes. A ctime later than env.now gives a
    // negative age, which also stays.
    if (env.now - int64_t(st.st_ctime) <= LOG_RETENTION_SECONDS)
      continue;
    if (!ownFolder && !isLauncherLogName(file.fileName().str()))
      continue;
    if (ke_delete_file(file))
      ke_log("File %s is older than %d days and has been removed", file.c_str(), int(LOG_RETENTION_SECONDS / 86400));
    else
      ke_log("Couldn't remove old file %s", file.c_str());
  }
  return path.c_str();
}

const char *clean_log_folder(const char *folderName, const char *extension)
{
  LogFolderEnv env;
  int argc = ovs_get_argc();
  const char *const *argv = ovs_get_argv();
  for (int i = 1; i < argc; i++)
    env.args.push_back(argv[i] ? argv[i] : "");
  env.home = ke_home_dir().str();
  // One clock reading feeds both the retention check and the file name, so the two cannot
  // disagree.
  time_t now = time(nullptr);
  env.now = int64_t(now);
  localtime_r(&now, &env.local);
  env.pid = int(getpid());
  return clean_log_folder_with(folderName, extension, env);
}

const char *getBrowserLogPath(const char *extension)
{
  std::string &path = browserLogPath();
  if (path.empty())
  {
    std::string name;
    makeLogFileName(name, extension, "browser_");
    path = KePath(logPath().parent(), name).str();
  }
  return path.c_str();
}

const char *const *getDefaultCaHosts(int &count)
{
  static const char *hosts[4];
  const KeSessionSettings &s = ke_session_settings();
  for (int i = 0; i < 4; i++)
    hosts[i] = s.caHosts[i].c_str();
  count = 4;
  return hosts;
}

bool setCaBundlePath(const char *const *hosts, int count, const char *path)
{
  if (!path)
    path = DEFAULT_CA_BUNDLE;
  if (!ke_file_exists(KePath(path)))
  {
    logdbg("CA file %s doesn't exist", path);
    return false;
  }
  // count is overwritten here, so whatever the caller passed is ignored when hosts is null.
  if (!hosts)
    hosts = getDefaultCaHosts(count);
  KeHttpManager &http = KeHttpManager::instance();
  for (int i = 0; i < count; i++)
    if (hosts[i])
      http.caFiles[hosts[i]] = KePath(path);
  return true;
}
