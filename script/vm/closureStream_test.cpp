/*
 * Checks that a closure written to a byte stream reads back as one that behaves the same, and that
 * the writer, the reader and the prototype validator refuse bad input with the expected error
 * text. The tests assemble small programs from text, write them to an in-memory buffer and read
 * that buffer back whole, cut short or altered. One table-driven test edits prototypes directly
 * and expects a refusal both from the validator and through a stream. Each test gets its own world
 * and VM from the fixture, and error texts come from that VM's last error.
 */
#include "script/vm/closureStream.h"

#include "script/vm/scriptWorld.h"
#include "script/vm/testasm/vmAssembler.h"
#include "script/vm/vmHeap.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{
// Both callbacks receive this through their void user pointer, so whatever the tests pass beside
// write_fn or read_fn must be a Buffer.
struct Buffer
{
  std::vector<uint8_t> bytes;
  size_t pos = 0;
  int64_t failAfter = -1; // bytes the writer or reader may still move
};

// Accepts all n bytes on each call, so a write in these tests can fail only because the writer
// itself refuses the closure.
int64_t write_fn(void *user, const void *p, int64_t n)
{
  Buffer *b = static_cast<Buffer *>(user);
  const uint8_t *s = static_cast<const uint8_t *>(p);
  b->bytes.insert(b->bytes.end(), s, s + n);
  return n;
}

// Hands over what is left when that is less than n: a request for 8 bytes with 6 left returns 6.
// The reader has to notice such a short count, which is what the truncation tests rely on.
int64_t read_fn(void *user, void *p, int64_t n)
{
  Buffer *b = static_cast<Buffer *>(user);
  int64_t left = int64_t(b->bytes.size() - b->pos);
  int64_t take = n < left ? n : left;
  // At the end of the data take is 0, and skipping the copy keeps memcpy away from the null
  // pointer an empty vector may return.
  if (take > 0)
    memcpy(p, b->bytes.data() + b->pos, size_t(take));
  b->pos += size_t(take);
  return take;
}

// Register 6 holds 2 when CLOSURE runs, and ".default 6" captures that as the default of the third
// parameter of twice. The register is then reused for the argument 5. The call passes two values
// starting at register 5, the root table and 5, so twice multiplies 5 by its default 2, and main
// ends with "a10". The memo block takes no part in the result; it is there so the stream carries a
// placeholder and its save instruction.
const char *PROGRAM = R"(
.func main stack=10 source=prog.m
.line 1 stmt
  LOAD t=1 w=K:"a"
  LOAD t=2 w=K:""
  ADD t=3 b=1 w=2
  LOADINT t=6 w=2
  CLOSURE t=4 w=0
  LOADROOT t=5
  LOADINT t=6 w=5
  CALL t=7 w=4 b=5 c=2
.line 2 stmt
  ADD t=8 b=3 w=7
  RETURN t=0 w=8
.func twice params=3 stack=6
.default 6
.memos 1
  LOADINT t=3 w=2
p:
  DATA_NOP t=4 w=0 bc=to:s
  NEWOBJ t=4 c=1
s:
  SAVE_STATIC_MEMO t=4 w=0 bc=back:p
  MUL t=5 b=1 w=2
  RETURN t=0 w=5
.end
.end
)";

class StreamTest : public ::testing::Test
{
protected:
  // Declared before vmHold and therefore destroyed after it, so the reference to the VM is gone
  // before the world it was created in.
  ScriptWorld world;
  SDVM *vm = nullptr;
  ValueRef vmHold;

  void SetUp() override
  {
    vm = create_vm(world.get(), 1024);
    vmHold.assign(make_object(SDTYPE_THREAD, vm));
  }
  void TearDown() override { vm->finalize(); }

  // An error that is not a string becomes "?", so a comparison with an expected text fails visibly
  // instead of reading characters that are not there.
  std::string error() const
  {
    const tagSDObject &e = vm->lastError.value;
    return e.type == SDTYPE_STRING ? e.string->chars : "?";
  }

