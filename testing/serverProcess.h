// Real servers for tests (nginx, dnsmasq, aria2c, opentracker, Python services):
// spawn one without a shell, wait for its port, stop it at teardown and show its
// log when the running test failed. Loopback addresses only.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace testutil
{
// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
int free_tcp_port();

// True once host:port (IPv4 text) accepts a TCP connection, within timeoutMs.
bool wait_for_tcp_port(const std::string &host, int port, int timeoutMs);

// Sends one HTTP/1.0 request and reads the answer to its end (the server closes the
// connection); returns its status, 0 when no answer came. The body goes to *answer.
int plain_http_request(const std::string &host, int port, const std::string &method, const std::string &path,
                       const std::string &body = {}, std::string *answer = nullptr);

class ServerProcess
{
public:
  ServerProcess() = default;
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess &) = delete;
  ServerProcess &operator=(const ServerProcess &) = delete;

  // Spawns argv[0] (looked up on PATH) with standard output and error appended to
  // logPath and standard input from /dev/null. extraEnv entries are "NAME=value".
  bool start(const std::vector<std::string> &argv, const std::string &logPath, const std::vector<std::string> &extraEnv = {});

  // Waits until host:port accepts connections; false when the process ended first or
  // the time ran out (the log is printed then).
  bool waitForPort(int port, const std::string &host = "127.0.0.1", int timeoutMs = 10000);

  // SIGTERM, up to 5 s to end, then SIGKILL; reaps the process. Prints the log when the
  // current test has failed. Safe to call twice.
  void stop();

  bool running();
  pid_t pid() const { return childPid; }
  std::string log() const;
  void printLog() const;

private:
  pid_t childPid = -1;
  std::string logFile;
};

// nginx run from a configuration generated in dir (daemon off, one process, every path
// inside dir, the echo module loaded). serverBlocks is the text of the `server { ... }`
// blocks; relative paths in it resolve against dir. The access log (dir/access.log)
// records "$request" "$status" "$http_range" "$http_x_client_id" per line; accessLog()
// first has the server log a request of its own (left out of the text), so answers
// already read have their lines.
class NginxServer
{
public:
  bool start(const std::string &dir, const std::string &serverBlocks, int waitPort, const std::string &waitHost = "127.0.0.1");
  void stop() { process.stop(); }
  std::string accessLog() const;
  const std::string &folder() const { return dir; }

private:
  std::string dir;
  std::string host;
  int port = 0;
  ServerProcess process;
};
} // namespace testutil
