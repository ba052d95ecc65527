#include "script/vm/svmApi.h"

#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{
int64_t noop(SDVM *)
{
  return 0;
}

std::vector<std::string> *g_printed = nullptr;

void record_print(SDVM *, const char *format, ...)
{
  char buf[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  if (g_printed)
    g_printed->push_back(buf);
}

class SvmNativeTest : public ::testing::Test
{
protected:
  SDVM *vm = nullptr;
  std::vector<std::string> printed;

  void SetUp() override
  {
    vm = svm_create_vm(64);
    g_printed = &printed;
    svm_set_print_functions(vm, record_print, record_print);
  }
  void TearDown() override
  {
    g_printed = nullptr;
    svm_destroy_vm(vm);
  }

  std::string lastError()
  {
    svm_push_last_error(vm);
    const char *s = "<none>";
    if (svm_get_type(vm, -1) == SDTYPE_STRING)
      svm_get_string(vm, -1, &s);
    std::string out = s;
    svm_pop(vm, 1);
    return out;
  }

  // Binds into a fresh table and leaves the bound closure on the top (the table under it).
  SDNativeClosure *bind(const char *declaration)
  {
    svm_create_table(vm);
    if (svm_bind_native_function(vm, noop, 0, declaration, "doc") != 0)
      return nullptr;
    tagSDObject t;
    svm_get_handle(vm, -1, &t);
    SDTable::Node *n = nullptr;
    for (uint32_t i = 0; i < t.table->nodeCount(); i++)
      if (!SDTable::isFree(&t.table->nodes[i]))
        n = &t.table->nodes[i];
    return n && n->val.type == SDTYPE_NATIVECLOSURE ? n->val.nativeClosure : nullptr;
  }
};

TEST_F(SvmNativeTest, FreeVariablesComeFromTheTopDown)
{
  svm_push_string(vm, "a", -1);
  svm_push_string(vm, "b", -1);
  svm_create_native_closure(vm, noop, 2);
  tagSDObject c;
  svm_get_handle(vm, -1, &c);
  EXPECT_STREQ(c.nativeClosure->freeVars[0].string->chars, "b");
  EXPECT_STREQ(c.nativeClosure->freeVars[1].string->chars, "a");
  int64_t params = 7, free = 0;
  ASSERT_EQ(svm_get_closure_arity(vm, -1, &params, &free), 0);
  EXPECT_EQ(params, 0);
  EXPECT_EQ(free, 2);
  svm_push_int(vm, 1);
  EXPECT_EQ(svm_get_closure_arity(vm, -1, &params, &free), -1);
  EXPECT_EQ(lastError(), "the object is not a closure");
  svm_set_top(vm, 0);
}

TEST_F(SvmNativeTest, ArgCheckFromTypeMaskStrings)
{
  svm_create_native_closure(vm, noop, 0);
  ASSERT_EQ(svm_set_native_arg_check(vm, SVM_COUNT_FROM_MASKS, "t.s"), 0);
  tagSDObject c;
  svm_get_handle(vm, -1, &c);
  SDNativeClosure *n = c.nativeClosure;
  EXPECT_EQ(n->paramCheck, 3);
  ASSERT_EQ(n->typeChecks.count, 3u);
  EXPECT_EQ(n->typeChecks[0], 0x20);
  EXPECT_EQ(n->typeChecks[1], -1);
  EXPECT_EQ(n->typeChecks[2], 0x10);
  ASSERT_EQ(svm_set_native_arg_check(vm, 2, nullptr), 0);
  EXPECT_EQ(n->paramCheck, 2);
  EXPECT_EQ(n->typeChecks.count, 0u);
  EXPECT_EQ(svm_set_native_arg_check(vm, 5, "i|"), -1);
  EXPECT_EQ(lastError(), "invalid typemask");
  EXPECT_EQ(n->paramCheck, 5);
  svm_push_int(vm, 1);
  EXPECT_EQ(svm_set_native_arg_check(vm, 1, "i"), -1);
  EXPECT_EQ(lastError(), "native closure expected");
  svm_set_top(vm, 0);
}

TEST_F(SvmNativeTest, DeclarationsSetChecksAndFlags)
{
  struct Row
  {
    const char *declaration;
    int64_t paramCheck;
    int32_t resultMask;
    std::vector<int64_t> masks;
    bool pure;
  };
  const Row rows[] = {
      {"pure foo(a: int, b: string = 'x'): bool", -2, 0x8, {0xFFFFFFFF, 0x2, 0x10}, true},
      {"foo(a, [b: int, c])", -2, 0x1, {0xFFFFFFFF, 0xFFFFFFFF, 0x2, 0xFFFFFFFF}, false},
      {"foo(...: int)", -1, 0x1, {0xFFFFFFFF}, false},
      {"bar()", 1, 0x1, {0xFFFFFFFF}, false},
      {"string.twice(s: string): string", 2, 0x10, {0x10, 0x10}, false},
  };
  for (const Row &row : rows)
  {
    SDNativeClosure *c = bind(row.declaration);
    ASSERT_NE(c, nullptr) << row.declaration << ": " << lastError();
    EXPECT_EQ(c->paramCheck, row.paramCheck) << row.declaration;
    EXPECT_EQ(c->resultTypeMask, row.resultMask) << row.declaration;
    EXPECT_EQ(c->pure != 0, row.pure) << row.declaration;
    std::vector<int64_t> masks(c->typeChecks.data, c->typeChecks.data + c->typeChecks.count);
    EXPECT_EQ(masks, row.masks) << row.declaration;
    svm_set_top(vm, 0);
  }
}

TEST_F(SvmNativeTest, BoundFunctionKeepsDeclarationAndDoc)
{
  SDNativeClosure *c = bind("bar()");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->name.value.string->chars, "bar");
  tagSDObject text;
  SDTable *docs = vm->shared->docstrings.value.table;
  ASSERT_TRUE(docs->get(make_user_pointer(reinterpret_cast<void *>(noop)), text));
  EXPECT_STREQ(text.string->chars, "doc");
  ASSERT_TRUE(docs->get(make_user_pointer(reinterpret_cast<void *>(~reinterpret_cast<uintptr_t>(noop))), text));
  EXPECT_STREQ(text.string->chars, "bar()");
  // The table holds the function and nothing else is left on the stack.
  EXPECT_EQ(svm_get_top(vm), 1);
  svm_set_top(vm, 0);
}

