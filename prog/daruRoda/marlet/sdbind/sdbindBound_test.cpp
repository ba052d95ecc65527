// Bound host functions, scalar checks and conversions, slot access from the host, borrowed
// instances and members bound by offset, driven from scripts through the module manager.
#include "prog/daruRoda/marlet/sdbind/sdbindClass.h"

#include "prog/engine/memory/memAlloc.h"
#include "script/stdlib/sdModulesTestUtil.h"
#include "script/vm/sdClass.h"
#include "script/vm/sdFunction.h"

#include <gtest/gtest.h>

#include <math.h>

#include <deque>
#include <string>
#include <vector>

namespace
{
using sdmodulestest::ModulesFixture;

// A host-owned record scripts see through borrowed instances.
struct Cell
{
  int32_t value = 0;
  float weight = 0;
  uint8_t tag = 0;
  uint32_t word = 0;
  double wide = 0;

  int32_t doubled() const { return value * 2; }
  // The sibling record at an offset, borrowed (null when outside the store).
  Cell *neighbour(int32_t step);
};

std::deque<Cell> *cellStore = nullptr;

Cell *Cell::neighbour(int32_t step)
{
  for (size_t i = 0; i < cellStore->size(); i++)
    if (&(*cellStore)[i] == this)
    {
      int64_t at = int64_t(i) + step;
      return at >= 0 && at < int64_t(cellStore->size()) ? &(*cellStore)[size_t(at)] : nullptr;
    }
  return nullptr;
}

int32_t twice(int32_t v)
{
  return int32_t(uint32_t(v) * 2u);
}
int32_t thrice(int32_t v)
{
  return int32_t(uint32_t(v) * 3u);
}
float half(float v)
{
  return v / 2;
}
std::string lastNote;
void note(const char *text)
{
  lastNote = text;
}
const char *greeting()
{
  return "hello";
}
const char *nothing()
{
  return nullptr;
}
double widen(double v)
{
  return v;
}
Cell *cell_at(int32_t index)
{
  return index >= 0 && index < int32_t(cellStore->size()) ? &(*cellStore)[size_t(index)] : nullptr;
}
Cell cell_copy(const Cell &c)
{
  Cell r = c;
  r.value += 1;
  return r;
}
int32_t cell_value(const Cell &c)
{
  return c.value;
}
bool is_null_cell(Cell *c)
{
  return c == nullptr;
}

class SdbindBound : public ModulesFixture
{
protected:
  std::deque<Cell> cells;

