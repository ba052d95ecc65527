/*
 * Runs the script VM's built-in methods, global functions and type constructors and compares the
 * outcome with expected text. The larger part is table driven: a row holds script literals and the
 * rendered result or error, and one parameterized test body evaluates it. The remaining tests
 * drive the VM through its stack API, because they look at things rendered text does not show,
 * such as array capacity, shared element pointers, flags on a reference or the pieces handed to a
 * print function. They push a function, its `this` and its arguments, call it, inspect the top of
 * the stack and then empty the stack.
 */
#include "script/vm/baseLibTestUtil.h"

#include "script/vm/testasm/vmAssembler.h"

#include <regex>
#include <stdarg.h>

namespace
{
using baselibtest::BaseLibTest;
using baselibtest::LiteralParser;

// One method call written as script literals, together with the text its outcome must render to.
struct MethodCase
{
  // A leading `~` marks a frozen value, so `~[2, 1]` is the immutable form of `[2, 1]`. A leading
  // `@` refers to a value by name, as `@t` does for the thread stored in the root table further
  // down.
  const char *self;
  const char *name;
  // A comma-separated list, where the empty string stands for a call without arguments.
  const char *args;
  // Either the rendered result or `error:` followed by the exact message, so rewording a message
  // in the library breaks its rows here.
  const char *expected;
};

// GoogleTest finds this overload through the argument's namespace and uses it to name the
// parameter of a failing row, such as `[1].remove(-1)`, where it would otherwise dump the struct's
// bytes.
void PrintTo(const MethodCase &c, std::ostream *os)
{
  *os << c.self << "." << c.name << "(" << c.args << ")";
}

// Joins the VM fixture with a row as test parameter. GoogleTest builds a new fixture object for
// each row.
class MethodTest : public BaseLibTest, public ::testing::WithParamInterface<MethodCase>
{
};

TEST_P(MethodTest, GivesResult)
{
  const MethodCase &c = GetParam();
  EXPECT_EQ(method(c.self, c.name, c.args), c.expected);
  // A call must leave nothing behind on the VM stack, and this holds for rows that end in an error
  // as well. It catches a value that was pushed and not removed even when the result itself is
  // right.
  EXPECT_EQ(svm_get_top(vm), 0);
}

// Negative slice bounds count from the end: on four elements `1, -1` means 1 up to but excluding
// 3, giving [2, 3]. Bounds past either end are clamped, and reversed ones give an empty array.
// Float indexes truncate, so 1.9 acts as 1. Sorting a single element never calls the compare
// function, which is why `@boom` is harmless there. The `@argcount` row fixes that map passes its
// callback four arguments, and `@keyof` that the index is one of them.
const MethodCase ARRAY_CASES[] = {
    {"[3, 1, 2]", "sort", "", "[1, 2, 3]"},
    {"[3, 1, 2, 5, 4]", "sort", "@desc", "[5, 4, 3, 2, 1]"},
    {"[1, 'a']", "sort", "", "error:comparison between '1' (type='integer') and 'a' (type='string')"},
    {"[3, 1, 2]", "sort", "@text", "error:numeric value expected as return value of the compare function"},
    {"[3, 1]", "sort", "@boom", "error:boom"},
    {"[1]", "sort", "@boom", "[1]"},
    {"~[2, 1]", "sort", "", "error:Cannot modify immutable object"},
    {"[1, 2, 3, 4]", "slice", "-2", "[3, 4]"},
    {"[1, 2, 3, 4]", "slice", "1, -1", "[2, 3]"},
    {"[1, 2, 3, 4]", "slice", "3, 1", "[]"},
    {"[1, 2, 3, 4]", "slice", "-10, 10", "[1, 2, 3, 4]"},
    {"[1, 2, 3, 4]", "slice", "1.9", "[2, 3, 4]"},
    {"[['a', 1], ['b', 2]]", "totable", "", "{a=1, b=2}"},
    {"['a', 'b']", "totable", "", "{a='a', b='b'}"},
    {"[['a', 1, 2]]", "totable", "",
     "error:totable() expected array of pairs [[key, value], ...], size of the each pair array must be exactly 2 elements"},
    {"[1, [2, 3]]", "totable", "",
     "error:totable() expected array of pairs [[key, value], ...] or array of simple types [\"key1\", \"key2\", ...]"},
    {"[]", "totable", "", "{}"},
    {"[1, 2, 3]", "reduce", "@add", "6"},
    {"[]", "reduce", "@add", "null"},
    {"[]", "reduce", "@add, 10", "10"},
    {"[1, 2, 3]", "reduce", "@add, 10", "16"},
    {"[1, 2, 3]", "map", "@double", "[2, 4, 6]"},
    {"[1, 2, 3]", "map", "@keyof", "[0, 1, 2]"},
    {"[1, 2, 3]", "map", "@argcount", "[4, 4, 4]"},
    {"[1, 2, 3]", "filter", "@gt1", "[2, 3]"},
    {"[1, 2, 3]", "apply", "@double", "[2, 4, 6]"},
    {"[1, 2]", "findvalue", "@gt1", "2"},
    {"[1, 2]", "findvalue", "@boom", "error:boom"},
    {"[1, 1]", "findvalue", "@gt1, 'none'", "'none'"},
    {"[1, 1]", "findvalue", "@gt1, 'none', 3", "error:Too many arguments for findvalue()"},
    {"[1, 5]", "findindex", "@gt1", "1"},
    {"[1, 5]", "each", "@double", "null"},
    {"[1, 2, 3]", "swap", "-1, 0", "[3, 2, 1]"},
    {"[1, 2, 3]", "swap", "0, 3", "error:index is out of range"},
    {"[1, 2, 3]", "swap", "0, 1.5", "[2, 1, 3]"},
    // The full index: 2^32 is not element 0.
    {"[1, 2, 3]", "swap", "4294967296, 1", "error:index is out of range"},
    {"[1, 2]", "insert", "2, 3", "[1, 2, 3]"},
    {"[1, 2]", "insert", "-1, 0", "error:index out of range"},
    {"[1]", "remove", "-1", "error:idx out of range"},
    {"[1, 2]", "remove", "0", "1"},
    {"[1, 2]", "remove", "'x'", "error:parameter 1 has an invalid type 'string' ; expected: 'integer|float'"},
    {"[1, 2, 3]", "indexof", "2.0", "1"},
    {"[1, 2, 3]", "indexof", "5", "null"},
    {"[1, 2, 3]", "contains", "3", "true"},
    {"[1, 2, 3]", "hasindex", "2", "true"},
    {"[1, 2, 3]", "hasindex", "3", "false"},
    {"[1]", "append", "2, 3", "[1, 2, 3]"},
    {"~[1, 2]", "append", "3", "error:Cannot modify immutable object"},
    {"[1]", "extend", "[2], [3, 4]", "[1, 2, 3, 4]"},
    {"[1]", "extend", "[2], 3", "error:parameter 2 has an invalid type 'integer' ; expected: 'array'"},
    {"[1, 2]", "pop", "", "2"},
    {"[]", "pop", "", "error:empty array"},
    {"[]", "top", "", "error:top() on a empty array"},
    {"[1, 2]", "resize", "4, 0", "[1, 2, 0, 0]"},
    {"[1, 2]", "resize", "1", "[1]"},
    {"[1, 2]", "resize", "-1", "error:resizing to negative length"},
    {"[1, 2]", "reverse", "", "[2, 1]"},
    {"[1, 2]", "replace", "[3]", "[3]"},
    {"[1, 2]", "clear", "", "[]"},
    {"[1, 2]", "len", "", "2"},
    {"~[1, 2]", "clone", "", "[1, 2]"},
    {"~[1, 2]", "is_frozen", "", "true"},
};
// Tests are named by row position, as in `Array/MethodTest.GivesResult/0`, so a row inserted in
// the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Array, MethodTest, ::testing::ValuesIn(ARRAY_CASES));

// Where arrays hand callbacks an index, tables hand them the key, so findindex answers 'a'. reduce
// without a start value begins with the first value: one slot holding 1 gives 1, while a start of
// 10 over 1 and 2 gives 13. In `__merge` later arguments win, hence a=3. A missing key is an error
// for rawget and swap but null for rawdelete.
const MethodCase TABLE_CASES[] = {
    {"{a=1}", "map", "@double", "{a=2}"},
    {"{a=1}", "map", "@keyof", "{a='a'}"},
    {"{a=1, b=2}", "filter", "@gt1", "{b=2}"},
    {"{a=1}", "findindex", "@isint", "'a'"},
    {"{a=1}", "reduce", "@add", "1"},
    {"{a=1, b=2}", "reduce", "@add, 10", "13"},
    {"{a=1}", "swap", "'a', 'b'", "error:the index doesn't exist"},
    {"{a=1, b=2}", "swap", "'a', 'b'", "{a=2, b=1}"},
    {"{a=1}", "__merge", "{b=2}, {a=3}", "{a=3, b=2}"},
    {"{a=1}", "__merge", "{b=2}, 3", "error:parameter 2 has an invalid type 'integer' ; expected: 'table|class|instance'"},
    {"{a=1}", "__update", "{b=2}", "{a=1, b=2}"},
    {"~{a=1}", "__update", "{b=2}", "error:Cannot modify immutable object"},
    {"{a=1}", "rawget", "'a'", "1"},
    {"{a=1}", "rawget", "'b'", "error:the index doesn't exist"},
    {"{a=1}", "rawset", "'b', 2", "{a=1, b=2}"},
    {"~{a=1}", "rawset", "'b', 2", "error:Cannot modify immutable object"},
    {"{a=1}", "rawdelete", "'a'", "1"},
    {"{a=1}", "rawdelete", "'b'", "null"},
    {"{a=1}", "rawin", "'a'", "true"},
    {"{a=1}", "hasindex", "'b'", "false"},
    {"{a=1}", "hasvalue", "1.0", "true"},
    {"{a=1}", "keys", "", "['a']"},
    {"{a=1}", "values", "", "[1]"},
    {"{a=1}", "topairs", "", "[['a', 1]]"},
    {"{a=1}", "replace_with", "{b=2}", "{b=2}"},
    {"{a=1, b=2}", "len", "", "2"},
    {"{a=1}", "clear", "", "{}"},
    {"{a=1}", "each", "@boom", "error:boom"},
};
INSTANTIATE_TEST_SUITE_P(Table, MethodTest, ::testing::ValuesIn(TABLE_CASES));

// Backslashes are doubled because the text passes through the C++ compiler before the script
// literal parser. Ranges exclude their end: toupper with `1, 2` changes index 1 alone. Without a
// base '1e3' reads as a number with an exponent, 1000, but in base 16 the e is a digit: '1e5' is
// 256 + 14 * 16 + 5 = 485. Matching runs left to right without overlap, so replacing 'aa' in 'aaa'
// leaves the last a. The escape row expects `\x5c` because the renderer escapes the backslashes
// that escape() itself produced.
const MethodCase STRING_CASES[] = {
    {"'abc'", "slice", "1", "'bc'"},
    {"'abc'", "slice", "-1", "'c'"},
    {"'abc'", "slice", "2, 1", "''"},
    {"'hello'", "indexof", "'l'", "2"},
    {"'hello'", "indexof", "'l', 3", "3"},
    {"'hello'", "indexof", "'l', 5", "null"},
    {"'hello'", "indexof", "''", "error:empty substring"},
    {"'hello'", "contains", "'ell'", "true"},
    {"'HeLLo'", "tolower", "", "'hello'"},
    {"'abc'", "toupper", "1", "'aBC'"},
    {"'abc'", "toupper", "1, 2", "'aBc'"},
    {"'abc'", "toupper", "2, 1", "error:wrong indexes"},
    {"'abc'", "tolower", "0, 4", "error:slice out of range"},
    {"'{0}-{1}'", "subst", "'a', 2", "'a-2'"},
    {"'{x}!'", "subst", "{x='y'}", "'y!'"},
    {"'{z}'", "subst", "{x='y'}", "'{z}'"},
    {"'a{}b'", "subst", "1", "'a{}b'"},
    {"'{a{b}c}'", "subst", "{b=1}", "'{a1c}'"},
    {"'{5}'", "subst", "'a'", "'{5}'"},
    // Digit groups wrap as unsigned 32-bit values: 4294967296 is argument 0.
    {"'{4294967296}'", "subst", "'a'", "'a'"},
    {"'aaa'", "replace", "'aa', 'b'", "'ba'"},
    {"'abc'", "replace", "'', 'x'", "'abc'"},
    {"'a.b'", "replace", "'.', '..'", "'a..b'"},
    {"', '", "join", "[1, null, '', 2]", "'1, null, , 2'"},
    {"', '", "join", "[1, null, '', 2], true", "'1, 2'"},
    {"', '", "join", "[1, null, '', 2], @isint", "'1, 2'"},
    {"', '", "join", "[], true", "''"},
    {"'+'", "join", "['a', 2, 'bc', 1.5, '']", "'a+2+bc+1.5+'"},
    {"'-'", "concat", "1, 'a', 2.5", "'1-a-2.5'"},
    // More arguments than concat reads ahead, strings and other kinds mixed.
    {"'.'", "concat", "'a', 1, 'bc', null, '', 2.5, 'd', true, 'e', 'f', 3, 'g'", "'a.1.bc.null..2.5.d.true.e.f.3.g'"},
    // Strings only: the result is written straight into its string, grown past what it
    // reserved when the pieces are long.
    {"', '", "join", "['ab', '', 'c']", "'ab, , c'"},
    {"'-'", "join", "[]", "''"},
    {"'-'", "join", "['solo']", "'solo'"},
    {"''", "join", "['a', 'b', 'c']", "'abc'"},
    {"'/'", "join", "['a long piece of text', 'another long piece of text', 'x']",
     "'a long piece of text/another long piece of text/x'"},
    {"'-'", "concat", "'a', '', 'bc'", "'a--bc'"},
    {"'::'", "concat", "'a long piece of text', 'another long piece of text'",
     "'a long piece of text::another long piece of text'"},
    // The joined text may already be interned: it is that string.
    {"'b'", "concat", "'a', 'c'", "'abc'"},
    // concat lets go of each argument once its text is copied: the separator passed as an
    // argument too, and one string passed several times, are still there for the pieces after.
    {"'-'", "concat", "'-', 'x', 'x', '-', 'x'", "'--x-x---x'"},
    // Every piece length from 0 to 17 and separators of 2, 3 and 9 bytes: each size class
    // of the short copy, its overlapping halves included.
    {"'::'", "join",
     "['', 'a', 'ab', 'abc', 'abcd', 'abcde', 'abcdef', 'abcdefg', 'abcdefgh', 'abcdefghi', "
     "'abcdefghij', 'abcdefghijk', 'abcdefghijkl', 'abcdefghijklm', 'abcdefghijklmn', "
     "'abcdefghijklmno', 'abcdefghijklmnop', 'abcdefghijklmnopq']",
     "'::a::ab::abc::abcd::abcde::abcdef::abcdefg::abcdefgh::abcdefghi::abcdefghij::abcdefghijk::abcde"
     "fghijkl::abcdefghijklm::abcdefghijklmn::abcdefghijklmno::abcdefghijklmnop::abcdefghijklmnopq'"},
    {"'xyz'", "concat",
     "'', 'a', 'ab', 'abc', 'abcd', 'abcde', 'abcdef', 'abcdefg', 'abcdefgh', 'abcdefghi', "
     "'abcdefghij', 'abcdefghijk', 'abcdefghijkl', 'abcdefghijklm', 'abcdefghijklmn', "
     "'abcdefghijklmno', 'abcdefghijklmnop', 'abcdefghijklmnopq'",
     "'xyzaxyzabxyzabcxyzabcdxyzabcdexyzabcdefxyzabcdefgxyzabcdefghxyzabcdefghixyzabcdefghijxyzabcdefg"
     "hijkxyzabcdefghijklxyzabcdefghijklmxyzabcdefghijklmnxyzabcdefghijklmnoxyzabcdefghijklmnopxyzabcd"
     "efghijklmnopq'"},
    {"'|-------|'", "join",
     "['', 'a', 'ab', 'abc', 'abcd', 'abcde', 'abcdef', 'abcdefg', 'abcdefgh', 'abcdefghi', "
     "'abcdefghij', 'abcdefghijk', 'abcdefghijkl', 'abcdefghijklm', 'abcdefghijklmn', "
     "'abcdefghijklmno', 'abcdefghijklmnop', 'abcdefghijklmnopq']",
     "'|-------|a|-------|ab|-------|abc|-------|abcd|-------|abcde|-------|abcdef|-------|abcdefg|---"
     "----|abcdefgh|-------|abcdefghi|-------|abcdefghij|-------|abcdefghijk|-------|abcdefghijkl|----"
     "---|abcdefghijklm|-------|abcdefghijklmn|-------|abcdefghijklmno|-------|abcdefghijklmnop|------"
     "-|abcdefghijklmnopq'"},
    {"' a  b '", "split", "", "['a', 'b']"},
    {"'a,,b,'", "split", "','", "['a', '', 'b', '']"},
    {"''", "split", "','", "['']"},
    // More pieces than split interns behind its scan, repeated ones among them.
    {"'a,b,,c,d,e,f,g,a,h,i,j,b,k'", "split", "','", "['a', 'b', '', 'c', 'd', 'e', 'f', 'g', 'a', 'h', 'i', 'j', 'b', 'k']"},
    {"' a b c d e f g h i j a k  '", "split", "", "['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'a', 'k']"},
    {"'a'", "split", "''", "error:empty separator"},
    // A separator holding a zero byte only matches inside the string.
    {"'ab\\0'", "split", "'\\0x'", "['ab\\x00']"},
    // Longer separators: a first byte that starts no match, matches that would overlap, a
    // separator longer than the string or cut off by its end.
    {"'aaab'", "split", "'aab'", "['a', '']"},
    {"'abababa'", "split", "'aba'", "['', 'b', '']"},
    {"'a--b---c'", "split", "'--'", "['a', 'b', '-c']"},
    {"'ab'", "split", "'abc'", "['ab']"},
    {"'xa'", "split", "'ab'", "['xa']"},
    {"'12abc'", "tointeger", "", "12"},
    {"'1.9'", "tointeger", "", "1"},
    {"'1e3'", "tointeger", "", "1000"},
    {"'ff'", "tointeger", "16", "255"},
    {"'1e5'", "tointeger", "16", "485"},
    {"'abc'", "tointeger", "", "error:cannot convert the string to integer"},
    {"'1e30'", "tointeger", "", "-9223372036854775808"},
    {"' 2.5x'", "tofloat", "", "2.5f"},
    {"'x'", "tofloat", "", "error:cannot convert the string to float"},
    {"' \\t a b\\n'", "strip", "", "'a b'"},
    {"'  '", "strip", "", "''"},
    {"'a b,c'", "split_by_chars", "' ,'", "['a', 'b', 'c']"},
    {"'a,,b'", "split_by_chars", "',', true", "['a', 'b']"},
    {"'a,'", "split_by_chars", "','", "['a']"},
    {"'\\n\\xe9'", "escape", "", "'\\x5cx0a\\x5cxe9'"},
    {"'ab'", "startswith", "''", "true"},
    {"'ab'", "endswith", "'abc'", "false"},
    {"'abc'", "len", "", "3"},
};
INSTANTIATE_TEST_SUITE_P(String, MethodTest, ::testing::ValuesIn(STRING_CASES));

// tochar keeps the low byte, so 321 gives 321 - 256 = 65, which is 'A'. Floats truncate toward
// zero: 66.9 becomes 66 and -3.9 becomes -3. The renderer marks floats with a trailing f, which
// tells 7f from the integer 7.
const MethodCase NUMBER_CASES[] = {
    {"65", "tochar", "", "'A'"},     {"321", "tochar", "", "'A'"}, {"66.9", "tochar", "", "'B'"}, {"true", "tointeger", "", "1"},
    {"-3.9", "tointeger", "", "-3"}, {"7", "tofloat", "", "7f"},   {"5", "weakref", "", "5"},
};
INSTANTIATE_TEST_SUITE_P(Number, MethodTest, ::testing::ValuesIn(NUMBER_CASES));

// The counterpart of MethodCase for functions that are called by name without a receiver; `args`
// and `expected` follow the same notation.
struct GlobalCase
{
  const char *name;
  const char *args;
  const char *expected;
};

class GlobalTest : public BaseLibTest, public ::testing::WithParamInterface<GlobalCase>
{
};

TEST_P(GlobalTest, GivesResult)
{
  const GlobalCase &c = GetParam();
  EXPECT_EQ(global(c.name, c.args), c.expected);
  EXPECT_EQ(svm_get_top(vm), 0);
}

// assert goes by truthiness, so 0 and null fail like false. Its message may be a function, whose
// result becomes the text; when that function raises an error itself, the default message is used.
// freeze refuses an integer but gives an immutable reference to an array, whose flags then read 1.
// callee finds no script closure because the call comes straight from native code.
const GlobalCase GLOBAL_CASES[] = {
    {"assert", "false", "error:assertion failed"},
    {"assert", "0, 'x'", "error:x"},
    {"assert", "null, @text", "error:x"},
    {"assert", "null, @boom", "error:assertion failed"},
    {"assert", "1, 'x'", "null"},
    {"freeze", "1", "error:Cannot freeze integer"},
    {"freeze", "[1]", "~[1]"},
    {"getobjflags", "~[]", "1"},
    {"getobjflags", "[]", "0"},
    {"type", "[]", "'array'"},
    {"type", "1.5", "'float'"},
    {"array", "3, 0", "[0, 0, 0]"},
    {"array", "2", "[null, null]"},
    {"array", "-1", "error:array size must be non-negative"},
    {"array", "'x'", "error:parameter 1 has an invalid type 'string' ; expected: 'integer'"},
    {"deduplicate_object", "[[1, 2], [1, 2]]", "null"},
    {"callee", "", "error:no closure in the calls stack"},
};
INSTANTIATE_TEST_SUITE_P(Globals, GlobalTest, ::testing::ValuesIn(GLOBAL_CASES));

TEST_F(BaseLibTest, ConstructorsOfTypeClasses)
{
  // The classes are registered into the table on top of the stack, so the root table has to be
  // pushed first. That is what makes names such as Integer reachable through `global` below.
  svm_push_root_table(vm);
  // An ASSERT, since without the classes the rows below could not find their functions.
  ASSERT_EQ(svm_register_type_classes(vm), 0);
  svm_pop(vm, 1);
  struct Row
  {
    const char *cls;
    const char *args;
    const char *expected;
  };
  // Called without arguments, Integer and Float give their zero and Table an empty table. Bool
  // follows truthiness, so 0 is false and 'a' is true. Integer accepts a base as second argument:
  // 'ff' in base 16 is 255.
  const Row rows[] = {
      {"Integer", "'7'", "7"},
      {"Integer", "2.9", "2"},
      {"Integer", "true", "1"},
      {"Integer", "[]", "error:cannot convert to Integer"},
      {"Integer", "'x'", "error:cannot convert string to Integer"},
      {"Integer", "'ff', 16", "255"},
      {"Integer", "", "0"},
      {"Float", "", "0f"},
      {"Float", "'2.5'", "2.5f"},
      {"Bool", "0", "false"},
      {"Bool", "'a'", "true"},
      {"Null", "1", "null"},
      {"String", "12", "'12'"},
      {"Array", "2, 'x'", "['x', 'x']"},
      {"Table", "", "{}"},
      {"Function", "", "error:built-in type 'function' has no constructor"},
      {"classof", "1", "class"},
  };
  // These rows share one VM within a single test, so the call text is streamed into the failure
  // message to tell which row broke.
  for (const Row &row : rows)
    EXPECT_EQ(global(row.cls, row.args), row.expected) << row.cls << "(" << row.args << ")";
}

TEST_F(BaseLibTest, ClassofAnswersTheTypeClass)
{
  svm_push_root_table(vm);
  svm_register_type_classes(vm);
  svm_pop(vm, 1);
  svm_push_root_table(vm);
  // A length of -1 makes the API measure the zero-terminated string itself.
  svm_push_string(vm, "classof", -1);
  svm_get_slot(vm, -2);
  svm_push_null(vm);
  svm_push_int(vm, 1);
  // The count of 2 covers the null passed as `this` and the integer. The call takes these off the
  // stack and leaves the result above the closure, which stays in place for the second call.
  ASSERT_EQ(svm_call_closure(vm, 2, true, false), 0);
  tagSDObject cls;
  svm_get_handle(vm, -1, &cls);
  // Compares the class pointer itself, because a class renders merely as `class` and the text
  // could not tell Integer's class from another one.
  EXPECT_EQ(cls.klass, vm->shared->defaultDelegates[DD_INTEGER].value.klass);
  svm_pop(vm, 1);
  svm_push_null(vm);
  // A user pointer has no type class, so classof must answer null and still succeed.
  svm_push_user_pointer(vm, nullptr);
  ASSERT_EQ(svm_call_closure(vm, 2, true, false), 0);
  EXPECT_EQ(svm_get_type(vm, -1), SDTYPE_NULL);
  svm_set_top(vm, 0);
}

TEST_F(BaseLibTest, DeduplicateSharesEqualLeaves)
{
  // Two equal leaves and a different one: the first two must end up as one array, while the third
  // has to stay separate.
  LiteralParser(vm, "[[1, 2], [1, 2], [3]]").pushList();
  ASSERT_EQ(svm_deduplicate_object(vm, -1), 0);
  tagSDObject a;
  svm_get_handle(vm, -1, &a);
  // Deduplication freezes what it shares, since a change made through one place would otherwise
  // show up in the other. The outer array is frozen as well.
  EXPECT_EQ(a.flags & SDOBJ_FLAG_IMMUTABLE, 1u);
  // Compares addresses; equal contents alone would not prove that the two leaves were merged.
  EXPECT_EQ(a.array->elements[0].array, a.array->elements[1].array);
  EXPECT_NE(a.array->elements[0].array, a.array->elements[2].array);
  EXPECT_EQ(baselibtest::render(a), "~[~[1, 2], ~[1, 2], ~[3]]");
  svm_set_top(vm, 0);
  // An array holding itself is visited once.
  svm_create_array(vm, 0);
  // Appending the array to itself closes a cycle, on which a walk that did not remember visited
  // arrays would never end.
  svm_push_copy(vm, -1);
  svm_append_to_array(vm, -2);
  EXPECT_EQ(svm_deduplicate_object(vm, -1), 0);
  svm_set_top(vm, 0);
}

// The print callback has no parameter for user data, so it reaches the running test's list through
// this pointer. It has to be set before anything prints, because `capture` dereferences it without
// a check.
std::vector<std::string> *g_out = nullptr;

// Stores one entry per callback invocation, which keeps the boundaries between the written pieces
// visible to the test.
void capture(SDVM *, const char *format, ...)
{
  char buf[256];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts longer text to 255 characters plus the terminator; the pieces in this test are
  // far shorter.
  vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  g_out->push_back(buf);
}

TEST_F(BaseLibTest, PrintWritesPiecewise)
{
  std::vector<std::string> out;
  g_out = &out;
  // The same function serves normal and error output, so errorln lands in the same list as print.
  svm_set_print_functions(vm, capture, capture);
  EXPECT_EQ(global("println", ""), "null");
  EXPECT_EQ(out, (std::vector<std::string>{"\n"}));
  out.clear();
  EXPECT_EQ(global("print", "1, 'a', null"), "null");
  // Separators arrive as pieces of their own, and print, unlike println, adds no line break.
  EXPECT_EQ(out, (std::vector<std::string>{"1", " ", "a", " ", "null"}));
  out.clear();
  EXPECT_EQ(global("errorln", "2"), "null");
  EXPECT_EQ(out, (std::vector<std::string>{"2", "\n"}));
  // `out` is a local and dies with this test, so the pointer must not outlive it.
  g_out = nullptr;
}

// Immutability belongs to the reference and not to the array: freezing one stack slot must leave
// another reference to the same array writable.
TEST_F(BaseLibTest, FrozenReferenceOnlyGuardsItself)
{
  LiteralParser(vm, "[1, 2]").pushList();
  svm_push_copy(vm, -1);
  svm_freeze_in_place(vm, -1);
  // Stack: array, frozen reference.
  svm_push_string(vm, "append", -1);
  svm_get_slot(vm, -2);
  // Passes the frozen reference as `this`, so the refusal comes from the flag on this copy.
  svm_push_copy(vm, -2);
  svm_push_int(vm, 3);
  EXPECT_EQ(svm_call_closure(vm, 2, true, false), -1);
  EXPECT_EQ(lastError(), "Cannot modify immutable object");
  // The failed call has taken its arguments but left the closure. Removing it brings the stack
  // back to the array and the frozen reference.
  svm_pop(vm, 1);
  svm_push_string(vm, "append", -1);
  // Positive indexes count from the bottom starting at 1, so this is the unfrozen array.
  svm_get_slot(vm, 1);
  svm_push_copy(vm, 1);
  svm_push_int(vm, 3);
  ASSERT_EQ(svm_call_closure(vm, 2, true, false), 0);
  // append answers the array itself. A single 3 at the end also proves that the refused call added
  // nothing.
  EXPECT_EQ(baselibtest::render(*vm->top()), "[1, 2, 3]");
  svm_set_top(vm, 0);
}

// Calls the named array method on the array at the stack bottom with integer arguments;
// answers the array's capacity afterwards (-1 when the call failed).
int64_t capacity_after(SDVM *vm, const char *name, std::vector<int64_t> args)
{
  svm_push_string(vm, name, -1);
  svm_get_slot(vm, 1);
  svm_push_copy(vm, 1);
  for (int64_t a : args)
    svm_push_int(vm, a);
  // The extra one is the array passed as `this`. No result is requested, since the capacity is
  // read from the array afterwards.
  int64_t rc = svm_call_closure(vm, int64_t(args.size()) + 1, false, false);
  // Drops the closure and whatever else the call left, keeping just the array, so that the helper
  // can be called again right away.
  svm_set_top(vm, 1);
  // Reads the raw slot at stackBase, which is the one the API calls index 1.
  return rc == 0 ? int64_t(vm->stack.data[vm->stackBase].array->capacity()) : -1;
}

TEST_F(BaseLibTest, ArrayMethodsFollowTheGrowthAndShrinkRules)
{
  svm_create_array(vm, 0);
  // The raw pointer stays valid because stack slot 1 keeps the array alive until the final
  // svm_set_top, and `capacity_after` preserves that slot.
  SDArray *a = vm->top()->array;
  ASSERT_EQ(a->capacity(), 0u);
  // append doubles a full array, 4 when it had no room at all.
  std::vector<int64_t> caps;
  // Seventeen appends are the fewest that reach capacity 32: the array is full at 4, 8 and 16
  // elements, so the 5th, 9th and 17th append make it grow.
  for (int i = 0; i < 17; i++)
    caps.push_back(capacity_after(vm, "append", {i}));
  EXPECT_EQ(caps, (std::vector<int64_t>{4, 4, 4, 4, 8, 8, 8, 8, 16, 16, 16, 16, 16, 16, 16, 16, 32}));
  // Several arguments grow the array once: doubled, or exactly enough when doubling is short.
  struct Case
  {
    // The state the array is put into before the call; `after` is the capacity expected once
    // `args` have been appended.
    uint32_t size, capacity;
    std::vector<int64_t> args;
    int64_t after;
  } cases[] = {
      {5, 8, {1, 2}, 8},          // room enough: untouched
      {8, 8, {1, 2}, 16},         // full: doubled
      {4, 4, {1, 2, 3, 4, 5}, 9}, // doubling (8) is short of 9
      {0, 0, {1, 2}, 4},
  };
  for (const Case &c : cases)
  {
    // Emptied before the capacity is set, because a row may ask for less room than the last one
    // left in use: the second row ends with 10 elements and the third starts with a capacity of 4.
    // The final resize then fills up to the wanted size within that room.
    a->elements.resize(0);
    a->elements.setCapacity(c.capacity);
    a->elements.resize(c.size);
    EXPECT_EQ(capacity_after(vm, "append", c.args), c.after) << c.size << "/" << c.capacity << " +" << c.args.size();
    // The growth rule must not disturb the count: 4 elements plus 5 arguments make 9, whatever
    // capacity was chosen.
    EXPECT_EQ(a->size(), c.size + c.args.size());
  }
  // insert into a full array grows it by exactly one.
  a->elements.resize(0);
  a->elements.setCapacity(4);
  a->elements.resize(4);
  // The arguments are the index 0 and the value 7. The array goes from 4 full places to 5, where
  // append would have doubled it to 8.
  EXPECT_EQ(capacity_after(vm, "insert", {0, 7}), 5);
  EXPECT_EQ(a->elements[0].integer, 7);
  // pop: size 6 in capacity 32 shrinks to 5; down to 4 elements never shrinks.
  a->elements.resize(0);
  a->elements.setCapacity(32);
  a->elements.resize(6);
  EXPECT_EQ(capacity_after(vm, "pop", {}), 5);
  // Leaves 4 elements in room for 5, and the capacity stays as it is.
  EXPECT_EQ(capacity_after(vm, "pop", {}), 5);
  a->elements.resize(0);
  a->elements.setCapacity(32);
  // One element fewer than in the run above: the pop leaves 4, so the capacity stays 32 although
  // just an eighth of it is used.
  a->elements.resize(5);
  EXPECT_EQ(capacity_after(vm, "pop", {}), 32);
  svm_set_top(vm, 0);
}

TEST_F(BaseLibTest, MapAndFilterResultsGrowByDoubling)
{
  // filter appends to a new empty array; map starts at the length (4 when empty) and
  // trims its result when at most a quarter is used.
  LiteralParser(vm, "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]").pushList();
  // Runs a method of the array at the stack bottom with one callback and answers the capacity of
  // the array it returns.
  auto call = [this](const char *name, const char *callback) -> uint32_t
  {
    svm_push_string(vm, name, -1);
    svm_get_slot(vm, 1);
    svm_push_copy(vm, 1);
    // Parses the callback's name and pushes the function as the call's second argument, after the
    // array.
    LiteralParser(vm, callback).pushList();
    EXPECT_EQ(svm_call_closure(vm, 2, true, false), 0);
    uint32_t cap = vm->top()->array->capacity();
    // Discards the result and the closure but keeps the source array for the next call.
    svm_set_top(vm, 1);
    return cap;
  };
  EXPECT_EQ(call("filter", "@gt1"), 8u); // 8 results: 4, then 8
  // Ten results fill the ten places map reserved, so there is nothing to trim or grow.
  EXPECT_EQ(call("map", "@double"), 10u);
  svm_set_top(vm, 0);
  svm_create_array(vm, 0);
  EXPECT_EQ(call("map", "@double"), 4u);
  // With no element to pass the filter nothing is ever appended, so the result never gets any
  // storage.
  EXPECT_EQ(call("filter", "@gt1"), 0u);
  svm_set_top(vm, 0);
}

TEST_F(BaseLibTest, ScriptAppendLoopDoubles)
{
  // 20,000 appends: the capacity steps through the powers of two (a loop that grew it
  // by one each time would copy the array on every append).
  const char *src = "local a = array(0)\nfor (local i = 0; i < 20000; i++) a.append(i)\nreturn a";
  svm_push_root_table(vm);
  tagSDObject root{};
  svm_get_handle(vm, -1, &root);
  // On success the compiled closure is on top of the stack; on failure the message is added to the
  // test output.
  ASSERT_EQ(svm_compile_source(vm, src, int64_t(strlen(src)), "t", true, &root), 0) << lastError();
  // The root table is passed as `this`, which is the one argument counted in the call below.
  svm_push_root_table(vm);
  ASSERT_EQ(svm_call_closure(vm, 1, true, false), 0) << lastError();
  ASSERT_EQ(vm->top()->type, SDTYPE_ARRAY);
  EXPECT_EQ(vm->top()->array->size(), 20000u);
  // Doubling from 4 passes 16384, which is too small for 20000, and stops at 32768.
  EXPECT_EQ(vm->top()->array->capacity(), 32768u);
  EXPECT_EQ(vm->top()->array->elements[19999].integer, 19999);
  svm_set_top(vm, 0);
}

TEST_F(BaseLibTest, SortCompareThatResizesFails)
{
  // The native function is a lambda without captures, so it reaches the array through a static.
  // The handle is used while the stack still holds the array, which keeps it alive.
  static tagSDObject target;
  LiteralParser(vm, "[3, 1, 2]").pushList();
  svm_get_handle(vm, -1, &target);
  bind("grow",
       [](SDVM *v) -> int64_t
       {
         // Adds an element behind the sort's back on each comparison. Growing may move the element
         // storage, so sort has to notice the changed size and stop.
         target.array->append(make_integer(9));
         // The comma expression pushes the comparison result and then returns 1, the number of
         // values the native function gives back.
         return svm_push_int(v, 1), 1;
       });
  svm_push_string(vm, "sort", -1);
  svm_get_slot(vm, -2);
  svm_push_copy(vm, -2);
  LiteralParser(vm, "@grow").pushList();
  EXPECT_EQ(svm_call_closure(vm, 2, true, false), -1);
  EXPECT_EQ(lastError(), "array resized during sort operation");
  svm_set_top(vm, 0);
}

TEST_F(BaseLibTest, SortWithInconsistentCompare)
{
  // Ranks every pair "greater": node 0 then compares above its own first child, itself.
  bind("always", [](SDVM *v) -> int64_t { return svm_push_int(v, 1), 1; });
  bind("never", [](SDVM *v) -> int64_t { return svm_push_int(v, -1), 1; });
  EXPECT_EQ(method("[1, 2]", "sort", "@never"), "error:inconsistent compare function");
  // 0.5 truncates to 0: every pair is equal, and the heap still moves elements.
  EXPECT_EQ(method("[1, 2, 3]", "sort", "@half"), "[2, 3, 1]");
}

TEST_F(BaseLibTest, StackInfoOfAScriptLevel)
{
  // Static for the same reason as `target` above: the native function cannot capture a local.
  static std::string seen;
  bind("probe",
       [](SDVM *v) -> int64_t
       {
         // Level 1 is the function that called `probe`, here the assembled `main`. The info has to
         // be taken during the call, as the level is gone afterwards.
         if (svm_push_stack_info(v, 1) != 1)
           return svm_raise_error(v, "no level");
         seen = baselibtest::render(*v->top());
         return 1;
       });
  ValueRef closure;
  std::string error;
  // The listing fetches `probe` from the root table and calls it with `this` as its one argument.
  // The `.line` and `source` entries supply the line=3 and src='s.m' expected below.
  ASSERT_TRUE(assemble_closure(vm->shared, R"(
.func main stack=6 source=s.m
.line 3 stmt
  LOADROOT t=1
  PREPCALLK t=2 b=1 w=K:"probe" c=3
  CALL t=4 w=2 b=3 c=1
  RETURN t=0 w=4
.end
)",
                               closure, error))
      << error;
  svm_push_handle(vm, &closure.value);
  svm_push_root_table(vm);
  ASSERT_EQ(svm_call_closure(vm, 1, true, false), 0) << lastError();
  // `locals` is empty although the function uses stack slots, because the listing names no local
  // variables.
  EXPECT_EQ(seen, "{func='main', line=3, locals={}, src='s.m'}");
  svm_set_top(vm, 0);
  // Outside a running call there is no level to describe, so even level 0 answers 0.
  EXPECT_EQ(svm_push_stack_info(vm, 0), 0);
}

