// Start-up housekeeping: the log folder, this run's log file name and the removal of
// old logs; and which CA bundle verifies which TLS hosts.
#pragma once

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

class KePath;

inline constexpr int64_t LOG_RETENTION_SECONDS = 2592000; // 30 days
inline constexpr const char *DEFAULT_CA_BUNDLE = "../Resources/ca-bundle.crt";

// Chooses the log folder (the home folder joined with folderName, or the "log_dir"
// option as given), names this run's file, starts the engine log in it and removes old
// files. Answers the log file's path (valid for the run) or null when the folder cannot
// be made.
const char *clean_log_folder(const char *folderName, const char *extension);

// What clean_log_folder takes from the process, given explicitly.
struct LogFolderEnv
{
  std::vector<std::string> args; // the command line after the program name
  std::string home;
  int64_t now = 0; // seconds, the clock old files are measured against
  struct tm local = {};
  int pid = 0;
  bool startLog = true;
};
const char *clean_log_folder_with(const char *folderName, const char *extension, const LogFolderEnv &env);

// "<prefix>YYYY_MM_DD_hh_mm_ss_<pid>.<extension>" from the local time and the process id.
void makeLogFileName(std::string &name, const char *extension, const char *prefix);
std::string makeLogFileNameAt(const char *extension, const char *prefix, const struct tm &local, int pid);
// Whether a file name is one makeLogFileName makes (with no prefix or "browser_").
bool isLauncherLogName(const std::string &name);

// The browser's log file beside this run's log, named on the first call.
const char *getBrowserLogPath(const char *extension);
// This run's log file path ("" before clean_log_folder).
const KePath &logFilePath();

// Points the HTTP manager's per-host CA map at path (DEFAULT_CA_BUNDLE when null) for
// each host (the built-in list when hosts is null). False, with the map unchanged, when
// the file does not exist.
bool setCaBundlePath(const char *const *hosts, int count, const char *path);
// The built-in hosts (from the session settings), count 4.
const char *const *getDefaultCaHosts(int &count);
