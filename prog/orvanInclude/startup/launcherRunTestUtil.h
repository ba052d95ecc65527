// Runs the launcher program (with its stand-in script host) from an emulated
// application bundle in a temporary folder: X.app/Contents/{MacOS,Resources,
// Frameworks,Info.plist} with the program copied in, a "data" folder for its content,
// a log folder and the event FIFO. Decisions wait for log lines, never for time.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/testUtil.h"

// POSIX leaves this declaration to the program; start() copies the child's environment from it.
extern char **environ;

namespace runtest
{
// CFBundleExecutable has to match the file name "Launch" under which the constructor installs the
// program.
inline constexpr const char *INFO_PLIST =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n"
    "  <key>CFBundleName</key>\n  <string>Sky Launcher</string>\n"
    "  <key>CFBundleExecutable</key>\n  <string>Launch</string>\n"
    "</dict>\n</plist>\n";

// One bundle serves one started process at a time. The constructor lays out the files, tests add
// content before start(), then follow the log, send events through the FIFO and collect the exit
// code with wait().
class EmulatedBundle
{
public:
  explicit EmulatedBundle(const std::string &dataName = "data")
  {
    app = dir.file("X.app");
    macos = app + "/Contents/MacOS";
    resources = app + "/Contents/Resources";
    frameworks = app + "/Contents/Frameworks";
    data = dir.file(dataName);
    logs = dir.file("logs");
    fifo = dir.file("events");
    // Parents come before their children, because mkdir creates a single level.
    for (const std::string &folder : {app, app + "/Contents", macos, resources, frameworks, data, logs})
      mkdir(folder.c_str(), 0755);
    executable = macos + "/Launch";
    testutil::write_file(executable, testutil::read_file(FAKE_HOST_LAUNCHER));
    // The copy needs the execute permission for posix_spawn to run it.
    chmod(executable.c_str(), 0755);
    testutil::write_file(app + "/Contents/Info.plist", INFO_PLIST);
    // Created before the start, as the program receives only the path, through ORVAN_EVENT_FIFO.
    mkfifo(fifo.c_str(), 0600);
  }
  ~EmulatedBundle()
  {
    // The test also protects against kill(-1), which would signal every process the user may
    // signal. This body runs before the members are destroyed, so the child is gone before its
    // folder object.
    if (pid > 0)
    {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  void dataFile(const std::string &name, const std::string &text) { testutil::write_file(data + "/" + name, text); }
  void resourceFile(const std::string &name, const std::string &text) { testutil::write_file(resources + "/" + name, text); }

  // Starts the program with "-log_dir", "-data" (unless withData is false) and the extra
  // arguments.
  void start(const std::vector<std::string> &extraArgs = {}, const std::vector<std::string> &extraEnv = {}, bool withData = true)
  {
    std::vector<std::string> argv = {executable, "-log_dir", logs};
    if (withData)
      argv.insert(argv.end(), {"-data", data});
    // Extra arguments come after the standard ones, so a test can pass a second "-data" following
    // the absolute one.
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    std::vector<std::string> env;
    // A relaunch mark inherited from the test's own environment would make the first run look like
    // a relaunched one. The 20 is the length of the name including "=".
    for (char **e = environ; *e; e++)
      if (strncmp(*e, "ORVAN_RELAUNCHED_AT=", 20) != 0)
        env.push_back(*e);
    env.push_back("ORVAN_EVENT_FIFO=" + fifo);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // These arrays point into the strings of argv and env, so neither vector may change after this
    // point. Both arrays end with a null pointer, as posix_spawn requires.
    std::vector<char *> args, envp;
    for (std::string &a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string &e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid, executable.c_str(), nullptr, nullptr, args.data(), envp.data()), 0);
  }

  // The exit code, or -1 when the program did not end within the time (then killed).
  int wait(int timeoutMs = 60000)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline)
    {
      // With WNOHANG the call returns 0 while the child still runs, which keeps the loop polling.
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid)
      {
        // Once reaped, the process number may be reused, so it is forgotten before the destructor
        // could signal it.
        pid = -1;
        // A death by signal is reported in the shell's manner: signal 9 gives 128 + 9 = 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
    return -1;
  }

  void send(const std::string &line)
  {
    // With O_NONBLOCK, opening for writing fails at once when the FIFO has no reader, instead of
    // hanging the test. Callers therefore wait for "Message loop started" first.
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << "nobody reads the event FIFO";
    const std::string text = line + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
  }

  // The log files of the runs, oldest name first.
  std::vector<std::string> logFiles() const
  {
    std::vector<std::string> names;
    if (DIR *d = opendir(logs.c_str()))
    {
      while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
          names.push_back(logs + "/" + e->d_name);
      closedir(d);
    }
    // readdir gives no particular order; sorting is what gives the run numbers used by lines() and
    // the other log methods their meaning.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The messages of one run's log, without the time and level prefix.
  std::vector<std::string> lines(size_t run = 0) const
  {
    std::vector<std::string> out;
    const std::vector<std::string> files = logFiles();
    // A run that has no log yet gives no lines, so a polling caller simply tries again.
    if (run >= files.size())
      return out;
    const std::string text = testutil::read_file(files[run]);
    size_t start = 0;
    while (start < text.size())
    {
      size_t end = text.find('\n', start);
      if (end == std::string::npos)
        end = text.size();
      std::string line = text.substr(start, end - start);
      // The prefix ends at the first "] " that has a "[" before it: "1.5 [D]  Exit with code 0"
      // becomes "Exit with code 0". Lines without such a tag stay whole, and trailing blanks are
      // kept.
      const size_t tag = line.find("] ");
      if (tag != std::string::npos && line.find('[') < tag)
      {
        line = line.substr(tag + 2);
        while (!line.empty() && line[0] == ' ')
          line.erase(0, 1);
      }
      out.push_back(line);
      start = end + 1;
    }
    return out;
  }
  // Compares whole lines and reads the log afresh on each call, so repeated calls see what the
  // program has written since.
  bool hasLine(const std::string &line, size_t run = 0) const
  {
    const std::vector<std::string> all = lines(run);
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  bool hasLineStarting(const std::string &prefix, size_t run = 0) const
  {
    for (const std::string &line : lines(run))
      if (line.compare(0, prefix.size(), prefix) == 0)
        return true;
    return false;
  }
  size_t countLines(const std::string &line, size_t run = 0) const
  {
    const std::vector<std::string> all = lines(run);
    return size_t(std::count(all.begin(), all.end(), line));
  }
  // Waits until the run's log holds the line (false after the time or when the
  // program ended without it).
  bool waitForLine(const std::string &line, size_t run = 0, int timeoutMs = 60000)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline)
    {
      if (hasLine(line, run))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string logText(size_t run = 0) const
  {
    std::string text;
    for (const std::string &line : lines(run))
      text += line + "\n";
    return text;
  }

  testutil::TempDir dir;
  std::string app, macos, resources, frameworks, data, logs, fifo, executable;
  // Positive only while a started child has not been reaped yet.
  pid_t pid = -1;
};

// Settings sufficient for a normal start; tests expect "Launcher ID: 42" from them.
inline constexpr const char *SETTINGS = "appIdMac:t=\"42\"\nsize:ip2=800,600\nstatProject:t=\"sky\"\n";
} // namespace runtest
