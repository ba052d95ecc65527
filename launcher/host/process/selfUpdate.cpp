/*
 * Starts the self-updater that sits beside the executable, watches for the restart request it
 * leaves, and starts the launcher again on the way out or after a crash. startSelfUpdater settles
 * runsWithoutSelfUpdater, which startRestartRequestTimer and checkRestartRequest then read, so it
 * has to run before them. Finding a request only raises flags, and exitToUpdateLauncher likewise
 * only asks for the quit and marks the relaunch. relaunchLauncher does the actual start and stamps
 * the new process with the time, which relaunchAfterCrash reads back to break a crash loop.
 */
#include "launcher/host/process/selfUpdate.h"
#include "launcher/host/process/launcherVersionState.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include "launcher/host/natives/nativeDialogs.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/process/launcherShell.h"
#include "launcher/host/process/launcherStartup.h"
#include "platform/bundle/bundle.h"
#include "platform/workspace/workspace.h"
#include "prog/engine/log/log.h"
#include "prog/engine/startup/argStore.h"
#include "updater/core/keFiles.h"
#include "updater/core/keFolders.h"
#include "updater/core/keTimer.h"

namespace
{
// One NAME=value entry for the new process's environment, for example ORVAN_RELAUNCHED_AT=1000 at
// second 1000.
std::string relaunchMark()
{
  return std::string(RELAUNCH_TIME_ENV) + "=" + std::to_string((long long)time(nullptr));
}
} // namespace

void getSelfUpdatePaths(KePath *updater, KePath *failureMarker, KePath *restartRequest)
{
  const KePath folder = ke_executable_path().parent();
  if (updater)
    *updater = KePath(folder, SELF_UPDATER_NAME);
  if (failureMarker)
    *failureMarker = KePath(folder, SELF_UPDATER_FAILED_MARKER);
  if (restartRequest)
    *restartRequest = KePath(folder, RESTART_REQUEST_FILE);
}

void startSelfUpdater()
{
  KePath updater, failed, request;
  getSelfUpdatePaths(&updater, &failed, &request);
  const bool haveUpdater = ke_file_exists(updater);
  const bool haveFailure = ke_file_exists(failed);

  if (haveUpdater && !haveFailure)
  {
    launcherProcess().runsWithoutSelfUpdater = false;
    // A request left over from an earlier run would be taken by checkRestartRequest for a new one.
    // It has to go before the spawn, or a request from the new updater could be deleted instead.
    if (ke_file_exists(request))
      ke_delete_file(request);

    const KePath executable = ke_executable_path();
    struct stat st;
    // All three execute bits are wanted: mode 0644 becomes 0755, while 0755 is left alone. A
    // failure here is only logged, and the spawn below is still tried.
    if (stat(updater.c_str(), &st) != 0)
      logdbg("Couldn't get %s attributes", updater.c_str());
    else if ((st.st_mode & 0111) != 0111)
    {
      if (chmod(updater.c_str(), st.st_mode | 0111) == 0)
        logdbg("Set eXecutable %s", updater.c_str());
      else
        logdbg("Couldn't set eXecutable %s", updater.c_str());
    }

    const std::vector<std::string> argv = {updater.str(),
                                           "-appid",
                                           launcherProcess().launcherId,
                                           "-localversion",
                                           launcherProcess().launcherSettings.launcherVersion,
                                           "-execpath",
                                           executable.fileName().str(),
                                           "-notify_user_about_failure"};
    // Joined for the log only; the spawn receives argv itself, so an argument with a space stays
    // whole.
    std::string commandLine;
    for (const std::string &arg : argv)
      commandLine += " " + arg;
    logdbg("Startapp command line %s", commandLine.c_str());

    int pid = 0;
    const int err = workspace_spawn(updater.c_str(), argv, {}, &pid);
    if (err != 0)
    {
      // A self-updater that cannot be started is not running: no restart request comes.
      logdbg("Couldn't run %s, error %d", commandLine.c_str(), err);
      // Keeps the request timer from starting and makes checkRestartRequest answer false.
      launcherProcess().runsWithoutSelfUpdater = true;
      return;
    }
    logdbg("Forked child process with pid %d", pid);
    return;
  }

  // With neither updater nor marker there is nothing to clean up. A marker leads on to the lines
  // below whether or not the updater exists.
  if (!haveUpdater)
  {
    logdbg("%s doesn't exist", updater.c_str());
    if (!haveFailure)
    {
      launcherProcess().runsWithoutSelfUpdater = true;
      return;
    }
  }
  logdbg("%s seems failed last time because %s exist", updater.c_str(), failed.c_str());
  // Removing the marker limits the skip to this one start: the next start-up finds no marker and
  // tries the updater again.
  if (!ke_delete_file(failed))
    logdbg("Couldn't remove %s", failed.c_str());
  launcherProcess().runsWithoutSelfUpdater = true;
}

