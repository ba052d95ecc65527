#include "script/vm/sdVM.h"

#include "script/vm/vmSeam.h"

#include <array>
#include <bit>
#include <stdio.h>

namespace
{
constexpr int64_t STACK_SLACK = 512;
constexpr int64_t STACK_GROW = 1024;
constexpr int64_t METAMETHOD_MIN_ROOM = 15;
constexpr int64_t DESCRIBE_BYTES = 50;
constexpr int64_t ERROR_FORMAT_EXTRA = 100;

const char *const OPCODE_NAMES[_OP_COUNT] = {
#define SD_OPCODE_SHORT_NAME(name) #name,
    SD_OPCODE_LIST(SD_OPCODE_SHORT_NAME)
#undef SD_OPCODE_SHORT_NAME
};

void seam_raise(SDVM *vm, const char *text)
{
  vm->raiseErrorFmt("%s", text);
}

bool seam_lock(SDVM *vm, const tagSDObject &mm, const tagSDObject &cls)
{
  vm->push(cls);
  ValueRef result;
  return vm->callMetaMethod(mm, 1, result.value);
}

const char *text_of(const tagSDObject &v)
{
  return v.type == SDTYPE_STRING ? v.string->chars : nullptr;
}

// Moves a value into a slot, releasing what the slot held.
inline void move_into(tagSDObject &slot, tagSDObject &from)
{
  if (&slot == &from)
    return;
  tagSDObject old = slot;
  copy_record(slot, from);
  from = make_null();
  release_value(old);
}

int64_t first_line(const SDFunctionProto *p)
{
  if (!p->lineInfoCount)
    return 0;
  uint32_t header;
  memcpy(&header, p->lineInfo, sizeof(header));
  return int64_t(header & ~linetable::COMPACT_BIT);
}
} // namespace

#include "script/vm/functionTypes.h"

const char *opcode_name(uint8_t op)
{
  return op < _OP_COUNT ? OPCODE_NAMES[op] : nullptr;
}

void install_interpreter_seam()
{
  VmSeam seam;
  seam.raiseError = seam_raise;
  seam.callLockMetamethod = seam_lock;
  set_vm_seam(seam);
}

SDVM *create_vm(VmSharedState *ss, int64_t stackSize)
{
  install_interpreter_seam();
  SDVM *vm = ss->make<SDVM>(ss);
  vm->init(nullptr, stackSize);
  if (is_null(ss->rootVm.value))
    ss->rootVm.assign(make_object(SDTYPE_THREAD, vm));
  return vm;
}

// ---------------------------------------------------------------------------
// Life

SDVM::SDVM(VmSharedState *ss) : SDCollectable(ss), stack(ss->heap), traps(ss->heap)
{
}

SDVM::~SDVM()
{
  finalize();
  traps.freeAll();
  svm_heap_free(shared->heap, frames, uint64_t(frameCapacity) * sizeof(CallFrame));
  stack.freeAll();
}

bool SDVM::init(SDVM *creator, int64_t stackSize)
{
  stack.resize(uint32_t(stackSize + STACK_SLACK));
  frameCapacity = 4;
  frames = static_cast<CallFrame *>(svm_heap_alloc(shared->heap, uint64_t(frameCapacity) * sizeof(CallFrame)));
  frameCount = 0;
  stackBase = stackTop = 0;
  if (creator)
  {
    rootTable.assign(creator->rootTable.value);
    errorHandler.assign(creator->errorHandler.value);
    debugHookFlag = creator->debugHookFlag;
    nativeDebugHook = creator->nativeDebugHook;
    scriptDebugHook.assign(creator->scriptDebugHook.value);
    memcpy(hostWords, creator->hostWords, sizeof(hostWords));
    callHook = creator->callHook;
    watchdogHook = creator->watchdogHook;
    callDepthLimit = creator->callDepthLimit;
  }
  else
    rootTable.assign(make_table_value(SDTable::create(shared, 0)));
  setCallDepthLimit(callDepthLimit);
  return true;
}

void SDVM::mark(CollectableChain &chain)
{
  if (!markOnce(chain))
    return;
  shared->markObject(lastError.value, chain);
  shared->markObject(errorHandler.value, chain);
  shared->markObject(scriptDebugHook.value, chain);
  shared->markObject(rootTable.value, chain);
  shared->markObject(scratch.value, chain);
  for (uint32_t i = 0; i < stack.count; i++)
    shared->markObject(stack[i], chain);
  for (int64_t i = 0; i < frameCount; i++)
    shared->markObject(frames[i].closure, chain);
}

void SDVM::finalize()
{
  if (debugHookFlag)
    callDebugHook(HOOK_FINALIZE, 0);
  if (releaseHook)
  {
    ReleaseHook hook = releaseHook;
    releaseHook = nullptr;
    hook(foreignPointer, 0);
  }
  closeOuters(0);
  rootTable.reset();
  lastError.reset();
  errorHandler.reset();
  debugHookFlag = 0;
  nativeDebugHook = nullptr;
  scriptDebugHook.reset();
  hostWords[1] = hostWords[2] = 0;
  callHook = nullptr;
  watchdogHook = nullptr;
  scratch.reset();
  for (int64_t i = 0; i < frameCount; i++)
    set_null(frames[i].closure);
  frameCount = 0;
  currentFrame = nullptr;
  traps.resize(0);
  for (uint32_t i = 0; i < stack.count; i++)
    set_null(stack[i]);
  stackTop = stackBase = 0;
}

// ---------------------------------------------------------------------------
// Stack

void SDVM::pushMoved(tagSDObject &v)
{
  tagSDObject &slot = stack.data[stackTop++];
  move_into(slot, v);
}

tagSDObject *SDVM::popKeep()
{
  return &stack.data[--stackTop];
}

void SDVM::removeAt(int64_t index)
{
  int64_t abs = index < 0 ? stackTop + index : stackBase + index - 1;
  set_null(stack.data[abs]);
  memmove(&stack.data[abs], &stack.data[abs + 1], uint64_t(stackTop - abs - 1) * sizeof(tagSDObject));
  stack.data[stackTop - 1] = make_null();
  stackTop--;
}

// ---------------------------------------------------------------------------
// Frames and outers

bool SDVM::enterFrame(int64_t newBase, int64_t newTop, bool tail)
{
  if (tail)
    currentFrame->callCount++;
  else
  {
    if (frameCount >= callDepthLimit)
    {
      raiseErrorFmt("%s", STACK_OVERFLOW_MESSAGE);
      return false;
    }
    if (frameCount == frameCapacity)
    {
      int64_t grown = frameCapacity * 2;
      frames = static_cast<CallFrame *>(svm_heap_realloc(shared->heap, frames, uint64_t(frameCapacity) * sizeof(CallFrame),
                                                         uint64_t(grown) * sizeof(CallFrame)));
      frameCapacity = grown;
      setCallDepthLimit(callDepthLimit);
    }
    CallFrame &f = frames[frameCount++];
    f.ip = nullptr;
    f.literals = nullptr;
    f.closure = make_null();
    f.generator = nullptr;
    f.trapCount = 0;
    f.prevStackBase = int32_t(newBase - stackBase);
    f.prevTop = int32_t(stackTop - stackBase);
    f.target = -1;
    f.callCount = 1;
    f.root = 0;
    currentFrame = &f;
  }
  stackBase = newBase;
  stackTop = newTop;
  if (int64_t(stack.count) < newTop + STACK_SLACK)
  {
    if (metamethodNesting == 0)
      growStack(newTop + STACK_GROW);
    else if (int64_t(stack.count) < newTop + METAMETHOD_MIN_ROOM)
    {
      raiseErrorFmt("stack overflow, cannot resize stack while in a metamethod, stack.size = %d, required = %d",
                    int(stack.count), int(newTop + METAMETHOD_MIN_ROOM));
      return false;
    }
  }
  return true;
}

void SDVM::growStack(int64_t size)
{
  if (uint64_t(size) > stack.capacity)
  {
    const uint64_t doubled = uint64_t(stack.capacity) * 2;
    const uint64_t grown = doubled > uint64_t(size) ? doubled : uint64_t(size);
    stack.setCapacity(grown > UINT32_MAX ? UINT32_MAX : uint32_t(grown));
  }
  stack.resize(uint32_t(size));
  relocateOuters();
}

// `release_value` written out, for the paths every return takes: the compiler kept its
// count change out of line there, a call for each value dropped. True when the value
// was freed, which may have run a release hook that reached this VM.
inline __attribute__((always_inline)) bool drop_value(const tagSDObject &v)
{
  if (!is_refcounted(v.type))
    return false;
  SDRefCounted *const o = v.refCounted;
  if (--o->refCount != 0)
    return false;
  o->release();
  return true;
}

// A returning frame's registers are mostly numbers and nulls, and a small frame's loop
// costs less than the call: the slots are cleared inline, nulls left as they are.
inline __attribute__((always_inline)) void SDVM::clearSlots(int64_t from, int64_t end)
{
  if (end > int64_t(stack.count))
    end = int64_t(stack.count);
  if (from >= end)
    return;
  // Storing nulls moves no stack: the base is read again only after a value was freed
  // (its release hook may have grown the stack).
  tagSDObject *base = stack.data;
  tagSDObject *slot = base + from;
  tagSDObject *last = base + end;
  do
  {
    if (slot->type != SDTYPE_NULL)
    {
      const tagSDObject old = *slot;
      *slot = make_null();
      if (drop_value(old))
      {
        tagSDObject *const moved = stack.data;
        slot = moved + (slot - base);
        last = moved + (last - base);
        base = moved;
      }
    }
  } while (++slot != last);
}

void SDVM::leaveFrame()
{
  CallFrame &f = *currentFrame;
  int64_t oldTop = stackTop;
  int64_t oldBase = stackBase;
  frameCount--;
  set_null(f.closure);
  stackBase -= f.prevStackBase;
  stackTop = stackBase + f.prevTop;
  currentFrame = frameCount ? &frames[frameCount - 1] : nullptr;
  if (openOuters && openOuters->regIndex >= oldBase)
    closeOuters(oldBase);
  clearSlots(stackTop, oldTop + 1);
}

void SDVM::findOuter(tagSDObject &target, int64_t slot)
{
  SDOuter **link = &openOuters;
  while (*link && (*link)->regIndex >= slot)
  {
    if ((*link)->regIndex == slot)
    {
      assign_value(target, make_object(SDTYPE_OUTER, *link));
      return;
    }
    link = &(*link)->nextOpen;
  }
  SDOuter *o = SDOuter::create(shared);
  o->valuePtr = &stack.data[slot];
  o->regIndex = slot;
  o->nextOpen = *link;
  *link = o;
  o->refCount++; // the open list's reference
  assign_value(target, make_object(SDTYPE_OUTER, o));
}

void SDVM::closeOuters(int64_t lowestSlot)
{
  while (openOuters && openOuters->regIndex >= lowestSlot)
  {
    SDOuter *o = openOuters;
    openOuters = o->nextOpen;
    o->nextOpen = nullptr;
    o->close();
    release_value(make_object(SDTYPE_OUTER, o));
  }
}

void SDVM::relocateOuters()
{
  for (SDOuter *o = openOuters; o; o = o->nextOpen)
    o->valuePtr = &stack.data[o->regIndex];
}

bool SDVM::makeClosure(tagSDObject &target, SDFunctionProto *proto)
{
  SDClosure *c = SDClosure::create(shared, proto);
  ValueRef holder(make_object(SDTYPE_CLOSURE, c));
  const SDClosure *running = currentFrame && currentFrame->closure.type == SDTYPE_CLOSURE ? currentFrame->closure.closure : nullptr;
  for (uint32_t i = 0; i < proto->outerVarCount; i++)
  {
    const OuterVarInfo &info = proto->outerVarInfos[i];
    int64_t src = info.source.integer;
    if (info.kind == 1)
    {
      if (running && src >= 0 && uint64_t(src) < running->outerCount)
        assign_value(c->outerValues[i], running->outerValues[src]);
    }
    else
      findOuter(c->outerValues[i], stackBase + src);
  }
  for (uint32_t i = 0; i < proto->defaultParamCount; i++)
    assign_value(c->defaultValues[i], stack.data[stackBase + proto->defaultParams[i]]);
  move_into(target, holder.value);
  return true;
}

// ---------------------------------------------------------------------------
// Errors

void SDVM::raiseErrorFmt(const char *format, ...)
{
  int64_t size = int64_t(strlen(format)) + ERROR_FORMAT_EXTRA;
  char *buf = static_cast<char *>(shared->getScratchPad(size));
  va_list args;
  va_start(args, format);
  vsnprintf(buf, size_t(size), format, args);
  va_end(args);
  lastError.assign(make_string(shared, buf));
}

void SDVM::raiseValue(const tagSDObject &v)
{
  lastError.assign(v);
}

tagSDObject SDVM::describeValue(const tagSDObject &v)
{
  char *buf = static_cast<char *>(shared->getScratchPad(DESCRIBE_BYTES));
  switch (v.type)
  {
  case SDTYPE_INTEGER:
    snprintf(buf, DESCRIBE_BYTES, "'%lld' (type='%s')", (long long)v.integer, type_name_of(v.type));
    break;
  case SDTYPE_FLOAT:
    snprintf(buf, DESCRIBE_BYTES, "'%.14g' (type='%s')", double(float_value(v)), type_name_of(v.type));
    break;
  case SDTYPE_STRING:
    snprintf(buf, DESCRIBE_BYTES, "'%s' (type='%s')", v.string->chars, type_name_of(v.type));
    break;
  default:
    return make_string(shared, value_type_name(v));
  }
  return make_string(shared, buf);
}

void SDVM::raiseIndexError(const tagSDObject &key)
{
  ValueRef d(describeValue(key));
  raiseErrorFmt("the index %.50s does not exist", d.value.string->chars);
}

void SDVM::raiseCompareError(const tagSDObject &a, const tagSDObject &b)
{
  ValueRef da(describeValue(a));
  ValueRef db(describeValue(b));
  raiseErrorFmt("comparison between %.50s and %.50s", da.value.string->chars, db.value.string->chars);
}

void SDVM::raiseParamTypeError(int64_t index, int64_t mask, uint32_t type)
{
  char expected[256] = "";
  size_t len = 0;
  for (int bit = 0; bit < 16; bit++)
  {
    if (!(mask & (int64_t(1) << bit)))
      continue;
    const char *name = type_name_of(uint32_t(1) << bit);
    if (!name)
      continue;
    len += size_t(snprintf(expected + len, sizeof(expected) - len, "%s%s", len ? "|" : "", name));
    if (len >= sizeof(expected))
      len = sizeof(expected) - 1;
  }
  raiseErrorFmt("parameter %d has an invalid type '%s' ; expected: '%s'", int(index), type_name_of(type), expected);
}

void SDVM::callErrorHandler(const tagSDObject &error)
{
  const SDInstruction *savedIp = nullptr;
  int64_t savedFailingFrame = failingFrameIndex;
  if (currentFrame)
  {
    savedIp = currentFrame->ip;
    if (savedIp)
    {
      currentFrame->ip = savedIp - 1;
      failingFrameIndex = currentFrame - frames;
    }
    if (nativeDebugHook)
    {
      const char *errText = text_of(error);
      if (currentFrame->closure.type == SDTYPE_CLOSURE)
      {
        SDFunctionProto *p = currentFrame->closure.closure->proto;
        int64_t line = p->lineOf(currentFrame->ip - p->instructions, nullptr, nullptr);
        nativeDebugHook(this, HOOK_ERROR, text_of(p->sourceName.value), line, errText);
      }
      else
        nativeDebugHook(this, HOOK_ERROR, "", 0, errText);
    }
  }
  if (!is_null(errorHandler.value))
  {
    ValueRef handler(errorHandler.value);
    ValueRef err(error);
    int64_t base = stackTop;
    push(rootTable.value);
    push(err.value);
    ValueRef result;
    callValue(handler.value, 2, base, result.value, false);
    pop(stackTop - base);
  }
  if (currentFrame)
    currentFrame->ip = savedIp;
  failingFrameIndex = savedFailingFrame;
}

void SDVM::callDebugHook(int64_t event, int64_t line)
{
  debugHookFlag = 0;
  SDFunctionProto *p = nullptr;
  if (currentFrame && currentFrame->closure.type == SDTYPE_CLOSURE)
  {
    p = currentFrame->closure.closure->proto;
    if (line == 0 && currentFrame->ip)
      line = p->lineOf(currentFrame->ip - p->instructions, nullptr, nullptr);
  }
  if (nativeDebugHook)
  {
    if (p)
      nativeDebugHook(this, event, text_of(p->sourceName.value), line, text_of(p->name.value));
    else
      nativeDebugHook(this, event, "", -1, "");
  }
  else if (!is_null(scriptDebugHook.value))
  {
    ValueRef hook(scriptDebugHook.value);
    int64_t base = stackTop;
    push(rootTable.value);
    push(make_integer(event));
    if (p)
    {
      push(p->sourceName.value);
      push(make_integer(line));
      push(p->name.value);
    }
    else
    {
      push(make_string(shared, ""));
      push(make_integer(-1));
      push(make_string(shared, ""));
    }
    ValueRef result;
    callValue(hook.value, 5, base, result.value, false);
    pop(stackTop - base);
  }
  debugHookFlag = 1;
}

