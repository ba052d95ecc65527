/*
 * Turns source text into tokens on demand: after init, each nextToken call passes over blanks,
 * newlines and comments and returns one code, or 0 at the end. The scanner works on one loaded
 * byte, current, which came from source[readPos - 1]; advance() moves both and the column, but
 * whoever steps over a newline must count the line. Names, strings, numbers and directives share
 * one text buffer, so a token's stringValue holds only until a later scan writes there. Errors are
 * reported through the context and then thrown, and comments go to a store if there is one.
 */
#include "script/compiler/lexer.h"
#include "prog/engine/coreUtil/byteCodec.h"

#include <fast_float/fast_float.h>
#include <float.h>
#include <string.h>

#include <string>
#include <string_view>

namespace SDCompilation
{
namespace
{
struct Keyword
{
  const char *text;
  int64_t code;
};

// The 39 keywords.
constexpr Keyword KEYWORDS[] = {
    {"while", TokenKind::KwWhile},
    {"do", TokenKind::KwDo},
    {"if", TokenKind::KwIf},
    {"else", TokenKind::KwElse},
    {"break", TokenKind::KwBreak},
    {"continue", TokenKind::KwContinue},
    {"return", TokenKind::KwReturn},
    {"null", TokenKind::KwNull},
    {"function", TokenKind::KwFunction},
    {"local", TokenKind::KwLocal},
    {"for", TokenKind::KwFor},
    {"foreach", TokenKind::KwForeach},
    {"in", TokenKind::KwIn},
    {"typeof", TokenKind::KwTypeof},
    {"base", TokenKind::KwBase},
    {"delete", TokenKind::KwDelete},
    {"try", TokenKind::KwTry},
    {"catch", TokenKind::KwCatch},
    {"throw", TokenKind::KwThrow},
    {"clone", TokenKind::KwClone},
    {"yield", TokenKind::KwYield},
    {"resume", TokenKind::KwResume},
    {"switch", TokenKind::KwSwitch},
    {"case", TokenKind::KwCase},
    {"default", TokenKind::KwDefault},
    {"this", TokenKind::KwThis},
    {"class", TokenKind::KwClass},
    {"constructor", TokenKind::KwConstructor},
    {"instanceof", TokenKind::KwInstanceof},
    {"true", TokenKind::KwTrue},
    {"false", TokenKind::KwFalse},
    {"static", TokenKind::KwStatic},
    {"enum", TokenKind::KwEnum},
    {"const", TokenKind::KwConst},
    {"__LINE__", TokenKind::KwLine},
    {"__FILE__", TokenKind::KwFile},
    {"global", TokenKind::KwGlobal},
    {"not", TokenKind::KwNot},
    {"let", TokenKind::KwLet},
};

// Open-addressed table of the keywords, built at compile time. The hash mixes only the
// length and the first and last bytes: the probe that follows compares the whole word,
// so a name that shares them with a keyword costs one more probe, never a wrong code,
// and an identifier is not hashed byte by byte. With these factors no keyword is more
// than one step from its home slot.
struct KeywordTable
{
  // Must stay above the number of keywords: probing, in the constructor and in find, stops only at
  // an empty slot.
  static constexpr uint32_t SIZE = 128;
  const Keyword *slots[SIZE] = {};
  size_t lengths[SIZE] = {};

