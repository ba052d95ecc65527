// CheckerVisitor: the walk that the analyzer's checks share, with the scope and value
// model it keeps (see checkerScope.h), the two report operations, the external values
// that stand for the host's script values, the nullability questions and narrowing, the
// value updates after assignments and calls, and the assigned-twice check.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "script/analyzer/checkerScope.h"
#include "script/compiler/diagnostics.h"
#include "script/compiler/syntaxTree.h"
#include "script/vm/sdObject.h"

namespace SDCompilation
{
struct SimilarItem;
class NameShadowingChecker;

struct NodeStackEntry
{
  enum Kind : int32_t
  {
    NODE = 0,
    MEMBER = 1,
  };
  Kind kind;
  const void *pointer; // the node, or the TableMember
};

// What a value may be (inferTypeFlags) and, with RF_ENDS, what a statement returns.
inline constexpr uint32_t TF_NOTHING = 1;
inline constexpr uint32_t TF_NULL = 2;
inline constexpr uint32_t TF_BOOL = 4;
inline constexpr uint32_t TF_NUMBER = 8;
inline constexpr uint32_t TF_STRING = 16;
inline constexpr uint32_t TF_TABLE = 32;
inline constexpr uint32_t TF_ARRAY = 64;
inline constexpr uint32_t TF_FUNCTION = 128;
inline constexpr uint32_t TF_CALL = 256;
inline constexpr uint32_t TF_UNKNOWN = 512;
inline constexpr uint32_t TF_THROWS = 1024;
inline constexpr uint32_t TF_CLASS = 2048;
inline constexpr uint64_t RF_ENDS = uint64_t(1) << 32;

// The diagnostics table row with a numeric id (w206 -> its row).
int diagnostic_row(int32_t id);

// Answers about expressions kept for one statement: open addressing over the node's
// address, emptied slot by slot (a statement asks about few nodes, the table may have
// grown for an earlier long one).
class ExprMemo
{
public:
  // The answer kept for e, or -1.
  int find(const Expr *e) const;
  void set(const Expr *e, bool answer);
  void clear();

private:
  struct Slot
  {
    const Expr *key = nullptr;
    bool answer = false;
  };
  size_t home(const Expr *e) const { return size_t((uint64_t(uintptr_t(e)) * 0x9E3779B97F4A7C15ull) >> shift); }
  void grow();

  std::vector<Slot> slots;
  std::vector<uint32_t> used;
  uint32_t shift = 64;
};

class CheckerVisitor : public Visitor
{
public:
  explicit CheckerVisitor(CompilationContext *context);
  ~CheckerVisitor() override;
  CheckerVisitor(const CheckerVisitor &) = delete;
  CheckerVisitor &operator=(const CheckerVisitor &) = delete;

  // The root entry: the outermost scope holds an external value for every string key of
  // the bindings table, then the tree is walked.
  void checkRoot(RootBlock *root, const tagSDObject &bindings);

  // The walk: every node sits on the node stack while its children are visited, and
  // every block runs the assigned-twice check first.
  void visitNode(Node *node) override;
  // Control flow: blocks open a scope, branches and loops walk copies of the scope
  // chain and merge them back (a loop body twice, the first time silently).
  void visitBlock(Block *block) override;
  void visitIfStatement(IfStatement *node) override;
  void visitWhileStatement(WhileStatement *node) override;
  void visitDoWhileStatement(DoWhileStatement *node) override;
  void visitForStatement(ForStatement *node) override;
  void visitForeachStatement(ForeachStatement *node) override;
  void visitSwitchStatement(SwitchStatement *node) override;
  void visitTryStatement(TryStatement *node) override;
  void visitBreakStatement(BreakStatement *node) override;
  void visitContinueStatement(ContinueStatement *node) override;
  void visitExprStatement(ExprStatement *node) override;
  // Declarations fill the scopes. Global constants and enums and new root-table slots
  // are declared global names, other root-table field reads are uses.
  void visitVarDecl(VarDecl *decl) override;
  void visitParamDecl(ParamDecl *decl) override;
  void visitTableDecl(TableDecl *decl) override;
  void visitClassDecl(ClassDecl *decl) override;
  void visitFunctionDecl(FunctionDecl *decl) override;
  void visitConstDecl(ConstDecl *decl) override;
  void visitEnumDecl(EnumDecl *decl) override;
  void visitDestructuringDecl(DestructuringDecl *decl) override;
  void visitImportStmt(ImportStmt *stmt) override;
  // Expressions.
  void visitId(Id *id) override;
  void visitUnExpr(UnExpr *expr) override;
  void visitBinExpr(BinExpr *expr) override;
  void visitTerExpr(TerExpr *expr) override;
  void visitCallExpr(CallExpr *expr) override;
  void visitIncExpr(IncExpr *expr) override;
  void visitLiteralExpr(LiteralExpr *literal) override;
  void visitGetFieldExpr(GetFieldExpr *expr) override;
  void visitGetSlotExpr(GetSlotExpr *expr) override;

