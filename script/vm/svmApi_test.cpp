/*
 * Exercises the host side of the script machine through its C-style calls: values travel over a
 * stack addressed from 1 upwards or from -1 downwards, and status comes back as 0 or -1 with the
 * message kept in the machine. The fixture gives a test a fresh machine plus helpers that assemble
 * script text, bind natives into the root table and run the closure on top. Many checks look at
 * the stack height after a call, because what a call pops or leaves on success and on failure is
 * part of the contract. The tests at the end build their own machines, since they check teardown,
 * garbage collection and a fatal overflow. Natives are lambdas without captures, so they report
 * through static or global variables.
 */
#include "script/vm/svmApi.h"

#include "script/vm/testasm/vmAssembler.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{
// Owns one machine per test, so errors, hooks and root table slots do not carry over from one test
// to the next. Statics inside the tests do outlive the machine, and a test that accumulates into
// one has to reset it first.
class SvmTest : public ::testing::Test
{
protected:
  SDVM *vm = nullptr;

  void SetUp() override
  {
    vm = svm_create_vm(64);
    ASSERT_NE(vm, nullptr);
  }
  void TearDown() override { svm_destroy_vm(vm); }

  std::string lastError()
  {
    svm_push_last_error(vm);
    const char *s = nullptr;
    std::string out = svm_get_type(vm, -1) == SDTYPE_STRING && svm_get_string(vm, -1, &s) == 0 ? s : "<none>";
    svm_pop(vm, 1);
    return out;
  }

  // Pushes the assembled closure.
  void pushProgram(const std::string &text)
  {
    ValueRef closure;
    std::string error;
    ASSERT_TRUE(assemble_closure(vm->shared, text, closure, error)) << error;
    svm_push_handle(vm, &closure.value);
  }

  // Binds a native into the root table under the name.
  void bindGlobal(const char *name, NativeFunction fn)
  {
    svm_push_root_table(vm);
    svm_push_string(vm, name, -1);
    svm_create_native_closure(vm, fn, 0);
    ASSERT_EQ(svm_create_slot(vm, -3, false), 0);
    svm_pop(vm, 1);
  }

  // Runs the closure on the top with the root table as `this`, pops it, and answers the
  // result as an integer (or INT64_MAX on failure).
  int64_t runTop()
  {
    svm_push_root_table(vm);
    int64_t r = INT64_MAX;
    if (svm_call_closure(vm, 1, true, false) == 0)
    {
      svm_get_int(vm, -1, &r);
      svm_pop(vm, 1);
    }
    svm_pop(vm, 1);
    return r;
  }
};

// A native that calls a script function: "inner" in the root table calls the native.
const char *CALL_NATIVE = R"(
.func main stack=6 source=host.m
.line 7 stmt
  LOADROOT t=1
  PREPCALLK t=2 b=1 w=K:"probe" c=3
  CALL t=4 w=2 b=3 c=1
  RETURN t=0 w=4
.end
)";

// Inside a native, index 1 is `this`, the arguments start at 2, and -1 is the last argument. With
// `this`, 10 and 20 passed, the height is 3 and both index 3 and index -1 read 20.
TEST_F(SvmTest, IndexRuleInsideANative)
{
  static std::vector<int64_t> seen;
  // The vector is static so that the lambda can reach it without a capture; clearing it keeps a
  // repeated run from appending to old values.
  seen.clear();
  svm_create_native_closure(
      vm,
      [](SDVM *v) -> int64_t
      {
        int64_t x = 0;
        seen.push_back(svm_get_top(v));
        seen.push_back(svm_get_type(v, 1) == SDTYPE_TABLE);
        svm_get_int(v, 2, &x);
        seen.push_back(x);
        svm_get_int(v, 3, &x);
        seen.push_back(x);
        svm_get_int(v, -1, &x);
        seen.push_back(x);
        seen.push_back(svm_get_vm_state(v));
        svm_push_int(v, 99);
        // Returning 1 makes the value on top the result of the call; returning 0, as in the next
        // test, gives null.
        return 1;
      },
      0);
  svm_push_root_table(vm);
  svm_push_int(vm, 10);
  svm_push_int(vm, 20);
  EXPECT_EQ(svm_get_vm_state(vm), 0);
  // The count of 3 includes `this`, which is pushed first, right after the function.
  ASSERT_EQ(svm_call_closure(vm, 3, true, false), 0);
  EXPECT_EQ(seen, (std::vector<int64_t>{3, 1, 10, 20, 20, 1}));
  int64_t r = 0;
  EXPECT_EQ(svm_get_int(vm, -1, &r), 0);
  EXPECT_EQ(r, 99);
  // The function stays under the result.
  EXPECT_EQ(svm_get_top(vm), 2);
  EXPECT_EQ(svm_get_type(vm, 1), SDTYPE_NATIVECLOSURE);
  svm_set_top(vm, 0);
}

TEST_F(SvmTest, CallWithOnlyThis)
{
  static int64_t count;
  // The comma expression stores the height and still returns 0, meaning no result value. As the
  // caller asked for a result, a null is pushed over the function, giving a height of 2.
  svm_create_native_closure(vm, [](SDVM *v) -> int64_t { return (count = svm_get_top(v)), 0; }, 0);
  svm_push_null(vm);
  ASSERT_EQ(svm_call_closure(vm, 1, true, false), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(svm_get_type(vm, -1), SDTYPE_NULL);
  EXPECT_EQ(svm_get_top(vm), 2);
  svm_set_top(vm, 0);
}

TEST_F(SvmTest, FailingCallRemovesArgumentsAndKeepsFunction)
{
  // Raising an error yields the failure code, which the native must hand back for its caller to
  // see the failure.
  svm_create_native_closure(vm, [](SDVM *v) -> int64_t { return svm_raise_error(v, "nope"); }, 0);
  svm_push_null(vm);
  svm_push_int(vm, 1);
  EXPECT_EQ(svm_call_closure(vm, 2, true, false), -1);
  EXPECT_EQ(lastError(), "nope");
  EXPECT_EQ(svm_get_top(vm), 1);
  svm_pop(vm, 1);
}

TEST_F(SvmTest, StackShape)
{
  // Raising the top fills the new places with null.
  svm_set_top(vm, 3);
  EXPECT_EQ(svm_get_top(vm), 3);
  EXPECT_EQ(svm_get_type(vm, -1), SDTYPE_NULL);
  svm_push_int(vm, 1);
  svm_push_int(vm, 2);
  svm_push_int(vm, 3);
  // The upper part is 1, 2, 3, so -2 is the 2. Removing it moves the 3 down, which leaves 1 at -2.
  svm_remove_at(vm, -2);
  int64_t a = 0, b = 0;
  svm_get_int(vm, -1, &a);
  svm_get_int(vm, -2, &b);
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 1);
  svm_set_top(vm, 0);
  EXPECT_EQ(svm_get_top(vm), 0);
  // The machine was created with a size of 64, so the reservation has to enlarge the stack.
  EXPECT_EQ(svm_reserve_stack(vm, 5000), 0);
  EXPECT_GE(vm->stack.count, 5000u);
}

