/*
 * Exercises the lexer on its own, without the parser, by feeding it short sources and comparing
 * the tokens, values, positions, flags and diagnostics it gives. Table tests go through one helper
 * that lexes a whole string and keeps the first error, while tests of positions, end-of-source
 * state and interpolation drive a lexer by hand. Driving by hand needs a host, then a context on
 * that host, then a lexer on both, and init before the first nextToken. Literal and escape tests
 * take their expected results from a Python child process, one result per input in the same order.
 */
#include "script/compiler/lexer.h"

#include <float.h>
#include <gtest/gtest.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "script/compiler/compilerArena.h"
#include "testing/testUtil.h"

using namespace SDCompilation;

namespace
{
// Lexes a whole source; tokens as text ("258:name", "260=5", "61") and the first error.
struct Lexed
{
  // Parallel to values, flags and prevTokens: index i in each describes the same token. The end of
  // the source is not recorded, so an empty source leaves all four empty.
  std::vector<int64_t> codes;
  // Empty for a token that carries no value, such as an operator or a keyword, so that the indexes
  // stay in step with codes.
  std::vector<std::string> values;
  // Stays empty when the whole source was lexed; tests check this before they trust the tokens.
  std::string error;
  int errorLine = 0, errorColumn = 0, errorWidth = 0;
  std::vector<uint32_t> flags;
  std::vector<int64_t> prevTokens;
};

Lexed lex(const std::string &src, SourceComments *comments = nullptr, StandaloneCompileHost *givenHost = nullptr)
{
  StandaloneCompileHost localHost;
  // A caller that passes a SourceComments store also passes the host the store was built on, so
  // that both use one heap and its byte count can be checked afterwards.
  StandaloneCompileHost &host = givenHost ? *givenHost : localHost;
  Lexed out;
  // The message and the position come by two routes: this callback supplies line, column and
  // width, and the catch below supplies the text from the host's last error.
  host.onDiagnostic = [&](const CompilerDiagnostic &d)
  {
    out.errorLine = d.line;
    out.errorColumn = d.column;
    out.errorWidth = d.width;
  };
  // The null is the parser arena, which lexing alone goes without, "t" is the source name, and the
  // final false is raiseError.
  CompilationContext ctx(&host, nullptr, "t", src.data(), src.size(), comments, false);
  Lexer lexer(&host, &ctx, comments);
  try
  {
    lexer.init(src.data(), src.size());
    for (int64_t t; (t = lexer.nextToken()) != 0;)
    {
      // The lexer's public fields describe the token just returned and are overwritten by the next
      // call, so everything is copied out here before the loop goes on.
      out.codes.push_back(t);
      out.flags.push_back(lexer.tokenFlags);
      out.prevTokens.push_back(lexer.prevToken);
      std::string v;
      // stringValue is read just for the kinds listed here. The length is passed because a string
      // may hold zero bytes, at which a plain C string copy would stop.
      if (t == TokenKind::Identifier || t == TokenKind::StringLiteral || t == TokenKind::Directive || t == TokenKind::DocString)
        v = std::string(lexer.stringValue, lexer.stringLength);
      else if (t == TokenKind::Integer)
        v = std::to_string(lexer.integerValue);
      else if (t == TokenKind::Float)
      {
        char buf[64];
        // Nine significant digits are enough to tell any two floats apart, so a wrong last bit
        // shows in the text: 1e-45 prints as 1.40129846e-45, the smallest positive float.
        snprintf(buf, sizeof(buf), "%.9g", double(lexer.floatValue));
        v = buf;
      }
      out.values.push_back(v);
    }
  }
  catch (const CompilerError &)
  {
    // Tokens read before the error stay in the result, since the vectors were filled as the loop
    // went.
    out.error = host.lastError;
  }
  return out;
}
} // namespace