  void SetUp() override
  {
    ModulesFixture::SetUp();
    mods->registerIoStreamLib();
    cells.resize(3);
    cells[0].value = 10;
    cells[1].value = 20;
    cells[2].value = 30;
    cellStore = &cells;
    Sdbind::ClassBinder<Cell> binder(vm, "Cell");
    binder.bindVar<int32_t>("value", offsetof(Cell, value))
        .bindVar<float>("weight", offsetof(Cell, weight))
        .bindVar<uint8_t>("tag", offsetof(Cell, tag))
        .bindVar<uint32_t>("word", offsetof(Cell, word))
        .bindVar<double>("wide", offsetof(Cell, wide))
        .bindMethod("doubled", &Cell::doubled, 1)
        .bindMethod("neighbour", &Cell::neighbour, 2);
    ASSERT_TRUE(binder.isOk());
    Sdbind::TableObject exports(vm);
    ASSERT_TRUE(Sdbind::bind_function(exports, "twice", &twice, 2));
    ASSERT_TRUE(Sdbind::bind_function(exports, "thrice", &thrice, 2));
    ASSERT_TRUE(Sdbind::bind_function(exports, "half", &half, 2));
    ASSERT_TRUE(Sdbind::bind_function(exports, "note", &note, 2));
    ASSERT_TRUE(Sdbind::bind_function(exports, "greeting", &greeting, 1));
    ASSERT_TRUE(Sdbind::bind_function(exports, "nothing", &nothing, 1));
    ASSERT_TRUE(Sdbind::bind_function(exports, "widen", &widen, 2));
    // Count 0: no argument check, the adapter's own checks only.
    ASSERT_TRUE(Sdbind::bind_function(exports, "twiceAny", &twice, 0));
    ASSERT_TRUE(Sdbind::bind_function(exports, "cell", &cell_at, 2));
    ASSERT_TRUE(Sdbind::bind_function(exports, "cellCopy", &cell_copy, 2));
    ASSERT_TRUE(Sdbind::bind_function(exports, "cellValue", &cell_value, 2));
    ASSERT_TRUE(Sdbind::bind_function(exports, "isNullCell", &is_null_cell, 2));
    ASSERT_TRUE(exports.bindClass("Cell", binder));
    ASSERT_TRUE(exports.setSlotInt("answer", 42));
    ASSERT_TRUE(exports.setSlotInt64("big", int64_t(1) << 40));
    ASSERT_TRUE(exports.setSlotString("name", "host"));
    ASSERT_TRUE(exports.setSlotObject("self", exports));
    ASSERT_TRUE(mods->addNativeModule("host", exports));
  }
  void TearDown() override
  {
    ModulesFixture::TearDown();
    cellStore = nullptr;
  }
  std::string run(const std::string &body) { return runWithModule("host", "H", body); }
};

struct ScriptCase
{
  const char *name;
  const char *body;
  const char *expected;
};

class SdbindBoundCases : public SdbindBound, public ::testing::WithParamInterface<ScriptCase>
{
};

TEST_P(SdbindBoundCases, Behaves)
{
  EXPECT_EQ(run(GetParam().body), GetParam().expected) << output();
}

const ScriptCase BOUND_CASES[] = {
    {"IntegerAdapter", "return H.twice(21)", "42"},
    {"IntegerTakesTruncatedFloat", "return H.twice(2.7)", "4"},
    {"IntegerKeepsLow32Bits", "return H.twice(4294967297)", "2"},
    {"IntegerFromHugeFloatIsMinimum", "return H.twiceAny(3000000000.0)", "0"},
    {"IntegerRefusesBool", "return H.twice(true)", "ERROR: Wrong argument type, expected 'integer', got 'bool'"},
    {"FloatAdapter", "return H.half(3)", "1.5"},
    {"FloatRefusesString", "return H.half(\"3\")", "ERROR: Wrong argument type, expected 'float', got 'string'"},
    {"DoubleRoundsToScriptFloat", "return H.widen(0.5)", "0.5"},
    {"SameSignatureOwnFunctions", "return [H.twice(5), H.thrice(5)]", "[10, 15]"},
    {"TextAdapter", "H.note(\"noted\")\nreturn null", "null"},
    {"TextRefusesNumber", "return H.note(5)", "ERROR: Wrong argument type, expected 'string', got 'integer'"},
    {"TextResult", "return H.greeting()", "\"hello\""},
    {"NullTextPushesNull", "return H.nothing()", "null"},
    {"CountChecked", "return H.twice(1, 2)",
     "ERROR: wrong number of parameters passed to native closure 'twice' (3 passed, 2 required)"},
    {"CountZeroSetsNoCheck", "return H.twiceAny(4, 5, 6)", "8"},
    {"RefusedArgumentNamedByTypeof", "class T { function _typeof() { return \"Custom\" } }\nreturn H.twice(T())",
     "ERROR: Wrong argument type, expected 'integer', got 'Custom'"},
    {"Slots", "return [H.answer, H.big, H.name, H.self == H]", "[42, 1099511627776, \"host\", true]"},
    {"BorrowedSameInstance", "return H.cell(0) == H.cell(0)", "true"},
    {"BorrowedDistinctAddresses", "return H.cell(0) == H.cell(1)", "false"},
    {"BorrowedNullPushesNull", "return H.cell(7)", "null"},
    {"MemberReads", "let c = H.cell(1)\nreturn [c.value, c.doubled(), typeof c.value, typeof c.weight]",
     "[20, 40, \"integer\", \"float\"]"},
    {"MemberWritesReachTheHost", "H.cell(2).value = 7\nreturn H.cellValue(H.cell(2))", "7"},
    {"MemberConversions",
     "let c = H.cell(0)\nlet r = []\nforeach (v in [2.7, -2.7, 4294967297, true, \"s\", null, 3000000000.0]) { c.value = v; "
     "r.append(c.value) }\nreturn r",
     "[2, -2, 1, 1, 0, 0, -2147483648]"},
    {"ByteMemberKeepsLowBits", "let c = H.cell(0)\nc.tag = 257\nlet a = c.tag\nc.tag = -1\nreturn [a, c.tag]", "[1, 255]"},
    {"WordMemberIsUnsigned", "let c = H.cell(0)\nc.word = -1\nreturn c.word", "4294967295"},
    {"FloatMemberConversions", "let c = H.cell(0)\nc.weight = 3\nlet a = c.weight\nc.weight = \"x\"\nreturn [a, c.weight]",
     "[3, 0]"},
    {"DoubleMemberReadsAsFloat", "let c = H.cell(0)\nc.wide = 16777217\nreturn c.wide == 16777216.0", "true"},
    {"MissingMember", "return H.cell(0).nope", "ERROR: the index 'nope' (type='string') does not exist"},
    {"MethodReturnsBorrowed", "return H.cell(0).neighbour(2) == H.cell(2)", "true"},
    {"MethodReturnsNullPointer", "return H.cell(0).neighbour(-1)", "null"},
    {"MethodIntegerChecked", "return H.cell(0).neighbour(\"x\")", "ERROR: Wrong argument type, expected 'integer', got 'string'"},
    {"ValueArgumentAndCopyResult", "let c = H.cellCopy(H.cell(1))\nreturn [c.value, H.cell(1).value, c == H.cell(1)]",
     "[21, 20, false]"},
    {"CopyResultOwnsItsValue", "let c = H.cellCopy(H.cell(0))\nc.value = 99\nreturn H.cell(0).value", "10"},
    {"ClassArgumentRefusesOthers", "return H.cellValue(5)", "ERROR: Wrong argument type, expected 'Cell', got 'integer'"},
    {"ClassArgumentWithoutHostObject", "return H.cellValue(H.Cell.instance())", "ERROR: wrong type (Cell expected, got Cell)"},
    {"PointerArgumentTakesNull", "return [H.isNullCell(null), H.isNullCell(H.cell(0))]", "[true, false]"},
    {"MemberOnInstanceWithoutHostObject", "return H.Cell.instance().value", "ERROR: wrong type (Cell expected, got Cell)"},
    {"MemberWriteWithoutHostObject", "H.Cell.instance().value = 1", "ERROR: wrong type (Cell expected, got Cell)"},
    {"ConstructorOnBorrowedLeavesTheHostObject",
     "let c = H.cell(0)\nc.constructor()\nc.value = 5\nreturn [H.cell(0).value, c.value, H.cell(0) == c]", "[10, 5, false]"},
    {"CloneOfBorrowedOwnsACopy", "let c = clone H.cell(1)\nc.value = 5\nreturn [H.cell(1).value, c.value]", "[20, 5]"},
};
INSTANTIATE_TEST_SUITE_P(Rows, SdbindBoundCases, ::testing::ValuesIn(BOUND_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// Member reads of bound members are answered by the "_get" metamethod's member reader
// without calling it. Each row runs with the reader and again with the reader taken off the
// class's "_get" (every read then makes the call): both give the expected text.
const ScriptCase MEMBER_READ_CASES[] = {
    {"EachScalarType",
     "let c = H.cell(0)\nc.value = -5\nc.weight = 1.5\nc.tag = 200\nc.word = 4000000000\nc.wide = 0.25\n"
     "return [c.value, c.weight, c.tag, c.word, c.wide, typeof c.tag, typeof c.wide]",
     "[-5, 1.5, 200, 4000000000, 0.25, \"integer\", \"float\"]"},
    {"ExtremeValues",
     "let c = H.cell(0)\nc.value = -2147483648\nc.word = 4294967295\nc.tag = 255\nreturn [c.value, c.word, c.tag]",
     "[-2147483648, 4294967295, 255]"},
    {"InALoop", "let c = H.cell(1)\nlocal s = 0\nfor (local i = 0; i < 5; i++) s += c.value\nreturn s", "100"},
    {"MethodsStillFound", "let c = H.cell(2)\nreturn [c.doubled(), c.value]", "[60, 30]"},
    {"MissingMember", "return H.cell(0).nope", "ERROR: the index 'nope' (type='string') does not exist"},
    {"NonStringKey", "return H.cell(0)[1]", "ERROR: the index '1' (type='integer') does not exist"},
    {"WithoutHostObject", "return H.Cell.instance().value", "ERROR: wrong type (Cell expected, got Cell)"},
    {"WithoutHostObjectMissingMember", "return H.Cell.instance().nope", "ERROR: the index 'nope' (type='string') does not exist"},
    {"OwnGetOfAScriptClass", "let B = H.Cell\nclass Own (B) { function _get(k) { return k + \"!\" } }\nreturn Own().value",
     "\"value!\""},
    {"ScriptSubclassReadsThroughTheCall",
     "let B = H.Cell\nclass Sub (B) {}\nlet s = Sub()\ns.value = 9\nreturn [s.value, s.word]", "[9, 0]"},
};

class SdbindMemberReader : public SdbindBound, public ::testing::WithParamInterface<ScriptCase>
{
protected:
  void dropReader()
  {
    // Metamethods are no slots of the class: its record is reached directly.
    Sdbind::Object cls = Sdbind::ClassBinder<Cell>(vm, "Cell", false).getClassObject();
    int64_t top = svm_get_top(vm);
    cls.push(vm);
    tagSDObject handle;
    svm_get_handle(vm, -1, &handle);
    ASSERT_EQ(handle.type, SDTYPE_CLASS);
    tagSDObject &get = handle.klass->metamethods[MM_GET];
    ASSERT_EQ(get.type, SDTYPE_NATIVECLOSURE);
    ASSERT_NE(get.nativeClosure->memberReader, nullptr);
    get.nativeClosure->memberReader = nullptr;
    svm_set_top(vm, top);
  }
};

TEST_P(SdbindMemberReader, SameAnswerWithAndWithoutTheReader)
{
  EXPECT_EQ(run(GetParam().body), GetParam().expected) << output();
  dropReader();
  EXPECT_EQ(run(GetParam().body), GetParam().expected) << "without the reader: " << output();
}
INSTANTIATE_TEST_SUITE_P(Rows, SdbindMemberReader, ::testing::ValuesIn(MEMBER_READ_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SdbindBound, TextAdapterPassesTheCharacters)
{
  lastNote.clear();
  EXPECT_EQ(run("H.note(\"noted\")\nreturn null"), "null");
  EXPECT_EQ(lastNote, "noted");
}

TEST_F(SdbindBound, BorrowedInstanceIsNewAfterRelease)
{
  // The first instance dies with its script; the table entry goes with it.
  EXPECT_EQ(run("H.cell(0).value = 11\nreturn null"), "null");
  std::string again = run("let a = H.cell(0)\nlet b = H.cell(0)\nreturn [a == b, a.value]");
  EXPECT_EQ(again, "[true, 11]");
}

TEST_F(SdbindBound, BorrowedInstanceOutlivesItsHostObject)
{
  // The instance is kept by the script world while the record's owner goes away: releasing
  // the instance afterwards must not touch the freed record (ASan sees any access).
  auto *owner = new std::deque<Cell>(2);
  cellStore = owner;
  Sdbind::Object kept;
  {
    int64_t top = svm_get_top(vm);
    ASSERT_TRUE(Sdbind::ClassType<Cell>::pushInstance(vm, &(*owner)[1]));
    kept = Sdbind::Object::fromStack(vm, -1);
    svm_set_top(vm, top);
  }
  cellStore = &cells;
  delete owner;
  kept.reset();
}

// A borrowed instance whose address another instance took over (the host handed the same
// object to a new instance to own): releasing the borrowed one must leave the entry of the
// owner alone, or a later push of the address would make a second, borrowing instance that
// outlives the object.
TEST_F(SdbindBound, ReleaseLeavesAnEntryTakenOverByAnotherInstance)
{
  int64_t top = svm_get_top(vm);
  auto *host = new Cell();
  ASSERT_TRUE(Sdbind::ClassType<Cell>::pushInstance(vm, host));
  Sdbind::Object borrowed = Sdbind::Object::fromStack(vm, -1);
  Sdbind::VmClassData *data = Sdbind::detail::find_vm_class_data(vm, Sdbind::ClassType<Cell>::key());
  ASSERT_NE(data, nullptr);
  ASSERT_TRUE(Sdbind::detail::push_new_instance(vm, *data));
  ASSERT_TRUE(Sdbind::ClassType<Cell>::setInstance(vm, -1, host));
  Sdbind::Object owner = Sdbind::Object::fromStack(vm, -1);
  svm_set_top(vm, top);
  borrowed.reset();
  ASSERT_TRUE(Sdbind::ClassType<Cell>::pushInstance(vm, host));
  tagSDObject again;
  svm_get_handle(vm, -1, &again);
  EXPECT_EQ(again.pointer, owner.getHandle().pointer);
  svm_set_top(vm, top);
  owner.reset(); // deletes host
}

TEST_F(SdbindBound, HostPushesCopiesAndBorrowedInstances)
{
  int64_t top = svm_get_top(vm);
  Cell value;
  value.value = 3;
  ASSERT_TRUE(Sdbind::ClassType<Cell>::pushInstanceCopy(vm, value));
  ASSERT_TRUE(Sdbind::ClassType<Cell>::pushInstanceCopy(vm, value));
  Cell *first = Sdbind::ClassType<Cell>::getInstance(vm, -2, false);
  Cell *second = Sdbind::ClassType<Cell>::getInstance(vm, -1, false);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_NE(first, &value);
  EXPECT_EQ(second->value, 3);
  ASSERT_TRUE(Sdbind::ClassType<Cell>::pushInstance(vm, &cells[0]));
  ASSERT_TRUE(Sdbind::ClassType<Cell>::pushInstance(vm, &cells[0]));
  tagSDObject a, b;
  svm_get_handle(vm, -1, &a);
  svm_get_handle(vm, -2, &b);
  EXPECT_EQ(a.pointer, b.pointer);
  EXPECT_EQ(Sdbind::ClassType<Cell>::getInstance(vm, -1, false), &cells[0]);
  ASSERT_TRUE(Sdbind::ClassType<Cell>::pushInstance(vm, nullptr));
  EXPECT_EQ(svm_get_type(vm, -1), SDTYPE_NULL);
  svm_set_top(vm, top);
  // The borrowed record is left alone by the releases.
  EXPECT_EQ(cells[0].value, 10);
}

// Closing the VM with owned and borrowed instances alive frees the owned copies and
// leaves the borrowed objects alone (LSan and ASan check both).
TEST(SdbindBoundVm, ClosingTheVmWithOwnedAndBorrowedInstances)
{
  std::deque<Cell> store(2);
  cellStore = &store;
  SDVM *vm = svm_create_vm(256);
  ASSERT_TRUE(Sdbind::ClassBinder<Cell>(vm, "Cell").bindVar<int32_t>("value", 0).isOk());
  Cell value;
  ASSERT_TRUE(Sdbind::ClassType<Cell>::pushInstanceCopy(vm, value));
  ASSERT_TRUE(Sdbind::ClassType<Cell>::pushInstance(vm, &store[0]));
  ASSERT_TRUE(Sdbind::ClassType<Cell>::pushInstance(vm, &store[1]));
  svm_destroy_vm(vm);
  store[0].value = 1; // still ours
  cellStore = nullptr;
}

class SdbindHostSlots : public SdbindBound
{
protected:
  // The value a script returns, held.
  // Modules are cached by name: each value gets a file of its own.
  Sdbind::Object value(const std::string &expression)
  {
    const std::string name = "v" + std::to_string(++values) + ".mrl";
    put(name, "return " + expression);
    Sdbind::Object exports;
    std::string error;
    EXPECT_TRUE(mods->requireModule(name.c_str(), true, nullptr, exports, error)) << error;
    return exports;
  }
  int values = 0;
};

TEST_F(SdbindHostSlots, SlotReadsConvertByTheirRules)
{
  Sdbind::Object a = value("[1, 2.9, -2.9, true, \"s\", 4294967297, 3000000000.0, null, 1e30]");
  struct Row
  {
    int64_t key;
    float asFloat;
    int32_t asInt;
  };
  const Row rows[] = {{0, 1.0f, 1},          {1, 2.9f, 2},         {2, -2.9f, -2}, {3, 1.0f, 1},          {4, 0.0f, 0},
                      {5, 4294967297.0f, 1}, {6, 3e9f, INT32_MIN}, {7, 0.0f, 0},   {8, 1e30f, INT32_MIN}, {99, 0.0f, 0}};
  int64_t top = svm_get_top(vm);
  for (const Row &r : rows)
  {
    EXPECT_EQ(a.getSlotAtFloat(r.key), r.asFloat) << r.key;
    EXPECT_EQ(a.getSlotAtInt32(r.key), r.asInt) << r.key;
  }
  EXPECT_EQ(svm_get_top(vm), top);
  EXPECT_EQ(a.getSlotAt(4).getType(), SDTYPE_STRING);
  Sdbind::Object missing = a.getSlotAt(99);
  EXPECT_TRUE(missing.isNull());
  EXPECT_EQ(missing.getVM(), vm);

  Sdbind::Object t = value("{x = 5, [\"with space\"] = 6}");
  EXPECT_EQ(t.getSlot("x").getHandle().integer, 5);
  EXPECT_EQ(t.getSlot("with spaceXX", 10).getHandle().integer, 6);
  EXPECT_TRUE(t.getSlot("y").isNull());
  EXPECT_EQ(svm_get_top(vm), top);
}

TEST_F(SdbindHostSlots, SlotReadsHonourDelegatesAndNanIsMinimum)
{
  Sdbind::Object a = value("[require(\"iostream\").casti2f(0x7fc00000), -3000000000.0]");
  EXPECT_EQ(a.getSlotAtInt32(0), INT32_MIN);
  EXPECT_EQ(a.getSlotAtInt32(1), INT32_MIN);
  EXPECT_TRUE(isnan(a.getSlotAtFloat(0)));
  Sdbind::Object c = value("class { function _get(k) { return k * 10 } }()");
  EXPECT_EQ(c.getSlotAtInt32(4), 40);
}

TEST_F(SdbindHostSlots, StringConversionsAndCopies)
{
  Sdbind::Object o = value("class { function _tostring() { return \"shown\" } }()");
  Sdbind::StringArg s = o.toStringArg();
  EXPECT_STREQ(s.chars, "shown");
  EXPECT_EQ(s.length, 5);
  // A failed conversion gives an empty holder and leaves the stack alone.
  Sdbind::Object bad = value("class { function _tostring() { throw \"no\" } }()");
  int64_t top = svm_get_top(vm);
  Sdbind::StringArg none = bad.toStringArg();
  EXPECT_STREQ(none.chars, "");
  EXPECT_EQ(svm_get_top(vm), top);
  EXPECT_STREQ(Sdbind::Object().toStringArg().chars, "");

  o.push();
  bad.push();
  svm_push_int(vm, 12);
  char *shown = Sdbind::read_string_copy(vm, -3);
  char *na = Sdbind::read_string_copy(vm, -2);
  char *twelve = Sdbind::read_string_copy(vm, -1);
  EXPECT_STREQ(shown, "shown");
  EXPECT_STREQ(na, "n/a");
  EXPECT_STREQ(twelve, "12");
  EXPECT_EQ(svm_get_top(vm), top + 3);
  free_string_copy(&shown);
  free_string_copy(&na);
  free_string_copy(&twelve);
  EXPECT_EQ(shown, nullptr);
  svm_set_top(vm, top);
}

TEST_F(SdbindHostSlots, ChecksPacksAndPairs)
{
  int64_t top = svm_get_top(vm);
  struct Row
  {
    const char *value;
    bool isInt, isFloat, isArray, isClosure;
  };
  const Row rows[] = {
      {"1", true, true, false, false},         {"1.5", true, true, false, false},    {"true", false, false, false, false},
      {"null", false, false, true, true},      {"[]", false, false, true, false},    {"@() 1", false, false, false, true},
      {"class {}", false, false, false, true}, {"print", false, false, false, true}, {"\"s\"", false, false, false, false},
      {"{}", false, false, false, false},
  };
  for (const Row &r : rows)
  {
    Sdbind::Object v = value(r.value);
    v.push();
    EXPECT_EQ(Sdbind::check_int_arg(vm, -1), r.isInt) << r.value;
    EXPECT_EQ(Sdbind::check_float_arg(vm, -1), r.isFloat) << r.value;
    EXPECT_EQ(Sdbind::check_array_arg(vm, -1), r.isArray) << r.value;
    EXPECT_EQ(Sdbind::check_closure_arg(vm, -1), r.isClosure) << r.value;
    EXPECT_EQ(svm_get_top(vm), top + 1) << r.value;
    svm_set_top(vm, top);
  }
  svm_push_string(vm, "key", -1);
  svm_push_float(vm, -7.9f);
  svm_push_float(vm, 0.0f);
  Sdbind::StringIntArgs si(vm, top + 1);
  Sdbind::StringFloatArgs sf(vm, top + 1);
  Sdbind::StringBoolArgs sb(vm, top + 2);
  EXPECT_STREQ(si.text.chars, "key");
  EXPECT_EQ(si.value, -7);
  EXPECT_EQ(sf.value, -7.9f);
  EXPECT_STREQ(sb.text.chars, "-7.9");
  EXPECT_FALSE(sb.value);
  std::pair<int32_t, int32_t> pair = Sdbind::read_int_pair(vm, top + 2);
  EXPECT_EQ(pair.first, -7);
  EXPECT_EQ(pair.second, 0);
  svm_set_top(vm, top);
}

TEST(SdbindConversions, FloatToInt32NeverCastsOutOfRange)
{
  EXPECT_EQ(Sdbind::float_to_int32(2147483520.0f), 2147483520);
  EXPECT_EQ(Sdbind::float_to_int32(2147483648.0f), INT32_MIN);
  EXPECT_EQ(Sdbind::float_to_int32(-2147483648.0f), INT32_MIN);
  EXPECT_EQ(Sdbind::float_to_int32(-2147483904.0f), INT32_MIN);
  EXPECT_EQ(Sdbind::float_to_int32(NAN), INT32_MIN);
  EXPECT_EQ(Sdbind::float_to_int32(INFINITY), INT32_MIN);
  EXPECT_EQ(Sdbind::float_to_int32(-0.99f), 0);
}
} // namespace

namespace
{
// A native class hierarchy whose base part does not start at the object's address, so
// seeing a Circle as a Shape moves the pointer.
struct Shape
{
  virtual ~Shape() = default;
  int32_t id = 7;
  int32_t kind() const { return 1; }
};
struct Tagged
{
  int64_t tag = 99;
};
struct Circle : Tagged, Shape
{
  float radius = 2;
  float area() const { return 3.0f * radius * radius; }
};

int32_t shape_id(const Shape &s)
{
  return s.id;
}

// Byte offset of a member of a type that is not standard-layout (offsetof does not apply).
template <class T, class M> size_t offset_in(M T::*member)
{
  static const T probe{};
  return size_t(reinterpret_cast<const char *>(&(probe.*member)) - reinterpret_cast<const char *>(&probe));
}

class SdbindDerived : public ModulesFixture
{
protected:
  void SetUp() override
  {
    ModulesFixture::SetUp();
    Sdbind::ClassBinder<Shape> shape(vm, "Shape");
    shape.bindVar<int32_t>("id", offset_in(&Shape::id)).bindMethod("kind", &Shape::kind, 1);
    Sdbind::DerivedClassBinder<Circle, Shape> circle(vm, "Circle");
    circle.bindVar<float>("radius", offset_in(&Circle::radius)).bindMethod("area", &Circle::area, 1);
    ASSERT_TRUE(shape.isOk());
    ASSERT_TRUE(circle.isOk());
    Sdbind::TableObject exports(vm);
    ASSERT_TRUE(exports.bindClass("Shape", shape));
    ASSERT_TRUE(exports.bindClass("Circle", circle));
    ASSERT_TRUE(Sdbind::bind_function(exports, "shapeId", &shape_id, 2));
    ASSERT_TRUE(mods->addNativeModule("shapes", exports));
  }
  std::string run(const std::string &body) { return runWithModule("shapes", "S", body); }
};

TEST_F(SdbindDerived, DerivedClassInheritsMembersAndIsSeenAsItsBase)
{
  EXPECT_EQ(run("let c = S.Circle()\nreturn [c.id, c.radius, c.kind(), c.area(), typeof c, c instanceof S.Shape]"),
            "[7, 2, 1, 12, \"Circle\", true]");
  EXPECT_EQ(run("let c = S.Circle()\nc.id = 12\nreturn S.shapeId(c)"), "12");
  EXPECT_EQ(run("return S.Shape().radius"), "ERROR: the index 'radius' (type='string') does not exist");
  EXPECT_EQ(run("return S.Circle.area.call(S.Shape())"), "ERROR: wrong type (Circle expected, got Shape)");
  EXPECT_EQ(run("let c = clone S.Circle()\nc.radius = 1\nreturn [c.area(), c.id]"), "[3, 7]");
}

TEST(SdbindDerivedVm, DerivedBindingNeedsItsBase)
{
  SDVM *vm = svm_create_vm(64);
  EXPECT_FALSE((Sdbind::DerivedClassBinder<Circle, Shape>(vm, "Circle").isOk()));
  svm_destroy_vm(vm);
}
} // namespace
