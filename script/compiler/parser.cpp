// Statements, the token advance, the nesting limit and the end-of-statement rule.
#include "script/compiler/parser.h"

#include <stdarg.h>
#include <string.h>

#include <string>
#include <string_view>
#include <unordered_set>

namespace SDCompilation
{
// Opposite names carry the same mask in opposite columns: "strict" has two forbid bits in its
// first mask and "relaxed" has them in its second. The last four rows work on LANG_ALLOW bits, so
// there it is the "allow" name that uses the first mask. The bound must be kept equal to the
// number of rows.
const DirectiveRow DIRECTIVE_TABLE[18] = {
    {"strict", LANG_FORBID_ROOT_TABLE | LANG_FORBID_DELETE_OP, 0},
    {"relaxed", 0, LANG_FORBID_ROOT_TABLE | LANG_FORBID_DELETE_OP},
    {"forbid-root-table", LANG_FORBID_ROOT_TABLE, 0},
    {"allow-root-table", 0, LANG_FORBID_ROOT_TABLE},
    {"disable-optimizer", LANG_DISABLE_OPTIMIZER, 0},
    {"enable-optimizer", 0, LANG_DISABLE_OPTIMIZER},
    {"forbid-delete-operator", LANG_FORBID_DELETE_OP, 0},
    {"allow-delete-operator", 0, LANG_FORBID_DELETE_OP},
    {"forbid-clone-operator", LANG_FORBID_CLONE_OP, 0},
    {"allow-clone-operator", 0, LANG_FORBID_CLONE_OP},
    {"forbid-switch-statement", LANG_FORBID_SWITCH_STMT, 0},
    {"allow-switch-statement", 0, LANG_FORBID_SWITCH_STMT},
    {"forbid-implicit-default-delegates", LANG_FORBID_IMPLICIT_DEF_DELEGATE, 0},
    {"allow-implicit-default-delegates", 0, LANG_FORBID_IMPLICIT_DEF_DELEGATE},
    {"forbid-auto-freeze", 0, LANG_ALLOW_AUTO_FREEZE},
    {"allow-auto-freeze", LANG_ALLOW_AUTO_FREEZE, 0},
    {"forbid-compiler-internals", 0, LANG_ALLOW_COMPILER_INTERNALS},
    {"allow-compiler-internals", LANG_ALLOW_COMPILER_INTERNALS, 0},
};

// Nodes and texts go to the caller's astArena, so they outlive this parser; the pending statement
// buffer does not. The constructor reads no token: parse() makes the first advance.
Parser::Parser(CompileHost *h, const char *src, size_t length, const char *name, CompilerArena *astArena, CompilationContext *ctx,
               SourceComments *comments)
    : arena(astArena), texts(h, astArena), context(ctx), docstringSlots(astArena), sourceName(name), lexer(h, ctx, comments),
      langBits(h->defaultLanguageBits()), host(h), source(src), sourceLength(length)
{
  lexer.init(src, length);
  if (comments)
    context->setLexer(&lexer);
  // The root's slot lies at the bottom of the stack, so there is one before any function or class
  // is entered.
  docstringSlots.push_back(&rootDocstring);
}

// The pending array comes from the host's heap, not from an arena, and has to be given back with
// the size it was allocated with. The statements it points at belong to the tree and are left
// alone.
Parser::~Parser()
{
  if (pending)
    host->heapFree(pending, sizeof(Statement *) * pendingCapacity);
}

// Reports at the current token and then throws, so callers need no code for the failed case. The
// width runs from the token's start to the lexer's column: a token from column 4 up to column 7
// gives 3. parse() catches the exception and returns null.
void Parser::error(int row, ...)
{
  va_list args;
  va_start(args, row);
  context->vreportDiagnostic(row, lexer.tokenStartLine, lexer.tokenStartColumn, lexer.currentColumn - lexer.tokenStartColumn,
                             args);
  va_end(args);
  throw CompilerError();
}

// Uses the same position as error() but returns, so parsing goes on. Call it while the token it
// concerns is still the current one; afterwards use reportAt with saved positions.
void Parser::warning(int row, ...)
{
  va_list args;
  va_start(args, row);
  context->vreportDiagnostic(row, lexer.tokenStartLine, lexer.tokenStartColumn, lexer.currentColumn - lexer.tokenStartColumn,
                             args);
  va_end(args);
}

// For a token the lexer has already passed: the caller saved its line, column and width before
// advancing. It does not throw by itself the way error() does.
void Parser::reportAt(int row, int line, int column, int width, ...)
{
  va_list args;
  va_start(args, width);
  context->vreportDiagnostic(row, line, column, width, args);
  va_end(args);
}

namespace
{
// A text shorter than the prefix is no danger: strncmp stops at its final zero and reports a
// difference.
bool starts_with(const char *s, const char *prefix)
{
  return strncmp(s, prefix, strlen(prefix)) == 0;
}
bool is_digit(char c)
{
  return c >= '0' && c <= '9';
}

// The decimal number at p; false when it does not fit 31 bits.
bool read_decimal(const char *&p, int &value)
{
  int64_t v = 0;
  while (is_digit(*p))
  {
    v = v * 10 + (*p - '0');
    // Tested after each digit, so v is at most INT32_MAX before the next multiplication and cannot
    // overflow 64 bits. 2147483647 passes and 2147483648 fails on its last digit, leaving value
    // untouched.
    if (v > INT32_MAX)
      return false;
    p++;
  }
  value = int(v);
  return true;
}
} // namespace

void Parser::applyPositionDirective()
{
  const char *p = lexer.stringValue + 4;
  int line = 0, column = 0;
  // The digit test comes first because read_decimal accepts an empty number as 0.
  if (!is_digit(*p) || !read_decimal(p, line))
    error(DR_EXPECTED_LINENUM);
  if (*p != ':')
    error(DR_EXPECTED_TOKEN, ":");
  p++;
  if (!is_digit(*p) || !read_decimal(p, column))
    error(DR_EXPECTED_COLNUM);
  // Moves the lexer's own counters, so the change shows from the next token scanned; the directive
  // itself keeps its old position.
  lexer.currentLine = line;
  lexer.currentColumn = column;
}

// In numbers: switch is 268, clone 284, case 300 and default 301. If one were renumbered outside
// that range, advance would hand it on as a keyword even while its flag forbids it.
static_assert(TokenKind::KwCase > TokenKind::KwSwitch && TokenKind::KwCase < TokenKind::KwDefault &&
                  TokenKind::KwClone > TokenKind::KwSwitch && TokenKind::KwClone < TokenKind::KwDefault,
              "advance passes the keywords a language flag renames to reviewToken by their range");

// The range test is a cheap filter, not a decision: it also lets through unrelated keywords such
// as if (272), which reviewToken leaves unchanged.
void Parser::advance()
{
  token = lexer.nextToken();
  // Most tokens are neither a directive nor one of the keywords below (the switch words
  // and clone all lie between KwSwitch and KwDefault).
  if (token == TokenKind::Directive || (token >= TokenKind::KwSwitch && token <= TokenKind::KwDefault))
    reviewToken();
}

// Position directives are consumed here and do not reach the grammar, which is why they may stand
// even in the middle of an expression. A loop is needed because the token after one may be
// another.
void Parser::reviewToken()
{
  while (token == TokenKind::Directive && starts_with(lexer.stringValue, "pos:"))
  {
    // After the directive the lexer's previous token is the directive, which would hide a newline
    // before it. In "a", newline, "#pos:5:0 b" the newline is put back, so checkStatementEnd still
    // sees that a has ended.
    bool newlineBefore = lexer.prevToken == '\n';
    applyPositionDirective();
    token = lexer.nextToken();
    if (newlineBefore)
      lexer.prevToken = '\n';
  }
  // A forbidden construct frees its words for use as names: without switch, also case and default
  // become identifiers. The bits in force when the token is read decide, so a directive affects
  // the tokens read after it.
  if (((langBits & LANG_FORBID_SWITCH_STMT) &&
       (token == TokenKind::KwSwitch || token == TokenKind::KwCase || token == TokenKind::KwDefault)) ||
      ((langBits & LANG_FORBID_CLONE_OP) && token == TokenKind::KwClone))
  {
    lexer.useTextAsValue();
    // copyString takes text and length together, so the length must match the keyword's text and
    // not that of an earlier string.
    lexer.stringLength = strlen(lexer.stringValue);
    token = TokenKind::Identifier;
  }
}

namespace
{
// The text may point into buf, so the caller owns buf and must keep it alive until the message has
// been written. A code without a spelling gives an empty string, not null.
void token_spelling(int64_t tok, char (&buf)[16], const char *&text)
{
  switch (tok)
  {
  case TokenKind::Identifier: text = "IDENTIFIER"; return;
  case TokenKind::StringLiteral: text = "STRING_LITERAL"; return;
  case TokenKind::Integer: text = "INTEGER"; return;
  case TokenKind::Float: text = "FLOAT"; return;
  default: break;
  }
  if (tok > 0 && tok < 256)
  {
    buf[0] = char(tok);
    buf[1] = 0;
    text = buf;
    return;
  }
  text = Lexer::tokenText(tok);
  if (!text)
    text = "";
}
} // namespace

// Checks without consuming: on success the token is still current, so the caller can take its
// position before calling advance itself.
void Parser::expect(int64_t tok)
{
  if (token == tok)
    return;
  char buf[16];
  const char *text = nullptr;
  token_spelling(tok, buf, text);
  error(DR_EXPECTED_TOKEN, text);
}

void Parser::expectNamed(int64_t tok, const char *text)
{
  if (token != tok)
    error(DR_EXPECTED_TOKEN, text);
}

// The lexer reuses its text storage, so a name or string has to be copied before the next advance.
const char *Parser::copyString()
{
  return texts.copy(lexer.stringValue, lexer.stringLength);
}

// Frees the lookup slots alone. The texts they point at live in the arena and remain valid for the
// tree.
TextTable::~TextTable()
{
  if (slots)
    host->heapFree(slots, sizeof(Slot) * capacity);
}

// newCapacity must be a power of two, as the mask replaces a modulo. A zeroed slot has a null
// text, which marks it free. Entries are already distinct, so they are placed by their stored hash
// without comparing texts again.
void TextTable::rehash(uint32_t newCapacity)
{
  Slot *fresh = static_cast<Slot *>(host->heapAlloc(sizeof(Slot) * newCapacity));
  memset(static_cast<void *>(fresh), 0, sizeof(Slot) * newCapacity);
  for (uint32_t i = 0; i < capacity; i++)
  {
    if (!slots[i].text)
      continue;
    uint32_t at = slots[i].hash & (newCapacity - 1);
    while (fresh[at].text)
      at = (at + 1) & (newCapacity - 1);
    fresh[at] = slots[i];
  }
  if (slots)
    host->heapFree(slots, sizeof(Slot) * capacity);
  slots = fresh;
  capacity = newCapacity;
}

// Returns one shared copy for equal short texts, so a name used many times costs arena space once.
// Do not compare the returned pointers in place of the texts: a long text, or a new one met when
// the table is full, gets a separate copy each time.
const char *TextTable::copy(const char *text, size_t length)
{
  if (length > MAX_SHARED)
    return arena->copyText(text, length);
  // This is 32-bit FNV-1a: the byte is mixed in first, then the multiplication spreads it.
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < length; i++)
    hash = (hash ^ uint8_t(text[i])) * 16777619u;
  // A full table keeps its last free slots, so that every probe ends.
  if (used < MAX_KEPT && 2 * (used + 1) > capacity)
    rehash(capacity ? capacity * 2 : 256);
  // The growth step above keeps the table at most half full until MAX_KEPT is reached: with 256
  // slots, a call that finds 128 used doubles them first, since 2 * 129 is more than 256.
  uint32_t at = hash & (capacity - 1);
  // Linear probing: a free slot proves the text is not stored. Hash and length are compared before
  // the bytes, and the explicit length lets texts with zero bytes be told apart.
  for (; slots[at].text; at = (at + 1) & (capacity - 1))
    if (slots[at].hash == hash && slots[at].length == length && memcmp(slots[at].text, text, length) == 0)
      return slots[at].text;
  const char *kept = arena->copyText(text, length);
  // The probe ended on a free slot, so "at" is where a later search for this text will look. A
  // full table stores nothing more, and the text is simply copied.
  if (used < MAX_KEPT)
  {
    slots[at] = Slot{kept, hash, uint32_t(length)};
    used++;
  }
  return kept;
}

