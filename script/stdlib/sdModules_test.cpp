#include "script/stdlib/sdModules.h"

#include "prog/engine/ioSys/namedMount.h"
#include "prog/engine/ioSys/vromfsMount.h"
#include "prog/engine/ioSys/vromfsTestImage.h"
#include "script/stdlib/sdModulesTestUtil.h"

#include <fstream>
#include <sstream>

namespace
{
using sdmodulestest::ModulesFixture;

std::string fixture_text(const std::string &name)
{
  return testutil::read_file(testutil::source_dir() + "/testdata/marlet/modules/" + name);
}

const char *const LOCATED_FIXTURES[] = {"main.mrl", "lib/util.mrl", "lib/helper.mrl", "helper.mrl"};

// The fixture modules run from three places: the base path itself, a named mount and a
// packed image held in memory. top.mrl always sits in the base path, so the plain try
// of every location goes through the base paths.
class ModulesLocationTest : public ModulesFixture, public ::testing::WithParamInterface<const char *>
{
protected:
  std::unique_ptr<VromfsImage, vromfs_test::ImageDeleter> image;

  void TearDown() override
  {
    ModulesFixture::TearDown();
    if (image)
      remove_vromfs(image.get());
    set_named_mount("mods", nullptr);
  }
};

TEST_P(ModulesLocationTest, MainModuleRunsWithSiblingsStateAndImports)
{
  std::string where = GetParam();
  put("top.mrl", fixture_text("top.mrl"));
  std::string entry;
  if (where == "base")
  {
    for (const char *f : LOCATED_FIXTURES)
      put(f, fixture_text(f));
    entry = "main.mrl";
  }
  else if (where == "mount")
  {
    // Mount folders are found under the base paths like any other name.
    for (const char *f : LOCATED_FIXTURES)
      put(std::string("mounted/") + f, fixture_text(f));
    set_named_mount("mods", "mounted");
    entry = "%mods/main.mrl";
  }
  else
  {
    std::map<std::string, std::string> files;
    for (const char *f : LOCATED_FIXTURES)
      files[std::string("img/") + f] = fixture_text(f);
    image.reset(vromfs_test::make_image(files));
    add_vromfs(image.get());
    entry = "img/main.mrl";
  }
  std::string result = require(entry, true, "__main__");
  std::string util = where == "image" ? "img/lib/util.mrl" : "lib/util.mrl";
  EXPECT_EQ(result.substr(0, result.rfind("where = ") + 8),
            "{helper = \"lib/helper.mrl, beside the requester\", loads = 1, name = \"__main__\", runs = 1, "
            "same = true, top = \"top.mrl at the top\", value = 42, where = ")
    << result;
  EXPECT_NE(result.find(util + "\"}"), std::string::npos) << result;
  std::vector<std::string> loaded;
  mods->getLoadedModuleNames(loaded);
  ASSERT_EQ(loaded.size(), 4u); // lib/helper, top, util and main, none twice
  EXPECT_EQ(mods->findModule(loaded.back().c_str())->moduleName, "__main__");
  EXPECT_EQ(output(), "");
}

INSTANTIATE_TEST_SUITE_P(Locations, ModulesLocationTest, ::testing::Values("base", "mount", "image"));
} // namespace
