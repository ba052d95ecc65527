#include "prog/daruRoda/marlet/sdbind/sdbindClass.h"

#include "script/stdlib/sdModulesTestUtil.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace
{
using sdmodulestest::ModulesFixture;

// The bound test type: a text that counts how many of it are alive.
struct Counter
{
  static inline int alive = 0;
  static inline int destroyed = 0;

  Counter() { alive++; }
  explicit Counter(const char *start) : text(start) { alive++; }
  Counter(const Counter &other) : text(other.text + "'") { alive++; }
  ~Counter()
  {
    alive--;
    destroyed++;
  }

  bool has(const char *part) { return text.find(part) != std::string::npos; }
  const char *joined(const char *a, const char *b)
  {
    scratch = text + a + b;
    return scratch.c_str();
  }
  const char *show() const { return text.empty() ? nullptr : text.c_str(); }
  int32_t length() const { return int32_t(text.size()); }
  void append(const char *part) { text += part; }

  std::string text;
  std::string scratch;
};

// A second bound type, for foreign receivers and arguments.
struct Other
{
  explicit Other(const char *) {}
};

// raw(suffix): the text with the suffix; a raw native that checks its receiver itself.
int64_t counter_raw(SDVM *vm)
{
  if (!Sdbind::check_instance_arg<Counter>(vm, 1) || !Sdbind::check_string_arg(vm, 2))
    return -1;
  Counter *self = Sdbind::ClassType<Counter>::getInstance(vm, 1, false);
  if (!self)
  {
    svm_push_null(vm);
    return 1;
  }
  Sdbind::StringArg suffix(vm, 2);
  std::string text = self->text + suffix.chars;
  svm_push_string(vm, text.data(), int64_t(text.size()));
  return 1;
}

// accepts(x): whether x passes the instance check of Counter (null allowed).
int64_t counter_accepts(SDVM *vm)
{
  tagSDObject h;
  svm_get_handle(vm, 2, &h);
  svm_push_bool(vm, Sdbind::is_instance_of_class<Counter>(h, true));
  return 1;
}

bool bind_counter(SdModules &modules, const char *moduleName = "counter")
{
  Sdbind::ClassBinder<Counter> binder(modules.getVM(), "counter");
  binder.bindConstructor(Sdbind::constructWithString<Counter>, 2)
      .bindMethod("has", &Counter::has, 2)
      .bindMethod("joined", &Counter::joined, 3)
      .bindMethod("show", &Counter::show, 1)
      .bindMethod("length", &Counter::length, 1)
      .bindMethod("append", &Counter::append, 2)
      .bindMethod("loose", &Counter::has, 0) // no count check: the dispatcher counts
      .bindNativeMethod("raw", counter_raw, 2, ".s")
      .bindNativeMethod("accepts", counter_accepts, 2);
  return binder.isOk() && modules.addNativeModule(moduleName, binder.getClassObject());
}

bool bind_other(SdModules &modules)
{
  Sdbind::ClassBinder<Other> binder(modules.getVM(), "other");
  binder.bindConstructor(Sdbind::constructWithString<Other>, 2);
  return binder.isOk() && modules.addNativeModule("other", binder.getClassObject());
}

class SdbindClass : public ModulesFixture
{
protected:
  void SetUp() override
  {
    ModulesFixture::SetUp();
    Counter::alive = 0;
    Counter::destroyed = 0;
    ASSERT_TRUE(bind_counter(*mods));
    ASSERT_TRUE(bind_other(*mods));
  }

  // The value of a script body run with Counter and Other in scope, or "ERROR: " and the
  // text the body throws.
  std::string run(const std::string &body) { return runWithModules({{"counter", "Counter"}, {"other", "Other"}}, body); }
};

// A script that uses the bound class the way a module's users do.
TEST_F(SdbindClass, BoundClassConstructsCallsAndReleases)
{
  EXPECT_EQ(run("let c = Counter(\"abc\")\n"
                "c.append(\"de\")\n"
                "return [c.has(\"cd\"), c.has(\"x\"), c.joined(\"1\", \"2\"), c.show(), c.length(), c.raw(\"!\"),\n"
                "  typeof c, c instanceof Counter]"),
            "[true, false, \"abcde12\", \"abcde\", 5, \"abcde!\", \"counter\", true]")
      << output();
  svm_collect_garbage(vm);
  EXPECT_EQ(Counter::alive, 0);
  EXPECT_EQ(Counter::destroyed, 1);
}

struct ScriptCase
{
  const char *name;
  const char *body;
  const char *expected;
};

class SdbindClassCases : public SdbindClass, public ::testing::WithParamInterface<ScriptCase>
{
};

TEST_P(SdbindClassCases, Behaves)
{
  EXPECT_EQ(run(GetParam().body), GetParam().expected) << output();
  svm_collect_garbage(vm);
  EXPECT_EQ(Counter::alive, 0);
}

// Receivers without a Counter, argument checks and counts, each with its exact message.
const ScriptCase CASES[] = {
    {"NullShowIsNull", "return Counter(\"\").show()", "null"},
    {"StringArgumentRefusesInteger", "return Counter(\"a\").has(5)",
     "ERROR: Wrong argument type, expected 'string', got 'integer'"},
    {"ConstructorRefusesInteger", "return Counter(5)", "ERROR: Wrong argument type, expected 'string', got 'integer'"},
    {"VmCountCheckComesFirst", "return Counter(\"a\").has()",
     "ERROR: wrong number of parameters passed to native closure 'has' (1 passed, 2 required)"},
    {"DispatcherCountsWithoutVmCheck", "return Counter(\"a\").loose()", "ERROR: wrong number of parameters"},
    {"DispatcherCountsTooMany", "return Counter(\"a\").loose(\"a\", \"b\")", "ERROR: wrong number of parameters"},
    {"InstanceWithoutConstructor", "return Counter.instance().show()", "ERROR: wrong type (counter expected, got counter)"},
    {"ClassAsReceiver", "return Counter.show()", "ERROR: wrong type (counter expected, got class)"},
    {"NullReceiver", "return Counter.show.call(null)", "ERROR: wrong type (counter expected, got null)"},
    {"ForeignInstanceReceiver", "return Counter.show.call(Other(\"x\"))", "ERROR: wrong type (counter expected, got other)"},
    {"TableReceiver", "return Counter.show.call({})", "ERROR: wrong type (counter expected, got table)"},
    {"RawRefusesForeignInstance", "return Counter.raw.call(Other(\"x\"), \"s\")",
     "ERROR: Wrong argument type, expected 'counter', got 'other'"},
    {"RawRefusesNull", "return Counter.raw.call(null, \"s\")", "ERROR: Wrong argument type, expected 'counter', got 'null'"},
    {"RawMaskRefusesInteger", "return Counter(\"a\").raw(1)",
     "ERROR: parameter 1 has an invalid type 'integer' ; expected: 'string'"},
    {"RawOnInstanceWithoutObject", "return Counter.instance().raw(\"s\")", "null"},
    // A script class derived from the bound class carries no type tag of its own: the
    // instance check refuses it, while its methods find the native object through the base.
    {"DerivedScriptClass",
     "class D(Counter) { function twice() { return this.show() + this.show() } }\n"
     "let d = D(\"ab\")\n"
     "return [d.twice(), typeof d, Counter(\"x\").accepts(d), Counter(\"x\").accepts(null)]",
     "[\"abab\", \"counter\", false, true]"},
    {"DerivedRefusedByInstanceCheck", "class D(Counter) {}\nreturn D(\"ab\").raw(\"s\")",
     "ERROR: Wrong argument type, expected 'counter', got 'counter'"},
    {"MissingPropertyRead", "return Counter(\"a\").nothing", "ERROR: the index 'nothing' (type='string') does not exist"},
    {"MissingPropertyWrite", "Counter(\"a\").nothing = 1\nreturn 0", "ERROR: the index 'nothing' (type='string') does not exist"},
    {"PropertiesThroughTables",
     "Counter.__getTable.size <- function() { return this.length() }\n"
     "Counter.__setTable.tail <- function(v) { this.append(v) }\n"
     "let c = Counter(\"ab\")\n"
     "c.tail = \"cd\"\n"
     "return [c.size, c.show()]",
     "[4, \"abcd\"]"},
    {"GetterErrorReachesScript",
     "Counter.__getTable.bad <- function() { throw \"getter failed\" }\n"
     "return Counter(\"a\").bad",
     "ERROR: getter failed"},
    {"WeakrefOfInstance", "let c = Counter(\"a\")\nlet w = c.weakref()\nreturn [typeof w, w.ref() == c]", "[\"weakref\", true]"},
    {"CloneOwnsItsCopy", "local c = Counter(\"a\")\nlet d = clone c\nc.append(\"b\")\nc = null\nreturn [d.show(), typeof d]",
     "[\"a'\", \"counter\"]"},
    {"CloneOfInstanceWithoutObject", "let d = clone Counter.instance()\nreturn d.length()",
     "ERROR: wrong type (counter expected, got counter)"},
    // The metamethods called directly, with what the VM never passes them.
    {"ClonedWithNonInstanceSourceTouchesNothing",
     "let c = Counter(\"a\")\nlet m = Counter.getmetamethod(\"_cloned\")\n"
     "m.call(c, 5)\nm.call(c, null)\nm.call(c, Other(\"x\"))\nm.call(c, Counter.instance())\nreturn c.show()",
     "\"a\""},
    {"ClonedOntoTheClassRefused", "Counter.getmetamethod(\"_cloned\").call(Counter, Counter(\"a\"))\nreturn 0",
     "ERROR: wrong type (counter expected, got class)"},
    {"ClonedOntoForeignInstanceRefused", "Counter.getmetamethod(\"_cloned\").call(Other(\"x\"), Counter(\"a\"))\nreturn 0",
     "ERROR: wrong type (counter expected, got other)"},
    {"ClonedOntoLivingInstanceReplaces",
     "let c = Counter(\"a\")\nCounter.getmetamethod(\"_cloned\").call(c, Counter(\"b\"))\nreturn c.show()", "\"b'\""},
    {"TypeofNamesTheClassWhateverTheReceiver", "return Counter.getmetamethod(\"_typeof\").call(5)", "\"counter\""},
    {"ConstructorAgainReplacesObject", "let c = Counter(\"a\")\nc.constructor(\"b\")\nreturn c.show()", "\"b\""},
    {"ConstructorOnForeignInstanceRefused", "let o = Other(\"x\")\nCounter.constructor.call(o, \"b\")\nreturn 0",
     "ERROR: wrong type (counter expected, got other)"},
    {"ConstructorOnClassRefused", "Counter.constructor.call(Counter, \"b\")\nreturn 0",
     "ERROR: wrong type (counter expected, got class)"},
};

INSTANTIATE_TEST_SUITE_P(Rows, SdbindClassCases, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<ScriptCase> &info) { return std::string(info.param.name); });

