// The launcher's script machine from a "script.mrl" in a mounted data folder: its file
// access, constants, modules, root calls and notifications, print hooks, the ordered
// shutdown (golden lines) and the reload.
#include "launcher/host/script/scriptHost.h"

#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/script/scriptHostTestUtil.h"
#include "launcher/ui/uiHooks.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanDebug.h"
#include "prog/daruRoda/marlet/http/eventBus.h"
#include "script/stdlib/sdModules.h"
#include "testing/testUtil.h"

#include <fstream>
#include <sstream>
#include <utility>

using scripthosttest::ScriptHostTest;
using Lines = std::vector<std::string>;

namespace
{
// The lines every shutdown logs after its wait for synchronous requests.
const Lines SHUTDOWN_TAIL = {"Stop active HTTP requests...",
                             "Waiting for all script threads...",
                             "Shutdowning active projects...",
                             "Last queued script calls...",
                             "FRP graph shutdown",
                             "Shutdown script machine...",
                             "Script shut down"};

// The shutdown's own lines: the reactive graph, the work cycle and the file system
// report their parts under their own names.
Lines hostLines(const LogCapture &log)
{
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // line has that prefix. For example ".links/ab" is left out, while a line with ".links/" further
  // in is kept.
  Lines out;
  for (const std::string &line : scripthosttest::debug_lines(log))
    if (line.rfind("[FRP]", 0) != 0 && line.rfind("@#@ [FRP]", 0) != 0 && line.rfind("workcycle ", 0) != 0 &&
        line.rfind(".links/", 0) != 0)
      out.push_back(line);
  return out;
}

// The first list is taken by value, so appending to it leaves a shared constant such as
// SHUTDOWN_TAIL unchanged.
Lines concat(Lines a, const Lines &b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A queued callback that sets an event when the main thread runs it.
struct SetEventCallback : ScriptCbBase
{
  // Holds the function by value but the event only by reference, so the event must outlive the
  // callback's run.
  SetEventCallback(const Sdbind::Object &f, KeEvent &e) : func(f), event(e) {}
  bool call(const Sdbind::Object &) override
  {
    event.set();
    return true;
  }
  const Sdbind::Object *getFunc() const override { return &func; }
  bool ownsFunction() const override { return true; }
  Sdbind::Object func;
  KeEvent &event;
};
} // namespace

// Covers both ways the first check of initScriptVm fails: no file manager at all, then a file
// manager without "script.mrl".
TEST_F(ScriptHostTest, WithoutScriptNothingIsCreatedOrLogged)
{
  LogCapture log;
  EXPECT_FALSE(initScriptVm()); // no file system at all
  put("other.mrl", "return 1");
  mount();
  // Drops what mounting the folder logged, so the final check sees only the second attempt.
  log.clear();
  EXPECT_FALSE(initScriptVm());
  EXPECT_EQ(getScriptVm(), nullptr);
  EXPECT_EQ(getScriptFrpGraph(), nullptr);
  EXPECT_TRUE(debugLines(log).empty());
}

// Follows names through both halves of the file access: first by way of require inside a running
// script, then by calling the methods directly.
TEST_F(ScriptHostTest, FileAccessReadsOnlyTheVirtualFileSystem)
{
  put("lib/empty.mrl", "");
  put("lib/Util.mrl", "return {answer = 42}");
  put("twin.mrl", "return {answer = 42}");
  // The file on disk is "lib/Util.mrl", so neither spelling used here matches its case. "twin.mrl"
  // has the same bytes under another name.
  ASSERT_TRUE(start("::mod <- require(\"lib/util.mrl\")\n::again <- require(\"LIB/UTIL.MRL\")\n"
                    "::twin <- require(\"twin.mrl\")\n"
                    "try { require(\"missing.mrl\") } catch (e) { ::missing <- e }\n"
                    "::plain <- require(\"math\").PI > 3\n"));
  EXPECT_EQ(root("mod").getSlot("answer").getHandle().integer, 42);
  // Both spellings and the file of the same content are one module, cached under the
  // content's ".links" alias.
  std::string sha = testutil::run_process({"sha1sum"}, "return {answer = 42}").out.substr(0, 40);
  ASSERT_NE(launcherProcess().scriptModules->findModule((".links/" + sha).c_str()), nullptr);
  // Comparing raw handles tests identity: an equal table built by a second run of the module would
  // not pass.
  EXPECT_EQ(root("mod").getHandle().raw, root("again").getHandle().raw);
  EXPECT_EQ(root("mod").getHandle().raw, root("twin").getHandle().raw);
  EXPECT_NE(rootText("missing").find("file manager: file missing.mrl doesn't exist"), std::string::npos) << rootText("missing");
  EXPECT_TRUE(root("plain").getHandle().raw);

  // Bytes are appended after what the buffer holds, with one zero byte; an empty file
  // gives just that byte. Every name is searched among native modules and files.
  std::vector<char> out = {'x'};
  std::string error;
  std::string resolved;
  scriptFileAccess().resolveFileName("lib/empty.mrl", nullptr, resolved);
  EXPECT_EQ(resolved.compare(0, 7, ".links/"), 0);
  ASSERT_TRUE(scriptFileAccess().readFile(resolved, "lib/empty.mrl", out, error));
  EXPECT_EQ(out, (std::vector<char>{'x', '\0'}));
  // The variable still holds the previous alias, so this also shows that resolving overwrites its
  // output when there is no link.
  scriptFileAccess().resolveFileName("nothing/here.mrl", nullptr, resolved);
  EXPECT_EQ(resolved, "nothing/here.mrl");
  EXPECT_FALSE(scriptFileAccess().readFile(resolved, "nothing/here.mrl", out, error));
  EXPECT_EQ(error, "file manager: file nothing/here.mrl doesn't exist");
  // Both flags start false, so the check passes only if the call sets them.
  bool native = false, script = false;
  scriptFileAccess().searchTargets("util", native, script);
  EXPECT_TRUE(native && script);
}

// Has the script use each constant as a bare name and store it in a table under the same name,
// then compares type and value from the host side.
TEST_F(ScriptHostTest, ConstantsAreCompileTimeValues)
{
  const std::pair<const char *, int> expected[] = {
      {"SW_SHOWNORMAL", 0},
      {"SW_SHOWMAXIMIZED", 0},
      {"SW_SHOWMINIMIZED", 0},
      {"platformWindows", 0},
      {"platformMac", 1},
      {"platformLinux", 0},
      {"MOUNT_FAIL", 0},
      {"MOUNT_LOCAL", 1},
      {"MOUNT_UPDATE", 2},
      {"KE2_STATE_UNKNOWN", 0},
      {"KE2_STATE_CHECKING", 1},
      {"KE2_STATE_PREPARING", 2},
      {"KE2_STATE_COPYING", 3},
      {"KE2_STATE_DOWNLOADING", 4},
      {"KE2_STATE_DONE", 5},
      {"KE2_STATE_SEEDING", 6},
      {"KE2_STATE_DOWNLOADING_KEP", 7},
      {"KE2_STATE_PATCH_PREPARING", 8},
      {"KE2_STATE_PATCH_GAMERES", 9},
      {"KE2_STATE_PATCH_TEX", 10},
      {"KE2_STATE_PATCH_FINISHING", 11},
      {"KE2_ERROR_UNKNOWN", 0},
      {"KE2_ERROR_ACCESS_RIGHTS", 1},
      {"KE2_ERROR_SPACE", 2},
      {"KE2_ERROR_DISK", 5},
      {"KE2_ERROR_UNPACKING_ARCHIVE", 6},
      {"KE2_ERROR_FILE_LOCKED", 7},
      {"KE2_ERROR_NETWORK", 8},
      {"KE2_ERROR_KEP", 4},
      {"KE2_ERROR_KEP_ACCESS", 9},
      {"KE2_ERROR_NO_KEP_DOWNLOADED", 10},
  };
  std::string script = "::seen <- {}\n";
  // Each turn adds a line such as ::seen["platformMac"] <- platformMac. An unknown name would make
  // the entry script fail, and start with it.
  for (const auto &[name, value] : expected)
    script += std::string("::seen[\"") + name + "\"] <- " + name + "\n";
  // A module required later sees them too: they are the machine's, not the entry script's.
  put("later.mrl", "return KE2_ERROR_KEP * 10 + platformMac");
  script += "::later <- require(\"later.mrl\")\n";
  ASSERT_TRUE(start(script));
  Sdbind::Object seen = root("seen");
  for (const auto &[name, value] : expected)
  {
    // The type is checked as well, because the integer field of a handle means something only for
    // an integer value.
    Sdbind::Object v = seen.getSlot(name);
    EXPECT_EQ(v.getType(), uint32_t(SDTYPE_INTEGER)) << name;
    EXPECT_EQ(v.getHandle().integer, value) << name;
  }
  // KE2_ERROR_KEP is 4 and platformMac is 1, so the module returns 4 * 10 + 1 = 41.
  EXPECT_EQ(rootInt("later"), 41);
}

// Checks registration from three sides: modules by requiring them, a few root natives by their
// type in script, and the full list of natives by their parameter counts.
TEST_F(ScriptHostTest, EveryModuleAndRootNativeIsThere)
{
  const char *modules[] = {"math",
                           "debug",
                           "string",
                           "system",
                           "iostream",
                           "io",
                           "datetime",
                           "orvan.memtrace",
                           "orvan.debug",
                           "orvan.perf",
                           "orvan.time",
                           "orvan.math",
                           "orvan.iso8601",
                           "orvan.workcycle",
                           "platform",
                           "orvan.fs",
                           "orvan.localize",
                           "orvan.random",
                           "hash",
                           "regexp2",
                           "utf8",
                           "DataBlock",
                           "orvan.system",
                           "orvan.shell",
                           "json",
                           "kepfile_parse",
                           "base64",
                           "orvan.http",
                           "launcher.sciter",
                           "eventbus",
                           "frp"};
  // Each require has its own try, so one missing module is noted by name and the rest are still
  // tested. The list stays empty when all are registered.
  std::string script = "::missing <- []\n";
  for (const char *m : modules)
    script += std::string("try { require(\"") + m + "\") } catch (e) { ::missing.append(\"" + m + "\") }\n";
  // The filter keeps the names whose root slot is not a function, so here too an empty array means
  // success.
  script += "::natives <- [\"exit\", \"setCaption\", \"updateCarousel\", \"infoMessage\", \"errorMessage\", "
            "\"questMessage\"].filter(@(n) typeof getroottable()?[n] != \"function\")\n";
  // The standard libraries are in the root table too.
  script += "::formatted <- ::endswith(\"launcher\", \"cher\") && ::FLT_MIN > 0 && ::blob != null\n";
  // Declared before the start so that its text can explain a failing entry script.
  LogCapture log;
  ASSERT_TRUE(start(script)) << log.text();
  Sdbind::Object missing = root("missing");
  Sdbind::TableIterator walk(missing);
  Sdbind::Object key, value;
  // An empty array gives no turns and so no failures; otherwise each turn reports one module by
  // name.
  while (walk.next(key, value))
    ADD_FAILURE() << "module not registered: " << svm_get_handle_string(&value.getHandle());
  Sdbind::TableIterator walkNatives(root("natives"));
  while (walkNatives.next(key, value))
    ADD_FAILURE() << "root native missing: " << svm_get_handle_string(&value.getHandle());
  EXPECT_TRUE(root("formatted").getHandle().raw);
  EXPECT_NE(getScriptFrpGraph(), nullptr);
  EXPECT_TRUE(sdeventbus::is_bound(getScriptVm()));

  // The whole table of root natives, each a native closure with its parameter count (with
  // the receiver; -1 for exit's count check without an upper bound).
  SDVM *vm = getScriptVm();
  // Each line of the list holds a name and a parameter count; blank lines and those starting with
  // '#' are skipped.
  std::ifstream list(testutil::source_dir() + "/testdata/launcher/rootNatives.txt");
  std::string line;
  int listed = 0;
  while (std::getline(list, line))
  {
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream fields(line);
    std::string name, arity;
    fields >> name >> arity;
    listed++;
    SCOPED_TRACE(name);
    int64_t top = svm_get_top(vm);
    svm_push_root_table(vm);
    // The key is replaced by the value on success, so the closure is at -1 for the checks that
    // follow.
    svm_push_string(vm, name.c_str(), -1);
    ASSERT_EQ(svm_get_slot_raw(vm, -2), 0);
    EXPECT_EQ(svm_get_type(vm, -1), uint32_t(SDTYPE_NATIVECLOSURE));
    int64_t params = 0, freeVars = 0;
    ASSERT_EQ(svm_get_closure_arity(vm, -1, &params, &freeVars), 0);
    const std::string atLeast = "at-least-";
    // The list writes an open-ended count as "at-least-1", which becomes "-1" to match the
    // machine's negative form; a plain count such as "2" is compared as it is.
    EXPECT_EQ(arity.rfind(atLeast, 0) == 0 ? "-" + arity.substr(atLeast.size()) : arity, std::to_string(params));
    // Drops the table and the closure, so the stack does not grow with each name in the list.
    svm_set_top(vm, top);
  }
  // Guards against an unreadable or shortened list: if the file did not open, the loop would not
  // run and the count would be 0. A native added to the list has to be counted here too.
  EXPECT_EQ(listed, 116);
}

// Pins the difference between the two false answers of initScriptVm: here the machine and graph
// exist afterwards, and the fixture's TearDown shuts them down.
TEST_F(ScriptHostTest, FailingEntryScriptIsLoggedAndTheMachineStays)
{
  LogCapture log;
  EXPECT_FALSE(start("::before <- 1\nthrow \"entry broke\"\n"));
  Lines lines = debugLines(log);
  auto at = std::find(lines.begin(), lines.end(), "Failed to run script.mrl");
  ASSERT_NE(at, lines.end());
  // The error text is logged right after the fixed line, so there must be a following entry before
  // it is read.
  ASSERT_NE(at + 1, lines.end());
  EXPECT_NE((at + 1)->find("script.mrl"), std::string::npos) << *(at + 1);
  EXPECT_TRUE(log.contains("entry broke")); // the machine's error report
  ASSERT_NE(getScriptVm(), nullptr);
  // The slot was set before the throw, and nothing rolls it back.
  EXPECT_EQ(rootInt("before"), 1);
  EXPECT_NE(getScriptFrpGraph(), nullptr);
}

// Every test function first raises a counter, which tells a call that was made from one that was
// only reported as made.
TEST_F(ScriptHostTest, CallScriptFunctionResultsAndReports)
{
  ASSERT_TRUE(start("::calls <- 0\n"
                    "::retNull <- function() { ::calls++; return null }\n"
                    "::retZero <- function() { ::calls++; return 0 }\n"
                    "::retZeroF <- function() { ::calls++; return 0.0 }\n"
                    "::retFalse <- function() { ::calls++; return false }\n"
                    "::retFive <- function() { ::calls++; return 5 }\n"
                    "::retHalf <- function() { ::calls++; return 0.5 }\n"
                    "::retTable <- function() { ::calls++; return {} }\n"
                    "function boom() { ::calls++; throw \"boom\" }\n::boom <- boom\n"));
  struct Case
  {
    const char *name;
    bool expected;
  };
  const Case cases[] = {{"retNull", false}, {"retZero", false}, {"retZeroF", false}, {"retFalse", false},
                        {"retFive", true},  {"retHalf", true},  {"retTable", true}};
  for (const Case &c : cases)
  {
    // Starting from the opposite value means a result that was never stored fails the check.
    bool result = !c.expected;
    EXPECT_TRUE(callScriptFunction(c.name, &result, true)) << c.name;
    EXPECT_EQ(result, c.expected) << c.name;
    // A null result takes the other branch, which calls without evaluating the return value.
    EXPECT_TRUE(callScriptFunction(c.name, nullptr, true)) << c.name;
  }
  // Seven functions, each called once with and once without a result, give 14.
  EXPECT_EQ(rootInt("calls"), 14);

  LogCapture log;
  // Null and empty names are turned away before the lookup, so nothing is logged even though
  // reporting is asked for.
  EXPECT_FALSE(callScriptFunction(nullptr, nullptr, true));
  EXPECT_FALSE(callScriptFunction("", nullptr, true));
  EXPECT_TRUE(log.lines().empty());

  EXPECT_TRUE(callScriptFunction("noSuchFunction", nullptr, false));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(callScriptFunction("noSuchFunction", nullptr, true));
  EXPECT_EQ(debugLines(log), Lines{"Sdirozez function \"noSuchFunction\" not found"});

  // A failing call is reported and still answers true; the result keeps its value.
  log.clear();
  // Starts as true because a failed call that stored a value would most likely store false, and
  // that would show.
  bool result = true;
  EXPECT_TRUE(callScriptFunction("boom", &result, false));
  EXPECT_TRUE(result);
  EXPECT_TRUE(log.contains("Failed to call sdirozez function boom")) << log.text();
  // The function counts before it throws, so 14 becomes 15 and proves that it did run.
  EXPECT_EQ(rootInt("calls"), 15);
}

// Each handler appends its own mark to one string, which records both the route a notification
// took and the order of arrival.
TEST_F(ScriptHostTest, NotificationsGoToListenersElseToRootFunctions)
{
  ASSERT_TRUE(start("let E = require(\"eventbus\")\n"
                    "::got <- \"\"\n"
                    "::onInitComplete <- function() { ::got += \"[root init]\" }\n"
                    "::onWindowCreated <- function() { ::got += \"[root window]\" }\n"
                    "E.subscribe(\"onInitComplete\", @(_) ::got += \"[event init]\")\n"
                    // A listener only for another source does not count.
                    "E.subscribe(\"on3SecTick\", @(_) ::got += \"[event tick]\", \"somebodyElse\")\n"));
  notifyScriptEntryPoint("onInitComplete");
  notifyScriptEntryPoint("onWindowCreated");
  // The only listener wants another source and there is no root function of this name, so this
  // adds nothing to the string.
  notifyScriptEntryPoint("on3SecTick");
  LogCapture log;
  notifyScriptEntryPoint("onApplicationExit"); // neither: nothing at all
  // The capture started after the other notifications, so this covers only the one that found no
  // receiver.
  EXPECT_TRUE(log.lines().empty());
  // The machine's events wait for the host's pass.
  EXPECT_EQ(rootText("got"), "[root window]");
  scriptFrameUpdate();
  // "onInitComplete" was notified first but comes second: its event waited for the pass, while the
  // window function ran at once. Its root function is absent because the listener took precedence.
  EXPECT_EQ(rootText("got"), "[root window][event init]");
}

// Calls the hooks directly first, then through a script, to show that the machine and the bindings
// were really given them.
TEST_F(ScriptHostTest, PrintAndLogHooks)
{
  ASSERT_TRUE(start("let D = require(\"orvan.debug\")\n"
                    "::show <- function() { D.screenlog(\"on screen\"); D.console_print(\"console\"); print(\"printed\") }\n"));
  LogCapture log;
  scriptPrint(getScriptVm(), "\n");
  EXPECT_TRUE(log.lines().empty());
  // Two line feeds are not the dropped single one, so this gives the empty first entry expected
  // below.
  scriptPrint(getScriptVm(), "\n\n");
  scriptPrint(getScriptVm(), "%s=%d", "n", 5);
  console_print_message(0, false, "%s", nullptr, 0);
  // The count of 0 sends the text around the formatter, so the lone percent sign survives.
  console_print_message(0, true, "100%", nullptr, 0);
  const SafeFmtArg args[] = {SafeFmtArg("x"), SafeFmtArg(7)};
  console_print_message(0, true, "%s:%d", args, 2);
  screen_log_message("hello", 0, 0, 0, 0);
  // The log drops a message's line ends; the line itself is written.
  EXPECT_EQ(debugLines(log), (Lines{"", "n=5", "CONSOLE: 100%", "CONSOLE: x:7", "VISUALLOG: hello"}));

  // Scripts reach the same hooks; their own console print is not logged.
  log.clear();
  EXPECT_TRUE(callScriptFunction("show", nullptr, true));
  // The script makes three calls but two lines appear, since its console print reaches the hook
  // with enabled false.
  EXPECT_EQ(debugLines(log), (Lines{"VISUALLOG: on screen", "printed"}));
}

// Runs the shutdown with an empty wait list, so the log holds just the common tail, and then uses
// every entry point again without a machine.
TEST_F(ScriptHostTest, ShutdownLinesWithoutWaitableEvents)
{
  ASSERT_TRUE(start("::x <- 1\n"));
  std::vector<std::string> order;
  // A hook is a plain function pointer, so its lambda cannot capture; it reaches the local list
  // through this static pointer.
  static std::vector<std::string> *record = nullptr;
  record = &order;
  scriptHostHooks().stopProjects = [] { record->push_back("projects stopped"); };
  LogCapture log;
  shutdownScriptVm();
  EXPECT_EQ(hostLines(log), SHUTDOWN_TAIL);
  EXPECT_EQ(order, Lines{"projects stopped"});
  EXPECT_EQ(getScriptVm(), nullptr);
  EXPECT_EQ(getScriptFrpGraph(), nullptr);
  EXPECT_TRUE(launcherProcess().appStopping.isSet());
  EXPECT_FALSE(scriptCbQueue().isActive());

  // A second shutdown (and a reload) finds no machine and only says so.
  log.clear();
  shutdownScriptVm();
  // Reload returns before it touches the queue or tries a set-up, so it does not create a machine
  // where none existed.
  reloadScriptVm();
  EXPECT_EQ(debugLines(log), (Lines{"Script shutdown skipped: no script machine", "Script reload skipped: no script machine"}));
  EXPECT_EQ(getScriptVm(), nullptr);
  // Without a machine every function is missing, and a pass or a notification does nothing.
  log.clear();
  // With no machine the lookup is skipped and the function counts as missing: true when
  // unreported, false when reported. Of the four calls here only the second logs.
  EXPECT_TRUE(callScriptFunction("onInitComplete", nullptr, false));
  EXPECT_FALSE(callScriptFunction("onInitComplete", nullptr, true));
  notifyScriptEntryPoint("onInitComplete");
  scriptFrameUpdate();
  EXPECT_EQ(debugLines(log), Lines{"Sdirozez function \"onInitComplete\" not found"});
}

// Builds a wait that can end only through a queued callback, to show that the shutdown keeps
// serving the main thread while it waits.
TEST_F(ScriptHostTest, ShutdownWaitsForThePendingWaitableEvent)
{
  ASSERT_TRUE(start("::noop <- function() {}\n"));
  launcherProcess().waitableEvents.push_back(std::make_unique<KeEvent>());
  launcherProcess().waitableEvents.push_back(std::make_unique<KeEvent>());
  // The first event is set already and the second is not, so the log names the pending one by its
  // zero-based index, 1.
  launcherProcess().waitableEvents[0]->set();
  // The pending request finishes through a callback the wait itself runs.
  queueScriptCallback(new SetEventCallback(root("noop"), *launcherProcess().waitableEvents[1]));
  int polls = 0;
  static int *pollCount = nullptr;
  pollCount = &polls;
  // Odd calls answer true and even ones false: the first poll reports a message, the second
  // reports none, and the expected count is 2.
  scriptHostHooks().pollProjects = [] { return ++*pollCount % 2 == 1; }; // one message, then idle
  LogCapture log;
  shutdownScriptVm();
  // The waiting lines come before the whole tail, so the event was set during the wait and not by
  // the shutdown's later step for queued calls.
  EXPECT_EQ(hostLines(log), concat({"Waiting for 2 waitable events...", "Waitable event #1 has still not occurred",
                                    "All waitable events occured"},
                                   SHUTDOWN_TAIL));
  EXPECT_TRUE(launcherProcess().waitableEvents.empty());
  EXPECT_EQ(polls, 2);
}

// The data folder stays mounted, so the reload runs the same "script.mrl" again without a new
// start.
TEST_F(ScriptHostTest, ReloadReplacesTheMachineAndNotifiesAgain)
{
  ASSERT_TRUE(start("::onWindowCreated <- @() print(\"window created\")\n"
                    "::onInitComplete <- @() print(\"init complete\")\n"));
  // Set from the host and not by the script, so running the script again cannot bring it back;
  // finding it gone proves that the machine is new.
  Sdbind::RootTable(getScriptVm()).setSlotInt("leftover", 1);
  launcherProcess().appStopping.reset();
  LogCapture log;
  reloadScriptVm();
  // The two prints come after the full tail, so they were made by the new machine, in the order of
  // the notifications.
  EXPECT_EQ(hostLines(log), concat(SHUTDOWN_TAIL, {"window created", "init complete"}));
  ASSERT_NE(getScriptVm(), nullptr);
  EXPECT_TRUE(root("leftover").isNull());
  EXPECT_FALSE(launcherProcess().appStopping.isSet());
  EXPECT_TRUE(scriptCbQueue().isActive());
  EXPECT_NE(getScriptFrpGraph(), nullptr);
}

// Records the hook calls in one list, with -1 standing for the request to terminate, so that
// values and order are checked together.
TEST_F(ScriptHostTest, ExitHandsItsCodeToTheLauncher)
{
  static std::vector<int> codes;
  // The list is static so that the captureless lambdas can use it, and it would keep its entries
  // if the test were repeated in one process.
  codes.clear();
  uiHooks().setLauncherExitCode = [](int code) { codes.push_back(code); };
  uiHooks().requestAppTerminate = [] { codes.push_back(-1); };
  ASSERT_TRUE(start("::quit <- function(code) { ::exit(code) }\n"
                    "::refused <- function() { try { ::exit(\"3\") } catch (e) { return true } return false }\n"));
  Sdbind::FunctionRef quit(getScriptVm(), Sdbind::RootTable(getScriptVm()), root("quit"));
  EXPECT_TRUE(quit.callWithInt(3));
  // A float code is accepted and loses its fraction, so 7.9 arrives as 7.
  Sdbind::Object half(getScriptVm(), make_float(7.9f));
  EXPECT_TRUE(quit.callWithObject(half));
  bool refused = false;
  // The script answers true only if passing the string "3" throws.
  EXPECT_TRUE(callScriptFunction("refused", &refused, true));
  EXPECT_TRUE(refused);
  // The fixture's TearDown resets the script host's hooks but not these, so they would stay set
  // for later tests.
  uiHooks().setLauncherExitCode = nullptr;
  uiHooks().requestAppTerminate = nullptr;
  // Each accepted exit gives its code and then the terminate request; the refused one leaves no
  // entry.
  EXPECT_EQ(codes, (std::vector<int>{3, -1, 7, -1}));
}
