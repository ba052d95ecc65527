#include "script/compiler/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/compiler/lexer.h"
#include "script/compiler/parserTestUtil.h"
#include "script/compiler/worldCompileHost.h"
#include "script/vm/scriptWorld.h"

using namespace SDCompilation;
using parsetest::parse;

namespace
{
struct DiagCase
{
  const char *src;
  const char *message;
  int line, column, width;
};

// One row per error the lexer and the parser raise: the message the compile-error
// handler gets, and the position and width of the report.
const DiagCase ERROR_ROWS[] = {
    {"from \"m\" import * as x", "ERROR: cannot rename *", 1, 21, 1},
    {"x = 9223372036854775808", "ERROR: integer constant overflow", 1, 4, 19},
    {"x = 1e-50", "ERROR: float constant underflow", 1, 4, 5},
    {"x = 2e", "ERROR: exponent expected", 1, 4, 2},
    {"x = 12abc", "ERROR: malformed number", 1, 4, 2},
    {"x = 0x", "ERROR: expected hex digits after '0x'", 1, 4, 2},
    {"x = 0x12345678901234567", "ERROR: too many digits for an Hex number", 1, 4, 18},
    {"x = 007", "ERROR: leading 0 is not allowed, octal numbers are not supported", 1, 4, 1},
    {"x = 'ab'", "ERROR: constant too long", 1, 4, 4},
    {"x = ''", "ERROR: empty constant", 1, 4, 2},
    {"x = \"\\q\"", "ERROR: unrecognised escaper char", 1, 4, 2},
    {"x = \"a\nb\"", "ERROR: newline in a constant", 1, 4, 2},
    {"x = \"abc", "ERROR: unfinished string", 1, 4, 4},
    {"x = \"\\xg\"", "ERROR: hexadecimal number expected", 1, 4, 3},
    {"x = 1\f", "ERROR: unexpected character '(control)'", 1, 5, 0},
    {"a..b", "ERROR: invalid token '..'", 1, 1, 2},
    {"x\n#", "ERROR: error parsing directive", 2, 0, 1},
    {"x = 1 /* abc", "ERROR: missing \"*/\" in comment", 1, 6, 6},
    {"global local x = 1", "ERROR: global can be applied to const and enum only", 1, 7, 5},
    {"foo() bar()", "ERROR: end of statement expected (; or lf)", 1, 6, 3},
    {"if x", "ERROR: expected '('", 1, 3, 1},
    {"local x: integer = 1", "ERROR: Invalid type name 'integer', did your mean 'int'?", 1, 9, 7},
    {"local x: banana = 1", "ERROR: Invalid type name 'banana'", 1, 9, 6},
    {"#frobnicate", "ERROR: unsupported directive 'frobnicate'", 1, 0, 11},
    {"#pos:x", "ERROR: expected line number after #pos:", 1, 0, 6},
    {"#pos:1:", "ERROR: expected column number after #pos:<line>:", 1, 0, 7},
    {"function f() {\n@@\"a\"\n{ @@\"b\" } }", "ERROR: multiple docstrings in a single block", 3, 2, 5},
    {"if (a = 1) {}", "ERROR: '=' inside 'if' is forbidden", 1, 9, 1},
    {"a\n[1]", "ERROR: cannot break deref/or comma needed after [exp]=exp slot declaration", 2, 0, 1},
    {"#strict\n::x", "ERROR: Access to root table is forbidden", 2, 0, 2},
    {"delete a.b", "ERROR: Usage of 'delete' operator is forbidden. Use 'o.rawdelete(\"key\")' instead", 1, 0, 6},
    {"x = $${ 1 }", "ERROR: Access to compiler internals is forbidden", 1, 4, 3},
    {"let x", "ERROR: Binding 'x' must be initialized", 1, 4, 1},
    {"foreach (a, a in b) {}", "ERROR: foreach() key and value names are the same: 'a'", 1, 12, 1},
    {"enum E { A = -x }", "ERROR: scalar expected : integer, float", 1, 14, 1},
    {"enum E { A = x }", "ERROR: scalar expected : integer, float, or string", 1, 13, 1},
    {"function f(a = 1, ...) {}", "ERROR: function with default parameters cannot have variable number of parameters", 1, 18, 3},
    {"enum E { A, A }", "ERROR: duplicate key 'A'", 1, 12, 1},
    {"function [pure, pure] f() {}", "ERROR: duplicate attribute 'pure'", 1, 16, 4},
    {"a. b", "ERROR: Separate access operator '.' with it's following name is forbidden", 1, 3, 1},
    {"a?.\nb", "ERROR: Separate access operator '?.' with it's following name is forbidden", 2, 0, 1},
    // The fixed texts of "expected '%s'".
    {"f(1 + )", "ERROR: expected 'expression'", 1, 6, 1},
    {"local 1 = 2", "ERROR: expected 'IDENTIFIER'", 1, 6, 1},
    {"import x", "ERROR: expected 'module name string'", 1, 7, 1},
    {"from x import y", "ERROR: expected 'module name'", 1, 5, 1},
    {"from \"m\" y", "ERROR: expected 'import'", 1, 9, 1},
    {"from \"m\" import 1", "ERROR: expected 'identifier or *'", 1, 16, 1},
    {"import \"m\" as 1", "ERROR: expected 'identifier'", 1, 14, 1},
    {"local x: 1 = 2", "ERROR: expected 'TYPE_NAME'", 1, 9, 1},
    {"function f(a b) {}", "ERROR: expected ') or ,'", 1, 13, 1},
    {"function f(a = 1, b) {}", "ERROR: expected '='", 1, 19, 1},
    {"function [x] f() {}", "ERROR: expected 'valid attribute name'", 1, 10, 1},
    {"function [1] f() {}", "ERROR: expected 'attribute name'", 1, 10, 1},
    {"x = a not b", "ERROR: expected 'in'", 1, 10, 1},
    {"function f(...) x", "ERROR: expected '{'", 1, 16, 1},
    {"function f(... a) {}", "ERROR: expected ')'", 1, 15, 1},
    {"x = $\"a{1 2}\"", "ERROR: expected '}'", 1, 10, 1},
    {"class C { x }", "ERROR: expected '='", 1, 12, 1},
    {"x = { a: 1 }", "ERROR: expected '='", 1, 7, 1},
    {"x = { 1 }", "ERROR: expected 'IDENTIFIER'", 1, 6, 1},
    {"#allow-switch-statement\nswitch (x) { default: a(); case 1: b() }", "ERROR: expected '}'", 2, 27, 4},
    {"do {} until (x)", "ERROR: expected 'while'", 1, 6, 5},
};

// Every warning the parser raises, with its id and text id; the parse goes on.
const DiagCase WARNING_ROWS[] = {
    {"foo\n(1)", "WARNING: w190 (paren-is-function-call) '(' on a new line parsed as function call.", 2, 0, 1},
    {"if (a) { b() } c()", "WARNING: w192 (statement-on-same-line) Next statement on the same line after 'then' statement.", 1,
     15, 1},
    {"if (a) {} else {} c()", "WARNING: w192 (statement-on-same-line) Next statement on the same line after 'else' statement.", 1,
     18, 1},
    {"while (a) {} c()",
     "WARNING: w192 (statement-on-same-line) Next statement on the same line after 'while loop body' statement.", 1, 13, 1},
    {"for (;;) {} c()", "WARNING: w192 (statement-on-same-line) Next statement on the same line after 'for loop body' statement.",
     1, 12, 1},
    {"foreach (x in y) {} c()",
     "WARNING: w192 (statement-on-same-line) Next statement on the same line after 'foreach loop body' statement.", 1, 20, 1},
    {"if (a)\n  b()\n  c()", "WARNING: w262 (suspicious-formatting) Suspicious code formatting.", 3, 2, 1},
    {"if (a)\n  b()\n    else\n  c()", "WARNING: w262 (suspicious-formatting) Suspicious code formatting.", 3, 4, 4},
    {"while (a)\n  b()\n  c()", "WARNING: w262 (suspicious-formatting) Suspicious code formatting.", 3, 2, 1},
    {"if (a)\n{\n}", "WARNING: w263 (egyptian-braces) Indentation style: 'egyptian braces' required.", 2, 0, 1},
    {"function f()\n{\n}", "WARNING: w263 (egyptian-braces) Indentation style: 'egyptian braces' required.", 2, 0, 1},
    {"class C\n{\n}", "WARNING: w263 (egyptian-braces) Indentation style: 'egyptian braces' required.", 2, 0, 1},
    {"enum E\n{ A }", "WARNING: w263 (egyptian-braces) Indentation style: 'egyptian braces' required.", 2, 0, 1},
    {"f(a (b))", "WARNING: w267 (suspicious-bracket) '(' will be parsed as 'function call' (forgot ',' ?)", 1, 4, 1},
    {"x = [a [0]]", "WARNING: w267 (suspicious-bracket) '[' will be parsed as 'access to member' (forgot ',' ?)", 1, 7, 1},
    {"x = [1, 2 3]", "WARNING: w269 (mixed-separators) Mixed spaces and commas to separate elements of array.", 1, 10, 1},
    {"f(a -b)",
     "WARNING: w272 (not-unary-op) This '-' is not unary operator. Please use ' ' after it or ',' before it for better "
     "understandability.",
     1, 5, 1},
};
} // namespace

