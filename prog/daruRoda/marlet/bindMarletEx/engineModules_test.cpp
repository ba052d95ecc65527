/*
 * Checks that a single registration call makes a fixed list of script modules requirable, and that
 * one module left out of it stays unavailable. The test registers the modules, runs the delayed
 * main-thread actions, then requires each name from a script.
 */
#include "prog/daruRoda/marlet/bindMarletEx/engineModules.h"

#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanWorkcycle.h"

#include "prog/engine/coreUtil/delayedAction.h"
#include "script/stdlib/sdModulesTestUtil.h"

#include <gtest/gtest.h>

namespace
{
using sdmodulestest::ModulesFixture;

class EngineModules : public ModulesFixture
{
protected:
  void TearDown() override
  {
    // The workcycle record refers to this VM, so it goes before the base fixture tears down.
    bindmarlet::workcycle_unregister_vm(vm);
    ModulesFixture::TearDown();
  }
};

TEST_F(EngineModules, EveryModuleIsRegisteredAndRequirable)
{
  bindmarlet::register_engine_modules(*mods, "launcher_main");
  perform_delayed_actions_main();
  for (const char *name : {"orvan.memtrace", "orvan.debug", "orvan.perf", "orvan.time", "orvan.math", "orvan.iso8601",
                           "orvan.workcycle", "platform", "orvan.fs", "orvan.localize", "orvan.random", "hash", "regexp2", "utf8",
                           "DataBlock", "orvan.system", "orvan.shell", "kepfile_parse", "base64"})
    EXPECT_EQ(runWithModule(name, "m", "return m != null"), "true") << name;
  // "orvan.fs.vrom" is built but not registered for the launcher.
  EXPECT_EQ(require("orvan.fs.vrom", false), "null");
}
} // namespace
