// The file, mount and plugin natives called from scripts, against Python's path and zip
// modules, find, cmp and stat.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "launcher/content/fileManager.h"
#include "launcher/host/natives/launcherNativesTestUtil.h"
#include "launcher/host/natives/launcherState.h"
#include "launcher/host/process/launcherProcess.h"
#include "prog/daruRoda/marlet/http/eventBus.h"
#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/coreUtil/localization/localization.h"
#include "prog/engine/log/log.h"
#include "prog/engine/log/logCapture.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "testing/testUtil.h"

namespace
{
using Calls = std::vector<std::string>;
using nativestest::hookCalls;
using testutil::run_process;
using testutil::run_python;
using testutil::write_file;

// The hook lambdas capture nothing, so they reach the current test's file system and resource
// folder through these two variables, which SetUp fills anew for each test.
FileManager *testFileSystem = nullptr;
std::string testResources;

// The folder of zipsigner.py and the test signing key that makeZip uses.
std::string keys()
{
  return testutil::source_dir() + "/testdata/keys/";
}

// A quoted script string literal of the text.
std::string literal(const std::string &text)
{
  // Only quotes and backslashes need escaping: the three characters a\b become "a\\b" in the
  // script. Everything else is copied as it is.
  std::string out = "\"";
  for (char c : text)
  {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

// Gives each test its own temporary folder, an empty FileManager and hooks that point to them. The
// natives are then called from script text, and their effects are read back through the script's
// ::calls, the hook calls and the disk.
class FileNatives : public nativestest::NativesTest
{
protected:
  void SetUp() override
  {
    NativesTest::SetUp();
    fm = std::make_unique<FileManager>(true, true);
    testFileSystem = fm.get();
    testResources = dir.file("Launcher.app/Contents/Resources");
    run_process({"mkdir", "-p", testResources});
    launcherNativeHooks.fileSystem = [] { return testFileSystem; };
    launcherNativeHooks.bundleResources = [] { return KePath(testResources); };
    // The common callback: it notes "done" plus its first argument, if there is one. A mount with
    // mode 1 appears as "done 1", a callback without arguments as "done".
    run("::record <- function record(...) { ::calls.append(vargv.len() ? \"done \" + vargv[0] : \"done\") }");
  }
  void TearDown() override
  {
    // Threads are stopped and their queued callbacks drained while the file system and hooks are
    // still valid. Everything below then resets process-wide state that would otherwise leak into
    // the next test.
    stopScriptThreads();
    drain();
    launcherProcess().appStopping.reset();
    sdeventbus::set_send_hook(nullptr);
    // Cleared before the manager is destroyed, so the hook cannot hand out a dangling pointer in
    // between.
    testFileSystem = nullptr;
    fm.reset();
    launcherProcess().bundleGamePath.clear();
    launcherProcess().bundleGameFolder.clear();
    launcherProcess().bundleResName.clear();
    launcherProcess().partnerFileBytes.clear();
    NativesTest::TearDown();
  }

  // Makes the folders and files below root (names ending in "/" are folders).
  void make(const std::string &root, const std::vector<std::string> &entries)
  {
    // Parents are made on the way: "sub/b.txt" creates root/sub and writes "content of sub/b.txt".
    // Entries must not be empty, because back() is read.
    for (const std::string &e : entries)
    {
      std::string path = root + "/" + e;
      if (e.back() == '/')
        run_process({"mkdir", "-p", path});
      else
      {
        run_process({"mkdir", "-p", path.substr(0, path.rfind('/'))});
        write_file(path, "content of " + e);
      }
    }
  }
  std::string listing(const std::string &folder)
  {
    // The folder is passed as $0 instead of being pasted into the command, so spaces in it need no
    // quoting. Each line holds the relative path and a type letter, such as "f/g.txt f", in byte
    // order, which makes two listings comparable as strings.
    return run_process({"sh", "-c", "find \"$0\" -mindepth 1 -printf '%P %y\\n' | LC_ALL=C sort", folder}).out;
  }
  // The script's calls once `count` have arrived (10 s at most).
  Calls reported(size_t count)
  {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls().size() < count && std::chrono::steady_clock::now() < deadline)
    {
      // Results from script threads wait in a queue and run only when this thread takes them. The
      // pause is made only when the queue had nothing to run.
      if (!runNextQueuedScriptCallback(scriptCbQueue()))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // On timeout this returns whatever has arrived, so the caller's comparison fails with the
    // actual list instead of hanging.
    return calls();
  }
  // Entries are given as "name=text". With sign set, the finished archive is signed in place with
  // the test key; both steps must exit with 0.
  std::string makeZip(const std::string &path, const std::vector<std::string> &entries, bool sign)
  {
    std::vector<std::string> argv = {testutil::PYTHON, keys() + "zipsigner.py", "make", path};
    argv.insert(argv.end(), entries.begin(), entries.end());
    EXPECT_EQ(run_process(argv).exitCode, 0);
    if (sign)
      EXPECT_EQ(
          run_process({testutil::PYTHON, keys() + "zipsigner.py", "sign", path, keys() + "zipsign_test_private.pem"}).exitCode,
          0);
    return path;
  }

  testutil::TempDir dir;
  std::unique_ptr<FileManager> fm;
};

// makeFullPath joins with one "/" and resolves "." and ".."; where Python's join does
// the same (a relative name, a result other than "."), normpath must agree.
TEST_F(FileNatives, MakeFullPathAgreesWithNormpath)
{
  const char *folders[] = {"/a/b", "/a/", "/", "a", "a/b/", "./x", "a/./b", "/a/../../b", "../x", "a//b", "/a/b/.."};
  const char *names[] = {"c", "../c", "./c", "c/", "..", "../../..", "c/../d", "c//d", "."};
  // All 99 pairs (11 folders by 9 names) go into one script array whose results are joined by
  // newlines, so a single run gives one line per pair, in the order of pairs.
  std::string script = "return [";
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char *f : folders)
    for (const char *n : names)
    {
      pairs.emplace_back(f, n);
      script += "::makeFullPath(" + literal(f) + ", " + literal(n) + "),";
    }
  script += "].reduce(@(a, b) a + \"\\n\" + b)";
  std::string ours = textOf(run(script)) + "\n";
  std::string input;
  for (const auto &p : pairs)
    input += p.first + "\t" + p.second + "\n";
  std::string theirs = run_python("import sys, posixpath\n"
                                  "for line in sys.stdin.read().splitlines():\n"
                                  "    a, b = line.split('\\t')\n"
                                  "    print(posixpath.normpath(posixpath.join(a, b)))\n",
                                  {}, input)
                           .out;
  std::istringstream o(ours), t(theirs);
  std::string a, b;
  size_t compared = 0;
  for (const auto &p : pairs)
  {
    // Both lines are read before the skip below, which keeps the two streams on the same pair.
    std::getline(o, a);
    std::getline(t, b);
    if (b == ".")
      continue; // the empty path: normpath spells it "."
    compared++;
    EXPECT_EQ(a, b) << p.first << " + " << p.second;
  }
  // Guards against a loop that skips nearly everything. Only "a" and "./x" joined with ".."
  // normalise to ".", so 97 of the 99 pairs are compared.
  EXPECT_GT(compared, pairs.size() / 2);

  // Results fixed by hand, among them those where Python differs: its join of "/a" and "/b" drops
  // the folder and gives "/b", and it has no notion of backslash separators.
  struct Case
  {
    const char *folder, *name, *full;
  } cases[] = {
      {"", "", ""},
      {"/a/b", "../c", "/a/c"},
      {"/a/", "b", "/a/b"},
      {"/a", "/b", "/a/b"},
      {"", "b", "b"},
      {"/a", "", "/a"},
      // Backslashes are separators; no doubled "/" survives them.
      {"/a\\\\b", "..\\c", "/a/c"},
      {"a\\", "\\b", "a/b"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(eval("::makeFullPath(" + literal(c.folder) + ", " + literal(c.name) + ")"), c.full) << c.folder << " + " << c.name;
  // A leading "~" is the home folder, joined with one "/".
  const std::string home = getenv("HOME") ? getenv("HOME") : "";
  // With a home of "/" the expected text would be "//x", so that case is left out along with a
  // missing HOME.
  if (!home.empty() && home != "/")
    EXPECT_EQ(eval("::makeFullPath(\"~/\", \"/x\")"), home + "/x");
}

TEST_F(FileNatives, IsFullPathAgreesWithIsabs)
{
  const std::vector<std::string> paths = {"/", "/a/b", "a/b", "", ".", "./a", "~/a", "//x", " /a", "\\a", "C:/a"};
  std::string input, ours;
  for (const std::string &p : paths)
  {
    input += p + "\n";
    // The script's "true" is respelled as Python's "True", so the two outputs can be compared as
    // whole strings.
    ours += eval("::isFullPath(" + literal(p) + ")") == "true" ? "True\n" : "False\n";
  }
  // Splitting on newlines and dropping the last piece removes only the remainder after the final
  // newline, so the empty path in the list still gets its own line.
  std::string theirs =
      run_python("import sys, os.path\nfor p in sys.stdin.read().split('\\n')[:-1]: print(os.path.isabs(p))", {}, input).out;
  EXPECT_EQ(ours, theirs);
}

// The free space lies between two readings of stat -f taken around the call.
TEST_F(FileNatives, FreeDiskMatchesStat)
{
  // %a is the block count available to ordinary users and %S the fundamental block size, the same
  // two quantities the native multiplies.
  auto statFree = [&]
  {
    std::string out = run_process({"stat", "-f", "-c", "%a %S", dir.path()}).out;
    unsigned long long blocks = 0, size = 0;
    sscanf(out.c_str(), "%llu %llu", &blocks, &size);
    return int64_t(blocks * size);
  };
  // Other processes write to the same volume: a reading is taken again until nothing
  // changed the space in the other direction while it was taken.
  int64_t before = 0, ours = 0, after = 0;
  for (int attempt = 0; attempt < 50; attempt++)
  {
    before = statFree();
    ours = std::stoll(eval("::getFreeDisk(" + literal(dir.path()) + ")"));
    after = statFree();
    // The bounds are ordered with min and max because the space may grow as well as shrink between
    // the readings. After 50 failed attempts the checks below report the last one.
    if (ours >= std::min(before, after) && ours <= std::max(before, after))
      break;
  }
  EXPECT_GE(ours, std::min(before, after));
  EXPECT_LE(ours, std::max(before, after));
  EXPECT_GT(ours, 0);
  // Two ways to 0: statvfs fails on the missing path, while the empty path is turned away before
  // the call.
  EXPECT_EQ(eval("::getFreeDisk(" + literal(dir.file("missing/x")) + ")"), "0");
  EXPECT_EQ(eval("::getFreeDisk(\"\")"), "0");
}

TEST_F(FileNatives, ResourcesAreReadWhole)
{
  std::string data = dir.file("data");
  make(data, {"a.txt", "sub/b.txt"});
  // 5000 lines make about 109 KB, enough for a shortened read to show up in the comparison with
  // the source.
  std::string big;
  for (int i = 0; i < 5000; i++)
    big += "line " + std::to_string(i) + " of the page\n";
  write_file(data + "/big.html", big);
  write_file(data + "/empty.txt", "");
  ASSERT_TRUE(fm->mountFolder("res", KePath(data)));
  for (const char *name : {"a.txt", "sub/b.txt", "big.html"})
  {
    std::string got = eval(std::string("::getResource(\"res/") + name + "\")");
    // The text goes back to disk so that cmp compares it with the source byte by byte.
    write_file(dir.file("got"), got);
    EXPECT_EQ(run_process({"cmp", dir.file("got"), data + "/" + name}).exitCode, 0) << name;
    // Asked with "RES/" although the mount point is "res": lookups must not depend on letter case.
    EXPECT_EQ(eval(std::string("::doesResourceExist(\"RES/") + name + "\")"), "true") << name;
  }
  EXPECT_EQ(eval("::getResource(\"res/empty.txt\")"), "");
  EXPECT_EQ(eval("::doesResourceExist(\"res/empty.txt\")"), "false");
  EXPECT_EQ(eval("::getResource(\"res/none.txt\")"), "");
  EXPECT_EQ(eval("::doesResourceExist(\"res/none.txt\")"), "false");
}

// Markers are replaced by the texts of the table that Python's csv reads; a key without
// text stays as it is, an unclosed marker is copied.
TEST_F(FileNatives, LocalizedResourcesAgreeWithCsvReplacement)
{
  std::string data = dir.file("data");
  // The one entry is there to create the data folder itself, which the files below are written
  // into.
  make(data, {"x/"});
  // The key "empty" has no English text but has "leer" in German, so the result also shows that
  // the requested column is used. "missing" has no row at all and must come out as its own name.
  const std::string csv = "key;English;Deutsch\ntitle;Sky Rend;Himmelsriss\nplay;Play now;Jetzt spielen\nempty;;leer\n";
  write_file(data + "/lang.csv", csv);
  const std::string page = "<h1>@loc:title@</h1><p>@loc:play@ @loc:missing@ @loc:empty@|</p>@loc:open";
  write_file(data + "/page.html", page);
  // Mounted directly on the manager, because the mountDir native refuses an empty mount point.
  ASSERT_TRUE(fm->mountFolder("", KePath(data)));
  EXPECT_EQ(eval("::addLocalizationWithLang(\"lang.csv\", \"Deutsch\")"), "true");
  std::string ours = eval("::getResourceLocalized(\"page.html\")");
  std::string theirs = run_python("import csv, re, sys\n"
                                  "rows = list(csv.reader(open(sys.argv[1], newline=''), delimiter=';'))\n"
                                  "col = rows[0].index(sys.argv[3])\n"
                                  "table = {r[0]: r[col] for r in rows[1:]}\n"
                                  "page = open(sys.argv[2]).read()\n"
                                  "sys.stdout.write(re.sub('@loc:([^@]*)@', lambda m: table.get(m.group(1), m.group(1)), page))",
                                  {data + "/lang.csv", data + "/page.html", "Deutsch"})
                           .out;
  EXPECT_EQ(ours, theirs);
  // The literal result is checked as well, so an error shared by both sides, such as two empty
  // outputs, cannot pass.
  EXPECT_EQ(ours, "<h1>Himmelsriss</h1><p>Jetzt spielen missing leer|</p>@loc:open");
  // The loaded table outlives the test's file system, so it is dropped here.
  shutdown_localization();
}

TEST_F(FileNatives, AddLocalizationOfAMissingFile)
{
  LogCapture log;
  EXPECT_EQ(eval("::addLocalizationWithLang(\"none.csv\", \"English\")"), "false");
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "no csv file found: none.csv")) << log.text();
  EXPECT_EQ(eval("::addLocalizationWithLang(\"\", \"English\")"), "false");
}

TEST_F(FileNatives, MountDirOnlyWithDevmount)
{
  std::string data = dir.file("dev");
  make(data, {"a.txt"});
  // The order matters, since nothing is unmounted between cases: "dev/a.txt" stays absent through
  // the four refusals and appears only with the last case. The doubled blank in two of the lines
  // is where the empty folder name was printed.
  struct Case
  {
    bool devmount;
    const char *mountPoint;
    std::string folder;
    const char *result;
    const char *line;
  } cases[] = {
      {false, "dev", data, "false", "Mounting folder %s prohibited"},
      {false, "", "", "false", "Mounting folder  prohibited"},
      {true, "", data, "false", "mountDir lost"},
      {true, "dev", "", "false", "Mounting folder  to dev"},
      {true, "dev", data, "true", "Mounting folder %s to dev"},
  };
  for (const Case &c : cases)
  {
    LogCapture log;
    launcherProcess().launcherNativeState.devmount = c.devmount;
    std::string line = c.line;
    size_t at = line.find("%s");
    // The folder is known only at run time, so it is put in place of %s before the log is
    // searched.
    if (at != std::string::npos)
      line.replace(at, 2, c.folder);
    EXPECT_EQ(eval("::mountDir(" + literal(c.mountPoint) + ", " + literal(c.folder) + ")"), c.result) << c.line;
    EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, line.c_str())) << log.text();
    EXPECT_EQ(eval("::doesResourceExist(\"dev/a.txt\")"), std::string(c.result)) << c.line;
  }
}

