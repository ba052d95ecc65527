#include "prog/orvanInclude/startup/processEntry.h"

#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "launcher/content/logFolder.h"
#include "launcher/ui/appWindow.h"
#include "platform/alert/windowAlert.h"
#include "platform/bundle/bundle.h"
#include "platform/window/appWindow.h"
#include "prog/engine/coreUtil/strUtil.h"
#include "prog/engine/ioSys/basePath.h"
#include "prog/engine/log/fatal.h"
#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/consoleOutput.h"
#include "prog/engine/osApiWrappers/timeBase.h"
#include "prog/engine/startup/argStore.h"
#include "prog/engine/startup/earlyInit.h"
#include "prog/engine/startup/randomSeed.h"
#include "prog/engine/startup/settings/settingsBlocks.h"
#include "prog/orvanInclude/startup/orvan2App.h"
#include "prog/orvanInclude/startup/shellDriver.h"

namespace
{
// The option that asks for a real window on the X display; without it the launcher
// runs headless whatever DISPLAY says.
constexpr const char *WINDOW_OPTION = "window";
constexpr int DISPLAY_LOST_EXIT_CODE = 1;

void windowLogLine(const char *text)
{
  logdbg("%s", text);
}

// The window part's view of the display ends: the launcher shuts down in order.
void onDisplayLost()
{
  closeLauncher(DISPLAY_LOST_EXIT_CODE);
}

// False, with the reason on the console, when a window was asked for and there is no
// display to show it on.
bool setUpWindowMode()
{
  int position = 1;
  if (!ovs_find_arg_value(WINDOW_OPTION, &position, nullptr))
    return true;
  app_window_set_log(windowLogLine);
  app_window_set_display_lost_handler(onDisplayLost);
  if (!app_window_enable_window_mode())
  {
    console_printf("launcher: -%s needs an X display (DISPLAY=%s)", WINDOW_OPTION, getenv("DISPLAY") ? getenv("DISPLAY") : "");
    return false;
  }
  // A person answers the boxes: the headless answer policy is for headless runs only.
  set_modal_alert(&window_modal_alert());
  return true;
}

std::string simplified(std::string path)
{
  std::vector<char> buffer(path.begin(), path.end());
  buffer.push_back('\0');
  simplify_file_path(buffer.data());
  return buffer.data();
}

std::string withSlash(std::string path)
{
  if (path.empty() || path.back() != '/')
    path += '/';
  return path;
}

std::string currentFolder()
{
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof(buffer)) ? withSlash(buffer) : std::string();
}

// Every value of a repeatable option, in command-line order.
std::vector<std::string> optionValues(const char *name)
{
  std::vector<std::string> values;
  int position = 1;
  for (;;)
  {
    const char *value = ovs_find_arg_value(name, &position, nullptr);
    if (!value)
      break;
    values.push_back(value);
  }
  return values;
}
} // namespace

std::vector<std::string> addPathBasePaths(const std::string &cwd, const std::vector<std::string> &values)
{
  std::vector<std::string> paths;
  for (const std::string &value : values)
  {
    if (value.empty())
      continue;
    const std::string path = value[0] == '/' ? value : withSlash(cwd) + value;
    paths.push_back(withSlash(simplified(withSlash(path))));
  }
  return paths;
}

std::string launcherWorkingFolder(const std::string &argv0, const std::string &cwd)
{
  const size_t slash = argv0.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : argv0.substr(0, slash + 1);
  if (folder.empty() || folder[0] != '/')
    folder = withSlash(cwd) + folder;
  if (folder.find(".app/Contents/MacOS/") != std::string::npos)
    folder += "../Resources/game/";
  return withSlash(simplified(folder));
}

int orvanProcessEntry(int argc, char **argv)
{
  time_base_init();
  if (!freopen("/dev/null", "wt", stderr))
    clearerr(stderr);

  const std::string executable = bundle_running_executable();
  if (!executable.empty() && argc > 0 && executable != argv[0])
  {
    console_printf("module argv[0]=%s -> %s", argv[0], executable.c_str());
    argv[0] = strdup(executable.c_str());
  }

  ovs_init_argv(argc, argv);
  fatal_message_box_hook = showFatalErrorBox;
  ovs_set_app_handle(nullptr);
  int position = 1;
  quietMode = ovs_find_arg_value("quiet", &position, nullptr) != nullptr;

  install_crash_signal_handlers("main");
  signal(SIGPIPE, SIG_IGN);
  ovs_early_init();

  const std::string cwd = currentFolder();
  for (const std::string &path : addPathBasePaths(cwd, optionValues("addpath")))
    add_base_path(path.c_str());
  add_base_path("");

  const std::vector<std::string> rootdir = optionValues("rootdir");
  const std::string workFolder = rootdir.empty() ? launcherWorkingFolder(ovs_get_argv()[0], cwd) : rootdir.front();
  if (chdir(workFolder.c_str()) != 0)
  {
    // The launcher then works in the folder it was started in.
  }

  clean_log_folder(LOG_FOLDER_NAME, "txt");
  init_global_settings_blocks();
  ovs_init_random_seed();

  if (!setUpWindowMode())
    return 1;

  Orvan2_App app;
  ShellDriver driver(app);
  driver.openFifoFromEnvironment();
  app.finishLaunching();
  app.run();
  return 0;
}
