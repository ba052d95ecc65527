#include "script/analyzer/similarCode.h"

#include <string.h>

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "script/analyzer/checkerVisitor.h"

namespace SDCompilation
{
// ---------------------------------------------------------------------------
// Complexity

void NodeComplexityComputer::visitNode(Node *node)
{
  if (complexity <= limit)
    node->visitChildren(this);
}

void NodeComplexityComputer::visitUnExpr(UnExpr *node)
{
  complexity += node->op == TO_PAREN ? 0 : 1;
  Visitor::visitUnExpr(node);
}

void NodeComplexityComputer::visitBinExpr(BinExpr *node)
{
  complexity += 3;
  Visitor::visitBinExpr(node);
}

void NodeComplexityComputer::visitTerExpr(TerExpr *node)
{
  complexity += 2;
  Visitor::visitTerExpr(node);
}

void NodeComplexityComputer::visitCallExpr(CallExpr *node)
{
  complexity += int32_t(node->arguments.size()) - 1;
  Visitor::visitCallExpr(node);
}

void NodeComplexityComputer::visitId(Id *)
{
  complexity += 1;
}

void NodeComplexityComputer::visitGetFieldExpr(GetFieldExpr *node)
{
  complexity += 1;
  Visitor::visitGetFieldExpr(node);
}

void NodeComplexityComputer::visitGetSlotExpr(GetSlotExpr *node)
{
  complexity += 2;
  Visitor::visitGetSlotExpr(node);
}

void NodeComplexityComputer::visitLiteralExpr(LiteralExpr *) {}

void NodeComplexityComputer::visitIncExpr(IncExpr *node)
{
  complexity += 1;
  Visitor::visitIncExpr(node);
}

void NodeComplexityComputer::visitArrayExpr(ArrayExpr *node)
{
  complexity += int32_t(node->elements.size());
  Visitor::visitArrayExpr(node);
}

void NodeComplexityComputer::visitCommaExpr(CommaExpr *node)
{
  complexity += int32_t(node->expressions.size());
  Visitor::visitCommaExpr(node);
}

void NodeComplexityComputer::visitBlock(Block *node)
{
  complexity += int32_t(node->statements.size());
  Visitor::visitBlock(node);
}

void NodeComplexityComputer::visitIfStatement(IfStatement *node)
{
  complexity += node->elseBranch ? 3 : 2;
  Visitor::visitIfStatement(node);
}

void NodeComplexityComputer::visitLoopStatement(LoopStatement *node)
{
  complexity += 1;
  Visitor::visitLoopStatement(node);
}

void NodeComplexityComputer::visitWhileStatement(WhileStatement *node)
{
  complexity += 1;
  Visitor::visitWhileStatement(node);
}

void NodeComplexityComputer::visitDoWhileStatement(DoWhileStatement *node)
{
  complexity += 1;
  Visitor::visitDoWhileStatement(node);
}

void NodeComplexityComputer::visitForStatement(ForStatement *node)
{
  complexity += (node->initializer != nullptr) + (node->condition != nullptr) + (node->modifier != nullptr);
  Visitor::visitForStatement(node);
}

void NodeComplexityComputer::visitForeachStatement(ForeachStatement *node)
{
  complexity += (node->key != nullptr) + (node->value != nullptr) + 1;
  Visitor::visitForeachStatement(node);
}

void NodeComplexityComputer::visitSwitchStatement(SwitchStatement *node)
{
  complexity += 2 * int32_t(node->cases.size()) + 1 + (node->defaultBody != nullptr);
  Visitor::visitSwitchStatement(node);
}

void NodeComplexityComputer::visitTryStatement(TryStatement *node)
{
  complexity += 3;
  Visitor::visitTryStatement(node);
}

void NodeComplexityComputer::visitTerminateStatement(TerminateStatement *node)
{
  complexity += node->argument != nullptr;
  Visitor::visitTerminateStatement(node);
}

void NodeComplexityComputer::visitValueDecl(ValueDecl *node)
{
  complexity += node->expression ? 2 : 1;
  Visitor::visitValueDecl(node);
}

void NodeComplexityComputer::visitTableDecl(TableDecl *node)
{
  complexity += 2 * int32_t(node->members.size());
  Visitor::visitTableDecl(node);
}

void NodeComplexityComputer::visitClassDecl(ClassDecl *node)
{
  complexity += (node->classBase != nullptr) + (node->classKey != nullptr);
  Visitor::visitClassDecl(node);
}

void NodeComplexityComputer::visitFunctionDecl(FunctionDecl *node)
{
  complexity += int32_t(node->parameters.size());
  Visitor::visitFunctionDecl(node);
}

void NodeComplexityComputer::visitConstDecl(ConstDecl *node)
{
  complexity += 2;
  Visitor::visitConstDecl(node);
}

void NodeComplexityComputer::visitEnumDecl(EnumDecl *node)
{
  complexity += 2 * int32_t(node->members.size()) + 1;
  Visitor::visitEnumDecl(node);
}

void NodeComplexityComputer::visitDeclGroup(DeclGroup *node)
{
  complexity += int32_t(node->declarations.size());
  Visitor::visitDeclGroup(node);
}

void NodeComplexityComputer::visitDestructuringDecl(DestructuringDecl *node)
{
  complexity += 1;
  Visitor::visitDestructuringDecl(node);
}

int32_t computeComplexity(const Node *node, int32_t limit)
{
  if (!node)
    return 0;
  NodeComplexityComputer c(limit);
  const_cast<Node *>(node)->visit(&c);
  return c.complexity;
}

// ---------------------------------------------------------------------------
// Distance

namespace
{
// Nodes without a rule (imports, external values, markers) are this far apart.
constexpr int32_t FAR = 1 << 24;

bool literals_equal(const LiteralExpr *a, const LiteralExpr *b)
{
  if (a->kind != b->kind)
    return false;
  switch (a->kind)
  {
  case LK_STRING: return a->length == b->length && (a->length == 0 || memcmp(a->value.s, b->value.s, size_t(a->length)) == 0);
  case LK_INT: return a->value.i == b->value.i;
  case LK_FLOAT: return a->value.f == b->value.f;
  case LK_BOOL: return a->value.b == b->value.b;
  case LK_NULL: return true;
  }
  return false;
}

bool names_differ(const char *a, const char *b)
{
  if (a == b)
    return false;
  if (!a || !b)
    return a != b;
  // Names are short and mostly equal: a loop of our own beats the library call.
  while (*a && *a == *b)
  {
    a++;
    b++;
  }
  return *a != *b;
}

const char *function_name(const FunctionDecl *f)
{
  return !f->name || f->name[0] == '(' ? "" : f->name;
}

// A running sum that stops counting once it passes the limit.
struct Sum
{
  const NodeDistanceComputer &costs;
  int32_t total = 0;
  bool add(int32_t d)
  {
    total += d;
    return total > costs.limit;
  }
};

class Distance
{
public:
  explicit Distance(const NodeDistanceComputer &c) : costs(c) {}