  // What a statement can return (type bits below, RF_ENDS when every path returns or
  // throws) and what an expression can be.
  uint64_t inferReturnFlags(const Node *statement);
  uint32_t inferTypeFlags(const Expr *expression);
  bool mayBeString(const Expr *expression);
  // The function a callee stands for, through known values; isClass tells a class.
  FunctionInfo *findFunctionInfo(const Expr *callee, bool *isClass);
  bool nameImpliesResult(const char *name, const CallExpr *call);
  void checkFunctionName(FunctionDecl *decl);
  void checkResultUsed(ExprStatement *statement);

  // Reports at the node's start with the width end column minus start column.
  void report(const Node *node, int row, ...);
  // "imported-never-used" at a position, the width of the name.
  void reportAt(int32_t line, int32_t column, const char *name);

  // --- scopes and values
  CheckerScope *newScope(CheckerScope *parent, Node *owner);
  // The value of a path, up to date; the first scope of the chain holding the key
  // decides. where receives that scope.
  const SymbolValue *lookupValue(const char *path, CheckerScope **where = nullptr);
  // The same record, made this level's own so that it can be changed.
  SymbolValue *lookupValueForWrite(const char *path, CheckerScope **where = nullptr);
  void declareValue(CheckerScope *scope, const char *path, SymbolValue *value);
  CheckerScope *findScopeByOwner(CheckerScope *scope, const Node *owner);
  SymbolValue *makeExternalValue(const tagSDObject &value, const Node *origin);
  SymbolValue *newValue(SymbolInfo *symbol, ValueState state, Node *expression);
  SymbolInfo *newSymbol(Node *node, SymbolKind kind, CheckerScope *owner);

  CheckerScope *copyScope(CheckerScope *scope, bool functionEntry);
  void destroyScope(CheckerScope *copy);
  int32_t mergeScopes(CheckerScope *destination, CheckerScope *source);
  void mergeToCommonDepth(CheckerScope *destination, CheckerScope *source);
  void joinScopes(CheckerScope *destination, CheckerScope *source);
  void overwriteScopes(CheckerScope *destination, CheckerScope *source);
  static void mergeValues(SymbolValue *w, const SymbolValue *v);
  // Every variable of every scope of the chain holds anything (and counts as changed by
  // the current function).
  void forgetAllVariables(CheckerScope *scope);
  void forgetLevelVariables(CheckerScope *level);
  void reportUnusedSymbols(CheckerScope *scope);
  // The entries of one level as they read now (path, value), in insertion order.
  std::vector<std::pair<const char *, const SymbolValue *>> levelEntries(CheckerScope *level);

  // --- predicates
  static bool isBoolLike(const Node *node);
  static bool isUpperCaseName(const Node *node);
  static bool isSizeLikeName(const Node *node);
  static bool hasBoolPrefix(const char *name);
  static bool canReturnNull(const char *name);
  // The name a call's callee goes by, through known values.
  const char *calleeName(const Expr *callee);

