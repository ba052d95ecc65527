// The launcher program installing from a web seed that misbehaves the way real CDNs do
// (testing/fault_seed.py in place of nginx, no BitTorrent peer), or from an update master
// that answers badly. Every fault ends, within the test's own deadline, either in
// "Installed" with every file right (sha1sum -c) or in an error the page can explain
// (getErrorDesc's text beside the code); then the fault is mended and the same launcher
// process installs (a new one only where the page asks the CDN once, at its start).
#include <gtest/gtest.h>

#include <sys/stat.h>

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
    {"GarbageCdnConfiguration", {}, Master::CDN_GARBAGE},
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

// A swarm whose only source is the fault seed with these rules: no BitTorrent peer, no
// statistics listener.
proof::SwarmOptions faultSeedOnly(int gameMiB, const std::vector<std::string> &rules)
{
  proof::SwarmOptions options;
  options.gameMiB = gameMiB;
  options.webRate.clear();
  options.statsd = false;
  options.seeder = false;
  options.faultSeed = true;
  options.faultRules = rules;
  return options;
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
  proof::SwarmOptions options = faultSeedOnly(16, row.rules);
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

// A second launcher (the same bundle started again, with a home, a log folder and an
// event FIFO of its own) asked to install while the first one downloads: it waits for the
// game folder, then reports it in use, and its traced run (its quit too) wrote nothing
// into the game's bundle; the first one installs a game that verifies.
TEST(LauncherGameFolder, ASecondLauncherWritesNothingWhileTheFirstInstalls)
{
  if (*proof::WAITS_FOR)
    GTEST_SKIP() << "waits for " << proof::WAITS_FOR;
  testutil::TempDir dir;
  std::string error;
  // The first install cannot end before the second has given up, whatever the speeds:
  // the web seed, the only source, holds every answer for one file until the test lets
  // it go.
  proof::SwarmOptions options = faultSeedOnly(16, {rule(ONE_FILE, "stall")});
  options.webSeedRetrySeconds = 2;
  options.folderLockWaitSeconds = 2;
  proof::Swarm swarm;
  ASSERT_TRUE(swarm.start(dir.file("swarm"), options, error)) << error;
  proof::Launcher first, second;
  ASSERT_TRUE(first.layout(dir.file("first"), swarm, error)) << error;
  ASSERT_TRUE(second.layout(dir.file("second"), swarm, error)) << error;
  second.program = first.program;
  second.gameDir = first.gameDir;
  // The game's bundle: the game folder and the folder its zip section unpacks into.
  const std::string bundle = first.app + "/Contents/SkyRend.app";
  ASSERT_TRUE(proof::startAndWaitReady(first, false, error)) << error;
  ASSERT_TRUE(proof::startAndWaitReady(second, true, error)) << error;

  std::string html;
  ASSERT_TRUE(first.send("click install"));
  ASSERT_TRUE(proof::pageUntil(
      first, dir.file("first.html"), FAULT_MS,
      [](const std::string &page) { return proof::elementText(page, "phase") == "Downloading" || proof::pageFailed(page); },
      html));
  ASSERT_EQ(proof::elementText(html, "phase"), "Downloading") << shown(html, first);

  std::string secondHtml;
  ASSERT_TRUE(proof::installUntilEnd(second, dir.file("second.html"), FAULT_MS, secondHtml)) << shown(secondHtml, second);
  EXPECT_TRUE(proof::pageFailed(secondHtml)) << shown(secondHtml, second);
  EXPECT_EQ(proof::elementText(secondHtml, "state"), "Manifest error 7") << shown(secondHtml, second);
  EXPECT_EQ(proof::elementText(secondHtml, "error"), "Game folder " + first.gameDir + " is in use by another launcher")
      << shown(secondHtml, second);
  // The first one is still at work (or the second's wait proved nothing).
  ASSERT_TRUE(first.savePage(dir.file("first.html"), QUIT_MS));
  ASSERT_EQ(proof::elementText(testutil::read_file(dir.file("first.html")), "phase"), "Downloading");
  ASSERT_TRUE(second.send("quit"));
  EXPECT_EQ(second.wait(QUIT_MS), 0) << second.log(0);
  EXPECT_EQ(second.writesUnder(0, bundle), std::vector<std::string>());
  ASSERT_TRUE(swarm.faults.clearFaults());

  ASSERT_TRUE(proof::pageUntil(
      first, dir.file("first.html"), FAULT_MS,
      [](const std::string &page) { return proof::elementText(page, "state") == "Installed" || proof::pageFailed(page); }, html));
  EXPECT_EQ(proof::elementText(html, "state"), "Installed") << shown(html, first);
  std::string sums;
  EXPECT_EQ(sha1sumCheck(swarm, first, sums), 0) << sums;
  ASSERT_TRUE(first.send("quit"));
  EXPECT_EQ(first.wait(QUIT_MS), 0) << first.log(0);
}

// A new version whose zip section holds a "../" entry after two good ones: the install
// ends with the error and its text, the installed files (the section's old entries too)
// stay as they were and nothing lands beside the bundle; once the good manifest is served
// again, the same launcher installs.
TEST(LauncherGameFolder, AZipSectionWithAnEscapingEntryKeepsTheInstalledFiles)
{
  if (*proof::WAITS_FOR)
    GTEST_SKIP() << "waits for " << proof::WAITS_FOR;
  testutil::TempDir dir;
  std::string error;
  proof::Swarm swarm;
  ASSERT_TRUE(swarm.start(dir.file("swarm"), faultSeedOnly(4, {}), error)) << error;
  // Version 1.1: the same files, the zip section's entries changed and "../escape.txt"
  // added last (the manifest lists the good entries only, as a packer that skipped it
  // would).
  const testutil::ProcessResult made = testutil::run_python(
      "import os, shutil, sys, zipfile\n"
      "sys.path[:0] = [sys.argv[1] + '/testdata/kep', sys.argv[1] + '/testdata/keys']\n"
      "import kepmaker, zipsigner\n"
      "src, out, plain = sys.argv[2], sys.argv[3], open(sys.argv[4]).read().split()\n"
      "shutil.copytree(src, out, copy_function=os.link)\n"
      "os.unlink(out + '/content/ui.zip')\n"
      "with zipfile.ZipFile(out + '/content/ui.zip', 'w') as z:\n"
      "    z.writestr('skyui.dylib', b'new library')\n"
      "    z.writestr('skyui.txt', b'new text')\n"
      "    z.writestr('../escape.txt', b'outside the folder')\n"
      "d = kepmaker.bdecode(kepmaker.make_kep(out, plain + ['content/ui.zip'], piece_length=int(sys.argv[5]),\n"
      "    project='demo', version='1.1', tags={'bin': ['content/ui.zip']}, zips=['content/ui.zip']))\n"
      "for e in d[b'info'][b'files']:\n"
      "    if b'zipp' in e:\n"
      "        e[b'zipp'] = [n for n in e[b'zipp'] if not n.startswith(b'../')]\n"
      "        e[b'zip'] -= len(b'outside the folder')\n"
      "d[b'sign'] = zipsigner.openssl_sign(kepmaker.bencode(d), sys.argv[6])\n"
      "open(sys.argv[7], 'wb').write(kepmaker.bencode(d))\n",
      {testutil::source_dir(), swarm.srcDir + "/demo", swarm.faultRoot() + "/demo/1.1/demo", swarm.plainList,
       std::to_string(swarm.pieceLength), testutil::source_dir() + "/testdata/keys/zipsign_test_private.pem",
       swarm.faultRoot() + "/escaping.kep"});
  ASSERT_EQ(made.exitCode, 0) << made.out;

  proof::Launcher launcher;
  ASSERT_TRUE(launcher.layout(dir.path(), swarm, error)) << error;
  ASSERT_TRUE(proof::startAndWaitReady(launcher, false, error)) << error;
  std::string html, sums;
  ASSERT_TRUE(proof::installUntilEnd(launcher, dir.file("first.html"), MENDED_MS, html)) << shown(html, launcher);
  ASSERT_EQ(proof::elementText(html, "state"), "Installed") << shown(html, launcher);

  proof::MasterAnswers escaping;
  escaping.kep = swarm.kepEntry(swarm.faultRoot() + "/escaping.kep", "escaping.kep");
  ASSERT_TRUE(swarm.restartMaster(escaping, error)) << error;
  ASSERT_TRUE(proof::installUntilEnd(launcher, dir.file("escaping.html"), FAULT_MS, html)) << shown(html, launcher);
  EXPECT_TRUE(proof::pageFailed(html)) << shown(html, launcher);
  EXPECT_NE(proof::elementText(html, "error"), "") << shown(html, launcher);
  EXPECT_EQ(sha1sumCheck(swarm, launcher, sums), 0) << "the installed files changed:\n" << sums;
  const std::string contents = launcher.app + "/Contents/SkyRend.app/Contents";
  struct stat st;
  EXPECT_NE(lstat((contents + "/escape.txt").c_str(), &st), 0);

  ASSERT_TRUE(swarm.restartMaster(proof::MasterAnswers(), error)) << error;
  ASSERT_TRUE(proof::installUntilEnd(launcher, dir.file("mended.html"), MENDED_MS, html)) << shown(html, launcher);
  EXPECT_EQ(proof::elementText(html, "state"), "Installed") << shown(html, launcher);
  EXPECT_EQ(sha1sumCheck(swarm, launcher, sums), 0) << sums;
  ASSERT_TRUE(launcher.send("quit"));
  EXPECT_EQ(launcher.wait(QUIT_MS), 0) << launcher.log(0);
}
} // namespace
