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

// The one list of opcodes, in the order they are numbered in code and in closure
// streams. The enum, the listing's names and the assembler's names are made from it,
// so a new opcode goes here and nowhere else.
// clang-format off
#define SD_OPCODE_LIST(X) \
  X(DATA_NOP) \
  X(LOAD) \
  X(LOADINT) \
  X(LOADFLOAT) \
  X(DLOAD) \
  X(TAILCALL) \
  X(CALL) \
  X(PREPCALL) \
  X(PREPCALLK) \
  X(GETK) \
  X(MOVE) \
  X(NEWSLOT) \
  X(NEWSLOTK) \
  X(DELETE) \
  X(SET) \
  X(SETK) \
  X(SETI) \
  X(GET) \
  X(SET_LITERAL) \
  X(GET_LITERAL) \
  X(EQ) \
  X(NE) \
  X(ADD) \
  X(ADDI) \
  X(SUB) \
  X(MUL) \
  X(DIV) \
  X(MOD) \
  X(BITW) \
  X(RETURN) \
  X(LOADNULLS) \
  X(LOADROOT) \
  X(LOADBOOL) \
  X(DMOVE) \
  X(JMP) \
  X(JCMP) \
  X(JCMPI) \
  X(JCMPF) \
  X(JCMPK) \
  X(JZ) \
  X(SETOUTER) \
  X(GETOUTER) \
  X(NEWOBJ) \
  X(APPENDARRAY) \
  X(COMPARITH) \
  X(COMPARITH_K) \
  X(INC) \
  X(INCL) \
  X(PINC) \
  X(PINCL) \
  X(CMP) \
  X(EXISTS) \
  X(INSTANCEOF) \
  X(AND) \
  X(OR) \
  X(NEG) \
  X(NOT) \
  X(BWNOT) \
  X(CLOSURE) \
  X(YIELD) \
  X(RESUME) \
  X(PREFOREACH) \
  X(POSTFOREACH) \
  X(FOREACH) \
  X(CLONE) \
  X(TYPEOF) \
  X(PUSHTRAP) \
  X(POPTRAP) \
  X(THROW) \
  X(NEWSLOTA) \
  X(GETBASE) \
  X(CLOSE) \
  X(NULLCOALESCE) \
  X(NULLCALL) \
  X(LOADCALLEE) \
  X(PATCH_DOCOBJ) \
  X(LOAD_STATIC_MEMO) \
  X(SAVE_STATIC_MEMO) \
  X(FREEZE) \
  X(CHECK_TYPE)
// clang-format on

enum SDOpcode : uint8_t
{
#define SD_OPCODE_ENUMERATOR(name) _OP_##name,
  SD_OPCODE_LIST(SD_OPCODE_ENUMERATOR)
#undef SD_OPCODE_ENUMERATOR
      _OP_COUNT
};
static_assert(_OP_DATA_NOP == 0 && _OP_CHECK_TYPE == 79, "80 opcodes");

// Opcodes followed by a second word (the inline-cache hint).
inline constexpr bool opcode_has_hint(uint8_t op)
{
  return op == _OP_SET_LITERAL || op == _OP_GET_LITERAL;
}
// Names for listings and the test assembler, without the "_OP_" prefix.
const char *opcode_name(uint8_t op);
