// The launcher's side of the self-update protocol: the self-updater beside the
// executable is started at every start-up unless its last run left a failure marker;
// it leaves a restart request once a new launcher is in place; the launcher quits to it
// and relaunches itself (also after a quiet crash).
#pragma once

#include <string>
#include <vector>

#include "updater/core/kePath.h"

class KeTimer;

inline constexpr const char *SELF_UPDATER_NAME = "vellmark_selfupdater";
inline constexpr const char *SELF_UPDATER_FAILED_MARKER = "startapp.failed";
inline constexpr const char *RESTART_REQUEST_FILE = "launcher_restart.rq";
inline constexpr int RESTART_REQUEST_PERIOD_MS = 3000;

// A relaunched launcher carries the time of its start (seconds since the epoch) in this
// environment variable; a crash soon after such a start does not relaunch again.
inline constexpr const char *RELAUNCH_TIME_ENV = "ORVAN_RELAUNCHED_AT";
inline constexpr int CRASH_RELAUNCH_GUARD_SECONDS = 60;

// Each path given (any may be null) receives the executable's folder joined with its
// file name.
void getSelfUpdatePaths(KePath *updater, KePath *failureMarker, KePath *restartRequest);

void startSelfUpdater();
void startRestartRequestTimer(KeTimer &timer);

// The main loop's look for the restart request: at most once per timer tick, only while
// the self-updater runs and no request was found yet. Answers whether it was found now.
bool checkRestartRequest(bool timerTicked, const KePath &restartRequest);

// The script native's body: removes the restart request, quits with 0 and relaunches.
void exitToUpdateLauncher();
void setRelaunchOnExit();

// Starts a new launcher: the bundle when the launcher had no arguments, else the
// executable with the same arguments, each passed whole. False when it could not start.
bool relaunchLauncher();
// The crash path's relaunch: refused (one log line, false) when this process was itself
// started by a relaunch less than CRASH_RELAUNCH_GUARD_SECONDS ago, so a launcher that
// crashes while starting does not start itself forever.
bool relaunchAfterCrash();
