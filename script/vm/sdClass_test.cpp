#include "script/vm/scriptWorld.h"
#include "script/vm/sdClass.h"
#include "script/vm/sdFunction.h"
#include "script/vm/vmSeam.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
struct ClassTest : ::testing::Test
{
  // Declared before held, so it is destroyed after it: the references go while the world still
  // exists.
  ScriptWorld world;
  VmSharedState *ss = world.get();
  std::vector<ValueRef> held;

  // A new object has no reference of its own; the entry in held supplies the first one and drops
  // it at the end of the test.
  template <typename T> T *keep(T *object, uint32_t type)
  {
    held.emplace_back(make_object(type, object));
    return object;
  }
  SDArray *array(uint32_t n) { return keep(SDArray::create(ss, n), SDTYPE_ARRAY); }
  SDClass *klass(SDClass *base = nullptr) { return keep(SDClass::create(ss, fake_vm(), base), SDTYPE_CLASS); }
  SDClosure *closure() { return keep(SDClosure::create(ss, SDFunctionProto::create(ss, 0, {})), SDTYPE_CLOSURE); }
  tagSDObject str(const char *s) { return make_string(ss, s); }
  // A made-up address that must not be dereferenced; it suits only code paths that pass the VM
  // pointer along.
  static SDVM *fake_vm() { return reinterpret_cast<SDVM *>(uintptr_t(0x2000)); }
};

std::vector<std::string> raised;
int lock_calls = 0;
bool lock_result = false;
void record_raise(SDVM *, const char *text)
{
  raised.push_back(text);
}
// Plays a lock metamethod that raises its own error when it refuses, so a test can tell whether
// the caller adds a second one.
bool fake_lock(SDVM *, const tagSDObject &, const tagSDObject &)
{
  lock_calls++;
  if (!lock_result)
    raised.push_back("lock refused");
  return lock_result;
}

// Installs the recorders for one scope and puts a default seam back at its end, even when an
// ASSERT returns early. lock_result is left alone, so a test picks it itself.
struct SeamInstalled
{
  SeamInstalled()
  {
    raised.clear();
    lock_calls = 0;
    VmSeam seam;
    seam.raiseError = record_raise;
    seam.callLockMetamethod = fake_lock;
    set_vm_seam(seam);
  }
  ~SeamInstalled() { set_vm_seam(VmSeam()); }
};

std::vector<void *> hook_pointers;
ValueRef *resurrect_into = nullptr;
SDInstance *resurrect_target = nullptr;
// Clearing resurrect_into after storing the reference makes the rescue happen once; the next run
// only records its pointer, and the object can die.
void resurrecting_hook(void *p, int64_t size)
{
  hook_pointers.push_back(p);
  EXPECT_EQ(size, 0);
  if (resurrect_into)
  {
    resurrect_into->assign(make_object(SDTYPE_INSTANCE, resurrect_target));
    resurrect_into = nullptr;
  }
}
} // namespace

TEST_F(ClassTest, ArrayAppendDoublesFromFour)
{
  SDArray *a = array(0);
  std::vector<uint32_t> caps;
  for (int i = 0; i < 17; i++)
  {
    a->append(make_integer(i));
    caps.push_back(a->capacity());
  }
  EXPECT_EQ(caps[0], 4u);
  EXPECT_EQ(caps[4], 8u);
  EXPECT_EQ(caps[8], 16u);
  EXPECT_EQ(caps[16], 32u);
  SDArray *full = array(4);
  EXPECT_EQ(full->capacity(), 4u);
  full->insert(0, make_integer(9));
  EXPECT_EQ(full->capacity(), 5u); // insertion into a full array grows by one
  EXPECT_EQ(full->elements[0].integer, 9);
  EXPECT_TRUE(is_null(full->elements[4]));
}