  // --- nullability and value updates
  // The lookup key of an expression: a bare name's own text, else the scratch buffer
  // (valid until the next call); null when it has none, or when it is a field path and
  // no key with a '.' has been declared (no lookup of it could find anything).
  const char *accessPath(const Expr *expression);
  const SymbolValue *findSymbolValue(const Expr *expression);
  // The expression last given to the expression, following at most MAX_VALUE_LINKS
  // values; changeCounter receives the counter of the last value passed through.
  const Expr *resolveValue(const Expr *expression, bool followExternal, int32_t *changeCounter = nullptr,
                           int *linksWalked = nullptr);
  bool mayBeNull(const Expr *expression);
  void markNotNull(const Expr *expression);
  void markNullable(const Expr *expression);
  void narrowByCondition(const Expr *condition, CheckerScope *whenTrue, CheckerScope *whenFalse);
  void recordAssignment(const BinExpr *assignment);
  void recordModification(const Expr *target);
  void applyCallEffect(const SymbolValue *calleeValue);

  void checkAssignedTwice(Block *block);

  // --- statement shape
  // A loop body that always leaves at its first pass (only a conditional continue can
  // start another).
  void checkUnconditionalLoop(const Node *body);
  // The first statement after a return, throw, break or continue of the block.
  void checkUnreachableCode(const Block *block);
  // A braced block standing alone followed by a while.
  void checkForgottenDo(const Block *block);
  void checkLoopEmptyBody(const Node *body);
  void checkThenEmptyBody(const Node *thenBranch);
  // A braceless body that is not indented past its owner's start.
  void checkSuspiciousFormatting(const Node *body, const Node *owner);
  void checkIndentation(const Node *previous, const Node *statement);
  void checkForLoopVariable(const ForStatement *loop);
  // A switch case that runs into the next one.
  void checkMissedBreak(const SwitchStatement *node);
  // An else-if chain that tests the if's condition again.
  void checkDuplicateIfExpression(const IfStatement *node);

  // --- repeated code
  void checkDuplicateFunctions(const Block *block);
  void checkDuplicateTableFunctions(const TableDecl *table);
  void checkDuplicateAssignedExpressions(const Block *block);
  // The duplicate and similar reports over a list of functions (a block's or a table's).
  void reportSimilarFunctions(const std::vector<SimilarItem> &items);
  // The record of a function or constructor declaration, made on first use.
  FunctionInfo *functionInfoOf(const Node *declaration);

  // --- global names
  void recordDeclaredGlobal(const char *name, const Node *node);
  void recordUsedGlobal(const char *name, const Node *node);

  // Value chains (a = b, b = c ...) are followed this far; beyond, a value counts as
  // unknown: not nullable, not narrowed.
  static constexpr int MAX_VALUE_LINKS = 64;
  // Nodes one nullability question or one narrowing may look at: values that branch
  // (a ? b : c over values that branch again) would otherwise multiply the work.
  static constexpr int MAX_NULLABILITY_STEPS = 4096;

