/*
 * Runs short scripts in a script VM and checks what the content natives pass on and return. A
 * script call goes from the native through a hook to a recording bridge, which appends a line to a
 * shared log; tests take that log and compare it with the calls they expect. The creation of a
 * bridge is logged too, so for a new pair an empty log shows that the native stopped before asking
 * for one. The signature, version and listing tests instead use manifests written by Python, with
 * a real session for the version and Python's own results for the listing.
 */
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <memory>

#include "launcher/content/project/contentProject.h"
#include "launcher/host/natives/versionNatives.h"
#include "launcher/host/process/launcherVersionState.h"
#include "launcher/host/script/hostTestUtil.h"
#include "prog/daruRoda/marlet/json/jsonConversions.h"
#include "prog/engine/log/logCapture.h"
#include "script/stdlib/sdErrorReport.h"
#include "testing/testUtil.h"
#include "updater/core/keOwned.h"
#include "updater/downloader/kedKep.h"
#include "updater/downloader/kedTestUtil.h"
#include "updater/session/ikestrun2Session.h"

#include <json/json.h>

using testutil::run_process;
using testutil::run_python;
using Calls = std::vector<std::string>;

namespace
{
// Names a role's value as the record shows it: a function by its name, null as "-".
std::string role(const Sdbind::Object &v)
{
  if (v.isNull())
    return "-";
  std::string name = scriptFunctionName(v);
  return name.empty() ? "?" : name;
}

// The opening bracket makes the length 1, so a comma goes in only once something follows it: a and
// b give [a,b], and no elements give [].
std::string joined(const std::vector<std::string> &list)
{
  std::string out = "[";
  for (const std::string &s : list)
    out += (out.size() > 1 ? "," : "") + s;
  return out + "]";
}

// A bridge that records each operation as one line.
class RecordingProject : public ContentProject
{
public:
  // Keeps a reference to the registry's log rather than its own, so lines from several bridges
  // stand in one list in call order. The log must outlive the bridge.
  explicit RecordingProject(Calls &log) : log(log) {}
  virtual ~RecordingProject() = default;

