// The syntax tree: 86 node kinds in an arena, the Visitor (read-only walk) and the
// Transformer (rewrite) interfaces with their defaults along the class tree, and the
// dispatch from a node's kind to the interface operation.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "script/compiler/compilerArena.h"

// Root of every object the compiler places in a CompilerArena. Nothing frees them one by
// one and no destructor runs for them: the arena gives their memory back at once. No
// virtual destructor either: a table pointer in every tree node would make a large tree
// a quarter larger, and nodes are told apart by their kind, not by their class.
class ArenaObj
{
public:
  // A delete expression on a tree object still runs the destructor of its static type, then lands
  // here, where nothing happens: the bytes stay part of the arena's memory.
  static void operator delete(void *) {}
};

// A list inside a node: storage from the arena, doubling; old storage in chunks is
// abandoned, a large old block freed.
template <typename T> class ArenaVector
{
public:
  // Takes no storage: items stays null until the first push_back, so a node whose list stays empty
  // costs the arena nothing extra. A loop over the empty list is still fine, since begin() and
  // end() are both null.
  explicit ArenaVector(CompilerArena *a) : arena(a) {}
  // A copy would point at the same block, and growth through one of the two could free that block
  // while the other still used it.
  ArenaVector(const ArenaVector &) = delete;
  ArenaVector &operator=(const ArenaVector &) = delete;
  ArenaVector(CompilerArena *a, uint32_t capacity) : arena(a) { reserve(capacity); }

  // The item is read after reserve has run, and growth may free the old block, so the reference
  // must not point at an element of this same list; copy such an element to a local first.
  void push_back(const T &item)
  {
    // Capacity goes 0, 4, 8, 16 when it grows from here: the fifth push into a list of four finds
    // count == cap and asks for 8.
    if (count == cap)
      reserve(count ? count * 2 : 4);
    items[count++] = item;
  }
  // Makes room for exactly n elements, without rounding up, and never shrinks; count stays as it
  // is. Growth can move the block, so pointers from begin() and references from operator[] or
  // back() must be fetched again afterwards.
  void reserve(uint32_t n)
  {
    if (n <= cap)
      return;
    // The elements are plain data: the arena's growth copies them and frees a large old block.
    items = static_cast<T *>(arena->grow(items, sizeof(T) * cap, sizeof(T) * count, sizeof(T) * n));
    cap = n;
  }
  // Needs a non-empty list: count is unsigned, so going below zero would wrap to 0xFFFFFFFF.
  // Capacity is kept, and the next push reuses the place.
  void pop_back() { count--; }
  // Accepts a position from 0 to count, where count means append. The first push_back is there to
  // secure the room and raise count; the copy it leaves at the end is overwritten unless the
  // position is the end itself. As with push_back, the item must not be an element of this list,
  // since it is read again after the elements have moved.
  void insert(uint32_t at, const T &item)
  {
    push_back(item);
    // With A B C and at = 1, count is 4 after the push, so 4 - 1 - 1 = 2 elements (B and C) move
    // up one place. The ranges overlap, which memmove allows and memcpy does not. Moving raw bytes
    // is also why T has to be plain data.
    memmove(static_cast<void *>(items + at + 1), items + at, sizeof(T) * (count - 1 - at));
    items[at] = item;
  }
  uint32_t size() const { return count; }
  bool empty() const { return count == 0; }
  // The index is not checked; it must be below count.
  T &operator[](uint32_t i) { return items[i]; }
  const T &operator[](uint32_t i) const { return items[i]; }
  // Needs a non-empty list, for with count 0 the index would wrap round.
  T &back() { return items[count - 1]; }
  T *begin() { return items; }
  T *end() { return items + count; }
  const T *begin() const { return items; }
  const T *end() const { return items + count; }

private:
  CompilerArena *arena;
  // Null exactly as long as cap is 0. Slots from count up to cap hold no meaningful value.
  T *items = nullptr;
  uint32_t count = 0;
  uint32_t cap = 0;
};

