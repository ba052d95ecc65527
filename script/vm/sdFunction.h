// Compiled functions and what runs them: prototypes (one VM-heap block holding every
// array), closures with their outer cells and default values, native closures,
// generators, user data, and the instruction-to-line table.
#pragma once

#include "script/vm/sdInstruction.h"
#include "script/vm/sharedState.h"

struct OuterVarInfo
{
  uint32_t kind; // 0: a register of the creating frame; 1: an outer of the creating closure
  uint8_t flag;  // 1 when created; carried through the closure stream
  tagSDObject name;
  tagSDObject source; // integer register or outer index
};

struct LocalVarInfo
{
  tagSDObject name;
  uint32_t firstInstruction;
  uint32_t lastInstruction;
  uint32_t reg;
  uint8_t flag;
};

// Line table: a 32-bit header (bit 31 compact form, bits 0-30 base line), then the
// entries by instruction index. Compact entry: index byte, then step flag (bit 7)
// and line offset (bits 0-6). Wide entry: signed 32-bit index, then step flag
// (bit 31) and line offset (bits 0-30).
namespace linetable
{
inline constexpr uint32_t COMPACT_BIT = 0x80000000u;
inline constexpr uint64_t HEADER_BYTES = 4;
inline constexpr uint64_t COMPACT_ENTRY_BYTES = 2;
inline constexpr uint64_t WIDE_ENTRY_BYTES = 8;
inline constexpr uint64_t area_bytes(uint32_t entries, bool compact)
{
  return (HEADER_BYTES + entries * (compact ? COMPACT_ENTRY_BYTES : WIDE_ENTRY_BYTES) + 7) & ~uint64_t(7);
}
} // namespace linetable

// The line of an instruction over a bare table; *hint (may be null) speeds up
// consecutive lookups; *isStatement (may be null) gets the step flag.
int64_t line_info_lookup(const uint8_t *table, uint32_t entryCount, int64_t instruction, int64_t *hint, bool *isStatement);

class SDFunctionProto final : public SDCollectable
{
public:
  VmHeap *protoHeap;
  ValueRef sourceName;
  ValueRef name;
  uint32_t languageFeatures = 0;
  int32_t resultTypeMask = -1;
  uint8_t isGenerator = 0;
  uint8_t pure = 0;
  uint8_t nodiscard = 0;
  uint8_t hoisted = 0; // set by the compiler's closure hoisting; the VM never reads it
  // Whether a parameter after `this` (the rest array's excepted) declares a type: 0 until
  // the first call looks, then 1 (none) or 2 (some). The masks never change once built.
  uint8_t typedParams = 0;
  // The argument count + 1 of a function whose frame a script call pushes with no check
  // beyond that count (no rest array, not a generator, no declared parameter type): the
  // first such call sets it, and it stays 0 for any other function.
  uint16_t plainEntry = 0;
  uint32_t stackSize = 0;
  uint32_t varParams = 0;
  uint8_t *lineInfo;
  uint32_t lineInfoCount;
  tagSDObject *staticMemos;
  uint32_t staticMemoCount;
  LocalVarInfo *localVarInfos;
  uint32_t localVarInfoCount;
  tagSDObject *literals;
  uint32_t literalCount;
  tagSDObject *functions;
  uint32_t functionCount;
  tagSDObject *parameters;
  uint32_t parameterCount;
  OuterVarInfo *outerVarInfos;
  uint32_t outerVarCount;
  int32_t *paramTypeMasks;
  int32_t *defaultParams;
  uint32_t defaultParamCount;
  uint32_t allocBytes; // the size of the one block
  uint32_t instructionCount;
  SDInstruction instructions[1];

  struct Counts
  {
    uint32_t instructions = 0, literals = 0, parameters = 0, functions = 0, outerVars = 0, lineInfos = 0;
    bool compactLines = false;
    uint32_t localVars = 0, defaultParams = 0, staticMemos = 0;
  };
  static uint64_t blockSize(const Counts &c);
  static SDFunctionProto *create(VmSharedState *ss, uint32_t languageFeatures, const Counts &c);
  // The same with the counts in the compiler's order.
  static SDFunctionProto *create(VmSharedState *ss, uint32_t languageFeatures, uint32_t instructions, uint32_t literals,
                                 uint32_t parameters, uint32_t functions, uint32_t outerVars, uint32_t lineInfos,
                                 bool compactLines, uint32_t localVars, uint32_t defaultParams, uint32_t staticMemos);

  // The n-th local description live at instruction op (array order), or null. The
  // interpreter pushes the value of its register. For a frame that is running a call,
  // op is the instruction after the call, and a local whose scope ends with the call
  // (its last instruction is op - 1) counts as live too.
  bool hasTypedParams()
  {
    if (!typedParams)
    {
      typedParams = 1;
      const int64_t typed = varParams ? int64_t(parameterCount) - 1 : int64_t(parameterCount);
      for (int64_t i = 1; i < typed; i++)
        if (uint32_t(paramTypeMasks[i]) + 1 > 1)
          typedParams = 2;
    }
    return typedParams == 2;
  }
  const LocalVarInfo *findLocal(uint32_t n, uint32_t op, bool callingFrame = false) const;
  int64_t lineOf(int64_t instruction, int64_t *hint, bool *isStatement) const
  {
    return line_info_lookup(lineInfo, lineInfoCount, instruction, hint, isStatement);
  }

  uint32_t typeQuery() const override { return SDTYPE_FUNCPROTO; }
  void mark(CollectableChain &chain) override;
  void finalize() override;
  void destroy() override;

private:
  SDFunctionProto(VmSharedState *ss, uint32_t features, const Counts &c, uint64_t bytes);
  ~SDFunctionProto() override;
};