  // Runs the closure with the root table as its single argument. Popping by the distance from
  // base, not by a fixed 1, restores the stack whether execute succeeded or failed, so one test
  // can make several calls.
  bool call(const tagSDObject &closure, ValueRef &result)
  {
    int64_t base = vm->stackTop;
    vm->push(vm->rootTable.value);
    bool ok = vm->execute(closure, 1, base, result.value, false);
    vm->pop(vm->stackTop - base);
    return ok;
  }

  // Uses EXPECT because ASSERT macros need a function returning void. After an assembly error the
  // test therefore goes on with whatever c holds, and the assembler's message is in the log.
  ValueRef assembled(const char *text)
  {
    ValueRef c;
    std::string err;
    EXPECT_TRUE(assemble_closure(world.get(), text, c, err)) << err;
    return c;
  }
};

TEST_F(StreamTest, RoundTripRunsTheSameAndRewritesTheSameBytes)
{
  ValueRef c = assembled(PROGRAM);
  ValueRef r1;
  ASSERT_TRUE(call(c.value, r1));
  ASSERT_EQ(r1.value.type, SDTYPE_STRING);
  EXPECT_STREQ(r1.value.string->chars, "a10");

  Buffer out;
  ASSERT_TRUE(write_closure_stream(vm, c.value, &out, write_fn)) << error();
  Buffer in{out.bytes};
  ValueRef loaded;
  ASSERT_TRUE(read_closure_stream(vm, &in, read_fn, loaded)) << error();
  // The reader must consume exactly what the writer produced; leftover bytes would mean the two
  // disagree about the format.
  EXPECT_EQ(in.pos, in.bytes.size());
  ValueRef r2;
  ASSERT_TRUE(call(loaded.value, r2)) << error();
  // This compares pointers, not characters: equal strings in one world are expected to be the same
  // object.
  EXPECT_EQ(r2.value.string, r1.value.string);

  Buffer again;
  ASSERT_TRUE(write_closure_stream(vm, loaded.value, &again, write_fn));
  // Both closures have run by now, so their memo placeholders have been patched in memory. Equal
  // bytes show that neither the run nor the reload leaves a trace in the stream.
  EXPECT_EQ(again.bytes, out.bytes);
}

TEST_F(StreamTest, MemoValuesAreNotCarried)
{
  ValueRef c = assembled(PROGRAM);
  ValueRef r;
  ASSERT_TRUE(call(c.value, r));
  // The nested prototype's placeholder became a memo load when it ran.
  SDFunctionProto *nested = c.value.closure->proto->functions[0].proto;
  // Makes sure the closure really holds a patched instruction before it is written. Without this
  // the check on the loaded copy could pass without testing anything.
  bool patched = false;
  for (uint32_t i = 0; i < nested->instructionCount; i++)
    patched |= nested->instructions[i].op == _OP_LOAD_STATIC_MEMO;
  ASSERT_TRUE(patched);
  Buffer out;
  ASSERT_TRUE(write_closure_stream(vm, c.value, &out, write_fn));
  Buffer in{out.bytes};
  ValueRef loaded;
  ASSERT_TRUE(read_closure_stream(vm, &in, read_fn, loaded)) << error();
  SDFunctionProto *ln = loaded.value.closure->proto->functions[0].proto;
  for (uint32_t i = 0; i < ln->instructionCount; i++)
    EXPECT_NE(ln->instructions[i].op, _OP_LOAD_STATIC_MEMO);
  // The reloaded function has to be able to compute its memo afresh, starting from the
  // placeholder.
  ValueRef r2;
  EXPECT_TRUE(call(loaded.value, r2)) << error();
}

TEST_F(StreamTest, RefusesWhatCannotBeWritten)
{
  ValueRef withOuter = assembled(".func m\n.outer 0 1 x\nRETURN t=255 w=0\n.end");
  Buffer out;
  EXPECT_FALSE(write_closure_stream(vm, withOuter.value, &out, write_fn));
  EXPECT_EQ(error(), "a closure with free variables bound cannot be serialized");
  // The refusal has to come before the first byte is written, so a caller is not left with half a
  // stream.
  EXPECT_TRUE(out.bytes.empty());

  // The null literal only provides slot 0, which is then overwritten in place with a table, a kind
  // of value the writer does not support.
  ValueRef c = assembled(".func m\n.lit null\nRETURN t=255 w=0\n.end");
  assign_value(c.value.closure->proto->literals[0], make_table_value(SDTable::create(world.get(), 0)));
  EXPECT_FALSE(write_closure_stream(vm, c.value, &out, write_fn));
  EXPECT_EQ(error(), "cannot serialize a table");
}