TEST_F(SvmNativeTest, BadDeclarationsFailWithAPrintedReason)
{
  struct Row
  {
    const char *declaration;
    const char *printed;
  };
  const Row rows[] = {
      {"foo(a = 1, b)", "Default value expected after optional argument"},
      {"Obj.bar()", "Invalid type name 'Obj'"},
      {"", "Empty function type string"},
  };
  for (const Row &row : rows)
  {
    printed.clear();
    svm_create_table(vm);
    svm_push_int(vm, 5); // a free variable: taken even when the binding fails
    EXPECT_EQ(svm_bind_native_function(vm, noop, 1, row.declaration, nullptr), -1);
    EXPECT_EQ(lastError(), "invalid function type string");
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_NE(printed[0].find(row.printed), std::string::npos) << printed[0];
    EXPECT_NE(printed[0].find(std::string("of type '") + row.declaration + "'"), std::string::npos) << printed[0];
    EXPECT_EQ(svm_get_top(vm), 1);
    EXPECT_EQ(svm_get_size(vm, -1), 0);
    svm_set_top(vm, 0);
  }
}

TEST_F(SvmNativeTest, PurityAndDocs)
{
  EXPECT_FALSE(svm_is_pure_function(nullptr));
  svm_create_native_closure(vm, noop, 0);
  ASSERT_EQ(svm_mark_pure(vm, -1), 0);
  tagSDObject c;
  svm_get_handle(vm, -1, &c);
  EXPECT_TRUE(svm_is_pure_function(&c));
  ASSERT_EQ(svm_set_native_closure_doc(vm, -1, "native doc"), 0);
  svm_push_int(vm, 3);
  EXPECT_EQ(svm_mark_pure(vm, -1), -1);
  EXPECT_EQ(lastError(), "Type 'integer' cannot be marked as a pure function");
  EXPECT_EQ(svm_set_native_closure_name(vm, -1, "x"), -1);
  EXPECT_EQ(lastError(), "the object is not a nativeclosure");
  tagSDObject i;
  svm_get_handle(vm, -1, &i);
  EXPECT_EQ(svm_set_object_doc(vm, &i, "x"), -1);
  EXPECT_EQ(lastError(), "the object is not a table, class or function");
  svm_create_table(vm);
  tagSDObject t;
  svm_get_handle(vm, -1, &t);
  EXPECT_EQ(svm_set_object_doc(vm, &t, "table doc"), 0);
  tagSDObject text;
  ASSERT_TRUE(vm->shared->docstrings.value.table->get(make_user_pointer(t.pointer), text));
  EXPECT_STREQ(text.string->chars, "table doc");
  svm_set_top(vm, 0);
}