// The default "_tostring": class name, blank, "(0x", the address in hexadecimal, ")"; one
// "0x" prefix only (a pointer conversion would add its own).
TEST_F(SdbindClass, ToStringShowsClassNameAndAddress)
{
  std::string shown = run("return Counter(\"a\").tostring()");
  EXPECT_TRUE(std::regex_match(shown, std::regex("\"counter \\(0x[0-9a-f]+\\)\""))) << shown;
}

// A registrar may replace the default "_tostring" with a member function of its own.
TEST_F(SdbindClass, MemberFunctionReplacesDefaultToString)
{
  ASSERT_TRUE(Sdbind::ClassBinder<Counter>(vm, "counter").bindMethod("_tostring", &Counter::show, 1).isOk());
  EXPECT_EQ(run("return [Counter(\"abc\").tostring(), \"\" + Counter(\"de\")]"), "[\"abc\", \"de\"]") << output();
}

// Each instance's release hook runs once; clones and replaced objects are freed too.
TEST_F(SdbindClass, ReleaseHookRunsOncePerNativeObject)
{
  EXPECT_EQ(run("let keep = []\n"
                "for (local i = 0; i < 5; i++) keep.append(Counter(\"x\"))\n"
                "let c = clone keep[0]\n"
                "c.constructor(\"y\")\n"
                "keep.clear()\n"
                "let cycle = {}\n"
                "cycle.self <- cycle\n"
                "cycle.c <- Counter(\"z\")\n"
                "return c.show()"),
            "\"y\"")
      << output();
  // The cycle's instance goes with the collector's pass.
  EXPECT_EQ(Counter::alive, 1);
  svm_collect_garbage(vm);
  EXPECT_EQ(Counter::alive, 0);
  EXPECT_EQ(Counter::destroyed, 8);
}

