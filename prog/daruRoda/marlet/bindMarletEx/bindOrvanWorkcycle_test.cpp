/*
 * Drives the workcycle module from real scripts under a clock the tests set by hand, and reads the
 * results back as the text of a log array. Script bodies queue calls and timers, a perform or an
 * idle cycle runs them, and the functions called append their tags to the log. Besides fixed cases
 * there are random sequences compared with a Python model, registrations made in the middle of a
 * perform, and a process exit with a record left behind. The clock, the registry and the idle
 * action are shared by the whole process, so tests undo what they change in the first two.
 */
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanWorkcycle.h"

#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanDebug.h"
#include "prog/engine/coreUtil/delayedAction.h"
#include "script/stdlib/sdModulesFileAccess.h"
#include "script/stdlib/sdModulesTestUtil.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include "prog/engine/osApiWrappers/mainThread.h"

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
using sdmodulestest::ModulesFixture;

// Kept away from zero, which a record reads as "no earlier cycle".
int32_t fakeNow = 0;
int fake_clock()
{
  return fakeNow;
}

// Gives each test a VM with a registered record and the helper module "h.mrl". The record is not
// auto-run, so only perform() drives it unless a test registers the VM again with the flag set.
class Workcycle : public ModulesFixture
{
protected:
  void SetUp() override
  {
    ModulesFixture::SetUp();
    mods->registerIoLib();
    bindmarlet::workcycle_set_clock(fake_clock);
    fakeNow = 1000;
    bindmarlet::bind_orvan_workcycle(mods, false, "test");
    // Off the main thread the registration waits for the main loop; run it.
    perform_delayed_actions_main();
    // The module is loaded once per VM, so separate runs share one log and the same four function
    // objects. That identity matters: deferOnce and timers without an id compare functions. The
    // inner `tag` gives each closure its own name to log.
    put("h.mrl", "let wc = require(\"orvan.workcycle\")\n"
                 "let log = []\n"
                 "let fns = {}\n"
                 "foreach (t in [\"f0\", \"f1\", \"f2\", \"f3\"]) { let tag = t\n fns[tag] <- function() { log.append(tag) } }\n"
                 "return {wc, log, fns}");
  }
  void TearDown() override
  {
    // The code closing a VM drops its record first.
    bindmarlet::workcycle_unregister_vm(vm);
    // The clock source outlives the fixture, so the engine clock is put back for whatever runs
    // next.
    bindmarlet::workcycle_set_clock(nullptr);
    ModulesFixture::TearDown();
  }
  // Runs a statement with h (the helper module) and wc in scope; "ERROR: ..." when it throws.
  std::string run(const std::string &body) { return runWithModules({{"h.mrl", "h"}, {"orvan.workcycle", "wc"}}, body); }
  std::string log() { return run("return h.log"); }
  void perform(int32_t now)
  {
    fakeNow = now;
    bindmarlet::workcycle_perform_vm(vm);
  }
};

TEST_F(Workcycle, DeferredCalls)
{
  // defer keeps duplicates and deferOnce does not, so four requests make three calls: f0, f0, f1.
  EXPECT_EQ(run("wc.defer(h.fns.f0)\nwc.defer(h.fns.f0)\nwc.deferOnce(h.fns.f1)\nwc.deferOnce(h.fns.f1)\nreturn 0"), "0");
  EXPECT_EQ(run("return wc.defer(@(a) a)"), "ERROR: Deferred function must not require arguments");
  EXPECT_EQ(log(), "[]");
  // The clock still reads 1000: queued calls need a perform, not the passing of time.
  perform(1000);
  EXPECT_EQ(log(), "[\"f0\", \"f0\", \"f1\"]");
  // A call queued by a deferred call runs at the following perform.
  EXPECT_EQ(run("wc.defer(function() { h.log.append(\"outer\")\n wc.defer(h.fns.f2) })\nreturn 0"), "0");
  perform(1000);
  EXPECT_EQ(log(), "[\"f0\", \"f0\", \"f1\", \"outer\"]");
  perform(1000);
  EXPECT_EQ(log(), "[\"f0\", \"f0\", \"f1\", \"outer\", \"f2\"]");
}

