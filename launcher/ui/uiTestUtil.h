// Test helpers of the launcher's window side: the engine module loaded from the build,
// a page folder mounted into a file manager, the main window on a page, and element
// lookups and reads.
#pragma once

#include "launcher/content/fileManager.h"
#include "launcher/ui/appWindow.h"
#include "launcher/ui/engineText.h"
#include "launcher/ui/sciterModule.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace uitest
{
inline std::string moduleDir()
{
  std::string path = SCITER_MODULE_PATH;
  return path.substr(0, path.rfind('/'));
}

// The engine built beside the tests, as the launcher loads it from its own folder.
inline void useBuiltEngine()
{
  useSciterApi(loadSciterApiFrom(moduleDir()));
}

inline std::vector<HELEMENT> select(const std::string &selector)
{
  std::vector<HELEMENT> out;
  HELEMENT root = nullptr;
  SAPI().SciterGetRootElement(getMainWindowHandle(), &root);
  SAPI().SciterSelectElements(
      root, selector.c_str(),
      [](HELEMENT e, void *p) -> BOOL
      {
        static_cast<std::vector<HELEMENT> *>(p)->push_back(e);
        return 0;
      },
      &out);
  return out;
}

inline HELEMENT byId(const std::string &id)
{
  auto found = select("#" + id);
  return found.empty() ? nullptr : found.front();
}

inline std::string attribute(HELEMENT e, const char *name)
{
  std::u16string out;
  SAPI().SciterGetAttributeByNameCB(
      e, name, [](const char16_t *t, uint32_t n, void *p) { static_cast<std::u16string *>(p)->assign(t, n); }, &out);
  return engineTextToUtf8(out);
}

inline uint32_t state(HELEMENT e)
{
  uint32_t s = 0;
  SAPI().SciterGetElementState(e, &s);
  return s;
}

// The ids of the element's children that carry all of the state bits.
inline std::string childrenWithState(HELEMENT e, uint32_t bits)
{
  std::string out;
  uint32_t n = 0;
  SAPI().SciterGetChildrenCount(e, &n);
  for (uint32_t i = 0; i < n; i++)
  {
    HELEMENT c = nullptr;
    SAPI().SciterGetNthChild(e, i, &c);
    if ((state(c) & bits) == bits)
      out += (out.empty() ? "" : ",") + attribute(c, "id");
  }
  return out;
}

inline std::string childIds(HELEMENT e)
{
  std::string out;
  uint32_t n = 0;
  SAPI().SciterGetChildrenCount(e, &n);
  for (uint32_t i = 0; i < n; i++)
  {
    HELEMENT c = nullptr;
    SAPI().SciterGetNthChild(e, i, &c);
    out += (i ? "," : "") + attribute(c, "id");
  }
  return out;
}

// A page folder mounted as the launcher's file system, with the window object over it.
// The engine window itself lives for the whole process, as the launcher's does.
class WindowFixture : public ::testing::Test
{
protected:
  testutil::TempDir dir;
  std::unique_ptr<FileManager> files;
  std::unique_ptr<AppWindow> window;

  static void SetUpTestSuite() { useBuiltEngine(); }

  void SetUp() override
  {
    files = std::make_unique<FileManager>(false, true);
    window = std::make_unique<AppWindow>(*files);
  }
  void TearDown() override
  {
    window.reset();
    files.reset();
  }

  // Writes the files (name, content) into the folder and mounts it again.
  void mount(const std::vector<std::pair<std::string, std::string>> &entries)
  {
    for (const auto &[name, content] : entries)
    {
      std::string path = dir.file(name);
      testutil::run_process({"mkdir", "-p", path.substr(0, path.rfind('/'))});
      ASSERT_TRUE(testutil::write_file(path, content));
    }
    files->reset();
    ASSERT_TRUE(files->mountFolder("", KePath(dir.path())));
  }
  // Mounts "main.html" and shows it in the main window (made on first use).
  void show(const std::string &html, const std::vector<std::pair<std::string, std::string>> &more = {})
  {
    auto entries = more;
    entries.emplace_back("main.html", html);
    mount(entries);
    if (!getMainWindowHandle())
      ASSERT_TRUE(AppWindow::create(800, 600, "main.html"));
    else
      ASSERT_TRUE(AppWindow::loadSkin("main.html"));
  }
};
} // namespace uitest
