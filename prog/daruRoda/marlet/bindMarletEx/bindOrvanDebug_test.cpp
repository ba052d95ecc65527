/*
 * Drives the native modules through short scripts, and calls on_debug_log directly instead of
 * installing it as the log hook. Log text is read from a LogCapture; script callbacks run only
 * when a test calls perform_delayed_actions_main, which lets a test look at the state before and
 * after delivery. The registry and the echo flag outlive a VM, so teardown removes the VM's
 * entries before the fixture goes, and the test that turns echo on turns it off again.
 */
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanDebug.h"

#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/log/log.h"
#include "prog/engine/log/logCapture.h"
#include "script/stdlib/sdModulesTestUtil.h"

#include <gtest/gtest.h>

namespace
{
using sdmodulestest::ModulesFixture;

// The module carries every memory-inspection native and the engine heap's size; a
// second registration is refused and leaves the first.
TEST_F(ModulesFixture, OrvanMemtraceModuleServesItsNatives)
{
  ASSERT_TRUE(bindmarlet::bind_orvan_debug(*mods));
  EXPECT_FALSE(bindmarlet::bind_orvan_debug(*mods));
  // The names are sorted because a table's iteration order is not fixed, while the expected text
  // is.
  put("m.mrl", "let m = require(\"orvan.memtrace\")\n"
               "let names = []\n"
               "foreach (k, v in m) names.append(k)\n"
               "names.sort()\n"
               "return [names, m.get_memory_allocated_kb() > 0, m.get_memory_allocated_kb(true) > 0,\n"
               "  m.get_marlet_object_size_as_string({a = 1}).len() > 0, m.is_marlet_object_larger_than([1, 2, 3], 1)]");
  EXPECT_EQ(require("m.mrl"),
            "[[\"dump_all\", \"dump_cur_vm\", \"get_marlet_object_size\", \"get_marlet_object_size_as_string\", "
            "\"get_memory_allocated_kb\", \"is_marlet_object_larger_than\", \"reset_all\", \"reset_cur_vm\", "
            "\"set_huge_alloc_threshold\"], true, true, true, true]")
      << output();
}
} // namespace

