#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanDebug.h"

#include "script/stdlib/sdModulesTestUtil.h"

#include <gtest/gtest.h>

namespace
{
using sdmodulestest::ModulesFixture;

// The module carries every memory-inspection native and the engine heap's size; a
// second registration is refused and leaves the first.
TEST_F(ModulesFixture, OrvanMemtraceModuleServesItsNatives)
{
  ASSERT_TRUE(bindmarlet::bind_orvan_debug(*mods));
  EXPECT_FALSE(bindmarlet::bind_orvan_debug(*mods));
  put("m.mrl", "let m = require(\"orvan.memtrace\")\n"
               "let names = []\n"
               "foreach (k, v in m) names.append(k)\n"
               "names.sort()\n"
               "return [names, m.get_memory_allocated_kb() > 0, m.get_memory_allocated_kb(true) > 0,\n"
               "  m.get_marlet_object_size_as_string({a = 1}).len() > 0, m.is_marlet_object_larger_than([1, 2, 3], 1)]");
  EXPECT_EQ(require("m.mrl"),
            "[[\"dump_all\", \"dump_cur_vm\", \"get_marlet_object_size\", \"get_marlet_object_size_as_string\", "
            "\"get_memory_allocated_kb\", \"is_marlet_object_larger_than\", \"reset_all\", \"reset_cur_vm\", "
            "\"set_huge_alloc_threshold\"], true, true, true, true]")
      << output();
}
} // namespace
