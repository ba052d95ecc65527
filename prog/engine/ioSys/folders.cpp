/*
 * Works out the process's standard folders and keeps a table of named locations. The getters
 * compute their path anew on each call, from the system, HOME and the game name, and all but the
 * executable and working folder getters create a missing folder. Initialization stores the
 * getters' results in the table, and templates call the same getters through the list of standard
 * folders. The game name has to be set before the HOME-based folders give a path. The shared state
 * has no lock.
 */
#include "prog/engine/ioSys/folders.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "prog/engine/coreUtil/strUtil.h"
#include "prog/engine/ioSys/fileOps.h"
#include "prog/engine/log/log.h"

namespace
{
// The size of the first attempt only; executable_path enlarges its buffer when this is too small.
constexpr size_t EXE_PATH_BUF_SIZE = 516;
constexpr size_t CWD_BUF_SIZE = 1548;
constexpr const char *GAMES_FOLDER = "My Games";
constexpr const char *TEMP_FOLDER = "/tmp/";
constexpr const char *DOWNLOADS_FOLDER = "downloads";
constexpr const char *CREATING_MSG = "Folders: Creating %s";

struct FolderState
{
  std::string gameName;
  // Entries are added with emplace, which never replaces one. Lookups hand out pointers into these
  // strings, and they stay valid while other entries come and go.
  std::unordered_map<std::string, std::string> locations;
  bool initialized = false;
};

// Built on first use, so it also works when called during static initialization.
FolderState &state()
{
  static FolderState s;
  return s;
}

using FolderGetter = DynString &(*)(DynString &);

struct StandardFolder
{
  const char *name;
  FolderGetter get;
};

// Names must be lower case, because placeholders are lowered before they are compared. The order
// is the order in which initialization calls the getters.
const StandardFolder STANDARD_FOLDERS[] = {
    {"exedir", folder_get_exedir},
    {"gamedir", folder_get_gamedir},
    {"gamedatadir", folder_get_gamedatadir},
    {"tempdir", folder_get_tempdir},
    {"localappdata", folder_get_local_appdata},
    {"commonappdata", folder_get_common_appdata},
    {"downloads", folder_get_downloads},
};

void set_text(DynString &out, const std::string &text)
{
  out.assign(text.c_str());
}

void create_if_missing(const DynString &path)
{
  // An empty path means the folder is unknown, so nothing is created.
  if (path.empty() || check_dir_exists(path.str()))
    return;
  logdbg(CREATING_MSG, path.str());
  mkdir(path.str());
}

// "HOME/My Games/<game>", or empty while the game name or HOME is missing: an empty first
// part would otherwise put the folder at the file system root.
std::string game_data_path()
{
  const char *home = getenv("HOME");
  if (state().gameName.empty() || !home || !home[0])
    return {};
  return std::string(home) + "/" + GAMES_FOLDER + "/" + state().gameName;
}

// Asks the system for the executable's path, growing the buffer once to the size the
// system needs; empty on failure.
std::string executable_path()
{
  std::vector<char> buf(EXE_PATH_BUF_SIZE);
  for (int attempt = 0; attempt < 2; attempt++)
  {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0)
      break;
    // readlink adds no terminator and cuts a long path silently. A result that fills the buffer
    // may be cut, so only a shorter one is accepted.
    if (size_t(n) < buf.size())
      return std::string(buf.data(), size_t(n));
    // With the Linux PATH_MAX of 4096, the buffer goes from 516 to 4097 bytes, which leaves room
    // to recognize a path of 4096 as complete.
    buf.resize(buf.size() < PATH_MAX ? size_t(PATH_MAX) + 1 : buf.size() * 2);
  }
  logerr("Could not allocate enough memory to get executable path. ");
  return {};
}

// Left to right, never rescanning replaced text.
void replace_all(std::string &text, const char *pattern, const char *replacement)
{
  // The pattern must not be empty, or the search would stay at the same place forever. One pass
  // over "a///b" with "//" to "/" gives "a//b".
  const size_t plen = strlen(pattern);
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, from))
  {
    out.append(text, from, at - from).append(replacement);
    from = at + plen;
  }
  out.append(text, from, std::string::npos);
  text.swap(out);
}
} // namespace

