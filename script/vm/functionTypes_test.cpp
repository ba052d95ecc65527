/*
 * Table-driven tests for the type-name lookup, the mask printer and the declaration parser. The
 * tables hold the input next to the exact result, so a new case is usually one more row. The
 * parser rows check both directions: a good text is parsed, printed again and compared with its
 * normal form, while a bad one must give an exact message and position. Two further tests look at
 * what the printed form hides, namely the parsed fields and the nesting limit of default values.
 */
#include "script/vm/functionTypes.h"

#include <gtest/gtest.h>
#include <string.h>

TEST(FunctionTypes, LookupExactNamesAndSuggestions)
{
  // A row expects either a mask or a suggestion. Names match by exact case, so "Int" is not found
  // and only suggests "int".
  struct Case
  {
    const char *text;
    bool found;
    uint32_t mask;
    const char *suggestion;
  } cases[] = {
      {"int", true, 0x2, nullptr},         {"integer", false, 0, "int"},       {"Int", false, 0, "int"},
      {"object", false, 0, "instance"},    {"function", true, 0x300, nullptr}, {"any", true, 0xFFFFFFFF, nullptr},
      {"NULL", false, 0, "null"},          {"frobnicate", false, 0, nullptr},  {"Str", false, 0, "string"},
      {"weakref", true, 0x10000, nullptr}, {"boolean", false, 0, "bool"},      {"", false, 0, nullptr},
  };
  for (const Case &c : cases)
  {
    uint32_t mask = 0;
    // Starts as a non-null marker, so a failed lookup with nothing to suggest must itself write
    // null; leaving the variable alone fails the last branch.
    const char *suggestion = "unset";
    EXPECT_EQ(lookup_type_name(c.text, strlen(c.text), mask, suggestion), c.found) << c.text;
    if (c.found)
      EXPECT_EQ(mask, c.mask) << c.text;
    else if (c.suggestion)
      EXPECT_STREQ(suggestion, c.suggestion) << c.text;
    else
      EXPECT_EQ(suggestion, nullptr) << c.text;
  }
}