TEST(ParserDiagnostics, ErrorRows)
{
  for (const DiagCase &c : ERROR_ROWS)
  {
    parsetest::ParseResult r = parse(c.src);
    EXPECT_FALSE(r.ok) << c.src;
    ASSERT_EQ(r.reports.size(), 1u) << c.src << "\n" << r.dump;
    const parsetest::Report &rep = r.reports[0];
    EXPECT_EQ(rep.kind, 2) << c.src;
    EXPECT_EQ(rep.message, c.message) << c.src;
    EXPECT_EQ(r.error, c.message) << c.src;
    EXPECT_EQ(rep.line, c.line) << c.src;
    EXPECT_EQ(rep.column, c.column) << c.src;
    EXPECT_EQ(rep.width, c.width) << c.src;
    EXPECT_EQ(rep.sourceName, "test.mrl");
  }
}

TEST(ParserDiagnostics, WarningRows)
{
  for (const DiagCase &c : WARNING_ROWS)
  {
    parsetest::ParseResult r = parse(c.src);
    EXPECT_TRUE(r.ok) << c.src << ": " << r.error;
    ASSERT_EQ(r.reports.size(), 1u) << c.src;
    const parsetest::Report &rep = r.reports[0];
    EXPECT_EQ(rep.kind, 1) << c.src;
    EXPECT_EQ(rep.message, c.message) << c.src;
    EXPECT_EQ(rep.line, c.line) << c.src;
    EXPECT_EQ(rep.column, c.column) << c.src;
    EXPECT_EQ(rep.width, c.width) << c.src;
    EXPECT_EQ(r.error, "") << c.src;
  }
}

