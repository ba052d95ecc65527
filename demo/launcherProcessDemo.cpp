// Demo step of the launcher process: the launcher program runs from an application
// bundle laid out in the work folder, with a data folder holding its settings and a
// script that writes a line when start-up completes. The demo writes "quit" into the
// launcher's event FIFO once the message loop runs (the key equivalent a user would
// press), then prints the launcher's start-up and exit lines and its exit code.
#include "demo/demoScript.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Lays out a bundle, starts the program in it as a child process, and steers it from outside
// through two channels: the log file, polled to learn how far it has come, and a FIFO that carries
// commands to it. Success needs three things together: the message loop was seen in the log, the
// exit code is 0, and the page saved by the child holds the text that the script's click handler
// sets. A deadline bounds the wait, and a child that outlives it is killed and reaped.
extern char **environ;

bool run_launcher_process_demo(const std::string &workDir);

namespace
{
// CFBundleExecutable has to match the file name the program is copied to under Contents/MacOS.
const char *INFO_PLIST = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                         "  <key>CFBundleName</key>\n  <string>Sky Rend Launcher</string>\n"
                         "  <key>CFBundleExecutable</key>\n  <string>launcher</string>\n</dict>\n</plist>\n";
const char *SETTINGS = "appIdMac:t=\"skyrend.demo\"\nsize:ip2=960,600\nstatProject:t=\"demo\"\n";
// The handler name onHello, the element id "state" and the text set here are tied to the page
// below and to the final check on the saved page.
const char *SCRIPT = "let sciter = require(\"launcher.sciter\")\n"
                     "::onInitComplete <- function() {\n  print(\"script: onInitComplete reached\\n\")\n}\n"
                     "::onHello <- function() {\n  sciter.setText(\"state\", \"Hello from the script\")\n"
                     "  print(\"script: onHello changed the page\\n\")\n}\n";
const char *PAGE = "<html><head><style>body { background: #203040; color: white; }\n"
                   "#hello { background: #e0a030; width: 200px; height: 40px; }</style></head>\n"
                   "<body><h1>Sky Rend</h1><button id=\"hello\" onClick=\"onHello\">Hello</button>\n"
                   "<p id=\"state\">Waiting</p></body></html>\n";
// Substrings that pick the log lines worth echoing; a line matching several is printed once.
const char *SHOWN[] = {"Executable version",       "Launcher ID",           "Launcher version",
                       "Running with no startapp", "onInitComplete",        "onHello",
                       "Message loop started",     "Quit command received", "Exit with code"};

// A file that is missing or cannot be read gives an empty string, which lets the caller poll for a
// log that does not exist yet.
std::string readFile(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Takes the last entry in directory order whose name does not begin with a dot; the result is
// empty when the folder cannot be opened or has no such entry.
std::string logFileIn(const std::string &folder)
{
  std::string found;
  if (DIR *d = opendir(folder.c_str()))
  {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.')
        found = folder + "/" + e->d_name;
    closedir(d);
  }
  return found;
}

// An empty or unreadable source counts as failure, so no empty program is put in place.
bool copyProgram(const std::string &from, const std::string &to)
{
  const std::string bytes = readFile(from);
  if (bytes.empty())
    return false;
  // The program is binary: written whole, not as text up to its first zero byte.
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  out.close();
  // Closing first flushes the buffer, so a write error that shows up only then still makes good()
  // false. The mode makes the copy executable.
  return out.good() && chmod(to.c_str(), 0755) == 0;
}
} // namespace

bool run_launcher_process_demo(const std::string &workDir)
{
  printf("\n== Launcher process: an emulated bundle, quit through the event FIFO ==\n");
  const std::string root = workDir + "/launcherRun";
  const std::string app = root + "/SkyRend.app";
  const std::string data = root + "/data", logs = root + "/logs", fifo = root + "/events";
  // mkdir creates one level at a time, so parents are listed before their children. Its result is
  // ignored because the folder may already exist.
  for (const std::string &folder : {root, app, app + "/Contents", app + "/Contents/MacOS", app + "/Contents/Resources",
                                    app + "/Contents/Frameworks", data, logs})
    mkdir(folder.c_str(), 0755);
  const std::string program = app + "/Contents/MacOS/launcher";
  const std::string savedPage = root + "/page.html";
  // mkfifo fails when the path exists, so a FIFO left by an earlier run has to go first.
  unlink(fifo.c_str());
  // The HTML engine module goes where the launcher looks for it: the bundle's Frameworks.
  if (!copyProgram(LAUNCHER_PROGRAM, program) ||
      !copyProgram(std::string(ORVAN_SCITER_MODULE_DIR) + "/sciter-osx-64.dylib",
                   app + "/Contents/Frameworks/sciter-osx-64.dylib") ||
      !demo_write_text(app + "/Contents/Info.plist", INFO_PLIST) || !demo_write_text(data + "/settings.blk", SETTINGS) ||
      !demo_write_text(data + "/script.mrl", SCRIPT) || !demo_write_text(data + "/main.html", PAGE) ||
      mkfifo(fifo.c_str(), 0600) != 0)
  {
    printf("  could not lay out the bundle: FAILED\n");
    return false;
  }

  std::vector<std::string> args = {program, "-log_dir", logs, "-data", data};
  std::vector<std::string> env;
  for (char **e = environ; *e; e++)
    env.push_back(*e);
  env.push_back("ORVAN_EVENT_FIFO=" + fifo);
  std::vector<char *> argv, envp;
  // The pointers lead into the strings of args and env, so both vectors must be complete by now: a
  // later push_back could move the strings and leave the pointers dangling.
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string &e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
  {
    printf("  could not start %s: FAILED\n", program.c_str());
    return false;
  }
  printf("  started %s -log_dir %s -data %s\n", program.c_str(), logs.c_str(), data.c_str());

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool looping = false;
  int status = 0;
  bool ended = false;
  // Every 20 ms this looks at the log until the loop message appears, and asks whether the child
  // has ended.
  while (std::chrono::steady_clock::now() < deadline && !ended)
  {
    if (!looping && readFile(logFileIn(logs)).find("Message loop started") != std::string::npos)
    {
      // Set before the FIFO is opened, so the commands are tried once only, whatever the outcome.
      looping = true;
      // With O_NONBLOCK, opening a FIFO that has no reader fails at once; without it the demo
      // would hang here, past its own deadline.
      const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0)
      {
        // A click on the page's button, the live page saved, then Cmd-Q.
        const std::string lines = "click hello\nhtml " + savedPage + "\nquit\n";
        if (write(fd, lines.data(), lines.size()) == ssize_t(lines.size()))
          printf("  wrote \"click hello\", \"html %s\" and \"quit\" after \"Message loop started\"\n", savedPage.c_str());
        close(fd);
      }
    }
    // WNOHANG makes waitpid return 0 while the child still runs, which leaves the flag false.
    ended = waitpid(pid, &status, WNOHANG) == pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended)
  {
    kill(pid, SIGKILL);
    // SIGKILL cannot be ignored, so this blocking wait is short and leaves no zombie behind.
    waitpid(pid, &status, 0);
    printf("  the launcher did not end within 60 s: FAILED\n");
    return false;
  }

  std::istringstream lines(readFile(logFileIn(logs)));
  for (std::string line; std::getline(lines, line);)
    for (const char *shown : SHOWN)
      if (line.find(shown) != std::string::npos)
      {
        printf("  | %s\n", line.c_str());
        break;
      }
  // Death by a signal maps to 128 plus its number, as shells do: SIGKILL, 9, gives 137, which
  // cannot pass for a clean 0.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const bool changed = readFile(savedPage).find("Hello from the script") != std::string::npos;
  printf("  saved page %s %s\n", savedPage.c_str(),
         changed ? "shows the text the click's handler set" : "lacks the clicked text: FAILED");
  printf("  exit code %d: %s\n", code, looping && code == 0 && changed ? "ok" : "FAILED");
  return looping && code == 0 && changed;
}