TEST_F(Workcycle, TimerIdsAndErrors)
{
  struct Case
  {
    const char *body;
    const char *expected;
  };
  // The rows run in order in one VM and no perform comes between them, so timers from earlier rows
  // are still pending. The reset of "a" therefore replaces the timer set in the second row, and
  // integer 1 and float 1.0 count as the same id.
  const Case cases[] = {
      {"wc.setTimeout(1, h.fns.f0)\nreturn wc.setTimeout(1, h.fns.f0)", "ERROR: Duplicate timer id"},
      {"return [wc.setTimeout(1, h.fns.f1, \"a\"), wc.setTimeout(1, h.fns.f1, \"b\")]", "[\"a\", \"b\"]"},
      {"return wc.setTimeout(1, h.fns.f1, null)", "ERROR: Cannot use null as timer id"},
      {"wc.setTimeout(1, h.fns.f1, 1)\nreturn wc.setTimeout(1, h.fns.f1, 1.0)", "ERROR: Duplicate timer id"},
      {"return [wc.clearTimer(\"none\"), wc.resetTimeout(2, h.fns.f2, \"a\")]", "[null, \"a\"]"},
      {"return wc.sleep(0)", "null"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(run(c.body), c.expected) << c.body;
}

TEST_F(Workcycle, MachineWithoutRecord)
{
  bindmarlet::workcycle_unregister_vm(vm);
  EXPECT_EQ(run("return wc.defer(h.fns.f0)"), "ERROR: VM is not registered");
  EXPECT_EQ(run("return wc.setTimeout(1, h.fns.f0)"), "ERROR: VM is not registered");
  // Clearing without a record is silent, unlike defer and setTimeout, which raise an error. The
  // perform below and the second unregistration in TearDown do nothing either.
  EXPECT_EQ(run("return wc.clearTimer(1)"), "null");
  bindmarlet::workcycle_perform_vm(vm);
}

// The idle-cycle action performs auto-run records only.
TEST_F(Workcycle, IdleCycleRunsAutoRunRecords)
{
  EXPECT_EQ(run("wc.defer(h.fns.f0)\nreturn 0"), "0");
  perform_idle_cycle_actions();
  EXPECT_EQ(log(), "[]");
  // Registering again flips the flag on the existing record and keeps its queue, so the call
  // refused by the first idle cycle runs in the second.
  bindmarlet::workcycle_register_vm(vm, true, "again");
  perform_idle_cycle_actions();
  EXPECT_EQ(log(), "[\"f0\"]");
}

// Off the main thread the registration waits for the main thread's delayed actions.
TEST_F(Workcycle, RegistrarOffTheMainThreadDefersTheRegistration)
{
  // Makes the test's thread the main one, so that the worker counts as another thread and its
  // registration is posted instead of done at once.
  mark_main_thread();
  bindmarlet::workcycle_unregister_vm(vm);
  std::thread worker([this] { bindmarlet::bind_orvan_workcycle(mods, false, "worker"); });
  // Joined before the script runs, so the VM is not used from two threads at the same time.
  worker.join();
  EXPECT_EQ(run("return wc.defer(h.fns.f0)"), "ERROR: VM is not registered");
  perform_delayed_actions_main();
  EXPECT_EQ(run("return wc.defer(h.fns.f0)"), "null");
  // On the main thread the registration is immediate.
  bindmarlet::workcycle_unregister_vm(vm);
  bindmarlet::bind_orvan_workcycle(mods, false, nullptr);
  EXPECT_EQ(run("return wc.defer(h.fns.f0)"), "null");
}

// Records stay where they are while a called function registers machines that sort before
// them (the registry shifts under the running perform); ASan watches the record's use.
int64_t native_register_many(SDVM *)
{
  // The addresses 16 to 1024 serve only as keys and are not dereferenced: these records hold no
  // references and are not auto-run. Being low, they are inserted before the real VM's entry and
  // push it along.
  for (uintptr_t i = 1; i <= 64; i++)
    bindmarlet::workcycle_register_vm(reinterpret_cast<SDVM *>(i * 16), false, "fake");
  return 0;
}

TEST_F(Workcycle, RegistrationsFromCallsKeepRecordsValid)
{
  // Puts the native function in the root table. With the name and closure pushed on top, the table
  // is at -3 when the slot is created, and the pop removes it again.
  svm_push_root_table(vm);
  svm_push_string(vm, "register_many", -1);
  svm_create_native_closure(vm, native_register_many, 0);
  svm_create_slot(vm, -3, false);
  svm_pop(vm, 1);
  bindmarlet::workcycle_register_vm(vm, true, "main");
  // The result does not depend on whether an earlier test has already added the idle action. If it
  // has, this pass starts the clock at 1000 and both functions run at 2000. If not, the action is
  // added by the defer below, the pass at 2000 runs "a" and starts the clock, and the one at 3000
  // fires "t".
  perform_idle_cycle_actions();
  EXPECT_EQ(run("wc.defer(function() { ::register_many()\n h.log.append(\"a\") })\n"
                "wc.setTimeout(0, function() { ::register_many()\n h.log.append(\"t\") })\nreturn 0"),
            "0");
  // The first pass that sees the record starts its clock; the timer fires by the next.
  fakeNow = 2000;
  perform_idle_cycle_actions();
  fakeNow = 3000;
  perform_idle_cycle_actions();
  EXPECT_EQ(log(), "[\"a\", \"t\"]");
  // The registry outlives the test, so the fake records are taken out again.
  for (uintptr_t i = 1; i <= 64; i++)
    bindmarlet::workcycle_unregister_vm(reinterpret_cast<SDVM *>(i * 16));
}

// One seed: a sequence of timer and defer operations with performs at chosen clock values
// (crossing the 32-bit wrap), run through the module and through a Python model of the
// record; the fired calls and errors must agree.
TEST_F(Workcycle, RandomSequencesMatchAModel)
{
  // Reads one operation per line and prints the calls and errors in order. A timer is [interval,
  // remaining, id, function], and a missing id becomes "fn:" plus the function's name. The
  // arithmetic is done in float32 in the same steps as the C++ code, so that rounding decides
  // borderline timers the same way in both.
  const char *model = R"PY(
import sys
import numpy as np
f32 = np.float32
deferred, timers, last = [], [], 0
out = []
def same(a, b):
    return a == b
for line in sys.stdin.read().split("\n"):
    if not line: continue
    p = line.split(" ")
    op = p[0]
    if op == "perform":
        now = int(p[1])
        calls, deferred = deferred, []
        out.extend(calls)
        due = []
        if last != 0 and timers:
            el = (now - last) & 0xFFFFFFFF
            if el >= 0x80000000: el -= 0x100000000
            dt = f32(f32(el) * f32(0.001))
            for t in timers:
                t[1] = f32(t[1] - dt)
                if t[1] > 0: continue
                due.append(t[3])
                if t[0] > 0: t[1] = t[0]
            timers = [t for t in timers if not (t[0] <= 0 and t[1] <= 0)]
        last = now
        out.extend(due)
    elif op in ("defer", "deferOnce"):
        if op == "deferOnce" and p[1] in deferred: continue
        deferred.append(p[1])
    elif op in ("setTimeout", "resetTimeout", "setInterval"):
        sec, fn, tid = f32(float(p[1])), p[2], p[3]
        if tid == "-": tid = "fn:" + fn
        found = [t for t in timers if t[2] == tid]
        if found and op != "resetTimeout":
            out.append("E:Duplicate timer id"); continue
        t = found[0] if found else None
        if t is None:
            t = [f32(0), f32(0), tid, fn]; timers.append(t)
        t[2], t[3] = tid, fn
        t[0] = sec if op == "setInterval" else f32(0)
        t[1] = sec
    elif op == "clearTimer":
        tid = p[1]
        for i in range(len(timers) - 1, -1, -1):
            if timers[i][2] == tid:
                del timers[i]; break
print(" ".join(out))
)PY";
  size_t timerCalls = 0, errors = 0;
  for (uint32_t seed = 1; seed <= 12; seed++)
  {
    // The framework has already run SetUp once and runs TearDown at the end, so each seed first
    // tears down and then builds a fresh VM with an empty log.
    TearDown();
    SetUp();
    std::mt19937 gen(seed);
    // A plain remainder instead of a library distribution, whose results may differ between
    // standard libraries; a seed thus names the same sequence everywhere.
    auto pick = [&](int n) { return int(gen() % uint32_t(n)); };
    // Whole numbers reach the module as integers and the others as floats, which covers both ways
    // it reads seconds. Zero and negative values make even setInterval fire only once.
    const char *seconds[] = {"0", "0.5", "1", "1.5", "2.25", "-1", "0.3"};
    const char *ids[] = {"i0", "i1", "i2", "-"};
    const int steps[] = {0, 250, 300, 500, 1000, 1700};
    // Starts 1 to 4096 ms before the signed maximum is passed, so a few steps of up to 1700 ms
    // cross it.
    uint32_t now = 0x7FFFF000u + uint32_t(pick(4096));
    std::string ops, pending;
    // The script steps between two performs run as one script, each in its own try.
    auto flush = [&]
    {
      if (!pending.empty())
        run(pending + "return 0");
      pending.clear();
    };
    // The catch logs a refusal as "E:..." and lets the rest of the batch go on, as the model does.
    auto step = [&](const std::string &statement)
    { pending += "try { " + statement + " } catch (e) { h.log.append(\"E:\" + e) }\n"; };
    for (int i = 0; i < 50; i++)
    {
      const std::string fn = "f" + std::to_string(pick(4));
      // 0 and 6 perform, 1 defers, 2 defers once, 3 sets or resets a timeout, 4 sets an interval
      // and 5 clears a timer.
      const int kind = pick(7);
      if (kind == 0 || kind == 6)
      {
        now += uint32_t(steps[pick(6)]);
        if (now == 0)
          now = 1;
        ops += "perform " + std::to_string(int32_t(now)) + "\n";
        // The steps gathered so far must reach the VM before this perform, to keep the order
        // written in ops.
        flush();
        perform(int32_t(now));
        continue;
      }
      if (kind == 1 || kind == 2)
      {
        const char *op = kind == 1 ? "defer" : "deferOnce";
        ops += std::string(op) + " " + fn + "\n";
        step(std::string("wc.") + op + "(h.fns." + fn + ")");
        continue;
      }
      if (kind == 5)
      {
        // Picks among the first three only: "-" is not an id but the mark for leaving the argument
        // out.
        const char *id = ids[pick(3)];
        ops += std::string("clearTimer ") + id + "\n";
        step(std::string("wc.clearTimer(\"") + id + "\")");
        continue;
      }
      const char *op = kind == 3 ? (pick(2) ? "setTimeout" : "resetTimeout") : "setInterval";
      const char *sec = seconds[pick(7)];
      const char *id = ids[pick(4)];
      ops += std::string(op) + " " + sec + " " + fn + " " + id + "\n";
      const std::string idArg = std::string(id) == "-" ? "" : std::string(", \"") + id + "\"";
      step(std::string("wc.") + op + "(" + sec + ", h.fns." + fn + idArg + ")");
    }
    flush();
    const std::string got = log();
    // Rebuilds the model's words as the text the script side gives for its log: f0 f1 becomes
    // ["f0", "f1"].
    std::string expected = "[";
    testutil::ProcessResult py = testutil::run_python(model, {}, ops);
    ASSERT_EQ(py.exitCode, 0) << ops;
    std::string words = py.out.substr(0, py.out.find('\n'));
    size_t at = 0;
    bool first = true;
    while (at < words.size())
    {
      size_t end = words.find(' ', at);
      if (end == std::string::npos)
        end = words.size();
      std::string word = words.substr(at, end - at);
      if (!word.empty())
      {
        expected += (first ? "\"" : ", \"") + word + "\"";
        first = false;
      }
      at = end + 1;
    }
    expected += "]";
    // Splitting at spaces has cut the error message into three elements. Their 26 characters,
    // inner quotes and commas included, are joined into one again.
    for (size_t p; (p = expected.find("E:Duplicate\", \"timer\", \"id")) != std::string::npos;)
      expected.replace(p, 26, "E:Duplicate timer id");
    ASSERT_EQ(got, expected) << "seed " << seed << "\n" << ops;
    // A quote followed by f starts a logged call, and "E:" starts a refusal.
    for (size_t p = 0; (p = got.find("\"f", p)) != std::string::npos; p++)
      timerCalls++;
    for (size_t p = 0; (p = got.find("E:", p)) != std::string::npos; p++)
      errors++;
  }
  // The sequences do fire calls and meet refusals.
  EXPECT_GT(timerCalls, 40u);
  EXPECT_GT(errors, 0u);
}
} // namespace