// "constructor" is a keyword to the lexer but a valid name here, and is returned as a literal
// because the token carries no string value. As with expect, the token is not consumed.
const char *Parser::expectName()
{
  if (token == TokenKind::KwConstructor)
    return "constructor";
  if (token != TokenKind::Identifier)
    error(DR_EXPECTED_TOKEN, "IDENTIFIER");
  return copyString();
}

// Must run right after the advance that may have reached the brace, because the newline flag
// belongs to the current token.
void Parser::checkEgyptBraces()
{
  if (token == '{' && (lexer.tokenFlags & Lexer::TF_NEWLINE_BEFORE))
    warning(DR_EGYPT_BRACES);
}

// A statement ends by a semicolon, which is consumed here, or by a newline, the end of the source,
// a closing brace or a directive, which are left in place.
void Parser::checkStatementEnd(bool afterFirstRule)
{
  // With false, a ';' or '}' just passed is enough, so "if (a) {} b" needs no separator.
  // constDeclaration passes true, since the '}' in "const t = {} b" closes a value and not a
  // statement.
  if (!afterFirstRule && (lexer.prevToken == ';' || lexer.prevToken == '}'))
    return;
  if (token == ';')
  {
    advance();
    return;
  }
  if (lexer.prevToken == '\n' || token == TokenKind::EndOfSource || token == '}' || token == TokenKind::Directive)
    return;
  error(DR_END_OF_STMT_EXPECTED);
}