// A native "_get" with a member reader: the reader answers reads of the members in the
// metamethod's table (its free variable) and the call is left out; reads the reader refuses
// and keys missing from the table make the call, which answers or raises as without one.
int g_getCalls = 0;
int64_t member_accessor(SDVM *)
{
  return 0;
}
int64_t counting_get(SDVM *vm)
{
  g_getCalls++;
  const char *key = "";
  svm_get_string(vm, 2, &key);
  if (std::string(key) == "missing")
    return svm_raise_error(vm, "no such member");
  svm_push_int(vm, 7);
  return 1;
}
bool g_readerAnswers = true;
bool answering_reader(SDVM *, const NativeMemberRead &read, tagSDObject &out)
{
  if (!g_readerAnswers || read.accessor != member_accessor || read.typeTag != 0x5EED || !read.instancePointer ||
      read.accessorDataSize != 4 || *static_cast<const int32_t *>(read.accessorData) != 123)
    return false;
  out = make_integer(42);
  return true;
}

TEST_F(SvmNativeTest, MemberReaderAnswersInsteadOfTheCall)
{
  svm_create_class(vm, false);
  svm_set_type_tag(vm, -1, 0x5EED);
  svm_push_string(vm, "_get", -1);
  svm_create_table(vm);
  for (const char *name : {"x", "missing"})
  {
    svm_push_string(vm, name, -1);
    int32_t data = 123;
    memcpy(svm_create_user_data(vm, 4), &data, 4);
    svm_create_native_closure(vm, member_accessor, 1);
    ASSERT_EQ(svm_set_slot_raw(vm, -3), 0);
  }
  svm_create_native_closure(vm, counting_get, 1);
  ASSERT_EQ(svm_set_native_member_reader(vm, -1, answering_reader), 0);
  ASSERT_EQ(svm_create_slot(vm, -3, false), 0);
  ASSERT_EQ(svm_create_instance(vm, -1), 0);
  static int host;
  ASSERT_EQ(svm_set_instance_pointer(vm, -1, &host), 0);

  auto read = [&](const char *key, int64_t &value)
  {
    svm_push_string(vm, key, -1);
    int64_t r = svm_get_slot(vm, -2);
    value = -1;
    if (r == 0)
    {
      svm_get_int(vm, -1, &value);
      svm_pop(vm, 1);
    }
    return r;
  };
  int64_t value = 0;
  g_getCalls = 0;
  EXPECT_EQ(read("x", value), 0);
  EXPECT_EQ(value, 42);
  EXPECT_EQ(g_getCalls, 0);
  // Not in the table: the call is made and answers.
  EXPECT_EQ(read("y", value), 0);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(g_getCalls, 1);
  // The reader refuses: the call answers, and its error stays its own.
  g_readerAnswers = false;
  EXPECT_EQ(read("x", value), 0);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(read("missing", value), -1);
  EXPECT_EQ(lastError(), "no such member");
  EXPECT_EQ(g_getCalls, 3);
  g_readerAnswers = true;
  // Without a host object the reader is still asked (it decides); this one refuses.
  ASSERT_EQ(svm_set_instance_pointer(vm, -1, nullptr), 0);
  EXPECT_EQ(read("x", value), 0);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(g_getCalls, 4);
  svm_set_top(vm, 0);
}

