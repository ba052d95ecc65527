/*
 * Provides the printable names of tree ops and operators, and two ways to walk a syntax tree. A
 * walk alternates between two steps: visit or transform picks the handler for a node's op, and a
 * handler that wants to go deeper calls visitChildren or transformChildren on the node. Visiting
 * hands nodes to the visitor, while transforming also stores what each handler returns in the
 * parent's field. Casts rely on the op alone, so it must agree with the node's real class. The
 * numeric order of ops matters as well, because operators are recognised by range.
 */
#include "script/compiler/syntaxTree.h"

// Entries are placed by position, so their order has to follow the order of the op values. A
// surplus entry fails to compile, but a forgotten one does not: the names after it shift down and
// the last slot is left null.
const char *const TREE_OP_NAMES[TREE_OP_COUNT] = {
    "BLOCK",       "IF",
    "WHILE",       "DOWHILE",
    "FOR",         "FOREACH",
    "SWITCH",      "RETURN",
    "YIELD",       "THROW",
    "TRY",         "BREAK",
    "CONTINUE",    "EXPR_STMT",
    "EMPTY",       "DIRECTIVE",
    "IMPORT",      "STATEMENT_MARK",
    "ID",          "COMMA",
    "NULLC",       "ASSIGN",
    "OROR",        "ANDAND",
    "OR",          "XOR",
    "AND",         "NE",
    "EQ",          "3CMP",
    "GE",          "GT",
    "LE",          "LT",
    "IN",          "INSTANCEOF",
    "USHR",        "SHR",
    "SHL",         "MUL",
    "DIV",         "MOD",
    "ADD",         "SUB",
    "NEWSLOT",     "PLUSEQ",
    "MINUSEQ",     "MULEQ",
    "DIVEQ",       "MODEQ",
    "NOT",         "BNOT",
    "NEG",         "TYPEOF",
    "STATIC_MEMO", "INLINE_CONST",
    "RESUME",      "CLONE",
    "PAREN",       "CODE_BLOCK_EXPR",
    "DELETE",      "LITERAL",
    "BASE",        "ROOT_TABLE_ACCESS",
    "INC",         "DECL_EXPR",
    "ARRAYEXPR",   "GETFIELD",
    "SETFIELD",    "GETSLOT",
    "SETSLOT",     "CALL",
    "TERNARY",     "EXTERNAL_VALUE",
    "EXPR_MARK",   "VAR",
    "PARAM",       "CONST",
    "DECL_GROUP",  "DESTRUCTURE",
    "FUNCTION",    "CONSTRUCTOR",
    "CLASS",       "ENUM",
    "TABLE",       "DECLARATION_MARK",
};

// Gives the source spelling of a binary or unary operator, or null where there is none. Null comes
// back for ops outside the range TO_NULLC to TO_NEG and also for the two empty slots inside it, so
// callers need to handle it.
const char *operator_symbol(int32_t op)
{
  // Runs parallel to the ops from TO_NULLC to TO_NEG, 33 entries in all. Following the order of
  // the name table, "ADD" is 22 places after "NULLC" and so finds "+" at index 22. The null
  // entries stand at the places of "IN" and "INSTANCEOF". The escape in the first string keeps two
  // adjacent question marks, which can begin a trigraph, out of the source.
  static const char *const symbols[] = {
      "?\?", "=",  "||", "&&", "|", "^", "&", "!=", "==", "<=>", ">=", ">",  "<=", "<", nullptr, nullptr, ">>>",
      ">>",  "<<", "*",  "/",  "%", "+", "-", "<-", "+=", "-=",  "*=", "/=", "%=", "!", "~",     "-"};
  // This test must come before the subtraction is used as an index, since a smaller op would give
  // a negative one.
  if (op < TO_NULLC || op > TO_NEG)
    return nullptr;
  return symbols[op - TO_NULLC];
}

