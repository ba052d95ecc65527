// Test helpers: a parsed source with a standalone host, an analysis arena and a
// compilation context that records every diagnostic, and a checker over it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "script/analyzer/checkerVisitor.h"
#include "script/compiler/compileHost.h"
#include "script/compiler/diagnostics.h"
#include "script/compiler/parseSource.h"

namespace analyzertest
{
struct Finding
{
  int id;
  std::string message;
  int line, column, width;
};

class Tree
{
public:
  explicit Tree(const std::string &text, const char *name = "t.mrl") : source(text)
  {
    // switch statements allowed (the world default forbids them).
    host.defaultBits = DEFAULT_LANGUAGE_BITS & ~uint64_t(0x10);
    host.onDiagnostic = [this](const CompilerDiagnostic &d) {
      findings.push_back({d.id, d.message ? d.message : "", d.line, d.column, d.width});
    };
    root = SDCompilation::parse_to_root(&ast, &host, source.data(), source.size(), name, &comments, true);
    EXPECT_NE(root, nullptr) << text;
    context = std::make_unique<CompilationContext>(&host, &analysis, name, source.data(), source.size(), &comments, true);
  }

  SDCompilation::Statement *statement(uint32_t i) { return root->statements[i]; }
  SDCompilation::Expr *expression(uint32_t i)
  {
    return static_cast<SDCompilation::ExprStatement *>(root->statements[i])->expression;
  }
  // The condition of the statement (an if).
  SDCompilation::Expr *condition(uint32_t i) { return static_cast<SDCompilation::IfStatement *>(root->statements[i])->condition; }

  std::string source;
  StandaloneCompileHost host;
  CompilerArena ast{&host, "AST"};
  SourceComments comments{&host};
  CompilerArena analysis{&host, "Analyzer"};
  SDCompilation::RootBlock *root = nullptr;
  std::unique_ptr<CompilationContext> context;
  std::vector<Finding> findings;
};

// A checker whose outermost scope holds every root-level `local` of the tree as a
// variable initialised with its initializer (may be null when that may be).
inline void seed_root_locals(SDCompilation::CheckerVisitor &checker, Tree &tree)
{
  using namespace SDCompilation;
  checker.currentScope = checker.newScope(nullptr, nullptr);
  for (Statement *s : tree.root->statements)
  {
    if (s->op != TO_VAR)
      continue;
    auto decl = static_cast<VarDecl *>(s);
    SymbolInfo *symbol = checker.newSymbol(decl, SK_VARIABLE, checker.currentScope);
    Expr *init = decl->expression ? decl->expression : checker.nullLiteral;
    bool nullable = checker.mayBeNull(init);
    SymbolValue *v = checker.newValue(symbol, VS_INITIALIZED, init);
    v->flags = nullable ? VF_MAY_BE_NULL : 0;
    checker.declareValue(checker.currentScope, decl->name, v);
  }
}

// The nullability fact of a path in the scope chain: "N" not null, "M" may be null,
// "-" neither, "?" no value.
inline std::string fact(SDCompilation::CheckerVisitor &checker, SDCompilation::CheckerScope *scope, const char *path)
{
  SDCompilation::CheckerScope *saved = checker.currentScope;
  checker.currentScope = scope;
  const SDCompilation::SymbolValue *v = checker.lookupValue(path);
  checker.currentScope = saved;
  if (!v)
    return "?";
  if (v->flags & SDCompilation::VF_MAY_BE_NULL)
    return "M";
  if (v->flags & SDCompilation::VF_NOT_NULL)
    return "N";
  return "-";
}
} // namespace analyzertest
