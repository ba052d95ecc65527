/*
 * Checks name classification, path resolution, reading and ownership of the file access class
 * against real files in a temporary directory and a packed image. The fixture makes root/ the base
 * path and fills it with names that exist in more than one place, so a wrong search order shows up
 * as a wrong path. Base paths and named mounts outlive a single access object, so the fixture
 * clears them when a test ends.
 */
#include "script/stdlib/sdModulesFileAccess.h"

#include "prog/engine/ioSys/basePath.h"
#include "prog/engine/ioSys/namedMount.h"
#include "prog/engine/ioSys/vromfsMount.h"
#include "prog/engine/ioSys/vromfsTestImage.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace
{
// searchTargets only clears flags, so both start true for each row. The rows pin the suffix rule:
// .mrl alone is a script name, while mrl, x.MRL and a.mrl.bak are not, and flag 1 leaves both
// registries open.
TEST(SdModulesFileAccessTargets, ScriptNamesAndNativeNames)
{
  struct Case
  {
    int32_t flags;
    const char *name;
    bool native, script;
  } cases[] = {
    {0, "math", true, false},   {0, "ui/x.mrl", false, true}, {0, ".mrl", false, true},
    {0, "mrl", true, false},    {0, "x.MRL", true, false},    {0, "a.mrl.bak", true, false},
    {1, "math", true, true},    {1, "ui/x.mrl", true, true},
  };
  for (const Case &c : cases)
  {
    SdModulesOrvanFileAccess access(false, c.flags);
    bool native = true, script = true;
    access.searchTargets(c.name, native, script);
    EXPECT_EQ(native, c.native) << c.flags << " " << c.name;
    EXPECT_EQ(script, c.script) << c.flags << " " << c.name;
  }
}

class SdModulesFileAccessTest : public ::testing::Test
{
protected:
  testutil::TempDir dir;
  std::string base;

  void SetUp() override
  {
    base = dir.path() + "/root/";
    clear_base_paths();
    add_base_path(base.c_str());
    put("root/ui/main.mrl", "main");
    put("root/ui/b.mrl", "ui b");
    put("root/b.mrl", "top b");
    put("root/ui/folder/keep", "");
    put("root/folder", "top folder file");
    put("root/lib/y.mrl", "lib y");
    put("lib/x.mrl", "outside lib x"); // reached as ../lib/x.mrl through the base path
    put("root/empty.mrl", "");
  }
  void TearDown() override
  {
    clear_base_paths();
    set_named_mount("scripts", nullptr);
  }
  void put(const std::string &name, const std::string &text)
  {
    std::filesystem::path p(dir.file(name));
    std::filesystem::create_directories(p.parent_path());
    ASSERT_TRUE(testutil::write_file(p.string(), text));
  }
  std::string resolve(SdModulesOrvanFileAccess &access, const char *name, const char *requester)
  {
    // resolveFileName has to clear its output first; the leftover text would otherwise show where
    // an empty result is expected.
    std::string out = "garbage";
    access.resolveFileName(name, requester, out);
    // Only a match at position 0 is rewritten, so a name that stayed relative can be told from an
    // absolute one.
    size_t at = out.find(dir.path());
    return at == 0 ? "$D" + out.substr(dir.path().size()) : out;
  }
};

// For ../lib/x.mrl from ui/main.mrl the relative candidate becomes lib/x.mrl, which the base path
// lacks; the plain try then climbs out of root/ and finds the file one level up.
TEST_F(SdModulesFileAccessTest, RelativeThenPlainResolution)
{
  struct Case
  {
    int32_t flags;
    const char *name, *requester, *expected;
  } cases[] = {
    {0, "b.mrl", "ui/main.mrl", "$D/root/ui/b.mrl"}, // beside the requester first
    {0, "b.mrl", nullptr, "$D/root/b.mrl"},          // a top-level request is never relative
    {0, "b.mrl", "main.mrl", "$D/root/b.mrl"},       // a requester without folder: the name itself
    {0, "../lib/y.mrl", "ui/main.mrl", "$D/root/lib/y.mrl"},
    {0, "../lib/x.mrl", "ui/main.mrl", "$D/lib/x.mrl"}, // lib/x.mrl is missing: the plain try
    {0, "./ui/../b.mrl", nullptr, "$D/root/b.mrl"},
    {0, "%scripts/x.mrl", "ui/main.mrl", ""}, // no such mount
    {0, "missing.mrl", nullptr, "missing.mrl"},
    {0, "folder", "ui/main.mrl", "$D/root/folder"}, // not a script name: no relative try
    {1, "folder", "ui/main.mrl", "$D/root/folder"}, // ui/folder is a folder: not taken
    {1, "b.mrl", "ui/main.mrl", "$D/root/ui/b.mrl"},
  };
  for (const Case &c : cases)
  {
    SdModulesOrvanFileAccess access(false, c.flags);
    EXPECT_EQ(resolve(access, c.name, c.requester), c.expected)
      << c.flags << " " << c.name << " " << (c.requester ? c.requester : "null");
  }
}

TEST_F(SdModulesFileAccessTest, ReadsWholeFilesAndNamesBothOnFailure)
{
  SdModulesOrvanFileAccess access(false, 0);
  // The three old bytes must vanish, since readFile replaces the content instead of appending.
  std::vector<char> bytes(3, 'x');
  std::string error;
  ASSERT_TRUE(access.readFile(base + "empty.mrl", "empty.mrl", bytes, error));
  EXPECT_EQ(bytes, std::vector<char>(1, '\0'));
  ASSERT_TRUE(access.readFile(base + "ui/b.mrl", "b.mrl", bytes, error));
  // The length 5 makes the comparison include the terminator after the four bytes of the file.
  EXPECT_EQ(std::string(bytes.data(), bytes.size()), std::string("ui b\0", 5));
  std::string resolved;
  // No mount called scripts is set here, so the resolved name is empty and the message shows empty
  // parentheses.
  access.resolveFileName("%scripts/x.mrl", nullptr, resolved);
  EXPECT_FALSE(access.readFile(resolved, "%scripts/x.mrl", bytes, error));
  EXPECT_EQ(error, "Script file %scripts/x.mrl () not found");
  EXPECT_FALSE(access.readFile("nope.mrl", "n.mrl", bytes, error));
  EXPECT_EQ(error, "Script file n.mrl (nope.mrl) not found");
}

TEST_F(SdModulesFileAccessTest, NamedMountsAndPackedImages)
{
  put("root/mounted/m.mrl", "mounted m");
  put("root/mounted/sib.mrl", "mounted sib");
  set_named_mount("scripts", "mounted");
  SdModulesOrvanFileAccess access(false, 0);
  std::string m = resolve(access, "%scripts/m.mrl", nullptr);
  EXPECT_EQ(m, "$D/root/mounted/m.mrl");
  // The requester is built from dir again because resolve has rewritten m to start with $D, which
  // is no real path.
  EXPECT_EQ(resolve(access, "sib.mrl", dir.file("root/mounted/m.mrl").c_str()), "$D/root/mounted/sib.mrl");
  // A mount name is never taken relative to the requester.
  EXPECT_EQ(resolve(access, "%scripts/sib.mrl", "ui/main.mrl"), "$D/root/mounted/sib.mrl");

  std::unique_ptr<VromfsImage, vromfs_test::ImageDeleter> image(
    vromfs_test::make_image({{"pk/a.mrl", "packed a"}, {"pk/sub/b.mrl", "packed b"}}));
  add_vromfs(image.get());
  std::string a = resolve(access, "pk/a.mrl", nullptr);
  // The packed module's resolved name serves as requester, so sub/b.mrl is tried as pk/sub/b.mrl
  // inside the image.
  std::string b = resolve(access, "sub/b.mrl", a.c_str());
  std::vector<char> bytes;
  std::string error;
  EXPECT_TRUE(access.readFile(b, "sub/b.mrl", bytes, error)) << b << " " << error;
  EXPECT_EQ(std::string(bytes.data()), "packed b");
  EXPECT_TRUE(access.readFile(a, "pk/a.mrl", bytes, error)) << a << " " << error;
  EXPECT_EQ(std::string(bytes.data()), "packed a");
  // The image must leave the file layer before its unique_ptr frees it at the end of the test.
  remove_vromfs(image.get());
}

TEST(SdModulesFileAccessOwnership, OnlyAnOwnedInstanceDeletesItself)
{
  SdModulesOrvanFileAccess shared(false, 0);
  shared.destroyIfOwned(); // nothing happens to a shared instance
  auto *owned = new SdModulesOrvanFileAccess(true, 0);
  owned->destroyIfOwned(); // freed here; ASan reports a leak otherwise
}
} // namespace
