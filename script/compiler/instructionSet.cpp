#include "script/compiler/instructionSet.h"

const char *const SD_OPCODE_NAMES[SD_OPCODE_COUNT] = {
    "_OP_DATA_NOP",     "_OP_LOAD",          "_OP_LOADINT",      "_OP_LOADFLOAT",        "_OP_DLOAD",
    "_OP_TAILCALL",     "_OP_CALL",          "_OP_PREPCALL",     "_OP_PREPCALLK",        "_OP_GETK",
    "_OP_MOVE",         "_OP_NEWSLOT",       "_OP_NEWSLOTK",     "_OP_DELETE",           "_OP_SET",
    "_OP_SETK",         "_OP_SETI",          "_OP_GET",          "_OP_SET_LITERAL",      "_OP_GET_LITERAL",
    "_OP_EQ",           "_OP_NE",            "_OP_ADD",          "_OP_ADDI",             "_OP_SUB",
    "_OP_MUL",          "_OP_DIV",           "_OP_MOD",          "_OP_BITW",             "_OP_RETURN",
    "_OP_LOADNULLS",    "_OP_LOADROOT",      "_OP_LOADBOOL",     "_OP_DMOVE",            "_OP_JMP",
    "_OP_JCMP",         "_OP_JCMPI",         "_OP_JCMPF",        "_OP_JCMPK",            "_OP_JZ",
    "_OP_SETOUTER",     "_OP_GETOUTER",      "_OP_NEWOBJ",       "_OP_APPENDARRAY",      "_OP_COMPARITH",
    "_OP_COMPARITH_K",  "_OP_INC",           "_OP_INCL",         "_OP_PINC",             "_OP_PINCL",
    "_OP_CMP",          "_OP_EXISTS",        "_OP_INSTANCEOF",   "_OP_AND",              "_OP_OR",
    "_OP_NEG",          "_OP_NOT",           "_OP_BWNOT",        "_OP_CLOSURE",          "_OP_YIELD",
    "_OP_RESUME",       "_OP_PREFOREACH",    "_OP_POSTFOREACH",  "_OP_FOREACH",          "_OP_CLONE",
    "_OP_TYPEOF",       "_OP_PUSHTRAP",      "_OP_POPTRAP",      "_OP_THROW",            "_OP_NEWSLOTA",
    "_OP_GETBASE",      "_OP_CLOSE",         "_OP_NULLCOALESCE", "_OP_NULLCALL",         "_OP_LOADCALLEE",
    "_OP_PATCH_DOCOBJ", "_OP_LOAD_STATIC_MEMO", "_OP_SAVE_STATIC_MEMO", "_OP_FREEZE",    "_OP_CHECK_TYPE",
};
static_assert(SD_OPCODE_COUNT == _OP_COUNT, "one name per opcode");
