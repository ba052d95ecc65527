/*
 * Writes a syntax tree as indented text by walking it twice with the same dump functions. The
 * first walk only records the depth of each line in lineDepths; the second writes, looking ahead
 * in that list to see which lines have later siblings and so which prefix to draw. visitNode picks
 * a dump function by tree op, and that function writes its header line and walks into its parts
 * through child, section and numbered. A dump function must therefore produce the same lines in
 * the same order on both walks.
 */
#include "script/compiler/treeDump.h"

#include <stdarg.h>
#include <stdio.h>

#include "script/vm/functionTypes.h"

namespace SDCompilation
{
namespace
{
// Indexed by tree op minus TO_NULLC, so the order must follow the op enum; an op inserted in that
// range without a text here would shift the later names. The unknown-op entry near the end holds
// the place of an op in the range that has no operator text.
const char *const OPERATOR_TEXTS[] = {
    "?\?",    "=",     "||", "&&",           "|",     "^",  "&",  "!=", "==", "<=>",    ">=",          ">",
    "<=",     "<",     "IN", "INSTANCEOF",   ">>>",   ">>", "<<", "*",  "/",  "%",      "+",           "-",
    "<-",     "+=",    "-=", "*=",           "/=",    "%=", "!",  "~",  "-",  "TYPEOF", "STATIC_MEMO", "INLINE_CONST",
    "RESUME", "CLONE", "(",  "<UNKNOWN_OP>", "DELETE"};

const char *operator_text(int32_t op)
{
  if (op < TO_NULLC || op > TO_DELETE)
    return "<UNKNOWN_OP>";
  return OPERATOR_TEXTS[op - TO_NULLC];
}
} // namespace

void IndentedTreeRenderer::render(Node *root)
{
  recording = true;
  depth = 0;
  lineIndex = 0;
  root->visit(this);
  recording = false;
  // The second walk has to count lines from 0 again, because drawIndent uses lineIndex to find the
  // recorded depth of the line it is about to write.
  depth = 0;
  lineIndex = 0;
  root->visit(this);
}

// Starts one output line at the current depth, with two characters of prefix per level.
// siblingCounters[i] holds how many lines remain, this one included, up to the last sibling in
// column i; 0 leaves the column blank. For lines at depths 0, 1, 2, 1 the second line sets column
// 0 to 3 and draws a branch, the third draws a bar there with 2 left, and the fourth draws the
// corner with 1 left.
void IndentedTreeRenderer::drawIndent()
{
  if (recording)
  {
    lineDepths.push_back(int32_t(depth));
    lineIndex++;
    return;
  }
  size_t n = size_t(depth);
  if (siblingCounters.size() < n + 1)
    siblingCounters.resize(n + 1, 0);
  if (n > 0)
  {
    // A shallower line before this one means that a new group of siblings opens here, so its
    // column needs a fresh count. Later siblings find the count already running.
    if (lineIndex == 0 || size_t(lineDepths[lineIndex - 1]) < n)
    {
      uint32_t last = lineIndex;
      // The group ends at the first line shallower than n. Deeper lines belong to descendants;
      // they cannot be the last sibling, but they stay in the span because the column is drawn
      // beside them too.
      for (uint32_t j = lineIndex; j < lineDepths.size() && size_t(lineDepths[j]) >= n; j++)
        if (size_t(lineDepths[j]) == n)
          last = j;
      siblingCounters[n - 1] = last == lineIndex ? 0 : int32_t(last - lineIndex + 1);
    }
    for (size_t i = 0; i < n; i++)
    {
      int32_t &c = siblingCounters[i];
      // Two or more means that a sibling is still to come: a branch in the line's own column, a
      // plain bar in the outer ones.
      if (c >= 2)
        output->writeString(i == n - 1 ? "|-" : "| ");
      else if (c == 1)
        output->writeString("`-");
      else
        output->writeString("  ");
      if (c > 0)
        c--;
    }
  }
  lineIndex++;
}

// Begins a new line, so it is called once per output line on both walks; the recording walk needs
// only the depth that drawIndent notes. Text that continues the line goes through print.
void IndentedTreeRenderer::printIndented(const char *format, ...)
{
  drawIndent();
  if (recording)
    return;
  char buf[256];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  output->writeString(buf);
}

void IndentedTreeRenderer::print(const char *format, ...)
{
  // The line was already counted when printIndented or label began it, so the recording walk has
  // nothing to add here.
  if (recording)
    return;
  char buf[256];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  output->writeString(buf);
}

// Writes at depth d and puts the caller's depth back. With an empty text it draws only the prefix,
// and the caller finishes the line with print; this is how lines with formatted text are placed at
// another depth.
void IndentedTreeRenderer::label(int64_t d, const char *text)
{
  int64_t saved = depth;
  depth = d;
  printIndented("%s", text);
  depth = saved;
}

// visitNode takes the node's depth from the member, so it is set for the visit and restored after
// it. The node must not be null; parts that may be missing go through optionalSection or a test in
// the caller.
void IndentedTreeRenderer::child(Node *node, int64_t d)
{
  int64_t saved = depth;
  depth = d;
  node->visit(this);
  depth = saved;
}

// The text lives in typeBuffer and the next call overwrites it, so use it at most once among the
// arguments of one print.
const char *IndentedTreeRenderer::typeText(uint32_t mask)
{
  type_mask_to_string(typeBuffer, sizeof(typeBuffer), mask);
  return typeBuffer;
}

void IndentedTreeRenderer::section(int64_t d, const char *text, Node *part)
{
  label(d + 1, text);
  child(part, d + 2);
}

void IndentedTreeRenderer::optionalSection(int64_t d, const char *text, Node *part)
{
  if (part)
    section(d, text, part);
}

void IndentedTreeRenderer::numbered(int64_t d, const char *text, int k, Node *part)
{
  int64_t saved = depth;
  depth = d;
  printIndented("%s #%d\n", text, k);
  depth = saved;
  child(part, d + 1);
}

// Each function writes one node whose line stands at depth d; pos is the position text
// that ends its header line.
struct IndentedTreeRenderer::Kinds
{
  using R = IndentedTreeRenderer;
  using DumpFn = void (*)(R &r, Node *node, int64_t d, const char *pos);