// A factory that builds nothing: the constructor fails with a clear error and the instance
// is left without a native object.
int64_t construct_nothing(SDVM *vm)
{
  return Sdbind::ClassType<Counter>::setInstance(vm, 1, nullptr) ? 0 : -1;
}

TEST_F(SdbindClass, NullNativeObjectIsRefused)
{
  Sdbind::ClassBinder<Counter>(vm, "counter").bindNativeMethod("reset", construct_nothing, 1);
  EXPECT_EQ(run("let c = Counter(\"a\")\ntry { c.reset() } catch (e) { return [e, c.show()] }"),
            "[\"no native object to attach\", \"a\"]")
      << output();
}

// A second registration keeps the one class (the module manager refuses the name again).
TEST_F(SdbindClass, SecondBindingReusesTheClass)
{
  Sdbind::Object first = Sdbind::ClassBinder<Counter>(vm, "counter").getClassObject();
  EXPECT_FALSE(bind_counter(*mods));
  Sdbind::Object second = Sdbind::ClassBinder<Counter>(vm, "ignored").getClassObject();
  EXPECT_EQ(first.getHandle().raw, second.getHandle().raw);
  EXPECT_STREQ(Sdbind::class_name_of<Counter>(), "counter");
  EXPECT_TRUE(Sdbind::ClassType<Counter>::hasClassData(vm));

  // Published as a slot of an export table instead of as the module itself.
  Sdbind::TableObject exports(vm);
  ASSERT_TRUE(exports.bindClass("Counter", Sdbind::ClassBinder<Counter>(vm, "counter")));
  ASSERT_TRUE(mods->addNativeModule("counters", exports));
  EXPECT_EQ(run("return require(\"counters\").Counter == Counter"), "true") << output();
}