TEST_F(BaseLibTest, GlobalsAreBoundFromDeclarations)
{
  svm_push_root_table(vm);
  svm_push_string(vm, "print", -1);
  ASSERT_EQ(svm_get_slot(vm, -2), 0);
  tagSDObject f;
  svm_get_handle(vm, -1, &f);
  // A negative count is a minimum: print needs `this` and takes any number of further arguments.
  EXPECT_EQ(f.nativeClosure->paramCheck, -1);
  // Removes the closure so that the root table is on top again and index -2 is right for the next
  // lookup.
  svm_pop(vm, 1);
  svm_push_string(vm, "type", -1);
  ASSERT_EQ(svm_get_slot(vm, -2), 0);
  svm_get_handle(vm, -1, &f);
  EXPECT_TRUE(svm_is_pure_function(&f));
  // A positive count is exact: `this` and the value whose type is asked for.
  EXPECT_EQ(f.nativeClosure->paramCheck, 2);
  svm_set_top(vm, 0);
  svm_push_const_table(vm);
  svm_push_string(vm, "SDOBJ_FLAG_IMMUTABLE", -1);
  ASSERT_EQ(svm_get_slot(vm, -2), 0);
  // Starts at 0 so that a read which stored nothing could not pass for the expected 1.
  int64_t flag = 0;
  svm_get_int(vm, -1, &flag);
  EXPECT_EQ(flag, 1);
  svm_set_top(vm, 0);
  // A table gets the sixteen globals next to its own slots.
  LiteralParser(vm, "{own=1}").pushList();
  svm_register_base_lib(vm);
  EXPECT_EQ(svm_get_size(vm, -1), 17);
  svm_set_top(vm, 0);
}

