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
// Parses expressions by descending one precedence level after another, from assignment and the
// conditional in expression() down to postfixChain and primary, which call back into expression()
// for bracketed parts. nullCoalesce reads the first operand ahead and hands it down through
// pendingOperand, where postfixChain picks it up. exprContext tells the inner routines what
// surrounds them, and a routine that changes it puts the old value back. Nesting guards and
// ChainCount charge recursion and long operator chains to one shared limit. The names here are
// indexed by ExprContext value.
const char *const CONTEXT_NAMES[] = {"", "if", "switch", "loop condition", "function argument", "expression", "array element"};

// Levels counted for the operators of one left-grouping chain, given back at its end.
struct ChainCount
{
  explicit ChainCount(Parser *p) : parser(p) {}
  ~ChainCount()
  {
    // Runs on each return path of the owning routine and gives back exactly the levels that add()
    // took.
    for (; n; n--)
      parser->leaveNesting();
  }
  ChainCount(const ChainCount &) = delete;
  ChainCount &operator=(const ChainCount &) = delete;
  // The same limit test as every routine's entry, then one more level.
  void add()
  {
    parser->enterNesting();
    // Counted after enterNesting(), so n covers just the levels that were really entered.
    n++;
  }
  Parser *parser;
  uint32_t n = 0;
};

