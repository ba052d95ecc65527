// CodeGenVisitor: walks a parsed root block and writes the bytecode of every function
// into its FunctionCompileState, with the stack-slot (target) discipline of the
// expression emitters, block scopes, loop/switch/try bookkeeping, constants and enums
// in scoped constant tables, and nested functions. generate() yields "__main__".
#pragma once

#include "script/compiler/bytecodeOptimizer.h"
#include "script/compiler/diagnostics.h"
#include "script/compiler/funcState.h"
#include "script/compiler/syntaxTree.h"

class SDVM;

namespace SDCompilation
{
class CodeGenVisitor : public Visitor
{
public:
  CodeGenVisitor(CompilerArena *arena, const tagSDObject &bindings, SDVM *vm, const char *sourceName, CompilationContext *ctx);
  ~CodeGenVisitor() override;
  CodeGenVisitor(const CodeGenVisitor &) = delete;
  CodeGenVisitor &operator=(const CodeGenVisitor &) = delete;

  // The "__main__" prototype in out (one reference); false after a compile error.
  bool generate(RootBlock *root, ValueRef &out);
  // Builds a nested function's prototype. In constant mode default values are computed
  // at compile time into defaults instead of being evaluated in the enclosing function.
  void generateFunction(ValueRef &out, FunctionDecl *decl, bool constMode, ValueVector *defaults);
  // A closure over a function that uses nothing outside itself (constant expressions).
  void makeConstFunction(FunctionDecl *decl, ValueRef &out);

  bool findScopedConstant(const char *name, tagSDObject &out) { return findScopedConstantByKey(nameString(name), out); }
  bool findGlobalConstant(const char *name, tagSDObject &out) { return findGlobalConstantByKey(nameString(name), out); }
  // Both lookups with the one name string.
  bool findConstant(const char *name, tagSDObject &out)
  {
    tagSDObject key = nameString(name);
    return findScopedConstantByKey(key, out) || findGlobalConstantByKey(key, out);
  }

  // Reports a row at the node; error rows throw CompilerError.
  void reportNodeDiagnostic(Node *node, int row, ...);

  FunctionCompileState *currentState() const { return fs; }

  // Static memos: 0 when the expression cannot be memoized (the offending node is
  // recorded), otherwise a positive cost.
  int64_t memoScore(Node *node);
  int64_t memoScoreOf(Node *node, bool allowContainers);
  // Emits the memo of an expression and leaves one target holding its value.
  // automatic: the generator chose the memo, and skips it when the expression's code is
  // longer than a memo can span (an explicit "static" is an error then).
  void emitStaticMemo(Node *node, bool automatic = false);
  bool isPureValue(const tagSDObject &value, int depth);
  bool isPureConstant(const char *name);
  bool isPureFunctionCall(Node *node);
  bool isFreezeCall(Node *node);
  Node *stripMemoWrappers(Node *node);
  bool findTypeMethod(uint32_t type, const char *name, tagSDObject &out);
  Node *memoOffendingNode() const { return offendingNode; }
  SDVM *vm() const { return machine; }
  CompilationContext *context() const { return ctx; }

  // Expressions.
  void visitNode(Node *node) override;
  void visitUnExpr(UnExpr *node) override;
  void visitCodeBlockExpr(CodeBlockExpr *node) override;
  void visitBinExpr(BinExpr *node) override;
  void visitTerExpr(TerExpr *node) override;
  void visitCallExpr(CallExpr *node) override;
  void visitId(Id *node) override;
  void visitGetFieldExpr(GetFieldExpr *node) override;
  void visitGetSlotExpr(GetSlotExpr *node) override;
  void visitBaseExpr(BaseExpr *node) override;
  void visitRootTableAccessExpr(RootTableAccessExpr *node) override;
  void visitLiteralExpr(LiteralExpr *node) override;
  void visitIncExpr(IncExpr *node) override;
  void visitArrayExpr(ArrayExpr *node) override;
  void visitCommaExpr(CommaExpr *node) override;
  void visitTableDecl(TableDecl *node) override;
  void visitClassDecl(ClassDecl *node) override;
  void visitFunctionDecl(FunctionDecl *node) override;

