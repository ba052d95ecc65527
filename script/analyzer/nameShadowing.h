// The analyzer's second pass: declarations whose name hides a declaration of an
// enclosing scope, or a name the host provides in the bindings table. Names only, no
// values.
#pragma once

#include <string_view>
#include <unordered_map>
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

class NameShadowingChecker : public Visitor
{
public:
  // Reports through the module's context; bindings: the host's names (a table).
  NameShadowingChecker(CompilationContext *context, const tagSDObject &bindings);
  ~NameShadowingChecker() override;
  NameShadowingChecker(const NameShadowingChecker &) = delete;
  NameShadowingChecker &operator=(const NameShadowingChecker &) = delete;

  void declare(const char *name, ShadowSymbol *symbol);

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

  // A name an open scope declared: its symbol, and the declaration of an enclosing
  // scope it hides (an index into the stack; NOT_DECLARED: none), visible again once the
  // scope closes.
  struct Declared
  {
    ShadowSymbol *symbol;
    const ShadowScope *in;
    size_t outer;
    size_t *visible; // the name's slot among the visible names
  };
  static constexpr size_t NOT_DECLARED = ~size_t(0);

  CompilationContext *context;
  // Each name's innermost declaration among the open scopes, in the stack below (or
  // NOT_DECLARED): one lookup answers what a walk along the enclosing scopes would.
  std::unordered_map<std::string_view, size_t, PathHash> visibleNames;
  std::vector<Declared> declared; // by the open scopes, the innermost's last
  ShadowScope rootScope;
  ShadowScope *currentScope;
  Id rootId;
  // The function of the constant being declared, when it bears the constant's name.
  const FunctionDecl *constantFunction = nullptr;
};
} // namespace SDCompilation
