// Application bundles: X.app/Contents/{MacOS,Resources,Frameworks,Info.plist}. The main
// bundle is X.app when the running executable's real path is X.app/Contents/MacOS/NAME,
// else the executable's own folder (a loose program). Info.plist is read as the XML
// property list: the string values of its top-level dictionary.
#pragma once

#include <map>
#include <string>
#include <string_view>

struct AppBundle
{
  std::string path;           // no trailing '/'
  std::string executablePath; // the real path it was derived from
  bool isApplication = false; // an X.app folder, not a loose executable's folder
  std::map<std::string, std::string> info;

  // An Info.plist value, "" when missing.
  std::string infoValue(const char *key) const;
};

// Derives the bundle from an executable's real path and reads its Info.plist when it is
// an application bundle (a missing or malformed list leaves info empty). False for a
// path without a folder.
bool bundle_for_executable(const std::string &realExecutablePath, AppBundle &out);

// The string values of the top-level <dict> of an XML property list, keyed by their
// <key>; entries of other types are skipped, character references decoded. False when
// the text holds no top-level dictionary or is malformed.
bool parse_info_plist(std::string_view text, std::map<std::string, std::string> &out);

// The running program's real path (realpath of /proc/self/exe), "" when unknown.
std::string bundle_running_executable();

// The main bundle of the process, derived once; null when the executable's path is
// unknown.
const AppBundle *main_bundle();
// Tests and hosts that run from another place: derive the main bundle from this path
// from now on (empty: from the running executable again).
void set_main_bundle_executable(const std::string &realExecutablePath);
