// The whole walk over real modules: the script corpus analysed directly (twice, the
// same findings) and through the module manager with analysis switched on.
#include <gtest/gtest.h>

#include <algorithm>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "prog/engine/ioSys/basePath.h"
#include "script/analyzer/analyzerConfig.h"
#include "script/analyzer/staticChecker.h"
#include "script/compiler/diagnostics.h"
#include "script/stdlib/sdErrorReport.h"
#include "script/stdlib/sdModules.h"
#include "script/stdlib/sdModulesFileAccess.h"
#include "script/vm/svmApi.h"
#include "testing/testUtil.h"

namespace
{
// One diagnostic, copied so that it can be kept and compared after the callback has returned.
struct Seen
{
  int id;
  int line;
  int column;
  std::string message;
  bool operator==(const Seen &o) const { return id == o.id && line == o.line && column == o.column && message == o.message; }
};
// Global because the diagnostic callback is a plain function with no argument for user data. It
// grows until cleared, so a test clears it before a run whose findings it wants to see alone.
std::vector<Seen> g_seen;
std::vector<std::string> g_reported;

void collect(SDVM *, const CompilerDiagnostic *d)
{
  // A null message is stored as an empty string, since a std::string must not be built from a null
  // pointer.
  g_seen.push_back({d->id, d->line, d->column, d->message ? d->message : ""});
}

void collect_report(SDVM *, int, const char *message, const char *, int64_t, int64_t, const char *)
{
  g_reported.push_back(message ? message : "");
}

// Gives bound names a native closure to refer to. The tests that bind it parse and analyse scripts
// without running them, so its null result carries no meaning.
int64_t stub(SDVM *vm)
{
  svm_push_null(vm);
  return 1;
}

std::vector<std::string> corpus()
{
  std::vector<std::string> files;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(testutil::source_dir() + "/testdata/marlet"))
    if (entry.is_regular_file() && entry.path().extension() == ".mrl")
      files.push_back(entry.path().string());
  // Directory iteration has no specified order; sorting makes the files come in the same order on
  // every machine.
  std::sort(files.begin(), files.end());
  return files;
}