// The first error ends the parse: the exception unwinds every nested call and the caller gets
// null. Nodes made so far stay in the arena, and the pending buffer is freed by the destructor.
RootBlock *Parser::parse()
{
  try
  {
    advance();
    RootBlock *root = make<RootBlock>(arena);
    root->setStart(lexer.tokenStartLine, lexer.tokenStartColumn);
    while (token != TokenKind::EndOfSource)
      listStatement(0);
    takePending(root->statements, 0);
    root->setEnd(lexer.currentLine, lexer.currentColumn);
    return root;
  }
  catch (const CompilerError &)
  {
    return nullptr;
  }
}

// Reads one statement and stops on the token after it. It does not check how the statement ends;
// listStatement and bodyBlock do that. Jump, return, yield, throw and expression statements set a
// span of their own and return early, past the shared span code at the bottom.
Statement *Parser::statement()
{
  NestingGuard guard(this);
  int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
  Statement *result = nullptr;
  bool setSpan = true;
  // Imports are accepted just while importsAllowed holds. Empty statements, directives and imports
  // leave it as it is, so these may come before or between imports.
  bool clearsImports = true;
  switch (token)
  {
  case ';':
    result = make<EmptyStatement>();
    advance();
    clearsImports = false;
    break;
  case '{':
  {
    // A directive inside the braces may change the language bits; saving them here confines the
    // change to this block.
    uint64_t savedBits = langBits;
    advance();
    Block *block = blockContents();
    expect('}');
    advance();
    langBits = savedBits;
    result = block;
    break;
  }
  case TokenKind::KwIf: result = ifStatement(); break;
  case TokenKind::KwWhile: result = whileStatement(); break;
  case TokenKind::KwDo: result = doWhileStatement(); break;
  case TokenKind::KwFor: result = forStatement(); break;
  case TokenKind::KwForeach: result = foreachStatement(); break;
  case TokenKind::KwSwitch: result = switchStatement(); break;
  case TokenKind::KwTry: result = tryStatement(); break;
  case TokenKind::KwBreak:
  case TokenKind::KwContinue:
  {
    JumpStatement *jump = token == TokenKind::KwBreak ? static_cast<JumpStatement *>(make<BreakStatement>())
                                                      : static_cast<JumpStatement *>(make<ContinueStatement>());
    // Taken before the advance, so the span covers just the keyword.
    jump->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
    advance();
    return jump;
  }
  case TokenKind::KwReturn:
  case TokenKind::KwYield:
  {
    bool isReturn = token == TokenKind::KwReturn;
    // A bare return ends where its keyword ends, which must be saved before advancing. With an
    // argument the end moves to the argument's end.
    int endLine = lexer.currentLine, endColumn = lexer.currentColumn;
    advance();
    Expr *argument = nullptr;
    // A newline after the keyword means there is no argument: in "return", newline, "x" the x is a
    // statement of its own. throw has no such test and takes its argument from the next line too.
    if (!(lexer.prevToken == '\n' || token == TokenKind::EndOfSource || token == ';' || token == '}' ||
          token == TokenKind::Directive))
    {
      argument = expression(EC_INNER);
      endLine = argument->lineEnd;
      endColumn = argument->columnEnd;
    }
    TerminateStatement *t = isReturn ? static_cast<TerminateStatement *>(make<ReturnStatement>(argument))
                                     : static_cast<TerminateStatement *>(make<YieldStatement>(argument));
    t->setSpan(line, column, endLine, endColumn);
    return t;
  }
  case TokenKind::KwThrow:
  {
    advance();
    Expr *argument = expression(EC_INNER);
    ThrowStatement *t = make<ThrowStatement>(argument);
    t->setSpan(line, column, argument->lineEnd, argument->columnEnd);
    return t;
  }
  case TokenKind::KwLocal:
  case TokenKind::KwLet: result = localDeclaration(); break;
  case TokenKind::KwFunction: result = functionStatement(false); break;
  case TokenKind::KwClass: result = classStatement(false); break;
  case TokenKind::KwEnum: result = enumDeclaration(false); break;
  case TokenKind::KwConst: result = constDeclaration(false); break;
  case TokenKind::KwGlobal:
    advance();
    if (token == TokenKind::KwEnum)
      result = enumDeclaration(true);
    else if (token == TokenKind::KwConst)
      result = constDeclaration(true);
    else
      error(DR_GLOBAL_NOT_CONST_OR_ENUM);
    break;
  case TokenKind::Directive:
    result = directiveStatement();
    clearsImports = false;
    break;
  case TokenKind::DocString: result = docstringStatement(); break;
  default:
    // import and from are not keywords: the lexer gives plain identifiers, which start an import
    // just here and while imports are still allowed. Elsewhere they serve as ordinary names.
    if (token == TokenKind::Identifier && importsAllowed &&
        (strcmp(lexer.stringValue, "import") == 0 || strcmp(lexer.stringValue, "from") == 0))
    {
      result = importStatement();
      clearsImports = false;
      setSpan = false;
      break;
    }
    {
      Expr *e = expression(EC_STATEMENT);
      ExprStatement *s = make<ExprStatement>(e);
      s->copySpan(e);
      return s;
    }
  }
  if (setSpan)
    result->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
  if (clearsImports)
    importsAllowed = false;
  return result;
}