  // n must be at least 1, as the first and last bytes are read. For "if": 2 * 3 + 105 * 20 + 102 =
  // 2208, and 2208 % 128 puts it in slot 32.
  static constexpr uint32_t hash(const char *s, size_t n)
  {
    return (uint32_t(n) * 3u + uint8_t(s[0]) * 20u + uint8_t(s[n - 1])) % SIZE;
  }
  constexpr KeywordTable()
  {
    for (const Keyword &k : KEYWORDS)
    {
      const size_t n = std::char_traits<char>::length(k.text);
      uint32_t i = hash(k.text, n);
      while (slots[i])
        i = (i + 1) % SIZE;
      slots[i] = &k;
      lengths[i] = n;
    }
  }
  // n is at least 1.
  int64_t find(const char *s, size_t n) const
  {
    // The length is compared first, so memcmp stays inside both words.
    for (uint32_t i = hash(s, n); slots[i]; i = (i + 1) % SIZE)
      if (lengths[i] == n && memcmp(slots[i]->text, s, n) == 0)
        return slots[i]->code;
    return TokenKind::Identifier;
  }
};

constexpr KeywordTable KEYWORD_TABLE;

// ASCII only, whatever the locale. Bytes from 0x80 up are not letters, so they cannot be part of a
// name and reach the default case of nextToken.
bool is_letter(int c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c)
{
  return c >= '0' && c <= '9';
}
bool is_name_byte(int c)
{
  return is_letter(c) || is_digit(c) || c == '_';
}
// The blanks between tokens (a newline counts lines and is not one of them).
bool is_blank(int c)
{
  return c == ' ' || c == '\t' || c == '\r';
}
bool is_hex(int c)
{
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Control characters as the C locale classifies them, whatever the process locale.
bool is_control(int c)
{
  return (c >= 0 && c < 0x20) || c == 0x7f;
}
} // namespace

// store may be null; each use of comments tests for that first.
Lexer::Lexer(CompileHost *h, CompilationContext *ctx, SourceComments *store)
    : host(h), context(ctx), comments(store), commentText(h), tokenText_(h)
{
}

Lexer::~Lexer() = default;

// The reverse of keywordOf, by linear search; null for a code that is not a keyword's.
const char *Lexer::tokenText(int64_t code)
{
  for (const Keyword &k : KEYWORDS)
    if (k.code == code)
      return k.text;
  return nullptr;
}

// An empty word is answered here because the table's hash reads the first and last byte.
int64_t Lexer::keywordOf(const char *word, size_t length)
{
  return length ? KEYWORD_TABLE.find(word, length) : TokenKind::Identifier;
}

void Lexer::init(const char *src, size_t length)
{
  source = src;
  sourceLength = length;
  readPos = 0;
  currentLine = 1;
  currentColumn = 0;
  prevToken = -1;
  prevEndLine = 1;
  prevEndColumn = 0;
  tokenStartLine = 1;
  tokenStartColumn = 0;
  // The store gets its first line here and one more at each newline the scanner counts, so its
  // lines keep pace with currentLine.
  if (comments)
    comments->addLine();
  // Loaded here rather than by advance(), which would also count a column: the first byte stands
  // at column 0.
  if (readPos < sourceLength)
    current = (unsigned char)source[readPos++];
  else
  {
    current = 0;
    reachedEof = true;
  }
}

// At the end of input current becomes 0, and reachedEof tells that from a zero byte in the source.
// The column still moves on, so a token that ends with the last byte gets its full width.
void Lexer::advance()
{
  if (readPos < sourceLength)
    current = (unsigned char)source[readPos++];
  else
  {
    current = 0;
    reachedEof = true;
  }
  currentColumn++;
}

// The pointer leads into tokenText_, so it goes stale once that buffer is rewritten or moved.
// stringLength is not set here.
const char *Lexer::useTextAsValue()
{
  stringValue = tokenText_.data();
  return stringValue;
}

// Marks the text from the token's start up to current. In "1.2.3" the second '.' is refused at
// column 3 of the token, so the width is 3.
void Lexer::error(int row, ...)
{
  va_list args;
  va_start(args, row);
  context->vreportDiagnostic(row, tokenStartLine, tokenStartColumn, currentColumn - tokenStartColumn, args);
  va_end(args);
  throw CompilerError(); // an error row never returns
}

void Lexer::errorWidth(int row, int width, ...)
{
  va_list args;
  va_start(args, width);
  context->vreportDiagnostic(row, tokenStartLine, tokenStartColumn, width, args);
  va_end(args);
  throw CompilerError();
}

// push_back may move the buffer, so callers take data() only after this call.
void Lexer::terminateText()
{
  tokenText_.push_back(0);
  tokenText_.resize(tokenText_.size() - 1);
  // The terminator sits just past the size, inside the capacity.
}

// Hands the flags gathered before this token over to it and starts an empty set for the next one.
int64_t Lexer::finishToken(int64_t code)
{
  prevToken = currentToken;
  tokenFlags = pendingFlags;
  pendingFlags = 0;
  currentToken = code;
  return code;
}

int64_t Lexer::nextToken()
{
  // On entry current stands just past the previous token, so this is where that token ended. It
  // has to be saved before blanks are skipped.
  prevEndLine = currentLine;
  prevEndColumn = currentColumn;
  // Here current is already inside the string, with no opening quote to step over, so blanks and
  // comment marks must be read as text. The first part takes the normal route below, because its
  // quote is still ahead.
  if (interpolationMode == 1 && interpolationPartToken != TokenKind::InterpFirstPart)
  {
    tokenStartLine = currentLine;
    tokenStartColumn = currentColumn;
    int64_t code = scanString('"', false, false);
    if (!code)
      error(DR_LEX_ERROR_PARSING, "the string");
    return finishToken(code);
  }
  // Blanks, newlines and comments go round again with continue; everything else returns or throws.
  while (current != 0)
  {
    tokenStartLine = currentLine;
    tokenStartColumn = currentColumn;
    switch (current)
    {
    case '\t':
    case '\r':
    case ' ':
      pendingFlags |= TF_BLANK_BEFORE;
      skipBlanks();
      continue;
    case '\n':
      currentLine++;
      if (comments)
        comments->addLine();
      // A newline is not returned, but it is recorded as the current token, so finishToken of the
      // next real token leaves '\n' in prevToken.
      prevToken = currentToken;
      currentToken = '\n';
      pendingFlags |= TF_NEWLINE_BEFORE;
      advance();
      // Reset after advance(), which has just counted a column for the newline.
      currentColumn = 0;
      continue;
    case '/':
      advance();
      if (current == '/')
      {
        lineComment();
        continue;
      }
      if (current == '*')
      {
        blockComment();
        continue;
      }
      if (current == '=')
      {
        advance();
        return finishToken(TokenKind::DivEq);
      }
      return finishToken('/');
    case '"':
    case '\'':
    {
      char delimiter = char(current);
      int64_t code = scanString(delimiter, false, true);
      if (!code)
        error(DR_LEX_ERROR_PARSING, "the string");
      return finishToken(code);
    }
    case '@':
      if (peekByte() == '"')
      {
        advance();
        int64_t code = scanString('"', true, true);
        if (!code)
          error(DR_LEX_ERROR_PARSING, "the string");
        return finishToken(code);
      }
      // source[readPos] is the byte after current, so readPos + 1 looks two bytes ahead and needs
      // its own bounds check.
      if (peekByte() == '@' && readPos + 1 < sourceLength && source[readPos + 1] == '"')
      {
        advance();
        advance();
        int64_t code = scanString('"', true, true);
        // While interpolating, scanString returns a part code instead of StringLiteral, and that
        // is refused as a docstring.
        if (code != TokenKind::StringLiteral)
          error(DR_LEX_ERROR_PARSING, "the docstring");
        return finishToken(TokenKind::DocString);
      }
      advance();
      return finishToken('@');
    case '$':
      if (peekByte() == '"')
      {
        // Only the '$' is consumed. The quote stays in current, and the next call scans from it.
        advance();
        return finishToken(TokenKind::InterpStart);
      }
      if (peekByte() == '$' && readPos + 1 < sourceLength && source[readPos + 1] == '{')
      {
        advance();
        advance();
        advance();
        return finishToken(TokenKind::CodeBlockStart);
      }
      advance();
      return finishToken('$');
    case '#': return finishToken(scanDirective());
    case '!':
      advance();
      if (current == '=')
      {
        advance();
        return finishToken(TokenKind::Ne);
      }
      return finishToken('!');
    case '%':
      advance();
      if (current == '=')
      {
        advance();
        return finishToken(TokenKind::ModEq);
      }
      return finishToken('%');
    case '&':
      advance();
      if (current == '&')
      {
        advance();
        return finishToken(TokenKind::AndAnd);
      }
      return finishToken('&');
    case '*':
      advance();
      if (current == '=')
      {
        advance();
        return finishToken(TokenKind::MulEq);
      }
      return finishToken('*');
    case '+':
      advance();
      if (current == '+')
      {
        advance();
        return finishToken(TokenKind::PlusPlus);
      }
      if (current == '=')
      {
        advance();
        return finishToken(TokenKind::PlusEq);
      }
      return finishToken('+');
    case '-':
      advance();
      if (current == '-')
      {
        advance();
        return finishToken(TokenKind::MinusMinus);
      }
      if (current == '=')
      {
        advance();
        return finishToken(TokenKind::MinusEq);
      }
      return finishToken('-');
    // Numbers do not start with a dot: ".5" comes out as '.' and the integer 5.
    case '.':
      advance();
      if (current == '.')
      {
        advance();
        if (current != '.')
          errorWidth(DR_INVALID_TOKEN, 2, "..");
        advance();
        return finishToken(TokenKind::VarParams);
      }
      if (current == '$')
      {
        advance();
        return finishToken(TokenKind::DotDollar);
      }
      return finishToken('.');
    case ':':
      advance();
      if (current == ':')
      {
        advance();
        return finishToken(TokenKind::DoubleColon);
      }
      return finishToken(':');
    case '<':
      advance();
      // This pair wins over '<' followed by a minus, so "a<-1" is a, NewSlot, 1. Comparing with a
      // negative number needs a blank between the two.
      if (current == '-')
      {
        advance();
        return finishToken(TokenKind::NewSlot);
      }
      if (current == '<')
      {
        advance();
        return finishToken(TokenKind::Shl);
      }
      if (current == '=')
      {
        advance();
        if (current == '>')
        {
          advance();
          return finishToken(TokenKind::ThreeWayCmp);
        }
        return finishToken(TokenKind::Le);
      }
      return finishToken('<');
    case '=':
      advance();
      if (current == '=')
      {
        advance();
        return finishToken(TokenKind::Eq);
      }
      return finishToken('=');
    case '>':
      advance();
      // Takes the longest operator it can, one byte at a time: ">>>" is a single Ushr, not Shr and
      // '>'.
      if (current == '>')
      {
        advance();
        if (current == '>')
        {
          advance();
          return finishToken(TokenKind::Ushr);
        }
        return finishToken(TokenKind::Shr);
      }
      if (current == '=')
      {
        advance();
        return finishToken(TokenKind::Ge);
      }
      return finishToken('>');
    case '?':
      advance();
      // The bracket is part of the token, so no separate '(' or '[' follows. A conditional written
      // "a ?(b)" without a blank after '?' therefore starts a NullCall.
      switch (current)
      {
      case '(': advance(); return finishToken(TokenKind::NullCall);
      case '?': advance(); return finishToken(TokenKind::NullCoalesce);
      case '[': advance(); return finishToken(TokenKind::NullGetSlot);
      case '.':
        advance();
        if (current == '$')
        {
          advance();
          return finishToken(TokenKind::NullDotDollar);
        }
        return finishToken(TokenKind::NullGetField);
      default: return finishToken('?');
      }
    case '|':
      advance();
      if (current == '|')
      {
        advance();
        return finishToken(TokenKind::OrOr);
      }
      return finishToken('|');
    case '(':
    case ')':
    case ',':
    case ';':
    case '[':
    case ']':
    case '^':
    case '{':
    case '}':
    case '~':
    {
      int c = current;
      advance();
      return finishToken(c);
    }
    default:
      if (is_digit(current))
        return finishToken(scanNumber());
      if (is_letter(current) || current == '_')
        return finishToken(scanIdentifier());
      if (is_control(current))
        error(DR_UNEXPECTED_CHAR, "(control)");
      {
        // A byte with no meaning of its own here is returned as its own value, for example 96 for
        // a backquote, and the token's consumer decides about it.
        int c = current;
        advance();
        return finishToken(c);
      }
    }
  }
  // The end bypasses finishToken, so currentToken and tokenFlags still describe what came before.
  return 0;
}

void Lexer::skipBlanks()
{
  // current (a blank) came from source[readPos - 1]: the run is found in the source and
  // stepped over at once, as one advance per blank would.
  size_t end = readPos;
  while (end < sourceLength && is_blank((unsigned char)source[end]))
    end++;
  // Counts the blanks after current; advance() adds the last step. Three blanks from column 4 give
  // 4 + 2, then 7.
  currentColumn += int(end - readPos);
  readPos = end;
  advance();
}

int64_t Lexer::scanIdentifier()
{
  // The first byte (current) came from source[readPos - 1]: the name's end is found in
  // the source and the name copied at once, as many single advances would.
  const size_t start = readPos - 1;
  size_t end = readPos;
  while (end < sourceLength && is_name_byte((unsigned char)source[end]))
    end++;
  const uint32_t length = uint32_t(end - start);
  tokenText_.resize(length + 1);
  memcpy(tokenText_.data(), source + start, length);
  tokenText_.data()[length] = 0; // the terminator sits just past the size
  tokenText_.resize(length);
  readPos = end;
  // One less than the length, because the advance() below counts the remaining column and loads
  // the byte after the name.
  currentColumn += int(length) - 1;
  advance();
  int64_t code = keywordOf(tokenText_.data(), tokenText_.size());
  // Other keywords are known by their code alone and leave stringValue and stringLength unset for
  // this token.
  if (code == TokenKind::Identifier || code == TokenKind::KwConstructor)
  {
    stringValue = tokenText_.data();
    stringLength = tokenText_.size();
  }
  return code;
}

int64_t Lexer::scanNumber()
{
  tokenText_.resize(0);
  int first = current;
  advance();
  // Lets 1_000 read as 1000. It is not called after an exponent mark, so "1e_5" fails with
  // DR_EXPONENT_EXPECTED.
  auto skipUnderscores = [this]
  {
    while (current == '_')
      advance();
  };
  skipUnderscores();
  // A lone 0, "0x" and "0.5" pass. Underscores are already skipped, so "0_7" is refused just like
  // "07".
  if (first == '0' && is_digit(current))
    error(DR_OCTAL_NOT_SUPPORTED);
  if (first == '0' && (current == 'x' || current == 'X'))
  {
    advance();
    skipUnderscores();
    uint64_t value = 0;
    int digits = 0;
    while (is_hex(current))
    {
      // 16 digits fill the 64 bits; a 17th would push the top ones out. Leading zeros count as
      // digits too.
      if (++digits > 16)
        error(DR_HEX_TOO_MANY_DIGITS);
      value = (value << 4) | uint64_t(bytecodec::hex_digit_value(current));
      advance();
      skipUnderscores();
    }
    if (!digits)
      error(DR_HEX_DIGITS_EXPECTED);
    // The bits are kept as they are, so sixteen F digits give -1.
    integerValue = int64_t(value);
    return TokenKind::Integer;
  }
  appendText(char(first));
  bool isFloat = false, exponent = false;
  bool nonZeroMantissa = first != '0';
  for (;;)
  {
    if (current == '.')
    {
      // One dot at most, and none after an exponent: "1.2.3" and "1e5.0" both stop here.
      if (isFloat || exponent)
        error(DR_MALFORMED_NUMBER);
      isFloat = true;
      appendText('.');
      advance();
      skipUnderscores();
    }
    else if (current == 'e' || current == 'E')
    {
      if (exponent)
        error(DR_MALFORMED_NUMBER);
      exponent = true;
      appendText(char(current));
      advance();
      if (current == '+' || current == '-')
      {
        appendText(char(current));
        advance();
      }
      if (!is_digit(current))
        error(DR_EXPONENT_EXPECTED);
    }
    else if (is_letter(current))
      error(DR_MALFORMED_NUMBER);
    else if (is_digit(current))
    {
      // Exponent digits do not count: "0e5" is truly zero and must not be taken for an underflow
      // below.
      if (!exponent && current != '0')
        nonZeroMantissa = true;
      appendText(char(current));
      advance();
      skipUnderscores();
    }
    else
      break;
  }
  terminateText();
  const char *text = tokenText_.data();
  size_t length = tokenText_.size();
  if (!isFloat && !exponent)
  {
    uint64_t value = 0;
    for (size_t i = 0; i < length; i++)
    {
      uint64_t digit = uint64_t(text[i] - '0');
      // Tested before multiplying, since unsigned overflow would wrap unnoticed. At
      // 1844674407370955161 a next digit of 5 still fits, while 6 is refused.
      if (value > (UINT64_MAX - digit) / 10)
        error(DR_CONSTANT_OVERFLOW, "integer");
      value = value * 10 + digit;
    }
    // A minus sign is a token of its own, so 9223372036854775808 is refused even when written
    // after one.
    if (value > uint64_t(INT64_MAX))
      error(DR_CONSTANT_OVERFLOW, "integer");
    integerValue = int64_t(value);
    return TokenKind::Integer;
  }
  // Decimal text to double independent of the process locale, then rounded to float.
  double d = 0;
  fast_float::from_chars(text, text + length, d);
  float f = float(d);
  // "1e-60" is a nonzero double that rounds to 0 as a float, so it is an error, while "0.0" has
  // only zero digits and passes.
  if (f == 0 && nonZeroMantissa)
    error(DR_CONSTANT_UNDERFLOW, "float");
  // The double is tested as well as the rounded float. FLT_MAX itself is refused too.
  if (f >= FLT_MAX || f != f || d >= double(FLT_MAX))
    error(DR_CONSTANT_OVERFLOW, "float");
  floatValue = f;
  return TokenKind::Float;
}

// Writes the code point as UTF-8, lead byte first and then six bits per byte: 0x20AC becomes E2 82
// AC.
void Lexer::appendCodePoint(uint32_t cp)
{
  if (cp < 0x80)
    appendText(char(cp));
  else if (cp < 0x800)
  {
    appendText(char(0xC0 | (cp >> 6)));
    appendText(char(0x80 | (cp & 0x3F)));
  }
  else if (cp < 0x10000)
  {
    appendText(char(0xE0 | (cp >> 12)));
    appendText(char(0x80 | ((cp >> 6) & 0x3F)));
    appendText(char(0x80 | (cp & 0x3F)));
  }
  else if (cp <= 0x10FFFF)
  {
    appendText(char(0xF0 | (cp >> 18)));
    appendText(char(0x80 | ((cp >> 12) & 0x3F)));
    appendText(char(0x80 | ((cp >> 6) & 0x3F)));
    appendText(char(0x80 | (cp & 0x3F)));
  }
}

// Stops early at the first byte that is not a hex digit and returns how many were read, so 0 means
// none. In "\x4g" it reads the 4 and leaves 'g' as ordinary text.
int Lexer::readHexDigits(int maxDigits, uint32_t &value)
{
  value = 0;
  int n = 0;
  while (n < maxDigits && is_hex(current))
  {
    value = (value << 4) | uint32_t(bytecodec::hex_digit_value(current));
    advance();
    n++;
  }
  return n;
}

// Double quotes give StringLiteral, or a part code while interpolating; single quotes give an
// Integer. The result is 0 only when input ends before any text is read, and the callers report
// that; a later end is reported here.
int64_t Lexer::scanString(char delimiter, bool verbatim, bool skipOpening)
{
  if (interpolationMode && delimiter != '"')
    error(DR_LEX_EXPECTED, "string");
  tokenText_.resize(0);
  if (skipOpening)
    advance();
  if (reachedEof || current == 0)
    return 0;
  // Goes round again only for a doubled quote in a verbatim string.
  for (;;)
  {
    while (current != delimiter)
    {
      if (reachedEof || current == 0)
        error(DR_UNFINISHED_STRING);
      // Only verbatim strings may span lines. The line is counted here because nextToken never
      // sees this newline.
      if (current == '\n')
      {
        if (!verbatim)
          error(DR_NEWLINE_IN_CONSTANT);
        appendText('\n');
        advance();
        currentLine++;
        currentColumn = 0;
        if (comments)
          comments->addLine();
        continue;
      }
      if (current == '\\' && !verbatim)
      {
        advance();
        uint32_t value = 0;
        switch (current)
        {
        case '"':
        case '\'':
        case '\\':
          appendText(char(current));
          advance();
          break;
        case '0':
          appendText(0);
          advance();
          break;
        case 'a':
          appendText(7);
          advance();
          break;
        case 'b':
          appendText(8);
          advance();
          break;
        case 'f':
          appendText(12);
          advance();
          break;
        case 'n':
          appendText(10);
          advance();
          break;
        case 'r':
          appendText(13);
          advance();
          break;
        case 't':
          appendText(9);
          advance();
          break;
        case 'v':
          appendText(11);
          advance();
          break;
        case 'x':
          advance();
          if (!readHexDigits(2, value))
            error(DR_HEX_NUMBER_EXPECTED);
          appendText(char(value));
          break;
        case 'u':
        case 'U':
        {
          // Read before advance() replaces the letter that chooses between 4 and 8 digits.
          int maxDigits = current == 'u' ? 4 : 8;
          advance();
          if (!readHexDigits(maxDigits, value))
            error(DR_HEX_NUMBER_EXPECTED);
          appendCodePoint(value);
          break;
        }
        case '{':
        case '}':
          // Escaped braces are legal only while interpolating, where a bare '{' would end the
          // part; elsewhere they fall through to the error.
          if (interpolationMode)
          {
            appendText(char(current));
            advance();
            break;
          }
          [[fallthrough]];
        default: error(DR_UNRECOGNISED_ESCAPER);
        }
        continue;
      }
      if (current == '{' && interpolationMode)
      {
        // The brace stays in the part's text: the first part of $"a{x}" is "a{", length 2. current
        // is left on the first byte of the expression.
        appendText('{');
        advance();
        terminateText();
        stringValue = tokenText_.data();
        stringLength = tokenText_.size();
        return interpolationPartToken;
      }
      appendText(char(current));
      advance();
    }
    advance();
    // The closing quote is already passed, so a second one right here stands for one quote in the
    // text: @"a""b" gives a"b.
    if (verbatim && current == '"' && delimiter == '"')
    {
      appendText('"');
      advance();
      continue;
    }
    break;
  }
  terminateText();
  if (delimiter == '"')
  {
    stringValue = tokenText_.data();
    stringLength = tokenText_.size();
    return interpolationMode ? TokenKind::InterpLastPart : TokenKind::StringLiteral;
  }
  if (tokenText_.size() == 0)
    error(DR_EMPTY_CONSTANT);
  // Counted in bytes after escapes are decoded, so a non-ASCII character, two bytes or more in
  // UTF-8, is too long.
  if (tokenText_.size() > 1)
    error(DR_CONSTANT_TOO_LONG);
  // Sign-extended from 8 bits: '\xff' is -1, not 255.
  integerValue = int8_t(tokenText_[0]);
  return TokenKind::Integer;
}

// The value starts after the '#', so "#a-b:c d" yields "a-b:c".
int64_t Lexer::scanDirective()
{
  advance();
  if (reachedEof && current == 0)
    error(DR_LEX_ERROR_PARSING, "directive");
  tokenText_.resize(0);
  appendText(char(current));
  advance();
  while (is_letter(current) || is_digit(current) || current == '-' || current == ':' || current == '_')
  {
    appendText(char(current));
    advance();
  }
  terminateText();
  stringValue = tokenText_.data();
  stringLength = tokenText_.size();
  return TokenKind::Directive;
}

// Walks ahead with an index of its own, so the scanner's position and token state do not change.
// Comment text is appended to out, without its markers.
void Lexer::peekLineComments(std::string &out) const
{
  if (reachedEof && current == 0)
    return;
  size_t i = readPos - 1;
  // Past the end it answers '\n', so looking one byte ahead needs no bounds check of its own.
  auto at = [&](size_t k) { return k < sourceLength ? source[k] : '\n'; };
  while (i < sourceLength && source[i] != '\n')
  {
    char c = source[i];
    // Literals are stepped over so that a "//" inside quotes is not taken for a comment.
    if (c == '"' || c == '\'')
    {
      bool verbatim = i > 0 && source[i - 1] == '@';
      for (i++; i < sourceLength && source[i] != '\n'; i++)
      {
        // Steps over the escaped byte too, so that \" does not close the literal. In a verbatim
        // string a backslash is plain text.
        if (!verbatim && source[i] == '\\')
          i++;
        else if (source[i] == c)
          break;
      }
      i++;
      continue;
    }
    if (c == '/' && at(i + 1) == '/')
    {
      size_t end = i + 2;
      while (end < sourceLength && source[end] != '\n')
        end++;
      out.append(source + i + 2, end - i - 2);
      return;
    }
    if (c == '/' && at(i + 1) == '*')
    {
      size_t end = i + 2;
      while (end < sourceLength && source[end] != '\n' && !(source[end] == '*' && at(end + 1) == '/'))
        end++;
      out.append(source + i + 2, end - i - 2);
      out += '\n';
      i = end + 2;
      continue;
    }
    i++;
  }
}

void Lexer::lineComment()
{
  // current is the second '/'
  int64_t begin = currentColumn;
  advance();
  commentText.resize(0);
  // Leaves the newline in current, so that nextToken counts the line. A zero byte before the real
  // end is kept as comment text.
  while (current != '\n' && !(reachedEof && current == 0))
  {
    commentText.push_back(char(current));
    advance();
  }
  if (current == '\n')
    commentText.push_back('\n');
  if (comments)
    comments->addComment(1, commentText.data(), int32_t(commentText.size()), 0, begin, currentColumn);
}

// A comment on one line is stored once, as kind 2 with part 0. A longer one is stored line by line
// as kind 3: over three lines, parts 1 and 2 are added at the newlines and part 3 at the close.
void Lexer::blockComment()
{
  // current is the '*' after '/'
  advance();
  int64_t begin = currentColumn;
  int64_t part = 1;
  bool multiLine = false;
  commentText.resize(0);
  for (;;)
  {
    if (reachedEof && current == 0)
      error(DR_MISSING_COMMENT_END);
    if (current == '*')
    {
      commentText.push_back('*');
      advance();
      if (current == '/')
      {
        advance();
        if (comments)
          comments->addComment(multiLine ? 3 : 2, commentText.data(), int32_t(commentText.size()), multiLine ? part : 0, begin,
                               currentColumn);
        return;
      }
      continue;
    }
    if (current == '\n')
    {
      commentText.push_back('\n');
      // Added before the line is counted and before addLine(), so each piece is stored ahead of
      // the next line's entry.
      if (comments)
        comments->addComment(3, commentText.data(), int32_t(commentText.size()), part, begin, currentColumn);
      multiLine = true;
      part++;
      commentText.resize(0);
      advance();
      currentLine++;
      currentColumn = 0;
      // The next piece starts at the beginning of its line.
      begin = 0;
      if (comments)
        comments->addLine();
      continue;
    }
    commentText.push_back(char(current));
    advance();
  }
}
} // namespace SDCompilation