// The lexer reports "expected string" when a character literal starts while an
// interpolated string is being read.
TEST(ParserDiagnostics, LexerExpectedStringInInterpolation)
{
  StandaloneCompileHost host;
  std::string src = "'a'";
  CompilationContext ctx(&host, nullptr, "t", src.data(), src.size(), nullptr, false);
  Lexer lexer(&host, &ctx, nullptr);
  lexer.init(src.data(), src.size());
  lexer.interpolationMode = 1;
  lexer.interpolationPartToken = TokenKind::InterpFirstPart;
  EXPECT_THROW(lexer.nextToken(), CompilerError);
  EXPECT_EQ(host.lastError, "ERROR: expected string");
}

TEST(ParserDiagnostics, ExcerptQuotesNeighboursAndMarksTheToken)
{
  parsetest::ParseResult r = parse("a = 1\nif x\nb = 2\n");
  ASSERT_EQ(r.reports.size(), 1u);
  EXPECT_EQ(r.reports[0].excerpt, "\na = 1\nif x\n   ^\nb = 2\n\n");
  // First line: no previous line; the last line: no next line; a blank neighbour is
  // left out but the excerpt still ends in two newlines.
  parsetest::ParseResult first = parse("if x\n\n");
  EXPECT_EQ(first.reports.at(0).excerpt, "\nif x\n   ^\n\n");
  parsetest::ParseResult last = parse("a = 1\n   \nfoo() barbaz");
  EXPECT_EQ(last.reports.at(0).excerpt, "\nfoo() barbaz\n      ^-----\n\n");
}

TEST(ParserDiagnostics, RaiseErrorOffStillSetsLastErrorButSkipsTheHandler)
{
  StandaloneCompileHost host;
  int handled = 0, callbacks = 0;
  host.onCompileError = [&](int, const char *, const char *, int64_t, int64_t, const char *) { handled++; };
  host.onDiagnostic = [&](const CompilerDiagnostic &d)
  {
    callbacks++;
    EXPECT_TRUE(d.isError);
    EXPECT_EQ(d.id, -1);
    EXPECT_STREQ(d.textId, "");
    EXPECT_STREQ(d.message, "ERROR: expected '('");
    EXPECT_STREQ(d.sourceName, "n");
  };
  std::string src = "if x";
  CompilerArena ast(&host, "AST");
  EXPECT_EQ(parse_to_root(&ast, &host, src.data(), src.size(), "n", nullptr, false), nullptr);
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(host.lastError, "ERROR: expected '('");
}

TEST(ParserDiagnostics, CommentSwitches)
{
  const char *braces = "if (a) // %s\n{\n}";
  auto warnings = [&](const std::string &src, bool keep = true) { return parse(src, true, keep).reports.size(); };
  auto with = [&](const char *comment)
  {
    char buf[200];
    snprintf(buf, sizeof(buf), braces, comment);
    return std::string(buf);
  };
  // The '{' is on line 2; a switch on line 1 does not reach it.
  EXPECT_EQ(warnings(with("-w263")), 1u);
  EXPECT_EQ(warnings("if (a)\n{ // -w263\n}"), 0u);
  EXPECT_EQ(warnings("if (a)\n{ // -egyptian-braces\n}"), 0u);
  EXPECT_EQ(warnings("if (a)\n{ // -w2630\n}"), 0u);
  EXPECT_EQ(warnings("if (a)\n{ /* -w263 */\n}"), 0u);
  EXPECT_EQ(warnings(with("-file:w263")), 0u);
  EXPECT_EQ(warnings(with("-file:egyptian-braces")), 0u);
  EXPECT_EQ(warnings("if (a)\n{ // -w262\n}"), 1u);
  // Without a comment store the switches do nothing.
  EXPECT_EQ(warnings("if (a)\n{ // -w263\n}", false), 1u);
}