  int32_t lengths(uint32_t m, uint32_t n) const
  {
    uint32_t diff = m > n ? m - n : n - m;
    return int32_t(diff) * costs.lengthStep + costs.lengthBase;
  }

  template <typename T> int32_t list(const ArenaVector<T *> &a, const ArenaVector<T *> &b) const
  {
    if (a.size() != b.size())
      return lengths(a.size(), b.size());
    Sum s{costs};
    for (uint32_t i = 0; i < a.size(); i++)
      if (s.add(of(a[i], b[i])))
        break;
    return s.total;
  }

  int32_t varDecl(const VarDecl *a, const VarDecl *b) const
  {
    if (!a || !b)
      return a == b ? 0 : costs.absentCost;
    Sum s{costs};
    if (names_differ(a->name, b->name) && s.add(costs.nameCost))
      return s.total;
    if (s.add(of(a->expression, b->expression)))
      return s.total;
    s.add(a->assignable != b->assignable ? costs.assignabilityCost : 0);
    return s.total;
  }

  int32_t varDecls(const ArenaVector<VarDecl *> &a, const ArenaVector<VarDecl *> &b) const
  {
    if (a.size() != b.size())
      return lengths(a.size(), b.size());
    Sum s{costs};
    for (uint32_t i = 0; i < a.size(); i++)
      if (s.add(varDecl(a[i], b[i])))
        break;
    return s.total;
  }

  int32_t members(const TableDecl *a, const TableDecl *b) const
  {
    if (a->members.size() != b->members.size())
      return lengths(a->members.size(), b->members.size());
    Sum s{costs};
    for (uint32_t i = 0; i < a->members.size(); i++)
    {
      const TableMember &x = a->members[i], &y = b->members[i];
      if (s.add(of(x.key, y.key)) || s.add(of(x.value, y.value)))
        break;
      if (((x.flags ^ y.flags) & TMF_STATIC) && s.add(costs.staticCost))
        break;
    }
    return s.total;
  }