// A "_get" that checks its parameters or has an environment is always called, whether the
// checks come before or after its reader: the reads (the API's and the interpreter's) may
// not skip what the call would check. One whose member table was replaced by another value
// has nothing for a reader to look in: it is called too.
TEST_F(SvmNativeTest, MemberReaderNeverSkipsACallThatChecks)
{
  enum class Change
  {
    COUNT_BEFORE_READER,
    COUNT_AFTER_READER,
    MASKS_AFTER_READER,
    ENVIRONMENT,
    FREE_VARIABLE_NOT_A_TABLE
  };
  const struct
  {
    const char *name;
    Change change;
  } cases[] = {
      {"count before the reader", Change::COUNT_BEFORE_READER},
      {"count after the reader", Change::COUNT_AFTER_READER},
      {"masks after the reader", Change::MASKS_AFTER_READER},
      {"environment", Change::ENVIRONMENT},
      {"member table replaced by a number", Change::FREE_VARIABLE_NOT_A_TABLE},
  };
  const std::string source = "return function(n) { return n.x }";
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    svm_create_class(vm, false);
    svm_set_type_tag(vm, -1, 0x5EED);
    svm_push_string(vm, "_get", -1);
    svm_create_table(vm);
    svm_push_string(vm, "x", -1);
    int32_t data = 123;
    memcpy(svm_create_user_data(vm, 4), &data, 4);
    svm_create_native_closure(vm, member_accessor, 1);
    ASSERT_EQ(svm_set_slot_raw(vm, -3), 0);
    svm_create_native_closure(vm, counting_get, 1);
    if (c.change == Change::COUNT_BEFORE_READER)
      ASSERT_EQ(svm_set_native_arg_check(vm, 2, nullptr), 0);
    ASSERT_EQ(svm_set_native_member_reader(vm, -1, answering_reader), 0);
    if (c.change == Change::COUNT_AFTER_READER)
      ASSERT_EQ(svm_set_native_arg_check(vm, 2, nullptr), 0);
    if (c.change == Change::MASKS_AFTER_READER)
      ASSERT_EQ(svm_set_native_arg_check(vm, SVM_COUNT_FROM_MASKS, "xs"), 0);
    if (c.change == Change::ENVIRONMENT)
    {
      svm_create_table(vm);
      ASSERT_EQ(svm_bind_environment(vm, -2), 0);
      svm_remove_at(vm, -2);
    }
    if (c.change == Change::FREE_VARIABLE_NOT_A_TABLE)
    {
      svm_push_int(vm, 5);
      ASSERT_EQ(svm_set_free_variable(vm, -2, 0), 0);
    }
    ASSERT_EQ(svm_create_slot(vm, -3, false), 0);
    ASSERT_EQ(svm_create_instance(vm, -1), 0);
    static int host;
    ASSERT_EQ(svm_set_instance_pointer(vm, -1, &host), 0);
    tagSDObject instance;
    svm_get_handle(vm, -1, &instance);

    g_getCalls = 0;
    int64_t value = -1;
    svm_push_string(vm, "x", -1);
    ASSERT_EQ(svm_get_slot(vm, -2), 0) << lastError();
    svm_get_int(vm, -1, &value);
    EXPECT_EQ(value, 7);
    svm_pop(vm, 1);
    ASSERT_EQ(svm_compile_source(vm, source.data(), int64_t(source.size()), "checks.mrl", true, nullptr), 0)
        << lastError();
    svm_push_root_table(vm);
    ASSERT_EQ(svm_call_closure(vm, 1, true, true), 0) << lastError();
    for (int round = 0; round < 2; round++) // the second read meets the instruction's cache
    {
      svm_push_copy(vm, -1);
      svm_push_root_table(vm);
      svm_push_handle(vm, &instance);
      ASSERT_EQ(svm_call_closure(vm, 2, true, true), 0) << lastError();
      value = -1;
      svm_get_int(vm, -1, &value);
      EXPECT_EQ(value, 7);
      svm_pop(vm, 1);
    }
    EXPECT_EQ(g_getCalls, 3);
    svm_set_top(vm, 0);
  }
}

