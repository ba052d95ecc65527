/*
 * Drives the manifest update job end to end and checks what the script heard, what lies on disk
 * and what the job asked of its bridge. Script closures append each callback to ::calls; the job
 * only queues them, so a test waits for the job, drains the queue on its own thread and then
 * compares the whole ordered list. The answer to the manifest request comes either from a fixed
 * fake or, in the service tests, from a master process on loopback reached through the launcher's
 * session. The fetch hook and the public key are process-wide, so the fixture saves them before a
 * test and puts them back after it.
 */
#include "launcher/content/project/downloadKep.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "launcher/content/resPackTestUtil.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/process/launcherStartup.h"
#include "launcher/host/script/hostTestUtil.h"
#include "prog/engine/log/logCapture.h"
#include "testing/serverProcess.h"
#include "testing/testUtil.h"
#include "updater/downloader/kedFolderLock.h"
#include "updater/downloader/kedFolderLockTestUtil.h"
#include "updater/session/ikestrun2Session.h"

namespace fs = std::filesystem;
using testutil::run_process;
using testutil::run_python;

namespace
{
// The bridge as the job sees it, recording what the job asks of it. The obsolete-file
// comparison answers at once with `obsolete`, or, with `holdComparison`, waits for the
// job's stop event (as a comparison that has not finished yet).
class RecordingOwner final : public KepJobOwner
{
public:
  // The parameters hide the members of the same name, so the cache path is built from the
  // arguments. Folder "/t/game" with project "game" gives "/t/game/game_kepcache", the layout
  // KepJobOwner asks for.
  RecordingOwner(const std::string &folder, const std::string &project)
      : project(project), folder(folder), cache(KePath(folder, project + "_kepcache"))
  {
  }
  const std::string &projectName() const override { return project; }
  const KePath &gameFolder() const override { return folder; }
  const KePath &kepCacheFolder() const override { return cache; }
  void setCleanInstall(bool clean) override { record(clean ? "clean install" : "update"); }
  std::atomic<int32_t> &lastProgress() override { return progress; }
  bool takeObsoleteFiles(KeEvent &stop, std::set<KePath> &files) override
  {
    // Recorded before the hold, so "compare" is in the log even when the job is stopped during the
    // wait.
    record("compare");
    if (holdComparison)
    {
      // Set before blocking: once a test sees this event, the job has passed saving the manifest
      // and is inside the obsolete-file step. The wait has no timeout, so only the job's stop
      // event ends it.
      comparing.set();
      stop.wait(-1);
      return false;
    }
    // A copy, so `obsolete` keeps its value for a later job with the same owner. The real bridge
    // is expected to empty its set.
    files = obsolete;
    return true;
  }
  void handleZipSections() override { record("zip sections"); }
  void setJobErrorText(const std::string &text) override
  {
    std::lock_guard<std::mutex> hold(mutex);
    errorText = text;
  }
  std::string jobErrorText()
  {
    std::lock_guard<std::mutex> hold(mutex);
    return errorText;
  }

  std::vector<std::string> events()
  {
    // Returns a copy made under the lock, because the job's thread may still be appending while
    // the test looks.
    std::lock_guard<std::mutex> hold(mutex);
    return log;
  }

  std::string project;
  KePath folder, cache;
  // Starts at -1, the "none yet" value. Starting at 0 would make the first report of 0 percent
  // look like a repeat and it would not reach the script.
  std::atomic<int32_t> progress{-1};
  std::set<KePath> obsolete;
  bool holdComparison = false;
  KeEvent comparing;

private:
  void record(const std::string &what)
  {
    std::lock_guard<std::mutex> hold(mutex);
    log.push_back(what);
  }
  std::mutex mutex; // guards log and errorText
  std::vector<std::string> log;
  std::string errorText;
};

// The fetch seam's stand-in: a fixed answer.
struct FakeFetch
{
  // Static because KepFetch is a plain function pointer and cannot carry state. The values outlive
  // a test, so a test that installs this fetch sets both before it starts a job.
  static int code;
  static std::string bytes;
  static int fetch(const std::string &, const std::string &, std::vector<uint8_t> &out)
  {
    // The bytes are handed over whatever the code is. That lets a case pair a failure code with a
    // valid manifest and prove that the code alone makes the job refuse it.
    out.assign(bytes.begin(), bytes.end());
    return code;
  }
};
int FakeFetch::code = 0;
std::string FakeFetch::bytes;

// Every file under a folder: relative path -> content.
std::map<std::string, std::string> snapshot(const std::string &folder)
{
  std::map<std::string, std::string> out;
  // Folders get an entry too, with a marker instead of content, so a stray empty folder also shows
  // as a difference between two snapshots. Keys are relative to the folder given, such as
  // "game/game.kep" for a snapshot of the temporary folder.
  for (const auto &entry : fs::recursive_directory_iterator(folder))
    out[fs::relative(entry.path(), folder).string()] =
        entry.is_regular_file() ? testutil::read_file(entry.path().string()) : std::string("<folder>");
  return out;
}

// Byte equality by coreutils' cmp.
bool same_file(const std::string &a, const std::string &b)
{
  // cmp exits with 0 only for identical files. A missing file gives another code, so the answer is
  // false, not an error.
  return run_process({"cmp", "-s", a, b}).exitCode == 0;
}

// Gives each test an empty game folder inside a temporary one, a recording owner for it, and
// helpers that build manifests and run jobs. A job keeps a reference to the owner, so the owner
// must outlive the job or be replaced only after the job is gone.
class DownloadKepTest : public hosttest::ScriptVmTest
{
protected:
  void SetUp() override
  {
    ScriptVmTest::SetUp();
    savedFetch = kepFetchHook();
    savedKey = kepManifestPublicKey();
    game = dir.file("game");
    fs::create_directories(game);
    owner = std::make_unique<RecordingOwner>(game, "game");
  }
  void TearDown() override
  {
    // The job holds script values, so it goes before the base class takes the script machine down,
    // and while the owner it refers to still exists.
    lastJob.reset();
    kepFetchHook() = savedFetch;
    kepManifestPublicKey() = savedKey;
    ScriptVmTest::TearDown();
  }

