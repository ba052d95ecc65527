#include "prog/daruRoda/marlet/sdbind/sdbindArgs.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
class SdbindArgs : public ::testing::Test
{
protected:
  SdbindArgs() { vm = svm_create_vm(256); }
  ~SdbindArgs() override { svm_destroy_vm(vm); }

  // Pushes the value a script expression gives.
  void push_script_value(const std::string &expr)
  {
    std::string source = "class Typed { function _typeof() { return \"custom\" } function _tostring() { return \"shown\" } }\n"
                         "return " +
                         expr;
    svm_push_root_table(vm);
    tagSDObject root{};
    svm_get_handle(vm, -1, &root);
    ASSERT_EQ(svm_compile_source(vm, source.data(), int64_t(source.size()), "t", false, &root), 0);
    svm_push_root_table(vm);
    ASSERT_EQ(svm_call_closure(vm, 1, true, false), 0);
    svm_remove_at(vm, -2);
    svm_remove_at(vm, -2);
  }

  std::string last_error()
  {
    svm_push_last_error(vm);
    const char *s = "";
    svm_get_string(vm, -1, &s);
    std::string t = s;
    svm_pop(vm, 1);
    return t;
  }

  SDVM *vm;
};

TEST_F(SdbindArgs, CheckStringArgRefusesOtherTypesAndKeepsTheStack)
{
  svm_push_int(vm, 5);
  int64_t top = svm_get_top(vm);
  EXPECT_FALSE(Sdbind::check_string_arg(vm, -1));
  EXPECT_EQ(svm_get_top(vm), top);
  EXPECT_EQ(last_error(), "Wrong argument type, expected 'string', got 'integer'");
  svm_push_string(vm, "x", -1);
  EXPECT_TRUE(Sdbind::check_string_arg(vm, -1));
  svm_pop(vm, 2);
  push_script_value("Typed()");
  EXPECT_FALSE(Sdbind::check_string_arg(vm, -1));
  EXPECT_EQ(last_error(), "Wrong argument type, expected 'string', got 'custom'");
  EXPECT_EQ(Sdbind::make_wrong_type_message(vm, -1, "regexp2"), "wrong type (regexp2 expected, got custom)");
  svm_pop(vm, 1);
}

TEST_F(SdbindArgs, StringArgConvertsAndHoldsTheText)
{
  svm_push_int(vm, 42);
  {
    Sdbind::StringArg arg(vm, -1);
    EXPECT_EQ(std::string(arg.chars, size_t(arg.length)), "42");
    EXPECT_EQ(svm_get_handle_ref_count(vm, &arg.handle) > 0, true);
  }
  svm_pop(vm, 1);
  push_script_value("Typed()");
  push_script_value("\"second\"");
  {
    Sdbind::StringArgPair pair(vm, -2);
    EXPECT_EQ(std::string(pair.first.chars), "shown");
    EXPECT_EQ(std::string(pair.second.chars), "second");
  }
  svm_pop(vm, 2);
  // A long message is never cut.
  std::string longType(300, 'x');
  push_script_value("{}");
  EXPECT_EQ(Sdbind::make_wrong_type_message(vm, -1, longType.c_str()).size(), longType.size() + 33);
  svm_pop(vm, 1);
}
} // namespace
