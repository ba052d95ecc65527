// How the launcher's module manager finds and reads scripts: only in the launcher's
// virtual file system (the resource archive, mounted plugins and "-data" folders), never
// in the plain file system. Names that are ".links" redirections resolve to their alias.
#pragma once

#include "script/stdlib/sdModulesFileAccess.h"

class FileManager;

class ScriptFileAccess final : public ISdModulesFileAccess
{
public:
  // The instance is static and shared by every module manager: managers never delete it.
  void destroyIfOwned() override {}
  // The ".links" alias of the file when it is a mounted redirection, else the name as asked.
  void resolveFileName(const char *requestedName, const char *requester, std::string &out) override;
  // Appends the file's bytes and one zero byte to out.
  bool readFile(const std::string &resolvedName, const char *requestedName, std::vector<char> &out,
                std::string &errorText) override;
  // Any name may be a native module or a script file: both are searched.
  void searchTargets(const char *requestedName, bool &native, bool &script) override;
};

// The one instance every module manager of the launcher is given.
ScriptFileAccess &scriptFileAccess();
