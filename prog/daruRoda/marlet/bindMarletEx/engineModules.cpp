/*
 * Fills one script module set with the engine's native bindings by calling their bind functions
 * one after another, a single straight sequence that keeps no state of its own.
 */
#include "prog/daruRoda/marlet/bindMarletEx/engineModules.h"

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
#include "prog/daruRoda/marlet/bindMarletEx/bindRegexp2.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindUtf8.h"
#include "prog/daruRoda/marlet/bindMarletEx/sdbindDataBlock.h"

namespace bindmarlet
{
// The workcycle name is handed on unchecked, so a null or empty one reaches its binder as it is.
// No step is conditional and no result is looked at here, so a second call on the same set runs
// every binder on it again.
void register_engine_modules(SdModules &modules, const char *workcycleName)
{
  bind_orvan_debug(modules, false);
  bind_orvan_time(modules);
  // Binders that take a pointer get the address of the caller's own set, the same one the others
  // are passed, so they add to it and not to a copy.
  bind_orvan_math(&modules);
  bind_orvan_iso8601(modules);
  bind_orvan_workcycle(&modules, true, workcycleName);
  bind_platform(modules);
  bind_orvan_fs(&modules);
  bind_orvan_localize(&modules);
  bind_orvan_random(modules);
  bind_hash(modules);
  bind_regexp2(modules);
  bind_utf8(modules);
  bind_datablock(modules, true);
  bind_orvan_system(modules);
  bind_orvan_shell(&modules);
  bind_kepfile_parse(modules);
  bind_base64(modules);
}
} // namespace bindmarlet
