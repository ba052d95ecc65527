// Code generation: scripts compiled from source and run, and the shapes of the code.
#include "script/compiler/codeGen.h"

#include <gtest/gtest.h>

#include "script/compiler/codeGenTestUtil.h"
#include "script/compiler/parser.h"
#include "script/vm/closureStream.h"
#include "testing/testUtil.h"

#include <algorithm>
#include <string.h>

#include <vector>

namespace
{
// One script and everything it must print. A script that fails is expected as text too: the row
// SubImmediateOfStringFails matches the "<error: ...>" string that run hands back, so passing and
// failing scripts share one comparison.
struct RunCase
{
  // Becomes part of the test's name through the lambda given to the instantiation. GoogleTest
  // requires such names to be non-empty, unique within the suite and made of letters, digits and
  // underscores.
  const char *name;
  const char *source;
  const char *expected;
};

// Several results show which path was taken. WhileBreakContinue adds only the odd numbers up to 9,
// so 1 + 3 + 5 + 7 + 9 = 25. ForModifierTernary visits i = 0, 1, 2, 4 and stops at 6, hence 4. In
// CodeBlockReturnInsideTry the return gives the block its value instead of leaving the loop: 0 +
// 10 + 2 = 12. TailCallsDeep nests a million calls and relies on a returned call in a nested
// function becoming a TAILCALL, which the shape rows below pin down.
const RunCase kRunCases[] = {
    {"Empty", "", ""},
    {"Print", "print(1, \"a\", 2.5, true, null)", "1 a 2.5 true null\n"},
    {"LocalsAndArithmetic", "local a = 7\nlocal b = 3\nprint(a + b, a - b, a * b, a / b, a % b, -a / 2, -a % 3)",
     "10 4 21 2 1 -3 -1\n"},
    {"AddImmediateKeepsOperandOrder", "local s = \"x\"\nprint(5 + s, s + 5)", "5x x5\n"},
    {"SubImmediateOfStringFails", "local s = \"x\"\nprint(s - 5)", "<error: arith op - on between 'string' and 'integer'>"},
    {"IfElse",
     "local x = 3\nif (x > 2) { print(\"big\") } else { print(\"small\") }\nif (x < 2) { print(\"a\") } else { print(\"b\") }",
     "big\nb\n"},
    {"WhileBreakContinue",
     "local i = 0\nlocal s = 0\nwhile (true) { i++\n if (i % 2 == 0) continue\n if (i > 9) break\n s += i }\nprint(s)", "25\n"},
    {"ForLoop", "local s = 0\nfor (local i = 0; i < 10; i++) s += i\nprint(s)", "45\n"},
    {"ForModifierShortCircuit", "local x = 0\nlocal a = 0\nfor (local i = 0; i < 3; i++, x = a || 7) a = 0\nprint(x)", "7\n"},
    {"ForModifierTernary", "local n = 0\nfor (local i = 0; i < 5; i = i < 2 ? i + 1 : i + 2) n++\nprint(n)", "4\n"},
    {"ForParamCondition", "function f(c) { local n = 0\n for (; c; c = false) n++\n return n }\nprint(f(true), f(false))",
     "1 0\n"},
    {"DoWhile", "local i = 0\ndo { i += 3 } while (i < 10)\nprint(i)", "12\n"},
    {"Functions", "function add(a, b = 10) { return a + b }\nprint(add(1, 2), add(5))", "3 15\n"},
    {"Closures",
     "function counter() { local n = 0\n return function() { n++\n return n } }\nlocal c = counter()\nc()\nc()\nprint(c())",
     "3\n"},
    {"TablesAndArrays", "local t = {a = 1, b = \"x\"}\nt.c <- 3\nlocal a = [1, 2, t.c]\nprint(t.a, t.b, a[2], a[0] + a[1])",
     "1 x 3 3\n"},
    {"Foreach", "local s = 0\nforeach (i, v in [10, 20, 30]) s += i * v\nprint(s)", "80\n"},
    {"TryCatchThrow", "try { throw \"boom\" } catch (e) { print(\"caught\", e) }", "caught boom\n"},
    {"Constants", "const A = 1 + 2 * 3\nconst B = \"ab\" + \"cd\"\nconst C = 7 / 2\nprint(A, B, C)", "7 abcd 3\n"},
    {"Enums", "enum E { X = 1, Y = \"y\" }\nprint(E.X, E.Y)", "1 y\n"},
    {"Classes",
     "class P { x = 0\n constructor(v) { this.x = v }\n function get() { return this.x } }\nlocal p = P(4)\nprint(p.get())",
     "4\n"},
    {"CodeBlockReturnInsideTry",
     "#allow-compiler-internals\nlocal s = 0\nfor (local i = 0; i < 3; i++) { try { s += $${ if (i == 1) return 10\n return i } "
     "} "
     "catch (e) {} }\nprint(s)",
     "12\n"},
    {"Switch",
     "#allow-switch-statement\nfunction f(x) { local r = \"\"\n switch (x) { case 1: r += \"a\"\n case 2: r += \"b\"\n "
     "break\n default: r += \"d\" }\n return r }\nprint(f(1), f(2), f(3))",
     "ab b d\n"},
    {"Generators",
     "function gen(n) { for (local i = 0; i < n; i++) yield i * i }\nlocal s = 0\nforeach (v in gen(4)) s += v\nprint(s)",
     "14\n"},
    {"NullSafeChains", "local t = {a = {b = 5}}\nlocal n = null\nprint(t?.a?.b, n?.a?.b, t.a?.c)", "5 null null\n"},
    {"Destructuring", "local {a, b = 7} = {a = 1}\nlocal [x, y] = [3, 4]\nprint(a, b, x, y)", "1 7 3 4\n"},
    {"BreakOutOfCapturingLoop",
     "local fs = {}\nforeach (i, v in [1, 2, 3]) { local c = v * 10\n fs[v] <- function() { return c }\n if (v == 2) break }\n"
     "print(fs[1](), fs[2](), 3 in fs)",
     "10 20 false\n"},
    // Equal keys in nested literals, and keys whose literals came before the table or
    // from a value inside it, are no duplicates of each other.
    {"NestedLiteralsRepeatKeys",
     "local s = \"b\"\nlocal t = {x = \"a\", a = {a = 1, b = 2}, b = {a = 3, [1] = 4}, [1] = 5}\n"
     "print(t.a.a + t.b.a, t.a.b, t.b[1], t[1], t.x, s)",
     "4 2 4 5 a b\n"},
    {"TailCallsDeep", "function loop(n, acc) { if (n == 0) return acc\n return loop(n - 1, acc + 1) }\nprint(loop(1000000, 0))",
     "1000000\n"},
};

// Adds nothing to the fixture; it exists to give the suite its name and its parameter type.
class Runs : public ::testing::TestWithParam<RunCase>
{
};
} // namespace