// One byte, so that a node's kind is a field of its own beside the end column.
enum TreeOp : uint8_t
{
  // The order of the kinds carries meaning: statements come first, then expressions, then
  // declarations, each group closed by a mark. isExpression and operator_symbol work on ranges of
  // these numbers, so a new kind has to go inside its own group, and TREE_OP_COUNT, TREE_OP_NAMES
  // and the range 20-52 have to follow.
  TO_BLOCK,
  TO_IF,
  TO_WHILE,
  TO_DOWHILE,
  TO_FOR,
  TO_FOREACH,
  TO_SWITCH,
  TO_RETURN,
  TO_YIELD,
  TO_THROW,
  TO_TRY,
  TO_BREAK,
  TO_CONTINUE,
  TO_EXPR_STMT,
  TO_EMPTY,
  TO_DIRECTIVE,
  TO_IMPORT,
  // Number 17, a divider between statements and expressions; no class below is built with it.
  TO_STATEMENT_MARK,
  // Number 18, the lower end of the range that isExpression accepts.
  TO_ID,
  TO_COMMA,
  // Number 20, where the operators with a source spelling begin; they run on to TO_NEG, number 52,
  // with TO_IN and TO_INSTANCEOF as the two gaps.
  TO_NULLC,
  TO_ASSIGN,
  TO_OROR,
  TO_ANDAND,
  TO_OR,
  TO_XOR,
  TO_AND,
  TO_NE,
  TO_EQ,
  TO_3CMP,
  TO_GE,
  TO_GT,
  TO_LE,
  TO_LT,
  TO_IN,
  TO_INSTANCEOF,
  TO_USHR,
  TO_SHR,
  TO_SHL,
  TO_MUL,
  TO_DIV,
  TO_MOD,
  TO_ADD,
  TO_SUB,
  TO_NEWSLOT,
  TO_PLUSEQ,
  TO_MINUSEQ,
  TO_MULEQ,
  TO_DIVEQ,
  TO_MODEQ,
  TO_NOT,
  TO_BNOT,
  TO_NEG,
  TO_TYPEOF,
  TO_STATIC_MEMO,
  TO_INLINE_CONST,
  TO_RESUME,
  TO_CLONE,
  TO_PAREN,
  TO_CODE_BLOCK_EXPR,
  TO_DELETE,
  TO_LITERAL,
  TO_BASE,
  TO_ROOT_TABLE_ACCESS,
  TO_INC,
  TO_DECL_EXPR,
  TO_ARRAYEXPR,
  TO_GETFIELD,
  TO_SETFIELD,
  TO_GETSLOT,
  TO_SETSLOT,
  TO_CALL,
  TO_TERNARY,
  TO_EXTERNAL_VALUE,
  // Number 74, the excluded upper end of isExpression's range, so the last kind that counts as an
  // expression is TO_EXTERNAL_VALUE, 73.
  TO_EXPR_MARK,
  // Declarations start here, at 75. By class they are statements too, but their kinds lie apart
  // from the statement kinds at the top, so a test for "any statement" by number has to cover both
  // groups.
  TO_VAR,
  TO_PARAM,
  TO_CONST,
  TO_DECL_GROUP,
  TO_DESTRUCTURE,
  TO_FUNCTION,
  TO_CONSTRUCTOR,
  TO_CLASS,
  TO_ENUM,
  TO_TABLE,
  TO_DECLARATION_MARK,
};
// Kept by hand: one more than TO_DECLARATION_MARK, which is 85. It also fixes the size of the name
// table, which is indexed directly by kind.
inline constexpr int TREE_OP_COUNT = 86;
// The printable name of each kind ("BLOCK", ..., "DECLARATION_MARK").
extern const char *const TREE_OP_NAMES[TREE_OP_COUNT];

// Source spelling of an operator kind (20-52); null for IN, INSTANCEOF and the rest.
const char *operator_symbol(int32_t op);

namespace SDCompilation
{
class Visitor;
class Transformer;

// What the tree's nodes have in common: a source span and a kind. The kind is the sole record of a
// node's real class, so code that holds a Node pointer looks at op first and then uses static_cast
// to reach the fields.
class Node : public ArenaObj
{
public:
  explicit Node(TreeOp o) : op(o) {}
  // Picks the Visitor operation that belongs to op and hands the node over with its real class.
  // Unless overridden, that operation climbs the class tree to visitNode, which calls
  // visitChildren, and so the walk goes down one level.
  void visit(Visitor *visitor);
  // Visits what lies below the node without calling an operation for the node itself. An enum's
  // members are not visited by this.
  void visitChildren(Visitor *visitor);
  // The result is the node that takes this one's place and may be a different object, so the
  // caller has to store it where the old pointer was; dropping it loses the replacement.
  Node *transform(Transformer *transformer);
  void transformChildren(Transformer *transformer);

  // The most an end column holds; an end beyond it (a line of millions of characters)
  // reads as this column.
  static constexpr int32_t MAX_COLUMN_END = (1 << 23) - 1;

  // Goes through setEnd so that the limit on the end column applies here too; the start column is
  // a full 32-bit field and needs none.
  void setSpan(int ls, int cs, int le, int ce)
  {
    lineStart = ls;
    columnStart = cs;
    setEnd(le, ce);
  }
  // Leaves the end as it was, so start and end can be filled in at different moments.
  void setStart(int l, int c)
  {
    lineStart = l;
    columnStart = c;
  }
  void setEnd(int l, int c)
  {
    lineEnd = l;
    // 8388607 is the largest value a signed 24-bit field holds. One more, stored unclamped, would
    // come back as a negative column. Only the upper side is limited; the initial -1 fits as it
    // is.
    columnEnd = c > MAX_COLUMN_END ? MAX_COLUMN_END : c;
  }
  void copySpan(const Node *n) { setSpan(n->lineStart, n->columnStart, n->lineEnd, n->columnEnd); }
  // A range check over 18 to 73. TO_DECL_EXPR (65) passes, although what it wraps is a
  // declaration; TO_VAR (75) and the marks do not.
  bool isExpression() const { return op >= TO_ID && op < TO_EXPR_MARK; }