TEST_F(StreamTest, ReadFailures)
{
  ValueRef c = assembled(PROGRAM);
  Buffer out;
  ASSERT_TRUE(write_closure_stream(vm, c.value, &out, write_fn));

  // Six bytes end inside the header, which is 2 + 16 bytes long, so the read callback comes up
  // short and the io error is reported.
  Buffer cut{std::vector<uint8_t>(out.bytes.begin(), out.bytes.begin() + 6)};
  ValueRef loaded;
  EXPECT_FALSE(read_closure_stream(vm, &cut, read_fn, loaded));
  EXPECT_EQ(error(), "io error, read function failure, the origin stream could be corrupted/trucated");

  // Byte 6 lies in the header behind the two leading bytes. A wrong value there gives the
  // corrupted-stream message, while a wrong first byte, tested next, gives "invalid stream".
  Buffer charSize{out.bytes};
  charSize.bytes[6] = 2;
  EXPECT_FALSE(read_closure_stream(vm, &charSize, read_fn, loaded));
  EXPECT_EQ(error(), "invalid or corrupted closure stream");

  Buffer badTag{out.bytes};
  badTag.bytes[0] = 0;
  EXPECT_FALSE(read_closure_stream(vm, &badTag, read_fn, loaded));
  EXPECT_EQ(error(), "invalid stream");

  // Every shorter stream fails cleanly.
  for (size_t n = 0; n < out.bytes.size(); n++)
  {
    Buffer part{std::vector<uint8_t>(out.bytes.begin(), out.bytes.begin() + long(n))};
    EXPECT_FALSE(read_closure_stream(vm, &part, read_fn, loaded)) << n;
  }
}

TEST_F(StreamTest, WideLineTableAreaIsPaddedToEightBytes)
{
  ValueRef c = assembled(".func m\n.line 1\nLOADINT t=1 w=1\n.line 2\nLOADINT t=1 w=1\n.line 3\nRETURN t=255 w=0\n.end");
  // Three entries of 8 bytes after a 4-byte start make 28, padded to 32. The other form takes 16,
  // already a multiple of 8.
  EXPECT_EQ(linetable::area_bytes(3, false), 32u);
  EXPECT_EQ(linetable::area_bytes(3, true), 16u);
  Buffer out;
  ASSERT_TRUE(write_closure_stream(vm, c.value, &out, write_fn));
  Buffer in{out.bytes};
  ValueRef loaded;
  ASSERT_TRUE(read_closure_stream(vm, &in, read_fn, loaded)) << error();
  // Compares the 28 meaningful bytes and leaves out the 4 bytes of padding.
  EXPECT_EQ(memcmp(loaded.value.closure->proto->lineInfo, c.value.closure->proto->lineInfo, 4 + 3 * 8), 0);
}

// Each crafted change of a valid prototype must be refused by the validator.
struct Mutation
{
  const char *name;
  const char *program;
  std::function<void(SDFunctionProto *)> change;
  bool nested = false;     // the change is made to the first nested prototype
  bool validBefore = true; // false: the program itself is what must be refused
};

// Returns a reference so the lambdas can edit code in place. There is no bounds check, and i
// counts cache words as instructions too.
SDInstruction &at(SDFunctionProto *p, uint32_t i)
{
  return p->instructions[i];
}