BinExpr *bin_node(CompilerArena *arena, TreeOp op, Expr *left, Expr *right)
{
  BinExpr *b = arena_new<BinExpr>(*arena, op, left, right);
  // The span runs from the left operand's start to the right operand's end, so both need their
  // spans set before they are joined.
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
  // The inner context switches off the list rules for signs and brackets. In "f(a == b -c)" the
  // right side of == is read as b - c, whereas "f(a -b)" is split into two arguments.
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
  // TO_EXPR_MARK serves as "no assignment operator seen"; the conditional case leaves it in place
  // and so skips the assignment step below.
  TreeOp op = TO_EXPR_MARK;
  switch (token)
  {
  case '=': op = TO_ASSIGN; break;
  case TokenKind::NewSlot: op = TO_NEWSLOT; break;
  case TokenKind::PlusEq: op = TO_PLUSEQ; break;
  case TokenKind::MinusEq: op = TO_MINUSEQ; break;
  case TokenKind::MulEq: op = TO_MULEQ; break;
  case TokenKind::DivEq: op = TO_DIVEQ; break;
  case TokenKind::ModEq: op = TO_MODEQ; break;
  case '?':
  {
    advance();
    Expr *whenTrue = expression(EC_INNER);
    expect(':');
    advance();
    // The false branch is a whole expression, so "a ? b : c ? d : e" groups as a ? b : (c ? d :
    // e).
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
    // The right side recurses into expression(), which makes assignment group to the right: "a = b
    // = c" is a = (b = c).
    Expr *right = expression(EC_INNER);
    e = bin_node(arena, op, e, right);
    if (op == TO_ASSIGN && ctx >= EC_IF_CONDITION && ctx <= EC_ARRAY_ELEMENT)
      error(DR_ASSIGN_INSIDE_FORBIDDEN, CONTEXT_NAMES[ctx]);
  }
  exprContext = saved;
  return e;
}

// A lone expression is returned as it is; a CommaExpr node is built just when a comma follows.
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

namespace
{
// The nesting levels from the null-coalescing level down to the postfix chain: one
// each, two each for the two routines that read two levels.
constexpr uint32_t OPERATOR_LEVELS = 11;

// Whether some level from null-coalescing down to multiplicative reads the token as its
// operator.
bool is_operator_token(int64_t token)
{
  // This list has to match the operators the levels test. If one were missing here, nullCoalesce
  // would return the bare operand and leave that operator unread.
  switch (token)
  {
  case TokenKind::NullCoalesce:
  case TokenKind::OrOr:
  case TokenKind::AndAnd:
  case '|':
  case '^':
  case '&':
  case TokenKind::Eq:
  case TokenKind::Ne:
  case TokenKind::ThreeWayCmp:
  case '<':
  case '>':
  case TokenKind::Le:
  case TokenKind::Ge:
  case TokenKind::KwIn:
  case TokenKind::KwInstanceof:
  // Stands for the two-word operator "not in"; comparison() checks the second word.
  case TokenKind::KwNot:
  case TokenKind::Shl:
  case TokenKind::Shr:
  case TokenKind::Ushr:
  case '+':
  case '-':
  case '*':
  case '/':
  case '%': return true;
  default: return false;
  }
}
} // namespace

// Most operands stand alone. The operand is read first, with the nesting count the
// levels would have given it, and it is the whole expression when no operator follows;
// otherwise the levels run as always and the innermost takes the operand read (pending).
// The levels' own limit tests are the ones the skip is allowed under.
Expr *Parser::nullCoalesce()
{
  // The skip needs room for all eleven levels. With a MAX_NESTING of 100 it is taken up to a
  // nesting of 90, as 90 + 11 is 101, and from 91 on the levels run one by one. Adding a level or
  // a guard below means changing OPERATOR_LEVELS too.
  if (!pendingOperand && nesting + OPERATOR_LEVELS <= MAX_NESTING + 1)
  {
    Expr *operand;
    {
      // The borrowed levels are given back when this inner scope closes, before the real levels
      // enter their own guards; otherwise they would be counted twice.
      struct Skip
      {
        uint32_t &count;
        explicit Skip(uint32_t &c) : count(c) { count += OPERATOR_LEVELS; }
        ~Skip() { count -= OPERATOR_LEVELS; }
      } skip(nesting);
      operand = postfixChain();
    }
    if (!is_operator_token(token))
      return operand;
    // The next postfixChain call takes this operand. That works because each level starts by
    // descending to its first operand without reading a token.
    pendingOperand = operand;
  }
  NestingGuard guard(this);
  Expr *left = logicalOr();
  if (token != TokenKind::NullCoalesce)
    return left;
  advance();
  return bin_node(arena, TO_NULLC, left, binaryRight(&Parser::nullCoalesce));
}

Expr *Parser::logicalOr()
{
  NestingGuard guard(this);
  Expr *left = logicalAndBitOr();
  if (token != TokenKind::OrOr)
    return left;
  advance();
  return bin_node(arena, TO_OROR, left, binaryRight(&Parser::logicalOr));
}

// Levels 3 and 4 in one routine: an ANDAND expression is an OR expression, optionally
// followed by '&&' and a whole ANDAND expression; an OR expression is an XOR chain,
// optionally followed by '|' and a whole OR expression. orOnly reads the OR form.
Expr *Parser::logicalAndBitOr(bool orOnly)
{
  // Two guards, because this routine stands for two levels and OPERATOR_LEVELS counts it as two.
  NestingGuard level3(this), level4(this);
  Expr *left = bitXorAnd();
  if (token == '|')
  {
    advance();
    ExprContext saved = exprContext;
    exprContext = EC_INNER;
    // Passing true leaves a following '&&' to this call. So "a | b && c" becomes (a | b) && c;
    // with false it would become a | (b && c).
    Expr *right = logicalAndBitOr(true);
    exprContext = saved;
    left = bin_node(arena, TO_OR, left, right);
  }
  if (!orOnly && token == TokenKind::AndAnd)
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
  // One counter serves both operators and holds its levels until the routine returns: "a & b ^ c &
  // d" uses three.
  ChainCount chain(this);
  // Reads one run of '&' operands, so '&' binds tighter than '^': "a ^ b & c" is a ^ (b & c).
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
    case TokenKind::Eq: op = TO_EQ; break;
    case TokenKind::Ne: op = TO_NE; break;
    case TokenKind::ThreeWayCmp: op = TO_3CMP; break;
    default: return left;
    }
    chain.add();
    advance();
    // The new node becomes the left operand of the next round, so "a == b != c" is (a == b) != c.
    // The tree grows one level deeper with each operator, which is what chain.add() charges for.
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
    case TokenKind::Le: op = TO_LE; break;
    case TokenKind::Ge: op = TO_GE; break;
    case TokenKind::KwIn: op = TO_IN; break;
    case TokenKind::KwInstanceof: op = TO_INSTANCEOF; break;
    case TokenKind::KwNot:
    {
      advance();
      // Prefix negation is written '!', so after an operand "not" must be followed by "in".
      if (token != TokenKind::KwIn)
        error(DR_EXPECTED_TOKEN, "in");
      int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
      chain.add();
      advance();
      BinExpr *in = bin_node(arena, TO_IN, left, binaryRight(&Parser::shift));
      // "a not in b" has no operator of its own and is built as the negation of a in b.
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
    case TokenKind::Shl: op = TO_SHL; break;
    case TokenKind::Shr: op = TO_SHR; break;
    case TokenKind::Ushr: op = TO_USHR; break;
    default: return left;
    }
    chain.add();
    advance();
    // The right operand is read one level down, so "a << b + c" shifts by b + c.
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
      // In a list, "[a -b]" has a blank before the sign and none after it, giving two elements;
      // "[a - b]" and "[a-b]" subtract. The character tested is the one right after the operator,
      // since the next token is not read yet.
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
  // When nullCoalesce has read an operand ahead, this first call returns it; later operands are
  // parsed afresh.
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
  if (Expr *pending = pendingOperand)
  {
    // Cleared before returning, so the operand is used once. Its links and levels were dealt with
    // when it was first read.
    pendingOperand = nullptr;
    return pending;
  }
  NestingGuard guard(this);
  // Every link counts like a left-grouping operator: a chain of 10^5 links would
  // otherwise build a tree that deep, and every recursive walker would overflow.
  ChainCount chain(this);
  Expr *e = primary();
  // Once set, this stays set for the rest of the chain: in "a?.b.c" the plain ".c" is null-safe
  // too, so a null from a?.b passes through it.
  bool nullSafe = false;
  for (;;)
  {
    switch (token)
    {
    case '.':
    case TokenKind::NullGetField:
    case TokenKind::DotDollar:
    case TokenKind::NullDotDollar:
    {
      chain.add();
      // Kept because advance() overwrites token, and the operator is still needed for the message
      // and for the node.
      int64_t op = token;
      if (op == TokenKind::NullGetField || op == TokenKind::NullDotDollar)
        nullSafe = true;
      advance();
      // The flags now describe the field name, so this refuses a blank or line break after the
      // operator, as in "a. b".
      if (lexer.tokenFlags & (Lexer::TF_NEWLINE_BEFORE | Lexer::TF_BLANK_BEFORE))
        error(DR_SPACE_SEP_FIELD_NAME, op == '.'                       ? "."
                                       : op == TokenKind::NullGetField ? "?."
                                       : op == TokenKind::DotDollar    ? ".$"
                                                                       : "?.$");
      const char *name = expectName();
      GetFieldExpr *g = make<GetFieldExpr>(e, name, nullSafe, op == TokenKind::DotDollar || op == TokenKind::NullDotDollar);
      g->setSpan(e->lineStart, e->columnStart, lexer.currentLine, lexer.currentColumn);
      advance();
      e = g;
      break;
    }
    case '(':
    case TokenKind::NullCall:
    {
      chain.add();
      if (token == '(')
      {
        // A '(' at the start of a line still continues the previous expression as a call, with a
        // warning; the '[' case below makes the same layout an error.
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
        // Commas between arguments are optional, so "f(a b)" passes two. This is why signs and
        // brackets after a blank need special care in lists.
        if (token == ',')
          advance();
      }
      // Set while ')' is the current token, so the span ends with the call itself.
      call->setSpan(e->lineStart, e->columnStart, lexer.currentLine, lexer.currentColumn);
      advance();
      e = call;
      break;
    }
    case '[':
    case TokenKind::NullGetSlot:
    {
      chain.add();
      if (token == TokenKind::NullGetSlot)
        nullSafe = true;
      if (lexer.prevToken == '\n')
        error(DR_BROKEN_SLOT_DECLARATION);
      if (token == '[' && (exprContext == EC_FUNCTION_ARGUMENT || exprContext == EC_ARRAY_ELEMENT) && lexer.prevToken != ',' &&
          (lexer.tokenFlags & (Lexer::TF_NEWLINE_BEFORE | Lexer::TF_BLANK_BEFORE)))
        warning(DR_SUSPICIOUS_BRACKET, "[", "access to member");
      advance();
      // The brackets start an inner context, so "f(a[i -1])" subtracts and does not split at the
      // sign.
      Expr *key = expression(EC_INNER);
      GetSlotExpr *g = make<GetSlotExpr>(e, key, nullSafe);
      g->setSpan(e->lineStart, e->columnStart, lexer.currentLine, lexer.currentColumn);
      expect(']');
      advance();
      e = g;
      break;
    }
    case TokenKind::PlusPlus:
    case TokenKind::MinusMinus:
    {
      // After a line break, ++ or -- is left unread and the chain ends, so it can begin the next
      // statement as a prefix operator.
      if (lexer.prevToken == '\n')
        return e;
      IncExpr *inc = make<IncExpr>(IF_POSTFIX, token == TokenKind::PlusPlus ? 1 : -1, e);
      inc->setSpan(e->lineStart, e->columnStart, lexer.currentLine, lexer.currentColumn);
      advance();
      // Returning here ends the chain; no further link is read after a postfix ++ or --.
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
  // snprintf cuts a long file name to fit and still terminates it. The buffer is local, so the
  // result has to be copied into the arena.
  snprintf(buf, sizeof(buf), "(%s:%d)", file, lexer.currentLine);
  return arena->copyText(buf);
}

Expr *Parser::primary()
{
  NestingGuard guard(this);
  int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
  // The operand is a whole postfix chain, so "!a.b" negates a.b, while "!a * b" multiplies the
  // result of !a.
  auto unary = [&](TreeOp op)
  {
    advance();
    Expr *operand = postfixChain();
    UnExpr *u = make<UnExpr>(op, operand);
    u->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
    return u;
  };
  // The argument is built from the current token before this runs, so it is complete when
  // advance() replaces the token's value.
  auto leaf = [&](Expr *e)
  {
    e->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
    advance();
    return e;
  };
  switch (token)
  {
  case TokenKind::Identifier: return leaf(make<Id>(copyString()));
  case TokenKind::StringLiteral: return leaf(make<LiteralExpr>(copyString(), int64_t(lexer.stringLength)));
  case TokenKind::Integer: return leaf(make<LiteralExpr>(lexer.integerValue));
  case TokenKind::Float: return leaf(make<LiteralExpr>(lexer.floatValue));
  case TokenKind::KwNull: return leaf(make<LiteralExpr>());
  case TokenKind::KwTrue: return leaf(make<LiteralExpr>(true));
  case TokenKind::KwFalse: return leaf(make<LiteralExpr>(false));
  case TokenKind::KwLine: return leaf(make<LiteralExpr>(int64_t(lexer.currentLine)));
  case TokenKind::KwFile: return leaf(make<LiteralExpr>(sourceName ? sourceName : ""));
  case TokenKind::KwThis: return leaf(make<Id>("this"));
  case TokenKind::KwConstructor: return leaf(make<Id>("constructor"));
  case TokenKind::KwBase: return leaf(make<BaseExpr>());
  case TokenKind::DoubleColon:
  {
    if (langBits & LANG_FORBID_ROOT_TABLE)
      error(DR_ROOT_TABLE_FORBIDDEN);
    RootTableAccessExpr *r = make<RootTableAccessExpr>();
    r->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
    // The '::' is turned into '.' and not advanced past, so the loop in postfixChain reads the
    // following name as a field of the root table.
    token = '.';
    return r;
  }
  case '(':
  {
    advance();
    // The surrounding context is passed on, so parentheses don't hide an assignment: "if ((a =
    // b))" is refused like "if (a = b)".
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
    if (token == TokenKind::Integer)
    {
      // The sign is folded into the literal. Subtracting as unsigned avoids signed overflow for
      // the smallest value; 5 wraps to 2^64 - 5, which converts to -5.
      LiteralExpr *lit = make<LiteralExpr>(int64_t(0 - uint64_t(lexer.integerValue)));
      return leaf(lit);
    }
    if (token == TokenKind::Float)
      return leaf(make<LiteralExpr>(-lexer.floatValue));
    {
      // Anything other than a number right after the sign, even "-(5)", becomes a negation node
      // over a postfix chain.
      Expr *operand = postfixChain();
      UnExpr *u = make<UnExpr>(TO_NEG, operand);
      u->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
      return u;
    }
  case '~':
    advance();
    // Folded at parse time like the minus sign, so ~5 becomes the literal -6.
    if (token == TokenKind::Integer)
      return leaf(make<LiteralExpr>(int64_t(~lexer.integerValue)));
    {
      Expr *operand = postfixChain();
      UnExpr *u = make<UnExpr>(TO_BNOT, operand);
      u->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
      return u;
    }
  case TokenKind::KwTypeof: return unary(TO_TYPEOF);
  case TokenKind::KwClone: return unary(TO_CLONE);
  case TokenKind::KwResume: return unary(TO_RESUME);
  case TokenKind::KwStatic: return unary(TO_STATIC_MEMO);
  case TokenKind::KwConst: return unary(TO_INLINE_CONST);
  case TokenKind::KwDelete:
  {
    if (langBits & LANG_FORBID_DELETE_OP)
      error(DR_DELETE_OP_FORBIDDEN);
    advance();
    Expr *operand = postfixChain();
    UnExpr *u = make<UnExpr>(TO_DELETE, operand);
    u->setSpan(line, column, operand->lineEnd, operand->columnEnd);
    return u;
  }
  case TokenKind::PlusPlus:
  case TokenKind::MinusMinus:
  {
    int32_t step = token == TokenKind::PlusPlus ? 1 : -1;
    advance();
    // The operand includes its links, so "++a.b" increments the field b.
    Expr *operand = postfixChain();
    IncExpr *inc = make<IncExpr>(IF_PREFIX, step, operand);
    inc->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
    return inc;
  }
  case '[': return arrayLiteral();
  case '{': return tableLiteral();
  case TokenKind::KwFunction:
  case '@': return functionExpression();
  case TokenKind::KwClass:
  {
    // classBody expects to start after the keyword, on '(' or '{'.
    advance();
    ClassDecl *c = classBody();
    DeclExpr *d = make<DeclExpr>(c);
    d->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
    return d;
  }
  case TokenKind::InterpStart: return interpolatedString();
  case TokenKind::CodeBlockStart: return codeBlockExpression();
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
    // Both separators must have been seen: "[1, 2 3]" warns after the 2, and the flag keeps it to
    // one warning per array. The gap before ']' doesn't count as a separator.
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
  // While the members are parsed, a docstring belongs to this table and not to the function or
  // class around it.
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
  if (token == TokenKind::Identifier)
  {
    name = copyString();
    advance();
  }
  expect('(');
  // Done while '(' is still current, so the generated name carries the line the lexer has reached
  // at that point.
  if (!name)
    name = generatedFunctionName();
  advance();
  FunctionDecl *f = createFunction(name, lambda, false);
  f->isPure = attrs & 1;
  f->isNodiscard = attrs & 2;
  // createFunction starts after '(', so the start at the keyword or '@' is filled in here.
  f->setStart(line, column);
  DeclExpr *d = make<DeclExpr>(f);
  d->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
  return d;
}

Expr *Parser::interpolatedString()
{
  int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
  // Both fields must be set before advance(), which reads the next token under them: 1 for the
  // text of the string, 0 for ordinary tokens.
  lexer.interpolationMode = 1;
  lexer.interpolationPartToken = TokenKind::InterpFirstPart;
  advance();
  std::string format;
  std::vector<Expr *> arguments;
  for (;;)
  {
    if (token == TokenKind::EndOfSource)
      break;
    // The comparison relies on the token kinds of the string parts lying next to each other in
    // value.
    if (token < TokenKind::InterpFirstPart || token > TokenKind::InterpLastPart)
      error(DR_EXPECTED_TOKEN, "STRING_LITERAL");
    format.append(lexer.stringValue, lexer.stringLength);
    if (token == TokenKind::InterpLastPart)
      break;
    // The placeholder number is the count of arguments so far, starting at 0. Just the number and
    // the closing brace are added here, so the opening brace has to come with the text before it.
    format += std::to_string(arguments.size());
    lexer.interpolationPartToken = -1;
    lexer.interpolationMode = 0;
    advance();
    // Parsed as a function argument because it becomes one below; a plain assignment inside the
    // braces is therefore refused.
    arguments.push_back(expression(EC_FUNCTION_ARGUMENT));
    if (token != '}')
      error(DR_EXPECTED_TOKEN, "}");
    format += '}';
    // The mode switches while '}' is current, so what follows is read as string text. An inner
    // interpolated string leaves the mode at 0, and this sets it again for the outer one.
    lexer.interpolationMode = 1;
    lexer.interpolationPartToken = TokenKind::InterpNextPart;
    advance();
  }
  // format is destroyed on return, so its bytes are copied into the arena, with their length given
  // separately.
  LiteralExpr *text =
      make<LiteralExpr>(static_cast<const char *>(arena->copyText(format.data(), format.size())), int64_t(format.size()));
  text->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
  Expr *result = text;
  // Without arguments the result is a plain literal. Otherwise it becomes a call of subst on the
  // text, the same shape as text.$subst(x, y), with the arguments in source order.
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
  // Ordinary reading must be back in force before the token after the string is fetched.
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
  // The block holds statements, so the list or condition rules of the surrounding expression must
  // not reach into it.
  exprContext = EC_STATEMENT;
  advance();
  Block *block = blockContents();
  block->isExprBlock = true;
  CodeBlockExpr *c = make<CodeBlockExpr>(block);
  c->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
  expect('}');
  advance();
  // Directives inside the block end with it, as they do for a function body.
  langBits = savedBits;
  exprContext = savedContext;
  return c;
}
} // namespace SDCompilation
