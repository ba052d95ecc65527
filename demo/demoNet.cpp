/*
 * Finds and probes TCP ports on the loopback address and runs child programs, either to their end
 * or as a server in the background. DemoServer::start spawns the child and polls demo_port_open
 * until the port answers; pid then hands the child to the destructor, which ends and reaps it.
 */
#include "demo/demoNet.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

int demo_free_port()
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // The port was left 0, so bind lets the kernel choose one and getsockname reads back which.
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool demo_port_open(int port)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

extern char **environ;

bool demo_run_program(std::vector<std::string> args)
{
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool DemoServer::start(std::vector<std::string> args, const std::string &out, int port)
{
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in order, so stdout must already be the log when stderr is copied from it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
  {
    pid = -1;
    return false;
  }
  // Up to 200 tries 50 ms apart, about 10 s. On a timeout pid stays set, so the destructor still
  // stops the child.
  for (int i = 0; i < 200; i++)
  {
    if (demo_port_open(port))
      return true;
    if (waitpid(pid, nullptr, WNOHANG) == pid)
    {
      // Already reaped here; -1 keeps the destructor from signalling a pid the system may have
      // reused.
      pid = -1;
      return false;
    }
    usleep(50000);
  }
  return false;
}

DemoServer::~DemoServer()
{
  if (pid <= 0)
    return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}