TEST_F(BaseLibTest, GetFuncInfosOfABoundNative)
{
  svm_create_table(vm);
  // Name, purity, parameters and return type are all taken from the declaration string, and the
  // function is stored in the table on top of the stack.
  ASSERT_EQ(svm_bind_native_function(
                vm, [](SDVM *) -> int64_t { return 0; }, 0, "pure foo(a: int, [b: string]): bool", nullptr),
            0);
  svm_push_string(vm, "foo", -1);
  svm_get_slot(vm, -2);
  svm_push_string(vm, "getfuncinfos", -1);
  // getfuncinfos is looked up on the function itself, which is then passed as `this`; hence the
  // call below counts one argument.
  svm_get_slot(vm, -2);
  svm_push_copy(vm, -2);
  ASSERT_EQ(svm_call_closure(vm, 1, true, false), 0) << lastError();
  // With `this` and `a` required and `b` optional, required_params is 2 and paramscheck is -2,
  // meaning at least two. The type masks follow the parameter order: 4294967295 has all 32 bits
  // set and lets `this` be anything, 2 stands for int and 16 for string. The return mask 8 is
  // bool.
  EXPECT_EQ(baselibtest::render(*vm->top()),
            "{defparams=[null], doc=null, freevars=0, line=null, name='foo', native=true, nodiscard=false, "
            "parameters=['this', 'a', 'b'], paramscheck=-2, pure=true, required_params=2, return_type_mask=8, "
            "src=null, typecheck=[4294967295, 2, 16], varargs=false, varargs_type_mask=0}");
  svm_set_top(vm, 0);
}
} // namespace

