// FunctionCompileState: what the code generator accumulates for one function while it
// is compiled (literals, stack slots and the target stack, outer variables, code with
// its emit-time merges, line entries, loop and trap bookkeeping, nested prototypes),
// and the step that turns it into an SDFunctionProto.
#pragma once

#include <stdint.h>

#include "script/compiler/instructionSet.h"
#include "script/vm/languageBits.h"
#include "script/vm/sdFunction.h"

class CompilationContext;
namespace SDCompilation
{
class Node;
}

// Flag bits of a variable.
inline constexpr uint8_t VF_ASSIGNABLE = 0x01;
inline constexpr uint8_t VF_MEMOIZABLE_INIT = 0x02;
inline constexpr uint8_t VF_PARAMETER = 0x04;
inline constexpr uint8_t VF_DESTRUCTURED = 0x08;
inline constexpr uint8_t VF_FREEZE_INIT = 0x10;
inline constexpr uint8_t VF_PURE_CALL_INIT = 0x20;
inline constexpr uint8_t VF_TOP_LEVEL = 0x40;

struct VariableInfo
{
  uint8_t flags;
  int32_t typeMask; // -1: no declared type
  SDCompilation::Node *initializer;
};

// Slot end of a local that a nested function captured.
inline constexpr uint32_t CAPTURED_END = 0xFFFFFFFFu;
inline constexpr int64_t MAX_SLOTS = 256;
inline constexpr int32_t DEFAULT_LITERAL_LIMIT = 2147483647;

// The interned strings of one compile's names, found by the address of their text. A
// parse keeps each short name once, so a name used all over a program comes back at one
// address, and a hit here spares the world's string table a hash and a bucket walk in
// a table that grows with every name the program has. The text at the address is
// compared each time, so a caller's scratch buffer reused for another name is never
// answered wrongly. A cached string holds a reference, so that no release elsewhere
// frees it while it waits here; a string whose only holder is the cache stays alive
// until the compile ends, since a caller may still use a copy handed out earlier.
class CompileStringCache
{
public:
  explicit CompileStringCache(VmSharedState *ss) : shared(ss), deferred(ss->heap) {}
  ~CompileStringCache();
  CompileStringCache(const CompileStringCache &) = delete;
  CompileStringCache &operator=(const CompileStringCache &) = delete;

  // As make_string (length -1: up to the zero byte); the caller's copy holds no reference.
  tagSDObject get(const char *text, int64_t length = -1);

  // The first names of a compile are not cached, only held: the entries are 48 KiB to
  // clear, more than a short script (an empty one asks for a name or two) ever saves.
  static constexpr uint32_t UNCACHED_NAMES = 64;

private:
  static constexpr uint32_t ENTRY_COUNT = 2048; // a power of two
  struct Entry
  {
    const char *text; // null: empty
    SDString *string;
    uint32_t length; // the string's: longer texts are not kept
    uint32_t plain;  // no zero byte in the text
  };
  void drop(SDString *string);
  // Keeps the string alive until the compile ends, outside the entries.
  tagSDObject hold(const tagSDObject &value);

  VmSharedState *shared;
  Entry *entries = nullptr;             // made once UNCACHED_NAMES were asked for
  uint32_t uncached = 0;                // names asked for before the entries were made
  PlainHeapVector<SDString *> deferred; // put out of the cache while only it held them
};

class FunctionCompileState
{
public:
  FunctionCompileState(VmSharedState *ss, FunctionCompileState *parent, CompilationContext *ctx);
  ~FunctionCompileState();
  FunctionCompileState(const FunctionCompileState &) = delete;
  FunctionCompileState &operator=(const FunctionCompileState &) = delete;

  FunctionCompileState *newChildState(VmSharedState *ss);
  void dropChildState();

  // Instructions and literals.
  void emit(SDInstruction ins);
  void emit(uint8_t op, int64_t target = 0, int64_t wide = 0, int64_t byte2 = 0, int64_t byte3 = 0);
  void setInstructionArg(int64_t pos, int which, int64_t value);
  void setInstructionArgs(int64_t pos, int64_t target, int64_t wide, int64_t byte2, int64_t byte3);
  int32_t literalIndex(const tagSDObject &value, int32_t limit = DEFAULT_LITERAL_LIMIT);
  int32_t intLiteralIndex(int64_t v) { return literalIndex(make_integer(v)); }
  int32_t floatLiteralIndex(float f) { return literalIndex(make_float(f)); }
  // An interned string value (no reference held by the caller's copy).
  tagSDObject makeString(const char *text, int64_t length = -1);
  int64_t instructionCount() const { return instructions.count; }
  SDInstruction &at(int64_t pos) { return instructions[uint32_t(pos)]; }

