/*
 * Rewrites a tree in rounds until no function can move or the name limit is met. A round records
 * the scopes, marks functions that use no name of their direct parent, inserts a local holding
 * such a function into a block further out, and turns the old place and its uses into references
 * to that local. The passes share scopeMap, the candidates kept in the scopes, hoistedNames and
 * createdExpressions, so they must run in the order scopes, count, hoist, remap. One round's
 * replacements can free further functions, which is why the scopes are rebuilt before the next
 * count.
 */
#include "script/compiler/closureHoisting.h"

#include <stdio.h>

#include <algorithm>

namespace SDCompilation
{
namespace
{
using Scope = ClosureHoistingOpt::VarScope;

bool is_function(const Node *n)
{
  return n && (n->op == TO_FUNCTION || n->op == TO_CONSTRUCTOR);
}

// Records the scope of the root, of every function and of every class, and the names
// each declares. Blocks, loops and catch clauses declare into their function's scope.
class ScopeComputeVisitor : public Visitor
{
public:
  explicit ScopeComputeVisitor(ClosureHoistingOpt *o, Scope *root) : opt(o), current(root) {}

  void visitFunctionDecl(FunctionDecl *f) override
  {
    // The name belongs to the scope around the function. A nested function that names itself
    // therefore finds that name at level 1 and is not moved.
    if (f->name)
      current->names[f->name] = f;
    Scope *s = opt->newScope(current, current->kind == ClosureHoistingOpt::SCOPE_CLASS ? ClosureHoistingOpt::SCOPE_METHOD
                                                                                        : ClosureHoistingOpt::SCOPE_FUNCTION);
    opt->scopeMap[f] = s;
    Scope *prev = current;
    current = s;
    for (ParamDecl *p : f->parameters)
      p->visit(this);
    f->body->visit(this);
    largest = std::max(largest, int32_t(s->names.size()));
    current = prev;
  }
  void visitClassDecl(ClassDecl *c) override
  {
    if (c->classKey && c->classKey->op == TO_ID)
      current->names[static_cast<Id *>(c->classKey)->name] = c;
    else if (c->classKey)
      c->classKey->visit(this);
    if (c->classBase)
      c->classBase->visit(this);
    Scope *s = opt->newScope(current, ClosureHoistingOpt::SCOPE_CLASS);
    opt->scopeMap[c] = s;
    Scope *prev = current;
    current = s;
    for (TableMember &m : c->members)
    {
      m.key->visit(this);
      m.value->visit(this);
    }
    current = prev;
  }
  void visitValueDecl(ValueDecl *v) override
  {
    if (v->name)
      current->names[v->name] = v;
    v->visitChildren(this);
  }
  void visitConstDecl(ConstDecl *c) override
  {
    if (c->name)
      current->names[c->name] = c;
    c->visitChildren(this);
  }
  void visitTryStatement(TryStatement *t) override
  {
    t->tryBody->visit(this);
    // The null node marks a name that is declared but has no function behind it, so an identifier
    // that finds it is left alone.
    if (t->exceptionId)
      current->names[t->exceptionId->name] = nullptr;
    t->catchBody->visit(this);
  }

  ClosureHoistingOpt *opt;
  Scope *current;
  int32_t largest = 0;
};

// The names a function uses from outside itself, passed on to the function around it.
struct FreeNames
{
  std::set<const char *, ClosureHoistingOpt::TextLess> names;
  FreeNames *outer;
};

class CandidateCounterVisitor : public Visitor
{
public:
  CandidateCounterVisitor(ClosureHoistingOpt *o, Scope *root) : opt(o), current(root) {}