namespace
{
TEST_F(BaseLibTest, ThreadSuspendsAndWakesUp)
{
  ValueRef f;
  std::string error;
  // The function calls suspend(5), which hands 5 to whoever started the thread. When it is woken,
  // the value passed to wakeup becomes the result of that call, 100 is added and the sum returned.
  ASSERT_TRUE(assemble_closure(vm->shared, R"(
.func f stack=8
  LOADROOT t=1
  PREPCALLK t=2 b=1 w=K:"suspend" c=3
  LOADINT t=4 w=5
  CALL t=5 w=2 b=3 c=2
  ADDI t=5 b=5 w=100
  RETURN t=0 w=5
.end
)",
                               f, error))
      << error;
  svm_push_root_table(vm);
  svm_push_string(vm, "f", -1);
  svm_push_handle(vm, &f.value);
  svm_create_slot(vm, -3, false);
  // The key for the later svm_create_slot goes on the stack before the thread is made, so the root
  // table is at -3 when newthread is looked up.
  svm_push_string(vm, "t", -1);
  svm_push_string(vm, "newthread", -1);
  svm_get_slot(vm, -3);
  svm_push_null(vm);
  svm_push_handle(vm, &f.value);
  ASSERT_EQ(svm_call_closure(vm, 2, true, false), 0) << lastError();
  // Takes out the newthread closure beneath the result, leaving key and thread side by side as
  // svm_create_slot needs them.
  svm_remove_at(vm, -2);
  ASSERT_EQ(svm_get_type(vm, -1), SDTYPE_THREAD);
  svm_create_slot(vm, -3, false);
  svm_set_top(vm, 0);