TEST_P(Runs, PrintsWhatTheScriptComputes)
{
  // Each row gets a Runner of its own, so a constant, enum or error of one script cannot reach the
  // next and rows may be run alone or in any order.
  cgtest::Runner r;
  EXPECT_EQ(r.run(GetParam().source), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Scripts, Runs, ::testing::ValuesIn(kRunCases),
                         [](const ::testing::TestParamInfo<RunCase> &i) { return std::string(i.param.name); });

TEST(CodeShape, EmptySourceReturnsNull)
{
  cgtest::Runner r;
  // The text form of code is one group per instruction, its name and four operands, joined by ";
  // ". Even an empty script ends in a RETURN, and 255 in its first operand marks a return without
  // a value; a return with one has 1 there and the slot in the second operand.
  EXPECT_EQ(r.words(""), "RETURN 255 0 0 0");
}

namespace
{
// A script and the exact instructions expected for one of its functions. A change to slot
// allocation, instruction merging or literal numbering shows up here even when the script still
// prints the same. Expected rows therefore have to be worked out again when the generator is meant
// to change.
struct ShapeCase
{
  const char *name;
  const char *source;
  // Chooses the function whose code is compared: -1 is the main function, and 0 is the first
  // function nested in it. In a nested function slot 0 is "this" and the parameters follow from
  // slot 1, so in f(a, b) the slots are 1 and 2.
  int nested;
  // Jumps count from the word after the jump. In ForModifierPostfixStepsInPlace the word at index
  // 1 jumps by 2 to index 4, the RETURN, and the word at index 3 jumps by 254, which is -2 as a
  // signed byte, back to index 2, the INCL. Float operands appear as their bits: 1073741824 in
  // ArrayAppendTakesTheLoad is 2.0. The last operand of ADDI keeps the written form apart: 0 for a
  // + 5, 1 for 5 + a, 2 for a - 5, which matters for strings and for error texts.
  const char *expected;
};

// Slots 0 and 1 of the main function are "this" and "vargv"; locals start at 2. The operands the
// optimiser would fold are parameters of a nested function where a case shows the generator's own words.
const ShapeCase kShapes[] = {
    {"LoadIntUpToInt32Max", "local a = 2147483647", -1, "LOADINT 2 2147483647 0 0; RETURN 255 0 0 0"},
    {"LargerIntegerThroughLiterals", "local a = 2147483648", -1, "LOAD 2 0 0 0; RETURN 255 0 0 0"},
    {"TwoLoadsMerge", "local a = \"x\", b = \"y\"", -1, "DLOAD 2 0 3 1; RETURN 255 0 0 0"},
    {"DeclarationsWithoutValueShareOneLoadNulls", "local a, b, c", -1, "LOADNULLS 2 3 0 0; RETURN 255 0 0 0"},
    {"SeparateStatementsKeepTheirLoadNulls", "local a\nlocal b", -1, "LOADNULLS 2 1 0 0; LOADNULLS 3 1 0 0; RETURN 255 0 0 0"},
    {"FieldReadHasAZeroHint", "local t = {}\nlocal x = t.a", -1,
     "NEWOBJ 2 0 0 0; GET_LITERAL 3 0 2 0; DATA_NOP 0 0 0 0; RETURN 255 0 0 0"},
    {"NullSafeReadUsesGetK", "local t = {}\nlocal x = t?.a", -1, "NEWOBJ 2 0 0 0; GETK 3 0 2 2; RETURN 255 0 0 0"},
    // A name some default delegate has (len: tables, arrays and strings; subst: strings
    // only) is read through the delegate-aware GETK whatever the receiver.
    {"DelegateMemberReadUsesGetK", "local t = {}\nlocal x = t.len", -1, "NEWOBJ 2 0 0 0; GETK 3 0 2 1; RETURN 255 0 0 0"},
    {"MemberOfAnotherTypesDelegateUsesGetK", "local t = {}\nlocal x = t.subst", -1,
     "NEWOBJ 2 0 0 0; GETK 3 0 2 1; RETURN 255 0 0 0"},
    {"NameNoDelegateHasIsALiteralRead", "local t = {}\nlocal x = t.lens", -1,
     "NEWOBJ 2 0 0 0; GET_LITERAL 3 0 2 0; DATA_NOP 0 0 0 0; RETURN 255 0 0 0"},
    {"NullSafeMethodCall", "local t = {}\nt?.f(1)", -1,
     "NEWOBJ 2 0 0 0; LOAD 3 0 0 0; MOVE 4 2 0 0; GET 3 3 2 3; MOVE 4 4 0 0; LOADINT 5 1 0 0; NULLCALL 255 3 4 2; "
     "RETURN 255 0 0 0"},
    {"MethodCallWithLocalArguments", "local t = {}\nlocal a = 1\nlocal b = 2\nt.f(a, b)", -1,
     "NEWOBJ 2 0 0 0; LOADINT 3 1 0 0; LOADINT 4 2 0 0; PREPCALLK 5 0 2 6; DMOVE 7 3 8 4; CALL 255 5 6 3; RETURN 255 0 0 0"},
    {"IntegerKeyFromATemporaryMakesSetI", "local t = []\nlocal v = 5\nt[1] = v", -1,
     "NEWOBJ 2 0 0 1; LOADINT 3 5 0 0; SETI 255 1 2 3; RETURN 255 0 0 0"},
    {"KeyInANamedLocalStaysTwoWords", "local t = []\nlocal k = 1\nlocal v = 5\nt[k] = v", -1,
     "NEWOBJ 2 0 0 1; LOADINT 3 1 0 0; LOADINT 4 5 0 0; SET 255 3 2 4; RETURN 255 0 0 0"},
    {"ComparisonAndJumpMerge", "function f(a, b) { if (a < b) a = 3 }", 0, "JCMP 2 1 1 3; LOADINT 1 3 0 0; RETURN 255 0 0 0"},
    {"EqualityWithALiteral", "local a = 1\nlocal b = a == 5", -1, "LOADINT 2 1 0 0; EQ 3 0 2 1; RETURN 255 0 0 0"},
    {"ArrayAppendTakesTheLoad", "local a = [1, \"s\", 2.0, true]", -1,
     "NEWOBJ 2 4 0 1; APPENDARRAY 2 1 2 255; APPENDARRAY 2 0 1 255; APPENDARRAY 2 1073741824 3 255; APPENDARRAY 2 1 4 255; "
     "RETURN 255 0 0 0"},
    {"SubtractLiteralIsAddImmediate", "function f(a) { local b = a - 5 }", 0, "ADDI 2 -5 1 2; RETURN 255 0 0 0"},
    {"LiteralFirstAddImmediate", "function f(a) { local b = 5 + a }", 0, "ADDI 2 5 1 1; RETURN 255 0 0 0"},
    {"WideLiteralAddStaysAdd", "local a = 1\nlocal b = a + 4294967296", -1,
     "LOADINT 2 1 0 0; LOAD 3 0 0 0; ADD 3 3 2 0; RETURN 255 0 0 0"},
    {"AddImmediateUpToInt32Max", "function f(a) { local b = a + 2147483647 }", 0, "ADDI 2 2147483647 1 0; RETURN 255 0 0 0"},
    {"AddPastInt32MaxStaysAdd", "local a = 1\nlocal b = a + 2147483648", -1,
     "LOADINT 2 1 0 0; LOAD 3 0 0 0; ADD 3 3 2 0; RETURN 255 0 0 0"},
    {"SubImmediateDownToMinusInt32Max", "function f(a) { local b = a - 2147483647 }", 0,
     "ADDI 2 -2147483647 1 2; RETURN 255 0 0 0"},
    {"SubOfInt32MinMagnitudeStaysSub", "local a = 1\nlocal b = a - 2147483648", -1,
     "LOADINT 2 1 0 0; LOAD 3 0 0 0; SUB 3 3 2 0; RETURN 255 0 0 0"},
    {"TailCallOnlyWhenNested", "function f(x) { return g(x) }\nfunction g(x) { return x }", 0,
     "<error: ERROR: Unknown variable [g]>"},
    {"NestedReturnOfCallIsTailCall", "local g = null\nfunction f(x) { return g(x) }", 0,
     "GETOUTER 2 0 3 0; MOVE 4 1 0 0; TAILCALL 2 2 3 2; RETURN 1 2 0 0; RETURN 255 0 0 0"},
    {"MainReturnOfCallStaysCall", "function g(x) { return x }\nreturn g(1)", -1,
     "CLOSURE 2 0 0 0; MOVE 3 0 0 0; LOADINT 4 1 0 0; CALL 3 2 3 2; RETURN 1 3 0 0; RETURN 255 0 0 0"},
    {"SelfReferenceLoadsCallee", "function f() { return f }", 0, "LOADCALLEE 1 0 0 0; RETURN 1 1 0 0; RETURN 255 0 0 0"},
    {"PostfixIncrementOfLocal", "local x = 1\nlocal y = x++", -1, "LOADINT 2 1 0 0; PINCL 3 2 0 1; RETURN 255 0 0 0"},
    {"PrefixIncrementOfLocal", "local x = 1\n++x", -1, "LOADINT 2 1 0 0; INCL 2 2 0 1; RETURN 255 0 0 0"},
    {"PostfixIncrementStatementStepsInPlace", "local x = 1\nx++", -1, "LOADINT 2 1 0 0; INCL 2 2 0 1; RETURN 255 0 0 0"},
    {"ForModifierPostfixStepsInPlace", "for (local i = 0; i < 3; i++) {}", -1,
     "LOADINT 2 0 0 0; JCMPI 2 3 2 3; INCL 2 2 0 1; JCMPI 254 3 2 11; RETURN 255 0 0 0"},
    {"MemberStoreStatementKeepsNoValue", "local t = {}\nt.a = 1", -1,
     "NEWOBJ 2 0 0 0; LOADINT 3 1 0 0; SET_LITERAL 255 0 2 3; DATA_NOP 0 0 0 0; RETURN 255 0 0 0"},
    {"MemberStoreValueUsedKeepsIt", "local t = {}\nlocal v = t.a = 1", -1,
     "NEWOBJ 2 0 0 0; LOADINT 3 1 0 0; SET_LITERAL 3 0 2 3; DATA_NOP 0 0 0 0; RETURN 255 0 0 0"},
};

class Shapes : public ::testing::TestWithParam<ShapeCase>
{
};
} // namespace

TEST_P(Shapes, EmitsTheDerivedWords)
{
  cgtest::Runner r;
  // The source is added to the failure message because the instruction text alone does not tell
  // which construct produced it. A script that does not compile yields its error text here, which
  // the row TailCallOnlyWhenNested expects.
  EXPECT_EQ(r.words(GetParam().source, GetParam().nested), GetParam().expected) << GetParam().source;
}

INSTANTIATE_TEST_SUITE_P(Code, Shapes, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<ShapeCase> &i) { return std::string(i.param.name); });