  void checkFilesFast(const Sdbind::Object &p, const Sdbind::Object &d, const Sdbind::Object &f) override
  {
    add("checkFilesFast progress=" + role(p) + " done=" + role(d) + " failed=" + role(f));
  }
  void downloadFiles(const Sdbind::Object &p, const Sdbind::Object &d, const Sdbind::Object &e, const Sdbind::Object &s,
                     const Sdbind::Object &st, const Sdbind::Object &pk) override
  {
    add("downloadFiles" + six(p, d, e, s, st, pk));
  }
  void updateGameVersion(const Sdbind::Object &p, const Sdbind::Object &d, const Sdbind::Object &e, const Sdbind::Object &s,
                         const Sdbind::Object &st, const Sdbind::Object &pk) override
  {
    add("updateGameVersion" + six(p, d, e, s, st, pk));
  }
  void updateKep(const KePath &manifest, const std::string &project, const std::string &tag, const Sdbind::Object &p,
                 const Sdbind::Object &s, const Sdbind::Object &d, const Sdbind::Object &e) override
  {
    add("updateKep " + manifest.str() + " " + project + " tag=" + tag + " progress=" + role(p) + " state=" + role(s) +
        " done=" + role(d) + " error=" + role(e));
  }
  void uninstallGame(const Sdbind::Object &p, const Sdbind::Object &d, const Sdbind::Object &e) override
  {
    add("uninstallGame progress=" + role(p) + " done=" + role(d) + " error=" + role(e));
  }
  void forceSeeding(const Sdbind::Object &s) override { add("forceSeeding status=" + role(s)); }
  void purifyGame(const Sdbind::Object &c, const std::vector<std::string> &files,
                  const std::vector<std::string> &folders) override
  {
    add("purifyGame callback=" + role(c) + " files=" + joined(files) + " folders=" + joined(folders));
  }
  // The comma operator records the call and then yields the fixed answer. pause says false and
  // resume true, so a native that returned a constant would fail one of the two checks.
  bool pause() override { return add("pause"), false; }
  bool resume() override { return add("resume"), true; }
  void stopDownload() override { add("stopDownload"); }
  std::string lastErrorText() override { return "disk full"; }
  void setFileTimeCheckMode(int32_t mode) override { add("fileTimeMode " + std::to_string(mode)); }
  void resetFastCheckResult() override { add("resetFastCheckResult"); }
  bool kepExists() override { return add("kepExists"), true; }
  IKestrun2Kep *getKep() override;
  void enableContentPack(const std::string &pack) override { add("enableContentPack " + pack); }
  void enableContentPacks(const KePath &folder) override { add("enableContentPacks " + folder.str()); }
  void setPackPriority(const std::string &pack, int32_t priority) override
  {
    add("setPackPriority " + pack + " " + std::to_string(priority));
  }
  // The size needs more than 32 bits: cut to 32 bits it would read 705032704, so a narrowing on
  // the way to the script would show.
  uint64_t getPackFilesSize(const std::string &pack) override { return add("getPackFilesSize " + pack), 5000000000ull; }
  uint64_t getPacksFilesSize(const std::set<std::string> &packs) override
  {
    return add("getPacksFilesSize " + joined(std::vector<std::string>(packs.begin(), packs.end()))), 42;
  }
  void addCleanupMask(const std::string &mask) override { add("addCleanupMask " + mask); }
  void addCleanupIgnoreMask(const std::string &mask) override { add("addCleanupIgnoreMask " + mask); }
  void setZipSectionHandler(const std::string &section, const std::string &mount, const Sdbind::Object &handler,
                            bool flag) override
  {
    add("setZipSectionHandler " + section + " " + mount + " " + role(handler) + " " + (flag ? "true" : "false"));
  }
  bool handleZipSection() override { return add("handleZipSection"), true; }

private:
  void add(const std::string &line) { log.push_back(line); }
  // One line layout for the two six-role operations, in the order the bridge takes them: progress,
  // done, error, state, status, pack. Both natives are thus compared by the same text, though one
  // reads slots and the other a table.
  static std::string six(const Sdbind::Object &p, const Sdbind::Object &d, const Sdbind::Object &e, const Sdbind::Object &s,
                         const Sdbind::Object &st, const Sdbind::Object &pk)
  {
    return " progress=" + role(p) + " done=" + role(d) + " error=" + role(e) + " state=" + role(s) + " status=" + role(st) +
           " pack=" + role(pk);
  }
  Calls &log;
};

// The registry the natives reach: one recording bridge per pair, its creation recorded.
struct Registry
{
  // Declared before projects so that it is destroyed after the bridges that refer to it.
  Calls log;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<RecordingProject>> projects;

  // The hooks are plain function pointers and can carry no state, so they reach the running test's
  // registry through this static pointer. It is returned by reference so that SetUp and TearDown
  // can set it.
  static Registry *&current()
  {
    static Registry *r = nullptr;
    return r;
  }
  // The manifest every bridge's getKep reads; empty: the projects have none.
  std::string manifest;

  static ContentProject *get(const std::string &name, const std::string &folder)
  {
    Registry &r = *current();
    // The map's operator[] makes an empty slot for an unseen pair, so the bridge is built once and
    // later calls with the same name and folder get the same object.
    auto &slot = r.projects[{name, folder}];
    if (!slot)
    {
      r.log.push_back("created " + name + " in " + folder);
      slot = std::make_unique<RecordingProject>(r.log);
    }
    return slot.get();
  }
};

// The snapshot the downloader project hands out for the registry's manifest.
IKestrun2Kep *RecordingProject::getKep()
{
  add("getKep");
  const std::string &bytes = Registry::current()->manifest;
  KedKepContent content;
  if (bytes.empty() || !parseKepManifest(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), content, 0))
    return nullptr;
  // A new object is made per call and no pointer to it is kept here, so releasing it falls to the
  // receiver.
  KedKepStatus *snapshot = new KedKepStatus;
  snapshot->assign(content);
  return snapshot;
}