TEST(FunctionTypes, MaskToString)
{
  // Bits 0x2 and 0x4 together print as "number", and 0x1 prints as "null" at the end although it
  // is the lowest bit. Bits 0x100 and 0x200 share one name, and 0x20000 has no name and prints
  // nothing. So 0x1E, which is 0x10, 0x8 and the number pair, gives "bool|number|string".
  struct Case
  {
    uint32_t mask;
    const char *text;
  } cases[] = {
      {0x6, "number"},           {0x2, "int"}, {0x3, "int|null"},     {0x100, "function"}, {0x200, "function"},
      {0xFFFFFFFF, "any"},       {0, ""},      {0x60, "table|array"}, {0x20000, ""},       {0x1E, "bool|number|string"},
      {0x8001, "instance|null"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(type_mask_to_string(c.mask), c.text) << std::hex << c.mask;
  // Four bytes hold three characters and the terminator, so "string" must be cut to "str" and
  // still be terminated.
  char buf[4];
  type_mask_to_string(buf, sizeof(buf), 0x10);
  EXPECT_STREQ(buf, "str");
}

namespace
{
// The two error members are compared only when printed is null; rows that parse leave them at 0
// and null.
struct ParseCase
{
  const char *text;
  const char *printed; // null: failure expected
  int errorPos;
  const char *error;
};

// Positions are 1-based bytes. In "f(a[, b])" the stray comma is byte 5; text that ends too early
// is reported one past its end, as 3 for "f(". An unknown type name is reported just after the
// name, so "integer" in bytes 1 to 7 gives 8. Printing joins neighbouring optional parameters into
// one bracket block and turns int|float into number.
const ParseCase PARSE_CASES[] = {
    {"pure nodiscard int.abs(x: int|float): number", "pure nodiscard int.abs(x: number): number", 0, nullptr},
    {"(table|array).len()", "(table|array).len()", 0, nullptr},
    {"f(a, b = 1, [c: string = \"x,y\"], ...: int)", "f(a, [b = 1, c: string = \"x,y\"], ...: int)", 0, nullptr},
    {"f()", "f()", 0, nullptr},
    {"  g ( a : any , b: int ) : any", "g(a, b: int): any", 0, nullptr},
    {"f(...)", "f(...)", 0, nullptr},
    {"f([a, b])", "f([a, b])", 0, nullptr},
    {"f(a[b])", "f(a, [b])", 0, nullptr},
    {"f(a[, b])", nullptr, 5, "Argument expected before ','"},
    {"f(a = [1, (2)], b = {x = \")\"})", "f([a = [1, (2)], b = {x = \")\"}])", 0, nullptr},
    {"function.call(x: function|null): table", "function.call(x: function|null): table", 0, nullptr},
    {"f(x: (int | float))", "f(x: number)", 0, nullptr},
    {"", nullptr, 1, "Empty function type string"},
    {"   ", nullptr, 4, "Expected function name"},
    {"integer.f()", nullptr, 8, "Invalid type name 'integer', did you mean 'int'?"},
    {"f(a = 1, b)", nullptr, 11, "Default value expected after optional argument"},
    {"f([a], b)", nullptr, 8, "Argument after optional block"},
    {"f(", nullptr, 3, "Unterminated argument list"},
    {"f(a", nullptr, 4, "Expected ':' after argument name"},
    {"f() x", nullptr, 5, "Unexpected characters after function type string"},
    {"f(, a)", nullptr, 3, "Argument expected before ','"},
    {"f([a, [b]])", nullptr, 7, "Nested optional blocks are not allowed"},
    {"f(a])", nullptr, 4, "Unmatched ']'"},
    {"f([a)", nullptr, 5, "Unmatched '['"},
    {"f([...], ...)", nullptr, 10, "Multiple ellipsis arguments"},
    {"f(..., ...)", nullptr, 6, "Expected ')' after ellipsis argument"},
    {"f(... a)", nullptr, 7, "Expected ')' after ellipsis argument"},
    {"f(1)", nullptr, 3, "Expected argument name"},
    {"f(a b)", nullptr, 5, "Expected ':' after argument name"},
    {"f(a: int b)", nullptr, 10, "Expected ',' or ')'"},
    {"f(a = )", nullptr, 7, "Expected default value after '='"},
    {"f(a = (1]", nullptr, 9, "Unmatched ']' in default value"},
    {"f(a = }", nullptr, 7, "Unmatched '}' in default value"},
    {"f(a = (1", nullptr, 9, "Unfinished default value, unmatched brackets"},
    {"f(a = 1", nullptr, 8, "Unterminated function type string"},
    {"f(a = \"\\", nullptr, 8, "Unterminated string in default value"},
    {"f(a: banana)", nullptr, 12, "Invalid type name 'banana'"},
    {"f(a: )", nullptr, 6, "Expected type name"},
    {"f(a: (int)", nullptr, 11, "Expected ',' or ')'"},
    {"f(a: (int x)", nullptr, 11, "Expected ')' after type list"},
    {"(int) f()", nullptr, 7, "Expected '.' after object type"},
    {"int.()", nullptr, 5, "Expected function name after '.'"},
    {"f x", nullptr, 3, "Expected '(' after function name"},
    {"1f()", nullptr, 1, "Expected function name"},
    {"f(): intx", nullptr, 10, "Invalid type name 'intx'"},
};
} // namespace

TEST(FunctionTypes, ParsesAndPrintsBack)
{
  for (const ParseCase &c : PARSE_CASES)
  {
    FunctionTypeDecl sig;
    int pos = 0;
    std::string msg;
    bool ok = parse_function_type_text(c.text, sig, pos, msg);
    if (c.printed)
    {
      // A failed assertion leaves the whole test, so the rows after it do not run.
      ASSERT_TRUE(ok) << c.text << ": " << msg << " at " << pos;
      EXPECT_EQ(function_type_text(sig), c.printed) << c.text;
    }
    else
    {
      ASSERT_FALSE(ok) << c.text;
      EXPECT_EQ(msg, c.error) << c.text;
      EXPECT_EQ(pos, c.errorPos) << c.text;
    }
  }
}

TEST(FunctionTypes, SignatureFields)
{
  FunctionTypeDecl sig;
  int pos = 0;
  std::string msg;
  ASSERT_TRUE(parse_function_type_text("pure nodiscard int.abs(x: int|float): number", sig, pos, msg));
  EXPECT_TRUE(sig.pure);
  EXPECT_TRUE(sig.nodiscard);
  // The type before the dot becomes the object mask, here int; a name without one gives -1, as f
  // shows below.
  EXPECT_EQ(sig.objectMask, 0x2);
  ASSERT_EQ(sig.paramNames.size(), 1u);
  // int is 0x2 and float is 0x4, so the union is 0x6.
  EXPECT_EQ(sig.paramMasks[0], 0x6u);
  EXPECT_EQ(sig.returnMask, 0x6u);
  EXPECT_EQ(sig.requiredCount, 1);

  FunctionTypeDecl f;
  ASSERT_TRUE(parse_function_type_text("f(a, b = 1, [c: string = \"x,y\"], ...: int)", f, pos, msg));
  // The ellipsis is not a parameter: three names are stored, and its type goes to varargsMask
  // alone.
  ASSERT_EQ(f.paramNames.size(), 3u);
  EXPECT_EQ(f.requiredCount, 1);
  EXPECT_FALSE(f.hasDefault[0]);
  EXPECT_EQ(f.defaults[1], "1");
  // The quotes belong to the stored text, and the comma inside them does not end the argument.
  EXPECT_EQ(f.defaults[2], "\"x,y\"");
  EXPECT_EQ(f.varargsMask, 0x2);
  EXPECT_EQ(f.paramMasks[2], 0x10u);
  // With no return type written, the mask is that of null, 0x1.
  EXPECT_EQ(f.returnMask, 0x1u);
  EXPECT_EQ(f.objectMask, -1);

  FunctionTypeDecl v;
  ASSERT_TRUE(parse_function_type_text("f(...)", v, pos, msg));
  EXPECT_EQ(v.varargsMask, -1);
  // Blanks before the terminator stay in the default's text.
  FunctionTypeDecl d;
  // Both blanks after the equals sign are dropped, while the one before the comma is kept.
  ASSERT_TRUE(parse_function_type_text("f(a =  x y , b = 2)", d, pos, msg));
  EXPECT_EQ(d.defaults[0], "x y ");
}

TEST(FunctionTypes, DefaultNestingLimit)
{
  // 38 open brackets are the deepest nesting accepted; one more must fail.
  std::string ok = "f(a = " + std::string(38, '(') + std::string(38, ')') + ")";
  std::string bad = "f(a = " + std::string(39, '(') + std::string(39, ')') + ")";
  FunctionTypeDecl sig;
  int pos = 0;
  std::string msg;
  EXPECT_TRUE(parse_function_type_text(ok.c_str(), sig, pos, msg)) << msg;
  FunctionTypeDecl sig2;
  EXPECT_FALSE(parse_function_type_text(bad.c_str(), sig2, pos, msg));
  EXPECT_EQ(msg, "Default value too complex. Too many nested structures");
  // The prefix takes 6 bytes and 38 brackets fit, so the 39th, at byte 45, is the one reported.
  EXPECT_EQ(pos, 6 + 38 + 1);
}