TEST(ParserDiagnostics, ProcessWideSwitches)
{
  EXPECT_TRUE(CompilationContext::switchDiagnosticState("egyptian-braces", false));
  EXPECT_EQ(parse("if (a)\n{\n}").reports.size(), 0u);
  EXPECT_TRUE(CompilationContext::switchDiagnosticState("egyptian-braces", true));
  EXPECT_EQ(parse("if (a)\n{\n}").reports.size(), 1u);
  EXPECT_FALSE(CompilationContext::switchDiagnosticState("no-such-warning", false));
  EXPECT_TRUE(CompilationContext::switchDiagnosticState("", false));
  EXPECT_TRUE(CompilationContext::switchDiagnosticStateById(-1, false));
  EXPECT_EQ(parse("if x").reports.size(), 1u);
  EXPECT_TRUE(CompilationContext::switchDiagnosticStateById(263, false));
  EXPECT_EQ(parse("if (a)\n{\n}").reports.size(), 0u);
  EXPECT_TRUE(CompilationContext::switchDiagnosticStateById(263, true));
  EXPECT_FALSE(CompilationContext::switchDiagnosticStateById(9999, false));

  CompilationContext::switchSyntaxWarningsState(false);
  std::vector<int> off, on;
  for (const DiagnosticDescriptor &d : diagnostic_table)
    (d.disabled ? off : on).push_back(d.id);
  EXPECT_EQ(off, (std::vector<int>{190, 192, 262, 263, 267, 269, 272, 277, 315, 316, 317}));
  CompilationContext::switchSyntaxWarningsState(true);
  for (const DiagnosticDescriptor &d : diagnostic_table)
    EXPECT_FALSE(d.disabled) << d.id;
}

TEST(ParserDiagnostics, MessagePiecesAreCutAt2047Bytes)
{
  std::string word(3000, 'q');
  parsetest::ParseResult r = parse("#" + word);
  ASSERT_EQ(r.reports.size(), 1u);
  std::string expect = "ERROR: " + ("unsupported directive '" + word).substr(0, 2047);
  EXPECT_EQ(r.reports[0].message, expect);
  EXPECT_EQ(r.error, expect);
}

TEST(ParserDiagnostics, PrintDiagnosticsInfoShowsConversionsAsStars)
{
  MemoryOutputStream out;
  CompilationContext::printDiagnosticsInfo(out);
  std::string text(reinterpret_cast<const char *>(out.data()), out.size());
  EXPECT_NE(
      text.find(
          "w288 (param-count)\nFunction '***' (***..*** parameters) is called with the wrong number of arguments (***).\n\n"),
      std::string::npos);
  EXPECT_NE(text.find("w270 (extent-to-append)\n"), std::string::npos);
  EXPECT_EQ(text.find("ERROR"), std::string::npos);
  EXPECT_EQ(text.rfind("w190 (paren-is-function-call)\n", 0), 0u);
}

TEST(ParserNesting, ParenthesesAndAdditions)
{
  auto parens = [](int n) { return "x = " + std::string(n, '(') + "1" + std::string(n, ')'); };
  auto sums = [](int n)
  {
    std::string s = "1";
    for (int i = 0; i < n; i++)
      s += "+1";
    return s;
  };
  EXPECT_TRUE(parse(std::string(34, '(') + "1" + std::string(34, ')')).ok);
  parsetest::ParseResult deep = parse(std::string(35, '(') + "1" + std::string(35, ')'));
  EXPECT_FALSE(deep.ok);
  EXPECT_EQ(deep.error, "ERROR: AST too big. Consider simplifying it");
  EXPECT_TRUE(parse(sums(486)).ok);
  EXPECT_EQ(parse(sums(487)).error, "ERROR: AST too big. Consider simplifying it");
  (void)parens;
}

// Postfix links count against the limit like operators: a chain of 10^5 links would
// otherwise build a tree that deep and overflow every recursive walker.
TEST(ParserNesting, LongPostfixChainsAreRefused)
{
  std::string fields = "a", calls = "f", slots = "a";
  for (int i = 0; i < 100000; i++)
  {
    fields += ".b";
    calls += "()";
    slots += "[0]";
  }
  for (const std::string *src : {&fields, &calls, &slots})
    EXPECT_EQ(parse(*src, false).error, "ERROR: AST too big. Consider simplifying it");
  std::string moderate = "a";
  for (int i = 0; i < 300; i++)
    moderate += ".b";
  EXPECT_TRUE(parse(moderate, false).ok);
}