TEST_F(ClassTest, ArrayShrinkRule)
{
  // The cases fit this rule: a pop shrinks the capacity to the new size when that size is above 4
  // and at most a quarter of the capacity. 20 of 80 shrinks to 20, 5 of 16 stays since 5 * 4 is
  // 20, and 4 of 32 stays because of its small size.
  struct Case
  {
    uint32_t size, capacity, afterPop;
  } cases[] = {{6, 32, 5}, {5, 32, 32}, {6, 16, 16}, {21, 80, 20}};
  for (const Case &c : cases)
  {
    SDArray *a = array(0);
    a->elements.setCapacity(c.capacity);
    a->resize(c.size, false);
    a->pop();
    EXPECT_EQ(a->capacity(), c.afterPop) << c.size << "/" << c.capacity;
    EXPECT_EQ(a->size(), c.size - 1);
  }
}

TEST_F(ClassTest, ArrayRemoveInsertExtendAndEquality)
{
  SDArray *a = array(0);
  for (int i = 0; i < 5; i++)
    a->append(make_integer(i));
  // Valid indexes here are 0 to 4: the size itself is out of range, and -1 does not count from the
  // end.
  EXPECT_FALSE(a->remove(5, true));
  EXPECT_FALSE(a->remove(-1, true));
  EXPECT_TRUE(a->remove(1, false));
  EXPECT_EQ(a->size(), 4u);
  EXPECT_EQ(a->elements[1].integer, 2);
  a->insert(4, make_integer(7));
  EXPECT_EQ(a->elements[4].integer, 7);
  // The source grows while it is being read here; the five original elements must be added once,
  // giving 10.
  a->extend(a);
  EXPECT_EQ(a->size(), 10u);
  SDArray *b = array(0);
  b->extend(a);
  EXPECT_TRUE(a->shallowEquals(b));
  EXPECT_TRUE(a->shallowEquals(a));
  b->elements[3] = make_float(1.0f);
  EXPECT_FALSE(a->shallowEquals(b));
  EXPECT_TRUE(array(0)->shallowEquals(array(0)));
}

TEST_F(ClassTest, ClassWithoutFieldsGivesInstancesOneSlot)
{
  SDClass *c = klass();
  SDInstance *i = keep(SDInstance::create(c, fake_vm()), SDTYPE_INSTANCE);
  EXPECT_EQ(i->valueCount, 1u);
  // The one slot lies inside SDInstance itself, so no extra bytes are needed.
  EXPECT_EQ(i->allocSize, sizeof(SDInstance));
  EXPECT_TRUE(c->isLocked());
  EXPECT_EQ(i->delegate, c->members);
  EXPECT_EQ(i->userPointer, nullptr);
}

TEST_F(ClassTest, FieldsAfterTheFirstInstanceAreRefusedMethodsAccepted)
{
  SDClass *c = klass();
  EXPECT_TRUE(c->newSlot(ss, str("x"), make_integer(1), false));
  EXPECT_TRUE(c->newSlot(ss, str("y"), make_integer(2), false));
  SDInstance *i = keep(SDInstance::create(c, fake_vm()), SDTYPE_INSTANCE);
  EXPECT_EQ(i->fields()[1].integer, 2);
  EXPECT_FALSE(c->newSlot(ss, str("z"), make_integer(3), false));
  // Methods and static members live outside the instance, so adding them after the lock does not
  // disturb the layout of existing instances.
  EXPECT_TRUE(c->newSlot(ss, str("m"), make_object(SDTYPE_CLOSURE, closure()), false));
  EXPECT_TRUE(c->newSlot(ss, str("s"), make_integer(4), true));
  EXPECT_FALSE(c->newSlot(ss, str("x"), make_integer(9), false)); // locked: even an existing field
  tagSDObject v;
  ASSERT_TRUE(c->getMember(str("x"), v));
  EXPECT_EQ(v.integer, 1);
  ASSERT_TRUE(i->getMember(str("x"), v));
  EXPECT_EQ(v.integer, 1); // the instance keeps its own value
  ASSERT_TRUE(i->getMember(str("m"), v));
  EXPECT_EQ(v.type, uint32_t(SDTYPE_CLOSURE));
  EXPECT_FALSE(i->getMember(str("nothing"), v));
}