TEST_F(StreamTest, ValidatorRefusesCraftedPrototypes)
{
  // Three instructions: LOADINT is 0, JMP is 1 and RETURN is 2. Jumps count from the following
  // instruction, so the JMP changed to 5 aims at 7 and the one changed to -3 aims at -1.
  const char *simple = ".func m stack=4\nLOADINT t=1 w=1\nJMP w=@e\ne:\nRETURN t=0 w=1\n.end";
  // GET_LITERAL is followed by a cache word, which makes the JMP instruction 2. Setting its
  // distance to -2 gives 3 - 2 = 1, the cache word itself, which must not be a jump target.
  const char *literal = ".func m stack=4\nGET_LITERAL t=1 b=0 w=K:\"x\"\nJMP w=@e\ne:\nRETURN t=0 w=1\n.end";
  const char *memo = ".func m stack=4\n.memos 1\np:\nDATA_NOP t=1 w=0 bc=to:s\nLOADINT t=1 w=1\ns:\nSAVE_STATIC_MEMO t=1 w=0 "
                     "bc=back:p\nRETURN t=0 w=1\n.end";
  const char *nested = ".func m stack=4\nCLOSURE t=1 w=0\nRETURN t=0 w=1\n.func f stack=4\n.outer 0 1 x\nGETOUTER t=1 "
                       "w=0\nRETURN t=0 w=1\n.end\n.end";
  // Two literals; DLOAD's second operand pair is b (register) and c (literal).
  const char *dload = ".func m stack=4\nDLOAD t=1 w=K:\"x\" b=2 c=K:\"y\"\nJMP w=@e\ne:\nRETURN t=0 w=1\n.end";
  // JCMPK keeps its literal index in target. The program has one literal, so index 1 is already
  // out of range.
  const char *jcmpk = ".func m stack=4\nLOADINT t=1 w=1\nJCMPK t=K:5 b=1 w=@e\ne:\nRETURN t=0 w=1\n.end";
  const char *local = ".func m stack=4\n.local x 3 0 3\nLOADINT t=3 w=1\nJMP w=@e\ne:\nRETURN t=0 w=3\n.end";
  // The default value of f's parameter comes from register 3 of m, the last one m has.
  const char *defaults = ".func m stack=4\nCLOSURE t=1 w=0\nRETURN t=0 w=1\n.func f params=2 stack=2\n.default 3\nRETURN "
                         "t=0 w=1\n.end\n.end";
  // The programs declare a stack of 4, so registers 0 to 3 exist and 4 is the smallest bad one.
  // Changing one thing by the least amount tests the exact edge of a check.
  const std::vector<Mutation> cases = {
      {"opcode 80", simple, [](SDFunctionProto *p) { at(p, 0).op = 80; }},
      {"register past stack", simple, [](SDFunctionProto *p) { at(p, 0).target = 4; }},
      {"none where a target is needed", simple, [](SDFunctionProto *p) { at(p, 0).target = 255; }},
      {"literal past count", literal, [](SDFunctionProto *p) { at(p, 0).wide = 1; }},
      {"jump outside", simple, [](SDFunctionProto *p) { at(p, 1).wide = 5; }},
      {"jump backwards outside", simple, [](SDFunctionProto *p) { at(p, 1).wide = -3; }},
      {"jump onto a cache word", literal, [](SDFunctionProto *p) { at(p, 2).wide = -2; }},
      {"last not return", simple, [](SDFunctionProto *p) { at(p, 2).op = _OP_LOADINT; }},
      {"stack above 256", simple, [](SDFunctionProto *p) { p->stackSize = 300; }},
      {"parameters above stack", simple, [](SDFunctionProto *p) { p->stackSize = 0; }},
      {"outer on top", ".func m stack=4\n.outer 0 1 x\nRETURN t=255 w=0\n.end", [](SDFunctionProto *) {}, false, false},
      {"outer source past parent stack", nested,
       [](SDFunctionProto *p) { assign_value(p->outerVarInfos[0].source, make_integer(4)); }, true},
      {"outer kind 2", nested, [](SDFunctionProto *p) { p->outerVarInfos[0].kind = 2; }, true},
      {"outer index past count", nested, [](SDFunctionProto *p) { at(p, 0).wide = 1; }, true},
      {"nested index past count", nested, [](SDFunctionProto *p) { at(p, 0).wide = 1; }},
      {"memo index past count", memo, [](SDFunctionProto *p) { at(p, 2).wide = 1; }},
      {"memo save misses its placeholder", memo, [](SDFunctionProto *p) { at(p, 2).byte3 = 2; }},
      {"memo placeholder jumps outside", memo, [](SDFunctionProto *p) { at(p, 0).byte3 = 9; }},
      {"loadnulls range", simple,
       [](SDFunctionProto *p)
       {
         at(p, 0).op = _OP_LOADNULLS;
         at(p, 0).wide = 4;
       }},
      {"call arguments past stack", simple,
       [](SDFunctionProto *p)
       {
         // Three arguments from register 2 occupy 2, 3 and 4, one more than the stack has.
         at(p, 0).op = _OP_CALL;
         at(p, 0).byte2 = 2;
         at(p, 0).byte3 = 3;
       }},
      {"comparith half past stack", simple,
       [](SDFunctionProto *p)
       {
         at(p, 0).op = _OP_COMPARITH;
         // The wide operand packs two registers: the upper half is 1, which is fine, and the lower
         // half is 9, which is not.
         at(p, 0).wide = (1 << 16) | 9;
       }},
      {"dload second literal past count", dload, [](SDFunctionProto *p) { at(p, 0).byte3 = 2; }},
      {"dload second register past stack", dload, [](SDFunctionProto *p) { at(p, 0).byte2 = 4; }},
      {"jcmpk literal past count", jcmpk, [](SDFunctionProto *p) { at(p, 1).target = 1; }},
      {"local register past stack", local, [](SDFunctionProto *p) { p->localVarInfos[0].reg = 4; }},
      {"local scope past the code", local, [](SDFunctionProto *p) { p->localVarInfos[0].lastInstruction = 4; }},
      {"default register past creator stack", defaults, [](SDFunctionProto *p) { p->defaultParams[0] = 4; }, true},
      {"default register negative", defaults, [](SDFunctionProto *p) { p->defaultParams[0] = -1; }, true},
      {"defaults for every parameter",
       ".func m stack=4\nCLOSURE t=1 w=0\nRETURN t=0 w=1\n.func f params=2 stack=2\n.default 3\n.default 3\nRETURN "
       "t=0 w=1\n.end\n.end",
       [](SDFunctionProto *) {}, false, false},
      {"huge table size", simple,
       [](SDFunctionProto *p)
       {
         at(p, 0).op = _OP_NEWOBJ;
         at(p, 0).wide = 0x7FFFFFFF;
       }},
  };
  for (const Mutation &m : cases)
  {
    ValueRef proto;
    std::string err;
    ASSERT_TRUE(assemble_proto(world.get(), m.program, proto, err)) << err;
    SDFunctionProto *top = proto.value.proto;
    SDFunctionProto *target = m.nested ? top->functions[0].proto : top;
    // Proves the program was acceptable, so that the later refusal can only be due to the change.
    if (m.validBefore)
    {
      EXPECT_TRUE(validate_proto(top, nullptr) &&
                  (top->functionCount == 0 || validate_proto(top->functions[0].proto, top)))
          << m.name << " (before the change)";
    }
    m.change(target);
    bool ok = validate_proto(top, nullptr);
    // A nested prototype is checked against its parent, because its outer variables and default
    // values refer to the parent's registers. The loop ends at the first refusal.
    for (uint32_t i = 0; ok && i < top->functionCount; i++)
      ok = validate_proto(top->functions[i].proto, top);
    EXPECT_FALSE(ok) << m.name;
    // The same refusal through a stream.
    if (top->outerVarCount == 0)
    {
      ValueRef c(make_object(SDTYPE_CLOSURE, SDClosure::create(world.get(), top)));
      Buffer out;
      // The writer may reject a damaged prototype by itself. Only when it produces bytes is the
      // reader's answer checked.
      if (write_closure_stream(vm, c.value, &out, write_fn))
      {
        Buffer in{out.bytes};
        ValueRef loaded;
        EXPECT_FALSE(read_closure_stream(vm, &in, read_fn, loaded)) << m.name;
        EXPECT_EQ(error(), "invalid or corrupted closure stream") << m.name;
      }
    }
  }
}