// ---------------------------------------------------------------------------
// Calls

bool SDVM::checkType(const tagSDObject &v, int32_t mask)
{
  return (type_mask_bit(v.type) & int64_t(uint32_t(mask))) != 0;
}

template <bool HOOKS>
bool SDVM::enterClosureT(const tagSDObject &closure, int64_t target, int64_t nargs, int64_t base, bool tail)
{
  SDClosure *c = closure.closure;
  SDFunctionProto *p = c->proto;
  int64_t np = p->parameterCount;
  int64_t nd = p->defaultParamCount;
  auto name = [p] { return text_of(p->name.value) ? text_of(p->name.value) : "unknown"; };
  auto source = [p] { return text_of(p->sourceName.value) ? text_of(p->sourceName.value) : "unknown"; };
  // A mask of -1 or 0 declares no type; the `this` slot's mask is never checked.
  if (p->varParams)
  {
    if (nargs < np - 1)
    {
      raiseErrorFmt("wrong number of parameters passed to '%s' %s:%d (%d passed, at least %d required)", name(),
                    source(), int(first_line(p)), int(nargs), int(np - 1));
      return false;
    }
    int32_t lastMask = np > 0 ? p->paramTypeMasks[np - 1] : -1;
    SDArray *extra = SDArray::create(shared, 0);
    ValueRef holder(make_object(SDTYPE_ARRAY, extra));
    for (int64_t i = np - 1; i < nargs; i++)
    {
      tagSDObject &arg = stack.data[base + i];
      if (lastMask != -1 && lastMask != 0 && !checkType(arg, lastMask))
      {
        raiseParamTypeError(i, uint32_t(lastMask), arg.type);
        return false;
      }
      extra->append(arg);
      set_null(arg);
    }
    assign_value(stack.data[base + np - 1], holder.value);
  }
  else if (nargs != np)
  {
    if (nd == 0 || nargs > np || np - nargs > nd)
    {
      raiseErrorFmt("wrong number of parameters passed to '%s' %s:%d (%d passed, %d required)", name(), source(),
                    int(first_line(p)), int(nargs), int(np));
      return false;
    }
    for (int64_t i = nargs; i < np; i++)
      assign_value(stack.data[base + i], c->defaultValues[i - (np - nd)]);
  }
  const int64_t typed = !p->hasTypedParams() ? 0 : p->varParams ? np - 1 : np;
  for (int64_t i = 1; i < typed; i++)
  {
    int32_t m = p->paramTypeMasks[i];
    if (m != -1 && m != 0 && !checkType(stack.data[base + i], m))
    {
      raiseParamTypeError(i, uint32_t(m), stack.data[base + i].type);
      return false;
    }
  }
  if (c->env)
    assign_value(stack.data[base], c->env->obj);
  // Every caller holds its own reference to `closure` for the whole call.
  if (!enterFrame(base, base + p->stackSize, tail))
    return false;
  CallFrame &f = *currentFrame;
  assign_value(f.closure, closure);
  f.literals = p->literals;
  f.ip = p->instructions;
  if (!tail)
    f.target = int32_t(target);
  if (HOOKS && debugHookFlag)
    callDebugHook(HOOK_CALL, 0);
  if (p->isGenerator)
  {
    SDGenerator *g = SDGenerator::create(shared, closure);
    ValueRef gen(make_object(SDTYPE_GENERATOR, g));
    CallFrame *frame = currentFrame;
    frame->generator = g;
    if (!yieldGenerator(g, frame))
      return false;
    if (HOOKS && debugHookFlag)
      callDebugHook(HOOK_RETURN, 0);
    int64_t tgt = frame->target;
    leaveFrame();
    if (tgt >= 0)
      assign_value(stack.data[stackBase + tgt], gen.value);
    scratch.assign(gen.value); // a root call takes it from here
  }
  return true;
}
template bool SDVM::enterClosureT<true>(const tagSDObject &, int64_t, int64_t, int64_t, bool);
template bool SDVM::enterClosureT<false>(const tagSDObject &, int64_t, int64_t, int64_t, bool);

inline bool SDVM::runNative(SDNativeClosure *f, int64_t nargs, int64_t base, tagSDObject &result, int64_t target,
                            bool &suspendOut, bool &tailOut)
{
  suspendOut = tailOut = false;
  if (nativeNesting >= NATIVE_NESTING_LIMIT)
  {
    raiseErrorFmt("Native stack overflow");
    return false;
  }
  // The name is only read for the messages.
  auto name = [f] { return text_of(f->name.value) ? text_of(f->name.value) : "unknown"; };
  if (f->paramCheck > 0 && nargs != f->paramCheck)
  {
    raiseErrorFmt("wrong number of parameters passed to native closure '%s' (%d passed, %d required)", name(),
                  int(nargs), int(f->paramCheck));
    return false;
  }
  if (f->paramCheck < 0 && nargs < -f->paramCheck)
  {
    raiseErrorFmt("wrong number of parameters passed to native closure '%s' (%d passed, at least %d required)", name(),
                  int(nargs), int(-f->paramCheck));
    return false;
  }
  int64_t nm = nargs < int64_t(f->typeChecks.count) ? nargs : int64_t(f->typeChecks.count);
  for (int64_t i = 0; i < nm; i++)
  {
    int64_t m = f->typeChecks[uint32_t(i)];
    if (m != -1 && !(type_mask_bit(stack.data[base + i].type) & m))
    {
      raiseParamTypeError(i, m, stack.data[base + i].type);
      return false;
    }
  }
  int64_t newTop = base + nargs + f->freeVarCount;
  if (frameCount < frameCapacity && int64_t(stack.count) >= newTop + STACK_SLACK)
  {
    // Frames and stack have room: the frame is pushed here as `enterFrame` would push it.
    CallFrame &fr = frames[frameCount++];
    fr.ip = nullptr;
    fr.literals = nullptr;
    fr.closure = make_object(SDTYPE_NATIVECLOSURE, f);
    fr.generator = nullptr;
    fr.trapCount = 0;
    fr.prevStackBase = int32_t(base - stackBase);
    fr.prevTop = int32_t(stackTop - stackBase);
    fr.target = int32_t(target);
    fr.callCount = 1;
    fr.root = 0;
    currentFrame = &fr;
    stackBase = base;
    stackTop = newTop;
  }
  else
  {
    if (!enterFrame(base, newTop, false))
      return false;
    // A fresh frame's closure slot is null.
    currentFrame->closure = make_object(SDTYPE_NATIVECLOSURE, f);
    currentFrame->target = int32_t(target);
  }
  // The frame's reference holds the native alive until the frame is left.
  f->refCount++;
  for (uint32_t j = 0; j < f->freeVarCount; j++)
    assign_value(stack.data[base + nargs + j], f->freeVars[j]);
  if (f->env)
    assign_value(stack.data[base], f->env->obj);
  nativeNesting++;
  int64_t code = f->function(this);
  nativeNesting--;
  if (code == NATIVE_TAILCALL)
  {
    tailOut = true;
    return true;
  }
  if (code == NATIVE_SUSPEND)
  {
    suspendOut = true;
    assign_value(result, *top());
    leaveFrame();
    return true;
  }
  if (code < 0)
  {
    leaveFrame();
    return false;
  }
  if (code == 0)
    set_null(result);
  else if (stackTop > stackBase)
  {
    // The value on top belongs to the frame being left: it is moved out, not copied.
    tagSDObject &top = stack.data[stackTop - 1];
    tagSDObject old = result;
    copy_record(result, top);
    top = make_null();
    release_value(old);
  }
  else
    assign_value(result, *top());
  leaveFrame();
  return true;
}

bool SDVM::callNative(SDNativeClosure *f, int64_t nargs, int64_t base, tagSDObject &result, int64_t target,
                      bool &suspendOut, bool &tailOut)
{
  return runNative(f, nargs, base, result, target, suspendOut, tailOut);
}

// Out of line: the interpreter's loop keeps only the call, so that its integer addition
// stays as short as it was.
__attribute__((noinline)) bool SDVM::concatInto(tagSDObject &target, const tagSDObject &left, const tagSDObject &right)
{
  ValueRef v;
  if (!concatStrings(left, right, v.value))
    return false;
  move_into(target, v.value);
  return true;
}

// Out of line, as `concatInto`: `arithOp` for the operands the loop's forms leave (a
// metamethod's, an error's) of an ADD, SUB or MUL, as the full switch calls it.
__attribute__((noinline)) bool SDVM::arithIntoRegister(int op, const SDInstruction &ins)
{
  ValueRef v;
  if (!arithOp(op, v.value, stack.data[stackBase + ins.byte2], stack.data[stackBase + ins.wide]))
    return false;
  move_into(stack.data[stackBase + ins.target], v.value);
  return true;
}

bool SDVM::createClassInstance(SDClass *cls, tagSDObject &result, tagSDObject &constructor)
{
  SDInstance *inst = SDInstance::create(cls, this);
  if (!inst)
    return false;
  assign_value(result, make_object(SDTYPE_INSTANCE, inst));
  if (cls->constructorIndex >= 0 && uint64_t(cls->constructorIndex) < cls->methods.count)
    assign_value(constructor, cls->methods[uint32_t(cls->constructorIndex)]);
  else
    set_null(constructor);
  return true;
}

bool SDVM::callValue(const tagSDObject &callee, int64_t nargs, int64_t base, tagSDObject &result, bool raiseError)
{
  // A script function: the run takes its own reference before anything else happens.
  if (callee.type == SDTYPE_CLOSURE)
    return debugHookFlag ? executeWithHooks(callee, nargs, base, result, raiseError)
                         : execute(callee, nargs, base, result, raiseError);
  ValueRef keep(callee);
  switch (callee.type)
  {
  case SDTYPE_NATIVECLOSURE:
  {
    bool s, t;
    return callNative(callee.nativeClosure, nargs, base, result, -1, s, t);
  }
  case SDTYPE_CLASS:
  {
    SDClass *cls = callee.klass;
    if (cls->builtIn)
    {
      if (cls->constructorIndex < 0)
      {
        raiseErrorFmt("built-in type '%s' has no constructor", type_name_of(cls->builtInType));
        return false;
      }
      set_null(stack.data[base]);
      tagSDObject ctor = cls->methods[uint32_t(cls->constructorIndex)];
      if (ctor.type != SDTYPE_NATIVECLOSURE)
        return false;
      bool s, t;
      return callNative(ctor.nativeClosure, nargs, base, result, -1, s, t);
    }
    ValueRef ctor;
    if (!createClassInstance(cls, result, ctor.value))
      return false;
    if (ctor.value.type == SDTYPE_CLOSURE || ctor.value.type == SDTYPE_NATIVECLOSURE)
    {
      assign_value(stack.data[base], result);
      ValueRef tmp;
      return callValue(ctor.value, nargs, base, tmp.value, raiseError);
    }
    return true;
  }
  default:
    raiseErrorFmt("attempt to call '%s'", value_type_name(callee));
    return false;
  }
}

bool SDVM::tailCall(const tagSDObject &closure, int64_t first, int64_t nargs)
{
  if (currentFrame->root)
  {
    raiseErrorFmt("root calls cannot invoke tailcalls");
    return false;
  }
  int64_t topBefore = stackTop;
  for (int64_t i = 0; i < nargs; i++)
    assign_value(stack.data[stackBase + i], stack.data[first + i]);
  ValueRef keep(closure);
  bool ok = (debugHookFlag ? enterClosureT<true>(keep.value, currentFrame->target, nargs, stackBase, true)
                           : enterClosureT<false>(keep.value, currentFrame->target, nargs, stackBase, true));
  if (stackTop < topBefore)
    stackTop = topBefore;
  return ok;
}

bool SDVM::callMetaMethod(const tagSDObject &mm, int64_t nargs, tagSDObject &result)
{
  metamethodNesting++;
  ValueRef out;
  bool ok = callValue(mm, nargs, stackTop - nargs, out.value, false);
  metamethodNesting--;
  pop(nargs);
  if (ok)
    move_into(result, out.value);
  return ok;
}

// The stack slots above the top that a call of the native "_get" mm would take.
static inline int64_t frame_need_of(const SDNativeClosure *mm)
{
  return 2 + int64_t(mm->freeVarCount) + STACK_SLACK;
}

// A native "_get" (one that keeps a member reader, so no parameter checks) answered by its
// reader: only where the call itself could not fail before the native runs (no hooks,
// nesting and frames within their limits, the frame fits without growing the stack), so
// both ways give the same result.
__attribute__((always_inline)) inline bool SDVM::memberReadAllowed(const SDNativeClosure *mm) const
{
  return memberReadRoom(frame_need_of(mm));
}

__attribute__((always_inline)) inline bool SDVM::memberReadRoom(int64_t frameNeed) const
{
  return !debugHookFlag && nativeNesting < NATIVE_NESTING_LIMIT && frameCount < frameCapacity &&
         int64_t(stack.count) >= stackTop + frameNeed;
}

// The answer for the accessor found in the table of the class's native "_get": the plain
// load the accessor declares, else its reader's.
__attribute__((always_inline)) inline bool SDVM::readMemberWith(const SDInstance *inst, const SDClass *cls,
                                                                const SDNativeClosure *a, tagSDObject &target)
{
  return loadPlainMember(inst, cls, a, target) || askMemberReader(inst, cls, a, target);
}

__attribute__((always_inline)) inline bool SDVM::loadPlainMember(const SDInstance *inst, const SDClass *cls,
                                                                 const SDNativeClosure *a, tagSDObject &target)
{
  // A plain load declared on the accessor: no call of the reader.
  const NativeMemberLoad &load = a->memberLoad;
  return load.kind != NativeMemberKind::NONE && load.typeTag == cls->typeTag && loadHostMember(inst, load, target);
}

__attribute__((always_inline)) inline bool SDVM::loadHostMember(const SDInstance *inst, const NativeMemberLoad &load,
                                                                tagSDObject &target)
{
  if (inst->userPointer)
  {
    const char *host;
    memcpy(&host, static_cast<const char *>(inst->userPointer) + load.hostAt, sizeof(host));
    if (host)
    {
      const char *at = host + load.offset;
      if (load.kind == NativeMemberKind::FLOAT32) [[likely]] // the vectors' and colours' members: tested first
      {
        float f;
        memcpy(&f, at, sizeof(f));
        target = make_float(f);
        return true;
      }
      switch (load.kind)
      {
      case NativeMemberKind::FLOAT64:
      {
        double d;
        memcpy(&d, at, sizeof(d));
        target = make_float(float(d));
        return true;
      }
      case NativeMemberKind::INT32:
      {
        int32_t i;
        memcpy(&i, at, sizeof(i));
        target = make_integer(i);
        return true;
      }
      case NativeMemberKind::UINT8: target = make_integer(int64_t(uint8_t(*at))); return true;
      case NativeMemberKind::UINT32:
      {
        uint32_t u;
        memcpy(&u, at, sizeof(u));
        target = make_integer(int64_t(u));
        return true;
      }
      case NativeMemberKind::FLOAT32:
      case NativeMemberKind::NONE: break;
      }
    }
  }
  return false;
}

// The answer of the member reader of the class's native "_get" (out of line: the plain
// loads are what the interpreter's reads meet).
__attribute__((noinline)) bool SDVM::askMemberReader(const SDInstance *inst, const SDClass *cls, const SDNativeClosure *a,
                                                     tagSDObject &target)
{
  const SDNativeClosure *mm = cls->metamethods[MM_GET].nativeClosure;
  NativeMemberRead read{cls->typeTag, inst->userPointer, a->function, nullptr, 0};
  if (a->freeVarCount >= 1 && a->freeVars[0].type == SDTYPE_USERDATA)
  {
    read.accessorData = a->freeVars[0].userData->payload();
    read.accessorDataSize = a->freeVars[0].userData->payloadSize();
  }
  tagSDObject out = make_null();
  if (!mm->memberReader(this, read, out) || (out.type != SDTYPE_INTEGER && out.type != SDTYPE_FLOAT))
    return false;
  target = out; // a number: no reference to take or drop
  return true;
}

