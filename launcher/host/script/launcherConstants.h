// The integer constants of the launcher's scripts (window modes, platforms, plugin mount
// modes, the downloader's states and error codes), resolved by the compiler as
// compile-time values in every script.
#pragma once

class SDVM;

// Puts them into the machine's constants table, in their fixed order; false when a slot
// could not be made.
bool putLauncherConstants(SDVM *vm);
