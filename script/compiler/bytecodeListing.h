// The text listing of function prototypes (literals, memo slots, parameters, locals,
// line table and every instruction with a decoded comment), and the reset of static
// memos back to their not-yet-evaluated form.
#pragma once

#include <stdint.h>

#include "script/compiler/compilerStreams.h"
#include "script/vm/sdFunction.h"

namespace SDCompilation
{
// With nested, the nested prototypes' listings come first. marked: the index of the
// instruction whose line gets '>' (-1: none).
void dump_function_proto(OutputStream &out, const SDFunctionProto *proto, bool nested, int64_t marked);
// The listing of a closure's prototype or of a prototype; any other value writes
// "Object is not a FunctionProto".
void dump_function_value(OutputStream &out, const tagSDObject &value, int64_t marked);
void dump_function_proto_to_stdout(const SDFunctionProto *proto);
void dump_instructions(OutputStream &out, const uint8_t *lineInfo, uint32_t lineCount, const SDInstruction *code,
                       uint32_t codeCount, const tagSDObject *literals, uint32_t literalCount, int64_t marked);
void dump_value(OutputStream &out, const tagSDObject &value);
// printf into a buffer of this call (longer text is cut at 4095 characters).
void listing_printf(OutputStream &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void reset_static_memos(SDFunctionProto *proto, VmSharedState *ss);
} // namespace SDCompilation