namespace
{
// A script that must be refused while compiling, before any of it runs, with the message that says
// why.
struct ErrorCase
{
  const char *name;
  const char *source;
  const char *message; // the first line of the VM's last error
};

// Integer, float and bool keys are named in the duplicate-key message by their raw bits read as an
// integer, so 1.5 is reported as 1069547520 (0x3FC00000) and true as 1. Rows whose names start
// with Duplicate vary where the first use of the key's literal came from, since that decides how
// the repeat is found.
const ErrorCase kErrors[] = {
    {"IntegerDivisionByZeroInConstant", "const D = 1 / 0", "ERROR: integer division by zero"},
    {"NegationOfStringInConstant", "const X = -\"a\"", "ERROR: attempt to negate a string"},
    {"BitwiseNotOfFloatInConstant", "const Y = ~1.5", "ERROR: attempt to perform a bitwise op on a non-integer"},
    {"LocalInConstant", "local a = 1\nconst Z = a", "ERROR: Identifier 'a' is not a compile-time constant"},
    {"IncrementInConstant", "const W = x++", "ERROR: increment expression is not allowed in constant"},
    {"UnknownVariable", "print(nope)", "ERROR: Unknown variable [nope]"},
    {"BreakOutsideLoop", "break", "ERROR: 'break' has to be in a loop block"},
    {"ContinueInCodeBlockOutsideLoop", "#allow-compiler-internals\nlocal x = $${ continue }",
     "ERROR: 'continue' has to be in a loop block"},
    {"AssignToLet", "let a = 1\na = 2",
     "ERROR: can't assign to binding 'a' (probably declaring using 'local' was intended, but 'let' was used)"},
    {"DuplicateLocal", "local a = 1\n{ local a = 2 }", "ERROR: Local variable name 'a' conflicts with existing local variable"},
    {"DuplicateKey", "local t = {a = 1, a = 2}", "ERROR: duplicate key 'a'"},
    {"DuplicateIntegerKey", "local t = {[1] = 1, [1] = 2}", "ERROR: duplicate key '1'"},
    // A repeated key is found whether its literal is older than the table, made by a
    // value inside it or made by the key, and after a nested literal with the same key.
    {"DuplicateKeyOfAnOlderLiteral", "local s = \"a\"\nlocal t = {a = 1, b = 2, a = 3}", "ERROR: duplicate key 'a'"},
    {"DuplicateKeyOfAValuesLiteral", "local t = {x = \"a\", a = 1, a = 2}", "ERROR: duplicate key 'a'"},
    {"DuplicateKeyAfterANestedLiteral", "local t = {a = {a = 1}, b = 2, a = 3}", "ERROR: duplicate key 'a'"},
    {"DuplicateKeyInANestedLiteral", "local t = {a = 1, b = {b = 1, a = 2, b = 3}}", "ERROR: duplicate key 'b'"},
    {"DuplicateFloatKey", "local t = {[1.5] = 1, [2] = 2, [1.5] = 3}", "ERROR: duplicate key '1069547520'"},
    {"DuplicateBoolKey", "local t = {[true] = 1, [false] = 2, [true] = 3}", "ERROR: duplicate key '1'"},
    // A literal with more keys than the seen-key set holds in its own slots moves it
    // to a larger table: the repeat of an early key is still found.
    {"DuplicateKeyAfterManyKeys",
     "local t = {k0 = 0, k1 = 1, k2 = 2, k3 = 3, k4 = 4, k5 = 5, k6 = 6, k7 = 7, k8 = 8, k9 = 9, k10 = 10, k11 = 11,"
     " k12 = 12, k13 = 13, k14 = 14, k15 = 15, k16 = 16, k17 = 17, k18 = 18, k19 = 19, k3 = 20}",
     "ERROR: duplicate key 'k3'"},
    {"DuplicateIntegerKeyAfterManyKeys",
     "local t = {[0] = 0, [1] = 1, [2] = 2, [3] = 3, [4] = 4, [5] = 5, [6] = 6, [7] = 7, [8] = 8, [9] = 9, [10] = 10,"
     " [11] = 11, [12] = 12, [13] = 13, [14] = 14, [15] = 15, [16] = 16, [17] = 17, [18] = 18, [17] = 19}",
     "ERROR: duplicate key '17'"},
    {"ForeachValueIsABinding", "foreach (v in [1]) v = 2",
     "ERROR: can't assign to binding 'v' (probably declaring using 'local' was intended, but 'let' was used)"},
    {"NewSlotOnBase", "class A { function f() { base.x <- 1 } }", "ERROR: can't 'create' a local slot"},
    {"CompoundOnBaseSlot", "class A { function f(k) { base[k] += 1 } }", "ERROR: can't assign to expression"},
    {"DeleteOnBase", "#allow-delete-operator\nclass A { function f() { delete base.x } }", "ERROR: can't delete 'base'"},
    {"IncrementOfBaseField", "class A { function f() { base.x++ } }", "ERROR: argument of inc/dec operation is not assignable"},
    {"ReturnNothingFromIntFunction", "function f(): int { return }", "ERROR: Return type differs from the declared type"},
    {"MissingEnumMember", "enum E { A = 1 }\nprint(E.B)", "ERROR: invalid enum [no 'B' field in 'enum']"},
};

std::string first_line(const std::string &s)
{
  // With no newline in the text, find gives npos and substr then returns the whole string, so
  // one-line errors and empty ones pass through unchanged.
  return s.substr(0, s.find('\n'));
}

class Errors : public ::testing::TestWithParam<ErrorCase>
{
};
} // namespace

