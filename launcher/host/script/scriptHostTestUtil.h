// Shared by the script host's and the page module's tests: a temporary data folder
// mounted as the launcher's virtual file system, the launcher's machine set up from its
// "script.mrl", and everything shut down and reset afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launcher/content/fileManager.h"
#include "launcher/host/natives/launcherState.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/script/scriptCbQueue.h"
#include "launcher/host/script/scriptFileAccess.h"
#include "launcher/host/script/scriptHost.h"
#include "prog/daruRoda/marlet/bindMarletEx/sdbindObject.h"
#include "prog/engine/log/logCapture.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "testing/testUtil.h"

namespace scripthosttest
{
// The debug lines of a capture, in order.
inline std::vector<std::string> debug_lines(const LogCapture &log)
{
  std::vector<std::string> out;
  for (const LogCapture::Line &line : log.lines())
    if (line.code == LOGLEVEL_DEBUG)
      out.push_back(line.text);
  return out;
}

class ScriptHostTest : public ::testing::Test
{
protected:
  testutil::TempDir dataDir;
  std::unique_ptr<FileManager> files;

  void SetUp() override { mark_main_thread(); }
  void TearDown() override
  {
    if (getScriptVm())
      shutdownScriptVm();
    scriptCbQueue().reactivate();
    launcherProcess().appStopping.reset();
    scriptHostHooks() = ScriptHostHooks();
    launcherProcess().launcherFileManager = nullptr;
    files.reset();
  }

  // Writes a file of the data folder (mounted by the next mount()).
  void put(const std::string &name, const std::string &text)
  {
    std::filesystem::path p(dataDir.file(name));
    std::filesystem::create_directories(p.parent_path());
    ASSERT_TRUE(testutil::write_file(p.string(), text));
  }
  // A fresh virtual file system holding the data folder as it is now.
  void mount()
  {
    launcherProcess().launcherFileManager = nullptr;
    files = std::make_unique<FileManager>(false, true);
    ASSERT_TRUE(files->mountFolder("", KePath(dataDir.path())));
    launcherProcess().launcherFileManager = files.get();
  }
  // "script.mrl" with the text, mounted and run; whether it ran.
  bool start(const std::string &script)
  {
    put("script.mrl", script);
    mount();
    return initScriptVm();
  }

  // A value of the machine's root table.
  Sdbind::Object root(const char *name) { return Sdbind::RootTable(getScriptVm()).getSlot(name); }
  std::string rootText(const char *name)
  {
    Sdbind::Object value = root(name);
    return value.getType() == SDTYPE_STRING ? svm_get_handle_string(&value.getHandle()) : "<not a string>";
  }
  int64_t rootInt(const char *name)
  {
    Sdbind::Object value = root(name);
    return value.getType() == SDTYPE_INTEGER ? value.getHandle().integer : -999999;
  }

  static std::vector<std::string> debugLines(const LogCapture &log) { return debug_lines(log); }
};
} // namespace scripthosttest
