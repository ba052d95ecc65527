// Points the launcher's seams at its real parts: the process side's table of the script
// host, window, branding and crash reporting, the window side's hooks into the script
// host and the application shell, and the natives' hooks into the shell, window and
// statistics. The launcher program calls it before its entry; tests that run parts alone
// leave the seams at their recording or harmless defaults.
#pragma once

void wireLauncherParts();
