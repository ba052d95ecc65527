// Functions, attributes, type annotations, class bodies and member lists, directives,
// imports and docstrings.
#include "script/compiler/parser.h"

#include <string.h>

#include "script/vm/functionTypes.h"

namespace SDCompilation
{
namespace
{
// Builds arena nodes for imports, directives, docstrings, type annotations, attributes, functions
// and class or table members, driven by the current token. A class body goes through memberList,
// which calls createFunction for methods; createFunction in turn uses typeAnnotation for
// parameters and results. Functions and classes push the address of their docstring field while
// their body is parsed, so storeDocstring finds the innermost one on top. Directives change
// langBits for what follows, and createFunction puts the old bits back after a body. The code
// after error() relies on it not returning, and token text has to be copied before advance()
// replaces it.
bool is_identifier(int64_t token, const Lexer &lexer, const char *word)
{
  return token == TokenKind::Identifier && strcmp(lexer.stringValue, word) == 0;
}
} // namespace

Statement *Parser::importStatement()
{
  int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
  ImportStmt *s = make<ImportStmt>(arena);
  // The statement's leading word is still the current token here, and its text alone selects
  // between the two import forms.
  if (strcmp(lexer.stringValue, "import") == 0)
  {
    advance();
    expectNamed(TokenKind::StringLiteral, "module name string");
    s->moduleName = copyString();
    s->nameCol = lexer.tokenStartColumn;
    s->aliasCol = s->nameCol;
    advance();
    // "as" arrives as an ordinary identifier and is matched by its text, so it acts as a keyword
    // just in this position.
    if (is_identifier(token, lexer, "as"))
    {
      advance();
      expectNamed(TokenKind::Identifier, "identifier");
      s->moduleAlias = copyString();
      s->aliasCol = lexer.tokenStartColumn;
      advance();
    }
  }
  else
  {
    advance();
    expectNamed(TokenKind::StringLiteral, "module name");
    s->moduleName = copyString();
    advance();
    if (!is_identifier(token, lexer, "import"))
      error(DR_EXPECTED_TOKEN, "import");
    advance();
    // Columns come from the first imported item, so this has to run after the advance past
    // "import".
    s->nameCol = s->aliasCol = lexer.tokenStartColumn;
    for (;;)
    {
      if (token != TokenKind::Identifier && token != '*')
        error(DR_EXPECTED_TOKEN, "identifier or *");
      bool wildcard = token == '*';
      // The slot is filled before advance() because its text, line and column all belong to the
      // current token. "*" is a string literal of the program and needs no arena copy.
      ImportSlot slot{wildcard ? "*" : copyString(), nullptr, lexer.tokenStartLine, lexer.tokenStartColumn};
      advance();
      if (is_identifier(token, lexer, "as"))
      {
        advance();
        expectNamed(TokenKind::Identifier, "identifier");
        if (wildcard)
          error(DR_LITERAL, "cannot rename *");
        slot.alias = copyString();
        advance();
      }
      s->slots.push_back(slot);
      if (token != ',')
        break;
      // After a comma the loop demands another name or "*", so a trailing comma in the list is an
      // error.
      advance();
    }
  }
  s->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
  return s;
}

Statement *Parser::directiveStatement()
{
  const char *word = lexer.stringValue;
  // The prefix has eight characters, so "default:abc" is looked up as "abc" with toDefault set.
  // The pointer moves inside the lexer's own text, which is why word is used up before advance().
  bool toDefault = strncmp(word, "default:", 8) == 0;
  if (toDefault)
    word += 8;
  const DirectiveRow *row = nullptr;
  for (const DirectiveRow &r : DIRECTIVE_TABLE)
    if (strcmp(r.word, word) == 0)
    {
      row = &r;
      break;
    }
  if (!row)
    error(DR_UNSUPPORTED_DIRECTIVE, word);
  DirectiveStmt *d = make<DirectiveStmt>(row->setBits, row->clearBits, toDefault);
  // Setting comes before clearing, so a bit present in both masks ends up cleared. For example
  // bits 5 with set 2 and clear 1 become 7, then 6. The cast precedes the complement so that the
  // high bits of the mask are ones and survive.
  langBits = (langBits | row->setBits) & ~uint64_t(row->clearBits);
  // The "default:" form changes the current parse as above and also the bits held by the host,
  // which outlive this statement.
  if (toDefault)
    host->setDefaultLanguageBits((host->defaultLanguageBits() | row->setBits) & ~uint64_t(row->clearBits));
  advance();
  return d;
}

// The docstring goes into the slot on top: the innermost function, class or table being
// parsed. It is copied into the tree's arena, so the tree never depends on a string
// that nothing holds a reference to.
void Parser::storeDocstring()
{
  // back() needs a slot on the stack, so whoever parses a docstring must have pushed one first. A
  // null slot means no docstring has been stored yet, which is how a second one is detected.
  const char **slot = docstringSlots.back();
  if (*slot)
    error(DR_MULTIPLE_DOCSTRINGS);
  *slot = copyString();
}

Statement *Parser::docstringStatement()
{
  storeDocstring();
  // The text already sits in the slot; the empty statement just gives the caller a node to put in
  // its statement list.
  EmptyStatement *s = make<EmptyStatement>();
  advance();
  return s;
}

// Entered on the token before the first type name, such as ':'. The masks of the names joined by
// '|' are combined with OR, so masks 1 and 4 give 5. An opening parenthesis must be matched by a
// closing one.
uint32_t Parser::typeAnnotation(bool lineBreakEnds)
{
  advance();
  bool paren = token == '(';
  if (paren)
    advance();
  uint32_t mask = 0;
  for (;;)
  {
    // null, function and class have their own token kinds, so their spelling is supplied here for
    // the same name lookup that identifiers go through.
    const char *name = nullptr;
    switch (token)
    {
    case TokenKind::Identifier: name = lexer.stringValue; break;
    case TokenKind::KwNull: name = "null"; break;
    case TokenKind::KwFunction: name = "function"; break;
    case TokenKind::KwClass: name = "class"; break;
    default: error(DR_EXPECTED_TOKEN, "TYPE_NAME");
    }
    uint32_t m = 0;
    const char *suggestion = nullptr;
    if (!lookup_type_name(name, strlen(name), m, suggestion))
    {
      if (suggestion)
        error(DR_INVALID_TYPE_NAME_SUGGEST, name, suggestion);
      error(DR_INVALID_TYPE_NAME, name);
    }
    mask |= m;
    advance();
    if (token != '|')
      break;
    // With lineBreakEnds set and no parentheses, a '|' that starts a new line is left unread for
    // the caller. Inside parentheses the list may run over several lines.
    if (lineBreakEnds && !paren && (lexer.tokenFlags & Lexer::TF_NEWLINE_BEFORE))
      break;
    advance();
  }
  if (paren)
  {
    expect(')');
    advance();
  }
  return mask;
}

// Returns 0 and reads nothing when there is no '['. Otherwise bit 1 stands for pure and bit 2 for
// nodiscard, which callers test with attrs & 1 and attrs & 2.
uint32_t Parser::attributes()
{
  if (token != '[')
    return 0;
  advance();
  uint32_t bits = 0;
  while (token != ']')
  {
    if (token != TokenKind::Identifier)
      error(DR_EXPECTED_TOKEN, "attribute name");
    uint32_t bit = 0;
    if (strcmp(lexer.stringValue, "pure") == 0)
      bit = 1;
    else if (strcmp(lexer.stringValue, "nodiscard") == 0)
      bit = 2;
    else
      error(DR_EXPECTED_TOKEN, "valid attribute name");
    if (bits & bit)
      error(DR_DUPLICATE_ATTRIBUTE, lexer.stringValue);
    bits |= bit;
    advance();
    // The comma is optional, so "[pure nodiscard]" and "[pure, nodiscard]" both give 3.
    if (token == ',')
      advance();
  }
  advance();
  return bits;
}

// Entered just after the '(' of the parameter list. It fills in parameters, result type, body and
// end position; the start position and the attribute flags are left to the caller.
FunctionDecl *Parser::createFunction(const char *name, bool lambda, bool ctor)
{
  NestingGuard guard(this);
  FunctionDecl *f = ctor ? make<ConstructorDecl>(arena, name) : make<FunctionDecl>(arena, name);
  bool sawDefault = false;
  while (token != ')')
  {
    if (token == TokenKind::VarParams)
    {
      if (sawDefault)
        error(DR_VARGS_AND_DEFAULT_PARAMS);
      int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
      ParamDecl *p = make<ParamDecl>("vargv", nullptr);
      p->isVararg = true;
      f->isVararg = true;
      advance();
      if (token == ':')
        p->typeMask = typeAnnotation(false);
      // The token after the parameter has already been read, so one column is taken off to step
      // back over the single-character ')' that must follow.
      p->setSpan(line, column, lexer.currentLine, lexer.currentColumn - 1);
      f->parameters.push_back(p);
      if (token != ')')
        error(DR_EXPECTED_TOKEN, ")");
      break;
    }
    if (!isName())
      error(DR_EXPECTED_TOKEN, "IDENTIFIER");
    int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
    const char *paramName = expectName();
    advance();
    uint32_t mask = TYPE_MASK_ALL;
    if (token == ':')
      mask = typeAnnotation(false);
    Expr *def = nullptr;
    if (token == '=')
    {
      advance();
      def = expression(EC_INNER);
      // From here on each named parameter needs a default: in "(a, b = 1, c)" the parameter c
      // fails because '=' is expected after it.
      sawDefault = true;
    }
    else if (sawDefault)
      error(DR_EXPECTED_TOKEN, "=");
    ParamDecl *p = make<ParamDecl>(paramName, def);
    p->typeMask = mask;
    p->setSpan(line, column, lexer.currentLine, lexer.currentColumn - 1);
    f->parameters.push_back(p);
    // The loop condition is tested again after a comma, so "(a, b,)" is accepted.
    if (token == ',')
    {
      advance();
      continue;
    }
    if (token != ')')
      error(DR_EXPECTED_TOKEN, ") or ,");
  }
  advance();
  if (token == ':')
    f->resultTypeMask = typeAnnotation(false);

  // Saved so that a directive inside the body loses its effect when the function ends.
  uint64_t savedBits = langBits;
  // Pushed after the parameters are parsed, so the slot covers the body and not the default
  // values.
  docstringSlots.push_back(&f->docstring);
  Block *body = nullptr;
  // A lambda's single expression is wrapped in a return inside a one-statement block, so both
  // kinds of function hand a Block to setBody.
  if (lambda)
  {
    Expr *e = expression(EC_STATEMENT);
    ReturnStatement *r = make<ReturnStatement>(e);
    r->isLambdaResult = true;
    r->copySpan(e);
    body = make<Block>(arena);
    body->statements.reserve(1);
    body->statements.push_back(r);
    body->copySpan(e);
  }
  else
  {
    if (token != '{')
      error(DR_EXPECTED_TOKEN, "{");
    checkEgyptBraces();
    // The downcast rests on the '{' check above: the statement that starts there is taken to be a
    // Block.
    body = static_cast<Block *>(statement());
  }
  docstringSlots.pop_back();
  // When a line break was passed after the body, the lexer already stands on a later line, so the
  // end is taken from the previous token.
  if (lexer.prevToken == '\n')
    f->setEnd(lexer.prevEndLine, lexer.prevEndColumn);
  else
    f->setEnd(lexer.currentLine, lexer.currentColumn);
  f->setBody(body);
  f->sourceName = sourceName;
  f->isLambda = lambda;
  langBits = savedBits;
  return f;
}

ClassDecl *Parser::classBody()
{
  NestingGuard guard(this);
  int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
  Expr *base = nullptr;
  if (token == '(')
  {
    advance();
    base = expression(EC_INNER);
    expect(')');
    advance();
  }
  expect('{');
  checkEgyptBraces();
  advance();
  ClassDecl *c = make<ClassDecl>(arena, nullptr, base);
  // The slot must be on the stack before memberList runs, since that is where a docstring among
  // the members is stored.
  docstringSlots.push_back(&c->docstring);
  memberList(c, ';', true);
  docstringSlots.pop_back();
  c->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
  return c;
}

// Entered after '{' and consumes the closing '}'. Classes pass ';' and table literals ',' as
// separator; isClass also decides whether static, shorthand and string-key members are accepted.
void Parser::memberList(TableDecl *decl, int64_t separator, bool isClass)
{
  NestingGuard guard(this);
  while (token != '}')
  {
    uint32_t flags = 0;
    if (isClass && token == TokenKind::KwStatic)
    {
      flags |= TMF_STATIC;
      advance();
    }
    Expr *key = nullptr;
    Expr *value = nullptr;
    if (token == TokenKind::KwFunction || token == TokenKind::KwConstructor)
    {
      bool ctor = token == TokenKind::KwConstructor;
      int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
      advance();
      // Attributes stand between the keyword and the name, as in "function [pure] f()".
      uint32_t attrs = attributes();
      const char *name = "constructor";
      if (!ctor)
      {
        name = expectName();
        advance();
      }
      key = make<LiteralExpr>(name);
      key->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
      expect('(');
      advance();
      FunctionDecl *f = createFunction(name, false, ctor);
      f->isPure = attrs & 1;
      f->isNodiscard = attrs & 2;
      f->setStart(line, column);
      value = make<DeclExpr>(f);
      value->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
    }
    else if (token == TokenKind::DocString)
    {
      // A docstring adds no member; it goes to the class or table whose slot is on top.
      storeDocstring();
      advance();
      continue;
    }
    else if (token == TokenKind::Directive)
    {
      // A directive among the members switches the language from here on, and stays
      // in force after the body.
      directiveStatement();
      continue;
    }
    else if (token == '[')
    {
      advance();
      key = expression(EC_INNER);
      expect(']');
      advance();
      expect('=');
      advance();
      value = expression(EC_INNER);
      // Marks a key computed by an expression, in contrast to the literal names built in the other
      // branches.
      flags |= TMF_DYNAMIC_KEY;
    }
    else if (token == TokenKind::Identifier)
    {
      int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
      const char *name = copyString();
      key = make<LiteralExpr>(name);
      key->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
      advance();
      if (isClass)
      {
        if (token != '=')
          error(DR_EXPECTED_TOKEN, "=");
        advance();
        value = expression(EC_INNER);
      }
      else if (token == ',' || token == TokenKind::Identifier || token == '}' || token == '[' || token == TokenKind::KwFunction)
      {
        // Table shorthand: "{x, y}" takes the values of the variables x and y. The tokens tested
        // above are those that show the member ended right after its name.
        value = make<Id>(name);
        value->copySpan(key);
      }
      else if (token == '=')
      {
        advance();
        value = expression(EC_INNER);
      }
      else
        error(DR_EXPECTED_TOKEN, "=");
    }
    else if (!isClass && token == TokenKind::StringLiteral)
    {
      int line = lexer.tokenStartLine, column = lexer.tokenStartColumn;
      key = make<LiteralExpr>(copyString(), int64_t(lexer.stringLength));
      key->setSpan(line, column, lexer.currentLine, lexer.currentColumn);
      advance();
      expect(':');
      advance();
      value = expression(EC_INNER);
      flags |= TMF_JSON;
    }
    else
      error(DR_EXPECTED_TOKEN, "IDENTIFIER");
    decl->members.push_back(TableMember{key, value, flags});
    // The separator is optional, so "{a = 1 b = 2}" holds two members. The wrong separator is left
    // unread and fails as the start of the next member.
    if (token == separator)
      advance();
  }
  advance();
}
} // namespace SDCompilation
