// The statement half of the code generator: generate(), block scopes, the jump
// bookkeeping of loops, switch, try and code-block expressions, every statement, the
// declarations and nested functions.
#include "script/compiler/bytecodeOptimizer.h"
#include "script/compiler/codeGen.h"

#include "script/compiler/constGen.h"
#include "script/vm/sdTable.h"
#include "script/vm/sdVM.h"

namespace SDCompilation
{
namespace
{

// Until a break or continue is patched its jump carries this offset.
constexpr int32_t JUMP_PLACEHOLDER = -1234;
// Type masks of the implicit parameters.
constexpr int32_t MAIN_THIS_MASK = 0x1;
constexpr int32_t VARGV_MASK = 0x40;
constexpr int32_t METHOD_THIS_MASK = 0xC0A1;
constexpr int32_t NULL_MASK_BIT = 0x1;

// Relies on the order of the TreeOp enumerators: a node counts as an expression when its op lies
// from TO_ID to TO_EXTERNAL_VALUE, both included, so a new node kind has to be added on the right
// side of these bounds. visitForStatement uses the answer to decide whether an initializer left a
// target to release.
bool is_expression(const Node *n)
{
  return n->op >= TO_ID && n->op <= TO_EXTERNAL_VALUE;
}

// Looks through any depth of parentheses, so ((f)) gives the node of f. Null comes back as null.
Expr *skip_parens(Expr *e)
{
  while (e && e->op == TO_PAREN)
    e = static_cast<UnExpr *>(e)->operand;
  return e;
}

// A mask of -1 has every bit set and so admits any type. Callers skip the CHECK_TYPE word and the
// null diagnostics for it.
bool declares_type(int32_t mask)
{
  return mask != -1;
}
} // namespace

// ---------------------------------------------------------------------------
// generate

bool CodeGenVisitor::generate(RootBlock *root, ValueRef &out)
{
  // Declared before owner so that it is destroyed after it: the main state keeps a pointer to this
  // cache and has to be deleted while the cache still exists.
  CompileStringCache strings(shared);
  FunctionCompileState *main = heap_new<FunctionCompileState>(shared->heap, shared, nullptr, ctx);
  struct Owner
  {
    VmHeap *heap;
    FunctionCompileState *state;
    CompileStringCache *&names;
    ~Owner()
    {
      heap_delete(heap, state);
      names = nullptr;
    }
  } owner{shared->heap, main, names};
  main->names = &strings;
  names = &strings;
  fs = main;
  try
  {
    fs->name.assign(fs->makeString("__main__"));
    fs->declareParameter(fs->makeString("this"), MAIN_THIS_MASK);
    fs->declareParameter(fs->makeString("vargv"), VARGV_MASK);
    fs->varParams = 1;
    fs->sourceName.assign(fs->makeString(sourceName ? sourceName : ""));
    int64_t n = fs->localCount();
    root->visit(this);
    fs->truncateLocals(n);
    fs->addLineInfo(root->lineEnd, true, true);
    fs->emit(_OP_RETURN, RETURN_NOTHING);
    // The flags are read after the body has been visited, so a directive anywhere in the main
    // function, even in its last statement, decides whether the optimizer runs.
    if (!(fs->languageFlags & LANG_DISABLE_OPTIMIZER))
    {
      BytecodeOptimizer(fs, optimizerScratch).optimize();
      fs->inferPurity();
    }
    fs->truncateLocals(0);
    ValueRef proto;
    fs->buildPrototype(proto);
    out.assign(proto.value);
  }
  catch (const CompilerError &)
  {
    // The error may have been thrown while fs pointed at the state of a nested function, so both
    // pointers are cleared here. out is assigned just before the try block ends and keeps its old
    // value on this path.
    fs = nullptr;
    fsUnderConstruction = nullptr;
    return false;
  }
  fs = nullptr;
  return true;
}

// ---------------------------------------------------------------------------
// Scopes and jumps

void CodeGenVisitor::addStatementLine(Node *node)
{
  setPosition(node);
  if (node->lineStart >= 0)
    fs->addLineInfo(node->lineStart, true, false);
}

// The caller keeps the enclosing scope's base in saved, while scopeRecord becomes the local count
// at entry, which is where closing cuts the locals back to. Scopes must be closed in reverse
// order, since constScopes grows and shrinks along with them.
void CodeGenVisitor::openScope(int64_t &saved)
{
  saved = scopeRecord;
  scopeRecord = fs->localCount();
  constScopes.push_back(make_null());
}

void CodeGenVisitor::closeScope(int64_t saved, bool emitClose)
{
  if (fs->localCount() != scopeRecord)
  {
    // truncateLocals lowers capturedLocals when it drops a local that a closure captured.
    // Comparing the count before and after therefore shows whether a CLOSE is needed: with a base
    // of 3, five locals and one of the upper two captured, the word is CLOSE from 3.
    int64_t captured = fs->capturedLocals;
    fs->truncateLocals(scopeRecord);
    if (emitClose && captured != fs->capturedLocals)
      fs->emit(_OP_CLOSE, 0, scopeRecord);
  }
  scopeRecord = saved;
  constScopes.pop_back();
}

// The two counts mark how many unresolved jumps enclosing constructs have already queued, so
// closeBreakableBlock patches just those added since. The zeros pushed here count the try blocks
// opened inside the loop. scopeRecord is the local count that break and continue close down to, so
// this must be called before the body opens its own scope.
void CodeGenVisitor::openBreakableBlock(uint32_t &breaks, uint32_t &continues)
{
  breaks = fs->unresolvedBreaks.count;
  continues = fs->unresolvedContinues.count;
  fs->breakTraps.push_back(0);
  fs->continueTraps.push_back(0);
  fs->blockStackSizes.push_back(scopeRecord);
}

// Offsets count from the word after the jump: a jump at 12 with target 20 gets 20 - 12 - 1 = 7.
// Entries below from belong to enclosing constructs and stay queued until those end.
void CodeGenVisitor::patchJumps(PlainHeapVector<int64_t> &list, uint32_t from, int64_t target)
{
  for (uint32_t i = from; i < list.count; i++)
    fs->setInstructionArgs(list[i], 0, target - list[i] - 1, 0, 0);
  list.count = from;
}

// Breaks land on the next word to be emitted, so this may be called only after the loop's last
// word, the back jump included. The continue target depends on the loop: the condition for while
// and do-while, the modifier for a for loop that has one, the FOREACH word for foreach.
void CodeGenVisitor::closeBreakableBlock(uint32_t breaks, uint32_t continues, int64_t continueTarget)
{
  patchJumps(fs->unresolvedContinues, continues, continueTarget);
  patchJumps(fs->unresolvedBreaks, breaks, fs->instructionCount());
  fs->breakTraps.count--;
  fs->continueTraps.count--;
  fs->blockStackSizes.count--;
}

void CodeGenVisitor::emitJumpPlaceholder(PlainHeapVector<int64_t> &list)
{
  // Recorded before the emit, when the count still equals the index the jump is about to get.
  list.push_back(fs->instructionCount());
  fs->emit(_OP_JMP, 0, JUMP_PLACEHOLDER);
}

namespace
{
// A statement's nodes are allocated one after another as it is parsed, its own node
// last, so the nodes of a program's next statement lie between the two statements'
// nodes. Asking for them while this statement is compiled has them in the cache when
// the walk gets there, instead of the walk waiting at the first touch of every one (a
// tree of a large program is far larger than the cache). A span that is not such a
// run (the two in different chunks of the arena, or too far apart) is left alone.
void prefetch_statement(const Statement *current, const Statement *next)
{
  constexpr uintptr_t MAX_SPAN = 64 * 1024;
  const uintptr_t from = uintptr_t(current) + sizeof(Node), to = uintptr_t(next) + sizeof(Node);
  // This test comes first because the subtraction is unsigned: with next below current, to - from
  // would wrap around to a huge value.
  if (to <= from || to - from > MAX_SPAN)
    return;
  // One request per 64 bytes of the span. A prefetch is only a hint and does not fault, so the
  // addresses need not hold live nodes.
  for (uintptr_t at = from; at < to; at += 64)
    __builtin_prefetch(reinterpret_cast<const void *>(at));
}
} // namespace

void CodeGenVisitor::visitBlock(Block *node)
{
  addStatementLine(node);
  int64_t saved;
  openScope(saved);
  const uint32_t count = node->statements.size();
  for (uint32_t i = 0; i < count; i++)
  {
    if (node->isRoot && i + 1 < count)
      prefetch_statement(node->statements[i], node->statements[i + 1]);
    node->statements[i]->visit(this);
    // Keeps the first word of the next statement from being folded into the last word of this one.
    fs->mergeAllowed = false;
  }
  // The outermost block of a function drops its locals without a CLOSE word, because generate()
  // and generateFunction() emit the function's RETURN right after it. It does by hand the rest of
  // what closeScope does, the constScopes pop included.
  if (node->isRoot || node->isBody)
  {
    fs->truncateLocals(scopeRecord);
    scopeRecord = saved;
    constScopes.pop_back();
    return;
  }
  closeScope(saved, true);
}

void CodeGenVisitor::visitCodeBlockExpr(CodeBlockExpr *node)
{
  addExpressionLine(node);
  // The result register is taken before the scope opens, so it lies below the scope's base and
  // survives closeScope. A return written directly in the block stores its value here instead of
  // leaving the function.
  int64_t r = fs->acquireTarget(-1);
  int64_t saved;
  openScope(saved);
  uint32_t breaks = fs->unresolvedBreaks.count;
  // Only breakTraps gets an entry: the block's return is compiled as a jump in unresolvedBreaks,
  // and the zero makes it pop just the traps opened inside the block.
  fs->breakTraps.push_back(0);
  fs->blockStackSizes.push_back(scopeRecord);
  fs->codeBlockResults.push_back(r);
  node->block->visit(this);
  patchJumps(fs->unresolvedBreaks, breaks, fs->instructionCount());
  fs->mergeAllowed = false;
  fs->codeBlockResults.count--;
  fs->breakTraps.count--;
  fs->blockStackSizes.count--;
  closeScope(saved, true);
}

// ---------------------------------------------------------------------------
// Control flow

void CodeGenVisitor::visitIfStatement(IfStatement *node)
{
  addStatementLine(node);
  int64_t saved;
  openScope(saved);
  visitForValue(node->condition);
  int64_t c = fs->releaseTarget();
  // The jump is the last word either way: the peephole may have folded it into a
  // comparison.
  fs->emit(_OP_JZ, c, 0);
  int64_t j = fs->instructionCount() - 1;
  node->thenBranch->visit(this);
  if (node->elseBranch)
  {
    // Worked example: with JZ at 5, the then branch at 6 to 8 and this JMP at 9, the JZ gets 10 -
    // 5 - 1 = 4 and lands on the else branch at 10. If that branch ends at 12, the JMP gets 13 - 9
    // - 1 = 3 and lands behind it.
    int64_t e = fs->instructionCount();
    fs->emit(_OP_JMP);
    fs->mergeAllowed = false;
    fs->setInstructionArg(j, 1, fs->instructionCount() - j - 1);
    node->elseBranch->visit(this);
    fs->setInstructionArg(e, 1, fs->instructionCount() - e - 1);
  }
  else
    fs->setInstructionArg(j, 1, fs->instructionCount() - j - 1);
  // The next word is a jump target. Folding it into the word before would make the untaken path
  // run part of the branch or skip the word.
  fs->mergeAllowed = false;
  closeScope(saved, true);
}

void CodeGenVisitor::visitWhileStatement(WhileStatement *node)
{
  addStatementLine(node);
  nestingDepth++;
  int64_t saved;
  openScope(saved);
  // The back jump lands on the condition's first word, so that word must not be merged into
  // whatever was emitted before the loop.
  fs->mergeAllowed = false;
  int64_t s = fs->instructionCount();
  visitPlain(node->condition);
  uint32_t breaks, continues;
  openBreakableBlock(breaks, continues);
  int64_t c = fs->releaseTarget();
  fs->emit(_OP_JZ, c, 0);
  int64_t j = fs->instructionCount() - 1;
  int64_t inner;
  // The body gets a scope of its own, closed before the back jump, so locals captured in one
  // iteration are closed before the next one starts.
  openScope(inner);
  node->body->visit(this);
  closeScope(inner, true);
  // The argument is computed before the word is appended, so instructionCount() is this jump's own
  // index: with s = 4 and the jump at 11 the offset is 4 - 11 - 1 = -8, and 12 - 8 = 4.
  fs->emit(_OP_JMP, 0, s - fs->instructionCount() - 1);
  fs->setInstructionArg(j, 1, fs->instructionCount() - j - 1);
  fs->mergeAllowed = false;
  closeBreakableBlock(breaks, continues, s);
  closeScope(saved, true);
  nestingDepth--;
}

void CodeGenVisitor::visitDoWhileStatement(DoWhileStatement *node)
{
  addStatementLine(node);
  nestingDepth++;
  int64_t saved;
  openScope(saved);
  fs->mergeAllowed = false;
  int64_t s = fs->instructionCount();
  uint32_t breaks, continues;
  openBreakableBlock(breaks, continues);
  int64_t inner;
  openScope(inner);
  node->body->visit(this);
  closeScope(inner, true);
  fs->mergeAllowed = false;
  // continue lands here and not at s, so the condition is still tested before another round.
  int64_t c = fs->instructionCount();
  visitPlain(node->condition);
  int64_t cond = fs->releaseTarget();
  // The offset 1 steps over the back jump that follows, which leaves the loop when the condition
  // is false.
  fs->emit(_OP_JZ, cond, 1);
  fs->emit(_OP_JMP, 0, s - fs->instructionCount() - 1);
  fs->mergeAllowed = false;
  closeBreakableBlock(breaks, continues, c);
  closeScope(saved, true);
  nestingDepth--;
}

void CodeGenVisitor::visitForStatement(ForStatement *node)
{
  addStatementLine(node);
  nestingDepth++;
  int64_t saved;
  openScope(saved);
  if (node->initializer)
  {
    visitPlain(node->initializer);
    // An expression leaves its result on the target stack, and it has to be released here. A
    // declaration has already turned its register into a local of the loop's scope.
    if (is_expression(node->initializer))
      fs->releaseTarget();
  }
  fs->mergeAllowed = false;
  // bodyStart: the first word after the exit test (after a compare-and-jump the peephole
  // made, when it folded the test into the comparison).
  int64_t g = -1;
  if (node->condition)
  {
    visitPlain(node->condition);
    int64_t c = fs->releaseTarget();
    fs->emit(_OP_JZ, c, 0);
    g = fs->instructionCount() - 1;
  }
  int64_t bodyStart = fs->instructionCount();

  PlainHeapVector<SDInstruction> kept(shared->heap);
  // The modifier is compiled at the place where the body will start, copied into kept and cut off
  // again, then appended after the body. With bodyStart 6 and a modifier of two words, a body of
  // four words takes 6 to 9 and the modifier ends up at 10 and 11. Its inner jumps stay valid
  // because offsets are relative.
  if (node->modifier)
  {
    fs->mergeAllowed = false;
    visitPlain(node->modifier);
    fs->dropPostfixResult(fs->releaseTarget());
    for (int64_t i = bodyStart; i < fs->instructionCount(); i++)
      kept.push_back(fs->at(i));
    fs->instructions.count = uint32_t(bodyStart);
  }
  fs->mergeAllowed = false;
  uint32_t breaks, continues;
  openBreakableBlock(breaks, continues);
  node->body->visit(this);
  // Taken before the modifier's words go back, so continue runs the modifier and then the
  // condition.
  int64_t c = fs->instructionCount();
  // The modifier's words go back unchanged: merging them again here could fold words
  // that the first emission kept apart at a jump landing (a short circuit or a
  // ternary ends with one) and lose a store.
  for (uint32_t i = 0; i < kept.count; i++)
    fs->instructions.push_back(kept[i]);
  // The condition is compiled a second time, at the bottom of the loop, so an iteration needs one
  // jump instead of two. Visiting a condition must therefore be repeatable. The last operand, 1,
  // turns the test round: it jumps back to bodyStart while the condition holds and otherwise falls
  // out of the loop. The first test at g is patched to the same exit.
  if (node->condition)
  {
    fs->mergeAllowed = false;
    visitPlain(node->condition);
    int64_t cond = fs->releaseTarget();
    fs->emit(_OP_JZ, cond, 0, 1);
    int64_t back = fs->instructionCount() - 1;
    fs->setInstructionArg(back, 1, bodyStart - back - 1);
    fs->setInstructionArg(g, 1, fs->instructionCount() - g - 1);
  }
  else
    fs->emit(_OP_JMP, 0, bodyStart - fs->instructionCount() - 1);
  fs->mergeAllowed = true;
  closeBreakableBlock(breaks, continues, c);
  closeScope(saved, true);
  nestingDepth--;
}

void CodeGenVisitor::visitForeachStatement(ForeachStatement *node)
{
  addStatementLine(node);
  nestingDepth++;
  int64_t saved;
  openScope(saved);
  visitPlain(node->container);
  // The container stays on the target stack until the loop is finished, because the three foreach
  // words read it from this register.
  int64_t k = fs->peekTarget(0);
  VariableInfo none{0, -1, nullptr};
  // The key, value and iterator locals must be declared in this order with nothing in between: the
  // foreach words receive only x, the register of the first. The key local exists even when the
  // source names no key, so the value is still found next to x.
  int64_t x = fs->declareLocal(fs->makeString(node->key ? node->key->name : "@INDEX@"), none);
  fs->declareLocal(fs->makeString(node->value->name), none);
  fs->declareLocal(fs->makeString("@ITERATOR@"), none);
  int64_t a = fs->instructionCount();
  fs->emit(_OP_PREFOREACH, k, 0, x);
  int64_t b = fs->instructionCount();
  fs->emit(_OP_POSTFOREACH, k, 0, x);
  uint32_t breaks, continues;
  openBreakableBlock(breaks, continues);
  node->body->visit(this);
  int64_t f = fs->instructionCount();
  fs->emit(_OP_FOREACH, k, b - f, x);
  fs->setInstructionArg(a, 1, f - a);
  fs->setInstructionArg(b, 1, f - b);
  fs->mergeAllowed = false;
  closeBreakableBlock(breaks, continues, f);
  fs->releaseTarget();
  closeScope(saved, true);
  nestingDepth--;
}

void CodeGenVisitor::visitSwitchStatement(SwitchStatement *node)
{
  addStatementLine(node);
  int64_t saved;
  openScope(saved);
  visitPlain(node->subject);
  int64_t s = fs->peekTarget(0);
  uint32_t breaks = fs->unresolvedBreaks.count;
  // No continueTraps entry is pushed, so a continue inside a switch is counted against the
  // enclosing loop, while a break ends the switch.
  fs->breakTraps.push_back(0);
  fs->blockStackSizes.push_back(scopeRecord);
  int64_t j = -1, fall = -1;
  for (uint32_t i = 0; i < node->cases.size(); i++)
  {
    SwitchCase &sc = node->cases[i];
    if (i > 0)
    {
      // A body that runs to its end goes on into the next body, so this jump skips the next case's
      // test, while the previous failed test is sent to the word behind it. Example: JZ at 6, its
      // body at 7 and 8, this JMP at 9. The JZ gets 3 and lands on the next test at 10. If that
      // test ends at 12, the JMP gets 13 - 9 - 1 = 3 and lands on the body at 13.
      fall = fs->instructionCount();
      fs->emit(_OP_JMP);
      fs->setInstructionArg(j, 1, fall + 1 - j - 1);
    }
    fs->mergeAllowed = false;
    visitForValue(sc.value);
    int64_t v = fs->releaseTarget();
    // When the case value is a variable, v is that variable's own register, and writing the
    // comparison result there would overwrite it. A fresh temporary takes the result instead;
    // otherwise v itself can be reused.
    if (fs->isNamedLocal(v))
    {
      int64_t t = fs->acquireTarget(-1);
      fs->emit(_OP_EQ, t, v, s);
      j = fs->instructionCount();
      fs->emit(_OP_JZ, t, 0);
      fs->releaseTarget();
    }
    else
    {
      fs->emit(_OP_EQ, v, v, s);
      j = fs->instructionCount();
      fs->emit(_OP_JZ, v, 0);
    }
    if (i > 0)
      fs->setInstructionArg(fall, 1, fs->instructionCount() - fall - 1);
    fs->mergeAllowed = false;
    int64_t inner;
    openScope(inner);
    sc.body->visit(this);
    closeScope(inner, true);
  }
  // The last failed test goes to the default body, or to the end when there is none. j is still -1
  // for a switch without cases, which has nothing to patch.
  if (j >= 0)
    fs->setInstructionArg(j, 1, fs->instructionCount() - j - 1);
  fs->mergeAllowed = false;
  if (node->defaultBody)
  {
    int64_t inner;
    openScope(inner);
    node->defaultBody->visit(this);
    closeScope(inner, true);
  }
  fs->releaseTarget();
  patchJumps(fs->unresolvedBreaks, breaks, fs->instructionCount());
  fs->mergeAllowed = false;
  fs->breakTraps.count--;
  fs->blockStackSizes.count--;
  closeScope(saved, true);
}

void CodeGenVisitor::visitTryStatement(TryStatement *node)
{
  addStatementLine(node);
  int64_t p = fs->instructionCount();
  fs->emit(_OP_PUSHTRAP);
  // openTraps counts the traps of the whole function, which a return has to pop. The top entries
  // of the other two lists count those opened inside the innermost breakable construct, which a
  // break or continue has to pop. Outside such constructs the lists are empty.
  auto adjustTraps = [this](int64_t d)
  {
    fs->openTraps += d;
    if (fs->breakTraps.count)
      fs->breakTraps[fs->breakTraps.count - 1] += d;
    if (fs->continueTraps.count)
      fs->continueTraps[fs->continueTraps.count - 1] += d;
  };
  adjustTraps(1);
  int64_t saved;
  openScope(saved);
  node->tryBody->visit(this);
  closeScope(saved, true);
  // Lowered before the catch body is compiled, so a return or break in there does not pop this
  // trap a second time.
  adjustTraps(-1);
  fs->emit(_OP_POPTRAP, 1);
  int64_t j = fs->instructionCount();
  fs->emit(_OP_JMP);
  // The catch code starts behind the JMP at j. With PUSHTRAP at 3 and the JMP at 9 the offset is
  // 6, and counted from word 4 it gives 10.
  fs->setInstructionArg(p, 1, j - p);
  openScope(saved);
  // The exception variable is the first local of the catch scope. Its register becomes known only
  // now, so it is written back into the PUSHTRAP word emitted before the try body.
  int64_t e = fs->declareLocal(fs->makeString(node->exceptionId->name), VariableInfo{0, -1, nullptr});
  fs->setInstructionArg(p, 0, e);
  fs->mergeAllowed = false;
  node->catchBody->visit(this);
  fs->setInstructionArgs(j, 0, fs->instructionCount() - j - 1, 0, 0);
  fs->mergeAllowed = false;
  closeScope(saved, true);
}

void CodeGenVisitor::visitReturnStatement(ReturnStatement *node)
{
  addStatementLine(node);
  int64_t start = fs->instructionCount();
  if (node->argument)
    visitForValue(node->argument);
  if (fs->codeBlockResults.count)
  {
    int64_t r = fs->codeBlockResults[fs->codeBlockResults.count - 1];
    // Only the traps opened since the innermost breakable construct began are popped, not all of
    // openTraps, because control stays inside this function.
    int64_t t = fs->breakTraps[fs->breakTraps.count - 1];
    if (t > 0)
      fs->emit(_OP_POPTRAP, t);
    if (node->argument)
      fs->emit(_OP_MOVE, r, fs->releaseTarget());
    else
      fs->emit(_OP_LOADNULLS, r, 1);
    emitJumpPlaceholder(fs->unresolvedBreaks);
    return;
  }
  if (fs->openTraps > 0)
    fs->emit(_OP_POPTRAP, fs->openTraps);
  if (node->argument)
  {
    fs->returnExpStart = start;
    int64_t v = fs->releaseTarget();
    if (!fs->generator && v < 256 && declares_type(fs->resultTypeMask))
      fs->emit(_OP_CHECK_TYPE, v, fs->resultTypeMask);
    fs->emit(_OP_RETURN, RETURN_VALUE, v);
    return;
  }
  // A return without a value gives null, so a declared result type whose mask lacks the null bit
  // is reported at compile time and needs no CHECK_TYPE word.
  if (!fs->generator && declares_type(fs->resultTypeMask) && !(fs->resultTypeMask & NULL_MASK_BIT))
    reportNodeDiagnostic(node, DR_TYPE_DIFFERS, "Return");
  fs->returnExpStart = -1;
  fs->emit(_OP_RETURN, RETURN_NOTHING);
}

void CodeGenVisitor::visitYieldStatement(YieldStatement *node)
{
  // Set when the first yield is visited. Returns visited from then on emit no result type check,
  // while the yielded values are checked instead.
  fs->generator = 1;
  addStatementLine(node);
  int64_t start = fs->instructionCount();
  if (node->argument)
  {
    visitForValue(node->argument);
    fs->returnExpStart = start;
    int64_t v = fs->releaseTarget();
    if (v < 256 && declares_type(fs->resultTypeMask))
      fs->emit(_OP_CHECK_TYPE, v, fs->resultTypeMask);
    fs->emit(_OP_YIELD, RETURN_VALUE, v, fs->localCount());
    return;
  }
  if (declares_type(fs->resultTypeMask) && !(fs->resultTypeMask & NULL_MASK_BIT))
    reportNodeDiagnostic(node, DR_TYPE_DIFFERS, "Yield");
  fs->returnExpStart = -1;
  fs->emit(_OP_YIELD, RETURN_NOTHING, 0, fs->localCount());
}

void CodeGenVisitor::visitThrowStatement(ThrowStatement *node)
{
  addStatementLine(node);
  if (node->argument)
    visitForValue(node->argument);
  fs->emit(_OP_THROW, fs->releaseTarget());
}

// break and continue: leave the try blocks entered inside the loop, close the captured
// locals of the blocks being left, and jump to the place patched when the loop ends.
void CodeGenVisitor::emitLoopExit(Node *node, const char *keyword, PlainHeapVector<int64_t> &traps,
                                  PlainHeapVector<int64_t> &unresolved)
{
  addStatementLine(node);
  if (traps.count == 0)
    reportNodeDiagnostic(node, DR_NOT_IN_LOOP, keyword);
  int64_t t = traps[traps.count - 1];
  if (t > 0)
    fs->emit(_OP_POPTRAP, t);
  // The jump passes over the CLOSE words at the ends of the blocks being left, so the captured
  // locals above d are closed here. The locals are not truncated, because statements after the
  // break are still compiled in the same scope and may use them.
  int64_t d = fs->blockStackSizes[fs->blockStackSizes.count - 1];
  if (fs->localCount() != d && fs->capturedLocalsAbove(d) > 0)
    fs->emit(_OP_CLOSE, 0, d);
  emitJumpPlaceholder(unresolved);
}

void CodeGenVisitor::visitBreakStatement(BreakStatement *node)
{
  emitLoopExit(node, "break", fs->breakTraps, fs->unresolvedBreaks);
}

void CodeGenVisitor::visitContinueStatement(ContinueStatement *node)
{
  emitLoopExit(node, "continue", fs->continueTraps, fs->unresolvedContinues);
}

void CodeGenVisitor::visitExprStatement(ExprStatement *node)
{
  addStatementLine(node);
  visitPlain(node->expression);
  fs->discardTarget();
}

// ---------------------------------------------------------------------------
// Declarations

void CodeGenVisitor::checkDuplicateName(Node *node, const char *name, const char *kind, bool ignoreGlobalConstants)
{
  tagSDObject n = fs->makeString(name);
  if (fs->findLocal(n, nullptr) >= 0)
    reportNodeDiagnostic(node, DR_CONFLICTS, kind, name, "existing local variable");
  // Compares the type and the raw word, not the characters, and so depends on makeString giving
  // the same object for the same text.
  if (fs->name.value.type == n.type && fs->name.value.raw == n.raw)
    reportNodeDiagnostic(node, DR_CONFLICTS, kind, name, "function name");
  tagSDObject found;
  if (findScopedConstant(name, found) || (!ignoreGlobalConstants && findGlobalConstant(name, found)))
    reportNodeDiagnostic(node, DR_CONFLICTS, kind, name, "existing constant/enum/import");
}

void CodeGenVisitor::visitVarDecl(VarDecl *node)
{
  addStatementLine(node);
  // nestingDepth is raised around loops and nested functions, while if, switch, try and plain
  // blocks leave it alone. A variable inside an if of the main function therefore still gets
  // VF_TOP_LEVEL.
  uint8_t flags = uint8_t((node->assignable ? VF_ASSIGNABLE : 0) | (node->destructured ? VF_DESTRUCTURED : 0) |
                          (nestingDepth == 0 ? VF_TOP_LEVEL : 0));
  const char *kind = node->assignable ? "Local variable" : "Named binding";
  if (node->expression && node->expression->op == TO_DECL_EXPR)
  {
    TreeOp d = static_cast<DeclExpr *>(node->expression)->declaration->op;
    kind = d == TO_FUNCTION ? "Function" : d == TO_CLASS ? "Class" : d == TO_TABLE ? "Named binding" : "<error>";
  }
  checkDuplicateName(node, node->name, kind, false);
  if (node->expression)
  {
    // At most one of the three initializer flags is set: the freeze test is tried only when
    // visitForValue returns false, and the pure call test only when the freeze test fails too. The
    // freeze test goes by the callee's name and the single argument, looking through parentheses.
    if (visitForValue(node->expression, true))
      flags |= VF_MEMOIZABLE_INIT;
    else
    {
      Expr *init = skip_parens(node->expression);
      if (init->op == TO_CALL)
      {
        CallExpr *call = static_cast<CallExpr *>(init);
        Expr *callee = skip_parens(call->callee);
        if (callee->op == TO_ID && strcmp(static_cast<Id *>(callee)->name, "freeze") == 0 && call->arguments.size() == 1)
          flags |= VF_FREEZE_INIT;
      }
      if (!(flags & VF_FREEZE_INIT) && isPureFunctionCall(node->expression))
        flags |= VF_PURE_CALL_INIT;
    }
    // Releasing and acquiring again usually yields the same register, so a temporary becomes the
    // variable without a copy. They differ when the value already sits in another variable's
    // register, as in a = b, and then a MOVE is needed.
    int64_t s = fs->releaseTarget();
    int64_t l = fs->acquireTarget(-1);
    if (s != l)
    {
      // Folding the copy into the word before it could redirect that word's result and lose the
      // store to the source variable.
      if (fs->isNamedLocal(s))
        fs->mergeAllowed = false;
      fs->emit(_OP_MOVE, l, s);
    }
    if (l < 256 && declares_type(int32_t(node->typeMask)))
      fs->emit(_OP_CHECK_TYPE, l, int32_t(node->typeMask));
  }
  else
  {
    fs->emit(_OP_LOADNULLS, fs->acquireTarget(-1), 1);
    // A destructured variable is exempt: visitDestructuringDecl fills it in and checks its type
    // afterwards.
    if (!node->destructured && declares_type(int32_t(node->typeMask)) && !(node->typeMask & NULL_MASK_BIT))
      reportNodeDiagnostic(node, DR_TYPE_DIFFERS, "Assigned null");
  }
  // Released first so that declareLocal takes over this very register. The name is declared only
  // after the initializer has been compiled, so the initializer cannot refer to the new variable.
  lastDeclaredSlot = fs->releaseTarget();
  fs->declareLocal(fs->makeString(node->name), VariableInfo{flags, int32_t(node->typeMask), node->expression});
}

void CodeGenVisitor::visitDeclGroup(DeclGroup *node)
{
  addStatementLine(node);
  for (VarDecl *d : node->declarations)
    d->visit(this);
}

void CodeGenVisitor::visitDestructuringDecl(DestructuringDecl *node)
{
  addStatementLine(node);
  PlainHeapVector<int64_t> slotsOf(shared->heap);
  // The variables are declared first, holding their defaults or null, and only then is the
  // initializer evaluated. lastDeclaredSlot carries each register over from visitVarDecl.
  for (VarDecl *d : node->declarations)
  {
    d->visit(this);
    slotsOf.push_back(lastDeclaredSlot);
    lastDeclaredSlot = -1;
  }
  visitForValue(node->initializer);
  int64_t src = fs->peekTarget(0);
  fs->acquireTarget(-1);
  for (uint32_t i = 0; i < node->declarations.size(); i++)
  {
    VarDecl *d = node->declarations[i];
    int64_t v = slotsOf[i];
    // An array pattern reads by position and a table pattern by the variable's own name. With a
    // default expression the flags leave the value already in v alone when the key is missing;
    // without one a plain read is emitted.
    int32_t key = node->type == DT_ARRAY ? fs->intLiteralIndex(i) : fs->literalIndex(fs->makeString(d->name));
    fs->emit(_OP_GETK, v, key, src, d->expression ? (GETF_NULL_SAFE | GETF_KEEP_TARGET) : 0);
    if (v <= 255 && declares_type(int32_t(d->typeMask)))
      fs->emit(_OP_CHECK_TYPE, v, int32_t(d->typeMask));
  }
  // Two releases match the two targets taken above: the initializer's value and the extra one
  // acquired before the loop.
  fs->releaseTarget();
  fs->releaseTarget();
}

// The default value is left on the target stack on purpose: generateFunction reads its register
// with peekTarget and releases it once the parameters are done.
void CodeGenVisitor::visitParamDecl(ParamDecl *node)
{
  if (node->expression)
    visitForValue(node->expression);
}

void CodeGenVisitor::visitConstDecl(ConstDecl *node)
{
  addStatementLine(node);
  // Redeclaring a name that is already a global constant is tolerated for global declarations
  // unless the language flag forbids it. Locals, the function name and scoped constants are
  // checked either way.
  bool ignore = node->isGlobal && !(fs->languageFlags & LANG_FORBID_GLOBAL_CONST_REDECLARE);
  checkDuplicateName(node, node->name, "Constant", ignore);
  ValueRef value;
  ConstGenVisitor::evaluate(ctx, machine, fs, this, node->value, value);
  storeConstant(node->isGlobal, node->name, value.value);
}

void CodeGenVisitor::visitEnumDecl(EnumDecl *node)
{
  addStatementLine(node);
  SDTable *table = SDTable::create(shared, 0);
  ValueRef hold(make_object(SDTYPE_TABLE, table, SDOBJ_FLAG_IMMUTABLE));
  bool ignore = node->isGlobal && !(fs->languageFlags & LANG_FORBID_GLOBAL_CONST_REDECLARE);
  checkDuplicateName(node, node->name, "Enum", ignore);
  for (const EnumMember &m : node->members)
  {
    // A member without a literal, or with a literal kind not listed below, gets null as its value.
    tagSDObject v = make_null();
    if (m.value)
    {
      switch (m.value->kind)
      {
      case LK_STRING: v = make_string(shared, m.value->value.s, m.value->length); break;
      case LK_INT: v = make_integer(m.value->value.i); break;
      case LK_FLOAT: v = make_float(m.value->value.f); break;
      case LK_BOOL: v = make_bool(m.value->value.b); break;
      default: break;
      }
    }
    table->newSlot(make_string(shared, m.name), v);
  }
  storeConstant(node->isGlobal, node->name, hold.value);
}

void CodeGenVisitor::visitDirectiveStmt(DirectiveStmt *node)
{
  // Set before clear, so a bit present in both masks ends up cleared. The change reaches the
  // current function's state, and the shared defaults only with applyToDefault.
  fs->languageFlags = (fs->languageFlags | node->setFlags) & ~node->clearFlags;
  if (node->applyToDefault)
    shared->languageFeatures = (shared->languageFeatures | node->setFlags) & ~uint64_t(node->clearFlags);
}

// ---------------------------------------------------------------------------
// Functions

void CodeGenVisitor::generateFunction(ValueRef &out, FunctionDecl *d, bool constMode, ValueVector *defaults)
{
  nestingDepth++;
  addStatementLine(d);
  FunctionCompileState *savedConstruction = fsUnderConstruction;
  FunctionCompileState *child = fs->newChildState(shared);
  fsUnderConstruction = child;
  child->name.assign(child->makeString(d->name ? d->name : ""));
  const char *src = d->sourceName ? d->sourceName : sourceName;
  child->sourceName.assign(child->makeString(src ? src : ""));
  child->varParams = d->isVararg ? 1 : 0;
  child->pure = d->isPure ? 1 : 0;
  child->nodiscard = d->isNodiscard ? 1 : 0;
  child->resultTypeMask = int32_t(d->resultTypeMask);
  child->hoistedCount = d->hoistingLevel;
  child->declareParameter(child->makeString("this"), METHOD_THIS_MASK);
  uint32_t defaultCount = 0;
  // fs still points at the parent here, so default expressions are compiled into the parent's
  // code. Their registers are held until the last default has been computed, which keeps a later
  // one from overwriting an earlier one. In constMode the values are evaluated at once, and slot
  // -1 stands for a default that has no register.
  for (ParamDecl *p : d->parameters)
  {
    child->declareParameter(child->makeString(p->name), int32_t(p->typeMask));
    if (!p->expression)
      continue;
    if (constMode)
    {
      ValueRef v;
      ConstGenVisitor::evaluate(ctx, machine, fs, this, p->expression, v);
      defaults->push_back(v.value);
      child->defaultParamSlots.push_back(-1);
    }
    else
    {
      p->visit(this);
      child->defaultParamSlots.push_back(fs->peekTarget(0));
      defaultCount++;
    }
  }
  for (uint32_t i = 0; i < defaultCount; i++)
    fs->releaseTarget();

  FunctionCompileState *parent = fs;
  fs = child;
  fsUnderConstruction = nullptr;
  int64_t savedScope = scopeRecord;
  // Registers are counted per function, so the scope base restarts at the child's own local count,
  // after its parameters.
  scopeRecord = fs->localCount();
  if (d->body)
  {
    addStatementLine(d->body);
    // Must be set before the visit: it makes visitBlock end without a CLOSE word.
    d->body->isBody = true;
    d->body->visit(this);
  }
  scopeRecord = savedScope;
  fs->addLineInfo(d->body ? d->body->lineEnd : d->lineEnd, true, true);
  fs->emit(_OP_RETURN, RETURN_NOTHING);
  if (!(fs->languageFlags & LANG_DISABLE_OPTIMIZER))
  {
    BytecodeOptimizer(fs, optimizerScratch).optimize();
    fs->inferPurity();
  }
  fs->truncateLocals(0);
  fs->buildPrototype(out);
  fs = parent;
  fsUnderConstruction = child;
  fs->dropChildState();
  fsUnderConstruction = savedConstruction;
  // The docstring is filed under the prototype's address, so it can be registered only once
  // buildPrototype has filled out.
  if (d->docstring)
    registerDocstring(make_user_pointer(out.value.proto), d->docstring);
  nestingDepth--;
}

void CodeGenVisitor::makeConstFunction(FunctionDecl *decl, ValueRef &out)
{
  ValueRef proto;
  ValueVector defaults(shared->heap);
  generateFunction(proto, decl, true, &defaults);
  // The closure is built during compilation, when no enclosing call exists whose variables it
  // could capture.
  if (proto.value.proto->outerVarCount > 0)
    reportNodeDiagnostic(decl, DR_LITERAL, "const function cannot have outer variables");
  SDClosure *c = SDClosure::create(shared, proto.value.proto);
  out.assign(make_object(SDTYPE_CLOSURE, c));
  // Default values are copied straight into the closure, in parameter order, since no code runs
  // that could fill them in.
  for (uint32_t i = 0; i < defaults.count && i < c->defaultCount; i++)
    assign_value(c->defaultValues[i], defaults[i]);
}
} // namespace SDCompilation
