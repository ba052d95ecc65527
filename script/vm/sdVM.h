// One Marlet script thread: its value stack, call frames and try blocks, the
// register-style interpreter loop (a plain build and one that raises debug-hook
// events), the operators with their metamethods, and the call machinery.
#pragma once

#include "script/vm/sdClass.h"
#include "script/vm/sdFunction.h"


using CallHook = void (*)(SDVM *vm);
using WatchdogHook = bool (*)(SDVM *vm, bool kick);
using NativeDebugHook = void (*)(SDVM *vm, int64_t event, const char *source, int64_t line, const char *name);
// Told of every new statement line the code generator records while this VM compiles.
using CompileLineHook = void (*)(SDVM *vm, const char *sourceName, int64_t line);

inline constexpr int64_t NATIVE_NESTING_LIMIT = 100;
inline constexpr int64_t NATIVE_SUSPEND = -666;
inline constexpr int64_t NATIVE_TAILCALL = -777;

// Get flags.
inline constexpr int GET_RAW = 1;
inline constexpr int GET_QUIET = 2;
inline constexpr int GET_NO_TYPE_METHODS = 4;
inline constexpr int GET_TYPE_METHODS_ONLY = 8;
// Get results.
inline constexpr int GET_FOUND = 0;
inline constexpr int GET_NOT_FOUND = 1;
inline constexpr int GET_ERROR = 2;

// Debug-hook events.
inline constexpr int64_t HOOK_CALL = 99;
inline constexpr int64_t HOOK_RETURN = 114;
inline constexpr int64_t HOOK_LINE = 108;
inline constexpr int64_t HOOK_FINALIZE = 120;
inline constexpr int64_t HOOK_ERROR = 101;

struct CallFrame
{
  const SDInstruction *ip;
  tagSDObject *literals;
  tagSDObject closure;
  SDGenerator *generator;
  int32_t trapCount;
  int32_t prevStackBase;
  int32_t prevTop;
  int32_t target;
  int32_t callCount;
  uint64_t root;
};

struct TrapRecord
{
  int64_t stackBase;
  int64_t top;
  const SDInstruction *handler;
  int64_t errorTarget;
};

// Entry kinds of a run of the loop.
enum ExecuteKind : int
{
  EXEC_CALL = 0,
  EXEC_RESUME_GENERATOR = 1,
  EXEC_RESUME_VM = 2,
  EXEC_RESUME_THROW = 3,
  // EXEC_CALL of a function its caller holds for the whole run (a sort's comparator,
  // held by the sort): the run takes no count of its own.
  EXEC_CALL_HELD = 4,
  // EXEC_CALL_HELD whose returns the caller's CallRepeater may turn into the next call.
  EXEC_CALL_REPEAT = 5
};

// A native that calls one script function for step after step of its work (a sort's
// comparator) without leaving the loop between the calls. Whenever the function returns
// from the frame the run entered, `again` is given the value returned, the frame's
// registers past the arguments already cleared as the return clears them. True: it took
// the value and put the next call's arguments in the frame's first `nargs` registers,
// and the function runs again in the same frame as a new call would. False: it took
// nothing, and the run ends with that value as any run does.
struct CallRepeater
{
  bool (*again)(CallRepeater &self, SDVM *vm, const tagSDObject &value);
  // Set by `executeRepeated`: the function, and how many arguments each call has.
  const void *closure = nullptr;
  int64_t nargs = 0;
};

bool values_equal(const tagSDObject &a, const tagSDObject &b);
bool value_is_false(const tagSDObject &v);

// Script frames one machine may have open at once unless its host sets another limit:
// deeper than any real script goes, well below what exhausts memory.
inline constexpr int64_t DEFAULT_CALL_DEPTH_LIMIT = 1000000;
inline constexpr const char *STACK_OVERFLOW_MESSAGE = "stack overflow";

