// Test helper: registers the engine script modules in the order the launcher's script set-up
// uses ("orvan.math" before "DataBlock", whose methods exchange math class instances).
#pragma once

#include "prog/daruRoda/marlet/bindMarletEx/bindBase64.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindHash.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindKepfile.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanDebug.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanFs.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanLocalize.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanMath.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanRandom.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanSystem.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanTime.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanWorkcycle.h"
#include "prog/daruRoda/marlet/bindMarletEx/sdbindDataBlock.h"

namespace enginemodulestest
{
// The workcycle record it creates belongs to the caller (workcycle_unregister_vm before the
// machine closes).
inline void register_engine_modules(SdModules &modules)
{
  bindmarlet::bind_orvan_debug(modules, false);
  bindmarlet::bind_orvan_time(modules);
  bindmarlet::bind_orvan_math(&modules);
  bindmarlet::bind_orvan_iso8601(modules);
  bindmarlet::bind_orvan_workcycle(&modules, true, "launcher_main");
  bindmarlet::bind_platform(modules);
  bindmarlet::bind_orvan_fs(&modules);
  bindmarlet::bind_orvan_localize(&modules);
  bindmarlet::bind_orvan_random(modules);
  bindmarlet::bind_hash(modules);
  bindmarlet::bind_datablock(modules, true);
  bindmarlet::bind_orvan_system(modules);
  bindmarlet::bind_orvan_shell(&modules);
  bindmarlet::bind_kepfile_parse(modules);
  bindmarlet::bind_base64(modules);
}
} // namespace enginemodulestest
