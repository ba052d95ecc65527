// The native module "orvan.memtrace": the VM's memory-inspection natives and the engine
// heap's allocated size, for scripts that watch their own memory.
#pragma once

class SdModules;

namespace bindmarlet
{
// False when the manager already has the module.
bool bind_orvan_debug(SdModules &modules);
} // namespace bindmarlet
