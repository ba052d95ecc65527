// Bundles: which folder is the main bundle, and the Info.plist reader against Python's
// plistlib.
#include "platform/bundle/bundle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "testing/testUtil.h"

namespace
{
// bundle_for_executable goes by the path's text, so no executable is created here; just the
// bundle's folders and its list are, because the list is read from disk.
TEST(Bundle, ApplicationBundleOnlyFromItsMacOSFolder)
{
  testutil::TempDir dir;
  const std::string app = dir.file("Sky Launcher.app");
  // mkdir makes one level at a time, so parents come before their children.
  for (const std::string &folder : {app, app + "/Contents", app + "/Contents/MacOS"})
    mkdir(folder.c_str(), 0755);
  testutil::write_file(app + "/Contents/Info.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleName</key>"
                                                     "<string>Sky</string></dict></plist>");
  // The second and fourth cases lie inside an .app folder and still count as loose programs: the
  // marker has to end the executable's folder, not merely occur in it.
  const struct
  {
    std::string exe;
    std::string path;
    bool isApp;
  } cases[] = {
      {app + "/Contents/MacOS/Launch", app, true},
      {app + "/Contents/Launch", app + "/Contents", false},
      {dir.file("bin/launcher"), dir.file("bin"), false},
      {dir.file("X.app/Contents/MacOS/sub/L"), dir.file("X.app/Contents/MacOS/sub"), false},
  };
  for (const auto &c : cases)
  {
    AppBundle bundle;
    ASSERT_TRUE(bundle_for_executable(c.exe, bundle)) << c.exe;
    EXPECT_EQ(bundle.path, c.path) << c.exe;
    EXPECT_EQ(bundle.isApplication, c.isApp) << c.exe;
  }
  AppBundle bundle;
  ASSERT_TRUE(bundle_for_executable(app + "/Contents/MacOS/Launch", bundle));
  EXPECT_EQ(bundle.infoValue("CFBundleName"), "Sky");
  EXPECT_EQ(bundle.infoValue("CFBundleExecutable"), "");
  EXPECT_FALSE(bundle_for_executable("launcher", bundle));
}

TEST(InfoPlist, StringValuesAgreeWithPythonPlistlib)
{
  // Python writes the list (nested containers, other types, escapes), and says which
  // top-level values are strings.
  testutil::ProcessResult py = testutil::run_python(
      "import plistlib, sys\n"
      "d = {'CFBundleName': 'Sky & <Rend>', 'CFBundleExecutable': 'Launch', 'Version': 3, 'Flag': True,\n"
      "     'Nested': {'CFBundleName': 'inner', 'List': ['a', {'b': 'c'}]}, 'Empty': '', 'Quote': 'say \"hi\"',\n"
      "     'Data': b'\\x00\\x01', 'Real': 1.5, 'Zed': 'last'}\n"
      "text = plistlib.dumps(d, fmt=plistlib.FMT_XML).decode()\n"
      "sys.stdout.write(text + '\\0')\n"
      "for k in sorted(d):\n"
      "    if isinstance(d[k], str): sys.stdout.write(k + '=' + d[k] + '\\n')\n");
  ASSERT_EQ(py.exitCode, 0);
  // A NUL cannot occur in XML text, so the first one marks where the list ends and the expected
  // lines begin.
  const size_t split = py.out.find('\0');
  ASSERT_NE(split, std::string::npos);
  std::map<std::string, std::string> values;
  // The nested dictionary repeats CFBundleName; if it were not skipped whole, "inner" would
  // replace the outer value.
  ASSERT_TRUE(parse_info_plist(py.out.substr(0, split), values));
  std::string ours;
  // std::map iterates in the order that Python's sorted gives these ASCII keys, so both listings
  // can be compared as one string.
  for (const auto &kv : values)
    ours += kv.first + "=" + kv.second + "\n";
  EXPECT_EQ(ours, py.out.substr(split + 1));
}

TEST(InfoPlist, MalformedListsAreRefused)
{
  // In order: no text, nothing inside plist, an array at the top, a key without a value, an
  // unclosed string, a value without a key, an unknown reference, and an outer dictionary that is
  // never closed although its inner one is.
  for (const char *text : {"", "<plist>", "<plist><array></array></plist>", "<plist><dict><key>a</key></dict></plist>",
                           "<plist><dict><key>a</key><string>x</dict></plist>", "<plist><dict><string>x</string></dict></plist>",
                           "<plist><dict><key>a</key><string>&bogus;</string></dict></plist>",
                           "<plist><dict><key>a</key><dict><key>b</key><string>c</string></dict>"})
  {
    std::map<std::string, std::string> values;
    EXPECT_FALSE(parse_info_plist(text, values)) << text;
  }
}
} // namespace
