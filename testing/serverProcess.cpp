/*
 * Runs server programs as child processes for tests and talks to them over plain IPv4 sockets.
 * ServerProcess owns at most one child through childPid: start spawns it, running and stop reap
 * it, and -1 means there is none. NginxServer builds on that by writing a configuration into its
 * folder, starting nginx on it and keeping the host and port, which accessLog later uses to send a
 * request of its own. Waiting is done by polling against a steady-clock deadline or a fixed number
 * of rounds, so a server that hangs does not block a test for ever.
 */
#include "testing/serverProcess.h"

#include "testing/testUtil.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace testutil
{
namespace
{
constexpr const char *NGINX_ECHO_MODULE = "/usr/lib/nginx/modules/ngx_http_echo_module.so";

// One attempt with a fresh socket, closed whatever the outcome, so the polling loops can call it
// repeatedly without using up descriptors. Text that is not an IPv4 address, such as a host name,
// gives false.
bool connect_once(const std::string &host, int port)
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  bool ok = inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1 &&
            connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

// The path of the requests NginxServer::accessLog() makes to find the end of the log.
constexpr const char *ACCESS_LOG_MARK = "/.access-log-mark-";

} // namespace

int free_tcp_port()
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  // The port stays 0, which asks the kernel to pick a free one at bind; getsockname then reads
  // back the number chosen. The socket is closed before the return, so the number is not reserved
  // for the caller.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

bool wait_for_tcp_port(const std::string &host, int port, int timeoutMs)
{
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!connect_once(host, port))
  {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int plain_http_request(const std::string &host, int port, const std::string &method, const std::string &path,
                       const std::string &body, std::string *answer)
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return 0;
  // The limit applies to each send or receive, not to the whole exchange, so an answer that keeps
  // trickling in may take longer than 30 seconds in all.
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  bool ok = inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1 &&
            connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
  std::string text;
  if (ok)
  {
    const std::string request = method + " " + path + " HTTP/1.0\r\nHost: " + host +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; without it SIGPIPE
    // could end the test program. A partial send counts as failure.
    ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
    char buf[4096];
    // No length header is read: the loop ends when recv gives 0 as the server closes, or -1 on an
    // error or timeout.
    for (ssize_t n; ok && (n = recv(fd, buf, sizeof(buf), 0)) > 0;)
      text.append(buf, size_t(n));
  }
  close(fd);
  // "HTTP/1.x NNN reason"
  int status = ok && text.size() > 12 && text.compare(0, 5, "HTTP/") == 0 ? atoi(text.c_str() + 9) : 0;
  if (answer)
  {
    // The blank line ends the headers, and its four characters are skipped. Without one the body
    // is set to empty, so *answer never keeps a caller's old text.
    size_t bodyAt = text.find("\r\n\r\n");
    *answer = bodyAt == std::string::npos ? std::string() : text.substr(bodyAt + 4);
  }
  return status;
}

bool ServerProcess::start(const std::vector<std::string> &argv, const std::string &logPath,
                          const std::vector<std::string> &extraEnv)
{
  // Ends a child from an earlier start first, so its pid is not overwritten while it still runs.
  stop();
  if (argv.empty())
    return false;
  logFile = logPath;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order added, so standard output must be open before it is
  // duplicated onto standard error. Appending keeps the log of an earlier run in the same file.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);

  // These arrays hold pointers into argv, environ and extraEnv without copying; the strings need
  // to live only until posix_spawnp returns. Both arrays must end with a null pointer.
  std::vector<char *> args;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char *> env;
  for (char **e = environ; *e; ++e)
    env.push_back(*e);
  for (const std::string &e : extraEnv)
    env.push_back(const_cast<char *>(e.c_str()));
  env.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp returns the error number itself instead of setting errno, hence strerror(rc)
  // below. On failure childPid stays -1.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
  {
    fprintf(stderr, "ServerProcess: cannot start %s: %s\n", argv[0].c_str(), strerror(rc));
    return false;
  }
  childPid = pid;
  return true;
}

// Not a mere query: a child found to have ended is reaped here and its exit status dropped.
// Clearing childPid then keeps stop from signalling a pid the system may have given to another
// process.
bool ServerProcess::running()
{
  if (childPid <= 0)
    return false;
  int status = 0;
  pid_t r = waitpid(childPid, &status, WNOHANG);
  if (r == childPid)
  {
    childPid = -1;
    return false;
  }
  return true;
}

bool ServerProcess::waitForPort(int port, const std::string &host, int timeoutMs)
{
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Checking the child on every round ends the wait at once when the server quits early, for
  // instance over a bad configuration, instead of using up the whole timeout.
  while (running())
  {
    if (connect_once(host, port))
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fprintf(stderr, "ServerProcess: %s:%d did not answer\n", host.c_str(), port);
  printLog();
  return false;
}

void ServerProcess::stop()
{
  if (childPid <= 0)
    return;
  kill(childPid, SIGTERM);
  int status = 0;
  bool ended = false;
  // 250 rounds of 20 ms make up the 5 seconds. Each round also tries to reap, so a server that
  // ends quickly costs little waiting.
  for (int i = 0; i < 250 && !ended; ++i)
  {
    if (waitpid(childPid, &status, WNOHANG) == childPid)
      ended = true;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended)
  {
    kill(childPid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait is expected to be short; it collects the
    // child so that no zombie remains.
    waitpid(childPid, &status, 0);
  }
  childPid = -1;
  if (::testing::Test::HasFailure())
    printLog();
}

std::string ServerProcess::log() const { return logFile.empty() ? std::string() : read_file(logFile); }

void ServerProcess::printLog() const
{
  if (logFile.empty())
    return;
  fprintf(stderr, "---- %s ----\n%s\n---- end of %s ----\n", logFile.c_str(), log().c_str(), logFile.c_str());
}

bool NginxServer::start(const std::string &folder, const std::string &serverBlocks, int waitPort, const std::string &waitHost)
{
  dir = folder;
  std::string conf;
  // nginx refuses to start when a load_module file is missing, so the line is written only where
  // the module can be read.
  if (access(NGINX_ECHO_MODULE, R_OK) == 0)
    conf += std::string("load_module ") + NGINX_ECHO_MODULE + ";\n";
  // Without daemon mode or a master process, the spawned child is the serving nginx itself, so
  // childPid is the right process to watch and signal. The temporary paths lie inside dir to keep
  // nginx from using its built-in locations.
  conf += "daemon off;\nmaster_process off;\nworker_processes 1;\n"
          "error_log " + dir + "/error.log info;\npid " + dir + "/nginx.pid;\n"
          "events { worker_connections 256; }\n"
          "http {\n"
          "  access_log " + dir + "/access.log trace;\n"
          "  log_format trace '\"$request\" $status \"$http_range\" \"$http_x_client_id\"';\n"
          "  client_body_temp_path " + dir + "/client_body;\n"
          "  proxy_temp_path " + dir + "/proxy;\n  fastcgi_temp_path " + dir + "/fastcgi;\n"
          "  uwsgi_temp_path " + dir + "/uwsgi;\n  scgi_temp_path " + dir + "/scgi;\n"
          "  default_type application/octet-stream;\n  sendfile on;\n" +
          serverBlocks + "\n}\n";
  // log_format must come before its first use.
  std::string::size_type at = conf.find("  access_log ");
  std::string::size_type fmt = conf.find("  log_format ");
  std::string fmtLine = conf.substr(fmt, conf.find('\n', fmt) + 1 - fmt);
  // The access_log line stands before the log_format line in the text, so erasing the latter
  // leaves the position in at valid for the insert.
  conf.erase(fmt, fmtLine.size());
  conf.insert(at, fmtLine);
  if (!write_file(dir + "/nginx.conf", conf))
    return false;
  if (!process.start({"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf"}, dir + "/nginx.out"))
    return false;
  host = waitHost;
  port = waitPort;
  return process.waitForPort(waitPort, waitHost);
}

// nginx writes a request's log line after the response's last byte has gone out, so a
// client that has just read a whole answer can look at the log before its line is there,
// and a loaded machine may hold nginx back there for any time. Its one worker handles
// events one after the other, so once the line of a request made now is in the file,
// the lines of every answer already read are too. That request's own lines are left out.
std::string NginxServer::accessLog() const
{
  // Shared by all NginxServer objects and atomic, so each call gets a number of its own and cannot
  // mistake an earlier call's line for its own.
  static std::atomic<int> marks{0};
  const std::string mark = ACCESS_LOG_MARK + std::to_string(marks.fetch_add(1));
  const std::string path = dir + "/access.log";
  if (plain_http_request(host, port, "GET", mark) != 0)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The space after the mark, which precedes the protocol in the logged request, keeps mark 1
    // from matching the line of mark 12. If the deadline passes, the text is returned as it stands
    // then.
    while (read_file(path).find(mark + " ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A stopped server has written all it will; no mark is needed then.
  std::string text = read_file(path), kept;
  for (size_t start = 0; start < text.size();)
  {
    size_t end = text.find('\n', start);
    // end is one past the line break, or the end of the text for a last line without one, so start
    // always advances and the kept lines retain their breaks.
    end = end == std::string::npos ? text.size() : end + 1;
    // The test uses the common prefix, not this call's number, so marks left by earlier calls are
    // dropped as well.
    if (text.substr(start, end - start).find(ACCESS_LOG_MARK) == std::string::npos)
      kept.append(text, start, end - start);
    start = end;
  }
  return kept;
}
} // namespace testutil