// Operators that share a beginning are listed together, so a scanner that stopped too early would
// split one: "<=>" must be one ThreeWayCmp, not Le and '>'. Codes below 256 are the byte itself,
// which is why 0x80 is expected as a positive 128. "While" shows that keywords are matched by
// case.
TEST(Lexer, TokenKindsAndLongestMatch)
{
  struct Case
  {
    const char *src;
    std::vector<int64_t> codes;
  } cases[] = {
      {"", {}},
      {"a.b", {TokenKind::Identifier, '.', TokenKind::Identifier}},
      {"a...", {TokenKind::Identifier, TokenKind::VarParams}},
      {"<=> <= << <- < >>> >> >= >",
       {TokenKind::ThreeWayCmp, TokenKind::Le, TokenKind::Shl, TokenKind::NewSlot, '<', TokenKind::Ushr, TokenKind::Shr,
        TokenKind::Ge, '>'}},
      {"?. ?.$ ?? ?[ ?( ? .$",
       {TokenKind::NullGetField, TokenKind::NullDotDollar, TokenKind::NullCoalesce, TokenKind::NullGetSlot, TokenKind::NullCall,
        '?', TokenKind::DotDollar}},
      {"++ += + -- -= - *= * /= / %= % != ! == = && & || | ::",
       {TokenKind::PlusPlus,
        TokenKind::PlusEq,
        '+',
        TokenKind::MinusMinus,
        TokenKind::MinusEq,
        '-',
        TokenKind::MulEq,
        '*',
        TokenKind::DivEq,
        '/',
        TokenKind::ModEq,
        '%',
        TokenKind::Ne,
        '!',
        TokenKind::Eq,
        '=',
        TokenKind::AndAnd,
        '&',
        TokenKind::OrOr,
        '|',
        TokenKind::DoubleColon}},
      {"( ) , ; [ ] ^ { } ~ : @ $", {'(', ')', ',', ';', '[', ']', '^', '{', '}', '~', ':', '@', '$'}},
      {"$\"x\" $${", {TokenKind::InterpStart, TokenKind::StringLiteral, TokenKind::CodeBlockStart}},
      {"while do if else break continue return null function local for foreach in typeof base delete try catch throw",
       {TokenKind::KwWhile, TokenKind::KwDo, TokenKind::KwIf, TokenKind::KwElse, TokenKind::KwBreak, TokenKind::KwContinue,
        TokenKind::KwReturn, TokenKind::KwNull, TokenKind::KwFunction, TokenKind::KwLocal, TokenKind::KwFor, TokenKind::KwForeach,
        TokenKind::KwIn, TokenKind::KwTypeof, TokenKind::KwBase, TokenKind::KwDelete, TokenKind::KwTry, TokenKind::KwCatch,
        TokenKind::KwThrow}},
      {"clone yield resume switch case default this class constructor instanceof true false static enum const __LINE__ "
       "__FILE__ global not let While",
       {TokenKind::KwClone,   TokenKind::KwYield, TokenKind::KwResume, TokenKind::KwSwitch,      TokenKind::KwCase,
        TokenKind::KwDefault, TokenKind::KwThis,  TokenKind::KwClass,  TokenKind::KwConstructor, TokenKind::KwInstanceof,
        TokenKind::KwTrue,    TokenKind::KwFalse, TokenKind::KwStatic, TokenKind::KwEnum,        TokenKind::KwConst,
        TokenKind::KwLine,    TokenKind::KwFile,  TokenKind::KwGlobal, TokenKind::KwNot,         TokenKind::KwLet,
        TokenKind::Identifier}},
      {"`\\\x80", {'`', '\\', 0x80}},
      {"a\0b", {TokenKind::Identifier}},
      {"#strict #pos:1:2", {TokenKind::Directive, TokenKind::Directive}},
      {"@@\"doc\" @\"v\"", {TokenKind::DocString, TokenKind::StringLiteral}},
  };
  for (const Case &c : cases)
  {
    // "a\0b": the zero byte ends scanning.
    std::string src = strcmp(c.src, "a") == 0 ? std::string("a\0b", 3) : std::string(c.src);
    // The table holds C strings, so the row with a zero byte arrives as plain "a". The three-byte
    // string built above restores the zero and the 'b' behind it, and the expected single
    // Identifier shows that the 'b' is not lexed.
    Lexed l = lex(src);
    EXPECT_EQ(l.error, "") << c.src;
    // Comparing whole vectors also catches an extra or a missing token at the end.
    EXPECT_EQ(l.codes, c.codes) << c.src;
  }
  EXPECT_EQ(lex(std::string("a\0b", 3)).codes, std::vector<int64_t>{TokenKind::Identifier});
  EXPECT_STREQ(Lexer::tokenText(TokenKind::KwWhile), "while");
  EXPECT_EQ(Lexer::tokenText(TokenKind::Identifier), nullptr);
}

