// The compiler's view of the instruction set: the opcode names the listing prints
// ("_OP_DATA_NOP" .. "_OP_CHECK_TYPE", in opcode order) and the operand sub-codes the
// generator writes. The word layout and the opcode numbers are the interpreter's
// (script/vm/sdInstruction.h); both sides compile against the same header.
#pragma once

#include "script/vm/sdInstruction.h"

inline constexpr int SD_OPCODE_COUNT = _OP_COUNT;
extern const char *const SD_OPCODE_NAMES[SD_OPCODE_COUNT];

// The listing's name of an opcode, or null above 79.
inline const char *sd_opcode_name(uint32_t op)
{
  return op < uint32_t(SD_OPCODE_COUNT) ? SD_OPCODE_NAMES[op] : nullptr;
}

// Comparison kinds (byte3 of _OP_CMP, low bits of the compare-and-jump words).
enum CmpKind : uint8_t
{
  CMP_G = 0,
  CMP_GE = 2,
  CMP_L = 3,
  CMP_LE = 4,
  CMP_3W = 5,
};
// Bit of byte3 of a compare-and-jump: jump when the comparison holds.
inline constexpr uint8_t JCMP_JUMP_WHEN_TRUE = 0x08;

// Bitwise kinds (byte3 of _OP_BITW).
enum BitwKind : uint8_t
{
  BW_AND = 0,
  BW_OR = 2,
  BW_XOR = 3,
  BW_SHIFTL = 4,
  BW_SHIFTR = 5,
  BW_USHIFTR = 6,
};

// Get flags (byte3 of _OP_GET, _OP_GETK, _OP_GET_LITERAL).
inline constexpr uint8_t GETF_DEFAULT_DELEGATE = 0x01;
inline constexpr uint8_t GETF_NULL_SAFE = 0x02;
inline constexpr uint8_t GETF_KEEP_TARGET = 0x04;
inline constexpr uint8_t GETF_BUILTIN_MEMBER = 0x08;

// Object kinds (byte3 of _OP_NEWOBJ).
inline constexpr uint8_t NOT_TABLE = 0;
inline constexpr uint8_t NOT_ARRAY = 1;
inline constexpr uint8_t NOT_CLASS = 2;

// Append kinds (byte2 of _OP_APPENDARRAY).
inline constexpr uint8_t AAT_STACK = 0;
inline constexpr uint8_t AAT_LITERAL = 1;
inline constexpr uint8_t AAT_INT = 2;
inline constexpr uint8_t AAT_FLOAT = 3;
inline constexpr uint8_t AAT_BOOL = 4;

// New-slot flags (target of _OP_NEWSLOTA).
inline constexpr uint8_t NEWSLOTA_STATIC = 0x02;

// Return kinds (target of _OP_RETURN and _OP_YIELD).
inline constexpr uint8_t RETURN_NOTHING = 255;
inline constexpr uint8_t RETURN_VALUE = 1;

// byte3 of _OP_ADDI: which source form the word stands for, so that an operand that
// is not a number meets the operator as written. 0: operand + immediate.
inline constexpr uint8_t ADDI_LITERAL_LEFT = 1; // immediate + operand
inline constexpr uint8_t ADDI_FROM_SUB = 2;     // operand - (-immediate)

// Target 255: the result is not stored.
inline constexpr uint8_t NO_TARGET = 255;