// Stops at '}', case or default without consuming it, so that switch bodies can use it too. The
// caller checks which of them it got; in a plain block a stray case then fails at the caller's
// expect('}').
Block *Parser::blockContents()
{
  NestingGuard guard(this);
  Block *block = make<Block>(arena);
  // pending is one stack shared by every open list. With 3 statements waiting in the outer list
  // the mark is 3; two statements read here land above it, takePending moves those two into this
  // block, and the count falls back to 3.
  const uint32_t mark = pendingCount;
  while (token != TokenKind::KwCase && token != TokenKind::KwDefault && token != '}')
    listStatement(mark);
  takePending(block->statements, mark);
  return block;
}

// Adds one statement to the list that starts at mark and checks its end. The test against mark
// keeps a ';' from being merged into the last statement of the enclosing list. In "x;;" the first
// semicolon ends x and the second becomes an empty statement.
void Parser::listStatement(uint32_t mark)
{
  // Empty statements stand for nothing, so a run of them in a list is one node spanning
  // the run: a node each would make a source of semicolons cost a tree node per byte.
  if (token == ';' && pendingCount > mark && pending[pendingCount - 1]->op == TO_EMPTY)
  {
    advance();
    pending[pendingCount - 1]->setEnd(lexer.currentLine, lexer.currentColumn);
    return; // the ';' was the statement's end
  }
  // A nested block takes its own statements before statement() returns.
  pushPending(statement());
  checkStatementEnd(false);
}

