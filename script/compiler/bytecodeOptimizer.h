// BytecodeOptimizer: rewrites one function's finished instruction list before its
// prototype is built. It folds constant loads into the arithmetic, add-immediate and
// compare-and-jump instructions that use them, drops jumps to the next word, and makes
// jumps that land on unconditional jumps go straight to where those lead, keeping every
// jump offset, static-memo distance, local scope and line entry consistent.
#pragma once

#include <stdint.h>

#include <vector>

#include "script/compiler/funcState.h"

struct JumpRecord
{
  int32_t initialPosition, position, initialTarget, target;
  uint8_t modified, kind;
};

// The optimizer's working lists. One compile optimizes thousands of small functions one
// after another: kept by the code generator from one function to the next, the lists
// keep their room instead of being allocated and freed again for every function.
struct OptimizerScratch
{
  struct ScopeSpan
  {
    uint32_t slot, start, end, maxEnd;
  };

  int64_t count = 0;                // instructions when the cycle began
  std::vector<JumpRecord> records;  // one per jump and static-memo word
  std::vector<uint32_t> origOf;     // word now at an index -> its index when the cycle began
  std::vector<int32_t> recordOf;    // by first index: its jump record, or -1
  std::vector<uint32_t> targetHits; // by first index: records now landing on that word
  std::vector<uint32_t> startHits;  // by first index: local scopes now starting at that word
  std::vector<uint8_t> deleted;     // by first index
  std::vector<int64_t> shift;       // shift[D + 1] += n for a deletion of n words from D
  std::vector<int64_t> lastKept;    // by first index: where the last word kept up to it went
  std::vector<ScopeSpan> scopes;    // sorted by slot, then start
  uint32_t slotBegin[MAX_SLOTS + 1]; // valid up to slotsWithScopes
  uint32_t slotsWithScopes = 0;      // the highest slot with a scope, plus one
  bool anyDeleted = false;

  // A gap buffer over the instruction array: words [0, w) are final, the window's words
  // are [r, count).
  int64_t w = 0, r = 0;

  bool inScope(uint32_t slot, uint32_t at) const;
};

class BytecodeOptimizer
{
public:
  BytecodeOptimizer(FunctionCompileState *fs, OptimizerScratch &scratch);
  BytecodeOptimizer(const BytecodeOptimizer &) = delete;
  BytecodeOptimizer &operator=(const BytecodeOptimizer &) = delete;

  void optimize();

private:
  using Scratch = OptimizerScratch;

  void collectRecords(Scratch &s);
  void foldConstants(Scratch &s);
  void removeEmptyJumps(Scratch &s);
  void fixOffsets(Scratch &s);
  void threadJumps();

  Scratch &scratch;
  std::vector<JumpRecord> &records;
  FunctionCompileState *state;
  bool modified = false;
};
