// Shared by the natives' tests: a script machine with the launcher's root natives, the
// hooks pointed at recorders, and helpers that give a script expression's value or
// error as text.
#pragma once

#include <string>
#include <vector>

#include "launcher/host/natives/launcherNatives.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/script/hostTestUtil.h"

namespace nativestest
{
// What the hooks were asked, one line per call ("close 2", "run /bin/x [a|b] bundle").
inline std::vector<std::string> &hookCalls()
{
  static std::vector<std::string> calls;
  return calls;
}

inline void recordingHooks()
{
  LauncherNativeHooks &h = launcherNativeHooks;
  h.closeLauncher = [](int32_t code) { hookCalls().push_back("close " + std::to_string(code)); };
  h.exitToUpdateLauncher = [] { hookCalls().push_back("exitToUpdate"); };
  h.setRelaunchOnExit = [] { hookCalls().push_back("relaunch"); };
  h.setWindowTitle = [](const char *t) { hookCalls().push_back(std::string("title ") + t); };
  h.runApplication = [](const char *path, const std::vector<std::string> &args, bool isBundle, bool newInstance)
  {
    std::string line = std::string("run ") + path + " [";
    for (size_t i = 0; i < args.size(); i++)
      line += (i ? "|" : "") + args[i];
    line += isBundle ? "] bundle" : "] binary";
    line += newInstance ? " new" : "";
    hookCalls().push_back(line);
    return true;
  };
  h.pushResolutions = [](SDVM *vm, int32_t w, int32_t hgt)
  {
    hookCalls().push_back("resolutions " + std::to_string(w) + "x" + std::to_string(hgt));
    svm_create_array(vm, 0);
  };
  h.cleanupLogs = [](const std::vector<LogCleanupRule> &rules)
  {
    std::string line = "cleanup";
    for (const LogCleanupRule &r : rules)
      line += " [" + r.folder + " " + std::to_string(r.maxDays) + " " + std::to_string(r.maxCount) + " " +
              std::to_string(r.maxMiB) + "]";
    hookCalls().push_back(line);
  };
  h.startPluginUpdater = [](const char *mp, const char *name, const Sdbind::Object &, bool mounted)
  { hookCalls().push_back(std::string("updater ") + mp + " " + name + (mounted ? " mounted" : " unmounted")); };
  h.countStat = [](const char *name, int32_t v)
  { hookCalls().push_back(std::string("count ") + name + " " + std::to_string(v)); };
  h.timeStat = [](const char *name, float ms)
  { hookCalls().push_back(std::string("time ") + name + " " + std::to_string(int(ms))); };
}

class NativesTest : public hosttest::ScriptVmTest
{
protected:
  void SetUp() override
  {
    ScriptVmTest::SetUp();
    hookCalls().clear();
    recordingHooks();
    ASSERT_TRUE(registerLauncherNatives(vm));
  }
  void TearDown() override
  {
    launcherNativeHooks = LauncherNativeHooks();
    launcherProcess().launcherNativeState = LauncherNativeState();
    ScriptVmTest::TearDown();
  }

  // The value of a script expression as its string conversion ("null" for null).
  std::string eval(const std::string &expression) { return textOf(run("return (" + expression + ")")); }

  // The error text the statements raise, or "no error".
  std::string errorOf(const std::string &statements)
  {
    return textOf(run("local msg = \"no error\"\ntry { " + statements + " } catch (e) { msg = e }\nreturn msg"));
  }

  std::string textOf(const Sdbind::Object &value)
  {
    if (!value.getVM())
      return "<no value>";
    int64_t top = svm_get_top(vm);
    value.push();
    const char *text = "";
    int64_t length = 0;
    std::string out = "<unconvertible>";
    if (svm_push_as_string(vm, -1) == 0 && svm_get_string_with_length(vm, -1, &text, &length) == 0)
      out.assign(text, size_t(length));
    svm_set_top(vm, top);
    return out;
  }
};
} // namespace nativestest