TEST_F(StreamTest, NegativeCountsAreRefused)
{
  ValueRef c = assembled(".func m\nRETURN t=255 w=0\n.end");
  Buffer out;
  ASSERT_TRUE(write_closure_stream(vm, c.value, &out, write_fn));
  // The literal count follows the header (2 + 16), the first PART, the source name
  // "asm" and the name "m" (type word, length, text), the second PART and the
  // feature bits.
  size_t literalCount = 2 + 16 + 4 + (4 + 8 + 3) + (4 + 8 + 1) + 4 + 8;
  int64_t minus = -1;
  // Copied bytewise because offset 62 is not aligned for a 64-bit store.
  memcpy(out.bytes.data() + literalCount, &minus, 8);
  Buffer in{out.bytes};
  ValueRef loaded;
  EXPECT_FALSE(read_closure_stream(vm, &in, read_fn, loaded));
  EXPECT_EQ(error(), "invalid or corrupted closure stream");
}
#if defined(ORVAN_FUZZ_BUDGET)
// Large blocks the heap handed out while a test counted them.
int64_t g_largeBlocks = 0;

// The callback has no user pointer, so the count has to be a global. The test resets it before
// each run.
void count_large_block(uint32_t, uint64_t, SDVM *)
{
  g_largeBlocks++;
}
#endif