  int32_t of(const Node *a, const Node *b) const
  {
    if (a == b)
      return 0;
    if (!a || !b)
      return costs.absentCost;
    if (a->op != b->op)
      return costs.kindCost;
    Sum s{costs};
    switch (a->op)
    {
    case TO_BLOCK: return list(static_cast<const Block *>(a)->statements, static_cast<const Block *>(b)->statements);
    case TO_COMMA: return list(static_cast<const CommaExpr *>(a)->expressions, static_cast<const CommaExpr *>(b)->expressions);
    case TO_ARRAYEXPR: return list(static_cast<const ArrayExpr *>(a)->elements, static_cast<const ArrayExpr *>(b)->elements);
    case TO_IF:
    {
      auto x = static_cast<const IfStatement *>(a), y = static_cast<const IfStatement *>(b);
      s.add(of(x->condition, y->condition)) || s.add(of(x->thenBranch, y->thenBranch)) || s.add(of(x->elseBranch, y->elseBranch));
      return s.total;
    }
    case TO_WHILE:
    {
      auto x = static_cast<const WhileStatement *>(a), y = static_cast<const WhileStatement *>(b);
      s.add(of(x->condition, y->condition)) || s.add(of(x->body, y->body));
      return s.total;
    }
    case TO_DOWHILE:
    {
      auto x = static_cast<const DoWhileStatement *>(a), y = static_cast<const DoWhileStatement *>(b);
      s.add(of(x->body, y->body)) || s.add(of(x->condition, y->condition));
      return s.total;
    }
    case TO_FOR:
    {
      auto x = static_cast<const ForStatement *>(a), y = static_cast<const ForStatement *>(b);
      s.add(of(x->initializer, y->initializer)) || s.add(of(x->condition, y->condition)) || s.add(of(x->modifier, y->modifier)) ||
          s.add(of(x->body, y->body));
      return s.total;
    }
    case TO_FOREACH:
    {
      auto x = static_cast<const ForeachStatement *>(a), y = static_cast<const ForeachStatement *>(b);
      s.add(of(x->key, y->key)) || s.add(of(x->value, y->value)) || s.add(of(x->container, y->container)) ||
          s.add(of(x->body, y->body));
      return s.total;
    }
    case TO_SWITCH:
    {
      auto x = static_cast<const SwitchStatement *>(a), y = static_cast<const SwitchStatement *>(b);
      if (s.add(of(x->subject, y->subject)))
        return s.total;
      if (x->cases.size() != y->cases.size())
        return lengths(x->cases.size(), y->cases.size());
      if ((x->defaultBody == nullptr) != (y->defaultBody == nullptr))
        return costs.absentCost;
      for (uint32_t i = 0; i < x->cases.size(); i++)
        if (s.add(of(x->cases[i].value, y->cases[i].value)) || s.add(of(x->cases[i].body, y->cases[i].body)))
          return s.total;
      s.add(of(x->defaultBody, y->defaultBody));
      return s.total;
    }
    case TO_RETURN:
    case TO_YIELD:
    case TO_THROW:
      return of(static_cast<const TerminateStatement *>(a)->argument, static_cast<const TerminateStatement *>(b)->argument);
    case TO_EXPR_STMT:
      return of(static_cast<const ExprStatement *>(a)->expression, static_cast<const ExprStatement *>(b)->expression);
    case TO_DECL_EXPR: return of(static_cast<const DeclExpr *>(a)->declaration, static_cast<const DeclExpr *>(b)->declaration);
    case TO_CODE_BLOCK_EXPR:
      return of(static_cast<const CodeBlockExpr *>(a)->block, static_cast<const CodeBlockExpr *>(b)->block);
    case TO_TRY:
    {
      auto x = static_cast<const TryStatement *>(a), y = static_cast<const TryStatement *>(b);
      s.add(of(x->tryBody, y->tryBody)) || s.add(of(x->exceptionId, y->exceptionId)) || s.add(of(x->catchBody, y->catchBody));
      return s.total;
    }
    case TO_BREAK:
    case TO_CONTINUE:
    case TO_EMPTY:
    case TO_BASE:
    case TO_ROOT_TABLE_ACCESS: return 0;
    case TO_DIRECTIVE:
    {
      auto x = static_cast<const DirectiveStmt *>(a), y = static_cast<const DirectiveStmt *>(b);
      bool same = x->setFlags == y->setFlags && x->clearFlags == y->clearFlags && x->applyToDefault == y->applyToDefault;
      return same ? 0 : costs.kindCost;
    }
    case TO_ID: return names_differ(static_cast<const Id *>(a)->name, static_cast<const Id *>(b)->name) ? costs.nameCost : 0;
    case TO_LITERAL:
      return literals_equal(static_cast<const LiteralExpr *>(a), static_cast<const LiteralExpr *>(b)) ? 0 : costs.literalCost;
    case TO_INC:
    {
      auto x = static_cast<const IncExpr *>(a), y = static_cast<const IncExpr *>(b);
      int32_t d = (x->form != y->form ? costs.formCost : 0) + (x->step != y->step ? costs.signCost : 0);
      s.add(d) || s.add(of(x->operand, y->operand));
      return s.total;
    }
    case TO_GETFIELD:
    case TO_SETFIELD:
    {
      auto x = static_cast<const FieldAccessExpr *>(a), y = static_cast<const FieldAccessExpr *>(b);
      if (s.add(of(x->receiver, y->receiver)))
        return s.total;
      if (names_differ(x->name, y->name) && s.add(costs.nameCost))
        return s.total;
      if (x->nullSafe != y->nullSafe && s.add(costs.nullSafeCost))
        return s.total;
      if (a->op == TO_SETFIELD)
        s.add(of(static_cast<const SetFieldExpr *>(a)->value, static_cast<const SetFieldExpr *>(b)->value));
      return s.total;
    }
    case TO_GETSLOT:
    case TO_SETSLOT:
    {
      auto x = static_cast<const SlotAccessExpr *>(a), y = static_cast<const SlotAccessExpr *>(b);
      if (s.add(of(x->receiver, y->receiver)) || s.add(of(x->key, y->key)))
        return s.total;
      if (x->nullSafe != y->nullSafe && s.add(costs.nullSafeCost))
        return s.total;
      if (a->op == TO_SETSLOT)
        s.add(of(static_cast<const SetSlotExpr *>(a)->value, static_cast<const SetSlotExpr *>(b)->value));
      return s.total;
    }
    case TO_CALL:
    {
      auto x = static_cast<const CallExpr *>(a), y = static_cast<const CallExpr *>(b);
      if (x->arguments.size() != y->arguments.size())
        return lengths(x->arguments.size(), y->arguments.size());
      if (s.add(of(x->callee, y->callee)))
        return s.total;
      for (uint32_t i = 0; i < x->arguments.size(); i++)
        if (s.add(of(x->arguments[i], y->arguments[i])))
          return s.total;
      s.add(x->nullSafe != y->nullSafe ? costs.nullSafeCost : 0);
      return s.total;
    }
    case TO_TERNARY:
    {
      auto x = static_cast<const TerExpr *>(a), y = static_cast<const TerExpr *>(b);
      s.add(of(x->condition, y->condition)) || s.add(of(x->whenTrue, y->whenTrue)) || s.add(of(x->whenFalse, y->whenFalse));
      return s.total;
    }
    case TO_VAR: return varDecl(static_cast<const VarDecl *>(a), static_cast<const VarDecl *>(b));
    case TO_PARAM:
    {
      auto x = static_cast<const ParamDecl *>(a), y = static_cast<const ParamDecl *>(b);
      if (names_differ(x->name, y->name) && s.add(costs.nameCost))
        return s.total;
      s.add(of(x->expression, y->expression));
      return s.total;
    }
    case TO_CONST:
    {
      auto x = static_cast<const ConstDecl *>(a), y = static_cast<const ConstDecl *>(b);
      if (names_differ(x->name, y->name) && s.add(costs.nameCost))
        return s.total;
      s.add(of(x->value, y->value));
      return s.total;
    }
    case TO_DECL_GROUP:
      return varDecls(static_cast<const DeclGroup *>(a)->declarations, static_cast<const DeclGroup *>(b)->declarations);
    case TO_DESTRUCTURE:
    {
      auto x = static_cast<const DestructuringDecl *>(a), y = static_cast<const DestructuringDecl *>(b);
      s.add(of(x->initializer, y->initializer)) || s.add(varDecls(x->declarations, y->declarations));
      return s.total;
    }
    case TO_FUNCTION:
    case TO_CONSTRUCTOR:
    {
      auto x = static_cast<const FunctionDecl *>(a), y = static_cast<const FunctionDecl *>(b);
      if (x->parameters.size() != y->parameters.size())
        return lengths(x->parameters.size(), y->parameters.size());
      if (names_differ(function_name(x), function_name(y)) && s.add(costs.nameCost))
        return s.total;
      for (uint32_t i = 0; i < x->parameters.size(); i++)
        if (s.add(of(x->parameters[i], y->parameters[i])))
          return s.total;
      s.add(of(x->body, y->body));
      return s.total;
    }
    case TO_CLASS:
    {
      auto x = static_cast<const ClassDecl *>(a), y = static_cast<const ClassDecl *>(b);
      s.add(of(x->classKey, y->classKey)) || s.add(of(x->classBase, y->classBase)) || s.add(members(x, y));
      return s.total;
    }
    case TO_TABLE: return members(static_cast<const TableDecl *>(a), static_cast<const TableDecl *>(b));
    case TO_ENUM:
    {
      auto x = static_cast<const EnumDecl *>(a), y = static_cast<const EnumDecl *>(b);
      if (x->members.size() != y->members.size())
        return lengths(x->members.size(), y->members.size());
      if (names_differ(x->name, y->name) && s.add(costs.nameCost))
        return s.total;
      for (uint32_t i = 0; i < x->members.size(); i++)
      {
        const EnumMember &p = x->members[i], &q = y->members[i];
        int32_t d = names_differ(p.name, q.name) ? costs.nameCost : 0;
        bool sameValue = (!p.value && !q.value) || (p.value && q.value && literals_equal(p.value, q.value));
        if (s.add(d + (sameValue ? 0 : costs.literalCost)))
          break;
      }
      return s.total;
    }
    default:
      if ((a->op >= TO_NULLC && a->op <= TO_MODEQ))
      {
        auto x = static_cast<const BinExpr *>(a), y = static_cast<const BinExpr *>(b);
        s.add(of(x->left, y->left)) || s.add(of(x->right, y->right));
        return s.total;
      }
      if (a->op >= TO_NOT && a->op <= TO_DELETE && a->op != TO_CODE_BLOCK_EXPR)
        return of(static_cast<const UnExpr *>(a)->operand, static_cast<const UnExpr *>(b)->operand);
      return FAR;
    }
  }