TEST_P(Errors, ReportTheRow)
{
  cgtest::Runner r;
  ValueRef proto;
  std::string error;
  // An assertion rather than an expectation: if the script compiles there is no error to compare,
  // and the next check would only add a confusing second failure.
  ASSERT_FALSE(r.compile(GetParam().source, proto, error));
  // Only the first line is compared, but the whole error is printed on failure, so the lines after
  // the message are still there to read.
  EXPECT_EQ(first_line(error), GetParam().message) << error;
}

INSTANTIATE_TEST_SUITE_P(Semantic, Errors, ::testing::ValuesIn(kErrors),
                         [](const ::testing::TestParamInfo<ErrorCase> &i) { return std::string(i.param.name); });

TEST(Limits, LocalsPast256AreRefused)
{
  cgtest::Runner r;
  std::string locals, params;
  // Makes v0 to v253. With "this" and "vargv" in slots 0 and 1 that is 254 + 2 = 256 slots, the
  // last number of slots a one-byte operand can address.
  for (int i = 0; i < 254; i++)
    locals += "local v" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  ValueRef proto;
  std::string error;
  EXPECT_TRUE(r.compile(locals, proto, error)) << error; // slots 0..255
  // One more local would need slot 256, so the same script with a single line added has to fail.
  EXPECT_FALSE(r.compile(locals + "local extra = 1\n", proto, error));
  EXPECT_EQ(first_line(error), "ERROR: internal compiler error: too many locals");
  // Parameters take slots just as locals do, so a long parameter list must meet the same limit.
  // The first name goes in without a comma, giving "p0, p1, ..." up to p299.
  for (int i = 0; i < 300; i++)
    params += (i ? ", p" : "p") + std::to_string(i);
  EXPECT_FALSE(r.compile("function f(" + params + ") {}", proto, error));
  EXPECT_EQ(first_line(error), "ERROR: internal compiler error: too many locals");
}