class SDVM final : public SDCollectable
{
public:
  ValueVector stack;
  int64_t stackTop = 0;
  int64_t stackBase = 0;
  SDOuter *openOuters = nullptr;
  ValueRef rootTable;
  ValueRef lastError;
  ValueRef errorHandler;
  uint8_t debugHookFlag = 0;
  NativeDebugHook nativeDebugHook = nullptr;
  ValueRef scriptDebugHook;
  int64_t hostWords[3] = {-1, 0, 0};
  CallHook callHook = nullptr;
  WatchdogHook watchdogHook = nullptr;
  CompileLineHook compileLineHook = nullptr;
  ValueRef scratch;
  CallFrame *frames = nullptr;
  int64_t frameCount = 0;
  int64_t frameCapacity = 0;
  PlainHeapVector<TrapRecord> traps;
  CallFrame *currentFrame = nullptr;
  // The frame whose instruction pointer the error handler's call moved back onto the
  // failing instruction (-1: none); every other calling frame points past its call.
  int64_t failingFrameIndex = -1;
  void *foreignPointer = nullptr;
  int64_t nativeNesting = 0;
  int64_t metamethodNesting = 0;
  // Script frames a call may open before it fails with "stack overflow" (a script error
  // a `try` can catch): runaway recursion stops long before it exhausts memory.
  int64_t callDepthLimit = DEFAULT_CALL_DEPTH_LIMIT;
  // The lesser of the frames allocated and the depth limit: a call that finds `frameCount`
  // below it needs neither more frames nor the overflow error, which one compare tells.
  int64_t plainFrameRoom = 0;
  void setCallDepthLimit(int64_t frames)
  {
    callDepthLimit = frames;
    plainFrameRoom = frameCapacity < frames ? frameCapacity : frames;
  }
  ReleaseHook releaseHook = nullptr;
  uint8_t suspended = 0;
  uint64_t suspendedRoot = 0;
  int64_t suspendedTarget = -1;
  int64_t suspendedTraps = -1;
  // Handed from `executeRepeated` to the run it starts, which takes it at once.
  CallRepeater *nextRepeater = nullptr;
#if defined(ORVAN_FUZZ_BUDGET)
  // Instructions a run may still execute (fuzz builds only; negative: no limit).
  int64_t instructionBudget = -1;
  // One instruction of the budget pays for this many slots of a new table or array.
  static constexpr int64_t SLOTS_PER_BUDGET_INSTRUCTION = 64;
  // Takes the price of `slots` new slots from the budget; false, with the budget
  // emptied, when it cannot pay them.
  bool chargeSlots(int64_t slots)
  {
    if (instructionBudget < 0)
      return true;
    int64_t price = slots / SLOTS_PER_BUDGET_INSTRUCTION;
    if (price > instructionBudget)
    {
      instructionBudget = 0;
      return false;
    }
    instructionBudget -= price;
    return true;
  }
#endif
  // Whether each instruction the loop executes is counted against a budget (a fuzz
  // build's run that has one).
  bool countsInstructions() const
  {
#if defined(ORVAN_FUZZ_BUDGET)
    return instructionBudget >= 0;
#else
    return false;
#endif
  }

  explicit SDVM(VmSharedState *ss);
  ~SDVM() override;
  bool init(SDVM *creator, int64_t stackSize);

  uint32_t typeQuery() const override { return SDTYPE_THREAD; }
  void mark(CollectableChain &chain) override;
  void finalize() override;
  void destroy() override { heap_delete(heap(), this); }

  // The loop.
  bool execute(const tagSDObject &closure, int64_t nargs, int64_t base, tagSDObject &result, bool raiseError,
               int kind = EXEC_CALL);
  bool executeWithHooks(const tagSDObject &closure, int64_t nargs, int64_t base, tagSDObject &result, bool raiseError,
                        int kind = EXEC_CALL);
  // `execute` of a script function its caller holds, the raise-error flag off, whose
  // `nargs` arguments are the top of the stack at `base`: the repeater may make further
  // calls of it within the same run (a plain function without declared parameter types,
  // entered directly, while no hook is set); any other call runs as `execute` runs it.
  bool executeRepeated(const tagSDObject &closure, int64_t nargs, int64_t base, tagSDObject &result, CallRepeater &repeater);

  // Frames and closures.
  bool enterFrame(int64_t newBase, int64_t newTop, bool tail);
  void leaveFrame();
  template <bool HOOKS> bool enterClosureT(const tagSDObject &closure, int64_t target, int64_t nargs, int64_t base, bool tail);
  bool enterClosure(const tagSDObject &closure, int64_t target, int64_t nargs, int64_t base, bool tail)
  {
    return enterClosureT<false>(closure, target, nargs, base, tail);
  }
  template <bool HOOKS> bool returnFromFrame(int t, int64_t reg, tagSDObject &rootResult);
  bool makeClosure(tagSDObject &target, SDFunctionProto *proto);
  void findOuter(tagSDObject &target, int64_t slot);
  void closeOuters(int64_t lowestSlot);
  void relocateOuters();
  // Sets the value stack's size to `size` slots (new ones null) and re-points the open
  // outers. The buffer grows at least twofold, so that a deep recursion, which grows
  // the stack a little at a time, copies it only a logarithmic number of times.
  void growStack(int64_t size);