TEST(ParserMends, PositionDirectiveNumbers)
{
  EXPECT_EQ(parse("#pos:99999999999:1\nx").error, "ERROR: expected line number after #pos:");
  EXPECT_EQ(parse("#pos:1:99999999999\nx").error, "ERROR: expected column number after #pos:<line>:");
  EXPECT_EQ(parse("#pos:1x").error, "ERROR: expected ':'");
  // A huge column: the marker stops at the quoted line's length.
  parsetest::ParseResult r = parse("#pos:1:2000000000 )");
  ASSERT_EQ(r.reports.size(), 1u);
  EXPECT_EQ(r.reports[0].line, 1);
  EXPECT_EQ(r.reports[0].column, 2000000001);
  EXPECT_LT(r.reports[0].excerpt.size(), 100u);
  // Following lines count on from the directive; comments stay on their physical line.
  parsetest::ParseResult counted = parse("#pos:100:4\nif x");
  EXPECT_EQ(counted.reports.at(0).line, 101);
  StandaloneCompileHost host;
  {
    CompilerArena ast(&host, "AST");
    SourceComments comments(&host);
    std::string src = "#pos:100000:0\nx = 1 // c\n";
    ASSERT_NE(parse_to_root(&ast, &host, src.data(), src.size(), "p", &comments, true), nullptr);
    EXPECT_EQ(comments.lineCount(), 3u);
    EXPECT_EQ(comments.lineComments(2).size(), 1u);
  }
  EXPECT_EQ(host.bytesInUse, 0);
}

// Docstrings live in the tree's arena: nothing else needs to keep their text alive.
TEST(ParserMends, DocstringsAreCopiedIntoTheTree)
{
  StandaloneCompileHost host;
  CompilerArena ast(&host, "AST");
  std::string *src = new std::string("function f() { @@\"the doc\"; return 1 }\nlocal t = { @@\"table doc\" a = 1 }");
  RootBlock *root = parse_to_root(&ast, &host, src->data(), src->size(), "d", nullptr, true);
  ASSERT_NE(root, nullptr);
  src->assign(src->size(), 'x');
  delete src;
  VarDecl *fv = static_cast<VarDecl *>(root->statements[0]);
  FunctionDecl *f = static_cast<FunctionDecl *>(static_cast<DeclExpr *>(fv->expression)->declaration);
  EXPECT_STREQ(f->docstring, "the doc");
  VarDecl *tv = static_cast<VarDecl *>(root->statements[1]);
  TableDecl *t = static_cast<TableDecl *>(static_cast<DeclExpr *>(tv->expression)->declaration);
  EXPECT_STREQ(t->docstring, "table doc");
}

TEST(ParserLanguageBits, KeywordDemotionAndDirectives)
{
  // Under the default bits switch is an identifier: "switch (x)" is a call.
  EXPECT_EQ(parse("switch (x) { case 1: break }").error, "ERROR: end of statement expected (; or lf)");
  EXPECT_TRUE(parse("#allow-switch-statement\nswitch (x) { case 1: break }").ok);
  EXPECT_TRUE(parse("local clone = 1", true, true, 0x1C).ok);
  EXPECT_FALSE(parse("local clone = 1", true, true, 0x14).ok);
  // A directive inside a '{' block is undone at its end; inside an if body it stays.
  EXPECT_TRUE(parse("{ #allow-delete-operator\n }\nx = 1").ok);
  EXPECT_FALSE(parse("{ #allow-delete-operator\n }\ndelete a.b").ok);
  EXPECT_TRUE(parse("if (a) { #allow-delete-operator\n }\ndelete a.b").ok);
  EXPECT_FALSE(parse("function f() { #allow-delete-operator\n }\ndelete a.b").ok);
  EXPECT_TRUE(parse("class C { #allow-delete-operator\n }\ndelete a.b").ok);
  EXPECT_TRUE(parse("x = ::a").ok);
  EXPECT_FALSE(parse("#strict\nx = ::a").ok);
  EXPECT_TRUE(parse("#allow-compiler-internals\nx = $${ return 1 }").ok);
  // "default:" changes the world's default bits too.
  parsetest::ParseResult d = parse("#default:allow-switch-statement\n");
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.defaultBitsAfter, 0x4u);
  EXPECT_EQ(parse("#allow-switch-statement\n").defaultBitsAfter, 0x14u);
}

TEST(ParserStatements, EndOfStatementRules)
{
  EXPECT_TRUE(parse("foo()\nbar()").ok);
  EXPECT_TRUE(parse("foo(); bar()").ok);
  EXPECT_TRUE(parse("if (a) {} foo()").ok);
  EXPECT_TRUE(parse("").ok);
  EXPECT_TRUE(parse("// only a comment\n/* and another */").ok);
  // "return" with its value on the next line returns nothing.
  parsetest::ParseResult r = parse("function f() {\n  return\n  1\n}", false);
  EXPECT_NE(r.dump.find("ReturnStatement\n"), std::string::npos);
  EXPECT_NE(r.dump.find("ExprStatement\n"), std::string::npos);
  // A name and '++' on the next line: the '++' starts the next statement.
  EXPECT_NE(parse("a\n++b", false).dump.find("IncExpr IF_PREFIX '++'"), std::string::npos);
  // Imports are accepted until the first compound statement or declaration.
  EXPECT_TRUE(parse("import \"a\"\nfoo()\nimport \"b\"").ok);
  EXPECT_FALSE(parse("local x = 1\nimport \"b\"").ok);
}