  const NodeDistanceComputer &costs;
};

// ---------------------------------------------------------------------------
// Shape hash and flat subtrees

// One thing the distance compares beyond the shape: a name, a literal, a flag. Two
// subtrees of one shape lay theirs out in the same order, so their distance is the sum
// of the costs of the attributes that differ.
struct Attribute
{
  enum Kind : uint32_t
  {
    RAW,        // equal when the values are
    NAME,       // a name's text
    INT,        // an integer literal's value
    LITERAL,    // any other literal (the node: one node equals itself, as in the tree walk)
    NO_LITERAL, // an enum member without a value
  };
  uint64_t value;
  Kind kind;
  int32_t cost;
};

bool attributes_equal(const Attribute &x, const Attribute &y)
{
  if (x.kind != y.kind)
    return false; // literals of two kinds, or a value against none
  if (x.value == y.value)
    return true;
  switch (x.kind)
  {
  case Attribute::NAME:
    return !names_differ(reinterpret_cast<const char *>(uintptr_t(x.value)), reinterpret_cast<const char *>(uintptr_t(y.value)));
  case Attribute::LITERAL:
    return literals_equal(reinterpret_cast<const LiteralExpr *>(uintptr_t(x.value)),
                          reinterpret_cast<const LiteralExpr *>(uintptr_t(y.value)));
  default: return false;
  }
}

// A hash that attributes equal by attributes_equal share.
uint64_t attribute_hash(const Attribute &a)
{
  uint64_t h = 0x9E3779B97F4A7C15ull * (uint64_t(a.kind) + 1);
  auto bytes = [&h](const void *p, size_t n)
  {
    for (size_t i = 0; i < n; i++)
      h = (h ^ static_cast<const unsigned char *>(p)[i]) * 1099511628211ull;
  };
  switch (a.kind)
  {
  case Attribute::NAME:
  {
    const char *n = reinterpret_cast<const char *>(uintptr_t(a.value));
    if (n)
      bytes(n, strlen(n) + 1); // the terminator tells "" from no name
    return h;
  }
  case Attribute::LITERAL:
  {
    const LiteralExpr *l = reinterpret_cast<const LiteralExpr *>(uintptr_t(a.value));
    h ^= uint64_t(l->kind) << 32;
    switch (l->kind)
    {
    case LK_STRING:
      if (l->length > 0)
        bytes(l->value.s, size_t(l->length));
      break;
    case LK_INT: bytes(&l->value.i, sizeof l->value.i); break;
    case LK_FLOAT:
    {
      double f = l->value.f == 0 ? 0.0 : l->value.f; // 0.0 and -0.0 are equal
      bytes(&f, sizeof f);
      break;
    }
    case LK_BOOL: h ^= uint64_t(l->value.b ? 1 : 0); break;
    case LK_NULL: break;
    }
    return h;
  }
  default: bytes(&a.value, sizeof a.value); return h;
  }
}

// One walk gives a subtree's shape hash, the sequence it hashes (which tells two shapes
// apart exactly where the hash cannot) and its attributes. The sequence holds every
// kind, list length, missing child and directive the distance charges a structural cost
// for, and each node without a distance rule by its address: two subtrees of one
// sequence differ only in attributes. A subtree past FLAT_LIMIT entries is only hashed:
// one that large seldom meets another of its shape, and laying out a table of 100,000
// members on the way would cost more than the tree walk it saves.
constexpr size_t FLAT_LIMIT = 4096;

class Flatten
{
public:
  Flatten(const NodeDistanceComputer &c, std::vector<uint64_t> &s, std::vector<Attribute> &a)
      : costs(c), sequence(s), attributes(a)
  {
  }

  uint64_t h = 1469598103934665603ull;
  bool whole = true; // the sequence and the attributes hold all of the subtree