// The interpreter's own member reads: one read instruction meets the reader's instance, a
// script class's field of the same name (also in a class derived from the native one) and
// a table, and the reader's table changes under its cache.
TEST_F(SvmNativeTest, InterpretedMemberReadsKeepTheirMeaning)
{
  svm_push_root_table(vm);
  svm_push_string(vm, "Native", -1);
  svm_create_class(vm, false);
  svm_set_type_tag(vm, -1, 0x5EED);
  svm_push_string(vm, "_get", -1);
  svm_create_table(vm);
  tagSDObject accessors;
  svm_get_handle(vm, -1, &accessors);
  svm_add_ref(vm, &accessors);
  svm_push_string(vm, "x", -1);
  int32_t data = 123;
  memcpy(svm_create_user_data(vm, 4), &data, 4);
  svm_create_native_closure(vm, member_accessor, 1);
  ASSERT_EQ(svm_set_slot_raw(vm, -3), 0);
  svm_create_native_closure(vm, counting_get, 1);
  ASSERT_EQ(svm_set_native_member_reader(vm, -1, answering_reader), 0);
  ASSERT_EQ(svm_create_slot(vm, -3, false), 0);
  ASSERT_EQ(svm_create_instance(vm, -1), 0);
  static int host;
  ASSERT_EQ(svm_set_instance_pointer(vm, -1, &host), 0);
  tagSDObject instance;
  svm_get_handle(vm, -1, &instance);
  svm_add_ref(vm, &instance);
  svm_pop(vm, 1);
  ASSERT_EQ(svm_create_slot(vm, -3, false), 0);
  svm_set_top(vm, 0);

  const std::string source = "class Plain { x = 5 }\n"
                             "class Derived (Native) { x = 9 }\n"
                             "function rd(p) { return p.x }\n"
                             "return function(n) {\n"
                             "  local out = []\n"
                             "  foreach (p in [n, Plain(), n, {x = 6}, Derived(), n, n])\n"
                             "    out.append(rd(p))\n"
                             "  return \" \".join(out)\n"
                             "}\n";
  svm_push_root_table(vm);
  tagSDObject root;
  svm_get_handle(vm, -1, &root);
  ASSERT_EQ(svm_compile_source(vm, source.data(), int64_t(source.size()), "reads.mrl", true, &root), 0) << lastError();
  svm_push_root_table(vm);
  ASSERT_EQ(svm_call_closure(vm, 1, true, true), 0) << lastError();
  const int64_t top = svm_get_top(vm);
  auto run = [&]
  {
    svm_push_copy(vm, -1);
    svm_push_root_table(vm);
    svm_push_handle(vm, &instance);
    std::string out = "<failed>";
    const char *text = nullptr;
    if (svm_call_closure(vm, 2, true, true) == 0 && svm_get_string(vm, -1, &text) == 0)
      out = text;
    else
      out += lastError();
    svm_set_top(vm, top);
    return out;
  };
  g_getCalls = 0;
  EXPECT_EQ(run(), "42 5 42 6 9 42 42");
  EXPECT_EQ(run(), "42 5 42 6 9 42 42");
  EXPECT_EQ(g_getCalls, 0);
  // The reader refuses: the metamethod answers.
  g_readerAnswers = false;
  EXPECT_EQ(run(), "7 5 7 6 9 7 7");
  EXPECT_EQ(g_getCalls, 4);
  g_readerAnswers = true;
  // The accessor held through a weak reference: read through it, the reader still answers.
  svm_push_handle(vm, &accessors);
  svm_push_string(vm, "x", -1);
  svm_push_string(vm, "x", -1);
  ASSERT_EQ(svm_get_slot_raw(vm, -3), 0);
  tagSDObject accessor;
  svm_get_handle(vm, -1, &accessor);
  svm_add_ref(vm, &accessor);
  svm_create_weak_ref(vm, -1);
  svm_remove_at(vm, -2);
  ASSERT_EQ(svm_set_slot_raw(vm, -3), 0);
  svm_set_top(vm, top);
  EXPECT_EQ(run(), "42 5 42 6 9 42 42");
  EXPECT_EQ(run(), "42 5 42 6 9 42 42");
  EXPECT_EQ(g_getCalls, 4);
  svm_release_ref(vm, &accessor);
  // The accessor replaced by a number, then removed (the cached node no longer holds the
  // name): the metamethod answers both times.
  svm_push_handle(vm, &accessors);
  svm_push_string(vm, "x", -1);
  svm_push_int(vm, 1);
  ASSERT_EQ(svm_set_slot_raw(vm, -3), 0);
  svm_set_top(vm, top);
  EXPECT_EQ(run(), "7 5 7 6 9 7 7");
  svm_push_handle(vm, &accessors);
  svm_push_string(vm, "x", -1);
  ASSERT_EQ(svm_delete_slot_raw(vm, -2, false), 0);
  svm_set_top(vm, top);
  EXPECT_EQ(run(), "7 5 7 6 9 7 7");
  EXPECT_EQ(g_getCalls, 12);
  svm_set_top(vm, 0);
  svm_release_ref(vm, &instance);
  svm_release_ref(vm, &accessors);
}

// Accessors declared plain loads: the member is read from the host object where the
// instance's user pointer says, for every kind, by the API's read and by the interpreter's,
// without asking the reader; an instance of another tag or without a host object, and an
// accessor whose declaration was taken back, go to the reader (here refusing: the call).
int g_readerCalls = 0;
bool counting_reader(SDVM *vm, const NativeMemberRead &read, tagSDObject &out)
{
  g_readerCalls++;
  g_readerAnswers = false;
  bool ok = answering_reader(vm, read, out);
  g_readerAnswers = true;
  return ok;
}
struct LoadHost
{
  float f = 1.5f;
  double d = 0.25;
  int32_t i = -7;
  uint8_t b = 200;
  uint32_t u = 4000000000u;
};
struct LoadRecord
{
  int64_t other = 0;
  const LoadHost *host = nullptr;
};
// Pushes an accessor declaring a load of the LoadHost member at offset (through a
// LoadRecord) for tag 0x5EED; the declaration's result.
int64_t push_loading_accessor(SDVM *vm, NativeMemberKind kind, uint32_t offset)
{
  int32_t data = 123;
  memcpy(svm_create_user_data(vm, 4), &data, 4);
  svm_create_native_closure(vm, member_accessor, 1);
  NativeMemberLoad load;
  load.typeTag = 0x5EED;
  load.hostAt = uint32_t(offsetof(LoadRecord, host));
  load.offset = offset;
  load.kind = kind;
  return svm_set_native_member_load(vm, -1, load);
}