// The buffer starts at 64 entries and doubles. The old array is freed before pendingCapacity
// changes, because the free needs the old size.
void Parser::pushPending(Statement *s)
{
  if (pendingCount == pendingCapacity)
  {
    const uint32_t grown = pendingCapacity ? pendingCapacity * 2 : 64;
    Statement **fresh = static_cast<Statement **>(host->heapAlloc(sizeof(Statement *) * grown));
    if (pendingCount)
      memcpy(static_cast<void *>(fresh), pending, sizeof(Statement *) * pendingCount);
    if (pending)
      host->heapFree(pending, sizeof(Statement *) * pendingCapacity);
    pending = fresh;
    pendingCapacity = grown;
  }
  pending[pendingCount++] = s;
}

// Moves everything above mark into the node's own list and pops it from the stack. The exact
// reserve means the arena list is sized once.
void Parser::takePending(ArenaVector<Statement *> &list, uint32_t mark)
{
  list.reserve(pendingCount - mark);
  for (uint32_t i = mark; i < pendingCount; i++)
    list.push_back(pending[i]);
  pendingCount = mark;
}

// Gives every body the same shape: a single statement without braces is wrapped in a Block. braced
// tells the caller which form it was, for the indentation checks.
Block *Parser::bodyBlock(bool &braced)
{
  NestingGuard guard(this);
  if (token == '{')
  {
    braced = true;
    int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
    advance();
    Block *block = blockContents();
    // Set while the closing brace is still the current token, so the span ends at that brace and
    // not at the token behind it.
    block->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
    expect('}');
    advance();
    return block;
  }
  braced = false;
  Statement *s = statement();
  Block *block = make<Block>(arena);
  block->statements.reserve(1);
  block->statements.push_back(s);
  block->copySpan(s);
  // Ends the inner statement now, since the list's own check comes only after the outer one. In
  // "if (a) b; else c" this consumes the ';' so that ifStatement finds else as the current token.
  checkStatementEnd(false);
  return block;
}

// Called with the token after a body as the current one. "if (a) b; c" on one line warns, because
// c looks as if it belonged to the body.
void Parser::sameLineCheck(const char *what)
{
  if (!(lexer.tokenFlags & Lexer::TF_NEWLINE_BEFORE) && token != TokenKind::EndOfSource && token != ';' && token != '}' &&
      token != TokenKind::Directive)
    warning(DR_STMT_SAME_LINE, what);
}

Statement *Parser::ifStatement()
{
  NestingGuard guard(this);
  // Saved before advancing. It is KwElse for an "else if" on one line, which exempts the chain
  // from the check of the else position below.
  int64_t tokenBeforeIf = lexer.prevToken;
  int ifLine = lexer.tokenStartLine, ifColumn = lexer.tokenStartColumn;
  advance();
  expect('(');
  advance();
  Expr *condition = expression(EC_IF_CONDITION);
  expect(')');
  advance();
  checkEgyptBraces();
  bool thenBraced = false;
  Block *thenBranch = bodyBlock(thenBraced);
  Block *elseBranch = nullptr;
  if (token == TokenKind::KwElse)
  {
    // By the time the check can be made the lexer is past the else, so its position and end are
    // saved for reportAt.
    int elseLine = lexer.tokenStartLine, elseColumn = lexer.tokenStartColumn, elseEnd = lexer.currentColumn;
    advance();
    // Warns when an else without braces, after a then branch without braces, stands on another
    // line than the if and at another column, since it may seem to belong to a different if.
    if (token != '{' && tokenBeforeIf != TokenKind::KwElse && !thenBraced && elseLine != ifLine && elseColumn != ifColumn)
      reportAt(DR_SUSPICIOUS_FMT, elseLine, elseColumn, elseEnd - elseColumn);
    checkEgyptBraces();
    bool elseBraced = false;
    elseBranch = bodyBlock(elseBraced);
    sameLineCheck("else");
  }
  else
    sameLineCheck("then");
  Block *last = elseBranch ? elseBranch : thenBranch;
  // Looks at the first token after the whole statement. With the if at column 0, its body on the
  // next line and the following statement at column 2 on a later line, that statement looks like
  // part of the body and draws the warning.
  if (token != TokenKind::EndOfSource && token != ')' && token != ',' && token != ']' && token != '}' &&
      last->lineEnd != lexer.tokenStartLine && ifColumn < lexer.tokenStartColumn)
    warning(DR_SUSPICIOUS_FMT);
  return make<IfStatement>(condition, thenBranch, elseBranch);
}

namespace
{
// The loop form of the indentation test in ifStatement. It must be called after bodyBlock, when
// the current token is the first one behind the body.
bool loop_indent_suspicious(int64_t token, const Block *body, int keywordColumn, const Lexer &lexer)
{
  return token != TokenKind::EndOfSource && token != '}' && body->lineEnd != lexer.tokenStartLine &&
         keywordColumn < lexer.tokenStartColumn;
}
} // namespace