// Past the parse's table of kept texts, a name met for the first time is copied on its
// own at each use: uses of it must still name one variable, one field and one key.
TEST(Limits, NamesFirstMetPastTheKeptTextsStillMatch)
{
  cgtest::Runner r;
  std::string members;
  // Goes 100 names beyond the table's capacity, so the last keys, and any name first used after
  // this literal, are met when no more texts are kept. Early keys such as k7 are still among the
  // kept ones.
  for (uint32_t i = 0; i < SDCompilation::TextTable::MAX_KEPT + 100; i++)
    members += "  k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  // The literal is left open on purpose: the first and third scripts close it at once, while the
  // second adds a repeated key before closing it.
  const std::string table = "local t = {\n" + members;
  const std::string last = "k" + std::to_string(SDCompilation::TextTable::MAX_KEPT + 99);
  // Reads a late field and an early one through the same table. The values equal the key numbers,
  // so the result is (MAX_KEPT + 99) - 7 = MAX_KEPT + 92. The late name "lateName" is also
  // declared in one place and read in another, which works only if both copies count as one
  // variable.
  EXPECT_EQ(r.run(table + "}\nlocal lateName = t." + last + "\nprint(lateName - t.k7)\n"),
            std::to_string(SDCompilation::TextTable::MAX_KEPT + 92) + "\n");
  ValueRef proto;
  std::string error;
  // The repeated key is the last one of the literal, so both of its uses are separate copies of
  // the text. Comparing them by address would miss the duplicate.
  EXPECT_FALSE(r.compile(table + "  " + last + " = 0\n}\n", proto, error));
  EXPECT_EQ(first_line(error), "ERROR: duplicate key '" + last + "'");
  EXPECT_FALSE(r.compile(table + "}\nlocal lateName = 1\nlocal lateName = 2\n", proto, error));
  EXPECT_EQ(first_line(error), "ERROR: Local variable name 'lateName' conflicts with existing local variable");
}

// A function's literals are told apart by type and bits, as a table's keys are: values
// whose bits coincide are separate entries, each value keeps the index of its first use
// through the index's growth, and the prototype lists them in that order. A state
// reused after a function with many literals starts with none of them.
TEST(Literals, OneIndexPerValueInFirstUseOrder)
{
  cgtest::Runner r;
  VmSharedState *ss = r.world.get();
  FunctionCompileState root{ss, nullptr, nullptr};
  // Builds a float whose bit pattern is 1, the same bits as integer 1 and true. Copying the bytes
  // with memcpy is the defined way to reinterpret them in C++.
  uint32_t one = 1;
  float denormal;
  memcpy(&denormal, &one, sizeof(denormal));
  // The first four values have all bits zero and differ only in type; integer 1, true and the
  // denormal float do the same with the bit pattern 1. An index that looked at the bits alone
  // would merge them. The positions matter below, where entries 4 and 5 are asked for by number.
  std::vector<tagSDObject> values = {make_integer(0),      make_null(),          make_bool(false),
                                     make_float(0.0f),     make_integer(1),      make_bool(true),
                                     make_float(denormal), make_string(ss, "k"), make_string(ss, "")};
  // Adds 2998 more values, strings for multiples of 3 and integers otherwise, to force the index
  // to grow several times. They have to be distinct, from each other and from the first nine,
  // because the loop below expects value i to get index i.
  for (int i = 2; i < 3000; i++)
    values.push_back(i % 3 ? make_integer(i * 7919) : make_string(ss, ("s" + std::to_string(i)).c_str()));
  FunctionCompileState *f = root.newChildState(ss);
  for (size_t i = 0; i < values.size(); i++)
  {
    ASSERT_EQ(f->literalIndex(values[i]), int32_t(i));
    // Asks again for an entry from the first half after each insertion. If growing the index lost
    // or renumbered an entry, the failure would appear close to the step that caused it. For i = 0
    // this is the value just added.
    ASSERT_EQ(f->literalIndex(values[i / 2]), int32_t(i / 2));
  }
  // The second argument is the highest index the caller can use, and it is inclusive: with a limit
  // of 4, entry 5 is refused and entry 4 is returned.
  EXPECT_EQ(f->literalIndex(values[5], 4), -1) << "an entry past the limit is not offered";
  EXPECT_EQ(f->literalIndex(values[4], 4), 4);
  // A value not seen before would get an index far above 100, so it is refused, and it must not be
  // added either: the count checked on the prototype below still equals the size of the list.
  EXPECT_EQ(f->literalIndex(make_integer(-5), 100), -1) << "no new entry past the limit";
  ValueRef proto;
  f->buildPrototype(proto);
  ASSERT_EQ(proto.value.proto->literalCount, values.size());
  for (size_t i = 0; i < values.size(); i++)
  {
    EXPECT_EQ(proto.value.proto->literals[i].type, values[i].type) << i;
    EXPECT_EQ(proto.value.proto->literals[i].raw, values[i].raw) << i;
  }
  proto.reset();
  root.dropChildState();
  FunctionCompileState *next = root.newChildState(ss);
  // The checks that follow mean something only if this is the same object. A freshly made state
  // would be empty anyway and would prove nothing about clearing.
  ASSERT_EQ(next, f) << "the dropped state is reused";
  // This value had index 2000 in the previous function, so any other answer than 0 would show that
  // old entries were left behind.
  EXPECT_EQ(next->literalIndex(values[2000]), 0);
  EXPECT_EQ(next->literalIndex(values[0]), 1);
  EXPECT_EQ(next->literalIndex(values[2000]), 0);
  // Three lookups but two distinct values: the repeated one found its entry and did not add
  // another.
  EXPECT_EQ(next->literalCount, 2);
  root.dropChildState();
}