  static void block(R &r, Node *node, int64_t d, const char *pos)
  {
    Block *b = static_cast<Block *>(node);
    r.printIndented("Block isRoot = %d, isBody = %d%s\n", int(b->isRoot), int(b->isBody), pos);
    for (Statement *s : b->statements)
      r.child(s, d + 1);
  }
  // With the statement at depth d, the Condition label stands at d + 1 and the condition itself at
  // d + 2. Only the else branch may be null.
  static void ifStatement(R &r, Node *node, int64_t d, const char *pos)
  {
    IfStatement *n = static_cast<IfStatement *>(node);
    r.printIndented("IfStatement%s\n", pos);
    r.section(d, "Condition\n", n->condition);
    r.section(d, "ThenBranch\n", n->thenBranch);
    r.optionalSection(d, "ElseBranch\n", n->elseBranch);
  }
  static void whileStatement(R &r, Node *node, int64_t d, const char *pos)
  {
    WhileStatement *n = static_cast<WhileStatement *>(node);
    r.printIndented("WhileStatement%s\n", pos);
    r.section(d, "Condition\n", n->condition);
    r.section(d, "Body\n", n->body);
  }
  static void doWhileStatement(R &r, Node *node, int64_t d, const char *pos)
  {
    DoWhileStatement *n = static_cast<DoWhileStatement *>(node);
    r.printIndented("DoWhileStatement%s\n", pos);
    r.section(d, "Body\n", n->body);
    r.section(d, "Condition\n", n->condition);
  }
  static void forStatement(R &r, Node *node, int64_t d, const char *pos)
  {
    ForStatement *n = static_cast<ForStatement *>(node);
    r.printIndented("ForStatement%s\n", pos);
    r.optionalSection(d, "Initializer\n", n->initializer);
    r.optionalSection(d, "Condition\n", n->condition);
    r.optionalSection(d, "Modifier\n", n->modifier);
    r.section(d, "Body\n", n->body);
  }
  static void foreachStatement(R &r, Node *node, int64_t d, const char *pos)
  {
    ForeachStatement *n = static_cast<ForeachStatement *>(node);
    r.printIndented("ForeachStatement%s\n", pos);
    r.optionalSection(d, "IndexVariable\n", n->key);
    r.optionalSection(d, "ValueVariable\n", n->value);
    r.optionalSection(d, "Container\n", n->container);
    r.section(d, "Body\n", n->body);
  }
  // A switch: its subject, each case's value and body, and the default body.
  static void switchStatement(R &r, Node *node, int64_t d, const char *pos)
  {
    SwitchStatement *n = static_cast<SwitchStatement *>(node);
    r.printIndented("SwitchStatement%s\n", pos);
    r.section(d, "Subject\n", n->subject);
    int k = 1;
    for (SwitchCase &c : n->cases)
    {
      // The empty label draws the prefix and print adds the numbered text. Case #1 stands at d +
      // 1, its Value label at d + 2 and the value itself at d + 3.
      r.label(d + 1, "");
      r.print("Case #%d\n", k++);
      r.section(d + 1, "Value\n", c.value);
      r.section(d + 1, "Body\n", c.body);
    }
    r.optionalSection(d, "Default\n", n->defaultBody);
  }
  static void terminate(R &r, Node *node, int64_t d, const char *pos)
  {
    TerminateStatement *n = static_cast<TerminateStatement *>(node);
    const char *kind = node->op == TO_RETURN ? "ReturnStatement" : node->op == TO_YIELD ? "YieldStatement" : "ThrowStatement";
    r.printIndented("%s%s\n", kind, pos);
    if (n->argument)
      r.child(n->argument, d + 1);
  }
  static void tryStatement(R &r, Node *node, int64_t d, const char *pos)
  {
    TryStatement *n = static_cast<TryStatement *>(node);
    r.printIndented("TryStatement%s\n", pos);
    r.section(d, "TryBlock\n", n->tryBody);
    // The exception name belongs on the CatchBlock line, which section cannot format, so the line
    // and the body at d + 2 are placed by hand.
    r.label(d + 1, "");
    r.print("CatchBlock exceptionId = '%s'\n", n->exceptionId->name);
    r.child(n->catchBody, d + 2);
  }
  static void header(R &r, Node *node, int64_t, const char *pos) { r.printIndented("%s%s\n", headerText(node->op), pos); }
  static void withOperand(R &r, Node *node, int64_t d, const char *pos)
  {
    r.printIndented("%s%s\n", headerText(node->op), pos);
    // Each of these node kinds keeps its operand under a different member, so the op selects the
    // cast. An op newly given to this function needs its own branch, because the last one treats
    // whatever is left as a DeclExpr.
    Node *operand = node->op == TO_EXPR_STMT         ? static_cast<Node *>(static_cast<ExprStatement *>(node)->expression)
                    : node->op == TO_CODE_BLOCK_EXPR ? static_cast<Node *>(static_cast<CodeBlockExpr *>(node)->block)
                                                     : static_cast<Node *>(static_cast<DeclExpr *>(node)->declaration);
    r.child(operand, d + 1);
  }
  static void import(R &r, Node *node, int64_t d, const char *pos)
  {
    ImportStmt *n = static_cast<ImportStmt *>(node);
    r.printIndented("ImportStmt module '%s'", n->moduleName);
    if (n->moduleAlias)
      r.print(" as '%s'", n->moduleAlias);
    r.print("%s\n", pos);
    for (const ImportSlot &s : n->slots)
    {
      r.label(d + 1, "");
      r.print("'%s'", s.name);
      if (s.alias)
        r.print(" as '%s'", s.alias);
      r.print("\n");
    }
  }
  static void id(R &r, Node *node, int64_t, const char *pos)
  {
    r.printIndented("Id '%s'%s\n", static_cast<Id *>(node)->name, pos);
  }
  static void comma(R &r, Node *node, int64_t d, const char *pos)
  {
    r.printIndented("CommaExpr%s\n", pos);
    int k = 1;
    for (Expr *e : static_cast<CommaExpr *>(node)->expressions)
      r.numbered(d + 1, "Expression", k++, e);
  }
  static void literal(R &r, Node *node, int64_t, const char *pos)
  {
    LiteralExpr *n = static_cast<LiteralExpr *>(node);
    switch (n->kind)
    {
    case LK_STRING: r.printIndented("LiteralExpr LK_STRING \"%s\"%s\n", n->value.s, pos); return;
    case LK_INT: r.printIndented("LiteralExpr LK_INT %lld%s\n", (long long)n->value.i, pos); return;
    // The %f format shows six decimals, so 0.5 is written as 0.500000.
    case LK_FLOAT: r.printIndented("LiteralExpr LK_FLOAT %f%s\n", double(n->value.f), pos); return;
    case LK_BOOL: r.printIndented("LiteralExpr LK_BOOL %s%s\n", n->value.b ? "true" : "false", pos); return;
    case LK_NULL: r.printIndented("LiteralExpr LK_NULL%s\n", pos); return;
    }
    r.printIndented("LiteralExpr <UNKNOWN_LITERAL>%s\n", pos);
  }
  static void inc(R &r, Node *node, int64_t d, const char *pos)
  {
    IncExpr *n = static_cast<IncExpr *>(node);
    r.printIndented("IncExpr %s '%s'%s\n", n->form == IF_POSTFIX ? "IF_POSTFIX" : "IF_PREFIX", n->step >= 0 ? "++" : "--", pos);
    r.child(n->operand, d + 1);
  }
  static void array(R &r, Node *node, int64_t d, const char *pos)
  {
    r.printIndented("ArrayExpr%s\n", pos);
    int k = 1;
    for (Expr *e : static_cast<ArrayExpr *>(node)->elements)
      r.numbered(d + 1, "Element", k++, e);
  }
  static void field(R &r, Node *node, int64_t d, const char *pos)
  {
    FieldAccessExpr *n = static_cast<FieldAccessExpr *>(node);
    r.printIndented("%s '%s' fieldName = '%s'%s\n", node->op == TO_GETFIELD ? "GetFieldExpr" : "SetFieldExpr",
                    n->nullSafe ? "?." : ".", n->name, pos);
    r.section(d, "Receiver\n", n->receiver);
  }
  static void getSlot(R &r, Node *node, int64_t d, const char *pos)
  {
    GetSlotExpr *n = static_cast<GetSlotExpr *>(node);
    r.printIndented("GetSlotExpr '%s'%s\n", n->nullSafe ? "?[" : "[", pos);
    r.section(d, "Receiver\n", n->receiver);
    r.section(d, "Key\n", n->key);
  }
  static void setSlot(R &r, Node *node, int64_t d, const char *pos)
  {
    SetSlotExpr *n = static_cast<SetSlotExpr *>(node);
    r.printIndented("SetSlotExpr '%s'%s\n", n->nullSafe ? "?[" : "[", pos);
    r.section(d, "Receiver\n", n->receiver);
    r.section(d, "Key\n", n->key);
    r.section(d, "Value\n", n->value);
  }
  static void call(R &r, Node *node, int64_t d, const char *pos)
  {
    CallExpr *n = static_cast<CallExpr *>(node);
    r.printIndented("CallExpr%s\n", pos);
    r.section(d, "Callee\n", n->callee);
    // A call without arguments gets no Arguments line. Otherwise that line stands at d + 1,
    // Argument #1 at d + 2 and its expression at d + 3.
    if (n->arguments.empty())
      return;
    r.label(d + 1, "Arguments\n");
    int k = 1;
    for (Expr *a : n->arguments)
      r.numbered(d + 2, "Argument", k++, a);
  }
  static void ternary(R &r, Node *node, int64_t d, const char *pos)
  {
    TerExpr *n = static_cast<TerExpr *>(node);
    r.printIndented("TerExpr%s\n", pos);
    r.section(d, "Condition\n", n->condition);
    r.section(d, "TrueBranch\n", n->whenTrue);
    r.section(d, "FalseBranch\n", n->whenFalse);
  }
  static void var(R &r, Node *node, int64_t d, const char *pos)
  {
    VarDecl *n = static_cast<VarDecl *>(node);
    r.printIndented("VarDecl '%s', name = '%s', type = '%s'%s\n", n->assignable ? "local" : "let", n->name,
                    r.typeText(n->typeMask), pos);
    r.optionalSection(d, "Initializer\n", n->expression);
  }
  static void constDecl(R &r, Node *node, int64_t d, const char *pos)
  {
    ConstDecl *n = static_cast<ConstDecl *>(node);
    r.printIndented("ConstDecl name = '%s', isGlobal = %d%s\n", n->name, int(n->isGlobal), pos);
    if (n->value)
      r.child(n->value, d + 1);
    else
      r.label(d + 1, "(null)\n");
  }
  static void declGroup(R &r, Node *node, int64_t d, const char *pos)
  {
    r.printIndented("DeclGroup%s\n", pos);
    for (VarDecl *v : static_cast<DeclGroup *>(node)->declarations)
      r.child(v, d + 1);
  }
  static void destructure(R &r, Node *node, int64_t d, const char *pos)
  {
    DestructuringDecl *n = static_cast<DestructuringDecl *>(node);
    const char *kind = n->type == DT_TABLE ? "table" : n->type == DT_ARRAY ? "array" : "unknown";
    r.printIndented("DestructuringDecl type = '%s'%s\n", kind, pos);
    r.optionalSection(d, "Initializer\n", n->initializer);
    for (VarDecl *v : n->declarations)
      r.child(v, d + 1);
  }
  // Serves functions and constructors alike, and tests the op before isLambda, so a constructor is
  // not shown as a lambda. The count line is written even for 0 parameters. Each parameter stands
  // under it at d + 2, with the DefaultValue label at d + 3 and the default itself at d + 4.
  static void function(R &r, Node *node, int64_t d, const char *pos)
  {
    FunctionDecl *n = static_cast<FunctionDecl *>(node);
    const char *kind = node->op == TO_CONSTRUCTOR ? "ConstructorDecl" : n->isLambda ? "FunctionDecl 'lambda'" : "FunctionDecl";
    r.printIndented("%s name = '%s', resultType = '%s'%s\n", kind, n->name ? n->name : "<anonymous>",
                    r.typeText(n->resultTypeMask), pos);
    r.label(d + 1, "");
    r.print("Parameters count = %d\n", int(n->parameters.size()));
    int k = 1;
    for (ParamDecl *p : n->parameters)
    {
      r.label(d + 2, "");
      r.print("Parameter #%d name = '%s', type = '%s'%s%s\n", k++, p->name, r.typeText(p->typeMask),
              p->isVararg ? "  (vararg)" : "", p->expression ? "  (has default)" : "");
      r.optionalSection(d + 2, "DefaultValue\n", p->expression);
    }
    if (n->isVararg)
      r.label(d + 2, "Vararg...\n");
    if (n->body)
      r.section(d, "Body\n", n->body);
    else
      r.label(d + 1, "Body: <null>\n");
  }
  static void classDecl(R &r, Node *node, int64_t d, const char *pos)
  {
    ClassDecl *n = static_cast<ClassDecl *>(node);
    r.printIndented("ClassDecl%s\n", pos);
    if (n->classKey)
      r.section(d, "Key\n", n->classKey);
    else
      r.label(d + 1, "Key: <anonymous>\n");
    r.optionalSection(d, "Base\n", n->classBase);
    // This label is written even when the class has no members. Each member is visited through its
    // value alone; its key is not part of the dump.
    r.label(d + 1, "Members\n");
    for (TableMember &m : n->members)
      r.child(m.value, d + 2);
  }
  static void enumDecl(R &r, Node *node, int64_t d, const char *pos)
  {
    EnumDecl *n = static_cast<EnumDecl *>(node);
    r.printIndented("EnumDecl name = '%s', isGlobal = %d%s\n", n->name, int(n->isGlobal), pos);
    for (EnumMember &m : n->members)
    {
      r.label(d + 1, "");
      r.print("Member '%s'\n", m.name);
      if (m.value)
        r.child(m.value, d + 2);
      else
        r.label(d + 2, "(null)\n");
    }
  }
  static void table(R &r, Node *node, int64_t d, const char *pos)
  {
    r.printIndented("TableDecl%s\n", pos);
    for (TableMember &m : static_cast<TableDecl *>(node)->members)
    {
      r.label(d + 1, "Field\n");
      r.section(d + 1, "Key\n", m.key);
      r.section(d + 1, "Value\n", m.value);
    }
  }
  static void binary(R &r, Node *node, int64_t d, const char *pos)
  {
    BinExpr *n = static_cast<BinExpr *>(node);
    r.printIndented("BinExpr '%s'%s\n", operator_text(node->op), pos);
    r.section(d, "Left\n", n->left);
    r.section(d, "Right\n", n->right);
  }
  static void unary(R &r, Node *node, int64_t d, const char *pos)
  {
    r.printIndented("UnExpr '%s'%s\n", operator_text(node->op), pos);
    r.child(static_cast<UnExpr *>(node)->operand, d + 1);
  }
  // The fallback for an op that no row covers: one line with the op number, and no visit to the
  // children, whose layout is not known here.
  static void unknown(R &r, Node *node, int64_t, const char *pos)
  {
    r.printIndented("ERROR: Unknown node type, op = %d%s\n", int(node->op), pos);
  }

