// The parser: a recursive-descent parser with one token of look-ahead that builds the
// syntax tree of one Marlet source into the caller's arena. The first error ends the
// parse (parse() answers null); warnings are reported and parsing goes on.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "script/compiler/lexer.h"
#include "script/compiler/syntaxTree.h"
#include "script/vm/languageBits.h"

namespace SDCompilation
{
struct DirectiveRow
{
  const char *word;
  uint32_t setBits;
  uint32_t clearBits;
};
extern const DirectiveRow DIRECTIVE_TABLE[18];

// Where an expression stands: decides whether a plain '=' is allowed and which
// formatting warnings apply.
enum ExprContext : int32_t
{
  EC_STATEMENT = 0,
  EC_IF_CONDITION = 1,
  EC_SWITCH_SUBJECT = 2,
  EC_LOOP_CONDITION = 3,
  EC_FUNCTION_ARGUMENT = 4,
  EC_INNER = 5,
  EC_ARRAY_ELEMENT = 6,
};

// The short texts of one parse (names, keys, short strings), each kept once in the tree
// arena: a name a program repeats everywhere costs one copy. The tree's texts are never
// written, so nodes may share them. The table itself lives on the host's heap.
class TextTable
{
public:
  // Texts longer than this are copied each time: they seldom repeat.
  static constexpr size_t MAX_SHARED = 32;
  // Texts kept in the table at most. A program's repeated names come early; past this
  // many, a new text is still looked up but copied without a slot of its own, so that
  // a source of a million distinct keys does not grow the table (and its misses in the
  // processor's caches) with every key.
  static constexpr uint32_t MAX_KEPT = 65536;

  TextTable(CompileHost *host, CompilerArena *arena) : host(host), arena(arena) {}
  ~TextTable();
  TextTable(const TextTable &) = delete;
  TextTable &operator=(const TextTable &) = delete;

  // The arena copy of the text (with a terminator); texts may hold zero bytes.
  const char *copy(const char *text, size_t length);

private:
  struct Slot
  {
    const char *text; // null: free
    uint32_t hash;
    uint32_t length;
  };
  void rehash(uint32_t newCapacity);

  CompileHost *host;
  CompilerArena *arena;
  Slot *slots = nullptr;
  uint32_t capacity = 0; // a power of two
  uint32_t used = 0;
};

class Parser
{
public:
  // Above this many nested routines a parse reports "AST too big".
  static constexpr uint32_t MAX_NESTING = 500;

  Parser(CompileHost *host, const char *source, size_t length, const char *sourceName, CompilerArena *astArena,
         CompilationContext *ctx, SourceComments *comments);
  ~Parser();
  Parser(const Parser &) = delete;
  Parser &operator=(const Parser &) = delete;

  // The root block, or null when an error was reported. Called once.
  RootBlock *parse();

  uint64_t languageBits() const { return langBits; }
  // One level of the nesting limit: reports "AST too big" above MAX_NESTING. Every
  // precedence level of an expression passes here, so the check stays inline.
  void enterNesting()
  {
    if (nesting > MAX_NESTING)
      error(DR_TOO_BIG_AST);
    nesting++;
  }
  void leaveNesting() { nesting--; }
  uint32_t nestingCounter() const { return nesting; }

private:
  friend struct NestingGuard;

  // Token handling.
  void advance();
  // What advance does past reading a token that may be a position directive or a
  // keyword the language flags turn into a name.
  void reviewToken();
  void applyPositionDirective();
  void expect(int64_t token);
  void expectNamed(int64_t token, const char *text);
  bool isName() const { return token == TokenKind::Identifier || token == TokenKind::KwConstructor; }
  const char *expectName();
  const char *copyString();
  [[noreturn]] void error(int row, ...);
  void warning(int row, ...);
  void reportAt(int row, int line, int column, int width, ...);
  void checkEgyptBraces();
  void checkStatementEnd(bool afterFirstRule);

  // Statements and declarations.
  Statement *statement();
  Block *blockContents();
  // The next statement of a block or of the root (whose statements so far are pending
  // from `mark` on), and its end.
  void listStatement(uint32_t mark);
  void pushPending(Statement *s);
  // Gives the statements pending from `mark` on to the list, at its exact size.
  void takePending(ArenaVector<Statement *> &list, uint32_t mark);
  Block *bodyBlock(bool &braced);
  void sameLineCheck(const char *what);
  Statement *ifStatement();
  Statement *whileStatement();
  Statement *doWhileStatement();
  Statement *forStatement();
  Statement *foreachStatement();
  Statement *switchStatement();
  Statement *tryStatement();
  Decl *localDeclaration();
  Decl *destructuring(bool assignable);
  VarDecl *functionStatement(bool assignable);
  VarDecl *classStatement(bool assignable);
  EnumDecl *enumDeclaration(bool global);
  LiteralExpr *scalar();
  ConstDecl *constDeclaration(bool global);

  // Functions, classes, directives, imports, docstrings.
  Statement *importStatement();
  Statement *directiveStatement();
  Statement *docstringStatement();
  void storeDocstring();
  uint32_t typeAnnotation(bool lineBreakEnds);
  uint32_t attributes();
  FunctionDecl *createFunction(const char *name, bool lambda, bool ctor);
  ClassDecl *classBody();
  void memberList(TableDecl *decl, int64_t separator, bool isClass);

  // Expressions.
  Expr *expression(ExprContext ctx);
  Expr *commaExpression(ExprContext ctx);
  Expr *nullCoalesce();
  Expr *logicalOr();
  Expr *logicalAndBitOr(bool orOnly = false);
  Expr *bitXorAnd();
  Expr *equality();
  Expr *comparison();
  Expr *shift();
  Expr *additive();
  Expr *multiplicative();
  Expr *postfixChain();
  Expr *primary();
  Expr *binaryRight(Expr *(Parser::*next)());
  Expr *arrayLiteral();
  Expr *tableLiteral();
  Expr *functionExpression();
  Expr *interpolatedString();
  Expr *codeBlockExpression();
  const char *generatedFunctionName();

  template <typename T, typename... Args> T *make(Args &&...args) { return arena_new<T>(*arena, static_cast<Args &&>(args)...); }

  CompilerArena *arena;
  TextTable texts;
  // The statements of the blocks being parsed, the innermost block's last, on the host's
  // heap: each block takes its list at its exact size when it ends, where a list grown
  // by doubling in the arena would leave its outgrown copies and its unused room behind.
  Statement **pending = nullptr;
  uint32_t pendingCount = 0;
  uint32_t pendingCapacity = 0;
  CompilationContext *context;
  uint32_t nesting = 0;
  // An operand read ahead of the operator levels, for the postfix chain to answer.
  Expr *pendingOperand = nullptr;
  ArenaVector<const char **> docstringSlots;
  const char *rootDocstring = nullptr;
  int64_t token = 0;
  const char *sourceName;
  Lexer lexer;
  ExprContext exprContext = EC_STATEMENT;
  uint64_t langBits;
  CompileHost *host;
  bool importsAllowed = true;
  const char *source;
  size_t sourceLength;
};

// One level of the nesting counter for as long as a routine runs.
struct NestingGuard
{
  explicit NestingGuard(Parser *p) : parser(p) { parser->enterNesting(); }
  ~NestingGuard() { parser->leaveNesting(); }
  NestingGuard(const NestingGuard &) = delete;
  NestingGuard &operator=(const NestingGuard &) = delete;
  Parser *parser;
};
} // namespace SDCompilation
