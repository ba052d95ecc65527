// The launcher's small desktop services: the main window's and the screen's sizes,
// moving and titling the window, three modal message boxes, starting another program
// or application bundle, the locale's country code and the display resolutions.
// Main thread.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

void getWindowContentSize(int &width, int &height);
int getTitleBarHeight();
void getMainScreenSize(int &width, int &height);
void setWindowFrame(int x, int y, int width, int height);
void setWindowTitle(const char *utf8);

void showInfoBox(const char *utf8);
void showErrorBox(const char *utf8);
// True when the first button ("Yes") was chosen.
bool askYesNo(const char *utf8);

// Starts a program (or, asBundle, an application bundle) with these arguments, each
// passed whole. For a program false means it could not be started ("Couldn't run %s,
// error %d"); a bundle's start is reported by its log line and answers true.
bool runApplication(const char *path, const std::vector<std::string> &args, bool asBundle, bool newInstance,
                    const std::vector<std::string> &extraEnv = {});
// The script's form: the argument text split at spaces (empty parts dropped).
bool runApplication(const char *path, const char *argumentText, bool asBundle, bool newInstance);
std::vector<std::string> splitArguments(const char *argumentText);

// The current locale's country in lower case; "en" without one.
std::string getCountryCode();
// The main screen's frame size and every display mode, ordered, each once.
void getDisplayResolutions(std::set<std::pair<int, int>> &out);
