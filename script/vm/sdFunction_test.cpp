/*
 * Checks the memory layout, copying and lifetime of the script VM's function-related heap objects,
 * and the lookup of source lines in packed line tables. Fixture tests build objects in a fresh
 * world through its shared state, then compare block offsets, reference counts and copied fields.
 * Objects that must outlive a step are held through `keep`, through a local ValueRef or by a
 * hand-made count, since a raw pointer holds nothing. The line table tests need no world: they
 * encode rows into bytes themselves and read them back through the lookup.
 */
#include "script/vm/scriptWorld.h"
#include "script/vm/sdClass.h"
#include "script/vm/sdFunction.h"

#include <gtest/gtest.h>
#include <vector>

namespace
{
struct FunctionTest : ::testing::Test
{
  ScriptWorld world;
  VmSharedState *ss = world.get();
  // Declared after `world`, so it is destroyed first: the held objects are released while the
  // shared state and its heap still exist. Moving it above `world` would reverse that.
  std::vector<ValueRef> held;

  // make_object adds no reference; the ValueRef built from it adds the one that keeps the object
  // alive until the test ends. `type` must match the object's real class, because release goes by
  // the type word.
  template <typename T> T *keep(T *object, uint32_t type)
  {
    held.emplace_back(make_object(type, object));
    return object;
  }
  SDFunctionProto *proto(const SDFunctionProto::Counts &c) { return keep(SDFunctionProto::create(ss, 0, c), SDTYPE_FUNCPROTO); }
};

// A line table in the compact or the wide form from (index, line offset, step) rows.
struct LineRow
{
  int32_t index;
  uint32_t offset;
  bool step;
};

// Writes a 4-byte header, the base line combined with the form bit, then one entry per row. A
// compact entry has one byte for the index and seven bits for the offset, so rows must stay within
// 255 and 127. The top bit of the second field carries the step: {12, 9, true} becomes the bytes
// 12 and 0x89.
std::vector<uint8_t> line_table(uint32_t base, bool compact, const std::vector<LineRow> &rows)
{
  // The area is rounded up to 8 bytes, so the vector may end in zero padding that belongs to no
  // entry.
  std::vector<uint8_t> t(linetable::area_bytes(uint32_t(rows.size()), compact));
  uint32_t header = base | (compact ? linetable::COMPACT_BIT : 0);
  memcpy(t.data(), &header, 4);
  uint8_t *p = t.data() + 4;
  for (const LineRow &r : rows)
  {
    if (compact)
    {
      p[0] = uint8_t(r.index);
      p[1] = uint8_t(r.offset | (r.step ? 0x80 : 0));
      p += 2;
      continue;
    }
    uint32_t second = r.offset | (r.step ? 0x80000000u : 0);
    memcpy(p, &r.index, 4);
    memcpy(p + 4, &second, 4);
    p += 8;
  }
  return t;
}

// Global because the release hook is a plain function pointer and cannot capture a test's locals.
// Clear it before use.
std::vector<std::pair<void *, int64_t>> userdata_hooks;
void record_userdata(void *p, int64_t size)
{
  userdata_hooks.push_back({p, size});
}
int64_t a_native(SDVM *)
{
  return 0;
}
} // namespace