// An underscore inside or after the digits is skipped, so 0x_ff is 255 and 7_ is 7. Sixteen hex
// digits fill all 64 bits and are read as signed, hence -1, and '\xff' is likewise a signed byte.
// Hex scanning stops at the first other letter, so 0x1G gives 1 and the name G. In a verbatim
// string the backslash is plain and a doubled quote stands for one.
TEST(Lexer, ValuesOfLiteralsAndWords)
{
  struct Case
  {
    const char *src;
    std::vector<std::string> values;
  } cases[] = {
      {"1_000 0x_ff 1._5 0 0.5 0e1 7_", {"1000", "255", "1.5", "0", "0.5", "0", "7"}},
      {"0xFFFFFFFFFFFFFFFF 0x1G", {"-1", "1", "G"}},
      {"9223372036854775807", {"9223372036854775807"}},
      {"'a' '\\xff' '\\n' '\\''", {"97", "-1", "10", "39"}},
      {"\"a\\tb\" @\"x\\y\"\"z\"", {"a\tb", "x\\y\"z"}},
      {"\"\\x4\" \"\\x41x\"", {std::string("\x04"), "Ax"}},
      {"#allow-switch-statement #default:strict", {"allow-switch-statement", "default:strict"}},
      {"_a1 b_2", {"_a1", "b_2"}},
      {"0.000e-99 1e-45", {"0", "1.40129846e-45"}},
  };
  for (const Case &c : cases)
  {
    Lexed l = lex(c.src);
    EXPECT_EQ(l.error, "") << c.src;
    EXPECT_EQ(l.values, c.values) << c.src;
  }
}

TEST(Lexer, ErrorsWithRowMessageAndPosition)
{
  struct Case
  {
    const char *src;
    const char *message;
    int line, column, width;
  } cases[] = {
      {"a..b", "ERROR: invalid token '..'", 1, 1, 2},
      {"1..2", "ERROR: malformed number", 1, 0, 2},
      {"007", "ERROR: leading 0 is not allowed, octal numbers are not supported", 1, 0, 1},
      {"0x", "ERROR: expected hex digits after '0x'", 1, 0, 2},
      {"0x12345678901234567", "ERROR: too many digits for an Hex number", 1, 0, 18},
      {"9223372036854775808", "ERROR: integer constant overflow", 1, 0, 19},
      {"99999999999999999999", "ERROR: integer constant overflow", 1, 0, 20},
      {"1e39", "ERROR: float constant overflow", 1, 0, 4},
      {"1e-50", "ERROR: float constant underflow", 1, 0, 5},
      {"12abc", "ERROR: malformed number", 1, 0, 2},
      {"1.5.5", "ERROR: malformed number", 1, 0, 3},
      {"2e", "ERROR: exponent expected", 1, 0, 2},
      {"2e+", "ERROR: exponent expected", 1, 0, 3},
      {"1e_5", "ERROR: exponent expected", 1, 0, 2},
      {"''", "ERROR: empty constant", 1, 0, 2},
      {"'ab'", "ERROR: constant too long", 1, 0, 4},
      {"\"\\q\"", "ERROR: unrecognised escaper char", 1, 0, 2},
      {"\"\\", "ERROR: unrecognised escaper char", 1, 0, 2},
      {"\"a\nb\"", "ERROR: newline in a constant", 1, 0, 2},
      {"\"abc", "ERROR: unfinished string", 1, 0, 4},
      {"\"\\xg\"", "ERROR: hexadecimal number expected", 1, 0, 3},
      {"\"\\u\"", "ERROR: hexadecimal number expected", 1, 0, 3},
      {"x\f", "ERROR: unexpected character '(control)'", 1, 1, 0},
      {"x\v", "ERROR: unexpected character '(control)'", 1, 1, 0},
      {"#", "ERROR: error parsing directive", 1, 0, 1},
      {"\"", "ERROR: error parsing the string", 1, 0, 1},
      {"a /* b", "ERROR: missing \"*/\" in comment", 1, 2, 4},
      {"\n  1e400", "ERROR: float constant overflow", 2, 2, 5},
  };
  for (const Case &c : cases)
  {
    Lexed l = lex(c.src);
    EXPECT_EQ(l.error, c.message) << c.src;
    EXPECT_EQ(l.errorLine, c.line) << c.src;
    EXPECT_EQ(l.errorColumn, c.column) << c.src;
    EXPECT_EQ(l.errorWidth, c.width) << c.src;
  }
}

