// Bytecode written as text, one instruction a line, for tests, fuzz seeds, benchmarks
// and the demo. Lines:
//   .func NAME [params=N] [stack=N] [vararg] [generator] [source=TEXT]   (nests; .end closes)
//   .lit VALUE        a literal in order (VALUE: 5, 1.5, "text", null, true, false)
//   .outer KIND SOURCE [NAME]    .default REG    .memos N    .line N [stmt]
//   .local NAME REG FIRST LAST   a local variable's description (register, scope)
//   LABEL:
//   OPNAME t=.. b=.. c=.. w=..   (name without "_OP_"; unnamed operands are 0)
// Operand values: integers; @LABEL (offset from the next instruction); K:VALUE (index
// of that literal, added when new); F:1.5 (bits of the float); hi:A,lo:B (A<<16|B);
// to:LABEL (LABEL minus this instruction, a memo placeholder's distance) and
// back:LABEL (this instruction plus one minus LABEL, a memo save's distance).
// Everything after ';' is a comment.
#pragma once

#include "script/vm/sdFunction.h"

#include <string>

// Builds the prototype (and its nested ones); false with a message naming the line.
bool assemble_proto(VmSharedState *ss, const std::string &text, ValueRef &outProto, std::string &error);
// The same, wrapped in a closure over the top prototype.
bool assemble_closure(VmSharedState *ss, const std::string &text, ValueRef &outClosure, std::string &error);
