// What the window and its event handler reach of the script host and the application
// shell, which are built beside them: each pointer is set to the real operation when
// those parts are wired together. A null pointer is skipped with a debug line.
#pragma once

struct UiHooks
{
  // callScriptFunction: calls the root-table function `name` without arguments.
  bool (*callScriptFunction)(const char *name, bool *result, bool reportMissing) = nullptr;
  // reloadScriptVm: shuts the script machine down, sets it up again and notifies it.
  void (*reloadScriptVm)() = nullptr;
  // Mounts the launcher's virtual file system again (the "-data" folders or the archive).
  void (*remountLauncherContent)() = nullptr;
  // Stores the launcher's exit code.
  void (*setLauncherExitCode)(int exitCode) = nullptr;
  // Asks the application to terminate on the main thread without waiting.
  void (*requestAppTerminate)() = nullptr;
  // The launcher's CA bundle file ("ca-bundle.crt" in the bundle's resources); null, or
  // a null answer, takes the content services' default path.
  const char *(*caBundlePath)() = nullptr;
};
UiHooks &uiHooks();
