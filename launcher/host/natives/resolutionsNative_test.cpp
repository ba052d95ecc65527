// The display sizes: the set from the main screen and the display modes against
// Python's sorted(set(...)), and the getResolutions native called from a script.
#include "launcher/host/natives/resolutionsNative.h"

#include <stdlib.h>

#include "launcher/host/natives/nativeDialogs.h"
#include "launcher/host/script/hostTestUtil.h"
#include "platform/window/appWindow.h"
#include "script/stdlib/sdModulesTestUtil.h"
#include "testing/testUtil.h"

namespace
{
// Unsorted on purpose, with 1280 x 800 and 1600 x 900 given twice, an empty line, and a portrait
// size that sorts first but fails a minimum width of 801.
constexpr const char *DISPLAY = "1600 900\n1024 768\n1280 800\n1920 1080\n1280 800\n\n1600 900\n800 1280\n";

class Resolutions : public hosttest::ScriptVmTest
{
protected:
  testutil::TempDir dir;

  void SetUp() override
  {
    // The base class goes first, because the registration below already uses its `vm`.
    ScriptVmTest::SetUp();
    testutil::write_file(dir.file("display"), DISPLAY);
    setenv(DISPLAY_MODES_ENV, dir.file("display").c_str(), 1);
    svm_push_root_table(vm);
    svm_push_string(vm, "getResolutions", -1);
    svm_create_native_closure(vm, getResolutions, 0);
    // The count makes the VM refuse calls without exactly two arguments; the null type mask leaves
    // the types to the native, whose own message the last test expects.
    svm_set_native_arg_check(vm, GET_RESOLUTIONS_PARAMS, nullptr);
    // At -3 lies the root table, below the name and the closure. Creating the slot consumes those
    // two, and the pop then removes the table.
    svm_create_slot(vm, -3, false);
    svm_pop(vm, 1);
  }
  void TearDown() override
  {
    unsetenv(DISPLAY_MODES_ENV);
    ScriptVmTest::TearDown();
  }
  // Python's answer for a minimum: the sorted distinct sizes that pass, else the minimum.
  std::string python(int minW, int minH)
  {
    // Python reads the same file as the code under test, skips blank lines, and falls back to the
    // minimum through `or` when the filtered list is empty.
    testutil::ProcessResult r = testutil::run_python("import sys\nlines = [l.split() for l in open(sys.argv[1]) if l.strip()]\n"
                                                     "sizes = sorted(set((int(a), int(b)) for a, b in lines))\n"
                                                     "w, h = int(sys.argv[2]), int(sys.argv[3])\n"
                                                     "chosen = [s for s in sizes if s[0] >= w and s[1] >= h] or [(w, h)]\n"
                                                     "print('[' + ', '.join('\"%d x %d\"' % s for s in chosen) + ']', end='')\n",
                                                     {dir.file("display"), std::to_string(minW), std::to_string(minH)});
    EXPECT_EQ(r.exitCode, 0);
    return r.out;
  }
};

TEST_F(Resolutions, DisplaySizesAreTheSortedDistinctSet)
{
  std::set<std::pair<int, int>> sizes;
  getDisplayResolutions(sizes);
  std::string ours = "[";
  for (const auto &s : sizes)
    ours += (ours.size() > 1 ? ", " : "") + std::string("\"") + std::to_string(s.first) + " x " + std::to_string(s.second) + "\"";
  ours += "]";
  EXPECT_EQ(ours, python(0, 0));
}

TEST_F(Resolutions, NativeAnswersTheSizesAboveTheMinimum)
{
  const struct
  {
    const char *call;
    // The minimum as the native should understand it. Fractions are cut, not rounded: 1280.9
    // counts as 1280, so 1280 x 800 still passes, which a rounded 1281 would exclude.
    int w, h;
  } cases[] = {{"::getResolutions(1280, 720)", 1280, 720},
               {"::getResolutions(5000, 5000)", 5000, 5000},
               {"::getResolutions(0, 0)", 0, 0},
               {"::getResolutions(1280.9, 799.5)", 1280, 799},
               {"::getResolutions(801, 0)", 801, 0}};
  for (const auto &c : cases)
  {
    Sdbind::Object result = run(std::string("return ") + c.call);
    EXPECT_EQ(sdmodulestest::render(vm, result.getHandle()), python(c.w, c.h)) << c.call;
  }
}

// A text of digits is not converted to a number; the call raises an error that the script can
// catch.
TEST_F(Resolutions, ATextArgumentIsAScriptError)
{
  Sdbind::Object result = run("try { return ::getResolutions(\"1280\", 720) } catch (e) { return \"raised: \" + e }");
  EXPECT_EQ(sdmodulestest::render(vm, result.getHandle()), "\"raised: Wrong argument type, expected 'integer', got 'string'\"");
}
} // namespace