// The local archive is what the plugin updater saved from the network: with signed
// plugins required it is checked, and a refusal is a failed mount.
TEST_F(FileNatives, PluginsAreCheckedBeforeTheyAreMounted)
{
  std::string plugins = testResources + "/launcher_plug";
  run_process({"mkdir", "-p", plugins});
  makeZip(plugins + "/signed.zip", {"p.txt=plugin text", "d/q.txt=more"}, true);
  makeZip(plugins + "/unsigned.zip", {"p.txt=plugin text"}, false);
  makeZip(plugins + "/flipped.zip", {"p.txt=plugin text"}, true);
  std::string flipped = testutil::read_file(plugins + "/flipped.zip");
  // Changes one bit after signing: the "p" of "plugin text" (0x70) becomes "q" (0x71). This needs
  // the entry to be stored uncompressed, as the text is searched for in the raw archive.
  flipped[flipped.find("plugin text")] ^= 0x01;
  write_file(plugins + "/flipped.zip", flipped);

  struct Case
  {
    const char *name;
    bool requireSigned;
    const char *mode;
    bool mounted;
  } cases[] = {
      {"signed", true, "1", true},    {"unsigned", true, "0", false}, {"flipped", true, "0", false},
      {"unsigned", false, "1", true}, {"signed", false, "1", true},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::string(c.name) + (c.requireSigned ? " required" : " not required"));
    // Drops the mount of the case before; otherwise its "plug/p.txt" would still be readable after
    // a refusal.
    fm->reset();
    fm->requireSignedPlugins = c.requireSigned;
    hookCalls().clear();
    run("::calls.clear()");
    run(std::string("::mountPlugin(\"plug\", \"") + c.name + "\", true, ::record)");
    EXPECT_EQ(calls(), Calls{std::string("done ") + c.mode});
    EXPECT_EQ(eval("::getResource(\"plug/p.txt\")"), c.mounted ? "plugin text" : "");
    // The updater is started after a refused archive too, and the last word tells it whether the
    // local copy is in use.
    EXPECT_EQ(hookCalls(), Calls{std::string("updater plug ") + c.name + (c.mounted ? " mounted" : " unmounted")});
  }
}