  // Generators and iteration.
  bool yieldGenerator(SDGenerator *gen, CallFrame *frame);
  bool resumeGenerator(SDGenerator *gen, int64_t target, tagSDObject *rootResult);
  void killGenerator(SDGenerator *gen);
  bool forEachStep(const tagSDObject &container, tagSDObject &key, tagSDObject &value, tagSDObject &iterator, int exitCode,
                   int &stepResult);
  int64_t suspend();

  // Calls and errors.
  bool callValue(const tagSDObject &callee, int64_t nargs, int64_t base, tagSDObject &result, bool raiseError);
  bool callNative(SDNativeClosure *f, int64_t nargs, int64_t base, tagSDObject &result, int64_t target, bool &suspendOut,
                  bool &tailOut);
  // callNative's body, inline in the call instruction's path (defined and used in sdVM.cpp).
  inline __attribute__((always_inline)) bool runNative(SDNativeClosure *f, int64_t nargs, int64_t base,
                                                       tagSDObject &result, int64_t target, bool &suspendOut,
                                                       bool &tailOut);
  bool createClassInstance(SDClass *cls, tagSDObject &result, tagSDObject &constructor);
  bool tailCall(const tagSDObject &closure, int64_t first, int64_t nargs);
  bool callMetaMethod(const tagSDObject &mm, int64_t nargs, tagSDObject &result);
  void raiseErrorFmt(const char *format, ...) __attribute__((format(printf, 2, 3)));
  void raiseValue(const tagSDObject &v);
  tagSDObject describeValue(const tagSDObject &v);
  void raiseIndexError(const tagSDObject &key);
  void raiseCompareError(const tagSDObject &a, const tagSDObject &b);
  void raiseParamTypeError(int64_t index, int64_t mask, uint32_t type);
  void callErrorHandler(const tagSDObject &error);
  void callDebugHook(int64_t event, int64_t line);

  // Operators.
  bool arithOp(int op, tagSDObject &target, const tagSDObject &left, const tagSDObject &right);
  bool concatStrings(const tagSDObject &left, const tagSDObject &right, tagSDObject &target);
  // `target = target + right` for a string that only `target` holds and a string or
  // integer operand: appends in place of copying the whole text. False (nothing done) when
  // those do not hold; the caller then concatenates as usual.
  bool appendToSoleString(tagSDObject &target, const tagSDObject &right);
  // An ADD of a string and a string or an integer that the next instructions only go on
  // appending to, each an `ADD t, r, t` of a string or an integer in another register,
  // perhaps a LOAD of it into that register first, or an `ADDI t, k, t`, with integer
  // work that reads nothing of the run between them (`"item" + i + ":" + i * 7 % 1000`,
  // `s + "/" + 4`): the run, done as those instructions would do it except that only its
  // last result is interned. Answers the run's last instruction, or null (nothing done)
  // when no run starts at `ip`.
  const SDInstruction *concatRun(const SDInstruction *ip, const tagSDObject *literals);
  // `target = left + right` for string operands, into a new string; false with the error
  // raised.
  bool concatInto(tagSDObject &target, const tagSDObject &left, const tagSDObject &right);
  bool arithIntoRegister(int op, const SDInstruction &ins);
  bool arithMetaMethod(int op, const tagSDObject &left, const tagSDObject &right, tagSDObject &target);
  bool bitwiseOp(int code, tagSDObject &target, const tagSDObject &left, const tagSDObject &right);
  bool negate(tagSDObject &target, const tagSDObject &operand);
  bool objCmp(const tagSDObject &left, const tagSDObject &right, int64_t &out);
  bool objCmpInt(const tagSDObject &v, int64_t i, int64_t &out);
  bool objCmpFloat(const tagSDObject &v, float f, int64_t &out);
  bool compareOp(int code, const tagSDObject &left, const tagSDObject &right, tagSDObject &target);
  bool toString(const tagSDObject &v, tagSDObject &target);
  bool typeOf(const tagSDObject &v, tagSDObject &target);
  int get(const tagSDObject &obj, const tagSDObject &key, tagSDObject &target, int flags);
  bool getFound(const tagSDObject &obj, const tagSDObject &key, tagSDObject &target, int flags)
  {
    return get(obj, key, target, flags) == GET_FOUND;
  }
  int fallbackGet(const tagSDObject &obj, const tagSDObject &key, tagSDObject &target);
  bool readMemberDirect(const tagSDObject &instance, const SDNativeClosure *mm, const tagSDObject &key,
                        tagSDObject &target);
  // Its two steps, inlined where the interpreter reads members (defined in sdVM.cpp only),
  // and the parts of those reads kept out of line.
  inline bool memberReadAllowed(const SDNativeClosure *mm) const;
  // The same for a call that would take frameNeed slots above the top.
  inline bool memberReadRoom(int64_t frameNeed) const;
  inline bool readMemberWith(const SDInstance *inst, const SDClass *cls, const SDNativeClosure *accessor, tagSDObject &target);
  // readMemberWith's plain load alone (false when the accessor declares none that applies).
  inline bool loadPlainMember(const SDInstance *inst, const SDClass *cls, const SDNativeClosure *accessor,
                              tagSDObject &target);
  // A plain load from the instance's host object (false without one).
  inline bool loadHostMember(const SDInstance *inst, const NativeMemberLoad &load, tagSDObject &target);
  bool askMemberReader(const SDInstance *inst, const SDClass *cls, const SDNativeClosure *accessor, tagSDObject &target);
  const SDTable::Node *cacheAccessorNode(const SDTable *accessors, const tagSDObject &key, SDClass *cls, SDInstruction *cache);
  SDClass *defaultDelegateOf(uint32_t type) const;
  bool getTypeMethod(uint32_t type, const tagSDObject &key, tagSDObject &target);
  bool set(const tagSDObject &obj, const tagSDObject &key, const tagSDObject &value);
  int fallbackSet(const tagSDObject &obj, const tagSDObject &key, const tagSDObject &value);
  bool newSlot(const tagSDObject &obj, const tagSDObject &key, const tagSDObject &value, bool isStatic);
  bool deleteSlot(const tagSDObject &obj, const tagSDObject &key, tagSDObject &target);
  bool clone(const tagSDObject &v, tagSDObject &target);
  bool derefInc(int op, tagSDObject &target, const tagSDObject &obj, const tagSDObject &key, const tagSDObject &operand,
                bool postfix);