TEST_F(ClassTest, MemberHandlesAndTheConstructorIndex)
{
  SDClass *c = klass();
  c->newSlot(ss, str("f"), make_null(), false);
  c->newSlot(ss, str("helper"), make_object(SDTYPE_CLOSURE, closure()), false);
  c->newSlot(ss, str("constructor"), make_object(SDTYPE_CLOSURE, closure()), false);
  // Counts among the methods only: helper is 0, constructor is 1, and the field f does not shift
  // them.
  EXPECT_EQ(c->constructorIndex, 1);
  tagSDObject handle;
  ASSERT_TRUE(c->members->get(str("f"), handle));
  // The members table stores handles, not values: 0x400000 marks a field and 0x800000 a method,
  // with the index in the low bits. So 0x800001 is method 1.
  EXPECT_EQ(handle.integer, 0x400000);
  ASSERT_TRUE(c->members->get(str("constructor"), handle));
  EXPECT_EQ(handle.integer, 0x800001);
  // A method name given a plain value becomes a field; the method slot stays unused.
  EXPECT_TRUE(c->newSlot(ss, str("helper"), make_integer(5), false));
  ASSERT_TRUE(c->members->get(str("helper"), handle));
  EXPECT_EQ(handle.integer, 0x400001);
  EXPECT_EQ(c->methods.count, 2u);
}

// The word `memberWord` answers is the member table's, whatever it found before: a word
// that changes while the class is unlocked, names that share a place among the words a
// locked class keeps, a member added after the lock, a name that is no member until then,
// and the members gone with the class.
TEST_F(ClassTest, MemberWordsAreTheMemberTablesOwn)
{
  SDClass *c = klass();
  c->newSlot(ss, str("helper"), make_object(SDTYPE_CLOSURE, closure()), false);
  EXPECT_EQ(c->memberWord(str("helper")), SDClass::MEMBER_METHOD | 0);
  c->newSlot(ss, str("helper"), make_integer(5), false); // a field from here on
  EXPECT_EQ(c->memberWord(str("helper")), SDClass::MEMBER_FIELD | 0);
  std::vector<std::string> names;
  for (int i = 0; i < 20; i++)
  {
    names.push_back("m" + std::to_string(i));
    c->newSlot(ss, str(names.back().c_str()), make_object(SDTYPE_CLOSURE, closure()), false);
  }
  keep(SDInstance::create(c, fake_vm()), SDTYPE_INSTANCE);
  ASSERT_TRUE(c->isLocked());
  EXPECT_EQ(c->memberWord(str("absent")), 0u);
  for (int round = 0; round < 3; round++)
    for (size_t i = 0; i < names.size(); i++)
      EXPECT_EQ(c->memberWord(str(names[i].c_str())), SDClass::MEMBER_METHOD | uint32_t(i + 1)) << names[i];
  c->newSlot(ss, str("absent"), make_object(SDTYPE_CLOSURE, closure()), true);
  EXPECT_EQ(c->memberWord(str("absent")), SDClass::MEMBER_METHOD | 21);
  EXPECT_EQ(c->memberWord(str("helper")), SDClass::MEMBER_FIELD | 0);
  c->finalize();
  EXPECT_EQ(c->memberWord(str("m0")), 0u);
  EXPECT_EQ(c->memberWord(str("helper")), 0u);
}

TEST_F(ClassTest, MetamethodClosuresGoToTheirSlot)
{
  SDClass *c = klass();
  SDClosure *f = closure();
  EXPECT_TRUE(c->newSlot(ss, str("_tostring"), make_object(SDTYPE_CLOSURE, f), false));
  EXPECT_EQ(c->metamethods[MM_TOSTRING].closure, f);
  tagSDObject v;
  EXPECT_FALSE(c->getMember(str("_tostring"), v));
  EXPECT_TRUE(c->newSlot(ss, str("_add"), make_integer(1), true)); // not a function: a member
  EXPECT_TRUE(c->getMember(str("_add"), v));
  SDInstance *i = keep(SDInstance::create(c, fake_vm()), SDTYPE_INSTANCE);
  EXPECT_TRUE(i->getMetamethod(nullptr, MM_TOSTRING, v));
  EXPECT_EQ(v.closure, f);
  EXPECT_FALSE(i->getMetamethod(nullptr, MM_ADD, v));
}