  void visitId(Id *id) override
  {
    // Own names (0) and names that no scope declares (-1) put no limit on a move. Outside
    // functions there is no list to fill.
    if (free && ClosureHoistingOpt::resolve(current, id->name) >= 1)
      free->names.insert(id->name);
  }
  void visitFunctionDecl(FunctionDecl *f) override
  {
    FreeNames mine{{}, free};
    free = &mine;
    Scope *met = current;
    Scope *own = opt->scopeMap[f];
    current = own;
    for (ParamDecl *p : f->parameters)
      p->visit(this);
    depth++;
    f->body->visit(this);
    // Start from the farthest level, the root: a function nested in one root function has depth 2
    // and keeps level 2 when it uses no outer name.
    int32_t level = depth;
    depth--;

    // A function standing inside a constant stays: the constant evaluator sees only
    // constants and the function's own names, never a local made for it.
    bool candidate =
        met->kind != ClosureHoistingOpt::SCOPE_ROOT && own->kind != ClosureHoistingOpt::SCOPE_METHOD && constantDepth == 0;
    for (const char *name : mine.names)
    {
      if (!candidate)
        break;
      // A name of the direct parent pins the function. Otherwise the nearest declaring scope wins:
      // with names at levels 2 and 3, the level becomes 2.
      int32_t l = ClosureHoistingOpt::resolve(own, name);
      if (l == 1)
        candidate = false;
      else if (l >= 0)
        level = std::min(level, l);
    }
    if (candidate)
    {
      count++;
      met->candidates[f] = level;
    }

    current = met;
    free = mine.outer;
    // Names the parent declares end here. The rest are needs of the parent too, so that a move of
    // the parent respects what its inner functions use.
    if (free)
      for (const char *name : mine.names)
        if (!met->declares(name))
          free->names.insert(name);
  }
  void visitConstDecl(ConstDecl *c) override
  {
    constantDepth++;
    Visitor::visitConstDecl(c);
    constantDepth--;
  }
  void visitUnExpr(UnExpr *e) override
  {
    bool constant = e->op == TO_INLINE_CONST;
    constantDepth += constant;
    Visitor::visitUnExpr(e);
    constantDepth -= constant;
  }

  ClosureHoistingOpt *opt;
  Scope *current;
  FreeNames *free = nullptr;
  int32_t depth = 0;
  int32_t constantDepth = 0;
  int32_t count = 0;
};

// A block on the way down to the current statement. Frames live on the call stack of the visit,
// and nested blocks of one function share a depth.
struct BlockFrame
{
  BlockFrame *outer;
  uint32_t index;
  uint32_t count;
  Block *block;
  int32_t depth;
};

class HoistingVisitor : public Visitor
{
public:
  HoistingVisitor(ClosureHoistingOpt *o, CompilerArena *a, Scope *root) : opt(o), arena(a), current(root) {}

  void visitBlock(Block *b) override
  {
    BlockFrame fr{frame, 0, b->statements.size(), b, depth};
    frame = &fr;
    for (; fr.index < fr.count; fr.index++)
    {
      b->statements[fr.index]->visit(this);
      fr.count = b->statements.size();
    }
    frame = fr.outer;
  }
  void visitFunctionDecl(FunctionDecl *f) override
  {
    depth++;
    Scope *prev = current;
    current = opt->scopeMap[f];
    for (ParamDecl *p : f->parameters)
      p->visit(this);
    f->body->visit(this);
    current = prev;
    // The body was visited first, so locals made for inner functions are declared before a
    // function around them that lands in the same block.
    auto it = prev->candidates.find(f);
    if (it != prev->candidates.end())
      hoistFunction(f, it->second);
    depth--;
  }

  void hoistFunction(FunctionDecl *f, int32_t level)
  {
    if (!frame)
      return;
    // With frame depth 1 and level 2 the target is 0, the root block. The walk outward then takes
    // the nearest block of that depth.
    int32_t target = frame->depth - level + 1;
    BlockFrame *fr = frame;
    while (fr && fr->depth != target)
      fr = fr->outer;
    if (!fr)
      return;
    char text[32];
    snprintf(text, sizeof text, "$ch%d", opt->nameCounter++);
    const char *name = arena->copyText(text);
    DeclExpr *e = arena_new<DeclExpr>(*arena, f);
    e->copySpan(f);
    opt->createdExpressions.insert(e);
    opt->hoistedNames[f] = name;
    VarDecl *v = arena_new<VarDecl>(*arena, name, e, false, false);
    v->typeMask = TYPE_MASK_ALL;
    v->copySpan(f);
    f->hoistingLevel += level;
    fr->block->statements.insert(fr->index, v);
    // The visited statement has shifted by one place. Without this step the loop in visitBlock
    // would visit it a second time.
    fr->index++;
    fr->count++;
    moved++;
  }

  ClosureHoistingOpt *opt;
  CompilerArena *arena;
  Scope *current;
  int32_t depth = 0;
  BlockFrame *frame = nullptr;
  int32_t moved = 0;
};

class RemapTransformer : public Transformer
{
public:
  RemapTransformer(ClosureHoistingOpt *o, CompilerArena *a, Scope *root) : opt(o), arena(a), current(root) {}