// Keeps the slash at the end: "/opt/game/run" gives "/opt/game/". The path is simplified in place,
// which needs a writable copy with a terminator.
DynString &folder_get_exedir(DynString &out)
{
  std::string path = executable_path();
  if (path.empty())
  {
    out.assign("");
    return out;
  }
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  simplify_file_path(buf.data());
  char *slash = strrchr(buf.data(), '/');
  if (!slash)
    out.assign("./");
  else
  {
    slash[1] = '\0';
    out.assign(buf.data());
  }
  return out;
}

// Unlike the executable folder, the path normally has no slash at its end. It is empty when getcwd
// fails, for instance because the path doesn't fit the buffer.
DynString &folder_get_gamedir(DynString &out)
{
  char buf[CWD_BUF_SIZE];
  out.assign(getcwd(buf, sizeof(buf)) ? buf : "");
  return out;
}

DynString &folder_get_gamedatadir(DynString &out)
{
  set_text(out, game_data_path());
  create_if_missing(out);
  return out;
}

DynString &folder_get_tempdir(DynString &out)
{
  out.assign(TEMP_FOLDER);
  create_if_missing(out);
  return out;
}

DynString &folder_get_local_appdata(DynString &out)
{
  return folder_get_gamedatadir(out);
}

DynString &folder_get_common_appdata(DynString &out)
{
  return folder_get_gamedatadir(out);
}

DynString &folder_get_downloads(DynString &out)
{
  std::string base = game_data_path();
  // Without a game data folder there is no downloads folder either (never "/downloads").
  set_text(out, base.empty() ? std::string() : base + "/" + DOWNLOADS_FOLDER);
  create_if_missing(out);
  return out;
}

void folders_set_game_name(const char *name)
{
  state().gameName = name ? name : "";
}

// The name is set first because the HOME-based getters read it. A second call keeps the paths
// already in the table, even under another game name.
void folders_initialize(const char *game_name)
{
  folders_set_game_name(game_name);
  for (const StandardFolder &f : STANDARD_FOLDERS)
  {
    DynString path;
    f.get(path);
    state().locations.emplace(f.name, path.str());
  }
  state().initialized = true;
}

// Splits the template into prefix, placeholder and rest: "x{tempdir}y" gives "x", "tempdir" and
// "y", and so "x/tmp/y". The placeholder may be in any case. A template with "{" but no "}" behind
// it has no placeholder and gives an empty path.
void folders_add_location(const char *name, const char *path_template, bool create)
{
  if (!name || !path_template)
    return;
  std::string tpl = path_template;
  size_t open = tpl.find('{');
  size_t close = tpl.find('}');
  std::string prefix = open == std::string::npos ? tpl : tpl.substr(0, open);
  std::string placeholder;
  std::string after;
  if (open != std::string::npos && close != std::string::npos && close > open)
  {
    placeholder = tpl.substr(open + 1, close - open - 1);
    after = tpl.substr(close + 1);
  }
  else if (open == std::string::npos)
    placeholder = close == std::string::npos ? tpl : tpl.substr(0, close);
  for (char &c : placeholder)
    c = char(to_lower_char((unsigned char)c));

  std::string result;
  for (const StandardFolder &f : STANDARD_FOLDERS)
  {
    if (placeholder.empty() || placeholder != f.name)
      continue;
    DynString folder;
    // The getter may create the standard folder itself, even when create is false.
    f.get(folder);
    result = prefix + folder.str() + after;
    // A folder such as "/tmp/" already ends in a slash, so "{tempdir}/x" would otherwise become
    // "/tmp//x".
    replace_all(result, "//", "/");
    replace_all(result, "\\/", "/");
    break;
  }

  // Leaves an existing entry as it is, while the log line below shows the path just computed.
  state().locations.emplace(name, result);
  logdbg("Added location: %s -> %s, create flag: %d", name, result.c_str(), int(create));
  if (create && !result.empty())
    mkdir(result.c_str());
}

// The pointer belongs to the table and is valid until that name is removed.
const char *folders_get_location(const char *name, const char *def)
{
  if (!name)
    return def;
  auto it = state().locations.find(name);
  return it == state().locations.end() ? def : it->second.c_str();
}

void folders_remove_location(const char *name)
{
  if (name)
    state().locations.erase(name);
}