  // R: lay the subtree out (up to FLAT_LIMIT entries) as well as hash it; otherwise only hash it.
  template <bool R> void child(const Node *n)
  {
    if (R && !whole)
    {
      child<false>(n);
      return;
    }
    if (!n)
    {
      mix<R>(0xA5);
      return;
    }
    of<R>(n);
  }

private:
  template <bool R> void mix(uint64_t v)
  {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h *= 1099511628211ull;
    if (R && keep())
      sequence.push_back(v);
  }
  template <bool R> void attribute(uint64_t value, Attribute::Kind kind, int32_t cost)
  {
    if (R && keep())
      attributes.push_back({value, kind, cost});
  }
  bool keep()
  {
    if (whole && ++entries > FLAT_LIMIT)
      whole = false;
    return whole;
  }
  template <bool R> void flag(uint64_t value, int32_t cost) { attribute<R>(value, Attribute::RAW, cost); }
  template <bool R> void name(const char *n)
  {
    attribute<R>(uint64_t(reinterpret_cast<uintptr_t>(n)), Attribute::NAME, costs.nameCost);
  }
  template <bool R> void literal(const LiteralExpr *l)
  {
    if (!l)
      attribute<R>(0, Attribute::NO_LITERAL, costs.literalCost);
    else if (l->kind == LK_INT)
      attribute<R>(uint64_t(l->value.i), Attribute::INT, costs.literalCost);
    else
      attribute<R>(uint64_t(reinterpret_cast<uintptr_t>(l)), Attribute::LITERAL, costs.literalCost);
  }
  template <bool R, typename T> void list(const ArenaVector<T *> &items)
  {
    mix<R>(items.size());
    for (const T *n : items)
      child<R>(n);
  }
  template <bool R> void members(const TableDecl *t)
  {
    mix<R>(t->members.size());
    for (const TableMember &m : t->members)
    {
      child<R>(m.key);
      child<R>(m.value);
      flag<R>(m.flags & TMF_STATIC, costs.staticCost);
    }
  }
  template <bool R> void of(const Node *n)
  {
    mix<R>(uint64_t(n->op) + 0x100);
    switch (n->op)
    {
    case TO_BLOCK: list<R>(static_cast<const Block *>(n)->statements); return;
    case TO_COMMA: list<R>(static_cast<const CommaExpr *>(n)->expressions); return;
    case TO_ARRAYEXPR: list<R>(static_cast<const ArrayExpr *>(n)->elements); return;
    case TO_IF:
    {
      auto x = static_cast<const IfStatement *>(n);
      child<R>(x->condition);
      child<R>(x->thenBranch);
      child<R>(x->elseBranch);
      return;
    }
    case TO_WHILE:
    case TO_DOWHILE:
      child<R>(n->op == TO_WHILE ? static_cast<const WhileStatement *>(n)->condition
                                 : static_cast<const DoWhileStatement *>(n)->condition);
      child<R>(static_cast<const LoopStatement *>(n)->body);
      return;
    case TO_FOR:
    {
      auto x = static_cast<const ForStatement *>(n);
      child<R>(x->initializer);
      child<R>(x->condition);
      child<R>(x->modifier);
      child<R>(x->body);
      return;
    }
    case TO_FOREACH:
    {
      auto x = static_cast<const ForeachStatement *>(n);
      child<R>(x->key);
      child<R>(x->value);
      child<R>(x->container);
      child<R>(x->body);
      return;
    }
    case TO_SWITCH:
    {
      auto x = static_cast<const SwitchStatement *>(n);
      child<R>(x->subject);
      mix<R>(x->cases.size());
      for (const SwitchCase &c : x->cases)
      {
        child<R>(c.value);
        child<R>(c.body);
      }
      child<R>(x->defaultBody);
      return;
    }
    case TO_RETURN:
    case TO_YIELD:
    case TO_THROW: child<R>(static_cast<const TerminateStatement *>(n)->argument); return;
    case TO_EXPR_STMT: child<R>(static_cast<const ExprStatement *>(n)->expression); return;
    case TO_DECL_EXPR: child<R>(static_cast<const DeclExpr *>(n)->declaration); return;
    case TO_CODE_BLOCK_EXPR: child<R>(static_cast<const CodeBlockExpr *>(n)->block); return;
    case TO_TRY:
    {
      auto x = static_cast<const TryStatement *>(n);
      child<R>(x->tryBody);
      child<R>(x->exceptionId);
      child<R>(x->catchBody);
      return;
    }
    case TO_DIRECTIVE:
    {
      auto x = static_cast<const DirectiveStmt *>(n);
      mix<R>(x->setFlags);
      mix<R>(x->clearFlags);
      mix<R>(x->applyToDefault);
      return;
    }
    case TO_ID: name<R>(static_cast<const Id *>(n)->name); return;
    case TO_LITERAL: literal<R>(static_cast<const LiteralExpr *>(n)); return;
    case TO_INC:
    {
      auto x = static_cast<const IncExpr *>(n);
      flag<R>(uint64_t(x->form), costs.formCost);
      flag<R>(uint64_t(int64_t(x->step)), costs.signCost);
      child<R>(x->operand);
      return;
    }
    case TO_GETFIELD:
    case TO_SETFIELD:
    {
      auto x = static_cast<const FieldAccessExpr *>(n);
      child<R>(x->receiver);
      if (n->op == TO_SETFIELD)
        child<R>(static_cast<const SetFieldExpr *>(n)->value);
      name<R>(x->name);
      flag<R>(x->nullSafe, costs.nullSafeCost);
      return;
    }
    case TO_GETSLOT:
    case TO_SETSLOT:
    {
      auto x = static_cast<const SlotAccessExpr *>(n);
      child<R>(x->receiver);
      child<R>(x->key);
      if (n->op == TO_SETSLOT)
        child<R>(static_cast<const SetSlotExpr *>(n)->value);
      flag<R>(x->nullSafe, costs.nullSafeCost);
      return;
    }
    case TO_CALL:
    {
      auto x = static_cast<const CallExpr *>(n);
      child<R>(x->callee);
      list<R>(x->arguments);
      flag<R>(x->nullSafe, costs.nullSafeCost);
      return;
    }
    case TO_TERNARY:
    {
      auto x = static_cast<const TerExpr *>(n);
      child<R>(x->condition);
      child<R>(x->whenTrue);
      child<R>(x->whenFalse);
      return;
    }
    case TO_VAR:
    {
      auto x = static_cast<const VarDecl *>(n);
      child<R>(x->expression);
      name<R>(x->name);
      flag<R>(x->assignable, costs.assignabilityCost);
      return;
    }
    case TO_PARAM:
      child<R>(static_cast<const ParamDecl *>(n)->expression);
      name<R>(static_cast<const ParamDecl *>(n)->name);
      return;
    case TO_CONST:
      child<R>(static_cast<const ConstDecl *>(n)->value);
      name<R>(static_cast<const ConstDecl *>(n)->name);
      return;
    case TO_DECL_GROUP: list<R>(static_cast<const DeclGroup *>(n)->declarations); return;
    case TO_DESTRUCTURE:
      child<R>(static_cast<const DestructuringDecl *>(n)->initializer);
      list<R>(static_cast<const DeclGroup *>(n)->declarations);
      return;
    case TO_FUNCTION:
    case TO_CONSTRUCTOR:
      list<R>(static_cast<const FunctionDecl *>(n)->parameters);
      child<R>(static_cast<const FunctionDecl *>(n)->body);
      name<R>(function_name(static_cast<const FunctionDecl *>(n)));
      return;
    case TO_CLASS:
      child<R>(static_cast<const ClassDecl *>(n)->classKey);
      child<R>(static_cast<const ClassDecl *>(n)->classBase);
      members<R>(static_cast<const TableDecl *>(n));
      return;
    case TO_TABLE: members<R>(static_cast<const TableDecl *>(n)); return;
    case TO_ENUM:
    {
      auto x = static_cast<const EnumDecl *>(n);
      mix<R>(x->members.size());
      name<R>(x->name);
      for (const EnumMember &m : x->members)
      {
        name<R>(m.name);
        literal<R>(m.value);
      }
      return;
    }
    default:
      if (n->op >= TO_NULLC && n->op <= TO_MODEQ)
      {
        child<R>(static_cast<const BinExpr *>(n)->left);
        child<R>(static_cast<const BinExpr *>(n)->right);
      }
      else if (n->op >= TO_NOT && n->op <= TO_DELETE && n->op != TO_CODE_BLOCK_EXPR)
        child<R>(static_cast<const UnExpr *>(n)->operand);
      else if (n->op != TO_BASE && n->op != TO_ROOT_TABLE_ACCESS && n->op != TO_BREAK && n->op != TO_CONTINUE &&
               n->op != TO_EMPTY)
        // Nodes without a distance rule are far from everything: a hash of their own.
        mix<R>(reinterpret_cast<uintptr_t>(n));
      return;
    }
  }

