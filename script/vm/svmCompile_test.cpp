#include "script/vm/svmApi.h"

#include "script/compiler/compiler.h"
#include "script/compiler/compilerStreams.h"
#include "script/compiler/diagnostics.h"
#include "script/compiler/syntaxTree.h"
#include "script/vm/testasm/vmAssembler.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
struct Report
{
  int severity;
  std::string message;
  std::string source;
  int64_t line;
  int64_t column;
  std::string excerpt;
};

std::vector<Report> g_reports;

void collect_report(SDVM *, int severity, const char *message, const char *source, int64_t line, int64_t column,
                    const char *excerpt)
{
  g_reports.push_back({severity, message ? message : "", source ? source : "", line, column, excerpt ? excerpt : ""});
}

std::vector<std::pair<std::string, int64_t>> g_lines;

void collect_line(SDVM *, const char *source, int64_t line)
{
  g_lines.emplace_back(source ? source : "", line);
}

std::string g_printed;

std::string text_or_null(const char *text)
{
  return text ? "\"" + std::string(text) + "\"" : "null";
}

std::string text_of(const SDCompilation::MemoryOutputStream &out)
{
  return std::string(reinterpret_cast<const char *>(out.data()), out.size());
}

void collect_print(SDVM *, const char *format, ...)
{
  char buffer[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  g_printed += buffer;
}

class CompileTest : public ::testing::Test
{
protected:
  SDVM *vm = nullptr;

  void SetUp() override
  {
    vm = svm_create_vm(64);
    ASSERT_NE(vm, nullptr);
    g_reports.clear();
    g_lines.clear();
    g_printed.clear();
    svm_set_compile_error_handler(vm, collect_report);
    svm_set_print_functions(vm, collect_print, collect_print);
  }
  void TearDown() override { svm_destroy_vm(vm); }

  std::string lastError()
  {
    svm_push_last_error(vm);
    std::string out = svm_get_type(vm, -1) == SDTYPE_STRING ? topString() : "<none>";
    svm_pop(vm, 1);
    return out;
  }

  std::string topString()
  {
    const char *s = nullptr;
    return svm_get_string(vm, -1, &s) == 0 ? s : "<not a string>";
  }

  // Calls the function on the top with the root table as `this`, pops it, and answers
  // the result converted to text ("<failed: message>" when the call fails).
  std::string callTop()
  {
    svm_push_root_table(vm);
    std::string out;
    if (svm_call_closure(vm, 1, true, false) != 0)
      out = "<failed: " + lastError() + ">";
    else
    {
      svm_push_as_string(vm, -1);
      out = topString();
      svm_pop(vm, 2);
    }
    svm_pop(vm, 1);
    return out;
  }

  // Compiles and runs the source through the embedding interface.
  std::string run(const std::string &source)
  {
    if (svm_compile_source(vm, source.data(), int64_t(source.size()), "run.mrl", true, nullptr) != 0)
      return "<compile: " + lastError() + ">";
    return callTop();
  }
};

// ---------------------------------------------------------------------------
// One-step compilation

TEST_F(CompileTest, CompileErrorsReachTheHandlerWithTheirPositions)
{
  struct Case
  {
    const char *source;
    int64_t line;
    int64_t column;
    const char *message; // the text after "ERROR: "
  } cases[] = {
      {"return 1 +", 1, 9, "expected 'expression'"},
      {"local x = 1\nlocal y = \"abc\nreturn y", 2, 10, "newline in a constant"},
      {"local a = 1\n  ::print(nope)\n", 2, 10, "Unknown variable [nope]"},
      {"let x = 1\nx = 2\n", 2, 0,
       "can't assign to binding 'x' (probably declaring using 'local' was intended, but 'let' was used)"},
      {"const Z = 10 / 0", 1, 10, "integer division by zero"},
      {"local v = (1 + 2\nreturn v", 2, 0, "expected ')'"},
  };
  for (const Case &c : cases)
  {
    g_reports.clear();
    int64_t top = svm_get_top(vm);
    EXPECT_EQ(svm_compile_source(vm, c.source, -1, "case.mrl", true, nullptr), -1) << c.source;
    EXPECT_EQ(svm_get_top(vm), top) << c.source;
    ASSERT_EQ(g_reports.size(), 1u) << c.source;
    const Report &r = g_reports[0];
    EXPECT_EQ(r.severity, 2) << c.source;
    EXPECT_EQ(r.message, std::string("ERROR: ") + c.message) << c.source;
    EXPECT_EQ(r.source, "case.mrl") << c.source;
    EXPECT_EQ(r.line, c.line) << c.source;
    EXPECT_EQ(r.column, c.column) << c.source;
    EXPECT_EQ(lastError(), r.message) << c.source;
    // Without the raise-error flag the handler hears nothing; the last error is the same.
    g_reports.clear();
    svm_clear_error(vm);
    EXPECT_EQ(svm_compile_source(vm, c.source, -1, "case.mrl", false, nullptr), -1) << c.source;
    EXPECT_TRUE(g_reports.empty()) << c.source;
    EXPECT_EQ(lastError(), std::string("ERROR: ") + c.message) << c.source;
  }
}

TEST_F(CompileTest, CompiledClosureRunsAndHasNoEnvironment)
{
  EXPECT_EQ(run("return 6 * 7"), "42");
  EXPECT_EQ(run("local function f(a, b = 2) { return a * b }\nreturn f(5) + f(1, 3)"), "13");
  // The compiled function reads its `this`: the caller chooses it.
  ASSERT_EQ(svm_compile_source(vm, "return this.k", -1, "env.mrl", true, nullptr), 0);
  svm_create_table(vm);
  svm_push_string(vm, "k", -1);
  svm_push_int(vm, 9);
  ASSERT_EQ(svm_create_slot(vm, -3, false), 0);
  ASSERT_EQ(svm_call_closure(vm, 1, true, true), 0);
  int64_t k = 0;
  EXPECT_EQ(svm_get_int(vm, -1, &k), 0);
  EXPECT_EQ(k, 9);
  svm_pop(vm, 2);
  EXPECT_EQ(svm_get_top(vm), 0);
}

// Walking an instance hands out its fields and methods with references of their own: the
// class keeps its method and the instance its field however often they were walked.
TEST_F(CompileTest, ForeachOverAnInstanceKeepsItsMembers)
{
  EXPECT_EQ(run("class C { t = null\n function m() { return this.t.len() }\n constructor() { this.t = [1, 2, 3] } }\n"
                "local c = C()\nlocal n = 0\n"
                "for (local r = 0; r < 50; r++) foreach (k, v in c) n++\n"
                "c = null\nlocal d = C()\n"
                "return n + d.m() * 1000 + C().m()"),
            "3153"); // three members (t, m, constructor) fifty times
}

TEST_F(CompileTest, BindingsAreSeenAsConstants)
{
  svm_create_table(vm);
  svm_push_string(vm, "seed", -1);
  svm_push_int(vm, 40);
  ASSERT_EQ(svm_create_slot(vm, -3, false), 0);
  tagSDObject bindings;
  svm_get_handle(vm, -1, &bindings);
  ASSERT_EQ(svm_compile_source(vm, "return seed + 2", -1, "b.mrl", true, &bindings), 0);
  svm_remove_at(vm, -2);
  EXPECT_EQ(callTop(), "42");
  EXPECT_EQ(svm_get_top(vm), 0);
}

TEST_F(CompileTest, NullOrNegativeLengthSourceIsReadToItsZeroByte)
{
  const char text[] = "return 5\0return 6";
  ASSERT_EQ(svm_compile_source(vm, text, -1, "z.mrl", true, nullptr), 0);
  EXPECT_EQ(callTop(), "5");
  // A null text with any length compiles as the empty source.
  ASSERT_EQ(svm_compile_source(vm, nullptr, 12, "z.mrl", true, nullptr), 0);
  EXPECT_EQ(callTop(), "null");
}

// Methods called on numbers and bools come from their types' default delegates, in the
// interpreter's fast path as in its full one; a missing one is the full path's error.
TEST_F(CompileTest, MethodsOfNumbersAndBools)
{
  struct Case
  {
    const char *script;
    const char *expected;
  } cases[] = {
      {"local s = \"\"\nfor (local n = 97; n < 100; n++) s += n.tochar()\nreturn s", "abc"},
      {"local f = 2.75\nreturn $\"{f.tointeger()} {f.tostring()}\"", "2 2.75"},
      {"local b = true\nreturn b.tostring() + (!b).tostring()", "truefalse"},
      {"local n = 3\ntry { return n.nosuch() } catch (e) { return e }", "the index 'nosuch' (type='string') does not exist"},
      {"local n = 3.5\ntry { return n.nosuch() } catch (e) { return e }", "the index 'nosuch' (type='string') does not exist"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(run(c.script), c.expected) << c.script;
}

// A string, short or long, that only one local holds grows in place under `+=` and
// `s = s + x`; every case must give the text a fresh copy would, and a string someone else
// still sees (another local, a table key, a weak reference) must stay as it was.
TEST_F(CompileTest, AppendingToASoleHeldStringGivesTheTextOfACopy)
{
  // n copies of t, joined: a text built without appending.
  const std::string rep = "function rep(t, n) {\n"
                          "  local parts = []\n"
                          "  for (local i = 0; i < n; i++) parts.append(t)\n"
                          "  return \"\".join(parts)\n"
                          "}\n";
  struct Case
  {
    const char *script;
    const char *expected;
  } cases[] = {
      {"local s = \"\"\nfor (local i = 0; i < 400; i++) s += \"ab\"\n"
       "return $\"{s.len()} {s.slice(795)} {s == rep(\"ab\", 400)}\"",
       "800 babab true"},
      {"local s = \"\"\nfor (local i = 0; i < 400; i++) s = s + \"ab\"\nreturn s == rep(\"ab\", 400)", "true"},
      {"local s = rep(\"x\", 300)\nfor (local i = 0; i < 3; i++) s = s + s\nreturn $\"{s.len()} {s == rep(\"x\", 2400)}\"",
       "2400 true"},
      {"local s = rep(\"-\", 599)\nfor (local i = 8; i < 12; i++) s += i\nreturn s.slice(597)", "--891011"},
      // The grown text is interned already: both are the one string.
      {"local a = rep(\"y\", 699) + \"z\"\nlocal b = rep(\"y\", 699)\nb += \"z\"\nlocal t = {}\nt[a] <- 1\n"
       "return $\"{b.len()} {a == b} {t[b]}\"",
       "700 true 1"},
      {"local s = rep(\"q\", 599)\nlocal kept = s\ns += \"!\"\nreturn $\"{kept.len()} {s.len()} {kept.slice(-1)} {s.slice(-1)}\"",
       "599 600 q !"},
      {"local s = rep(\"w\", 599)\nlocal r = s.weakref()\nlocal before = r.ref() == s\ns += \"!\"\n"
       "return $\"{before} {r.ref()} {s.slice(-2)}\"",
       "true null w!"},
      // Short strings.
      {"local i = 12\nlocal s = \"item\" + i + \":\" + i * 7 % 1000\nreturn s + \"/\" + (i & 255)", "item12:84/12"},
      {"local s = rep(\"ab\", 1)\nfor (local i = -2; i < 2; i++) s += i\ns += \"\"\ns += s\nreturn s", "ab-2-101ab-2-101"},
      {"local a = \"abz\"\nlocal b = rep(\"ab\", 1)\nb += \"z\"\nlocal t = {}\nt[a] <- 1\nreturn $\"{a == b} {t[b]}\"",
       "true 1"},
      {"local s = rep(\"q\", 3)\nlocal kept = s\ns = s + \"!\"\nreturn kept + \" \" + s", "qqq qqq!"},
      {"local s = rep(\"k\", 2)\nlocal t = {}\nt[s] <- 1\ns += \"x\"\nreturn $\"{s} {t.kk} {(\"kkx\" in t)}\"",
       "kkx 1 false"},
      {"local s = rep(\"w\", 3)\nlocal r = s.weakref()\ns += \"!\"\nreturn $\"{r.ref()} {s}\"", "null www!"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(run(rep + c.script), c.expected) << c.script;
}

// A run of appends to one register (`"item" + i + ":" + j`, each step a string or an
// integer, a literal loaded or integer work done on the way) builds its text outside the
// string table and interns only the result: the result is the one string of its text,
// whether it was there before or not, and every string the run read or grew in place
// keeps its own text.
TEST_F(CompileTest, RunsOfAppendsGiveTheOneStringOfTheirText)
{
  struct Case
  {
    const char *script;
    const char *expected;
  } cases[] = {
      {"local i = 12\nlocal s = \"item\" + i + \":\" + i * 7 % 1000\nlocal t = {}\nt[\"item12:84\"] <- 1\n"
       "return $\"{s} {s == \"item12:84\"} {t[s]}\"",
       "item12:84 true 1"},
      {"local i = -3\nlocal p = \"ab\"\nlocal s = p + \"<\" + i + \">\" + p\nreturn $\"{s} {p} {s.len()}\"", "ab<-3>ab ab 8"},
      {"local i = 7\nlocal s = i + \"x\" + i + \"\" + \"y\"\nreturn $\"{s} {s == \"7x7y\"}\"", "7x7y true"},
      // Grown where it lies: only the register held it.
      {"local s = \"\".join([\"q\", \"q\"]) + \",\" + 0 + \",\" + 1\nlocal t = {}\nt[\"qq,0,1\"] <- 5\n"
       "return $\"{s} {t[s]}\"",
       "qq,0,1 5"},
      // Held elsewhere too, or watched by a weak reference: the old string stays as it was.
      {"local kept = null\nfunction f() { kept = \"\".join([\"k\", \"k\"])\nreturn kept }\nlocal s = f() + \"-\" + 1\n"
       "return kept + \" \" + s",
       "kk kk-1"},
      {"local r = null\nfunction f() { local w = \"\".join([\"w\", \"w\"])\nr = w.weakref()\nreturn w }\n"
       "local s = f() + \"!\" + 2\nreturn $\"{r.ref()} {s}\"",
       "null ww!2"},
      // Integer work between the steps, as the instructions would do it one by one: an error
      // leaves the target as it was, a float ends the run.
      {"local big = 9223372036854775807\nlocal m = -1\n"
       "return \"m\" + big + \":\" + big * 3 + \":\" + (big - m) + \":\" + big % m + \":\" + -7 % 3",
       "m9223372036854775807:9223372036854775805:-9223372036854775808:0:-1"},
      {"local i = 5\nlocal z = 0\nlocal s = \"x\"\ntry { s = \"a\" + i + \":\" + i % z } catch (e) { return $\"{s} {e}\" }",
       "x integer modulo by zero"},
      {"local f = 1.5\nlocal i = 4\nreturn \"a\" + i + \":\" + f * 2 + \"/\" + i * i", "a4:3/16"},
      // The result's text is interned already.
      {"local a = \"zz:4\"\nlocal p = \"\".join([\"z\", \"z\"])\nlocal b = p + \":\" + 4\nlocal t = {}\nt[a] <- 9\n"
       "return $\"{a == b} {t[b]} {p}\"",
       "true 9 zz"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(run(c.script), c.expected) << c.script;
}

// A field of a class's instance written and read again through the instruction's cache:
// the value it held is dropped when it was the last holder, the value of the assignment
// is the value stored, and a field may change its type from one write to the next.
TEST_F(CompileTest, CachedFieldWritesDropTheOldValueAndGiveTheNewOne)
{
  const std::string box = "class Box {\n  v = null\n  w = 0\n}\nlocal b = Box()\n";
  struct Case
  {
    const char *script;
    const char *expected;
  } cases[] = {
      {"local first = [1]\nlocal r = first.weakref()\nb.v = first\nfirst = null\nlocal s = 0\n"
       "for (local i = 0; i < 4; i++) {\n  local got = (b.v = [i, i * 10])\n  s += got[1] + b.v[0]\n}\n"
       "return $\"{r.ref()} {s} {b.v[1]}\"",
       "null 66 30"},
      {"local seen = []\nforeach (x in [7, \"text\", 2.5, null, [3], Box()]) {\n  b.v = x\n  b.w = b.w + 1\n"
       "  seen.append(typeof b.v)\n}\nreturn \" \".join(seen) + \" \" + b.w",
       "integer string float null array instance 6"},
      {"local r = b.weakref()\nfor (local i = 0; i < 3; i++) {\n  b.v = b\n  b.v = i\n}\nb = null\n"
       "return r.ref()",
       "null"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(run(box + c.script), c.expected) << c.script;
}

// Method calls and `this.n op= k` on instances of two classes that name the same twelve
// methods in opposite orders, from one call site each: more names than a class keeps found
// words for, so they take each other's places; then a method of the locked class is
// replaced and another added, and the call sites find both.
TEST_F(CompileTest, MemberCallsAndUpdatesFindEachClassesOwnMembers)
{
  std::string methodsA, methodsB, calls;
  for (int i = 0; i < 12; i++)
  {
    methodsA += "  function m" + std::to_string(i) + "() { return " + std::to_string(i) + " }\n";
    methodsB += "  function m" + std::to_string(11 - i) + "() { return " + std::to_string(111 - i) + " }\n";
    calls += std::string(i ? " + " : "") + "o.m" + std::to_string(i) + "()";
  }
  const std::string script = "class A {\n  n = 0\n" + methodsA +
                             "  function bump(k) {\n    this.n += k\n    return this\n  }\n}\n"
                             "class B {\n" +
                             methodsB +
                             "  n = 1\n  function bump(k) {\n    this.n *= k\n    return this\n  }\n}\n"
                             "local objs = [A(), B()]\nlocal s = 0\n"
                             "for (local r = 0; r < 3; r++)\n  foreach (o in objs) {\n    s += " +
                             calls +
                             "\n    o.bump(r + 2)\n  }\n"
                             "A.m3 <- function() { return 33 }\nA.late <- function() { return 7 }\n"
                             "local a = objs[0], b = objs[1]\n"
                             "return $\"{s} {a.n} {b.n} {a.m3()} {a.late()} {a.m0()} {b.m3()}\"";
  // 3 rounds of 0+..+11 and 100+..+111; 0 + 2 + 3 + 4 and 1 * 2 * 3 * 4.
  EXPECT_EQ(run(script), "3996 9 24 33 7 0 103") << script;
}

// Calls from one site, each setting the callee and `this` registers to the values they
// already hold, leave the counts as they found them: the instance lives while the caller
// holds it and goes with its last reference.
TEST_F(CompileTest, RepeatedMemberCallsHoldTheirObjectJustAsLong)
{
  const char *script = "class C {\n  n = 0\n  function f(k) {\n    this.n += k\n    return this\n  }\n}\n"
                       "function run(c) {\n  local s = 0\n  for (local i = 0; i < 5; i++)\n    s += c.f(i).n\n"
                       "  return s\n}\n"
                       "local c = C()\nlocal w = c.weakref()\nlocal s = run(c)\nlocal alive = w.ref() != null\n"
                       "c = null\nreturn $\"{s} {alive} {w.ref()}\"";
  EXPECT_EQ(run(script), "20 true null") << script;
}

// A function's outer variable takes numbers, null and objects in any order, held open by
// the running frame that declared it or closed with the frame that made the function,
// and its increments give the values before and after.
TEST_F(CompileTest, OuterVariablesTakeEveryKindOfValue)
{
  struct Case
  {
    const char *script;
    const char *expected;
  } cases[] = {
      {"local n = 0\nlocal f = function() { n = n + 1\n return n }\nf()\nf()\nreturn $\"{f()} {n}\"", "3 3"},
      {"function mk() { local n = 0.5\n return function() { n = n * 2\n return n } }\nlocal g = mk()\ng()\nreturn g()", "2"},
      {"local v = 1\nlocal set = function(x) { v = x }\nset(\"s\" + v)\nlocal a = v\nset(2)\nlocal b = v\nset([v])\n"
       "local c = v\nset(null)\nreturn $\"{a} {b} {c[0]} {v}\"",
       "s1 2 2 null"},
      {"local v = 1\nlocal f = function() { v += 6\n return v++ + v }\nreturn $\"{f()} {v}\"", "15 8"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(run(c.script), c.expected) << c.script;
}

// A declared parameter type is checked on every call, whichever path makes it (the loop's
// own call, a native's call such as a sort's comparator), the first call of the function
// and the later ones alike; an untyped function beside it takes anything.
TEST_F(CompileTest, TypedParametersAreCheckedOnEveryCall)
{
  struct Case
  {
    const char *script;
    const char *expected;
  } cases[] = {
      {"function f(a, b: string) { return b }\nlocal r = f(1, \"x\")\n"
       "try { f(1, 2) } catch (e) { return r + e }",
       "xparameter 2 has an invalid type 'integer' ; expected: 'string'"},
      {"function f(a, b: string) { return b }\n"
       "try { f(1, 2) } catch (e) { return f(1, \"y\") + e }",
       "yparameter 2 has an invalid type 'integer' ; expected: 'string'"},
      {"function u(a, b) { return a <=> b }\nlocal t = [3, 1, 2].sort(u)\n"
       "try { t.sort(function(a: string, b) { return 0 }) } catch (e) { return $\"{t[0]}{t[2]} {e}\" }",
       "13 parameter 1 has an invalid type 'integer' ; expected: 'string'"},
  };
  for (const Case &c : cases)
    for (int round = 0; round < 2; round++)
      EXPECT_EQ(run(c.script), c.expected) << c.script;
}

// A sort's compare function written in the language, as the loop runs it for each
// comparison: errors and odd results, parameters it reassigns, a function the direct
// frame push does not take (defaults, a generator), an array it resizes or reorders,
// and sorts nested in it. Each leaves the stack as it found it, with and without a
// debug hook (which the calls of the compare function report).
int64_t g_hookedCalls = 0;
void count_hooked_calls(SDVM *, int64_t event, const char *, int64_t, const char *)
{
  if (event == HOOK_CALL)
    g_hookedCalls++;
}

TEST_F(CompileTest, SortCallsItsScriptCompareFunction)
{
  const std::string show = "function show(t) {\n  local s = \"\"\n  foreach (v in t) s += $\"{v} \"\n  return s\n}\n";
  struct Case
  {
    const char *script;
    const char *expected;
  } cases[] = {
      {"local t = [5, 3, 9, 1, 7]\nt.sort(function(a, b) { local r = a <=> b\n a = [r]\n b = {x = a}\n return r })\n"
       "return show(t)",
       "1 3 5 7 9 "},
      {"local t = [\"b\", \"c\", \"a\"]\nt.sort(function(a, b) { local r = b <=> a\n a += \"!\"\n return r })\n"
       "return show(t)",
       "c b a "},
      {"try { [3, 1, 2].sort(function(a, b) { throw \"no order\" }) } catch (e) { return e }", "no order"},
      {"local n = 0\nlocal t = [5, 3, 9, 1, 7]\n"
       "try { t.sort(function(a, b) { n++\n if (n == 4) throw \"fourth\"\n return a <=> b }) } catch (e) {\n"
       " return $\"{e} {n} {show(t)}\" }",
       "fourth 4 5 9 3 1 7 "},
      {"try { [3, 1, 2].sort(function(a, b) { return \"x\" }) } catch (e) { return e }",
       "numeric value expected as return value of the compare function"},
      {"try { [3, 1, 2].sort(function(a, b) { return a < b }) } catch (e) { return e }",
       "numeric value expected as return value of the compare function"},
      {"try { [3, 1, 2].sort(function(a, b) { yield a\n return 0 }) } catch (e) { return e }",
       "numeric value expected as return value of the compare function"},
      {"local t = [3, 1, 2, 6, 5, 4]\nt.sort(function(a, b) { return (a - b) * 0.75 })\nreturn show(t)", "1 4 3 5 2 6 "},
      {"local t = [3, 1, 2]\nt.sort(function(a, b, c = 10) { return (b - a) * c })\nreturn show(t)", "3 2 1 "},
      {"local t = [3, 1, 2]\ntry { t.sort(function(a, b) { t.append(0)\n return a <=> b }) } catch (e) { return $\"{t.len()} "
       "{e}\" }",
       "4 array resized during sort operation"},
      {"local t = [4, 2, 3, 1, 5]\nt.sort(function(a, b) { t.swap(0, t.len() - 1)\n return a <=> b })\nreturn show(t)",
       "4 1 2 5 3 "},
      {"local t = [3, 1, 2]\nlocal seen = 0\n"
       "t.sort(function(a, b) { local u = [b, a, 7].sort(function(x, y) { return y <=> x })\n seen += u[0] + u[2]\n"
       " return a <=> b })\nreturn $\"{show(t)}{seen}\"",
       "1 2 3 51"},
      // Returns from within a try, through a tail call of another function, and with an
      // outer open over a parameter.
      {"local t = [5, 3, 9, 1, 7]\nt.sort(function(a, b) { try { return a <=> b } catch (e) { return 0 } })\n"
       "return show(t)",
       "1 3 5 7 9 "},
      {"local cmp = @(a, b) a <=> b\nlocal t = [5, 3, 9, 1, 7]\nt.sort(function(a, b) { return cmp(b, a) })\nreturn show(t)",
       "9 7 5 3 1 "},
      {"local t = [5, 3, 9, 1, 7]\nlocal fs = []\nt.sort(function(a, b) { fs.append(@() a)\n return a <=> b })\n"
       "return $\"{show(t)}{fs[0]()} {fs.len()}\"",
       "1 3 5 7 9 9 19"},
  };
  for (bool hooked : {false, true})
  {
    svm_set_native_debug_hook(vm, hooked ? count_hooked_calls : nullptr);
    for (const Case &c : cases)
    {
      g_hookedCalls = 0;
      EXPECT_EQ(run(show + c.script), c.expected) << c.script << (hooked ? " (hooked)" : "");
      EXPECT_EQ(svm_get_top(vm), 0) << c.script;
      // Besides the script's own calls, at least one of the compare function.
      if (hooked)
        EXPECT_GE(g_hookedCalls, 2) << c.script;
    }
  }
  svm_set_native_debug_hook(vm, nullptr);
}

// A hook set by the compare function itself, midway through a sort whose calls had gone
// on within one run of the loop, hears of every later call: the call hook (called for
// each call) and the native debug hook (told of each call) alike.
int64_t g_callHooks = 0;
void count_call_hook(SDVM *)
{
  g_callHooks++;
}

TEST_F(CompileTest, HooksSetDuringASortHearOfEveryLaterComparison)
{
  for (bool debugHook : {false, true})
  {
    svm_push_root_table(vm);
    svm_push_string(vm, "sethook", -1);
    const NativeFunction setDebugHook = [](SDVM *v) -> int64_t { return svm_set_native_debug_hook(v, count_hooked_calls), 0; };
    const NativeFunction setCallHook = [](SDVM *v) -> int64_t { return svm_set_call_hook(v, count_call_hook), 0; };
    svm_create_native_closure(vm, debugHook ? setDebugHook : setCallHook, 0);
    svm_create_slot(vm, -3, false);
    svm_pop(vm, 1);
    g_callHooks = 0;
    g_hookedCalls = 0;
    const std::string result = run("local n = 0\nlocal t = []\nfor (local i = 0; i < 200; i++)\n  t.append(i * 37 % 101)\n"
                                   "t.sort(function(a, b) {\n  n++\n  if (n == 5)\n    ::sethook()\n  return a <=> b\n})\n"
                                   "return $\"{n} {t[0]} {t[100]} {t[199]}\"");
    svm_set_call_hook(vm, nullptr);
    svm_set_native_debug_hook(vm, nullptr);
    const int64_t calls = strtoll(result.c_str(), nullptr, 10);
    EXPECT_EQ(result.substr(result.find(' ')), " 0 50 100") << debugHook;
    EXPECT_GT(calls, 1000);
    EXPECT_EQ(debugHook ? g_hookedCalls : g_callHooks, calls - 5) << debugHook;
    EXPECT_EQ(debugHook ? g_callHooks : g_hookedCalls, 0) << debugHook;
  }
}

// ---------------------------------------------------------------------------
// compilestring

TEST_F(CompileTest, CompilestringCases)
{
  struct Case
  {
    const char *script;
    const char *expected;
  } cases[] = {
      {"return ::compilestring(\"return 1\")()", "1"},
      // The default bindings carry the globals, so the compiled text finds them.
      {"return ::compilestring(\"return type(1.5)\")()", "float"},
      // A caller's table keeps its own slots and gains the sixteen globals.
      {"let b = {k = 3}\nlet f = ::compilestring(\"return k * 2\", \"n.mrl\", b)\n"
       "return $\"{f()} {b.len()} {::type(b.println)} {b.k}\"",
       "6 17 function 3"},
      {"let b = {print = 1}\n::compilestring(\"return 0\", \"n.mrl\", b)\nreturn ::type(b.print)", "function"},
      // With null bindings the compiled text sees the root table only.
      {"return ::compilestring(\"return ::type(\\\"s\\\")\", \"n.mrl\", null)()", "string"},
      {"try { ::compilestring(\"return type(1)\", \"n.mrl\", null) } catch (e) { return e }", "ERROR: Unknown variable [type]"},
      // `this` of the call is the compiled function's environment.
      {"return ::compilestring(\"return this.v\").call({v = 8})", "8"},
      // Refused text: the call fails with the compiler's message.
      {"try { ::compilestring(\"return +\") } catch (e) { return e }", "ERROR: expected 'expression'"},
      {"try { ::compilestring(\"let q = 1\\nq = 2\", \"named.mrl\") } catch (e) { return e }",
       "ERROR: can't assign to binding 'q' (probably declaring using 'local' was intended, but 'let' was used)"},
  };
  for (const Case &c : cases)
  {
    g_reports.clear();
    EXPECT_EQ(run(c.script), c.expected) << c.script;
    // compilestring never raises compile errors through the handler.
    EXPECT_TRUE(g_reports.empty()) << c.script;
    EXPECT_EQ(svm_get_top(vm), 0) << c.script;
  }
}

int64_t g_compilestring_probe(SDVM *vm)
{
  StackInfo info{};
  if (svm_get_stack_info(vm, 1, &info) != 0)
    return svm_raise_error(vm, "no caller");
  svm_push_string(vm, info.sourceName, -1);
  return 1;
}

TEST_F(CompileTest, CompilestringNamesItsSourceUnnamedbufferByDefault)
{
  svm_push_root_table(vm);
  svm_push_string(vm, "probe", -1);
  svm_create_native_closure(vm, g_compilestring_probe, 0);
  ASSERT_EQ(svm_create_slot(vm, -3, false), 0);
  svm_pop(vm, 1);
  EXPECT_EQ(run("return ::compilestring(\"return ::probe()\")()"), "unnamedbuffer");
  EXPECT_EQ(run("return ::compilestring(\"return ::probe()\", \"given.mrl\")()"), "given.mrl");
}

int64_t g_compilestring_null_bindings(SDVM *vm)
{
  // Calls compilestring(text, name, null) from host code on this VM.
  svm_push_root_table(vm);
  svm_push_string(vm, "compilestring", -1);
  if (svm_get_slot(vm, -2) != 0)
    return -1;
  svm_push_root_table(vm);
  svm_push_string(vm, "return 2", -1);
  svm_push_string(vm, "h.mrl", -1);
  svm_push_null(vm);
  return svm_call_closure(vm, 4, true, false);
}

TEST_F(CompileTest, CompilestringWithNullBindingsLeavesStackAndLastError)
{
  svm_raise_error(vm, "earlier");
  svm_push_int(vm, 77);
  ASSERT_EQ(g_compilestring_null_bindings(vm), 0);
  EXPECT_EQ(svm_get_type(vm, -1), uint32_t(SDTYPE_CLOSURE));
  EXPECT_EQ(svm_get_top(vm), 4); // 77, root table, compilestring, the result
  EXPECT_EQ(lastError(), "earlier");
  svm_push_root_table(vm);
  ASSERT_EQ(svm_call_closure(vm, 1, true, true), 0);
  int64_t v = 0;
  EXPECT_EQ(svm_get_int(vm, -1, &v), 0);
  EXPECT_EQ(v, 2);
}

// ---------------------------------------------------------------------------
// The kept-tree road

TEST_F(CompileTest, ParseKeepsTheSourceNameCut)
{
  AstHolder *h = svm_parse_to_ast(vm, "return 1", -1, nullptr, false, true);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->sourceName, "");
  svm_release_ast(vm, h);

  std::string longName(300, 'n');
  longName[254] = 'e';
  h = svm_parse_to_ast(vm, "return 1", -1, longName.c_str(), false, true);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(std::string(h->sourceName), longName.substr(0, 255));
  svm_release_ast(vm, h);
  svm_release_ast(vm, nullptr);
}

TEST_F(CompileTest, ParseErrorGivesNullAndTheMessage)
{
  EXPECT_EQ(svm_parse_to_ast(vm, "return (", -1, "p.mrl", false, true), nullptr);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].severity, 2);
  EXPECT_EQ(g_reports[0].source, "p.mrl");
  EXPECT_EQ(g_reports[0].line, 1);
  EXPECT_EQ(lastError(), g_reports[0].message);
  g_reports.clear();
  EXPECT_EQ(svm_parse_to_ast(vm, "return (", -1, "p.mrl", false, false), nullptr);
  EXPECT_TRUE(g_reports.empty());
}

TEST_F(CompileTest, CommentSwitchesApplyOnlyWhenCommentsAreKept)
{
  struct Case
  {
    const char *source;
    bool keepComments;
    size_t warnings;
  } cases[] = {
      {"local a = [1, 2 3]\nreturn a", true, 1},
      {"local a = [1, 2 3] // -mixed-separators\nreturn a", true, 0},
      {"local a = [1, 2 3] // -w269\nreturn a", true, 0},
      {"// -file:mixed-separators\nlocal a = [1, 2 3]\nreturn a", true, 0},
      {"local a = [1, 2 3] // -mixed-separators\nreturn a", false, 1},
  };
  for (const Case &c : cases)
  {
    g_reports.clear();
    AstHolder *h = svm_parse_to_ast(vm, c.source, -1, "cs.mrl", c.keepComments, true);
    ASSERT_NE(h, nullptr) << c.source;
    EXPECT_EQ(g_reports.size(), c.warnings) << c.source;
    for (const Report &r : g_reports)
      EXPECT_EQ(r.severity, 1) << c.source;
    svm_release_ast(vm, h);
  }
}

TEST_F(CompileTest, GenerateFromTheKeptTreeRunsWithBindings)
{
  const char *source = "return seed * 3";
  AstHolder *h = svm_parse_to_ast(vm, source, -1, "g.mrl", false, true);
  ASSERT_NE(h, nullptr);
  svm_create_table(vm);
  svm_push_string(vm, "seed", -1);
  svm_push_int(vm, 5);
  ASSERT_EQ(svm_create_slot(vm, -3, false), 0);
  tagSDObject bindings;
  svm_get_handle(vm, -1, &bindings);
  ASSERT_EQ(svm_generate_from_ast(vm, h, &bindings, source, -1, true), 0);
  svm_remove_at(vm, -2);
  EXPECT_EQ(callTop(), "15");
  // The same tree generates again.
  svm_create_table(vm);
  svm_push_string(vm, "seed", -1);
  svm_push_int(vm, 7);
  ASSERT_EQ(svm_create_slot(vm, -3, false), 0);
  svm_get_handle(vm, -1, &bindings);
  ASSERT_EQ(svm_generate_from_ast(vm, h, &bindings, source, -1, true), 0);
  svm_remove_at(vm, -2);
  EXPECT_EQ(callTop(), "21");
  svm_release_ast(vm, h);
  EXPECT_EQ(svm_get_top(vm), 0);
}

TEST_F(CompileTest, GenerateErrorPushesNothingAndQuotesTheKeptSource)
{
  const char *source = "local a = 1\nreturn a + missing\n";
  AstHolder *h = svm_parse_to_ast(vm, source, -1, "gen.mrl", false, true);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(svm_generate_from_ast(vm, h, nullptr, source, -1, true), -1);
  EXPECT_EQ(svm_get_top(vm), 0);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].message, "ERROR: Unknown variable [missing]");
  EXPECT_EQ(g_reports[0].source, "gen.mrl");
  EXPECT_EQ(g_reports[0].line, 2);
  EXPECT_EQ(g_reports[0].column, 11);
  EXPECT_NE(g_reports[0].excerpt.find("return a + missing"), std::string::npos) << g_reports[0].excerpt;
  EXPECT_EQ(lastError(), "ERROR: Unknown variable [missing]");
  svm_release_ast(vm, h);
  // A holder that was never parsed has no tree to generate.
  AstHolder *empty = svm_create_ast_holder(vm);
  EXPECT_EQ(svm_generate_from_ast(vm, empty, nullptr, "", 0, true), -1);
  EXPECT_EQ(svm_get_top(vm), 0);
  svm_release_ast(vm, empty);
}

TEST_F(CompileTest, ImportsAreListed)
{
  struct Slot
  {
    const char *name;
    const char *alias;
  };
  struct Import
  {
    const char *module;
    const char *alias;
    std::vector<Slot> slots;
    int32_t line;
    int32_t column;
    int32_t aliasColumn;
  };
  struct Case
  {
    const char *source;
    std::vector<Import> imports;
  } cases[] = {
      {"return 1", {}},
      {"#strict\nimport \"a.mrl\" as A\nfrom \"b.mrl\" import x, y as z\nlet q = 1\n",
       {{"a.mrl", "A", {}, 2, 7, 18}, {"b.mrl", nullptr, {{"x", nullptr}, {"y", "z"}}, 3, 20, 20}}},
      {"import \"one.mrl\"\n", {{"one.mrl", nullptr, {}, 1, 7, 7}}},
      {"from \"w.mrl\" import *\n", {{"w.mrl", nullptr, {{"*", nullptr}}, 1, 20, 20}}},
      // An empty statement ends the leading imports.
      {"import \"p.mrl\";\n;\nimport \"q.mrl\"\n", {{"p.mrl", nullptr, {}, 1, 7, 7}}},
  };
  for (const Case &c : cases)
  {
    AstHolder *h = svm_parse_to_ast(vm, c.source, -1, "imp.mrl", false, true);
    ASSERT_NE(h, nullptr) << c.source << lastError();
    int32_t count = -1;
    ImportInfo *list = reinterpret_cast<ImportInfo *>(&count);
    ASSERT_EQ(svm_list_imports(vm, h, &count, &list), 0) << c.source;
    ASSERT_EQ(count, int32_t(c.imports.size())) << c.source;
    EXPECT_EQ(count == 0, list == nullptr) << c.source;
    for (int32_t i = 0; i < count; i++)
    {
      const Import &want = c.imports[size_t(i)];
      const ImportInfo &got = list[i];
      EXPECT_STREQ(got.moduleName, want.module) << c.source;
      EXPECT_EQ(text_or_null(got.alias), text_or_null(want.alias)) << c.source;
      ASSERT_EQ(got.slotCount, int32_t(want.slots.size())) << c.source;
      EXPECT_EQ(got.slotCount == 0, got.slots == nullptr) << c.source;
      for (int32_t k = 0; k < got.slotCount; k++)
      {
        EXPECT_STREQ(got.slots[k].name, want.slots[size_t(k)].name) << c.source;
        EXPECT_EQ(text_or_null(got.slots[k].alias), text_or_null(want.slots[size_t(k)].alias)) << c.source;
      }
      EXPECT_EQ(got.line, want.line) << c.source;
      EXPECT_EQ(got.column, want.column) << c.source;
      EXPECT_EQ(got.aliasColumn, want.aliasColumn) << c.source;
    }
    svm_free_imports(vm, count, list);
    svm_release_ast(vm, h);
  }
}

TEST_F(CompileTest, ListingImportsRefusesMissingArguments)
{
  AstHolder *h = svm_parse_to_ast(vm, "import \"a.mrl\"", -1, "i.mrl", false, true);
  ASSERT_NE(h, nullptr);
  int32_t count = 5;
  ImportInfo *list = nullptr;
  EXPECT_EQ(svm_list_imports(vm, nullptr, &count, &list), -1);
  EXPECT_EQ(svm_list_imports(vm, h, nullptr, &list), -1);
  EXPECT_EQ(svm_list_imports(vm, h, &count, nullptr), -1);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(list, nullptr);
  AstHolder *fresh = svm_create_ast_holder(vm);
  EXPECT_EQ(svm_list_imports(vm, fresh, &count, &list), -1);
  svm_release_ast(vm, fresh);
  // Freeing nothing is harmless.
  svm_free_imports(vm, 0, nullptr);
  svm_free_imports(vm, 3, nullptr);
  svm_release_ast(vm, h);
}

TEST_F(CompileTest, AnalysisOfAKeptTreeWithNothingToFindReportsNothing)
{
  const char *source = "// comment\nlet a = 1\nreturn a\n";
  AstHolder *h = svm_parse_to_ast(vm, source, -1, "an.mrl", true, true);
  ASSERT_NE(h, nullptr);
  svm_analyze_ast(vm, h, nullptr, source, -1);
  svm_analyze_ast(vm, nullptr, nullptr, source, -1);
  EXPECT_TRUE(g_reports.empty());
  svm_report_global_name_issues(vm);
  EXPECT_TRUE(g_reports.empty());
  svm_reset_analyzer_settings();
  svm_release_ast(vm, h);
}

// ---------------------------------------------------------------------------
// Dumps

TEST_F(CompileTest, TreeDumpWithAndWithoutPositions)
{
  const char *source = "local x = 1\nreturn x";
  AstHolder *h = svm_parse_to_ast(vm, source, -1, "d.mrl", false, true);
  ASSERT_NE(h, nullptr);
  SDCompilation::MemoryOutputStream plain;
  svm_dump_ast(vm, h, false, plain);
  SDCompilation::MemoryOutputStream positioned;
  svm_dump_ast(vm, h, true, positioned);
  std::string a = text_of(plain);
  std::string b = text_of(positioned);
  EXPECT_EQ(a.find("  ["), std::string::npos) << a;
  EXPECT_NE(b.find("  [2:0]"), std::string::npos) << b;
  EXPECT_GT(a.size(), 0u);
  svm_release_ast(vm, h);

  for (AstHolder *none : {static_cast<AstHolder *>(nullptr), svm_create_ast_holder(vm)})
  {
    SDCompilation::MemoryOutputStream out;
    svm_dump_ast(vm, none, true, out);
    EXPECT_EQ(text_of(out), "(null)");
    svm_release_ast(vm, none);
  }
}

TEST_F(CompileTest, BytecodeDumpOfValues)
{
  ASSERT_EQ(svm_compile_source(vm, "local function inner() { return 1 }\nreturn inner() + 2", -1, "bc.mrl", true, nullptr), 0);
  tagSDObject closure;
  svm_get_handle(vm, -1, &closure);
  SDCompilation::MemoryOutputStream listing;
  svm_dump_bytecode(vm, closure, listing, 3);
  std::string text = text_of(listing);
  size_t innerAt = text.find("*****FUNCTION [inner]");
  size_t mainAt = text.find("*****FUNCTION [__main__]");
  ASSERT_NE(innerAt, std::string::npos) << text;
  ASSERT_NE(mainAt, std::string::npos) << text;
  EXPECT_LT(innerAt, mainAt);
  // Only instruction 3 of the listed prototype carries the mark.
  size_t marks = 0;
  for (size_t p = text.find(">[op "); p != std::string::npos; p = text.find(">[op ", p + 1))
    marks++;
  EXPECT_EQ(marks, 1u);
  EXPECT_NE(text.find(">[op 003]", mainAt), std::string::npos) << text;

  // The prototype itself lists the same way.
  SDCompilation::MemoryOutputStream protoListing;
  svm_dump_bytecode(vm, make_object(SDTYPE_FUNCPROTO, closure.closure->proto), protoListing, 3);
  EXPECT_EQ(text_of(protoListing), text);
  svm_pop(vm, 1);

  svm_create_table(vm);
  tagSDObject table;
  svm_get_handle(vm, -1, &table);
  for (const tagSDObject &other : {table, make_integer(4), make_null()})
  {
    SDCompilation::MemoryOutputStream out;
    svm_dump_bytecode(vm, other, out, -1);
    EXPECT_EQ(text_of(out), "Object is not a FunctionProto");
  }
  svm_pop(vm, 1);
}

// ---------------------------------------------------------------------------
// String literals holding zero bytes

class ZeroByteLiteralTest : public CompileTest
{
protected:
  // The bytes of the string the top value holds, "<not a string>" otherwise; pops it.
  std::string popBytes()
  {
    const char *s = nullptr;
    int64_t n = 0;
    std::string out = svm_get_string_with_length(vm, -1, &s, &n) == 0 ? std::string(s, size_t(n)) : "<not a string>";
    svm_pop(vm, 1);
    return out;
  }

  // Compiles and runs the source and answers the bytes of the string it returns.
  std::string bytesOf(const std::string &source)
  {
    if (svm_compile_source(vm, source.data(), int64_t(source.size()), "zero.mrl", true, nullptr) != 0)
      return "<compile: " + lastError() + ">";
    svm_push_root_table(vm);
    if (svm_call_closure(vm, 1, true, false) != 0)
    {
      svm_pop(vm, 1);
      return "<failed: " + lastError() + ">";
    }
    std::string out = popBytes();
    svm_pop(vm, 1);
    return out;
  }
};

TEST_F(ZeroByteLiteralTest, LiteralsKeepEveryByteThroughTheCompiler)
{
  using namespace std::string_literals;
  struct Case
  {
    const char *source;
    std::string bytes;
  } cases[] = {
      {R"(return "\x00abc")", "\0abc"s},
      {R"(return "a\x00z")", "a\0z"s},
      {R"(return "abc\x00")", "abc\0"s},
      {R"(return "a\x00\x00z")", "a\0\0z"s},
      {R"(return "\0")", "\0"s},
      {R"(return "\x0")", "\0"s},
      // A literal that folds into a constant, and one built from two literals.
      {R"(const C = "a\x00" + "\x00b"; return C)", "a\0\0b"s},
      {R"(return "a\x00" + "b\x00")", "a\0b\0"s},
      // The format text of an interpolated string keeps its zero bytes as well.
      {R"(return $"a\x00{1 + 1}\x00z")", "a\0"
                                         "2\0z"s},
      // Enum values and table keys are literals too.
      {R"(enum E { A = "x\x00y" } return E.A)", "x\0y"s},
      {R"(local t = {"k\x00a": "first", "k\x00b": "second"} return t["k\x00b"])", "second"s},
      // Two literals equal up to their zero byte stay two different strings.
      {R"(return "a\x00b" == "a\x00c" ? "same" : "different")", "different"s},
      {R"(return "a\x00z".len() == 3 ? "three" : "other")", "three"s},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(bytesOf(c.source), c.bytes);
  }
  EXPECT_TRUE(g_reports.empty()) << g_reports.front().message;
  EXPECT_EQ(svm_get_top(vm), 0);
}

TEST_F(ZeroByteLiteralTest, ListingShowsTheWholeLiteral)
{
  ASSERT_EQ(svm_compile_source(vm, R"(return "a\x00b\x00")", -1, "zero.mrl", true, nullptr), 0);
  tagSDObject closure;
  svm_get_handle(vm, -1, &closure);
  SDCompilation::MemoryOutputStream listing;
  svm_dump_bytecode(vm, closure, listing, -1);
  std::string text = text_of(listing);
  EXPECT_NE(text.find(R"(string("a\x00b\x00"))"), std::string::npos) << text;
  EXPECT_EQ(text.find('\0'), std::string::npos);
  svm_pop(vm, 1);
}

int64_t append_bytes(void *user, const void *p, int64_t n)
{
  static_cast<std::string *>(user)->append(static_cast<const char *>(p), size_t(n));
  return n;
}

struct ByteSource
{
  std::string bytes;
  size_t pos = 0;
};

int64_t take_bytes(void *user, void *p, int64_t n)
{
  ByteSource *in = static_cast<ByteSource *>(user);
  size_t take = std::min(size_t(n), in->bytes.size() - in->pos);
  memcpy(p, in->bytes.data() + in->pos, take);
  in->pos += take;
  return int64_t(take);
}

TEST_F(ZeroByteLiteralTest, SavedAndLoadedClosureKeepsTheLiteral)
{
  ASSERT_EQ(svm_compile_source(vm, R"(return "\x00mid\x00dle\x00")", -1, "zero.mrl", true, nullptr), 0);
  ByteSource stream;
  ASSERT_EQ(svm_write_closure(vm, append_bytes, &stream.bytes), 0) << lastError();
  svm_pop(vm, 1);
  ASSERT_EQ(svm_read_closure(vm, take_bytes, &stream), 0) << lastError();
  EXPECT_EQ(stream.pos, stream.bytes.size());
  svm_push_root_table(vm);
  ASSERT_EQ(svm_call_closure(vm, 1, true, false), 0) << lastError();
  EXPECT_EQ(popBytes(), std::string("\0mid\0dle\0", 9));
  svm_pop(vm, 1);
  EXPECT_EQ(svm_get_top(vm), 0);
}

// A nested function whose static memo holds a new array once it has run.
const char *MEMO_PROGRAM = R"(
.func main stack=6 source=memo.m
.line 1 stmt
  CLOSURE t=1 w=0
  LOADROOT t=2
  CALL t=3 w=1 b=2 c=1
  RETURN t=0 w=3
.func made stack=3
.memos 1
p:
  DATA_NOP t=1 w=0 bc=to:s
  NEWOBJ t=1 c=1
s:
  SAVE_STATIC_MEMO t=1 w=0 bc=back:p
  RETURN t=0 w=1
.end
.end
)";

TEST_F(CompileTest, ResettingStaticMemosComputesThemAgain)
{
  ValueRef program;
  std::string error;
  ASSERT_TRUE(assemble_closure(vm->shared, MEMO_PROGRAM, program, error)) << error;
  SDFunctionProto *nested = program.value.closure->proto->functions[0].proto;

  auto runOnce = [&]() -> tagSDObject
  {
    svm_push_handle(vm, &program.value);
    svm_push_root_table(vm);
    EXPECT_EQ(svm_call_closure(vm, 1, true, true), 0);
    tagSDObject result;
    svm_get_handle(vm, -1, &result);
    svm_pop(vm, 2);
    return result;
  };
  tagSDObject first = runOnce();
  EXPECT_EQ(nested->instructions[0].op, _OP_LOAD_STATIC_MEMO);
  EXPECT_EQ(first.type, uint32_t(SDTYPE_ARRAY));
  EXPECT_EQ(nested->staticMemos[0].array, first.array);
  EXPECT_EQ(svm_get_ref_count(vm, &nested->staticMemos[0]), 1u);
  EXPECT_EQ(runOnce().array, first.array);

  svm_reset_static_memos(vm, program.value);
  EXPECT_EQ(nested->instructions[0].op, _OP_DATA_NOP);
  EXPECT_EQ(nested->staticMemos[0].type, uint32_t(SDTYPE_NULL));
  // A second reset finds nothing to do; other values are ignored.
  svm_reset_static_memos(vm, program.value);
  svm_reset_static_memos(vm, make_integer(1));
  EXPECT_EQ(nested->instructions[0].op, _OP_DATA_NOP);

  tagSDObject again = runOnce();
  EXPECT_EQ(again.type, uint32_t(SDTYPE_ARRAY));
  EXPECT_EQ(nested->instructions[0].op, _OP_LOAD_STATIC_MEMO);
  // The prototype itself is accepted as well.
  svm_reset_static_memos(vm, make_object(SDTYPE_FUNCPROTO, nested));
  EXPECT_EQ(nested->instructions[0].op, _OP_DATA_NOP);
}

// ---------------------------------------------------------------------------
// Warning switches

// A semantic-layer warning row ("forgot-subst").
constexpr int FORGOT_SUBST_ROW = 123;

class WarningSwitchTest : public CompileTest
{
protected:
  void TearDown() override
  {
    svm_set_all_warnings(true);
    CompileTest::TearDown();
  }

  // The warnings the compile-error handler heard while compiling the source.
  std::vector<std::string> warningsOf(const char *source)
  {
    g_reports.clear();
    if (svm_compile_source(vm, source, -1, "w.mrl", true, nullptr) == 0)
      svm_pop(vm, 1);
    std::vector<std::string> out;
    for (const Report &r : g_reports)
      if (r.severity < 2)
        out.push_back(r.message);
    return out;
  }
};

TEST_F(WarningSwitchTest, SwitchingByNameAndId)
{
  EXPECT_FALSE(svm_switch_warning_by_name("no-such-warning", false));
  EXPECT_FALSE(svm_switch_warning_by_name(nullptr, false));
  EXPECT_FALSE(svm_switch_warning_by_id(99999, false));
  EXPECT_TRUE(svm_switch_warning_by_id(277, false));
  g_reports.clear();
  svm_check_source_text(vm, "w.mrl", "a \n", -1);
  EXPECT_TRUE(g_reports.empty());
  EXPECT_TRUE(svm_switch_warning_by_id(277, true));
  svm_check_source_text(vm, "w.mrl", "a \n", -1);
  EXPECT_EQ(g_reports.size(), 1u);
}

TEST_F(WarningSwitchTest, ErrorsCannotBeSwitchedOff)
{
  // Error rows carry the id -1 and the empty text id: the row is found, the switch
  // changes nothing.
  EXPECT_TRUE(svm_switch_warning_by_name("", false));
  EXPECT_TRUE(svm_switch_warning_by_id(-1, false));
  svm_set_all_warnings(false);
  EXPECT_EQ(svm_compile_source(vm, "return +", -1, "e.mrl", true, nullptr), -1);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].severity, 2);
}

TEST_F(WarningSwitchTest, AllWarningsOffSilencesTheLexerAndSyntaxLayers)
{
  const char *source = "local a = [1, 2 3]\nreturn a";
  std::vector<std::string> before = warningsOf(source);
  ASSERT_FALSE(before.empty());
  svm_set_all_warnings(false);
  EXPECT_TRUE(warningsOf(source).empty());
  g_reports.clear();
  svm_check_source_text(vm, "w.mrl", "a \n", -1);
  EXPECT_TRUE(g_reports.empty());
  // The semantic layer keeps its switches.
  EXPECT_FALSE(diagnostic_table[FORGOT_SUBST_ROW].disabled.load());
  EXPECT_EQ(diagnostic_table[FORGOT_SUBST_ROW].layer, DL_SEMANTIC);
  svm_set_all_warnings(true);
  EXPECT_EQ(warningsOf(source), before);
}

TEST_F(WarningSwitchTest, WarningListShowsEveryWarningWithPlaceholdersHidden)
{
  testutil::TempDir dir;
  std::string path = dir.path() + "/warnings.txt";
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  svm_print_warning_list(f);
  fclose(f);
  svm_print_warning_list(nullptr);
  std::string text = testutil::read_file(path);
  EXPECT_NE(text.find("w277 (space-at-eol)\nWhitespace at the end of line.\n\n"), std::string::npos);
  EXPECT_EQ(text.find("ERROR"), std::string::npos);
  EXPECT_EQ(text.find('%'), std::string::npos);
  EXPECT_NE(text.find("***"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Line entries

TEST_F(CompileTest, CompileLineHookHearsEveryNewStatementLine)
{
  svm_set_compile_line_hook(vm, collect_line);
  const char *source = "local a = 1\n\nlocal b = a +\n  2\nreturn b";
  ASSERT_EQ(svm_compile_source(vm, source, -1, "lines.mrl", true, nullptr), 0);
  std::vector<std::pair<std::string, int64_t>> want = {{"lines.mrl", 1}, {"lines.mrl", 3}, {"lines.mrl", 5}};
  EXPECT_EQ(g_lines, want);
  svm_pop(vm, 1);
  // The hook belongs to the VM that compiles.
  SDVM *thread = svm_create_thread(vm, 32);
  ASSERT_NE(thread, nullptr);
  g_lines.clear();
  ASSERT_EQ(svm_compile_source(thread, source, -1, "lines.mrl", true, nullptr), 0);
  EXPECT_TRUE(g_lines.empty());
  svm_pop(thread, 1);
  svm_pop(vm, 1);
  svm_set_compile_line_hook(vm, nullptr);
  ASSERT_EQ(svm_compile_source(vm, source, -1, "lines.mrl", true, nullptr), 0);
  EXPECT_TRUE(g_lines.empty());
  svm_pop(vm, 1);
}

TEST_F(CompileTest, ExpressionLinesAddEntriesForEveryExpressionLine)
{
  svm_set_compile_line_hook(vm, collect_line);
  const char *source = "local a = 1\nlocal b = a +\n  (a *\n   3)\nreturn b";
  ASSERT_EQ(svm_compile_source(vm, source, -1, "x.mrl", true, nullptr), 0);
  std::vector<std::pair<std::string, int64_t>> off = g_lines;
  EXPECT_EQ(callTop(), "4");
  g_lines.clear();
  svm_enable_line_info(vm, true);
  ASSERT_EQ(svm_compile_source(vm, source, -1, "x.mrl", true, nullptr), 0);
  std::vector<std::pair<std::string, int64_t>> on = g_lines;
  EXPECT_EQ(callTop(), "4");
  svm_enable_line_info(vm, false);
  std::vector<int64_t> offLines, onLines;
  for (auto &e : off)
    offLines.push_back(e.second);
  for (auto &e : on)
    onLines.push_back(e.second);
  EXPECT_EQ(offLines, (std::vector<int64_t>{1, 2, 5}));
  // The operand on line 3 gets an entry of its own.
  EXPECT_NE(std::find(onLines.begin(), onLines.end(), 3), onLines.end());
  EXPECT_GT(onLines.size(), offLines.size());
}
} // namespace
