// The checks of a binary body's param records (name id in the id space, a known type, the
// value inside the data area), made while the records are copied into the tree's memory.
// Pieces of the binary reader; not for other callers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "prog/engine/ioSys/dataBlock/dataBlock.h"

class ParamRecordChecks
{
public:
  // total_names: ids below it are names (at most MAX_NAME_ID + 1); d: the data area's size;
  // string_end: 1 + the offset of its last NUL (0: none), the end of the offsets a string
  // may start at and still end inside the area.
  ParamRecordChecks(uint32_t total_names, uint32_t d, uint32_t string_end);

  // Copies n records from src (any alignment) to dst (the same address: checks in place)
  // and tells whether every one of them is valid. The copy is made either way.
  bool copyAndCheck(DataBlock::Param *dst, const void *src, size_t n) const;
  // The same with the portable code only, whatever the processor offers.
  bool copyAndCheckPortable(DataBlock::Param *dst, const void *src, size_t n) const;
  // Whether copyAndCheck uses the vector unit on this processor.
  static bool usesVectorUnit();

private:
  // A record is valid when its id + 1 (modulo 2^24, so that 0xFFFFFF "unnamed" becomes 0)
  // is at most totalNames, its type's bit is set in typeOk, and its value (plus the type's
  // addend) is at most the type's limit. Strings are the one type that needs two entries:
  // their limit and addend depend on the value's top bit (a name reference), and sit at
  // index 16 + TYPE_STRING for the reference form.
  uint32_t typeOk = 0;
  uint32_t totalNames;
  uint32_t limit[32];
  uint32_t addend[32];
};
