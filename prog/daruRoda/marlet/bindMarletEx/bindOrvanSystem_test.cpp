/*
 * Runs small script bodies against the "platform" and "orvan.system" modules and compares the
 * result, or the "ERROR: " text, with an expected string. The fixture registers the modules for
 * each test, under the aliases p and s. The command line, settings blocks, exit hook, main screen
 * and modal alert belong to the process rather than to a VM. Tests that change the hook, the
 * settings or the screen therefore put them back, and other tests depend on that.
 */
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanSystem.h"

#include "platform/alert/modalAlert.h"
#include "platform/window/appWindow.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanMath.h"
#include "prog/daruRoda/marlet/bindMarletEx/sdbindDataBlock.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "prog/engine/startup/argStore.h"
#include "prog/engine/startup/settings/settingsBlocks.h"
#include "script/stdlib/sdModulesTestUtil.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace
{
using sdmodulestest::ModulesFixture;

// The engine keeps the first command line it is given for the whole process.
void init_arguments_once()
{
  // SetUp calls this for every test; only the first call in the process does the work.
  static bool done = false;
  if (done)
    return;
  done = true;
  // Covers the accepted spellings: value after a colon, after an equals sign, as the next
  // argument, empty, and a flag with no value.
  static const char *const args[] = {"launcher", "-mode:first", "-flag", "-mode", "second", "-other=1", "-mode="};
  // Static, so the strings and pointers outlive this call.
  static std::vector<char> bytes;
  static std::vector<char *> argv;
  for (const char *a : args)
    bytes.insert(bytes.end(), a, a + strlen(a) + 1);
  // The pointers are taken in a second pass, once bytes has its final size. Growing the vector
  // after taking them could move the buffer and leave them dangling.
  size_t at = 0;
  for (const char *a : args)
  {
    argv.push_back(bytes.data() + at);
    at += strlen(a) + 1;
  }
  // The closing null follows the convention for argv and is not counted: the vector holds 8
  // entries and 7 is passed.
  argv.push_back(nullptr);
  ovs_init_argv(int(argv.size() - 1), argv.data());
}

class OrvanSystem : public ModulesFixture
{
protected:
  void SetUp() override
  {
    // Has to come before bind_orvan_system, which copies the command line into the script's argv
    // array.
    init_arguments_once();
    mark_main_thread();
    ModulesFixture::SetUp();
    mods->registerIoLib();
    bindmarlet::bind_orvan_math(mods);
    ASSERT_TRUE(bindmarlet::bind_platform(*mods));
    ASSERT_TRUE(bindmarlet::bind_datablock(*mods, false));
    ASSERT_TRUE(bindmarlet::bind_orvan_system(*mods));
    // Drops answers an earlier test left queued, and the empty sink swallows the lines the
    // headless alert would write.
    headless_modal_alert().clearAnswers();
    headless_modal_alert().setLineSink([](const char *) {});
  }
  void TearDown() override
  {
    // The screen is process-wide. SystemRows expects the "Cannot get the main screen" error, so no
    // test may leave one set.
    app_window_set_main_screen(nullptr);
    headless_modal_alert().setLineSink(nullptr);
    ModulesFixture::TearDown();
  }
  std::string run(const std::string &body) { return runWithModules({{"platform", "p"}, {"orvan.system", "s"}}, body); }
};

struct Row
{
  const char *body;
  const char *expected;
};

TEST_F(OrvanSystem, PlatformRows)
{
  // The mapped row walks the switch: 2 and 9 give "PRO", and numbers such as 1, 10 and -1 give "".
  // The argument 4.9 is truncated to 4, hence "S". In the last row the passed count of 2 includes
  // `this`.
  const Row rows[] = {
      {"return [p.get_locale_lang(), p.get_locale_country(), p.get_platform_string_id(), p.get_host_platform()]",
       "[\"en\", \"__\", \"macosx\", \"macOS\"]"},
      {"let a = p.get_host_arch()\nreturn a == \"arm64\" || a == \"x86_64\"", "true"},
      {"return [p.get_console_model(), p.is_gdk_used(), p.UNKNOWN, p.PS5, p.NINTENDO_SWITCH, p.XBOX_ANACONDA]",
       "[0, false, 0, 8, 10, 7]"},
      {"return [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -1].map(@(m) p.get_console_model_revision(m))",
       "[\"\", \"PRO\", \"\", \"S\", \"X\", \"LOCKHART\", \"ANACONDA\", \"\", \"PRO\", \"\", \"\"]"},
      {"return p.get_console_model_revision(4.9)", "\"S\""},
      {"return typeof p.get_default_lang()", "\"string\""},
      {"return p.get_console_model_revision(\"4\")", "ERROR: Wrong argument type, expected 'integer', got 'string'"},
      {"return p.get_locale_lang(1)",
       "ERROR: wrong number of parameters passed to native closure 'get_locale_lang' (2 passed, 1 required)"},
  };
  for (const Row &row : rows)
    EXPECT_EQ(run(row.body), row.expected) << row.body;
}

TEST_F(OrvanSystem, SystemRows)
{
  // The single lookup stops at the first "mode", while the other collects all three in
  // command-line order. The two wrong-type errors are worded differently because one comes from
  // the check inside the function and the other from the closure's type mask.
  const Row rows[] = {
      {"return s.argv", "[\"launcher\", \"-mode:first\", \"-flag\", \"-mode\", \"second\", \"-other=1\", \"-mode=\"]"},
      {"return [s.get_arg_value_by_name(\"mode\"), s.get_arg_value_by_name(\"flag\"), s.get_arg_value_by_name(\"absent\")]",
       "[\"first\", \"\", null]"},
      {"return [s.get_all_arg_values_by_name(\"mode\"), s.get_all_arg_values_by_name(\"absent\")]",
       "[[\"first\", \"second\", \"\"], []]"},
      {"return [s.DBGLEVEL, s.SANITIZER, s.ARCH_BITS, s.MB_YES_NO_CANCEL, s.MB_DEF_BUTTON_3, s.MB_ICON_INFORMATION, "
       "s.MB_NATIVE_DLG, s.MB_FAIL, s.MB_CLOSE, s.MB_BUTTON_3]",
       "[0, null, 64, 5, 32, 1024, 16384, -1, 0, 3]"},
      {"return s.get_arg_value_by_name(1)", "ERROR: Wrong argument type, expected 'string', got 'integer'"},
      {"return s.get_all_arg_values_by_name(1)", "ERROR: parameter 1 has an invalid type 'integer' ; expected: 'string'"},
      {"return s.get_primary_screen_info()", "ERROR: MacOSX: Cannot get the main screen"},
      {"return typeof s.get_log_directory()", "\"string\""},
      {"s.set_app_window_title(\"title\")\nreturn 1", "1"},
      {"return s.message_box(\"t\")",
       "ERROR: wrong number of parameters passed to native closure 'message_box' (2 passed, at least 3 required)"},
  };
  for (const Row &row : rows)
    EXPECT_EQ(run(row.body), row.expected) << row.body;
}

TEST_F(OrvanSystem, SettingsBlockIsTheEnginesBlock)
{
  // Without installed getters there is no settings document: null.
  EXPECT_EQ(run("return s.ovs_get_settings()"), "null");
  init_global_settings_blocks();
  // The second ovs_get_settings call makes a new view and still sees x, and the next check finds
  // the parameter from C++, so both reach one block.
  EXPECT_EQ(run("s.ovs_get_settings().setInt(\"x\", 5)\nreturn s.ovs_get_settings().getInt(\"x\", 0)"), "5");
  EXPECT_EQ(ovs_get_settings()->paramCount(), 1u);
  // Empties the block before release so x does not carry over.
  ovs_get_settings()->reset();
  release_global_settings_blocks();
}

TEST_F(OrvanSystem, ExitLogsWithoutAHook)
{
  ASSERT_EQ(run("s.exit(3)\nreturn \"went on\""), "\"went on\"");
  // Static so that the lambda can use it without a capture; a lambda with captures would not
  // convert to the plain function pointer the hook needs.
  static int exitCode = 0;
  bindmarlet::set_exit_function([](int code) { exitCode = code; });
  EXPECT_EQ(run("s.exit(7)\nreturn 1"), "1");
  EXPECT_EQ(exitCode, 7);
  bindmarlet::set_exit_function(nullptr);
}

TEST_F(OrvanSystem, MessageBoxAnswersThroughTheModalAlert)
{
  // The counter is compared with its starting value, since earlier tests may have shown alerts.
  const int shown = headless_modal_alert().alertsShown();
  // Queued answers count buttons from 0 while the script's results count from 1, so answer 1 comes
  // back as 2, MB_BUTTON_2.
  headless_modal_alert().pushAnswer(1);
  EXPECT_EQ(run("return s.message_box(\"text\", \"caption\", s.MB_YES_NO_CANCEL)"), "2");
  headless_modal_alert().pushAnswer(0);
  EXPECT_EQ(run("return s.message_box(\"text\", \"caption\")"), "1");
  EXPECT_EQ(headless_modal_alert().alertsShown(), shown + 2);
}

TEST_F(OrvanSystem, ScreenInfoFromTheBackingScale)
{
  // Halving by the scale gives 1440 by 900, and 2 * 39.37 = 78.74 on each axis, which the script
  // turns into 78740.
  const AppScreenInfo screen{2880, 1800, 2};
  app_window_set_main_screen(&screen);
  EXPECT_EQ(run("let i = s.get_primary_screen_info()\n"
                "return [i.pixelsWidth, i.pixelsHeight, i.physWidth, i.physHeight, "
                "i.horizDpi == i.vertDpi, (i.horizDpi * 1000).tointeger()]"),
            "[2880, 1800, 1440, 900, true, 78740]");
}
} // namespace