std::string read(const std::string &path)
{
  // Binary mode keeps the bytes as they are on disk, so line ends and a byte-order mark reach the
  // parser unchanged.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int count_lines(const std::string &text)
{
  // Starts at 1 because text without a newline is still one line. "a\n" counts as 2, which also
  // allows a finding placed at the end of a file that ends in a newline.
  int lines = 1;
  for (char c : text)
    lines += c == '\n';
  return lines;
}

TEST(AnalyzerWalkTest, CorpusAnalysesCleanlyAndTheSameTwice)
{
  std::vector<std::string> files = corpus();
  // Fatal, because with an empty corpus the loop below would check nothing.
  ASSERT_GT(files.size(), 10u);
  SDVM *vm = svm_create_vm(1024);
  svm_set_diagnostic_callback(vm, collect);
  svm_set_compile_error_handler(vm, collect_report);
  svm_set_all_warnings(true);
  // The names a module sees, as the module manager binds them.
  svm_create_table(vm);
  svm_register_base_lib(vm);
  for (const char *name : {"require", "require_optional", "persist", "keepref"})
  {
    svm_push_string(vm, name, -1);
    svm_create_native_closure(vm, stub, 0);
    // The name and the closure lie above the table, which makes the table index -3. Creating the
    // slot takes both off again, so the same index is right on the next pass.
    svm_create_slot(vm, -3, false);
  }
  svm_push_string(vm, "__name__", -1);
  svm_push_string(vm, "corpus", -1);
  svm_create_slot(vm, -3, false);
  tagSDObject bindings;
  // The table stays on the VM stack until the pop after the loop, so it is still held there while
  // the analyses use this handle.
  svm_get_handle(vm, -1, &bindings);
  size_t findings = 0;
  for (const std::string &file : files)
  {
    std::string text = read(file);
    AstHolder *holder = svm_parse_to_ast(vm, text.data(), int64_t(text.size()), file.c_str(), true, false);
    if (!holder)
      continue; // a deliberately broken fixture
    // Both runs use the same tree, so a first analysis that left something behind in the tree or
    // the VM and changed the second would show up as a difference.
    std::vector<Seen> runs[2];
    for (auto &run : runs)
    {
      // Without this the second run would also hold the findings of the first, and the two could
      // match only if there were none.
      g_seen.clear();
      svm_analyze_ast(vm, holder, &bindings, text.data(), int64_t(text.size()));
      run = g_seen;
    }
    // Released only after both runs, which share the tree.
    svm_release_ast(vm, holder);
    EXPECT_EQ(runs[0], runs[1]) << file;
    int lines = count_lines(text);
    for (const Seen &s : runs[0])
    {
      // A line of -1 is accepted as a finding without a position; other lines must lie inside the
      // file.
      EXPECT_TRUE(s.line == -1 || (s.line >= 1 && s.line <= lines)) << file << ": " << s.line << " " << s.message;
      EXPECT_NE(s.id, 301) << file;
      EXPECT_NE(s.id, 311) << file;
    }
    findings += runs[0].size();
    // Setting WALK_DEBUG in the environment prints the findings of the first run.
    if (getenv("WALK_DEBUG"))
      for (const Seen &s : runs[0])
        fprintf(stderr, "%s:%d:%d %s\n", file.c_str(), s.line, s.column, s.message.c_str());
  }
  // The corpus is ordinary code: the walk finds things in it, not nothing.
  EXPECT_GT(findings, 0u);
  svm_pop(vm, 1);
  // This switch and the name registry below are not tied to a VM, so destroying the VM would not
  // reset them for the next test.
  svm_set_all_warnings(true); // the default
  svm_destroy_vm(vm);
  SDCompilation::clear_global_name_registry();
}

// Gives each test an empty temporary folder as the only base path, a new VM and a module manager
// with analysis switched on. Tests write scripts with put, load them with require and look for
// diagnostic ids with seen.
class ModuleAnalysisTest : public ::testing::Test
{
protected:
  testutil::TempDir dir;
  SDVM *vm = nullptr;
  SdModules *mods = nullptr;

  void SetUp() override
  {
    // Base paths are shared by the whole process; clearing them first keeps modules from being
    // found in a folder set by something else.
    clear_base_paths();
    add_base_path((dir.path() + "/").c_str());
    vm = svm_create_vm(1024);
    svmstd_set_default_error_handlers(vm);
    // The collectors are installed after the default handlers so that a default cannot take their
    // place.
    svm_set_diagnostic_callback(vm, collect);
    svm_set_compile_error_handler(vm, collect_report);
    mods = new SdModules(vm, new SdModulesOrvanFileAccess(true, 0));
    mods->doStaticAnalysis = true;
    // The lists outlive the fixture, so findings of an earlier test have to be dropped here.
    g_seen.clear();
    g_reported.clear();
  }
  void TearDown() override
  {
    // The manager was built on the VM and has to go before it.
    delete mods;
    svm_destroy_vm(vm);
    clear_base_paths();
    svm_set_all_warnings(true); // the default
    SDCompilation::clear_global_name_registry();
  }
  bool require(const std::string &path)
  {
    // The exports object is local and is gone when this returns, well before TearDown destroys the
    // VM. Only success or failure is passed on; the error text is dropped.
    Sdbind::Object exports;
    std::string error;
    return mods->requireModule(path.c_str(), true, nullptr, exports, error);
  }
  // A failed write ends put but not the calling test, which then goes on to its require.
  void put(const std::string &name, const std::string &text) { ASSERT_TRUE(testutil::write_file(dir.file(name), text)); }
  // Looks at everything collected since the last clear, whichever module it came from.
  bool seen(int id)
  {
    for (const Seen &s : g_seen)
      if (s.id == id)
        return true;
    return false;
  }
};

TEST_F(ModuleAnalysisTest, TrailingWhitespaceIsCheckedForEveryRequiredModule)
{
  // The manager's analysis runs with the syntax-layer warnings off unless all are on.
  svm_set_all_warnings(true);
  // The l after the mark matters to C++: a hex escape runs on as long as hex digits follow, so a
  // script starting with a letter from a to f would need the literal split.
  put("ws.mrl", "\xEF\xBB\xBFlocal a = 1 \nreturn a\n");
  ASSERT_TRUE(require("ws.mrl"));
  ASSERT_TRUE(seen(277));
  for (const Seen &s : g_seen)
    if (s.id == 277)
    {
      // Positions count from after the byte-order mark.
      EXPECT_EQ(s.line, 1);
      // Eleven characters stand before the trailing space. Counting the three bytes of the mark as
      // well would give 14.
      EXPECT_EQ(s.column, 11);
    }
  // Without the switch the module is not looked at.
  g_seen.clear();
  mods->doStaticAnalysis = false;
  // A new file name, so the result cannot depend on ws.mrl having been loaded already.
  put("ws2.mrl", "local a = 1 \nreturn a\n");
  ASSERT_TRUE(require("ws2.mrl"));
  EXPECT_FALSE(seen(277));
}

TEST_F(ModuleAnalysisTest, ModuleFindingsReachTheHandler)
{
  // Holds a local that is never read and a statement that is just x. Neither stops the module from
  // loading, so the require succeeds and the findings arrive beside it.
  put("m.mrl", "local unused = 1\nlocal x = 5\nx\nreturn 0\n");
  ASSERT_TRUE(require("m.mrl"));
  EXPECT_TRUE(seen(228));
  EXPECT_TRUE(seen(221));
}

TEST_F(ModuleAnalysisTest, CorpusRunsThroughTheManager)
{
  svm_set_all_warnings(true);
  // The corpus copied under the manager's base path, folders kept.
  std::string root = testutil::source_dir() + "/testdata/marlet";
  // Copying a folder onto an existing one copies its contents, so a path relative to the corpus
  // root is also the module's path under the base path.
  std::filesystem::copy(root, dir.path(), std::filesystem::copy_options::recursive);
  int ran = 0;
  for (const std::string &file : corpus())
  {
    // The extra 1 skips the slash after the root, which leaves a path such as dir/file.mrl.
    std::string relative = file.substr(root.size() + 1);
    // Some fixtures fail on purpose (or need bindings the manager lacks); the analysis
    // must not.
    Sdbind::Object exports;
    std::string error;
    // Called directly and not through the fixture's require, because the error text is wanted for
    // the debug output.
    bool ok = mods->requireModule(relative.c_str(), true, nullptr, exports, error);
    if (getenv("WALK_DEBUG"))
      fprintf(stderr, "%s: %s\n", relative.c_str(), error.c_str());
    ran += ok;
    for (const Seen &s : g_seen)
    {
      EXPECT_NE(s.id, 301) << relative;
      EXPECT_NE(s.id, 311) << relative;
    }
    // Cleared after each module so that a failure above names the module whose loading produced
    // the finding.
    g_seen.clear();
  }
  EXPECT_GT(ran, 5);
}

TEST_F(ModuleAnalysisTest, RequireOptionalAsksTheManagerWithinTheAnalysis)
{
  // The settings are shared between tests, so this one begins and ends with a reset.
  svm_reset_analyzer_settings();
  // The required module is run and analysed within the requiring module's analysis.
  put("inner.mrl", "local unusedInner = 1\nreturn {x = 1}\n");
  // The exports have x but no y. The read of m.y sits in a function that is not called, so the
  // module still runs to its end and only the analysis meets the missing field.
  put("outer.mrl", "let m = require_optional(\"inner.mrl\")\nlet a = m.x\nlet f = @() m.y\nreturn [a, f]\n");
  int64_t top = svm_get_top(vm);
  ASSERT_TRUE(require("outer.mrl"));
  // The inner module is loaded while the outer one is being analysed; an unchanged top shows that
  // the nested work left nothing on the stack.
  EXPECT_EQ(svm_get_top(vm), top);
  // The inner module's own finding, and the missing field of its real exports (with
  // where the exports came from).
  std::vector<int> ids;
  for (const Seen &s : g_seen)
    ids.push_back(s.id);
  // An exact count, so a finding reported again by the outer analysis would fail too.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 228), 1);
  // Fatal, because the loop below would check nothing if this finding were absent.
  ASSERT_EQ(std::count(ids.begin(), ids.end(), 312), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 314), 1);
  for (const Seen &s : g_seen)
    if (s.id == 312)
    {
      EXPECT_EQ(s.line, 3);
      EXPECT_NE(s.message.find("No field 'y' in table."), std::string::npos) << s.message;
    }
  svm_reset_analyzer_settings();
}

