// The debug library through scripts, and the default watchdog hook driven by a test
// clock instead of sleeping.
#include "script/stdlib/sdDebugLib.h"

#include "script/stdlib/stdlibTestUtil.h"

#include <gtest/gtest.h>

namespace
{
using stdlibtest::ScriptRunner;

int64_t answer_seven(SDVM *vm)
{
  svm_push_int(vm, 7);
  return 1;
}

// f is bound from a declaration string, which gives the rows below a native whose signature is
// parsed, next to the library's own natives, whose signatures are built from their checks.
int64_t register_with_declared_native(SDVM *vm)
{
  if (svmstd_register_debug(vm) != 0)
    return -1;
  return svm_bind_native_function(vm, answer_seven, 0, "pure f(a: int): int", "Answers seven");
}

TEST(DebugLib, IntrospectionThroughScripts)
{
  ScriptRunner r({register_with_declared_native});
  ASSERT_TRUE(r.registered);
  // The expected text is what the script prints, or its error message in angle brackets. In the
  // getlocals row the check string covers `this` and two arguments, so argNames[1] is arg2
  // although the required count is 1. For h, y = 1 stays in argNames but lowers requiredArgs to 1;
  // for v, the variable part is left out of argNames and shows in ellipsisArgTypeMask instead.
  struct Case
  {
    const char *source;
    const char *expected;
  } cases[] = {
      {"local b = getbuildinfo()\nprint(b.version + \" \" + b.intsize + \" \" + b.floatsize + \" \" + b.gc)",
       "4.12.0 8 4 enabled"},
      {"print(get_type_delegates(\"function\") == get_type_delegates(\"closure\"))", "true"},
      {"get_type_delegates(\"null\")", "<error: no default delegate table for type null or it is an unknown type>"},
      {"function g(a) { local b = 2\n local t = getlocals()\n return (\"a\" in t) + \" \" + (\"b\" in t) + \" \" + "
       "(\"this\" in t) }\nprint(g(1))",
       "true true false"},
      {"function g(a) { local t = getlocals(1, true)\n return (\"this\" in t) }\nprint(g(1))", "true"},
      // A calling level whose call is the last instruction of the local's scope.
      {"function h() { ::T <- getlocals(2) }\nfunction g() { local b = 2\n h() }\ng()\nprint(\"b\" in ::T)", "true"},
      {"function h() { ::T <- getlocals(2) }\nfunction g() { if (true) { local b = 2\n h() }\n return 1 }\ng()\nprint(\"b\" in ::T)", "true"},
      {"function g() { local b = 2\n ::T <- getlocals() }\ng()\nprint(\"b\" in ::T)", "true"},
      {"print(get_stack_top() + \" \" + get_stack_top(1, 2))", "1 3"},
      {"local i = get_function_info_table(f)\n"
       "print(i.functionName + \" \" + i.argNames[0] + \" \" + i.argNames.len() + \" \" + i.native + \" \" + i.pure + "
       "\" \" + i.requiredArgs + \" \" + i.doc)",
       "f a 1 true true 1 Answers seven"},
      {"print(get_function_decl_string(f))", "pure f(a: int): int"},
      {"get_function_info_table(5)", "<error: parameter 1 has an invalid type 'integer' ; expected: 'function|function'>"},
      {"print(doc({}))", "null"},
      {"print(doc(f))", "Answers seven"},
      {"print(doc(type_mask_to_string))", "Convert type mask to human-readable string"},
      {"print(type_mask_to_string(0x12))", "int|string"},
      {"function h(x, y = 1) { return x }\nlocal i = get_function_info_table(h)\n"
       "print(i.functionName + \" \" + i.requiredArgs + \" \" + i.argNames.len() + \" \" + i.native)",
       "h 1 2 false"},
      {"function v(x, ...) { return x }\nlocal i = get_function_info_table(v)\n"
       "print(i.argNames.len() + \" \" + i.argNames[0] + \" \" + i.ellipsisArgTypeMask)",
       "1 x -1"},
      {"local i = get_function_info_table(getbuildinfo)\n"
       "print(i.functionName + \" \" + i.requiredArgs + \" \" + i.argNames.len() + \" \" + i.ellipsisArgTypeMask)",
       "getbuildinfo 1 0 0"},
      {"local i = get_function_info_table(getlocals)\n"
       "print(i.requiredArgs + \" \" + i.argNames[1] + \" \" + i.argTypeMask[1] + \" \" + i.ellipsisArgTypeMask)",
       "1 arg2 8 -1"},
      {"print(typeof collectgarbage())", "integer"},
      {"function where() { return getstackinfos(1) }\nprint(where().func + \" \" + getstackinfos(99))", "where null"},
      {"print(set_script_watchdog_timeout_msec(100) + \" \" + set_script_watchdog_timeout_msec(0))", "0 100"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(r.run(c.source), c.expected) << c.source;
}

// Global, since the clock is a plain function pointer that can carry no state of its own.
uint32_t g_now = 0;
uint32_t test_clock()
{
  return g_now;
}

TEST(DebugLib, DefaultWatchdogAnswersFalseOncePerPeriod)
{
  // The clock is shared by the whole process, so the real one is kept and put back at the end for
  // the tests that follow.
  SvmstdWatchdogClock real = svmstd_set_watchdog_clock(test_clock);
  ScriptRunner r({svmstd_register_debug});
  // Start near the 32-bit wrap so the difference is taken modulo 2^32.
  g_now = 0xFFFFFFF0u;
  svm_set_watchdog_timeout(r.vm, 100);
  // Sets the start of the period to 0xfffffff0, the test clock's value, so this has to follow the
  // assignment to g_now.
  EXPECT_TRUE(svm_kick_watchdog(r.vm));
  // Time since the period began, step by step: 50 and 100 pass, since the limit itself is allowed;
  // 150 fails and starts a new period; 0 and 100 pass; 101 fails and starts another; 99 passes.
  struct Step
  {
    uint32_t advance;
    bool expected;
  } steps[] = {{50, true}, {50, true}, {50, false}, {0, true}, {100, true}, {1, false}, {99, true}};
  for (const Step &s : steps)
  {
    g_now += s.advance;
    EXPECT_EQ(svmstd_watchdog_hook(r.vm, false), s.expected) << g_now;
  }
  // Answers the timeout it replaces. With 0 in its place the hook passes even 100000 ms later.
  EXPECT_EQ(svm_set_watchdog_timeout(r.vm, 0), 100);
  g_now += 100000;
  EXPECT_TRUE(svmstd_watchdog_hook(r.vm, false));
  svmstd_set_watchdog_clock(real);
}

// Its address is what counts: the test compares hook pointers, not their answers.
bool other_hook(SDVM *, bool)
{
  return true;
}

TEST(DebugLib, RegistrationKeepsAnEarlierWatchdogHook)
{
  SDVM *vm = svm_create_vm(256);
  svm_set_watchdog_hook(vm, other_hook);
  svm_create_table(vm);
  ASSERT_EQ(svmstd_register_debug(vm), 0);
  // Setting null is a way to read the hook, as the call answers the one it replaces.
  EXPECT_EQ(svm_set_watchdog_hook(vm, nullptr), other_hook);
  svm_pop(vm, 1);
  svm_destroy_vm(vm);
  // A second VM with no hook installed beforehand: here the default must fill the empty place.
  vm = svm_create_vm(256);
  svm_create_table(vm);
  ASSERT_EQ(svmstd_register_debug(vm), 0);
  EXPECT_EQ(svm_set_watchdog_hook(vm, nullptr), svmstd_watchdog_hook);
  svm_pop(vm, 1);
  svm_destroy_vm(vm);
}
} // namespace
