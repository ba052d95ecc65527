// What the window and its event handler reach of the script host and the application
// shell, which are built beside them: each pointer is set to the real operation when
// those parts are wired together. A null pointer is skipped with a debug line.
#pragma once

// callScriptFunction: calls the root-table function `name` without arguments.
extern bool (*callScriptFunctionHook)(const char *name, bool *result, bool reportMissing);
// reloadScriptVm: shuts the script machine down, sets it up again and notifies it.
extern void (*reloadScriptVmHook)();
// Mounts the launcher's virtual file system again (the "-data" folders or the archive).
extern void (*remountLauncherContentHook)();
// Stores the launcher's exit code.
extern void (*setLauncherExitCodeHook)(int exitCode);
// Asks the application to terminate on the main thread without waiting.
extern void (*requestAppTerminateHook)();
// The launcher's CA bundle file ("ca-bundle.crt" in the bundle's resources); null, or
// a null answer, takes the content services' default path.
extern const char *(*caBundlePathHook)();