TEST_F(FunctionTest, PrototypeBlockHoldsEveryArray)
{
  SDFunctionProto::Counts none;
  // The struct itself has room for the first instruction, so zero instructions subtract nothing.
  // An empty block is the struct plus the 8-byte area of a line table without entries.
  EXPECT_EQ(SDFunctionProto::blockSize(none), sizeof(SDFunctionProto) + 8 - 8 + linetable::area_bytes(0, false));
  SDFunctionProto *empty = proto(none);
  EXPECT_EQ(empty->instructionCount, 0u);
  uint8_t *end = reinterpret_cast<uint8_t *>(empty) + sizeof(SDFunctionProto);
  EXPECT_GE(end - reinterpret_cast<uint8_t *>(empty->instructions), int64_t(sizeof(SDInstruction))); // room for one
  EXPECT_EQ(empty->resultTypeMask, -1);

  SDFunctionProto::Counts c;
  c.instructions = 5;
  c.literals = 2;
  c.parameters = 3;
  c.functions = 1;
  c.outerVars = 2;
  c.lineInfos = 3;
  c.compactLines = true;
  c.localVars = 2;
  c.defaultParams = 1;
  c.staticMemos = 1;
  // Terms follow the order of the arrays in the block. Five instructions add only four, as the
  // first lies inside the struct. Literals, parameters, functions and static memos are 16-byte
  // values: 2 + 3 + 1 + 1 = 7 of them, 112 bytes. The 4-byte default parameter and type mask
  // entries come last.
  uint64_t expected = sizeof(SDFunctionProto) + 4 * sizeof(SDInstruction) + (2 + 3 + 1 + 1) * 16 + 2 * sizeof(OuterVarInfo) +
                      16 /* 4 + 3 * 2 rounded to 8 */ + 2 * sizeof(LocalVarInfo) + 1 * 4 + 3 * 4;
  EXPECT_EQ(SDFunctionProto::blockSize(c), expected);
  SDFunctionProto *p = proto(c);
  EXPECT_EQ(p->allocBytes, expected);
  uint8_t *base = reinterpret_cast<uint8_t *>(p);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(p->literals), base + sizeof(SDFunctionProto) + 4 * sizeof(SDInstruction));
  EXPECT_EQ(p->parameters, p->literals + 2);
  EXPECT_EQ(p->functions, p->parameters + 3);
  EXPECT_EQ(p->staticMemos, p->functions + 1);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(p->outerVarInfos), reinterpret_cast<uint8_t *>(p->staticMemos + 1));
  EXPECT_EQ(p->lineInfo, reinterpret_cast<uint8_t *>(p->outerVarInfos + 2));
  EXPECT_EQ(reinterpret_cast<uint8_t *>(p->localVarInfos), p->lineInfo + 16);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(p->defaultParams), reinterpret_cast<uint8_t *>(p->localVarInfos + 2));
  EXPECT_EQ(p->paramTypeMasks, p->defaultParams + 1);
  EXPECT_EQ(base + expected, reinterpret_cast<uint8_t *>(p->paramTypeMasks + 3));
  EXPECT_TRUE(is_null(p->literals[1]) && is_null(p->staticMemos[0]));
  EXPECT_EQ(p->outerVarInfos[1].flag, 1);
  EXPECT_EQ(p->localVarInfos[1].flag, 1);
  EXPECT_EQ(p->hoisted, 0);
  SDFunctionProto *same = proto(c);
  // The positional overload takes the counts in the order in which `c` is filled above, so both
  // blocks must have the same size.
  SDFunctionProto *positional = keep(SDFunctionProto::create(ss, 0x14, 5, 2, 3, 1, 2, 3, true, 2, 1, 1), SDTYPE_FUNCPROTO);
  EXPECT_EQ(positional->allocBytes, same->allocBytes);
  EXPECT_EQ(positional->languageFeatures, 0x14u);
}

TEST(LineTable, AreaSizes)
{
  // Sizes are 4 + 2n bytes in the compact form and 4 + 8n in the wide one, rounded up to 8. Three
  // compact entries need 10 and get 16; two wide ones need 20 and get 24.
  struct Case
  {
    uint32_t entries;
    bool compact;
    uint64_t bytes;
  } cases[] = {{0, true, 8},  {1, true, 8},  {2, true, 8},   {3, true, 16},
               {6, true, 16}, {0, false, 8}, {1, false, 16}, {2, false, 24}};
  for (const Case &c : cases)
    EXPECT_EQ(linetable::area_bytes(c.entries, c.compact), c.bytes) << c.entries << " " << c.compact;
}

TEST(LineTable, LookupFindsTheIntervalOrTheLastEntry)
{
  const std::vector<LineRow> rows = {{0, 0, true}, {0, 1, false}, {3, 2, true}, {7, 5, false}, {12, 9, true}};
  for (bool compact : {true, false})
  {
    std::vector<uint8_t> t = line_table(100, compact, rows);
    struct Case
    {
      int64_t op, line;
      bool step;
    } cases[] = {{0, 101, false}, {2, 101, false},  {3, 102, true},  {6, 102, true},
                 {7, 105, false}, {11, 105, false}, {12, 109, true}, {50, 109, true}};
    for (const Case &c : cases)
    {
      // Starts as the opposite of the expected answer, so a lookup that leaves it unwritten fails.
      bool step = !c.step;
      EXPECT_EQ(line_info_lookup(t.data(), uint32_t(rows.size()), c.op, nullptr, &step), c.line) << c.op;
      EXPECT_EQ(step, c.step) << c.op;
      int64_t hint = 2; // a stale hint never changes the answer
      EXPECT_EQ(line_info_lookup(t.data(), uint32_t(rows.size()), c.op, &hint, nullptr), c.line) << c.op;
    }
  }
}