  // Stack operations (absolute indexes).
  // Inline: natives and the calls they make (a sort's comparator) push and pop for every step.
  void push(const tagSDObject &v)
  {
    assign_value(stack.data[stackTop++], v);
  }
  void pushMoved(tagSDObject &v);
  void pushNull()
  {
    set_null(stack.data[stackTop++]);
  }
  void pop(int64_t n)
  {
    for (; n > 0; n--)
    {
      if (n > PREFETCH_STRING_LINKS_AHEAD)
        prefetch_for_release(&stack.data[stackTop - 1], n - 1, -1);
      popTop();
    }
  }
  void popTop()
  {
    set_null(stack.data[--stackTop]);
  }
  tagSDObject *popKeep();
  void removeAt(int64_t index);
  tagSDObject *top() { return &stack.data[stackTop - 1]; }
  tagSDObject *stackFromTop(int64_t n) { return &stack.data[stackTop + n]; }
  tagSDObject *stackAt(int64_t index) { return &stack.data[index]; }

private:
  // Nulls the stack slots [from, end) (end clipped to the stack), releasing their values.
  void clearSlots(int64_t from, int64_t end);
  template <bool HOOKS>
  bool run(const tagSDObject &closure, int64_t nargs, int64_t base, tagSDObject &result, bool raiseError, int kind);
  bool enterPlainClosure(const tagSDObject &callee, int64_t base, int64_t nargs, int32_t target);
  bool getMetamethodOf(const tagSDObject &v, int index, tagSDObject &out);
  bool callMetamethodWith(const tagSDObject &mm, const tagSDObject *args, int n, tagSDObject &result);
  template <bool HOOKS> bool callOp(const SDInstruction &ins, bool nullCall, tagSDObject &rootResult, int64_t &runTraps,
                                    bool &endRun);
  bool checkType(const tagSDObject &v, int32_t mask);
  bool setLiteral(const SDInstruction &ins, uint64_t &hint);
  bool getLiteral(const SDInstruction &ins, uint64_t &hint);
};

// Makes a VM of the world with the given stack size (a new root table, no base
// library); the first VM of a world becomes its root VM. Holds no reference.
SDVM *create_vm(VmSharedState *ss, int64_t stackSize);
// Installs the raise and "_lock" hooks the object model calls.
void install_interpreter_seam();