class ContentNatives : public hosttest::ScriptVmTest
{
protected:
  // The base set-up runs first, since the next lines use its vm. The old hooks are saved before
  // any is replaced, and TearDown puts them back, because the hooks object is shared by the whole
  // process.
  void SetUp() override
  {
    ScriptVmTest::SetUp();
    svmstd_set_default_error_handlers(vm);
    registerContentNatives(vm);
    Registry::current() = &registry;
    saved = contentHooks();
    contentHooks().getProject = Registry::get;
    contentHooks().setSeedingOn = [](bool on) { Registry::current()->log.push_back(on ? "seeding on" : "seeding off"); };
    // Differs from the /g the scripts pass, so the test can tell the hook's folder from the
    // argument's.
    contentHooks().gameDir = [] { return std::string("/games/skyrend"); };
    contentHooks().respatchStep = [](int32_t &step, int32_t &steps)
    {
      step = 2;
      steps = 5;
    };
    // Each callback is named after its role, so role() can print which one arrived. The
    // assignments through :: put them in the root table, where the later scripts, each run
    // separately, find them.
    run("function onProgress(...) {} function onState(...) {} function onDone(...) {} function onError(...) {}\n"
        "function onStatus(...) {} function onPack(...) {} function onFailed(...) {}\n"
        "::onProgress <- onProgress; ::onState <- onState; ::onDone <- onDone; ::onError <- onError\n"
        "::onStatus <- onStatus; ::onPack <- onPack; ::onFailed <- onFailed");
  }
  void TearDown() override
  {
    // The hooks go back before the registry pointer is cleared, so at no time does an installed
    // Registry::get face a null pointer.
    contentHooks() = saved;
    Registry::current() = nullptr;
    registry.projects.clear();
    ScriptVmTest::TearDown();
  }
  // The text a script expression gives.
  std::string textOf(const std::string &expression)
  {
    Sdbind::Object v = run("return (" + expression + ").tostring()");
    Sdbind::StringArg s = v.toStringArg();
    return std::string(s.chars, size_t(s.length));
  }
  // Hands over the calls since the last take and empties the log, so each check sees only what
  // came after the previous one.
  Calls taken()
  {
    Calls out = registry.log;
    registry.log.clear();
    return out;
  }

  Registry registry;
  ContentHooks saved;
  testutil::TempDir dir;
};

TEST_F(ContentNatives, OperationsLogThenRefuseAnEmptyPair)
{
  struct Case
  {
    const char *call, *line; // line: null when the native writes none of its own
  } cases[] = {
      {"::checkFilesFast(\"\", \"game\", null, null, null)", "Fast files check"},
      {"::downloadFiles(\"/g\", \"\", null, null, null, null, null, null)", "Download files"},
      {"::updateGameVersion(\"\", \"\", {})", "Update files"},
      {"::updateKep(\"\", \"game\", \"\", null, null, null, null)", "Update .kep"},
      {"::uninstallGame(\"/g\", \"\", null, null, null)", "Uninstall files"},
      {"::forceSeeding(\"\", \"game\", null)", "Forced seeding"},
      {"::purifyGame(\"\", \"game\", \"*\", null, null)", "Purify"},
      {"::ignoreFileTimeInFastCheck(\"\", \"game\")", nullptr},
      {"::forceFileTimeInFastCheck(\"/g\", \"\")", nullptr},
  };
  for (const Case &c : cases)
  {
    LogCapture log;
    run(c.call);
    // Both lines are searched as one text, so the operation line must come directly before the
    // refusal.
    std::string expected = c.line ? std::string(c.line) + "\nWrong function parameters\n" : "Wrong function parameters\n";
    std::string text = log.text();
    EXPECT_NE(text.find(expected), std::string::npos) << c.call << "\n" << text;
    // Not even a created line is present, so the hook was not reached.
    EXPECT_TRUE(taken().empty()) << c.call;
  }
}