// The parser ends a statement at a newline by looking at prevToken, so a newline replaces the
// previous token's code there while a blank leaves it alone. Index 1 is the '(' in each source.
TEST(Lexer, FlagsAndPreviousToken)
{
  Lexed nl = lex("a\n(b)");
  // An ASSERT, because the lines below index the vectors and would read past their end if tokens
  // were missing.
  ASSERT_EQ(nl.codes.size(), 4u);
  // Equality rather than a bit test: the newline must not set the blank flag as well.
  EXPECT_EQ(nl.flags[1], Lexer::TF_NEWLINE_BEFORE);
  EXPECT_EQ(nl.prevTokens[1], '\n');
  Lexed blank = lex("a (b)");
  EXPECT_EQ(blank.flags[1], Lexer::TF_BLANK_BEFORE);
  EXPECT_EQ(blank.prevTokens[1], TokenKind::Identifier);
  // A comment between tokens sets no flag itself.
  Lexed comment = lex("a/*x*/(b)");
  EXPECT_EQ(comment.flags[1], 0u);
}

// The trailing newline is taken in as a token of its own on the way to the end: nextToken returns
// 0, yet currentToken is '\n' and prevToken the name before it. A further call at the end must
// return 0 again.
TEST(Lexer, EndOfSourceLeavesNewlineState)
{
  StandaloneCompileHost host;
  std::string src = "a\n";
  CompilationContext ctx(&host, nullptr, "t", src.data(), src.size(), nullptr, false);
  Lexer lexer(&host, &ctx, nullptr);
  lexer.init(src.data(), src.size());
  EXPECT_EQ(lexer.nextToken(), TokenKind::Identifier);
  EXPECT_EQ(lexer.nextToken(), 0);
  EXPECT_EQ(lexer.currentToken, '\n');
  EXPECT_EQ(lexer.prevToken, TokenKind::Identifier);
  EXPECT_EQ(lexer.nextToken(), 0);
}

TEST(Lexer, PositionsAfterBlockCommentAndVerbatimNewline)
{
  StandaloneCompileHost host;
  std::string src = "/* a\n b\n c */ x @\"1\n2\" y";
  CompilationContext ctx(&host, nullptr, "t", src.data(), src.size(), nullptr, false);
  Lexer lexer(&host, &ctx, nullptr);
  lexer.init(src.data(), src.size());
  EXPECT_EQ(lexer.nextToken(), TokenKind::Identifier);
  EXPECT_EQ(lexer.tokenStartLine, 3);
  EXPECT_EQ(lexer.tokenStartColumn, 6);
  EXPECT_EQ(lexer.nextToken(), TokenKind::StringLiteral);
  EXPECT_STREQ(lexer.stringValue, "1\n2");
  EXPECT_EQ(lexer.nextToken(), TokenKind::Identifier);
  EXPECT_EQ(lexer.tokenStartLine, 4);
  EXPECT_EQ(lexer.tokenStartColumn, 3);
}

