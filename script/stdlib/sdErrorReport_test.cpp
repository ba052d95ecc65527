#include "script/stdlib/sdErrorReport.h"

#include "script/stdlib/sdModulesTestUtil.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using sdmodulestest::printed;

class ErrorReportTest : public ::testing::Test
{
protected:
  SDVM *vm = nullptr;
  void SetUp() override
  {
    vm = svm_create_vm(1024);
    svm_set_print_functions(vm, sdmodulestest::capture, sdmodulestest::capture);
    svmstd_set_default_error_handlers(vm);
    printed().clear();
  }
  void TearDown() override { svm_destroy_vm(vm); }

  // Compiles and runs the text as the named source; the call's result.
  int64_t run(const std::string &text, const char *name, const tagSDObject *bindings = nullptr)
  {
    if (svm_compile_source(vm, text.c_str(), int64_t(text.size()), name, true, bindings) != 0)
      return -2;
    svm_push_null(vm);
    int64_t r = svm_call_closure(vm, 1, false, true);
    svm_pop(vm, 1);
    return r;
  }
};

// The reports of uncaught errors, as the launcher log receives them.
TEST_F(ErrorReportTest, ReportsMatchGoldenTexts)
{
  for (const char *name : {"locals", "secrets", "nonstring"})
  {
    SCOPED_TRACE(name);
    std::string dir = testutil::source_dir() + "/testdata/marlet/errorReports/";
    std::string source = testutil::read_file(dir + name + ".mrl");
    ASSERT_FALSE(source.empty());
    printed().clear();
    EXPECT_EQ(run(source, (std::string(name) + ".mrl").c_str()), -1);
    EXPECT_EQ(printed(), testutil::read_file(dir + name + ".txt"));
  }
}

TEST_F(ErrorReportTest, SecretNamesIgnoreCase)
{
  for (const char *name : {"password", "userPASSWD", "client_secret", "Token", "jwt", "AUTHORIZATION", "cookie",
                           "ticket", "myTicketId"})
    EXPECT_TRUE(svmstd_is_secret_name(name)) << name;
  for (const char *name : {"user", "pass", "tok", "key", "", "secre"})
    EXPECT_FALSE(svmstd_is_secret_name(name)) << name;
}

// A calling level lists the locals live at its call even when the call is the last
// instruction of their scope; the failing level lists those live at the failing one.
// (A calling level's line is the one of the instruction after its call.)
TEST_F(ErrorReportTest, ListsLocalsWhoseScopeEndsAtTheCall)
{
  const std::string source = "function fail(x) {\n  local last = x\n  last()\n}\n"
                             "function outer() {\n  local kept = 7\n  fail(1)\n}\n"
                             "function wrap() {\n  if (true) {\n    local inBlock = \"b\"\n    outer()\n  }\n  return 0\n}\n"
                             "wrap()\n";
  EXPECT_EQ(run(source, "ends.mrl"), -1);
  const std::string &report = printed();
  EXPECT_NE(report.find("*FUNCTION [outer()] ends.mrl:9\n"), std::string::npos) << report;
  for (const char *line : {"[last] 1\n", "[x] 1\n", "[kept] 7\n", "[inBlock] \"b\"\n"})
    EXPECT_NE(report.find(line), std::string::npos) << line << report;
}

int64_t format_report(SDVM *vm)
{
  return svmstd_format_call_stack(vm) == 0 ? 1 : -1;
}

int64_t print_report(SDVM *vm)
{
  svmstd_print_call_stack(vm);
  return 0;
}

TEST_F(ErrorReportTest, FormattedReportEqualsPrintedOneEvenWithoutPrintFunction)
{
  Sdbind::TableObject bindings(vm);
  bindings.bindNativeClosure("format_report", format_report, 0, nullptr, nullptr);
  bindings.bindNativeClosure("print_report", print_report, 0, nullptr, nullptr);
  const std::string source = "function f(a) {\n  local big = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\n  local s = \"" +
                             std::string(300, 'x') +
                             "\"\n  print_report()\n  return format_report()\n}\nreturn f(7)";
  ASSERT_EQ(svm_compile_source(vm, source.c_str(), -1, "fmt.mrl", true, &bindings.getHandle()), 0);
  svm_set_print_functions(vm, nullptr, nullptr);
  svm_push_root_table(vm);
  ASSERT_EQ(svm_call_closure(vm, 1, true, true), 0);
  const char *text = nullptr;
  ASSERT_EQ(svm_get_string(vm, -1, &text), 0);
  std::string formatted = text;
  svm_pop(vm, 2);
  EXPECT_EQ(printed(), ""); // nothing printed without a print function
  svm_set_print_functions(vm, sdmodulestest::capture, sdmodulestest::capture);
  ASSERT_EQ(svm_compile_source(vm, source.c_str(), -1, "fmt.mrl", true, &bindings.getHandle()), 0);
  svm_push_root_table(vm);
  ASSERT_EQ(svm_call_closure(vm, 1, true, true), 0);
  svm_pop(vm, 2);
  // The printed report is taken one frame deeper (print_report, then format_report's line).
  std::string expected = printed();
  EXPECT_EQ(formatted.substr(0, 10), "\nCALLSTACK");
  EXPECT_NE(formatted.find("*FUNCTION [f()] fmt.mrl:5\n"), std::string::npos) << formatted;
  EXPECT_NE(formatted.find("[big] ARRAY=[1, 2, 3, 4, ...] (10)\n"), std::string::npos) << formatted;
  EXPECT_NE(formatted.find("[s] \"" + std::string(300, 'x') + "\"\n"), std::string::npos);
  EXPECT_EQ(sdmodulestest::replace_all(expected, "fmt.mrl:4", "fmt.mrl:5"), formatted);
}