class SDClosure final : public SDCollectable
{
public:
  SDWeakRef *env = nullptr; // one reference on the weak reference
  SDClass *base = nullptr;  // one reference
  SDFunctionProto *proto;   // one reference
  tagSDObject *outerValues;
  tagSDObject *defaultValues;
  uint32_t outerCount;
  uint32_t defaultCount;
  tagSDObject inlineValues[1];

  static SDClosure *create(VmSharedState *ss, SDFunctionProto *proto);
  // Same prototype and environment, outer and default values copied; no base link.
  SDClosure *clone() const;
  void setEnv(SDWeakRef *weak);
  void setBase(SDClass *cls);

  uint32_t typeQuery() const override { return SDTYPE_CLOSURE; }
  void mark(CollectableChain &chain) override;
  void finalize() override;
  void destroy() override;

  static uint64_t allocSize(uint32_t outers, uint32_t defaults);

private:
  SDClosure(VmSharedState *ss, SDFunctionProto *p);
  ~SDClosure() override;
};

class SDOuter final : public SDCollectable
{
public:
  tagSDObject *valuePtr; // the captured register while open; &value once closed
  int64_t regIndex = 0;
  tagSDObject value;
  SDOuter *nextOpen = nullptr;

  explicit SDOuter(VmSharedState *ss) : SDCollectable(ss), valuePtr(&value), value(make_null()) {}
  ~SDOuter() override { release_value(value); }
  static SDOuter *create(VmSharedState *ss) { return ss->make<SDOuter>(ss); }
  bool isClosed() const { return valuePtr == &value; }
  // Copies the captured register into the cell.
  void close();

  uint32_t typeQuery() const override { return SDTYPE_OUTER; }
  void mark(CollectableChain &chain) override;
  void finalize() override { set_null(value); }
  void destroy() override { heap_delete(heap(), this); }
};

class SDNativeClosure final : public SDCollectable
{
public:
  int64_t paramCheck = 0;
  uint32_t freeVarCount;
  int32_t resultTypeMask = -1;
  uint8_t pure = 0;
  uint8_t nodiscard = 0;
  TypeMaskVector typeChecks;
  tagSDObject *freeVars;
  SDWeakRef *env = nullptr;
  NativeFunction function;
  // Set on a "_get" metamethod that has one, and kept only while the call could be skipped
  // (see answersMemberReads): giving the closure parameter checks or an environment, or
  // finalizing it, drops it, so that the VM's member reads need not test those on every read.
  NativeMemberReader memberReader = nullptr;
  NativeMemberLoad memberLoad; // set on a member accessor whose read is a plain load
  ValueRef name;
  tagSDObject inlineValues[1];

  static SDNativeClosure *create(VmSharedState *ss, NativeFunction fn, uint32_t freeVars);
  SDNativeClosure *clone() const;
  void setEnv(SDWeakRef *weak);
  // Whether a member reader may answer for this closure bound as "_get": it checks no
  // parameters, has no environment and takes its member table as its first free variable.
  bool answersMemberReads() const
  {
    return paramCheck == 0 && typeChecks.count == 0 && !env && freeVarCount >= 1 && freeVars[0].type == SDTYPE_TABLE;
  }

  uint32_t typeQuery() const override { return SDTYPE_NATIVECLOSURE; }
  void mark(CollectableChain &chain) override;
  void finalize() override;
  void destroy() override;

  static uint64_t allocSize(uint32_t freeVars);

private:
  SDNativeClosure(VmSharedState *ss, NativeFunction fn, uint32_t n);
  ~SDNativeClosure() override;
};

class SDGenerator final : public SDCollectable
{
public:
  enum State : uint32_t
  {
    RUNNING = 0,
    SUSPENDED = 1,
    DEAD = 2
  };

  ValueRef closure;
  ValueVector savedStack;
  // The interpreter's saved call frame and trap records, kept as it lays them out;
  // it yields and resumes the generator.
  ByteVector savedFrame;
  ByteVector savedTraps;
  uint32_t state = RUNNING;

  SDGenerator(VmSharedState *ss, const tagSDObject &closure);
  static SDGenerator *create(VmSharedState *ss, const tagSDObject &closure) { return ss->make<SDGenerator>(ss, closure); }

  uint32_t typeQuery() const override { return SDTYPE_GENERATOR; }
  void mark(CollectableChain &chain) override;
  void finalize() override;
  void destroy() override { heap_delete(heap(), this); }
};

class SDUserData final : public SDDelegable
{
public:
  int64_t storedSize; // requested payload size + 8
  ReleaseHook releaseHook = nullptr;
  uint64_t typeTag = 0;

  static SDUserData *create(VmSharedState *ss, int64_t payloadSize);
  void *payload() { return reinterpret_cast<uint8_t *>(this) + payloadOffset(); }
  int64_t payloadSize() const { return storedSize - PAYLOAD_EXTRA; }

  uint32_t typeQuery() const override { return SDTYPE_USERDATA; }
  void mark(CollectableChain &chain) override;
  void finalize() override { setDelegate(nullptr); }
  void destroy() override;

  static constexpr int64_t PAYLOAD_EXTRA = 8;
  static constexpr uint64_t payloadOffset() { return (sizeof(SDUserData) + 7) & ~uint64_t(7); }

private:
  SDUserData(VmSharedState *ss, int64_t size) : SDDelegable(ss), storedSize(size + PAYLOAD_EXTRA) {}
  ~SDUserData() override = default;
};
