// ConstGenVisitor: computes an expression's value while the script is compiled, with
// the VM's own operator routines (so a constant equals what the expression gives at
// run time) and calls of pure functions; anything that could depend on run-time state
// is refused with a compile error.
#pragma once

#include "script/compiler/syntaxTree.h"
#include "script/vm/sdObject.h"

// These three live outside SDCompilation; declared inside the namespace they would name different
// classes.
class CompilationContext;
class FunctionCompileState;
class SDVM;

namespace SDCompilation
{
class CodeGenVisitor;

// One object evaluates one expression, and the answer is read from it afterwards. Operands get
// objects of their own, so result and receiver describe the same expression. Constructs that have
// no value at compile time are overridden to refuse, which turns them into compile errors instead
// of letting the generic visit walk their children.
class ConstGenVisitor : public Visitor
{
public:
  // The four pointers are borrowed: nothing here frees them, so they must outlive the visitor.
  ConstGenVisitor(CompilationContext *ctx, SDVM *vm, FunctionCompileState *fs, CodeGenVisitor *gen)
      : ctx(ctx), vm(vm), fs(fs), gen(gen)
  {
  }

  // The node's value in out; errors are reported and throw CompilerError.
  static void evaluate(CompilationContext *ctx, SDVM *vm, FunctionCompileState *fs, CodeGenVisitor *gen, Node *node,
                       ValueRef &out);

  // Children visited this way write into this same visitor, so the value left is that of the last
  // child that set one.
  void visitNode(Node *node) override { node->visitChildren(this); }
  void visitExpr(Expr *node) override { node->visitChildren(this); }
  void visitUnExpr(UnExpr *node) override;
  void visitBinExpr(BinExpr *node) override;
  void visitTerExpr(TerExpr *node) override;
  void visitCallExpr(CallExpr *node) override;
  void visitId(Id *node) override;
  void visitGetFieldExpr(GetFieldExpr *node) override;
  void visitGetSlotExpr(GetSlotExpr *node) override;
  void visitLiteralExpr(LiteralExpr *node) override;
  void visitDeclExpr(DeclExpr *node) override;
  void visitArrayExpr(ArrayExpr *node) override;
  void visitTableDecl(TableDecl *node) override;
  void visitFunctionDecl(FunctionDecl *node) override;

  // The text given to refuse becomes the subject of the not-allowed message, so it has to name the
  // construct in words a script author knows.
  void visitAccessExpr(AccessExpr *n) override { refuse(n, "access expression"); }
  void visitSetFieldExpr(SetFieldExpr *n) override { refuse(n, "set field expression"); }
  void visitSetSlotExpr(SetSlotExpr *n) override { refuse(n, "set slot expression"); }
  void visitBaseExpr(BaseExpr *n) override { refuse(n, "base expression"); }
  void visitRootTableAccessExpr(RootTableAccessExpr *n) override { refuse(n, "root table access expression"); }
  void visitIncExpr(IncExpr *n) override { refuse(n, "increment expression"); }
  void visitCommaExpr(CommaExpr *n) override { refuse(n, "comma expression"); }
  void visitExternalValueExpr(ExternalValueExpr *n) override { refuse(n, "external value expression"); }
  // A function literal does not bring its body through these overrides: visitFunctionDecl hands
  // the whole function to the code generator.
  void visitStatement(Statement *n) override { refuse(n, "statement"); }
  void visitBlock(Block *n) override { refuse(n, "block statement"); }
  void visitIfStatement(IfStatement *n) override { refuse(n, "if statement"); }
  void visitLoopStatement(LoopStatement *n) override { refuse(n, "loop statement"); }
  void visitWhileStatement(WhileStatement *n) override { refuse(n, "while statement"); }
  void visitDoWhileStatement(DoWhileStatement *n) override { refuse(n, "do-while statement"); }
  void visitForStatement(ForStatement *n) override { refuse(n, "for statement"); }
  void visitForeachStatement(ForeachStatement *n) override { refuse(n, "foreach statement"); }
  void visitSwitchStatement(SwitchStatement *n) override { refuse(n, "switch statement"); }
  void visitTryStatement(TryStatement *n) override { refuse(n, "try statement"); }
  void visitTerminateStatement(TerminateStatement *n) override { refuse(n, "terminate statement"); }
  void visitReturnStatement(ReturnStatement *n) override { refuse(n, "return statement"); }
  void visitYieldStatement(YieldStatement *n) override { refuse(n, "yield statement"); }
  void visitThrowStatement(ThrowStatement *n) override { refuse(n, "throw statement"); }
  void visitJumpStatement(JumpStatement *n) override { refuse(n, "jump statement"); }
  void visitBreakStatement(BreakStatement *n) override { refuse(n, "break statement"); }
  void visitContinueStatement(ContinueStatement *n) override { refuse(n, "continue statement"); }
  void visitExprStatement(ExprStatement *n) override { refuse(n, "expression statement"); }
  void visitEmptyStatement(EmptyStatement *n) override { refuse(n, "empty statement"); }
  void visitDecl(Decl *n) override { refuse(n, "declaration"); }
  void visitValueDecl(ValueDecl *n) override { refuse(n, "value declaration"); }
  void visitVarDecl(VarDecl *n) override { refuse(n, "variable declaration"); }
  void visitParamDecl(ParamDecl *n) override { refuse(n, "parameter declaration"); }
  void visitDirectiveStmt(DirectiveStmt *n) override { refuse(n, "directive statement"); }

private:
  // Does not return normally, because the report throws.
  void refuse(Node *node, const char *what);
  // The arguments after row must match the conversions in that row's format, in number and type,
  // since they are handed on as a va_list.
  void report(Node *node, int row, ...);
  // Reports a failed VM operation with the VM's last error text.
  void reportVmFailure(Node *node);
  // Evaluates with a fresh visitor and copies only its result, so the child's receiver is lost.
  void evalChild(Node *node, ValueRef &out);
  // Clears the receiver as well, since a computed value was not read from any object and a later
  // call must not get a stale this.
  void setResult(const tagSDObject &v)
  {
    result.assign(v);
    receiver.reset();
  }

  CompilationContext *ctx;
  SDVM *vm;
  FunctionCompileState *fs;
  CodeGenVisitor *gen;
  ValueRef result;
  // The object from which a field or slot access read the result; it is pushed ahead of the
  // arguments when the result is called.
  ValueRef receiver;
};
} // namespace SDCompilation
