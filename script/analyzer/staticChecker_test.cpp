/*
 * Drives the analyzer through the VM's C-style API and checks what comes back through two
 * callbacks, which store everything in file-level vectors. The fixture builds a VM and empties the
 * process-wide registry around each test, and the table runner repeats that for every source it
 * analyses. Rows of a text table give a source and its exact findings; each row with findings in a
 * suitable mode is then run again silenced, shifted or wrapped in a loop to see that only the
 * intended findings change. The remaining tests cover the global-name registry, host bindings, the
 * whitespace check and reference counts. Warning switches and analyzer settings outlive a VM, so
 * whoever changes them has to put them back.
 */
#include "script/analyzer/staticChecker.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "script/analyzer/analyzerConfig.h"
#include "script/analyzer/checkerScope.h"
#include "script/compiler/diagnostics.h"
#include "script/vm/svmApi.h"
#include "testing/testUtil.h"

namespace
{
// One call of the compile-error handler, with its texts copied into strings so that a test can
// read them after the callback has returned.
struct Report
{
  int severity;
  std::string message;
  std::string source;
  int64_t line;
  int64_t column;
  std::string excerpt;
};

// The callbacks receive no user pointer, so results go into globals; SetUp empties all three.
std::vector<Report> g_reports;
std::vector<CompilerDiagnostic> g_diagnostics;
// Runs parallel to g_diagnostics: entry i is the text of diagnostic i. Copying a
// CompilerDiagnostic copies only its message pointer, so the text is kept here and must be pushed
// in the same call.
std::vector<std::string> g_diagnosticMessages;

void collect_report(SDVM *, int severity, const char *message, const char *source, int64_t line, int64_t column,
                    const char *excerpt)
{
  g_reports.push_back({severity, message ? message : "", source ? source : "", line, column, excerpt ? excerpt : ""});
}

void collect_diagnostic(SDVM *, const CompilerDiagnostic *d)
{
  g_diagnostics.push_back(*d);
  g_diagnosticMessages.push_back(d->message ? d->message : "");
}

// require_optional of the "bound" cases: "inner" is a module exporting {x = 1}.
int64_t lookup_module(SDVM *vm)
{
  const char *name = nullptr;
  // The requested name is read from stack index 2; a call without it, or with something that is no
  // string, takes the null branch like an unknown module does.
  if (svm_get_top(vm) >= 2 && svm_get_string(vm, 2, &name) >= 0 && name && strcmp(name, "inner") == 0)
  {
    svm_create_table(vm);
    svm_push_string(vm, "x", -1);
    svm_push_int(vm, 1);
    // With the key and value pushed, the table sits at -3. Storing the slot takes both off again,
    // so the table is left on top as the result.
    svm_create_slot(vm, -3, false);
  }
  else
    svm_push_null(vm);
  return 1;
}

class AnalyzerEntryTest : public ::testing::Test
{
protected:
  SDVM *vm = nullptr;

  void SetUp() override
  {
    vm = svm_create_vm(64);
    ASSERT_NE(vm, nullptr);
    g_reports.clear();
    g_diagnostics.clear();
    g_diagnosticMessages.clear();
    svm_set_compile_error_handler(vm, collect_report);
    svm_set_diagnostic_callback(vm, collect_diagnostic);
    // The global-name registry is process-wide: each test starts from an empty one.
    SDCompilation::clear_global_name_registry();
  }
  void TearDown() override
  {
    SDCompilation::clear_global_name_registry();
    svm_destroy_vm(vm);
  }