// Kind 1 is a line comment, kind 2 a block comment on one line, and kind 3 one line of a block
// comment that spans several, with part counting from 1. The text of a line that ends in a newline
// keeps that newline, and a closed block comment keeps the closing star but not the slash.
TEST(Lexer, RecordsComments)
{
  StandaloneCompileHost host;
  {
    // The inner scope ends the store's life before the byte count at the bottom is checked; with
    // the store still alive its memory could be counted as in use.
    SourceComments store(&host);
    Lexed l = lex("x = 1 // -w263\n/* one */ y /* two\nlines\nhere */", &store, &host);
    EXPECT_EQ(l.error, "");
    ASSERT_EQ(store.lineCount(), 4u);
    ASSERT_EQ(store.lineComments(1).size(), 1u);
    const CommentRecord &c1 = store.lineComments(1)[0];
    EXPECT_EQ(c1.kind, 1);
    EXPECT_STREQ(c1.text, " -w263\n");
    // Column 7 is the second slash of the comment that starts at column 6, and column 14 is the
    // newline that ends the line.
    EXPECT_EQ(c1.beginColumn, 7);
    EXPECT_EQ(c1.endColumn, 14);
    ASSERT_EQ(store.lineComments(2).size(), 2u);
    EXPECT_EQ(store.lineComments(2)[0].kind, 2);
    EXPECT_STREQ(store.lineComments(2)[0].text, " one *");
    // For a block comment the start is just past the opening slash and star, and the end, 9, is
    // just past the closing slash at column 8.
    EXPECT_EQ(store.lineComments(2)[0].beginColumn, 2);
    EXPECT_EQ(store.lineComments(2)[0].endColumn, 9);
    const CommentRecord &p1 = store.lineComments(2)[1];
    EXPECT_EQ(p1.kind, 3);
    EXPECT_EQ(p1.part, 1);
    EXPECT_STREQ(p1.text, " two\n");
    ASSERT_EQ(store.lineComments(3).size(), 1u);
    EXPECT_EQ(store.lineComments(3)[0].part, 2);
    EXPECT_STREQ(store.lineComments(3)[0].text, "lines\n");
    ASSERT_EQ(store.lineComments(4).size(), 1u);
    EXPECT_EQ(store.lineComments(4)[0].part, 3);
    EXPECT_STREQ(store.lineComments(4)[0].text, "here *");
    EXPECT_EQ(store.lineComments(4)[0].endColumn, 7);
    // Asking for a line beyond the last one stored must give an empty list instead of failing.
    EXPECT_EQ(store.lineComments(9).size(), 0u);
  }
  // Everything the lexer, the context and the store took from this host's heap must have been
  // given back by now.
  EXPECT_EQ(host.bytesInUse, 0);
}

