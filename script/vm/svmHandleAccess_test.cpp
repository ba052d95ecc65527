/*
 * Checks the handle calls against values produced by compiling and running small script
 * expressions. The fixture gives each test a fresh VM, and its helper turns source text into a
 * handle that a list of references keeps alive until teardown. Values made directly through the
 * stack API have no such protection, so those tests hold a reference themselves or leave the value
 * on the stack while they use it. Tables of cases cover the limits of ranges and depth.
 */
#include "script/vm/svmHandleAccess.h"

#include "script/vm/svmApi.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace
{
class HandleAccessTest : public ::testing::Test
{
protected:
  SDVM *vm = nullptr;
  std::vector<ValueRef> kept;

  void SetUp() override { vm = svm_create_vm(64); }
  void TearDown() override
  {
    // The references must go first, while the VM that owns their values still exists.
    kept.clear();
    svm_destroy_vm(vm);
  }

  // The value the expression gives, kept alive for the test.
  tagSDObject value(const std::string &expression, const std::string &lead = "")
  {
    std::string source = lead + "return " + expression;
    EXPECT_EQ(svm_compile_source(vm, source.c_str(), -1, "h.mrl", true, nullptr), 0) << expression;
    svm_push_root_table(vm);
    EXPECT_EQ(svm_call_closure(vm, 1, true, true), 0);
    tagSDObject h;
    svm_get_handle(vm, -1, &h);
    // The reference is taken before the pop, which may otherwise drop the last one and leave the
    // handle dangling. The two popped entries are the closure and its result.
    kept.emplace_back(h);
    svm_pop(vm, 2);
    return h;
  }
};

TEST_F(HandleAccessTest, FunctionInfoOfClosuresAndNatives)
{
  HandleFunctionInfo info{};
  EXPECT_EQ(svm_get_handle_function_info(value("1"), &info), -1);
  EXPECT_EQ(svm_get_handle_function_info(value("function named() {}"), nullptr), -1);
  ASSERT_EQ(svm_get_handle_function_info(value("function named() {\n}", "\n\n"), &info), 0);
  EXPECT_STREQ(info.name, "named");
  EXPECT_STREQ(info.source, "h.mrl");
  EXPECT_EQ(info.line, 3);
  // A native closure created without a name reports the fallback text.
  svm_create_native_closure(vm, [](SDVM *) -> int64_t { return 0; }, 0);
  tagSDObject native;
  svm_get_handle(vm, -1, &native);
  // Keeps the closure alive once the pop has removed it from the stack.
  ValueRef hold(native);
  svm_pop(vm, 1);
  ASSERT_EQ(svm_get_handle_function_info(native, &info), 0);
  EXPECT_STREQ(info.name, "unknown");
  EXPECT_STREQ(info.source, "native");
  EXPECT_EQ(info.line, -1);
}

TEST_F(HandleAccessTest, ReadArrayFloats)
{
  // The string sits in the middle to show that it is stored as 0.0 and the elements after it are
  // still read.
  tagSDObject a = value("[1, 2.5, \"x\", true]");
  struct Case
  {
    int32_t first, count;
    int64_t result;
    std::vector<float> written;
  } cases[] = {
    {0, 4, 0, {1.0f, 2.5f, 0.0f, 1.0f}},
    {2, 3, -1, {}},
    {0, 0, 0, {}},
    {-1, 1, -1, {}},
    {1, INT32_MAX, -1, {}}, // would wrap to a negative end in 32 bits
    {4, 0, 0, {}},
  };
  for (const Case &c : cases)
  {
    // The filler -7 shows which elements were written: a rejected range must leave all four
    // unchanged, and an empty one as well, even when it starts at the end of the array.
    float out[4] = {-7, -7, -7, -7};
    EXPECT_EQ(svm_read_array_floats(a, c.first, c.count, out), c.result) << c.first << " " << c.count;
    for (size_t i = 0; i < 4; i++)
      EXPECT_EQ(out[i], i < c.written.size() ? c.written[i] : -7.0f) << c.first << " " << i;
  }
  float out[1];
  EXPECT_EQ(svm_read_array_floats(value("{}"), 0, 0, out), -1);
  EXPECT_EQ(svm_read_array_floats(a, 0, 1, nullptr), -1);
}

TEST_F(HandleAccessTest, ArrayIntAndFloatElements)
{
  // The third element is 2^32 + 5, so the integer read gives 5, while the float read gives the
  // nearest float to the full value.
  tagSDObject a = value("[2.9, -2.9, 4294967301, \"s\", true]");
  EXPECT_EQ(svm_get_array_int(a, 0, 9), 2);
  EXPECT_EQ(svm_get_array_int(a, 1, 9), -2);
  EXPECT_EQ(svm_get_array_int(a, 2, 9), 5);
  EXPECT_EQ(svm_get_array_int(a, 3, 9), 9);
  EXPECT_EQ(svm_get_array_int(a, 4, 9), 1);
  EXPECT_EQ(svm_get_array_int(a, -1, 9), 9);
  EXPECT_EQ(svm_get_array_int(a, 5, 9), 9);
  EXPECT_EQ(svm_get_array_float(a, 0, 7.0f), 2.9f);
  EXPECT_EQ(svm_get_array_float(a, 2, 7.0f), 4294967301.0f);
  EXPECT_EQ(svm_get_array_float(a, 3, 7.0f), 7.0f);
  // A handle that is no array gives the default, just like an index out of range.
  EXPECT_EQ(svm_get_array_float(value("5"), 0, 7.0f), 7.0f);
}

TEST_F(HandleAccessTest, MemberLookupIsQuietAndBorrowed)
{
  tagSDObject t = value("{a = [1]}");
  // The out handle starts as an integer, so the later null check proves that a failed lookup
  // overwrites it.
  tagSDObject key = value("\"a\""), missing = value("\"b\""), out = make_integer(3);
  ASSERT_EQ(svm_get_handle_member(vm, &t, &key, &out, 1), 0);
  EXPECT_EQ(out.type, SDTYPE_ARRAY);
  EXPECT_EQ(out.array->refCount, 1u); // only the table holds it
  EXPECT_EQ(svm_get_handle_member(vm, &t, &missing, &out, 0), -1);
  EXPECT_EQ(out.type, SDTYPE_NULL);
  // The last error is still null after the miss, which shows that the lookup was quiet.
  svm_push_last_error(vm);
  EXPECT_EQ(svm_get_type(vm, -1), SDTYPE_NULL);
  svm_pop(vm, 1);
}

TEST_F(HandleAccessTest, TruthAndComparison)
{
  // Both zeros count as false whatever their sign, while the empty string and the empty array in
  // the next list count as true.
  for (const char *f : {"null", "false", "0", "0.0", "-0.0"})
  {
    tagSDObject v = value(f);
    EXPECT_EQ(svm_get_handle_truth(&v), 0) << f;
  }
  for (const char *t : {"1", "\"\"", "[]", "0.5", "true"})
  {
    tagSDObject v = value(t);
    EXPECT_EQ(svm_get_handle_truth(&v), 1) << t;
  }
  tagSDObject one = value("1"), two = value("2.0"), t1 = value("{}"), t2 = value("{}");
  int64_t r = 0;
  ASSERT_TRUE(svm_compare_handle_values(vm, &one, &two, &r));
  EXPECT_LT(r, 0);
  // Two separate tables have no order, so the comparison fails and raises an error, which is
  // cleared before the VM is used again.
  EXPECT_FALSE(svm_compare_handle_values(vm, &t1, &t2, &r));
  svm_clear_error(vm);
  tagSDObject onef = value("1.0");
  EXPECT_TRUE(svm_handles_equal(vm, &one, &onef));
}

TEST_F(HandleAccessTest, DeepEquality)
{
  // The same pair appears with different depths to pin the count: {a = 1} fails at 0 and passes at
  // 1, and [[1]] fails at 1 and passes at 2. Numbers and strings need no depth.
  struct Case
  {
    const char *a, *b;
    int32_t depth;
    bool equal;
  } cases[] = {
    {"1", "1.0", 0, true},
    {"{a = 1}", "{a = 1}", 1, true},
    {"{a = 1}", "{a = 1}", 0, false},
    {"{a = 1}", "{a = 2}", 1, false},
    {"{a = 1}", "{b = 1}", 1, false},
    {"[[1]]", "[[1]]", 1, false},
    {"[[1]]", "[[1]]", 2, true},
    {"[]", "[]", 1, true},
    {"[1]", "[1, 2]", 5, false},
    {"\"x\"", "\"x\"", 0, true},
  };
  for (const Case &c : cases)
  {
    tagSDObject a = value(c.a), b = value(c.b);
    EXPECT_EQ(svm_handles_equal_deep(&a, &b, c.depth), c.equal) << c.a << " " << c.b << " " << c.depth;
  }
  tagSDObject cls = value("class { x = 0 }");
  svm_push_handle(vm, &cls);
  svm_create_instance(vm, -1);
  // The first instance now lies on top of the class, which is why the class is at -2.
  svm_create_instance(vm, -2);
  tagSDObject i1, i2;
  svm_get_handle(vm, -1, &i1);
  svm_get_handle(vm, -2, &i2);
  // Two instances of one class differ however much depth is given, since only tables and arrays
  // are walked. Both are still on the stack here, which keeps their handles valid.
  EXPECT_FALSE(svm_handles_equal_deep(&i1, &i2, 10));
  svm_pop(vm, 3);
  // The per-level limit: a copy of a 1025-entry table is never deep-equal.
  tagSDObject big = value("(function() { local t = {}; for (local i = 0; i < 1025; i++) t[i] <- i; return t })()");
  tagSDObject copy = value("(function() { local t = {}; for (local i = 0; i < 1025; i++) t[i] <- i; return t })()");
  EXPECT_FALSE(svm_handles_equal_deep(&big, &copy, 3));
  // With 1024 entries the tables are exactly at the limit and are compared entry by entry.
  tagSDObject smaller = value("(function() { local t = {}; for (local i = 0; i < 1024; i++) t[i] <- i; return t })()");
  tagSDObject smallerCopy = value("(function() { local t = {}; for (local i = 0; i < 1024; i++) t[i] <- i; return t })()");
  EXPECT_TRUE(svm_handles_equal_deep(&smaller, &smallerCopy, 3));
}

TEST_F(HandleAccessTest, UserDataPayload)
{
  void *payload = nullptr;
  uint64_t tag = 0;
  // A table is refused, so neither the payload nor the tag is set by this call.
  tagSDObject t = value("{}");
  EXPECT_EQ(svm_get_handle_user_data(&t, &payload, &tag), -1);
  void *made = svm_create_user_data(vm, 16);
  svm_set_type_tag(vm, -1, 77);
  tagSDObject ud;
  svm_get_handle(vm, -1, &ud);
  // A null tag pointer is allowed and simply skips the tag.
  ASSERT_EQ(svm_get_handle_user_data(&ud, &payload, nullptr), 0);
  EXPECT_EQ(payload, made);
  EXPECT_EQ(uintptr_t(payload) % 8, 0u);
  ASSERT_EQ(svm_get_handle_user_data(&ud, &payload, &tag), 0);
  EXPECT_EQ(tag, 77u);
  // The user data stays on the stack until here because the handle and payload are only borrowed.
  svm_pop(vm, 1);
}
} // namespace
