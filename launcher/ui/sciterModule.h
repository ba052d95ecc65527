// The HTML engine's function table. The engine is a module loaded at run time, only
// from the full paths beside the executable (never by bare name, so no copy in the
// working folder or the library search path is ever taken); without it, or without
// its "SciterAPI" entry, the process cannot show its window and ends with exit code 1.
#pragma once

#include "platform/sciter/sciterApi.h"

#include <string>
#include <vector>

// The table, loaded on the first call (main thread). Never null: a failure prints
// "[loadSciterApi] Unable to load library: %s" or "... Unable to get symbol: %s" to
// the error output and the log, and exits with code 1.
ISciterAPI *loadSciterApi();
// Shorthand for the engine calls.
inline ISciterAPI &SAPI()
{
  return *loadSciterApi();
}

// The places the module is looked for, in order, for an executable in exeDir.
std::vector<std::string> sciterModuleCandidates(const std::string &exeDir);
// loadSciterApi's work for an executable in exeDir (what the death tests drive).
ISciterAPI *loadSciterApiFrom(const std::string &exeDir);
// Uses the given table from now on (a process that links the engine in, such as a test
// executable); null makes the next call load the module again.
void useSciterApi(ISciterAPI *api);