// Passes a different function for each role, so a slot read in the wrong place shows up as a role
// with another's name. For downloadFiles the script gives state second, while the bridge takes it
// fourth.
TEST_F(ContentNatives, RolesInPlace)
{
  run("::downloadFiles(\"/g\", \"game\", ::onProgress, ::onState, ::onDone, ::onError, ::onStatus, ::onPack)\n"
      "::checkFilesFast(\"/g\", \"game\", ::onProgress, ::onDone, ::onFailed)\n"
      "::uninstallGame(\"/g\", \"game\", ::onProgress, ::onDone, null)\n"
      "::forceSeeding(\"/g\", \"game\", ::onStatus)\n"
      "::updateKep(\"/g\", \"game.beta\", \"rc1\", ::onProgress, ::onState, ::onDone, ::onError)\n"
      "::updateGameVersion(\"/g\", \"game\", {done = ::onDone, error = ::onError})");
  // The missing roles of the table and the null callback of uninstallGame both show as a dash. A
  // created line stands once per pair: game.beta gets its own bridge, although its manifest path
  // is /g/game.kep, and the last call for game reuses the first.
  EXPECT_EQ(taken(), (Calls{
                         "created game in /g",
                         "downloadFiles progress=onProgress done=onDone error=onError state=onState status=onStatus "
                         "pack=onPack",
                         "checkFilesFast progress=onProgress done=onDone failed=onFailed",
                         "uninstallGame progress=onProgress done=onDone error=-",
                         "forceSeeding status=onStatus",
                         "created game.beta in /g",
                         "updateKep /g/game.kep game.beta tag=rc1 progress=onProgress state=onState done=onDone "
                         "error=onError",
                         "updateGameVersion progress=- done=onDone error=onError state=- status=- pack=-",
                     }));
}

// Goes through the order of mask checks in purifyGame: an empty file array first, then the file
// masks, then the folder masks. A single text becomes a list of one, and null folder masks become
// an empty list.
TEST_F(ContentNatives, PurifyMasksAsTable)
{
  struct Case
  {
    const char *files, *folders;
    const char *expected; // null: nothing reaches the bridge
    const char *logLine;
  } cases[] = {
      {"[]", "5", nullptr, nullptr}, // an empty file-mask array does nothing, whatever follows
      {"[\"*.tmp\"]", "null", "purifyGame callback=onDone files=[*.tmp] folders=[]", nullptr},
      {"\"*.log\"", "[\"a\", \"b\"]", "purifyGame callback=onDone files=[*.log] folders=[a,b]", nullptr},
      {"[\"*.tmp\"]", "5", nullptr, "Ignore mask must be array or string or null"},
      {"[\"*.tmp\", 1]", "null", nullptr, "File mask must be string"},
      {"null", "null", nullptr, "Ignore mask must be array or string\n"},
  };
  // The last row's expected text ends in a newline, which pins the message for file masks as the
  // one without the words "or null".
  for (const Case &c : cases)
  {
    LogCapture log;
    run(std::string("::purifyGame(\"/g\", \"game\", ") + c.files + ", " + c.folders + ", ::onDone)");
    // The native fetches the bridge before it reads the masks, so the first case records its
    // creation even though nothing is purged. Those lines are removed to leave only the operation
    // itself.
    Calls calls = taken();
    calls.erase(std::remove_if(calls.begin(), calls.end(), [](const std::string &l) { return l.rfind("created", 0) == 0; }),
                calls.end());
    EXPECT_EQ(calls, c.expected ? Calls{c.expected} : Calls{}) << c.files << " " << c.folders;
    if (c.logLine)
    {
      EXPECT_NE(log.text().find(c.logLine), std::string::npos) << log.text();
    }
  }
}