TEST_F(SvmNativeTest, DeclaredMemberLoadsReadTheHostObject)
{
  static const LoadHost host;
  struct Member
  {
    const char *name;
    NativeMemberKind kind;
    uint32_t offset;
  };
  const Member members[] = {
      {"f", NativeMemberKind::FLOAT32, offsetof(LoadHost, f)}, {"d", NativeMemberKind::FLOAT64, offsetof(LoadHost, d)},
      {"i", NativeMemberKind::INT32, offsetof(LoadHost, i)},   {"b", NativeMemberKind::UINT8, offsetof(LoadHost, b)},
      {"u", NativeMemberKind::UINT32, offsetof(LoadHost, u)},  {"gone", NativeMemberKind::INT32, offsetof(LoadHost, i)}};
  svm_push_root_table(vm);
  svm_push_string(vm, "Loaded", -1);
  svm_create_class(vm, false);
  svm_set_type_tag(vm, -1, 0x5EED);
  svm_push_string(vm, "_get", -1);
  svm_create_table(vm);
  for (const Member &m : members)
  {
    svm_push_string(vm, m.name, -1);
    ASSERT_EQ(push_loading_accessor(vm, m.kind, m.offset), 0);
    if (std::string(m.name) == "gone")
      ASSERT_EQ(svm_set_native_member_load(vm, -1, NativeMemberLoad{}), 0);
    ASSERT_EQ(svm_set_slot_raw(vm, -3), 0);
  }
  svm_create_native_closure(vm, counting_get, 1);
  ASSERT_EQ(svm_set_native_member_reader(vm, -1, counting_reader), 0);
  ASSERT_EQ(svm_create_slot(vm, -3, false), 0);
  ASSERT_EQ(svm_create_slot(vm, -3, false), 0);
  svm_set_top(vm, 0);

  const std::string source = "return function(n) {\n"
                             "  local out = []\n"
                             "  foreach (k in [\"f\", \"d\", \"i\", \"b\", \"u\", \"gone\"])\n"
                             "    out.append(n[k])\n"
                             "  out.append(n.f + n.d, n.i, n.b, n.u)\n"
                             "  return \" \".join(out)\n"
                             "}\n";
  svm_push_root_table(vm);
  tagSDObject root;
  svm_get_handle(vm, -1, &root);
  ASSERT_EQ(svm_compile_source(vm, source.data(), int64_t(source.size()), "loads.mrl", true, &root), 0) << lastError();
  svm_push_root_table(vm);
  ASSERT_EQ(svm_call_closure(vm, 1, true, true), 0) << lastError();
  const int64_t top = svm_get_top(vm);
  LoadRecord record;
  auto run = [&](uint64_t tag)
  {
    svm_push_root_table(vm);
    svm_push_string(vm, "Loaded", -1);
    svm_get_slot(vm, -2);
    svm_set_type_tag(vm, -1, tag);
    svm_create_instance(vm, -1);
    svm_set_instance_pointer(vm, -1, &record);
    tagSDObject instance;
    svm_get_handle(vm, -1, &instance);
    svm_push_copy(vm, top);
    svm_push_root_table(vm);
    svm_push_handle(vm, &instance);
    std::string out = "<failed>";
    const char *text = nullptr;
    if (svm_call_closure(vm, 2, true, true) == 0 && svm_get_string(vm, -1, &text) == 0)
      out = text;
    else
      out += lastError();
    svm_set_top(vm, top);
    return out;
  };
  g_getCalls = 0;
  g_readerCalls = 0;
  record.host = &host;
  EXPECT_EQ(run(0x5EED), "1.5 0.25 -7 200 4000000000 7 1.75 -7 200 4000000000");
  EXPECT_EQ(g_readerCalls, 1); // "gone" only
  EXPECT_EQ(g_getCalls, 1);
  // No host object, or another tag: the reader is asked for each of the 11 reads (the
  // interpreter's own reads ask it again on their way to the call) and the call answers.
  record.host = nullptr;
  EXPECT_EQ(run(0x5EED), "7 7 7 7 7 7 14 7 7 7");
  EXPECT_GE(g_readerCalls, 12);
  EXPECT_EQ(g_getCalls, 12);
  const int readerCalls = g_readerCalls;
  record.host = &host;
  EXPECT_EQ(run(0x5EEE), "7 7 7 7 7 7 14 7 7 7");
  EXPECT_GE(g_readerCalls, readerCalls + 11);
  EXPECT_EQ(g_getCalls, 23);
  // A declaration needs a tag and a kind; a closure that is not native is refused.
  svm_create_native_closure(vm, member_accessor, 0);
  NativeMemberLoad untagged;
  untagged.kind = NativeMemberKind::INT32;
  EXPECT_EQ(svm_set_native_member_load(vm, -1, untagged), 0);
  tagSDObject closure;
  svm_get_handle(vm, -1, &closure);
  EXPECT_EQ(closure.nativeClosure->memberLoad.kind, NativeMemberKind::NONE);
  svm_push_int(vm, 1);
  EXPECT_EQ(svm_set_native_member_load(vm, -1, untagged), -1);
  EXPECT_EQ(lastError(), "the object is not a nativeclosure");
  svm_set_top(vm, 0);
}