  const NodeDistanceComputer &costs;
  std::vector<uint64_t> &sequence;
  std::vector<Attribute> &attributes;
  size_t entries = 0;
};

// An attribute of a subtree that is not equal to the one at its place in the first
// subtree of its sequence (the reference).
struct Difference
{
  size_t at;
  Attribute attribute;
};

// The attributes of a subtree that differ from the reference's, in order.
void differences(const Attribute *reference, const Attribute *own, size_t count, std::vector<Difference> &out)
{
  for (size_t i = 0; i < count; i++)
    if (!attributes_equal(own[i], reference[i]))
      out.push_back({i, own[i]});
}

// The distance of two subtrees of one sequence, from their differences to the
// reference: the attributes that differ, summed as the tree walk sums them (past the
// limit, the sum so far). Where neither differs from the reference they are equal
// (each attribute's equality is an equality of texts or values); where one alone
// differs they differ; where both do, they are compared.
int32_t difference_distance(const NodeDistanceComputer &costs, const Difference *a, size_t m, const Difference *b, size_t n)
{
  int32_t total = 0;
  size_t i = 0, k = 0;
  while (i < m || k < n)
  {
    int32_t cost;
    if (k == n || (i < m && a[i].at < b[k].at))
      cost = a[i++].attribute.cost;
    else if (i == m || b[k].at < a[i].at)
      cost = b[k++].attribute.cost;
    else
    {
      cost = attributes_equal(a[i].attribute, b[k].attribute) ? 0 : a[i].attribute.cost;
      i++;
      k++;
    }
    total += cost;
    if (total > costs.limit)
      break;
  }
  return total;
}
} // namespace

int32_t NodeDistanceComputer::computeDistance(const Node *a, const Node *b) const
{
  return Distance(*this).of(a, b);
}

int32_t computeDistance(const NodeDistanceComputer &costs, const Node *a, const Node *b)
{
  return costs.computeDistance(a, b);
}

uint64_t shape_hash(const Node *node)
{
  std::vector<uint64_t> sequence;
  std::vector<Attribute> attributes;
  Flatten f(FUNCTION_DISTANCE_COSTS, sequence, attributes);
  f.child<false>(node);
  return f.h;
}

// ---------------------------------------------------------------------------
// The checks

namespace
{
const FunctionDecl *function_of(const Node *n)
{
  while (n)
  {
    if (n->op == TO_FUNCTION || n->op == TO_CONSTRUCTOR)
      return static_cast<const FunctionDecl *>(n);
    if (n->op == TO_DECL_EXPR)
      n = static_cast<const DeclExpr *>(n)->declaration;
    else if (n->op == TO_VAR)
      n = static_cast<const VarDecl *>(n)->expression;
    else
      return nullptr;
  }
  return nullptr;
}

// A report to make: the earlier item, the later one and the diagnostic.
using Pair = std::tuple<size_t, size_t, int>;

constexpr size_t NONE = ~size_t(0);

// An item later items of its shape are compared with.
struct Candidate
{
  size_t item;
  size_t sequence;    // which of its bucket's distinct sequences is its own (NONE: too large to lay out)
  size_t differences; // where its differences to the sequence's reference start in the pool
  size_t count;       // how many it has
  int blocks;         // the blocks of its sequence's index it is filed in (0: not filed)
  uint64_t keys[4];   // its key in each of them
};

// Most pairs of one sequence are too far apart to be reported, and need not be
// compared. Every attribute that differs costs at least 1, so two items whose distance
// is at most r differ in at most r attributes: with the attributes parted into r + 1
// blocks, the two are equal on at least one whole block. An index of r + 1 blocks files
// each candidate that reports up to distance r under the key of each block (a hash of
// its differences to the reference there), and a later item meets only the candidates
// that share one of its keys. An attribute is given to a block when an item first
// differs there, the blocks in turn, so that the attributes that vary are spread over
// the blocks (earlier items, equal to the reference there, keep their keys).
constexpr int MAX_BLOCKS = 4;

struct BlockIndex
{
  int blocks = 0;
  int next = 0;
  std::vector<int8_t> blockOf; // per attribute: its block, -1 while no item differs there
  std::unordered_map<uint64_t, std::vector<size_t>> groups[MAX_BLOCKS];