  EXPECT_EQ(method("@t", "getstatus", ""), "'idle'");
  // A thread that has not started has no suspended call to resume, so it has to be started with
  // call first.
  EXPECT_EQ(method("@t", "wakeup", "1"), "error:cannot wakeup a idle thread");
  EXPECT_EQ(method("@t", "call", ""), "5");
  EXPECT_EQ(method("@t", "getstatus", ""), "'suspended'");
  // The 7 arrives as the result of suspend, and 7 + 100 = 107 ends the function, which makes the
  // thread idle again.
  EXPECT_EQ(method("@t", "wakeup", "7"), "107");
  EXPECT_EQ(method("@t", "getstatus", ""), "'idle'");
  // A finished thread can be started anew and runs from the beginning to the same suspend.
  EXPECT_EQ(method("@t", "call", ""), "5");
  // Raises 'stop' inside the suspended function, which does not catch it and ends. With false as
  // second argument the error does not reach the caller, who gets null.
  EXPECT_EQ(method("@t", "wakeupthrow", "'stop', false"), "null");
  EXPECT_EQ(method("@t", "getstatus", ""), "'idle'");
}

TEST_F(BaseLibTest, FunctionCallMethods)
{
  // The first argument of call becomes `this`, so null is not counted as a value: 1 is the value
  // and 2 the key that is returned. acall takes the same list as one array.
  EXPECT_EQ(method("@keyof", "call", "null, 1, 2"), "2");
  EXPECT_EQ(method("@keyof", "acall", "[null, 1, 3]"), "3");
  EXPECT_EQ(method("@boom", "pcall", "null"), "error:boom");
  EXPECT_EQ(method("@argcount", "call", ""), "1");
  // The function has no free variables, so index 0 is already out of range.
  EXPECT_EQ(method("@double", "getfreevar", "0"), "error:Invalid free variable index");
}
} // namespace

// A container's text names its type and its address in hexadecimal with one "0x" prefix
// (a pointer conversion adds a prefix of its own, which would show it twice).
TEST_F(BaseLibTest, ContainerTextShowsOneHexPrefix)
{
  // Arrays and tables are both checked, as the type name is part of the text.
  for (const char *self : {"[]", "{}"})
  {
    std::string text = method(self, "tostring", "");
    // regex_match has to cover the whole text, quotes from the renderer included. A doubled prefix
    // fails because the x of a second 0x is not a hexadecimal digit.
    EXPECT_TRUE(std::regex_match(text, std::regex("'\\((array|table) : 0x[0-9a-f]+\\)'"))) << text;
  }
}