// Floats are cut towards zero, so -3.9 reads as -3. NaN and values outside the 64-bit range read
// as INT64_MIN, even for +1e30. A bool converts to an integer but not to a float.
TEST_F(SvmTest, NumericReadsTable)
{
  struct Row
  {
    tagSDObject value;
    int64_t intResult;
    int64_t expectedInt;
    int64_t floatResult;
    float expectedFloat;
  };
  const Row rows[] = {
      {make_float(3.9f), 0, 3, 0, 3.9f},
      {make_float(-3.9f), 0, -3, 0, -3.9f},
      {make_bool(true), 0, 1, -1, 0},
      {make_integer(7), 0, 7, 0, 7.0f},
      {make_float(NAN), 0, INT64_MIN, 0, NAN},
      {make_float(1e30f), 0, INT64_MIN, 0, 1e30f},
      {make_float(-1e30f), 0, INT64_MIN, 0, -1e30f},
      {make_null(), -1, 555, -1, 0},
  };
  for (const Row &row : rows)
  {
    svm_push_handle(vm, &row.value);
    // 555 is a marker: the null row expects it back, which proves that a failed read does not
    // write to the output.
    int64_t i = 555;
    float f = 0;
    EXPECT_EQ(svm_get_int(vm, -1, &i), row.intResult);
    EXPECT_EQ(i, row.expectedInt);
    EXPECT_EQ(svm_get_float(vm, -1, &f), row.floatResult);
    // NaN never equals itself, so that row checks only the return code. Rows where the float read
    // fails have no value to compare.
    if (row.floatResult == 0 && !isnan(row.expectedFloat))
      EXPECT_EQ(f, row.expectedFloat);
    svm_pop(vm, 1);
  }
  svm_push_string(vm, "x", -1);
  int64_t untouched = 42;
  EXPECT_EQ(svm_get_int(vm, -1, &untouched), -1);
  EXPECT_EQ(untouched, 42);
  svm_pop(vm, 1);
}

TEST_F(SvmTest, TruthAndHash)
{
  struct Row
  {
    tagSDObject value;
    int64_t truth;
  };
  const Row rows[] = {{make_null(), 0},           {make_bool(false), 0},   {make_integer(0), 0},
                      {make_float(0.0f), 0},       {make_float(-0.0f), 0},  {make_user_pointer(nullptr), 0},
                      {make_integer(-1), 1},       {make_float(0.5f), 1},   {make_bool(true), 1}};
  for (const Row &row : rows)
  {
    svm_push_handle(vm, &row.value);
    // Starting from 7, which is neither answer, shows that the call really writes the output.
    int64_t t = 7;
    svm_get_truth(vm, -1, &t);
    EXPECT_EQ(t, row.truth);
    svm_pop(vm, 1);
  }
  svm_push_null(vm);
  EXPECT_EQ(svm_get_hash(vm, -1), 0u);
  svm_push_int(vm, -1);
  // An integer hashes to its own value widened to 64 bits, so -1 becomes a number with all bits
  // set.
  EXPECT_EQ(svm_get_hash(vm, -1), uint64_t(-1));
  svm_push_float(vm, 1.0f);
  // A float hashes from its bit pattern. For 1.0f that is 0x3F800000; shifted right by 23 it gives
  // 0x7F, and the two combined by xor give 0x3F80007F.
  EXPECT_EQ(svm_get_hash(vm, -1), uint64_t(0x3F800000u ^ (0x3F800000u >> 23)));
  svm_set_top(vm, 0);
}

// The length decides what a null pointer means: with 0 it makes an empty string, with -1 it pushes
// null. For a real pointer, -1 takes the whole text, while 3 cuts "abcdef" to "abc" with a
// terminator after it.
TEST_F(SvmTest, StringPushes)
{
  svm_push_string(vm, nullptr, 0);
  EXPECT_EQ(svm_get_type(vm, -1), SDTYPE_STRING);
  EXPECT_EQ(svm_get_size(vm, -1), 0);
  svm_push_string(vm, nullptr, -1);
  EXPECT_EQ(svm_get_type(vm, -1), SDTYPE_NULL);
  svm_push_string(vm, "abcdef", 3);
  const char *s = nullptr;
  int64_t n = 0;
  ASSERT_EQ(svm_get_string_with_length(vm, -1, &s, &n), 0);
  EXPECT_STREQ(s, "abc");
  EXPECT_EQ(n, 3);
  svm_push_int(vm, 5);
  EXPECT_EQ(svm_get_string(vm, -1, &s), -1);
  EXPECT_EQ(lastError(), "wrong argument type, expected 'string' got ''5' (type='integer')'");
  svm_set_top(vm, 0);
}

TEST_F(SvmTest, SizesOfValues)
{
  svm_create_user_data(vm, 16);
  // The reported size is 8 more than the 16 asked for. The release callback in the teardown test
  // gets the same 24.
  EXPECT_EQ(svm_get_size(vm, -1), 24);
  svm_create_array(vm, 3);
  EXPECT_EQ(svm_get_size(vm, -1), 3);
  svm_push_int(vm, 1);
  // For a value without a size, -1 is the error code and not a length, so a caller must test for
  // it before using the number.
  EXPECT_EQ(svm_get_size(vm, -1), -1);
  EXPECT_EQ(lastError(), "unexpected type integer");
  svm_set_top(vm, 0);
}