std::vector<std::string> &sentEvents()
{
  // Kept outside the fixture because the send hooks capture nothing. It is shared between tests,
  // so each one clears it before installing its hook.
  static std::vector<std::string> events;
  return events;
}

TEST_F(FileNatives, PluginMountEventsCarryModeAndFiles)
{
  std::string plugins = testResources + "/launcher_plug";
  run_process({"mkdir", "-p", plugins});
  makeZip(plugins + "/signed.zip", {"p.txt=x", "d/q.txt=y"}, true);
  makeZip(plugins + "/unsigned.zip", {"p.txt=x"}, false);
  sentEvents().clear();
  sdeventbus::set_send_hook(
      [](const char *event, const sdeventbus::Payload *payload, const char *source, int)
      {
        std::string line = std::string(event) + " " + source + " ";
        // The payload is a variant; only its JSON form has text to add to the line.
        if (payload && std::holds_alternative<Json::Value>(*payload))
          line += std::get<Json::Value>(*payload).toStyledString();
        sentEvents().push_back(line);
      });
  run("::mountPlugin(\"plug\", \"signed\", true, \"onPlug\")");
  run("::mountPlugin(\"plug2\", \"unsigned\", true, \"onPlug\")");
  // No delayed actions are run before this check: the script runs on the main thread, where events
  // go out at once.
  ASSERT_EQ(sentEvents().size(), 2u);
  // The JSON spans several lines, so the two events are separated by a zero byte. Name and source
  // contain no blanks, which lets the first two blanks delimit the body.
  std::string parsed = run_python("import sys, json\n"
                                  "for part in sys.stdin.read().split('\\x00'):\n"
                                  "    name, source, body = part.split(' ', 2)\n"
                                  "    v = json.loads(body)\n"
                                  "    print(name, source, v['mode'], v['files'])",
                                  {}, sentEvents()[0] + '\0' + sentEvents()[1])
                           .out;
  // The file names include the mount point and come in sorted order, without the folder "d" as an
  // entry. The refused archive has null, not an empty list.
  EXPECT_EQ(parsed, "onPlug native 1 ['plug/d/q.txt', 'plug/p.txt']\nonPlug native 0 None\n");
}