Statement *Parser::whileStatement()
{
  NestingGuard guard(this);
  int column = lexer.tokenStartColumn;
  advance();
  expect('(');
  advance();
  Expr *condition = expression(EC_LOOP_CONDITION);
  expect(')');
  advance();
  checkEgyptBraces();
  bool braced = false;
  Block *body = bodyBlock(braced);
  sameLineCheck("while loop body");
  if (loop_indent_suspicious(token, body, column, lexer))
    warning(DR_SUSPICIOUS_FMT);
  return make<WhileStatement>(condition, body);
}

// A body without braces must end before the while: "do x; while (c)" passes, but in "do x while
// (c)" the end check in bodyBlock fails at the while.
Statement *Parser::doWhileStatement()
{
  NestingGuard guard(this);
  advance();
  checkEgyptBraces();
  bool braced = false;
  Block *body = bodyBlock(braced);
  expect(TokenKind::KwWhile);
  advance();
  expect('(');
  advance();
  Expr *condition = expression(EC_LOOP_CONDITION);
  expect(')');
  advance();
  return make<DoWhileStatement>(body, condition);
}

Statement *Parser::forStatement()
{
  NestingGuard guard(this);
  int column = lexer.tokenStartColumn;
  advance();
  expect('(');
  advance();
  // Each of the three parts may be left out, and its pointer then stays null; "for (;;)" leaves
  // all three null.
  Node *initializer = nullptr;
  if (token != ';')
  {
    if (token == TokenKind::KwLocal)
      initializer = localDeclaration();
    else
      initializer = commaExpression(EC_STATEMENT);
  }
  expect(';');
  advance();
  Expr *condition = nullptr;
  if (token != ';')
    condition = expression(EC_LOOP_CONDITION);
  expect(';');
  advance();
  Expr *modifier = nullptr;
  if (token != ')')
    modifier = commaExpression(EC_STATEMENT);
  expect(')');
  advance();
  checkEgyptBraces();
  bool braced = false;
  Block *body = bodyBlock(braced);
  sameLineCheck("for loop body");
  if (loop_indent_suspicious(token, body, column, lexer))
    warning(DR_SUSPICIOUS_FMT);
  return make<ForStatement>(initializer, condition, modifier, body);
}

Statement *Parser::foreachStatement()
{
  NestingGuard guard(this);
  int column = lexer.tokenStartColumn;
  advance();
  expect('(');
  advance();
  // Reads one loop name as a declaration without an initializer and consumes it. The span is taken
  // before the advance so that it covers the name alone.
  auto nameDecl = [this]
  {
    int line = lexer.tokenStartLine, col = lexer.tokenStartColumn;
    const char *name = expectName();
    VarDecl *d = make<VarDecl>(name, nullptr, false);
    d->setSpan(line, col, lexer.currentLine, lexer.currentColumn);
    advance();
    return d;
  };
  VarDecl *key = nullptr;
  // A lone name is the value. If a comma follows, this first name turns out to be the key and the
  // next one becomes the value.
  VarDecl *value = nameDecl();
  if (token == ',')
  {
    advance();
    key = value;
    // The second name is compared while it is still the current token, so that the error is placed
    // on it. A constructor token has no string value, hence its spelled-out text.
    if (isName() && strcmp(key->name, token == TokenKind::KwConstructor ? "constructor" : lexer.stringValue) == 0)
      error(DR_SAME_FOREACH_KV_NAMES, key->name);
    value = nameDecl();
  }
  expect(TokenKind::KwIn);
  advance();
  Expr *container = expression(EC_INNER);
  expect(')');
  advance();
  checkEgyptBraces();
  bool braced = false;
  Block *body = bodyBlock(braced);
  sameLineCheck("foreach loop body");
  if (loop_indent_suspicious(token, body, column, lexer))
    warning(DR_SUSPICIOUS_FMT);
  return make<ForeachStatement>(key, value, container, body);
}

Statement *Parser::switchStatement()
{
  NestingGuard guard(this);
  advance();
  expect('(');
  advance();
  Expr *subject = expression(EC_SWITCH_SUBJECT);
  expect(')');
  advance();
  expect('{');
  checkEgyptBraces();
  advance();
  SwitchStatement *s = make<SwitchStatement>(arena, subject);
  // Case bodies stop at the next case, so "case 1: case 2: x" gives the first case an empty block.
  // After default only the closing brace is accepted, so default has to come last.
  while (token == TokenKind::KwCase)
  {
    advance();
    Expr *value = expression(EC_INNER);
    expect(':');
    advance();
    s->cases.push_back(SwitchCase{value, blockContents()});
  }
  if (token == TokenKind::KwDefault)
  {
    advance();
    expect(':');
    advance();
    s->defaultBody = blockContents();
  }
  expect('}');
  advance();
  return s;
}