TEST_F(SvmTest, CompareTop)
{
  svm_push_string(vm, "same", -1);
  svm_push_string(vm, "same", -1);
  EXPECT_EQ(svm_compare_top(vm), 0);
  svm_set_top(vm, 0);
  svm_push_int(vm, 2);
  svm_push_int(vm, 1);
  // The top value, 1, is compared against the one below it, 2, so the answer is negative. Swapping
  // the two pushes would flip the sign.
  EXPECT_LT(svm_compare_top(vm), 0);
  svm_set_top(vm, 0);
}

TEST_F(SvmTest, InstancePointerAndTags)
{
  svm_create_class(vm, false);
  svm_set_type_tag(vm, -1, 0xBA5E);
  svm_create_class(vm, true); // derived from the tagged class, which is popped
  svm_create_instance(vm, -1);
  static int marker;
  ASSERT_EQ(svm_set_instance_pointer(vm, -1, &marker), 0);
  void *p = nullptr;
  // A tag of 0 turns the tag check off.
  EXPECT_EQ(svm_get_instance_pointer(vm, -1, &p, 0), 0);
  EXPECT_EQ(p, &marker);
  // The instance's own class has no tag; the match is found on its base class, so an instance of a
  // derived class still passes for the tagged base.
  EXPECT_EQ(svm_get_instance_pointer(vm, -1, &p, 0xBA5E), 0);
  p = nullptr;
  EXPECT_EQ(svm_get_instance_pointer(vm, -1, &p, 0x1234), -1);
  // The pointer is written even though the tag does not match, so callers have to go by the return
  // code and not by a null pointer.
  EXPECT_EQ(p, &marker);
  EXPECT_EQ(lastError(), "invalid type tag");
  uint64_t tag = 0;
  EXPECT_EQ(svm_get_type_tag(vm, -1, &tag), 0);
  EXPECT_EQ(tag, 0u); // the derived class carries none
  // Index -2 is the derived class. It already has an instance, and the user data size can no
  // longer be changed.
  EXPECT_EQ(svm_set_class_user_data_size(vm, -2, 8), -1);
  EXPECT_EQ(lastError(), "the class is locked");
  svm_set_top(vm, 0);
}

TEST_F(SvmTest, MachineHooksAndErrors)
{
  EXPECT_EQ(svm_set_watchdog_timeout(vm, 100), 0);
  // The call answers the previous timeout, here 100, and a negative value is stored as 0.
  EXPECT_EQ(svm_set_watchdog_timeout(vm, -5), 100);
  EXPECT_EQ(vm->shared->watchdogTimeout, 0u);
  EXPECT_FALSE(svm_kick_watchdog(vm));
  static int kicks;
  kicks = 0;
  // The hook counts only calls made with kick set. Setting the timeout to 7 makes one such call by
  // itself, hence a count of 1 before the explicit kick, which passes on the hook's answer.
  svm_set_watchdog_hook(vm, [](SDVM *, bool kick) { return kick && ++kicks > 0; });
  EXPECT_EQ(svm_set_watchdog_timeout(vm, 7), 0);
  EXPECT_EQ(kicks, 1);
  EXPECT_TRUE(svm_kick_watchdog(vm));

  char buf[10];
  // The buffer is filled with 'z' so that the string comparison succeeds only if the call writes
  // its own terminator. "vartrace " has nine characters and fits ten bytes exactly, and the text
  // is written although the call answers false.
  memset(buf, 'z', sizeof(buf));
  EXPECT_FALSE(svm_get_var_trace(vm, nullptr, nullptr, buf, sizeof(buf)));
  EXPECT_STREQ(buf, "vartrace ");

  void *pad = svm_get_scratch_buffer(vm, 64);
  // A request for 0 returns the current buffer without shrinking it. The block for 64 bytes has a
  // size of 96, half as much again.
  EXPECT_EQ(svm_get_scratch_buffer(vm, 0), pad);
  EXPECT_EQ(vm->shared->scratchSize, 96);

  // The two bits of the mask are turned into type names joined by '|'.
  svm_raise_param_type_error(vm, 2, 0x2 | 0x10, SDTYPE_TABLE);
  EXPECT_EQ(lastError(), "parameter 2 has an invalid type 'table' ; expected: 'integer|string'");
  EXPECT_EQ(svm_raise_type_error(vm, SDTYPE_ARRAY), -1);
  EXPECT_EQ(lastError(), "unexpected type array");
  EXPECT_STREQ(svm_get_type_name(0x12345), "<unknown>");
  svm_clear_error(vm);
  svm_push_last_error(vm);
  EXPECT_EQ(svm_get_type(vm, -1), SDTYPE_NULL);
  svm_push_string(vm, "top error", -1);
  EXPECT_EQ(svm_raise_top(vm), -1);
  EXPECT_EQ(lastError(), "top error");
  svm_set_top(vm, 0);

  svm_set_option_bits(vm, 0x6, true);
  EXPECT_TRUE(svm_has_option_bits(vm, 0x2));
  // 0x6 had set bits 0x2 and 0x4; this clears only 0x2.
  svm_set_option_bits(vm, 0x2, false);
  EXPECT_FALSE(svm_has_option_bits(vm, 0x2));
  // Bit 10 is 0x400. The call answers the value after the change, 0x414 with the bit and 0x14
  // without it, so the other bits are kept.
  EXPECT_EQ(svm_set_default_lang_bit10(vm, true), 0x414u);
  EXPECT_EQ(svm_set_default_lang_bit10(vm, false), 0x14u);
}

TEST_F(SvmTest, ErrorHandlerOnlyTakesFunctions)
{
  svm_push_int(vm, 3);
  svm_set_error_handler(vm);
  // A refused value has to be popped by the caller, while an accepted closure is taken off the
  // stack by the call.
  EXPECT_EQ(svm_get_top(vm), 1); // left in place
  svm_pop(vm, 1);
  svm_create_native_closure(vm, [](SDVM *) -> int64_t { return 0; }, 0);
  svm_set_error_handler(vm);
  EXPECT_EQ(svm_get_top(vm), 0);
  EXPECT_EQ(svm_get_error_handler(vm).type, SDTYPE_NATIVECLOSURE);
}