  // The header line of the kinds that are a name and nothing else (or one operand).
  static const char *headerText(uint8_t op)
  {
    // An op added to a header or withOperand row needs its name here too, or its line shows no
    // kind.
    switch (op)
    {
    case TO_BREAK: return "BreakStatement";
    case TO_CONTINUE: return "ContinueStatement";
    case TO_EMPTY: return "EmptyStatement";
    case TO_DIRECTIVE: return "DirectiveStmt";
    case TO_BASE: return "BaseExpr";
    case TO_ROOT_TABLE_ACCESS: return "RootTableAccessExpr";
    case TO_EXPR_STMT: return "ExprStatement";
    case TO_CODE_BLOCK_EXPR: return "CodeBlockExpr";
    case TO_DECL_EXPR: return "DeclExpr";
    default: return "";
    }
  }

  struct Row
  {
    uint8_t first, last; // the tree ops the row covers
    DumpFn dump;
  };
  // The ranges are inclusive and rely on the order of the op enum: an op inserted between TO_NOT
  // and TO_PAREN would go to unary without notice. The rows also decide the casts, since the dump
  // functions take the node's type from the op and do not test it again.
  static constexpr Row ROWS[] = {
      {TO_BLOCK, TO_BLOCK, block},
      {TO_IF, TO_IF, ifStatement},
      {TO_WHILE, TO_WHILE, whileStatement},
      {TO_DOWHILE, TO_DOWHILE, doWhileStatement},
      {TO_FOR, TO_FOR, forStatement},
      {TO_FOREACH, TO_FOREACH, foreachStatement},
      {TO_SWITCH, TO_SWITCH, switchStatement},
      {TO_RETURN, TO_THROW, terminate},
      {TO_TRY, TO_TRY, tryStatement},
      {TO_BREAK, TO_CONTINUE, header},
      {TO_EXPR_STMT, TO_EXPR_STMT, withOperand},
      {TO_EMPTY, TO_DIRECTIVE, header},
      {TO_IMPORT, TO_IMPORT, import},
      {TO_ID, TO_ID, id},
      {TO_COMMA, TO_COMMA, comma},
      {TO_NULLC, TO_MODEQ, binary},
      {TO_NOT, TO_PAREN, unary},
      {TO_CODE_BLOCK_EXPR, TO_CODE_BLOCK_EXPR, withOperand},
      {TO_DELETE, TO_DELETE, unary},
      {TO_LITERAL, TO_LITERAL, literal},
      {TO_BASE, TO_ROOT_TABLE_ACCESS, header},
      {TO_INC, TO_INC, inc},
      {TO_DECL_EXPR, TO_DECL_EXPR, withOperand},
      {TO_ARRAYEXPR, TO_ARRAYEXPR, array},
      {TO_GETFIELD, TO_SETFIELD, field},
      {TO_GETSLOT, TO_GETSLOT, getSlot},
      {TO_SETSLOT, TO_SETSLOT, setSlot},
      {TO_CALL, TO_CALL, call},
      {TO_TERNARY, TO_TERNARY, ternary},
      {TO_VAR, TO_VAR, var},
      {TO_CONST, TO_CONST, constDecl},
      {TO_DECL_GROUP, TO_DECL_GROUP, declGroup},
      {TO_DESTRUCTURE, TO_DESTRUCTURE, destructure},
      {TO_FUNCTION, TO_FUNCTION, function},
      {TO_CONSTRUCTOR, TO_CONSTRUCTOR, function},
      {TO_CLASS, TO_CLASS, classDecl},
      {TO_ENUM, TO_ENUM, enumDecl},
      {TO_TABLE, TO_TABLE, table},
  };

  static DumpFn find(uint8_t op)
  {
    // Rows are tried in order, so the first match would win if two ranges overlapped.
    for (const Row &row : ROWS)
      if (op >= row.first && op <= row.last)
        return row.dump;
    return unknown;
  }
};

void IndentedTreeRenderer::visitNode(Node *node)
{
  if (positions && !recording)
    snprintf(positionText, sizeof(positionText), "  [%d:%d]", node->lineStart, node->columnStart);
  else
    positionText[0] = 0;
  // depth is passed by value: the member changes while children are visited, but the function's
  // own d stays fixed.
  Kinds::find(node->op)(*this, node, depth, positionText);
}

// A null tree gives just (null), without a line end. The renderer is new for each dump, so
// lineDepths starts empty and line numbers agree between the two walks.
void dump_ast(Node *root, bool showPositions, OutputStream &out)
{
  if (!root)
  {
    out.writeString("(null)");
    return;
  }
  IndentedTreeRenderer renderer(&out, showPositions);
  renderer.render(root);
}
} // namespace SDCompilation
