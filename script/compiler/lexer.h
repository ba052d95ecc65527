// The lexer: splits one Marlet source into tokens for the parser, counts lines and
// columns for every diagnostic, records comments into a SourceComments store when one
// is given, and reads interpolated strings piece by piece with the parser.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "script/compiler/diagnostics.h"

namespace SDCompilation
{
// Token codes: 0 is the end of the source, single characters are their byte value.
enum TokenKind : int64_t
{
  TK_EOF = 0,
  TK_IDENTIFIER = 258,
  TK_STRING_LITERAL = 259,
  TK_INTEGER = 260,
  TK_FLOAT = 261,
  TK_BASE = 262,
  TK_DELETE = 263,
  TK_EQ = 264,
  TK_NE = 265,
  TK_LE = 266,
  TK_GE = 267,
  TK_SWITCH = 268,
  TK_AND = 270,
  TK_OR = 271,
  TK_IF = 272,
  TK_ELSE = 273,
  TK_WHILE = 274,
  TK_BREAK = 275,
  TK_FOR = 276,
  TK_DO = 277,
  TK_NULL = 278,
  TK_FOREACH = 279,
  TK_IN = 280,
  TK_NEWSLOT = 281,
  TK_LOCAL = 283,
  TK_CLONE = 284,
  TK_FUNCTION = 285,
  TK_RETURN = 286,
  TK_TYPEOF = 287,
  TK_PLUSEQ = 289,
  TK_MINUSEQ = 290,
  TK_CONTINUE = 291,
  TK_YIELD = 292,
  TK_TRY = 293,
  TK_CATCH = 294,
  TK_THROW = 295,
  TK_SHIFTL = 296,
  TK_SHIFTR = 297,
  TK_RESUME = 298,
  TK_DOUBLE_COLON = 299,
  TK_CASE = 300,
  TK_DEFAULT = 301,
  TK_THIS = 302,
  TK_PLUSPLUS = 303,
  TK_MINUSMINUS = 304,
  TK_3WAYSCMP = 305,
  TK_USHIFTR = 306,
  TK_CLASS = 307,
  TK_CONSTRUCTOR = 310,
  TK_INSTANCEOF = 311,
  TK_VARPARAMS = 312,
  TK___LINE__ = 313,
  TK___FILE__ = 314,
  TK_TRUE = 315,
  TK_FALSE = 316,
  TK_MULEQ = 317,
  TK_DIVEQ = 318,
  TK_MODEQ = 319,
  TK_STATIC = 322,
  TK_ENUM = 323,
  TK_CONST = 324,
  TK_NULLGETSTR = 326,
  TK_NULLGETOBJ = 327,
  TK_NULLCOALESCE = 328,
  TK_NULLCALL = 329,
  TK_GLOBAL = 331,
  TK_DIRECTIVE = 332,
  TK_NOT = 334,
  TK_LET = 336,
  TK_TEMPLATE_PREFIX = 337,
  TK_TEMPLATE_INFIX = 338,
  TK_TEMPLATE_SUFFIX = 339,
  TK_TEMPLATE_OP = 340,
  TK_BUILT_IN_GETSTR = 341,
  TK_NULLABLE_BUILT_IN_GETSTR = 342,
  TK_DOCSTRING = 343,
  TK_CODE_BLOCK_EXPR = 344,
};

// A growable byte buffer in the world's heap (capacity 4, then doubling).
using ByteBuffer = HostVector<char>;

class Lexer
{
public:
  Lexer(CompileHost *host, CompilationContext *ctx, SourceComments *comments);
  ~Lexer();
  Lexer(const Lexer &) = delete;
  Lexer &operator=(const Lexer &) = delete;

  void init(const char *source, size_t length);
  int64_t nextToken();
  // The keyword spelled by a token code, or null.
  static const char *tokenText(int64_t code);
  // The keyword code of a word, or TK_IDENTIFIER.
  static int64_t keywordOf(const char *word, size_t length);
  // Points the string value at the token text (a keyword read as an identifier).
  const char *useTextAsValue();
  // Appends the text of the comments on the rest of the physical line, past the
  // current token: a switch written after a token ("{ // -w263") must already count
  // when the parser warns about that token.
  void peekLineComments(std::string &out) const;
  // The byte right after the current token (0 at the end of the source).
  int currentChar() const { return current; }

  // What the parser reads.
  int64_t currentToken = -1;
  int64_t prevToken = -1;
  bool reachedEof = false;
  int currentLine = 1;
  int currentColumn = 0;
  int prevEndLine = 1;
  int prevEndColumn = 0;
  int tokenStartLine = 1;
  int tokenStartColumn = 0;
  int64_t interpolationPartToken = -1;
  uint32_t tokenFlags = 0;
  int interpolationMode = 0;
  const char *stringValue = nullptr;
  size_t stringLength = 0; // bytes of the string value (strings may hold zero bytes)
  int64_t integerValue = 0;
  float floatValue = 0;

  static constexpr uint32_t TF_NEWLINE_BEFORE = 0x1;
  static constexpr uint32_t TF_BLANK_BEFORE = 0x2;

private:
  void advance();
  int64_t peekByte() const { return readPos < sourceLength ? (unsigned char)source[readPos] : -1; }
  [[noreturn]] void error(int row, ...);
  [[noreturn]] void errorWidth(int row, int width, ...);
  int64_t finishToken(int64_t code);
  int64_t scanIdentifier();
  int64_t scanNumber();
  // 0 when the read fails (the caller reports); the token code otherwise.
  int64_t scanString(char delimiter, bool verbatim, bool skipOpening);
  int64_t scanDirective();
  void lineComment();
  void blockComment();
  void newLineInComment();
  void appendText(char c) { tokenText_.push_back(c); }
  void terminateText();
  void appendCodePoint(uint32_t cp);
  int readHexDigits(int maxDigits, uint32_t &value);

  CompileHost *host;
  CompilationContext *context;
  const char *source = nullptr;
  size_t sourceLength = 0;
  size_t readPos = 0;
  SourceComments *comments;
  ByteBuffer commentText;
  uint32_t pendingFlags = 0;
  int current = 0; // the byte being examined; 0 at the end
  ByteBuffer tokenText_;
};
} // namespace SDCompilation
