/*
 * Builds full module paths from the executable's folder, opens the first that loads and asks its
 * entry for the function table. loadSciterApi keeps that table in one unlocked static pointer,
 * which useSciterApi can replace; loadSciterApiFrom neither reads nor sets it. A failed load ends
 * the process instead of returning.
 */
#include "launcher/ui/sciterModule.h"
#include "platform/sciter/leakChecks.h"

#include "prog/engine/log/fatal.h"
#include "prog/engine/log/log.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

namespace
{
constexpr const char *SCITER_ENTRY = "SciterAPI";
// Relative to the executable's folder: beside it, the bundle's frameworks, and the
// folder that holds the bundle.
constexpr const char *MODULE_PLACES[] = {"/", "/../Frameworks/", "/../../../"};

ISciterAPI *loadedApi = nullptr;

std::string executableDir()
{
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0)
    return ".";
  // readlink adds no terminating null, so the length comes from n.
  std::string p(path, size_t(n));
  size_t slash = p.rfind('/');
  // "/launcher" gives an empty folder, which still works because each place starts with a slash.
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

[[noreturn]] void failLoading(const char *what, const std::string &detail)
{
  fprintf(stderr, "[%s] Unable to %s: %s\n", "loadSciterApi", what, detail.c_str());
  fflush(stderr);
  logerr("[%s] Unable to %s: %s", "loadSciterApi", what, detail.c_str());
  flush_all_std_and_debug();
  // _exit runs no exit handlers and flushes no stdio buffers, hence the flushes above.
  _exit(1);
}
} // namespace

std::vector<std::string> sciterModuleCandidates(const std::string &exeDir)
{
  std::vector<std::string> out;
  for (const char *place : MODULE_PLACES)
    out.push_back(exeDir + place + SCITER_DLL_NAME);
  return out;
}

ISciterAPI *loadSciterApiFrom(const std::string &exeDir)
{
  void *module = nullptr;
  std::string firstError;
  for (const std::string &path : sciterModuleCandidates(exeDir))
  {
    // A full path: dlopen searches nothing else for a name with a slash.
    module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module)
      break;
    const char *e = dlerror();
    // Keeps the error for the first place, beside the executable, not that of the last fallback.
    if (firstError.empty())
      firstError = e ? e : path;
  }
  if (!module)
    failLoading("load library", firstError);
  auto *entry = reinterpret_cast<SciterAPI_ptr *>(dlsym(module, SCITER_ENTRY));
  ISciterAPI *api = entry ? entry() : nullptr;
  if (!api)
    failLoading("get symbol", SCITER_ENTRY);
  // The module is left open because the table's functions live in it.
  return api;
}

ISciterAPI *loadSciterApi()
{
  if (!loadedApi)
    loadedApi = loadSciterApiFrom(executableDir());
  return loadedApi;
}

void useSciterApi(ISciterAPI *api)
{
  loadedApi = api;
}
