/*
 * Checks the memory-inspection natives by running small scripts in a new VM and comparing what
 * they return as text. The fixture binds the natives into the root table; run() compiles a source,
 * calls it and turns its result or error into a string through text(). RENDER flattens a figures
 * table into one line, so one comparison covers the total and the six histograms. The expected
 * byte counts change with the VM's object sizes.
 */
#include "script/vm/svmMemTrace.h"

#include "prog/engine/log/logCapture.h"
#include "script/vm/sdVM.h"
#include "script/vm/sharedState.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
void quiet(SDVM *, const char *, ...) {}

// Tests get a VM each, while the run() calls within one test share its root table; the deep chain
// relies on that to reach its script by name.
class MemInspect : public ::testing::Test
{
protected:
  MemInspect()
  {
    vm = svm_create_vm(1024);
    svm_set_print_functions(vm, quiet, quiet);
    svm_push_root_table(vm);
    // Registration expects its target table on the stack top and leaves it there, hence the pop.
    svm_register_memtrace_natives(vm);
    svm_pop(vm, 1);
  }
  ~MemInspect() override { svm_destroy_vm(vm); }

  // Runs the script against the root table; its result as text, or "error: <message>".
  std::string run(const std::string &source)
  {
    int64_t top = svm_get_top(vm);
    svm_push_root_table(vm);
    tagSDObject root{};
    svm_get_handle(vm, -1, &root);
    std::string out;
    if (svm_compile_source(vm, source.data(), int64_t(source.size()), "t", false, &root) == 0)
    {
      svm_push_root_table(vm);
      if (svm_call_closure(vm, 1, true, false) == 0)
        out = text(-1);
      else
      {
        svm_push_last_error(vm);
        out = "error: " + text(-1);
      }
    }
    else
    {
      svm_push_last_error(vm);
      out = "compile: " + text(-1);
    }
    // Drops what the path taken left behind (closure, result or error), so repeated runs start
    // from the same stack height.
    svm_set_top(vm, top);
    return out;
  }

  std::string text(int64_t index)
  {
    if (svm_get_type(vm, index) == SDTYPE_NULL)
      return "null";
    svm_push_as_string(vm, index);
    const char *s = nullptr;
    int64_t n = 0;
    svm_get_string_with_length(vm, -1, &s, &n);
    // Copied before the pop, because s points into the string the stack slot holds.
    std::string t(s, size_t(n));
    svm_pop(vm, 1);
    return t;
  }

  SDVM *vm;
};

// Renders a figures table: size, then each histogram as k=v pairs sorted by key text.
const char RENDER[] = "function hist(t) { local keys = []\n foreach (k, v in t) keys.append($\"{k}={v}\")\n"
                      " keys.sort()\n local s = \"\"\n foreach (k in keys) s += k + \" \"\n return \"{\" + s + \"}\" }\n"
                      "function figures(x) { local r = get_marlet_object_size(x)\n"
                      " return $\"{r.size} {hist(r.size_histogram)} {hist(r.type_count_histogram)} "
                      "{hist(r.type_size_histogram)} {hist(r.table_nodes_histogram)} "
                      "{hist(r.string_lengths_histogram)} {hist(r.array_lengths_histogram)}\" }\n";

