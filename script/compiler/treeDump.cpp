#include "script/compiler/treeDump.h"

#include <stdarg.h>
#include <stdio.h>

#include "script/vm/functionTypes.h"

namespace SDCompilation
{
namespace
{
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
  depth = 0;
  lineIndex = 0;
  root->visit(this);
}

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
    if (lineIndex == 0 || size_t(lineDepths[lineIndex - 1]) < n)
    {
      uint32_t last = lineIndex;
      for (uint32_t j = lineIndex; j < lineDepths.size() && size_t(lineDepths[j]) >= n; j++)
        if (size_t(lineDepths[j]) == n)
          last = j;
      siblingCounters[n - 1] = last == lineIndex ? 0 : int32_t(last - lineIndex + 1);
    }
    for (size_t i = 0; i < n; i++)
    {
      int32_t &c = siblingCounters[i];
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
  if (recording)
    return;
  char buf[256];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  output->writeString(buf);
}

void IndentedTreeRenderer::label(int64_t d, const char *text)
{
  int64_t saved = depth;
  depth = d;
  printIndented("%s", text);
  depth = saved;
}

void IndentedTreeRenderer::child(Node *node, int64_t d)
{
  int64_t saved = depth;
  depth = d;
  node->visit(this);
  depth = saved;
}

const char *IndentedTreeRenderer::typeText(uint32_t mask)
{
  type_mask_to_string(typeBuffer, sizeof(typeBuffer), mask);
  return typeBuffer;
}

void IndentedTreeRenderer::visitNode(Node *node)
{
  if (positions && !recording)
    snprintf(positionText, sizeof(positionText), "  [%d:%d]", node->lineStart, node->columnStart);
  else
    positionText[0] = 0;
  const int64_t d = depth;
  const char *pos = positionText;
  switch (node->op)
  {
  case TO_BLOCK:
  {
    Block *b = static_cast<Block *>(node);
    printIndented("Block isRoot = %d, isBody = %d%s\n", int(b->isRoot), int(b->isBody), pos);
    for (Statement *s : b->statements)
      child(s, d + 1);
    return;
  }
  case TO_IF:
  {
    IfStatement *n = static_cast<IfStatement *>(node);
    printIndented("IfStatement%s\n", pos);
    label(d + 1, "Condition\n");
    child(n->condition, d + 2);
    label(d + 1, "ThenBranch\n");
    child(n->thenBranch, d + 2);
    if (n->elseBranch)
    {
      label(d + 1, "ElseBranch\n");
      child(n->elseBranch, d + 2);
    }
    return;
  }
  case TO_WHILE:
  {
    WhileStatement *n = static_cast<WhileStatement *>(node);
    printIndented("WhileStatement%s\n", pos);
    label(d + 1, "Condition\n");
    child(n->condition, d + 2);
    label(d + 1, "Body\n");
    child(n->body, d + 2);
    return;
  }
  case TO_DOWHILE:
  {
    DoWhileStatement *n = static_cast<DoWhileStatement *>(node);
    printIndented("DoWhileStatement%s\n", pos);
    label(d + 1, "Body\n");
    child(n->body, d + 2);
    label(d + 1, "Condition\n");
    child(n->condition, d + 2);
    return;
  }
  case TO_FOR:
  {
    ForStatement *n = static_cast<ForStatement *>(node);
    printIndented("ForStatement%s\n", pos);
    if (n->initializer)
    {
      label(d + 1, "Initializer\n");
      child(n->initializer, d + 2);
    }
    if (n->condition)
    {
      label(d + 1, "Condition\n");
      child(n->condition, d + 2);
    }
    if (n->modifier)
    {
      label(d + 1, "Modifier\n");
      child(n->modifier, d + 2);
    }
    label(d + 1, "Body\n");
    child(n->body, d + 2);
    return;
  }
  case TO_FOREACH:
  {
    ForeachStatement *n = static_cast<ForeachStatement *>(node);
    printIndented("ForeachStatement%s\n", pos);
    if (n->key)
    {
      label(d + 1, "IndexVariable\n");
      child(n->key, d + 2);
    }
    if (n->value)
    {
      label(d + 1, "ValueVariable\n");
      child(n->value, d + 2);
    }
    if (n->container)
    {
      label(d + 1, "Container\n");
      child(n->container, d + 2);
    }
    label(d + 1, "Body\n");
    child(n->body, d + 2);
    return;
  }
  case TO_RETURN:
  case TO_YIELD:
  case TO_THROW:
  {
    TerminateStatement *n = static_cast<TerminateStatement *>(node);
    printIndented("%s%s\n",
                  node->op == TO_RETURN  ? "ReturnStatement"
                  : node->op == TO_YIELD ? "YieldStatement"
                                         : "ThrowStatement",
                  pos);
    if (n->argument)
      child(n->argument, d + 1);
    return;
  }
  case TO_TRY:
  {
    TryStatement *n = static_cast<TryStatement *>(node);
    printIndented("TryStatement%s\n", pos);
    label(d + 1, "TryBlock\n");
    child(n->tryBody, d + 2);
    depth = d + 1;
    printIndented("CatchBlock exceptionId = '%s'\n", n->exceptionId->name);
    depth = d;
    child(n->catchBody, d + 2);
    return;
  }
  case TO_BREAK: printIndented("BreakStatement%s\n", pos); return;
  case TO_CONTINUE: printIndented("ContinueStatement%s\n", pos); return;
  case TO_EMPTY: printIndented("EmptyStatement%s\n", pos); return;
  case TO_DIRECTIVE: printIndented("DirectiveStmt%s\n", pos); return;
  case TO_EXPR_STMT:
    printIndented("ExprStatement%s\n", pos);
    child(static_cast<ExprStatement *>(node)->expression, d + 1);
    return;
  case TO_IMPORT:
  {
    ImportStmt *n = static_cast<ImportStmt *>(node);
    printIndented("ImportStmt module '%s'", n->moduleName);
    if (n->moduleAlias)
      print(" as '%s'", n->moduleAlias);
    print("%s\n", pos);
    for (const ImportSlot &s : n->slots)
    {
      depth = d + 1;
      printIndented("'%s'", s.name);
      if (s.alias)
        print(" as '%s'", s.alias);
      print("\n");
    }
    depth = d;
    return;
  }
  case TO_ID: printIndented("Id '%s'%s\n", static_cast<Id *>(node)->name, pos); return;
  case TO_COMMA:
  {
    CommaExpr *n = static_cast<CommaExpr *>(node);
    printIndented("CommaExpr%s\n", pos);
    int k = 1;
    for (Expr *e : n->expressions)
    {
      depth = d + 1;
      printIndented("Expression #%d\n", k++);
      depth = d;
      child(e, d + 2);
    }
    return;
  }
  case TO_CODE_BLOCK_EXPR:
    printIndented("CodeBlockExpr%s\n", pos);
    child(static_cast<CodeBlockExpr *>(node)->block, d + 1);
    return;
  case TO_LITERAL:
  {
    LiteralExpr *n = static_cast<LiteralExpr *>(node);
    switch (n->kind)
    {
    case LK_STRING: printIndented("LiteralExpr LK_STRING \"%s\"%s\n", n->value.s, pos); return;
    case LK_INT: printIndented("LiteralExpr LK_INT %lld%s\n", (long long)n->value.i, pos); return;
    case LK_FLOAT: printIndented("LiteralExpr LK_FLOAT %f%s\n", double(n->value.f), pos); return;
    case LK_BOOL: printIndented("LiteralExpr LK_BOOL %s%s\n", n->value.b ? "true" : "false", pos); return;
    case LK_NULL: printIndented("LiteralExpr LK_NULL%s\n", pos); return;
    }
    printIndented("LiteralExpr <UNKNOWN_LITERAL>%s\n", pos);
    return;
  }
  case TO_BASE: printIndented("BaseExpr%s\n", pos); return;
  case TO_ROOT_TABLE_ACCESS: printIndented("RootTableAccessExpr%s\n", pos); return;
  case TO_INC:
  {
    IncExpr *n = static_cast<IncExpr *>(node);
    printIndented("IncExpr %s '%s'%s\n", n->form == IF_POSTFIX ? "IF_POSTFIX" : "IF_PREFIX", n->step >= 0 ? "++" : "--", pos);
    child(n->operand, d + 1);
    return;
  }
  case TO_DECL_EXPR:
    printIndented("DeclExpr%s\n", pos);
    child(static_cast<DeclExpr *>(node)->declaration, d + 1);
    return;
  case TO_ARRAYEXPR:
  {
    ArrayExpr *n = static_cast<ArrayExpr *>(node);
    printIndented("ArrayExpr%s\n", pos);
    int k = 1;
    for (Expr *e : n->elements)
    {
      depth = d + 1;
      printIndented("Element #%d\n", k++);
      depth = d;
      child(e, d + 2);
    }
    return;
  }
  case TO_GETFIELD:
  case TO_SETFIELD:
  {
    FieldAccessExpr *n = static_cast<FieldAccessExpr *>(node);
    printIndented("%s '%s' fieldName = '%s'%s\n", node->op == TO_GETFIELD ? "GetFieldExpr" : "SetFieldExpr",
                  n->nullSafe ? "?." : ".", n->name, pos);
    label(d + 1, "Receiver\n");
    child(n->receiver, d + 2);
    return;
  }
  case TO_GETSLOT:
  {
    GetSlotExpr *n = static_cast<GetSlotExpr *>(node);
    printIndented("GetSlotExpr '%s'%s\n", n->nullSafe ? "?[" : "[", pos);
    label(d + 1, "Receiver\n");
    child(n->receiver, d + 2);
    label(d + 1, "Key\n");
    child(n->key, d + 2);
    return;
  }
  case TO_SETSLOT:
  {
    SetSlotExpr *n = static_cast<SetSlotExpr *>(node);
    printIndented("SetSlotExpr '%s'%s\n", n->nullSafe ? "?[" : "[", pos);
    label(d + 1, "Receiver\n");
    child(n->receiver, d + 2);
    label(d + 1, "Key\n");
    child(n->key, d + 2);
    label(d + 1, "Value\n");
    child(n->value, d + 2);
    return;
  }
  case TO_CALL:
  {
    CallExpr *n = static_cast<CallExpr *>(node);
    printIndented("CallExpr%s\n", pos);
    label(d + 1, "Callee\n");
    child(n->callee, d + 2);
    if (!n->arguments.empty())
    {
      label(d + 1, "Arguments\n");
      int k = 1;
      for (Expr *a : n->arguments)
      {
        depth = d + 2;
        printIndented("Argument #%d\n", k++);
        depth = d;
        child(a, d + 3);
      }
    }
    return;
  }
  case TO_TERNARY:
  {
    TerExpr *n = static_cast<TerExpr *>(node);
    printIndented("TerExpr%s\n", pos);
    label(d + 1, "Condition\n");
    child(n->condition, d + 2);
    label(d + 1, "TrueBranch\n");
    child(n->whenTrue, d + 2);
    label(d + 1, "FalseBranch\n");
    child(n->whenFalse, d + 2);
    return;
  }
  case TO_VAR:
  {
    VarDecl *n = static_cast<VarDecl *>(node);
    printIndented("VarDecl '%s', name = '%s', type = '%s'%s\n", n->assignable ? "local" : "let", n->name, typeText(n->typeMask),
                  pos);
    if (n->expression)
    {
      label(d + 1, "Initializer\n");
      child(n->expression, d + 2);
    }
    return;
  }
  case TO_CONST:
  {
    ConstDecl *n = static_cast<ConstDecl *>(node);
    printIndented("ConstDecl name = '%s', isGlobal = %d%s\n", n->name, int(n->isGlobal), pos);
    if (n->value)
      child(n->value, d + 1);
    else
      label(d + 1, "(null)\n");
    return;
  }
  case TO_DECL_GROUP:
    printIndented("DeclGroup%s\n", pos);
    for (VarDecl *v : static_cast<DeclGroup *>(node)->declarations)
      child(v, d + 1);
    return;
  case TO_DESTRUCTURE:
  {
    DestructuringDecl *n = static_cast<DestructuringDecl *>(node);
    printIndented("DestructuringDecl type = '%s'%s\n",
                  n->type == DT_TABLE   ? "table"
                  : n->type == DT_ARRAY ? "array"
                                        : "unknown",
                  pos);
    if (n->initializer)
    {
      label(d + 1, "Initializer\n");
      child(n->initializer, d + 2);
    }
    for (VarDecl *v : n->declarations)
      child(v, d + 1);
    return;
  }
  case TO_FUNCTION:
  case TO_CONSTRUCTOR:
  {
    FunctionDecl *n = static_cast<FunctionDecl *>(node);
    const char *kind = node->op == TO_CONSTRUCTOR ? "ConstructorDecl" : n->isLambda ? "FunctionDecl 'lambda'" : "FunctionDecl";
    printIndented("%s name = '%s', resultType = '%s'%s\n", kind, n->name ? n->name : "<anonymous>", typeText(n->resultTypeMask),
                  pos);
    depth = d + 1;
    printIndented("Parameters count = %d\n", int(n->parameters.size()));
    int k = 1;
    for (ParamDecl *p : n->parameters)
    {
      depth = d + 2;
      printIndented("Parameter #%d name = '%s', type = '%s'%s%s\n", k++, p->name, typeText(p->typeMask),
                    p->isVararg ? "  (vararg)" : "", p->expression ? "  (has default)" : "");
      if (p->expression)
      {
        label(d + 3, "DefaultValue\n");
        child(p->expression, d + 4);
      }
    }
    if (n->isVararg)
      label(d + 2, "Vararg...\n");
    depth = d;
    if (n->body)
    {
      label(d + 1, "Body\n");
      child(n->body, d + 2);
    }
    else
      label(d + 1, "Body: <null>\n");
    return;
  }
  case TO_CLASS:
  {
    ClassDecl *n = static_cast<ClassDecl *>(node);
    printIndented("ClassDecl%s\n", pos);
    if (n->classKey)
    {
      label(d + 1, "Key\n");
      child(n->classKey, d + 2);
    }
    else
      label(d + 1, "Key: <anonymous>\n");
    if (n->classBase)
    {
      label(d + 1, "Base\n");
      child(n->classBase, d + 2);
    }
    label(d + 1, "Members\n");
    for (TableMember &m : n->members)
      child(m.value, d + 2);
    return;
  }
  case TO_ENUM:
  {
    EnumDecl *n = static_cast<EnumDecl *>(node);
    printIndented("EnumDecl name = '%s', isGlobal = %d%s\n", n->name, int(n->isGlobal), pos);
    for (EnumMember &m : n->members)
    {
      depth = d + 1;
      printIndented("Member '%s'\n", m.name);
      depth = d;
      if (m.value)
        child(m.value, d + 2);
      else
        label(d + 2, "(null)\n");
    }
    return;
  }
  case TO_TABLE:
  {
    TableDecl *n = static_cast<TableDecl *>(node);
    printIndented("TableDecl%s\n", pos);
    for (TableMember &m : n->members)
    {
      label(d + 1, "Field\n");
      label(d + 2, "Key\n");
      child(m.key, d + 3);
      label(d + 2, "Value\n");
      child(m.value, d + 3);
    }
    return;
  }
  default:
    if ((node->op >= TO_NULLC && node->op <= TO_MODEQ))
    {
      BinExpr *n = static_cast<BinExpr *>(node);
      printIndented("BinExpr '%s'%s\n", operator_text(node->op), pos);
      label(d + 1, "Left\n");
      child(n->left, d + 2);
      label(d + 1, "Right\n");
      child(n->right, d + 2);
      return;
    }
    if ((node->op >= TO_NOT && node->op <= TO_PAREN) || node->op == TO_DELETE)
    {
      printIndented("UnExpr '%s'%s\n", operator_text(node->op), pos);
      child(static_cast<UnExpr *>(node)->operand, d + 1);
      return;
    }
    printIndented("ERROR: Unknown node type, op = %d%s\n", int(node->op), pos);
    return;
  }
}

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