TEST_F(SvmTest, ThreadCopiesHooksAtCreation)
{
  svm_create_native_closure(vm, [](SDVM *) -> int64_t { return 0; }, 0);
  svm_set_error_handler(vm);
  svm_set_call_hook(vm, [](SDVM *) {});
  // The new thread is also pushed on the parent's stack, and that slot keeps it alive while the
  // raw pointer is in use.
  SDVM *thread = svm_create_thread(vm, 32);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(svm_get_type(vm, -1), SDTYPE_THREAD);
  EXPECT_EQ(svm_get_error_handler(thread).type, SDTYPE_NATIVECLOSURE);
  EXPECT_NE(thread->callHook, nullptr);
  svm_push_null(vm);
  // Null replaces the parent's handler. The thread still has the closure, so it holds its own copy
  // and does not look at the parent.
  svm_set_error_handler(vm);
  EXPECT_EQ(svm_get_error_handler(thread).type, SDTYPE_NATIVECLOSURE);
  // The thread shares the root table.
  svm_push_root_table(vm);
  svm_push_root_table(thread);
  tagSDObject a, b;
  svm_get_handle(vm, -1, &a);
  svm_get_handle(thread, -1, &b);
  EXPECT_EQ(a.pointer, b.pointer);
  // The thread's stack is emptied first: clearing the parent's stack drops the thread object,
  // after which the pointer must not be used.
  svm_set_top(thread, 0);
  svm_set_top(vm, 0);
}

// Host references are counted in an entry per object, and the entry holds just one reference on
// the object however high its own count goes. Release answers true when no host reference is left.
TEST_F(SvmTest, HostReferences)
{
  svm_create_table(vm);
  tagSDObject t;
  svm_get_handle(vm, -1, &t);
  EXPECT_NE(svm_add_ref(vm, &t), nullptr);
  svm_add_ref(vm, &t);
  svm_pop(vm, 1);
  EXPECT_EQ(svm_get_ref_count(vm, &t), 2u);
  EXPECT_FALSE(svm_release_ref(vm, &t));
  EXPECT_EQ(svm_get_ref_count(vm, &t), 1u);
  EXPECT_EQ(svm_get_handle_ref_count(vm, &t), 1u); // the entry's own reference
  EXPECT_TRUE(svm_release_ref(vm, &t));
  EXPECT_FALSE(svm_release_ref(vm, &t)); // no entry any more: nothing changes

  tagSDObject i = make_integer(5);
  // Plain values such as integers are not counted: there is no entry, the count is 0, and release
  // answers true at once.
  EXPECT_EQ(svm_add_ref(vm, &i), nullptr);
  EXPECT_EQ(svm_get_ref_count(vm, &i), 0u);
  EXPECT_TRUE(svm_release_ref(vm, &i));
}

TEST_F(SvmTest, SuspendAndWakeUp)
{
  bindGlobal("probe",
             [](SDVM *v) -> int64_t
             {
               // The code from the suspend call must be returned unchanged, as it is what tells
               // the machine to stop in this frame.
               int64_t code = svm_suspend_vm(v);
               if (code == NATIVE_SUSPEND)
                 svm_push_int(v, 11);
               return code;
             });
  // The 14 is the length of "RETURN t=0 w=4". The added instruction adds 1 to register 4, where
  // the native's result lands, so the value passed at wake-up can be followed to the end.
  pushProgram(std::string(CALL_NATIVE).replace(std::string(CALL_NATIVE).find("RETURN t=0 w=4"), 14,
                                               "ADDI t=4 b=4 w=1\n  RETURN t=0 w=4"));
  svm_push_root_table(vm);
  // Suspending counts as success for the caller, so 0 alone does not mean that the script has
  // finished; state 2 tells the two apart.
  ASSERT_EQ(svm_call_closure(vm, 1, false, false), 0);
  EXPECT_EQ(svm_get_vm_state(vm), 2);
  // The arguments stay while suspended (below the suspended frame).
  EXPECT_EQ(vm->stack.data[0].type, SDTYPE_CLOSURE);
  EXPECT_EQ(vm->stack.data[1].type, SDTYPE_TABLE);
  svm_push_int(vm, 41);
  // The first flag takes the 41 from the stack as the result of the suspended call, and the second
  // asks for the script's final result. The script adds 1, giving 42.
  ASSERT_EQ(svm_wake_up_vm(vm, true, true, false, false), 0);
  int64_t r = 0;
  svm_get_int(vm, -1, &r);
  EXPECT_EQ(r, 42);
  EXPECT_EQ(svm_get_vm_state(vm), 0);
  // The closure and `this` from the first call are still there under the result, unlike after a
  // call that runs straight through, so the host has to drop them itself.
  EXPECT_EQ(svm_get_top(vm), 3);
  EXPECT_EQ(svm_wake_up_vm(vm, false, false, false, false), -1);
  EXPECT_EQ(lastError(), "cannot resume a vm that is not running any code");
  svm_set_top(vm, 0);
}

// Here the host calls the native directly, so there is no script frame that could be continued
// later.
TEST_F(SvmTest, SuspendFromHostCalledNativeFails)
{
  svm_create_native_closure(vm, [](SDVM *v) -> int64_t { return svm_suspend_vm(v); }, 0);
  svm_push_null(vm);
  EXPECT_EQ(svm_call_closure(vm, 1, false, false), -1);
  EXPECT_EQ(lastError(), "cannot suspend through native calls/metamethods");
  svm_set_top(vm, 0);
}

