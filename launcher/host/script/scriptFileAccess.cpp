/*
 * Serves script lookups from the launcher's file manager: resolving turns a requested name into
 * its link target when there is one, and reading then opens the resolved name and appends its
 * bytes to the caller's buffer.
 */
#include "launcher/host/script/scriptFileAccess.h"

#include "launcher/content/fileManager.h"
#include "launcher/host/process/launcherProcess.h"
#include "prog/engine/ioSys/genStream.h"

void ScriptFileAccess::resolveFileName(const char *requestedName, const char *, std::string &out)
{
  out = requestedName ? requestedName : "";
  if (!launcherProcess().launcherFileManager || out.empty())
    return;
  KePath link = launcherProcess().launcherFileManager->resolveLink(KePath(out));
  // An empty link leaves the requested name in place, so a later read failure names the file as
  // the script asked for it.
  if (!link.empty())
    out = link.c_str();
}

bool ScriptFileAccess::readFile(const std::string &resolvedName, const char *, std::vector<char> &out, std::string &errorText)
{
  IGenLoad *file =
      launcherProcess().launcherFileManager ? launcherProcess().launcherFileManager->openFile(resolvedName.c_str()) : nullptr;
  if (!file)
  {
    errorText = "file manager: file " + resolvedName + " doesn't exist";
    return false;
  }
  int64_t size = file->targetDataSize();
  size_t start = out.size();
  // The reported size only sizes the reservation, with a negative one counted as 0; the loop below
  // reads until readSome gives nothing more.
  out.reserve(start + size_t(size > 0 ? size : 0) + 1);
  char chunk[16384];
  for (;;)
  {
    int n = file->readSome(chunk, int(sizeof(chunk)));
    if (n <= 0)
      break;
    out.insert(out.end(), chunk, chunk + n);
  }
  out.push_back('\0');
  return true;
}

void ScriptFileAccess::searchTargets(const char *, bool &native, bool &script)
{
  native = true;
  script = true;
}

ScriptFileAccess &scriptFileAccess()
{
  static ScriptFileAccess instance;
  return instance;
}