// The plugin updater reports from its own thread: the event waits for the main thread's
// delayed actions.
TEST_F(FileNatives, MountEventsFromAWorkerWaitForTheMainThread)
{
  sentEvents().clear();
  sdeventbus::set_send_hook(
      [](const char *event, const sdeventbus::Payload *, const char *source, int)
      { sentEvents().push_back(std::string(event) + " " + source + (*main_thread_flag() ? " main" : " worker")); });
  KePathSet names = {KePath("plug/a.txt")};
  std::thread worker([&] { sendMountEvent("onPlug", 2, &names); });
  worker.join();
  // The worker has already been joined, so its event was posted by now; the empty list shows that
  // it is waiting and was not sent from the worker.
  EXPECT_TRUE(sentEvents().empty());
  perform_delayed_actions_main();
  EXPECT_EQ(sentEvents(), Calls{"onPlug native main"});
}

// Once the launcher is stopping the local mount reports nothing and starts no updater.
TEST_F(FileNatives, PluginMountDuringShutdownReportsNothing)
{
  std::string plugins = testResources + "/launcher_plug";
  run_process({"mkdir", "-p", plugins});
  makeZip(plugins + "/signed.zip", {"p.txt=x"}, true);
  // The archive is validly signed, so the silence expected below can come only from the stop flag.
  // TearDown resets it.
  launcherProcess().appStopping.set();
  run("::mountPlugin(\"plug\", \"signed\", true, ::record)");
  EXPECT_EQ(calls(), Calls());
  EXPECT_EQ(hookCalls(), Calls());
}

