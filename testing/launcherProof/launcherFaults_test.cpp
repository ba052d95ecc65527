// The launcher program installing from a web seed that misbehaves the way real CDNs do
// (testing/fault_seed.py in place of nginx, no BitTorrent peer), or from an update master
// that answers badly. Every fault ends, within the test's own deadline, either in
// "Installed" with every file right (sha1sum -c) or in an error the page can explain
// (getErrorDesc's text beside the code); then the fault is mended and the same launcher
// process installs (a new one only where the page asks the CDN once, at its start).
#include <gtest/gtest.h>

#include "testing/launcherProof/launcherProof.h"
#include "testing/testUtil.h"

namespace
{
// Bounds against hanging for ever, not measurements: the stall a fault causes must be
// reported well inside them.
constexpr int FAULT_MS = 600000;
constexpr int MENDED_MS = 300000;
constexpr int QUIT_MS = 120000;

// One file of the demo game, as the fault seed's rules name it.
constexpr const char *ONE_FILE = "*/content/part2.bin";

enum class Master
{
  GOOD,
  CDN_GARBAGE, // the CDN configuration's answer is a captive portal's page
  KEP_GARBAGE, // the manifest request is answered with a text, not a manifest
  KEP_WRONG_MD5,
  KEP_UNSAFE,  // a signed manifest naming a path outside the game folder
  KEP_FOREIGN, // a manifest signed with another key
};

struct FaultRow
{
  const char *name;
  std::vector<std::string> rules; // the fault seed's, "GLOB=FAULT,key=value..."
  Master master = Master::GOOD;
  // Why the row does not end yet, for a row whose mend is still to come: it is skipped
  // with this text, and runs again once the text is gone.
  const char *pending = "";
  bool installs = false; // the fault is one the download gets past: it ends "Installed"
};

// gtest shows the row by its name.
void PrintTo(const FaultRow &row, std::ostream *out)
{
  *out << row.name;
}

std::string rule(const char *glob, const std::string &fault)
{
  return std::string(glob) + "=" + fault;
}

const FaultRow ROWS[] = {
    {"WrongBytesForOneFile", {rule(ONE_FILE, "wrong-bytes")}},
    {"NotFoundForOneFile", {rule(ONE_FILE, "status,status=404")}},
    {"ServerErrorForOneFile", {rule(ONE_FILE, "status,status=500")}},
    {"PassingUnavailableWithRetryAfter", {rule(ONE_FILE, "status,status=503,retry_after=1,times=3")}},
    {"PassingTooManyRequestsWithRetryAfter", {rule("demo/1.0/*", "status,status=429,retry_after=1,times=2")}},
    {"TruncatedBodiesForOneFile", {rule(ONE_FILE, "truncate,keep=1000")}},
    {"NoRangeSupport", {rule("demo/1.0/*", "no-range")}, Master::GOOD, "", true},
    {"ContentLengthLie", {rule(ONE_FILE, "length-lie")}},
    {"CaptivePortalInsteadOfTheFiles", {rule("demo/1.0/*", "portal")}},
    {"StalledConnectionForOneFile", {rule(ONE_FILE, "stall")}},
    {"ResetConnectionForOneFile", {rule(ONE_FILE, "reset")}},
    {"GarbageCdnConfiguration",
     {},
     Master::CDN_GARBAGE,
     "without a registered seed the stall watch never reports (KedStallWatch::everyRegisteredSeedTried)"},
    {"GarbageManifestAnswer", {}, Master::KEP_GARBAGE},
    {"ManifestWithTheWrongMd5", {}, Master::KEP_WRONG_MD5},
    {"ManifestWithAnUnsafePath", {}, Master::KEP_UNSAFE},
    {"ManifestSignedWithAnotherKey", {}, Master::KEP_FOREIGN},
};

// The demo manifest changed and signed again (with the publisher's test key, or another
// one), written into the fault seed's folder under `name`.
bool remadeManifest(const proof::Swarm &swarm, const std::string &name, bool unsafePath, const std::string &key)
{
  const std::string keys = testutil::source_dir() + "/testdata/keys";
  return testutil::run_python(
             "import sys; sys.path[:0] = [sys.argv[1] + '/testdata/kep', sys.argv[1] + '/testdata/keys']\n"
             "import kepmaker, zipsigner\n"
             "d = kepmaker.bdecode(open(sys.argv[2], 'rb').read()); d.pop(b'sign', None)\n"
             "if sys.argv[5] == '1':\n"
             "    d[b'info'][b'files'][0][b'path'] = [b'..', b'escape.bin']\n"
             "d[b'sign'] = zipsigner.openssl_sign(kepmaker.bencode(d), sys.argv[4])\n"
             "open(sys.argv[3], 'wb').write(kepmaker.bencode(d))\n",
             {testutil::source_dir(), swarm.kepPath, swarm.faultRoot() + "/" + name, keys + "/" + key, unsafePath ? "1" : "0"})
             .exitCode == 0;
}

// The update master's answers for the row, empty for the good ones.
bool badAnswers(Master master, const proof::Swarm &swarm, proof::MasterAnswers &answers)
{
  switch (master)
  {
  case Master::GOOD: return true;
  case Master::CDN_GARBAGE: answers.cdn = "<html><body>Sign in to the network</body></html>"; return true;
  case Master::KEP_GARBAGE: answers.kep = "\"<html>502 Bad Gateway</html>\""; return true;
  case Master::KEP_WRONG_MD5: answers.kep = swarm.kepEntry(swarm.sumsPath, "demo.kep"); return true;
  case Master::KEP_UNSAFE:
    answers.kep = swarm.kepEntry(swarm.faultRoot() + "/unsafe.kep", "unsafe.kep");
    return remadeManifest(swarm, "unsafe.kep", true, "zipsign_test_private.pem");
  case Master::KEP_FOREIGN:
    answers.kep = swarm.kepEntry(swarm.faultRoot() + "/foreign.kep", "foreign.kep");
    return remadeManifest(swarm, "foreign.kep", false, "other_private.pem");
  }
  return false;
}

int sha1sumCheck(const proof::Swarm &swarm, const proof::Launcher &launcher, std::string &out)
{
  const testutil::ProcessResult sums =
      testutil::run_process({"env", "-C", launcher.gameDir, "sha1sum", "-c", "--quiet", swarm.sumsPath});
  out = sums.out;
  return sums.exitCode;
}

// What the page last showed, and how the program ended when it did.
std::string shown(const std::string &html, proof::Launcher &launcher)
{
  return "state \"" + proof::elementText(html, "state") + "\", phase \"" + proof::elementText(html, "phase") + "\", " +
         proof::elementText(html, "percent") + " %, why \"" + proof::elementText(html, "error") + "\"" +
         (launcher.running() ? std::string() : ", the launcher ended with " + std::to_string(launcher.ended));
}

class LauncherFaults : public testing::TestWithParam<FaultRow>
{
};

TEST_P(LauncherFaults, EndsInstalledOrWithItsTextThenInstallsOnceMended)
{
  if (*proof::WAITS_FOR)
    GTEST_SKIP() << "waits for " << proof::WAITS_FOR;
  const FaultRow &row = GetParam();
  if (*row.pending)
    GTEST_SKIP() << "pending: " << row.pending;
  testutil::TempDir dir;
  std::string error;
  proof::SwarmOptions options;
  options.gameMiB = 16;
  options.webRate.clear();
  options.statsd = false;
  options.seeder = false;
  options.faultSeed = true;
  options.faultRules = row.rules;
  // Seconds instead of a player's minutes: a failed seed is asked again after 2 s, and
  // 6 s without progress is a stall.
  options.stallSeconds = 6;
  options.webSeedRetrySeconds = 2;
  proof::Swarm swarm;
  ASSERT_TRUE(swarm.start(dir.file("swarm"), options, error)) << error;
  proof::MasterAnswers bad;
  ASSERT_TRUE(badAnswers(row.master, swarm, bad));
  if (row.master != Master::GOOD)
    ASSERT_TRUE(swarm.restartMaster(bad, error)) << error;
  proof::Launcher launcher;
  ASSERT_TRUE(launcher.layout(dir.path(), swarm, error)) << error;
  std::string seeds;
  ASSERT_TRUE(proof::startUntilSeeds(launcher, seeds, error)) << error;
  if (row.master == Master::CDN_GARBAGE)
    EXPECT_EQ(seeds.rfind("failed: ", 0), 0u) << seeds;
  else
    EXPECT_EQ(seeds, "ready");

  std::string html, sums;
  const bool ended = proof::installUntilEnd(launcher, dir.file("fault.html"), FAULT_MS, html);
  EXPECT_TRUE(ended) << "no end with the fault in place: " << shown(html, launcher) << "\nlog:\n" << launcher.log(0);
  if (row.installs)
    EXPECT_EQ(proof::elementText(html, "state"), "Installed") << shown(html, launcher);
  if (ended && proof::pageFailed(html))
    EXPECT_NE(proof::elementText(html, "error"), "") << "an error without its text: " << shown(html, launcher);
  else if (ended)
    EXPECT_EQ(sha1sumCheck(swarm, launcher, sums), 0) << "installed with wrong files:\n" << sums;

  // The fault mended: the same process installs (the page asks for the CDN configuration
  // only when it starts, so that row starts the launcher again).
  ASSERT_TRUE(swarm.faults.clearFaults());
  if (row.master != Master::GOOD)
    ASSERT_TRUE(swarm.restartMaster(proof::MasterAnswers(), error)) << error;
  if (row.master == Master::CDN_GARBAGE)
  {
    ASSERT_TRUE(launcher.send("quit"));
    EXPECT_EQ(launcher.wait(QUIT_MS), 0);
    ASSERT_TRUE(proof::startUntilSeeds(launcher, seeds, error)) << error;
    EXPECT_EQ(seeds, "ready");
  }
  const size_t run = launcher.runs - 1;
  ASSERT_TRUE(proof::installUntilEnd(launcher, dir.file("mended.html"), MENDED_MS, html))
      << "no end once mended: " << shown(html, launcher) << "\nlog:\n"
      << launcher.log(run);
  EXPECT_EQ(proof::elementText(html, "state"), "Installed") << shown(html, launcher);
  EXPECT_EQ(sha1sumCheck(swarm, launcher, sums), 0) << sums;
  ASSERT_TRUE(launcher.send("quit"));
  EXPECT_EQ(launcher.wait(QUIT_MS), 0) << launcher.log(run);
}

INSTANTIATE_TEST_SUITE_P(Rows, LauncherFaults, testing::ValuesIn(ROWS),
                         [](const testing::TestParamInfo<FaultRow> &info) { return std::string(info.param.name); });
} // namespace