namespace SDCompilation
{
// Marks the block as a function body as well as storing it, so b must not be null. Code that
// assigns body directly has to set the mark itself, as transformChildren does.
void FunctionDecl::setBody(Block *b)
{
  body = b;
  b->isBody = true;
}

// Calls the one handler that fits this node and does not descend by itself. A handler that returns
// without calling visitChildren therefore skips the whole subtree, which is how a visitor can stop
// early.
void Node::visit(Visitor *v)
{
  // The casts are unchecked: a node whose op does not match its class would be read as the wrong
  // type. A new node kind needs a case here, or it falls to the default and is passed over
  // silently.
  switch (op)
  {
  case TO_BLOCK: v->visitBlock(static_cast<Block *>(this)); return;
  case TO_IF: v->visitIfStatement(static_cast<IfStatement *>(this)); return;
  case TO_WHILE: v->visitWhileStatement(static_cast<WhileStatement *>(this)); return;
  case TO_DOWHILE: v->visitDoWhileStatement(static_cast<DoWhileStatement *>(this)); return;
  case TO_FOR: v->visitForStatement(static_cast<ForStatement *>(this)); return;
  case TO_FOREACH: v->visitForeachStatement(static_cast<ForeachStatement *>(this)); return;
  case TO_SWITCH: v->visitSwitchStatement(static_cast<SwitchStatement *>(this)); return;
  case TO_TRY: v->visitTryStatement(static_cast<TryStatement *>(this)); return;
  case TO_RETURN: v->visitReturnStatement(static_cast<ReturnStatement *>(this)); return;
  case TO_YIELD: v->visitYieldStatement(static_cast<YieldStatement *>(this)); return;
  case TO_THROW: v->visitThrowStatement(static_cast<ThrowStatement *>(this)); return;
  case TO_BREAK: v->visitBreakStatement(static_cast<BreakStatement *>(this)); return;
  case TO_CONTINUE: v->visitContinueStatement(static_cast<ContinueStatement *>(this)); return;
  case TO_EXPR_STMT: v->visitExprStatement(static_cast<ExprStatement *>(this)); return;
  case TO_EMPTY: v->visitEmptyStatement(static_cast<EmptyStatement *>(this)); return;
  case TO_DIRECTIVE: v->visitDirectiveStmt(static_cast<DirectiveStmt *>(this)); return;
  case TO_IMPORT: v->visitImportStmt(static_cast<ImportStmt *>(this)); return;
  case TO_ID: v->visitId(static_cast<Id *>(this)); return;
  case TO_COMMA: v->visitCommaExpr(static_cast<CommaExpr *>(this)); return;
  case TO_CODE_BLOCK_EXPR: v->visitCodeBlockExpr(static_cast<CodeBlockExpr *>(this)); return;
  case TO_LITERAL: v->visitLiteralExpr(static_cast<LiteralExpr *>(this)); return;
  case TO_BASE: v->visitBaseExpr(static_cast<BaseExpr *>(this)); return;
  case TO_ROOT_TABLE_ACCESS: v->visitRootTableAccessExpr(static_cast<RootTableAccessExpr *>(this)); return;
  case TO_INC: v->visitIncExpr(static_cast<IncExpr *>(this)); return;
  case TO_DECL_EXPR: v->visitDeclExpr(static_cast<DeclExpr *>(this)); return;
  case TO_ARRAYEXPR: v->visitArrayExpr(static_cast<ArrayExpr *>(this)); return;
  case TO_GETFIELD: v->visitGetFieldExpr(static_cast<GetFieldExpr *>(this)); return;
  case TO_SETFIELD: v->visitSetFieldExpr(static_cast<SetFieldExpr *>(this)); return;
  case TO_GETSLOT: v->visitGetSlotExpr(static_cast<GetSlotExpr *>(this)); return;
  case TO_SETSLOT: v->visitSetSlotExpr(static_cast<SetSlotExpr *>(this)); return;
  case TO_CALL: v->visitCallExpr(static_cast<CallExpr *>(this)); return;
  case TO_TERNARY: v->visitTerExpr(static_cast<TerExpr *>(this)); return;
  case TO_EXTERNAL_VALUE: v->visitExternalValueExpr(static_cast<ExternalValueExpr *>(this)); return;
  case TO_VAR: v->visitVarDecl(static_cast<VarDecl *>(this)); return;
  case TO_PARAM: v->visitParamDecl(static_cast<ParamDecl *>(this)); return;
  case TO_CONST: v->visitConstDecl(static_cast<ConstDecl *>(this)); return;
  case TO_DECL_GROUP: v->visitDeclGroup(static_cast<DeclGroup *>(this)); return;
  case TO_DESTRUCTURE: v->visitDestructuringDecl(static_cast<DestructuringDecl *>(this)); return;
  case TO_FUNCTION: v->visitFunctionDecl(static_cast<FunctionDecl *>(this)); return;
  case TO_CONSTRUCTOR: v->visitConstructorDecl(static_cast<ConstructorDecl *>(this)); return;
  case TO_CLASS: v->visitClassDecl(static_cast<ClassDecl *>(this)); return;
  case TO_ENUM: v->visitEnumDecl(static_cast<EnumDecl *>(this)); return;
  case TO_TABLE: v->visitTableDecl(static_cast<TableDecl *>(this)); return;
  default:
    // Binary operators, assignments included, share one class and are caught by range. The unary
    // range ends at TO_PAREN, and TO_DELETE is tested apart because it lies outside that range. An
    // op that fits neither, such as a mark, reaches no handler.
    if (op >= TO_NULLC && op <= TO_MODEQ)
      v->visitBinExpr(static_cast<BinExpr *>(this));
    else if ((op >= TO_NOT && op <= TO_PAREN) || op == TO_DELETE)
      v->visitUnExpr(static_cast<UnExpr *>(this));
    return;
  }
}

// Visits the direct children in a fixed order and leaves deeper levels to the visitor's handlers.
// Children tested for null here are optional; the others must be present. Names kept as plain
// fields are not nodes, so a visitor that needs them has to read them from the parent.
void Node::visitChildren(Visitor *v)
{
  switch (op)
  {
  case TO_BLOCK:
    for (Statement *s : static_cast<Block *>(this)->statements)
      s->visit(v);
    return;
  case TO_IF:
  {
    IfStatement *n = static_cast<IfStatement *>(this);
    n->condition->visit(v);
    n->thenBranch->visit(v);
    // A missing else branch is null, not an empty statement.
    if (n->elseBranch)
      n->elseBranch->visit(v);
    return;
  }
  case TO_WHILE:
  {
    WhileStatement *n = static_cast<WhileStatement *>(this);
    n->condition->visit(v);
    n->body->visit(v);
    return;
  }
  case TO_DOWHILE:
  {
    DoWhileStatement *n = static_cast<DoWhileStatement *>(this);
    // The body comes before the condition, the reverse of a while loop, so visits follow the order
    // of execution.
    n->body->visit(v);
    n->condition->visit(v);
    return;
  }
  case TO_FOR:
  {
    ForStatement *n = static_cast<ForStatement *>(this);
    // Each of the three header parts may be absent. The modifier is visited before the body
    // although a for loop runs it afterwards, so a visitor that depends on execution order must
    // handle the loop itself.
    if (n->initializer)
      n->initializer->visit(v);
    if (n->condition)
      n->condition->visit(v);
    if (n->modifier)
      n->modifier->visit(v);
    n->body->visit(v);
    return;
  }
  case TO_FOREACH:
  {
    ForeachStatement *n = static_cast<ForeachStatement *>(this);
    // The loop variables come before the container, so a visitor that records declarations already
    // knows them when it reaches the container expression.
    if (n->key)
      n->key->visit(v);
    if (n->value)
      n->value->visit(v);
    if (n->container)
      n->container->visit(v);
    n->body->visit(v);
    return;
  }
  case TO_SWITCH:
  {
    SwitchStatement *n = static_cast<SwitchStatement *>(this);
    n->subject->visit(v);
    for (SwitchCase &c : n->cases)
    {
      c.value->visit(v);
      c.body->visit(v);
    }
    // The default body is visited after the cases and is null when the switch has none.
    if (n->defaultBody)
      n->defaultBody->visit(v);
    return;
  }
  case TO_RETURN:
  case TO_YIELD:
  case TO_THROW:
    // The three statements share a base class that holds the argument, so one cast serves them
    // all. The argument is null for a bare statement such as a return without a value.
    if (Expr *a = static_cast<TerminateStatement *>(this)->argument)
      a->visit(v);
    return;
  case TO_TRY:
  {
    TryStatement *n = static_cast<TryStatement *>(this);
    n->tryBody->visit(v);
    // The exception name goes straight to visitId without passing through visit, so a visitor
    // receives it as an ordinary identifier and must tell from the enclosing try that it is the
    // catch variable.
    v->visitId(n->exceptionId);
    n->catchBody->visit(v);
    return;
  }
  case TO_EXPR_STMT: static_cast<ExprStatement *>(this)->expression->visit(v); return;
  case TO_COMMA:
    for (Expr *e : static_cast<CommaExpr *>(this)->expressions)
      e->visit(v);
    return;
  case TO_ARRAYEXPR:
    for (Expr *e : static_cast<ArrayExpr *>(this)->elements)
      e->visit(v);
    return;
  case TO_CODE_BLOCK_EXPR: static_cast<CodeBlockExpr *>(this)->block->visit(v); return;
  case TO_INC: static_cast<IncExpr *>(this)->operand->visit(v); return;
  case TO_DECL_EXPR: static_cast<DeclExpr *>(this)->declaration->visit(v); return;
  // The receiver is the only child visited. A visitor that wants the field's name has to take it
  // from the node in visitGetFieldExpr.
  case TO_GETFIELD: static_cast<GetFieldExpr *>(this)->receiver->visit(v); return;
  case TO_SETFIELD:
  {
    SetFieldExpr *n = static_cast<SetFieldExpr *>(this);
    n->receiver->visit(v);
    n->value->visit(v);
    return;
  }
  case TO_GETSLOT:
  {
    GetSlotExpr *n = static_cast<GetSlotExpr *>(this);
    n->receiver->visit(v);
    n->key->visit(v);
    return;
  }
  case TO_SETSLOT:
  {
    SetSlotExpr *n = static_cast<SetSlotExpr *>(this);
    n->receiver->visit(v);
    n->key->visit(v);
    n->value->visit(v);
    return;
  }
  case TO_CALL:
  {
    CallExpr *n = static_cast<CallExpr *>(this);
    // The callee is visited first, then the arguments from left to right.
    n->callee->visit(v);
    for (Expr *a : n->arguments)
      a->visit(v);
    return;
  }
  case TO_TERNARY:
  {
    TerExpr *n = static_cast<TerExpr *>(this);
    // Both outcomes are visited whatever the condition is, since this is a walk over syntax and
    // not an evaluation.
    n->condition->visit(v);
    n->whenTrue->visit(v);
    n->whenFalse->visit(v);
    return;
  }
  case TO_VAR:
  case TO_PARAM:
    // Only the initializer or default value is a child, and it is null when the declaration has
    // none. The declared name is seen through visitVarDecl or visitParamDecl.
    if (Expr *e = static_cast<ValueDecl *>(this)->expression)
      e->visit(v);
    return;
  // Unlike a variable, a constant must have its value, so there is no null test.
  case TO_CONST: static_cast<ConstDecl *>(this)->value->visit(v); return;
  case TO_DECL_GROUP:
    for (VarDecl *d : static_cast<DeclGroup *>(this)->declarations)
      d->visit(v);
    return;
  case TO_DESTRUCTURE:
  {
    DestructuringDecl *n = static_cast<DestructuringDecl *>(this);
    // The declared variables, with any default values of their own, are visited before the
    // expression they are taken from.
    for (VarDecl *d : n->declarations)
      d->visit(v);
    n->initializer->visit(v);
    return;
  }
  case TO_FUNCTION:
  case TO_CONSTRUCTOR:
  {
    // Constructors are walked through the function class. Parameters come first, so their default
    // values are seen before the body, and a nested function is entered like any other child
    // unless the visitor's handler stops it.
    FunctionDecl *n = static_cast<FunctionDecl *>(this);
    for (ParamDecl *p : n->parameters)
      p->visit(v);
    n->body->visit(v);
    return;
  }
  case TO_CLASS:
  {
    ClassDecl *n = static_cast<ClassDecl *>(this);
    // The key and the base are both optional. For the members, each key is visited just before its
    // value.
    if (n->classKey)
      n->classKey->visit(v);
    if (n->classBase)
      n->classBase->visit(v);
    for (TableMember &m : n->members)
    {
      m.key->visit(v);
      m.value->visit(v);
    }
    return;
  }
  case TO_TABLE:
    for (TableMember &m : static_cast<TableDecl *>(this)->members)
    {
      m.key->visit(v);
      m.value->visit(v);
    }
    return;
  default:
    // The ranges must stay the same as in visit. Ops that match neither, such as identifiers,
    // literals, break, imports and enums, have no children visited here.
    if (op >= TO_NULLC && op <= TO_MODEQ)
    {
      BinExpr *n = static_cast<BinExpr *>(this);
      n->left->visit(v);
      n->right->visit(v);
    }
    else if ((op >= TO_NOT && op <= TO_PAREN) || op == TO_DELETE)
      static_cast<UnExpr *>(this)->operand->visit(v);
    return;
  }
}

// Returns the node that should stand in this node's place, which may be the node itself. Nothing
// is stored here: a caller that ignores the result, for instance at the root of a tree, loses the
// replacement.
Node *Node::transform(Transformer *t)
{
  switch (op)
  {
  case TO_BLOCK: return t->transformBlock(static_cast<Block *>(this));
  case TO_IF: return t->transformIfStatement(static_cast<IfStatement *>(this));
  case TO_WHILE: return t->transformWhileStatement(static_cast<WhileStatement *>(this));
  case TO_DOWHILE: return t->transformDoWhileStatement(static_cast<DoWhileStatement *>(this));
  case TO_FOR: return t->transformForStatement(static_cast<ForStatement *>(this));
  case TO_FOREACH: return t->transformForeachStatement(static_cast<ForeachStatement *>(this));
  case TO_SWITCH: return t->transformSwitchStatement(static_cast<SwitchStatement *>(this));
  case TO_TRY: return t->transformTryStatement(static_cast<TryStatement *>(this));
  case TO_RETURN: return t->transformReturnStatement(static_cast<ReturnStatement *>(this));
  case TO_YIELD: return t->transformYieldStatement(static_cast<YieldStatement *>(this));
  case TO_THROW: return t->transformThrowStatement(static_cast<ThrowStatement *>(this));
  case TO_BREAK: return t->transformBreakStatement(static_cast<BreakStatement *>(this));
  case TO_CONTINUE: return t->transformContinueStatement(static_cast<ContinueStatement *>(this));
  case TO_EXPR_STMT: return t->transformExprStatement(static_cast<ExprStatement *>(this));
  case TO_EMPTY: return t->transformEmptyStatement(static_cast<EmptyStatement *>(this));
  case TO_ID: return t->transformId(static_cast<Id *>(this));
  case TO_COMMA: return t->transformCommaExpr(static_cast<CommaExpr *>(this));
  case TO_CODE_BLOCK_EXPR: return t->transformCodeBlockExpr(static_cast<CodeBlockExpr *>(this));
  case TO_LITERAL: return t->transformLiteralExpr(static_cast<LiteralExpr *>(this));
  case TO_BASE: return t->transformBaseExpr(static_cast<BaseExpr *>(this));
  case TO_ROOT_TABLE_ACCESS: return t->transformRootTableAccessExpr(static_cast<RootTableAccessExpr *>(this));
  case TO_INC: return t->transformIncExpr(static_cast<IncExpr *>(this));
  case TO_DECL_EXPR: return t->transformDeclExpr(static_cast<DeclExpr *>(this));
  case TO_ARRAYEXPR: return t->transformArrayExpr(static_cast<ArrayExpr *>(this));
  case TO_GETFIELD: return t->transformGetFieldExpr(static_cast<GetFieldExpr *>(this));
  case TO_SETFIELD: return t->transformSetFieldExpr(static_cast<SetFieldExpr *>(this));
  case TO_GETSLOT: return t->transformGetSlotExpr(static_cast<GetSlotExpr *>(this));
  case TO_SETSLOT: return t->transformSetSlotExpr(static_cast<SetSlotExpr *>(this));
  case TO_CALL: return t->transformCallExpr(static_cast<CallExpr *>(this));
  case TO_TERNARY: return t->transformTerExpr(static_cast<TerExpr *>(this));
  case TO_EXTERNAL_VALUE: return t->transformExternalValueExpr(static_cast<ExternalValueExpr *>(this));
  case TO_VAR: return t->transformVarDecl(static_cast<VarDecl *>(this));
  case TO_PARAM: return t->transformParamDecl(static_cast<ParamDecl *>(this));
  case TO_CONST: return t->transformConstDecl(static_cast<ConstDecl *>(this));
  case TO_DECL_GROUP: return t->transformDeclGroup(static_cast<DeclGroup *>(this));
  case TO_DESTRUCTURE: return t->transformDestructuringDecl(static_cast<DestructuringDecl *>(this));
  case TO_FUNCTION: return t->transformFunctionDecl(static_cast<FunctionDecl *>(this));
  case TO_CONSTRUCTOR: return t->transformConstructorDecl(static_cast<ConstructorDecl *>(this));
  case TO_CLASS: return t->transformClassDecl(static_cast<ClassDecl *>(this));
  case TO_ENUM: return t->transformEnumDecl(static_cast<EnumDecl *>(this));
  case TO_TABLE: return t->transformTableDecl(static_cast<TableDecl *>(this));
  default:
    // Uses the same operator ranges as visit.
    if (op >= TO_NULLC && op <= TO_MODEQ)
      return t->transformBinExpr(static_cast<BinExpr *>(this));
    if ((op >= TO_NOT && op <= TO_PAREN) || op == TO_DELETE)
      return t->transformUnExpr(static_cast<UnExpr *>(this));
    // Ops without a handler stay as they are. Directives and imports end up here, because the
    // switch above has no case for them although visit does.
    return this;
  }
}

namespace
{
// Overwrites the field with the transformed child. The cast back to T is unchecked, so a handler
// must return a node that fits the field: an Expr field takes any expression, but a function's
// body has to stay a Block and an entry of a declaration group a VarDecl. The old child is not
// freed here. A null result is stored as it is, which only optional fields can bear.
template <typename T> void replace(T *&field, Transformer *t)
{
  field = static_cast<T *>(field->transform(t));
}
// For optional children: an absent one stays absent, and the transformer is not told about it.
template <typename T> void replace_if(T *&field, Transformer *t)
{
  if (field)
    replace(field, t);
}
} // namespace

// The rewriting counterpart of visitChildren, with the same children in the same order. A child
// field added to a node class must be added to both, or one kind of walk will miss it.
void Node::transformChildren(Transformer *t)
{
  switch (op)
  {
  case TO_BLOCK:
    // The loop variable is a reference to the list's own pointer; with a plain copy the
    // replacement would be lost. The same holds for the other lists below. Entries are exchanged
    // one for one, so the list's length does not change here.
    for (Statement *&s : static_cast<Block *>(this)->statements)
      replace(s, t);
    return;
  case TO_IF:
  {
    IfStatement *n = static_cast<IfStatement *>(this);
    replace(n->condition, t);
    replace(n->thenBranch, t);
    replace_if(n->elseBranch, t);
    return;
  }
  case TO_WHILE:
  {
    WhileStatement *n = static_cast<WhileStatement *>(this);
    replace(n->condition, t);
    replace(n->body, t);
    return;
  }
  case TO_DOWHILE:
  {
    DoWhileStatement *n = static_cast<DoWhileStatement *>(this);
    replace(n->body, t);
    replace(n->condition, t);
    return;
  }
  case TO_FOR:
  {
    ForStatement *n = static_cast<ForStatement *>(this);
    // A null returned for a header part simply removes it, since later walks test these three
    // fields. The body has no such test and must remain a node.
    replace_if(n->initializer, t);
    replace_if(n->condition, t);
    replace_if(n->modifier, t);
    replace(n->body, t);
    return;
  }
  case TO_FOREACH:
  {
    ForeachStatement *n = static_cast<ForeachStatement *>(this);
    replace_if(n->key, t);
    replace_if(n->value, t);
    replace_if(n->container, t);
    replace(n->body, t);
    return;
  }
  case TO_SWITCH:
  {
    SwitchStatement *n = static_cast<SwitchStatement *>(this);
    replace(n->subject, t);
    for (SwitchCase &c : n->cases)
    {
      replace(c.value, t);
      replace(c.body, t);
    }
    replace_if(n->defaultBody, t);
    return;
  }
  case TO_RETURN:
  case TO_YIELD:
  case TO_THROW: replace_if(static_cast<TerminateStatement *>(this)->argument, t); return;
  case TO_TRY:
  {
    TryStatement *n = static_cast<TryStatement *>(this);
    replace(n->tryBody, t);
    // Goes through transform, unlike the visiting walk, and the result must again be an Id because
    // the field has that type.
    replace(n->exceptionId, t);
    replace(n->catchBody, t);
    return;
  }
  case TO_EXPR_STMT: replace(static_cast<ExprStatement *>(this)->expression, t); return;
  case TO_COMMA:
    for (Expr *&e : static_cast<CommaExpr *>(this)->expressions)
      replace(e, t);
    return;
  case TO_ARRAYEXPR:
    for (Expr *&e : static_cast<ArrayExpr *>(this)->elements)
      replace(e, t);
    return;
  case TO_CODE_BLOCK_EXPR: replace(static_cast<CodeBlockExpr *>(this)->block, t); return;
  case TO_INC: replace(static_cast<IncExpr *>(this)->operand, t); return;
  case TO_DECL_EXPR: replace(static_cast<DeclExpr *>(this)->declaration, t); return;
  case TO_GETFIELD: replace(static_cast<GetFieldExpr *>(this)->receiver, t); return;
  case TO_SETFIELD:
  {
    SetFieldExpr *n = static_cast<SetFieldExpr *>(this);
    replace(n->receiver, t);
    replace(n->value, t);
    return;
  }
  case TO_GETSLOT:
  {
    GetSlotExpr *n = static_cast<GetSlotExpr *>(this);
    replace(n->receiver, t);
    replace(n->key, t);
    return;
  }
  case TO_SETSLOT:
  {
    SetSlotExpr *n = static_cast<SetSlotExpr *>(this);
    replace(n->receiver, t);
    replace(n->key, t);
    replace(n->value, t);
    return;
  }
  case TO_CALL:
  {
    CallExpr *n = static_cast<CallExpr *>(this);
    replace(n->callee, t);
    for (Expr *&a : n->arguments)
      replace(a, t);
    return;
  }
  case TO_TERNARY:
  {
    TerExpr *n = static_cast<TerExpr *>(this);
    replace(n->condition, t);
    replace(n->whenTrue, t);
    replace(n->whenFalse, t);
    return;
  }
  case TO_VAR:
  case TO_PARAM: replace_if(static_cast<ValueDecl *>(this)->expression, t); return;
  case TO_CONST: replace(static_cast<ConstDecl *>(this)->value, t); return;
  case TO_DECL_GROUP:
    for (VarDecl *&d : static_cast<DeclGroup *>(this)->declarations)
      replace(d, t);
    return;
  case TO_DESTRUCTURE:
  {
    // Each replacement must still be a VarDecl, while the initializer may become any expression.
    DestructuringDecl *n = static_cast<DestructuringDecl *>(this);
    for (VarDecl *&d : n->declarations)
      replace(d, t);
    replace(n->initializer, t);
    return;
  }
  case TO_FUNCTION:
  case TO_CONSTRUCTOR:
  {
    FunctionDecl *n = static_cast<FunctionDecl *>(this);
    for (ParamDecl *&p : n->parameters)
      replace(p, t);
    replace(n->body, t);
    // The transformer may have returned a new block that lacks the mark, and replace bypasses
    // setBody, so the mark is set again. This also means that the body must not be transformed to
    // null.
    n->body->isBody = true;
    return;
  }
  case TO_CLASS:
  {
    ClassDecl *n = static_cast<ClassDecl *>(this);
    replace_if(n->classKey, t);
    replace_if(n->classBase, t);
    // Taking each member by reference lets the new key and value land in the class itself and not
    // in a copy.
    for (TableMember &m : n->members)
    {
      replace(m.key, t);
      replace(m.value, t);
    }
    return;
  }
  case TO_TABLE:
    for (TableMember &m : static_cast<TableDecl *>(this)->members)
    {
      replace(m.key, t);
      replace(m.value, t);
    }
    return;
  default:
    // A binary node keeps its own op and class here; only its operands are exchanged. Replacing
    // the operator node itself is up to transformBinExpr, whose result the parent stores.
    if (op >= TO_NULLC && op <= TO_MODEQ)
    {
      BinExpr *n = static_cast<BinExpr *>(this);
      replace(n->left, t);
      replace(n->right, t);
    }
    else if ((op >= TO_NOT && op <= TO_PAREN) || op == TO_DELETE)
      replace(static_cast<UnExpr *>(this)->operand, t);
    return;
  }
}
} // namespace SDCompilation
