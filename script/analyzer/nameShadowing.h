// The analyzer's second pass: declarations whose name hides a declaration of an
// enclosing scope, or a name the host provides in the bindings table. Names only, no
// values.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "script/analyzer/checkerScope.h"
#include "script/compiler/diagnostics.h"
#include "script/compiler/syntaxTree.h"
#include "script/vm/sdObject.h"

namespace SDCompilation
{
class NameShadowingChecker;
struct ShadowScope;

struct ShadowSymbol
{
  const void *node; // the declaring node; an enum constant's member record; none for a binding
  SymbolKind kind;
  ShadowScope *scope;
  const char *name;
  const Node *at = nullptr; // where a report about it goes, when not its node
  bool quiet = false;       // inserted without the test (see visitVarDecl)
};

struct ShadowScope
{
  NameShadowingChecker *checker;
  ShadowScope *parent;
  const Node *owner;    // the function, class or table whose scope this is (or is inside)
  size_t firstDeclared; // its names start there in the checker's stack of declared names
};

// Name to the index of its innermost visible declaration, open addressing over the
// name's hash (computed once by the caller). A name leaves the table when the last open
// scope declaring it closes, so the table holds the names visible at one point of the
// module, not every name of the module. Keys point to texts that outlive the table.
class VisibleNameTable
{
public:
  static constexpr size_t NOT_DECLARED = ~size_t(0);

  // The name's entry, NOT_DECLARED when it is new.
  size_t &at(std::string_view name, uint32_t hash);
  // The entry, or null.
  const size_t *find(std::string_view name, uint32_t hash) const;
  // The name must be present.
  void erase(std::string_view name, uint32_t hash);
  size_t size() const { return count; }

private:
  struct Slot
  {
    const char *name = nullptr;
    uint32_t length = 0;
    uint32_t hash = 0;
    size_t declared = NOT_DECLARED;
  };
  size_t home(uint32_t hash) const { return size_t((hash * 2654435769u) >> shift); }
  size_t slotOf(std::string_view name, uint32_t hash) const;
  void grow();

  std::vector<Slot> slots;
  size_t count = 0;
  uint32_t shift = 32;
};

class NameShadowingChecker : public Visitor
{
public:
  // Reports through the module's context; bindings: the host's names (a table).
  NameShadowingChecker(CompilationContext *context, const tagSDObject &bindings);
  ~NameShadowingChecker() override;
  NameShadowingChecker(const NameShadowingChecker &) = delete;
  NameShadowingChecker &operator=(const NameShadowingChecker &) = delete;

  void declare(const char *name, ShadowSymbol *symbol);

  // The module's walk in step with the checker's: the module's scope opens, each
  // top-level statement is walked once the checker has walked it (while its nodes are
  // still cached: the tree of a large module is far larger than the caches), and the
  // reports wait until the end, so that they come out after the checker's and in this
  // pass's own order, as when it walks the whole tree after the checker.
  void startModule(RootBlock *root);
  // The checker has walked this statement of the module; statements are taken in
  // order, each once.
  void moduleStatementWalked(const Statement *statement);
  // Walks the statements not walked yet, closes the module's scope and makes the reports.
  void finishModule();

  void visitBlock(Block *node) override;
  void visitForStatement(ForStatement *node) override;
  void visitForeachStatement(ForeachStatement *node) override;
  void visitTryStatement(TryStatement *node) override;
  void visitVarDecl(VarDecl *decl) override;
  void visitParamDecl(ParamDecl *decl) override;
  void visitTableDecl(TableDecl *decl) override;
  void visitClassDecl(ClassDecl *decl) override;
  void visitFunctionDecl(FunctionDecl *decl) override;
  void visitConstDecl(ConstDecl *decl) override;
  void visitEnumDecl(EnumDecl *decl) override;

private:
  // A scope of the visit that opens it, current while it lives.
  class Opened
  {
  public:
    Opened(NameShadowingChecker *checker, const Node *owner);
    ~Opened();
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;
    ShadowScope scope;

  private:
    NameShadowingChecker *checker;
    ShadowScope *previous;
  };

  ShadowSymbol *newSymbol(const void *node, SymbolKind kind, ShadowScope *scope, const char *name);
  void report(const Node *at, const ShadowSymbol *hiding, const ShadowSymbol *hidden);
  void visitMembers(TableDecl *decl);

  static constexpr size_t NOT_DECLARED = VisibleNameTable::NOT_DECLARED;

  // A name an open scope declared: its symbol, and the declaration of an enclosing
  // scope it hides (an index into the stack; NOT_DECLARED: none), visible again once the
  // scope closes.
  struct Declared
  {
    ShadowSymbol *symbol;
    const ShadowScope *in;
    size_t outer;
    const char *name;
    uint32_t length;
    uint32_t hash;
  };

  // A report held back until finishModule.
  struct Deferred
  {
    int32_t line;
    int32_t column;
    int32_t width;
    const char *hidingKind;
    const char *name;
    const char *hiddenKind;
  };

  CompilationContext *context;
  RootBlock *module = nullptr;
  size_t moduleWalked = 0; // statements of the module walked so far
  std::optional<Opened> moduleScope;
  std::vector<Deferred> deferred;
  bool deferring = false;
  // Each name's innermost declaration among the open scopes: one lookup answers what a
  // walk along the enclosing scopes would.
  VisibleNameTable visibleNames;
  std::vector<Declared> declared; // by the open scopes, the innermost's last
  ShadowScope rootScope;
  ShadowScope *currentScope;
  Id rootId;
  // The function of the constant being declared, when it bears the constant's name.
  const FunctionDecl *constantFunction = nullptr;
};
} // namespace SDCompilation
