// Expressions: precedence levels, assignment and the conditional, unary and postfix
// operators with null-safe chains, literals, interpolated strings and code blocks.
#include "script/compiler/parser.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace SDCompilation
{
namespace
{
const char *const CONTEXT_NAMES[] = {"", "if", "switch", "loop condition", "function argument", "expression", "array element"};

// Levels counted for the operators of one left-grouping chain, given back at its end.
struct ChainCount
{
  explicit ChainCount(Parser *p) : parser(p) {}
  ~ChainCount()
  {
    for (; n; n--)
      parser->leaveNesting();
  }
  ChainCount(const ChainCount &) = delete;
  ChainCount &operator=(const ChainCount &) = delete;
  // The same limit test as every routine's entry, then one more level.
  void add()
  {
    parser->enterNesting();
    n++;
  }
  Parser *parser;
  uint32_t n = 0;
};

BinExpr *bin_node(CompilerArena *arena, TreeOp op, Expr *left, Expr *right)
{
  BinExpr *b = arena_new<BinExpr>(*arena, op, left, right);
  b->setSpan(left->lineStart, left->columnStart, right->lineEnd, right->columnEnd);
  return b;
}

bool is_blank_byte(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
} // namespace

// A right operand: parsed in context 5, the previous context restored after it.
Expr *Parser::binaryRight(Expr *(Parser::*next)())
{
  ExprContext saved = exprContext;
  exprContext = EC_INNER;
  Expr *e = (this->*next)();
  exprContext = saved;
  return e;
}

Expr *Parser::expression(ExprContext ctx)
{
  NestingGuard guard(this);
  ExprContext saved = exprContext;
  exprContext = ctx;
  Expr *e = nullCoalesce();
  TreeOp op = TO_EXPR_MARK;
  switch (token)
  {
  case '=': op = TO_ASSIGN; break;
  case TK_NEWSLOT: op = TO_NEWSLOT; break;
  case TK_PLUSEQ: op = TO_PLUSEQ; break;
  case TK_MINUSEQ: op = TO_MINUSEQ; break;
  case TK_MULEQ: op = TO_MULEQ; break;
  case TK_DIVEQ: op = TO_DIVEQ; break;
  case TK_MODEQ: op = TO_MODEQ; break;
  case '?':
  {
    advance();
    Expr *whenTrue = expression(EC_INNER);
    expect(':');
    advance();
    Expr *whenFalse = expression(EC_INNER);
    TerExpr *t = make<TerExpr>(e, whenTrue, whenFalse);
    t->setSpan(e->lineStart, e->columnStart, whenFalse->lineEnd, whenFalse->columnEnd);
    e = t;
    break;
  }
  default: break;
  }
  if (op != TO_EXPR_MARK)
  {
    advance();
    Expr *right = expression(EC_INNER);
    e = bin_node(arena, op, e, right);
    if (op == TO_ASSIGN && ctx >= EC_IF_CONDITION && ctx <= EC_ARRAY_ELEMENT)
      error(DR_ASSIGN_INSIDE_FORBIDDEN, CONTEXT_NAMES[ctx]);
  }
  exprContext = saved;
  return e;
}

Expr *Parser::commaExpression(ExprContext ctx)
{
  Expr *first = expression(ctx);
  if (token != ',')
    return first;
  CommaExpr *c = make<CommaExpr>(arena);
  c->expressions.push_back(first);
  while (token == ',')
  {
    advance();
    c->expressions.push_back(expression(ctx));
  }
  Expr *last = c->expressions.back();
  c->setSpan(first->lineStart, first->columnStart, last->lineEnd, last->columnEnd);
  return c;
}

Expr *Parser::nullCoalesce()
{
  NestingGuard guard(this);
  Expr *left = logicalOr();
  if (token != TK_NULLCOALESCE)
    return left;
  advance();
  return bin_node(arena, TO_NULLC, left, binaryRight(&Parser::nullCoalesce));
}

Expr *Parser::logicalOr()
{
  NestingGuard guard(this);
  Expr *left = logicalAndBitOr();
  if (token != TK_OR)
    return left;
  advance();
  return bin_node(arena, TO_OROR, left, binaryRight(&Parser::logicalOr));
}

// Levels 3 and 4 in one routine: an ANDAND expression is an OR expression, optionally
// followed by '&&' and a whole ANDAND expression; an OR expression is an XOR chain,
// optionally followed by '|' and a whole OR expression. orOnly reads the OR form.
Expr *Parser::logicalAndBitOr(bool orOnly)
{
  NestingGuard level3(this), level4(this);
  Expr *left = bitXorAnd();
  if (token == '|')
  {
    advance();
    ExprContext saved = exprContext;
    exprContext = EC_INNER;
    Expr *right = logicalAndBitOr(true);
    exprContext = saved;
    left = bin_node(arena, TO_OR, left, right);
  }
  if (!orOnly && token == TK_AND)
  {
    advance();
    ExprContext saved = exprContext;
    exprContext = EC_INNER;
    Expr *right = logicalAndBitOr(false);
    exprContext = saved;
    left = bin_node(arena, TO_ANDAND, left, right);
  }
  return left;
}

// Levels 5 and 6 in one routine: XOR chains of AND chains, both grouping left.
Expr *Parser::bitXorAnd()
{
  NestingGuard level5(this), level6(this);
  ChainCount chain(this);
  auto andChain = [&]()
  {
    Expr *left = equality();
    while (token == '&')
    {
      chain.add();
      advance();
      left = bin_node(arena, TO_AND, left, binaryRight(&Parser::equality));
    }
    return left;
  };
  Expr *left = andChain();
  while (token == '^')
  {
    chain.add();
    advance();
    ExprContext saved = exprContext;
    exprContext = EC_INNER;
    Expr *right = andChain();
    exprContext = saved;
    left = bin_node(arena, TO_XOR, left, right);
  }
  return left;
}

Expr *Parser::equality()
{
  NestingGuard guard(this);
  ChainCount chain(this);
  Expr *left = comparison();
  for (;;)
  {
    TreeOp op;
    switch (token)
    {
    case TK_EQ: op = TO_EQ; break;
    case TK_NE: op = TO_NE; break;
    case TK_3WAYSCMP: op = TO_3CMP; break;
    default: return left;
    }
    chain.add();
    advance();
    left = bin_node(arena, op, left, binaryRight(&Parser::comparison));
  }
}

Expr *Parser::comparison()
{
  NestingGuard guard(this);
  ChainCount chain(this);
  Expr *left = shift();
  for (;;)
  {
    TreeOp op;
    switch (token)
    {
    case '<': op = TO_LT; break;
    case '>': op = TO_GT; break;
    case TK_LE: op = TO_LE; break;
    case TK_GE: op = TO_GE; break;
    case TK_IN: op = TO_IN; break;
    case TK_INSTANCEOF: op = TO_INSTANCEOF; break;
    case TK_NOT:
    {
      advance();
      if (token != TK_IN)
        error(DR_EXPECTED_TOKEN, "in");
      int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
      chain.add();
      advance();
      BinExpr *in = bin_node(arena, TO_IN, left, binaryRight(&Parser::shift));
      UnExpr *negated = make<UnExpr>(TO_NOT, in);
      negated->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
      return negated;
    }
    default: return left;
    }
    chain.add();
    advance();
    left = bin_node(arena, op, left, binaryRight(&Parser::shift));
  }
}

Expr *Parser::shift()
{
  NestingGuard guard(this);
  ChainCount chain(this);
  Expr *left = additive();
  for (;;)
  {
    TreeOp op;
    switch (token)
    {
    case TK_SHIFTL: op = TO_SHL; break;
    case TK_SHIFTR: op = TO_SHR; break;
    case TK_USHIFTR: op = TO_USHR; break;
    default: return left;
    }
    chain.add();
    advance();
    left = bin_node(arena, op, left, binaryRight(&Parser::additive));
  }
}

Expr *Parser::additive()
{
  NestingGuard guard(this);
  ChainCount chain(this);
  Expr *left = multiplicative();
  while (token == '+' || token == '-')
  {
    // In an argument or element list, "a -b" is two items: the sign belongs to the
    // second one. Warn, and leave the operator to start the next item.
    if ((exprContext == EC_FUNCTION_ARGUMENT || exprContext == EC_ARRAY_ELEMENT) && lexer.prevToken != ',' &&
        (lexer.tokenFlags & (Lexer::TF_NEWLINE_BEFORE | Lexer::TF_BLANK_BEFORE)) && lexer.currentColumn >= 0 &&
        !is_blank_byte(char(lexer.currentChar())))
    {
      reportAt(DR_NOT_UNARY_OP, lexer.currentLine, lexer.currentColumn, 1, token == '+' ? "+" : "-");
      return left;
    }
    TreeOp op = token == '+' ? TO_ADD : TO_SUB;
    chain.add();
    advance();
    left = bin_node(arena, op, left, binaryRight(&Parser::multiplicative));
  }
  return left;
}

Expr *Parser::multiplicative()
{
  NestingGuard guard(this);
  ChainCount chain(this);
  Expr *left = postfixChain();
  for (;;)
  {
    TreeOp op;
    switch (token)
    {
    case '*': op = TO_MUL; break;
    case '/': op = TO_DIV; break;
    case '%': op = TO_MOD; break;
    default: return left;
    }
    chain.add();
    advance();
    left = bin_node(arena, op, left, binaryRight(&Parser::postfixChain));
  }
}

Expr *Parser::postfixChain()
{
  NestingGuard guard(this);
  // Every link counts like a left-grouping operator: a chain of 10^5 links would
  // otherwise build a tree that deep, and every recursive walker would overflow.
  ChainCount chain(this);
  Expr *e = primary();
  bool nullSafe = false;
  for (;;)
  {
    switch (token)
    {
    case '.':
    case TK_NULLGETSTR:
    case TK_BUILT_IN_GETSTR:
    case TK_NULLABLE_BUILT_IN_GETSTR:
    {
      chain.add();
      int64_t op = token;
      if (op == TK_NULLGETSTR || op == TK_NULLABLE_BUILT_IN_GETSTR)
        nullSafe = true;
      advance();
      if (lexer.tokenFlags & (Lexer::TF_NEWLINE_BEFORE | Lexer::TF_BLANK_BEFORE))
        error(DR_SPACE_SEP_FIELD_NAME, op == '.' ? "." : op == TK_NULLGETSTR ? "?." : op == TK_BUILT_IN_GETSTR ? ".$" : "?.$");
      const char *name = expectName();
      GetFieldExpr *g = make<GetFieldExpr>(e, name, nullSafe, op == TK_BUILT_IN_GETSTR || op == TK_NULLABLE_BUILT_IN_GETSTR);
      g->setSpan(e->lineStart, e->columnStart, lexer.currentLine, lexer.currentColumn);
      advance();
      e = g;
      break;
    }
    case '(':
    case TK_NULLCALL:
    {
      chain.add();
      if (token == '(')
      {
        if (lexer.prevToken == '\n')
          warning(DR_PAREN_IS_FUNCTION_CALL);
        if ((exprContext == EC_FUNCTION_ARGUMENT || exprContext == EC_ARRAY_ELEMENT) && lexer.prevToken != ',' &&
            (lexer.tokenFlags & (Lexer::TF_NEWLINE_BEFORE | Lexer::TF_BLANK_BEFORE)))
          warning(DR_SUSPICIOUS_BRACKET, "(", "function call");
      }
      else
        nullSafe = true;
      advance();
      CallExpr *call = make<CallExpr>(arena, e, nullSafe);
      while (token != ')')
      {
        call->arguments.push_back(expression(EC_FUNCTION_ARGUMENT));
        if (token == ',')
          advance();
      }
      call->setSpan(e->lineStart, e->columnStart, lexer.currentLine, lexer.currentColumn);
      advance();
      e = call;
      break;
    }
    case '[':
    case TK_NULLGETOBJ:
    {
      chain.add();
      if (token == TK_NULLGETOBJ)
        nullSafe = true;
      if (lexer.prevToken == '\n')
        error(DR_BROKEN_SLOT_DECLARATION);
      if (token == '[' && (exprContext == EC_FUNCTION_ARGUMENT || exprContext == EC_ARRAY_ELEMENT) && lexer.prevToken != ',' &&
          (lexer.tokenFlags & (Lexer::TF_NEWLINE_BEFORE | Lexer::TF_BLANK_BEFORE)))
        warning(DR_SUSPICIOUS_BRACKET, "[", "access to member");
      advance();
      Expr *key = expression(EC_INNER);
      GetSlotExpr *g = make<GetSlotExpr>(e, key, nullSafe);
      g->setSpan(e->lineStart, e->columnStart, lexer.currentLine, lexer.currentColumn);
      expect(']');
      advance();
      e = g;
      break;
    }
    case TK_PLUSPLUS:
    case TK_MINUSMINUS:
    {
      if (lexer.prevToken == '\n')
        return e;
      IncExpr *inc = make<IncExpr>(IF_POSTFIX, token == TK_PLUSPLUS ? 1 : -1, e);
      inc->setSpan(e->lineStart, e->columnStart, lexer.currentLine, lexer.currentColumn);
      advance();
      return inc;
    }
    default: return e;
    }
  }
}

const char *Parser::generatedFunctionName()
{
  const char *file = "unknown";
  if (sourceName)
  {
    file = sourceName;
    for (const char *p = sourceName; *p; p++)
      if (*p == '/' || *p == '\\')
        file = p + 1;
  }
  char buf[256];
  snprintf(buf, sizeof(buf), "(%s:%d)", file, lexer.currentLine);
  return arena->copyText(buf);
}

Expr *Parser::primary()
{
  NestingGuard guard(this);
  int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
  auto unary = [&](TreeOp op)
  {
    advance();
    Expr *operand = postfixChain();
    UnExpr *u = make<UnExpr>(op, operand);
    u->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
    return u;
  };
  auto leaf = [&](Expr *e)
  {
    e->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
    advance();
    return e;
  };
  switch (token)
  {
  case TK_IDENTIFIER: return leaf(make<Id>(copyString()));
  case TK_STRING_LITERAL: return leaf(make<LiteralExpr>(copyString()));
  case TK_INTEGER: return leaf(make<LiteralExpr>(lexer.integerValue));
  case TK_FLOAT: return leaf(make<LiteralExpr>(lexer.floatValue));
  case TK_NULL: return leaf(make<LiteralExpr>());
  case TK_TRUE: return leaf(make<LiteralExpr>(true));
  case TK_FALSE: return leaf(make<LiteralExpr>(false));
  case TK___LINE__: return leaf(make<LiteralExpr>(int64_t(lexer.currentLine)));
  case TK___FILE__: return leaf(make<LiteralExpr>(sourceName ? sourceName : ""));
  case TK_THIS: return leaf(make<Id>("this"));
  case TK_CONSTRUCTOR: return leaf(make<Id>("constructor"));
  case TK_BASE: return leaf(make<BaseExpr>());
  case TK_DOUBLE_COLON:
  {
    if (langBits & LANG_FORBID_ROOT_TABLE)
      error(DR_ROOT_TABLE_FORBIDDEN);
    RootTableAccessExpr *r = make<RootTableAccessExpr>();
    r->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
    token = '.';
    return r;
  }
  case '(':
  {
    advance();
    Expr *inner = expression(exprContext);
    UnExpr *p = make<UnExpr>(TO_PAREN, inner);
    p->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
    expect(')');
    advance();
    return p;
  }
  case '!': return unary(TO_NOT);
  case '-':
    advance();
    if (token == TK_INTEGER)
    {
      LiteralExpr *lit = make<LiteralExpr>(int64_t(0 - uint64_t(lexer.integerValue)));
      return leaf(lit);
    }
    if (token == TK_FLOAT)
      return leaf(make<LiteralExpr>(-lexer.floatValue));
    {
      Expr *operand = postfixChain();
      UnExpr *u = make<UnExpr>(TO_NEG, operand);
      u->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
      return u;
    }
  case '~':
    advance();
    if (token == TK_INTEGER)
      return leaf(make<LiteralExpr>(int64_t(~lexer.integerValue)));
    {
      Expr *operand = postfixChain();
      UnExpr *u = make<UnExpr>(TO_BNOT, operand);
      u->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
      return u;
    }
  case TK_TYPEOF: return unary(TO_TYPEOF);
  case TK_CLONE: return unary(TO_CLONE);
  case TK_RESUME: return unary(TO_RESUME);
  case TK_STATIC: return unary(TO_STATIC_MEMO);
  case TK_CONST: return unary(TO_INLINE_CONST);
  case TK_DELETE:
  {
    if (langBits & LANG_FORBID_DELETE_OP)
      error(DR_DELETE_OP_FORBIDDEN);
    advance();
    Expr *operand = postfixChain();
    UnExpr *u = make<UnExpr>(TO_DELETE, operand);
    u->setSpan(line, column, operand->lineEnd, operand->columnEnd);
    return u;
  }
  case TK_PLUSPLUS:
  case TK_MINUSMINUS:
  {
    int32_t step = token == TK_PLUSPLUS ? 1 : -1;
    advance();
    Expr *operand = postfixChain();
    IncExpr *inc = make<IncExpr>(IF_PREFIX, step, operand);
    inc->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
    return inc;
  }
  case '[': return arrayLiteral();
  case '{': return tableLiteral();
  case TK_FUNCTION:
  case '@': return functionExpression();
  case TK_CLASS:
  {
    advance();
    ClassDecl *c = classBody();
    DeclExpr *d = make<DeclExpr>(c);
    d->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
    return d;
  }
  case TK_TEMPLATE_OP: return interpolatedString();
  case TK_CODE_BLOCK_EXPR: return codeBlockExpression();
  default: error(DR_EXPECTED_TOKEN, "expression");
  }
}

Expr *Parser::arrayLiteral()
{
  NestingGuard guard(this);
  ArrayExpr *a = make<ArrayExpr>(arena);
  a->setStart(lexer.tokenStartLine, lexer.tokenStartColumn);
  advance();
  bool sawComma = false, sawBlank = false, warned = false;
  while (token != ']')
  {
    a->elements.push_back(expression(EC_ARRAY_ELEMENT));
    if (token == ',')
    {
      sawComma = true;
      advance();
    }
    else if (token != ']')
      sawBlank = true;
    if (sawComma && sawBlank && !warned)
    {
      warned = true;
      warning(DR_MIXED_SEPARATORS, "elements of array");
    }
  }
  a->setEnd(lexer.currentLine, lexer.currentColumn);
  advance();
  return a;
}

Expr *Parser::tableLiteral()
{
  NestingGuard guard(this);
  int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
  TableDecl *t = make<TableDecl>(arena);
  t->setStart(line, column);
  advance();
  docstringSlots.push_back(&t->docstring);
  memberList(t, ',', false);
  docstringSlots.pop_back();
  t->setEnd(lexer.currentLine, lexer.currentColumn);
  DeclExpr *d = make<DeclExpr>(t);
  d->copySpan(t);
  return d;
}

Expr *Parser::functionExpression()
{
  NestingGuard guard(this);
  bool lambda = token == '@';
  int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
  advance();
  uint32_t attrs = attributes();
  const char *name = nullptr;
  if (token == TK_IDENTIFIER)
  {
    name = copyString();
    advance();
  }
  expect('(');
  if (!name)
    name = generatedFunctionName();
  advance();
  FunctionDecl *f = createFunction(name, lambda, false);
  f->isPure = attrs & 1;
  f->isNodiscard = attrs & 2;
  f->setStart(line, column);
  DeclExpr *d = make<DeclExpr>(f);
  d->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
  return d;
}

Expr *Parser::interpolatedString()
{
  int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
  lexer.interpolationMode = 1;
  lexer.interpolationPartToken = TK_TEMPLATE_PREFIX;
  advance();
  std::string format;
  std::vector<Expr *> arguments;
  for (;;)
  {
    if (token == TK_EOF)
      break;
    if (token < TK_TEMPLATE_PREFIX || token > TK_TEMPLATE_SUFFIX)
      error(DR_EXPECTED_TOKEN, "STRING_LITERAL");
    format.append(lexer.stringValue, lexer.stringLength);
    if (token == TK_TEMPLATE_SUFFIX)
      break;
    format += std::to_string(arguments.size());
    lexer.interpolationPartToken = -1;
    lexer.interpolationMode = 0;
    advance();
    arguments.push_back(expression(EC_FUNCTION_ARGUMENT));
    if (token != '}')
      error(DR_EXPECTED_TOKEN, "}");
    format += '}';
    lexer.interpolationMode = 1;
    lexer.interpolationPartToken = TK_TEMPLATE_INFIX;
    advance();
  }
  LiteralExpr *text = make<LiteralExpr>(static_cast<const char *>(arena->copyText(format.data(), format.size())));
  text->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
  Expr *result = text;
  if (!arguments.empty())
  {
    GetFieldExpr *subst = make<GetFieldExpr>(text, "subst", false, true);
    subst->copySpan(text);
    CallExpr *call = make<CallExpr>(arena, subst, false);
    for (Expr *a : arguments)
      call->arguments.push_back(a);
    call->copySpan(text);
    result = call;
  }
  lexer.interpolationMode = 0;
  lexer.interpolationPartToken = -1;
  advance();
  return result;
}

Expr *Parser::codeBlockExpression()
{
  NestingGuard guard(this);
  if (!(langBits & LANG_ALLOW_COMPILER_INTERNALS))
    error(DR_COMPILER_INTERNALS_FORBIDDEN);
  int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
  uint64_t savedBits = langBits;
  ExprContext savedContext = exprContext;
  exprContext = EC_STATEMENT;
  advance();
  Block *block = blockContents();
  block->isExprBlock = true;
  CodeBlockExpr *c = make<CodeBlockExpr>(block);
  c->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
  expect('}');
  advance();
  langBits = savedBits;
  exprContext = savedContext;
  return c;
}
} // namespace SDCompilation