TEST_F(ContentNatives, QueriesAndPackNatives)
{
  EXPECT_EQ(textOf("::pauseDownload(\"/g\", \"new\")"), "false"); // creates the bridge
  EXPECT_EQ(textOf("::resumeDownload(\"/g\", \"new\")"), "true");
  EXPECT_EQ(textOf("::getErrorDesc(\"/g\", \"new\")"), "disk full");
  EXPECT_EQ(textOf("::kepExist(\"/g\", \"new\")"), "true");
  EXPECT_EQ(textOf("::kepExist(\"\", \"new\")"), "false");
  EXPECT_EQ(textOf("::getPackFilesSize(\"/g\", \"new\", \"hd\")"), "5000000000");
  EXPECT_EQ(textOf("::getPackFilesSize(\"/g\", \"new\", \"\")"), "0");
  // Four elements reduce to two names: the second a and the empty text drop out, and the bridge
  // records [a,b].
  EXPECT_EQ(textOf("::getPacksFilesSize(\"/g\", \"new\", [\"a\", \"a\", \"\", \"b\"])"), "42");
  EXPECT_EQ(textOf("::getPacksFilesSize(\"/g\", \"new\", \"a\")"), "0");
  EXPECT_EQ(textOf("::kepHandleZipSection(\"/g\", \"new\")"), "true");
  // Reads the closure itself from the root table, because its arity and purity cannot be seen from
  // a call's result. The lookup puts the closure in place of the key, so two values are left to
  // pop.
  svm_push_root_table(vm);
  svm_push_string(vm, "getRespatchStep", -1);
  ASSERT_EQ(svm_get_slot(vm, -2), 0);
  int64_t params = 0, freeVars = 0;
  ASSERT_EQ(svm_get_closure_arity(vm, -1, &params, &freeVars), 0);
  EXPECT_EQ(params, 1);
  EXPECT_TRUE(svm_is_pure_function(&Sdbind::Object::fromStack(vm, -1).getHandle()));
  svm_pop(vm, 2);
  // The length 2 and the elements 2 and 5 are joined into one text, 225.
  EXPECT_EQ(textOf("::getRespatchStep().len()") + textOf("::getRespatchStep()[0]") + textOf("::getRespatchStep()[1]"), "225");
  // Several calls here hold a value that is converted or dropped: the priority 9.7 arrives as 9,
  // the mask 3 is skipped between two good ones, the mask 7 adds nothing, the flag 1 arrives as
  // true, and the empty section name stops its call.
  run("::stopDownload(\"/g\", \"new\")\n"
      "::ignoreFileTimeInFastCheck(\"/g\", \"new\")\n"
      "::forceFileTimeInFastCheck(\"/g\", \"new\")\n"
      "::resetFastCheckResult(\"/g\", \"new\")\n"
      "::enableContentPack(\"/g\", \"new\", \"hd\")\n"
      "::enableContentPacks(\"/g\", \"new\")\n"
      "::setPackPriority(\"/g\", \"new\", \"hd\", 9.7)\n"
      "::addCleanupMask(\"/g\", \"new\", [\"*.bak\", 3, \"*.old\"])\n"
      "::addCleanupIgnoreMask(\"/g\", \"new\", \"saves/*\")\n"
      "::addCleanupMask(\"/g\", \"new\", 7)\n"
      "::kepSectionZipHandler(\"/g\", \"new\", \"ui\", \"ui_mount\", ::onDone, 1)\n"
      "::kepSectionZipHandler(\"/g\", \"new\", \"\", \"ui_mount\", ::onDone, true)\n"
      "::setSeedingOn(false)");
  EXPECT_EQ(taken(), (Calls{
                         "created new in /g",
                         "pause",
                         "resume",
                         "kepExists",
                         "getPackFilesSize hd",
                         "getPacksFilesSize [a,b]",
                         "handleZipSection",
                         "stopDownload",
                         "fileTimeMode 1",
                         "fileTimeMode 2",
                         "resetFastCheckResult",
                         "enableContentPack hd",
                         "enableContentPacks /games/skyrend/content",
                         "setPackPriority hd 9",
                         "addCleanupMask *.bak",
                         "addCleanupMask *.old",
                         "addCleanupIgnoreMask saves/*",
                         "setZipSectionHandler ui ui_mount onDone true",
                         "seeding off",
                     }));
}

