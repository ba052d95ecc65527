/*
 * Checks the settings loader on files written to a temporary folder, on documents parsed from text
 * and on emulated command-line arguments. The fixture tests install the getters, work on the
 * shared global document and remove the getters again, while the plain tests use only local
 * documents. Several checks read parameters by index, because the position of a value after a
 * merge is part of what they pin down. The expected patch file name uses the platform word
 * "macosx".
 */
#include "prog/engine/startup/settings/loadSettings.h"

#include <gtest/gtest.h>
#include <string.h>

#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/log/logCapture.h"
#include "prog/engine/startup/argStore.h"
#include "prog/engine/startup/settings/settingsBlocks.h"
#include "testing/testUtil.h"

namespace
{
// A text that doesn't parse is reported through EXPECT, since ASSERT can't be used in a function
// that returns a value; the test then goes on with whatever the block holds.
DataBlock parse(const char *text)
{
  DataBlock b;
  EXPECT_TRUE(b.loadText(text, strlen(text))) << text;
  return b;
}

// The global document is a function-local static that outlives each test, so SetUp has to clear
// it. The temporary folder is new for each test, because gtest builds a new fixture object every
// time.
struct SettingsFixture : ::testing::Test
{
  void SetUp() override
  {
    // Must come first: ovs_get_settings() returns null until the getters are installed.
    init_global_settings_blocks();
    ovs_get_settings()->reset();
    ovs_get_settings()->clearLoadFlags(BLK_LOAD_ROBUST | BLK_LOAD_BINARY_ONLY);
  }
  void TearDown() override { release_global_settings_blocks(); }
  testutil::TempDir dir;
};

// A "blk" extension in either case gives way to the platform word and ".patch", and its dot stays.
// Other names are kept whole and get no dot of their own, so "settings" becomes
// "settingsmacosx.patch".
TEST(SettingsPatchName, PlatformWordAndExtension)
{
  char out[516];
  make_settings_patch_name(out, sizeof(out), "settings.BLK", "macosx");
  EXPECT_STREQ(out, "settings.macosx.patch");
  make_settings_patch_name(out, sizeof(out), "cfg/main.txt", "macosx");
  EXPECT_STREQ(out, "cfg/main.txtmacosx.patch");
  make_settings_patch_name(out, sizeof(out), "settings", "macosx");
  EXPECT_STREQ(out, "settingsmacosx.patch");
}

TEST_F(SettingsFixture, NoFilesGiveEmptySettingsWithPath)
{
  const DataBlock none;
  const std::string name = dir.file("settings.blk");
  ovs_load_settings_blk(none, name.c_str(), none, false, false, false);
  DataBlock *s = ovs_get_settings();
  // The one parameter is the path that the loader records itself.
  EXPECT_EQ(s->paramCount(), 1u);
  EXPECT_EQ(std::string(s->getStr("__settings_blk_path")), name);
  EXPECT_EQ(s->getLoadFlags(), 0u);
}

TEST_F(SettingsFixture, DefaultNameIsSettingsBlk)
{
  const DataBlock none;
  ovs_load_settings_blk(none, nullptr, none, false, false, false);
  EXPECT_STREQ(ovs_get_settings()->getStr("__settings_blk_path"), "settings.blk");
}

// The parameters sit at a=0, size=1, size=2, z=3. The "@override:" prefix changes the first "size"
// at index 1 and leaves the second at index 2 alone, while the unprefixed "extra" is simply added.
TEST_F(SettingsFixture, PlatformPatchOverridesInPlace)
{
  ASSERT_TRUE(testutil::write_file(dir.file("settings.blk"), "a:i=1\nsize:ip2=640,480\nsize:ip2=1,1\nz:i=2\n"));
  ASSERT_TRUE(testutil::write_file(dir.file("settings.macosx.patch"), "\"@override:size\":ip2=1024,768\nextra:t=yes\n"));
  const DataBlock none;
  ovs_load_settings_blk(none, dir.file("settings.blk").c_str(), none, false, false, false);
  DataBlock *s = ovs_get_settings();
  EXPECT_EQ(s->getIPoint2(1u).x, 1024);
  EXPECT_EQ(s->getIPoint2(2u).x, 1);
  EXPECT_STREQ(s->getStr("extra"), "yes");
  EXPECT_EQ(s->getInt("z"), 2);
}

// With the last argument true, the block from the named file takes the place of the "texStreaming"
// block already there, and the parameter naming the file is gone afterwards.
TEST_F(SettingsFixture, TexStreamingMovedInFromItsFile)
{
  ASSERT_TRUE(testutil::write_file(dir.file("tex.blk"), "texStreaming{budget:i=512}\n"));
  const std::string text = "texStreamingFile:t=\"" + dir.file("tex.blk") + "\"\ntexStreaming{old:i=1}\n";
  ASSERT_TRUE(testutil::write_file(dir.file("settings.blk"), text));
  const DataBlock none;
  ovs_load_settings_blk(none, dir.file("settings.blk").c_str(), none, false, false, true);
  DataBlock *s = ovs_get_settings();
  EXPECT_EQ(s->findParam(s->findNameId("texStreamingFile")), -1);
  ASSERT_EQ(s->blockCountById(s->findNameId("texStreaming")), 1u);
  EXPECT_EQ(s->getBlockByName("texStreaming")->getInt("budget"), 512);
}

TEST_F(SettingsFixture, AllowListLimitsOverrides)
{
  DataBlock *s = ovs_get_settings();
  *s = parse("graphics{quality:t=low; fps:i=60}\n__allowedConfigOverrides{graphics{quality:t=x}}\n");
  DataBlock overrides = parse("graphics{quality:t=high; fps:i=30}");
  // Only "quality" is listed, so it becomes "high" and "fps" stays 60. The value "x" in the list
  // plays no part, as the name alone permits the override. Passing true for keep_original_config
  // is what leaves "originalConfigBlk" behind.
  apply_config_overrides(*s, overrides, false, true, false);
  EXPECT_STREQ(s->getBlockByName("graphics")->getStr("quality"), "high");
  EXPECT_EQ(s->getBlockByName("graphics")->getInt("fps"), 60);
  EXPECT_NE(s->getBlockByName("originalConfigBlk"), nullptr);

  *s = parse("graphics{quality:t=low; fps:i=60}\n__allowedConfigOverrides{graphics{__allow_all_params:b=yes}}\n");
  apply_config_overrides(*s, overrides, false, false, false);
  EXPECT_EQ(s->getBlockByName("graphics")->getInt("fps"), 30);

  *s = parse("graphics{fps:i=60}\n__allowedConfigOverrides{graphics{__allow_all_params:b=yes; __exclude_allow{fps:i=0}}}\n");
  // The exclusion wins over __allow_all_params, so "fps" stays 60. "quality" is absent from the
  // target here and is added.
  apply_config_overrides(*s, overrides, false, false, false);
  EXPECT_EQ(s->getBlockByName("graphics")->getInt("fps"), 60);
  EXPECT_STREQ(s->getBlockByName("graphics")->getStr("quality"), "high");

  *s = parse("graphics{quality:t=low}");
  // Without an allow list nothing is applied.
  apply_config_overrides(*s, overrides, false, false, false);
  EXPECT_STREQ(s->getBlockByName("graphics")->getStr("quality"), "low");
}

// The flag inside the settings turns on forcing although the argument is false. Both old "v"
// entries go, which leaves the flag at 0 and "k" at 1, and the new values follow at 2 and 3.
TEST_F(SettingsFixture, ForcedMergeReplacesAllOccurrences)
{
  DataBlock *s = ovs_get_settings();
  *s = parse("__allow_force_apply_all:b=yes\nv:i=1\nk:i=0\nv:i=2\n");
  apply_config_overrides(*s, parse("v:i=7\nv:i=8\nnew{x:i=1}\nnew{y:i=2}\n"), false, false, false);
  ASSERT_EQ(s->paramCountById(s->findNameId("v")), 2u);
  EXPECT_EQ(s->getInt(2u), 7);
  EXPECT_EQ(s->getInt(3u), 8);
  EXPECT_EQ(s->blockCountById(s->findNameId("new")), 2u);
}

// In-place merging keeps "a" at index 0 with the new value 9 and removes the later "a", so "b"
// stays at index 1.
TEST(SettingsMerge, InPlaceKeepsFirstAndDropsLaterOccurrences)
{
  DataBlock d = parse("a:i=1\nb:i=2\na:i=3\n");
  merge_blk_in_place(d, parse("a:i=9"));
  ASSERT_EQ(d.paramCount(), 2u);
  EXPECT_EQ(d.getInt(0u), 9);
  EXPECT_EQ(d.getInt(1u), 2);
}

// Both source "g" blocks go into the first "g" of the target, and the second keeps its single
// parameter. "n" doesn't exist in the target, so its two blocks are added separately: 2 + 2 = 4.
TEST(SettingsMerge, ExistingBlocksMergeIntoFirstNewOnesStaySeparate)
{
  DataBlock d = parse("g{a:i=1}\ng{a:i=2}\n");
  merge_blk_replacing(d, parse("g{b:i=3}\ng{c:i=4}\nn{x:i=1}\nn{x:i=2}\n"));
  EXPECT_EQ(d.blockCount(), 4u);
  EXPECT_EQ(d.getBlock(0u)->getInt("b"), 3);
  EXPECT_EQ(d.getBlock(0u)->getInt("c"), 4);
  EXPECT_EQ(d.getBlock(1u)->paramCount(), 1u);
}

TEST(SettingsConfigArgs, CommandLineOverridesAndFilter)
{
  // Static storage keeps the argument strings alive after the test returns. "=x" has no name and
  // must give a warning, while "novalue" has no "=" and is passed over silently.
  static char a0[] = "prog", a1[] = "-config:graphics/quality:t=high", a2[] = "-config:=x", a3[] = "-config:novalue",
              a4[] = "-config:graphics/fps:i=60";
  static char *argv[] = {a0, a1, a2, a3, a4, nullptr};
  ovs_init_argv(5, argv);
  LogCapture log;
  DataBlock target;
  ovs_apply_config_args(target);
  ASSERT_NE(target.getBlockByName("graphics"), nullptr);
  EXPECT_STREQ(target.getBlockByName("graphics")->getStr("quality"), "high");
  EXPECT_EQ(target.getBlockByName("graphics")->getInt("fps"), 60);
  EXPECT_TRUE(log.has_line(LOGLEVEL_WARN, "can't apply '=x' to 'config'"));
  EXPECT_FALSE(log.contains("novalue"));

  DataBlockNameMap names;
  names.addNameId("graphics/quality");
  DataBlock filtered;
  ovs_apply_config_args(filtered, gen_default_override_filter(&names));
  // The null default tells a missing parameter from an empty one. The "graphics" block itself
  // exists because the "fps" override passed the filter.
  EXPECT_EQ(filtered.getBlockByName("graphics")->getStr("quality", nullptr), nullptr);
  EXPECT_EQ(filtered.getBlockByName("graphics")->getInt("fps"), 60);
}

TEST_F(SettingsFixture, AuxBlockLoadsRobustlyAndRestores)
{
  ASSERT_TRUE(testutil::write_file(dir.file("aux.blk"), "q:i=3\n"));
  EXPECT_TRUE(ovs_load_aux_settings_blk(dir.file("aux.blk").c_str()));
  EXPECT_EQ(ovs_get_aux_settings()->getInt("q"), 3);
  // The load flags are back at zero after the load, so they don't affect later use of the
  // document.
  EXPECT_EQ(ovs_get_aux_settings()->getLoadFlags(), 0u);
  EXPECT_FALSE(ovs_load_aux_settings_blk(dir.file("none.blk").c_str()));
}
} // namespace
