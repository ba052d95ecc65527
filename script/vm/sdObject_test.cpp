#include "script/vm/scriptWorld.h"
#include "script/vm/sdClass.h"
#include "script/vm/sdObject.h"

#include <gtest/gtest.h>
#include <vector>

namespace
{
std::vector<int64_t> masks_of(const char *text, bool &ok)
{
  TypeMaskVector v;
  ok = compile_typemask(v, text);
  return std::vector<int64_t>(v.data, v.data + v.count);
}

bool all_zero(const tagSDObject &v)
{
  static const unsigned char zero[sizeof(tagSDObject)] = {};
  return memcmp(&v, zero, sizeof(v)) == 0;
}
} // namespace

TEST(SDValue, RecordsAreSixteenBytesAndNullIsAllZero)
{
  EXPECT_EQ(sizeof(tagSDObject), 16u);
  EXPECT_TRUE(all_zero(make_null()));
  tagSDObject n = make_null();
  release_value(n); // nothing to release
  EXPECT_TRUE(all_zero(n));
}

TEST(SDValue, FloatKeepsTheHighHalfZero)
{
  tagSDObject f = make_float(-1.5f);
  EXPECT_EQ(f.type, uint32_t(SDTYPE_FLOAT));
  EXPECT_EQ(f.raw >> 32, 0u);
  EXPECT_EQ(uint32_t(f.raw), 0xBFC00000u);
  EXPECT_EQ(float_value(f), -1.5f);
  tagSDObject b = make_bool(true);
  EXPECT_EQ(b.raw, 1u);
  EXPECT_EQ(b.flags, 0u);
}

TEST(SDValue, TypeWordsCarryTheirCategoryFlags)
{
  struct Case
  {
    uint32_t type;
    bool refcounted, numeric, delegable;
    const char *name;
  } cases[] = {
      {SDTYPE_NULL, false, false, false, "null"},          {SDTYPE_INTEGER, false, true, false, "integer"},
      {SDTYPE_FLOAT, false, true, false, "float"},         {SDTYPE_BOOL, false, false, false, "bool"},
      {SDTYPE_STRING, true, false, false, "string"},       {SDTYPE_TABLE, true, false, true, "table"},
      {SDTYPE_ARRAY, true, false, false, "array"},         {SDTYPE_USERDATA, true, false, true, "userdata"},
      {SDTYPE_CLOSURE, true, false, false, "function"},    {SDTYPE_NATIVECLOSURE, true, false, false, "function"},
      {SDTYPE_GENERATOR, true, false, false, "generator"}, {SDTYPE_USERPOINTER, false, false, false, "userdata"},
      {SDTYPE_THREAD, true, false, false, "thread"},       {SDTYPE_FUNCPROTO, true, false, false, "function"},
      {SDTYPE_CLASS, true, false, false, "class"},         {SDTYPE_INSTANCE, true, false, true, "instance"},
      {SDTYPE_WEAKREF, true, false, false, "weakref"},     {SDTYPE_OUTER, true, false, false, "outer"},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(is_refcounted(c.type), c.refcounted) << c.name;
    EXPECT_EQ(is_numeric(c.type), c.numeric) << c.name;
    EXPECT_EQ(is_delegable(c.type), c.delegable) << c.name;
    EXPECT_STREQ(type_name_of(c.type), c.name);
  }
  EXPECT_STREQ(type_name_of(1), "null");
  EXPECT_EQ(type_name_of(0x40000), nullptr);
  EXPECT_EQ(type_mask_bit(SDTYPE_NULL), 0x1);
  EXPECT_EQ(type_mask_bit(SDTYPE_INSTANCE), 0x8000);
}

TEST(CompileTypemask, ReadsOneMaskPerParameter)
{
  struct Case
  {
    const char *text;
    bool ok;
    std::vector<int64_t> masks;
  } cases[] = {
      {"i|f s", true, {0x6, 0x10}},
      {"", true, {}},
      {".", true, {-1}},
      {"i|.", true, {-1}},
      {"t|a|x", true, {0x8060}},
      {"i| f", true, {0x6}},
      {"  o  ", true, {0x1}},
      {"oifnbstaucgpvyxr",
       true,
       {0x1, 0x2, 0x4, 0x6, 0x8, 0x10, 0x20, 0x40, 0x80, 0x300, 0x400, 0x800, 0x1000, 0x4000, 0x8000, 0x10000}},
      {". s", true, {-1, 0x10}},
      {"i|", false, {}},
      {"i| ", false, {}},
      {"|i", false, {}},
      {"i||f", false, {}},
      {"q", false, {}},
      {"s q", false, {}},
      {".|i", false, {}},
  };
  for (const Case &c : cases)
  {
    bool ok = false;
    std::vector<int64_t> masks = masks_of(c.text, ok);
    EXPECT_EQ(ok, c.ok) << '"' << c.text << '"';
    if (c.ok)
    {
      EXPECT_EQ(masks, c.masks) << '"' << c.text << '"';
    }
  }
}

