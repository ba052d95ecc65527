// BytecodeOptimizer: rewrites one function's finished instruction list before its
// prototype is built. It folds constant loads into the arithmetic, add-immediate and
// compare-and-jump instructions that use them, drops jumps to the next word, and makes
// jumps that land on unconditional jumps go straight to where those lead, keeping every
// jump offset, static-memo distance, local scope and line entry consistent.
#pragma once

#include <stdint.h>

#include "script/compiler/funcState.h"

struct JumpRecord
{
  int32_t initialPosition, position, initialTarget, target;
  uint8_t modified, kind;
};

class BytecodeOptimizer
{
public:
  explicit BytecodeOptimizer(FunctionCompileState *fs);
  ~BytecodeOptimizer();
  BytecodeOptimizer(const BytecodeOptimizer &) = delete;
  BytecodeOptimizer &operator=(const BytecodeOptimizer &) = delete;

  void optimize();

private:
  struct Scratch;

  void collectRecords(Scratch &s);
  void foldConstants(Scratch &s);
  void removeEmptyJumps(Scratch &s);
  void fixOffsets(Scratch &s);
  void threadJumps();

  PlainHeapVector<JumpRecord> records;
  FunctionCompileState *state;
  bool modified = false;
};
