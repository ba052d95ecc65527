// The 8-byte instruction word the compiler writes and the interpreter runs.
#pragma once

#include <stdint.h>

struct SDInstruction
{
  int32_t wide;   // literal index, immediate, jump offset, count or slot
  uint8_t op;     // opcode
  uint8_t target; // 255: no target where the opcode allows it
  uint8_t byte2;
  uint8_t byte3;
};
static_assert(sizeof(SDInstruction) == 8, "the instruction word is 8 bytes");