TEST_F(ClassTest, DerivedMethodsAreCopiesLinkedToTheBase)
{
  SDClass *base = klass();
  base->newSlot(ss, str("a"), make_integer(1), false);
  base->newSlot(ss, str("_cmp"), make_object(SDTYPE_CLOSURE, closure()), true);
  SDClosure *f = closure();
  base->newSlot(ss, str("m"), make_object(SDTYPE_CLOSURE, f), true);
  tagSDObject v;
  ASSERT_TRUE(base->getMember(str("m"), v));
  EXPECT_EQ(v.closure, f); // no base: stored unchanged

  // Deriving locks the base, so the fields taken over by the derived class cannot fall behind
  // later additions.
  SDClass *derived = klass(base);
  EXPECT_TRUE(base->isLocked());
  EXPECT_EQ(derived->base, base);
  EXPECT_EQ(derived->fieldCount(), 1u);
  EXPECT_EQ(derived->metamethods[MM_CMP].closure, base->metamethods[MM_CMP].closure);
  // The closure itself carries the base link, and f also serves as the base's method m. Storing a
  // copy keeps that one unlinked.
  derived->newSlot(ss, str("n"), make_object(SDTYPE_CLOSURE, f), true);
  ASSERT_TRUE(derived->getMember(str("n"), v));
  EXPECT_NE(v.closure, f);
  EXPECT_EQ(v.closure->base, base);
  EXPECT_EQ(v.closure->proto, f->proto);
  SDInstance *i = keep(SDInstance::create(derived, fake_vm()), SDTYPE_INSTANCE);
  EXPECT_TRUE(i->instanceOf(base));
  EXPECT_TRUE(i->instanceOf(derived));
  EXPECT_FALSE(i->instanceOf(klass()));
}

TEST_F(ClassTest, InheritingFromABuiltInClassIsRefused)
{
  SeamInstalled seam;
  SDClass *builtin = ss->defaultDelegates[DD_ARRAY].value.klass;
  EXPECT_EQ(SDClass::create(ss, fake_vm(), builtin), nullptr);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "Cannot inherit from built-in type 'array'");
}

TEST_F(ClassTest, FailingLockMetamethodFailsOnceAndLocksAnyway)
{
  SeamInstalled seam;
  lock_result = false;
  SDClass *c = klass();
  c->newSlot(ss, str("_lock"), make_object(SDTYPE_CLOSURE, closure()), false);
  EXPECT_EQ(SDInstance::create(c, fake_vm()), nullptr);
  EXPECT_EQ(raised, (std::vector<std::string>{"lock refused"}));
  EXPECT_TRUE(c->isLocked());
  // The class is locked although its metamethod refused, so this second attempt succeeds and does
  // not call it again: lock_calls stays 1.
  SDInstance *i = SDInstance::create(c, fake_vm());
  ASSERT_NE(i, nullptr);
  keep(i, SDTYPE_INSTANCE);
  EXPECT_EQ(lock_calls, 1);
  // Deriving from an unlocked class with a refusing "_lock" fails the same way.
  SDClass *base = klass();
  base->newSlot(ss, str("_lock"), make_object(SDTYPE_CLOSURE, closure()), false);
  EXPECT_EQ(SDClass::create(ss, fake_vm(), base), nullptr);
  EXPECT_EQ(lock_calls, 2);
}

// Identities of locked classes are never reused, even when a freed class's memory
// goes to a new class: the interpreter's member caches key on them.
TEST_F(ClassTest, LockedIdentityIsASerialNeverReused)
{
  SDClass *first = klass();
  first->lock(nullptr);
  uint64_t firstId = first->locked;
  EXPECT_GE(firstId, 1u);
  // first is the last entry in held and has its only reference there, so the pointer dangles from
  // here on; firstId was read before.
  held.pop_back(); // freed
  SDClass *second = klass();
  second->lock(nullptr);
  EXPECT_EQ(second->locked, firstId + 1);
  EXPECT_LE(second->locked, SDClass::SERIAL_MASK);
}