TEST(ParserStatements, CarriageReturnIsABlankAndOnlyLineFeedEndsALine)
{
  // Lines ended by CR LF read as the same lines: the same tree with the same positions,
  // and a diagnostic at the same line and column whose excerpt quotes no CR.
  const std::string program = "local a = 1\nfunction f(x) {\n  return x + a\n}\nreturn f(2)\n";
  std::string crlf;
  for (char c : program)
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  parsetest::ParseResult lf = parse(program), dos = parse(crlf);
  ASSERT_TRUE(lf.ok);
  ASSERT_TRUE(dos.ok) << dos.error;
  EXPECT_EQ(dos.dump, lf.dump);
  parsetest::ParseResult bad = parse("a = 1\r\nif x\r\nb = 2\r\n");
  ASSERT_EQ(bad.reports.size(), 1u);
  EXPECT_EQ(bad.reports[0].line, 2);
  EXPECT_EQ(bad.reports[0].column, 3);
  EXPECT_EQ(bad.reports[0].excerpt, "\na = 1\nif x\n   ^\nb = 2\n\n");
  // A lone CR is a blank like a space: two statements parted by it stand on one line
  // and need a ';' between them.
  parsetest::ParseResult cr = parse("foo()\rbar()");
  EXPECT_FALSE(cr.ok);
  ASSERT_EQ(cr.reports.size(), 1u);
  EXPECT_NE(cr.reports[0].message.find("end of statement expected"), std::string::npos) << cr.reports[0].message;
  EXPECT_EQ(cr.reports[0].line, 1);
  EXPECT_EQ(cr.reports[0].column, 6);
  EXPECT_TRUE(parse("foo();\rbar()").ok);
}

TEST(ParserStatements, GeneratedFunctionNames)
{
  parsetest::ParseResult r =
      parse("\n\n\nlocal f = function() {}\nlet g = function() {}\nlocal h = @(x) x", false, true, 0x14, "scripts/dir/a.mrl");
  EXPECT_NE(r.dump.find("FunctionDecl name = '(a.mrl:4)'"), std::string::npos) << r.dump;
  EXPECT_NE(r.dump.find("FunctionDecl name = 'g'"), std::string::npos);
  EXPECT_NE(r.dump.find("FunctionDecl 'lambda' name = '(a.mrl:6)'"), std::string::npos);
  parsetest::ParseResult anonymous = parse("local f = function() {}", false, true, 0x14, nullptr);
  EXPECT_NE(anonymous.dump.find("name = '(unknown:1)'"), std::string::npos);
}

// The world's heap, default bits and routes through the compile host over its
// shared state.
TEST(ParserWorld, ParsesThroughTheWorldsHeapAndRoutes)
{
  ScriptWorld world;
  static std::vector<std::string> seen;
  seen.clear();
  world->compileErrorHandler = [](SDVM *, int kind, const char *message, const char *, int64_t line, int64_t, const char *)
  { seen.push_back(std::to_string(kind) + ":" + std::to_string(line) + ":" + message); };
  WorldCompileHost host(world.get(), nullptr);
  {
    CompilerArena ast(&host, "AST");
    std::string ok = "#default:allow-delete-operator\ndelete a.b";
    EXPECT_NE(parse_to_root(&ast, &host, ok.data(), ok.size(), "w", nullptr, true), nullptr);
    EXPECT_EQ(world->languageFeatures, 0x10u);
    std::string bad = "x = (";
    EXPECT_EQ(parse_to_root(&ast, &host, bad.data(), bad.size(), "w", nullptr, true), nullptr);
  }
  EXPECT_EQ(host.keptLastError(), "ERROR: expected 'expression'");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "2:1:ERROR: expected 'expression'");
}

// The error path gives back every block the parse took: the lexer's buffers, the
// context's line map and the step's arena; the caller's tree arena and comment store
// release the rest.
TEST(ParserMends, ErrorPathReleasesEverything)
{
  StandaloneCompileHost host;
  for (const char *src : {"x = (1 + // c\n", "if (a) { b = $\"{c\" }", "local s = \"abc\n\"", "f(a -b) /* x"})
  {
    {
      CompilerArena ast(&host, "AST");
      SourceComments comments(&host);
      EXPECT_EQ(parse_to_root(&ast, &host, src, strlen(src), "e", &comments, true), nullptr) << src;
    }
    EXPECT_EQ(host.bytesInUse, 0) << src;
  }
}

