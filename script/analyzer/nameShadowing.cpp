/*
 * Walks a syntax tree and reports each declaration whose name hides one still visible. The
 * declared vector holds live declarations in order, while visibleNames maps a name to the index of
 * its innermost one, so a lookup need not climb the scopes. An Opened guard starts a scope and on
 * destruction takes back what was declared in it. Host bindings enter the root scope first, so
 * script names are tested against them too. For a module, startModule comes first,
 * moduleStatementWalked follows the caller through the top statements, and finishModule visits the
 * rest and emits the held diagnostics.
 */
#include "script/analyzer/nameShadowing.h"

#include <stdio.h>
#include <string.h>

#include "script/analyzer/checkerVisitor.h"
#include "script/compiler/compilerArena.h"
#include "script/vm/sdTable.h"
#include "script/vm/sharedState.h"

namespace SDCompilation
{
namespace
{
// Gives null for no initializer, for any other expression and for declarations other than
// functions and constructors, such as a class.
const FunctionDecl *function_initializer(const VarDecl *decl)
{
  const Expr *e = decl->expression;
  if (!e || e->op != TO_DECL_EXPR)
    return nullptr;
  const Decl *d = static_cast<const DeclExpr *>(e)->declaration;
  return d && (d->op == TO_FUNCTION || d->op == TO_CONSTRUCTOR) ? static_cast<const FunctionDecl *>(d) : nullptr;
}

const FunctionDecl *function_of_declaration(const DeclExpr *e)
{
  const Decl *d = e->declaration;
  return d && (d->op == TO_FUNCTION || d->op == TO_CONSTRUCTOR) ? static_cast<const FunctionDecl *>(d) : nullptr;
}

// The kind test must come before the cast, since node is untyped and points to a ParamDecl only
// for parameters.
bool is_vararg_parameter(const ShadowSymbol *s)
{
  return s->kind == SK_PARAMETER && s->node && static_cast<const ParamDecl *>(s->node)->isVararg;
}
} // namespace

// A scope without an owner of its own takes over the enclosing one, so a block inside a function
// still counts as owned by that function.
NameShadowingChecker::Opened::Opened(NameShadowingChecker *c, const Node *owner)
    : scope{c, c->currentScope, owner ? owner : c->currentScope->owner, c->declared.size()}, checker(c), previous(c->currentScope)
{
  // This points into the guard itself, so an Opened must stay at its address, and guards must
  // close in the reverse order of opening.
  checker->currentScope = &scope;
}

// Restores the names as they were before the scope. If x was declared at index 3 and again here at
// index 7, entry 7 has outer 3, and x points to 3 again; a name with no outer declaration leaves
// the table.
NameShadowingChecker::Opened::~Opened()
{
  std::vector<Declared> &declared = checker->declared;
  for (size_t i = declared.size(); i > scope.firstDeclared; i--)
  {
    const Declared &d = declared[i - 1];
    const std::string_view name(d.name, d.length);
    if (d.outer == NOT_DECLARED)
      checker->visibleNames.erase(name, d.hash);
    else
      checker->visibleNames.at(name, d.hash) = d.outer;
  }
  declared.resize(scope.firstDeclared);
  checker->currentScope = previous;
}

// Returns the slot holding the name, or the empty slot where it would go. The table must not be
// empty, its size must be a power of two for the mask to work, and one slot must be free or the
// loop would not end.
size_t VisibleNameTable::slotOf(std::string_view name, uint32_t hash) const
{
  const size_t mask = slots.size() - 1;
  size_t i = home(hash);
  while (slots[i].name &&
         !(slots[i].hash == hash && slots[i].length == name.size() && memcmp(slots[i].name, name.data(), name.size()) == 0))
    i = (i + 1) & mask;
  return i;
}

// Inserts the name as NOT_DECLARED if it is missing. The reference is good only until the next
// call that grows the table or erases from it.
size_t &VisibleNameTable::at(std::string_view name, uint32_t hash)
{
  // Keeps at least half of the slots free: 32 names fit in 64 slots, and a call made with 32
  // already held doubles the table first.
  if ((count + 1) * 2 > slots.size())
    grow();
  Slot &slot = slots[slotOf(name, hash)];
  if (!slot.name)
  {
    // The slot keeps the caller's pointer, not a copy, so the characters must outlive the entry.
    slot = {name.data(), uint32_t(name.size()), hash, NOT_DECLARED};
    count++;
  }
  return slot.declared;
}

const size_t *VisibleNameTable::find(std::string_view name, uint32_t hash) const
{
  if (slots.empty())
    return nullptr;
  const Slot &slot = slots[slotOf(name, hash)];
  return slot.name ? &slot.declared : nullptr;
}

// The name must be present: for a missing one the count would still drop.
void VisibleNameTable::erase(std::string_view name, uint32_t hash)
{
  // Linear probing without tombstones: the entries after the hole that could not sit at
  // their home for it move back into it.
  const size_t mask = slots.size() - 1;
  size_t hole = slotOf(name, hash);
  for (size_t i = (hole + 1) & mask; slots[i].name; i = (i + 1) & mask)
  {
    // With the hole at 5 and an entry at 7, home 5 gives 2 >= 2 and it moves, while home 6 gives 1
    // >= 2 and it stays, because a probe from 6 would never reach slot 5. The mask keeps the
    // distances right when a run wraps past the end.
    const size_t want = home(slots[i].hash);
    // The entry may fill the hole when its home is not in the run (hole, i].
    if (((i - want) & mask) >= ((i - hole) & mask))
    {
      slots[hole] = slots[i];
      hole = i;
    }
  }
  slots[hole] = Slot();
  count--;
}

void VisibleNameTable::grow()
{
  std::vector<Slot> old = std::move(slots);
  slots.assign(old.empty() ? 64 : old.size() * 2, Slot());
  // Kept in step with the size: 26 for 64 slots, 25 for 128. Homes change with it, so every entry
  // is placed anew below.
  shift = old.empty() ? 32 - 6 : shift - 1;
  for (const Slot &slot : old)
    if (slot.name)
      slots[slotOf(std::string_view(slot.name, slot.length), slot.hash)] = slot;
}

NameShadowingChecker::NameShadowingChecker(CompilationContext *ctx, const tagSDObject &bindings)
    : context(ctx), rootScope{this, nullptr, nullptr, 0}, currentScope(&rootScope), rootId("<root>")
{
  if (bindings.type != SDTYPE_TABLE)
    return;
  tagSDObject position = make_integer(0);
  tagSDObject key;
  tagSDObject value;
  int64_t next;
  while ((next = bindings.table->next(false, position, key, value)) >= 0)
  {
    if (key.type == SDTYPE_STRING)
    {
      // The table needs a zero-terminated name that lasts as long as the checker, hence the copy
      // in the arena.
      char *name = static_cast<char *>(context->arena()->allocate(size_t(key.string->length) + 1));
      memcpy(name, key.string->chars, size_t(key.string->length));
      name[key.string->length] = 0;
      declare(name, newSymbol(nullptr, SK_EXTERNAL, nullptr, name));
    }
    position = make_integer(next);
  }
}

NameShadowingChecker::~NameShadowingChecker() = default;

ShadowSymbol *NameShadowingChecker::newSymbol(const void *node, SymbolKind kind, ShadowScope *scope, const char *name)
{
  return new (context->arena()->allocate(sizeof(ShadowSymbol))) ShadowSymbol{node, kind, scope, name};
}

// Tests the symbol against the visible declaration of the name, then makes it the visible one. A
// quiet symbol skips the test but is still recorded, so later names can be found to hide it.
// Redeclaring within one scope is reported as well, since the test runs before the replacement.
void NameShadowingChecker::declare(const char *name, ShadowSymbol *symbol)
{
  if (!name)
    return;
  const std::string_view key(name);
  const uint32_t hash = path_hash(key);
  // Stays valid to the end of the method, as nothing below touches visibleNames.
  size_t &visible = visibleNames.at(key, hash);
  const ShadowSymbol *hidden = visible != NOT_DECLARED ? declared[visible].symbol : nullptr;
  if (hidden && !symbol->quiet)
  {
    bool reportable = name[0] != '_' && strcmp(name, "this") != 0;
    bool bothFunctions = hidden->kind == SK_FUNCTION && symbol->kind == SK_FUNCTION;
    if (hidden->scope == symbol->scope && (symbol->kind == SK_VARIABLE || symbol->kind == SK_LET) &&
        hidden->kind == SK_FUNCTION && symbol->node &&
        function_initializer(static_cast<const VarDecl *>(symbol->node)) == hidden->node)
      reportable = false; // the variable is the function itself
    else if (bothFunctions && hidden->name[0] == '(' && symbol->name[0] == '(')
      reportable = false; // unnamed functions
    else if (hidden->kind == SK_PARAMETER && symbol->kind == SK_PARAMETER && reportable)
      reportable = !(is_vararg_parameter(hidden) && is_vararg_parameter(symbol));
    if (reportable)
      report(symbol->at ? symbol->at : static_cast<const Node *>(symbol->node), symbol, hidden);
  }
  // A name declared again in one scope replaces its symbol there.
  if (visible != NOT_DECLARED && declared[visible].in == currentScope)
  {
    declared[visible].symbol = symbol;
    return;
  }
  // The old index is saved as outer before visible is overwritten; the scope's end needs it to
  // bring the hidden declaration back.
  declared.push_back({symbol, currentScope, visible, name, uint32_t(key.size()), hash});
  visible = declared.size() - 1;
}

void NameShadowingChecker::report(const Node *at, const ShadowSymbol *hiding, const ShadowSymbol *hidden)
{
  // Host bindings have no place in the source, so they are reported at the root identifier.
  if (hiding->kind == SK_EXTERNAL || !at)
    at = &rootId;
  int width = at->columnEnd >= at->columnStart ? at->columnEnd - at->columnStart : -1;
  // While a module is being walked, diagnostics wait in a list, and finishModule sends them in the
  // order found.
  if (deferring)
  {
    deferred.push_back(
        {at->lineStart, at->columnStart, width, symbol_kind_name(hiding->kind), hiding->name, symbol_kind_name(hidden->kind)});
    return;
  }
  context->reportDiagnostic(diagnostic_row(227), at->lineStart, at->columnStart, width, symbol_kind_name(hiding->kind),
                            hiding->name, symbol_kind_name(hidden->kind));
}

void NameShadowingChecker::startModule(RootBlock *root)
{
  module = root;
  moduleWalked = 0;
  deferring = true;
  // What visitBlock opens for the module's block.
  moduleScope.emplace(this, nullptr);
}

// Only the next unvisited top statement is accepted; any other pointer is ignored, so each
// statement is visited once and in order.
void NameShadowingChecker::moduleStatementWalked(const Statement *statement)
{
  if (!module || moduleWalked >= module->statements.size() || module->statements[moduleWalked] != statement)
    return;
  module->statements[moduleWalked++]->visit(this);
}

void NameShadowingChecker::finishModule()
{
  if (!module)
    return;
  // Picks up statements the caller never announced, while the module scope is still open.
  while (moduleWalked < module->statements.size())
    module->statements[moduleWalked++]->visit(this);
  moduleScope.reset();
  module = nullptr;
  deferring = false;
  const int row = diagnostic_row(227);
  for (const Deferred &d : deferred)
    context->reportDiagnostic(row, d.line, d.column, d.width, d.hidingKind, d.name, d.hiddenKind);
  deferred.clear();
}

void NameShadowingChecker::visitBlock(Block *node)
{
  Opened scope(this, nullptr);
  Visitor::visitBlock(node);
}

void NameShadowingChecker::visitForStatement(ForStatement *node)
{
  Opened scope(this, nullptr);
  Visitor::visitForStatement(node);
}

void NameShadowingChecker::visitForeachStatement(ForeachStatement *node)
{
  Opened scope(this, nullptr);
  // Both variables are declared before the container is visited, so names declared inside the
  // container expression are tested against them.
  for (VarDecl *v : {node->key, node->value})
    if (v && v->name)
      declare(v->name, newSymbol(v, SK_FOREACH_VAR, currentScope, v->name));
  if (node->container)
    node->container->visit(this);
  if (node->body)
    node->body->visit(this);
}

void NameShadowingChecker::visitTryStatement(TryStatement *node)
{
  if (node->tryBody)
    node->tryBody->visit(this);
  {
    // Opened after the try body, so the exception name is visible only to the catch body.
    Opened scope(this, nullptr);
    if (node->exceptionId && node->exceptionId->name)
      declare(node->exceptionId->name, newSymbol(node->exceptionId, SK_EXCEPTION, currentScope, node->exceptionId->name));
    if (node->catchBody)
      node->catchBody->visit(this);
  }
}

void NameShadowingChecker::visitVarDecl(VarDecl *decl)
{
  // The initializer goes first, while the variable is not yet visible: in "let x = function(x) {}"
  // the parameter does not hide the variable.
  Visitor::visitVarDecl(decl);
  if (!decl->name)
    return;
  const FunctionDecl *f = function_initializer(decl);
  ShadowSymbol *symbol;
  if (f && !decl->assignable)
    symbol = newSymbol(f, SK_FUNCTION, currentScope, decl->name);
  else
    symbol = newSymbol(decl, decl->assignable ? SK_VARIABLE : SK_LET, currentScope, decl->name);
  symbol->at = decl;
  // A function of the same name has already been tested against every enclosing name
  // when it declared itself: testing the binding again would report it twice.
  symbol->quiet = f && f->name && strcmp(f->name, decl->name) == 0 &&
                  !(currentScope->owner && (currentScope->owner->op == TO_CLASS || currentScope->owner->op == TO_TABLE));
  declare(decl->name, symbol);
}

void NameShadowingChecker::visitParamDecl(ParamDecl *decl)
{
  Visitor::visitParamDecl(decl);
  if (decl->name)
    declare(decl->name, newSymbol(decl, SK_PARAMETER, currentScope, decl->name));
}

void NameShadowingChecker::visitConstDecl(ConstDecl *decl)
{
  // Unlike a variable, the constant is visible while its value is visited, so a function of the
  // same name would be reported as hiding it without constantFunction.
  if (decl->name)
    declare(decl->name, newSymbol(decl, SK_CONST, currentScope, decl->name));
  // "const function f()" is one declaration: the function's own name is the constant.
  const Node *value = decl->value;
  while (value && value->op == TO_INLINE_CONST)
    value = static_cast<const UnExpr *>(value)->operand;
  const FunctionDecl *f =
      value && value->op == TO_DECL_EXPR ? function_of_declaration(static_cast<const DeclExpr *>(value)) : nullptr;
  const FunctionDecl *saved = constantFunction;
  if (f && f->name && decl->name && strcmp(f->name, decl->name) == 0)
    constantFunction = f;
  Visitor::visitConstDecl(decl);
  // Restored because the function's body may hold constants of its own.
  constantFunction = saved;
}

void NameShadowingChecker::visitEnumDecl(EnumDecl *decl)
{
  if (!decl->name)
    return;
  declare(decl->name, newSymbol(decl, SK_ENUM, currentScope, decl->name));
  for (EnumMember &m : decl->members)
  {
    const char *member = m.name ? m.name : "";
    // Two extra bytes for the dot and the final zero: "E" and "AB" need 5 for "E.AB".
    size_t size = strlen(decl->name) + strlen(member) + 2;
    char *name = static_cast<char *>(context->arena()->allocate(size));
    snprintf(name, size, "%s.%s", decl->name, member);
    ShadowSymbol *symbol = newSymbol(&m, SK_ENUM_CONST, currentScope, name);
    // A constant without a value of its own is reported at its enum.
    symbol->at = m.value ? static_cast<const Node *>(m.value) : decl;
    declare(name, symbol);
  }
}

void NameShadowingChecker::visitFunctionDecl(FunctionDecl *decl)
{
  ShadowScope *around = currentScope;
  // The name is declared inside the function's own scope, so it disappears with the function, yet
  // parameters and locals are tested against it. The symbol still records the surrounding scope as
  // its own.
  Opened scope(this, decl);
  const Node *outerOwner = around->owner;
  // The owner is read from the surrounding scope, as the new one is already owned by this
  // function. Functions directly in a class or table are members and hide nothing.
  if (decl->name && !(outerOwner && (outerOwner->op == TO_CLASS || outerOwner->op == TO_TABLE)))
  {
    ShadowSymbol *symbol = newSymbol(decl, SK_FUNCTION, around, decl->name);
    symbol->quiet = decl == constantFunction;
    declare(decl->name, symbol);
  }
  Visitor::visitFunctionDecl(decl);
}

void NameShadowingChecker::visitMembers(TableDecl *decl)
{
  for (TableMember &m : decl->members)
  {
    if (m.key)
      m.key->visit(this);
    if (m.value)
      m.value->visit(this);
  }
}

void NameShadowingChecker::visitTableDecl(TableDecl *decl)
{
  // Members are not declared as names; the scope serves to set the owner that visitFunctionDecl
  // and visitVarDecl check.
  Opened scope(this, decl);
  visitMembers(decl);
}

void NameShadowingChecker::visitClassDecl(ClassDecl *decl)
{
  Opened scope(this, decl);
  if (decl->classKey)
    decl->classKey->visit(this);
  if (decl->classBase)
    decl->classBase->visit(this);
  visitMembers(decl);
}
} // namespace SDCompilation
