// The launcher's process entry: the engine's run time, the command line, the base
// paths, the working folder and the log file are prepared before the application
// object starts launching.
#pragma once

#include <string>
#include <vector>

// The engine base paths the "addpath" values give, in order: a relative value is taken
// under the current folder, an absolute one as it is; each ends in '/' and is
// simplified. Empty values are skipped. The empty base path comes after these.
std::vector<std::string> addPathBasePaths(const std::string &currentFolder, const std::vector<std::string> &values);

// The working folder for a program started as argv0 from currentFolder without
// "rootdir": the program's folder, and inside an application bundle's MacOS folder its
// "../Resources/game/" folder; simplified, ending in '/'.
std::string launcherWorkingFolder(const std::string &argv0, const std::string &currentFolder);

inline constexpr const char *LOG_FOLDER_NAME = "SkyrendLauncherLogs";

// The whole entry; returns only when the application's run loop is stopped.
int orvanProcessEntry(int argc, char **argv);
