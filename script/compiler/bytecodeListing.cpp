/*
 * Turns function prototypes into a readable text listing and puts evaluated static memos back to
 * their unevaluated form. A prototype's listing runs through its tables and then hands the code to
 * the instruction dump, which prints the raw operands first and a decoded comment after them.
 * Literal operands go through the same value printer as the tables, and formatted text reaches the
 * caller's stream through one bounded printf helper. Listing leaves the prototype unchanged, while
 * the memo reset rewrites its instructions and drops references. Both walks must step over the
 * data word that follows some opcodes, or they would decode data as an instruction.
 */
#include "script/compiler/bytecodeListing.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "script/compiler/instructionSet.h"
#include "script/vm/sdClass.h"
#include "script/vm/sdTable.h"

namespace SDCompilation
{
namespace
{
constexpr size_t LISTING_BUFFER = 4096;
const char RULE[] = "--------------------------------------------------------------------";
// sizeof counts the terminating zero, hence 69 for 68 characters.
static_assert(sizeof(RULE) == 69, "the rule is 68 characters");

// The result points into the string object, so it is valid only as long as that object is. Printed
// with %s, a name ends at its first zero byte.
const char *name_text(const tagSDObject &v)
{
  return v.type == SDTYPE_STRING ? v.string->chars : "<null-name>";
}

// Reinterprets the bits instead of converting the number: 0x3F800000 gives 1.0, not 1065353216.0.
// memcpy does this without breaking the aliasing rules.
float float_from_bits(int32_t wide)
{
  uint32_t bits = uint32_t(wide);
  float f;
  memcpy(&f, &bits, sizeof(f));
  return f;
}

void dump_literal(OutputStream &out, const tagSDObject *literals, uint32_t count, int64_t index)
{
  // The sign is tested before the unsigned comparison, as a negative index would otherwise turn
  // into a huge one. An index outside the table prints "?" so that damaged code can still be
  // listed.
  if (index >= 0 && uint64_t(index) < count)
    dump_value(out, literals[index]);
  else
    out.writeString("?");
}

// Opcodes whose wide field is an offset from the following word. _OP_JCMPI and _OP_JCMPF are left
// out because their wide field holds the constant and their offset sits in target;
// dump_instructions handles them separately.
bool is_jump(uint8_t op)
{
  switch (op)
  {
  case _OP_JMP:
  case _OP_JCMP:
  case _OP_JCMPK:
  case _OP_JZ:
  case _OP_AND:
  case _OP_OR:
  case _OP_NULLCOALESCE:
  case _OP_PREFOREACH:
  case _OP_POSTFOREACH:
  case _OP_FOREACH:
  case _OP_PUSHTRAP: return true;
  default: return false;
  }
}

int64_t memo_distance(const SDInstruction &i)
{
  // A 16-bit distance with the high byte first: byte2 = 1 and byte3 = 4 give 260.
  return int64_t(i.byte2) << 8 | i.byte3;
}

// A placeholder is a _OP_DATA_NOP whose forward distance reaches a save whose
// backward distance leads back to it.
bool is_memo_placeholder(const SDInstruction *code, uint32_t count, uint32_t pos)
{
  const SDInstruction &p = code[pos];
  if (p.op != _OP_DATA_NOP || memo_distance(p) == 0)
    return false;
  // The expression fills the distance - 1 words after the placeholder; the save follows.
  uint64_t save = uint64_t(pos) + uint64_t(memo_distance(p));
  if (save >= count || code[save].op != _OP_SAVE_STATIC_MEMO)
    return false;
  // With a placeholder at 10 and distance 4, the save is at 14; its own distance must be 5, as 14
  // + 1 - 5 = 10. A backward distance that is too large wraps the unsigned value and so fails to
  // match.
  return save + 1 - uint64_t(memo_distance(code[save])) == pos;
}

// Returns the whole first word, format flag included; line_item masks the top bit off to get the
// base line. The table is a byte array, so words are copied out instead of being read through a
// cast pointer.
uint32_t line_base(const uint8_t *lineInfo)
{
  uint32_t header;
  memcpy(&header, lineInfo, 4);
  return header;
}

// Decodes entry i of either table format. There is no bounds check, so i must be below the
// prototype's lineInfoCount.
void line_item(const uint8_t *lineInfo, uint32_t i, uint32_t &index, int64_t &line, bool &statement)
{
  uint32_t header = line_base(lineInfo);
  int64_t base = header & 0x7FFFFFFF;
  if (header & linetable::COMPACT_BIT)
  {
    const uint8_t *item = lineInfo + linetable::HEADER_BYTES + i * linetable::COMPACT_ENTRY_BYTES;
    index = item[0];
    line = base + (item[1] & 0x7F);
    statement = (item[1] & 0x80) != 0;
    return;
  }
  // A wide entry holds the same pair as two 32-bit words, again with the statement flag in the top
  // bit of the second.
  const uint8_t *item = lineInfo + linetable::HEADER_BYTES + i * linetable::WIDE_ENTRY_BYTES;
  uint32_t second;
  memcpy(&index, item, 4);
  memcpy(&second, item + 4, 4);
  line = base + (second & 0x7FFFFFFF);
  statement = (second & 0x80000000u) != 0;
}
// Addresses in hexadecimal after the listing's own "0x" (the C library's "%p" adds one
// of its own on this platform, and "(nil)" for null).
unsigned long long address_of(const void *p)
{
  return (unsigned long long)uintptr_t(p);
}
} // namespace

void listing_printf(OutputStream &out, const char *format, ...)
{
  char buffer[LISTING_BUFFER];
  va_list args;
  va_start(args, format);
  // vsnprintf terminates the text within the buffer, so overlong output is shortened and not
  // overrun. String contents bypass this buffer in dump_value and are therefore not cut.
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  out.writeString(buffer);
}

// Prints one value on one level: arrays and tables show their address and size but not their
// elements, so a container that holds itself cannot cause endless recursion.
void dump_value(OutputStream &out, const tagSDObject &v)
{
  switch (v.type)
  {
  case SDTYPE_NULL: out.writeString("null"); return;
  case SDTYPE_BOOL: out.writeString(v.raw ? "bool(true)" : "bool(false)"); return;
  case SDTYPE_INTEGER: listing_printf(out, "int(%lld)", (long long)v.integer); return;
  case SDTYPE_FLOAT: listing_printf(out, "float(%f)", double(float_value(v))); return;
  case SDTYPE_STRING:
    // Every byte of the string is shown; a zero byte is written as its escape so the
    // listing stays text and the rest of the string is not cut off.
    out.writeString("string(\"");
    for (int64_t i = 0; i < v.string->length; i++)
    {
      if (v.string->chars[i] == 0)
        out.writeString("\\x00");
      else
        out.writeByte(uint8_t(v.string->chars[i]));
    }
    out.writeString("\")");
    return;
  case SDTYPE_ARRAY: listing_printf(out, "array(0x%llx size=%d)", address_of(v.pointer), int(v.array->size())); return;
  case SDTYPE_TABLE: listing_printf(out, "table(0x%llx size=%d)", address_of(v.pointer), int(v.table->usedCount)); return;
  // A closure is shown by its prototype's address, not its own, so two closures made from the same
  // prototype print alike.
  case SDTYPE_CLOSURE:
    listing_printf(out, "%s(0x%llx \"%s\")", value_type_name(v), address_of(v.closure->proto),
                   name_text(v.closure->proto->name.value));
    return;
  case SDTYPE_GENERATOR:
  {
    const tagSDObject &c = v.generator->closure.value;
    // The generator's closure field may hold something other than a closure, so its type is
    // checked before the prototype is followed.
    const char *n = c.type == SDTYPE_CLOSURE ? name_text(c.closure->proto->name.value) : "<null-name>";
    listing_printf(out, "%s(0x%llx \"%s\")", value_type_name(v), address_of(v.pointer), n);
    return;
  }
  case SDTYPE_NATIVECLOSURE:
    listing_printf(out, "%s(0x%llx \"%s\")", value_type_name(v), address_of(v.pointer), name_text(v.nativeClosure->name.value));
    return;
  case SDTYPE_FUNCPROTO:
    listing_printf(out, "%s(0x%llx \"%s\")", value_type_name(v), address_of(v.pointer), name_text(v.proto->name.value));
    return;
  default:
  {
    const char *t = value_type_name(v);
    // A type without a name gets a fallback, because passing null to %s is undefined.
    listing_printf(out, "%s(0x%llx)", t ? t : "unknown", address_of(v.pointer));
    return;
  }
  }
}

void dump_instructions(OutputStream &out, const uint8_t *lineInfo, uint32_t lineCount, const SDInstruction *code,
                       uint32_t codeCount, const tagSDObject *literals, uint32_t literalCount, int64_t marked)
{
  // Kept across iterations and passed to each line lookup, which is asked for ascending
  // instruction indexes.
  int64_t hint = 0;
  bool afterLiteralOp = false;
  for (uint32_t i = 0; i < codeCount; i++)
  {
    bool statement = false;
    int64_t line = line_info_lookup(lineInfo, lineCount, i, &hint, &statement);
    char lineMark = statement ? '-' : ' ';
    // An index of -1 matches no instruction, so nothing is marked.
    char posMark = int64_t(i) == marked ? '>' : ' ';
    const SDInstruction &ins = code[i];
    // The previous opcode owns this word as data. It is printed as 64 raw bits and skips the
    // decoding below, since its op byte does not name an instruction.
    if (afterLiteralOp)
    {
      uint64_t word;
      memcpy(&word, &ins, sizeof(word));
      listing_printf(out, "[line%c%03d]%c[op %03d] HINT (0x%llx)\n", lineMark, int(line), posMark, int(i),
                     (unsigned long long)word);
      afterLiteralOp = false;
      continue;
    }
    const char *name = sd_opcode_name(ins.op);
    switch (ins.op)
    {
    case _OP_LOAD:
    case _OP_DLOAD:
    case _OP_PREPCALLK:
    case _OP_GETK:
      // In these four opcodes wide is a literal index, so the literal is printed in place of the
      // number. _OP_DLOAD carries a second pair: byte2 is the other target slot and byte3 the
      // other literal index.
      listing_printf(out, "[line%c%03d]%c[op %03d] %15s %d ", lineMark, int(line), posMark, int(i), name, ins.target);
      dump_literal(out, literals, literalCount, ins.wide);
      if (ins.op == _OP_DLOAD)
      {
        listing_printf(out, " %d ", ins.byte2);
        dump_literal(out, literals, literalCount, ins.byte3);
      }
      else
        listing_printf(out, " %d %d", ins.byte2, ins.byte3);
      break;
    case _OP_LOADFLOAT:
    case _OP_JCMPF:
      listing_printf(out, "[line%c%03d]%c[op %03d] %15s %d %f %d %d", lineMark, int(line), posMark, int(i), name, ins.target,
                     double(float_from_bits(ins.wide)), ins.byte2, ins.byte3);
      break;
    default:
      if (!name)
        listing_printf(out, "[line%c%03d]%c[op %03d] INVALID INSTRUNCTION (%d)", lineMark, int(line), posMark, int(i), ins.op);
      else
        listing_printf(out, "[line%c%03d]%c[op %03d] %15s %d %d %d %d", lineMark, int(line), posMark, int(i), name, ins.target,
                       ins.wide, ins.byte2, ins.byte3);
      break;
    }
    // Offsets count from the word after the jump: at 20, a wide of 5 leads to 26. In the short
    // compare forms the offset is the signed byte in target, so 0xFD at 20 means -3 and leads to
    // 18.
    if (is_jump(ins.op))
      listing_printf(out, "  // jump to %d", int(int64_t(i) + 1 + ins.wide));
    else if (ins.op == _OP_JCMPI || ins.op == _OP_JCMPF)
      listing_printf(out, "  // jump to %d", int(int64_t(i) + 1 + int8_t(ins.target)));

    switch (ins.op)
    {
    case _OP_DATA_NOP:
      // An ordinary no-op gets no comment. For a real placeholder the printed destination is the
      // word after its save: position 10 with distance 4 gives 15.
      if (is_memo_placeholder(code, codeCount, i))
        listing_printf(out, "  // LOAD_STATIC_MEMO: staticmemo[%d] -> [%d], jump to %d", ins.wide, ins.target,
                       int(int64_t(i) + 1 + memo_distance(ins)));
      break;
    case _OP_LOAD:
    case _OP_LOADINT:
    case _OP_LOADFLOAT:
    case _OP_LOADROOT:
    case _OP_LOADBOOL:
    case _OP_LOADCALLEE: listing_printf(out, "  // -> [%d]", ins.target); break;
    case _OP_DLOAD:
      out.writeString("  //");
      dump_literal(out, literals, literalCount, ins.wide);
      listing_printf(out, " -> [%d], ", ins.target);
      dump_literal(out, literals, literalCount, ins.byte3);
      listing_printf(out, " -> [%d]", ins.byte2);
      break;
    case _OP_CALL: listing_printf(out, "  // (call [%d]) -> [%d]", ins.wide, ins.target); break;
    case _OP_GETK:
    case _OP_GET_LITERAL:
      listing_printf(out, "  // [%d].[", ins.byte2);
      dump_literal(out, literals, literalCount, ins.wide);
      listing_printf(out, "] -> [%d]", ins.target);
      break;
    case _OP_MOVE: listing_printf(out, "  // [%d] -> [%d]", ins.wide, ins.target); break;
    case _OP_GET: listing_printf(out, "  // [%d].[%d] -> [%d]", ins.byte2, ins.wide, ins.target); break;
    // The range is inclusive: target 3 with wide 2 prints [3 .. 4].
    case _OP_LOADNULLS: listing_printf(out, "  // null -> [%d .. %d]", ins.target, int(ins.target + ins.wide - 1)); break;
    case _OP_NEWOBJ:
    {
      static const char *const kinds[] = {"table", "array", "class"};
      listing_printf(out, "  // new %s -> [%d]", ins.byte3 < 3 ? kinds[ins.byte3] : "unknown", ins.target);
      break;
    }
    case _OP_APPENDARRAY:
      listing_printf(out, "  // [%d].append(", ins.target);
      // byte2 decides how wide is read: as a slot, a literal index, an integer, float bits or a
      // truth value.
      switch (ins.byte2)
      {
      case AAT_STACK: listing_printf(out, "[%d]", ins.wide); break;
      case AAT_LITERAL: dump_literal(out, literals, literalCount, ins.wide); break;
      case AAT_INT: listing_printf(out, "%d", ins.wide); break;
      case AAT_FLOAT: listing_printf(out, "%f", double(float_from_bits(ins.wide))); break;
      case AAT_BOOL: out.writeString(ins.wide ? "true" : "false"); break;
      default: out.writeString("unknown"); break;
      }
      out.writeString(")");
      break;
    case _OP_CLOSURE: listing_printf(out, "  // closure -> [%d]", ins.target); break;
    case _OP_NULLCALL: listing_printf(out, "  // (if [%d] then call [%d]) -> [%d]", ins.wide, ins.wide, ins.target); break;
    case _OP_SAVE_STATIC_MEMO:
    {
      // Follows the save's backward distance to its placeholder. The position is checked before
      // the word there is read; outside the code, the target is printed as 0.
      int64_t placeholder = int64_t(i) + 1 - memo_distance(ins);
      int placeholderTarget = placeholder >= 0 && placeholder < int64_t(codeCount) ? code[placeholder].target : 0;
      listing_printf(out, "  // [%d] -> staticmemo[%d], [%d] -> [%d], modify instr at %d", ins.target, ins.wide, ins.target,
                     placeholderTarget, int(placeholder));
      break;
    }
    default: break;
    }
    out.writeString("\n");
    // Set after the instruction has been decoded, so that the next iteration treats the following
    // word as data.
    afterLiteralOp = opcode_has_hint(ins.op);
  }
}

void dump_function_proto(OutputStream &out, const SDFunctionProto *p, bool nested, int64_t marked)
{
  // Nested prototypes come out depth first, before their parent. They are given -1 because the
  // marked index refers to the outermost prototype's code.
  if (nested)
    for (uint32_t i = 0; i < p->functionCount; i++)
      if (p->functions[i].type == SDTYPE_FUNCPROTO)
        dump_function_proto(out, p->functions[i].proto, true, -1);
  listing_printf(out, "SDInstruction sizeof %d\n", int(sizeof(SDInstruction)));
  listing_printf(out, "SDObject sizeof %d\n", int(sizeof(SDObject)));
  listing_printf(out, "%s\n", RULE);
  listing_printf(out, "*****FUNCTION [%s]\n", p->name.value.type == SDTYPE_STRING ? p->name.value.string->chars : "unknown");
  out.writeString("-----LITERALS\n");
  for (uint32_t i = 0; i < p->literalCount; i++)
  {
    listing_printf(out, "[%d] ", int(i));
    dump_value(out, p->literals[i]);
    out.writeString("\n");
  }
  out.writeString("-----STATIC MEMOS\n");
  for (uint32_t i = 0; i < p->staticMemoCount; i++)
  {
    listing_printf(out, "[%d] ", int(i));
    dump_value(out, p->staticMemos[i]);
    out.writeString("\n");
  }
  listing_printf(out, "-----RESULT TYPE MASK = 0x%X\n", unsigned(p->resultTypeMask));
  out.writeString("-----PARAMS\n");
  if (p->varParams)
    out.writeString("<<VARPARAMS>>\n");
  for (uint32_t i = 0; i < p->parameterCount; i++)
  {
    listing_printf(out, "[%d] ", int(i));
    dump_value(out, p->parameters[i]);
    listing_printf(out, ", type mask = 0x%X\n", unsigned(p->paramTypeMasks[i]));
  }
  out.writeString("-----LOCALS\n");
  for (uint32_t i = 0; i < p->localVarInfoCount; i++)
  {
    const LocalVarInfo &l = p->localVarInfos[i];
    listing_printf(out, "[%d] %s \t%d %d\n", int(l.reg), name_text(l.name), int(l.firstInstruction), int(l.lastInstruction));
  }
  out.writeString("-----LINE INFO\n");
  for (uint32_t i = 0; i < p->lineInfoCount; i++)
  {
    uint32_t index;
    int64_t line;
    bool statement;
    line_item(p->lineInfo, i, index, line, statement);
    listing_printf(out, "op [%d] line [%d]%s\n", int(index), int(line), statement ? " dbgstep" : "");
  }
  out.writeString("-----dump\n");
  dump_instructions(out, p->lineInfo, p->lineInfoCount, p->instructions, p->instructionCount, p->literals, p->literalCount,
                    marked);
  out.writeString("-----\n");
  listing_printf(out, "stack size[%d]\n", int(p->stackSize));
  listing_printf(out, "%s\n\n", RULE);
}

void dump_function_value(OutputStream &out, const tagSDObject &value, int64_t marked)
{
  if (value.type == SDTYPE_CLOSURE)
    return dump_function_proto(out, value.closure->proto, true, marked);
  if (value.type == SDTYPE_FUNCPROTO)
    return dump_function_proto(out, value.proto, true, marked);
  // Written without a line break, unlike a listing.
  out.writeString("Object is not a FunctionProto");
}

// Lists just this prototype, leaving out nested ones and marking nothing.
void dump_function_proto_to_stdout(const SDFunctionProto *proto)
{
  FileOutputStream out(stdout);
  dump_function_proto(out, proto, false, -1);
}

void reset_static_memos(SDFunctionProto *p, VmSharedState *ss)
{
  // The nested prototypes are handled before the early return below, because a function without
  // memos may still contain functions that have some.
  for (uint32_t i = 0; i < p->functionCount; i++)
    if (p->functions[i].type == SDTYPE_FUNCPROTO)
      reset_static_memos(p->functions[i].proto, ss);
  if (p->staticMemoCount == 0)
    return;
  for (uint32_t i = 0; i < p->instructionCount; i++)
  {
    SDInstruction &ins = p->instructions[i];
    // Only the opcode is changed back. The slot, memo index and distance stay in the word, so it
    // can still be matched with its save.
    if (ins.op == _OP_LOAD_STATIC_MEMO && ins.wide >= 0 && uint32_t(ins.wide) < p->staticMemoCount)
    {
      tagSDObject &memo = p->staticMemos[ins.wide];
      // The memo's reference is given up before the value is overwritten, else it would leak. Once
      // the memo is null, another load of the same index has nothing left to release.
      if (is_refcounted(memo.type))
        ss->hostRefs.release(memo);
      set_null(memo);
      ins.op = _OP_DATA_NOP;
    }
    // The following word is data, and its op byte could happen to equal _OP_LOAD_STATIC_MEMO.
    if (opcode_has_hint(ins.op))
      i++;
  }
}
} // namespace SDCompilation
