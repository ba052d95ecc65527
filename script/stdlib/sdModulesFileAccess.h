// How the module manager finds and reads script files: the contract it relies on, and
// the implementation over the engine file layer (base paths, "%name/..." mounts and
// mounted packed images).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

class ISdModulesFileAccess
{
public:
  virtual ~ISdModulesFileAccess() = default;
  // Called once by the manager's destructor: an instance the manager owns deletes itself.
  virtual void destroyIfOwned() = 0;
  // The module's identity (cache key, __filename__, source name): two spellings of one
  // file must give the same text. The requester is the resolved name of the module
  // asking, or null at top level. An empty result is allowed; readFile then fails.
  virtual void resolveFileName(const char *requestedName, const char *requester, std::string &out) = 0;
  // The file's bytes followed by one zero byte; false with a message naming both names.
  virtual bool readFile(const std::string &resolvedName, const char *requestedName, std::vector<char> &out,
                        std::string &errorText) = 0;
  // Both flags arrive true; clearing one keeps the name away from that registry.
  virtual void searchTargets(const char *requestedName, bool &native, bool &script) = 0;
};

class SdModulesOrvanFileAccess : public ISdModulesFileAccess
{
public:
  // Bit 0 of flags: any name may be a script file and is searched in both registries.
  static constexpr int32_t FLAG_ANY_NAME_IS_SCRIPT = 1;

  SdModulesOrvanFileAccess(bool ownedByManager, int32_t flags) : flags(flags), ownedByManager(ownedByManager) {}

  void destroyIfOwned() override;
  void resolveFileName(const char *requestedName, const char *requester, std::string &out) override;
  bool readFile(const std::string &resolvedName, const char *requestedName, std::vector<char> &out,
                std::string &errorText) override;
  void searchTargets(const char *requestedName, bool &native, bool &script) override;

  int32_t flags;
  // Replace resolved names by the system's canonical absolute path when it has one.
  bool canonicalizePaths = false;
  bool ownedByManager;

private:
  // Reused for candidate paths.
  std::string scratchPath;
};

// True for names longer than 3 characters ending in ".mrl".
bool sdmodules_is_script_name(const char *name);
