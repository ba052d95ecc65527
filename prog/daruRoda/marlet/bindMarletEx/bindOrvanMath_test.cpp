#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanMath.h"

#include "prog/daruRoda/marlet/bindMarletEx/sdbindClass.h"
#include "script/stdlib/sdModulesTestUtil.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using sdmodulestest::ModulesFixture;

std::string read_text(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string case_dir()
{
  return testutil::source_dir() + "/testdata/marlet/orvan_math";
}

std::vector<std::string> case_names()
{
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(case_dir()))
    if (entry.path().extension() == ".mrl")
      names.push_back(entry.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

class MathModule : public ModulesFixture
{
protected:
  void SetUp() override
  {
    ModulesFixture::SetUp();
    mods->registerIoLib();
    bindmarlet::bind_orvan_math(mods);
  }
};

// Each script of testdata/marlet/orvan_math prints its cases; the printed text must equal
// the .txt beside it. Instance addresses print as ADDR.
class MathScripts : public MathModule, public ::testing::WithParamInterface<std::string>
{
};

std::string mask_addresses(std::string text)
{
  for (size_t at = 0; (at = text.find("(0x", at)) != std::string::npos;)
  {
    size_t end = text.find(')', at);
    if (end == std::string::npos)
      break;
    text.replace(at + 1, end - at - 1, "ADDR");
    at += 6;
  }
  return text;
}

TEST_P(MathScripts, PrintsExpectedText)
{
  const std::string name = GetParam();
  put(name + ".mrl", read_text(case_dir() + "/" + name + ".mrl"));
  std::string result = require(name + ".mrl");
  EXPECT_EQ(result.rfind("ERROR", 0), std::string::npos) << result;
  EXPECT_EQ(mask_addresses(output()), read_text(case_dir() + "/" + name + ".txt"));
}

INSTANTIATE_TEST_SUITE_P(Cases, MathScripts, ::testing::ValuesIn(case_names()), [](const auto &info) { return info.param; });
} // namespace