TEST_F(SvmTest, StackInfoLevels)
{
  static StackInfo native, script;
  static int64_t missing, nativeInfo;
  static FunctionInfo fn;
  bindGlobal("probe",
             [](SDVM *v) -> int64_t
             {
               svm_get_stack_info(v, 0, &native);
               svm_get_stack_info(v, 1, &script);
               // Levels run from 0 to frameCount - 1, so frameCount itself is the first one that
               // fails. Level 1 is read again afterwards, so that the checks do not depend on what
               // the failing call did to the struct.
               missing = svm_get_stack_info(v, v->frameCount, &script) == -1 ? 1 : 0;
               svm_get_stack_info(v, 1, &script);
               nativeInfo = svm_get_frame_function_info(v, 0, &fn);
               svm_get_frame_function_info(v, 1, &fn);
               return 0;
             });
  svm_push_root_table(vm);
  svm_push_string(vm, "probe", -1);
  // The lookup replaces the key with the closure. The next push moves the closure to -2, where it
  // gets its own name; the slot's name alone does not name the closure.
  svm_get_slot(vm, -2);
  svm_push_string(vm, "probe", -1);
  ASSERT_EQ(svm_set_native_closure_name(vm, -2, "probe"), 0);
  svm_set_top(vm, 0);
  pushProgram(CALL_NATIVE);
  runTop();
  EXPECT_STREQ(native.functionName, "probe");
  EXPECT_STREQ(native.sourceName, "NATIVE");
  EXPECT_EQ(native.line, -1);
  EXPECT_STREQ(script.functionName, "main");
  EXPECT_STREQ(script.sourceName, "host.m");
  EXPECT_EQ(script.line, 7);
  EXPECT_EQ(missing, 1);
  EXPECT_EQ(nativeInfo, -1);
  EXPECT_STREQ(fn.functionName, "main");
  EXPECT_EQ(fn.firstLine, 7);
  EXPECT_EQ(svm_get_stack_info(vm, 0, &native), -1);
}

TEST_F(SvmTest, TailCallOnlyFromScript)
{
  static int64_t code;
  // Register 0 is `this` and register 1 the argument, so the function adds the argument to itself:
  // 21 becomes 42.
  pushProgram(".func twice params=2 stack=4\nADD t=2 b=1 w=1\nRETURN t=0 w=2\n.end");
  tagSDObject twice;
  svm_get_handle(vm, -1, &twice);
  // The host reference keeps the closure alive once it is popped, because the native pushes it
  // later from a plain handle.
  svm_add_ref(vm, &twice);
  svm_pop(vm, 1);
  static tagSDObject target;
  target = twice;
  bindGlobal("probe",
             [](SDVM *v) -> int64_t
             {
               svm_push_handle(v, &target);
               svm_push_null(v);
               svm_push_int(v, 21);
               // The count of 2 covers the null `this` and the 21. The native must return the code
               // it gets, and the script's call then receives the result of the other function as
               // its own.
               return code = svm_tail_call(v, 2);
             });
  pushProgram(CALL_NATIVE);
  EXPECT_EQ(runTop(), 42);
  EXPECT_EQ(code, NATIVE_TAILCALL);
  // Called straight from the host there is no loop to continue in.
  svm_push_root_table(vm);
  svm_push_string(vm, "probe", -1);
  svm_get_slot(vm, -2);
  svm_push_null(vm);
  EXPECT_EQ(svm_call_closure(vm, 1, false, false), -1);
  EXPECT_EQ(lastError(), "root calls cannot invoke tailcalls");
  svm_set_top(vm, 0);
  svm_release_ref(vm, &twice);
}

// Calling a generator function runs none of its body and answers a generator. A resume works on
// the generator at the top of the stack and leaves it there, with the yielded value above it if
// asked for.
TEST_F(SvmTest, ResumeGenerator)
{
  pushProgram(R"(
.func main stack=4
  CLOSURE t=1 w=0
  CALL t=2 w=1 b=0 c=1
  RETURN t=0 w=2
.func gen generator stack=4
  LOADINT t=1 w=10
  YIELD t=0 w=1
  LOADINT t=1 w=20
  YIELD t=0 w=1
  RETURN t=255 w=0
.end
.end
)");
  svm_push_root_table(vm);
  ASSERT_EQ(svm_call_closure(vm, 1, true, false), 0);
  ASSERT_EQ(svm_get_type(vm, -1), SDTYPE_GENERATOR);
  int64_t r = 0;
  ASSERT_EQ(svm_resume_generator(vm, true, false), 0);
  svm_get_int(vm, -1, &r);
  EXPECT_EQ(r, 10);
  svm_pop(vm, 1);
  // Without the result flag the yielded 20 is not pushed, so the generator itself is still on top.
  ASSERT_EQ(svm_resume_generator(vm, false, false), 0);
  EXPECT_EQ(svm_get_type(vm, -1), SDTYPE_GENERATOR);
  svm_push_int(vm, 1);
  EXPECT_EQ(svm_resume_generator(vm, true, false), -1);
  EXPECT_EQ(lastError(), "only generators can be resumed");
  svm_set_top(vm, 0);
}

// Memory stream for the closure tests. Writes append at the end and reads advance pos separately,
// so one object can be written and then read from its start. pos never passes the size.
struct Bytes
{
  std::vector<uint8_t> data;
  size_t pos = 0;
};

int64_t write_bytes(void *user, const void *buf, int64_t n)
{
  auto *b = static_cast<Bytes *>(user);
  b->data.insert(b->data.end(), static_cast<const uint8_t *>(buf), static_cast<const uint8_t *>(buf) + n);
  return n;
}

// Gives back fewer bytes than asked near the end, and 0 once the data is used up. With 5 bytes
// held and pos at 3, a request for 4 copies 2.
int64_t read_bytes(void *user, void *buf, int64_t n)
{
  auto *b = static_cast<Bytes *>(user);
  int64_t take = std::min<int64_t>(n, int64_t(b->data.size() - b->pos));
  memcpy(buf, b->data.data() + b->pos, size_t(take));
  b->pos += size_t(take);
  return take;
}

