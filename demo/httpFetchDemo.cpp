// Demo step of the updater's HTTP client: a file fetched through the version service.
// The service first names a corrupt mirror; the hash check fails, the service is asked
// again with that mirror ignored, names the good one, and the MD5 matches.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "updater/core/keSync.h"
#include "updater/core/net/kepmasterGetFile.h"

// Writes a good and a corrupt file, then starts two Python servers on loopback ports: one serves
// the files, the other gives the scripted version answers in order. A single fetch then drives
// DemoOwner, whose callbacks record each URL and the outcome and finally set an event that the
// demo waits on. Both servers must accept connections before the fetch begins. Their holders stop
// them on every return path.
extern char **environ;

bool run_http_fetch_demo(const std::string &workDir);

namespace
{
// Binding with port 0 lets the system choose a free port, and getsockname reads back which one.
// The socket is closed again so that a server can take the port. Returns 0 when a step fails.
int free_port()
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (fd >= 0 && bind(fd, (sockaddr *)&a, sizeof(a)) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0)
    close(fd);
  return port;
}

// Tries up to 200 times with 50 ms between tries, so a server gets about 10 seconds to start
// listening. Each try takes a new socket, because the state of a socket after a failed connect is
// unspecified.
bool port_open(int port)
{
  for (int i = 0; i < 200; i++)
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, (sockaddr *)&a, sizeof(a)) == 0;
    close(fd);
    if (ok)
      return true;
    usleep(50000);
  }
  return false;
}

// A child process stopped and reaped when the holder goes.
struct Child
{
  pid_t pid = -1;
  explicit Child(const std::vector<std::string> &args)
  {
    std::vector<char *> argv;
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    // The array must end in null, and its pointers lead into args, which lives until the
    // constructor returns. posix_spawn does not search PATH, so args[0] has to be a full path.
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
      pid = -1;
  }
  ~Child()
  {
    // The guard matters: kill with -1 would signal every process the user may signal, and with 0
    // the demo's own process group.
    if (pid <= 0)
      return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

struct DemoOwner : IHttpCallback
{
  KeEvent done;
  bool ok = false;
  std::vector<std::string> seen;
  bool onStart(const std::string &url) override
  {
    seen.push_back(url);
    return true;
  }
  // Only the size is tested here: the good file has 65536 bytes, the corrupt one 12.
  void onSuccess(const std::string &, const std::vector<uint8_t> &body) override { ok = body.size() == 65536; }
  void onError(const std::string &, int32_t code) override { printf("  fetch failed with %d\n", code); }
  void onFinished(const std::string &) override { done.set(); }
  void onProgress(const std::string &, int32_t, double, double) override {}
  bool onHeaders(const std::string &, const std::map<std::string, std::string> &) override { return true; }
};
} // namespace

bool run_http_fetch_demo(const std::string &workDir)
{
  printf("HTTP fetch through the version service:\n");
  const std::string mirror = workDir + "/mirror";
  mkdir(mirror.c_str(), 0700);
  std::vector<uint8_t> good(65536);
  for (size_t i = 0; i < good.size(); i++)
    good[i] = uint8_t(i * 31 + 7);
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // server can read it.
  std::ofstream(mirror + "/good.bin", std::ios::binary).write((const char *)good.data(), std::streamsize(good.size()));
  std::ofstream(mirror + "/corrupt.bin", std::ios::binary) << "not the file";
  const std::string hash = KepmasterGetFile::md5Hex(good);

  int mirrorPort = free_port(), servicePort = free_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(mirrorPort);
  // Each answer is the hash, a newline and a mirror URL. The doubled backslash puts \n into the
  // JSON text, where it is an escape for the newline. Both answers carry the good file's hash, so
  // the corrupt mirror cannot match it.
  std::ofstream(workDir + "/scenario.json") << "{\"answers\": [\"" << hash << "\\n"
                                            << base << "/corrupt.bin\", \"" << hash << "\\n"
                                            << base << "/good.bin\"]}";
  Child files(
      {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", mirror, std::to_string(mirrorPort)});
  Child service({"/usr/bin/python3", std::string(ORVAN_SOURCE_DIR) + "/testdata/net/version_service.py", "--port",
                 std::to_string(servicePort), "--scenario", workDir + "/scenario.json", "--log", workDir + "/queries.log"});
  if (!port_open(mirrorPort) || !port_open(servicePort))
  {
    printf("  servers did not start\n");
    return false;
  }
  // Lives on this stack frame while the fetch holds a pointer to it, so the fetch must be over
  // before this function returns.
  DemoOwner owner;
  auto *fetch = new KepmasterGetFile(3);
  if (!fetch->get("http://127.0.0.1:" + std::to_string(servicePort) + "/kep", {{"file", "demo.bin"}}, &owner))
  {
    delete fetch;
    return false;
  }
  bool finished = owner.done.wait(30000);
  for (const std::string &url : owner.seen)
    printf("  request %s\n", url.c_str());
  printf("  MD5 %s: %s\n", hash.c_str(), owner.ok ? "ok" : "failed");
  KeHttpManager::instance().stopAll();
  // Four requests are expected: the service, the corrupt mirror, the service again and the good
  // mirror. Fewer would mean the retry never took place.
  return finished && owner.ok && owner.seen.size() == 4;
}