  // A recorder closure for each of the four values.
  std::unique_ptr<DownloadKep> makeJob(const std::string &version)
  {
    // Each closure writes its own prefix into the one ::calls array, so the order across the four
    // kinds of callback can be checked as well as their arguments, for example "state 7" followed
    // by "done".
    Sdbind::Object progress = run("return function progress(p) { ::calls.append(\"progress \" + p) }");
    Sdbind::Object done = run("return function done() { ::calls.append(\"done\") }");
    Sdbind::Object error = run("return function error(e) { ::calls.append(\"error \" + e) }");
    Sdbind::Object state = run("return function state(s) { ::calls.append(\"state \" + s) }");
    return std::make_unique<DownloadKep>(*owner, manifest(), "game", version, progress, done, error, state);
  }
  // Runs a job to its end and delivers what it queued.
  std::vector<std::string> runJob(const std::string &version = "")
  {
    std::unique_ptr<DownloadKep> job = makeJob(version);
    // start() answers false when the job has already ended by the time it looks (a
    // rejected download can end that fast): that is a started job too.
    EXPECT_TRUE(job->start() || job->isDone());
    // Waiting before draining matters: once the thread has ended nothing more can be queued, so a
    // single drain delivers everything the job reported.
    EXPECT_TRUE(job->wait(-1));
    drain();
    // Kept alive so that a test can still ask for its patch, its groups and its skipped files
    // after the run.
    lastJob = std::move(job);
    return calls();
  }
  std::string manifest() const { return game + "/game.kep"; }
  std::string refused() const { return game + "/game.kep.refused"; }
  std::string oldManifest() const { return game + "/game_old.kep"; }

  // kepmaker's manifest of the game folder's files, with members added to its "kep"
  // dictionary by a Python expression (may read files), signed with the test key.
  std::string makeKep(const std::vector<std::string> &files, const std::string &version, const std::string &kepExtra = "{}")
  {
    // Signing comes last because the signature covers the "kep" dictionary: members added
    // afterwards would make the job refuse the manifest.
    return hosttest::signedKep(makeUnsignedKep(files, version, kepExtra));
  }
  std::string makeUnsignedKep(const std::vector<std::string> &files, const std::string &version, const std::string &kepExtra)
  {
    // The names travel to Python as one comma-separated argument and are split there, so a file
    // name used here must not contain a comma.
    std::string list;
    for (const std::string &f : files)
      list += (list.empty() ? "" : ",") + f;
    // The extra members are a Python expression evaluated in the script, so "{b'respatch':
    // b'PATCH'}" adds one entry and "{}" adds none. The result is binary and is printed as hex to
    // pass through standard output unchanged.
    auto r = run_python("import sys; sys.path.insert(0, sys.argv[1]); import kepmaker\n"
                        "m = kepmaker.bdecode(kepmaker.make_kep(sys.argv[2], sys.argv[3].split(','), version=sys.argv[4]))\n"
                        "m[b'kep'].update(eval(sys.argv[5]))\n"
                        "sys.stdout.write(kepmaker.bencode(m).hex())",
                        {testutil::source_dir() + "/testdata/kep", game, list, version, kepExtra});
    EXPECT_EQ(r.exitCode, 0);
    std::string bytes;
    // Turns two hex digits at a time into a byte: "6b65" becomes the bytes 0x6b and 0x65.
    // Comparing i + 1 with the size keeps the loop from running on empty output, where size() - 1
    // would wrap around.
    for (size_t i = 0; i + 1 < r.out.size(); i += 2)
      bytes.push_back(char(std::stoi(r.out.substr(i, 2), nullptr, 16)));
    return bytes;
  }
  void put(const std::string &rel, const std::string &text)
  {
    // Creates the parent folders first, so "res/tex/x.bin" works in an empty game folder. The
    // assertion below returns only from this helper, though the test is still marked as failed.
    fs::create_directories(fs::path(game + "/" + rel).parent_path());
    ASSERT_TRUE(testutil::write_file(game + "/" + rel, text));
  }

