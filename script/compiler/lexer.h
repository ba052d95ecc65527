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
  EndOfSource = 0,
  Identifier = 258,
  StringLiteral = 259,
  Integer = 260,
  Float = 261,
  KwBase = 262,
  KwDelete = 263,
  Eq = 264,
  Ne = 265,
  Le = 266,
  Ge = 267,
  KwSwitch = 268,
  AndAnd = 270,
  OrOr = 271,
  KwIf = 272,
  KwElse = 273,
  KwWhile = 274,
  KwBreak = 275,
  KwFor = 276,
  KwDo = 277,
  KwNull = 278,
  KwForeach = 279,
  KwIn = 280,
  NewSlot = 281,
  KwLocal = 283,
  KwClone = 284,
  KwFunction = 285,
  KwReturn = 286,
  KwTypeof = 287,
  PlusEq = 289,
  MinusEq = 290,
  KwContinue = 291,
  KwYield = 292,
  KwTry = 293,
  KwCatch = 294,
  KwThrow = 295,
  Shl = 296,
  Shr = 297,
  KwResume = 298,
  DoubleColon = 299,
  KwCase = 300,
  KwDefault = 301,
  KwThis = 302,
  PlusPlus = 303,
  MinusMinus = 304,
  ThreeWayCmp = 305,
  Ushr = 306,
  KwClass = 307,
  KwConstructor = 310,
  KwInstanceof = 311,
  VarParams = 312,
  KwLine = 313,
  KwFile = 314,
  KwTrue = 315,
  KwFalse = 316,
  MulEq = 317,
  DivEq = 318,
  ModEq = 319,
  KwStatic = 322,
  KwEnum = 323,
  KwConst = 324,
  NullGetField = 326,
  NullGetSlot = 327,
  NullCoalesce = 328,
  NullCall = 329,
  KwGlobal = 331,
  Directive = 332,
  KwNot = 334,
  KwLet = 336,
  InterpFirstPart = 337,
  InterpNextPart = 338,
  InterpLastPart = 339,
  InterpStart = 340,
  DotDollar = 341,
  NullDotDollar = 342,
  DocString = 343,
  CodeBlockStart = 344,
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
  // The keyword code of a word, or TokenKind::Identifier.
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
  // The lines apart from the columns: with each line beside its column, the copies of
  // the current position into the previous end and the token start were one eight-byte
  // read of a line and column whose column the scan had just stored on its own, a read
  // that waits for that store to complete (at every token).
  int currentLine = 1;
  int prevEndLine = 1;
  int tokenStartLine = 1;
  int currentColumn = 0;
  int prevEndColumn = 0;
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
  void skipBlanks();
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