TEST_F(FileNatives, LauncherLogPathIsTheLogFile)
{
  const char *path = get_log_filename();
  EXPECT_EQ(eval("::getLauncherLogPath()"), path ? path : "");
}

// Without a local archive, or without "immediately", only the updater is started.
TEST_F(FileNatives, PluginWithoutLocalArchiveLeavesTheReportToTheUpdater)
{
  // The first two cases reach the updater, one through the missing archive and one because
  // "immediately" is false. The other four have an empty argument or a callback that is neither a
  // string nor a function, and must start nothing.
  struct Case
  {
    const char *call;
    const char *updater;
  } cases[] = {
      {"::mountPlugin(\"plug\", \"absent\", true, ::record)", "updater plug absent unmounted"},
      {"::mountPlugin(\"plug\", \"absent\", false, \"onPlug\")", "updater plug absent unmounted"},
      {"::mountPlugin(\"\", \"absent\", true, ::record)", nullptr},
      {"::mountPlugin(\"plug\", \"\", true, ::record)", nullptr},
      {"::mountPlugin(\"plug\", \"absent\", true, 5)", nullptr},
      {"::mountPlugin(\"plug\", \"absent\", true, null)", nullptr},
  };
  for (const Case &c : cases)
  {
    hookCalls().clear();
    run(c.call);
    EXPECT_EQ(hookCalls(), c.updater ? Calls{c.updater} : Calls()) << c.call;
  }
  EXPECT_EQ(calls(), Calls());
  EXPECT_TRUE(fm->findFile(KePath("plug/p.txt")) == nullptr);
  struct stat st;
  // The folder appears as a side effect of looking for the archive in the calls made with
  // "immediately".
  EXPECT_EQ(stat((testResources + "/launcher_plug").c_str(), &st), 0) << "the plugin folder is made when missing";
}