namespace
{
class DebugModule : public ModulesFixture
{
protected:
  void SetUp() override
  {
    ModulesFixture::SetUp();
    mods->registerIoLib();
    // Binds with echo off, so a flag left on by an earlier test cannot reach this one.
    ASSERT_TRUE(bindmarlet::bind_orvan_debug(*mods, false));
  }
  void TearDown() override
  {
    // The code closing a VM drops its interceptors first.
    bindmarlet::remove_vm_logerr_interceptors(vm);
    ModulesFixture::TearDown();
  }
  // Runs body with the two modules at hand as d and p; the result or the error comes back as text.
  std::string run(const std::string &body) { return runWithModules({{"orvan.debug", "d"}, {"orvan.perf", "p"}}, body); }
};

constexpr int SDRL = log_channel_code("SDRL");

TEST_F(DebugModule, LinesOnTheScriptChannel)
{
  LogCapture capture;
  EXPECT_EQ(run("d.debug(\"hello\")\nd.screenlog(\"shown\")\nd.console_print(\"quiet\")\nreturn 0"), "0");
  EXPECT_TRUE(capture.has_line(SDRL, "hello")) << capture.text();
  EXPECT_TRUE(capture.has_line(LOGLEVEL_DEBUG, "VISUALLOG: shown")) << capture.text();
  // console_print hands the default hook a false flag, so the line must not reach the log.
  EXPECT_FALSE(capture.contains("quiet")) << capture.text();
  EXPECT_EQ(run("return d.debug(5)"), "ERROR: Wrong argument type, expected 'string', got 'integer'");
  EXPECT_EQ(run("return [p.get_avg_cpu_only_cycle_time_usec(), p.reset_summed_cpu_only_cycle_time()]"), "[0, null]");
  EXPECT_EQ(run("return d.register_logerr_interceptor(5, @() null)"),
            "ERROR: Wrong argument type, expected 'array', got 'integer'");
  EXPECT_EQ(run("return d.register_logerr_interceptor([], 5)"), "ERROR: Wrong argument type, expected 'closure', got 'integer'");
}

TEST_F(DebugModule, EchoWritesStandardOutput)
{
  ASSERT_FALSE(bindmarlet::bind_orvan_debug(*mods, true)); // memtrace is there already; echo is set
  LogCapture capture;
  testing::internal::CaptureStdout();
  run("d.debug(\"a\")\nd.screenlog(\"b\")\nd.logerr(\"c\")\nreturn 0");
  const std::string out = testing::internal::GetCapturedStdout();
  // The flag is process-wide and must not stay on for later tests.
  bindmarlet::bind_orvan_debug(*mods, false);
  // Only the text of logerr is echoed; its call stack goes to the log alone.
  EXPECT_EQ(out, "[SD]: a\nSCREENLOG: b\n[SD] Error: c\n");
}

// logerr writes the text with the script call stack; a local named token is masked.
TEST_F(DebugModule, LogerrCarriesTheMaskedCallStack)
{
  LogCapture capture;
  EXPECT_EQ(run("let f = function(token, plain) { d.logerr(\"bad thing\")\n return 0 }\nreturn f(\"s3cr3t\", \"visible\")"), "0");
  const std::string text = capture.text();
  EXPECT_NE(text.find("[SD]: bad thing\n"), std::string::npos) << text;
  EXPECT_NE(text.find("CALLSTACK"), std::string::npos) << text;
  EXPECT_NE(text.find("***"), std::string::npos) << text;
  EXPECT_NE(text.find("visible"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  // Without this the CALLSTACK written by logerr would satisfy the next check.
  capture.clear();
  run("d.debug_dump_stack()\nreturn 0");
  EXPECT_TRUE(capture.contains("CALLSTACK")) << capture.text();
}

TEST_F(DebugModule, FatalEndsTheProcess)
{
  // The statement runs in a child process; the pattern looks in its output for the module context
  // and the number passed to fatal_with_context_args.
  EXPECT_DEATH(run("d.fatal(\"the end\")\nreturn 0"), "sdbindOrvanDebug,40");
}

// Lines reach interceptors and monitors through on_debug_log and the main-thread queue.
TEST_F(DebugModule, InterceptorsAndMonitors)
{
  // Returned as one table, so that later calls work on the same seen array and the same closures;
  // unregistering finds f only if it is the very closure that was registered.
  put("reg.mrl", "let d = require(\"orvan.debug\")\n"
                 "let seen = []\n"
                 "let f = function(p, line, t) { seen.append($\"f:{p}:{line}\") }\n"
                 "let g = function(p, line, t) { seen.append($\"g:{p}:{line}\") }\n"
                 "let m = function(p, line, t) { seen.append($\"m:{p}:{line}\") }\n"
                 "return {d, seen, f, g, m}");
  auto call = [&](const std::string &body) { return runWithModules({{"reg.mrl", "r"}}, body); };
  EXPECT_EQ(call("r.d.register_logerr_interceptor([\"disk\", \"net\"], r.f)\n"
                 "r.d.register_logerr_monitor([\"disk\", \"\", 5], r.m)\nreturn 0"),
            "0");
  LogCapture capture;
  const SafeFmtArg args[] = {SafeFmtArg("disk full")};
  EXPECT_EQ(bindmarlet::on_debug_log(LOGLEVEL_ERR, "oops: %s", args, 1, "x.cpp", 1), 1);
  // A warning containing "disk" queues nothing, as only error lines are matched.
  EXPECT_EQ(bindmarlet::on_debug_log(LOGLEVEL_WARN, "disk warn", nullptr, 0, "x.cpp", 1), 1);
  // Nothing has run yet: deliveries wait for the main-thread queue.
  EXPECT_EQ(call("return r.seen"), "[]");
  perform_delayed_actions_main();
  // The interceptor takes the line once; the monitor sees each matching pattern ("" matches
  // everything; 5 is the text "5").
  EXPECT_EQ(call("return r.seen"), "[\"f:disk:oops: disk full\", \"m:disk:oops: disk full\", \"m::oops: disk full\"]");
  // Re-registering f as a monitor keeps it an interceptor with the new patterns.
  call("r.d.register_logerr_monitor([\"net\"], r.f)\nr.seen.clear()\nreturn 0");
  // f now listens for "net" only, so a delivery is queued for the first line and not for the
  // second; m gets "net down" for "" and "disk again" for both "disk" and "".
  bindmarlet::on_debug_log(LOGLEVEL_ERR, "net down", nullptr, 0, "x.cpp", 1);
  bindmarlet::on_debug_log(LOGLEVEL_ERR, "disk again", nullptr, 0, "x.cpp", 1);
  // f goes before delivery; g takes its entry: the queued action for f is stale and dropped.
  call("r.d.unregister_logerr_interceptor(r.f)\nr.d.register_logerr_interceptor([\"net\"], r.g)\nreturn 0");
  perform_delayed_actions_main();
  // All three calls are m's. g is absent although it listens for "net": the line was matched
  // before g was registered.
  EXPECT_EQ(call("return r.seen"), "[\"m::net down\", \"m:disk:disk again\", \"m::disk again\"]");
  // Null patterns register an empty list (no line matches); a null function registers nothing.
  call("r.d.clear_logerr_interceptors()\nr.d.register_logerr_interceptor(null, r.f)\n"
       "r.d.register_logerr_interceptor([\"\"], null)\nr.seen.clear()\nreturn 0");
  bindmarlet::on_debug_log(LOGLEVEL_ERR, "anything", nullptr, 0, "x.cpp", 1);
  perform_delayed_actions_main();
  EXPECT_EQ(call("return r.seen"), "[]");
}
} // namespace

namespace
{
int otherCalls = 0;
int64_t count_call(SDVM *)
{
  otherCalls++;
  return 0;
}

// clear_logerr_interceptors clears the calling VM's entries only.
TEST_F(DebugModule, ClearLeavesOtherMachinesEntries)
{
  // A second VM registers straight through the C++ function. Its closure and array stay on the
  // stack until the entry holds the function and has copied the patterns; only then is the stack
  // emptied.
  SDVM *other = svm_create_vm(256);
  svm_create_native_closure(other, count_call, 0);
  tagSDObject function;
  svm_get_handle(other, -1, &function);
  svm_create_array(other, 0);
  svm_push_string(other, "shared", -1);
  svm_append_to_array(other, -2);
  tagSDObject patterns;
  svm_get_handle(other, -1, &patterns);
  bindmarlet::add_logerr_interceptor(other, patterns, function, false);
  svm_set_top(other, 0);
  EXPECT_EQ(run("d.register_logerr_interceptor([\"shared\"], @(p, l, t) null)\nd.clear_logerr_interceptors()\nreturn 0"), "0");
  otherCalls = 0;
  bindmarlet::on_debug_log(LOGLEVEL_ERR, "a shared line", nullptr, 0, "x.cpp", 1);
  perform_delayed_actions_main();
  // Exactly one call: the script's own entry was cleared, the other VM's was kept.
  EXPECT_EQ(otherCalls, 1);
  // Removing the entry releases its function in the VM, so this must come before svm_destroy_vm.
  bindmarlet::remove_vm_logerr_interceptors(other);
  svm_destroy_vm(other);
}
} // namespace
