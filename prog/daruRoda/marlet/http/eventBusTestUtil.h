// Test fixture for the event bus: up to four machines with their module managers over
// one base path, scripts run in any of them, and values rendered for comparison.
#pragma once

#include "prog/daruRoda/marlet/http/eventBus.h"
#include "script/stdlib/sdModulesTestUtil.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace bustest
{
struct Machine
{
  SDVM *vm = nullptr;
  SdModules *mods = nullptr;
};

class BusFixture : public ::testing::Test
{
protected:
  testutil::TempDir dir;
  std::vector<Machine> machines;

  void SetUp() override
  {
    clear_base_paths();
    add_base_path((dir.path() + "/").c_str());
    sdmodulestest::printed().clear();
    machines.reserve(8);
  }
  void TearDown() override
  {
    for (Machine &m : machines)
      sdeventbus::unbind_eventbus(m.vm);
    held.clear();
    for (Machine &m : machines)
    {
      delete m.mods;
      svm_destroy_vm(m.vm);
    }
    machines.clear();
    set_mtsafe_mode(false);
    sdeventbus::set_send_hook(nullptr);
    clear_base_paths();
  }

  Machine &addMachine()
  {
    Machine m;
    m.vm = svm_create_vm(1024);
    svm_set_print_functions(m.vm, sdmodulestest::capture, sdmodulestest::capture);
    svmstd_set_default_error_handlers(m.vm);
    m.mods = new SdModules(m.vm, new SdModulesOrvanFileAccess(true, 0));
    m.mods->registerIoStreamLib();
    machines.push_back(m);
    return machines.back();
  }
  Machine &bound(const char *name, uint8_t mode, bool freezeBuilt = false, bool freezeDelivered = false)
  {
    Machine &m = addMachine();
    sdeventbus::bind_eventbus(*m.mods, name, mode, freezeBuilt, freezeDelivered);
    return m;
  }

  // Runs the script in the machine; its exports are kept until the machines go.
  Sdbind::Object run(const Machine &m, const std::string &body)
  {
    std::string name = "s" + std::to_string(++scripts) + ".mrl";
    std::string path = dir.file(name);
    EXPECT_TRUE(testutil::write_file(path, "let E = require(\"eventbus\")\nlet B = require(\"iostream\")\n" + body));
    Sdbind::Object exports;
    std::string error;
    EXPECT_TRUE(m.mods->requireModule(name.c_str(), true, nullptr, exports, error))
        << body << ": " << error << sdmodulestest::printed();
    held.push_back(exports);
    return exports;
  }
  // The rendered result of a script, or "ERROR: " and what it throws.
  std::string eval(const Machine &m, const std::string &body)
  {
    Sdbind::Object r = run(m, "let body = function() {\n" + body +
                                  "\n}\ntry { return [body()] } catch (e) { return \"ERROR: \" + "
                                  "(typeof e == \"table\" ? e.errMsg : e) }");
    std::string s = sdmodulestest::render(m.vm, r.getHandle());
    if (s.rfind("\"ERROR: ", 0) == 0)
      return s.substr(1, s.size() - 2);
    return s.size() >= 2 ? s.substr(1, s.size() - 2) : s;
  }
  // A recorder: subscribes `got` appenders for the event (and filter) in the machine;
  // the returned table's "got" holds what arrived.
  Sdbind::Object recorder(const Machine &m, const std::string &event, const std::string &filter = "", bool oneHit = false)
  {
    return run(m, "let got = []\nE." + std::string(oneHit ? "subscribe_onehit" : "subscribe") + "(\"" + event +
                      "\", function(p) { got.append(p) }" + (filter.empty() ? "" : ", " + filter) + ")\nreturn {got = got}");
  }
  std::string got(const Sdbind::Object &rec) { return sdmodulestest::render(rec.getVM(), rec.getSlot("got").getHandle()); }

private:
  int scripts = 0;
  std::vector<Sdbind::Object> held;
};
} // namespace bustest