TEST_F(StreamTest, BudgetedRunPaysForTheSlotsItsInstructionsAskFor)
{
#if !defined(ORVAN_FUZZ_BUDGET)
  GTEST_SKIP() << "instruction budgets exist in fuzz builds only";
#else
  // A loaded loop that makes a table (or an array) of 2^13 slots per turn, or copies a
  // table that large: under a budget of 400 instructions it may make only as many as
  // the budget pays for.
  const int64_t slots = int64_t(1) << 13;
  const int64_t budget = 400;
  struct Kind
  {
    const char *name;
    const char *before; // what runs once
    const char *loop;   // what each turn makes
  } kinds[] = {
      {"table", "", "NEWOBJ t=1 w=8191 c=0"},
      {"array", "", "NEWOBJ t=1 w=8192 c=1"},
      {"table copy", "NEWOBJ t=1 w=8191 c=0", "CLONE t=2 w=1"},
  };
  for (const Kind &k : kinds)
  {
    // The loop never leaves by itself, so only the budget can end it. The RETURN is never reached
    // but is needed, since the validator wants a return as last instruction.
    std::string text = std::string(".func m stack=4\n") + k.before + "\ntop:\n" + k.loop + "\nJMP w=@top\nRETURN t=255 w=0\n.end";
    ValueRef c = assembled(text.c_str());
    Buffer out;
    ASSERT_TRUE(write_closure_stream(vm, c.value, &out, write_fn)) << error();
    Buffer in{out.bytes};
    ValueRef loaded;
    ASSERT_TRUE(read_closure_stream(vm, &in, read_fn, loaded)) << error();
    // Every new table or array of that size is one block of at least 128 KiB.
    uint64_t threshold = get_huge_alloc_threshold();
    svm_heap_set_owner(world.get()->heap, vm);
    // The limit of 2^17 bytes equals 8192 slots of 16 bytes, so each table or array made by the
    // loop is counted. The previous threshold was saved above and is put back after the run.
    svm_set_huge_alloc_callback(count_large_block, 1u << 17);
    g_largeBlocks = 0;
    // Each turn is two instructions, so 400 would allow about 200 turns if slots cost nothing.
    // Loading and its ASSERTs come before this setup, so an early return cannot leave the callback
    // or the budget in place.
    vm->instructionBudget = budget;
    ValueRef result;
    bool ok = call(loaded.value, result);
    vm->instructionBudget = -1;
    svm_set_huge_alloc_callback(nullptr, uint32_t(threshold));
    svm_heap_set_owner(world.get()->heap, nullptr);
    EXPECT_FALSE(ok) << k.name;
    EXPECT_EQ(error(), "instruction budget exhausted") << k.name;
    // Guards the next check, which would hold trivially if no block had been counted.
    EXPECT_GT(g_largeBlocks, 0) << k.name;
    // (The table made once before a loop of copies is paid for as well.)
    EXPECT_LE(g_largeBlocks * slots, budget * SDVM::SLOTS_PER_BUDGET_INSTRUCTION) << k.name;
  }
#endif
}
} // namespace