// Binding in a second VM gives another class object with the same type tag; the static
// class data goes with the last VM.
TEST_F(SdbindClass, SecondVmSharesTheTypeTag)
{
  SDVM *other = svm_create_vm(256);
  EXPECT_FALSE(Sdbind::ClassType<Counter>::hasClassData(other));
  Sdbind::Object classHere = Sdbind::ClassBinder<Counter>(vm, "counter").getClassObject();
  {
    Sdbind::ClassBinder<Counter> binder(other, "counter");
    ASSERT_TRUE(binder.isOk());
    Sdbind::Object classThere = binder.getClassObject();
    EXPECT_NE(classHere.getHandle().raw, classThere.getHandle().raw);
    uint64_t a = 0, b = 0;
    svm_get_handle_type_tag(&classHere.getHandle(), &a);
    svm_get_handle_type_tag(&classThere.getHandle(), &b);
    EXPECT_EQ(a, b);
  }
  size_t live = Sdbind::liveClassDataSet().size();
  svm_destroy_vm(other);
  EXPECT_EQ(Sdbind::liveClassDataSet().size(), live);
}

// Closing the VM with instances alive runs each release hook once; the class records go
// before the instances, which still find their instance table.
TEST(SdbindClassVm, ClosingTheVmReleasesLiveInstances)
{
  Counter::alive = 0;
  Counter::destroyed = 0;
  SDVM *vm = svm_create_vm(256);
  svm_install_base_lib(vm);
  {
    Sdbind::ClassBinder<Counter> binder(vm, "counter");
    binder.bindConstructor(Sdbind::constructWithString<Counter>, 2);
    ASSERT_TRUE(binder.isOk());
    Sdbind::Object cls = binder.getClassObject();
    svm_push_root_table(vm);
    svm_push_string(vm, "Counter", -1);
    cls.push();
    ASSERT_EQ(svm_create_slot(vm, -3, false), 0);
    svm_pop(vm, 1);
  }
  // The result goes into the root table; the cycle is reachable only from itself once the
  // array is dropped, so only closing the VM frees its instance.
  const char source[] = "let cycle = {}\ncycle.self <- cycle\ncycle.c <- Counter(\"c\")\n"
                        "return [Counter(\"a\"), Counter(\"b\"), cycle]";
  svm_push_root_table(vm);
  tagSDObject root;
  svm_get_handle(vm, -1, &root);
  ASSERT_EQ(svm_compile_source(vm, source, -1, "t.mrl", false, &root), 0);
  svm_push_root_table(vm);
  ASSERT_EQ(svm_call_closure(vm, 1, true, false), 0);
  // Stack: root, closure, result.
  svm_push_string(vm, "kept", -1);
  svm_push_copy(vm, -2);
  ASSERT_EQ(svm_create_slot(vm, -5, false), 0);
  svm_set_top(vm, 0);
  EXPECT_EQ(Counter::alive, 3);
  size_t live = Sdbind::liveClassDataSet().size();
  svm_destroy_vm(vm);
  EXPECT_EQ(Counter::alive, 0);
  EXPECT_EQ(Counter::destroyed, 3);
  EXPECT_EQ(Sdbind::liveClassDataSet().size(), live - 1);
  EXPECT_EQ(Sdbind::ClassType<Counter>::staticData(), nullptr);

  // A later VM binds the type afresh.
  SDVM *again = svm_create_vm(64);
  EXPECT_TRUE(Sdbind::ClassBinder<Counter>(again, "counter").isOk());
  EXPECT_STREQ(Sdbind::class_name_of<Counter>(), "counter");
  svm_destroy_vm(again);
}

