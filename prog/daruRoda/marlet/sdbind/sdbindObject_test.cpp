/*
 * Runs the script value holders against a real VM, created anew for each test and destroyed after
 * it. Scripts are compiled and called through the fixture's run(), which returns their result as a
 * holder, and the tests then check values, reference counts and stack height. Everything the VM
 * prints is collected in one string, so that failure reports can be compared as text. Holders are
 * locals of the test bodies and are therefore gone before the VM is destroyed.
 */
#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>

#include <map>
#include <string>

namespace
{
// Shared by all tests and only appended to by capture(), so it is cleared in SetUp and again
// before a step whose output is examined.
std::string printed;

// Serves as both the print and the error function. One call adds at most 511 characters, since
// vsnprintf cuts the text to the buffer.
void capture(SDVM *, const char *format, ...)
{
  char buffer[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  printed += buffer;
}

class SdbindTest : public ::testing::Test
{
protected:
  SDVM *vm = nullptr;
  void SetUp() override
  {
    vm = svm_create_vm(64);
    svm_set_print_functions(vm, capture, capture);
    printed.clear();
  }
  void TearDown() override { svm_destroy_vm(vm); }

  // The value a script returns, held.
  Sdbind::Object run(const char *source, const tagSDObject *bindings = nullptr)
  {
    // A compile error is recorded with the captured output and gives a null holder, so the test
    // goes on to its own checks.
    if (svm_compile_source(vm, source, -1, "t.mrl", true, bindings) != 0)
    {
      ADD_FAILURE() << printed;
      return Sdbind::Object();
    }
    svm_push_root_table(vm);
    EXPECT_EQ(svm_call_closure(vm, 1, true, true), 0);
    Sdbind::Object result = Sdbind::Object::fromStack(vm, -1);
    // Removes the return value and the compiled closure, after the result has been held.
    svm_pop(vm, 2);
    return result;
  }
};

TEST_F(SdbindTest, HolderKeepsOneHostReferenceAndCopiesAddOne)
{
  Sdbind::TableObject table(vm);
  EXPECT_EQ(table.getType(), SDTYPE_TABLE);
  EXPECT_EQ(svm_get_ref_count(vm, &table.getHandle()), 1u);
  {
    Sdbind::Object copy(table);
    EXPECT_EQ(svm_get_ref_count(vm, &table.getHandle()), 2u);
    Sdbind::Object &alias = copy;
    // Both sides are the same holder, so this takes the self-assignment branch and the count stays
    // at 2.
    copy = alias; // assigning a holder to itself keeps the reference
    EXPECT_EQ(svm_get_ref_count(vm, &table.getHandle()), 2u);
    Sdbind::Object moved(static_cast<Sdbind::Object &&>(copy));
    EXPECT_TRUE(copy.isNull());
    // The move hands over the reference of copy: table and moved now account for the 2.
    EXPECT_EQ(svm_get_ref_count(vm, &table.getHandle()), 2u);
  }
  EXPECT_EQ(svm_get_ref_count(vm, &table.getHandle()), 1u);
  Sdbind::Object plain(vm, make_integer(5));
  plain.reset();
  EXPECT_TRUE(plain.isNull());
  EXPECT_EQ(plain.getVM(), nullptr);
}

// Index 1 is `this`, so the script's first argument is at 2. Returning 1 tells the VM that one
// result is on the stack.
int64_t addFree(SDVM *vm)
{
  int64_t a = 0, b = 0;
  svm_get_int(vm, 2, &a);
  svm_get_int(vm, -1, &b); // the one free variable sits above the arguments
  svm_push_int(vm, a + b);
  return 1;
}

TEST_F(SdbindTest, BoundNativeClosureHasNameCheckAndFreeVariable)
{
  Sdbind::TableObject table(vm);
  Sdbind::Object free(vm, make_integer(40));
  // The check of 2 counts `this` and one argument, and the mask ".i" wants an integer for the
  // latter.
  ASSERT_TRUE(table.bindNativeClosure("add", addFree, 2, ".i", "adds", &free, 1));
  table.push();
  svm_push_string(vm, "add", -1);
  ASSERT_EQ(svm_get_slot(vm, -2), 0);
  int64_t params = 0, frees = 0;
  svm_get_closure_arity(vm, -1, &params, &frees);
  EXPECT_EQ(params, 2);
  EXPECT_EQ(frees, 1);
  // The lookup replaced the key with the closure, so only the closure and the table are left to
  // pop.
  svm_pop(vm, 2);
  Sdbind::TableObject bindings(vm);
  ASSERT_TRUE(bindings.setValue("lib", table));
  Sdbind::Object r = run("return lib.add(2)", &bindings.getHandle());
  // The argument 2 plus the free variable 40.
  EXPECT_EQ(svm_get_handle_int(&r.getHandle()), 42);
  struct Refused
  {
    // A null error means that the message is only searched for "parameter 1" and not compared
    // whole.
    const char *call, *error;
  } refused[] = {
      {"return lib.add(1, 2)", "wrong number of parameters passed to native closure 'add' (3 passed, 2 required)"},
      {"return lib.add(\"x\")", nullptr}, // the type mask refuses a string
  };
  for (const Refused &c : refused)
  {
    ASSERT_EQ(svm_compile_source(vm, c.call, -1, "t.mrl", true, &bindings.getHandle()), 0);
    svm_push_root_table(vm);
    EXPECT_EQ(svm_call_closure(vm, 1, true, false), -1) << c.call;
    svm_push_last_error(vm);
    const char *e = "";
    svm_get_string(vm, -1, &e);
    if (c.error)
      EXPECT_STREQ(e, c.error);
    else
      EXPECT_NE(std::string(e).find("parameter 1"), std::string::npos) << e;
    svm_pop(vm, 2);
  }
}

TEST_F(SdbindTest, IteratorVisitsEveryPairOnce)
{
  Sdbind::Object t = run("return {a = 1, b = 2, c = 3}");
  Sdbind::TableIterator it(t);
  Sdbind::Object k, v;
  std::map<std::string, int64_t> seen;
  while (it.next(k, v))
    seen[svm_get_handle_string(&k.getHandle())] = svm_get_handle_int(&v.getHandle());
  EXPECT_EQ(seen, (std::map<std::string, int64_t>{{"a", 1}, {"b", 2}, {"c", 3}}));
  // Asking again after the end must not restart the walk.
  EXPECT_FALSE(it.next(k, v));
  Sdbind::Object empty = run("return {}");
  Sdbind::TableIterator none(empty);
  EXPECT_FALSE(none.next(k, v));
}

TEST_F(SdbindTest, FunctionRefCallsWithEnvironmentAndReportsFailures)
{
  Sdbind::Object env = run("return {x = 7}");
  Sdbind::Object f = run("return function() { return this.x * 6 }");
  Sdbind::FunctionRef ref(vm, env, f);
  Sdbind::Object out;
  int64_t top = svm_get_top(vm);
  ASSERT_TRUE(ref.evaluate(out));
  // x is 7 in the environment, so 42 shows that env arrived as `this`.
  EXPECT_EQ(svm_get_handle_int(&out.getHandle()), 42);
  EXPECT_TRUE(ref.call());
  Sdbind::Object g = run("return function named(flag) { if (!flag) throw \"no\" }");
  Sdbind::FunctionRef withBool(vm, env, g);
  EXPECT_TRUE(withBool.callWithBool(true));
  printed.clear();
  EXPECT_FALSE(withBool.callWithBool(false));
  EXPECT_NE(printed.find("Failed to call sdirozez function named\n"), std::string::npos) << printed;
  // Neither the successful calls nor the failed one may leave anything on the stack.
  EXPECT_EQ(svm_get_top(vm), top);
  Sdbind::FunctionRef empty;
  EXPECT_FALSE(empty.call());
}
TEST_F(SdbindTest, FunctionRefCallFormsPassTheirArgumentsAndKeepTheStack)
{
  Sdbind::Object env = run("return {seen = []}");
  Sdbind::Object f = run("return function record(...) { foreach (v in vargv) this.seen.append(v)\n return vargv.len() }");
  Sdbind::FunctionRef ref(vm, env, f);
  int64_t top = svm_get_top(vm);
  Sdbind::TableObject arg(vm);
  ASSERT_TRUE(ref.callWithInt(-5)) << printed;
  ASSERT_TRUE(ref.callWithString("abc"));
  ASSERT_TRUE(ref.callWithString("a\0b", 3)); // a length keeps inner zero bytes
  // The number does not fit in 32 bits, so the script sees it unchanged only if all 64 bits are
  // passed.
  ASSERT_TRUE(ref.callWithStringInt("n", 4294967295));
  ASSERT_TRUE(ref.callWithObject(arg));
  Sdbind::Object out;
  ASSERT_TRUE(ref.evaluateWithObject(arg, out));
  EXPECT_EQ(svm_get_handle_int(&out.getHandle()), 1);
  EXPECT_EQ(svm_get_top(vm), top);
  // The six calls leave seven entries in seen, because callWithStringInt adds two. The last two
  // are the same table, passed once by callWithObject and once by evaluateWithObject.
  Sdbind::Object check = run("return function(env, t) { local s = env.seen\n"
                             "  return s.len() == 7 && s[0] == -5 && s[1] == \"abc\" && s[2].len() == 3 && s[3] == \"n\"\n"
                             "    && s[4] == 4294967295 && s[5] == t && s[6] == t }");
  svm_push_root_table(vm);
  Sdbind::Object root = Sdbind::Object::fromStack(vm, -1);
  svm_pop(vm, 1);
  // Pushed in call order: the closure, the root table as `this`, then the two arguments, which
  // makes the count 3.
  check.push();
  root.push();
  env.push();
  arg.push();
  ASSERT_EQ(svm_call_closure(vm, 3, true, true), 0) << printed;
  int64_t truth = 0;
  svm_get_truth(vm, -1, &truth);
  svm_set_top(vm, top);
  EXPECT_TRUE(truth) << printed;
  Sdbind::Object thrower = run("return function thrower(x) { throw x }");
  Sdbind::FunctionRef failing(vm, env, thrower);
  printed.clear();
  EXPECT_FALSE(failing.callWithStringInt("x", 1));
  EXPECT_FALSE(failing.evaluateWithObject(arg, out));
  EXPECT_NE(printed.find("Failed to call sdirozez function thrower\n"), std::string::npos) << printed;
  EXPECT_EQ(svm_get_top(vm), top);
  Sdbind::FunctionRef empty;
  EXPECT_FALSE(empty.callWithString("x"));
  EXPECT_FALSE(empty.callWithObject(arg));
}
} // namespace