TEST_F(SvmTest, ClosureStreamRoundTrip)
{
  pushProgram(".func m\nLOADINT t=1 w=5\nRETURN t=0 w=1\n.end");
  Bytes bytes;
  ASSERT_EQ(svm_write_closure(vm, write_bytes, &bytes), 0);
  ASSERT_GE(bytes.data.size(), 2u);
  // The stream opens with two 0xFA bytes; the bad stream below differs in the second one and is
  // refused without anything being pushed.
  EXPECT_EQ(bytes.data[0], 0xFA);
  EXPECT_EQ(bytes.data[1], 0xFA);
  svm_pop(vm, 1);
  ASSERT_EQ(svm_read_closure(vm, read_bytes, &bytes), 0);
  EXPECT_EQ(runTop(), 5);

  Bytes bad;
  bad.data = {0xFA, 0xFB, 0, 0};
  EXPECT_EQ(svm_read_closure(vm, read_bytes, &bad), -1);
  EXPECT_EQ(lastError(), "invalid stream");
  EXPECT_EQ(svm_get_top(vm), 0);

  svm_push_int(vm, 1);
  EXPECT_EQ(svm_write_closure(vm, write_bytes, &bad), -1);
  EXPECT_EQ(lastError(), "wrong argument type, expected 'closure' got ''1' (type='integer')'");
  svm_set_top(vm, 0);
}

TEST_F(SvmTest, ClosureWithFreeVariablesWritesNothing)
{
  pushProgram(R"(
.func main stack=4
  LOADINT t=1 w=3
  CLOSURE t=2 w=0
  RETURN t=0 w=2
.func inner stack=3
.outer 0 1 x
  GETOUTER t=1 w=0
  RETURN t=0 w=1
.end
.end
)");
  svm_push_root_table(vm);
  // The result is the inner closure, bound to register 1 of the outer function, which holds 3.
  ASSERT_EQ(svm_call_closure(vm, 1, true, false), 0);
  Bytes bytes;
  EXPECT_EQ(svm_write_closure(vm, write_bytes, &bytes), -1);
  EXPECT_EQ(lastError(), "a closure with free variables bound cannot be serialized");
  // The refusal comes before the first byte, so a failed write leaves no partial stream behind.
  EXPECT_TRUE(bytes.data.empty());
  const char *name = svm_push_free_variable(vm, -1, 0);
  EXPECT_STREQ(name, "x");
  int64_t x = 0;
  svm_get_int(vm, -1, &x);
  EXPECT_EQ(x, 3);
  svm_pop(vm, 1);
  svm_push_int(vm, 8);
  // The call takes the 8 off the stack, which puts the closure back on top, ready to be called
  // with the null pushed next.
  ASSERT_EQ(svm_set_free_variable(vm, -2, 0), 0);
  svm_push_null(vm);
  ASSERT_EQ(svm_call_closure(vm, 1, true, false), 0);
  svm_get_int(vm, -1, &x);
  EXPECT_EQ(x, 8);
  svm_set_top(vm, 0);
}

// ---------------------------------------------------------------------------
// Objects and slots

TEST_F(SvmTest, DelegateCycleIsRefused)
{
  svm_create_table(vm); // a
  svm_create_table(vm); // b
  svm_push_copy(vm, 1);
  ASSERT_EQ(svm_set_delegate(vm, 2), 0); // b -> a
  svm_push_copy(vm, 2);
  EXPECT_EQ(svm_set_delegate(vm, 1), -1); // a -> b closes the loop
  EXPECT_EQ(lastError(), "delagate cycle");
  // A refused delegate stays on the stack, while the accepted one above was popped; the height of
  // 3 is the two tables plus that copy.
  EXPECT_EQ(svm_get_top(vm), 3);
  svm_pop(vm, 1);
  svm_push_int(vm, 1);
  EXPECT_EQ(svm_set_delegate(vm, 1), -1);
  EXPECT_EQ(lastError(), "unexpected type table");
  svm_set_top(vm, 0);
}

TEST_F(SvmTest, ArrayEditing)
{
  svm_create_array(vm, 0);
  for (int i = 0; i < 3; i++)
  {
    svm_push_int(vm, i);
    ASSERT_EQ(svm_append_to_array(vm, 1), 0);
  }
  svm_push_int(vm, 9);
  EXPECT_EQ(svm_insert_into_array(vm, 1, 4), -1);
  EXPECT_EQ(lastError(), "index out of range");
  EXPECT_EQ(svm_get_top(vm), 1); // the value went anyway
  svm_push_int(vm, 9);
  // Inserting at the size, 3, appends; 4 was beyond it. The array is now 0, 1, 2, 9, and after
  // reversing 9, 2, 1, 0.
  EXPECT_EQ(svm_insert_into_array(vm, 1, 3), 0);
  EXPECT_EQ(svm_get_size(vm, 1), 4);
  ASSERT_EQ(svm_reverse_array(vm, 1), 0);
  svm_push_int(vm, 0);
  ASSERT_EQ(svm_get_slot_raw(vm, 1), 0);
  int64_t v = 0;
  svm_get_int(vm, -1, &v);
  EXPECT_EQ(v, 9);
  svm_pop(vm, 1);
  svm_push_int(vm, -1);
  // The earlier range error would still be stored. Clearing it shows that a raw read outside the
  // array fails without setting a message, though the key is popped.
  svm_clear_error(vm);
  EXPECT_EQ(svm_get_slot_raw(vm, 1), -1);
  EXPECT_EQ(lastError(), "<none>");
  EXPECT_EQ(svm_get_top(vm), 1);
  EXPECT_EQ(svm_remove_from_array(vm, 1, 4), -1);
  // Removing index 0 takes the 9 and leaves 2, 1, 0, so the pop that follows yields 0.
  EXPECT_EQ(svm_remove_from_array(vm, 1, 0), 0);
  EXPECT_EQ(svm_pop_from_array(vm, 1, true), 0);
  svm_get_int(vm, -1, &v);
  EXPECT_EQ(v, 0);
  svm_pop(vm, 1);
  EXPECT_EQ(svm_resize_array(vm, 1, -1), -1);
  EXPECT_EQ(lastError(), "negative size");
  EXPECT_EQ(svm_clear_container(vm, 1, true), 0);
  EXPECT_EQ(svm_pop_from_array(vm, 1, false), -1);
  EXPECT_EQ(lastError(), "empty array");
  svm_set_top(vm, 0);
}