TEST_F(ModuleAnalysisTest, MissingModulesReportedOnlyWhenAsked)
{
  svm_reset_analyzer_settings();
  put("opt.mrl", "let m = require_optional(\"nowhere.mrl\")\nreturn m\n");
  for (bool on : {true, false})
  {
    SCOPED_TRACE(on);
    analyzer_settings().reportMissingModules = on;
    // Both rounds require the same file. A new manager for each makes sure the second does not
    // depend on what the first has loaded; TearDown deletes the last one.
    delete mods;
    mods = new SdModules(vm, new SdModulesOrvanFileAccess(true, 0));
    mods->doStaticAnalysis = true;
    g_seen.clear();
    ASSERT_TRUE(require("opt.mrl"));
    EXPECT_EQ(seen(313), on);
  }
  analyzer_settings().reportMissingModules = false;
  svm_reset_analyzer_settings();
}

TEST(AnalyzerWalkTest, DestructuringAgainstBoundValues)
{
  SDVM *vm = svm_create_vm(256);
  svm_set_diagnostic_callback(vm, collect);
  svm_create_table(vm);
  svm_push_string(vm, "t", -1);
  svm_create_table(vm);
  svm_push_string(vm, "a", -1);
  svm_push_int(vm, 1);
  // The two identical calls fill different tables. The stack is outer, "t", inner, "a", 1, so -3
  // is the inner table; once "a" and 1 are gone, -3 is the outer one. The result is t = {a = 1},
  // and n = 5 is added below.
  svm_create_slot(vm, -3, false);
  svm_create_slot(vm, -3, false);
  svm_push_string(vm, "n", -1);
  svm_push_int(vm, 5);
  svm_create_slot(vm, -3, false);
  tagSDObject bindings;
  svm_get_handle(vm, -1, &bindings);
  struct Case
  {
    // The table t has only a. A missing b is accepted because the pattern gives it a default,
    // while c has none. The last two sources use a pattern whose kind does not fit the bound
    // value.
    const char *source;
    std::vector<int> ids;
    const char *text; // a fragment of the first finding's message
  } cases[] = {
      {"let {a, b = 1} = t\nreturn [a, b]", {}, ""},
      {"let {a, c} = t\nreturn [a, c]", {309}, "No value for 'c' in destructured declaration."},
      {"let [x] = t\nreturn x", {310}, "right side is table."},
      {"let {x} = n\nreturn x", {310}, "right side is integer."},
  };
  for (const Case &c : cases)
  {
    g_seen.clear();
    // The sources are zero-terminated strings, passed with -1 in place of a length.
    AstHolder *h = svm_parse_to_ast(vm, c.source, -1, "d.mrl", true, false);
    ASSERT_NE(h, nullptr) << c.source;
    svm_analyze_ast(vm, h, &bindings, c.source, -1);
    svm_release_ast(vm, h);
    std::vector<int> ids;
    for (const Seen &s : g_seen)
      ids.push_back(s.id);
    EXPECT_EQ(ids, c.ids) << c.source;
    // The first finding exists only if something was collected, so the message check is skipped
    // for the source that expects none.
    if (!g_seen.empty())
      EXPECT_NE(g_seen[0].message.find(c.text), std::string::npos) << g_seen[0].message;
  }
  svm_pop(vm, 1);
  svm_destroy_vm(vm);
  SDCompilation::clear_global_name_registry();
}

