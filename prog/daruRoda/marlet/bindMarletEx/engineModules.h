// Registers the engine's script modules with a module manager, in the order the
// launcher's script set-up uses ("orvan.math" before "DataBlock", whose methods exchange
// math class instances). The one list of them: the launcher and the tests both call it.
#pragma once

class SdModules;

namespace bindmarlet
{
// The workcycle record it creates, under `workcycleName`, belongs to the caller
// (workcycle_unregister_vm before the machine closes).
void register_engine_modules(SdModules &modules, const char *workcycleName);
} // namespace bindmarlet
