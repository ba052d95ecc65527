// The launcher's own event cycle: it never hands control back to the application's run
// loop; it pumps events itself, serves every main-thread queue through which workers
// hand work over, looks for the self-updater's restart request, and on quit shuts the
// launcher down in a fixed order.
#pragma once

class AppApplication;

inline constexpr double MESSAGE_LOOP_SLEEP_SECONDS = 0.05;

// Start-up, set-up, the cycle until quit, and the exit code.
int runLauncherMessageLoop();
// Takes every pending event without waiting and dispatches it (key-down events also go
// to the main menu's key equivalents), until there is none or quit was asked.
void pumpLauncherEvents(AppApplication &app);
// One drain of the main-thread queues (also run by the quit path).
void drainLauncherQueues();
// The quit path ("onApplicationExit", drain, quit flag, shutdown).
void runQuitPath();
void shutdownLauncher();
