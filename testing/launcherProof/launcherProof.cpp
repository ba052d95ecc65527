#include "testing/launcherProof/launcherProof.h"
#include "testing/launcherProof/windowProof.h"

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
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "testing/testUtil.h"
#include "updater/downloader/bt/testutil/btTestUtil.h"

extern char **environ;

namespace proof
{
namespace
{
using Clock = std::chrono::steady_clock;

const char *const INFO_PLIST = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                               "  <key>CFBundleName</key>\n  <string>Sky Rend Launcher</string>\n"
                               "  <key>CFBundleExecutable</key>\n  <string>launcher</string>\n</dict>\n</plist>\n";
const char *const PROJECT = "demo";

std::string data_dir()
{
  return testutil::source_dir() + "/testdata/launcherProof";
}

bool make_dirs(const std::string &path)
{
  std::error_code failed;
  std::filesystem::create_directories(path, failed);
  return !failed;
}

bool copy_executable(const std::string &from, const std::string &to)
{
  const std::string bytes = testutil::read_file(from);
  return !bytes.empty() && testutil::write_file(to, bytes) && chmod(to.c_str(), 0755) == 0;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A text as the body of a double-quoted script string.
std::string script_string(const std::string &text)
{
  std::string out;
  for (char c : text)
  {
    if (c == '\n')
      out += "\\n";
    else if (c == '"' || c == '\\')
      out += std::string("\\") + c;
    else
      out += c;
  }
  return out;
}

bool wait_until(int timeoutMs, const std::function<bool()> &done, int pollMs = 20)
{
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done())
  {
    if (Clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  return true;
}

// The launcher answers a page command once per pass of its main loop: a page waited for
// is asked for again at once and its file looked at often, so that what is timed is when
// the window showed it, not when this side happened to look.
constexpr int PAGE_POLL_MS = 2;

bool under(const std::string &path, const std::string &folder)
{
  return path == folder || path.compare(0, folder.size() + 1, folder + "/") == 0;
}

// "a/./b/../c" made absolute against base, without touching the disk.
std::string resolve(const std::string &base, const std::string &path)
{
  std::vector<std::string> parts;
  std::istringstream in(path.empty() || path[0] != '/' ? base + "/" + path : path);
  for (std::string part; std::getline(in, part, '/');)
  {
    if (part.empty() || part == ".")
      continue;
    if (part == "..")
    {
      if (!parts.empty())
        parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const std::string &p : parts)
    out += "/" + p;
  return out.empty() ? "/" : out;
}
} // namespace

// ---------------------------------------------------------------------------------
// Swarm

bool Swarm::start(const std::string &rootFolder, const SwarmOptions &opts, std::string &error)
{
  options = opts;
  root = rootFolder;
  gameRoot = root + "/game";
  srcDir = gameRoot + "/src";
  kepPath = gameRoot + "/demo.kep";
  sumsPath = gameRoot + "/SHA1SUMS";
  plainList = gameRoot + "/plain.txt";
  certs = root + "/certs";
  statsFile = root + "/statsd.txt";
  if (!make_dirs(gameRoot) || !make_dirs(certs) || !make_dirs(root + "/nginx"))
    return error = "could not make the folders", false;
  testutil::ProcessResult made = testutil::run_process(
      {testutil::PYTHON, data_dir() + "/make_game.py", "--out", gameRoot, "--mib", std::to_string(options.gameMiB),
       "--piece-length", std::to_string(options.pieceLength), "--key",
       testutil::source_dir() + "/testdata/keys/zipsign_test_private.pem", "--files", std::to_string(options.files)});
  std::istringstream summary(made.out);
  if (made.exitCode != 0 || !(summary >> gameSize >> pieceLength >> infoHash))
    return error = "make_game.py failed: " + made.out, false;
  // aria2c knows no pad files: it seeds them from zero-filled files of their names.
  bttest::add_pad_files(srcDir, PROJECT, testutil::read_file(kepPath));

  if (testutil::run_process({testutil::source_dir() + "/testdata/net/make-certs.sh", certs}).exitCode != 0)
    return error = "make-certs.sh failed", false;

  // opentracker serves only whitelisted torrents, reading the list inside the folder it
  // confines itself to as user "nobody".
  const std::string trackerDir = root + "/tracker";
  if (!make_dirs(trackerDir) || chmod(trackerDir.c_str(), 0755) != 0 || chmod(root.c_str(), 0755) != 0 ||
      !testutil::write_file(trackerDir + "/whitelist", infoHash + "\n"))
    return error = "could not write the tracker's whitelist", false;
  trackerPort = testutil::free_tcp_port();
  if (!tracker.start({"opentracker", "-i", "127.0.0.1", "-p", std::to_string(trackerPort), "-P", std::to_string(trackerPort),
                      "-d", trackerDir, "-w", "/whitelist"},
                     root + "/tracker.log") ||
      !tracker.waitForPort(trackerPort))
    return error = "opentracker did not start", false;
  announceUrl = "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce";

  if (options.seeder)
  {
    std::vector<std::string> seederArgs = {"--bt-tracker=" + announceUrl};
    if (!options.seederUpload.empty())
      seederArgs.push_back("--max-overall-upload-limit=" + options.seederUpload);
    seederPort = bttest::start_aria2_seeder(seeder, srcDir, kepPath, root + "/aria2.log", seederArgs);
    if (seederPort == 0)
      return error = "the aria2c seeder did not start", false;
  }

  // The web seed answers <base>/<project>/<version>/<torrent name>/<path>; the manifest
  // lies at the top.
  if (options.faultSeed)
  {
    // The fault seed serves only what lies inside its folder: hard links of the game.
    if (!make_dirs(faultRoot() + "/demo") ||
        testutil::run_process({"cp", "-al", srcDir, faultRoot() + "/demo/1.0"}).exitCode != 0 ||
        link(kepPath.c_str(), (faultRoot() + "/demo.kep").c_str()) != 0)
      return error = "could not lay the fault seed's folder out", false;
    if (!faults.start(faultRoot(), options.faultRules, root, options.faultRate))
      return error = "fault_seed.py did not start", false;
    webPort = faults.port();
  }
  else
  {
    webPort = testutil::free_tcp_port();
    const std::string rate = options.webRate.empty() ? "" : "    limit_rate " + options.webRate + ";\n";
    const std::string block = "server {\n  listen 127.0.0.1:" + std::to_string(webPort) + ";\n" +
                              "  location /demo/1.0/ {\n    alias " + srcDir + "/;\n" + rate + "  }\n" +
                              "  location = /demo.kep {\n    alias " + kepPath + ";\n  }\n}\n";
    if (!nginx.start(root + "/nginx", block, webPort))
      return error = "nginx did not start", false;
  }
  webSeedUrl = "http://127.0.0.1:" + std::to_string(webPort) + "/";

  masterPort = testutil::free_tcp_port();
  kepmasterUrl = "https://127.0.0.1:" + std::to_string(masterPort);
  if (!startMaster(MasterAnswers(), error))
    return false;

  if (options.statsd)
  {
    const std::string ready = root + "/statsd.ready";
    if (!stats.start({testutil::PYTHON, data_dir() + "/statsd_listener.py", statsFile, ready}, root + "/statsd.log") ||
        !wait_until(10000, [&] { return access(ready.c_str(), F_OK) == 0 || !stats.running(); }) ||
        access(ready.c_str(), F_OK) != 0)
      return error = "the statsd listener did not start", false;
  }
  return true;
}

std::string Swarm::kepEntry(const std::string &file, const std::string &name) const
{
  return "{\"file\": \"" + file + "\", \"url\": \"" + webSeedUrl + name + "\"}";
}

bool Swarm::startMaster(const MasterAnswers &answers, std::string &error)
{
  const std::string cdn = answers.cdn.empty()
                              ? "{\"status\": \"OK\", \"ip\": \"127.0.0.1\", \"country\": \"NL\", "
                                "\"trackers\": [\"" +
                                    announceUrl + "\"], \"seeds\": [{\"url\": \"" + webSeedUrl + "\", \"tier\": 1}]}"
                              : answers.cdn;
  std::string cdnText;
  for (char c : cdn)
    cdnText += c == '"' ? std::string("\\\"") : std::string(1, c);
  const std::string kep = answers.kep.empty() ? kepEntry(kepPath, "demo.kep") : answers.kep;
  const std::string scenario = "{\"/keitem/get_kep.php\": [" + kep + "], \"/launcher/cdn_conf.php\": [\"" + cdnText + "\"]}";
  if (!testutil::write_file(root + "/master.json", scenario))
    return error = "could not write the update master's scenario", false;
  if (!master.start({testutil::PYTHON, testutil::source_dir() + "/testdata/net/update_master.py", "--host", "127.0.0.1", "--port",
                     std::to_string(masterPort), "--scenario", root + "/master.json", "--log", root + "/master.log", "--cert",
                     certs + "/server.pem", "--key", certs + "/server.key"},
                    root + "/master.out") ||
      !master.waitForPort(masterPort))
    return error = "update_master.py did not start", false;
  return true;
}

bool Swarm::restartMaster(const MasterAnswers &answers, std::string &error)
{
  master.stop();
  return startMaster(answers, error);
}

void Swarm::stop()
{
  stats.stop();
  master.stop();
  faults.stop();
  nginx.stop();
  seeder.stop();
  tracker.stop();
}

std::string Swarm::statsReceived() const
{
  return testutil::read_file(statsFile);
}

// Walks the access log's game requests from `fromLine` on: each byte span asked (a
// whole-file answer spans the file), with its path; returns the lines the log has now.
size_t Swarm::walkWebSeedRequests(size_t fromLine, const std::function<void(const std::string &, uint64_t, uint64_t)> &span) const
{
  const std::string text = nginx.accessLog();
  std::istringstream lines(text);
  static const std::regex REQUEST("^\"GET ([^ ]+) [^\"]*\" ([0-9]+) \"([^\"]*)\"");
  size_t n = 0;
  for (std::string line; std::getline(lines, line); n++)
  {
    std::smatch m;
    if (n < fromLine || !std::regex_search(line, m, REQUEST) || m[2] == "416")
      continue;
    const std::string path = m[1], range = m[3];
    if (path.compare(0, 10, "/demo/1.0/") != 0)
      continue;
    if (range.compare(0, 6, "bytes=") == 0)
    {
      std::istringstream spans(range.substr(6));
      for (std::string one; std::getline(spans, one, ',');)
      {
        const size_t dash = one.find('-');
        if (dash == std::string::npos || dash == 0 || dash + 1 == one.size())
          continue;
        span(path, std::stoull(one.substr(0, dash)), std::stoull(one.substr(dash + 1)) + 1);
      }
    }
    else
    {
      struct stat st;
      if (stat((srcDir + "/" + path.substr(10)).c_str(), &st) == 0)
        span(path, 0, uint64_t(st.st_size));
    }
  }
  return n;
}

uint64_t Swarm::webSeedBytes(size_t fromLine, size_t *lineCount) const
{
  uint64_t bytes = 0;
  const size_t n = walkWebSeedRequests(fromLine, [&](const std::string &, uint64_t from, uint64_t to) { bytes += to - from; });
  if (lineCount)
    *lineCount = n;
  return bytes;
}

uint64_t Swarm::webSeedBytesAskedTwice(size_t fromLine) const
{
  std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> asked;
  walkWebSeedRequests(fromLine, [&](const std::string &path, uint64_t from, uint64_t to) { asked[path].push_back({from, to}); });
  uint64_t twice = 0;
  for (auto &[path, spans] : asked)
  {
    std::sort(spans.begin(), spans.end());
    uint64_t reached = 0; // the end of the spans before, all merged
    for (const auto &[from, to] : spans)
    {
      if (from < reached)
        twice += std::min(to, reached) - from;
      reached = std::max(reached, to);
    }
  }
  return twice;
}

// ---------------------------------------------------------------------------------
// Launcher

Launcher::~Launcher()
{
  kill9();
}

bool Launcher::layout(const std::string &rootFolder, const Swarm &swarm, std::string &error)
{
  root = rootFolder;
  app = root + "/X.app";
  program = app + "/Contents/MacOS/launcher";
  data = root + "/X-data";
  logs = root + "/logs";
  fifo = root + "/events";
  home = root + "/home";
  // getGameDir: the settings' bundle name and game folder under the launcher's resources.
  gameDir = app + "/Contents/SkyRend.app/Contents/Resources/game";
  const std::string resources = app + "/Contents/Resources";
  for (const std::string &folder :
       {app + "/Contents/MacOS", resources + "/skyrend", app + "/Contents/Frameworks", data, logs, home})
    if (!make_dirs(folder))
      return error = "could not make " + folder, false;
  const std::string pem = testutil::read_file(testutil::source_dir() + "/testdata/keys/zipsign_test_public.pem");
  std::string script = testutil::read_file(data_dir() + "/data/script.mrl");
  script = replace_all(script, "@KEPMASTER@", swarm.kepmasterUrl);
  script = replace_all(script, "@PUBLIC_KEY@", script_string(pem));
  const std::string session =
      "versionHost=127.0.0.1:" + std::to_string(swarm.masterPort) +
      "\ncaHost1=127.0.0.1\nkepmasterFallbackAddress=127.0.0.1\nstatsHost=" +
      (swarm.options.statsd ? "127.0.0.1" : "stats.invalid") +
      "\nloopbackOnly=1\nstallTimeout=" + std::to_string(swarm.options.stallSeconds) +
      "\nwebSeedRetry=" + std::to_string(swarm.options.webSeedRetrySeconds) + "\n" +
      (swarm.options.folderLockWaitSeconds > 0 ? "folderLockWait=" + std::to_string(swarm.options.folderLockWaitSeconds) + "\n"
                                               : std::string());
  unlink(fifo.c_str());
  if (!copy_executable(LAUNCHER_PROGRAM, program) ||
      !copy_executable(std::string(ORVAN_SCITER_MODULE_DIR) + "/sciter-osx-64.dylib",
                       app + "/Contents/Frameworks/sciter-osx-64.dylib") ||
      !testutil::write_file(app + "/Contents/Info.plist", INFO_PLIST) ||
      !testutil::write_file(resources + "/ca-bundle.crt", testutil::read_file(swarm.certs + "/ca.pem")) ||
      !testutil::write_file(resources + "/session.cfg", session) ||
      !testutil::write_file(resources + "/skyrend/skyrend.icns", "icns") ||
      !testutil::write_file(resources + "/skyrend/skyrend.plist", INFO_PLIST) ||
      !testutil::write_file(data + "/script.mrl", script))
    return error = "could not lay the bundle out", false;
  for (const char *name : {"settings.blk", "version.txt", "main.html"})
    if (!testutil::write_file(data + "/" + name, testutil::read_file(data_dir() + "/data/" + name)))
      return error = std::string("could not copy ") + name, false;
  if (mkfifo(fifo.c_str(), 0600) != 0)
    return error = "could not make the event FIFO", false;
  return true;
}

bool Launcher::start(bool withTrace, std::string &error)
{
  traced = withTrace;
  // The launcher takes the home folder from the password database, not from HOME: it
  // runs in a mount namespace of its own where the database names the temporary home
  // (as the user namespace's root when the caller is no root).
  std::string passwd;
  std::istringstream entries(testutil::read_file("/etc/passwd"));
  for (std::string entry; std::getline(entries, entry);)
  {
    std::vector<std::string> fields;
    std::istringstream split(entry);
    for (std::string field; std::getline(split, field, ':');)
      fields.push_back(field);
    if (fields.size() == 7)
      fields[5] = home;
    for (size_t i = 0; i < fields.size(); i++)
      passwd += (i ? ":" : "") + fields[i];
    passwd += "\n";
  }
  if (!testutil::write_file(root + "/passwd", passwd))
    return error = "could not write the password database", false;
  std::vector<std::string> argv = {"unshare"};
  if (getuid() != 0)
    argv.insert(argv.end(), {"--user", "--map-root-user"});
  argv.insert(argv.end(), {"--mount", "--", "/bin/sh", "-c", "mount --bind \"$0\" /etc/passwd && exec \"$@\"", root + "/passwd"});
  if (traced)
    argv.insert(argv.end(), {"strace", "-f", "-qq", "-y", "-o", root + "/trace." + std::to_string(runs), "-e",
                             "trace=open,openat,creat,mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat,rmdir,link,"
                             "linkat,symlink,symlinkat,truncate,chmod,fchmodat,utimensat,chdir,fchdir"});
  argv.insert(argv.end(), {program, "-log_dir", logs, "-data", data});
  if (!display.empty())
    argv.push_back("-window");
  // The user's own home, temporary folder and settings stay out of reach.
  std::vector<std::string> env = {"HOME=" + home,
                                  "TMPDIR=" + root,
                                  "ORVAN_EVENT_FIFO=" + fifo,
                                  "ORVAN_MSGBOX_ANSWER=Yes",
                                  "XDG_CONFIG_HOME=" + home + "/.config",
                                  "XDG_CACHE_HOME=" + home + "/.cache"};
  if (!display.empty())
    env.push_back("DISPLAY=" + display);
  // The caller's entries pass unless set above; an inherited relaunch mark would keep the
  // program from relaunching after a crash.
  const size_t ours = env.size();
  for (char **e = environ; *e; e++)
  {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    if (name != "ORVAN_RELAUNCHED_AT=" &&
        std::none_of(env.begin(), env.begin() + ours, [&](const std::string &set) { return set.starts_with(name); }))
      env.push_back(entry);
  }
  std::vector<char *> args, envp;
  for (std::string &a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  for (std::string &e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
  // A group of its own: the kill reaches strace and the launcher at once (a tracee whose
  // strace alone is killed would be let go and run on).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const std::string exe = "/usr/bin/unshare";
  const int failed = posix_spawn(&pid, exe.c_str(), &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0)
  {
    pid = -1;
    return error = "could not start " + exe, false;
  }
  // unshare and the shell exec into the program, or into strace whose child it is.
  runs++;
  return true;
}

int Launcher::wait(int timeoutMs)
{
  if (!wait_until(timeoutMs, [&] { return !running(); }))
  {
    kill9();
    return -1;
  }
  return ended;
}

void Launcher::kill9()
{
  if (pid <= 0)
    return;
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

bool Launcher::running()
{
  if (pid <= 0)
    return false;
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid)
    return true;
  pid = -1;
  ended = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

uint64_t Launcher::statusKiB(const std::string &field) const
{
  if (pid <= 0)
    return 0;
  // unshare and the shell exec into the program: the started process is the program.
  std::istringstream lines(testutil::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);)
    if (line.compare(0, field.size() + 1, field + ":") == 0)
      return std::stoull(line.substr(field.size() + 1));
  return 0;
}

bool Launcher::send(const std::string &line)
{
  const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0)
    return false;
  const std::string text = line + "\n";
  const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  return ok;
}

std::string Launcher::log(size_t run) const
{
  std::vector<std::string> names;
  if (DIR *d = opendir(logs.c_str()))
  {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.')
        names.push_back(logs + "/" + e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return run < names.size() ? testutil::read_file(names[run]) : std::string();
}

bool Launcher::waitForLog(const std::string &text, size_t run, int timeoutMs)
{
  wait_until(timeoutMs, [&] { return log(run).find(text) != std::string::npos || !running(); });
  return log(run).find(text) != std::string::npos;
}

bool Launcher::savePage(const std::string &path, int timeoutMs)
{
  unlink(path.c_str());
  if (!send("html " + path))
    return false;
  return wait_until(
      timeoutMs, [&] { return testutil::read_file(path).find("</html>") != std::string::npos; }, PAGE_POLL_MS);
}

namespace
{
// One call of a trace that may write: its name, the path it names made absolute (or the
// path of the descriptor it was given when it names none: `byDescriptor`), and its line.
struct Written
{
  std::string call, path, line;
  bool byDescriptor = false;
};

// The writing calls of an strace log (-y) of a program started in `root`.
std::vector<Written> written_paths(const std::string &text, const std::string &root)
{
  std::vector<Written> out;
  // "PID call(args) = result"; -y shows a descriptor's path as N</path>.
  static const std::regex CALL("^[0-9]+ +([a-z0-9_]+)\\((.*)\\) += (-?[0-9]+)");
  static const std::regex QUOTED("\"((?:[^\"\\\\]|\\\\.)*)\"");
  static const std::regex DIRFD("^([0-9]+)<([^>]*)>");
  std::string cwd = root;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
  {
    std::smatch m;
    if (!std::regex_search(line, m, CALL) || std::stoll(m[3]) < 0)
      continue;
    const std::string call = m[1], args = m[2];
    std::vector<std::string> paths;
    for (auto it = std::sregex_iterator(args.begin(), args.end(), QUOTED); it != std::sregex_iterator(); ++it)
      paths.push_back((*it)[1]);
    if (call == "fchdir")
    {
      std::smatch fd;
      if (std::regex_search(args, fd, DIRFD))
        cwd = fd[2];
      continue;
    }
    if (call == "chdir")
    {
      if (!paths.empty())
        cwd = resolve(cwd, paths[0]);
      continue;
    }
    if ((call == "open" || call == "openat") && args.find("O_WRONLY") == std::string::npos &&
        args.find("O_RDWR") == std::string::npos && args.find("O_CREAT") == std::string::npos &&
        args.find("O_TRUNC") == std::string::npos)
      continue;
    // A call relative to a folder descriptor resolves its (first) path against it.
    std::string base = cwd;
    std::smatch fd;
    const bool withDescriptor = std::regex_search(args, fd, DIRFD);
    if (withDescriptor && call.size() > 2 && call.compare(call.size() - 2, 2, "at") == 0)
      base = fd[2];
    if (paths.empty())
    {
      out.push_back({call, withDescriptor ? std::string(fd[2]) : std::string(), line, true});
      continue;
    }
    for (const std::string &p : paths)
      out.push_back({call, resolve(base, p), line, false});
  }
  return out;
}
} // namespace

std::vector<std::string> Launcher::writesOutsideRoot(size_t run) const
{
  const std::string text = testutil::read_file(root + "/trace." + std::to_string(run));
  if (text.empty())
    return {"? no trace of run " + std::to_string(run)};
  std::vector<std::string> outside;
  for (const Written &w : written_paths(text, root))
  {
    if (w.byDescriptor)
    {
      if (w.call != "utimensat" && w.call != "fchmodat")
        outside.push_back("? " + w.line);
      continue;
    }
    if (!under(w.path, root) && !under(w.path, "/dev") && !under(w.path, "/proc"))
      outside.push_back(w.call + " " + w.path);
  }
  return outside;
}

std::vector<std::string> Launcher::writesUnder(size_t run, const std::string &folder) const
{
  const std::string text = testutil::read_file(root + "/trace." + std::to_string(run));
  if (text.empty())
    return {"? no trace of run " + std::to_string(run)};
  std::vector<std::string> inside;
  for (const Written &w : written_paths(text, root))
    if (!w.path.empty() && under(w.path, folder))
      inside.push_back(w.call + " " + w.path);
  return inside;
}

// ---------------------------------------------------------------------------------
// Helpers

std::string elementText(const std::string &html, const std::string &id)
{
  const size_t at = html.find("id=\"" + id + "\"");
  if (at == std::string::npos)
    return "";
  const size_t open = html.find('>', at);
  const size_t close = html.find('<', open);
  if (open == std::string::npos || close == std::string::npos)
    return "";
  return html.substr(open + 1, close - open - 1);
}

bool renderPng(const std::string &html, const std::string &png, std::string &error)
{
  unlink(png.c_str());
  const std::string markup = testutil::read_file(html);
  if (markup.empty())
    return error = "no saved page at " + html, false;
  // The saved page painted by the engine's own painter, off-screen, at the window's size.
  return paintPng(markup, 960, 600, png, error);
}

uint64_t verifiedBytes(const std::string &kepPath, const std::string &gameDir)
{
  const testutil::ProcessResult r =
      testutil::run_process({testutil::PYTHON, data_dir() + "/verified_bytes.py", kepPath, gameDir, gameDir + "/demo_kepcache"});
  return r.exitCode == 0 ? std::stoull(r.out) : 0;
}

uint64_t pageBytes(const std::string &value, const std::string &unit)
{
  static const char *const UNITS[] = {"B", "KiB", "MiB", "GiB"};
  double scale = 1;
  for (const char *u : UNITS)
  {
    if (unit == u)
      return uint64_t(atof(value.c_str()) * scale);
    scale *= 1024;
  }
  return 0;
}

bool inOrder(const std::string &text, const std::vector<std::string> &lines, std::string *missing)
{
  size_t at = 0;
  for (const std::string &line : lines)
  {
    const size_t found = text.find(line, at);
    if (found == std::string::npos)
    {
      if (missing)
        *missing = line;
      return false;
    }
    at = found + line.size();
  }
  return true;
}
} // namespace proof

namespace proof
{
namespace
{
constexpr int START_MS = 120000;
// What the page says while the game's files download.
constexpr const char *DOWNLOADING_PHASE = "Downloading";
constexpr int INSTALL_MS = 600000;

// Saves the page until `done` holds for its markup (true) or the time runs out or the
// program ends (false); the markup is left in `html`.
// pollMs is the pause between two looks at the page: a timed wait asks again at once.
bool waitForPage(Launcher &launcher, const std::string &path, int timeoutMs, const std::function<bool(const std::string &)> &done,
                 std::string &html, int pollMs = 20)
{
  bool seen = false;
  wait_until(
      timeoutMs,
      [&]
      {
        if (!launcher.running() || !launcher.savePage(path, START_MS))
          return true;
        html = testutil::read_file(path);
        return seen = done(html);
      },
      pollMs);
  return seen;
}

// The script's texts for a failed step (a manifest or download error, a refused signature).
bool failedPage(const std::string &html)
{
  const std::string state = elementText(html, "state");
  return state.find("rror") != std::string::npos || state.find("signature") != std::string::npos;
}

bool installedOrFailed(const std::string &html)
{
  return failedPage(html) || elementText(html, "state") == "Installed";
}

int percentOf(const std::string &html)
{
  const std::string text = elementText(html, "percent");
  return text.empty() ? -1 : atoi(text.c_str());
}

// Headless, the FIFO's click on the element; with a window, xdotool's click on the
// button where the window draws it (its box on the page plus the window's place).
bool clickInstall(Launcher &launcher, ProofReport &r, std::string &error)
{
  if (launcher.display.empty())
    return launcher.send("click install") || (error = "nobody reads the event FIFO", false);
  WindowGeometry window;
  if (!findLauncherWindow(launcher.display, window, START_MS))
    return error = "no launcher window on " + launcher.display, false;
  const std::string html = launcher.root + "/click.html";
  int box[4];
  if (!launcher.savePage(html, START_MS) || !elementBox(testutil::read_file(html), window.width, window.height, "install", box))
    return error = "no drawn \"install\" button", false;
  r.installButton[0] = window.x + (box[0] + box[2]) / 2;
  r.installButton[1] = window.y + (box[1] + box[3]) / 2;
  if (!clickAt(launcher.display, r.installButton[0], r.installButton[1]))
    return error = "xdotool could not click", false;
  return true;
}

// The window photographed and the page it shows painted off-screen: the page is saved
// before and after the photograph and only a page that did not change between is
// taken (the download moves on meanwhile). Nothing without a window.
bool captureWindow(Launcher &launcher, const std::string &name, std::string &windowPng, std::string &paintedPng,
                   double &difference, std::string &error)
{
  if (launcher.display.empty())
    return true;
  windowPng = launcher.root + "/window-" + name + ".png";
  paintedPng = launcher.root + "/painted-" + name + ".png";
  WindowGeometry window;
  if (!findLauncherWindow(launcher.display, window, START_MS))
    return error = "no launcher window on " + launcher.display, false;
  const std::string before = launcher.root + "/before-" + name + ".html";
  const std::string after = launcher.root + "/after-" + name + ".html";
  constexpr int TRIES = 20;
  for (int i = 0; i < TRIES; i++)
  {
    if (!launcher.savePage(before, START_MS) || !screenshot(launcher.display, window.id, windowPng, error) ||
        !launcher.savePage(after, START_MS))
      return error.empty() ? (error = "the page could not be saved", false) : false;
    const std::string html = testutil::read_file(before);
    if (html != testutil::read_file(after))
      continue;
    if (!paintPng(html, window.width, window.height, paintedPng, error))
      return false;
    difference = pixelDifference(windowPng, paintedPng);
    // The window shows the page of the pass after the change: one more try when
    // the photograph came between the two.
    if (difference >= 0 && difference < 0.01)
      return true;
  }
  return true;
}
} // namespace

namespace
{
// The program's start until its page can be clicked and the script has heard from the
// CDN configuration (the log is written in blocks while the loop runs: the page tells);
// `seeds` is the page's "ready" or "failed: <why>".
bool startAndReadSeeds(Launcher &launcher, bool traced, std::string &seeds, std::string &error)
{
  const size_t run = launcher.runs;
  if (!launcher.start(traced, error))
    return false;
  // With a window a person answers the launcher's questions (the plugin folder's
  // consent); the run's default answer is the box's default button.
  if (!launcher.display.empty())
    wait_until(START_MS,
               [&]
               {
                 clickAlertDefaultButton(launcher.display, launcher.root);
                 return !launcher.running() || launcher.log(run).find("Message loop started") != std::string::npos;
               });
  if (!launcher.waitForLog("Message loop started", run, START_MS))
    return error = "no \"Message loop started\" in run " + std::to_string(run) +
                   (launcher.running() ? " (still running)" : " (ended with " + std::to_string(launcher.ended) + ")"),
           false;
  std::string html;
  if (!waitForPage(
          launcher, launcher.root + "/ready.html", START_MS,
          [](const std::string &page) { return elementText(page, "cdn") != "waiting"; }, html))
    return error = "the script heard nothing of the CDN configuration in run " + std::to_string(run), false;
  seeds = elementText(html, "cdn");
  return true;
}
} // namespace

bool startAndWaitReady(Launcher &launcher, bool traced, std::string &error)
{
  std::string seeds;
  if (!startAndReadSeeds(launcher, traced, seeds, error))
    return false;
  if (seeds != "ready")
    return error = "the script got no CDN configuration in run " + std::to_string(launcher.runs - 1) + ": " + seeds, false;
  return true;
}

bool runProof(Swarm &swarm, Launcher &launcher, bool traced, ProofReport &r, std::string &error,
              const std::function<bool(std::string &)> &beforeQuit)
{
  r.progressHtml = launcher.root + "/progress.html";
  r.progressPng = launcher.root + "/progress.png";
  r.doneHtml = launcher.root + "/done.html";
  r.donePng = launcher.root + "/done.png";

  r.step = "run 1 start";
  if (!startAndWaitReady(launcher, traced, error))
    return false;
  r.step = "run 1 install";
  if (!captureWindow(launcher, "ready", r.windowReadyPng, r.paintedReadyPng, r.readyDifference, error) ||
      !clickInstall(launcher, r, error))
    return false;
  std::string html;
  // The downloader's state 4 (downloading) reaches the page through the script's state
  // callback; the kill waits for a page between a quarter and three quarters.
  waitForPage(
      launcher, r.progressHtml, INSTALL_MS,
      [&](const std::string &page)
      {
        r.percentAtKill = percentOf(page);
        return failedPage(page) || (elementText(page, "phase") == DOWNLOADING_PHASE && r.percentAtKill >= 25);
      },
      html);
  r.step = "run 1 at 25-75 %";
  if (!launcher.running())
    return error = "run 1 ended with " + std::to_string(launcher.ended) + " before the kill", false;
  if (!captureWindow(launcher, "progress", r.windowProgressPng, r.paintedProgressPng, r.progressDifference, error))
    return false;
  if (r.percentAtKill < 25 || r.percentAtKill > 75 || elementText(html, "phase") != DOWNLOADING_PHASE)
    return error = "run 1's page went from below 25 % to " + std::to_string(r.percentAtKill) + " % (phase \"" +
                   elementText(html, "phase") + "\", state \"" + elementText(html, "state") + "\")",
           false;
  launcher.kill9();
  r.verifiedAtKill = verifiedBytes(swarm.kepPath, launcher.gameDir);
  if (!renderPng(r.progressHtml, r.progressPng, error))
    return false;
  size_t linesAfterKill = 0;
  swarm.webSeedBytes(0, &linesAfterKill);

  r.step = "run 2 start";
  if (!startAndWaitReady(launcher, traced, error))
    return false;
  r.step = "run 2 install";
  if (!clickInstall(launcher, r, error))
    return false;
  if (!waitForPage(launcher, r.doneHtml, INSTALL_MS, installedOrFailed, html) || failedPage(html))
    return error = "run 2 ended with " + std::to_string(launcher.ended) + " or its page never said \"Installed\" (state \"" +
                   elementText(html, "state") + "\")",
           false;
  r.donePercent = percentOf(html);
  const std::string done = testutil::read_file(r.doneHtml);
  r.downloadedRun2 = pageBytes(elementText(done, "downloaded"), elementText(done, "unit"));
  r.webSeedBytesRun2 = swarm.webSeedBytes(linesAfterKill);
  r.webSeedBytesAskedTwiceRun2 = swarm.webSeedBytesAskedTwice(linesAfterKill);
  if (!renderPng(r.doneHtml, r.donePng, error))
    return false;
  if (!captureWindow(launcher, "done", r.windowDonePng, r.paintedDonePng, r.doneDifference, error))
    return false;
  r.step = "run 2 before the quit";
  if (beforeQuit && !beforeQuit(error))
    return false;
  r.step = "run 2 quit";
  if (!launcher.display.empty() ? !typeKeys(launcher.display, "ctrl+q") : !launcher.send("quit"))
    return error = "nobody takes the quit key", false;
  r.exitCode = launcher.wait(START_MS);
  r.step = "done";
  return true;
}

bool startUntilSeeds(Launcher &launcher, std::string &seeds, std::string &error)
{
  return startAndReadSeeds(launcher, false, seeds, error);
}

bool installUntilEnd(Launcher &launcher, const std::string &pagePath, int timeoutMs, std::string &html)
{
  html.clear();
  return launcher.send("click install") && waitForPage(launcher, pagePath, timeoutMs, installedOrFailed, html);
}

bool pageUntil(Launcher &launcher, const std::string &pagePath, int timeoutMs,
               const std::function<bool(const std::string &)> &done, std::string &html)
{
  return waitForPage(launcher, pagePath, timeoutMs, done, html);
}

bool pageFailed(const std::string &html)
{
  return failedPage(html);
}

double timedInstall(Launcher &launcher, std::string &error, InstallMemory *memory)
{
  if (!startAndWaitReady(launcher, false, error))
    return -1;
  if (memory)
    memory->readyKiB = launcher.statusKiB("VmRSS");
  const auto started = Clock::now();
  std::string html;
  if (!launcher.send("click install") ||
      !waitForPage(launcher, launcher.root + "/install.html", INSTALL_MS, installedOrFailed, html, PAGE_POLL_MS) ||
      failedPage(html))
  {
    error = "the page never said \"Installed\" (state \"" + elementText(html, "state") + "\")";
    launcher.kill9();
    return -1;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (memory)
  {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    memory->afterKiB = launcher.statusKiB("VmRSS");
    memory->peakKiB = launcher.statusKiB("VmHWM");
  }
  launcher.send("quit");
  const int code = launcher.wait(START_MS);
  if (code != 0)
    return error = "the launcher ended with " + std::to_string(code), -1;
  return seconds;
}
} // namespace proof