TEST_F(MemInspect, FiguresMatchTheEdgeCases)
{
  struct Case
  {
    const char *expr;
    const char *expected;
  };
  // An array comes to 88 bytes plus 16 per element here: 120, 136 and 152 for 2, 3 and 4. Three
  // equal strings are one shared object, counted 3 times but sized once: 136 + 68 = 204. A string
  // passed directly is 84, the same 68 plus the 16 of a bare value. Histogram keys sort as text,
  // so 136 precedes 68.
  const Case cases[] = {
      {"5", "16 {16=1 } {integer=1 } {integer=16 } {} {} {}"},
      {"\"abc\"", "84 {84=1 } {string=1 } {string=84 } {} {3=1 } {}"},
      {"[\"abc\", \"abc\", \"abc\"]", "204 {136=1 68=1 } {array=1 string=3 } {array=136 string=68 } {} {3=3 } {3=1 }"},
      {"[get_marlet_object_size, get_marlet_object_size]",
       "256 {120=1 136=1 } {array=1 nativeclosure=2 } {array=120 nativeclosure=136 } {} {} {2=1 }"},
      {"[1, null, 2.5, true]", "152 {152=1 } {array=1 bool=1 float=1 integer=1 null=1 } {array=152 } {} {} {4=1 }"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(run(std::string(RENDER) + "return figures(" + c.expr + ")"), c.expected) << c.expr;
}

TEST_F(MemInspect, SharedAndSelfReferencesAreCountedOnce)
{
  // Two references to one table: accounted once, counted twice; an instance twice.
  std::string r = run(std::string(RENDER) + "local t = {}\nreturn figures([t, t])");
  EXPECT_NE(r.find("table=2"), std::string::npos) << r;
  r = run(std::string(RENDER) + "class C {}\nlocal c = C()\nlocal a = get_marlet_object_size([c, c])\n"
                                "return a.type_size_histogram.instance");
  // Instances are added per reference: 2 * 112 = 224.
  EXPECT_EQ(r, "224");
  r = run("local t = {}\nt.me <- t\nreturn get_marlet_object_size_as_string(t)");
  EXPECT_EQ(r.rfind("WARNING: Recursion detected\n", 0), 0u) << r;
  // The reference from t back to itself adds neither a count nor bytes: the size equals that of a
  // table whose slot holds an integer.
  EXPECT_EQ(run("local t = {}\nt.me <- t\nreturn get_marlet_object_size(t).type_count_histogram.table"), "1");
  r = run("local t = {}\nt.me <- t\nreturn get_marlet_object_size(t).size");
  EXPECT_EQ(run("local t = {me = 1}\nreturn get_marlet_object_size(t).size"), r);
  // A weak reference is not followed to its table; it counts as one unknown of 16 bytes.
  EXPECT_EQ(run("local t = {}\nlocal r = get_marlet_object_size([t.weakref()])\n"
                "return $\"{r.type_count_histogram.unknown} {r.type_size_histogram.unknown}\""),
            "1 16");
}

TEST_F(MemInspect, ReportText)
{
  std::string r = run("return get_marlet_object_size_as_string([{}, get_marlet_object_size])");
  EXPECT_NE(r.find("Size histogram:\n"), std::string::npos) << r;
  // The empty table and the native closure are 136 bytes each, so they share one line.
  EXPECT_NE(r.find("  136 bytes = 2 items (table, nativeclosure)\n"), std::string::npos) << r;
  EXPECT_NE(r.find("Total strings = 0\nUnique strings = 0\n"), std::string::npos) << r;
  std::string s = run("return get_marlet_object_size_as_string(\"abc\")");
  EXPECT_NE(s.find("Size = 84\n"), std::string::npos) << s;
  EXPECT_NE(s.find("Total strings = 1\nUnique strings = 1\n"), std::string::npos) << s;
  EXPECT_NE(s.find("String lengths histogram:\n  3 chars = 1 items\n"), std::string::npos) << s;
}

TEST_F(MemInspect, SizeLimit)
{
  EXPECT_EQ(run("return is_marlet_object_larger_than([1, 2], 0)"), "error: size limit must be positive, got 0");
  EXPECT_EQ(run("return is_marlet_object_larger_than([1, 2], -7)"), "error: size limit must be positive, got -7");
  // The size is measured first and spliced into the next scripts. A limit equal to it answers
  // false, one byte less answers true.
  std::string full = run("local x = [\"abc\", {a = [1]}]\nreturn get_marlet_object_size(x).size");
  EXPECT_EQ(run("local x = [\"abc\", {a = [1]}]\nreturn is_marlet_object_larger_than(x, " + full + ")"), "false");
  EXPECT_EQ(run("local x = [\"abc\", {a = [1]}]\nreturn is_marlet_object_larger_than(x, " + full + " - 1)"), "true");
}

TEST_F(MemInspect, TracerCallsOnlyLog)
{
  LogCapture capture;
  EXPECT_EQ(run("reset_cur_vm()\nreset_all()\ndump_cur_vm(1)\ndump_all(\"x\", 2)\nreturn 1"), "1");
  std::string text = capture.text();
  for (const char *name : {"reset_statistics_for_current_vm", "reset_all", "dump_statistics_for_current_vm", "dump_all"})
    EXPECT_NE(text.find(std::string("compile exe with SdVarTrace=yes to call sdmemtrace::") + name), std::string::npos) << text;
}

// A chain a million tables deep is walked without recursion.
TEST_F(MemInspect, WalksAMillionDeepChain)
{
  const int depth = 1000000;
  svm_create_table(vm);
  for (int i = 1; i < depth; i++)
  {
    svm_create_table(vm);
    svm_push_string(vm, "n", -1);
    // Before this push -3 is the previous table; after it, -3 is the new one, which receives the
    // slot. Removing the previous table then leaves one value on the stack per round.
    svm_push_copy(vm, -3);
    svm_create_slot(vm, -3, false);
    svm_remove_at(vm, -2);
  }
  svm_push_root_table(vm);
  svm_push_string(vm, "chain", -1);
  svm_push_copy(vm, -3);
  svm_create_slot(vm, -3, false);
  // The root slot now keeps the chain alive, so both stack values can go.
  svm_pop(vm, 2);
  std::string size = run("return get_marlet_object_size(chain).type_count_histogram.table");
  EXPECT_EQ(size, std::to_string(depth));
  EXPECT_EQ(run("return is_marlet_object_larger_than(chain, 1000)"), "true");
}
} // namespace