TEST_F(SvmTest, FrozenTableRefusesRawSet)
{
  svm_create_table(vm);
  // Freezing pushes a second, read-only value for the same table. The original at index 1 can
  // still be written, and the change shows through the frozen one at index 2.
  ASSERT_EQ(svm_freeze(vm, 1), 0);
  svm_push_string(vm, "k", -1);
  svm_push_int(vm, 1);
  EXPECT_EQ(svm_set_slot_raw(vm, 2), -1);
  EXPECT_EQ(lastError(), "trying to modify immutable 'table'");
  EXPECT_EQ(svm_get_top(vm), 4);
  // The refused write left its key and value in place, so the same pair serves here. With a target
  // of the wrong type, as at the end of this test, the pair is dropped even on failure.
  EXPECT_EQ(svm_set_slot_raw(vm, 1), 0);
  EXPECT_EQ(svm_get_top(vm), 2);
  svm_push_string(vm, "k", -1);
  ASSERT_EQ(svm_get_slot(vm, 2), 0); // the frozen value reads the same object
  int64_t v = 0;
  svm_get_int(vm, -1, &v);
  EXPECT_EQ(v, 1);
  svm_push_int(vm, 3);
  EXPECT_EQ(svm_freeze(vm, -1), -1);
  EXPECT_EQ(lastError(), "Cannot freeze integer");
  svm_set_top(vm, 0);
  svm_push_int(vm, 1);
  svm_push_int(vm, 1);
  svm_push_int(vm, 1);
  EXPECT_EQ(svm_set_slot_raw(vm, 1), -1);
  EXPECT_EQ(lastError(), "rawset works only on array/table/class and instance");
  EXPECT_EQ(svm_get_top(vm), 1);
  svm_set_top(vm, 0);
}

TEST_F(SvmTest, SlotsAndMembers)
{
  svm_create_class(vm, false);
  svm_push_string(vm, "field", -1);
  svm_push_int(vm, 4);
  ASSERT_EQ(svm_create_slot(vm, 1, false), 0);
  svm_push_string(vm, "field", -1);
  MemberHandle h{};
  // The handle is taken from the class but works on the class and on its instances. Success pops
  // the key; the failing lookup of "nope" leaves it for the caller to pop.
  ASSERT_EQ(svm_get_member_handle(vm, 1, &h), 0);
  EXPECT_EQ(h.is_method, 0);
  EXPECT_EQ(svm_get_top(vm), 1);
  ASSERT_EQ(svm_create_instance(vm, 1), 0);
  svm_push_int(vm, 6);
  ASSERT_EQ(svm_set_by_member_handle(vm, 2, &h), 0);
  ASSERT_EQ(svm_get_by_member_handle(vm, 2, &h), 0);
  int64_t v = 0;
  svm_get_int(vm, -1, &v);
  EXPECT_EQ(v, 6);
  svm_pop(vm, 1);
  // The write went to the instance only, so the class still has its default of 4.
  ASSERT_EQ(svm_get_by_member_handle(vm, 1, &h), 0);
  svm_get_int(vm, -1, &v);
  EXPECT_EQ(v, 4);
  svm_pop(vm, 1);
  svm_push_string(vm, "nope", -1);
  EXPECT_EQ(svm_get_member_handle(vm, 1, &h), -1);
  EXPECT_EQ(lastError(), "wrong index");
  EXPECT_EQ(svm_get_top(vm), 3);
  svm_pop(vm, 1);
  // Instance check: the instance against its class.
  svm_push_copy(vm, 1);
  svm_push_copy(vm, 2);
  // The class lies below the instance, and both stay on the stack after the check.
  EXPECT_EQ(svm_check_instance_of(vm), 1);
  svm_pop(vm, 2);
  svm_push_int(vm, 1);
  svm_push_int(vm, 1);
  EXPECT_EQ(svm_check_instance_of(vm), -1);
  EXPECT_EQ(lastError(), "invalid param type");
  svm_set_top(vm, 0);

  svm_create_table(vm);
  svm_push_int(vm, 1);
  // Only the key is above the table. The failure leaves it there, so pushing the 2 completes the
  // pair for the next call.
  EXPECT_EQ(svm_create_slot(vm, 1, false), -1);
  EXPECT_EQ(lastError(), "not enough params in the stack");
  svm_push_int(vm, 2);
  ASSERT_EQ(svm_create_slot(vm, 1, false), 0);
  svm_push_int(vm, 1);
  ASSERT_EQ(svm_delete_slot(vm, 1, true), 0);
  svm_get_int(vm, -1, &v);
  EXPECT_EQ(v, 2);
  svm_pop(vm, 1);
  svm_push_int(vm, 1);
  // Raw deletion of a key that is already gone succeeds and pushes null, so the return code does
  // not tell whether the slot existed.
  EXPECT_EQ(svm_delete_slot_raw(vm, 1, true), 0);
  EXPECT_EQ(svm_get_type(vm, -1), SDTYPE_NULL);
  svm_set_top(vm, 0);
}

TEST_F(SvmTest, NativeFreeVariablesAndWeakRefs)
{
  svm_push_string(vm, "a", -1);
  svm_push_string(vm, "b", -1);
  // The two values are popped into the closure from the top down, so free variable 0 is "b", the
  // one pushed last. They have no names of their own and share "@NATIVE".
  svm_create_native_closure(vm, [](SDVM *) -> int64_t { return 0; }, 2);
  EXPECT_EQ(svm_get_top(vm), 1);
  EXPECT_STREQ(svm_push_free_variable(vm, 1, 0), "@NATIVE");
  const char *s = nullptr;
  svm_get_string(vm, -1, &s);
  EXPECT_STREQ(s, "b");
  EXPECT_EQ(svm_push_free_variable(vm, 1, 2), nullptr);
  svm_set_top(vm, 0);

  svm_create_table(vm);
  svm_create_weak_ref(vm, 1);
  EXPECT_EQ(svm_get_type(vm, -1), SDTYPE_WEAKREF);
  ASSERT_EQ(svm_push_weak_ref_value(vm, -1), 0);
  EXPECT_EQ(svm_get_type(vm, -1), SDTYPE_TABLE);
  svm_pop(vm, 1);
  // This drops the last strong reference, since the copy pushed from the weak reference was popped
  // before. The table dies and the weak reference, now on top, yields null.
  svm_remove_at(vm, 1);
  ASSERT_EQ(svm_push_weak_ref_value(vm, -1), 0);
  EXPECT_EQ(svm_get_type(vm, -1), SDTYPE_NULL);
  svm_push_int(vm, 3);
  // A value that is not reference counted has no weak form; the integer itself is pushed.
  svm_create_weak_ref(vm, -1);
  EXPECT_EQ(svm_get_type(vm, -1), SDTYPE_INTEGER);
  EXPECT_EQ(svm_push_weak_ref_value(vm, -1), -1);
  EXPECT_EQ(lastError(), "the object must be a weakref");
  svm_set_top(vm, 0);
}