std::string repeat(const std::string &piece, int n)
{
  std::string out;
  for (int i = 0; i < n; i++)
    out += piece;
  return out;
}

// Parses and analyses the deepest of the given depths the parser admits; false when it
// admits none. Runs on the calling thread.
bool analyze_deepest(const std::function<std::string(int)> &make, int *depthUsed)
{
  SDVM *vm = svm_create_vm(256);
  bool done = false;
  // Tried from deep to shallow, and the first depth that parses is used. The shapes need not reach
  // the parser's limit at the same count, so one fixed depth would not suit them all.
  for (int depth : {499, 490, 450, 400, 300, 250, 200, 150, 120, 100, 80, 60, 40, 30, 20, 15, 10})
  {
    std::string source = make(depth);
    // A null holder means the parser refused this depth; the next smaller one is tried.
    AstHolder *h = svm_parse_to_ast(vm, source.data(), int64_t(source.size()), "deep.mrl", true, false);
    if (!h)
      continue;
    // No bindings are passed, as the generated sources use only names they declare themselves.
    svm_analyze_ast(vm, h, nullptr, source.data(), int64_t(source.size()));
    svm_release_ast(vm, h);
    *depthUsed = depth;
    done = true;
    break;
  }
  svm_destroy_vm(vm);
  return done;
}