TEST(LineTable, HintFollowsSequentialLookups)
{
  std::vector<uint8_t> t = line_table(10, false, {{0, 0, true}, {2, 1, true}, {4, 2, true}, {6, 3, true}});
  int64_t hint = -1;
  std::vector<int64_t> lines, hints;
  for (int64_t op = 0; op < 8; op++)
  {
    lines.push_back(line_info_lookup(t.data(), 4, op, &hint, nullptr));
    hints.push_back(hint);
  }
  EXPECT_EQ(lines, (std::vector<int64_t>{10, 10, 11, 11, 12, 12, 13, 13}));
  EXPECT_EQ(hints, (std::vector<int64_t>{0, 0, 1, 1, 2, 2, 3, 3}));
}

TEST_F(FunctionTest, FindLocalPicksTheNthLiveDescription)
{
  SDFunctionProto::Counts c;
  c.localVars = 3;
  SDFunctionProto *p = proto(c);
  // The second and third numbers bound the instructions where the local lives, the fourth is its
  // register. At op 4 the middle row is not live yet, so local 1 is register 3; at op 5 it is live
  // and takes that place with register 2.
  p->localVarInfos[0] = {make_null(), 0, 10, 1, 1};
  p->localVarInfos[1] = {make_null(), 5, 6, 2, 1};
  p->localVarInfos[2] = {make_null(), 2, 9, 3, 1};
  EXPECT_EQ(p->findLocal(0, 4)->reg, 1u);
  EXPECT_EQ(p->findLocal(1, 4)->reg, 3u);
  EXPECT_EQ(p->findLocal(2, 4), nullptr);
  EXPECT_EQ(p->findLocal(1, 5)->reg, 2u);
  EXPECT_EQ(p->findLocal(5, 5), nullptr);
}

TEST_F(FunctionTest, StringIterationYieldsSignedBytes)
{
  SDString *s = SDString::create(ss, "ab\xE9", 3);
  std::vector<std::pair<int64_t, int64_t>> items;
  tagSDObject pos = make_null(), k, v;
  int64_t next;
  // A null position starts the walk, each result is the position to pass next, and a negative one
  // ends it. Byte 0xE9 is 233 unsigned and comes out as 233 - 256 = -23.
  while ((next = s->next(pos, k, v)) >= 0)
  {
    items.push_back({k.integer, v.integer});
    pos = make_integer(next);
  }
  EXPECT_EQ(items, (std::vector<std::pair<int64_t, int64_t>>{{0, 97}, {1, 98}, {2, -23}}));
}

TEST_F(FunctionTest, ClosureCloneSharesTheEnvironment)
{
  SDFunctionProto::Counts c;
  c.outerVars = 1;
  c.defaultParams = 2;
  SDFunctionProto *p = proto(c);
  SDClosure *f = keep(SDClosure::create(ss, p), SDTYPE_CLOSURE);
  // One value slot is part of the struct, so one outer and two defaults add two slots, not three.
  EXPECT_EQ(SDClosure::allocSize(1, 2), sizeof(SDClosure) + 2 * sizeof(tagSDObject));
  EXPECT_EQ(f->defaultValues, f->outerValues + 1);
  SDTable *thisObj = keep(SDTable::create(ss, 0), SDTYPE_TABLE);
  SDWeakRef *w = thisObj->getWeakRef(ss->heap, SDTYPE_TABLE, 0);
  f->setEnv(w);
  assign_value(f->defaultValues[1], make_integer(42));
  SDClass *base = keep(SDClass::create(ss, nullptr, nullptr), SDTYPE_CLASS);
  f->setBase(base);
  // The closure owns a counted reference to the weak reference object, not to the table it points
  // at. The clone below shares that object and raises its count to 2.
  EXPECT_EQ(w->refCount, 1u);
  SDClosure *g = keep(f->clone(), SDTYPE_CLOSURE);
  EXPECT_EQ(w->refCount, 2u);
  EXPECT_EQ(g->env, w);
  EXPECT_EQ(g->proto, p);
  // The base set on `f` is not carried over to the clone, unlike the environment and the default
  // values.
  EXPECT_EQ(g->base, nullptr);
  EXPECT_EQ(g->defaultValues[1].integer, 42);
}

TEST_F(FunctionTest, NativeClosureDefaultsAndClone)
{
  SDNativeClosure *n = keep(SDNativeClosure::create(ss, a_native, 2), SDTYPE_NATIVECLOSURE);
  EXPECT_EQ(n->paramCheck, 0);
  EXPECT_EQ(n->resultTypeMask, -1);
  EXPECT_EQ(n->typeChecks.count, 0u);
  EXPECT_TRUE(is_null(n->name.value));
  assign_value(n->freeVars[1], make_string(ss, "captured"));
  // Blanks only separate, and letters not joined by a bar make one mask each: "t s" gives 0x20 and
  // 0x10.
  ASSERT_TRUE(compile_typemask(n->typeChecks, "t s"));
  n->paramCheck = -2;
  n->name.assign(make_string(ss, "fn"));
  SDNativeClosure *m = keep(n->clone(), SDTYPE_NATIVECLOSURE);
  EXPECT_EQ(m->function, a_native);
  EXPECT_EQ(m->paramCheck, -2);
  ASSERT_EQ(m->typeChecks.count, 2u);
  EXPECT_EQ(m->typeChecks[1], 0x10);
  // The clone holds the same string object rather than a copy of its text.
  EXPECT_EQ(m->freeVars[1].string, n->freeVars[1].string);
  EXPECT_EQ(m->name.value.string, n->name.value.string);
}