// The instance checks from the host side, and a class name once no VM binds the type.
TEST(SdbindClassVm, InstanceChecksFromHost)
{
  EXPECT_STREQ(Sdbind::class_name_of<Other>(), "");
  Sdbind::ClassBinder<Other> noVm(nullptr, "other");
  EXPECT_FALSE(noVm.bindConstructor(Sdbind::constructWithString<Other>, 2).isOk());
  EXPECT_TRUE(noVm.getClassObject().isNull());
  SDVM *vm = svm_create_vm(256);
  svm_install_base_lib(vm);
  {
    Sdbind::ClassBinder<Other> binder(vm, "other");
    ASSERT_TRUE(binder.isOk());
    Sdbind::Object cls = binder.getClassObject();
    cls.push();
    ASSERT_EQ(svm_create_instance(vm, -1), 0);
    tagSDObject instance;
    svm_get_handle(vm, -1, &instance);
    EXPECT_TRUE(Sdbind::ClassType<Other>::isInstance(instance, false));
    EXPECT_TRUE(Sdbind::ClassType<Other>::isInstanceOf(cls.getHandle()));
    EXPECT_FALSE(Sdbind::ClassType<Counter>::isInstance(instance, false));
    EXPECT_EQ(Sdbind::ClassType<Other>::getInstance(vm, -1, false), nullptr); // never constructed
    EXPECT_TRUE(Sdbind::is_instance_of_class<Other>(make_null(), true));
    EXPECT_FALSE(Sdbind::is_instance_of_class<Other>(make_null(), false));
    EXPECT_FALSE(Sdbind::is_instance_of_class<Other>(make_integer(3), true));
    int64_t top = svm_get_top(vm);
    svm_push_int(vm, 7);
    EXPECT_FALSE(Sdbind::check_instance_arg<Other>(vm, -1));
    svm_pop(vm, 1);
    EXPECT_EQ(svm_get_top(vm), top);
    svm_push_last_error(vm);
    const char *text = "";
    svm_get_string(vm, -1, &text);
    EXPECT_STREQ(text, "Wrong argument type, expected 'other', got 'integer'");
    svm_set_top(vm, 0);
  }
  svm_destroy_vm(vm);
  EXPECT_STREQ(Sdbind::class_name_of<Other>(), "");
}

// The array holder: N nulls, one host reference.
TEST(SdbindClassVm, ArrayObjectHoldsNewArrayOfNulls)
{
  SDVM *vm = svm_create_vm(64);
  {
    Sdbind::ArrayObject array(vm, 3);
    EXPECT_EQ(array.getType(), SDTYPE_ARRAY);
    EXPECT_EQ(svm_get_ref_count(vm, &array.getHandle()), 1u);
    array.push();
    EXPECT_EQ(svm_get_size(vm, -1), 3);
    svm_push_int(vm, 2);
    ASSERT_EQ(svm_get_slot_raw(vm, -2), 0);
    EXPECT_EQ(svm_get_type(vm, -1), SDTYPE_NULL);
    svm_set_top(vm, 0);
    EXPECT_EQ(svm_get_top(vm), 0);
  }
  svm_destroy_vm(vm);
}
} // namespace