TEST_F(ClassTest, InstanceUserDataAreaSitsAtTheEnd)
{
  SDClass *c = klass();
  c->newSlot(ss, str("a"), make_integer(1), false);
  c->newSlot(ss, str("b"), make_integer(2), false);
  c->userDataSize = 24;
  SDInstance *i = keep(SDInstance::create(c, fake_vm()), SDTYPE_INSTANCE);
  // One of the two field slots is part of SDInstance, so one tagSDObject is added, then the 24
  // bytes of user data.
  EXPECT_EQ(i->allocSize, sizeof(SDInstance) + sizeof(tagSDObject) + 24);
  EXPECT_EQ(static_cast<uint8_t *>(i->userPointer), reinterpret_cast<uint8_t *>(i) + i->allocSize - 24);
  memset(i->userPointer, 0xAB, 24);
  i->releaseHook = resurrecting_hook;
  i->values[0] = make_integer(10);
  SDInstance *copy = keep(i->clone(), SDTYPE_INSTANCE);
  EXPECT_EQ(copy->values[0].integer, 10);
  EXPECT_EQ(copy->fields()[1].integer, 2);
  EXPECT_EQ(copy->releaseHook, nullptr);
  EXPECT_EQ(static_cast<uint8_t *>(copy->userPointer), reinterpret_cast<uint8_t *>(copy) + copy->allocSize - 24);
  // Keeps the hook from running when the fixture drops the instance.
  i->releaseHook = nullptr;
}

TEST_F(ClassTest, ReleaseHookCanResurrectTheInstance)
{
  SDClass *c = klass();
  c->newSlot(ss, str("a"), make_integer(1), false);
  SDInstance *i = SDInstance::create(c, fake_vm());
  int marker = 0;
  i->userPointer = &marker;
  i->releaseHook = resurrecting_hook;
  hook_pointers.clear();
  ValueRef rescue;
  resurrect_into = &rescue;
  resurrect_target = i;
  {
    ValueRef only(make_object(SDTYPE_INSTANCE, i));
  } // the hook stores a new reference
  ASSERT_EQ(hook_pointers.size(), 1u);
  EXPECT_EQ(hook_pointers[0], &marker);
  EXPECT_EQ(rescue.value.instance, i);
  EXPECT_EQ(i->refCount, 1u);
  // The rescue happened before the fields were released, so the value is intact.
  EXPECT_EQ(i->values[0].integer, 1);
  rescue.reset(); // the hook runs again and this time lets it go
  EXPECT_EQ(hook_pointers.size(), 2u);
}

TEST_F(ClassTest, ClassReleaseHookGetsTheTypeTag)
{
  SDClass *c = SDClass::create(ss, nullptr, nullptr);
  c->typeTag = 0x1234;
  c->releaseHook = resurrecting_hook;
  hook_pointers.clear();
  // A new class starts at zero references; taking one by hand lets release_value drop the last one
  // and destroy it.
  c->refCount++;
  release_value(make_object(SDTYPE_CLASS, c));
  ASSERT_EQ(hook_pointers.size(), 1u);
  EXPECT_EQ(hook_pointers[0], reinterpret_cast<void *>(0x1234));
}

TEST_F(ClassTest, ClassIterationTurnsHandlesIntoValues)
{
  SDClass *c = klass();
  c->newSlot(ss, str("f"), make_integer(3), false);
  c->newSlot(ss, str("s"), make_integer(4), true);
  int64_t sum = 0;
  int n = 0;
  tagSDObject pos = make_null(), k, v;
  int64_t next;
  // A null position starts the walk, a result of zero or more is the position for the next call,
  // and a negative one ends it.
  while ((next = c->next(pos, k, v)) >= 0)
  {
    sum += v.integer;
    n++;
    pos = make_integer(next);
  }
  EXPECT_EQ(n, 2);
  // 3 + 4 from the values themselves; a raw handle such as 0x400000 would give a far larger sum.
  EXPECT_EQ(sum, 7);
}