TEST_F(FunctionTest, UserDataPayloadIsAlignedAndTheHookGetsTheStoredSize)
{
  SDUserData *u = SDUserData::create(ss, 13);
  EXPECT_EQ(uintptr_t(u->payload()) % 8, 0u);
  // The stored size is the 13 payload bytes plus 8, and the hook receives this larger number, not
  // payloadSize().
  EXPECT_EQ(u->storedSize, 21);
  EXPECT_EQ(u->payloadSize(), 13);
  memset(u->payload(), 0x5A, 13);
  u->releaseHook = record_userdata;
  SDTable *d = SDTable::create(ss, 0);
  EXPECT_TRUE(u->setDelegate(d));
  userdata_hooks.clear();
  // Read beforehand, because the release below frees the object.
  void *payload = u->payload();
  // Nothing holds `u`, so it gets one reference by hand. release_value then brings the count to
  // zero, which runs the hook inside the test.
  u->refCount++;
  release_value(make_object(SDTYPE_USERDATA, u));
  ASSERT_EQ(userdata_hooks.size(), 1u);
  EXPECT_EQ(userdata_hooks[0].first, payload);
  EXPECT_EQ(userdata_hooks[0].second, 21);
}

TEST_F(FunctionTest, OuterClosesOverItsRegister)
{
  tagSDObject reg = make_string(ss, "live");
  add_ref(reg);
  SDOuter *o = keep(SDOuter::create(ss), SDTYPE_OUTER);
  o->valuePtr = &reg;
  EXPECT_FALSE(o->isClosed());
  o->close();
  EXPECT_TRUE(o->isClosed());
  // Drops the reference the local register held. The text stays readable only if close() copied
  // the value into the outer with a reference of its own.
  set_null(reg);
  EXPECT_STREQ(o->value.string->chars, "live");
}

TEST_F(FunctionTest, GeneratorStartsRunningAndFinalizeEmptiesIt)
{
  SDClosure *f = SDClosure::create(ss, SDFunctionProto::create(ss, 0, {}));
  SDGenerator *g = keep(SDGenerator::create(ss, make_object(SDTYPE_CLOSURE, f)), SDTYPE_GENERATOR);
  EXPECT_EQ(g->state, uint32_t(SDGenerator::RUNNING));
  // push_back adds a reference, so the generator now keeps itself alive and dropping the outside
  // holder would not free it. finalize() breaks the cycle by emptying the stack, which leaves
  // `keep` to free the object normally.
  g->savedStack.push_back(make_object(SDTYPE_GENERATOR, g)); // a cycle through its own stack
  g->savedFrame.resize(48);
  g->finalize();
  EXPECT_EQ(g->savedStack.count, 0u);
  EXPECT_TRUE(is_null(g->closure.value));
}

TEST_F(FunctionTest, CyclesThroughClosuresAndPrototypesAreCollected)
{
  {
    SDFunctionProto::Counts c;
    c.literals = 1;
    c.outerVars = 1;
    SDFunctionProto *p = SDFunctionProto::create(ss, 0, c);
    // These holders protect the objects while the links are made. When the scope closes they let
    // go, and only references within the cycle remain.
    ValueRef hp(make_object(SDTYPE_FUNCPROTO, p));
    SDClosure *f = SDClosure::create(ss, p);
    ValueRef hf(make_object(SDTYPE_CLOSURE, f));
    SDTable *t = SDTable::create(ss, 0);
    ValueRef ht(make_table_value(t));
    assign_value(p->literals[0], ht.value);    // prototype -> table
    t->newSlot(make_integer(1), hf.value);     // table -> closure
    assign_value(f->outerValues[0], ht.value); // closure -> table
    SDGenerator *g = SDGenerator::create(ss, hf.value);
    // The table holds the only reference to the generator, which in turn holds the closure.
    t->newSlot(make_integer(2), make_object(SDTYPE_GENERATOR, g));
  }
  // Counting alone cannot free the group, as each member is still referenced by another. The four
  // collected are the prototype, the closure, the table and the generator.
  EXPECT_EQ(ss->collectGarbage(nullptr), 4);
}