namespace
{
// A VM closed with its workcycle record and logerr entries still registered: the exit-time
// destruction logs them and frees host memory without touching the closed VM (ASan).
TEST(WorkcycleExit, LeftoverRecordsAtExitDoNotTouchTheClosedMachine)
{
  // The body runs in a child process and ends with exit(), which runs the static destructors, the
  // registry's among them. The explicit registration makes sure of a record even where the binding
  // only posts a delayed action, which nothing here would run. The script leaves a queued call and
  // an interval behind, and exit code 3 reports that it failed to load.
  EXPECT_EXIT(
      {
        SDVM *vm = svm_create_vm(256);
        auto *mods = new SdModules(vm, new SdModulesOrvanFileAccess(true, 0));
        bindmarlet::bind_orvan_workcycle(mods, true, "left");
        bindmarlet::workcycle_register_vm(vm, true, "left");
        bindmarlet::bind_orvan_debug(*mods, false);
        const char *source = "let wc = require(\"orvan.workcycle\")\nlet d = require(\"orvan.debug\")\n"
                             "let f = @() null\nwc.defer(f)\nwc.setInterval(1, f)\n"
                             "d.register_logerr_monitor([\"x\"], f)\nreturn 0";
        svm_push_root_table(vm);
        tagSDObject root;
        svm_get_handle(vm, -1, &root);
        Sdbind::Object exports;
        std::string error;
        testutil::TempDir dir;
        testutil::write_file(dir.file("left.mrl"), source);
        bool ok = mods->requireModule(dir.file("left.mrl").c_str(), true, nullptr, exports, error);
        exports = Sdbind::Object();
        delete mods;
        svm_destroy_vm(vm);
        exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}
} // namespace