TEST(AnalyzerWalkTest, DeepestTreesAnalyseOnAFourMegabyteStack)
{
  // Each shape nests a different construct n times, so the recursion goes through different node
  // kinds. With n = 2 the blocks shape gives {{x = 2}} between its first and last lines.
  struct Shape
  {
    const char *name;
    std::function<std::string(int)> make;
  } shapes[] = {
      {"blocks", [](int n) { return "local x = 1\n" + repeat("{", n) + "x = 2" + repeat("}", n) + "\nreturn x"; }},
      {"else-if chain",
       [](int n) { return "local x = 1\nlocal a = x\nif (a) x = 2\n" + repeat("else if (a == 3) x = 3\n", n) + "return x"; }},
      {"loops", [](int n) { return "local a = 1\n" + repeat("while (a) ", n) + "a = 2\nreturn a"; }},
      {"ternaries", [](int n) { return "local a = 1\nreturn " + repeat("a ? 1 : ", n) + "0"; }},
      {"lambdas", [](int n) { return "return " + repeat("function() { return ", n) + "1" + repeat(" }", n); }},
      {"tables", [](int n) { return "return " + repeat("{a = ", n) + "1" + repeat("}", n); }},
  };
  for (const Shape &shape : shapes)
  {
    int depth = 0;
    bool ok = false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 4 << 20 is 4,194,304 bytes. Setting it here makes the test independent of the stack size of
    // the thread that runs it. Overflowing the stack would normally kill the process, so coming
    // back from the thread is itself part of the check.
    pthread_attr_setstacksize(&attr, 4 << 20);
    // A thread function takes a single pointer, so the shape and the places for the results travel
    // together. They point at locals of this loop pass, which stay valid because the thread is
    // joined before the pass ends.
    struct Job
    {
      const Shape *shape;
      int *depth;
      bool *ok;
    } job{&shape, &depth, &ok};
    pthread_t thread;
    // Fatal, because without a started thread there is nothing to join.
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void *p) -> void *
                  {
                    Job *j = static_cast<Job *>(p);
                    *j->ok = analyze_deepest(j->shape->make, j->depth);
                    return nullptr;
                  },
                  &job),
              0);
    // Must come before ok and depth are read, since the thread writes both.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(ok) << shape.name;
    EXPECT_GE(depth, 10) << shape.name;
  }
  SDCompilation::clear_global_name_registry();
}

TEST(AnalyzerWalkTest, ArgumentCountsOfHostClosures)
{
  SDVM *vm = svm_create_vm(256);
  svm_set_diagnostic_callback(vm, collect);
  svm_create_table(vm);
  svm_push_string(vm, "two", -1);
  svm_create_native_closure(vm, stub, 0);
  // The count includes `this`, whereas the message checked below leaves it out: 3 here appears
  // there as 2..2.
  svm_set_native_arg_check(vm, 3, nullptr); // `this` and two arguments
  svm_create_slot(vm, -3, false);
  // No argument check is set on this one, so a call with three arguments must bring no finding.
  svm_push_string(vm, "any", -1);
  svm_create_native_closure(vm, stub, 0);
  svm_create_slot(vm, -3, false);
  tagSDObject bindings;
  svm_get_handle(vm, -1, &bindings);
  // The ids are the full list in the order reported, so an extra finding fails as well as a
  // missing one. two(1) brings two findings, and the message check looks at the first.
  struct Case
  {
    const char *source;
    std::vector<int> ids;
  } cases[] = {
      {"return two(1)", {288, 314}},
      {"return two(1, 2)", {}},
      {"return any(1, 2, 3)", {}},
  };
  for (const Case &c : cases)
  {
    g_seen.clear();
    AstHolder *h = svm_parse_to_ast(vm, c.source, -1, "n.mrl", true, false);
    ASSERT_NE(h, nullptr);
    svm_analyze_ast(vm, h, &bindings, c.source, -1);
    svm_release_ast(vm, h);
    std::vector<int> ids;
    for (const Seen &s : g_seen)
      ids.push_back(s.id);
    EXPECT_EQ(ids, c.ids) << c.source;
    if (!c.ids.empty())
      EXPECT_NE(g_seen[0].message.find("(2..2 parameters) is called with the wrong number of arguments (1)"), std::string::npos)
          << g_seen[0].message;
  }
  svm_pop(vm, 1);
  svm_destroy_vm(vm);
  SDCompilation::clear_global_name_registry();
}
} // namespace