// The compile's name cache answers a text at one address asked for up to its zero byte
// or by its length with the one interned string, and never answers a reused buffer, or
// a text cut short by a zero byte, with the string of what the address held before:
// among the first names of a compile (held, not cached) and past them (cached). Either
// way the string lives until the compile ends.
TEST(NameCache, EitherFormOfATextIsItsInternedString)
{
  cgtest::Runner r;
  VmSharedState *ss = r.world.get();
  // Takes the length from the string object and not from a terminator, so that a text with a zero
  // byte inside is compared in full.
  auto text_of = [](const tagSDObject &v) { return std::string(v.string->chars, size_t(v.string->length)); };
  // The same checks run twice, first with a fresh cache and then after enough names to pass the
  // uncached stage. The two stages answer by different routes and must agree.
  for (const bool pastUncached : {false, true})
  {
    SCOPED_TRACE(pastUncached ? "cached" : "uncached");
    CompileStringCache cache(ss);
    // Filled completely before the cache sees any of it. A growing vector moves its strings, and
    // short ones keep their characters inside the object, so addresses handed out earlier could go
    // stale.
    std::vector<std::string> earlier;
    // The condition tests the flag first, so in the uncached pass nothing is added and both loops
    // do nothing.
    for (uint32_t i = 0; pastUncached && i < CompileStringCache::UNCACHED_NAMES; i++)
      earlier.push_back("n" + std::to_string(i));
    for (const std::string &name : earlier)
      EXPECT_EQ(text_of(cache.get(name.c_str())), name);
    char buffer[16] = "key";
    // One address asked for in both ways. Comparing the string pointers, and then the pointer from
    // make_string, shows that all of them are the one interned object and not equal copies.
    const tagSDObject byEnd = cache.get(buffer), byLength = cache.get(buffer, 3);
    EXPECT_EQ(byEnd.string, byLength.string);
    EXPECT_EQ(byEnd.string, make_string(ss, "key").string);
    // The same address with a shorter length is another text. The lookup after it makes sure that
    // "ke" has not taken the place of "key" for this address.
    EXPECT_EQ(cache.get(buffer, 2).string, make_string(ss, "ke").string);
    EXPECT_EQ(cache.get(buffer).string, byEnd.string);
    // Copies six bytes, the five letters and the terminator, over the old name. The address is
    // unchanged, so a cache that trusted the address alone would still answer "key".
    memcpy(buffer, "other", 6);
    EXPECT_EQ(text_of(cache.get(buffer, 5)), "other");
    EXPECT_EQ(text_of(cache.get(buffer)), "other");
    // One buffer now holds two texts: five bytes long when the length is given, and "ab" when read
    // up to the zero byte.
    memcpy(buffer, "ab\0cd", 6);
    EXPECT_EQ(text_of(cache.get(buffer, 5)), std::string("ab\0cd", 5));
    EXPECT_EQ(text_of(cache.get(buffer)), "ab");
    // Asked once more after the short form, because the lookup of "ab" could have replaced or
    // shortened the answer for the five-byte text.
    EXPECT_EQ(text_of(cache.get(buffer, 5)), std::string("ab\0cd", 5));
    EXPECT_EQ(text_of(cache.get(buffer, 0)), "");
    // A holder elsewhere that comes and goes leaves the string to the copy handed out.
    const tagSDObject solo = cache.get(pastUncached ? "solo-cached" : "solo");
    // Takes and gives back one reference. Unless the cache holds a reference of its own, this
    // release could be the last one and the text read next would be gone.
    add_ref(solo);
    release_value(solo);
    EXPECT_EQ(text_of(solo), pastUncached ? "solo-cached" : "solo");
  }
}

TEST(Limits, LoadOfLiteral256IsNotMerged)
{
  cgtest::Runner r;
  std::string src = "local arr = [";
  // The 256 different strings take literal indexes 0 to 255 of the main function, so "x" and "y"
  // become 256 and 257, while "s1" and "s2" are found again at 1 and 2.
  for (int i = 0; i < 256; i++)
    src += "\"s" + std::to_string(i) + "\",";
  src += "]\nlocal a = \"x\", b = \"y\"\nlocal c = \"s1\", d = \"s2\"";
  std::string w = r.words(src);
  // Two loads in a row would normally merge into a DLOAD, but index 256 no longer fits a byte
  // operand, so they stay apart. The pair after it uses indexes 1 and 2 and still merges, which
  // shows that the large index is what prevents it.
  EXPECT_NE(w.find("LOAD 3 256 0 0; LOAD 4 257 0 0"), std::string::npos) << w;
  EXPECT_NE(w.find("DLOAD 5 1 6 2"), std::string::npos) << w;
}

TEST(Lines, CompactTableUpTo127LinesApart)
{
  cgtest::Runner r;
  auto compact = [&](int lastLine)
  {
    std::string src = "local a = 1";
    for (int i = 1; i < lastLine; i++)
      src += "\n";
    src += "a = 2";
    ValueRef proto;
    std::string error;
    EXPECT_TRUE(r.compile(src, proto, error)) << error;
    uint32_t header;
    // The flag is in the first four bytes of the line table. They are copied out, so nothing is
    // assumed about the alignment of that memory.
    memcpy(&header, proto.value.proto->lineInfo, 4);
    return (header & linetable::COMPACT_BIT) != 0;
  };
  EXPECT_TRUE(compact(128));
  EXPECT_FALSE(compact(129));
}

TEST(Listing, ShowsHeaderLiteralsAndHint)
{
  cgtest::Runner r;
  // The field name has to be one that no default delegate has. A name such as len would be read
  // with GETK, which has no data word after it, and the listing would then show no hint.
  std::string l = r.listing("local t = {}\nlocal x = t.abc");
  EXPECT_NE(l.find("SDInstruction sizeof 8\nSDObject sizeof 16\n"), std::string::npos) << l;
  EXPECT_NE(l.find("*****FUNCTION [__main__]\n-----LITERALS\n[0] string(\"abc\")\n-----STATIC MEMOS\n"), std::string::npos) << l;
  EXPECT_NE(l.find("HINT (0x0)"), std::string::npos) << l;
  EXPECT_NE(l.find("<<VARPARAMS>>\n[0] string(\"this\"), type mask = 0x1\n[1] string(\"vargv\"), type mask = 0x40\n"),
            std::string::npos)
      << l;
}

// Function literals, closures and containers print their address once, after "0x".
TEST(Listing, PrintsEachAddressWithOnePrefix)
{
  cgtest::Runner r;
  ValueRef proto;
  std::string error;
  ASSERT_TRUE(r.compile("function foo() { return 1 }", proto, error)) << error;
  ASSERT_GE(proto.value.proto->functionCount, 1u);
  // A reference into the prototype and not a copy, so proto has to stay alive until the last case
  // has been printed.
  const tagSDObject &literal = proto.value.proto->functions[0];
  ASSERT_EQ(literal.type, SDTYPE_FUNCPROTO);
  ValueRef closure;
  r.vm->makeClosure(closure.value, literal.proto);
  ValueRef array(make_object(SDTYPE_ARRAY, SDArray::create(r.vm->shared, 0)));
  struct Case
  {
    // Holds a reference to the value, so the objects listed below must outlive the array; they are
    // locals of the test and do.
    const tagSDObject &value;
    const void *address;
    std::string rest;
  } cases[] = {
      {literal, literal.pointer, " \"foo\")"},
      {closure.value, literal.pointer, " \"foo\")"}, // a closure shows its prototype
      {array.value, array.value.pointer, " size=0)"},
  };
  for (const Case &c : cases)
  {
    SDCompilation::MemoryOutputStream out;
    SDCompilation::dump_value(out, c.value);
    // The stream's data is taken with its size, since it is raw bytes and nothing here promises a
    // terminator.
    std::string text(reinterpret_cast<const char *>(out.data()), out.size());
    char hex[32];
    // Writes the expected opening, one "0x" and the address in lower-case hex without padding. The
    // closing parenthesis comes from the case's rest, which differs between functions and
    // containers.
    snprintf(hex, sizeof(hex), "(0x%llx", (unsigned long long)uintptr_t(c.address));
    EXPECT_EQ(text, value_type_name(c.value) + std::string(hex) + c.rest);
    EXPECT_EQ(text.find("0x0x"), std::string::npos) << text;
  }
}

