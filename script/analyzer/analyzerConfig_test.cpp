/*
 * Checks the configuration reader and the settings it feeds. The parser cases run text through
 * load_text, which collects entries and messages for comparison, while the include tests write
 * real files into a temporary folder because paths and limits depend on them. The last test drives
 * the process-wide settings through the svm_ functions and reads the result back through
 * analyzer_settings, inside a fixture that restores them.
 */
#include "script/analyzer/analyzerConfig.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "script/vm/svmApi.h"
#include "testing/testUtil.h"

namespace
{
struct Loaded
{
  // Kept apart from errors because some messages do not fail the load: a continuation into a
  // visible start reports one and still gives true.
  bool ok;
  std::vector<std::string> entries; // "key=value"
  std::string errors;
};

Loaded load_text(const std::string &text, const char *name = "a.cfg")
{
  Loaded out;
  // The callback writes into out by reference, which works because file is used only while out is
  // alive.
  KeyValueFile file([&](const std::string &m) { out.errors += m; });
  out.ok = file.loadFromString(text.c_str(), name);
  for (const KeyValueFile::Entry &e : file.entries())
    out.entries.push_back(e.key + "=" + e.value);
  return out;
}

void write_file(const std::string &path, const std::string &text)
{
  // A failed ASSERT returns from this helper only, not from the calling test, which goes on and
  // then fails at its load. "wb" empties an existing file, so tests can rewrite a path.
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// The settings are process-wide: every test leaves them as it found them.
class AnalyzerSettingsTest : public ::testing::Test
{
protected:
  // A full copy of every list and the flag, so changes made through references into the settings
  // are undone as well.
  void SetUp() override { saved = analyzer_settings(); }
  void TearDown() override { analyzer_settings() = saved; }
  AnalyzerSettings saved;
};

TEST(KeyValueFileTest, TextToEntriesAndErrors)
{
  struct Case
  {
    const char *name;
    // A std::string and not a char pointer, so that the zero-byte case can carry the bytes after
    // the zero and show that they are ignored.
    std::string text;
    bool ok;
    std::vector<std::string> entries;
    // Compared in full, line number included, so a change in wording or in line counting shows up
    // here.
    std::string errors;
  } cases[] = {
      {"two lines", "a = 1\nb = x y\n", true, {"a=1", "b=x y"}, ""},
      {"no '='", "key value\n", false, {}, "ERROR: Expected '=' at file 'a.cfg' line 1\n"},
      {"no value", "x = 1\nkey =\n", false, {"x=1"}, "ERROR: Expected value after '=' at file 'a.cfg' line 2\n"},
      {"leading '=' is skipped", "= word\n", false, {}, "ERROR: Expected '=' at file 'a.cfg' line 1\n"},
      {"junk before '=' dropped", "a junk = b", true, {"a=b"}, ""},
      {"further '=' in the value", "a = b = c", true, {"a=b = c"}, ""},
      {"';' without blank stays", "a = x;y", true, {"a=x;y"}, ""},
      {"';' after blank comments", "a = x ;y", true, {"a=x"}, ""},
      {"tab inside value dropped", "a = a\tb", true, {"a=ab"}, ""},
      {"comment and blank lines", "; note\n\n   \nk = v ; tail\n", true, {"k=v"}, ""},
      {"';' after CR is ordinary", "a = 1\r; c\r", false, {"a=1"}, "ERROR: Expected '=' at file 'a.cfg' line 1\n"},
      {"CR LF counts once", "a = 1\r\n\r\nb\r\n", false, {"a=1"}, "ERROR: Expected '=' at file 'a.cfg' line 3\n"},
      {"continuation", "list = a \\\n  b\n", true, {"list=a   b"}, ""},
      {"continuation with comment", "list = a \\ ; more\n  b\nc = d", true, {"list=a   b", "c=d"}, ""},
      {"continuation into a visible start",
       "list = a \\\nb = c\n",
       true,
       {"list=a b = c"},
       "ERROR: The next line after the line concatenation symbol '\\' must be started with space. At file 'a.cfg' line 2\n"},
      {"continuation inside a comment",
       "; c \\\n  more\nk = v\n",
       true,
       {"k=v"},
       "ERROR: Line concatenation inside comment. At file 'a.cfg' line 1\n"},
      {"backslash before other text", "a = x\\y", true, {"a=x\\y"}, ""},
      {"backslash last drops the line", "a = 1\nb = 2\\", true, {"a=1"}, ""},
      {"text ends at a zero byte", std::string("a = 1\0b", 7), true, {"a=1"}, ""},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "a = 1",
       true,
       {"a=1"},
       ""},
      {"bare include is no include", "include\n", false, {}, "ERROR: Expected '=' at file 'a.cfg' line 1\n"},
      {"error lines keep the others",
       "a = 1\nbad\nb = 2\n",
       false,
       {"a=1", "b=2"},
       "ERROR: Expected '=' at file 'a.cfg' line 2\n"},
  };
  for (const Case &c : cases)
  {
    // Uses the default name, which is why the expected messages mention a.cfg.
    Loaded l = load_text(c.text);
    EXPECT_EQ(l.ok, c.ok) << c.name;
    EXPECT_EQ(l.entries, c.entries) << c.name;
    EXPECT_EQ(l.errors, c.errors) << c.name;
  }
  KeyValueFile file;
  // Neither call may touch the null pointer, and with no callback set nothing is reported.
  EXPECT_FALSE(file.loadFromString(nullptr, "x"));
  EXPECT_FALSE(file.loadFromFile(nullptr));
}

TEST(KeyValueFileTest, IncludeNeedsAFileName)
{
  // With an empty name there is no folder to resolve the include against, so the line fails before
  // any file is opened.
  Loaded l = load_text("include other.cfg\n", "");
  EXPECT_FALSE(l.ok);
  EXPECT_EQ(l.errors, "ERROR: File name must be passed to loadFromString() when you are using 'include'. At file '' line 1\n");
}

TEST(KeyValueFileTest, GetBoolAndWords)
{
  struct Case
  {
    const char *text;
    bool expected;
    bool reported;
  } cases[] = {
      {"f = yes", true, false}, {"f = yesterday", true, false}, {"f = 1", true, false},      {"f = true", true, false},
      {"f = 0", false, false},  {"f = no", false, false},       {"f = false", false, false}, {"f = maybe", false, true},
      {"f = 2", false, true},   {"g = yes", true, false}, // missing key: the default (true here)
  };
  for (const Case &c : cases)
  {
    std::string errors;
    KeyValueFile file([&](const std::string &m) { errors += m; });
    // Parsing succeeds even for "maybe": a value is judged as a flag only when getBool asks for
    // it.
    ASSERT_TRUE(file.loadFromString(c.text, "b.cfg"));
    // The default is true, so a false result must come from the value. "maybe" gives false, which
    // shows that an invalid value does not fall back to the default.
    EXPECT_EQ(file.getBool("f", true), c.expected) << c.text;
    EXPECT_EQ(!errors.empty(), c.reported) << c.text;
    if (c.reported)
      EXPECT_EQ(errors, "ERROR: Invalid boolean value, expected yes,true,1 or no,false,0, at file 'b.cfg', key 'f'\n");
  }
  KeyValueFile file;
  ASSERT_TRUE(file.loadFromString("w = a  b\nx = c\nw = d\n", "c.cfg"));
  // The two spaces between a and b give no empty word, and words of the later w entry follow those
  // of the first.
  EXPECT_EQ(file.getValuesList("w"), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_TRUE(file.getValuesList("none").empty());
  EXPECT_FALSE(file.getBool(nullptr, false));
}

TEST(KeyValueFileTest, IncludesFromTheIncludingFilesFolder)
{
  testutil::TempDir dir;
  std::string cfg = dir.path() + "/cfg";
  ASSERT_EQ(mkdir(cfg.c_str(), 0700), 0);
  // The include names no folder, so it is found only if the path is built from that of main.cfg
  // and not from the working directory.
  write_file(cfg + "/main.cfg", "a = 1\ninclude common.cfg\nb = 2\n");
  write_file(cfg + "/common.cfg", "c = 3\n");
  KeyValueFile file;
  ASSERT_TRUE(file.loadFromFile((cfg + "/main.cfg").c_str()));
  std::vector<std::string> keys;
  for (const auto &e : file.entries())
    keys.push_back(e.key);
  // c stands between a and b because included entries go in where the include line stood.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c", "b"}));

  // A missing include fails the including file and adds nothing of it.
  write_file(cfg + "/bad.cfg", "a = 1\ninclude missing.cfg\n");
  std::string errors;
  KeyValueFile bad([&](const std::string &m) { errors += m; });
  EXPECT_FALSE(bad.loadFromFile((cfg + "/bad.cfg").c_str()));
  // One message only: the nested reader reports the file it cannot open, and the including one
  // just passes the failure on.
  EXPECT_EQ(errors, "ERROR: Cannot open file '" + cfg + "/missing.cfg'\n");
  EXPECT_EQ(bad.entries().size(), 1u);
}

TEST(KeyValueFileTest, IncludeDepthCyclesAndFileCount)
{
  testutil::TempDir dir;
  // f0 includes f1 ... includes fN.
  auto chain = [&](int levels)
  {
    // Writes levels + 1 files, f0 to the last one, which holds an entry instead of an include.
    for (int i = 0; i <= levels; i++)
      write_file(dir.path() + "/f" + std::to_string(i) + ".cfg",
                 i < levels ? "include f" + std::to_string(i + 1) + ".cfg\n" : "last = yes\n");
  };
  // The deepest case that loads: f16 is read at depth 16 and includes nothing itself.
  chain(16);
  KeyValueFile sixteen;
  EXPECT_TRUE(sixteen.loadFromFile((dir.path() + "/f0.cfg").c_str()));
  // The single entry of f16 is handed up through sixteen include steps to reach the top reader.
  EXPECT_EQ(sixteen.entries().size(), 1u);
  // Rewrites f16 so that it includes f17. At depth 16 that is one too many, and f17 is never
  // opened.
  chain(17);
  std::string errors;
  KeyValueFile seventeen([&](const std::string &m) { errors += m; });
  EXPECT_FALSE(seventeen.loadFromFile((dir.path() + "/f0.cfg").c_str()));
  EXPECT_EQ(errors, "ERROR: Maximum include depth exceeded on file 'f17.cfg'\n");

  // A file that includes itself twice fails at once, after two attempts, instead of
  // opening 2^16 files.
  write_file(dir.path() + "/self.cfg", "include self.cfg\ninclude ./self.cfg\n");
  int messages = 0;
  KeyValueFile self([&](const std::string &) { messages++; });
  EXPECT_FALSE(self.loadFromFile((dir.path() + "/self.cfg").c_str()));
  // A failed include does not stop the parse, so both lines are tried and each reports once.
  EXPECT_EQ(messages, 2);

  // A fan-out of distinct files stops at the per-load file limit.
  for (int i = 0; i < 300; i++)
    write_file(dir.path() + "/leaf" + std::to_string(i) + ".cfg", "k = v\n");
  std::string fan;
  for (int i = 0; i < 300; i++)
    fan += "include leaf" + std::to_string(i) + ".cfg\n";
  write_file(dir.path() + "/fan.cfg", fan);
  int limitMessages = 0;
  // Adds 1 for each message of this kind and 0 for others, so an unrelated error cannot make up
  // the count.
  KeyValueFile wide([&](const std::string &m) { limitMessages += m.find("Maximum include depth") != std::string::npos; });
  EXPECT_FALSE(wide.loadFromFile((dir.path() + "/fan.cfg").c_str()));
  // fan.cfg itself takes one of the 256 files, which leaves 255 leaves with one entry each.
  EXPECT_EQ(wide.entries().size(), size_t(KeyValueFile::MAX_FILES_PER_LOAD - 1));
  // The remaining 300 - 255 = 45 include lines are each refused with a message.
  EXPECT_EQ(limitMessages, 300 - (KeyValueFile::MAX_FILES_PER_LOAD - 1));
}

TEST_F(AnalyzerSettingsTest, ResetLoadAndApply)
{
  using SDCompilation::reset_analyzer_settings;
  AnalyzerSettings &s = analyzer_settings();
  // Set to a value that differs from the initial false, so the check after the reset can tell
  // whether the flag was touched.
  s.reportMissingModules = true;
  reset_analyzer_settings();
  EXPECT_TRUE(s.reportMissingModules); // reset leaves the flag alone
  EXPECT_TRUE(s.forbiddenFunctions.empty());
  EXPECT_EQ(s.shouldReturnSomethingPrefix, (std::vector<std::string>{"get", "Get"}));
  EXPECT_EQ(s.boolLambdaFunctions, (std::vector<std::string>{"findvalue", "findindex", "filter"}));

  testutil::TempDir dir;
  std::string path = dir.path() + "/an.cfg";
  // The repeated key shows that words of several lines add up in file order.
  write_file(path, "forbidden_function = dofile loadfile\nforbidden_function = exit\nfunction_can_return_null = maybe\n");
  EXPECT_TRUE(svm_load_analyzer_config(path.c_str()));
  EXPECT_EQ(s.forbiddenFunctions, (std::vector<std::string>{"dofile", "loadfile", "exit"}));
  // Configured words come after the defaults, so the new one is last.
  EXPECT_EQ(s.canReturnNull.back(), "maybe");
  EXPECT_FALSE(s.reportMissingModules); // a file without the key sets it false

  // A file with an error applies nothing.
  write_file(path, "forbidden_function = more\nbroken line\n");
  EXPECT_FALSE(svm_load_analyzer_config(path.c_str()));
  EXPECT_EQ(s.forbiddenFunctions.size(), 3u);
  EXPECT_FALSE(svm_load_analyzer_config((dir.path() + "/none.cfg").c_str()));

  KeyValueFile file;
  // Applies entries parsed from memory, so no file is needed; the named flag now turns true.
  ASSERT_TRUE(file.loadFromString("report_missing_modules = yes\nfunction_modifies_object = grow\n", "x.cfg"));
  EXPECT_TRUE(svm_apply_analyzer_config(file));
  EXPECT_TRUE(s.reportMissingModules);
  EXPECT_EQ(s.modifiesObject.back(), "grow");

  svm_reset_analyzer_settings();
  EXPECT_TRUE(s.forbiddenFunctions.empty());
  // These four names cover what may follow a prefix: an upper-case letter, an underscore, the end
  // of the name, and a lower-case letter, which is refused.
  EXPECT_TRUE(SDCompilation::has_listed_prefix(s.shouldReturnBoolPrefix, "isReady"));
  EXPECT_TRUE(SDCompilation::has_listed_prefix(s.shouldReturnBoolPrefix, "has_x"));
  EXPECT_TRUE(SDCompilation::has_listed_prefix(s.shouldReturnBoolPrefix, "is"));
  EXPECT_FALSE(SDCompilation::has_listed_prefix(s.shouldReturnBoolPrefix, "island"));
  EXPECT_FALSE(SDCompilation::has_listed_prefix(s.shouldReturnBoolPrefix, nullptr));
}
} // namespace