// Once the interpreter's reads of a declared load have met their cache, each change of
// what the load was found through shows in the next read: the accessor replaced or
// removed (by the host, or by a script holding the member table), its declaration taken
// back, the class's tag, the "_get"'s member table, parameter checks or the "_get" itself.
TEST_F(SvmNativeTest, ResolvedMemberLoadsFollowEveryChange)
{
  enum class Change
  {
    HOST_REPLACES_ACCESSOR,
    SCRIPT_REPLACES_ACCESSOR,
    SCRIPT_REMOVES_ACCESSOR,
    SCRIPT_CLEARS_TABLE,
    DECLARATION_TAKEN_BACK,
    CLASS_TAG,
    MEMBER_TABLE_REPLACED,
    GET_CHECKS_PARAMETERS,
    GET_REPLACED
  };
  const struct
  {
    const char *name;
    Change change;
    int64_t value; // of the read after the change
    int getCalls;  // the calls that run's two reads made
  } cases[] = {
      {"host replaces the accessor", Change::HOST_REPLACES_ACCESSOR, 200, 0},
      {"script replaces the accessor", Change::SCRIPT_REPLACES_ACCESSOR, 200, 0},
      {"script removes the accessor", Change::SCRIPT_REMOVES_ACCESSOR, 7, 2},
      {"script clears the table", Change::SCRIPT_CLEARS_TABLE, 7, 2},
      {"declaration taken back", Change::DECLARATION_TAKEN_BACK, 42, 0},
      {"class tag changed", Change::CLASS_TAG, 7, 2},
      {"member table replaced", Change::MEMBER_TABLE_REPLACED, 200, 0},
      {"_get checks parameters", Change::GET_CHECKS_PARAMETERS, 7, 2},
      {"_get replaced", Change::GET_REPLACED, 7, 2},
  };
  // Room on the stack for the call a read skips: the interpreter resolves loads only then.
  svm_destroy_vm(vm);
  vm = svm_create_vm(1024);
  svm_set_print_functions(vm, record_print, record_print);
  static LoadHost host;
  static LoadRecord record;
  record.host = &host;
  // A member table: "x" loads the host's int32, "y" its uint8.
  auto pushTable = [&]
  {
    svm_create_table(vm);
    svm_push_string(vm, "x", -1);
    ASSERT_EQ(push_loading_accessor(vm, NativeMemberKind::INT32, offsetof(LoadHost, i)), 0);
    ASSERT_EQ(svm_set_slot_raw(vm, -3), 0);
    svm_push_string(vm, "y", -1);
    ASSERT_EQ(push_loading_accessor(vm, NativeMemberKind::UINT8, offsetof(LoadHost, b)), 0);
    ASSERT_EQ(svm_set_slot_raw(vm, -3), 0);
  };
  auto handleOfTop = [&]
  {
    tagSDObject h;
    svm_get_handle(vm, -1, &h);
    svm_add_ref(vm, &h);
    return h;
  };
  // The host's call leaves its function's first read to the full path: the second one is
  // the read that meets the cache.
  const char *scripts[] = {"return function(n) { local first = n.x\n return n.x }", "return function(t) { t.x = t.y }",
                           "return function(t) { t.rawdelete(\"x\") }", "return function(t) { t.clear() }"};
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    svm_create_class(vm, false);
    svm_set_type_tag(vm, -1, 0x5EED);
    tagSDObject cls = handleOfTop();
    svm_push_string(vm, "_get", -1);
    pushTable();
    tagSDObject accessors = handleOfTop();
    svm_create_native_closure(vm, counting_get, 1);
    ASSERT_EQ(svm_set_native_member_reader(vm, -1, answering_reader), 0);
    tagSDObject get = handleOfTop();
    ASSERT_EQ(svm_create_slot(vm, -3, false), 0);
    ASSERT_EQ(svm_create_instance(vm, -1), 0);
    ASSERT_EQ(svm_set_instance_pointer(vm, -1, &record), 0);
    tagSDObject instance = handleOfTop();
    svm_set_top(vm, 0);
    // Runs the change script i on the handle: 0, or where it failed.
    auto run = [&](int i, const tagSDObject &on)
    {
      const std::string source = scripts[i];
      int result = 0;
      if (svm_compile_source(vm, source.data(), int64_t(source.size()), "changes.mrl", true, nullptr) != 0)
        result = -1;
      else if (svm_push_root_table(vm), svm_call_closure(vm, 1, true, true) != 0)
        result = -2;
      else if (svm_push_root_table(vm), svm_push_handle(vm, &on), svm_call_closure(vm, 2, true, true) != 0)
        result = -3;
      svm_set_top(vm, 0);
      return result;
    };
    // The read compiled once, run three times and then after the change: its cache is warm.
    const std::string source = scripts[0];
    ASSERT_EQ(svm_compile_source(vm, source.data(), int64_t(source.size()), "read.mrl", true, nullptr), 0) << lastError();
    svm_push_root_table(vm);
    ASSERT_EQ(svm_call_closure(vm, 1, true, true), 0) << lastError();
    tagSDObject read = handleOfTop();
    svm_set_top(vm, 0);
    auto readX = [&]
    {
      int64_t value = -1;
      svm_push_handle(vm, &read);
      svm_push_root_table(vm);
      svm_push_handle(vm, &instance);
      if (svm_call_closure(vm, 2, true, true) == 0)
        svm_get_int(vm, -1, &value);
      svm_set_top(vm, 0);
      return value;
    };
    g_getCalls = 0;
    for (int round = 0; round < 3; round++)
      EXPECT_EQ(readX(), -7);
    EXPECT_EQ(g_getCalls, 0);
    switch (c.change)
    {
    case Change::HOST_REPLACES_ACCESSOR:
      svm_push_handle(vm, &accessors);
      svm_push_string(vm, "x", -1);
      svm_push_string(vm, "y", -1);
      ASSERT_EQ(svm_get_slot_raw(vm, -3), 0);
      ASSERT_EQ(svm_set_slot_raw(vm, -3), 0);
      break;
    case Change::SCRIPT_REPLACES_ACCESSOR: ASSERT_EQ(run(1, accessors), 0) << lastError(); break;
    case Change::SCRIPT_REMOVES_ACCESSOR: ASSERT_EQ(run(2, accessors), 0) << lastError(); break;
    case Change::SCRIPT_CLEARS_TABLE: ASSERT_EQ(run(3, accessors), 0) << lastError(); break;
    case Change::DECLARATION_TAKEN_BACK:
      svm_push_handle(vm, &accessors);
      svm_push_string(vm, "x", -1);
      ASSERT_EQ(svm_get_slot_raw(vm, -2), 0);
      ASSERT_EQ(svm_set_native_member_load(vm, -1, NativeMemberLoad{}), 0);
      break;
    case Change::CLASS_TAG:
      svm_push_handle(vm, &cls);
      ASSERT_EQ(svm_set_type_tag(vm, -1, 0x5EEE), 0);
      break;
    case Change::MEMBER_TABLE_REPLACED:
      svm_push_handle(vm, &get);
      pushTable();
      svm_push_string(vm, "x", -1);
      svm_push_string(vm, "y", -1);
      ASSERT_EQ(svm_get_slot_raw(vm, -3), 0);
      ASSERT_EQ(svm_set_slot_raw(vm, -3), 0);
      ASSERT_EQ(svm_set_free_variable(vm, -2, 0), 0);
      break;
    case Change::GET_CHECKS_PARAMETERS:
      svm_push_handle(vm, &get);
      ASSERT_EQ(svm_set_native_arg_check(vm, 2, nullptr), 0);
      break;
    case Change::GET_REPLACED:
      svm_push_handle(vm, &cls);
      svm_push_string(vm, "_get", -1);
      svm_create_native_closure(vm, counting_get, 0);
      ASSERT_EQ(svm_create_slot(vm, -3, false), 0);
      break;
    }
    svm_set_top(vm, 0);
    g_getCalls = 0;
    EXPECT_EQ(readX(), c.value) << lastError();
    EXPECT_EQ(g_getCalls, c.getCalls);
    for (tagSDObject *h : {&read, &instance, &get, &accessors, &cls})
      svm_release_ref(vm, h);
  }
}
} // namespace