// zipFolder through the script: the archive's names are what find lists, their bytes
// what the files hold; an empty folder reports false; a missing one nothing.
TEST_F(FileNatives, ZipFolderAgreesWithZipfile)
{
  std::string src = dir.file("tree");
  // Covers nesting, an empty folder and a name with a blank and non-ASCII letters.
  make(src, {"a.txt", "sub/b.txt", "sub/deeper/c.bin", "empty/", "ünï code.txt"});
  std::string archive = dir.file("out.zip");
  run("::zipFolder(" + literal(src) + ", " + literal(archive) + ", ::record)");
  ASSERT_EQ(reported(1), Calls{"done true"});
  // Python verifies the checksums, prints the names and compares each entry's bytes with the file
  // of that name in the source tree.
  std::string names =
      run_python("import sys, zipfile\n"
                 "z = zipfile.ZipFile(sys.argv[1])\n"
                 "assert z.testzip() is None\n"
                 "for n in sorted(z.namelist()): print(n)\n"
                 "import os\n"
                 "for n in z.namelist(): assert z.read(n) == open(os.path.join(sys.argv[2], n), 'rb').read(), n\n",
                 {archive, src})
          .out;
  std::string found = run_process({"sh", "-c", "cd \"$0\" && find . -type f -printf '%P\\n' | LC_ALL=C sort", src}).out;
  // Sorted again by bytes, so that both lists follow the same order. Since find lists only files,
  // equality also means that the folder "empty/" has no entry of its own.
  std::string sortedNames = run_process({"sh", "-c", "LC_ALL=C sort"}, names).out;
  EXPECT_EQ(sortedNames, found);

  std::string empty = dir.file("emptyTree");
  make(empty, {"only/"});
  run("::zipFolder(" + literal(empty) + ", " + literal(dir.file("empty.zip")) + ", ::record)");
  // The calls accumulate over the test, so the second result is awaited as a list of two.
  EXPECT_EQ(reported(2), (Calls{"done true", "done false"}));

  LogCapture log;
  run("::zipFolder(" + literal(dir.file("missing")) + ", " + literal(dir.file("m.zip")) + ", ::record)");
  // No callback is expected for a missing folder, so there is nothing to wait for. Stopping the
  // threads and draining the queue makes sure that a wrong one would have arrived before the count
  // is checked.
  stopScriptThreads();
  drain();
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, ("Folder " + dir.file("missing") + " doesn't exist, nothing to zip").c_str()));
}