  testutil::TempDir dir;
  std::string game;
  std::unique_ptr<RecordingOwner> owner;
  // Declared after `owner`, so it is destroyed first even if TearDown did not reset it.
  std::unique_ptr<DownloadKep> lastJob;
  KepFetch savedFetch = nullptr;
  std::string savedKey;
};

// ---------------------------------------------------------------------------------
// Downloads the job refuses: nothing on disk changes, the script hears one error.

TEST_F(DownloadKepTest, RejectedDownloadsLeaveTheManifestAsItWas)
{
  put("content/a.bin", "abc");
  put("res/x.bin", "x");
  const std::string valid = makeKep({"content/a.bin"}, "2.0");
  const std::string installed = makeKep({"content/a.bin"}, "1.0");
  auto manifestWith = [&](const std::string &pythonMutation)
  {
    // Edits a signed manifest without signing it again. A structural edit therefore leaves a stale
    // signature too, and the cases that still expect the format error show that the structure and
    // the paths are checked before the signature.
    auto r = run_python("import sys; sys.path.insert(0, sys.argv[1]); import kepmaker\n"
                        "m = kepmaker.bdecode(bytes.fromhex(sys.argv[2]))\n" +
                            pythonMutation + "\nsys.stdout.write(kepmaker.bencode(m).hex())",
                        {testutil::source_dir() + "/testdata/kep", testutil::to_hex(valid)});
    EXPECT_EQ(r.exitCode, 0);
    std::string bytes;
    for (size_t i = 0; i + 1 < r.out.size(); i += 2)
      bytes.push_back(char(std::stoi(r.out.substr(i, 2), nullptr, 16)));
    return bytes;
  };
  const char *const FORMAT = ".kep file format error";
  const char *const SIGNATURE = ".kep file signature refused";
  // The refused component follows this text as it stands in the manifest, so each path case proves
  // which part was rejected: "content" followed by ".." reports "..", not the joined path.
  const std::string outside = "The downloaded manifest of game names a path outside the game folder: ";
  struct Case
  {
    const char *what;
    int code;
    std::string bytes;
    int error;
    // Null when the case makes no claim about the log, as for an empty download.
    const char *logLine;
    std::string text; // what the page reads beside the error
  } cases[] = {
      {"no such item", 5, "", 10, "Couldn't perform kestrun2 action, status 5",
       "Couldn't download the manifest of game from the update service (status 5)"},
      {"request failed", 2, valid, 10, "Couldn't perform kestrun2 action, status 2",
       "Couldn't download the manifest of game from the update service (status 2)"},
      {"no session", -1, "", 10, "Couldn't perform kestrun2 action, status -1",
       "Couldn't download the manifest of game from the update service (status -1)"},
      {"empty download", 0, "", 4, nullptr, "The update service sent an empty manifest for game"},
      {"not bencode", 0, "<html>502</html>", 4, FORMAT, "The downloaded manifest of game is not a .kep file"},
      {"cut short", 0, valid.substr(0, valid.size() - 1), 4, FORMAT, "The downloaded manifest of game is not a .kep file"},
      {"no version", 0, manifestWith("del m[b'kep'][b'version']"), 4, FORMAT,
       "The downloaded manifest of game names no project or no version"},
      {"empty project", 0, manifestWith("m[b'kep'][b'project'] = b''"), 4, FORMAT,
       "The downloaded manifest of game names no project or no version"},
      {"kep not a dictionary", 0, manifestWith("m[b'kep'] = [1]"), 4, FORMAT,
       "The downloaded manifest of game names no project or no version"},
      {"path climbs out", 0, manifestWith("m[b'info'][b'files'][0][b'path'] = [b'..', b'a.bin']"), 4, FORMAT, outside + ".."},
      {"path climbs inside a component", 0, manifestWith("m[b'info'][b'files'][0][b'path'] = [b'a/../../x', b'a.bin']"), 4,
       FORMAT, outside + "a/../../x"},
      {"file name climbs out", 0, manifestWith("m[b'info'][b'files'][0][b'path'] = [b'content', b'..']"), 4, FORMAT,
       outside + ".."},
      {"file name climbs inside itself", 0, manifestWith("m[b'info'][b'files'][0][b'path'] = [b'content', b'x/../../..']"), 4,
       FORMAT, outside + "x/../../.."},
      {"absolute path", 0, manifestWith("m[b'info'][b'files'][0][b'path'] = [b'/tmp', b'a.bin']"), 4, FORMAT, outside + "/tmp"},
      {"home path", 0, manifestWith("m[b'info'][b'files'][0][b'path'] = [b'~', b'a.bin']"), 4, FORMAT, outside + "~"},
      {"backslash climb", 0, manifestWith("m[b'info'][b'files'][0][b'path'] = [b'..\\\\x', b'a.bin']"), 4, FORMAT,
       outside + "..\\x"},
      {"patch folder climbs out", 0,
       manifestWith("m[b'kep'][b'respatch'] = [{b'patch': b'x', b'folders': [b'res', b'../../etc']}]"), 4, FORMAT,
       outside + "../../etc"},
      {"absolute patch folder", 0, manifestWith("m[b'kep'][b'respatch'] = [{b'patch': b'x', b'folders': [b'/etc']}]"), 4, FORMAT,
       outside + "/etc"},
      {"unsigned", 0, manifestWith("del m[b'sign']"), 4, SIGNATURE,
       "The downloaded manifest of game is not signed with the publisher's key"},
      {"signed with another key", 0, hosttest::signedKep(valid, "other_private.pem"), 4, SIGNATURE,
       "The downloaded manifest of game is not signed with the publisher's key"},
      {"changed after signing", 0, manifestWith("m[b'kep'][b'version'] = b'9.9'"), 4, SIGNATURE,
       "The downloaded manifest of game is not signed with the publisher's key"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    // Every case starts from the same three files. The copy lies outside the game folder, where it
    // serves as the reference for the byte comparison after the run.
    ASSERT_TRUE(testutil::write_file(manifest(), installed));
    ASSERT_TRUE(testutil::write_file(oldManifest(), "older"));
    ASSERT_TRUE(testutil::write_file(dir.file("installed.kep"), installed));
    // A previous case may have left its refused download; it must go before the snapshot, or the
    // comparison would start from the wrong state.
    fs::remove(refused());
    // Covers the whole temporary folder and not just the game folder, so a file that a climbing
    // path put one level above the game would be noticed.
    auto before = snapshot(dir.path());
    FakeFetch::code = c.code;
    FakeFetch::bytes = c.bytes;
    kepFetchHook() = FakeFetch::fetch;
    if (c.code == -1)
      kepFetchHook() = savedFetch; // the launcher's own seam without a session
    // The last job still refers to the old owner, so it is released before that owner is replaced.
    // The new owner starts with an empty event log and no error text.
    lastJob.reset();
    owner = std::make_unique<RecordingOwner>(game, "game");
    LogCapture log;
    run("::calls.clear()");
    std::vector<std::string> got = runJob();
    // The script hears state 7 and exactly one error, with neither "done" nor a second report
    // after it.
    EXPECT_EQ(got, (std::vector<std::string>{"state 7", "error " + std::to_string(c.error)}));
    if (c.logLine)
    {
      EXPECT_TRUE(log.contains(c.logLine)) << log.text();
    }
    EXPECT_TRUE(same_file(manifest(), dir.file("installed.kep")));
    EXPECT_EQ(testutil::read_file(oldManifest()), "older");
    EXPECT_EQ(owner->jobErrorText(), c.text);
    // A download that came and was refused is kept beside the manifest, and only there.
    auto after = snapshot(dir.path());
    // Only a download that arrived with code 0 and has bytes is kept. "request failed" carries a
    // valid manifest but code 2, so nothing is kept; "empty download" has code 0 but no bytes, so
    // nothing is kept either.
    const bool kept = c.code == 0 && !c.bytes.empty();
    EXPECT_EQ(after.count("game/game.kep.refused"), kept ? 1u : 0u);
    if (kept)
    {
      EXPECT_EQ(after["game/game.kep.refused"], c.bytes);
    }
    // With the one permitted new file taken out, the two snapshots must match entirely, which also
    // rules out a leftover temporary file or a cache folder.
    after.erase("game/game.kep.refused");
    EXPECT_EQ(after, before);
    // No events means the job ended before it told the bridge about a clean install, asked for a
    // comparison or touched the zip sections.
    EXPECT_TRUE(owner->events().empty());
  }
}

// Only a manifest signed with the launcher's key is saved, and it is saved as downloaded:
// its "sign" entry stays for the scripts' own check. Without a key none is.
TEST_F(DownloadKepTest, ConfiguredKeyDecidesWhichManifestsAreSaved)
{
  put("content/a.bin", std::string(3000, 'a'));
  const std::string bare = makeUnsignedKep({"content/a.bin"}, "2.0", "{}");
  // The roles of the keys are swapped here: the manifest to accept is signed with the other key,
  // and the one to refuse with the fixture's usual key. A job that ignored the configured key
  // would fail both ways.
  const std::string good = hosttest::signedKep(bare, "other_private.pem");
  const std::string foreign = hosttest::signedKep(bare);
  const std::string key = testutil::read_file(testutil::source_dir() + "/testdata/keys/other_public.pem");
  ASSERT_FALSE(key.empty());
  struct Case
  {
    const char *what;
    std::string key, bytes;
    bool saved;
  } cases[] = {
      {"no key, unsigned", "", bare, false},    {"no key, signed", "", good, false},
      {"key, unsigned", key, bare, false},      {"key, signed by another key", key, foreign, false},
      {"key, signed with it", key, good, true},
  };
  kepFetchHook() = FakeFetch::fetch;
  FakeFetch::code = 0;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    // Without a manifest from the previous case, the file's existence after the run tells by
    // itself whether this case saved one.
    fs::remove(manifest());
    fs::remove(oldManifest());
    kepManifestPublicKey() = c.key;
    FakeFetch::bytes = c.bytes;
    run("::calls.clear()");
    std::vector<std::string> got = runJob();
    if (c.saved)
    {
      EXPECT_EQ(got, (std::vector<std::string>{"state 7", "done"}));
      // Compares the whole bytes, so a manifest that was parsed and written out again, or stripped
      // of its signature, would fail.
      EXPECT_EQ(testutil::read_file(manifest()), c.bytes);
    }
    else
    {
      EXPECT_EQ(got, (std::vector<std::string>{"state 7", "error 4"}));
      EXPECT_FALSE(fs::exists(manifest()));
    }
  }
}

// Another launcher holds the game folder: the job waits in state 2, reports error 7 with
// its text and leaves the manifest as it was; once the other one has gone it saves.
TEST_F(DownloadKepTest, AGameFolderAnotherLauncherHoldsKeepsItsManifest)
{
  put("content/a.bin", "abc");
  const std::string installed = makeKep({"content/a.bin"}, "1.0");
  ASSERT_TRUE(testutil::write_file(manifest(), installed));
  kepFetchHook() = FakeFetch::fetch;
  FakeFetch::code = 0;
  FakeFetch::bytes = makeKep({"content/a.bin"}, "2.0");
  testutil::ServerProcess other;
  // The lock is held by a separate process, as a second launcher would hold it.
  ASSERT_TRUE(kedtest::hold_folder_lock(other, game, dir.file("held"), dir.file("holder.log")));
  const uint32_t savedWait = ked_folder_lock_wait_ms();
  // Shortens the process-wide wait to 300 ms so the refusal comes quickly. The checks up to the
  // restoring line are all EXPECT, which do not leave the test early, so the old value is put back
  // even when one of them fails.
  ked_folder_lock_wait_ms() = 300;
  // State 7 is missing here: the folder lock is asked for before the job reports that state, so a
  // job that cannot get the lock goes from state 2 straight to its error.
  EXPECT_EQ(runJob(), (std::vector<std::string>{"state 2", "error 7"}));
  EXPECT_EQ(owner->jobErrorText(), "Game folder " + game + " is in use by another launcher");
  EXPECT_EQ(testutil::read_file(manifest()), installed);
  other.stop();
  run("::calls.clear()");
  // With the lock free there is no state 2 at all: the job reports it only when it has to wait.
  EXPECT_EQ(runJob(), (std::vector<std::string>{"state 7", "done"}));
  EXPECT_EQ(testutil::read_file(manifest()), FakeFetch::bytes);
  ked_folder_lock_wait_ms() = savedWait;
}

// Disk failures while saving: the manifest on disk is still the installed one.
TEST_F(DownloadKepTest, SaveFailuresKeepTheInstalledManifest)
{
  put("content/a.bin", "abc");
  const std::string installed = makeKep({"content/a.bin"}, "1.0");
  kepFetchHook() = FakeFetch::fetch;
  FakeFetch::code = 0;
  FakeFetch::bytes = makeKep({"content/a.bin"}, "2.0");
  ASSERT_TRUE(testutil::write_file(dir.file("installed.kep"), installed));
  struct Case
  {
    const char *what;
    // The folder takes the very name the job wants for a file: the ".tmp" name stops the write
    // (error 9), and the old manifest's name stops the removal (error 1).
    std::string blocker; // a folder where the job needs a file
    int error;
  } cases[] = {
      {"temporary file cannot be written", manifest() + ".tmp", 9},
      {"old manifest cannot be removed", oldManifest(), 1},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(testutil::write_file(manifest(), installed));
    // The inner folder makes the blocker non-empty, so a plain remove cannot clear it out of the
    // way.
    fs::create_directories(c.blocker + "/inside");
    run("::calls.clear()");
    EXPECT_EQ(runJob(), (std::vector<std::string>{"state 7", "error " + std::to_string(c.error)}));
    EXPECT_TRUE(same_file(manifest(), dir.file("installed.kep")));
    // In the first case the ".tmp" name belongs to the blocking folder, so only a regular file
    // counts as a leftover. In the second case the temporary file was written and must have been
    // cleaned up after the failure.
    EXPECT_FALSE(fs::exists(manifest() + ".tmp") && fs::is_regular_file(manifest() + ".tmp"));
    // The next case needs the name free again, or two blockers would be in place at once.
    fs::remove_all(c.blocker);
  }
}

// ---------------------------------------------------------------------------------
// Reports to the script

TEST_F(DownloadKepTest, ProgressReachesTheScriptOncePerPercent)
{
  std::unique_ptr<DownloadKep> job = makeJob("");
  // The job is never started; its progress method is called directly. Of the 1001 calls, tenths 0
  // to 9 all mean 0 percent and only the first is reported, 10 to 19 mean 1 percent, and 1000
  // means 100, which makes 101 reports.
  for (int tenths = 0; tenths <= 1000; tenths++)
  {
    job->progress(tenths);
    // Draining after every call shows that the job itself drops the repeats: no two reports are
    // ever in the queue together to be merged there.
    drain();
  }
  std::vector<std::string> expected;
  for (int p = 0; p <= 100; p++)
    expected.push_back("progress " + std::to_string(p));
  EXPECT_EQ(calls(), expected);
  EXPECT_EQ(owner->progress.load(), 100);
}

// A patcher stage is reported as the stage number plus 8, so stage 0 becomes state 8 and stage 3
// becomes state 11, clear of states 2 and 7 that the job reports for itself.
TEST_F(DownloadKepTest, PatchStagesAreStatesEightToEleven)
{
  std::unique_ptr<DownloadKep> job = makeJob("");
  for (int stage = 0; stage < 4; stage++)
    job->stage(stage);
  drain();
  EXPECT_EQ(calls(), (std::vector<std::string>{"state 8", "state 9", "state 10", "state 11"}));
}

// The notifications borrow the job's values: a job destroyed before they ran leaves
// them callable, and its references go back on the main thread.
TEST_F(DownloadKepTest, QueuedNotificationsOutliveTheJob)
{
  std::unique_ptr<DownloadKep> job = makeJob("");
  job->stage(1);
  job->progress(500);
  job.reset();
  // The job is already gone when the callbacks run, so they must not reach back into it. Stage 1
  // arrives as state 9 and 500 tenths as 50 percent, in the order they were queued.
  drain();
  EXPECT_EQ(calls(), (std::vector<std::string>{"state 9", "progress 50"}));
}

// Despite its name, isPatchFolder answers whether a path is in the obsolete set the bridge handed
// over. The job therefore has to run first, since that is when it receives the set.
TEST_F(DownloadKepTest, PatchFoldersAreTheObsoleteFiles)
{
  put("content/a.bin", "abc");
  kepFetchHook() = FakeFetch::fetch;
  FakeFetch::code = 0;
  FakeFetch::bytes = makeKep({"content/a.bin"}, "2.0");
  owner->obsolete = {KePath(game + "/res/Old.grp")};
  runJob();
  struct Case
  {
    std::string path;
    // The match is on the full path and ignores letter case: "RES/old.grp" under the game folder
    // matches the listed "res/Old.grp", while the same name without the game folder does not.
    bool skipped;
  } cases[] = {{"", false}, {"res/old.grp", false}, {game + "/RES/old.grp", true}, {game + "/res/new.grp", false}};
  EXPECT_FALSE(lastJob->isPatchFolder(nullptr));
  for (const Case &c : cases)
    EXPECT_EQ(lastJob->isPatchFolder(c.path.c_str()), c.skipped) << c.path;
}

// ---------------------------------------------------------------------------------
// Patch scheduling

TEST_F(DownloadKepTest, PatchGroupsAndStepCounters)
{
  put("content/a.bin", "abc");
  // These files make "res" and "ui" exist as folders, while "gone" is left out on purpose for the
  // missing-target case.
  put("res/keep.bin", "x");
  put("ui/keep.bin", "x");
  kepFetchHook() = FakeFetch::fetch;
  FakeFetch::code = 0;
  // An installed manifest makes every run an update; on a clean install the patch would be
  // skipped. Later cases update from the manifest the case before them saved.
  ASSERT_TRUE(testutil::write_file(manifest(), makeKep({"content/a.bin"}, "1.0")));
  struct Case
  {
    const char *what;
    const char *respatch;
    std::vector<std::vector<std::string>> groups;
    std::string single;
    // A manifest without a group list ends at step 1 of 0. A list with one usable group ends at
    // step 2 of 1: the counter moves once per group, not per folder, although the two-folder group
    // runs the patcher twice.
    int32_t step, steps;
    std::vector<const char *> logged;
    // Each patcher run enters its first stage (state 8) before it finds that these
    // folders hold no installed pack-headers image.
    std::vector<std::string> reported;
  } cases[] = {
      {"string", "b'PATCH'", {}, "PATCH", 1, 0, {"Patching res"}, {"state 7", "state 8", "done"}},
      {"not a byte string", "5", {}, "", 1, 0, {}, {"state 7", "done"}},
      {"one group, two folders",
       "[{b'patch': b'P1', b'folders': [b'ui', b'res']}]",
       {{"res", "ui"}},
       "",
       2,
       1,
       {},
       {"state 7", "state 8", "state 8", "done"}},
      {"empty patch, empty folders and an empty folder name add nothing",
       "[{b'patch': b'', b'folders': [b'res']}, {b'patch': b'P', b'folders': []}, {b'patch': b'P', b'folders': [b'']},"
       " {b'patch': b'P2', b'folders': [b'gone', b'']}]",
       {{"gone"}},
       "",
       2,
       1,
       {"Resource patch target "},
       {"state 7", "done"}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    FakeFetch::bytes = makeKep({"content/a.bin"}, "2.0", std::string("{b'respatch': ") + c.respatch + "}");
    LogCapture log;
    run("::calls.clear()");
    EXPECT_EQ(runJob(), c.reported);
    EXPECT_EQ(testutil::read_file(manifest()), FakeFetch::bytes);
    std::vector<std::vector<std::string>> groups;
    for (const DownloadKep::PatchGroup &g : lastJob->patchGroups())
    {
      std::vector<std::string> names;
      // The folders sit in a sorted set, so a manifest that lists "ui" before "res" yields {"res",
      // "ui"}. They are kept relative to the game folder.
      for (const KePath &f : g.folders)
        names.push_back(f.str());
      groups.push_back(names);
    }
    EXPECT_EQ(groups, c.groups);
    EXPECT_EQ(std::string(lastJob->singlePatch().begin(), lastJob->singlePatch().end()), c.single);
    // Starting values that no case expects, so counters left unwritten cannot pass for correct
    // ones.
    int32_t step = -1, steps = -1;
    respatchStep(step, steps);
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(steps, c.steps);
    for (const char *line : c.logged)
      EXPECT_TRUE(log.contains(line)) << log.text();
    // The full message contains the temporary folder's path, which is known only at run time, so
    // the table holds just its beginning and the rest is checked here.
    if (c.groups.size() == 1 && c.groups[0][0] == "gone")
    {
      EXPECT_TRUE(log.contains("Resource patch target " + game + "/gone doesn't exist")) << log.text();
    }
  }
}

// ---------------------------------------------------------------------------------
// Against the update master on loopback, through the launcher's own session seam

class DownloadKepServiceTest : public DownloadKepTest
{
protected:
  void SetUp() override
  {
    DownloadKepTest::SetUp();
    port = testutil::free_tcp_port();
    ASSERT_GT(port, 0);
    files = dir.file("served");
    fs::create_directories(files);
  }
  void TearDown() override
  {
    // The session is released while the master is still running, and only then does the base class
    // restore the hooks.
    releaseLauncherSession();
    master.stop();
    DownloadKepTest::TearDown();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The master answers the manifest requests in turn: a served file name, or a text.
  void startMaster(const std::vector<std::string> &answers)
  {
    std::string list;
    for (const std::string &a : answers)
    {
      // An entry "file:v2.kep" loses its five-character prefix and becomes an object with the path
      // to read and the loopback address to download from. Anything else, such as "NOITEM", is
      // sent as a plain text answer.
      std::string entry = a.rfind("file:", 0) == 0 ? R"({"file": ")" + files + "/" + a.substr(5) + R"(", "url": ")" + base() +
                                                         "/files/" + a.substr(5) + R"("})"
                                                   : "\"" + a + "\"";
      list += (list.empty() ? "" : ", ") + entry;
    }
    ASSERT_TRUE(testutil::write_file(dir.file("scenario.json"), R"({"/keitem/get_kep.php": [)" + list + "]}"));
    ASSERT_TRUE(master.start({testutil::PYTHON, testutil::source_dir() + "/testdata/net/update_master.py", "--host", "127.0.0.1",
                              "--port", std::to_string(port), "--scenario", dir.file("scenario.json"), "--log",
                              dir.file("queries.log"), "--files", files},
                             dir.file("master.out")));
    // The process starts before it listens; without this wait the job's first request could be
    // refused.
    ASSERT_TRUE(master.waitForPort(port));
  }
  // A session of its own for each job: the session answers a request before it frees
  // the request's slot.
  void freshSession()
  {
    releaseLauncherSession();
    // The fixture leaves the fetch hook alone in these tests, so the launcher's own seam runs and
    // uses the session stored here.
    launcherProcess().launcherSession = ke_create_session(nullptr);
    ASSERT_NE(launcherProcess().launcherSession, nullptr);
    ASSERT_EQ(launcherProcess().launcherSession->setIntOption(18, 0), 0u); // no fallback hosts
    ASSERT_EQ(launcherProcess().launcherSession->setStringOption(10, (base() + "/keitem/get_kep.php").c_str()), 0u);
  }
  void serve(const std::string &name, const std::string &bytes) { ASSERT_TRUE(testutil::write_file(files + "/" + name, bytes)); }
  std::string queries() { return testutil::logged_queries(dir.file("queries.log")); }