  // The keys of an item with these differences.
  void keys(const Difference *d, size_t n, uint64_t *out)
  {
    for (int b = 0; b < blocks; b++)
      out[b] = 0x84222325CBF29CE4ull + uint64_t(b);
    for (size_t i = 0; i < n; i++)
    {
      int8_t &b = blockOf[d[i].at];
      if (b < 0)
      {
        b = int8_t(next);
        next = (next + 1) % blocks;
      }
      uint64_t &k = out[b];
      k ^= attribute_hash(d[i].attribute) + 0x9E3779B97F4A7C15ull + uint64_t(d[i].at) * 0xC2B2AE3D27D4EB4Full + (k << 6) +
           (k >> 2);
    }
  }
};

// One distinct sequence of a bucket, as [start, start + size) of the sequence pool, and
// the attributes of its first candidate (the reference), in the attribute pool; its
// candidates, and their indexes (index[r] for those that report up to distance r).
struct Sequence
{
  size_t start;
  size_t size;
  size_t reference;
  size_t attributes;
  std::vector<size_t> members;
  BlockIndex index[MAX_BLOCKS];
};

// The candidates of one shape hash and the distinct sequences among them (one, unless
// two shapes share the hash); `unlaid` are those too large to lay out.
struct Bucket
{
  std::vector<Candidate> candidates;
  std::vector<Sequence> sequences;
  std::vector<size_t> unlaid;
};

size_t sequence_in(const Bucket &bucket, const std::vector<uint64_t> &pool, const std::vector<uint64_t> &sequence)
{
  for (size_t s = 0; s < bucket.sequences.size(); s++)
  {
    const Sequence &q = bucket.sequences[s];
    if (q.size == sequence.size() && std::equal(sequence.begin(), sequence.end(), pool.begin() + ptrdiff_t(q.start)))
      return s;
  }
  return NONE;
}

// The pairs are found later item by later item; the full pair loop (every earlier item
// against every later one) reports them earlier item by earlier item. A stable count by
// the earlier item turns the one order into the other.
void order_by_earlier(size_t itemCount, std::vector<Pair> &pairs)
{
  std::vector<size_t> start(itemCount + 1, 0);
  for (const Pair &p : pairs)
    start[std::get<0>(p) + 1]++;
  for (size_t i = 0; i < itemCount; i++)
    start[i + 1] += start[i];
  std::vector<Pair> ordered(pairs.size());
  for (const Pair &p : pairs)
    ordered[start[std::get<0>(p)]++] = p;
  pairs.swap(ordered);
}

// The pairs to report, in the order the full pair loop would report them: every later
// item against every earlier candidate of its shape bucket that could be reported with
// it. decide (i, distance) gives the diagnostic's id, or 0; reach (i) the largest
// distance at which candidate i can be reported (0 to 3). Each item is walked once, and
// its attributes compared once, with its sequence's reference: two items of one
// sequence are then compared by their differences alone, and only when the sequence's
// index brings them together; others (of a hash two shapes share, or too large) by the
// tree walk.
template <typename Decide, typename Reach>
void similar_pairs(const NodeDistanceComputer &costs, const std::vector<SimilarItem> &items, int32_t threshold, Decide decide,
                   Reach reach, std::vector<Pair> &out)
{
  std::unordered_map<uint64_t, Bucket> buckets;
  std::vector<uint64_t> sequence;     // the current item's
  std::vector<Attribute> attributes;  // the current item's
  std::vector<Difference> own;        // the current item's, to its reference
  std::vector<uint64_t> sequences;    // the distinct sequences of all buckets
  std::vector<Attribute> references;  // their references' attributes
  std::vector<Difference> candidates; // the candidates' differences
  std::vector<size_t> met;            // the candidates the index brings to the current item
  for (size_t j = 0; j < items.size(); j++)
  {
    // A candidate needs the threshold's weight and a later item to meet. An item that
    // is none, while there is no candidate yet, meets nothing: a table of many small
    // functions is not even walked.
    const bool candidate = j + 1 < items.size() && computeComplexity(items[j].tree, threshold) >= threshold;
    if (!candidate && buckets.empty())
      continue;
    sequence.clear();
    attributes.clear();
    own.clear();
    Flatten flat(costs, sequence, attributes);
    flat.child<true>(items[j].tree);
    auto found = buckets.find(flat.h);
    size_t which = NONE;
    if (found != buckets.end())
    {
      Bucket &bucket = found->second;
      if (flat.whole)
        which = sequence_in(bucket, sequences, sequence);
      auto walk = [&](size_t k)
      {
        const Candidate &c = bucket.candidates[k];
        if (int id = decide(c.item, computeDistance(costs, items[c.item].tree, items[j].tree)))
          out.emplace_back(c.item, j, id);
      };
      if (which == NONE)
        for (size_t k = 0; k < bucket.candidates.size(); k++)
          walk(k);
      else
      {
        for (size_t k : bucket.unlaid)
          walk(k);
        for (size_t s = 0; s < bucket.sequences.size(); s++)
          if (s != which)
            for (size_t k : bucket.sequences[s].members)
              walk(k);
        Sequence &q = bucket.sequences[which];
        differences(&references[q.reference], attributes.data(), attributes.size(), own);
        for (BlockIndex &index : q.index)
        {
          if (index.blocks == 0)
            continue;
          uint64_t keys[MAX_BLOCKS];
          index.keys(own.data(), own.size(), keys);
          met.clear();
          for (int b = 0; b < index.blocks; b++)
          {
            auto group = index.groups[b].find(keys[b]);
            if (group == index.groups[b].end())
              continue;
            for (size_t k : group->second)
            {
              // Met at an earlier block already.
              const Candidate &c = bucket.candidates[k];
              bool earlier = false;
              for (int e = 0; e < b && !earlier; e++)
                earlier = c.keys[e] == keys[e];
              if (!earlier)
                met.push_back(k);
            }
          }
          for (size_t k : met)
          {
            const Candidate &c = bucket.candidates[k];
            int32_t d = difference_distance(costs, candidates.data() + c.differences, c.count, own.data(), own.size());
            if (int id = decide(c.item, d))
              out.emplace_back(c.item, j, id);
          }
        }
      }
    }
    if (!candidate)
      continue;
    Bucket &bucket = found != buckets.end() ? found->second : buckets[flat.h];
    if (which == NONE && flat.whole)
    {
      // The first of its sequence: the reference, with no differences of its own.
      which = bucket.sequences.size();
      bucket.sequences.push_back({sequences.size(), sequence.size(), references.size(), attributes.size(), {}, {}});
      sequences.insert(sequences.end(), sequence.begin(), sequence.end());
      references.insert(references.end(), attributes.begin(), attributes.end());
    }
    size_t k = bucket.candidates.size();
    bucket.candidates.push_back({j, which, candidates.size(), own.size(), 0, {}});
    candidates.insert(candidates.end(), own.begin(), own.end());
    if (which == NONE)
    {
      bucket.unlaid.push_back(k);
      continue;
    }
    Sequence &q = bucket.sequences[which];
    q.members.push_back(k);
    int r = std::clamp(reach(j), 0, MAX_BLOCKS - 1);
    BlockIndex &index = q.index[r];
    if (index.blocks == 0)
    {
      index.blocks = r + 1;
      index.blockOf.assign(q.attributes, -1);
    }
    Candidate &c = bucket.candidates[k];
    c.blocks = index.blocks;
    index.keys(own.data(), own.size(), c.keys);
    for (int b = 0; b < index.blocks; b++)
      index.groups[b][c.keys[b]].push_back(k);
  }
  order_by_earlier(items.size(), out);
}
} // namespace

namespace
{
void function_items(const ArenaVector<Statement *> &statements, std::vector<SimilarItem> &items)
{
  for (const Statement *s : statements)
    if (const FunctionDecl *f = function_of(s))
      items.push_back({f, f->body, f->name});
}
} // namespace

void CheckerVisitor::checkDuplicateFunctions(const Block *block)
{
  if (reportsSuppressed)
    return;
  std::vector<SimilarItem> items;
  function_items(block->statements, items);
  reportSimilarFunctions(items);
}

void CheckerVisitor::checkDuplicateTableFunctions(const TableDecl *table)
{
  if (reportsSuppressed)
    return;
  std::vector<SimilarItem> items;
  for (const TableMember &m : table->members)
    if (const FunctionDecl *f = function_of(m.value))
      items.push_back({f, f->body, f->name});
  reportSimilarFunctions(items);
}

void CheckerVisitor::reportSimilarFunctions(const std::vector<SimilarItem> &items)
{
  if (items.size() < 2)
    return;
  const int32_t threshold = functionComplexityThreshold;
  std::vector<Pair> pairs;
  // The distance up to which a body may differ from a later one and be reported.
  std::vector<int32_t> allowance(items.size(), -1);
  auto allowed = [&](size_t i)
  {
    if (allowance[i] < 0)
      allowance[i] = std::min(3, computeComplexity(items[i].tree, 3 * threshold) / threshold);
    return allowance[i];
  };
  auto decide = [&](size_t i, int32_t d) { return d == 0 ? 255 : d <= allowed(i) ? 258 : 0; };
  similar_pairs(FUNCTION_DISTANCE_COSTS, items, threshold, decide, allowed, pairs);
  auto name = [](const char *n) { return n ? n : ""; };
  for (const auto &[i, j, id] : pairs)
    report(items[j].at, diagnostic_row(id), name(items[i].name), name(items[j].name));
}

void CheckerVisitor::checkDuplicateAssignedExpressions(const Block *block)
{
  if (reportsSuppressed)
    return;
  std::vector<SimilarItem> items;
  for (const Statement *s : block->statements)
  {
    const Node *value = nullptr;
    if (s->op == TO_VAR)
      value = static_cast<const VarDecl *>(s)->expression;
    else if (s->op == TO_EXPR_STMT)
    {
      const Expr *e = static_cast<const ExprStatement *>(s)->expression;
      if (e && (e->op == TO_ASSIGN || e->op == TO_NEWSLOT))
        value = static_cast<const BinExpr *>(e)->right;
    }
    if (value)
      items.push_back({value, value, nullptr});
  }
  if (items.size() < 2)
    return;
  const int32_t threshold = assignComplexityThreshold;
  std::vector<int32_t> allowance(items.size(), -1);
  auto allowed = [&](size_t i)
  {
    if (allowance[i] < 0)
      allowance[i] = std::min(2, computeComplexity(items[i].tree, 2 * assignSimilarityDivisor) / assignSimilarityDivisor);
    return allowance[i];
  };
  auto decide = [&](size_t i, int32_t d) { return d == 0 ? 257 : d <= allowed(i) ? 259 : 0; };
  std::vector<Pair> pairs;
  similar_pairs(ASSIGNED_DISTANCE_COSTS, items, threshold, decide, allowed, pairs);
  for (const auto &[i, j, id] : pairs)
    report(items[j].at, diagnostic_row(id));
}
} // namespace SDCompilation
