// Test helpers of the reactive graph: a machine with the "frp" module and a graph, and the
// fixtures of testdata/frp run through the module manager.
#pragma once

#include "prog/daruRoda/marlet/frp/frpGraph.h"

#include "prog/engine/log/logCapture.h"
#include "script/stdlib/sdModulesTestUtil.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <regex>
#include <string>

namespace frptest
{
// Copies a fixture of testdata/frp under the manager's base path and runs it.
inline std::string fixture_text(const std::string &name)
{
  return testutil::read_file(testutil::source_dir() + "/testdata/frp/" + name);
}

// The rendered result with one top-level key per line.
inline std::string split_keys(const std::string &rendered)
{
  return std::regex_replace(rendered, std::regex(", ([A-Za-z]+ = )"), ",\n$1");
}

class FrpFixture : public sdmodulestest::ModulesFixture
{
protected:
  sdfrp::FrpGraph *graph = nullptr;
  // A script result the test keeps past the script's run (released before the machine).
  Sdbind::Object kept;

  // Runs the script text and keeps its result in kept.
  void keep(const std::string &name, const std::string &text)
  {
    put(name, text);
    std::string error;
    ASSERT_TRUE(mods->requireModule(name.c_str(), true, nullptr, kept, error)) << error << output();
  }
  // Empties kept in place (the module manager caches the same table) and collects.
  void dropKept()
  {
    kept.push();
    svm_clear_container(vm, -1, true);
    svm_pop(vm, 1);
    kept.reset();
    svm_collect_garbage(vm);
  }
  // The observable held under key in kept.
  template <class T> T *observable(const char *key)
  {
    Sdbind::Object value = kept.getSlot(key);
    value.push();
    T *object = Sdbind::ClassType<T>::getInstance(vm, -1, false);
    svm_pop(vm, 1);
    return object;
  }
  void SetUp() override
  {
    ModulesFixture::SetUp();
    sdfrp::bind_frp(mods);
    graph = new sdfrp::FrpGraph(vm, "test", 4);
  }
  void TearDown() override
  {
    graph->shutdown(true);
    kept.reset();
    delete mods;
    mods = nullptr;
    svm_destroy_vm(vm);
    vm = nullptr;
    delete graph;
    clear_base_paths();
  }
  std::string run(const std::string &body) { return runWithModule("frp", "frp", body); }
  // The base path as $D and object addresses as 0xADDR.
  std::string normalize(const std::string &text) const
  {
    return std::regex_replace(sdmodulestest::replace_all(text, dir.path(), "$D"), std::regex("0x(0x)?[0-9a-f]+"), "0xADDR");
  }
  // The text beside the fixture's expected file named expectedName, rewritten first when
  // FRP_WRITE_EXPECTED is set.
  std::string expected(const std::string &expectedName, const std::string &actual) const
  {
    if (getenv("FRP_WRITE_EXPECTED"))
      testutil::write_file(testutil::source_dir() + "/testdata/frp/" + expectedName, actual);
    return fixture_text(expectedName);
  }
  // Runs testdata/frp/<name>.mrl: its result rendered, one top-level key per line.
  std::string runFixture(const std::string &name);
};

inline std::string FrpFixture::runFixture(const std::string &name)
{
  put(name + ".mrl", fixture_text(name + ".mrl"));
  std::string out = split_keys(require(name + ".mrl")) + "\n";
  if (out.compare(0, 6, "ERROR:") == 0)
    out += output();
  // FRP_WRITE_EXPECTED=1 rewrites the expected texts after a reviewed change.
  if (getenv("FRP_WRITE_EXPECTED"))
    testutil::write_file(testutil::source_dir() + "/testdata/frp/" + name + ".expected", out);
  return out;
}

} // namespace frptest