// Float literals against Python: struct.pack('<f', float(text)) gives the bytes,
// OverflowError (or the largest finite float itself) is an overflow, and a zero from a
// non-zero mantissa an underflow.
TEST(Lexer, FloatLiteralsMatchPython)
{
  // The values sit near edges. 7e-46 is just under half the smallest float and rounds to zero,
  // while 1e-45 rounds up to it. The two texts just above 1 + 2^-24 show that rounding happens
  // twice: as a double they land exactly on the midpoint, and the step to float then goes to the
  // even neighbour, 1.0. Rounding the text straight to float would give the next float up.
  std::vector<std::string> texts = {"0.1",
                                    "1.5",
                                    "3.4028234663852886e38",
                                    "3.4028235e38",
                                    "3.40282346e38",
                                    "3.4028234e38",
                                    "1e38",
                                    "1e39",
                                    "1e-38",
                                    "1e-45",
                                    "1e-46",
                                    "7e-46",
                                    "0.7e-45",
                                    "123456789.123456789",
                                    "2.5e10",
                                    "1E5",
                                    "1e+5",
                                    "0.0",
                                    "16777217.0",
                                    "1.17549435e-38",
                                    "9.99999e-39",
                                    "1.0000000596046448",
                                    "1.00000005960464477539062501",
                                    "4e-45",
                                    "0.000001",
                                    "100000000000000000000000000000000000000.0",
                                    "5e-324",
                                    "1e400"};
  std::string input;
  for (const std::string &t : texts)
    input += t + "\n";
  testutil::ProcessResult r = testutil::run_python(R"(
import struct, sys
for t in sys.stdin.read().split():
    try:
        b = struct.pack('<f', float(t))
        v = struct.unpack('<f', b)[0]
        m = t.lower().split('e')[0]
        if abs(v) >= 3.4028234663852886e38: print('overflow')
        elif v == 0 and any(c in '123456789' for c in m): print('underflow')
        else: print(b.hex())
    except OverflowError:
        print('overflow')
)",
                                                   {}, input);
  // Without this stop a failed child process would leave every expected word empty and bury the
  // cause under one failure per text.
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream expected(r.out);
  for (const std::string &t : texts)
  {
    std::string want;
    expected >> want;
    StandaloneCompileHost host;
    CompilationContext ctx(&host, nullptr, "t", t.data(), t.size(), nullptr, false);
    Lexer lexer(&host, &ctx, nullptr);
    lexer.init(t.data(), t.size());
    std::string got;
    try
    {
      EXPECT_EQ(lexer.nextToken(), TokenKind::Float) << t;
      // The four bytes are compared in memory order, which matches the script's '<f' on a
      // little-endian machine.
      got = testutil::to_hex(&lexer.floatValue, 4);
    }
    catch (const CompilerError &)
    {
      // Maps the two range messages to the words the script prints. Another message is kept as it
      // is, so a failed comparison shows it.
      got = host.lastError == "ERROR: float constant overflow"    ? "overflow"
            : host.lastError == "ERROR: float constant underflow" ? "underflow"
                                                                  : host.lastError;
    }
    EXPECT_EQ(got, want) << t;
  }
}

// Decimal and 16-digit hexadecimal integers against Python's int with 64-bit wrap.
TEST(Lexer, IntegerLiteralsMatchPython)
{
  // The decimal limit is 9223372036854775807 and one more overflows, while hexadecimal is taken as
  // a bit pattern: 0x8000000000000000 must come out as -9223372036854775808.
  std::vector<std::string> texts = {"0",
                                    "1",
                                    "42",
                                    "9223372036854775807",
                                    "9223372036854775808",
                                    "18446744073709551615",
                                    "18446744073709551616",
                                    "0x0",
                                    "0xff",
                                    "0x7FFFFFFFFFFFFFFF",
                                    "0x8000000000000000",
                                    "0xFFFFFFFFFFFFFFFF",
                                    "0xdeadBEEFcafe1234",
                                    "0x1",
                                    "123456789012345678"};
  std::string input;
  for (const std::string &t : texts)
    input += t + "\n";
  testutil::ProcessResult r = testutil::run_python(R"(
import sys
for t in sys.stdin.read().split():
    v = int(t, 0)
    if not t.startswith('0x') and v > 2**63 - 1: print('overflow'); continue
    v &= 2**64 - 1
    print(v - 2**64 if v >= 2**63 else v)
)",
                                                   {}, input);
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream expected(r.out);
  for (const std::string &t : texts)
  {
    std::string want;
    expected >> want;
    Lexed l = lex(t);
    // A successful lex is compared by its first value; at() throws if no token was produced, so
    // the test fails rather than reading past the vector.
    std::string got = l.error.empty() ? l.values.at(0) : l.error == "ERROR: integer constant overflow" ? "overflow" : l.error;
    EXPECT_EQ(got, want) << t;
  }
}