// A folder of 5 and a priority of "high" are both refused while the arguments are read. The script
// catches each error and adds its text to calls, so the message is checked as well as the refusal.
TEST_F(ContentNatives, TextParametersRefuseOtherTypesBeforeTheBody)
{
  LogCapture log;
  run("try { ::checkFilesFast(5, \"game\", null, null, null) } catch (e) { ::calls.append(e) }\n"
      "try { ::setPackPriority(\"/g\", \"game\", \"hd\", \"high\") } catch (e) { ::calls.append(e) }");
  EXPECT_EQ(calls(), (Calls{"Wrong argument type, expected 'string', got 'integer'",
                            "Wrong argument type, expected 'integer', got 'string'"}));
  // startOperation logs only once both texts have been read, so the operation line must be absent.
  EXPECT_EQ(log.text().find("Fast files check"), std::string::npos);
  EXPECT_TRUE(taken().empty());
}

// The manifest is signed as the publisher signs it: RSA over SHA-256 of its bencoded form
// without the "sign" entry (openssl dgst), then one byte of the signed part is changed.
TEST_F(ContentNatives, CheckKepSignAgainstOpensslAndATamperedCopy)
{
  std::string keys = testutil::source_dir() + "/testdata/keys/";
  std::string folder = dir.file("game");
  run_process({"mkdir", "-p", folder + "/root"});
  testutil::write_file(folder + "/root/a.bin", std::string(40000, 'x'));
  // The manifest is signed without its sign entry and then stored with it. In the tampered copy
  // a.bin becomes b.bin, the same length, so the file is still valid bencoding and its rejection
  // comes from the signature, not from parsing.
  auto made = run_python("import sys, subprocess, libtorrent as lt\n"
                         "sys.path.insert(0, sys.argv[1]); import kepmaker\n"
                         "folder, key = sys.argv[2], sys.argv[3]\n"
                         "d = lt.bdecode(kepmaker.make_kep(folder + '/root', ['a.bin'], piece_length=16384))\n"
                         "d.pop(b'sign', None)\n"
                         "plain = lt.bencode(d)\n"
                         "d[b'sign'] = subprocess.run(['openssl', 'dgst', '-sha256', '-sign', key], input=plain,\n"
                         "                            capture_output=True, check=True).stdout\n"
                         "signed = lt.bencode(d)\n"
                         "open(folder + '/game.kep', 'wb').write(signed)\n"
                         "i = signed.index(b'a.bin')\n"
                         "open(folder + '/tampered.kep', 'wb').write(signed[:i] + b'b' + signed[i + 1:])\n",
                         {testutil::source_dir() + "/testdata/kep", folder, keys + "zipsign_test_private.pem"});
  ASSERT_EQ(made.exitCode, 0) << made.out;
  std::string pub = testutil::read_file(keys + "zipsign_test_public.pem");
  std::string other = testutil::read_file(keys + "other_public.pem");
  // The keys go into the root table through the VM's stack, since a PEM text has line breaks that
  // would need escaping in a quoted script literal.
  svm_push_root_table(vm);
  svm_push_string(vm, "pub", -1);
  svm_push_string(vm, pub.data(), int64_t(pub.size()));
  svm_create_slot(vm, -3, false);
  svm_push_string(vm, "other", -1);
  svm_push_string(vm, other.data(), int64_t(other.size()));
  svm_create_slot(vm, -3, false);
  svm_pop(vm, 1);
  std::string f = "\"" + folder + "\"";
  EXPECT_EQ(textOf("::checkKepSign(" + f + ", \"game\", ::pub)"), "true");
  EXPECT_EQ(textOf("::checkKepSign(" + f + ", \"game.beta\", ::pub)"), "true"); // game.kep again
  EXPECT_EQ(textOf("::checkKepSign(" + f + ", \"tampered\", ::pub)"), "false");
  EXPECT_EQ(textOf("::checkKepSign(" + f + ", \"game\", ::other)"), "false");
  EXPECT_EQ(textOf("::checkKepSign(" + f + ", \"game\", \"\")"), "false");
  EXPECT_EQ(textOf("::checkKepSign(" + f + ", \"missing\", ::pub)"), "false");
}