  const char *hoistedName(Node *n)
  {
    if (!is_function(n))
      return nullptr;
    auto it = opt->hoistedNames.find(static_cast<FunctionDecl *>(n));
    return it == opt->hoistedNames.end() ? nullptr : it->second;
  }
  // Identifiers in a moved body are still looked up through the scopes recorded before the move,
  // because the map keeps the function's old parent chain.
  void functionContents(FunctionDecl *f)
  {
    Scope *prev = current;
    auto it = opt->scopeMap.find(f);
    if (it != opt->scopeMap.end())
      current = it->second;
    f->transformChildren(this);
    current = prev;
  }

  Node *transformId(Id *id) override
  {
    // The nearest scope declaring the name decides, so an inner variable hides a moved function of
    // the same name further out.
    for (Scope *s = current; s; s = s->parent)
    {
      auto it = s->names.find(id->name);
      if (it == s->names.end())
        continue;
      if (const char *name = hoistedName(it->second))
      {
        Id *n = arena_new<Id>(*arena, name);
        n->copySpan(id);
        return n;
      }
      break;
    }
    return id;
  }
  Node *transformDeclExpr(DeclExpr *e) override
  {
    Decl *d = e->declaration;
    // The new local's initializer must keep the function itself. Replaced like the old place, it
    // would make the local refer to itself.
    if (opt->createdExpressions.count(e))
    {
      functionContents(static_cast<FunctionDecl *>(d));
      return e;
    }
    if (const char *name = hoistedName(d))
    {
      Id *n = arena_new<Id>(*arena, name);
      n->copySpan(e);
      return n;
    }
    if (is_function(d))
      functionContents(static_cast<FunctionDecl *>(d));
    else
      d->transformChildren(this);
    return e;
  }
  Node *transformFunctionDecl(FunctionDecl *f) override
  {
    functionContents(f);
    if (hoistedName(f))
      return arena_new<EmptyStatement>(*arena);
    return f;
  }

  ClosureHoistingOpt *opt;
  CompilerArena *arena;
  Scope *current;
};
} // namespace

ClosureHoistingOpt::VarScope *ClosureHoistingOpt::newScope(VarScope *parent, ScopeKind kind)
{
  scopes.push_back(std::make_unique<VarScope>(parent, kind));
  return scopes.back().get();
}

// Class scopes beyond the direct parent add no level: for a function in a method of a root class,
// the method is 1 and the root 2.
int32_t ClosureHoistingOpt::resolve(const VarScope *s, const char *name)
{
  if (s->declares(name))
    return 0;
  if (!s->parent)
    return -1;
  if (s->parent->declares(name))
    return 1;
  int32_t level = 1;
  for (const VarScope *a = s->parent->parent; a; a = a->parent)
  {
    if (a->kind != SCOPE_CLASS)
      level++;
    if (a->declares(name))
      return level;
  }
  return -1;
}

int32_t ClosureHoistingOpt::computeScopes(Block *root)
{
  scopeMap.clear();
  scopes.clear();
  VarScope *r = newScope(nullptr, SCOPE_ROOT);
  scopeMap[nullptr] = r;
  ScopeComputeVisitor v(this, r);
  root->visit(&v);
  return std::max(int32_t(r->names.size()), v.largest);
}

int32_t ClosureHoistingOpt::countCandidates(Block *root)
{
  CandidateCounterVisitor v(this, scopeMap[nullptr]);
  root->visit(&v);
  return v.count;
}

void ClosureHoistingOpt::hoist(Block *root)
{
  HoistingVisitor v(this, astArena, scopeMap[nullptr]);
  root->visit(&v);
}

void ClosureHoistingOpt::remap(Block *root)
{
  RemapTransformer t(this, astArena, scopeMap[nullptr]);
  root->transform(&t);
}

void ClosureHoistingOpt::run(Block *root)
{
  if (!(options & COMPILER_OPTION_CLOSURE_HOISTING) || !root)
    return;
  for (;;)
  {
    int32_t names = computeScopes(root);
    int32_t candidates = countCandidates(root);
    // This assumes that the candidates all land in the fullest scope: 250 names and 6 candidates
    // end the loop, while 249 and 6 go on.
    if (candidates == 0 || names + candidates >= 256)
      break;
    hoistedNames.clear();
    createdExpressions.clear();
    int32_t before = nameCounter;
    hoist(root);
    // A candidate with no block to land in stays where it is; without any move another
    // round would find the same candidates again.
    if (nameCounter == before)
      break;
    remap(root);
  }
  scopeMap.clear();
  hoistedNames.clear();
  createdExpressions.clear();
  scopes.clear();
}
} // namespace SDCompilation