namespace
{
// The parameter is a file name without its extension; the program and its twin are found by adding
// one.
class RunCorpus : public ::testing::TestWithParam<const char *>
{
};
} // namespace

// Each program under testdata/marlet/run has a Python or Lua twin computing the same
// output; both are run and compared byte for byte.
TEST_P(RunCorpus, OutputEqualsTheTwin)
{
  std::string dir = testutil::source_dir() + "/testdata/marlet/run/";
  std::string base = dir + GetParam();
  std::string source = testutil::read_file(base + ".mrl");
  // Stops here when the program could not be read. An empty source would otherwise run and print
  // nothing, and the report would blame the output and not the file.
  ASSERT_FALSE(source.empty()) << base;
  std::string python = testutil::read_file(base + ".py");
  testutil::ProcessResult twin;
  // A Python twin is preferred, and an empty read of it selects the Lua one. The Python source is
  // passed as text, so its folder is put on sys.path first to let it import modules that lie
  // beside it. The Lua branch needs lua5.4 to be installed.
  if (!python.empty())
    twin = testutil::run_python("import sys\nsys.path.insert(0, '" + dir + "')\n" + python);
  else
    twin = testutil::run_process({"lua5.4", base + ".lua"});
  // A twin that failed has no output worth comparing, so its own messages are shown and the test
  // ends before the script is run.
  ASSERT_EQ(twin.exitCode, 0) << twin.out;
  cgtest::Runner r;
  EXPECT_EQ(r.run(source), twin.out);
}

INSTANTIATE_TEST_SUITE_P(Programs, RunCorpus,
                         ::testing::Values("arith", "loops", "classes", "functions", "tailcalls", "hotpaths"));

TEST(Constants, EqualTheExpressionRunAtRunTime)
{
  // Picked for results that depend on the exact rules: overflow, division and remainder with
  // negative operands, strings joined with numbers, a shift into the sign bit, the unsigned shift
  // of a negative number, and operators that return one of their operands.
  const char *const exprs[] = {"9223372036854775807 + 1",
                               "-7 / 2",
                               "-7 % 3",
                               "7 % -3",
                               "1.0 / 3",
                               "\"ab\" + 1 + 2.5",
                               "5 + \"x\"",
                               "1 << 63",
                               "-16 >>> 60",
                               "~5",
                               "3 <=> 2",
                               "2.5 * 4",
                               "null ?? 5",
                               "0 || \"y\"",
                               "1 && 2",
                               "(1 < 2) == true",
                               "typeof 1.5",
                               "!0",
                               "-(-9223372036854775807 - 1)"};
  for (const char *e : exprs)
  {
    cgtest::Runner r;
    // Puts the expression in twice, as a constant and as the value of a local, and prints both
    // with the result of comparing them. What is tested is that the two agree; the value itself is
    // not stated.
    std::string src = std::string("const C = ") + e + "\nlocal v = " + e + "\nprint(C, v, C == v)";
    std::string out = r.run(src);
    // Takes the text before the first space, which is the constant's value as long as no result
    // contains a space. For 1 << 63 the line must then be that value twice, followed by true. An
    // error text has no such form, so a failing script fails the comparison as well.
    std::string half = out.substr(0, out.find(' '));
    EXPECT_EQ(out, half + " " + half + " true\n") << e;
  }
}

TEST(ForLoops, BackJumpLandsOnTheBodyFusedOrNot)
{
  // The conditions differ in whether they can be merged with the jump: a bare parameter, a call, a
  // comparison with a literal. The modifiers of the last two contain jumps of their own, so a back
  // jump aimed at the wrong word would skip or repeat part of the loop.
  const char *const loops[] = {
      "function f(c) { local n = 0\n for (; c; c = false) n++\n return n }\nprint(f(true), f(false))",
      "function g() { return false }\nlocal n = 0\nfor (local i = 0; g(); i++) n++\nprint(n, 0)",
      "local n = 0\nlocal m = 0\nfor (local i = 0; i < 3; i++) { n++\n m += i }\nprint(n, m)",
      "local x = 0\nlocal a = 0\nfor (local i = 0; i < 3; i++, x = a || 7) a = 0\nprint(x, 7)",
      "local k = 0\nfor (local i = 0; i < 5; i = i < 2 ? i + 1 : i + 2) k++\nprint(k, 4)",
  };
  // Matched to the scripts by position, so a new loop needs its result at the same index; the loop
  // bound is taken from the scripts alone.
  const char *const expected[] = {"1 0\n", "0 0\n", "3 3\n", "7 7\n", "4 4\n"};
  for (int optimise = 0; optimise < 2; optimise++)
    for (size_t i = 0; i < sizeof(loops) / sizeof(loops[0]); i++)
    {
      cgtest::Runner r;
      // The directive goes on a line of its own ahead of the script, so each loop runs once
      // without the optimiser and once with it and must print the same.
      std::string src = std::string(optimise ? "" : "#disable-optimizer\n") + loops[i];
      EXPECT_EQ(r.run(src), expected[i]) << src;
    }
}

TEST(ClosureStream, CompiledProgramsAreAcceptedByTheReader)
{
  const char *const programs[] = {"arith", "loops", "classes", "functions", "tailcalls"};
  for (const char *name : programs)
  {
    cgtest::Runner r;
    // A native function cannot be stored in a stream: print is bound to a plain value.
    r.bindings.value.table->newSlot(make_string(r.world.get(), "print"), make_integer(0));
    ValueRef proto;
    std::string error;
    std::string src = testutil::read_file(testutil::source_dir() + "/testdata/marlet/run/" + name + ".mrl");
    ASSERT_TRUE(r.compile(src, proto, error)) << error;
    // Checks the prototype in memory first, so a refusal here points at the generated code, while
    // a later one points at writing or reading the stream.
    EXPECT_TRUE(validate_proto(proto.value.proto, nullptr)) << name;
    ValueRef closure;
    r.vm->makeClosure(closure.value, proto.value.proto);
    std::string bytes;
    // Captures nothing, which lets the lambda convert to a plain function pointer; the string to
    // append to arrives through the user pointer. Returning the full size reports that everything
    // was written.
    auto write = [](void *user, const void *buffer, int64_t size) -> int64_t
    {
      static_cast<std::string *>(user)->append(static_cast<const char *>(buffer), size_t(size));
      return size;
    };
    ASSERT_TRUE(write_closure_stream(r.vm, closure.value, &bytes, write)) << name;
    struct Reader
    {
      const std::string *data;
      size_t pos;
    } reader{&bytes, 0};
    auto read = [](void *user, void *buffer, int64_t size) -> int64_t
    {
      Reader *rd = static_cast<Reader *>(user);
      // Never copies more than is left, so a read at the end returns 0 and a read across it
      // returns a short count instead of running past the buffer.
      size_t n = std::min(size_t(size), rd->data->size() - rd->pos);
      memcpy(buffer, rd->data->data() + rd->pos, n);
      rd->pos += n;
      return int64_t(n);
    };
    ValueRef back;
    ASSERT_TRUE(read_closure_stream(r.vm, &reader, read, back)) << name;
    EXPECT_EQ(back.value.type, SDTYPE_CLOSURE);
  }
}