  int port = 0;
  std::string files;
  testutil::ServerProcess master;
};

// With no manifest on disk the job takes the clean-install path: it saves the manifest and still
// compares and handles the zip sections, but leaves the resource patch unread and makes no cache
// folder, even though the manifest carries one.
TEST_F(DownloadKepServiceTest, FirstInstallSavesTheLatestAndSkipsThePatch)
{
  put("content/a.bin", "abc");
  put("res/a.grp", "pack");
  serve("v2.kep", makeKep({"content/a.bin", "res/a.grp"}, "2.0", "{b'respatch': b'IMAGE'}"));
  startMaster({"file:v2.kep"});
  freshSession();
  LogCapture log;
  EXPECT_EQ(runJob(""), (std::vector<std::string>{"state 7", "done"}));
  EXPECT_TRUE(same_file(manifest(), files + "/v2.kep"));
  EXPECT_FALSE(fs::exists(oldManifest()));
  EXPECT_EQ(owner->events(), (std::vector<std::string>{"clean install", "compare", "zip sections"}));
  EXPECT_TRUE(lastJob->singlePatch().empty());
  EXPECT_FALSE(fs::exists(game + "/game_kepcache"));
  EXPECT_TRUE(log.contains("No previous .kep file found, so it is clean install"));
  // An empty version is sent as an empty tag, which asks for the latest manifest. A single line
  // also proves that the job made one request.
  EXPECT_EQ(queries(), "/keitem/get_kep.php [['consist', '1'], ['proj', 'game'], ['tag', '']]\n");
}