// \u and \U escapes against Python's UTF-8 encoder (surrogates passed through);
// past U+10FFFF nothing is appended; \x gives one byte.
TEST(Lexer, UnicodeEscapesMatchPython)
{
  std::vector<std::string> escapes = {"\\u0",        "\\u41",    "\\u7f",   "\\u80",    "\\u00e9",     "\\u7FF",    "\\u800",
                                      "\\uFFFF",     "\\uD800",  "\\uDFFF", "\\U10000", "\\U0001F600", "\\U10FFFF", "\\U110000",
                                      "\\UFFFFFFFF", "\\u12345", "\\x41",   "\\xff",    "\\x4g"};
  // An empty result is printed as "-". A blank line would be skipped by the >> below, and every
  // later result would then be compared with the wrong escape.
  testutil::ProcessResult r = testutil::run_python(R"(
import sys
for e in sys.stdin.read().split():
    kind, digits = e[1], e[2:]
    n = {'x': 2, 'u': 4, 'U': 8}[kind]
    h = ''
    for c in digits[:n]:
        if c not in '0123456789abcdefABCDEF': break
        h += c
    rest = digits[len(h):]
    cp = int(h, 16)
    if kind == 'x': b = bytes([cp])
    elif cp > 0x10FFFF: b = b''
    else: b = chr(cp).encode('utf-8', 'surrogatepass')
    print((b + rest.encode()).hex() or '-')
)",
                                                   {},
                                                   [&]
                                                   {
                                                     std::string s;
                                                     for (const std::string &e : escapes)
                                                       s += e + "\n";
                                                     return s;
                                                   }());
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream expected(r.out);
  for (const std::string &e : escapes)
  {
    std::string want;
    expected >> want;
    Lexed l = lex("\"" + e + "\"");
    ASSERT_EQ(l.error, "") << e;
    std::string got = testutil::to_hex(l.values.at(0));
    EXPECT_EQ(got.empty() ? "-" : got, want) << e;
  }
}

// Plays the parser's part for one interpolated string. Before each piece of text the caller sets
// interpolationMode and the part token it asks for, and before each embedded expression it resets
// both, so that x and y are lexed as ordinary names.
TEST(Lexer, InterpolatedStringParts)
{
  StandaloneCompileHost host;
  std::string src = "$\"a{x}b\\{c{y}\" z";
  CompilationContext ctx(&host, nullptr, "t", src.data(), src.size(), nullptr, false);
  Lexer lexer(&host, &ctx, nullptr);
  lexer.init(src.data(), src.size());
  EXPECT_EQ(lexer.nextToken(), TokenKind::InterpStart);
  lexer.interpolationMode = 1;
  lexer.interpolationPartToken = TokenKind::InterpFirstPart;
  EXPECT_EQ(lexer.nextToken(), TokenKind::InterpFirstPart);
  // A piece that stops at an expression keeps the opening brace as its last character.
  EXPECT_STREQ(lexer.stringValue, "a{");
  lexer.interpolationMode = 0;
  lexer.interpolationPartToken = -1;
  EXPECT_EQ(lexer.nextToken(), TokenKind::Identifier);
  EXPECT_EQ(lexer.nextToken(), '}');
  lexer.interpolationMode = 1;
  lexer.interpolationPartToken = TokenKind::InterpNextPart;
  EXPECT_EQ(lexer.nextToken(), TokenKind::InterpNextPart);
  // The escaped brace becomes a plain one and does not end the piece; the next bare brace does.
  EXPECT_STREQ(lexer.stringValue, "b{c{");
  lexer.interpolationMode = 0;
  lexer.interpolationPartToken = -1;
  EXPECT_EQ(lexer.nextToken(), TokenKind::Identifier);
  EXPECT_EQ(lexer.nextToken(), '}');
  lexer.interpolationMode = 1;
  lexer.interpolationPartToken = TokenKind::InterpNextPart;
  // A next part was asked for, but the closing quote came first, so the lexer answers with the
  // last part. Its text is empty because nothing stands between the brace and the quote.
  EXPECT_EQ(lexer.nextToken(), TokenKind::InterpLastPart);
  EXPECT_STREQ(lexer.stringValue, "");
  lexer.interpolationMode = 0;
  lexer.interpolationPartToken = -1;
  EXPECT_EQ(lexer.nextToken(), TokenKind::Identifier);
}
