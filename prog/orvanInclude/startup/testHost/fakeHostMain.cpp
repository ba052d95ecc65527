// The launcher program with a stand-in script host for the tests that run it as a
// process: "script.mrl" from the launcher's file system is a list of words that say
// what the stand-in does, and every call into it is written to the log.
//   fail                 the script set-up fails
//   relaunch             the script asks for a relaunch while it starts (not in a
//                        relaunched launcher)
//   quitWhenRelaunched   a relaunched launcher quits after start-up
//   exitToUpdate         quits to the self-updater after start-up
//   exitFalse            "onApplicationExit" returns false
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "launcher/content/fileManager.h"
#include "launcher/host/process/launcherHooks.h"
#include "launcher/host/process/launcherShell.h"
#include "launcher/host/process/launcherStartup.h"
#include "launcher/host/process/selfUpdate.h"
#include "prog/engine/log/log.h"
#include "prog/orvanInclude/startup/processEntry.h"

namespace
{
std::vector<std::string> words;

bool has(const char *word)
{
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool relaunched()
{
  return getenv(RELAUNCH_TIME_ENV) != nullptr;
}

bool initScripts()
{
  words.clear();
  if (IGenLoad *script = launcherFiles().openFile("script.mrl"))
  {
    std::string text;
    char buffer[1024];
    for (int n; (n = script->readSome(buffer, sizeof(buffer))) > 0;)
      text.append(buffer, size_t(n));
    size_t start = 0;
    while (start < text.size())
    {
      size_t end = text.find_first_of(" \n", start);
      if (end == std::string::npos)
        end = text.size();
      if (end > start)
        words.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  logdbg("Stand-in script host set up");
  if (has("fail"))
    return false;
  if (has("relaunch") && !relaunched())
    setRelaunchOnExit();
  return true;
}

bool callScript(const char *name, bool *result, bool)
{
  logdbg("Script function %s called", name);
  const std::string function = name;
  if (function == "onInitComplete")
  {
    if (has("quitWhenRelaunched") && relaunched())
      requestLauncherQuit(0);
    if (has("exitToUpdate") && !relaunched())
      exitToUpdateLauncher();
  }
  if (function == "onApplicationExit" && result && has("exitFalse"))
    *result = false;
  return true;
}

void shutdownScripts()
{
  logdbg("Stand-in script host shut down");
}

// The tests read the log while the program runs: every line reaches the file at once.
void flushEveryLine()
{
  log_set_auto_flush(true);
}

void crashInfo(const char *id, const char *version)
{
  logdbg("Crash report product %s %s", id, version);
}
} // namespace

int main(int argc, char **argv)
{
  launcherHooks.initScriptVm = initScripts;
  launcherHooks.callScriptFunction = callScript;
  launcherHooks.shutdownScriptVm = shutdownScripts;
  launcherHooks.updateCrashReportInfo = crashInfo;
  launcherHooks.setupCrashReporting = flushEveryLine;
  return orvanProcessEntry(argc, argv);
}