// The master's "NOITEM" comes back from the session as status 5, which the job reports as error
// 10. The requested version travels as the tag.
TEST_F(DownloadKepServiceTest, NoItemIsErrorTenAndChangesNothing)
{
  put("content/a.bin", "abc");
  const std::string installed = makeKep({"content/a.bin"}, "1.0");
  ASSERT_TRUE(testutil::write_file(manifest(), installed));
  ASSERT_TRUE(testutil::write_file(dir.file("installed.kep"), installed));
  startMaster({"NOITEM"});
  freshSession();
  LogCapture log;
  EXPECT_EQ(runJob("3.0"), (std::vector<std::string>{"state 7", "error 10"}));
  EXPECT_TRUE(same_file(manifest(), dir.file("installed.kep")));
  EXPECT_FALSE(fs::exists(oldManifest()));
  EXPECT_TRUE(log.contains("Couldn't perform kestrun2 action, status 5")) << log.text();
  EXPECT_EQ(queries(), "/keitem/get_kep.php [['consist', '1'], ['proj', 'game'], ['tag', '3.0']]\n");
}

// A versioned update whose manifest carries the new pack-headers image of the "res"
// folder, made by the patcher's generator: the old manifest is kept, the cache folder
// mirrors the manifest's folders, and the rebuilt packs land there as the generator
// expects, the states following the patcher's stages.
TEST_F(DownloadKepServiceTest, VersionedUpdatePatchesTheResourceFolder)
{
  respack_test::Generated g = respack_test::generate(respack_test::fixture("update.json"), dir.file("gen"));
  ASSERT_TRUE(g.ok);
  // The generated game replaces the empty folder before any manifest is made, because kepmaker
  // builds the manifest from the files it finds there.
  fs::remove_all(game);
  fs::copy(g.game, game, fs::copy_options::recursive);
  ASSERT_TRUE(testutil::write_file(dir.file("new.vromfs.bin"), g.newImage));
  const std::string installed = makeKep({"res/a.grp", "res/tex/ui.dxp.bin"}, "1.0");
  ASSERT_TRUE(testutil::write_file(manifest(), installed));
  ASSERT_TRUE(testutil::write_file(dir.file("installed.kep"), installed));
  // The image is too large and too binary for an argument, so the expression reads it from disk
  // inside Python and puts the bytes in as the patch.
  serve("v2.kep", makeKep({"res/a.grp", "res/tex/ui.dxp.bin"}, "2.0",
                          "{b'respatch': open('" + dir.file("new.vromfs.bin") + "', 'rb').read()}"));
  startMaster({"file:v2.kep"});
  freshSession();
  LogCapture log;
  std::vector<std::string> got = runJob("2.0");
  // Five states and the final "done" make six. Progress reports may come between them, and their
  // number depends on the packs, so only the minimum is fixed.
  ASSERT_GE(got.size(), 6u);
  EXPECT_EQ(got.front(), "state 7");
  EXPECT_EQ(got.back(), "done");
  std::vector<std::string> states;
  // rfind with position 0 is a prefix test. Leaving out the progress lines lets the sequence of
  // states be compared exactly.
  for (const std::string &c : got)
    if (c.rfind("state ", 0) == 0)
      states.push_back(c);
  EXPECT_EQ(states, (std::vector<std::string>{"state 7", "state 8", "state 9", "state 10", "state 11"}));
  EXPECT_TRUE(same_file(manifest(), files + "/v2.kep"));
  EXPECT_TRUE(same_file(oldManifest(), dir.file("installed.kep")));
  EXPECT_EQ(owner->events(), (std::vector<std::string>{"update", "compare", "zip sections"}));
  EXPECT_TRUE(log.contains("Patching res"));
  const std::string cache = game + "/game_kepcache";
  EXPECT_TRUE(fs::is_directory(cache + "/res/tex"));
  // Without this check an empty list would let the loop below pass without comparing a single
  // file.
  ASSERT_FALSE(g.rebuilt.empty());
  for (const std::string &rel : g.rebuilt)
    EXPECT_TRUE(same_file(cache + "/" + rel, g.expected(rel))) << rel;
  EXPECT_EQ(queries(), "/keitem/get_kep.php [['consist', '1'], ['proj', 'game'], ['tag', '2.0']]\n");
}

