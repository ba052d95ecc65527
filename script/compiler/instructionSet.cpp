/*
 * Builds the opcode name table by expanding the opcode list into quoted strings.
 */
#include "script/compiler/instructionSet.h"

const char *const SD_OPCODE_NAMES[SD_OPCODE_COUNT] = {
#define SD_OPCODE_LISTING_NAME(name) "_OP_" #name,
    SD_OPCODE_LIST(SD_OPCODE_LISTING_NAME)
#undef SD_OPCODE_LISTING_NAME
};
static_assert(SD_OPCODE_COUNT == _OP_COUNT, "one name per opcode");