  // The four positions are -1 until a span is set, which tells a node without a place in the
  // source from one at column 0.
  int32_t lineStart = -1;
  int32_t columnStart = -1;
  int32_t lineEnd = -1;
  // The end column and the kind share a word, so that the header is two words and a
  // node whose first field is a pointer (most of a tree) takes no padding after it.
  // The kind is a byte of its own rather than a bit-field: setting the end column then
  // writes its three bytes alone, instead of reading back the word whose kind byte the
  // constructor has just stored (a read that waits for that store to complete).
  int32_t columnEnd : 24 = -1;
  // Has to stay in step with the class the object was built as, because casts rely on it. Some
  // classes, such as BinExpr and UnExpr, serve many kinds; there op alone says which operator it
  // is.
  TreeOp op;
};
// Three 4-byte fields make 12 bytes; the 24-bit column and the kind byte fill the last 4. A field
// added to Node breaks this and enlarges the whole tree.
static_assert(sizeof(Node) == 16, "the node header is two words");
// Stricter than the byte itself, which could count to 255; the 86 kinds leave room for 42 more
// before this fires.
static_assert(TREE_OP_COUNT <= 128, "a kind fits the header's kind byte");

// Adds no data. It gives fields and lists a type that shuts out statements, and it matches the
// visitExpr and transformExpr step through which expression operations pass by default.
class Expr : public Node
{
public:
  using Node::Node;
};

// Covers declarations as well, since Decl derives from it; that is what lets a Block's list hold
// both.
class Statement : public Node
{
public:
  using Node::Node;
};

class Block;
class FunctionDecl;

// Keeps the pointer it is given and copies no text, so the characters must live at least as long
// as the node.
class Id : public Expr
{
public:
  explicit Id(const char *n) : Expr(TO_ID), name(n) {}
  const char *name;
};

enum LiteralKind : int32_t
{
  LK_STRING = 0,
  LK_INT = 1,
  LK_FLOAT = 2,
  LK_BOOL = 3,
  LK_NULL = 4,
};

// A constant in one of five forms. kind says which member of value was written, and that is the
// only one to read; for LK_NULL there is no value to read at all.
class LiteralExpr : public Expr
{
public:
  LiteralExpr() : Expr(TO_LITERAL), kind(LK_NULL) { value.i = 0; }
  // Measures up to the first zero byte, so it suits only text known to hold none, and the pointer
  // must not be null. Other text goes through the constructor that takes a length.
  explicit LiteralExpr(const char *s) : Expr(TO_LITERAL), kind(LK_STRING), length(int64_t(strlen(s))) { value.s = s; }
  // A string literal may hold zero bytes (written "\x00" or "\0"), so its text is
  // bounded by the length, not by its terminator.
  LiteralExpr(const char *s, int64_t n) : Expr(TO_LITERAL), kind(LK_STRING), length(n) { value.s = s; }
  // Pass exactly an int64_t, a float or a bool. A plain int converts equally well to each of the
  // three, so the call would be ambiguous and not compile; LiteralExpr(int64_t(1)) is the form to
  // use.
  explicit LiteralExpr(int64_t i) : Expr(TO_LITERAL), kind(LK_INT) { value.i = i; }
  explicit LiteralExpr(float f) : Expr(TO_LITERAL), kind(LK_FLOAT) { value.f = f; }
  explicit LiteralExpr(bool b) : Expr(TO_LITERAL), kind(LK_BOOL) { value.b = b; }
  LiteralKind kind;
  union
  {
    const char *s;
    int64_t i;
    float f;
    bool b;
  } value;
  // For the text written "a\x00b" this is 3, while strlen would report 1.
  int64_t length = 0; // bytes of a string value; 0 for the other kinds
};

class CommaExpr : public Expr
{
public:
  // Reserves four places at once, unlike the argument and element lists, which take storage with
  // their first item.
  explicit CommaExpr(CompilerArena *a) : Expr(TO_COMMA), expressions(a, 4) {}
  ArenaVector<Expr *> expressions;
};

// Serves the two-sided operators, assignment and new-slot among them: "x = y" is a BinExpr of kind
// TO_ASSIGN. The constructor does not check that the kind given is a binary one.
class BinExpr : public Expr
{
public:
  BinExpr(TreeOp o, Expr *l, Expr *r) : Expr(o), left(l), right(r) {}
  Expr *left;
  Expr *right;
};

class TerExpr : public Expr
{
public:
  TerExpr(Expr *c, Expr *t, Expr *f) : Expr(TO_TERNARY), condition(c), whenTrue(t), whenFalse(f) {}
  Expr *condition;
  Expr *whenTrue;
  Expr *whenFalse;
};

// One operand, with the operator in op; "-c" is a UnExpr of kind TO_NEG around the Id. As with
// BinExpr, choosing a fitting kind is up to the caller.
class UnExpr : public Expr
{
public:
  UnExpr(TreeOp o, Expr *e) : Expr(o), operand(e) {}
  Expr *operand;
};

// Lets a block of statements stand where an expression is expected. Because of it, a walk over
// expressions can run into statements again.
class CodeBlockExpr : public Expr
{
public:
  explicit CodeBlockExpr(Block *b) : Expr(TO_CODE_BLOCK_EXPR), block(b) {}
  Block *block;
};

// The shared part of field and slot accesses. It has no kind of its own and is always met as one
// of the four concrete classes; a Visitor can catch all four in visitAccessExpr, whereas a
// Transformer has no such common step.
class AccessExpr : public Expr
{
public:
  AccessExpr(TreeOp o, Expr *r, bool ns, bool builtIn = false) : Expr(o), nullSafe(ns), builtInMemberAccess(builtIn), receiver(r)
  {
  }
  // The flags come first: they share the word after the header with its padding.
  bool nullSafe;
  // A field read's only (GetFieldExpr); false for every other access.
  bool builtInMemberAccess;
  Expr *receiver;
};

// Access by a name fixed in the source. It exists only to share the field: neither interface has
// an operation for it, and the defaults skip this level.
class FieldAccessExpr : public AccessExpr
{
public:
  FieldAccessExpr(TreeOp o, Expr *r, const char *n, bool ns, bool builtIn = false) : AccessExpr(o, r, ns, builtIn), name(n) {}
  const char *name;
};

class GetFieldExpr : public FieldAccessExpr
{
public:
  GetFieldExpr(Expr *r, const char *n, bool ns, bool builtIn) : FieldAccessExpr(TO_GETFIELD, r, n, ns, builtIn) {}
};

// Holds receiver, name and new value in one node, so a pass that looks for writes has to check
// this kind as well as the assignment operators of BinExpr.
class SetFieldExpr : public FieldAccessExpr
{
public:
  SetFieldExpr(Expr *r, const char *n, Expr *v, bool ns) : FieldAccessExpr(TO_SETFIELD, r, n, ns), value(v) {}
  Expr *value;
};

// Access by a computed key. The key is an expression in its own right, a child beside the
// receiver, where a field access has just a string.
class SlotAccessExpr : public AccessExpr
{
public:
  SlotAccessExpr(TreeOp o, Expr *r, Expr *k, bool ns) : AccessExpr(o, r, ns), key(k) {}
  Expr *key;
};

class GetSlotExpr : public SlotAccessExpr
{
public:
  GetSlotExpr(Expr *r, Expr *k, bool ns) : SlotAccessExpr(TO_GETSLOT, r, k, ns) {}
};

class SetSlotExpr : public SlotAccessExpr
{
public:
  SetSlotExpr(Expr *r, Expr *k, Expr *v, bool ns) : SlotAccessExpr(TO_SETSLOT, r, k, ns), value(v) {}
  Expr *value;
};

enum IncForm : int32_t
{
  IF_PREFIX = 0,
  IF_POSTFIX = 1,
};

// The prefix and postfix forms share the kind TO_INC; form tells them apart, and step holds the
// signed amount.
class IncExpr : public Expr
{
public:
  IncExpr(IncForm f, int32_t s, Expr *e) : Expr(TO_INC), form(f), step(s), operand(e) {}
  IncForm form;
  int32_t step;
  Expr *operand;
};

class CallExpr : public Expr
{
public:
  CallExpr(CompilerArena *a, Expr *c, bool ns) : Expr(TO_CALL), nullSafe(ns), callee(c), arguments(a) {}
  // First, in the padding between the header and the first pointer.
  bool nullSafe;
  Expr *callee;
  ArenaVector<Expr *> arguments;
};

// Has no fields: the kind says everything, and the span inherited from Node is its only data.
class BaseExpr : public Expr
{
public:
  BaseExpr() : Expr(TO_BASE) {}
};

class RootTableAccessExpr : public Expr
{
public:
  RootTableAccessExpr() : Expr(TO_ROOT_TABLE_ACCESS) {}
};

class ArrayExpr : public Expr
{
public:
  explicit ArrayExpr(CompilerArena *a) : Expr(TO_ARRAYEXPR), elements(a) {}
  ArenaVector<Expr *> elements;
};

class Decl;

// Lets a declaration stand in an expression's place, which a Decl cannot do itself because it is a
// Statement. "function f() {}" is stored this way: a VarDecl whose expression is a DeclExpr
// holding the FunctionDecl.
class DeclExpr : public Expr
{
public:
  explicit DeclExpr(Decl *d) : Expr(TO_DECL_EXPR), declaration(d) {}
  Decl *declaration;
};

// A script value held by the tree, for the static analyzer: the VM's 16-byte value
// record and the hook that drops its counted reference when the node goes (its owner
// runs this destructor by name; tree nodes have no virtual one).
struct ExternalValue
{
  uint32_t typeWord;
  uint32_t flagWord;
  uint64_t payload;
};

// Owns one counted reference through the hook. Since the arena runs no destructors, whoever
// creates such a node must run the destructor exactly once, before the arena gives the memory
// back, or the reference is never dropped.
class ExternalValueExpr : public Expr
{
public:
  using ReleaseFn = void (*)(void *context, const ExternalValue &value);
  ExternalValueExpr(const ExternalValue &v, ReleaseFn r, void *ctx)
      : Expr(TO_EXTERNAL_VALUE), value(v), release(r), releaseContext(ctx)
  {
  }
  // The hook is not cleared after the call, so a second run would drop the reference twice. A null
  // hook means there is nothing to drop.
  ~ExternalValueExpr()
  {
    if (release)
      release(releaseContext, value);
  }
  ExternalValue value;
  ReleaseFn release;
  // Handed back to the hook untouched; whatever it points at has to stay valid until the
  // destructor has run.
  void *releaseContext;
};

class Block : public Statement
{
public:
  explicit Block(CompilerArena *a, bool root = false) : Statement(TO_BLOCK), isRoot(root), statements(a) {}
  bool isRoot;
  // Set for the block that is a function's body. A Transformer may put a fresh block in the body's
  // place, and the mark has to be on that one too, though its constructor leaves it false.
  bool isBody = false;
  bool isExprBlock = false;
  ArenaVector<Statement *> statements;
};

// Has the same kind as any other block, TO_BLOCK, so isRoot is what tells it apart once only a
// Node pointer is left. Visitors receive it in visitBlock.
class RootBlock : public Block
{
public:
  explicit RootBlock(CompilerArena *a) : Block(a, true) {}
};

class IfStatement : public Statement
{
public:
  IfStatement(Expr *c, Statement *t, Statement *e) : Statement(TO_IF), condition(c), thenBranch(t), elseBranch(e) {}
  Expr *condition;
  Statement *thenBranch;
  Statement *elseBranch;
};

// Keeps the body for the four loop kinds, so a pass interested in loops as such can override the
// LoopStatement operation alone and reach body without knowing the form.
class LoopStatement : public Statement
{
public:
  LoopStatement(TreeOp o, Statement *b) : Statement(o), body(b) {}
  Statement *body;
};

class WhileStatement : public LoopStatement
{
public:
  WhileStatement(Expr *c, Statement *b) : LoopStatement(TO_WHILE, b), condition(c) {}
  Expr *condition;
};

class DoWhileStatement : public LoopStatement
{
public:
  DoWhileStatement(Statement *b, Expr *c) : LoopStatement(TO_DOWHILE, b), condition(c) {}
  Expr *condition;
};

class ForStatement : public LoopStatement
{
public:
  ForStatement(Node *i, Expr *c, Expr *m, Statement *b) : LoopStatement(TO_FOR, b), initializer(i), condition(c), modifier(m) {}
  // Typed as Node because the first clause may be a declaration or an expression, and those two
  // share no closer base. Check the kind before casting.
  Node *initializer;
  Expr *condition;
  Expr *modifier;
};

class VarDecl;

// The loop variables are full declarations rather than Ids, unlike the exception variable of a
// TryStatement.
class ForeachStatement : public LoopStatement
{
public:
  ForeachStatement(VarDecl *k, VarDecl *v, Expr *c, Statement *b) : LoopStatement(TO_FOREACH, b), key(k), value(v), container(c)
  {
  }
  VarDecl *key;
  VarDecl *value;
  Expr *container;
};

// Not a Node: it has no kind and no position, and no visitor operation is called for a case as
// such. It lies by value in the arena list and so must remain plain data.
struct SwitchCase
{
  Expr *value;
  Block *body;
};

class SwitchStatement : public Statement
{
public:
  SwitchStatement(CompilerArena *a, Expr *s) : Statement(TO_SWITCH), subject(s), cases(a) {}
  Expr *subject;
  ArenaVector<SwitchCase> cases;
  // Null when the switch has no default. It is kept apart from cases, so the tree does not record
  // where among the cases the default was written.
  Block *defaultBody = nullptr;
};

// Either body may be a bare statement instead of a Block, as in "try a() catch (err) b()". The
// exception variable is an Id, so a visitor that gathers Ids meets it among the ordinary uses of
// names.
class TryStatement : public Statement
{
public:
  TryStatement(Statement *t, Id *e, Statement *c) : Statement(TO_TRY), tryBody(t), exceptionId(e), catchBody(c) {}
  Statement *tryBody;
  Id *exceptionId;
  Statement *catchBody;
};

// Common base of return, yield and throw; overriding the TerminateStatement operation catches the
// three together.
class TerminateStatement : public Statement
{
public:
  TerminateStatement(TreeOp o, Expr *a) : Statement(o), argument(a) {}
  Expr *argument;
};

class ReturnStatement : public TerminateStatement
{
public:
  explicit ReturnStatement(Expr *a) : TerminateStatement(TO_RETURN, a) {}
  bool isLambdaResult = false;
};

class YieldStatement : public TerminateStatement
{
public:
  explicit YieldStatement(Expr *a) : TerminateStatement(TO_YIELD, a) {}
};

class ThrowStatement : public TerminateStatement
{
public:
  explicit ThrowStatement(Expr *a) : TerminateStatement(TO_THROW, a) {}
};

class JumpStatement : public Statement
{
public:
  explicit JumpStatement(TreeOp o) : Statement(o) {}
  // Null after construction, as neither subclass takes a target; check it before use.
  Statement *target = nullptr;
};

class BreakStatement : public JumpStatement
{
public:
  BreakStatement() : JumpStatement(TO_BREAK) {}
};

class ContinueStatement : public JumpStatement
{
public:
  ContinueStatement() : JumpStatement(TO_CONTINUE) {}
};

// Wraps an expression so that a Block's list of statements can hold it, the counterpart of
// DeclExpr.
class ExprStatement : public Statement
{
public:
  explicit ExprStatement(Expr *e) : Statement(TO_EXPR_STMT), expression(e) {}
  Expr *expression;
};

class EmptyStatement : public Statement
{
public:
  EmptyStatement() : Statement(TO_EMPTY) {}
};

// Has no child nodes, only flag masks. A transform gives back the same node without calling any
// operation, and the same goes for ImportStmt, so a Transformer cannot replace these two by
// overriding one.
class DirectiveStmt : public Statement
{
public:
  DirectiveStmt(uint32_t set, uint32_t cleared, bool toDefault)
      : Statement(TO_DIRECTIVE), setFlags(set), clearFlags(cleared), applyToDefault(toDefault)
  {
  }
  uint32_t setFlags;
  uint32_t clearFlags;
  bool applyToDefault;
};

struct ImportSlot
{
  const char *name; // "*" for a wildcard
  const char *alias;
  int32_t line;
  int32_t column;
};

// The imported names are plain ImportSlot records, not nodes; each carries its own line and column
// because it has no span.
class ImportStmt : public Statement
{
public:
  explicit ImportStmt(CompilerArena *a) : Statement(TO_IMPORT), arena(a), slots(a) {}
  CompilerArena *arena;
  const char *moduleName = nullptr;
  const char *moduleAlias = nullptr;
  int32_t nameCol = -1;
  int32_t aliasCol = -1;
  ArenaVector<ImportSlot> slots;
};

// Every bit set is where a declaration's mask and a function's result mask start, so a narrower
// type has to be stored explicitly.
inline constexpr uint32_t TYPE_MASK_ALL = 0xFFFFFFFFu;

class Decl : public Statement
{
public:
  explicit Decl(TreeOp o) : Statement(o) {}
  uint32_t typeMask = TYPE_MASK_ALL;
};

// A name with an expression: the initial value for a VarDecl, the default value for a ParamDecl. A
// constant is not one of these, so code that overrides the ValueDecl operation does not see
// ConstDecl.
class ValueDecl : public Decl
{
public:
  ValueDecl(TreeOp o, const char *n, Expr *e) : Decl(o), name(n), expression(e) {}
  const char *name;
  Expr *expression;
};

class VarDecl : public ValueDecl
{
public:
  VarDecl(const char *n, Expr *e, bool a, bool d = false) : ValueDecl(TO_VAR, n, e), assignable(a), destructured(d) {}
  bool assignable;
  bool destructured;
};

class ParamDecl : public ValueDecl
{
public:
  ParamDecl(const char *n, Expr *def) : ValueDecl(TO_PARAM, n, def) {}
  bool isVararg = false;
};

class ConstDecl : public Decl
{
public:
  ConstDecl(const char *n, Expr *v, bool g) : Decl(TO_CONST), name(n), value(v), isGlobal(g) {}
  const char *name;
  Expr *value;
  bool isGlobal;
};

struct EnumMember
{
  const char *name;
  LiteralExpr *value;
};

// Member values are not children in the sense of visitChildren. A visitor that needs them
// overrides visitEnumDecl and goes through members itself.
class EnumDecl : public Decl
{
public:
  EnumDecl(CompilerArena *a, const char *n, bool g) : Decl(TO_ENUM), members(a), name(n), isGlobal(g) {}
  ArenaVector<EnumMember> members;
  const char *name;
  bool isGlobal;
};

// Separate bits that combine: a static member with a computed key has flags 0x3. Test them with &,
// not with ==.
enum TableMemberFlags : uint32_t
{
  TMF_STATIC = 0x1,
  TMF_DYNAMIC_KEY = 0x2,
  TMF_JSON = 0x4,
};

// The key is an expression even when it is a plain name. Like SwitchCase this is a record and not
// a node, so only its two expressions can be visited.
struct TableMember
{
  Expr *key;
  Expr *value;
  uint32_t flags;
};

class TableDecl : public Decl
{
public:
  explicit TableDecl(CompilerArena *a, TreeOp o = TO_TABLE) : Decl(o), members(a) {}
  const char *docstring = nullptr;
  ArenaVector<TableMember> members;
};

// A table with a key and a base added. By default its operation forwards to the table's, so an
// override meant for tables also receives classes; check op there if the difference matters.
class ClassDecl : public TableDecl
{
public:
  ClassDecl(CompilerArena *a, Expr *k, Expr *b) : TableDecl(a, TO_CLASS), classKey(k), classBase(b) {}
  Expr *classKey;
  Expr *classBase;
};

class FunctionDecl : public Decl
{
public:
  FunctionDecl(CompilerArena *a, const char *n, TreeOp o = TO_FUNCTION) : Decl(o), arena(a), name(n), parameters(a) {}
  void setBody(Block *b);

