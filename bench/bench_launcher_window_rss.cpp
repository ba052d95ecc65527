// The launcher's memory with its real window: the program, run from an emulated bundle
// with -window on a virtual display (Xvfb), is started until its page says the script
// is ready; its resident set (VmRSS of /proc) is then held to 40 MiB. Three starts, the
// median counts. Runs itself in a network namespace of its own: the swarm's servers and
// the display's socket stay there.
#include "bench/benchRatio.h"
#include "testing/launcherProof/launcherProof.h"
#include "testing/launcherProof/windowProof.h"
#include "testing/testUtil.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace
{
constexpr const char *NAME = "launcher_window_rss/40MiB";
constexpr double GOAL_MIB = 40;
constexpr int ROUNDS = 3;
constexpr const char *IN_NETNS_MARK = "ORVAN_BENCH_IN_NETNS";

// VmRSS in MiB, or a negative number when the process is gone.
double residentMiB(pid_t pid)
{
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0)
      return atof(line.c_str() + 6) / 1024;
  return -1;
}
} // namespace

int main()
{
  if (!getenv(IN_NETNS_MARK))
  {
    setenv(IN_NETNS_MARK, "1", 1);
    const std::string wrapper = std::string(ORVAN_SOURCE_DIR) + "/testdata/net/in-netns";
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) > 0)
      execl(wrapper.c_str(), wrapper.c_str(), self, static_cast<char *>(nullptr));
    printf("%s: could not run %s\n", NAME, wrapper.c_str());
    return 1;
  }
  if (!getenv("ORVAN_SOURCE_DIR"))
    setenv("ORVAN_SOURCE_DIR", ORVAN_SOURCE_DIR, 1);
  if (*proof::WAITS_FOR)
  {
    printf("%s: skipped, this build lacks %s\n", NAME, proof::WAITS_FOR);
    return 0;
  }
  testutil::TempDir dir;
  std::string error;
  proof::Xvfb xvfb;
  proof::SwarmOptions options;
  options.gameMiB = 4;
  options.statsd = false;
  proof::Swarm swarm;
  if (!xvfb.start(dir.path(), error) || !swarm.start(dir.file("swarm"), options, error))
  {
    printf("%s: %s\n", NAME, error.c_str());
    return 1;
  }
  benchratio::Samples samples;
  for (int round = 0; round < ROUNDS; round++)
  {
    proof::Launcher launcher;
    const std::string root = dir.file("run" + std::to_string(round));
    testutil::run_process({"mkdir", "-p", root});
    launcher.display = xvfb.display;
    if (!launcher.layout(root, swarm, error) || !proof::startAndWaitReady(launcher, false, error))
    {
      benchratio::record_mismatch(NAME, benchratio::AT_MOST, 1, error);
      return 1;
    }
    const double mib = residentMiB(launcher.processId());
    printf("%s: round %d, %.1f MiB resident at \"ready\"\n", NAME, round, mib);
    if (mib <= 0)
    {
      benchratio::record_mismatch(NAME, benchratio::AT_MOST, 1, "the launcher ended before it was measured");
      return 1;
    }
    samples.add(mib, GOAL_MIB);
  }
  benchratio::record(NAME, samples, benchratio::AT_MOST, 1);
  return 0;
}