bool SDVM::readMemberDirect(const tagSDObject &instance, const SDNativeClosure *mm, const tagSDObject &key,
                            tagSDObject &target)
{
  tagSDObject accessor;
  if (!memberReadAllowed(mm) || !mm->freeVars[0].table->get(key, accessor))
    return false;
  tagSDObject out = make_null();
  if (accessor.type != SDTYPE_NATIVECLOSURE ||
      !readMemberWith(instance.instance, instance.instance->klass, accessor.nativeClosure, out))
    return false;
  assign_value(target, out);
  return true;
}

// The node of the accessor for key in a native "_get"'s table, null when absent. The
// class's entry for key is resolved anew (its plain load, when the accessor declares one
// for the class, and the node) and the read's cache keeps the class's serial and the
// entry's index. The caller has checked the "_get" as a read that skips its call needs.
__attribute__((noinline)) const SDTable::Node *SDVM::cacheAccessorNode(const SDTable *accessors, const tagSDObject &key,
                                                                       SDClass *cls, SDInstruction *cache)
{
  const SDTable::Node *node = accessors->findNode(key);
  if (!node)
    return nullptr;
  const int64_t j = accessors->nodeIndex(node);
  const int64_t frameNeed = frame_need_of(cls->metamethods[MM_GET].nativeClosure);
  uint64_t old;
  memcpy(&old, cache, sizeof(old));
  uint32_t e;
  if (key.type == SDTYPE_STRING && frameNeed <= int64_t(UINT32_MAX) &&
      cls->resolvedReadFor(key, uint32_t(old >> 40) & SDClass::MEMBER_INDEX_MASK, e))
  {
    SDClass::ResolvedRead &r = cls->resolvedReads[e];
    const tagSDObject &a = node->val;
    const bool plain = a.type == SDTYPE_NATIVECLOSURE && a.nativeClosure->memberLoad.kind != NativeMemberKind::NONE &&
                       a.nativeClosure->memberLoad.typeTag == cls->typeTag;
    r.load = plain ? a.nativeClosure->memberLoad : NativeMemberLoad{};
    r.node = uint32_t(j);
    r.frameNeed = uint32_t(frameNeed);
    // From now on each write of the table moves the epoch, and with it every entry.
    const_cast<SDTable *>(accessors)->servesAccessors = true;
    r.epoch = shared->accessorEpoch;
    r.loadEpoch = plain ? r.epoch : 0;
    const uint64_t hint = (cls->locked & SDClass::SERIAL_MASK) | (uint64_t(SDClass::MEMBER_NATIVE_READ | e) << 40);
    memcpy(cache, &hint, sizeof(hint));
  }
  return node;
}

bool SDVM::callMetamethodWith(const tagSDObject &mm, const tagSDObject *args, int n, tagSDObject &result)
{
  // Each argument gets two references at once: its slot's, and one of the call's own that
  // keeps it until the call is over (dropped last first, after the slots went), whatever
  // the callee does with its slot. What the slots held before (nulls, as a rule: the
  // slack past the top is there for pushes) goes only when every argument is held.
  tagSDObject *slots = stack.data + stackTop;
  tagSDObject old[4];
  for (int i = 0; i < n; i++)
  {
    old[i] = slots[i];
    copy_record(slots[i], args[i]);
    if (is_refcounted(args[i].type))
      args[i].refCounted->refCount += 2;
  }
  stackTop += n;
  for (int i = 0; i < n; i++)
    release_value(old[i]);
  bool ok;
  if (mm.type == SDTYPE_NATIVECLOSURE)
  {
    // `callMetaMethod` for a native written out: the caller's hold on the metamethod
    // covers the call, as `callValue`'s own would.
    metamethodNesting++;
    tagSDObject out = make_null();
    bool suspended, tail;
    ok = runNative(mm.nativeClosure, n, stackTop - n, out, -1, suspended, tail);
    metamethodNesting--;
    pop(n);
    if (ok)
      move_into(result, out);
    else
      release_value(out);
  }
  else
    ok = callMetaMethod(mm, n, result);
  for (int i = n - 1; i >= 0; i--)
    release_value(args[i]);
  return ok;
}

bool SDVM::getMetamethodOf(const tagSDObject &v, int index, tagSDObject &out)
{
  if (!is_delegable(v.type))
    return false;
  // The lookups answer borrowed values; every caller holds the metamethod in a
  // ValueRef across the call it makes, so it gets a reference of its own here.
  tagSDObject found;
  if (!v.delegable->getMetamethod(this, index, found))
    return false;
  assign_value(out, found);
  return true;
}

// ---------------------------------------------------------------------------
// Generators

bool SDVM::yieldGenerator(SDGenerator *gen, CallFrame *frame)
{
  if (gen->state == SDGenerator::DEAD)
  {
    raiseErrorFmt("internal vm error, yielding a dead generator");
    return false;
  }
  if (gen->state == SDGenerator::SUSPENDED)
  {
    raiseErrorFmt("internal vm error, yielding dead generator");
    return false;
  }
  int64_t size = stackTop - stackBase;
  gen->savedStack.resize(uint32_t(size));
  if (size > 0)
  {
    const tagSDObject &self = stack.data[stackBase];
    if (is_refcounted(self.type))
    {
      SDWeakRef *w = self.refCounted->getWeakRef(shared->heap, self.type, self.flags);
      assign_value(gen->savedStack[0], make_object(SDTYPE_WEAKREF, w));
    }
    else
      assign_value(gen->savedStack[0], self);
  }
  for (int64_t i = 1; i < size; i++)
    assign_value(gen->savedStack[uint32_t(i)], stack.data[stackBase + i]);
  for (int64_t i = 0; i < size; i++)
    set_null(stack.data[stackBase + i]);
  gen->savedFrame.resize(sizeof(CallFrame));
  CallFrame copy = *frame;
  copy.generator = nullptr;
  copy.closure = make_null(); // the generator holds the closure itself
  memcpy(gen->savedFrame.data, &copy, sizeof(CallFrame));
  gen->savedTraps.resize(0);
  for (int32_t i = 0; i < frame->trapCount; i++)
  {
    TrapRecord r = traps[traps.count - 1];
    traps.count--;
    r.stackBase -= stackBase;
    r.top -= stackBase;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&r);
    for (size_t k = 0; k < sizeof(r); k++)
      gen->savedTraps.push_back(bytes[k]);
  }
  gen->state = SDGenerator::SUSPENDED;
  return true;
}

bool SDVM::resumeGenerator(SDGenerator *gen, int64_t target, tagSDObject *rootResult)
{
  (void)rootResult;
  if (gen->state == SDGenerator::RUNNING)
  {
    raiseErrorFmt("resuming active generator");
    return false;
  }
  if (gen->state == SDGenerator::DEAD)
  {
    raiseErrorFmt("resuming dead generator");
    return false;
  }
  int64_t size = gen->savedStack.count;
  int64_t newBase = stackTop;
  if (!enterFrame(newBase, newBase + size, false))
    return false;
  CallFrame saved;
  memcpy(&saved, gen->savedFrame.data, sizeof(CallFrame));
  CallFrame &f = *currentFrame;
  f.generator = gen;
  f.target = int32_t(target);
  assign_value(f.closure, gen->closure.value);
  f.ip = saved.ip;
  f.literals = saved.literals;
  f.callCount = saved.callCount;
  f.trapCount = saved.trapCount;
  f.root = saved.root;
  uint32_t nTraps = uint32_t(gen->savedTraps.count / sizeof(TrapRecord));
  for (uint32_t i = nTraps; i-- > 0;)
  {
    TrapRecord r;
    memcpy(&r, gen->savedTraps.data + i * sizeof(TrapRecord), sizeof(r));
    r.stackBase += newBase;
    r.top += newBase;
    traps.push_back(r);
  }
  gen->savedTraps.resize(0);
  for (int64_t i = 0; i < size; i++)
  {
    tagSDObject &s = gen->savedStack[uint32_t(i)];
    if (i == 0 && s.type == SDTYPE_WEAKREF)
      assign_value(stack.data[newBase], s.weakRef->obj);
    else
      assign_value(stack.data[newBase + i], s);
    set_null(s);
  }
  gen->state = SDGenerator::RUNNING;
  if (debugHookFlag)
    callDebugHook(HOOK_CALL, 0);
  return true;
}

void SDVM::killGenerator(SDGenerator *gen)
{
  gen->state = SDGenerator::DEAD;
  gen->savedStack.resize(0);
  gen->savedTraps.resize(0);
  gen->closure.reset();
}

int64_t SDVM::suspend()
{
  if (suspended)
  {
    raiseErrorFmt("cannot suspend an already suspended vm");
    return -1;
  }
  if (nativeNesting != 2)
  {
    raiseErrorFmt("cannot suspend through native calls/metamethods");
    return -1;
  }
  return NATIVE_SUSPEND;
}

bool SDVM::forEachStep(const tagSDObject &c, tagSDObject &key, tagSDObject &value, tagSDObject &iterator, int exitCode,
                       int &stepResult)
{
  ValueRef container(c);
  bool frozen = (c.flags & SDOBJ_FLAG_IMMUTABLE) != 0;
  auto produced = [&]()
  {
    if (frozen)
    {
      key.flags |= SDOBJ_FLAG_IMMUTABLE;
      value.flags |= SDOBJ_FLAG_IMMUTABLE;
    }
    stepResult = 1;
    return true;
  };
  // Positions are read unsigned: a negative one ends the walk.
  tagSDObject pos = iterator.type == SDTYPE_INTEGER ? iterator : make_integer(0);
  switch (c.type)
  {
  case SDTYPE_STRING:
  case SDTYPE_TABLE:
  case SDTYPE_CLASS:
  {
    if (pos.integer < 0)
    {
      stepResult = exitCode;
      return true;
    }
    tagSDObject k = make_null(), v = make_null();
    int64_t next = c.type == SDTYPE_STRING ? c.string->next(pos, k, v)
                   : c.type == SDTYPE_TABLE ? c.table->next(false, pos, k, v)
                                            : c.klass->next(pos, k, v);
    if (next < 0)
    {
      stepResult = exitCode;
      return true;
    }
    assign_value(key, k);
    assign_value(value, v);
    assign_value(iterator, make_integer(next));
    return produced();
  }
  case SDTYPE_ARRAY:
  {
    uint64_t p = uint64_t(pos.integer);
    if (p >= c.array->size())
    {
      stepResult = exitCode;
      return true;
    }
    assign_value(key, make_integer(int64_t(p)));
    assign_value(value, read_through_weak(c.array->elements[uint32_t(p)]));
    assign_value(iterator, make_integer(int64_t(p + 1)));
    return produced();
  }
  case SDTYPE_GENERATOR:
  {
    SDGenerator *g = c.generator;
    if (g->state == SDGenerator::DEAD)
    {
      stepResult = exitCode;
      return true;
    }
    if (g->state == SDGenerator::RUNNING)
    {
      raiseErrorFmt("cannot iterate %s", value_type_name(c));
      return false;
    }
    int64_t k = iterator.type == SDTYPE_INTEGER ? iterator.integer + 1 : 0;
    assign_value(key, make_integer(k));
    assign_value(iterator, make_integer(k));
    int64_t target = &value - &stack.data[stackBase];
    if (!resumeGenerator(g, target, nullptr))
      return false;
    stepResult = 0;
    return true;
  }
  case SDTYPE_INSTANCE:
  case SDTYPE_USERDATA:
  {
    ValueRef mm;
    if (getMetamethodOf(c, MM_NEXTI, mm.value))
    {
      tagSDObject args[2] = {c, iterator};
      ValueRef r;
      if (!callMetamethodWith(mm.value, args, 2, r.value))
        return false;
      if (is_null(r.value))
      {
        stepResult = exitCode;
        return true;
      }
      assign_value(key, r.value);
      assign_value(iterator, r.value);
      ValueRef v;
      if (get(c, r.value, v.value, 0) != GET_FOUND)
      {
        raiseErrorFmt("_nexti returned an invalid idx");
        return false;
      }
      assign_value(value, v.value);
      return produced();
    }
    if (c.type == SDTYPE_USERDATA)
    {
      lastError.assign(lastError.value);
      return false;
    }
    if (pos.integer < 0)
    {
      stepResult = exitCode;
      return true;
    }
    tagSDObject k = make_null(), v = make_null();
    SDTable *members = c.instance->klass->members;
    int64_t next = members ? members->next(false, pos, k, v) : -1;
    if (next < 0)
    {
      stepResult = exitCode;
      return true;
    }
    // The member is read without a reference of its own: assigning it takes one.
    tagSDObject member = make_null();
    c.instance->getMember(k, member);
    assign_value(key, k);
    assign_value(value, member);
    assign_value(iterator, make_integer(next));
    return produced();
  }
  default:
    raiseErrorFmt("cannot iterate %s", value_type_name(c));
    return false;
  }
}

// ---------------------------------------------------------------------------
// The loop

bool SDVM::execute(const tagSDObject &closure, int64_t nargs, int64_t base, tagSDObject &result, bool raiseError, int kind)
{
  return run<false>(closure, nargs, base, result, raiseError, kind);
}

bool SDVM::executeWithHooks(const tagSDObject &closure, int64_t nargs, int64_t base, tagSDObject &result, bool raiseError,
                            int kind)
{
  return run<true>(closure, nargs, base, result, raiseError, kind);
}

bool SDVM::executeRepeated(const tagSDObject &closure, int64_t nargs, int64_t base, tagSDObject &result, CallRepeater &repeater)
{
  // The repeated calls refill the frame's first registers: its arguments must be the
  // caller's top slots, as the return's clearing assumes.
  if (closure.type != SDTYPE_CLOSURE || base + nargs != stackTop)
    return run<false>(closure, nargs, base, result, false, EXEC_CALL_HELD);
  repeater.closure = closure.closure;
  repeater.nargs = nargs;
  nextRepeater = &repeater;
  return run<false>(closure, nargs, base, result, false, EXEC_CALL_REPEAT);
}

template <bool HOOKS> bool SDVM::returnFromFrame(int t, int64_t reg, tagSDObject &rootResult)
{
  CallFrame &f = *currentFrame;
  if (debugHookFlag)
    for (int32_t i = 0; i < f.callCount; i++)
      if (HOOKS && debugHookFlag)
        callDebugHook(HOOK_RETURN, 0);
  bool root = f.root != 0;
  ValueRef value;
  if (t != 255)
  {
    tagSDObject &slot = stack.data[stackBase + reg];
    // The frame is about to be cleared: take the value out of its register unless an
    // open outer over this frame still has to read it when it closes.
    if (openOuters && openOuters->regIndex >= stackBase)
      value.assign(slot);
    else
    {
      value.value = slot;
      slot = make_null();
    }
  }
  int64_t target = f.target;
  leaveFrame();
  if (root)
    move_into(rootResult, value.value);
  else if (target >= 0)
    move_into(stack.data[stackBase + target], value.value);
  return root;
}

