// Closure hoisting: an optional rewrite of a parsed tree that moves a nested function
// which uses nothing of its immediately enclosing function out into the outermost
// enclosing function (or the root block) where every name it uses is still visible. The
// moved function becomes a non-assignable local "$chN" declared right before the
// statement that contained it, and the former uses refer to that local. Creating such a
// closure once instead of on every call of its parent is the point.
#pragma once

#include <stdint.h>
#include <string.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "script/compiler/syntaxTree.h"

class CompileHost;

namespace SDCompilation
{
// Compiler option bit that turns the rewrite on.
inline constexpr uint64_t COMPILER_OPTION_CLOSURE_HOISTING = 0x2;

class ClosureHoistingOpt
{
public:
  struct TextLess
  {
    bool operator()(const char *a, const char *b) const { return strcmp(a, b) < 0; }
  };

  enum ScopeKind : int32_t
  {
    SCOPE_ROOT = 0,
    SCOPE_FUNCTION = 1,
    SCOPE_CLASS = 2,
    SCOPE_METHOD = 3,
  };

  struct VarScope
  {
    VarScope(VarScope *p, ScopeKind k) : parent(p), kind(k) {}
    // Name -> declaring node; null for a catch variable.
    std::map<const char *, Node *, TextLess> names;
    std::map<FunctionDecl *, int32_t> candidates;
    VarScope *parent;
    ScopeKind kind;
    bool declares(const char *name) const { return names.count(name) != 0; }
  };

  ClosureHoistingOpt(uint64_t compilerOptions, CompilerArena *treeArena) : options(compilerOptions), astArena(treeArena) {}

  void run(Block *root);
  // The largest number of names declared in one (root or function) scope.
  int32_t computeScopes(Block *root);
  int32_t countCandidates(Block *root);
  void hoist(Block *root);
  void remap(Block *root);

  // Level at which name is declared seen from scope s: 0 in s itself, 1 in its parent,
  // then one more per enclosing function scope; -1 when no scope declares it.
  static int32_t resolve(const VarScope *s, const char *name);

  std::map<Node *, VarScope *> scopeMap;
  std::map<FunctionDecl *, const char *> hoistedNames;
  std::set<DeclExpr *> createdExpressions;
  int32_t nameCounter = 0;

  VarScope *newScope(VarScope *parent, ScopeKind kind);

private:
  uint64_t options;
  CompilerArena *astArena;
  std::vector<std::unique_ptr<VarScope>> scopes;
};
} // namespace SDCompilation
