// The account login step of the demo: a login against a loopback account service
// (HTTPS with a test CA made for the run), then the user information the login left
// behind. The token stays in the session: only login, nick and flags are printed.
#include "demo/demoNet.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "updater/core/keClock.h"
#include "updater/core/keFiles.h"
#include "updater/core/keOwned.h"
#include "updater/session/ikestrun2Session.h"

// The demo makes certificates and a rules file, starts the service as a child process, waits for
// its port, logs in through a session and checks the user information that session then returns.
// The certificates must exist before the service and the session are given their paths. The
// session is released before the service is stopped, and children inherit this process's
// environment.
extern char **environ;

namespace
{
// Starts the program without waiting; the caller must reap the returned pid, or gets -1 on
// failure. posix_spawn does not search PATH, so args[0] has to be a full path.
pid_t spawn(const std::vector<std::string> &args)
{
  std::vector<const char *> argv;
  for (const std::string &a : args)
    argv.push_back(a.c_str());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char *const *>(argv.data()), environ) != 0)
    return -1;
  return pid;
}

// The pid check comes first because waitpid(-1) would wait for any child. Death by a signal counts
// as failure, like a nonzero exit code.
bool run(const std::vector<std::string> &args)
{
  pid_t pid = spawn(args);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
} // namespace

bool run_account_login_demo(const std::string &workDir)
{
  printf("account session: a login against a loopback account service\n");
  std::string dir = workDir + "/account";
  std::string certs = dir + "/certs";
  ke_create_folders(KePath(certs));
  std::string source = ORVAN_SOURCE_DIR;
  int port = demo_free_port();
  std::string rules = dir + "/rules.json";
  bool ok = port != 0 && run({"/bin/bash", source + "/testdata/net/make-certs.sh", certs}) &&
            ke_write_text_file(KePath(rules), R"({"/login.php": [{"json": {"status": "OK", "login": "demo@example",
              "nick": "Demo", "user_id": "1001", "token": "demo-token", "tags": "autopay_pp", "token_exp": 3600}}]})");
  if (!ok)
  {
    printf("  could not prepare the service\n");
    return false;
  }
  pid_t pid = spawn({"/usr/bin/python3", source + "/testdata/net/account_service.py", "--addr", "127.0.0.1", "--port",
                     std::to_string(port), "--rules", rules, "--log", dir + "/requests.log", "--cert", certs + "/server.pem",
                     "--key", certs + "/server.key"});
  // Sleeps at most 200 * 50 ms = 10 s in total. After a timeout or a failed spawn the login is
  // still tried, and its result decides the outcome.
  for (int i = 0; i < 200 && pid > 0 && !demo_port_open(port); i++)
    ke_sleep_ms(50);

  KeOwned<IKestrun2Session> session(ke_create_session_full("demo", "skyrend", 0, nullptr));
  std::string ca = certs + "/ca.pem";
  const char *caList[] = {"*", ca.c_str()};
  session->setListOption(14, caList, 2);
  session->setStringOption(6, ("https://127.0.0.1:" + std::to_string(port) + "/login.php").c_str());
  uint32_t result = session->login("demo@example", "demo-password", 1, nullptr);
  printf("  login: result %u, logged in %s\n", result, session->getLoginFlags() & 1 ? "yes" : "no");
  bool good = false;
  KeOwned<IKestrun2UserInfo> info;
  uint32_t infoResult = session->getUserProc()->getBasicUserInfo(info.out());
  if (infoResult == 0)
  {
    printf("  user information: login \"%s\", nick \"%s\", flags %u\n", info->getLogin(), info->getNick(), info->getFlags());
    // Having user information is not enough: the login call must also have returned 0, and the
    // name and flags must match.
    good = result == 0 && std::string(info->getLogin()) == "demo@example" && info->getFlags() == 36;
    info.reset();
  }
  else
    printf("  user information: result %u\n", infoResult);
  session.reset();
  // With pid -1, kill would signal every process it may reach, hence the guard. waitpid then reaps
  // the child so that no zombie stays behind.
  if (pid > 0)
  {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  printf("  %s\n", good ? "the login filled the session" : "the login did not complete");
  return good;
}