TEST(EntryPoints, StepwiseCompileListsLeadingImports)
{
  cgtest::Runner r;
  const std::string src = "#strict\nimport \"a.mrl\" as A\nfrom \"b.mrl\" import x, y as z\nlet q = 1\n"
                          "print(q)";
  // Passing null as the source name is allowed and gives an empty name, not a null one. The holder
  // returned belongs to the caller until release_ast_holder.
  SDCompilation::AstHolder *h = SDCompilation::parse_source(r.vm, src.data(), src.size(), nullptr, false, false);
  ASSERT_NE(h, nullptr) << r.vm->lastError.value.string->chars;
  EXPECT_STREQ(h->sourceName, "");
  // Starts at a value no successful call would leave, so the check for 2 proves that the count was
  // written.
  int32_t count = -1;
  SDCompilation::ImportInfo *imports = nullptr;
  ASSERT_TRUE(SDCompilation::collect_imports(r.vm, h, &count, &imports));
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(imports[0].moduleName, "a.mrl");
  EXPECT_STREQ(imports[0].alias, "A");
  EXPECT_EQ(imports[0].slotCount, 0);
  EXPECT_EQ(imports[0].line, 2);
  EXPECT_STREQ(imports[1].moduleName, "b.mrl");
  ASSERT_EQ(imports[1].slotCount, 2);
  EXPECT_STREQ(imports[1].slots[1].alias, "z");
  SDCompilation::free_imports(r.vm, count, imports);
  ValueRef proto;
  // The same tree serves several steps in turn: collecting imports does not use it up, and after
  // translation it can still be analysed. It is released only when all of them are done.
  EXPECT_TRUE(SDCompilation::translate_ast(r.vm, h, &r.bindings.value, src.data(), src.size(), proto, false));
  EXPECT_EQ(proto.value.type, SDTYPE_FUNCPROTO);
  SDCompilation::analyze_source(r.vm, h, &r.bindings.value, src.data(), src.size());
  // Without a place for the list the call must report failure.
  EXPECT_FALSE(SDCompilation::collect_imports(r.vm, h, &count, nullptr));
  SDCompilation::release_ast_holder(h);

  // Longer than the holder keeps: of the 300 characters the first 255 remain, and the name is cut
  // without failing the parse.
  std::string longName(300, 'n');
  h = SDCompilation::parse_source(r.vm, "let a = 1", 9, longName.c_str(), true, false);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(std::string(h->sourceName), longName.substr(0, 255));
  // Having no imports is a success, with a count of 0 and a null list, so there is nothing to
  // free.
  ASSERT_TRUE(SDCompilation::collect_imports(r.vm, h, &count, &imports));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(imports, nullptr);
  SDCompilation::release_ast_holder(h);
  // A syntax error gives no holder, hence nothing to release; the message is left in the VM's last
  // error.
  EXPECT_EQ(SDCompilation::parse_source(r.vm, "let = ", 6, "bad.mrl", false, false), nullptr);
  EXPECT_NE(std::string(r.vm->lastError.value.string->chars).find("ERROR: "), std::string::npos);
}

TEST(Diagnostics, SemanticErrorCarriesPositionAndExcerpt)
{
  cgtest::Runner r;
  struct Seen
  {
    int kind = -1;
    std::string message;
    int64_t line = 0, column = 0;
    std::string excerpt;
  };
  // Static because the handler is a plain function pointer and cannot capture; a static local can
  // be used in the lambda without a capture.
  static Seen seen;
  // Cleared on entry, as a static keeps the values of an earlier run when the test is repeated in
  // one process.
  seen = Seen();
  r.world->compileErrorHandler =
      [](SDVM *, int kind, const char *message, const char *, int64_t line, int64_t column, const char *excerpt)
  {
    seen.kind = kind;
    seen.message = message;
    seen.line = line;
    seen.column = column;
    // The excerpt may be null, and building a std::string from a null pointer is undefined.
    seen.excerpt = excerpt ? excerpt : "";
  };
  const std::string src = "local a = 1\n  print(nope)\n";
  ValueRef proto;
  EXPECT_FALSE(SDCompilation::compile_source(r.vm, src.data(), src.size(), &r.bindings.value, "pos.mrl", proto, true));
  EXPECT_EQ(seen.kind, 2);
  EXPECT_NE(seen.message.find("Unknown variable [nope]"), std::string::npos) << seen.message;
  EXPECT_EQ(seen.line, 2);
  // Lines count from 1 and columns from 0: after two spaces, "print" fills columns 2 to 6 and the
  // parenthesis column 7, so "nope" starts at 8.
  EXPECT_EQ(seen.column, 8);
  EXPECT_NE(seen.excerpt.find("  print(nope)"), std::string::npos) << seen.excerpt;
  r.world->compileErrorHandler = nullptr;
}

TEST(Limits, CompoundAssignmentToABaseFieldPastLiteral255IsRefused)
{
  cgtest::Runner r;
  std::string body = "local arr = [";
  // Fills literal indexes 0 to 255 of the method, so the field name "x" used after the array gets
  // an index above 255.
  for (int i = 0; i < 256; i++)
    body += "\"s" + std::to_string(i) + "\",";
  body += "]\n";
  ValueRef proto;
  std::string error;
  // With such an index the field of base is refused with the same message as base[k] += 1. The
  // same assignment on the ordinary parameter o must still compile, so the refusal concerns base
  // and not large indexes in general.
  EXPECT_TRUE(r.compile("class A { function f() { " + body + " base.x += 1 } }", proto, error) == false);
  EXPECT_EQ(first_line(error), "ERROR: can't assign to expression");
  EXPECT_TRUE(r.compile("class A { function f(o) { " + body + " o.x += 1 } }", proto, error)) << error;
}