TEST_F(ContentNatives, LocalGameVersionThroughTheSession)
{
  KeOwned<IKestrun2Session> session(ke_create_session(nullptr));
  launcherVersionState().session = session.get();
  std::string folder = dir.path();
  run_process({"mkdir", "-p", folder + "/root"});
  testutil::write_file(folder + "/root/a.bin", "abc");
  ASSERT_EQ(run_python("import sys, libtorrent as lt\n"
                       "sys.path.insert(0, sys.argv[1]); import kepmaker\n"
                       "open(sys.argv[2] + '/game.kep', 'wb').write(kepmaker.make_kep(sys.argv[2] + '/root', ['a.bin'],\n"
                       "                                             version='2.5.17.3'))\n",
                       {testutil::source_dir() + "/testdata/kep", folder})
                .exitCode,
            0);
  // Python reads the version back from the written manifest, so the test compares with the file
  // and not with the argument given to the manifest tool.
  std::string expected = run_python("import sys, libtorrent as lt\n"
                                    "print(lt.bdecode(open(sys.argv[1], 'rb').read())[b'kep'][b'version'].decode())",
                                    {folder + "/game.kep"})
                             .out;
  std::string f = "\"" + folder + "\"";
  // Python's print ends its output with a newline, so one is added to the script's text before
  // comparing.
  EXPECT_EQ(textOf("::getLocalGameVersion(" + f + ", \"game\")") + "\n", expected);
  EXPECT_EQ(textOf("::getLocalGameVersion(" + f + ", \"missing\")"), "");
  EXPECT_EQ(textOf("::getLocalGameVersion(\"\", \"game\")"), "");
  // Cleared before the session is released, so that no native can load a pointer to a dead
  // session.
  launcherVersionState().session = nullptr;
  session.reset();
}
} // namespace