TEST_F(ClassTest, CyclesThroughClassesAndInstancesAreCollected)
{
  {
    SDClass *c = SDClass::create(ss, nullptr, nullptr);
    ValueRef hc(make_object(SDTYPE_CLASS, c));
    c->newSlot(ss, str("f"), make_null(), false);
    SDInstance *i = SDInstance::create(c, nullptr);
    ValueRef hi(make_object(SDTYPE_INSTANCE, i));
    c->newSlot(ss, str("single"), hi.value, true); // class -> instance -> class
    assign_value(i->values[0], hi.value);          // instance -> itself
  }
  // Dropping hc and hi leaves the counts above zero because the objects hold each other, so only
  // the collector can free them.
  EXPECT_EQ(ss->collectGarbage(nullptr), 3); // class, instance, members table
}

TEST_F(ClassTest, InstanceQueuedBehindAContainerCanStillBeResurrected)
{
  SDClass *c = klass();
  c->newSlot(ss, str("a"), make_integer(1), false);
  SDInstance *i = SDInstance::create(c, fake_vm());
  int marker = 0;
  i->userPointer = &marker;
  i->releaseHook = resurrecting_hook;
  hook_pointers.clear();
  ValueRef rescue;
  resurrect_into = &rescue;
  resurrect_target = i;
  {
    ValueRef box(make_object(SDTYPE_ARRAY, SDArray::create(ss, 0)));
    box.value.array->append(make_object(SDTYPE_INSTANCE, i));
  } // the array's release queues the instance's; its hook keeps it
  ASSERT_EQ(hook_pointers.size(), 1u);
  EXPECT_EQ(rescue.value.instance, i);
  EXPECT_EQ(i->refCount, 1u);
  EXPECT_EQ(i->values[0].integer, 1);
  bool onChain = false;
  for (SDCollectable *o = ss->gcChain.head; o; o = o->gcNext)
    onChain |= o == i;
  EXPECT_TRUE(onChain) << "the collector must still see the resurrected instance";
  EXPECT_FALSE(ss->releasing);
  rescue.reset();
  EXPECT_EQ(hook_pointers.size(), 2u);
}

SDWeakRef *watched_weak = nullptr;
std::vector<bool> weak_alive_in_hook;
void weak_watching_hook(void *p, int64_t)
{
  hook_pointers.push_back(p);
  // Samples the weak reference while the release is still under way; a check after it could not
  // tell when the target was cleared.
  weak_alive_in_hook.push_back(!is_null(watched_weak->obj));
}

TEST_F(ClassTest, HooksOfSiblingsRunInOrderAndSeeDroppedObjectsWeakReferencesCleared)
{
  // [first, dropped array, second]: the container lets go of its elements in order; by
  // the time a hook runs, nothing can reach the dropped array any more.
  SDClass *c = klass();
  SDInstance *first = SDInstance::create(c, fake_vm());
  SDInstance *second = SDInstance::create(c, fake_vm());
  first->releaseHook = second->releaseHook = weak_watching_hook;
  int a = 0, b = 0;
  first->userPointer = &a;
  second->userPointer = &b;
  hook_pointers.clear();
  SDArray *dropped = SDArray::create(ss, 0);
  // Holding the weak reference keeps it alive past its target, so the hooks can still read it.
  ValueRef weak(make_object(SDTYPE_WEAKREF, dropped->getWeakRef(ss->heap, SDTYPE_ARRAY, 0)));
  watched_weak = weak.value.weakRef;
  weak_alive_in_hook.clear();
  {
    ValueRef box(make_object(SDTYPE_ARRAY, SDArray::create(ss, 0)));
    box.value.array->append(make_object(SDTYPE_INSTANCE, first));
    box.value.array->append(make_object(SDTYPE_ARRAY, dropped));
    box.value.array->append(make_object(SDTYPE_INSTANCE, second));
  }
  EXPECT_EQ(hook_pointers, (std::vector<void *>{&a, &b}));
  // dropped comes after first in the array, yet the first hook already sees it gone.
  EXPECT_EQ(weak_alive_in_hook, (std::vector<bool>{false, false}));
  EXPECT_TRUE(is_null(weak.value.weakRef->obj));
  // The pointer holds no reference, so it must not outlast weak.
  watched_weak = nullptr;
}
