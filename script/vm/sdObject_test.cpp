#include "script/vm/scriptWorld.h"
#include "script/vm/sdClass.h"
#include "script/vm/sdFunction.h"
#include "script/vm/sdObject.h"
#include "script/vm/svmApi.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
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

// Past a few megabytes a growth moves the elements into fresh storage instead of
// reallocating: every element, and every reference it holds, comes along.
TEST(ValueHolders, VectorGrowingIntoLargeStorageKeepsItsElements)
{
  ScriptWorld world;
  SDTable *t = SDTable::create(world.get(), 0);
  ValueRef hold(make_table_value(t));
  ValueVector v(world->heap);
  const uint32_t n = 600000; // 9.6 MB of elements: two growths past 4 MB
  for (uint32_t i = 0; i < n; i++)
    if (i % 1000 == 0)
      v.push_back(hold.value);
    else
      v.push_back(make_integer(int64_t(i) * 3));
  ASSERT_EQ(v.count, n);
  bool same = true;
  for (uint32_t i = 0; i < n && same; i++)
    same = i % 1000 == 0 ? v[i].type == SDTYPE_TABLE && v[i].table == t : v[i].integer == int64_t(i) * 3;
  EXPECT_TRUE(same);
  EXPECT_EQ(t->refCount, 1u + n / 1000);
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

// ---------------------------------------------------------------------------
// Releasing deep chains

namespace
{
void quiet(SDVM *, const char *, ...) {}

// A machine that runs scripts against its root table.
class ChainRelease : public ::testing::Test
{
protected:
  SDVM *vm = nullptr;

  void SetUp() override
  {
    vm = svm_create_vm(1024);
    svm_set_print_functions(vm, quiet, quiet);
  }
  void TearDown() override { svm_destroy_vm(vm); }

  // Runs the source; "ok" or the error message.
  std::string run(const std::string &source)
  {
    int64_t top = svm_get_top(vm);
    svm_push_root_table(vm);
    tagSDObject root{};
    svm_get_handle(vm, -1, &root);
    std::string out = "ok";
    if (svm_compile_source(vm, source.data(), int64_t(source.size()), "t", false, &root) != 0 ||
        (svm_push_root_table(vm), svm_call_closure(vm, 1, false, false)) != 0)
    {
      svm_push_last_error(vm);
      const char *text = "?";
      svm_get_string(vm, -1, &text);
      out = text;
    }
    svm_set_top(vm, top);
    return out;
  }

  // Moves the root-table slot out into a holder (the slot is deleted).
  ValueRef takeGlobal(const char *name)
  {
    svm_push_root_table(vm);
    svm_push_string(vm, name, -1);
    svm_delete_slot(vm, -2, true);
    ValueRef held(*vm->top());
    svm_pop(vm, 2);
    return held;
  }

  size_t chainLength() const
  {
    size_t n = 0;
    for (SDCollectable *o = vm->shared->gcChain.head; o; o = o->gcNext)
      n++;
    return n;
  }
};

enum class Link
{
  ARRAY,
  TABLE,
  DELEGATE,
  INSTANCE,
  CLOSURE_OUTER,
  NATIVE_FREE_VAR,
  GENERATOR,
  USERDATA_DELEGATE,
  LINK_COUNT
};

// Builds objects that each hold the previous one, by hand (a script loop a million
// long is slow under the sanitizers).
class ChainBuilder
{
public:
  explicit ChainBuilder(SDVM *vm) : vm(vm), ss(vm->shared), key(make_string(ss, "n"))
  {
    SDClass *c = SDClass::create(ss, vm, nullptr);
    klass.assign(make_object(SDTYPE_CLASS, c));
    c->newSlot(ss, key.value, make_null(), false);
    SDFunctionProto::Counts counts;
    counts.outerVars = 1;
    proto.assign(make_object(SDTYPE_FUNCPROTO, SDFunctionProto::create(ss, 0, counts)));
  }

  // Wraps prev in a new object of the kind; answers it with one reference (held by the caller).
  ValueRef wrap(Link kind, const tagSDObject &prev)
  {
    switch (kind)
    {
    case Link::ARRAY:
    {
      ValueRef a(make_object(SDTYPE_ARRAY, SDArray::create(ss, 2)));
      assign_value(a.value.array->elements[0], make_integer(1));
      assign_value(a.value.array->elements[1], prev);
      return a;
    }
    case Link::TABLE: return table(prev);
    case Link::DELEGATE:
    {
      ValueRef holder = table(prev);
      ValueRef t(make_object(SDTYPE_TABLE, SDTable::create(ss, 0)));
      t.value.table->setDelegate(holder.value.table);
      return t;
    }
    case Link::INSTANCE:
    {
      ValueRef i(make_object(SDTYPE_INSTANCE, SDInstance::create(klass.value.klass, vm)));
      assign_value(i.value.instance->values[0], prev);
      return i;
    }
    case Link::CLOSURE_OUTER:
    {
      ValueRef c(make_object(SDTYPE_CLOSURE, SDClosure::create(ss, proto.value.proto)));
      SDOuter *o = SDOuter::create(ss);
      assign_value(o->value, prev);
      assign_value(c.value.closure->outerValues[0], make_object(SDTYPE_OUTER, o));
      return c;
    }
    case Link::NATIVE_FREE_VAR:
    {
      ValueRef n(make_object(SDTYPE_NATIVECLOSURE, SDNativeClosure::create(ss, native, 1)));
      assign_value(n.value.nativeClosure->freeVars[0], prev);
      return n;
    }
    case Link::GENERATOR:
    {
      ValueRef c(make_object(SDTYPE_CLOSURE, SDClosure::create(ss, proto.value.proto)));
      ValueRef g(make_object(SDTYPE_GENERATOR, SDGenerator::create(ss, c.value)));
      g.value.generator->savedStack.push_back(prev);
      return g;
    }
    case Link::USERDATA_DELEGATE:
    {
      ValueRef holder = table(prev);
      ValueRef u(make_object(SDTYPE_USERDATA, SDUserData::create(ss, 8)));
      u.value.userData->setDelegate(holder.value.table);
      return u;
    }
    case Link::LINK_COUNT: break;
    }
    return ValueRef();
  }

private:
  SDVM *vm;
  VmSharedState *ss;
  ValueRef key, klass, proto;

  static int64_t native(SDVM *) { return 0; }
  ValueRef table(const tagSDObject &prev)
  {
    ValueRef t(make_object(SDTYPE_TABLE, SDTable::create(ss, 2)));
    t.value.table->newSlot(key.value, prev);
    return t;
  }
};

struct ChainCase
{
  const char *name;
  std::vector<Link> kinds; // used in turn, level after level
};

const int CHAIN_DEPTH = 1000000;

const ChainCase CHAINS[] = {
    {"arrays", {Link::ARRAY}},
    {"tables", {Link::TABLE}},
    {"instances", {Link::INSTANCE}},
    {"closures", {Link::CLOSURE_OUTER}},
    {"mixed",
     {Link::ARRAY, Link::TABLE, Link::DELEGATE, Link::INSTANCE, Link::CLOSURE_OUTER, Link::NATIVE_FREE_VAR, Link::GENERATOR,
      Link::USERDATA_DELEGATE}},
};

void PrintTo(const ChainCase &c, std::ostream *os)
{
  *os << c.name;
}

// Far too small for a machine stack frame per level of a million-deep chain; enough for
// one release or collection step under ASan.
constexpr size_t SMALL_STACK = 256 * 1024;

// Runs body on a thread of its own with a SMALL_STACK stack and waits for it.
void on_small_stack(const std::function<void()> &body)
{
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, SMALL_STACK), 0);
  pthread_t thread;
  auto run = [](void *arg) -> void *
  {
    (*static_cast<const std::function<void()> *>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()> *>(&body)), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

class DeepChain : public ChainRelease, public ::testing::WithParamInterface<ChainCase>
{
protected:
  // Builds the chain, lets the collector walk it (entry points that find garbage and
  // that free it), then drops it: all on a small stack.
  void markAndFree(const std::vector<Link> &kinds)
  {
    VmSharedState *ss = vm->shared;
    ValueRef key(make_string(ss, "deepChain"));
    size_t before = chainLength();
    ValueRef weakToMiddle;
    std::vector<SDCollectable *> cycle;
    {
      ChainBuilder builder(vm);
      ValueRef head;
      for (int i = 0; i < CHAIN_DEPTH; i++)
      {
        head = builder.wrap(kinds[size_t(i) % kinds.size()], head.value);
        if (i == CHAIN_DEPTH / 2)
        {
          weakToMiddle.assign(make_object(SDTYPE_WEAKREF, head.value.refCounted->getWeakRef(ss->heap, head.value.type, 0)));
          // Three arrays in a ring, the first holding the middle of the chain.
          ValueRef a(make_object(SDTYPE_ARRAY, SDArray::create(ss, 0)));
          ValueRef b(make_object(SDTYPE_ARRAY, SDArray::create(ss, 0)));
          ValueRef c(make_object(SDTYPE_ARRAY, SDArray::create(ss, 0)));
          a.value.array->append(head.value);
          a.value.array->append(b.value);
          b.value.array->append(c.value);
          c.value.array->append(a.value);
          cycle = {a.value.collectable, b.value.collectable, c.value.collectable};
        }
      }
      ss->registry.value.table->newSlot(key.value, head.value);
    } // from here on the registry holds the only reference to the head
    size_t withChain = chainLength();
    ASSERT_GT(withChain, before + CHAIN_DEPTH);

    // Handed out: exactly the ring, which the returned array now keeps.
    int64_t top = svm_get_top(vm);
    ASSERT_EQ(svm_resurrect_unreachable(vm), 0);
    ASSERT_EQ(vm->top()->type, SDTYPE_ARRAY);
    SDArray *found = vm->top()->array;
    std::vector<SDCollectable *> foundObjects;
    for (uint32_t i = 0; i < found->size(); i++)
      foundObjects.push_back(found->elements[i].collectable);
    std::sort(foundObjects.begin(), foundObjects.end());
    std::sort(cycle.begin(), cycle.end());
    EXPECT_EQ(foundObjects, cycle);
    svm_set_top(vm, top);
    EXPECT_EQ(chainLength(), withChain);

    // Freed: the ring alone; the chain stays whole and reachable.
    EXPECT_EQ(svm_collect_garbage(vm), 3);
    EXPECT_EQ(chainLength(), withChain - 3);
    EXPECT_FALSE(is_null(weakToMiddle.value.weakRef->obj));
    EXPECT_EQ(svm_collect_garbage(vm), 0);

    // The last reference to the head goes: the whole chain is freed, level by level
    // from a work list.
    tagSDObject dropped;
    ASSERT_TRUE(ss->registry.value.table->get(key.value, dropped));
    ss->registry.value.table->remove(key.value);
    EXPECT_TRUE(is_null(weakToMiddle.value.weakRef->obj));
    EXPECT_EQ(chainLength(), before);
    EXPECT_FALSE(ss->releasing);
    EXPECT_EQ(ss->pendingReleaseHead, nullptr);
    EXPECT_EQ(ss->pendingReleaseTail, nullptr);
  }
};

// A million levels deep: neither the collector's walk nor the release of the head may
// take a machine stack frame per level (the thread running them has SMALL_STACK).
TEST_P(DeepChain, IsMarkedAndFreedWithoutRecursion)
{
  on_small_stack([this] { markAndFree(GetParam().kinds); });
}

// The same through scripts: a chain built by a script loop and dropped by it.
TEST_F(ChainRelease, ScriptDropsADeepChainOfArraysAndClosures)
{
  size_t before = chainLength();
  EXPECT_EQ(run("local a = null\nfor (local i = 0; i < 200000; i++) { local g = a\n a = [@() g] }\na = null"), "ok");
  EXPECT_LT(chainLength(), before + 10); // the compiled functions may stay around
}

SDVM *g_hook_vm = nullptr;

// Calls the script's onRelease(id) with the instance's user pointer as the id.
void script_release_hook(void *pointer, int64_t)
{
  SDVM *vm = g_hook_vm;
  int64_t top = svm_get_top(vm);
  svm_push_root_table(vm);
  svm_push_string(vm, "onRelease", -1);
  svm_get_slot(vm, -2);
  svm_push_root_table(vm);
  svm_push_int(vm, int64_t(reinterpret_cast<intptr_t>(pointer)));
  EXPECT_EQ(svm_call_closure(vm, 2, false, false), 0);
  svm_set_top(vm, top);
}

// sethook(instance, id)
int64_t set_hook(SDVM *vm)
{
  tagSDObject instance{};
  int64_t id = 0;
  svm_get_handle(vm, 2, &instance);
  svm_get_int(vm, 3, &id);
  instance.instance->userPointer = reinterpret_cast<void *>(intptr_t(id));
  instance.instance->releaseHook = script_release_hook;
  return 0;
}

int64_t collect(SDVM *vm)
{
  svm_push_int(vm, svm_collect_garbage(vm));
  return 1;
}

struct HookCase
{
  const char *name;
  int64_t collectAt; // the id whose hook also runs the collector, or -1
};

class ReleaseHooks : public ChainRelease, public ::testing::WithParamInterface<HookCase>
{
protected:
  void bind(const char *name, NativeFunction fn)
  {
    svm_push_root_table(vm);
    svm_push_string(vm, name, -1);
    svm_create_native_closure(vm, fn, 0);
    svm_create_slot(vm, -3, false);
    svm_pop(vm, 1);
  }
};

// Freeing a deep chain of instances runs every release hook, and the hooks may run
// script code that allocates, drops values and even collects while the rest of the
// chain waits to be freed.
TEST_P(ReleaseHooks, RunScriptsDuringADeepRelease)
{
  const int64_t depth = 100000;
  g_hook_vm = vm;
  bind("sethook", set_hook);
  bind("collect", collect);
  size_t before = chainLength();
  ASSERT_EQ(run("class Node { n = null }\n"
                "::log <- []\n"
                "::junk <- null\n"
                "::collectAt <- " +
                std::to_string(GetParam().collectAt) +
                "\n"
                "::onRelease <- function(id) {\n"
                "  ::log.append(id)\n"
                "  ::junk = [{id = id}, [id]]\n" // the previous junk goes mid-release
                "  if (id == ::collectAt) collect()\n"
                "}\n"
                "local x = null\n"
                "for (local i = 0; i < " +
                std::to_string(depth) +
                "; i++) { local y = Node()\n y.n = x\n sethook(y, i)\n x = y }\n"
                "::head <- x"),
            "ok");
  {
    ValueRef head = takeGlobal("head");
  } // every hook runs here
  ValueRef log = takeGlobal("log");
  ASSERT_EQ(log.value.type, SDTYPE_ARRAY);
  SDArray *a = log.value.array;
  ASSERT_EQ(a->size(), uint32_t(depth));
  std::vector<int64_t> ids;
  for (uint32_t i = 0; i < a->size(); i++)
    ids.push_back(a->elements[i].integer);
  if (GetParam().collectAt < 0)
  {
    // Outermost first, each hook before the instance lets go of the next one.
    for (int64_t i = 0; i < depth; i++)
      ASSERT_EQ(ids[size_t(i)], depth - 1 - i) << i;
  }
  else
  {
    std::sort(ids.begin(), ids.end());
    for (int64_t i = 0; i < depth; i++)
      ASSERT_EQ(ids[size_t(i)], i);
  }
  log.reset();
  EXPECT_EQ(run("::junk = null\n::onRelease = null"), "ok");
  EXPECT_LT(chainLength(), before + 20);
  EXPECT_EQ(svm_collect_garbage(vm), 0) << "the collection chain holds nothing stale";
  EXPECT_FALSE(vm->shared->releasing);
}

// A release hook that runs the collector on its own object: the object has no count
// yet lives until its hook returns, so the collector must neither free it (a second
// time) nor empty what it holds; one the hook resurrects stays collectable.
struct SelfCollect
{
  SDVM *vm = nullptr;
  tagSDObject self{};
  ValueRef *rescue = nullptr; // the hook stores the object here after collecting
  int runs = 0;
  int64_t collected = -1;
  bool holdingIntact = false;
};
SelfCollect g_self_collect;

// The array of [1, 2] the object holds (a field, a delegate slot or a field default).
const tagSDObject *held_array(const tagSDObject &object, const tagSDObject &key)
{
  static tagSDObject slot;
  switch (object.type)
  {
  case SDTYPE_INSTANCE: return &object.instance->values[0];
  case SDTYPE_CLASS: slot = read_through_weak(object.klass->fieldDefaults[0]); return &slot;
  case SDTYPE_USERDATA:
    if (!object.userData->delegate || !object.userData->delegate->get(key, slot))
      return nullptr;
    return &slot;
  default: return nullptr;
  }
}

ValueRef *g_held_key = nullptr;

void self_collecting_hook(void *, int64_t)
{
  SelfCollect &s = g_self_collect;
  s.runs++;
  s.collected = svm_collect_garbage(s.vm);
  const tagSDObject *held = held_array(s.self, g_held_key->value);
  s.holdingIntact = held && held->type == SDTYPE_ARRAY && held->array->size() == 2;
  if (s.rescue)
  {
    s.rescue->assign(s.self);
    s.rescue = nullptr;
  }
}

struct SelfCollectCase
{
  const char *name;
  uint32_t type;
  bool resurrect;
};

class HookCollectsItself : public ChainRelease, public ::testing::WithParamInterface<SelfCollectCase>
{
protected:
  bool onChain(SDCollectable *object) const
  {
    for (SDCollectable *o = vm->shared->gcChain.head; o; o = o->gcNext)
      if (o == object)
        return true;
    return false;
  }
};

TEST_P(HookCollectsItself, NeitherFreesNorEmptiesTheObject)
{
  VmSharedState *ss = vm->shared;
  ValueRef key(make_string(ss, "n"));
  g_held_key = &key;
  svm_collect_garbage(vm);
  size_t before = chainLength();
  ValueRef rescue;
  {
    ValueRef pair(make_object(SDTYPE_ARRAY, SDArray::create(ss, 0)));
    pair.value.array->append(make_integer(1));
    pair.value.array->append(make_integer(2));
    ValueRef object;
    ValueRef klass(make_object(SDTYPE_CLASS, SDClass::create(ss, vm, nullptr)));
    klass.value.klass->newSlot(ss, key.value, GetParam().type == SDTYPE_CLASS ? pair.value : make_null(), false);
    switch (GetParam().type)
    {
    case SDTYPE_INSTANCE:
      object.assign(make_object(SDTYPE_INSTANCE, SDInstance::create(klass.value.klass, vm)));
      assign_value(object.value.instance->values[0], pair.value);
      object.value.instance->releaseHook = self_collecting_hook;
      break;
    case SDTYPE_CLASS:
      object.assign(klass.value);
      object.value.klass->releaseHook = self_collecting_hook;
      break;
    case SDTYPE_USERDATA:
    {
      ValueRef delegate(make_object(SDTYPE_TABLE, SDTable::create(ss, 0)));
      delegate.value.table->newSlot(key.value, pair.value);
      object.assign(make_object(SDTYPE_USERDATA, SDUserData::create(ss, 8)));
      object.value.userData->setDelegate(delegate.value.table);
      object.value.userData->releaseHook = self_collecting_hook;
      break;
    }
    default: FAIL();
    }
    // One piece of real garbage for the hook's collection to find.
    ValueRef loop(make_object(SDTYPE_ARRAY, SDArray::create(ss, 0)));
    loop.value.array->append(loop.value);

    g_self_collect = SelfCollect();
    g_self_collect.vm = vm;
    g_self_collect.self = object.value;
    g_self_collect.rescue = GetParam().resurrect ? &rescue : nullptr;
  } // the object's last reference goes here and its hook collects
  EXPECT_EQ(g_self_collect.runs, 1);
  EXPECT_EQ(g_self_collect.collected, 1) << "only the looped array is garbage";
  EXPECT_TRUE(g_self_collect.holdingIntact);
  if (GetParam().resurrect)
  {
    ASSERT_EQ(rescue.value.type, SDTYPE_INSTANCE);
    SDInstance *i = rescue.value.instance;
    EXPECT_TRUE(onChain(i)) << "the collector must still see the resurrected instance";
    ASSERT_NE(i->klass, nullptr);
    ASSERT_EQ(i->values[0].type, SDTYPE_ARRAY);
    EXPECT_EQ(i->values[0].array->size(), 2u);
    ValueRef rescuedKey(make_string(ss, "rescued"));
    ss->registry.value.table->newSlot(rescuedKey.value, rescue.value);
    EXPECT_EQ(svm_collect_garbage(vm), 0);
    // A ring through itself: only the collector can free it now (with its class and
    // the class's member table), running the hook again.
    assign_value(i->values[0], rescue.value);
    ss->registry.value.table->remove(rescuedKey.value);
    rescue.reset();
    EXPECT_EQ(svm_collect_garbage(vm), 3);
    EXPECT_EQ(g_self_collect.runs, 2);
  }
  EXPECT_EQ(chainLength(), before);
  EXPECT_EQ(svm_collect_garbage(vm), 0);
  EXPECT_EQ(vm->shared->beingReleased, nullptr);
  g_held_key = nullptr;
}

const SelfCollectCase SELF_COLLECT_CASES[] = {
    {"instance", SDTYPE_INSTANCE, false},
    {"instanceResurrected", SDTYPE_INSTANCE, true},
    {"class", SDTYPE_CLASS, false},
    {"userData", SDTYPE_USERDATA, false},
};
INSTANTIATE_TEST_SUITE_P(Kinds, HookCollectsItself, ::testing::ValuesIn(SELF_COLLECT_CASES),
                         [](const ::testing::TestParamInfo<SelfCollectCase> &info) { return std::string(info.param.name); });

const HookCase HOOK_CASES[] = {{"inOrder", -1}, {"collectingMidway", 50000}};
INSTANTIATE_TEST_SUITE_P(Chains, ReleaseHooks, ::testing::ValuesIn(HOOK_CASES),
                         [](const ::testing::TestParamInfo<HookCase> &info) { return std::string(info.param.name); });

// A suite per kind: ctest runs each suite as a test of its own, so the kinds' chains,
// a few seconds each under the sanitizers, are built side by side.
std::string chain_name(const ::testing::TestParamInfo<ChainCase> &info)
{
  return info.param.name;
}
INSTANTIATE_TEST_SUITE_P(Arrays, DeepChain, ::testing::Values(CHAINS[0]), chain_name);
INSTANTIATE_TEST_SUITE_P(Tables, DeepChain, ::testing::Values(CHAINS[1]), chain_name);
INSTANTIATE_TEST_SUITE_P(Instances, DeepChain, ::testing::Values(CHAINS[2]), chain_name);
INSTANTIATE_TEST_SUITE_P(Closures, DeepChain, ::testing::Values(CHAINS[3]), chain_name);
INSTANTIATE_TEST_SUITE_P(Mixed, DeepChain, ::testing::Values(CHAINS[4]), chain_name);
} // namespace