// A string equal to a docstring interned and released in the world's string table
// (what a constant initializer or a module run between parse and code generation
// does) leaves the tree's docstring readable: the tree holds its own copy.
TEST(ParserMends, DocstringSurvivesAnEqualStringBeingReleased)
{
  ScriptWorld world;
  WorldCompileHost host(world.get(), nullptr);
  CompilerArena ast(&host, "AST");
  std::string src = "function f() {\n  @@\"shared text\"\n  return 1\n}";
  RootBlock *root = parse_to_root(&ast, &host, src.data(), src.size(), "d", nullptr, true);
  ASSERT_NE(root, nullptr);
  {
    tagSDObject s;
    init_string_handle(s, world.get(), "shared text");
    release_value(s);
  }
  world->collectGarbage(nullptr);
  VarDecl *v = static_cast<VarDecl *>(root->statements[0]);
  FunctionDecl *f = static_cast<FunctionDecl *>(static_cast<DeclExpr *>(v->expression)->declaration);
  EXPECT_STREQ(f->docstring, "shared text");
}

// Empty statements stand for nothing: a run of them in a list is one node spanning the
// run, wherever the run breaks its lines; a statement between two runs keeps them apart,
// and an empty body stays the body it was.
TEST(ParserMemory, RunOfEmptyStatementsIsOneNode)
{
  auto count = [](const std::string &dump)
  {
    size_t n = 0;
    for (size_t at = dump.find("EmptyStatement"); at != std::string::npos; at = dump.find("EmptyStatement", at + 1))
      n++;
    return n;
  };
  struct Case
  {
    const char *src;
    size_t empties;
  };
  const Case cases[] = {
      {";", 1}, {";;;;", 1}, {";\n;\n  ;  // c\n;", 1}, {"a;;;\nb\n;;", 2}, {"{ ;; }\n;;", 2}, {"if (a) ;\n;;", 2},
  };
  for (const Case &c : cases)
  {
    parsetest::ParseResult r = parse(c.src);
    ASSERT_TRUE(r.ok) << c.src;
    EXPECT_EQ(count(r.dump), c.empties) << c.src << "\n" << r.dump;
  }
  // The node starts where the run's first ';' starts and ends where its last one alone
  // would end.
  StandaloneCompileHost host;
  CompilerArena ast(&host, "AST");
  std::string src = "  ;;\n;  ;\n\ny()", last = "    \n   ;\n\ny()";
  RootBlock *root = parse_to_root(&ast, &host, src.data(), src.size(), "e", nullptr, true);
  RootBlock *alone = parse_to_root(&ast, &host, last.data(), last.size(), "e", nullptr, true);
  ASSERT_TRUE(root && alone);
  ASSERT_EQ(root->statements.size(), 2u);
  const Statement *run = root->statements[0];
  EXPECT_EQ(run->op, TO_EMPTY);
  EXPECT_EQ(run->lineStart, 1);
  EXPECT_EQ(run->columnStart, 2);
  EXPECT_EQ(run->lineEnd, alone->statements[0]->lineEnd);
  EXPECT_EQ(run->columnEnd, alone->statements[0]->columnEnd);
  EXPECT_EQ(alone->statements[0]->lineStart, 2);
  EXPECT_EQ(root->statements[1]->op, TO_EXPR_STMT);
}

namespace
{
// A host that remembers the most bytes it had handed out at once.
struct PeakHost : StandaloneCompileHost
{
  void *heapAlloc(size_t size) override
  {
    void *p = StandaloneCompileHost::heapAlloc(size);
    if (bytesInUse > peak)
      peak = bytesInUse;
    return p;
  }
  int64_t peak = 0;
};

// About `bytes` of a program of the kind scripts are: functions with locals, branches,
// loops, calls, table and array literals and strings.
std::string realistic_program(size_t bytes)
{
  std::string s = "local M = {}\nlocal foo = function(x, a, b, c) { return x }\n";
  for (int n = 0; s.size() < bytes; n++)
  {
    const std::string id = std::to_string(n);
    s.append("M.f").append(id).append(" <- function(a, b) {\n"
                                      "  local x = a + b * 2 - (a % 3)\n"
                                      "  if (x > 10 && a != b) {\n"
                                      "    x = x - 1\n"
                                      "  } else {\n"
                                      "    x = x + 1\n"
                                      "  }\n"
                                      "  local t = { k = x, v = [1, 2, 3], s = \"text ");
    s.append(id).append("\" }\n"
                        "  for (local i = 0; i < 10; i++) {\n"
                        "    x += i\n"
                        "  }\n"
                        "  while (x > 100)\n"
                        "    x = x / 2\n"
                        "  return foo(x, t.k, t.v[1], \"str\")\n"
                        "}\n");
  }
  return s;
}
} // namespace

