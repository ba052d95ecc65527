// The account session step of the demo: the launcher's road against an update master
// on loopback. A session is pointed at the service, the game's version is checked
// against the installed manifest, the installed version read, and the new manifest
// fetched through the two-stage MD5-checked download and saved. Each result code is
// printed as it is: a failure shows its code, never "no update".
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
#include "updater/core/keSync.h"
#include "updater/session/ikestrun2Session.h"

// Plays a whole update against a local service process: it prepares an installed manifest, a newer
// one and a scenario, starts the service and points a session at it. The session then checks the
// version, reads the installed one and fetches the new manifest, which overwrites the old file.
// Later calls are made even if an earlier one fails, so every result code gets printed. The
// verdict at the end needs all of them, and the file on disk must equal the prepared manifest.
extern char **environ;

namespace
{
bool write_text(const std::string &path, const std::string &text)
{
  return ke_write_text_file(KePath(path), text);
}

// Completion of the asynchronous version check: the flag is the presence of the data.
struct VersionCheck : IKestrun2Cb
{
  KeEvent done;
  // A value other than 0, so the check cannot pass for a success before the callback has stored
  // its result.
  uint32_t result = 0xFFFF;
  bool differs = false;
  void onResult(int32_t, void *, uint32_t r, void *data) override
  {
    // Both fields are stored before the event is set, since the waiting thread reads them as soon
    // as it wakes.
    result = r;
    differs = data != nullptr;
    done.set();
  }
};
} // namespace

bool run_session_demo(const std::string &workDir)
{
  printf("account session: the launcher's road against a loopback update master\n");
  std::string dir = workDir + "/session";
  std::string files = dir + "/files";
  ke_create_folders(KePath(files));
  // The installed manifest carries version 1.0.0 and the fresh one 1.1.0, the version the scenario
  // announces, so the check has to report a difference.
  const std::string installed = "d3:kepd7:version5:1.0.0ee";
  const std::string fresh = "d3:kepd7:version5:1.1.0e5:filesleee";
  // The port is chosen before the scenario is written, because the manifest's download URL in it
  // contains the port.
  int port = demo_free_port();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  bool ok =
      write_text(dir + "/game.kep", installed) && write_text(files + "/game-1.1.0.kep", fresh) &&
      write_text(dir + "/scenario.json", "{\"/keitem/get_version.php\": [\"1.1.0\"], \"/keitem/get_kep.php\": "
                                         "[{\"file\": \"" +
                                             files + "/game-1.1.0.kep\", \"url\": \"" + base + "/files/game-1.1.0.kep\"}]}");
  if (!ok || port == 0)
  {
    printf("  could not prepare the service files\n");
    return false;
  }
  std::string script = std::string(ORVAN_SOURCE_DIR) + "/testdata/net/update_master.py";
  std::string portText = std::to_string(port), scenario = dir + "/scenario.json", log = dir + "/queries.log";
  // These pointers borrow the named strings above, which is why the port and paths are kept in
  // variables; the null ends the list.
  std::vector<const char *> argv = {"/usr/bin/python3", script.c_str(), "--host",         "127.0.0.1", "--port",
                                    portText.c_str(),   "--scenario",   scenario.c_str(), "--log",     log.c_str(),
                                    "--files",          files.c_str(),  nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char *const *>(argv.data()), environ) != 0)
  {
    printf("  could not start the update master\n");
    return false;
  }
  // Waits for the service to listen, up to 200 times 50 ms, or about ten seconds of sleeping.
  // Running out of tries is not handled here; the calls below would then report their own codes.
  for (int i = 0; i < 200 && !demo_port_open(port); i++)
    ke_sleep_ms(50);

  KeOwned<IKestrun2Session> session(ke_create_session(nullptr));
  // As the launcher does with a version-service base URL from its scripts.
  session->setStringOption(9, (base + "/keitem/get_version.php").c_str());
  session->setStringOption(10, (base + "/keitem/get_kep.php").c_str());
  IKestrun2ItemProc *items = session->getItemProc();

  VersionCheck check;
  KeAsyncCall call{&check, nullptr};
  // The result has two sources: a nonzero return is itself the result and nothing is waited for,
  // while 0 means the callback will deliver it.
  uint32_t started = items->checkVersionAsync(dir.c_str(), "game", &call);
  if (started == 0)
    check.done.wait(-1);
  uint32_t checkResult = started == 0 ? check.result : started;
  if (checkResult == 0)
    printf("  checkVersionAsync: result 0, %s\n", check.differs ? "update needed" : "up to date");
  else
    printf("  checkVersionAsync: result %u\n", checkResult);

  KeOwned<IKestrun2Binary> version;
  // Has to come before the new manifest is saved over game.kep, as the verdict expects the old
  // version, 1.0.0.
  uint32_t versionResult = items->getKepVersion(dir.c_str(), "game", version.out());
  std::string versionText;
  if (versionResult == 0)
  {
    versionText.assign(reinterpret_cast<const char *>(version->data()), version->size());
    version.reset();
  }
  printf("  getKepVersion: result %u, installed version \"%s\"\n", versionResult, versionText.c_str());

  KeOwned<IKestrun2Binary> manifest;
  uint32_t kepResult = items->getKep("game", manifest.out());
  bool saved = false;
  if (kepResult == 0)
  {
    // The bytes are copied out first because the binary is released before the file is written.
    std::vector<uint8_t> bytes(manifest->data(), manifest->data() + manifest->size());
    manifest.reset();
    saved = ke_write_file(KePath(dir + "/game.kep"), bytes);
    printf("  getKep: result 0, %zu bytes saved as game.kep\n", bytes.size());
  }
  else
    printf("  getKep: result %u\n", kepResult);
  // The session is released while the service is still running; the service is stopped only
  // afterwards.
  session.reset();

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::vector<uint8_t> now;
  // Read again from disk, so the comparison covers what was saved and not just what was received.
  ke_read_file(KePath(dir + "/game.kep"), now);
  bool good = checkResult == 0 && check.differs && versionResult == 0 && versionText == "1.0.0" && kepResult == 0 && saved &&
              std::string(now.begin(), now.end()) == fresh;
  printf("  %s\n", good ? "the new manifest is installed" : "the road did not complete");
  return good;
}