namespace
{
#if defined(ORVAN_FUZZ_BUDGET)
constexpr bool FUZZ_BUDGET = true;
#else
constexpr bool FUZZ_BUDGET = false;
#endif

inline int8_t signed_byte(uint8_t b)
{
  return int8_t(b);
}
inline float float_bits(int32_t w)
{
  float f;
  memcpy(&f, &w, sizeof(f));
  return f;
}
// How the fast loop of `run` hands the run back: the instruction at the frame's pointer
// is for the full switch, the run has ended with its result, or an error was raised.
enum FastExit
{
  FAST_SLOW,
  FAST_DONE,
  FAST_FAIL
};

// For each condition code of a compare-and-jump: bit 0, 1, 2 set when it jumps on
// greater, equal, less; JCMP_INVALID when its condition (code & 7: 0 >, 2 >=, 3 <, 4 <=,
// 5 !=) has no meaning. The jump is taken when the outcome equals code >> 3, so codes of
// 16 and more never jump.
constexpr uint8_t JCMP_INVALID = 8;
constexpr uint32_t JCMP_LESS = 3;       // the condition `<`
constexpr uint32_t JCMP_WHEN_HOLDS = 8; // the code's bit for a jump taken when its condition holds
constexpr std::array<uint8_t, 256> make_jcmp_jumps()
{
  // Which of greater, equal, less (bits 0, 1, 2) each condition holds for.
  constexpr uint8_t HOLDS[8] = {0b001, JCMP_INVALID, 0b011, 0b100, 0b110, 0b101, JCMP_INVALID, JCMP_INVALID};
  std::array<uint8_t, 256> jumps{};
  for (int code = 0; code < 256; code++)
  {
    const uint8_t holds = HOLDS[code & 7];
    const int when = code >> 3;
    jumps[size_t(code)] = holds == JCMP_INVALID ? JCMP_INVALID : when == 1 ? holds : when == 0 ? uint8_t(~holds & 7) : 0;
  }
  return jumps;
}
constexpr std::array<uint8_t, 256> JCMP_JUMPS = make_jcmp_jumps();

// Both values are of one number type: no other type has every bit of the integer type, or
// of the float type, so one test of the two types together answers it.
constexpr bool only_it_has_its_bits(uint32_t type)
{
  constexpr uint32_t TYPES[] = {SDTYPE_NULL,      SDTYPE_INTEGER,     SDTYPE_FLOAT,    SDTYPE_BOOL,      SDTYPE_STRING,
                                SDTYPE_TABLE,     SDTYPE_ARRAY,       SDTYPE_USERDATA, SDTYPE_CLOSURE,   SDTYPE_NATIVECLOSURE,
                                SDTYPE_GENERATOR, SDTYPE_USERPOINTER, SDTYPE_THREAD,   SDTYPE_FUNCPROTO, SDTYPE_CLASS,
                                SDTYPE_INSTANCE,  SDTYPE_WEAKREF,     SDTYPE_OUTER};
  for (uint32_t t : TYPES)
    if (t != type && (t & type) == type)
      return false;
  return true;
}
inline bool both_integers(const tagSDObject &a, const tagSDObject &b)
{
  static_assert(only_it_has_its_bits(SDTYPE_INTEGER));
  return (a.type & b.type) == SDTYPE_INTEGER;
}
inline bool both_floats(const tagSDObject &a, const tagSDObject &b)
{
  static_assert(only_it_has_its_bits(SDTYPE_FLOAT));
  return (a.type & b.type) == SDTYPE_FLOAT;
}

// Stores a value just made as its two 8-byte halves: the type and flags of a number made
// here are then one immediate, written straight to the register rather than read from a
// constant in memory first.
inline void store_halves(tagSDObject &dst, const tagSDObject &v)
{
  uint64_t lo, hi;
  memcpy(&lo, &v, sizeof(lo));
  memcpy(&hi, reinterpret_cast<const char *>(&v) + sizeof(lo), sizeof(hi));
  memcpy(&dst, &lo, sizeof(lo));
  memcpy(reinterpret_cast<char *>(&dst) + sizeof(lo), &hi, sizeof(hi));
}

// The member word (index and kind bits) that a literal cache's hint, the word after the
// instruction, keeps for a field or member of a locked class, and the index in it: false
// when the hint was taken from another class (or the class is not locked).
inline bool cached_member(const SDClass *cls, const SDInstruction *hintWord, uint64_t &member, uint32_t &index)
{
  uint64_t hint;
  memcpy(&hint, hintWord, sizeof(hint));
  // A finalized class, which has no members, took a new serial: no cache names it.
  if (!cls->locked || (hint & SDClass::SERIAL_MASK) != (cls->locked & SDClass::SERIAL_MASK))
    return false;
  member = hint >> 40;
  index = uint32_t(member & SDClass::MEMBER_INDEX_MASK);
  return true;
}

// The same type, flags and payload: one value, whose object (if any) the two share.
inline bool same_record(const tagSDObject &a, const tagSDObject &b)
{
  return a.raw == b.raw && a.type == b.type && a.flags == b.flags;
}

inline bool is_float_or_int(uint32_t t)
{
  return t == SDTYPE_INTEGER || t == SDTYPE_FLOAT;
}
} // namespace

template <bool HOOKS>
bool SDVM::callOp(const SDInstruction &ins, bool nullCall, tagSDObject &rootResult, int64_t &runTraps, bool &endRun)
{
  (void)rootResult;
  int64_t t = ins.target == 255 ? -1 : ins.target;
  int64_t nb = stackBase + ins.byte2;
  int64_t n = ins.byte3;
  if (stack.data[stackBase + ins.wide].type == SDTYPE_NATIVECLOSURE)
  {
    // No reference is taken here: the native's frame holds one while it runs.
    ValueRef res;
    bool susp, tail;
    if (!runNative(stack.data[stackBase + ins.wide].nativeClosure, n, nb, res.value, t, susp, tail))
      return false;
    if (susp)
    {
      suspended = 1;
      suspendedTarget = t;
      suspendedRoot = currentFrame->root;
      suspendedTraps = runTraps;
      move_into(rootResult, res.value);
      endRun = true;
      return true;
    }
    if (tail)
      return true;
    if (t >= 0)
      move_into(stack.data[stackBase + t], res.value);
    return true;
  }
  ValueRef callee(stack.data[stackBase + ins.wide]);
  switch (callee.value.type)
  {
  case SDTYPE_CLOSURE:
    return enterClosureT<HOOKS>(callee.value, t, n, nb, false);
  case SDTYPE_CLASS:
  {
    SDClass *cls = callee.value.klass;
    if (cls->builtIn)
    {
      if (cls->constructorIndex < 0)
      {
        raiseErrorFmt("built-in type '%s' has no constructor", type_name_of(cls->builtInType));
        return false;
      }
      set_null(stack.data[nb]);
      ValueRef ctor(cls->methods[uint32_t(cls->constructorIndex)]);
      ValueRef res;
      bool s, tl;
      if (ctor.value.type != SDTYPE_NATIVECLOSURE || !callNative(ctor.value.nativeClosure, n, nb, res.value, t, s, tl))
        return false;
      if (t >= 0)
        move_into(stack.data[stackBase + t], res.value);
      return true;
    }
    ValueRef inst, ctor;
    if (!createClassInstance(cls, inst.value, ctor.value))
      return false;
    if (t >= 0)
      assign_value(stack.data[stackBase + t], inst.value);
    if (is_null(ctor.value))
    {
      if (n > 1)
      {
        raiseErrorFmt("cannot call default constructor with arguments");
        return false;
      }
      return true;
    }
    if (ctor.value.type == SDTYPE_NATIVECLOSURE)
    {
      assign_value(stack.data[nb], inst.value);
      ValueRef res;
      bool s, tl;
      return callNative(ctor.value.nativeClosure, n, nb, res.value, -1, s, tl);
    }
    if (ctor.value.type == SDTYPE_CLOSURE)
    {
      assign_value(stack.data[nb], inst.value);
      return enterClosureT<HOOKS>(ctor.value, -1, n, nb, false);
    }
    raiseErrorFmt("invalid constructor type %s", value_type_name(ctor.value));
    return false;
  }
  case SDTYPE_TABLE:
  case SDTYPE_USERDATA:
  case SDTYPE_INSTANCE:
  {
    ValueRef mm;
    if (getMetamethodOf(callee.value, MM_CALL, mm.value))
    {
      push(callee.value);
      for (int64_t i = 0; i < n; i++)
        push(stack.data[nb + i]);
      ValueRef res;
      if (!callMetaMethod(mm.value, n + 1, res.value))
        return false;
      if (t >= 0)
        move_into(stack.data[stackBase + t], res.value);
      return true;
    }
  }
    [[fallthrough]];
  default:
    if (nullCall && is_null(callee.value))
    {
      if (t >= 0)
        set_null(stack.data[stackBase + t]);
      return true;
    }
    raiseErrorFmt("attempt to call '%s'", value_type_name(callee.value));
    return false;
  }
}

// Pushes the frame of a script function that takes exactly the `nargs` arguments at
// `base`, without type masks that refuse one, environment or generator, while frames
// and stack have room: the frame `enterClosureT` would push, without its general cases.
// False, with nothing done, for any other call.
inline __attribute__((always_inline)) bool SDVM::enterPlainClosure(const tagSDObject &callee, int64_t base, int64_t nargs,
                                                                   int32_t target)
{
  SDClosure *c = callee.closure;
  SDFunctionProto *p = c->proto;
  const int64_t newTop = base + int64_t(p->stackSize);
  // One word says whether the function takes the arguments as they are: see `plainEntry`.
  if (uint64_t(nargs) + 1 != p->plainEntry || c->env || frameCount >= plainFrameRoom ||
      int64_t(stack.count) < newTop + STACK_SLACK) [[unlikely]]
  {
    if (p->varParams || p->isGenerator || c->env || nargs != p->parameterCount || frameCount >= plainFrameRoom ||
        int64_t(stack.count) < newTop + STACK_SLACK)
      return false;
    // `this` is never checked; a declared type (neither -1 nor 0) must admit its argument.
    // The first call learns whether any is declared: a function only ever called through
    // here (a sort's comparator) would otherwise read every mask on every call.
    if (p->hasTypedParams())
    {
      for (uint32_t i = 1; i < p->parameterCount; i++)
      {
        const uint32_t m = uint32_t(p->paramTypeMasks[i]);
        if (m + 1 > 1 && !(type_mask_bit(stack.data[base + i].type) & int64_t(m)))
          return false;
      }
    }
    else if (p->parameterCount < 0xFFFF)
      p->plainEntry = uint16_t(p->parameterCount + 1);
  }
  CallFrame &f = frames[frameCount++];
  f.ip = p->instructions;
  f.literals = p->literals;
  f.closure = callee; // the frame's slot was left null by leaveFrame
  add_ref(f.closure);
  f.generator = nullptr;
  f.trapCount = 0;
  f.prevStackBase = int32_t(base - stackBase);
  f.prevTop = int32_t(stackTop - stackBase);
  f.target = target;
  f.callCount = 1;
  f.root = 0;
  currentFrame = &f;
  stackBase = base;
  stackTop = newTop;
  return true;
}

#define R(n) stack.data[stackBase + (n)]
#define K(n) currentFrame->literals[(n)]
#define FAIL goto unwind