  // Slots and targets.
  int64_t newTemporary();
  int64_t acquireTarget(int64_t slot);
  int64_t peekTarget(int64_t n) const { return targets[targets.count - 1 - uint32_t(n)]; }
  int64_t releaseTarget();
  void discardTarget();
  // The value the last instruction leaves in slot is not used: a local's postfix step
  // (old value into slot) becomes the plain step.
  void dropPostfixResult(int64_t slot);
  int64_t targetCount() const { return targets.count; }
  int64_t localCount() const { return slots.count; }
  void truncateLocals(int64_t n);
  bool isNamedLocal(int64_t slot) const;
  int64_t declareLocal(const tagSDObject &name, const VariableInfo &info);
  void declareParameter(const tagSDObject &name, int32_t typeMask);
  int64_t findLocal(const tagSDObject &name, VariableInfo *info) const;
  int64_t capturedLocalsAbove(int64_t n) const;
  int64_t findOuter(const tagSDObject &name, VariableInfo *info);

  void addLineInfo(int64_t line, bool isStatement, bool forced);
  void inferPurity();
  // The prototype, holding one reference (the caller's).
  void buildPrototype(ValueRef &out);

  // Position of the construct being generated, for reports without a node.
  void setReportPosition(int32_t line, int32_t column, int32_t width)
  {
    reportLine = line;
    reportColumn = column;
    reportWidth = width;
  }

  uint32_t languageFlags;
  int64_t returnExpStart = 0;
  PlainHeapVector<LocalVarInfo> slots;
  PlainHeapVector<VariableInfo> varInfos;
  PlainHeapVector<int64_t> targets;
  int64_t stackSize = 0;
  uint8_t varParams = 0, generator = 0, pure = 0, nodiscard = 0;
  PlainHeapVector<int64_t> unresolvedBreaks;
  PlainHeapVector<int64_t> unresolvedContinues;
  PlainHeapVector<int64_t> codeBlockResults;
  ValueVector functions;
  ValueVector parameters;
  PlainHeapVector<int32_t> paramTypeMasks;
  int32_t resultTypeMask = -1;
  PlainHeapVector<OuterVarInfo> outerVars; // names and sources hold references
  PlainHeapVector<VariableInfo> outerVarInfos;
  PlainHeapVector<SDInstruction> instructions;
  PlainHeapVector<LocalVarInfo> localVarRecords; // names hold references
  // The literals in index order, each holding a reference, and an open-addressed index
  // of them by type and bits (the key equality of a table): a lookup is one probe that
  // reads no string, a slot of eight bytes sends it to the list only when the tag of its
  // hash agrees, and both lists keep their room from one function to the next.
  struct LiteralSlot
  {
    uint32_t tag;   // the low half of the literal's hash
    uint32_t index; // the literal's index + 1; 0: empty
  };
  ValueVector literalValues;
  PlainHeapVector<LiteralSlot> literalSlots; // all capacity in use, a power of two
  ValueRef name;
  ValueRef sourceName;
  int64_t literalCount = 0;
  PlainHeapVector<uint64_t> lineEntries; // index | line << 32 | statement << 63
  FunctionCompileState *parent;
  PlainHeapVector<int64_t> breakTraps;
  PlainHeapVector<int64_t> continueTraps;
  PlainHeapVector<int64_t> blockStackSizes;
  PlainHeapVector<int64_t> defaultParamSlots;
  int64_t lastLine = 0;
  int64_t openTraps = 0;
  int64_t capturedLocals = 0;
  int64_t hoistedCount = 0;
  int64_t staticMemoCount = 0;
  bool mergeAllowed = true;
  VmSharedState *shared;
  // The compile's name strings (null: straight from the string table); children share
  // their parent's.
  CompileStringCache *names;
  PlainHeapVector<FunctionCompileState *> children;
  CompilationContext *context;

private:
  // Dropped children wait here for the next newChildState: a program's functions are
  // compiled one after another, and a reused state keeps the room its lists grew to.
  PlainHeapVector<FunctionCompileState *> spareChildren;
  // Lets go of every reference and empties every list, keeping their room.
  void releaseContents();
  // Empties the literal lists, keeping their room.
  void clearLiterals();
  void growLiteralSlots();
  // The state a new child of p starts in, over a state releaseContents emptied.
  void restart(FunctionCompileState *p);

  bool loadsTemporaryOperand(const SDInstruction &p, const SDInstruction &n) const;
  void reportTooMany(const char *what);
  void checkSlotLimit();

  int32_t reportLine = 0, reportColumn = 0, reportWidth = 1;
};