  // Statements and declarations.
  void visitBlock(Block *node) override;
  void visitIfStatement(IfStatement *node) override;
  void visitWhileStatement(WhileStatement *node) override;
  void visitDoWhileStatement(DoWhileStatement *node) override;
  void visitForStatement(ForStatement *node) override;
  void visitForeachStatement(ForeachStatement *node) override;
  void visitSwitchStatement(SwitchStatement *node) override;
  void visitTryStatement(TryStatement *node) override;
  void visitReturnStatement(ReturnStatement *node) override;
  void visitYieldStatement(YieldStatement *node) override;
  void visitThrowStatement(ThrowStatement *node) override;
  void visitBreakStatement(BreakStatement *node) override;
  void visitContinueStatement(ContinueStatement *node) override;
  void visitExprStatement(ExprStatement *node) override;
  void visitVarDecl(VarDecl *node) override;
  void visitParamDecl(ParamDecl *node) override;
  void visitConstDecl(ConstDecl *node) override;
  void visitEnumDecl(EnumDecl *node) override;
  void visitDeclGroup(DeclGroup *node) override;
  void visitDestructuringDecl(DestructuringDecl *node) override;
  void visitDirectiveStmt(DirectiveStmt *node) override;

private:
  // Visits.
  // Generates the value of node, as a static memo when it scores high enough. Answers
  // whether the value could be memoized; the score is worked out only when a memo may
  // stand here or the caller asks (wantMemoizable), since scoring a function literal
  // walks its whole body.
  bool visitForValue(Node *node, bool wantMemoizable = false);
  void visitPlain(Node *node);
  void visitReference(Node *node);

  // Constants.
  void emitLoadConstValue(int64_t slot, const tagSDObject &value);
  void emitLoadConstInt(int64_t value, int64_t slot);
  void emitLoadConstFloat(int64_t slot, float value);
  SDTable *innermostConstTable();
  void storeConstant(bool global, const char *name, const tagSDObject &value);

  bool isDefaultDelegateMember(const char *name);
  bool isTableDelegateMember(const char *name);
  bool isFunctionSelfReference(const char *name);

  // Operators (the emitters of assignment forms).
  void emitSimpleBin(BinExpr *node, uint8_t op, uint8_t byte3);
  void emitShortCircuit(BinExpr *node, uint8_t op);
  void emitAssign(BinExpr *node);
  void emitNewSlot(BinExpr *node);
  void emitCompoundAssign(BinExpr *node, uint8_t op, char ch);
  void emitAdd(BinExpr *node);
  void emitSub(BinExpr *node);
  void emitTableMembers(TableDecl *node, bool isClass);
  void emitDocObjectPatch(const char *docstring);
  void registerDocstring(const tagSDObject &key, const char *text);

  // Statements.
  void addStatementLine(Node *node);
  void addExpressionLine(Node *node);
  void openScope(int64_t &saved);
  void closeScope(int64_t saved, bool emitClose);
  void openBreakableBlock(uint32_t &breaks, uint32_t &continues);
  void closeBreakableBlock(uint32_t breaks, uint32_t continues, int64_t continueTarget);
  void patchJumps(PlainHeapVector<int64_t> &list, uint32_t from, int64_t target);
  void emitJumpPlaceholder(PlainHeapVector<int64_t> &list);
  void emitLoopExit(Node *node, const char *keyword, PlainHeapVector<int64_t> &traps, PlainHeapVector<int64_t> &unresolved);
  void checkDuplicateName(Node *node, const char *name, const char *kind, bool ignoreGlobalConstants);
  void setPosition(Node *node);

  FunctionCompileState *fs = nullptr;
  FunctionCompileState *fsUnderConstruction = nullptr;
  // The name strings of the compile generate() runs (null outside it).
  CompileStringCache *names = nullptr;
  tagSDObject nameString(const char *name) { return names ? names->get(name) : make_string(shared, name); }
  bool findScopedConstantByKey(const tagSDObject &key, tagSDObject &out);
  bool findGlobalConstantByKey(const tagSDObject &key, tagSDObject &out);
  // The optimizer's lists, kept from one function's optimization to the next.
  OptimizerScratch optimizerScratch;
  SDVM *machine;
  VmSharedState *shared;
  int64_t scopeRecord = 0;
  ValueVector constScopes;
  // The strings naming a member of a default delegate, open-addressed by address (an
  // interned name is found by its address, as a table finds its keys), made at the
  // first member check: a check is then one probe, not a table lookup per delegate.
  PlainHeapVector<const SDString *> delegateMemberNames;
  void collectDelegateMemberNames();
  bool referenceMode = false;
  bool insideStaticMemo = false;
  bool containersAllowed = false;
  Node *offendingNode = nullptr;
  // 0 unknown, 1 a local, 2 an outer variable (registered on first use).
  int findVariable(const char *name, VariableInfo &info);
  int64_t memoScoreOfCall(CallExpr *call);
  bool receiverType(Expr *receiver, uint32_t &type, bool &known);
  void visitExplicitMemo(UnExpr *node);
  int nestingDepth = 0;
  const char *sourceName;
  CompilerArena *arena;
  int64_t lastDeclaredSlot = -1;
  CompilationContext *ctx;
  // Set by a reference-mode visit of an identifier that names an outer variable.
  int64_t refOuterIndex = -1;
};
} // namespace SDCompilation
