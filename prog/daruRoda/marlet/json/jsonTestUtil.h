// Test fixture for the JSON library: a machine with the module manager, the stream
// classes (for blobs) and the "json" module, and values made by running Marlet source.
#pragma once

#include "prog/daruRoda/marlet/json/bindJson.h"
#include "script/stdlib/sdModulesTestUtil.h"

#include <gtest/gtest.h>

#include <string>

namespace jsontest
{
class JsonFixture : public sdmodulestest::ModulesFixture
{
protected:
  void SetUp() override
  {
    ModulesFixture::SetUp();
    ASSERT_TRUE(mods->registerIoStreamLib());
    bindmarlet::bind_json(*mods);
  }

  // The value of a Marlet expression ("B" stands for the iostream module).
  Sdbind::Object eval(const std::string &expr)
  {
    std::string name = "value" + std::to_string(++evaluated) + ".mrl";
    put(name, "let B = require(\"iostream\")\nreturn " + expr);
    Sdbind::Object exports;
    std::string error;
    EXPECT_TRUE(mods->requireModule(name.c_str(), true, nullptr, exports, error)) << expr << ": " << error;
    return exports;
  }

  std::string rendered(const Sdbind::Object &v) { return sdmodulestest::render(vm, v.getHandle()); }

private:
  int evaluated = 0;
};
} // namespace jsontest