TEST_F(SvmTest, IterateTable)
{
  svm_create_table(vm);
  for (int i = 1; i <= 3; i++)
  {
    svm_push_int(vm, i);
    svm_push_int(vm, i * 10);
    ASSERT_EQ(svm_create_slot(vm, 1, false), 0);
  }
  // Null on top starts the walk. Each successful step pushes a key and a value above the iterator,
  // so the body must pop exactly two to bring it back to the top. The keys add up to 6 and the
  // values to 60.
  svm_push_null(vm);
  int64_t sum = 0;
  while (svm_iterate_next(vm, 1) == 0)
  {
    int64_t k = 0, v = 0;
    svm_get_int(vm, -2, &k);
    svm_get_int(vm, -1, &v);
    sum += k + v;
    svm_pop(vm, 2);
  }
  EXPECT_EQ(sum, 66);
  svm_set_top(vm, 0);
}

TEST_F(SvmTest, GlobalTables)
{
  svm_push_int(vm, 1);
  EXPECT_EQ(svm_set_root_table(vm), -1);
  EXPECT_EQ(lastError(), "invalid type");
  // The integer refused as a root table is still on the stack, so the same value is tried here and
  // popped once afterwards.
  EXPECT_EQ(svm_set_const_table(vm), -1);
  EXPECT_EQ(lastError(), "invalid type, expected table");
  svm_pop(vm, 1);
  svm_create_table(vm);
  EXPECT_EQ(svm_set_const_table(vm), 0);
  svm_push_const_table(vm);
  svm_push_registry_table(vm);
  EXPECT_EQ(svm_get_type(vm, -1), SDTYPE_TABLE);
  EXPECT_EQ(svm_push_default_delegate(vm, SDTYPE_USERPOINTER), -1);
  EXPECT_EQ(lastError(), "the type doesn't have a default delegate");
  EXPECT_EQ(svm_push_default_delegate(vm, SDTYPE_STRING), 0);
  EXPECT_EQ(svm_get_type(vm, -1), SDTYPE_CLASS);
  svm_set_top(vm, 0);
}

// ---------------------------------------------------------------------------
// Release hooks and teardown

std::vector<std::string> *g_released = nullptr;

// Teardown calls the machine's hook, then the shared one, and only then frees the user data. That
// order holds although the user data has a host reference that is not released, a table contains
// itself, and a thread still holds the table.
TEST(SvmWorld, DestroyRunsEveryReleaseHookWithAllAlive)
{
  std::vector<std::string> released;
  g_released = &released;
  SDVM *vm = svm_create_vm(16);
  ASSERT_NE(vm, nullptr);
  static int vmHost, sharedHost;
  svm_set_host_pointer(vm, &vmHost);
  svm_set_vm_release_hook(vm, [](void *p, int64_t size)
                          { g_released->push_back(std::string(p == &vmHost ? "vm" : "?") + std::to_string(size)); });
  svm_set_shared_host_pointer(vm, &sharedHost);
  svm_set_shared_release_hook(vm, [](void *p, int64_t size)
                              { g_released->push_back(std::string(p == &sharedHost ? "shared" : "?") + std::to_string(size)); });
  svm_create_user_data(vm, 16);
  svm_set_release_callback(vm, -1, [](void *, int64_t size) { g_released->push_back("ud" + std::to_string(size)); });
  EXPECT_NE(svm_get_release_callback(vm, -1), nullptr);
  tagSDObject ud;
  svm_get_handle(vm, -1, &ud);
  svm_add_ref(vm, &ud);
  // A cycle through a table and an array, and a thread holding values.
  svm_create_table(vm);
  svm_push_string(vm, "self", -1);
  svm_push_copy(vm, -2);
  // The table sits at -3 under the key and its own copy, so it becomes a member of itself and
  // reference counting alone cannot free it.
  svm_create_slot(vm, -3, false);
  SDVM *thread = svm_create_thread(vm, 16);
  ASSERT_NE(thread, nullptr);
  svm_push_copy(vm, 2);
  svm_push_stack_copy_from(thread, vm, -1);
  svm_destroy_vm(vm);
  // Reset only after the machine is destroyed, because the hooks write through this pointer during
  // teardown and the vector is local to the test.
  g_released = nullptr;
  EXPECT_EQ(released, (std::vector<std::string>{"vm0", "shared0", "ud24"}));
}

TEST(SvmWorld, CollectGarbageFreesCycles)
{
  SDVM *vm = svm_create_vm(16);
  svm_create_table(vm);
  svm_push_string(vm, "self", -1);
  svm_push_copy(vm, -2);
  svm_create_slot(vm, -3, false);
  svm_pop(vm, 1);
  // After the pop only the table's reference to itself is left. The collector answers how many
  // objects it freed: 1 now, and 0 on a second run.
  EXPECT_EQ(svm_collect_garbage(vm), 1);
  EXPECT_EQ(svm_collect_garbage(vm), 0);
  svm_resurrect_unreachable(vm);
  EXPECT_EQ(svm_get_type(vm, -1), SDTYPE_NULL);
  svm_destroy_vm(vm);
}

// Pushing does not enlarge the stack without limit; a host that pushes many values has to reserve
// room first. The statement runs in a child process, and its error output must contain
// "svm_push_int".
TEST(SvmDeathTest, PushPastTheStackIsFatal)
{
  EXPECT_DEATH(
      {
        SDVM *vm = svm_create_vm(0);
        for (int i = 0; i < 100000; i++)
          svm_push_int(vm, i);
      },
      "svm_push_int");
}
} // namespace
