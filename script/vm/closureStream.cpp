/*
 * Turns a compiled closure into a byte stream and rebuilds one from such a stream. Writing goes
 * from the stream tag through the closure header into a recursive walk of the prototype tree, and
 * reading follows the same path, so the field order in proto_save and proto_load must change
 * together. Writer and Reader wrap the host callbacks and raise the VM error on a short transfer,
 * after which callers just return false. Loading first bounds the counts, then allocates and fills
 * each prototype, and runs validate_proto over the tree only when the top prototype is complete.
 * The result reaches the caller's ValueRef as the last step, so a failed load leaves it as it was.
 */
#include "script/vm/closureStream.h"

#include <vector>

namespace
{
constexpr uint32_t TAG_SDIR = 0x53444952;
// Separates the sections of a prototype. A reader that has drifted out of step with the writer
// usually meets something else here and stops at that section.
constexpr uint32_t TAG_PART = 0x50415254;
constexpr uint32_t TAG_TAIL = 0x5441494C;
constexpr const char *CORRUPT = "invalid or corrupted closure stream";
constexpr const char *READ_FAILED = "io error, read function failure, the origin stream could be corrupted/trucated";
constexpr const char *WRITE_FAILED = "io error (write function failure)";

// Bounds of what a stream may ask for: far above anything the compiler makes, low
// enough that a crafted count cannot exhaust memory or the host stack.
constexpr int64_t MAX_COUNT = int64_t(1) << 20;
// 2^26 is 67108864 bytes for one string, checked before the buffer for it is allocated.
constexpr int64_t MAX_STRING = int64_t(1) << 26;
constexpr int MAX_NESTING = 64;
// With at most 256 registers, the highest index is 255, which still fits an operand byte.
constexpr uint32_t MAX_STACK = 256;
constexpr int64_t MAX_NEWOBJ = int64_t(1) << 20;

// Numbers go out as their bytes in memory, so a stream has the byte order of the machine that
// wrote it. A reader with the other order fails at TAG_SDIR, whose bytes differ when reversed.
struct Writer
{
  SDVM *vm;
  void *user;
  ClosureWriteFn fn;
  // A zero-length write, such as the text of an empty string, still reaches the callback, which
  // must then return 0. Reader::get differs: it skips the callback for zero bytes.
  bool put(const void *p, int64_t n)
  {
    if (fn(user, p, n) != n)
    {
      vm->raiseErrorFmt("%s", WRITE_FAILED);
      return false;
    }
    return true;
  }
  template <typename T> bool num(T v) { return put(&v, sizeof(v)); }
};

// A value of a prototype: its type word, then its payload; only the scalars and strings
// a compiled function holds have one.
bool save_value(Writer &w, const tagSDObject &v)
{
  switch (v.type)
  {
  case SDTYPE_NULL: return w.num<uint32_t>(v.type);
  case SDTYPE_BOOL:
  // Both types share one 64-bit payload taken from the integer member; the type word alone tells
  // them apart when the value is read back.
  case SDTYPE_INTEGER: return w.num<uint32_t>(v.type) && w.num<int64_t>(v.integer);
  case SDTYPE_FLOAT:
  {
    float f = float_value(v);
    return w.num<uint32_t>(v.type) && w.num<float>(f);
  }
  case SDTYPE_STRING:
    // The length comes first and no terminator is written: "ab" takes 4 bytes of type, 8 of length
    // and 2 of text, 14 in all.
    return w.num<uint32_t>(v.type) && w.num<uint64_t>(uint64_t(v.string->length)) && w.put(v.string->chars, v.string->length);
  default: w.vm->raiseErrorFmt("cannot serialize a %s", value_type_name(v)); return false;
  }
}

// Mirror of Writer. Each method returns false with the VM error already raised, so callers can
// chain calls with || and return without raising another.
struct Reader
{
  SDVM *vm;
  void *user;
  ClosureReadFn fn;
  bool get(void *p, int64_t n)
  {
    if (n == 0)
      return true;
    if (fn(user, p, n) != n)
    {
      vm->raiseErrorFmt("%s", READ_FAILED);
      return false;
    }
    return true;
  }
  template <typename T> bool num(T &v) { return get(&v, sizeof(v)); }
  bool tag(uint32_t expected)
  {
    uint32_t t;
    if (!num(t))
      return false;
    if (t != expected)
    {
      vm->raiseErrorFmt("%s", CORRUPT);
      return false;
    }
    return true;
  }
  // Reads a 64-bit count and accepts 0 to MAX_COUNT inclusive. This range is what makes the later
  // casts to uint32_t lossless and keeps products such as count times instruction size far from
  // int64_t overflow.
  bool count(int64_t &n)
  {
    if (!num(n))
      return false;
    if (n < 0 || n > MAX_COUNT)
    {
      vm->raiseErrorFmt("%s", CORRUPT);
      return false;
    }
    return true;
  }
};

// The value encoding read back; a type word outside it is refused with its name.
bool load_value(Reader &r, tagSDObject &out)
{
  uint32_t type;
  if (!r.num(type))
    return false;
  switch (type)
  {
  case SDTYPE_NULL: assign_value(out, make_null()); return true;
  case SDTYPE_BOOL:
  case SDTYPE_INTEGER:
  {
    int64_t i;
    if (!r.num(i))
      return false;
    // The value is built as an integer and then retagged, so a bool keeps the full 64-bit payload
    // it was saved with.
    tagSDObject v = make_integer(i);
    v.type = type;
    assign_value(out, v);
    return true;
  }
  case SDTYPE_FLOAT:
  {
    float f;
    if (!r.num(f))
      return false;
    assign_value(out, make_float(f));
    return true;
  }
  case SDTYPE_STRING:
  {
    uint64_t n;
    if (!r.num(n))
      return false;
    if (n > uint64_t(MAX_STRING))
    {
      r.vm->raiseErrorFmt("%s", CORRUPT);
      return false;
    }
    // One byte more than the text keeps the buffer non-empty for n = 0 and leaves a zero after the
    // last character. The bound on n above also keeps n + 1 from wrapping.
    std::vector<char> text(n + 1);
    if (!r.get(text.data(), int64_t(n)))
      return false;
    assign_value(out, make_string(r.vm->shared, text.data(), int64_t(n)));
    return true;
  }
  default:
  {
    const char *name = type_name_of(type);
    r.vm->raiseErrorFmt("cannot serialize a %s", name ? name : "unknown");
    return false;
  }
  }
}

// Copies four bytes instead of casting the pointer, because p may be unaligned, as with the 2-byte
// entries of a compact line table.
inline uint32_t lo32(const uint8_t *p)
{
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
} // namespace

// ---------------------------------------------------------------------------
// Writing

bool proto_save(const SDFunctionProto *p, SDVM *vm, void *user, ClosureWriteFn fn)
{
  Writer w{vm, user, fn};
  if (!w.num(TAG_PART) || !save_value(w, p->sourceName.value) || !save_value(w, p->name.value) || !w.num(TAG_PART))
    return false;
  // The layout of the line table is recorded in its own first word. It is also sent as a separate
  // byte, since the reader must know the size of the table before it can read it.
  uint8_t compact = (lo32(p->lineInfo) & linetable::COMPACT_BIT) ? 1 : 0;
  if (!w.num<int64_t>(p->languageFeatures) || !w.num<int64_t>(p->literalCount) || !w.num<int64_t>(p->parameterCount) ||
      !w.num<int64_t>(p->outerVarCount) || !w.num<int64_t>(p->localVarInfoCount) || !w.num<int64_t>(p->lineInfoCount) ||
      !w.num<uint8_t>(compact) || !w.num<int64_t>(p->defaultParamCount) || !w.num<int64_t>(p->instructionCount) ||
      !w.num<int64_t>(p->functionCount) || !w.num<int64_t>(p->staticMemoCount) || !w.num(TAG_PART))
    return false;
  for (uint32_t i = 0; i < p->literalCount; i++)
    if (!save_value(w, p->literals[i]))
      return false;
  if (!w.num(TAG_PART))
    return false;
  for (uint32_t i = 0; i < p->parameterCount; i++)
    if (!save_value(w, p->parameters[i]))
      return false;
  if (!w.num(TAG_PART))
    return false;
  for (uint32_t i = 0; i < p->outerVarCount; i++)
  {
    const OuterVarInfo &o = p->outerVarInfos[i];
    // Eight bytes: kind in the first four, flag in the fifth, zeros in the rest so that no
    // indeterminate padding is written. The flag follows again as a sign-extended 64-bit number,
    // and that second copy is the one proto_load uses: 0xFF goes out as -1 and comes back as 255.
    uint8_t word[8] = {};
    memcpy(word, &o.kind, 4);
    word[4] = o.flag;
    if (!w.put(word, 8) || !save_value(w, o.source) || !save_value(w, o.name) || !w.num<int64_t>(int64_t(int8_t(o.flag))))
      return false;
  }
  if (!w.num(TAG_PART))
    return false;
  for (uint32_t i = 0; i < p->localVarInfoCount; i++)
  {
    const LocalVarInfo &l = p->localVarInfos[i];
    // The three words repeat some fields: a holds reg and flag, b the first and last instruction,
    // c the last instruction and reg. proto_load takes the flag from a, the first instruction from
    // b, and the last instruction and reg from c.
    uint8_t a[8] = {}, b[8], c[8];
    memcpy(a, &l.reg, 4);
    a[4] = l.flag;
    memcpy(b, &l.firstInstruction, 4);
    memcpy(b + 4, &l.lastInstruction, 4);
    memcpy(c, &l.lastInstruction, 4);
    memcpy(c + 4, &l.reg, 4);
    if (!save_value(w, l.name) || !w.put(a, 8) || !w.put(b, 8) || !w.put(c, 8))
      return false;
  }
  if (!w.num(TAG_PART) || !w.put(p->lineInfo, int64_t(linetable::area_bytes(p->lineInfoCount, compact))) ||
      !w.num(TAG_PART))
    return false;
  for (uint32_t i = 0; i < p->defaultParamCount; i++)
    if (!w.num<int64_t>(p->defaultParams[i]))
      return false;
  if (!w.num(TAG_PART))
    return false;
  // Cache words go out as 0 and computed memos as placeholders: their values are not
  // carried, so a loaded closure computes them again.
  std::vector<SDInstruction> code(p->instructions, p->instructions + p->instructionCount);
  for (size_t i = 0; i < code.size(); i++)
  {
    // The word after a hinted opcode is data, so it is cleared and stepped over. Without the skip,
    // a cache value that happened to equal _OP_LOAD_STATIC_MEMO would be treated as an
    // instruction.
    if (opcode_has_hint(code[i].op) && i + 1 < code.size())
    {
      code[i + 1] = SDInstruction{};
      i++;
      continue;
    }
    // Only the opcode changes. The operands stay, because validate_proto later checks the
    // placeholder's register, memo index and distance against the matching _OP_SAVE_STATIC_MEMO.
    if (code[i].op == _OP_LOAD_STATIC_MEMO)
      code[i].op = _OP_DATA_NOP;
  }
  if (!w.put(code.data(), int64_t(code.size() * sizeof(SDInstruction))) || !w.num(TAG_PART))
    return false;
  // Nested prototypes are written whole, before this one's trailer of stack size and flags. The
  // reader therefore does not know a parent's stack size while it loads the children.
  for (uint32_t i = 0; i < p->functionCount; i++)
    if (!proto_save(p->functions[i].proto, vm, user, fn))
      return false;
  return w.num<uint32_t>(p->stackSize) && w.num<uint8_t>(p->isGenerator) && w.num<uint8_t>(p->pure) &&
         w.num<uint8_t>(p->nodiscard) && w.num<uint32_t>(p->varParams);
}

bool closure_save(const SDClosure *c, SDVM *vm, void *user, ClosureWriteFn fn)
{
  Writer w{vm, user, fn};
  // The three numbers are the sizes closure_load calls charSize, intSize and floatSize; it refuses
  // a stream with other values.
  return w.num(TAG_SDIR) && w.num<uint32_t>(1) && w.num<uint32_t>(8) && w.num<uint32_t>(4) &&
         proto_save(c->proto, vm, user, fn) && w.num(TAG_TAIL);
}

bool write_closure_stream(SDVM *vm, const tagSDObject &closure, void *user, ClosureWriteFn fn)
{
  if (closure.type != SDTYPE_CLOSURE)
  {
    vm->raiseErrorFmt("cannot serialize a %s", value_type_name(closure));
    return false;
  }
  // Only the top prototype is tested. Nested functions may have outer variables, since those refer
  // to registers or outers of a parent that is in the same stream.
  if (closure.closure->proto->outerVarCount)
  {
    vm->raiseErrorFmt("a closure with free variables bound cannot be serialized");
    return false;
  }
  uint16_t tag = CLOSURE_STREAM_TAG;
  if (fn(user, &tag, sizeof(tag)) != int64_t(sizeof(tag)))
  {
    vm->raiseErrorFmt("io error");
    return false;
  }
  return closure_save(closure.closure, vm, user, fn);
}

// ---------------------------------------------------------------------------
// Reading

namespace
{
// Checks a parent before its children. validate_proto confirms that each entry of functions really
// is a prototype before .proto is followed here, and the children's checks rely on the parent's
// stack size and outer count.
bool validate_tree(const SDFunctionProto *p, const SDFunctionProto *parent)
{
  if (!validate_proto(p, parent))
    return false;
  for (uint32_t i = 0; i < p->functionCount; i++)
    if (!validate_tree(p->functions[i].proto, p))
      return false;
  return true;
}
} // namespace

bool proto_load(SDVM *vm, void *user, ClosureReadFn fn, ValueRef &outProto, const SDFunctionProto *parent, int depth)
{
  Reader r{vm, user, fn};
  // The top prototype has depth 0, so depths 0 to 64 are accepted. The test comes before any read
  // and bounds the recursion below.
  if (depth > MAX_NESTING)
  {
    vm->raiseErrorFmt("%s", CORRUPT);
    return false;
  }
  ValueRef sourceName, name;
  if (!r.tag(TAG_PART) || !load_value(r, sourceName.value) || !load_value(r, name.value) || !r.tag(TAG_PART))
    return false;
  int64_t features, L, P, O, V, N, D, I, F, M;
  uint8_t compact;
  // The order must match the header written by proto_save. The feature word is read with num, not
  // count, because it is not a size and has no range to keep.
  if (!r.num(features) || !r.count(L) || !r.count(P) || !r.count(O) || !r.count(V) || !r.count(N) || !r.num(compact) ||
      !r.count(D) || !r.count(I) || !r.count(F) || !r.count(M))
    return false;
  if (compact > 1)
  {
    vm->raiseErrorFmt("%s", CORRUPT);
    return false;
  }
  SDFunctionProto::Counts c;
  c.instructions = uint32_t(I);
  c.literals = uint32_t(L);
  c.parameters = uint32_t(P);
  c.functions = uint32_t(F);
  c.outerVars = uint32_t(O);
  c.lineInfos = uint32_t(N);
  c.compactLines = compact != 0;
  c.localVars = uint32_t(V);
  c.defaultParams = uint32_t(D);
  c.staticMemos = uint32_t(M);
  // Each count is within its limit by now, but together they could still ask for a huge block, so
  // the total is held to 2^31 bytes before anything is allocated.
  if (SDFunctionProto::blockSize(c) > (uint64_t(1) << 31))
  {
    vm->raiseErrorFmt("%s", CORRUPT);
    return false;
  }
  SDFunctionProto *p = SDFunctionProto::create(vm->shared, uint32_t(uint64_t(features)), c);
  // From here on the prototype is held through this reference; the failure exits below have no
  // release of their own.
  ValueRef hold(make_object(SDTYPE_FUNCPROTO, p));
  p->sourceName.assign(sourceName.value);
  p->name.assign(name.value);
  if (!r.tag(TAG_PART))
    return false;
  for (int64_t i = 0; i < L; i++)
    if (!load_value(r, p->literals[i]))
      return false;
  if (!r.tag(TAG_PART))
    return false;
  for (int64_t i = 0; i < P; i++)
    if (!load_value(r, p->parameters[i]))
      return false;
  if (!r.tag(TAG_PART))
    return false;
  for (int64_t i = 0; i < O; i++)
  {
    OuterVarInfo &o = p->outerVarInfos[i];
    uint8_t word[8];
    int64_t flag;
    if (!r.get(word, 8) || !load_value(r, o.source) || !load_value(r, o.name) || !r.num(flag))
      return false;
    o.kind = lo32(word);
    o.flag = uint8_t(flag);
  }
  if (!r.tag(TAG_PART))
    return false;
  for (int64_t i = 0; i < V; i++)
  {
    LocalVarInfo &l = p->localVarInfos[i];
    uint8_t a[8], b[8], cw[8];
    if (!load_value(r, l.name) || !r.get(a, 8) || !r.get(b, 8) || !r.get(cw, 8))
      return false;
    l.firstInstruction = lo32(b);
    l.lastInstruction = lo32(cw);
    l.reg = lo32(cw + 4);
    l.flag = a[4];
  }
  if (!r.tag(TAG_PART))
    return false;
  uint64_t lineBytes = linetable::area_bytes(uint32_t(N), compact != 0);
  if (!r.get(p->lineInfo, int64_t(lineBytes)))
    return false;
  // The area was sized by the separate byte, while validate_proto picks the entry size from the
  // bit in the table itself. If the two disagreed, 8-byte entries could be looked up in an area
  // sized for 2-byte ones.
  if (((lo32(p->lineInfo) & linetable::COMPACT_BIT) != 0) != (compact != 0))
  {
    vm->raiseErrorFmt("%s", CORRUPT);
    return false;
  }
  if (!r.tag(TAG_PART))
    return false;
  for (int64_t i = 0; i < D; i++)
  {
    int64_t pos;
    if (!r.num(pos))
      return false;
    // Checked while still 64 bits wide, so that a large value cannot be cut down to a valid one by
    // the cast to int32_t. Whether the register exists is decided later, in validate_proto.
    if (pos < 0 || pos > 255)
    {
      vm->raiseErrorFmt("%s", CORRUPT);
      return false;
    }
    p->defaultParams[i] = int32_t(pos);
  }
  if (!r.tag(TAG_PART))
    return false;
  if (!r.get(p->instructions, I * int64_t(sizeof(SDInstruction))) || !r.tag(TAG_PART))
    return false;
  for (int64_t i = 0; i < F; i++)
  {
    ValueRef nested;
    // A nested prototype comes back filled but not yet validated; that happens when the call at
    // depth 0 reaches its end.
    if (!proto_load(vm, user, fn, nested, p, depth + 1))
      return false;
    assign_value(p->functions[i], nested.value);
  }
  uint32_t stackSize, varParams;
  uint8_t gen, pure, nodiscard;
  if (!r.num(stackSize) || !r.num(gen) || !r.num(pure) || !r.num(nodiscard) || !r.num(varParams))
    return false;
  p->stackSize = stackSize;
  p->isGenerator = gen;
  p->pure = pure;
  p->nodiscard = nodiscard;
  p->varParams = varParams;
  // The stream carries no type masks, so each starts at -1, which has all bits set.
  for (int64_t i = 0; i < P; i++)
    p->paramTypeMasks[i] = -1;
  // Hints start at 0 and memo values are not carried.
  for (int64_t i = 0; i < I; i++)
  {
    // Done even though proto_save already clears these words, since the bytes read need not come
    // from it. A hinted opcode in the very last word has no cache to clear and is left for
    // validate_proto to refuse.
    if (opcode_has_hint(p->instructions[i].op) && i + 1 < I)
    {
      p->instructions[++i] = SDInstruction{};
      continue;
    }
    if (p->instructions[i].op == _OP_LOAD_STATIC_MEMO)
      p->instructions[i].op = _OP_DATA_NOP;
  }
  // A prototype is checked against its parent, whose trailer comes after its nested
  // prototypes: the whole tree is checked once the top one is complete.
  (void)parent;
  // Only depth 0 validates. A caller passing another depth gets a prototype whose operands and
  // jumps have not been checked.
  if (depth == 0 && !validate_tree(p, nullptr))
  {
    vm->raiseErrorFmt("%s", CORRUPT);
    return false;
  }
  outProto.assign(hold.value);
  return true;
}

bool closure_load(SDVM *vm, void *user, ClosureReadFn fn, ValueRef &outClosure)
{
  Reader r{vm, user, fn};
  uint32_t charSize, intSize, floatSize;
  if (!r.tag(TAG_SDIR) || !r.num(charSize) || !r.num(intSize) || !r.num(floatSize))
    return false;
  if (charSize != 1 || intSize != 8 || floatSize != 4)
  {
    vm->raiseErrorFmt("%s", CORRUPT);
    return false;
  }
  ValueRef proto;
  // The tail tag is read before the closure is created, so a stream cut off after the prototype
  // yields no closure.
  if (!proto_load(vm, user, fn, proto, nullptr, 0) || !r.tag(TAG_TAIL))
    return false;
  outClosure.assign(make_object(SDTYPE_CLOSURE, SDClosure::create(vm->shared, proto.value.proto)));
  return true;
}

bool read_closure_stream(SDVM *vm, void *user, ClosureReadFn fn, ValueRef &outClosure)
{
  uint16_t tag;
  if (fn(user, &tag, sizeof(tag)) != int64_t(sizeof(tag)))
  {
    vm->raiseErrorFmt("io error");
    return false;
  }
  if (tag != CLOSURE_STREAM_TAG)
  {
    vm->raiseErrorFmt("invalid stream");
    return false;
  }
  return closure_load(vm, user, fn, outClosure);
}

// ---------------------------------------------------------------------------
// Validation

bool validate_proto(const SDFunctionProto *p, const SDFunctionProto *parent)
{
  const uint32_t S = p->stackSize, I = p->instructionCount;
  const uint32_t L = p->literalCount, F = p->functionCount, O = p->outerVarCount, M = p->staticMemoCount;
  // At least one parameter is required, all must fit in the frame, and at least one must have no
  // default: with 3 parameters, at most 2 defaults pass.
  if (S > MAX_STACK || p->parameterCount > S || p->parameterCount == 0 || p->defaultParamCount >= p->parameterCount || I == 0)
    return false;
  // Also guarantees that parent is not null in the loop over outer variables below, which reads
  // its stack size and outer count.
  if (!parent && O)
    return false;
  for (uint32_t i = 0; i < F; i++)
    if (p->functions[i].type != SDTYPE_FUNCPROTO)
      return false;
  for (uint32_t i = 0; i < O; i++)
  {
    const OuterVarInfo &o = p->outerVarInfos[i];
    if (o.kind > 1 || o.source.type != SDTYPE_INTEGER || o.source.integer < 0)
      return false;
    // Kind 0 names a register of the parent and kind 1 one of the parent's own outers. With kind 0
    // and a parent stack size of 6, sources 0 to 5 pass and 6 fails.
    uint64_t limit = o.kind == 0 ? parent->stackSize : parent->outerVarCount;
    if (uint64_t(o.source.integer) >= limit)
      return false;
  }
  // Default values are taken from registers of the frame that creates the closure.
  const uint32_t creatorStack = parent ? parent->stackSize : S;
  for (uint32_t i = 0; i < p->defaultParamCount; i++)
    if (p->defaultParams[i] < 0 || uint32_t(p->defaultParams[i]) >= creatorStack)
      return false;
  for (uint32_t i = 0; i < p->localVarInfoCount; i++)
  {
    const LocalVarInfo &l = p->localVarInfos[i];
    // Instruction positions may equal I, one past the last word, but reg must be a real register.
    if (l.reg >= S || l.firstInstruction > I || l.lastInstruction > I)
      return false;
  }
  if (p->lineInfoCount)
  {
    bool compact = (lo32(p->lineInfo) & linetable::COMPACT_BIT) != 0;
    for (uint32_t i = 0; i < p->lineInfoCount; i++)
    {
      const uint8_t *e = p->lineInfo + linetable::HEADER_BYTES + i * (compact ? 2 : 8);
      // A compact entry takes 2 bytes and has its index in the first; a full entry takes 8, with
      // the index in the first four, read as signed so that a negative one is refused.
      int64_t index = compact ? e[0] : int64_t(int32_t(lo32(e)));
      if (index < 0 || index >= int64_t(I))
        return false;
    }
  }

  // Which words start an instruction (the word after a literal access is its cache).
  std::vector<uint8_t> start(I, 0);
  // If the opcode in word 0 has a hint, the first three marks are 1, 0, 1. Jump targets must be
  // marked 1, which keeps control from landing on a cache word and running it as an opcode.
  for (uint32_t i = 0; i < I; i++)
  {
    start[i] = 1;
    if (opcode_has_hint(p->instructions[i].op))
    {
      if (i + 1 >= I)
        return false;
      i++;
    }
  }
  auto reg = [&](int64_t r) { return r >= 0 && r < int64_t(S); };
  // 255 stands for no register and passes whatever the stack size is.
  auto regOrNone = [&](int64_t r) { return r == 255 || reg(r); };
  // Covers first to first + n - 1. With S = 10, range(7, 3) passes and range(8, 3) fails. An empty
  // range may begin at S itself, so cases that also need first to exist add reg(first).
  auto range = [&](int64_t first, int64_t n) { return first >= 0 && n >= 0 && first + n <= int64_t(S); };
  auto lit = [&](int64_t k) { return k >= 0 && k < int64_t(L); };
  auto word = [&](int64_t at) { return at >= 0 && at < int64_t(I) && start[size_t(at)]; };

  const SDInstruction &last = p->instructions[I - 1];
  // Execution must not run past the end, so the last word has to be a return. The start test rules
  // out a cache word that merely looks like one.
  if (!start[I - 1] || last.op != _OP_RETURN)
    return false;
  for (uint32_t i = 0; i < I; i++)
  {
    if (!start[i])
      continue;
    const SDInstruction &x = p->instructions[i];
    const int64_t t = x.target, b = x.byte2, c = x.byte3, w = x.wide;
    // Jump distances count from the following instruction, with the cache word skipped: at i = 4 a
    // hinted opcode has next = 6, so a distance of -2 leads back to 4.
    const int64_t next = int64_t(i) + (opcode_has_hint(x.op) ? 2 : 1);
    bool ok;
    switch (x.op)
    {
    case _OP_DATA_NOP:
    case _OP_POPTRAP:
      ok = true;
      break;
    case _OP_LOAD:
      ok = reg(t) && lit(w);
      break;
    case _OP_LOADINT:
    case _OP_LOADFLOAT:
    case _OP_LOADROOT:
    case _OP_LOADBOOL:
    case _OP_GETBASE:
    case _OP_THROW:
    case _OP_PATCH_DOCOBJ:
    case _OP_CHECK_TYPE:
      ok = reg(t);
      break;
    case _OP_DLOAD:
      ok = reg(t) && lit(w) && reg(b) && lit(c);
      break;
    case _OP_TAILCALL:
    case _OP_CALL:
    case _OP_NULLCALL:
      // range(b, c) alone would accept b == S when c is 0, hence the extra reg(b).
      ok = reg(w) && regOrNone(t) && range(b, c) && reg(b);
      break;
    case _OP_PREPCALL:
      ok = reg(w) && reg(b) && reg(c) && reg(t);
      break;
    case _OP_PREPCALLK:
      ok = lit(w) && reg(b) && reg(c) && reg(t);
      break;
    case _OP_GETK:
    case _OP_GET_LITERAL:
      ok = reg(t) && reg(b) && lit(w);
      break;
    case _OP_GET:
      ok = reg(t) && reg(b) && reg(w);
      break;
    case _OP_MOVE:
    case _OP_CLONE:
    case _OP_TYPEOF:
    case _OP_NEG:
    case _OP_NOT:
    case _OP_BWNOT:
    case _OP_FREEZE:
    case _OP_RESUME:
      ok = reg(t) && reg(w);
      break;
    case _OP_NEWSLOT:
    case _OP_SET:
      ok = regOrNone(t) && reg(b) && reg(c) && reg(w);
      break;
    case _OP_NEWSLOTK:
    case _OP_SETK:
    case _OP_SET_LITERAL:
      ok = regOrNone(t) && reg(b) && reg(c) && lit(w);
      break;
    case _OP_SETI:
      ok = regOrNone(t) && reg(b) && reg(c);
      break;
    case _OP_DELETE:
    case _OP_EXISTS:
    case _OP_INSTANCEOF:
    case _OP_ADD:
    case _OP_SUB:
    case _OP_MUL:
    case _OP_DIV:
    case _OP_MOD:
    case _OP_BITW:
    case _OP_CMP:
      ok = reg(t) && reg(b) && reg(w);
      break;
    case _OP_EQ:
    case _OP_NE:
      // byte3 selects whether wide is a literal index or a register.
      ok = reg(t) && reg(b) && (c ? lit(w) : reg(w));
      break;
    case _OP_ADDI:
      ok = reg(t) && reg(b);
      break;
    case _OP_RETURN:
    case _OP_YIELD:
      // With 255 as target, wide is not used as a register and may hold anything.
      ok = t == 255 || reg(w);
      break;
    case _OP_LOADNULLS:
      ok = reg(t) && range(t, w);
      break;
    case _OP_DMOVE:
      ok = reg(t) && reg(w) && reg(b) && reg(c);
      break;
    case _OP_JMP:
      ok = word(next + w);
      break;
    case _OP_JCMP:
      ok = reg(b) && reg(t) && word(next + w);
      break;
    case _OP_JCMPI:
    case _OP_JCMPF:
      // The distance is the target byte taken as signed, so 254 means -2. These two opcodes keep
      // it there and not in wide.
      ok = reg(b) && word(next + int8_t(x.target));
      break;
    case _OP_JCMPK:
      ok = reg(b) && lit(t) && word(next + w);
      break;
    case _OP_JZ:
      ok = reg(t) && word(next + w);
      break;
    case _OP_AND:
    case _OP_OR:
    case _OP_NULLCOALESCE:
      ok = reg(t) && reg(b) && word(next + w);
      break;
    case _OP_SETOUTER:
      ok = regOrNone(t) && reg(b) && w >= 0 && w < int64_t(O);
      break;
    case _OP_GETOUTER:
      // With byte2 at 0, byte3 is not checked; otherwise both must be registers. _OP_LOADCALLEE
      // follows the same rule.
      ok = reg(t) && w >= 0 && w < int64_t(O) && (b == 0 || (reg(b) && reg(c)));
      break;
    case _OP_LOADCALLEE:
      ok = reg(t) && (b == 0 || (reg(b) && reg(c)));
      break;
    case _OP_NEWOBJ:
      // When byte3 is 2, wide is a register or -1 for none. Otherwise it is a plain number from 0
      // to MAX_NEWOBJ.
      ok = reg(t) && (c == 2 ? (w == -1 || reg(w)) : (w >= 0 && w <= MAX_NEWOBJ));
      break;
    case _OP_APPENDARRAY:
      // byte2 selects what wide means: 0 a register, 1 a literal. For other values wide names
      // nothing in the prototype, so only the target is checked.
      ok = reg(t) && (b == 0 ? reg(w) : b == 1 ? lit(w) : true);
      break;
    case _OP_COMPARITH:
      // wide packs two registers, one in each 16-bit half: 0x00030005 names 3 and 5. Negative
      // values are refused before the shift.
      ok = reg(t) && reg(b) && w >= 0 && reg(w >> 16) && reg(w & 0xFFFF);
      break;
    case _OP_COMPARITH_K:
      ok = reg(t) && lit(b) && w >= 0 && reg(w >> 16) && reg(w & 0xFFFF);
      break;
    case _OP_INC:
    case _OP_PINC:
      ok = reg(t) && reg(w) && reg(b);
      break;
    case _OP_INCL:
      ok = reg(w);
      break;
    case _OP_PINCL:
      ok = reg(t) && reg(w);
      break;
    case _OP_CLOSURE:
      ok = reg(t) && w >= 0 && w < int64_t(F);
      break;
    // Needs three registers in a row from byte2, and both places where execution can go on must be
    // instruction starts.
    case _OP_PREFOREACH:
      // An element skips the next instruction.
      ok = reg(t) && range(b, 3) && word(next + w) && word(next + 1);
      break;
    case _OP_POSTFOREACH:
      ok = reg(t) && word(next + w);
      break;
    case _OP_FOREACH:
      // A generator continues at this instruction + w, the others at the next + w.
      ok = reg(t) && range(b, 3) && word(next + w) && word(int64_t(i) + w);
      break;
    case _OP_PUSHTRAP:
      ok = reg(t) && word(next + w);
      break;
    case _OP_NEWSLOTA:
      ok = reg(w) && reg(b) && reg(c);
      break;
    case _OP_CLOSE:
      // Unlike a register operand, wide may equal S here.
      ok = w >= 0 && w <= int64_t(S);
      break;
    case _OP_SAVE_STATIC_MEMO:
    {
      // byte2 and byte3 form a distance back from the next instruction: at i = 20 with no hint,
      // next is 21, and bytes 0 and 11 give 10. The placeholder found there must come before this
      // instruction.
      int64_t at = next - (b * 256 + c);
      ok = reg(t) && w >= 0 && w < int64_t(M) && word(at) && at < int64_t(i);
      if (ok)
      {
        const SDInstruction &ph = p->instructions[at];
        int64_t dist = int64_t(ph.byte2) * 256 + ph.byte3;
        // The _OP_DATA_NOP case checks no operands, so the placeholder's are checked here, where a
        // save refers to it. It must name the same memo and a real register, and its own forward
        // distance must reach an instruction: from 10, a distance of 10 leads to 21.
        ok = (ph.op == _OP_DATA_NOP || ph.op == _OP_LOAD_STATIC_MEMO) && ph.wide == w && reg(ph.target) &&
             word(at + 1 + dist);
      }
      break;
    }
    default: // 76 no longer occurs here; anything above 79 is no opcode
      ok = false;
      break;
    }
    if (!ok)
      return false;
  }
  return true;
}