  void runCaseTable();
  std::vector<std::string> findings(const std::string &mode, const std::string &source);
  // Parses, analyses and releases one source. A source that does not parse fails the test, but the
  // ASSERT returns from this helper only, so the caller carries on with whatever has been
  // collected.
  void analyze(const std::string &source, const char *name = "case.mrl", const tagSDObject *bindings = nullptr)
  {
    AstHolder *h = svm_parse_to_ast(vm, source.data(), int64_t(source.size()), name, true, true);
    ASSERT_NE(h, nullptr) << source;
    svm_analyze_ast(vm, h, bindings, source.data(), int64_t(source.size()));
    // The tree has to live through the analysis, which walks it, so it is released last.
    svm_release_ast(vm, h);
  }
};

std::string unescape(const std::string &s)
{
  std::string out;
  for (size_t i = 0; i < s.size(); i++)
  {
    if (s[i] != '\\' || i + 1 == s.size())
    {
      out += s[i];
      continue;
    }
    char c = s[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c == 'f' ? '\f' : c == 's' ? ' ' : c;
  }
  return out;
}

// Yields one part more than there are separators, so empty text gives one empty part. The
// separator must not be empty: the search would then match at the same place forever.
std::vector<std::string> split(const std::string &text, const std::string &separator)
{
  std::vector<std::string> parts;
  size_t start = 0, at;
  while ((at = text.find(separator, start)) != std::string::npos)
  {
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

// "id line column width message"
std::string describe(int id, int64_t line, int64_t column, int64_t width, const std::string &message)
{
  std::ostringstream out;
  out << id << ' ' << line << ' ' << column << ' ' << width << ' ' << message;
  return out.str();
}

TEST_F(AnalyzerEntryTest, CaseTable)
{
  // Both scope models must give every row (the switch is process-wide: restored).
  for (bool plain : {false, true})
  {
    SDCompilation::set_plain_scope_model(plain);
    runCaseTable();
  }
  // Also reached when an ASSERT inside runCaseTable fails, since that leaves only runCaseTable.
  SDCompilation::set_plain_scope_model(false);
}

// The findings of one source in one mode, as the table writes them.
std::vector<std::string> AnalyzerEntryTest::findings(const std::string &mode, const std::string &source)
{
  // A fresh VM and registry per run.
  TearDown();
  // Analyzer settings survive this renewal, and runCaseTable depends on it when it changes them
  // before a call.
  SetUp();
  std::vector<std::string> got;
  // A "lists" source is analysed just like a "tree" one; the two differ only in the extra checks
  // that runCaseTable makes for "lists".
  if (mode == "text")
    svm_check_source_text(vm, "case.mrl", source.data(), int64_t(source.size()));
  else if (mode == "tree" || mode == "lists")
    analyze(source);
  else if (mode == "bound")
  {
    // A host's names: a table, a number, a forbidden function and a module lookup
    // that knows one module; missing modules are reported.
    analyzer_settings().reportMissingModules = true;
    // Every bound run appends the name again; runCaseTable resets the settings before the next
    // row.
    analyzer_settings().forbiddenFunctions.push_back("forbidden");
    svm_create_table(vm);
    svm_push_string(vm, "t", -1);
    svm_create_table(vm);
    svm_push_string(vm, "a", -1);
    svm_push_int(vm, 1);
    svm_create_slot(vm, -3, false);
    // The call above put a = 1 into the inner table. Now the outer table is at -3 and receives the
    // inner one under "t".
    svm_create_slot(vm, -3, false);
    svm_push_string(vm, "n", -1);
    svm_push_int(vm, 5);
    svm_create_slot(vm, -3, false);
    svm_push_string(vm, "require_optional", -1);
    svm_create_native_closure(vm, lookup_module, 0);
    svm_create_slot(vm, -3, false);
    tagSDObject bindings;
    // The table stays on the stack until the pop below, so it remains referenced while the
    // analysis uses the handle.
    svm_get_handle(vm, -1, &bindings);
    analyze(source, "case.mrl", &bindings);
    svm_pop(vm, 1);
  }
  else if (mode == "globals")
  {
    // A form feed in the source separates modules, which are named m0.mrl, m1.mrl and so on.
    // Distinct names matter, because the registry drops a second record with the same source, line
    // and column.
    int module = 0;
    for (const std::string &text : split(source, "\f"))
      analyze(text, ("m" + std::to_string(module++) + ".mrl").c_str());
    // Drops what the single analyses sent to the handler, leaving only the report over all
    // modules. Their diagnostics stay in g_diagnostics and are appended after that report.
    g_reports.clear();
    svm_report_global_name_issues(vm);
    // The handler passes no id, so it is read from the message: the digits after ": w", as in ":
    // w307". There is no width either, hence the -1.
    for (const Report &r : g_reports)
      got.push_back(describe(std::stoi(r.message.substr(r.message.find(": w") + 3)), r.line, r.column, -1, r.message));
  }
  else
    ADD_FAILURE() << "mode " << mode;
  for (size_t i = 0; i < g_diagnostics.size(); i++)
  {
    const CompilerDiagnostic &d = g_diagnostics[i];
    got.push_back(describe(d.id, d.line, d.column, d.width, g_diagnosticMessages[i]));
  }
  return got;
}

namespace
{
// The parts of a finding's text that the silencing checks need.
struct Entry
{
  int id;
  int line;
  std::string letter; // "w" or "h"
  std::string textId;
};

Entry parse_entry(const std::string &e)
{
  Entry out;
  std::istringstream in(e);
  in >> out.id >> out.line;
  size_t open = e.find(" (");
  size_t close = e.find(')', open);
  out.textId = open == std::string::npos ? "" : e.substr(open + 2, close - open - 2);
  size_t tag = e.find(": ");
  out.letter = tag == std::string::npos ? "w" : e.substr(tag + 2, 1);
  return out;
}

// Gives the findings that should be left once a diagnostic is silenced, in their old order. A
// negative line drops the id on every line.
std::vector<std::string> without(const std::vector<std::string> &all, int id, int line)
{
  std::vector<std::string> kept;
  for (const std::string &e : all)
  {
    Entry x = parse_entry(e);
    if (x.id != id || (line >= 0 && x.line != line))
      kept.push_back(e);
  }
  return kept;
}

// The source with a comment added at the end of a line (1-based).
std::string with_line_comment(const std::string &source, int line, const std::string &comment)
{
  size_t at = 0;
  for (int l = 1; l < line && at != std::string::npos; l++)
  {
    at = source.find('\n', at);
    if (at != std::string::npos)
      at++;
  }
  // The source has fewer lines than asked for, so there is nowhere to put the comment.
  if (at == std::string::npos)
    return source;
  size_t end = source.find('\n', at);
  std::string out = source;
  out.insert(end == std::string::npos ? out.size() : end, " " + comment);
  return out;
}
} // namespace

// Checks every row of cases.txt: its exact findings first, then the variations its mode allows.
// Each call of findings replaces the VM, so nothing taken from an earlier VM may be used after it.
void AnalyzerEntryTest::runCaseTable()
{
  std::ifstream file(testutil::source_dir() + "/testdata/analyzer/cases.txt");
  ASSERT_TRUE(file.good());
  std::string row;
  int cases = 0;
  while (std::getline(file, row))
  {
    if (row.empty() || row[0] == '#')
      continue;
    // Splitting comes before unescaping, so a source that needs " | " itself can write it as \s|\s
    // without adding a field.
    std::vector<std::string> f = split(row, " | ");
    ASSERT_EQ(f.size(), 4u) << row;
    const std::string &name = f[0], &mode = f[1];
    std::string source = unescape(f[2]);
    std::vector<std::string> expected;
    if (f[3] != "-")
      expected = split(f[3], " ;; ");
    // Bound runs and the list checks change the settings, and a row must not inherit them from the
    // row before.
    svm_reset_analyzer_settings();
    std::vector<std::string> got = findings(mode, source);
    // Prints the row as it would stand in the table, with the source still escaped and the
    // findings actually made.
    if (getenv("CASE_PRINT"))
    {
      std::string joined;
      for (const std::string &g : got)
        joined += (joined.empty() ? "" : " ;; ") + g;
      fprintf(stderr, "%s | %s | %s | %s\n", name.c_str(), mode.c_str(), f[2].c_str(), joined.empty() ? "-" : joined.c_str());
    }
    EXPECT_EQ(got, expected) << name;
    cases++;
    if (mode == "lists" && !expected.empty())
    {
      // Extended by a configuration text: the defaults still hold.
      KeyValueFile config;
      ASSERT_TRUE(config.loadFromString("function_can_return_null = case_extra_name\n", ""));
      ASSERT_TRUE(svm_apply_analyzer_config(config));
      EXPECT_EQ(findings(mode, source), expected) << name << " (extended lists)";
      // With every list empty the row has nothing to go by.
      analyzer_settings() = AnalyzerSettings();
      std::vector<std::string> bare = findings(mode, source);
      // (The row's first finding is the list-driven one.)
      EXPECT_EQ(std::count(bare.begin(), bare.end(), expected[0]), 0) << name << " (empty lists)";
      // Lists rows go on to the silencing checks below, which need the default lists again.
      svm_reset_analyzer_settings();
    }
    if ((mode != "tree" && mode != "lists" && mode != "bound") || expected.empty())
      continue;
    // Each way of silencing a finding silences that finding only.
    Entry first = parse_entry(expected[0]);
    // The switch is process-wide, so the diagnostic must be turned on again before anything else
    // runs. The comparison between the two calls is an EXPECT, so a mismatch does not skip that.
    ASSERT_TRUE(svm_switch_warning_by_name(first.textId.c_str(), false)) << name;
    EXPECT_EQ(findings(mode, source), without(expected, first.id, -1)) << name << " (switched off)";
    ASSERT_TRUE(svm_switch_warning_by_name(first.textId.c_str(), true));
    if (first.line >= 1)
    {
      std::string commented = with_line_comment(source, first.line, "// -" + first.letter + std::to_string(first.id));
      // The argument overwrites source with the commented text; the next line restores it, since
      // the later variations build on the plain text.
      EXPECT_EQ(findings(mode, source = commented), without(expected, first.id, first.line)) << name << " (line comment)";
      source = unescape(f[2]);
    }
    std::string fileWide = "// -file:" + first.textId + "\n" + source;
    std::vector<std::string> shifted;
    for (const std::string &e : without(expected, first.id, -1))
    {
      Entry x = parse_entry(e);
      std::string moved = e;
      // (A report placed nowhere, line -1, stays there.)
      if (x.line >= 1)
        moved.replace(moved.find(' ') + 1, std::to_string(x.line).size(), std::to_string(x.line + 1));
      // Messages that name lines move with them.
      size_t lines = moved.find("lines ");
      if (x.id == 315 && lines != std::string::npos)
      {
        int a = 0, b = 0;
        if (sscanf(moved.c_str() + lines, "lines %d and %d", &a, &b) == 2)
          moved = moved.substr(0, lines) + "lines " + std::to_string(a + 1) + " and " + std::to_string(b + 1) + ".";
      }
      shifted.push_back(moved);
    }
    EXPECT_EQ(findings(mode, fileWide), shifted) << name << " (file comment)";
    // Inside a loop body the finding comes once: the first pass over a body is silent.
    // (Rows that are one function whose body can be wrapped.)
    if (source.compare(0, 9, "function ") == 0 && first.line >= 2 && source.find("\n}") == source.rfind('\n'))
    {
      // The condition above makes sure that the first line starting with a brace is also the last
      // line, so all between the two cuts is the body. "function f() {\nBODY\n}" becomes "function
      // f() {\nwhile (::loopFlag) {\nBODY\n}\n}".
      size_t firstEnd = source.find('\n');
      size_t lastStart = source.rfind('\n');
      std::string looped = source.substr(0, firstEnd + 1) + "while (::loopFlag) {\n" +
                           source.substr(firstEnd + 1, lastStart - firstEnd) + "}" + source.substr(lastStart);
      std::vector<std::string> inLoop = findings(mode, looped);
      int64_t before =
          std::count_if(expected.begin(), expected.end(), [&](const std::string &e) { return parse_entry(e).id == first.id; });
      int64_t after =
          std::count_if(inLoop.begin(), inLoop.end(), [&](const std::string &e) { return parse_entry(e).id == first.id; });
      // Only the number of findings with this id is compared, because the added loop line has
      // moved their positions.
      EXPECT_EQ(after, before) << name << " (in a loop)\n" << looped;
    }
  }
  // A table that opens but holds no rows would otherwise pass.
  EXPECT_GT(cases, 0);
}

// Reads the table as text and analyses nothing: it checks that the rows cover each listed
// diagnostic, while CaseTable checks that the rows are true.
TEST(AnalyzerCaseTableTest, EveryAnalyzerDiagnosticHasATriggerAndANearMiss)
{
  // Every warning and hint the analyzer reports.
  const char *const kinds[] = {"w200", "w202", "w203", "w204", "w205", "w206", "w208", "w209", "w210", "w211", "w212", "w213",
                               "w214", "w215", "w216", "w217", "w220", "w221", "w222", "w223", "w224", "w225", "w226", "w227",
                               "w228", "w229", "w230", "w231", "w232", "w233", "w234", "w235", "w236", "w238", "w239", "w240",
                               "w241", "w244", "w248", "w250", "w254", "w255", "w256", "w257", "w258", "w259", "w260", "w262",
                               "w264", "w266", "h270", "w271", "w274", "w275", "w277", "w279", "w280", "w278", "w281", "w283",
                               "w284", "w285", "w286", "w287", "w288", "w289", "w291", "w292", "w293", "w295", "w297", "w302",
                               "w303", "w304", "w305", "w306", "w307", "w308", "w309", "w310", "w312", "h313", "h314", "w315"};
  // No source reaches these two states of a value; one row says why.
  const std::string unreachable[] = {"w302", "w303"};
  std::ifstream file(testutil::source_dir() + "/testdata/analyzer/cases.txt");
  ASSERT_TRUE(file.good());
  std::vector<std::pair<std::string, std::string>> rows; // name, findings
  std::string row;
  while (std::getline(file, row))
  {
    if (row.empty() || row[0] == '#')
      continue;
    std::vector<std::string> f = split(row, " | ");
    ASSERT_EQ(f.size(), 4u) << row;
    rows.emplace_back(f[0], f[3]);
  }
  for (const std::string tag : kinds)
  {
    // Findings begin with the bare number, row names with the letter and number.
    std::string number = tag.substr(1);
    bool trigger = false, nearMiss = false, markedUnreachable = false;
    for (const auto &[name, found] : rows)
    {
      // A trigger is named after its diagnostic and finds it.
      if (name.compare(0, tag.size() + 1, tag + " ") == 0 &&
          (found.compare(0, number.size() + 1, number + " ") == 0 || found.find(";; " + number + " ") != std::string::npos))
        trigger = true;
      // "near miss " is 10 characters long, so this compares exactly the prefix and the tag and
      // allows any text after it.
      if (name.compare(0, 10 + tag.size(), "near miss " + tag) == 0)
        nearMiss = true;
      // Here the tag may stand anywhere in the name, which lets one row account for several
      // unreachable diagnostics.
      if (name.compare(0, 10, "near miss ") == 0 && name.find(tag) != std::string::npos &&
          name.find("no parsable source") != std::string::npos)
        markedUnreachable = true;
    }
    if (std::find(std::begin(unreachable), std::end(unreachable), tag) != std::end(unreachable))
    {
      EXPECT_TRUE(markedUnreachable) << tag;
      continue;
    }
    EXPECT_TRUE(trigger) << tag << " has no trigger row";
    EXPECT_TRUE(nearMiss) << tag << " has no near miss";
  }
}

TEST_F(AnalyzerEntryTest, KnownBindingsTakeTheStringKeysOfATable)
{
  svm_create_table(vm);
  svm_push_string(vm, "hostProvidedName", -1);
  svm_push_int(vm, 1);
  svm_create_slot(vm, -3, false);
  svm_push_int(vm, 12345);
  svm_push_int(vm, 1);
  svm_create_slot(vm, -3, false);
  tagSDObject table;
  svm_get_handle(vm, -1, &table);
  EXPECT_FALSE(SDCompilation::StaticChecker::isKnownGlobalName("hostProvidedName"));
  svm_merge_known_bindings(&table);
  EXPECT_TRUE(SDCompilation::StaticChecker::isKnownGlobalName("hostProvidedName"));
  // The integer key must not be turned into text and taken for a name.
  EXPECT_FALSE(SDCompilation::StaticChecker::isKnownGlobalName("12345"));
  // Other values add nothing.
  tagSDObject number = make_integer(3);
  svm_merge_known_bindings(&number);
  svm_merge_known_bindings(nullptr);

  // A read of a name some bindings table provided is no undefined global; analysing
  // with the table adds its names too.
  analyze("return ::hostProvidedName");
  svm_report_global_name_issues(vm);
  EXPECT_TRUE(g_reports.empty());
  svm_pop(vm, 1);
}

TEST_F(AnalyzerEntryTest, GlobalNameReport)
{
  // Declared in three modules: reported at all three; a second report repeats them.
  for (int i = 0; i < 3; i++)
    analyze("global const TWICE = " + std::to_string(i), ("g" + std::to_string(i) + ".mrl").c_str());
  svm_report_global_name_issues(vm);
  ASSERT_EQ(g_reports.size(), 3u);
  EXPECT_EQ(g_reports[2].source, "g2.mrl");
  EXPECT_EQ(g_reports[0].excerpt, "\n");
  svm_report_global_name_issues(vm);
  // Reporting does not use up the records: three from the first report and three from the second.
  EXPECT_EQ(g_reports.size(), 6u);

  // The same module analysed again adds no record (a reload would redefine its own
  // globals otherwise).
  g_reports.clear();
  // Without this the records of TWICE would be reported again below.
  SDCompilation::clear_global_name_registry();
  analyze("global const ONCE = 1", "reload.mrl");
  analyze("global const ONCE = 1", "reload.mrl");
  EXPECT_EQ(SDCompilation::global_name_records(true, "ONCE").size(), 1u);
  svm_report_global_name_issues(vm);
  EXPECT_TRUE(g_reports.empty());

  // One read switched off by a comment, one not: only the other is reported.
  analyze("local a = ::missing // -undefined-global\nlocal b = ::missing\nreturn a + b", "r.mrl");
  svm_report_global_name_issues(vm);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].line, 2);

  // Without a compile-error handler the report is silent.
  g_reports.clear();
  // The unsuppressed read of missing is still in the registry, so the silence can only come from
  // the absent handler.
  svm_set_compile_error_handler(vm, nullptr);
  svm_report_global_name_issues(vm);
  EXPECT_TRUE(g_reports.empty());
}

TEST_F(AnalyzerEntryTest, SourceNamesStayValidAsTheRegistryGrows)
{
  analyze("return ::first", "first.mrl");
  const char *firstName = SDCompilation::global_name_records(false, "first")[0].sourceName;
  for (int i = 0; i < 200; i++)
    analyze("return ::other", ("module" + std::to_string(i) + ".mrl").c_str());
  EXPECT_STREQ(SDCompilation::global_name_records(false, "first")[0].sourceName, firstName);
  // Reads through the pointer taken before 200 more source names went in, which works only if the
  // stored text never moved.
  EXPECT_STREQ(firstName, "first.mrl");
}

TEST_F(AnalyzerEntryTest, TrailingWhitespaceCases)
{
  struct Case
  {
    const char *name;
    std::string text;
    std::vector<std::pair<int64_t, int64_t>> reports; // line, column
  } cases[] = {
      {"space before line feed", "a \n", {{1, 1}}},
      {"tab then space before CR LF", "a\t \r\n", {{1, 2}}},
      {"no line end", "a ", {}},
      {"empty", "", {}},
      {"one byte", " ", {}},
      {"space before a zero byte", std::string("x \0y", 4), {{1, 1}}},
      {"second line", "ab\n  c  \nd\n", {{2, 4}}},
      {"blank line of spaces", "\n   \n", {{2, 2}}},
      {"last byte never looked at", "a\nb \t", {}},
  };
  for (const Case &c : cases)
  {
    g_reports.clear();
    svm_check_source_text(vm, "ws.mrl", c.text.data(), int64_t(c.text.size()));
    ASSERT_EQ(g_reports.size(), c.reports.size()) << c.name;
    for (size_t i = 0; i < c.reports.size(); i++)
    {
      EXPECT_EQ(g_reports[i].severity, 1) << c.name;
      EXPECT_NE(g_reports[i].message.find("w277 (space-at-eol)"), std::string::npos) << g_reports[i].message;
      EXPECT_NE(g_reports[i].message.find("Whitespace at the end of line."), std::string::npos) << c.name;
      EXPECT_EQ(g_reports[i].source, "ws.mrl") << c.name;
      EXPECT_EQ(g_reports[i].line, c.reports[i].first) << c.name;
      EXPECT_EQ(g_reports[i].column, c.reports[i].second) << c.name;
    }
  }
  // Switched off process-wide, the check is silent.
  g_reports.clear();
  ASSERT_TRUE(svm_switch_warning_by_name("space-at-eol", false));
  svm_check_source_text(vm, "ws.mrl", "a \n", -1);
  EXPECT_TRUE(g_reports.empty());
  // The switch outlasts this test's VM, so it is turned back on; the report that follows also
  // shows that the silence came from the switch.
  ASSERT_TRUE(svm_switch_warning_by_name("space-at-eol", true));
  svm_check_source_text(vm, "ws.mrl", "a \n", -1);
  EXPECT_EQ(g_reports.size(), 1u);
}

TEST_F(AnalyzerEntryTest, BindingsKeepTheirReferenceCounts)
{
  svm_create_table(vm);
  svm_push_string(vm, "held", -1);
  svm_create_table(vm);
  svm_create_slot(vm, -3, false);
  tagSDObject table;
  svm_get_handle(vm, -1, &table);
  tagSDObject held;
  svm_push_string(vm, "held", -1);
  // The lookup replaces the key on top of the stack with the value found, so the table and the
  // held value are the two entries popped at the end.
  ASSERT_GE(svm_get_slot(vm, -2), 0);
  svm_get_handle(vm, -1, &held);
  // The stack entry stays in place until after the second reading, so a difference can only come
  // from the analysis.
  uint32_t before = held.refCounted->refCount;
  analyze("return 1", "refs.mrl", &table);
  EXPECT_EQ(held.refCounted->refCount, before);
  svm_pop(vm, 2);
}
} // namespace
