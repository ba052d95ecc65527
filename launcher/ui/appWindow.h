// The launcher's one window: the engine window whose page and resources come from the
// launcher's virtual file system (web addresses over HTTP), with the application-wide
// event handler attached, fitted to the page's minimal size and centred on the screen.
#pragma once

#include "platform/sciter/sciterApi.h"
#include "updater/core/net/keHttp.h"

#include <stdint.h>

#include <string>

class FileManager;

class AppWindow : public IHttpCallback
{
public:
  // Becomes the process-wide current window object (one for the whole run).
  explicit AppWindow(FileManager &files);
  ~AppWindow() override;
  AppWindow(const AppWindow &) = delete;
  AppWindow &operator=(const AppWindow &) = delete;

  static AppWindow *current();

  // Creates the window once (a second call does nothing and answers true), loads the
  // page and fits the window to it; false when the page file is missing.
  static bool create(int width, int height, const char *page);
  // Loads the page from the file system; answers whether the page file existed.
  static bool loadSkin(const char *page);
  // The engine's host callback: resource requests and behavior attachment.
  static uint32_t hostCallback(SCITER_CALLBACK_NOTIFICATION *notification, void *param);
  static uint32_t onLoadData(SCN_LOAD_DATA *notification);
  // Fits the window to the page's minimal size and centres it. Always true.
  static bool updateSize();
  // The "Reload Skin" command: the file system mounted again, the script machine set up
  // again; the page stays. Always true.
  static bool reload();

  // Web resources: the body of a finished request goes to the engine on the main thread.
  bool onStart(const std::string &url) override;
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
  void onError(const std::string &url, int32_t code) override;
  void onFinished(const std::string &url) override;
  void onProgress(const std::string &url, int32_t percent, double ratio, double total) override;
  bool onHeaders(const std::string &url, const std::map<std::string, std::string> &headers) override;

  FileManager &files() { return fileManager; }
  // Web requests started and not finished yet (the window object must outlive them).
  static int webRequestsInFlight();

private:
  FileManager &fileManager;
};

// The main window's engine handle; null before AppWindow::create.
HWINDOW getMainWindowHandle();
// Where the main window stands on the screen (its frame, title bar included).
SciterRect getMainWindowFrame();

// Ends the launcher with the exit code (logs flushed; the application terminates on the
// main thread, which runs the shutdown).
void closeLauncher(int exitCode);
// Gives an "https" URL's host the launcher's CA bundle, once per host.
void registerHttpsCaBundle(const std::string &url);
// The bodies of the natives `setCaption` and `updateCarousel`: an empty or null text
// does nothing.
void setCaption(const char *text);
void updateCarousel(const char *text);
// The window title setCaption makes of a text: every "<...>" tag becomes one space.
std::string captionWithoutTags(const std::string &text);