// removeTree empties the folder (which stays), removeEmptySubfolders agrees with find
// -empty -delete on a copy; neither touches what a link inside points to.
TEST_F(FileNatives, TreeRemovalAgreesWithFindOnCopies)
{
  std::string outside = dir.file("outside");
  make(outside, {"keep.txt", "hollow/"});
  std::string src = dir.file("src");
  make(src, {"a.txt", "e1/", "e2/e3/", "f/g.txt", "f/h/"});
  // A link to a folder with a file and an empty subfolder: a removal that followed it would change
  // the listing of "outside".
  symlink(outside.c_str(), (src + "/link").c_str());
  // The -a option copies the link as a link. One copy is for each native and one for find.
  run_process({"cp", "-a", src, dir.file("copyA")});
  run_process({"cp", "-a", src, dir.file("copyB")});
  run_process({"cp", "-a", src, dir.file("copyC")});
  const std::string before = listing(outside);

  run("::removeEmptySubfolders(" + literal(dir.file("copyA")) + ", ::record)");
  ASSERT_EQ(reported(1), Calls{"done"});
  // With -depth children go first: e2/e3 is deleted, which empties e2, and then e2 goes as well.
  // Left are a.txt, f/g.txt and the link, which is not of type d.
  run_process({"find", dir.file("copyB"), "-mindepth", "1", "-depth", "-type", "d", "-empty", "-delete"});
  EXPECT_EQ(listing(dir.file("copyA")), listing(dir.file("copyB")));

  run("::removeTree(" + literal(dir.file("copyC")) + ", ::record)");
  ASSERT_EQ(reported(2), (Calls{"done", "done"}));
  EXPECT_EQ(listing(dir.file("copyC")), "");
  struct stat st;
  EXPECT_EQ(stat(dir.file("copyC").c_str(), &st), 0);
  EXPECT_EQ(listing(outside), before);
}

TEST_F(FileNatives, CleanupRulesAreReadFromTheArray)
{
  // The limits show the conversions: 5.9 is cut to 5, while "x", null and missing positions read
  // as 0. The folder may be an object whose _tostring gives the path. The elements 5 and null have
  // no first slot and are skipped.
  run("class Folder { function _tostring() { return \"/logs/b\" } }\n"
      "::cleanupLogs([[\"/logs/a\", 30, 10, 5.9], [\"\", 1, 1, 1], [\"/logs/zero\", 0, 0, 0], [Folder(), \"x\", null, 2],"
      " [\"/logs/short\", 7], 5, null])");
  run("::cleanupLogs(\"not an array\")");
  run("::cleanupLogs([[\"/logs/zero\", 0, 0, 0]])");
  // Only two hook calls for three script calls: the string argument is ignored, while the array
  // without a usable rule still reports an empty list.
  EXPECT_EQ(hookCalls(), (Calls{"cleanup [/logs/a 30 10 5] [/logs/b 0 0 2] [/logs/short 7 0 0]", "cleanup"}));
}