// Method calls remember the class records they found; a closed VM's record must never be
// taken for the class of a VM made afterwards (the allocator often hands the new VM the
// closed one's address), and two VMs used in turn each find their own record.
TEST(SdbindClassVm, ClassRecordIsFoundAfreshForEachVm)
{
  auto make_bound_vm = []
  {
    SDVM *vm = svm_create_vm(256);
    svm_install_base_lib(vm);
    Sdbind::ClassBinder<Counter> binder(vm, "counter");
    binder.bindConstructor(Sdbind::constructWithString<Counter>, 2).bindMethod("has", &Counter::has, 2);
    EXPECT_TRUE(binder.isOk());
    return vm;
  };
  for (int round = 0; round < 4; round++)
  {
    SDVM *fresh = svm_create_vm(256);
    EXPECT_FALSE(Sdbind::ClassType<Counter>::hasClassData(fresh)) << round;
    svm_destroy_vm(fresh);

    SDVM *a = make_bound_vm();
    SDVM *b = make_bound_vm();
    Sdbind::VmClassData *inA = Sdbind::detail::find_vm_class_data(a, Sdbind::ClassType<Counter>::key());
    Sdbind::VmClassData *inB = Sdbind::detail::find_vm_class_data(b, Sdbind::ClassType<Counter>::key());
    ASSERT_NE(inA, nullptr);
    ASSERT_NE(inB, nullptr);
    EXPECT_NE(inA, inB);
    for (int i = 0; i < 3; i++)
    {
      EXPECT_EQ(Sdbind::detail::find_vm_class_data(a, Sdbind::ClassType<Counter>::key()), inA);
      EXPECT_EQ(Sdbind::detail::find_vm_class_data(b, Sdbind::ClassType<Counter>::key()), inB);
    }
    svm_destroy_vm(a);
    EXPECT_EQ(Sdbind::detail::find_vm_class_data(b, Sdbind::ClassType<Counter>::key()), inB);
    svm_destroy_vm(b);
  }
}

// Lookups of two classes in turn (a matrix times a point) each find their own record, and
// a key remembered in the same place as another (16 bytes apart) is never answered with the
// other's record.
TEST(SdbindClassVm, ClassRecordsOfSeveralKeysStayApart)
{
  SDVM *vm = svm_create_vm(256);
  svm_install_base_lib(vm);
  EXPECT_TRUE(Sdbind::ClassBinder<Counter>(vm, "counter").isOk());
  EXPECT_TRUE(Sdbind::ClassBinder<Other>(vm, "other").isOk());
  const Sdbind::ClassKey counterKey = Sdbind::ClassType<Counter>::key();
  const Sdbind::ClassKey otherKey = Sdbind::ClassType<Other>::key();
  Sdbind::VmClassData *counter = Sdbind::detail::find_vm_class_data(vm, counterKey);
  Sdbind::VmClassData *other = Sdbind::detail::find_vm_class_data(vm, otherKey);
  ASSERT_NE(counter, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(counter, other);
  const uintptr_t at = reinterpret_cast<uintptr_t>(counterKey);
  const Sdbind::ClassKey neighbours[] = {reinterpret_cast<Sdbind::ClassKey>(at + 16),
                                         reinterpret_cast<Sdbind::ClassKey>(at - 16)};
  for (int i = 0; i < 3; i++)
  {
    EXPECT_EQ(Sdbind::detail::find_vm_class_data(vm, counterKey), counter);
    EXPECT_EQ(Sdbind::detail::find_vm_class_data(vm, otherKey), other);
    for (Sdbind::ClassKey neighbour : neighbours)
      EXPECT_EQ(Sdbind::detail::find_vm_class_data(vm, neighbour), nullptr);
  }
  svm_destroy_vm(vm);
}