// The listing of manifests written by the manifest tool, against what Python reads from
// the same files: real files in manifest order (pad entries left out), then the entries
// of each zip section with the section's index; packs by tag; unpacked sizes per tag,
// "-" summing the untagged entries together with a tag of that name.
TEST_F(ContentNatives, KepFilesListingMatchesPython)
{
  // The script makes five files and the manifest, then works out the listing on its own. It uses
  // sys, os, zipfile, hashlib and kepmaker without importing them, so kedtest::py has to supply
  // them. In the tagged run pack_hd holds files 0 and 3 and sums to 3000 + 20000 = 23000, exe
  // counts the unpacked zip entries, 120 + 50 = 170, and the dash sums readme.txt, 10, and the
  // untagged notes.txt, 7, to 17. The two zip entries carry zip_idx 2 and add 0 to the sizes.
  static const char *const oracle = R"(
import json
root, out, tagged = sys.argv[1], sys.argv[2], sys.argv[3] == '1'
sizes = {'content/a.bin': 3000, 'readme.txt': 10, 'content/b.bin': 20000, 'notes.txt': 7}
for rel, n in sizes.items():
    os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
    open(os.path.join(root, rel), 'wb').write(bytes((i * 7 + n) % 251 for i in range(n)))
entries = [('ui/page.html', b'<p>' * 40), ('ui/main.mrl', b'x' * 50)]
with zipfile.ZipFile(os.path.join(root, 'ui.zip'), 'w') as z:
    for name, data in entries:
        z.writestr(name, data)
order = ['content/a.bin', 'readme.txt', 'ui.zip', 'content/b.bin', 'notes.txt']
tags = {'pack_hd': ['content/a.bin', 'content/b.bin'], 'pack_Low': ['content/a.bin'], 'exe': ['ui.zip'],
        '-': ['readme.txt']} if tagged else {}
open(out, 'wb').write(kepmaker.make_kep(root, order, tags=tags, zips=['ui.zip'] if tagged else []))

def data(rel):
    return open(os.path.join(root, rel), 'rb').read()
files, packs, size = [], {}, {}
for i, rel in enumerate(order):
    files.append({'path': rel, 'hash': hashlib.sha1(data(rel)).hexdigest(), 'size': len(data(rel)), 'status': 0})
    mine = [t for t, paths in tags.items() if rel in paths]
    unpacked = sum(len(d) for _, d in entries) if rel == 'ui.zip' and tagged else len(data(rel))
    for t in mine:
        packs.setdefault(t, []).append(i)
        size[t] = size.get(t, 0) + unpacked
    if not mine:
        size['-'] = size.get('-', 0) + unpacked
if tagged:
    for name, _ in entries:
        files.append({'path': name, 'hash': '', 'size': 0, 'status': 0, 'zip_idx': order.index('ui.zip')})
        size['-'] = size.get('-', 0)
print(json.dumps({'files': files, 'packs': packs, 'size': size}))
)";
  // Without tags no zip section is made either, so ui.zip counts with its packed size and
  // everything falls under the dash.
  for (bool tagged : {true, false})
  {
    SCOPED_TRACE(tagged ? "tagged" : "untagged");
    testutil::TempDir root;
    std::string expectedText = kedtest::py(oracle, {root.path(), root.file("game.kep"), tagged ? "1" : "0"});
    Json::Value expected;
    ASSERT_TRUE(Json::Reader().parse(expectedText, expected)) << expectedText;
    registry.manifest = testutil::read_file(root.file("game.kep"));
    ASSERT_FALSE(registry.manifest.empty());

    // The script table is turned into JSON and compared whole, so an extra field fails as much as
    // a missing one.
    Json::Value listed = marlet_to_jsoncpp(run("return ::getKepFiles(\"/g\", \"game\")"));
    EXPECT_EQ(listed, expected) << listed.toStyledString() << "\nexpected\n" << expected.toStyledString();
    if (!tagged)
    {
      EXPECT_TRUE(listed["packs"].empty());
      EXPECT_EQ(listed["size"].getMemberNames(), std::vector<std::string>{"-"});
    }
    registry.projects.clear();
    taken();
  }
}

TEST_F(ContentNatives, KepFilesWithoutManifestIsNullAndRegisters)
{
  EXPECT_EQ(textOf("::getKepFiles(\"/g\", \"game\") == null"), "true");
  // The null comes from the bridge itself: it was created and asked, and had no manifest to parse.
  EXPECT_EQ(taken(), (Calls{"created game in /g", "getKep"}));
  // The key has the project name first, although the script passes the folder first.
  EXPECT_EQ(registry.projects.count({"game", "/g"}), 1u);
  // Texts only: the binding's type error for anything else.
  svm_compile_source(vm, "return ::getKepFiles(\"/g\", 5)", -1, "test.mrl", true, nullptr);
  // The root table is the call's this, its one argument. Compiling and calling by hand gives
  // access to the result code, which must be nonzero because the script does not catch the error.
  svm_push_root_table(vm);
  EXPECT_NE(svm_call_closure(vm, 1, true, false), 0);
  // Clears whatever the failed call left on the stack.
  svm_set_top(vm, 0);
  EXPECT_TRUE(taken().empty());
}