// Both bodies come from statement() and are kept as they are, not wrapped in a Block the way loop
// bodies are.
Statement *Parser::tryStatement()
{
  NestingGuard guard(this);
  advance();
  checkEgyptBraces();
  Statement *tryBody = statement();
  expect(TokenKind::KwCatch);
  advance();
  expect('(');
  advance();
  int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
  Id *id = make<Id>(expectName());
  id->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
  advance();
  expect(')');
  advance();
  checkEgyptBraces();
  Statement *catchBody = statement();
  return make<TryStatement>(tryBody, id, catchBody);
}

// Serves both local and let; isLocal is also handed on as the assignable flag of what is declared.
// The word after the keyword chooses between a function, a class, a destructuring pattern and a
// list of names.
Decl *Parser::localDeclaration()
{
  NestingGuard guard(this);
  bool isLocal = token == TokenKind::KwLocal;
  int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
  advance();
  if (token == TokenKind::KwFunction)
    return functionStatement(isLocal);
  if (token == TokenKind::KwClass)
    return classStatement(isLocal);
  if (token == '[' || token == '{')
    return destructuring(isLocal);

  // One name is returned as a plain VarDecl. A group is made when a second name appears and takes
  // the first one in: "local a = 1, b" gives a group of two.
  VarDecl *first = nullptr;
  DeclGroup *group = nullptr;
  for (;;)
  {
    int nameLine = lexer.tokenStartLine, nameColumn = lexer.tokenStartColumn, nameEnd = lexer.currentColumn;
    const char *name = expectName();
    advance();
    uint32_t mask = TYPE_MASK_ALL;
    if (token == ':')
      mask = typeAnnotation(true);
    Expr *init = nullptr;
    if (token == '=')
    {
      advance();
      init = expression(EC_STATEMENT);
    }
    // A let binding needs a value. The name's saved position is used because the lexer has already
    // moved past it.
    if (!isLocal && !init)
      reportAt(DR_UNINITIALIZED_BINDING, nameLine, nameColumn, nameEnd - nameColumn, name);
    // For "let f = function() {}" the function has no name of its own, or one beginning with '(',
    // so it takes the name f. A function that has a proper name keeps it.
    if (!isLocal && init && init->op == TO_DECL_EXPR)
    {
      Decl *d = static_cast<DeclExpr *>(init)->declaration;
      if (d->op == TO_FUNCTION)
      {
        FunctionDecl *f = static_cast<FunctionDecl *>(d);
        if (!f->name || f->name[0] == '(')
          f->name = name;
      }
    }
    VarDecl *v = make<VarDecl>(name, init, isLocal);
    v->typeMask = mask;
    v->setSpan(nameLine, nameColumn, lexer.currentLine, lexer.currentColumn);
    if (!first)
      first = v;
    else
    {
      if (!group)
      {
        group = make<DeclGroup>(arena);
        group->declarations.push_back(first);
        // The group starts at the local or let keyword, while each declaration inside starts at
        // its own name; the end moves with every name added.
        group->setStart(line, column);
      }
      group->declarations.push_back(v);
      group->setEnd(v->lineEnd, v->columnEnd);
    }
    if (token != ',')
      break;
    advance();
  }
  if (group)
    return group;
  return first;
}

// Each name may have a type and an initializer of its own; the value being taken apart follows the
// closing bracket and is required.
Decl *Parser::destructuring(bool assignable)
{
  bool isArray = token == '[';
  int64_t closer = isArray ? ']' : '}';
  DestructuringDecl *d = make<DestructuringDecl>(arena, isArray ? DT_ARRAY : DT_TABLE);
  d->setStart(lexer.tokenStartLine, lexer.tokenStartColumn);
  advance();
  while (token != closer)
  {
    int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
    const char *name = expectName();
    advance();
    uint32_t mask = TYPE_MASK_ALL;
    if (token == ':')
      mask = typeAnnotation(false);
    Expr *init = nullptr;
    if (token == '=')
    {
      advance();
      init = expression(EC_STATEMENT);
    }
    VarDecl *v = make<VarDecl>(name, init, assignable, true);
    v->typeMask = mask;
    v->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
    d->declarations.push_back(v);
    // Commas are optional before an identifier, so {a b} reads like {a, b}, and a trailing comma
    // is fine because the loop then meets the closer. Another token leaves the loop and fails at
    // expect(closer).
    if (token == TokenKind::Identifier)
      continue;
    if (token == ',')
    {
      advance();
      continue;
    }
    break;
  }
  expect(closer);
  advance();
  expect('=');
  advance();
  d->initializer = expression(EC_INNER);
  d->setEnd(d->initializer->lineEnd, d->initializer->columnEnd);
  return d;
}

// Turns a function statement into a variable declaration whose initializer is the function, so
// later stages see one form of binding.
VarDecl *Parser::functionStatement(bool assignable)
{
  int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
  advance();
  uint32_t attrs = attributes();
  const char *name = expectName();
  advance();
  expect('(');
  advance();
  FunctionDecl *f = createFunction(name, false, false);
  f->isPure = attrs & 1;
  f->isNodiscard = attrs & 2;
  // Moves the start back to the function keyword. This has to come before copySpan, or the
  // wrapping expression would keep the later start.
  f->setStart(line, column);
  DeclExpr *e = make<DeclExpr>(f);
  e->copySpan(f);
  VarDecl *v = make<VarDecl>(name, e, assignable);
  v->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
  return v;
}

