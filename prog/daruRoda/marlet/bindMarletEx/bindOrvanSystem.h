// The native modules "platform" (platform identity, locale, console constants) and
// "orvan.system" (settings block, command line, log folder, screen, message boxes, window
// title, exit hook).
#pragma once

class SdModules;

namespace bindmarlet
{
// Each registers its module in the manager's VM. "orvan.system" needs the "DataBlock"
// module registered first. Main thread.
bool bind_platform(SdModules &modules);
bool bind_orvan_system(SdModules &modules);

// The host function `exit` calls with the code; null (the default) makes `exit` only log.
using ExitFunction = void (*)(int code);
void set_exit_function(ExitFunction function);

inline constexpr char NO_MAIN_SCREEN[] = "MacOSX: Cannot get the main screen";
} // namespace bindmarlet