void startRestartRequestTimer(KeTimer &timer)
{
  if (!launcherProcess().runsWithoutSelfUpdater)
    timer.start(RESTART_REQUEST_PERIOD_MS);
}

bool checkRestartRequest(bool timerTicked, const KePath &restartRequest)
{
  // The flags and the tick are tested first, so the disk is touched only on a tick that still
  // matters.
  if (launcherProcess().runsWithoutSelfUpdater || launcherProcess().restartRequestFound || !timerTicked)
    return false;
  if (!ke_file_exists(restartRequest))
    return false;
  // Latches the result: later calls answer false, so the caller sees true once.
  launcherProcess().restartRequestFound = true;
  launcherVersionState().updateReady = true;
  logdbg("Launcher restart request found");
  return true;
}

void exitToUpdateLauncher()
{
  KePath request;
  getSelfUpdatePaths(nullptr, nullptr, &request);
  if (ke_file_exists(request) && ke_delete_file(request))
    logdbg("Removed %s to let startapp restart Launcher after update", request.c_str());
  logdbg("Exit to apply new Launcher update");
  requestLauncherQuit(0);
  setRelaunchOnExit();
}

void setRelaunchOnExit()
{
  launcherProcess().relaunchOnExit = true;
}

bool relaunchLauncher()
{
  std::vector<std::string> args;
  const int argc = ovs_get_argc();
  const char *const *argv = ovs_get_argv();
  // Starts at 1 to leave out the program name. A null entry becomes an empty string so that the
  // later arguments keep their positions.
  for (int i = 1; i < argc; i++)
    args.push_back(argv[i] ? argv[i] : "");

  // Without arguments the bundle is opened; a loose program (no application bundle
  // around it) cannot be opened as one and is run itself.
  const AppBundle *bundle = main_bundle();
  const bool asBundle = args.empty() && bundle && bundle->isApplication;
  const KePath path = asBundle ? getBundlePath() : ke_executable_path();
  // The quotes around arguments with spaces exist only in this log text; args is handed over
  // unquoted.
  std::string argText;
  for (const std::string &arg : args)
    argText += (arg.find(' ') == std::string::npos ? arg : "'" + arg + "'") + " ";
  logdbg("Trying to run new %s %s", path.c_str(), argText.c_str());
  return runApplication(path.c_str(), args, asBundle, true, {relaunchMark()});
}

bool relaunchAfterCrash()
{
  if (const char *mark = getenv(RELAUNCH_TIME_ENV))
  {
    // Text that is not a number gives 0, which switches the guard off, as does a start time later
    // than now after the clock was set back. With a mark of 1000, a crash at 1059 is refused and
    // one at 1060 relaunches.
    const long long started = atoll(mark);
    const long long now = (long long)time(nullptr);
    if (started > 0 && now >= started && now - started < CRASH_RELAUNCH_GUARD_SECONDS)
    {
      logdbg("Crashed %d s after a relaunch: not relaunching again", int(now - started));
      return false;
    }
  }
  return relaunchLauncher();
}
