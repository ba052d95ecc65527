#include "prog/daruRoda/marlet/frp/frpGraph.h"

#include "prog/engine/log/logCapture.h"
#include "script/stdlib/sdModulesTestUtil.h"

#include <gtest/gtest.h>

using namespace sdmodulestest;

namespace
{
class FrpFixture : public ModulesFixture
{
protected:
  sdfrp::FrpGraph *graph = nullptr;
  void SetUp() override
  {
    ModulesFixture::SetUp();
    sdfrp::bind_frp(mods);
    graph = new sdfrp::FrpGraph(vm, "test", 4);
  }
  void TearDown() override
  {
    graph->shutdown(true);
    delete mods;
    mods = nullptr;
    svm_destroy_vm(vm);
    vm = nullptr;
    delete graph;
    clear_base_paths();
  }
  std::string run(const std::string &body) { return runWithModule("frp", "frp", body); }
};

TEST_F(FrpFixture, Smoke)
{
  LogCapture log;
  EXPECT_EQ(run("let w = frp.Watched(5)\nreturn w.get()"), "5");
  EXPECT_EQ(run("let a = frp.Watched(1)\nlet b = frp.Watched(2)\nlet c = frp.Computed(@() a.get() + b.get())\n"
                "let seen = []\nc.subscribe(@(v) seen.append(v))\na.set(10)\nfrp.update_deferred()\n"
                "return [c.get(), seen, c.used, typeof a, typeof c, \"\" + a, c.getSources().keys()]"),
            "");
  EXPECT_EQ(log.text(), "");
}
} // namespace