TEST(ValueHolders, AssigningTheSameObjectKeepsItAlive)
{
  ScriptWorld world;
  SDTable *t = SDTable::create(world.get(), 0);
  ValueRef holder(make_table_value(t));
  EXPECT_EQ(t->refCount, 1u);
  holder.assign(holder.value); // add before release
  EXPECT_EQ(t->refCount, 1u);
  ValueRef copy = holder;
  EXPECT_EQ(t->refCount, 2u);
  copy.reset();
  EXPECT_EQ(t->refCount, 1u);
  tagSDObject moved = holder.take(); // no count change
  EXPECT_TRUE(is_null(holder.value));
  EXPECT_EQ(t->refCount, 1u);
  release_value(moved);
}

TEST(ValueHolders, VectorDoublesFromFourAndReleasesDroppedValues)
{
  ScriptWorld world;
  SDTable *t = SDTable::create(world.get(), 0);
  ValueRef hold(make_table_value(t));
  ValueVector v(world->heap);
  std::vector<uint32_t> capacities;
  for (int i = 0; i < 9; i++)
  {
    v.push_back(hold.value);
    capacities.push_back(v.capacity);
  }
  EXPECT_EQ(capacities, (std::vector<uint32_t>{4, 4, 4, 4, 8, 8, 8, 8, 16}));
  EXPECT_EQ(t->refCount, 10u);
  v.resize(3);
  EXPECT_EQ(t->refCount, 4u);
  EXPECT_EQ(v.capacity, 16u);
  v.resize(20);
  EXPECT_EQ(v.capacity, 20u);
  EXPECT_TRUE(is_null(v[19]));
  v.freeAll();
  EXPECT_EQ(t->refCount, 1u);
}

TEST(WeakReferences, ReadNullAfterTheTargetDied)
{
  ScriptWorld world;
  SDTable *t = SDTable::create(world.get(), 0);
  ValueRef target(make_table_value(t));
  SDWeakRef *w = t->getWeakRef(world->heap, SDTYPE_TABLE, SDOBJ_FLAG_IMMUTABLE);
  EXPECT_EQ(t->getWeakRef(world->heap, SDTYPE_TABLE, 0), w); // one per target
  ValueRef weak(make_object(SDTYPE_WEAKREF, w));
  EXPECT_EQ(read_through_weak(weak.value).table, t);
  EXPECT_EQ(read_through_weak(weak.value).flags, SDOBJ_FLAG_IMMUTABLE);
  target.reset(); // the table dies
  EXPECT_TRUE(is_null(read_through_weak(weak.value)));
  EXPECT_EQ(w->obj.raw, 0u);
  weak.reset(); // touches no freed memory (ASan)
}

TEST(WeakReferences, ReleasingTheWeakReferenceFirstClearsTheTargetsPointer)
{
  ScriptWorld world;
  SDTable *t = SDTable::create(world.get(), 0);
  ValueRef target(make_table_value(t));
  ValueRef weak(make_object(SDTYPE_WEAKREF, t->getWeakRef(world->heap, SDTYPE_TABLE, 0)));
  weak.reset();
  EXPECT_EQ(t->weakRef, nullptr);
}

TEST(FrozenFlag, BelongsToTheReferenceNotTheObject)
{
  ScriptWorld world;
  SDTable *t = SDTable::create(world.get(), 0);
  ValueRef writable(make_table_value(t));
  ValueRef frozen(make_object(SDTYPE_TABLE, t, SDOBJ_FLAG_IMMUTABLE));
  EXPECT_EQ(frozen.value.flags & SDOBJ_FLAG_IMMUTABLE, SDOBJ_FLAG_IMMUTABLE);
  EXPECT_EQ(writable.value.flags, 0u);
  ValueRef copy(frozen.value); // copying keeps the flag
  EXPECT_EQ(copy.value.flags, SDOBJ_FLAG_IMMUTABLE);
  EXPECT_EQ(t->refCount, 3u);
}