// The bridge stops while the job waits for the obsolete list: the zip sections still
// get their answers, the patch and the done value do not run.
TEST_F(DownloadKepServiceTest, StopInTheObsoleteWaitEndsBeforeThePatch)
{
  put("content/a.bin", "abc");
  put("res/a.grp", "pack");
  ASSERT_TRUE(testutil::write_file(manifest(), makeKep({"content/a.bin"}, "1.0")));
  serve("v2.kep", makeKep({"content/a.bin", "res/a.grp"}, "2.0", "{b'respatch': b'IMAGE'}"));
  startMaster({"file:v2.kep"});
  freshSession();
  owner->holdComparison = true;
  std::unique_ptr<DownloadKep> job = makeJob("");
  // Unlike in runJob, start() alone must succeed: the held comparison keeps the job from ending
  // before start() looks.
  ASSERT_TRUE(job->start());
  // Stopping only after this event puts the stop inside the obsolete-file wait. An earlier stop
  // could end the job before it had saved the manifest, and the checks below would then test
  // something else.
  ASSERT_TRUE(owner->comparing.wait(-1));
  job->stopEvent.set();
  ASSERT_TRUE(job->wait(-1));
  drain();
  EXPECT_EQ(calls(), (std::vector<std::string>{"state 7"}));
  EXPECT_EQ(owner->events(), (std::vector<std::string>{"update", "compare", "zip sections"}));
  // The stop comes after the save, so the new manifest stays in place although the patch never
  // ran.
  EXPECT_TRUE(same_file(manifest(), files + "/v2.kep"));
}
} // namespace