// What a parse takes from its heap at its peak (the tree, the step's own arena, the
// lexer's buffers and the line map), per byte of source: counted, not timed.
TEST(ParserMemory, PeakStaysWithinASmallMultipleOfTheSource)
{
  struct Case
  {
    const char *name;
    std::string src;
    double bytesPerSourceByte;
  };
  std::string lines;
  for (int i = 0; i < 250000; i++)
    lines += ";\n";
  const Case cases[] = {
      {"semicolons", std::string(1000000, ';'), 0.1},
      {"semicolon lines", lines, 0.1},
      {"program", realistic_program(1000000), 14},
  };
  for (const Case &c : cases)
  {
    PeakHost host;
    {
      CompilerArena ast(&host, "AST");
      ASSERT_NE(parse_to_root(&ast, &host, c.src.data(), c.src.size(), "m", nullptr, true), nullptr) << c.name;
      const double size = double(c.src.size());
      EXPECT_LE(double(host.peak) / size, c.bytesPerSourceByte) << c.name;
      // The tree is most of it; the arena's own count agrees with what the heap saw.
      EXPECT_LE(double(ast.peakReservedBytes()), double(host.peak)) << c.name;
      EXPECT_EQ(int64_t(ast.reservedBytes()), host.bytesInUse) << c.name;
    }
    EXPECT_EQ(host.bytesInUse, 0) << c.name;
  }
}

// A finished parse's chunks wait, up to a limit, for the next parse on a standalone host,
// which takes them before asking the heap; the hosts still count every byte handed out.
TEST(ParserMemory, FreedChunksWaitInABoundedCacheForTheNextParse)
{
  constexpr size_t CHUNK = CompilerArena::DEFAULT_CHUNK_SIZE;
  StandaloneCompileHost::releaseCachedChunks();
  const std::string src = realistic_program(200000);
  size_t afterFirst = 0;
  for (int pass = 0; pass < 2; pass++)
  {
    StandaloneCompileHost host;
    {
      CompilerArena ast(&host, "AST");
      ASSERT_NE(parse_to_root(&ast, &host, src.data(), src.size(), "m", nullptr, true), nullptr);
      const size_t held = ast.chunkCount() * CHUNK;
      if (pass == 1)
        EXPECT_LT(StandaloneCompileHost::cachedChunkBytes(), afterFirst);
      EXPECT_EQ(int64_t(ast.reservedBytes()), host.bytesInUse);
      if (pass == 0)
        afterFirst = held;
    }
    EXPECT_EQ(host.bytesInUse, 0);
    if (pass == 0)
    {
      EXPECT_GE(StandaloneCompileHost::cachedChunkBytes(), afterFirst);
      afterFirst = StandaloneCompileHost::cachedChunkBytes();
    }
    else
      EXPECT_EQ(StandaloneCompileHost::cachedChunkBytes(), afterFirst);
  }
  // More freed blocks than the limit holds: the rest go back to the heap.
  {
    StandaloneCompileHost host;
    std::vector<void *> blocks(StandaloneCompileHost::CHUNK_CACHE_LIMIT / CHUNK + 16);
    for (void *&b : blocks)
      b = host.heapAlloc(CHUNK);
    EXPECT_EQ(StandaloneCompileHost::cachedChunkBytes(), 0u);
    for (void *b : blocks)
      host.heapFree(b, CHUNK);
    EXPECT_EQ(host.bytesInUse, 0);
    EXPECT_EQ(StandaloneCompileHost::cachedChunkBytes(), StandaloneCompileHost::CHUNK_CACHE_LIMIT);
  }
  StandaloneCompileHost::releaseCachedChunks();
  EXPECT_EQ(StandaloneCompileHost::cachedChunkBytes(), 0u);
}

// A node's end column shares a word with its kind: a column past what that field holds
// reads as the largest it holds, and the kind and the start stay whole.
TEST(ParserMemory, EndColumnPastItsFieldReadsAsTheLargest)
{
  const std::string src = std::string(size_t(Node::MAX_COLUMN_END) + 10, ' ') + "abc";
  StandaloneCompileHost host;
  CompilerArena ast(&host, "AST");
  RootBlock *root = parse_to_root(&ast, &host, src.data(), src.size(), "c", nullptr, true);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->statements.size(), 1u);
  const Node *s = root->statements[0];
  EXPECT_EQ(s->op, TO_EXPR_STMT);
  EXPECT_EQ(s->lineStart, 1);
  EXPECT_EQ(s->columnStart, Node::MAX_COLUMN_END + 10);
  EXPECT_EQ(s->columnEnd, Node::MAX_COLUMN_END);
  Node n(TO_ID);
  n.setSpan(3, 4, 5, 6);
  EXPECT_EQ(n.op, TO_ID);
  EXPECT_EQ(n.columnEnd, 6);
  n.setEnd(7, -1);
  EXPECT_EQ(n.columnEnd, -1);
}