  int32_t functionComplexityThreshold = 45;
  int32_t assignComplexityThreshold = 23;
  int32_t assignSimilarityDivisor = 33;
  CompilationContext *context;
  std::vector<NodeStackEntry> nodeStack;
  CheckerScope *currentScope = nullptr;
  Node *currentLoop = nullptr;
  struct LoopRecord
  {
    int kind; // 0 loop, 1 switch
    LoopRecord *outer;
    Node *statement;
    CheckerScope *loopScope;
    CheckerScope *exitScope; // none in a loop's first pass
  };
  LoopRecord *loopRecord = nullptr;
  NodeTable<FunctionInfo *> functionInfos;
  std::unordered_set<std::string> requiredModules;
  std::unordered_set<std::string> persistIds;
  // What a declaration binds, and (kept apart, few and asked often) what a host field
  // or a module's load gave.
  NodeTable<SymbolValue *> boundValues;
  NodeTable<SymbolValue *> boundResults;
  std::vector<ExternalValueExpr *> externalValues;
  CompilerArena *arena;
  FunctionInfo *currentFunction = nullptr;
  LiteralExpr *trueLiteral;
  LiteralExpr *falseLiteral;
  LiteralExpr *nullLiteral;
  bool reportsSuppressed = false;
  // Told of each top-level statement of the module once it has been walked.
  NameShadowingChecker *alongside = nullptr;
  // Chosen when the checker is built (see set_plain_scope_model).
  const bool plainModel;

private:
  struct NarrowState;
  CheckerScope *openScope(CheckerScope *parent);
  // Reports the level's unused symbols and frees it (it is detached from its parent).
  void leaveScope(CheckerScope *level);
  void visitIn(Node *node, CheckerScope *scope);
  void loopBody(Node *statement, CheckerScope *scope, CheckerScope *exit, Node *body, Node *after);
  void visitBranchWithNarrowing(Expr *left, Expr *right, bool rightRunsWhenFalse);
  void checkTableMember(const Expr *key, const Expr *value);
  void checkBinary(BinExpr *e);
  void checkContainerModified(const Expr *receiver, const Node *at);
  void checkReceiver(const AccessExpr *access);
  const Expr *resolveExternalCallee(const Expr *callee);
  void checkRequire(CallExpr *call);
  void checkHostField(GetFieldExpr *expr);
  // rl and rr: what the operands resolve to (resolveValue).
  void checkMoreBinary(BinExpr *e, const Expr *rl, const Expr *rr);
  void checkDestructuredValue(DestructuringDecl *decl);
  bool cannotBeNull(const Expr *value);
  void checkArguments(CallExpr *call);
  SymbolValue *declareSymbol(Node *node, const char *path, SymbolKind kind, ValueState state, Node *expression);
  ExprMemo stringMemo;
  // The '+' chains mayBeString is walking, innermost last.
  std::vector<const BinExpr *> addChains;
  const Node *memoStatement = nullptr;
  const Expr *strip(const Expr *e) const;
  const SymbolValue *readLevel(CheckerScope *level, int32_t index);
  SymbolValue *ownLevelValue(CheckerScope *level, int32_t index);
  SymbolMap *writableMap(CheckerScope *level);
  void releaseMap(SymbolMap *map);
  bool isStale(const CheckerScope *level, const SymbolValue *v) const;
  void materialize(const CheckerScope *level, SymbolValue *v);
  template <typename Combine> void combineLevels(CheckerScope *d, CheckerScope *s, bool insertMissing, Combine combine);
  SymbolValue *cloneValue(const SymbolValue *v, uint64_t ownerTag);
  void adoptInto(CheckerScope *level, const char *path, SymbolValue *value);
  void makeUnknown(CheckerScope *level, const char *path, SymbolValue *value);
  const char *storePath(const char *path);
  // Records the change in the function, copying the path only when it is new there.
  void noteModified(FunctionInfo *function, Node *scopeOwner, const char *path);
  uint64_t newTag() { return ++tagCounter; }
  uint64_t tick() { return ++clock; }
  bool levelsAgree(const CheckerScope *d, const CheckerScope *s) const;
  bool mayBeNullAt(const Expr *e, int links, int &budget);
  // resolveValue from a stripped expression whose value (findSymbolValue) is known; endValue
  // receives the value of the expression returned.
  const Expr *resolveFrom(const Expr *e, const SymbolValue *v, bool followExternal, int32_t *changeCounter, int *linksWalked,
                          const SymbolValue **endValue);
  void narrow(const Expr *c, CheckerScope *y, CheckerScope *n, NarrowState &state, int links);
  void setNullFact(CheckerScope *scope, const Expr *e, bool notNull);
  const Expr *nullSafeRoot(const Expr *e);

  std::string scratch;
  // Some declared key holds a '.' (an enum constant, a host binding's odd name ...).
  bool dottedKeys = false;
  std::vector<const char *> scratchFields;
  const Node *newSlotTarget = nullptr;
  const RootBlock *moduleRoot = nullptr;
  // Linked through the maps themselves: a scope's map costs no allocation of its own here.
  SymbolMap *liveMaps = nullptr;
  void trackMap(SymbolMap *map);
  void untrackMap(SymbolMap *map);
  // Scratch of the model's operations (none of them runs inside another).
  std::vector<CheckerScope *> chainScratch;
  std::vector<int32_t> indexScratch;
  std::vector<SymbolValue *> changedScratch;
  uint64_t tagCounter = 0;
  uint64_t clock = 1;
};
} // namespace SDCompilation