  const char *docstring = nullptr;
  CompilerArena *arena;
  const char *name;
  ArenaVector<ParamDecl *> parameters;
  Block *body = nullptr;
  // Applies to what the function returns; the typeMask inherited from Decl is a separate field.
  uint32_t resultTypeMask = TYPE_MASK_ALL;
  bool isVararg = false;
  bool isLambda = false;
  bool isPure = false;
  bool isNodiscard = false;
  const char *sourceName = nullptr;
  int32_t hoistingLevel = 0;
};

class ConstructorDecl : public FunctionDecl
{
public:
  ConstructorDecl(CompilerArena *a, const char *n) : FunctionDecl(a, n, TO_CONSTRUCTOR) {}
};

// Several variables declared in one statement, as in "local a = 1, b = 2".
class DeclGroup : public Decl
{
public:
  explicit DeclGroup(CompilerArena *a, TreeOp o = TO_DECL_GROUP) : Decl(o), declarations(a, 4) {}
  ArenaVector<VarDecl *> declarations;
};

enum DestructuringType : int32_t
{
  DT_TABLE = 0,
  DT_ARRAY = 1,
};

// Inherits the list of variables from DeclGroup, but in both interfaces its default goes straight
// to the Decl operation. An override for DeclGroup therefore never receives a destructuring by
// default and needs its own override to do so.
class DestructuringDecl : public DeclGroup
{
public:
  DestructuringDecl(CompilerArena *a, DestructuringType t) : DeclGroup(a, TO_DESTRUCTURE), type(t) {}
  Expr *initializer = nullptr;
  DestructuringType type;
};

// The single list of Visitor operations: the operation's suffix, the class it takes, and the
// suffix of the operation its default calls. A break statement, for example, goes
// visitBreakStatement, visitJumpStatement, visitStatement, visitNode. The third column must name a
// base of the class, or the generated call does not compile. A new node class needs a row here, an
// operation in Transformer and a case in the dispatch.
#define SD_VISITOR_OPS(X)                                                                                                        \
  X(Expr, Expr, Node)                                                                                                            \
  X(UnExpr, UnExpr, Expr)                                                                                                        \
  X(CodeBlockExpr, CodeBlockExpr, Expr)                                                                                          \
  X(BinExpr, BinExpr, Expr)                                                                                                      \
  X(TerExpr, TerExpr, Expr)                                                                                                      \
  X(CallExpr, CallExpr, Expr)                                                                                                    \
  X(Id, Id, Expr)                                                                                                                \
  X(AccessExpr, AccessExpr, Expr)                                                                                                \
  X(GetFieldExpr, GetFieldExpr, AccessExpr)                                                                                      \
  X(SetFieldExpr, SetFieldExpr, AccessExpr)                                                                                      \
  X(GetSlotExpr, GetSlotExpr, AccessExpr)                                                                                        \
  X(SetSlotExpr, SetSlotExpr, AccessExpr)                                                                                        \
  X(BaseExpr, BaseExpr, Expr)                                                                                                    \
  X(RootTableAccessExpr, RootTableAccessExpr, Expr)                                                                              \
  X(LiteralExpr, LiteralExpr, Expr)                                                                                              \
  X(IncExpr, IncExpr, Expr)                                                                                                      \
  X(DeclExpr, DeclExpr, Expr)                                                                                                    \
  X(ArrayExpr, ArrayExpr, Expr)                                                                                                  \
  X(CommaExpr, CommaExpr, Expr)                                                                                                  \
  X(ExternalValueExpr, ExternalValueExpr, Expr)                                                                                  \
  X(Statement, Statement, Node)                                                                                                  \
  X(Block, Block, Statement)                                                                                                     \
  X(IfStatement, IfStatement, Statement)                                                                                         \
  X(LoopStatement, LoopStatement, Statement)                                                                                     \
  X(WhileStatement, WhileStatement, LoopStatement)                                                                               \
  X(DoWhileStatement, DoWhileStatement, LoopStatement)                                                                           \
  X(ForStatement, ForStatement, LoopStatement)                                                                                   \
  X(ForeachStatement, ForeachStatement, LoopStatement)                                                                           \
  X(SwitchStatement, SwitchStatement, Statement)                                                                                 \
  X(TryStatement, TryStatement, Statement)                                                                                       \
  X(TerminateStatement, TerminateStatement, Statement)                                                                           \
  X(ReturnStatement, ReturnStatement, TerminateStatement)                                                                        \
  X(YieldStatement, YieldStatement, TerminateStatement)                                                                          \
  X(ThrowStatement, ThrowStatement, TerminateStatement)                                                                          \
  X(JumpStatement, JumpStatement, Statement)                                                                                     \
  X(BreakStatement, BreakStatement, JumpStatement)                                                                               \
  X(ContinueStatement, ContinueStatement, JumpStatement)                                                                         \
  X(ExprStatement, ExprStatement, Statement)                                                                                     \
  X(EmptyStatement, EmptyStatement, Statement)                                                                                   \
  X(Decl, Decl, Statement)                                                                                                       \
  X(ValueDecl, ValueDecl, Decl)                                                                                                  \
  X(VarDecl, VarDecl, ValueDecl)                                                                                                 \
  X(ParamDecl, ParamDecl, ValueDecl)                                                                                             \
  X(TableDecl, TableDecl, Decl)                                                                                                  \
  X(ClassDecl, ClassDecl, TableDecl)                                                                                             \
  X(FunctionDecl, FunctionDecl, Decl)                                                                                            \
  X(ConstructorDecl, ConstructorDecl, FunctionDecl)                                                                              \
  X(ConstDecl, ConstDecl, Decl)                                                                                                  \
  X(EnumDecl, EnumDecl, Decl)                                                                                                    \
  X(DeclGroup, DeclGroup, Decl)                                                                                                  \
  X(DestructuringDecl, DestructuringDecl, Decl)                                                                                  \
  X(DirectiveStmt, DirectiveStmt, Statement)                                                                                     \
  X(ImportStmt, ImportStmt, Statement)

// Read-only walk. Each operation's default forwards to its base class's operation, and
// visitNode walks the children: a visitor that overrides nothing walks the whole tree.
class Visitor
{
public:
  virtual ~Visitor() = default;
  // The end of every default chain. Work done in an override before calling this happens ahead of
  // the children, work after it once they are done; an override that does not call it cuts the
  // walk off at that node.
  virtual void visitNode(Node *node) { node->visitChildren(this); }
// The row X(Id, Id, Expr) becomes visitId(Id *), which calls visitExpr. Passing the node on
// converts it to a base pointer, which needs complete classes, so this has to come after all the
// definitions.
#define SD_VISIT_OP(name, cls, base)                                                                                             \
  virtual void visit##name(cls *node)                                                                                            \
  {                                                                                                                              \
    visit##base(node);                                                                                                           \
  }
  SD_VISITOR_OPS(SD_VISIT_OP)
#undef SD_VISIT_OP
};

// Rewrite. Each operation returns the node that takes the given one's place.
class Transformer
{
public:
  virtual ~Transformer() = default;
  // By default the children are rewritten in place and the node keeps its own. An override that
  // returns another node without calling this leaves the old children untouched. The replacement
  // has to suit the place it goes into: where an expression stood, an expression must come back.
  virtual Node *transformNode(Node *node)
  {
    node->transformChildren(this);
    return node;
  }
  // These defaults are written out by hand and have to be kept in step with the class tree and the
  // Visitor's list.
  virtual Node *transformExpr(Expr *node) { return transformNode(node); }
  virtual Node *transformUnExpr(UnExpr *node) { return transformExpr(node); }
  virtual Node *transformCodeBlockExpr(CodeBlockExpr *node) { return transformExpr(node); }
  virtual Node *transformBinExpr(BinExpr *node) { return transformExpr(node); }
  virtual Node *transformTerExpr(TerExpr *node) { return transformExpr(node); }
  virtual Node *transformCallExpr(CallExpr *node) { return transformExpr(node); }
  virtual Node *transformId(Id *node) { return transformExpr(node); }
  // The four accesses go directly to transformExpr, so treating them alike takes four overrides
  // here.
  virtual Node *transformGetFieldExpr(GetFieldExpr *node) { return transformExpr(node); }
  virtual Node *transformSetFieldExpr(SetFieldExpr *node) { return transformExpr(node); }
  virtual Node *transformGetSlotExpr(GetSlotExpr *node) { return transformExpr(node); }
  virtual Node *transformSetSlotExpr(SetSlotExpr *node) { return transformExpr(node); }
  virtual Node *transformBaseExpr(BaseExpr *node) { return transformExpr(node); }
  virtual Node *transformRootTableAccessExpr(RootTableAccessExpr *node) { return transformExpr(node); }
  virtual Node *transformLiteralExpr(LiteralExpr *node) { return transformExpr(node); }
  virtual Node *transformIncExpr(IncExpr *node) { return transformExpr(node); }
  virtual Node *transformDeclExpr(DeclExpr *node) { return transformExpr(node); }
  virtual Node *transformArrayExpr(ArrayExpr *node) { return transformExpr(node); }
  virtual Node *transformCommaExpr(CommaExpr *node) { return transformExpr(node); }
  virtual Node *transformExternalValueExpr(ExternalValueExpr *node) { return transformExpr(node); }
  virtual Node *transformStatement(Statement *node) { return transformNode(node); }
  virtual Node *transformBlock(Block *node) { return transformStatement(node); }
  virtual Node *transformIfStatement(IfStatement *node) { return transformStatement(node); }
  // Not reached by a kind of its own, but by the defaults of the four loop operations below.
  virtual Node *transformLoopStatement(LoopStatement *node) { return transformStatement(node); }
  virtual Node *transformWhileStatement(WhileStatement *node) { return transformLoopStatement(node); }
  virtual Node *transformDoWhileStatement(DoWhileStatement *node) { return transformLoopStatement(node); }
  virtual Node *transformForStatement(ForStatement *node) { return transformLoopStatement(node); }
  virtual Node *transformForeachStatement(ForeachStatement *node) { return transformLoopStatement(node); }
  virtual Node *transformSwitchStatement(SwitchStatement *node) { return transformStatement(node); }
  virtual Node *transformTryStatement(TryStatement *node) { return transformStatement(node); }
  virtual Node *transformTerminateStatement(TerminateStatement *node) { return transformStatement(node); }
  virtual Node *transformReturnStatement(ReturnStatement *node) { return transformTerminateStatement(node); }
  virtual Node *transformYieldStatement(YieldStatement *node) { return transformTerminateStatement(node); }
  virtual Node *transformThrowStatement(ThrowStatement *node) { return transformTerminateStatement(node); }
  virtual Node *transformJumpStatement(JumpStatement *node) { return transformStatement(node); }
  virtual Node *transformBreakStatement(BreakStatement *node) { return transformJumpStatement(node); }
  virtual Node *transformContinueStatement(ContinueStatement *node) { return transformJumpStatement(node); }
  virtual Node *transformExprStatement(ExprStatement *node) { return transformStatement(node); }
  virtual Node *transformEmptyStatement(EmptyStatement *node) { return transformStatement(node); }
  virtual Node *transformDecl(Decl *node) { return transformStatement(node); }
  virtual Node *transformValueDecl(ValueDecl *node) { return transformDecl(node); }
  virtual Node *transformVarDecl(VarDecl *node) { return transformValueDecl(node); }
  virtual Node *transformParamDecl(ParamDecl *node) { return transformValueDecl(node); }
  virtual Node *transformTableDecl(TableDecl *node) { return transformDecl(node); }
  virtual Node *transformClassDecl(ClassDecl *node) { return transformTableDecl(node); }
  virtual Node *transformFunctionDecl(FunctionDecl *node) { return transformDecl(node); }
  virtual Node *transformConstructorDecl(ConstructorDecl *node) { return transformFunctionDecl(node); }
  virtual Node *transformConstDecl(ConstDecl *node) { return transformDecl(node); }
  virtual Node *transformEnumDecl(EnumDecl *node) { return transformDecl(node); }
  virtual Node *transformDeclGroup(DeclGroup *node) { return transformDecl(node); }
  // Forwards past transformDeclGroup, as the Visitor does.
  virtual Node *transformDestructuringDecl(DestructuringDecl *node) { return transformDecl(node); }
};
} // namespace SDCompilation