namespace
{
// A stream error inside the patcher (an installed pack that cannot be read) is logged;
// the job still reports done.
TEST_F(DownloadKepTest, PatcherStreamErrorIsLogged)
{
  respack_test::Generated g = respack_test::generate(respack_test::fixture("update.json"), dir.file("gen"));
  ASSERT_TRUE(g.ok);
  fs::remove_all(game);
  fs::copy(g.game, game, fs::copy_options::recursive);
  fs::remove(game + "/res/a.grp");
  // A folder under the pack's name makes the pack present but impossible to read as a file, which
  // raises the stream error inside the patcher.
  fs::create_directories(game + "/res/a.grp/unreadable");
  ASSERT_TRUE(testutil::write_file(dir.file("new.vromfs.bin"), g.newImage));
  put("content/a.bin", "abc");
  // Makes the run an update, since a clean install would never reach the patcher.
  ASSERT_TRUE(testutil::write_file(manifest(), makeKep({"content/a.bin"}, "1.0")));
  kepFetchHook() = FakeFetch::fetch;
  FakeFetch::code = 0;
  FakeFetch::bytes =
      makeKep({"content/a.bin"}, "2.0",
              "{b'respatch': [{b'patch': open('" + dir.file("new.vromfs.bin") + "', 'rb').read(), b'folders': [b'res']}]}");
  LogCapture log;
  std::vector<std::string> got = runJob();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "done");
  EXPECT_TRUE(log.contains("Couldn't patch resources: 2 ")) << log.text();
  int32_t step = 0, steps = 0;
  respatchStep(step, steps);
  // The counters finish at step 2 of 1, as after a group that patched without trouble: a failed
  // group still counts as handled.
  EXPECT_EQ(step, 2);
  EXPECT_EQ(steps, 1);
}
} // namespace