// Runaway recursion ends in a "stack overflow" the report shows with every call level
// that was open: the main function and the recursing one, as deep as the limit let it go.
TEST_F(ErrorReportTest, StackOverflowIsReportedWithItsCallLevels)
{
  svm_set_call_depth_limit(vm, 30);
  EXPECT_EQ(run("function down(n) {\n"
                "  local level = n\n"
                "  return 1 + down(n + 1)\n"
                "}\n"
                "return down(0)\n",
                "runaway.mrl"),
            -1);
  std::string expected = "\nAN ERROR HAS OCCURRED [stack overflow]\n\nCALLSTACK\n";
  for (int i = 0; i < 29; i++)
    expected += "*FUNCTION [down()] runaway.mrl:3\n";
  expected += "*FUNCTION [__main__()] runaway.mrl:5\n\nLOCALS\n[level] 28\n[n] 28\n";
  EXPECT_EQ(printed().substr(0, expected.size()), expected);
}

// A deep runaway lists its 20 innermost and 20 outermost levels and counts the others, so
// a limit of a million frames does not become a million report lines.
TEST_F(ErrorReportTest, DeepStackOverflowListsItsEndsAndCountsTheRest)
{
  const std::string source = "function down(n) {\n"
                             "  local level = n\n"
                             "  return 1 + down(n + 1)\n"
                             "}\n"
                             "return down(0)\n";
  for (int64_t limit : {41, 42, 5000})
  {
    printed().clear();
    svm_set_call_depth_limit(vm, limit);
    EXPECT_EQ(run(source, "runaway.mrl"), -1);
    const int64_t down = limit - 1; // the main function takes one level
    std::string expected = "\nAN ERROR HAS OCCURRED [stack overflow]\n\nCALLSTACK\n";
    const int64_t listed = down + 1 > 40 ? 20 : down;
    for (int64_t i = 0; i < listed; i++)
      expected += "*FUNCTION [down()] runaway.mrl:3\n";
    if (down + 1 > 40)
    {
      expected += "... " + std::to_string(down + 1 - 40) + " levels skipped\n";
      for (int i = 0; i < 19; i++)
        expected += "*FUNCTION [down()] runaway.mrl:3\n";
    }
    expected += "*FUNCTION [__main__()] runaway.mrl:5\n\nLOCALS\n[level] " + std::to_string(down - 1) + "\n";
    EXPECT_EQ(printed().substr(0, expected.size()), expected) << "limit " << limit;
  }
}

TEST_F(ErrorReportTest, CompileErrorsPrintMessagePlaceAndQuote)
{
  svmstd_print_compile_error(vm, 2, "ERROR: bad", "x.mrl", 3, 7, "quoted\n   ^");
  svmstd_print_compile_error(vm, 1, "WARNING: odd", "y.mrl", 1, 0, nullptr);
  EXPECT_EQ(printed(), "ERROR: bad\nx.mrl:3:7\nquoted\n   ^\nWARNING: odd\ny.mrl:1:0\n");
}

TEST_F(ErrorReportTest, RaisedFormattedErrorsAreWhole)
{
  for (size_t length : {0, 1, 255, 256, 257, 5000})
  {
    std::string text(length, 'e');
    if (length)
      text[length - 1] = 'Z';
    EXPECT_EQ(svmstd_raise_error_fmt(vm, "%s", text.c_str()), -1);
    svm_push_last_error(vm);
    const char *got = nullptr;
    ASSERT_EQ(svm_get_string(vm, -1, &got), 0);
    EXPECT_EQ(std::string(got), text) << length;
    svm_pop(vm, 1);
  }
  EXPECT_EQ(svmstd_raise_error_fmt(vm, "%d-%s", 42, "x"), -1);
  svm_push_last_error(vm);
  const char *got = nullptr;
  svm_get_string(vm, -1, &got);
  EXPECT_STREQ(got, "42-x");
  svm_pop(vm, 1);
}
} // namespace