TEST_F(FileNatives, GameDirLiesInTheLauncherBundle)
{
  // The cases build on each other: the last two have an empty bundle or resource name and must
  // leave the settings of "Game.app" in force.
  struct Case
  {
    const char *bundle, *folder, *res;
    std::string dir;
  } cases[] = {
      {"Sky Rend.app", "game", "skyrend", dir.file("Launcher.app/Contents/Sky Rend.app/Contents/Resources/game")},
      {"Game.app", "", "r", dir.file("Launcher.app/Contents/Game.app/Contents/Resources")},
      // Unusable settings change nothing.
      {"", "x", "r", dir.file("Launcher.app/Contents/Game.app/Contents/Resources")},
      {"Other.app", "x", "", dir.file("Launcher.app/Contents/Game.app/Contents/Resources")},
  };
  for (const Case &c : cases)
  {
    setBundleBranding(c.bundle, c.folder, c.res);
    EXPECT_EQ(eval("::getGameDir()"), c.dir) << c.bundle;
    KePath bundle;
    getGameBundlePath(bundle);
    // Cuts the expected folder just after the last ".app", so ".../Game.app/Contents/Resources"
    // gives ".../Game.app".
    EXPECT_EQ(bundle.str(), c.dir.substr(0, c.dir.rfind(".app/") + 4)) << c.bundle;
  }
}

// The branding files are copied once, equal to their sources; the partner bytes are
// written once and only when there are some.
TEST_F(FileNatives, BrandingIsCopiedOnce)
{
  make(testResources, {"brand/brand.icns", "brand/brand.plist"});
  setBundleBranding("Game.app", "game", "brand");
  const std::string game = dir.file("Launcher.app/Contents/Game.app");
  const std::string icon = game + "/Contents/Resources/brand.icns", plist = game + "/Contents/Info.plist",
                    partner = game + "/Contents/Resources/game/kepartner.blk";
  launcherProcess().partnerFileBytes = {'p', 'a', 'r', 't', 'n', 'e', 'r'};
  ASSERT_TRUE(copyBundleBranding());
  EXPECT_EQ(run_process({"cmp", testResources + "/brand/brand.icns", icon}).exitCode, 0);
  EXPECT_EQ(run_process({"cmp", testResources + "/brand/brand.plist", plist}).exitCode, 0);
  EXPECT_EQ(testutil::read_file(partner), "partner");
  // The bytes are given up once written, so a further call has nothing left to write.
  EXPECT_TRUE(launcherProcess().partnerFileBytes.empty());

  // A second start: sources changed, targets kept.
  write_file(testResources + "/brand/brand.icns", "new icon");
  // New bytes are supplied although the partner file exists; the check below expects the first
  // content to remain.
  launcherProcess().partnerFileBytes = {'n', 'e', 'w'};
  ASSERT_TRUE(copyBundleBranding());
  EXPECT_EQ(testutil::read_file(icon), "content of brand/brand.icns");
  EXPECT_EQ(testutil::read_file(partner), "partner");

  // Empty partner bytes write nothing.
  setBundleBranding("Second.app", "g2", "brand");
  launcherProcess().partnerFileBytes.clear();
  ASSERT_TRUE(copyBundleBranding());
  struct stat st;
  EXPECT_NE(stat(dir.file("Launcher.app/Contents/Second.app/Contents/Resources/g2/kepartner.blk").c_str(), &st), 0);
  // The game folder itself is still made when there are no partner bytes; only the file is left
  // out.
  EXPECT_EQ(stat(dir.file("Launcher.app/Contents/Second.app/Contents/Resources/g2").c_str(), &st), 0);

  // A missing source stops with false.
  LogCapture log;
  // There is no "absent" folder among the resources, so the very first start of this bundle has
  // nothing to copy from.
  setBundleBranding("Third.app", "g", "absent");
  EXPECT_FALSE(copyBundleBranding());
  EXPECT_NE(log.text().find("Couldn't copy "), std::string::npos) << log.text();
}
} // namespace
