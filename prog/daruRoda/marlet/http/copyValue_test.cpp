/*
 * Checks that values and calls cross from one script machine to another intact. The fixture's
 * helper evaluates an expression in a source machine, copies the result over and returns the
 * destination's rendering joined with the verdict and the error text, so one string comparison
 * covers all three. Where a rendering would hide the detail, the tests read the destination's
 * stack directly. Tests that start without the helper bind the two machines themselves.
 */
#include "prog/daruRoda/marlet/http/copyValue.h"

#include "prog/daruRoda/marlet/http/eventBusTestUtil.h"
#include "script/stdlib/sdStream.h"

namespace
{
using bustest::BusFixture;

class CopyValue : public BusFixture
{
protected:
  // Copies the value of the source expression from the first machine into the second:
  // the rendered copy, whether it all arrived, and the error text.
  std::string copy(const std::string &expr)
  {
    // Later calls in the same test reuse this pair: index 0 is the source, index 1 the
    // destination.
    if (machines.empty())
    {
      bound("from", 1);
      bound("to", 1);
    }
    SDVM *from = machines[0].vm;
    SDVM *to = machines[1].vm;
    Sdbind::Object v = run(machines[0], "return {v = " + expr + "}").getSlot("v");
    int64_t fromTop = svm_get_top(from), toTop = svm_get_top(to);
    v.push(from);
    // Starts non-empty so that a successful copy has to clear it: "null ok" would otherwise come
    // out as "null okstale".
    std::string error = "stale";
    bool ok = copy_value_to_vm(from, -1, to, &error);
    std::string out = sdmodulestest::render(to, Sdbind::Object::fromStack(to, -1).getHandle());
    // One value must arrive even when the copy fails, and the source may keep only the value
    // pushed above.
    EXPECT_EQ(svm_get_top(to), toTop + 1);
    EXPECT_EQ(svm_get_top(from), fromTop + 1);
    svm_set_top(from, fromTop);
    svm_set_top(to, toTop);
    return out + (ok ? " ok" : " FAIL ") + (ok ? error : error);
  }
};

TEST_F(CopyValue, Table)
{
  // A refused element leaves null in an array, so later positions hold, but its key is missing
  // from a table. The depth in the message counts the containers around the refused value: 0 for a
  // bare function, 1 inside an array or table. The smallest integer is written as a subtraction
  // because its magnitude does not fit a positive 64-bit literal.
  struct Case
  {
    const char *expr;
    const char *copied;
  } cases[] = {
      {"null", "null ok"},
      {"[true, 5, -9223372036854775807 - 1, 1.5, \"s\"]", "[true, 5, -9223372036854775808, 1.5, \"s\"] ok"},
      {"{a = {b = [1, {c = \"d\"}]}}", "{a = {b = [1, {c = \"d\"}]}} ok"},
      {"[1, @() 1, \"x\"]", "[1, null, \"x\"] FAIL Unexpected obj #-1 type 8000100 (depth: 1)"},
      {"{k = 1, f = @() 1}", "{k = 1} FAIL Unexpected obj #-1 type 8000100 (depth: 1)"},
      {"{x = 1, y = \"two\"}", "{x = 1, y = \"two\"} ok"},
      {"@() 1", "null FAIL Unexpected obj #-1 type 8000100 (depth: 0)"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(copy(c.expr), c.copied) << c.expr;
}

TEST_F(CopyValue, StringsKeepZeroBytesAndFloatsStayExact)
{
  bound("from", 1);
  bound("to", 1);
  SDVM *from = machines[0].vm, *to = machines[1].vm;
  // The length is given because the zero byte would end a C string after "a".
  svm_push_string(from, "a\0b", 3);
  // The error text is optional: null is accepted here.
  ASSERT_TRUE(copy_value_to_vm(from, -1, to, nullptr));
  const char *text = nullptr;
  int64_t length = 0;
  svm_get_string_with_length(to, -1, &text, &length);
  EXPECT_EQ(std::string(text, size_t(length)), std::string("a\0b", 3));
  svm_push_float(from, 0.1f);
  ASSERT_TRUE(copy_value_to_vm(from, -1, to, nullptr));
  float f = 0;
  svm_get_float(to, -1, &f);
  EXPECT_EQ(f, 0.1f);
  svm_set_top(from, 0);
  svm_set_top(to, 0);
}

TEST_F(CopyValue, BlobsAndSelfReference)
{
  // This call also binds the two machines that the lines below index.
  EXPECT_EQ(copy("(function() { let b = B.blob()\nb.writestring(\"xyz\")\nreturn b })()"), "instance ok");
  SDVM *to = machines[1].vm;
  Sdbind::Object b = run(machines[0], "let b = B.blob()\nb.writestring(\"xyz\")\nreturn {b}").getSlot("b");
  b.push(machines[0].vm);
  ASSERT_TRUE(copy_value_to_vm(machines[0].vm, -1, to, nullptr));
  void *data = nullptr;
  ASSERT_GE(svmstd_get_blob_data(to, -1, &data), 0);
  EXPECT_EQ(svmstd_get_blob_size(to, -1), 3);
  EXPECT_EQ(std::string(static_cast<char *>(data), 3), "xyz");
  svm_set_top(to, 0);
  svm_set_top(machines[0].vm, 0);
  std::string r = copy("(function() { let t = {}\nt.me <- t\nreturn t })()");
  // The table holds itself, so only the depth limit ends the copy. The rendering is some 200
  // levels long, hence the shortened failure output.
  EXPECT_NE(r.find("FAIL Nesting deeper than 200 levels"), std::string::npos) << r.substr(0, 200);
}

TEST_F(CopyValue, CallFunctionInAnotherMachine)
{
  bound("from", 1);
  bound("to", 1);
  SDVM *caller = machines[0].vm, *target = machines[1].vm;
  Sdbind::Object api =
      run(machines[1], "return {n = 10, a = {n = 5, b = function(x, y) { return [this.n, x, y] }}, c = @(x) x * 2}");
  auto call = [&](const std::string &argsExpr)
  {
    Sdbind::Object args = run(machines[0], "return " + argsExpr);
    svm_set_top(caller, 0);
    svm_push_null(caller);
    args.push(caller);
    // Unpack the array into the frame: `this`, the path, the arguments.
    int64_t count = svm_get_size(caller, 2);
    // Each round pushes an index and has it replaced by that element. For ["c", 21] the frame
    // grows to null, array, "c", 21; removing the array leaves the path at 2 and the arguments
    // from 3.
    for (int64_t i = 0; i < count; i++)
    {
      svm_push_int(caller, i);
      svm_get_slot_raw(caller, 2);
    }
    svm_remove_at(caller, 2);
    int64_t r = call_function_in_vm(caller, target, &api.getHandle());
    std::string out = r == 1 ? sdmodulestest::render(caller, Sdbind::Object::fromStack(caller, -1).getHandle()) : "raised";
    svm_clear_error(caller);
    svm_set_top(caller, 0);
    return out;
  };
  // `this` is the table that holds the function, so n reads 5 from `a` and not 10 from the root.
  EXPECT_EQ(call("[[\"a\", \"b\"], 1, {k = \"v\"}]"), "[5, 1, {k = \"v\"}]");
  EXPECT_EQ(call("[\"c\", 21]"), "42");
  EXPECT_EQ(call("[[\"a\", \"missing\"], 1]"), "null");
  // A path that ends at something other than a function gives null, as a missing name does; an
  // argument that cannot be copied raises instead.
  EXPECT_EQ(call("[\"n\"]"), "null");
  EXPECT_EQ(call("[\"c\", @() 1]"), "raised");
  // The target's stack must be level again after all the calls, the raised one included.
  EXPECT_EQ(svm_get_top(target), 0);
}
// Instances are copied as tables of their members; a class with methods cannot travel.
// Copying walks the source's instances, which must leave their classes whole: the
// source's methods still run after several copies.
TEST_F(CopyValue, ClassesAndInstancesFromModuleExports)
{
  EXPECT_EQ(copy("(function() { let C = class { x = 1\n y = [2] }\n return {c = C, i = C(), j = C()} })()"),
            "{c = {x = 1, y = [2]}, i = {x = 1, y = [2]}, j = {x = 1, y = [2]}} ok");
  EXPECT_EQ(copy("class { x = 1\n f = @() 1 }"), "{x = 1} FAIL Unexpected obj #-1 type 8000100 (depth: 1)");
  Sdbind::Object e = run(machines[0], "class K { t = null\n function m() { return this.t.len() }\n"
                                      "  constructor() { this.t = [1, 2] } }\n"
                                      "return {k = K(), list = [K(), K()], probe = @() K().m() + K().m()}");
  SDVM *from = machines[0].vm, *to = machines[1].vm;
  for (int round = 0; round < 5; round++)
  {
    e.push(from);
    std::string error;
    EXPECT_FALSE(copy_value_to_vm(from, -1, to, &error));
    // Only the start of the message is compared, because the depth depends on which refused method
    // was met last.
    EXPECT_EQ(error.rfind("Unexpected obj #-1 type 8000100 (depth: ", 0), 0u) << error;
    svm_set_top(from, 0);
    svm_set_top(to, 0);
  }
  Sdbind::Object sum;
  ASSERT_TRUE(Sdbind::FunctionRef(from, Sdbind::Object(from, make_null()), e.getSlot("probe")).evaluate(sum));
  // Two fresh instances each return the length of [1, 2], so 2 + 2.
  EXPECT_EQ(sum.getHandle().integer, 4);
}
} // namespace
