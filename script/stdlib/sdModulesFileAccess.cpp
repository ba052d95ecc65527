// Module file access over the engine file layer.
#include "script/stdlib/sdModulesFileAccess.h"

#include "prog/engine/coreUtil/strUtil.h"
#include "prog/engine/ioSys/fileHandle.h"
#include "prog/engine/ioSys/fileOps.h"
#include "prog/engine/ioSys/filePathUtil.h"
#include "prog/engine/ioSys/fileResolve.h"
#include "prog/engine/ioSys/namedMount.h"
#include "prog/engine/log/log.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace
{
constexpr const char SCRIPT_EXTENSION[] = ".mrl";

// The path under which the file layer finds the name, or the name itself.
std::string found_path(const std::string &name)
{
  // A null result leaves the name as asked, so missing.mrl stays missing.mrl and the failure
  // appears later, when readFile tries to open it.
  const char *found = resolve_file_path_with_vromfs(name.c_str());
  return found ? std::string(found) : name;
}

void simplify(std::string &path)
{
  // simplify_file_path edits a zero-terminated buffer in place, so the string is copied out and
  // read back up to the new terminator.
  std::vector<char> buffer(path.begin(), path.end());
  buffer.push_back('\0');
  simplify_file_path(buffer.data());
  path = buffer.data();
}
} // namespace

bool sdmodules_is_script_name(const char *name)
{
  size_t len = strlen(name);
  // The length test comes first because name + len - 4 would point before the start of a shorter
  // name; .mrl itself, with length 4, passes.
  return len > 3 && strcmp(name + len - 4, SCRIPT_EXTENSION) == 0;
}

void SdModulesOrvanFileAccess::destroyIfOwned()
{
  if (ownedByManager)
    delete this;
}

void SdModulesOrvanFileAccess::searchTargets(const char *requestedName, bool &native, bool &script)
{
  if (flags & FLAG_ANY_NAME_IS_SCRIPT)
    return;
  if (sdmodules_is_script_name(requestedName))
    native = false;
  else
    script = false;
}

void SdModulesOrvanFileAccess::resolveFileName(const char *requestedName, const char *requester, std::string &out)
{
  out.clear();
  bool scriptName = sdmodules_is_script_name(requestedName);
  if (requester && requestedName[0] != '%' && (scriptName || (flags & FLAG_ANY_NAME_IS_SCRIPT)))
  {
    // The two extra bytes leave room for the slash and the terminator. The resize then drops the
    // zero padding; without it the requested name would land behind a zero byte and c_str() would
    // end at the folder.
    scratchPath.assign(strlen(requester) + 2, '\0');
    path_get_folder(scratchPath.data(), requester);
    path_append_slash(scratchPath.data());
    scratchPath.resize(strlen(scratchPath.c_str()));
    scratchPath += requestedName;
    simplify(scratchPath);
    // The file layer reads the real file system in this system, so check_file_exists
    // (which also looks into mounted packed images) decides.
    const char *candidate = scratchPath.c_str();
    // With the any-name flag, folder asked from ui/main.mrl may name the directory ui/folder; the
    // directory check rejects it and the plain try below goes on.
    if (is_named_mount_set_for_path(candidate) && check_file_exists(candidate) &&
        (scriptName || !check_dir_exists(candidate)))
      out = found_path(scratchPath);
  }
  if (out.empty() && is_named_mount_set_for_path(requestedName))
  {
    std::string plain(requestedName);
    simplify(plain);
    out = found_path(plain);
  }
  if (canonicalizePaths && !out.empty())
  {
    char canonical[PATH_MAX];
    // When realpath fails, as for a path absent from disk, out keeps its text.
    if (realpath(out.c_str(), canonical))
      out = canonical;
  }
}

bool SdModulesOrvanFileAccess::readFile(const std::string &resolvedName, const char *requestedName,
                                        std::vector<char> &out, std::string &errorText)
{
  FileHandle fp = file_open(resolvedName.c_str(), VF_READ | VF_QUIET);
  if (!fp)
  {
    errorText = std::string("Script file ") + requestedName + " (" + resolvedName + ") not found";
    return false;
  }
  int length = file_length(fp);
  // The buffer is one byte longer than the file, so an empty file gives a single zero byte and
  // succeeds; a negative length skips the read and fails below.
  out.assign(size_t(length > 0 ? length : 0) + 1, '\0');
  int got = length > 0 ? file_read(fp, out.data(), length) : 0;
  if (length < 0 || got != length)
  {
    logerr("Failed to read script file %s (%s)", requestedName, resolvedName.c_str());
    errorText = std::string("Failed to read script file ") + requestedName + " (" + resolvedName + ")";
    file_close(fp);
    out.clear();
    return false;
  }
  out[size_t(length)] = '\0';
  file_close(fp);
  return true;
}