template <bool HOOKS>
bool SDVM::run(const tagSDObject &closureIn, int64_t nargs, int64_t base, tagSDObject &result, bool raiseError, int kind)
{
  // Only this run's own frame may repeat: a run started from within it takes none.
  CallRepeater *repeater = nullptr;
  if (kind == EXEC_CALL_REPEAT)
  {
    repeater = nextRepeater;
    nextRepeater = nullptr;
  }
  if (nativeNesting >= NATIVE_NESTING_LIMIT)
  {
    raiseErrorFmt("Native stack overflow");
    return false;
  }
  nativeNesting++;
  struct NestingGuard
  {
    int64_t &n;
    ~NestingGuard() { n--; }
  } guard{nativeNesting};

  int64_t runTraps = 0;
  int64_t lastLine = -1;
  int64_t lineHint = 0;
  // The function is held for the run (what runs may overwrite the caller's value) unless
  // the caller holds it: for a native calling it for every step, each change of the count
  // would wait for the one before.
  struct ClosureHold
  {
    tagSDObject value;
    bool counted;
    ~ClosureHold()
    {
      if (counted)
        release_value(value);
    }
  } closure{closureIn, kind != EXEC_CALL_HELD && kind != EXEC_CALL_REPEAT};
  if (closure.counted)
    add_ref(closure.value);
  switch (kind)
  {
  case EXEC_CALL:
  case EXEC_CALL_HELD:
  case EXEC_CALL_REPEAT:
  {
    int64_t framesBefore = frameCount;
    // A native calling one function for every step (a sort's comparator) mostly finds it
    // there already: assigning it again would change no count, yet both changes of the
    // count would wait for each other and for the frame's.
    if (scratch.value.raw != closure.value.raw || scratch.value.type != closure.value.type ||
        scratch.value.flags != closure.value.flags)
      scratch.assign(closure.value);
    // A host's or a native's call of a plain script function (a sort's comparator, a
    // callback) pushes its frame directly.
    if (!HOOKS && closure.value.type == SDTYPE_CLOSURE && enterPlainClosure(closure.value, base, nargs, -1))
    {
      currentFrame->root = 1;
      // A frame entered directly is what each repeated call would enter, unless a
      // parameter type must be checked against every new argument.
      if (repeater && closure.value.closure->proto->hasTypedParams())
        repeater = nullptr;
      break;
    }
    repeater = nullptr;
    if (!enterClosureT<HOOKS>(closure.value, -1, nargs, base, false))
    {
      if (!currentFrame)
        callErrorHandler(lastError.value);
      return false;
    }
    if (frameCount == framesBefore)
    {
      assign_value(result, scratch.value);
      scratch.reset();
      return true;
    }
    currentFrame->root = 1;
    break;
  }
  case EXEC_RESUME_GENERATOR:
  {
    if (closure.value.type != SDTYPE_GENERATOR)
    {
      raiseErrorFmt("trying to resume a '%s',only genenerator can be resumed", value_type_name(closure.value));
      return false;
    }
    if (!resumeGenerator(closure.value.generator, -1, &result))
      return false;
    currentFrame->root = 1;
    runTraps = currentFrame->trapCount;
    break;
  }
  default:
    currentFrame->root = suspendedRoot;
    runTraps = suspendedTraps;
    suspended = 0;
    if (kind == EXEC_RESUME_THROW)
      goto unwind;
    break;
  }

  for (;;)
  {
  dispatch:
  {
    // The fast loop keeps the instruction pointer and the register window in locals and
    // runs the plain forms of the commonest instructions (integer and float arithmetic,
    // loads, moves, jumps, string-keyed table and member reads, instance field caches,
    // calls between script functions and their returns). Anything else, and any operand
    // these forms do not cover, leaves the loop with the instruction not yet consumed and
    // the frame's pointer written back; the full switch below then runs it as before.
    // The loop is a function of its own, never inlined: within the whole of `run` the
    // compiler kept the instruction pointer in a stack slot rather than a register.
    const auto fastLoop = [&]() __attribute__((noinline)) -> int
    {
    const SDInstruction *ip = currentFrame->ip;
    tagSDObject *regs = stack.data + stackBase;
    const tagSDObject *lits = currentFrame->literals;
// Stores into a register a value just made (FAST_SET) or one that lies in memory
// (FAST_COPY, read as two halves: see copy_record). Dropping the old value may free an
// object whose release hook could reach this VM, so the register window is read again
// after a release.
#define FAST_STORE(n, STORE, TAKE_REFERENCE)                                                                           \
  do                                                                                                                   \
  {                                                                                                                    \
    tagSDObject &dst_ = regs[(n)];                                                                                     \
    if (!is_refcounted(dst_.type)) [[likely]]                                                                          \
    {                                                                                                                  \
      STORE;                                                                                                           \
      TAKE_REFERENCE;                                                                                                  \
      break;                                                                                                           \
    }                                                                                                                  \
    const tagSDObject old_ = dst_;                                                                                     \
    STORE;                                                                                                             \
    TAKE_REFERENCE;                                                                                                    \
    release_value(old_);                                                                                               \
    regs = stack.data + stackBase;                                                                                     \
  } while (0)
#define FAST_SET(n, v) FAST_STORE(n, store_halves(dst_, (v)), add_ref(dst_))
// A register that holds the very value copied into it (a call's `this`, set again for each
// call from one site) keeps its count: the reference and its release would cancel.
#define FAST_COPY(n, v)                                                                                                          \
  do                                                                                                                             \
  {                                                                                                                              \
    tagSDObject &dst_ = regs[(n)];                                                                                               \
    const tagSDObject &src_ = (v);                                                                                               \
    if (!is_refcounted(dst_.type)) [[likely]]                                                                                    \
    {                                                                                                                            \
      copy_record(dst_, src_);                                                                                                   \
      add_ref(dst_);                                                                                                             \
      break;                                                                                                                     \
    }                                                                                                                            \
    if (same_record(dst_, src_))                                                                                                 \
      break;                                                                                                                     \
    const tagSDObject old_ = dst_;                                                                                               \
    copy_record(dst_, src_);                                                                                                     \
    add_ref(dst_);                                                                                                               \
    release_value(old_);                                                                                                         \
    regs = stack.data + stackBase;                                                                                               \
  } while (0)
// A value whose reference the loop already took (or a number): no second one.
#define FAST_PUT(n, v) FAST_STORE(n, store_halves(dst_, (v)), (void)0)
      // clang-format off
// Integer comparison and jump: x against y under the condition in byte3's low bits,
// jumping by OFFSET when the outcome equals byte3's upper bits. One table read per
// code says for which relations the instruction jumps, rather than a switch: a loop's
// compare is then one indirect jump, the dispatch, not two. Codes whose condition has
// no meaning go to the full switch.
#define FAST_JCMP(x, y, OFFSET)                                                                                        \
  {                                                                                                                    \
    const int64_t x_ = (x), y_ = (y);                                                                                  \
    const uint32_t code_ = ip->byte3;                                                                                  \
    const int32_t offset_ = (OFFSET);                                                                                  \
    /* `<`, jumping when it holds or when it fails (a loop's test, an `if`'s), the */                                  \
    /* commonest codes by far: a compare and a branch each, with a dispatch of their own. */                           \
    if (code_ == (JCMP_LESS | JCMP_WHEN_HOLDS))                                                                        \
    {                                                                                                                  \
      ip += x_ < y_ ? 1 + offset_ : 1;                                                                                 \
      FAST_NEXT;                                                                                                       \
    }                                                                                                                  \
    if (code_ == JCMP_LESS)                                                                                            \
    {                                                                                                                  \
      ip += x_ < y_ ? 1 : 1 + offset_;                                                                                 \
      FAST_NEXT;                                                                                                       \
    }                                                                                                                  \
    const uint32_t jumps_ = JCMP_JUMPS[code_];                                                                         \
    if (jumps_ & JCMP_INVALID)                                                                                         \
      goto slow;                                                                                                       \
    const uint32_t relation_ = uint32_t(x_ == y_) + 2 * uint32_t(x_ < y_);                                             \
    ip += 1 + ((jumps_ >> relation_) & 1 ? offset_ : 0);                                                               \
    FAST_NEXT;                                                                                                         \
  }
// Integer arithmetic right after a LOADINT of its right operand, with the constant in
// hand; the register keeps it, as if the two had run apart. Any other operand runs the
// instruction's own form.
#define FAST_WITH_CONSTANT(OP, CONDITION, RESULT)                                                                      \
  {                                                                                                                    \
    const tagSDObject &a = regs[ip->byte2];                                                                            \
    const int64_t k = ip[-1].wide;                                                                                     \
    if (ip->wide != ip[-1].target || a.type != SDTYPE_INTEGER || !(CONDITION))                                         \
      goto fast_##OP;                                                                                                  \
    const uint64_t x = uint64_t(a.integer), y = uint64_t(k);                                                           \
    (void)x;                                                                                                           \
    (void)y;                                                                                                           \
    FAST_SET(ip->target, make_integer(RESULT));                                                                        \
    ip++;                                                                                                              \
    FAST_NEXT;                                                                                                         \
  }
    // Where each opcode's fast form starts (the full switch for the rest): every form
    // jumps straight to the next one's, so that each has its own branch to predict.
    // Hook and budget builds go round the loop, which checks them first. Opcodes past
    // the last one (refused by the loader) take the full switch, as before.
    // Opcodes 0 to 79, eight a line.
#define FAST_FORM_ROWS(ADD_, SUB_, MUL_, MOD_, BITW_)                                                                  \
        /*  0 */ &&fast_DATA_NOP, &&fast_LOAD, &&fast_LOADINT, &&fast_LOADFLOAT, &&fast_DLOAD, &&slow, &&fast_CALL, &&slow, \
        /*  8 */ &&fast_PREPCALLK, &&fast_GETK, &&fast_MOVE, &&slow, &&slow, &&slow, &&slow, &&slow,                   \
        /* 16 */ &&slow, &&slow, &&fast_SET_LITERAL, &&fast_GET_LITERAL, &&slow, &&slow, &&ADD_, &&fast_ADDI,          \
        /* 24 */ &&SUB_, &&MUL_, &&slow, &&MOD_, &&BITW_, &&fast_RETURN, &&fast_LOADNULLS, &&fast_LOADROOT,            \
        /* 32 */ &&fast_LOADBOOL, &&fast_DMOVE, &&fast_JMP, &&fast_JCMP, &&fast_JCMPI, &&slow, &&slow, &&fast_JZ,      \
        /* 40 */ &&fast_SETOUTER, &&fast_GETOUTER, &&slow, &&slow, &&slow, &&fast_COMPARITH_K, &&slow, &&fast_INCL,    \
        /* 48 */ &&slow, &&fast_PINCL, &&fast_CMP, &&slow, &&slow, &&slow, &&slow, &&slow,                             \
        /* 56 */ &&slow, &&slow, &&slow, &&slow, &&slow, &&slow, &&slow, &&fast_FOREACH,                               \
        /* 64 */ &&slow, &&slow, &&slow, &&slow, &&slow, &&slow, &&slow, &&slow,                                       \
        /* 72 */ &&slow, &&slow, &&fast_LOADCALLEE, &&slow, &&slow, &&slow, &&slow, &&slow,
// Opcodes 80 to 255: eight a row, 22 rows.
#define FAST_SLOW_ROW &&slow, &&slow, &&slow, &&slow, &&slow, &&slow, &&slow, &&slow,
#define FAST_SLOW_ROWS                                                                                                 \
        FAST_SLOW_ROW FAST_SLOW_ROW FAST_SLOW_ROW FAST_SLOW_ROW FAST_SLOW_ROW FAST_SLOW_ROW FAST_SLOW_ROW FAST_SLOW_ROW \
        FAST_SLOW_ROW FAST_SLOW_ROW FAST_SLOW_ROW FAST_SLOW_ROW FAST_SLOW_ROW FAST_SLOW_ROW FAST_SLOW_ROW FAST_SLOW_ROW \
        FAST_SLOW_ROW FAST_SLOW_ROW FAST_SLOW_ROW FAST_SLOW_ROW FAST_SLOW_ROW FAST_SLOW_ROW
    static const void *const FAST_FORMS[256] = {
        FAST_FORM_ROWS(fast_ADD, fast_SUB, fast_MUL, fast_MOD, fast_BITW)
        FAST_SLOW_ROWS
    };
    // Where the instruction after a LOADINT starts: the integer arithmetic that takes the
    // constant as its right operand has a form of its own there (see fast_LOADINT).
    static const void *const AFTER_LOADINT[256] = {
        FAST_FORM_ROWS(k_ADD, k_SUB, k_MUL, k_MOD, k_BITW)
        FAST_SLOW_ROWS
    };
#undef FAST_FORM_ROWS
#undef FAST_SLOW_ROWS
#undef FAST_SLOW_ROW
      // clang-format on
#define FAST_NEXT                                                                                                      \
  {                                                                                                                    \
    if (HOOKS || FUZZ_BUDGET)                                                                                          \
      continue;                                                                                                        \
    asm("" : "+r"(forms));                                                                                             \
    goto *forms[ip->op];                                                                                               \
  }
    // The table's address stays in a register from one form to the next: the empty asm
    // in FAST_NEXT hides where it came from, since gcc otherwise worked it out again
    // before nearly every dispatch.
    const void *const *forms = FAST_FORMS;
    int arithOperator = 0; // the operator of an instruction for `fast_arith_call`
    for (;;)
    {
#if defined(ORVAN_FUZZ_BUDGET)
      if (instructionBudget == 0)
      {
        currentFrame->ip = ip;
        raiseErrorFmt("instruction budget exhausted");
        return FAST_FAIL;
      }
      if (instructionBudget > 0)
        instructionBudget--;
#endif
      if (HOOKS && debugHookFlag && currentFrame->closure.type == SDTYPE_CLOSURE)
      {
        currentFrame->ip = ip;
        SDFunctionProto *p = currentFrame->closure.closure->proto;
        bool statement = false;
        int64_t line = p->lineOf(ip - p->instructions, &lineHint, &statement);
        if (line != lastLine && statement)
          callDebugHook(HOOK_LINE, line);
        lastLine = line;
        regs = stack.data + stackBase;
      }
      // Operands are read in place through `ip` (copying the word ties up registers the
      // loop needs): each form reads them before it moves `ip`. The running closure keeps
      // its instructions alive; only a return drops it, after reading.
      switch (ip->op)
      {
      case _OP_DATA_NOP:
      fast_DATA_NOP:
        ip++;
        FAST_NEXT;
      case _OP_LOAD:
      fast_LOAD:
        FAST_COPY(ip->target, lits[ip->wide]);
        ip++;
        FAST_NEXT;
      case _OP_LOADINT:
      fast_LOADINT:
        FAST_SET(ip->target, make_integer(ip->wide));
        ip++;
        // The compiler loads a constant operand into a register right before the
        // instruction that uses it (`i % 7`, `x * 3`): integer arithmetic on it then runs
        // a form that takes the constant from the load, one dispatch fewer. Hooks and an
        // instruction budget see every instruction go by.
        if (HOOKS || countsInstructions())
          continue;
        goto *AFTER_LOADINT[ip->op];
      k_ADD:
        FAST_WITH_CONSTANT(ADD, true, int64_t(x + y));
      k_SUB:
        FAST_WITH_CONSTANT(SUB, true, int64_t(x - y));
      k_MUL:
        FAST_WITH_CONSTANT(MUL, true, int64_t(x * y));
      k_MOD:
        FAST_WITH_CONSTANT(MOD, uint64_t(k) + 1 > 1, a.integer % k);
      k_BITW:
        FAST_WITH_CONSTANT(BITW, ip->byte3 == 0, int64_t(x & y));
#undef FAST_WITH_CONSTANT
      case _OP_LOADFLOAT:
      fast_LOADFLOAT:
        FAST_SET(ip->target, make_float(float_bits(ip->wide)));
        ip++;
        FAST_NEXT;
      case _OP_LOADBOOL:
      fast_LOADBOOL:
        FAST_SET(ip->target, make_bool(ip->wide != 0));
        ip++;
        FAST_NEXT;
      case _OP_LOADROOT:
      fast_LOADROOT:
        FAST_COPY(ip->target, rootTable.value);
        ip++;
        FAST_NEXT;
      case _OP_DLOAD:
      fast_DLOAD:
        FAST_COPY(ip->target, lits[ip->wide]);
        FAST_COPY(ip->byte2, lits[ip->byte3]);
        ip++;
        FAST_NEXT;
      case _OP_LOADCALLEE:
      fast_LOADCALLEE:
        // The running function itself (a named function calling itself), with the
        // optional move the emit-time merge folds in.
        FAST_COPY(ip->target, currentFrame->closure);
        if (ip->byte2)
          FAST_COPY(ip->byte2, regs[ip->byte3]);
        ip++;
        FAST_NEXT;
      case _OP_GETOUTER:
      fast_GETOUTER:
      {
        const tagSDObject &ov = currentFrame->closure.closure->outerValues[ip->wide];
        FAST_COPY(ip->target, ov.type == SDTYPE_OUTER ? *ov.outer->valuePtr : ov);
        if (ip->byte2)
          FAST_COPY(ip->byte2, regs[ip->byte3]);
        ip++;
        FAST_NEXT;
      }
      case _OP_SETOUTER:
      fast_SETOUTER:
      {
        // A number or null over another (a counter or a generator's state kept by a
        // closure): `assign_value` with no count to change. The rest takes the full switch.
        tagSDObject &ov = currentFrame->closure.closure->outerValues[ip->wide];
        tagSDObject &dst = ov.type == SDTYPE_OUTER ? *ov.outer->valuePtr : ov;
        const tagSDObject &src = regs[ip->byte2];
        if (is_refcounted(dst.type | src.type))
          break;
        copy_record(dst, src);
        if (ip->target != 255)
          FAST_COPY(ip->target, regs[ip->byte2]);
        ip++;
        FAST_NEXT;
      }
      case _OP_MOVE:
      fast_MOVE:
        FAST_COPY(ip->target, regs[ip->wide]);
        ip++;
        FAST_NEXT;
      case _OP_DMOVE:
      fast_DMOVE:
        FAST_COPY(ip->target, regs[ip->wide]);
        FAST_COPY(ip->byte2, regs[ip->byte3]);
        ip++;
        FAST_NEXT;
      case _OP_FOREACH:
      fast_FOREACH:
      {
        // A step over an array that is not frozen, as `forEachStep` takes it: key,
        // value and position are stored in that order, then the loop's body is next.
        if (regs[ip->target].type != SDTYPE_ARRAY || (regs[ip->target].flags & SDOBJ_FLAG_IMMUTABLE))
          break;
        const int64_t kb = ip->byte2;
        const uint64_t p = regs[kb + 2].type == SDTYPE_INTEGER ? uint64_t(regs[kb + 2].integer) : 0;
        bool produced = p < regs[ip->target].array->size();
        if (produced)
        {
          ValueRef container(regs[ip->target]);
          FAST_SET(kb, make_integer(int64_t(p)));
          FAST_COPY(kb + 1, read_through_weak(container.value.array->elements[uint32_t(p)]));
          FAST_SET(kb + 2, make_integer(int64_t(p + 1)));
        }
        ip += produced ? 1 + ip->wide : 1;
        FAST_NEXT;
      }
// Integer (wrapping) and float forms of a binary arithmetic instruction; other operands
// go on past it.
#define FAST_ARITH(OPERATOR)                                                                                           \
  const tagSDObject &a = regs[ip->byte2];                                                                              \
  const tagSDObject &b = regs[ip->wide];                                                                               \
  if (both_integers(a, b)) [[likely]]                                                                                  \
  {                                                                                                                    \
    FAST_SET(ip->target, make_integer(int64_t(uint64_t(a.integer) OPERATOR uint64_t(b.integer))));                     \
    ip++;                                                                                                              \
    FAST_NEXT;                                                                                                          \
  }                                                                                                                    \
  if (both_floats(a, b))                                                                                               \
  {                                                                                                                    \
    FAST_SET(ip->target, make_float(float_value(a) OPERATOR float_value(b)));                                          \
    ip++;                                                                                                              \
    FAST_NEXT;                                                                                                         \
  }                                                                                                                    \
  if (is_float_or_int(a.type) && is_float_or_int(b.type))                                                              \
  {                                                                                                                    \
    float x = a.type == SDTYPE_INTEGER ? float(a.integer) : float_value(a);                                            \
    float y = b.type == SDTYPE_INTEGER ? float(b.integer) : float_value(b);                                            \
    FAST_SET(ip->target, make_float(x OPERATOR y));                                                                    \
    ip++;                                                                                                              \
    FAST_NEXT;                                                                                                          \
  }
      case _OP_ADD:
      fast_ADD:
      {
        FAST_ARITH(+)
        // A string joined with a string or an integer converts nothing through a script,
        // so it is done here as the full switch does it, without leaving the loop.
        if (!((a.type == SDTYPE_STRING && (b.type == SDTYPE_STRING || b.type == SDTYPE_INTEGER)) ||
              (a.type == SDTYPE_INTEGER && b.type == SDTYPE_STRING)))
        {
          // The full switch tries a string on the left in place first; the rest (a
          // metamethod's operands) goes to `arithOp` from here.
          if (a.type == SDTYPE_STRING)
            break;
          arithOperator = '+';
          goto fast_arith_call;
        }
        // Hooks and an instruction budget see every instruction go by: a run of appends
        // stays theirs.
        if (!HOOKS && !countsInstructions())
          if (const SDInstruction *last = concatRun(ip, lits))
          {
            regs = stack.data + stackBase;
            ip = last + 1;
            FAST_NEXT;
          }
        if (ip->target == ip->byte2 && appendToSoleString(regs[ip->target], b))
        {
          ip++;
          FAST_NEXT;
        }
        if (!concatInto(regs[ip->target], a, b))
        {
          currentFrame->ip = ip + 1;
          return FAST_FAIL;
        }
        regs = stack.data + stackBase;
        ip++;
        FAST_NEXT;
      }
      case _OP_SUB:
      fast_SUB:
      {
        FAST_ARITH(-)
        arithOperator = '-';
        goto fast_arith_call;
      }
      case _OP_MUL:
      fast_MUL:
      {
        FAST_ARITH(*)
        arithOperator = '*';
        goto fast_arith_call;
      }
#undef FAST_ARITH
      fast_arith_call:
      {
        // The operands the forms above leave (a metamethod's, an error's): `arithOp` as
        // the full switch calls it, with the frame's pointer past the instruction (the
        // metamethod's call may read it); the loop then goes on from the frame as the
        // switch would enter it again. The instruction is read there, not here: the
        // compiler read its fields early, in the forms above, on their own paths too.
        currentFrame->ip = ip + 1;
        if (!arithIntoRegister(arithOperator, *ip))
          return FAST_FAIL;
        ip = currentFrame->ip;
        regs = stack.data + stackBase;
        lits = currentFrame->literals;
        FAST_NEXT;
      }
      case _OP_ADDI:
      fast_ADDI:
      {
        const tagSDObject &a = regs[ip->byte2];
        if (a.type == SDTYPE_INTEGER)
          FAST_SET(ip->target, make_integer(int64_t(uint64_t(a.integer) + uint64_t(int64_t(ip->wide)))));
        else if (a.type == SDTYPE_FLOAT)
          FAST_SET(ip->target, make_float(float_value(a) + float(ip->wide)));
        else
          break;
        ip++;
        FAST_NEXT;
      }
      case _OP_MOD:
      fast_MOD:
      {
        // Integers with a divisor other than 0 (an error) and -1 (0, whatever the dividend).
        const tagSDObject &a = regs[ip->byte2];
        const tagSDObject &b = regs[ip->wide];
        if (!both_integers(a, b) || uint64_t(b.integer) + 1 <= 1)
          break;
        FAST_SET(ip->target, make_integer(a.integer % b.integer));
        ip++;
        FAST_NEXT;
      }
      case _OP_BITW:
      fast_BITW:
      {
        const tagSDObject &a = regs[ip->byte2];
        const tagSDObject &b = regs[ip->wide];
        if (!both_integers(a, b))
          break;
        const int64_t x = a.integer, y = b.integer;
        const unsigned shift = unsigned(y & 63);
        int64_t r;
        // `&` is tested before the switch: the switch is a jump through a table, a second
        // indirect jump beside the dispatch, for the commonest operation.
        if (ip->byte3 == 0) [[likely]]
          r = x & y;
        else
          switch (ip->byte3)
          {
          case 2: r = x | y; break;
          case 3: r = x ^ y; break;
          case 4: r = int64_t(uint64_t(x) << shift); break;
          case 5: r = x >> shift; break;
          case 6: r = int64_t(uint64_t(x) >> shift); break;
          default: goto slow;
          }
        FAST_SET(ip->target, make_integer(r));
        ip++;
        FAST_NEXT;
      }
      case _OP_INCL:
      fast_INCL:
      {
        // A local integer stepped in place.
        tagSDObject &a = regs[ip->wide];
        if (a.type != SDTYPE_INTEGER)
          break;
        const int64_t stepped = int64_t(uint64_t(a.integer) + uint64_t(int64_t(signed_byte(ip->byte3))));
        store_halves(a, make_integer(stepped));
        // A loop's step and its test against a constant or an integer local (`i++`, then
        // `i < 100` or `i < n`): one dispatch for the pair, the value tested in hand.
        if (!HOOKS && !countsInstructions() && ip[1].byte2 == ip->wide)
        {
          if (ip[1].op == _OP_JCMPI)
          {
            ip++;
            FAST_JCMP(stepped, ip->wide, int32_t(signed_byte(ip->target)))
          }
          if (ip[1].op == _OP_JCMP && regs[ip[1].target].type == SDTYPE_INTEGER)
          {
            ip++;
            FAST_JCMP(stepped, regs[ip->target].integer, ip->wide)
          }
        }
        ip++;
        FAST_NEXT;
      }
      case _OP_PINCL:
      fast_PINCL:
      {
        // As INCL; the old value is then left in the target.
        tagSDObject &a = regs[ip->wide];
        if (a.type != SDTYPE_INTEGER)
          break;
        const int64_t old = a.integer;
        store_halves(a, make_integer(int64_t(uint64_t(old) + uint64_t(int64_t(signed_byte(ip->byte3))))));
        FAST_SET(ip->target, make_integer(old));
        ip++;
        FAST_NEXT;
      }
      case _OP_CMP:
      fast_CMP:
      {
        // Integers, and strings as `objCmp` orders them (bytes over the shorter length,
        // then the lengths; one interned string is equal to itself).
        const tagSDObject &a = regs[ip->byte2];
        const tagSDObject &b = regs[ip->wide];
        int64_t c;
        if (both_integers(a, b))
          c = a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
        else if (a.type == SDTYPE_STRING && b.type == SDTYPE_STRING)
        {
          const SDString *x = a.string, *y = b.string;
          if (x == y)
            c = 0;
          else
          {
            const int r = memcmp(x->chars, y->chars, size_t(x->length < y->length ? x->length : y->length));
            c = r != 0 ? r : x->length < y->length ? -1 : x->length > y->length ? 1 : 0;
          }
        }
        else
          break;
        switch (ip->byte3)
        {
        case 0: FAST_SET(ip->target, make_bool(c > 0)); break;
        case 2: FAST_SET(ip->target, make_bool(c >= 0)); break;
        case 3: FAST_SET(ip->target, make_bool(c < 0)); break;
        case 4: FAST_SET(ip->target, make_bool(c <= 0)); break;
        case 5: FAST_SET(ip->target, make_integer(c)); break;
        default: goto slow;
        }
        ip++;
        FAST_NEXT;
      }
      case _OP_COMPARITH_K:
      fast_COMPARITH_K:
      {
        // `obj.name op= integer` on an integer field of a plain instance or table:
        // `derefInc` without its general cases.
        const tagSDObject &obj = regs[uint32_t(ip->wide) >> 16];
        const tagSDObject &key = lits[ip->byte2];
        const tagSDObject &operand = regs[ip->wide & 0xFFFF];
        if ((obj.flags & SDOBJ_FLAG_IMMUTABLE) || key.type != SDTYPE_STRING || operand.type != SDTYPE_INTEGER)
          break;
        tagSDObject *slot = nullptr;
        if (obj.type == SDTYPE_INSTANCE)
        {
          SDInstance *inst = obj.instance;
          const uint32_t word = inst->klass->memberWord(key);
          if ((word & SDClass::MEMBER_NATIVE_READ) != SDClass::MEMBER_FIELD)
            break;
          const uint32_t index = word & SDClass::MEMBER_INDEX_MASK;
          if (index >= inst->valueCount)
            break;
          slot = &inst->values[index];
        }
        else if (obj.type == SDTYPE_TABLE)
        {
          SDTable::Node *n = obj.table->findStringNode(key);
          if (!n)
            break;
          slot = &n->val;
        }
        if (!slot || slot->type != SDTYPE_INTEGER)
          break;
        const uint64_t x = uint64_t(slot->integer), y = uint64_t(operand.integer);
        int64_t r;
        switch (ip->byte3)
        {
        case '+': r = int64_t(x + y); break;
        case '-': r = int64_t(x - y); break;
        case '*': r = int64_t(x * y); break;
        default: goto slow;
        }
        *slot = make_integer(r);
        FAST_SET(ip->target, make_integer(r));
        ip++;
        FAST_NEXT;
      }
      case _OP_JMP:
      fast_JMP:
        ip += 1 + ip->wide;
        FAST_NEXT;
      case _OP_JCMPI:
      fast_JCMPI:
      {
        // Integers only (null, ordered first, as -1 against 0); the rest compares in the full switch.
        const tagSDObject &a = regs[ip->byte2];
        if (a.type == SDTYPE_INTEGER)
          FAST_JCMP(a.integer, ip->wide, int32_t(signed_byte(ip->target)))
        if (a.type == SDTYPE_NULL)
          FAST_JCMP(-1, 0, int32_t(signed_byte(ip->target)))
        break;
      }
      case _OP_JCMP:
      fast_JCMP:
      {
        const tagSDObject &a = regs[ip->byte2];
        const tagSDObject &b = regs[ip->target];
        if (both_integers(a, b))
          FAST_JCMP(a.integer, b.integer, ip->wide)
        break;
      }
#undef FAST_JCMP
      case _OP_JZ:
      fast_JZ:
      {
        const tagSDObject &a = regs[ip->target];
        bool isFalse;
        if (a.type == SDTYPE_BOOL || a.type == SDTYPE_INTEGER)
          isFalse = a.raw == 0;
        else if (a.type == SDTYPE_NULL)
          isFalse = true;
        else
          isFalse = value_is_false(a);
        ip += 1 + (int(isFalse) != ip->byte2 ? ip->wide : 0);
        FAST_NEXT;
      }
      case _OP_LOADNULLS:
      fast_LOADNULLS:
        for (int32_t i = 0; i < ip->wide; i++)
          FAST_SET(ip->target + i, make_null());
        ip++;
        FAST_NEXT;
      case _OP_GETK:
      fast_GETK:
      {
        // A plain table that holds the key: what `get` would find first, without its
        // fallbacks (delegates, metamethods, type methods) and without frozen copies.
        const tagSDObject &obj = regs[ip->byte2];
        const tagSDObject &key = lits[ip->wide];
        if (obj.type != SDTYPE_TABLE || (obj.flags & SDOBJ_FLAG_IMMUTABLE) || (ip->byte3 & 8) ||
            key.type != SDTYPE_STRING)
          break;
        const SDTable::Node *n = obj.table->findStringNode(key);
        if (!n)
          break;
        FAST_COPY(ip->target, read_through_weak(n->val));
        ip++;
        FAST_NEXT;
      }
      case _OP_CALL:
      fast_CALL:
      {
        // A script function taking exactly the arguments passed, without type masks,
        // environment or generator, while frames and stack have room: the frame is
        // pushed by `enterPlainClosure`. Hook builds report calls and take the full path.
        if (HOOKS)
          break;
        const tagSDObject &callee = regs[ip->wide];
        // A script function is tested for first: its call is the commoner here.
        if (callee.type != SDTYPE_CLOSURE)
        {
          if (callee.type != SDTYPE_NATIVECLOSURE)
            break;
          // A native runs through `callOp` as from the full switch, without decoding
          // the instruction again there; the loop then goes on in whichever frame is current.
          const SDInstruction ins = *ip;
          currentFrame->ip = ip + 1;
          bool endRun = false;
          if (!callOp<HOOKS>(ins, false, result, runTraps, endRun))
            return FAST_FAIL;
          if (endRun)
            return FAST_DONE;
          ip = currentFrame->ip;
          regs = stack.data + stackBase;
          lits = currentFrame->literals;
          FAST_NEXT;
        }
        currentFrame->ip = ip + 1;
        if (!enterPlainClosure(callee, stackBase + ip->byte2, ip->byte3, ip->target == 255 ? -1 : ip->target))
          goto slow;
        const CallFrame &f = *currentFrame;
        ip = f.ip;
        regs = stack.data + stackBase;
        lits = f.literals;
        FAST_NEXT;
      }
      case _OP_RETURN:
      fast_RETURN:
      {
        // Back into a calling script frame of this run when no outer over the frame
        // is open: `returnFromFrame` and `leaveFrame` without their general cases.
        CallFrame &f = *currentFrame;
        if (HOOKS || f.generator || (openOuters && openOuters->regIndex >= stackBase))
          break;
        if (f.root)
        {
          // The frame this run entered (a host's or a native's call, a sort's comparator):
          // its value is the run's result, as `returnFromFrame` hands it over.
          // A plain local, as below: nothing between its read and its store fails.
          tagSDObject value = make_null();
          if (ip->target != 255)
          {
            copy_record(value, regs[ip->wide]);
            regs[ip->wide] = make_null();
          }
          // The native that made the call may make its next one in this frame (a sort's
          // next comparison): the frame starts again as `enterPlainClosure` would start
          // it, its registers past the arguments cleared as the return below clears them.
          // A tail call may have put another function in the frame (the repeater's one is
          // alive, held by its caller: no other object has its address).
          if (repeater && f.closure.pointer == repeater->closure && f.trapCount == 0)
          {
            {
              // Mostly nulls already (the value returned has been taken out): the slots
              // are only cleared from the first that holds something. The frame's entry
              // left room past its top.
              const tagSDObject *slot = regs + repeater->nargs;
              const tagSDObject *const last = stack.data + stackTop + 1;
              while (slot != last && slot->type == SDTYPE_NULL)
                slot++;
              if (slot != last)
                clearSlots(slot - stack.data, stackTop + 1);
            }
            if (repeater->again(*repeater, this, value))
            {
              drop_value(value);
              // What ran while the registers were cleared may have moved the frames.
              CallFrame &again = *currentFrame;
              const SDFunctionProto *p = again.closure.closure->proto;
              ip = again.ip = p->instructions;
              again.callCount = 1;
              stackTop = stackBase + int64_t(p->stackSize);
              regs = stack.data + stackBase;
              FAST_NEXT;
            }
            if (currentFrame != &f)
            {
              // The frames moved under `f`: the return starts over, its value back in
              // its register, without the repeater for the rest of the run.
              repeater = nullptr;
              regs = stack.data + stackBase;
              if (ip->target != 255)
                regs[ip->wide] = value;
              goto fast_RETURN;
            }
          }
          // `leaveFrame` without the outers it would close (none is open over this frame):
          // a native calling back for every step (a sort's comparator) returns here each time.
          const int64_t oldTop = stackTop;
          frameCount--;
          {
            // `set_null` written out: the compiler kept it out of line in this loop.
            const tagSDObject callee = f.closure;
            f.closure = make_null();
            drop_value(callee);
          }
          stackBase -= f.prevStackBase;
          stackTop = stackBase + f.prevTop;
          currentFrame = frameCount ? &frames[frameCount - 1] : nullptr;
          clearSlots(stackTop, oldTop + 1);
          const tagSDObject old = result;
          result = value;
          drop_value(old);
          return FAST_DONE;
        }
        if (frameCount < 2)
          break;
        {
          // The value is held in a plain local (a holder's destructor kept it in memory):
          // it goes to the caller's target, or is dropped, below; nothing between fails.
          tagSDObject value = make_null();
          if (ip->target != 255) // `ip` is not read after the frame's closure is dropped
          {
            copy_record(value, regs[ip->wide]);
            regs[ip->wide] = make_null();
          }
          int64_t target = f.target;
          int64_t oldTop = stackTop;
          frameCount--;
          {
            // `set_null` and `move_into` written out: the compiler kept both out of line
            // here, a call and a return each for every script call's return.
            const tagSDObject callee = f.closure;
            f.closure = make_null();
            drop_value(callee);
          }
          stackBase -= f.prevStackBase;
          stackTop = stackBase + f.prevTop;
          currentFrame = &f - 1; // the caller's frame, just below
          clearSlots(stackTop, oldTop + 1);
          if (target >= 0)
          {
            // The value is a local: never the slot it goes to.
            tagSDObject &dst = stack.data[stackBase + target];
            const tagSDObject old = dst;
            dst = value;
            drop_value(old);
          }
          else
            drop_value(value);
        }
        ip = currentFrame->ip;
        regs = stack.data + stackBase;
        lits = currentFrame->literals;
        FAST_NEXT;
      }
      case _OP_PREPCALLK:
      fast_PREPCALLK:
      {
        // A method or field found directly in a plain instance or table.
        // The member lookup is `SDInstance::getMember`'s.
        const tagSDObject &obj = regs[ip->byte2];
        const tagSDObject &key = lits[ip->wide];
        if ((obj.flags & SDOBJ_FLAG_IMMUTABLE) || key.type != SDTYPE_STRING)
          break;
        tagSDObject v;
        if (obj.type == SDTYPE_INSTANCE)
        {
          const SDInstance *inst = obj.instance;
          const SDClass *cls = inst->klass;
          const uint32_t handle = cls ? cls->memberWord(key) : 0;
          if (!handle)
            break;
          uint32_t index = handle & SDClass::MEMBER_INDEX_MASK;
          v = handle & SDClass::MEMBER_FIELD ? read_through_weak(inst->values[index]) : cls->methods[index];
        }
        else if (obj.type == SDTYPE_TABLE)
        {
          const SDTable::Node *n = obj.table->findStringNode(key);
          if (!n)
            break;
          v = read_through_weak(n->val);
        }
        else if (obj.type == SDTYPE_STRING || obj.type == SDTYPE_ARRAY || obj.type == SDTYPE_INTEGER ||
                 obj.type == SDTYPE_FLOAT || obj.type == SDTYPE_BOOL)
        {
          // A string key names no byte or element and these have no fallback: the
          // type's default delegate answers, as `get` ends up doing (numbers and bools
          // have no members of their own: it goes straight there).
          // `defaultDelegateOf` for these five types.
          const int dd = obj.type == SDTYPE_STRING    ? DD_STRING
                         : obj.type == SDTYPE_ARRAY   ? DD_ARRAY
                         : obj.type == SDTYPE_INTEGER ? DD_INTEGER
                         : obj.type == SDTYPE_FLOAT   ? DD_FLOAT
                                                      : DD_BOOL;
          const tagSDObject &delegate = shared->defaultDelegates[dd].value;
          const SDClass *cls = delegate.type == SDTYPE_CLASS ? delegate.klass : nullptr;
          // As `SDClass::getMember` decodes the member's handle.
          const uint32_t handle = cls ? cls->memberWord(key) : 0;
          if (!handle)
            break;
          uint32_t index = handle & SDClass::MEMBER_INDEX_MASK;
          v = handle & SDClass::MEMBER_FIELD ? read_through_weak(cls->fieldDefaults[index]) : cls->methods[index];
        }
        else
          break;
        if (same_record(regs[ip->target], v))
        {
          // The callee's register holds it already (the last call from here), and with it
          // a reference that keeps it alive while the self register's old value goes.
          FAST_COPY(ip->byte3, regs[ip->byte2]);
        }
        else
        {
          // The callee's reference is taken first: releasing the old value of the self
          // register could free what holds it. It stays in registers on the way (a record
          // put together in memory and read back whole would wait for its stores).
          add_ref(v);
          FAST_COPY(ip->byte3, regs[ip->byte2]);
          FAST_PUT(ip->target, v);
        }
        ip++;
        FAST_NEXT;
      }
      case _OP_GET_LITERAL:
      fast_GET_LITERAL:
      {
        // A cache hit on a field of a locked class's instance or of a small string-keyed
        // table. `getLiteral` leaves the scratch value empty: while it holds something the
        // full path runs.
        const tagSDObject &obj = regs[ip->byte2];
        if ((obj.flags & SDOBJ_FLAG_IMMUTABLE) || !is_null(scratch.value))
          break;
        if (obj.type != SDTYPE_INSTANCE)
        {
          if (obj.type != SDTYPE_TABLE)
            break;
          // The node the hint names, while the table's layout is the one it was taken from.
          const SDTable *t = obj.table;
          uint64_t hint;
          memcpy(&hint, ip + 1, sizeof(hint));
          constexpr uint64_t NODE_BITS = 31;
          const uint64_t i = hint & NODE_BITS;
          if (!t->fingerprint || (hint & ~NODE_BITS) != (t->fingerprint & ~NODE_BITS) || i > t->nodeMask ||
              !SDTable::keysEqual(t->nodes[i].key, lits[ip->wide]))
            break;
          FAST_COPY(ip->target, read_through_weak(t->nodes[i].val));
          ip += 2;
          FAST_NEXT;
        }
        SDInstance *inst = obj.instance;
        const SDClass *cls = inst->klass;
        uint64_t m;
        uint32_t idx;
        if (!cached_member(cls, ip + 1, m, idx))
          break;
        // A field of the class, the commonest hit, is tested for first.
        if ((m & SDClass::MEMBER_NATIVE_READ) == SDClass::MEMBER_FIELD) [[likely]]
        {
          if (idx >= inst->valueCount || idx >= cls->fieldCount())
            break;
          FAST_COPY(ip->target, read_through_weak(inst->values[idx]));
          ip += 2;
          FAST_NEXT;
        }
        if ((m & SDClass::MEMBER_NATIVE_READ) != SDClass::MEMBER_NATIVE_READ && m)
          break;
        // Not a member of the class: a native "_get" with a member reader answers a
        // member the host binds by offset, as `fallbackGet` would. The hint names the
        // class's entry for the name (a hint that only says "not a member" names none).
        // While nothing the entry was resolved from has changed (the "_get", its reader
        // and member table, the accessor there, its plain load, the class's type tag),
        // the entry's plain load is the read, once the call it skips could be made.
        const SDClass::ResolvedRead *entry = nullptr;
        if (m && idx < cls->resolvedCount)
        {
          entry = &cls->resolvedReads[idx];
          tagSDObject out;
          if (entry->loadEpoch == shared->accessorEpoch && memberReadRoom(entry->frameNeed) &&
              loadHostMember(inst, entry->load, out))
          {
            FAST_PUT(ip->target, out);
            ip += 2;
            FAST_NEXT;
          }
        }
        const bool current = entry && entry->epoch == shared->accessorEpoch;
        const tagSDObject &mm = cls->metamethods[MM_GET];
        if (mm.type != SDTYPE_NATIVECLOSURE || !mm.nativeClosure->memberReader || !memberReadAllowed(mm.nativeClosure))
          break;
        const SDTable *accessors = mm.nativeClosure->freeVars[0].table;
        const tagSDObject &key = lits[ip->wide];
        const SDTable::Node *node;
        if (current && entry->node <= accessors->nodeMask && SDTable::keysEqual(accessors->nodes[entry->node].key, key))
          node = &accessors->nodes[entry->node];
        else if (!(node = cacheAccessorNode(accessors, key, const_cast<SDClass *>(cls), const_cast<SDInstruction *>(ip + 1))))
          break;
        // An accessor held through a weak reference is left to the full path.
        const tagSDObject &accessor = node->val;
        if (accessor.type != SDTYPE_NATIVECLOSURE)
          break;
        // The plain load's value stays in registers: a record written field by field
        // in memory and read back whole there would wait for the stores to drain.
        tagSDObject out;
        if (!loadPlainMember(inst, cls, accessor.nativeClosure, out))
        {
          tagSDObject asked = make_null();
          if (!askMemberReader(inst, cls, accessor.nativeClosure, asked))
            break;
          out = asked;
        }
        // A number: nothing to take a reference of.
        FAST_PUT(ip->target, out);
        ip += 2;
        FAST_NEXT;
      }
      case _OP_SET_LITERAL:
      fast_SET_LITERAL:
      {
        // A cache hit on a field of a locked class's instance.
        const tagSDObject &obj = regs[ip->byte2];
        if ((obj.flags & SDOBJ_FLAG_IMMUTABLE) || obj.type != SDTYPE_INSTANCE)
          break;
        SDInstance *inst = obj.instance;
        const SDClass *cls = inst->klass;
        uint64_t m;
        uint32_t idx;
        if (!cached_member(cls, ip + 1, m, idx))
          break;
        if (!m || idx >= inst->valueCount || idx >= cls->fieldCount())
          break;
        {
          // `assign_value` written out: the new value's reference first, then the old one
          // dropped. Nothing reads the instance after that drop, which may free it.
          tagSDObject &slot = inst->values[idx];
          const tagSDObject old = slot;
          copy_record(slot, regs[ip->byte3]);
          add_ref(slot);
          if (is_refcounted(old.type))
          {
            release_value(old);
            regs = stack.data + stackBase;
          }
        }
        if (ip->target != 255)
          FAST_COPY(ip->target, regs[ip->byte3]);
        ip += 2;
        FAST_NEXT;
      }
      default:
        break;
      }
      break;
    }
#undef FAST_SET
#undef FAST_COPY
#undef FAST_PUT
#undef FAST_STORE
#undef FAST_NEXT
  slow:
    currentFrame->ip = ip;
    return FAST_SLOW;
    };
    const int fast = fastLoop();
    if (fast == FAST_DONE)
      return true;
    if (fast == FAST_FAIL)
      FAIL;
  }
    {
    const SDInstruction ins = *currentFrame->ip++;
    const SDInstruction *insPtr = currentFrame->ip - 1;
    if (opcode_has_hint(ins.op))
      currentFrame->ip++;
    switch (ins.op)
    {
    case _OP_DATA_NOP:
      continue;
    case _OP_LOAD:
      assign_value(R(ins.target), K(ins.wide));
      continue;
    case _OP_LOADINT:
      assign_value(R(ins.target), make_integer(ins.wide));
      continue;
    case _OP_LOADFLOAT:
      assign_value(R(ins.target), make_float(float_bits(ins.wide)));
      continue;
    case _OP_DLOAD:
      assign_value(R(ins.target), K(ins.wide));
      assign_value(R(ins.byte2), K(ins.byte3));
      continue;
    case _OP_TAILCALL:
    {
      tagSDObject &callee = R(ins.wide);
      if (callee.type == SDTYPE_CLOSURE && !callee.closure->proto->isGenerator)
      {
        ValueRef c(callee);
        int64_t topBefore = stackTop;
        closeOuters(stackBase);
        for (int64_t i = 0; i < ins.byte3; i++)
          assign_value(R(i), R(ins.byte2 + i));
        if (!enterClosureT<HOOKS>(c.value, currentFrame->target, ins.byte3, stackBase, true))
          FAIL;
        if (stackTop < topBefore)
          stackTop = topBefore;
        continue;
      }
    }
      [[fallthrough]];
    case _OP_CALL:
    case _OP_NULLCALL:
    {
      bool endRun = false;
      if (!callOp<HOOKS>(ins, ins.op == _OP_NULLCALL, result, runTraps, endRun))
        FAIL;
      if (endRun)
        return true;
      continue;
    }
    case _OP_PREPCALL:
    case _OP_PREPCALLK:
    {
      ValueRef key(ins.op == _OP_PREPCALL ? R(ins.wide) : K(ins.wide));
      ValueRef v;
      if (get(R(ins.byte2), key.value, v.value, 0) != GET_FOUND)
        FAIL;
      assign_value(R(ins.byte3), R(ins.byte2));
      move_into(R(ins.target), v.value);
      continue;
    }
    case _OP_GETK:
    case _OP_GET:
    {
      ValueRef key(ins.op == _OP_GET ? R(ins.wide) : K(ins.wide));
      int flags = 0;
      if (!(ins.byte3 & 1))
        flags |= GET_NO_TYPE_METHODS;
      if (ins.byte3 & 8)
        flags |= GET_TYPE_METHODS_ONLY;
      if (ins.byte3 & 2)
        flags |= GET_QUIET;
      ValueRef v;
      int r = get(R(ins.byte2), key.value, v.value, flags);
      if (r == GET_ERROR || (r == GET_NOT_FOUND && !(flags & GET_QUIET)))
        FAIL;
      if (r == GET_FOUND)
        move_into(R(ins.target), v.value);
      else if (!(ins.byte3 & 4))
        set_null(R(ins.target));
      continue;
    }
    case _OP_MOVE:
      assign_value(R(ins.target), R(ins.wide));
      continue;
    case _OP_NEWSLOT:
    case _OP_NEWSLOTK:
    {
      ValueRef key(ins.op == _OP_NEWSLOT ? R(ins.wide) : K(ins.wide));
      if (!newSlot(R(ins.byte2), key.value, R(ins.byte3), false))
        FAIL;
      if (ins.target != 255)
        assign_value(R(ins.target), R(ins.byte3));
      continue;
    }
    case _OP_DELETE:
    {
      ValueRef v;
      if (!deleteSlot(R(ins.wide), R(ins.byte2), v.value))
        FAIL;
      move_into(R(ins.target), v.value);
      continue;
    }
    case _OP_SET:
    case _OP_SETK:
    case _OP_SETI:
    {
      ValueRef key(ins.op == _OP_SET ? R(ins.wide) : ins.op == _OP_SETK ? K(ins.wide) : make_integer(ins.wide));
      if (!set(R(ins.byte2), key.value, R(ins.byte3)))
        FAIL;
      if (ins.target != 255)
        assign_value(R(ins.target), R(ins.byte3));
      continue;
    }
    case _OP_SET_LITERAL:
    {
      // The cache word may sit at any 4-byte boundary: copy it in and out.
      uint64_t hint;
      memcpy(&hint, insPtr + 1, sizeof(hint));
      bool ok = setLiteral(ins, hint);
      memcpy(const_cast<SDInstruction *>(insPtr + 1), &hint, sizeof(hint));
      if (!ok)
        FAIL;
      continue;
    }
    case _OP_GET_LITERAL:
    {
      // The cache word may sit at any 4-byte boundary: copy it in and out.
      uint64_t hint;
      memcpy(&hint, insPtr + 1, sizeof(hint));
      bool ok = getLiteral(ins, hint);
      memcpy(const_cast<SDInstruction *>(insPtr + 1), &hint, sizeof(hint));
      if (!ok)
        FAIL;
      continue;
    }
    case _OP_EQ:
    case _OP_NE:
    {
      bool eq = values_equal(R(ins.byte2), ins.byte3 ? K(ins.wide) : R(ins.wide));
      assign_value(R(ins.target), make_bool(ins.op == _OP_EQ ? eq : !eq));
      continue;
    }
    case _OP_ADD:
    case _OP_SUB:
    case _OP_MUL:
    {
      const tagSDObject &a = R(ins.byte2);
      const tagSDObject &b = R(ins.wide);
      if (a.type == SDTYPE_INTEGER && b.type == SDTYPE_INTEGER)
      {
        uint64_t x = uint64_t(a.integer), y = uint64_t(b.integer);
        uint64_t r = ins.op == _OP_ADD ? x + y : ins.op == _OP_SUB ? x - y : x * y;
        assign_value(R(ins.target), make_integer(int64_t(r)));
        continue;
      }
      if (is_float_or_int(a.type) && is_float_or_int(b.type))
      {
        float x = a.type == SDTYPE_INTEGER ? float(a.integer) : float_value(a);
        float y = b.type == SDTYPE_INTEGER ? float(b.integer) : float_value(b);
        float r = ins.op == _OP_ADD ? x + y : ins.op == _OP_SUB ? x - y : x * y;
        assign_value(R(ins.target), make_float(r));
        continue;
      }
      if (ins.op == _OP_ADD && ins.target == ins.byte2 && appendToSoleString(R(ins.target), b))
        continue;
      ValueRef v;
      if (!arithOp(ins.op == _OP_ADD ? '+' : ins.op == _OP_SUB ? '-' : '*', v.value, a, b))
        FAIL;
      move_into(R(ins.target), v.value);
      continue;
    }
    case _OP_ADDI:
    {
      const tagSDObject &a = R(ins.byte2);
      if (a.type == SDTYPE_INTEGER)
        assign_value(R(ins.target), make_integer(int64_t(uint64_t(a.integer) + uint64_t(int64_t(ins.wide)))));
      else if (a.type == SDTYPE_FLOAT)
        assign_value(R(ins.target), make_float(float_value(a) + float(ins.wide)));
      else
      {
        ValueRef v;
        // byte3 says which source form the word stands for: operand + k, k + operand
        // (the literal was written on the left) or operand - m (k = -m).
        bool ok = ins.byte3 == 1   ? arithOp('+', v.value, make_integer(ins.wide), a)
                  : ins.byte3 == 2 ? arithOp('-', v.value, a, make_integer(-int64_t(ins.wide)))
                                   : arithOp('+', v.value, a, make_integer(ins.wide));
        if (!ok)
          FAIL;
        move_into(R(ins.target), v.value);
      }
      continue;
    }
    case _OP_DIV:
    {
      const tagSDObject &a = R(ins.byte2);
      const tagSDObject &b = R(ins.wide);
      if (a.type == SDTYPE_INTEGER && b.type == SDTYPE_INTEGER)
      {
        if (b.integer == -1 && a.integer == INT64_MIN)
        {
          raiseErrorFmt("integer overflow");
          FAIL;
        }
        if (b.integer == 0)
        {
          raiseErrorFmt("division by zero");
          FAIL;
        }
        assign_value(R(ins.target), make_integer(a.integer / b.integer));
        continue;
      }
      if (is_float_or_int(a.type) && is_float_or_int(b.type))
      {
        float y = b.type == SDTYPE_INTEGER ? float(b.integer) : float_value(b);
        if (y == 0.0f || y != y)
        {
          raiseErrorFmt("float division by zero");
          FAIL;
        }
        float x = a.type == SDTYPE_INTEGER ? float(a.integer) : float_value(a);
        assign_value(R(ins.target), make_float(x / y));
        continue;
      }
      ValueRef v;
      if (!arithOp('/', v.value, a, b))
        FAIL;
      move_into(R(ins.target), v.value);
      continue;
    }
    case _OP_MOD:
    {
      ValueRef v;
      if (!arithOp('%', v.value, R(ins.byte2), R(ins.wide)))
        FAIL;
      move_into(R(ins.target), v.value);
      continue;
    }
    case _OP_BITW:
    {
      ValueRef v;
      if (!bitwiseOp(ins.byte3, v.value, R(ins.byte2), R(ins.wide)))
        FAIL;
      move_into(R(ins.target), v.value);
      continue;
    }
    case _OP_RETURN:
    {
      if (currentFrame->generator)
        killGenerator(currentFrame->generator);
      if (returnFromFrame<HOOKS>(ins.target, ins.wide, result))
        return true;
      continue;
    }
    case _OP_LOADNULLS:
      for (int32_t i = 0; i < ins.wide; i++)
        set_null(R(ins.target + i));
      continue;
    case _OP_LOADROOT:
      assign_value(R(ins.target), rootTable.value);
      continue;
    case _OP_LOADBOOL:
      assign_value(R(ins.target), make_bool(ins.wide != 0));
      continue;
    case _OP_DMOVE:
      assign_value(R(ins.target), R(ins.wide));
      assign_value(R(ins.byte2), R(ins.byte3));
      continue;
    case _OP_JMP:
      currentFrame->ip += ins.wide;
      continue;
    case _OP_JCMP:
    case _OP_JCMPI:
    case _OP_JCMPF:
    case _OP_JCMPK:
    {
      int64_t cmp = 0;
      bool ok = ins.op == _OP_JCMP    ? objCmp(R(ins.byte2), R(ins.target), cmp)
                : ins.op == _OP_JCMPI ? objCmpInt(R(ins.byte2), ins.wide, cmp)
                : ins.op == _OP_JCMPF ? objCmpFloat(R(ins.byte2), float_bits(ins.wide), cmp)
                                      : objCmp(R(ins.byte2), K(ins.target), cmp);
      if (!ok)
        FAIL;
      bool outcome;
      switch (ins.byte3 & 7)
      {
      case 0:
        outcome = cmp > 0;
        break;
      case 2:
        outcome = cmp >= 0;
        break;
      case 3:
        outcome = cmp < 0;
        break;
      case 4:
        outcome = cmp <= 0;
        break;
      case 5:
        outcome = cmp != 0;
        break;
      default:
        FAIL;
      }
      if (int(outcome) == (ins.byte3 >> 3))
        currentFrame->ip += (ins.op == _OP_JCMPI || ins.op == _OP_JCMPF) ? int32_t(signed_byte(ins.target)) : ins.wide;
      continue;
    }
    case _OP_JZ:
      if (int(value_is_false(R(ins.target))) != ins.byte2)
        currentFrame->ip += ins.wide;
      continue;
    case _OP_SETOUTER:
    {
      tagSDObject &ov = currentFrame->closure.closure->outerValues[ins.wide];
      assign_value(ov.type == SDTYPE_OUTER ? *ov.outer->valuePtr : ov, R(ins.byte2));
      if (ins.target != 255)
        assign_value(R(ins.target), R(ins.byte2));
      continue;
    }
    case _OP_GETOUTER:
    {
      const tagSDObject &ov = currentFrame->closure.closure->outerValues[ins.wide];
      assign_value(R(ins.target), ov.type == SDTYPE_OUTER ? *ov.outer->valuePtr : ov);
      if (ins.byte2)
        assign_value(R(ins.byte2), R(ins.byte3));
      continue;
    }
    case _OP_NEWOBJ:
    {
#if defined(ORVAN_FUZZ_BUDGET)
      // One instruction of a loaded stream may ask for a million slots: a budgeted run
      // pays for them (a table's rounded up to its power of two), so that what it
      // allocates is bounded by its budget too. Short of the price, nothing is made and
      // the budget's end stops the run.
      if (ins.byte3 <= 1 &&
          !chargeSlots(ins.byte3 == 0 && ins.wide ? int64_t(std::bit_ceil(uint64_t(ins.wide) + 1)) : int64_t(ins.wide)))
        continue;
#endif
      if (ins.byte3 == 0)
        assign_value(R(ins.target), make_table_value(SDTable::create(shared, ins.wide ? int64_t(ins.wide) + 1 : 0)));
      else if (ins.byte3 == 1)
      {
        SDArray *a = SDArray::create(shared, 0);
        ValueRef h(make_object(SDTYPE_ARRAY, a));
        a->elements.setCapacity(ins.wide ? uint32_t(ins.wide) : 4);
        move_into(R(ins.target), h.value);
      }
      else if (ins.byte3 == 2)
      {
        SDClass *baseCls = nullptr;
        if (ins.wide != -1)
        {
          const tagSDObject &b = R(ins.wide);
          if (b.type != SDTYPE_CLASS)
          {
            raiseErrorFmt("trying to inherit from a %s", value_type_name(b));
            FAIL;
          }
          baseCls = b.klass;
        }
        SDClass *cls = SDClass::create(shared, this, baseCls);
        if (!cls)
          FAIL;
        assign_value(R(ins.target), make_object(SDTYPE_CLASS, cls));
      }
      continue;
    }
    case _OP_APPENDARRAY:
    {
      tagSDObject v;
      switch (ins.byte2)
      {
      case 0:
        v = R(ins.wide);
        break;
      case 1:
        v = K(ins.wide);
        break;
      case 2:
        v = make_integer(ins.wide);
        break;
      case 3:
        v = make_float(float_bits(ins.wide));
        break;
      case 4:
        v = make_bool(ins.wide != 0);
        break;
      default:
        v = make_integer(0);
      }
      tagSDObject &arr = R(ins.target);
      if (arr.type != SDTYPE_ARRAY)
      {
        raiseErrorFmt("indexing %s with %s", value_type_name(arr), value_type_name(v));
        FAIL;
      }
      arr.array->append(v);
      continue;
    }
    case _OP_COMPARITH:
    case _OP_COMPARITH_K:
    {
      ValueRef obj(R(uint32_t(ins.wide) >> 16));
      ValueRef key(ins.op == _OP_COMPARITH ? R(ins.byte2) : K(ins.byte2));
      ValueRef operand(R(ins.wide & 0xFFFF));
      ValueRef v;
      if (!derefInc(ins.byte3, v.value, obj.value, key.value, operand.value, false))
        FAIL;
      move_into(R(ins.target), v.value);
      continue;
    }
    case _OP_INC:
    case _OP_PINC:
    {
      ValueRef obj(R(ins.wide));
      ValueRef key(R(ins.byte2));
      ValueRef v;
      if (!derefInc('+', v.value, obj.value, key.value, make_integer(signed_byte(ins.byte3)), ins.op == _OP_PINC))
        FAIL;
      move_into(R(ins.target), v.value);
      continue;
    }
    case _OP_INCL:
    case _OP_PINCL:
    {
      tagSDObject &a = R(ins.wide);
      int64_t d = signed_byte(ins.byte3);
      ValueRef old(a);
      if (a.type == SDTYPE_INTEGER || a.type == SDTYPE_NULL)
        assign_value(a, make_integer(int64_t(uint64_t(a.integer) + uint64_t(d))));
      else if (a.type == SDTYPE_FLOAT)
        assign_value(a, make_float(float_value(a) + float(d)));
      else
      {
        ValueRef v;
        if (!arithOp('+', v.value, a, make_integer(d)))
          FAIL;
        move_into(R(ins.wide), v.value);
      }
      if (ins.op == _OP_PINCL)
        move_into(R(ins.target), old.value);
      continue;
    }
    case _OP_CMP:
    {
      ValueRef v;
      if (!compareOp(ins.byte3, R(ins.byte2), R(ins.wide), v.value))
        FAIL;
      move_into(R(ins.target), v.value);
      continue;
    }
    case _OP_EXISTS:
    {
      ValueRef v;
      ValueRef savedError(lastError.value);
      int r = get(R(ins.wide), R(ins.byte2), v.value, GET_QUIET | GET_NO_TYPE_METHODS);
      if (r == GET_ERROR)
        lastError.assign(savedError.value);
      assign_value(R(ins.target), make_bool(r == GET_FOUND));
      continue;
    }
    case _OP_INSTANCEOF:
    {
      const tagSDObject &cls = R(ins.wide);
      const tagSDObject &v = R(ins.byte2);
      if (cls.type != SDTYPE_CLASS)
      {
        raiseErrorFmt("cannot apply instanceof between a %s and a %s", value_type_name(cls), value_type_name(v));
        FAIL;
      }
      bool r = false;
      if (v.type == SDTYPE_INSTANCE)
        r = v.instance->instanceOf(cls.klass);
      else if (cls.klass->builtIn)
      {
        uint32_t bt = cls.klass->builtInType;
        if (raw_type(bt) == raw_type(SDTYPE_CLOSURE) || raw_type(bt) == raw_type(SDTYPE_NATIVECLOSURE))
          r = v.type == SDTYPE_CLOSURE || v.type == SDTYPE_NATIVECLOSURE;
        else
          r = raw_type(bt) == raw_type(v.type) && (bt != 0 || v.type == SDTYPE_NULL);
      }
      assign_value(R(ins.target), make_bool(r));
      continue;
    }
    case _OP_AND:
      if (value_is_false(R(ins.byte2)))
      {
        assign_value(R(ins.target), R(ins.byte2));
        currentFrame->ip += ins.wide;
      }
      continue;
    case _OP_OR:
      if (!value_is_false(R(ins.byte2)))
      {
        assign_value(R(ins.target), R(ins.byte2));
        currentFrame->ip += ins.wide;
      }
      continue;
    case _OP_NEG:
    {
      ValueRef v;
      if (!negate(v.value, R(ins.wide)))
        FAIL;
      move_into(R(ins.target), v.value);
      continue;
    }
    case _OP_NOT:
      assign_value(R(ins.target), make_bool(value_is_false(R(ins.wide))));
      continue;
    case _OP_BWNOT:
    {
      const tagSDObject &a = R(ins.wide);
      if (a.type != SDTYPE_INTEGER)
      {
        raiseErrorFmt("attempt to perform a bitwise op on a %s", value_type_name(a));
        FAIL;
      }
      assign_value(R(ins.target), make_integer(~a.integer));
      continue;
    }
    case _OP_CLOSURE:
    {
      SDFunctionProto *p = currentFrame->closure.closure->proto->functions[ins.wide].proto;
      ValueRef c;
      makeClosure(c.value, p);
      move_into(R(ins.target), c.value);
      continue;
    }
    case _OP_YIELD:
    {
      SDGenerator *g = currentFrame->generator;
      if (!g)
      {
        raiseErrorFmt("trying to yield a '%s',only genenerator can be yielded", type_name_of(SDTYPE_GENERATOR));
        FAIL;
      }
      ValueRef v;
      if (ins.target != 255)
        v.assign(R(ins.wide));
      closeOuters(stackBase);
      int32_t trapsOfFrame = currentFrame->trapCount;
      CallFrame *frame = currentFrame;
      if (!yieldGenerator(g, frame))
        FAIL;
      if (ins.target != 255)
        assign_value(R(ins.wide), v.value);
      runTraps -= trapsOfFrame;
      if (returnFromFrame<HOOKS>(ins.target, ins.wide, result))
        return true;
      continue;
    }
    case _OP_RESUME:
    {
      const tagSDObject &g = R(ins.wide);
      if (g.type != SDTYPE_GENERATOR)
      {
        raiseErrorFmt("trying to resume a '%s',only genenerator can be resumed", value_type_name(g));
        FAIL;
      }
      ValueRef gen(g);
      if (!resumeGenerator(gen.value.generator, ins.target, nullptr))
        FAIL;
      runTraps += currentFrame->trapCount;
      continue;
    }
    case _OP_PREFOREACH:
    case _OP_FOREACH:
    {
      int64_t kb = ins.byte2;
      if (ins.op == _OP_PREFOREACH)
      {
        set_null(R(kb));
        set_null(R(kb + 1));
        set_null(R(kb + 2));
      }
      ValueRef container(R(ins.target));
      if (ins.op == _OP_FOREACH && container.value.type == SDTYPE_GENERATOR)
        currentFrame->ip = insPtr + ins.wide;
      CallFrame *before = currentFrame;
      int step = 0;
      if (!forEachStep(container.value, R(kb), R(kb + 1), R(kb + 2), 2, step))
        FAIL;
      if (step == 0)
      {
        runTraps += currentFrame->trapCount;
        continue;
      }
      (void)before;
      if (ins.op == _OP_PREFOREACH)
      {
        if (step == 2)
          currentFrame->ip += ins.wide;
        else
          currentFrame->ip += 1;
      }
      else if (step == 1)
        currentFrame->ip += ins.wide;
      continue;
    }
    case _OP_POSTFOREACH:
      if (R(ins.target).type == SDTYPE_GENERATOR && R(ins.target).generator->state == SDGenerator::DEAD)
        currentFrame->ip += ins.wide;
      continue;
    case _OP_CLONE:
    {
#if defined(ORVAN_FUZZ_BUDGET)
      // A copy of a table made large once would otherwise be free to repeat.
      const tagSDObject &original = R(ins.wide);
      if (!chargeSlots(original.type == SDTYPE_TABLE   ? int64_t(original.table->nodeCount())
                       : original.type == SDTYPE_ARRAY ? int64_t(original.array->size())
                                                       : 0))
        continue;
#endif
      ValueRef v;
      if (!clone(R(ins.wide), v.value))
        FAIL;
      move_into(R(ins.target), v.value);
      continue;
    }
    case _OP_TYPEOF:
    {
      ValueRef v;
      if (!typeOf(R(ins.wide), v.value))
        FAIL;
      move_into(R(ins.target), v.value);
      continue;
    }
    case _OP_PUSHTRAP:
      traps.push_back(TrapRecord{stackBase, stackTop, currentFrame->ip + ins.wide, ins.target});
      currentFrame->trapCount++;
      runTraps++;
      continue;
    case _OP_POPTRAP:
      for (int i = 0; i < ins.target && traps.count; i++)
        traps.count--;
      currentFrame->trapCount -= ins.target;
      runTraps -= ins.target;
      continue;
    case _OP_THROW:
      lastError.assign(R(ins.target));
      FAIL;
    case _OP_NEWSLOTA:
      if (!newSlot(R(ins.wide), R(ins.byte2), R(ins.byte3), (ins.target & 2) != 0))
        FAIL;
      continue;
    case _OP_GETBASE:
    {
      SDClass *b = currentFrame->closure.closure->base;
      if (b)
        assign_value(R(ins.target), make_object(SDTYPE_CLASS, b));
      else
        set_null(R(ins.target));
      continue;
    }
    case _OP_CLOSE:
      closeOuters(stackBase + ins.wide);
      continue;
    case _OP_NULLCOALESCE:
      if (!is_null(R(ins.byte2)))
      {
        assign_value(R(ins.target), R(ins.byte2));
        currentFrame->ip += ins.wide;
      }
      continue;
    case _OP_LOADCALLEE:
      assign_value(R(ins.target), currentFrame->closure);
      if (ins.byte2)
        assign_value(R(ins.byte2), R(ins.byte3));
      continue;
    case _OP_PATCH_DOCOBJ:
    {
      const tagSDObject &docs = shared->docstrings.value;
      if (docs.type == SDTYPE_TABLE)
      {
        tagSDObject oldKey = make_user_pointer(reinterpret_cast<void *>(intptr_t(ins.wide)));
        tagSDObject text;
        if (docs.table->get(oldKey, text))
        {
          ValueRef keep(text);
          tagSDObject newKey = make_user_pointer(R(ins.target).pointer);
          docs.table->newSlot(newKey, keep.value);
          docs.table->remove(oldKey);
        }
      }
      continue;
    }
    case _OP_LOAD_STATIC_MEMO:
    {
      SDFunctionProto *p = currentFrame->closure.closure->proto;
      assign_value(R(ins.target), p->staticMemos[ins.wide]);
      currentFrame->ip += uint32_t(ins.byte2) * 256 + ins.byte3;
      continue;
    }
    case _OP_SAVE_STATIC_MEMO:
    {
      SDFunctionProto *p = currentFrame->closure.closure->proto;
      tagSDObject &v = R(ins.target);
      switch (v.type)
      {
      case SDTYPE_ARRAY:
      case SDTYPE_CLASS:
      case SDTYPE_TABLE:
      case SDTYPE_USERDATA:
      case SDTYPE_INSTANCE:
        v.flags |= SDOBJ_FLAG_IMMUTABLE;
        break;
      default:
        break;
      }
      tagSDObject &memo = p->staticMemos[ins.wide];
      if (is_refcounted(memo.type))
        shared->hostRefs.release(memo);
      assign_value(memo, v);
      if (is_refcounted(v.type))
        shared->hostRefs.addRef(v);
      SDInstruction *placeholder = const_cast<SDInstruction *>(currentFrame->ip - (uint32_t(ins.byte2) * 256 + ins.byte3));
      if (placeholder->target != ins.target)
        assign_value(R(placeholder->target), v);
      placeholder->op = _OP_LOAD_STATIC_MEMO;
      continue;
    }
    case _OP_FREEZE:
      R(ins.wide).flags |= SDOBJ_FLAG_IMMUTABLE;
      assign_value(R(ins.target), R(ins.wide));
      continue;
    case _OP_CHECK_TYPE:
    {
      const tagSDObject &v = R(ins.target);
      if (!(type_mask_bit(v.type) & int64_t(uint32_t(ins.wide))))
      {
        char maskText[160];
        type_mask_to_string(maskText, sizeof(maskText), uint32_t(ins.wide));
        raiseErrorFmt("type '%s' differs from the declared type '%s'", value_type_name(v), maskText);
        FAIL;
      }
      continue;
    }
    default:
      continue;
    }
    }

  unwind:
  {
    ValueRef error(lastError.value);
    if ((shared->notifyAllErrors || (raiseError && runTraps == 0)) && !is_null(error.value))
      callErrorHandler(error.value);
    for (;;)
    {
      if (!currentFrame)
      {
        lastError.assign(error.value);
        return false;
      }
      if (currentFrame->trapCount > 0)
      {
        TrapRecord rec = traps[traps.count - 1];
        traps.count--;
        currentFrame->trapCount--;
        runTraps--;
        int64_t failTop = stackTop;
        stackBase = rec.stackBase;
        stackTop = rec.top;
        currentFrame->ip = rec.handler;
        assign_value(R(rec.errorTarget), error.value);
        for (int64_t i = stackTop; i < failTop; i++)
          set_null(stack.data[i]);
        lastLine = -1;
        lineHint = 0;
        goto dispatch;
      }
      if (debugHookFlag)
        for (int32_t i = 0; i < currentFrame->callCount; i++)
          if (debugHookFlag)
            callDebugHook(HOOK_RETURN, 0);
      if (currentFrame->generator)
        killGenerator(currentFrame->generator);
      bool root = currentFrame->root != 0;
      leaveFrame();
      if (root)
        break;
    }
    lastError.assign(error.value);
    return false;
  }
  }
}

#undef R
#undef K
#undef FAIL