// Builds the same variable binding as functionStatement, with a class as the initializer and no
// attributes before the name.
VarDecl *Parser::classStatement(bool assignable)
{
  int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
  advance();
  const char *name = expectName();
  advance();
  ClassDecl *c = classBody();
  c->setStart(line, column);
  DeclExpr *e = make<DeclExpr>(c);
  e->copySpan(c);
  VarDecl *v = make<VarDecl>(name, e, assignable);
  v->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
  return v;
}

LiteralExpr *Parser::scalar()
{
  int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
  LiteralExpr *lit = nullptr;
  switch (token)
  {
  // Copied before the advance below replaces the lexer's text; the length goes along because the
  // string may hold zero bytes.
  case TokenKind::StringLiteral: lit = make<LiteralExpr>(copyString(), int64_t(lexer.stringLength)); break;
  case TokenKind::Integer: lit = make<LiteralExpr>(lexer.integerValue); break;
  case TokenKind::Float: lit = make<LiteralExpr>(lexer.floatValue); break;
  case TokenKind::KwNull: lit = make<LiteralExpr>(); break;
  case TokenKind::KwTrue: lit = make<LiteralExpr>(true); break;
  case TokenKind::KwFalse: lit = make<LiteralExpr>(false); break;
  case '-':
    advance();
    // The negation is done in unsigned arithmetic, where wrapping is defined: 0x8000000000000000
    // already holds the smallest 64-bit integer, and negating that as a signed value would
    // overflow. The span still starts at the minus sign.
    if (token == TokenKind::Integer)
      lit = make<LiteralExpr>(int64_t(0 - uint64_t(lexer.integerValue)));
    else if (token == TokenKind::Float)
      lit = make<LiteralExpr>(-lexer.floatValue);
    else
      error(DR_SCALAR_EXPECTED, "integer, float");
    break;
  default: error(DR_SCALAR_EXPECTED, "integer, float, or string");
  }
  lit->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
  advance();
  return lit;
}

EnumDecl *Parser::enumDeclaration(bool global)
{
  NestingGuard guard(this);
  advance();
  EnumDecl *e = make<EnumDecl>(arena, expectName(), global);
  advance();
  expect('{');
  checkEgyptBraces();
  advance();
  // Member names seen so far: a hash set keeps long enums linear.
  std::unordered_set<std::string_view> seen;
  // Counts only the members without a value; an explicit one does not move it. For {A, B = 10, C}
  // the values are 0, 10 and 1.
  int64_t implicitValue = 0;
  while (token != '}')
  {
    NestingGuard memberGuard(this);
    int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
    const char *name = expectName();
    // The set holds views, not copies. They stay valid because the names are arena copies or a
    // literal, not the lexer's reused text.
    if (!seen.insert(name).second)
      error(DR_DUPLICATE_KEY, name);
    int nameEndLine = lexer.currentLine, nameEnd = lexer.currentColumn;
    advance();
    LiteralExpr *value = nullptr;
    if (token == '=')
    {
      advance();
      value = scalar();
    }
    else
    {
      value = make<LiteralExpr>(implicitValue++);
      // An implicit value has no text of its own, so it gets the span of the member's name, whose
      // end was saved before advancing.
      value->setSpan(line, column, nameEndLine, nameEnd);
    }
    e->members.push_back(EnumMember{name, value});
    // The comma is optional: members may be separated by blanks or newlines alone, and a trailing
    // comma is accepted.
    if (token == ',')
      advance();
  }
  advance();
  return e;
}

ConstDecl *Parser::constDeclaration(bool global)
{
  NestingGuard guard(this);
  advance();
  // "const function f" makes a constant whose value is the function wrapped in a TO_INLINE_CONST
  // node. It returns without checking the statement's end and leaves that to the caller.
  if (token == TokenKind::KwFunction)
  {
    int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
    advance();
    uint32_t attrs = attributes();
    const char *name = expectName();
    advance();
    expect('(');
    advance();
    FunctionDecl *f = createFunction(name, false, false);
    f->isPure = attrs & 1;
    f->isNodiscard = attrs & 2;
    f->setStart(line, column);
    DeclExpr *e = make<DeclExpr>(f);
    e->copySpan(f);
    UnExpr *inlined = make<UnExpr>(TO_INLINE_CONST, e);
    inlined->copySpan(f);
    ConstDecl *c = make<ConstDecl>(name, inlined, global);
    c->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
    return c;
  }
  // Stricter than expectName: "constructor" is not accepted as the name of a constant here.
  if (token != TokenKind::Identifier)
    error(DR_EXPECTED_TOKEN, "IDENTIFIER");
  const char *name = copyString();
  advance();
  expect('=');
  advance();
  Expr *value = expression(EC_INNER);
  ConstDecl *c = make<ConstDecl>(name, value, global);
  // Passes true because a value may end in '}' without ending the statement. The caller's own
  // check then passes too, as it finds the ';' or newline just passed, or one of the ending tokens
  // still current.
  checkStatementEnd(true);
  return c;
}
} // namespace SDCompilation
