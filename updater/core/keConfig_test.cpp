/*
 * Drives KeConfig with config texts, files and argument lists and compares its whole content, keys
 * and sections, with one string built by show(). Syntax, sections and conditionals are tables for
 * check_parses, which gives each row a fresh object, so rows can't influence each other. Tests on
 * real files write them to a temporary folder first and may run several loads on one object; there
 * call order matters, since leftover keys and sections are part of the next expectation.
 */
#include "updater/core/keConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/testUtil.h"
#include "updater/core/keLogCapture.h"

namespace
{
// "key=v1|v2;key2=v" for the top-level keys, then " [s] key=v" per section.
std::string show(const KeConfig &c)
{
  // Order comes from the sorted containers, not from the text: a=2 followed by a=1 shows as a=1|2.
  auto keys = [](const KeConfig::KeyMap &m)
  {
    std::string out;
    for (const auto &k : m)
    {
      if (!out.empty())
        out += ';';
      out += k.first + '=';
      bool first = true;
      for (const std::string &v : k.second)
      {
        out += (first ? "" : "|") + v;
        first = false;
      }
    }
    return out;
  };
  std::string out = keys(c.keys);
  // A section without keys still adds its header, so a lone [s] shows as " [s] " with a trailing
  // space that the expected strings must contain.
  for (const auto &s : c.sections)
    out += " [" + s.first + "] " + keys(s.second);
  return out;
}

struct ParseCase
{
  std::string text;
  bool ok;
  std::string result; // show() after the parse
  std::string error;  // lastError when it failed
};

void check_parses(const std::vector<ParseCase> &cases)
{
  for (const ParseCase &c : cases)
  {
    SCOPED_TRACE(c.text);
    KeConfig cfg;
    EXPECT_EQ(cfg.parse(c.text, true), c.ok);
    // Failing rows are compared too, because keys stored before the error must stay: a=1 followed
    // by a "!" line fails and still shows a=1.
    EXPECT_EQ(show(cfg), c.result);
    EXPECT_EQ(cfg.lastError, c.ok ? "" : c.error);
  }
}
} // namespace

TEST(KeConfig, ParsesKeysAndValues)
{
  // The state numbers are part of the expected messages, so renumbering the parser's states breaks
  // these rows. Blanks skipped after "=" include line ends, so "a =" followed by the line "b=2"
  // stores b=2 as the value of a. Rows with a NUL byte need an explicit length, or the text would
  // end there; of the 7 bytes in the first such row, the 5 after the first "=" are the value.
  check_parses({
      {"", true, "", ""},
      {"a=1\na=2\n", true, "a=1|2", ""},
      {"a=2\na=1\na=2", true, "a=1|2", ""},
      {"a = x y  \n", true, "a=x y", ""},
      {"a = x y \t\r\n", true, "a=x y", ""},
      {"a =", true, "a=", ""},
      {"a =\nb=2\n", true, "a=b=2", ""},
      {"a\t=\t1", true, "a=1", ""},
      {"a==#;\"q\" # not a comment", true, "a==#;\"q\" # not a comment", ""},
      {"k-1,x_Y=v", true, "k-1,x_Y=v", ""},
      {"a=1\r\nb=2\r\n", true, "a=1;b=2", ""},
      {std::string("a=1\0b=2", 7), true, std::string("a=1\0b=2", 7), ""},
      {std::string("\0 \t\r\na=1", 8), true, "a=1", ""},
      {"# comment\n; also\n  # indented\na=1", true, "a=1", ""},
      {"a=1 # kept", true, "a=1 # kept", ""},
      {"a.b=1", false, "", "Unexpected character . in state 2"},
      {"a b=1", false, "", "Unexpected character b in state 3"},
      {"=1", false, "", "Unexpected character = in state 1"},
      {"a=1\n!", false, "a=1", "Unexpected character ! in state 1"},
      {"abc", false, "", "Unexpected EOF in state 2"},
      {"abc ", false, "", "Unexpected EOF in state 3"},
      {"[", false, "", "Unexpected EOF in state 6"},
      {"[s", false, "", "Unexpected EOF in state 7"},
  });
}

TEST(KeConfig, ParsesSections)
{
  // An opened section exists even without keys, and a repeated header reopens the same one.
  // Section names accept dots, which key names reject. In the row with X=1 above [s], the #ifdef
  // looks in s, where X is missing, so k=2 is stored.
  check_parses({
      {"[s]\nk=v\n", true, " [s] k=v", ""},
      {"top=1\n[s]\nk=v\n[t]\nk=w\n", true, "top=1 [s] k=v [t] k=w", ""},
      {"[ s ]\nk=v", true, " [s] k=v", ""},
      {"[s.1-x_y]k=v", true, " [s.1-x_y] k=v", ""},
      {"[s]\n[s]\nk=v", true, " [s] k=v", ""},
      {"[s]", true, " [s] ", ""},
      {"[s t]", false, "", "Unexpected character t in state 7"},
      {"[s/t]", false, "", "Unexpected character / in state 7"},
      {"[]", false, "", "Unexpected character ] in state 6"},
      // A "[" inside a section's value ends the section there.
      {"[s]\nk=a[t]\nm=1\n", true, " [s] k=a [t] m=1", ""},
      {"[s]\nk=a[", false, " [s] k=a", "Unexpected EOF in state 6"},
      // ...but not inside a comment line.
      {"[s]\n# see [x]\nk=v", true, " [s] k=v", ""},
      // Directives inside a section test and change the section's keys.
      {"X=1\n[s]\n#ifdef X\nk=1\n#else\nk=2\n#endif\n", true, "X=1 [s] k=2", ""},
      {"[s]\nX=1\n#ifdef X\nk=1\n#endif\n#undef X\n", true, " [s] k=1", ""},
      // A conditional cannot span a section header.
      {"#ifdef X\n[s]\n#endif\n", false, " [s] ", "Unexpected #endif"},
      {"[s]\n#ifdef X\n[t]\n", false, " [s] ", "Closing #endif lost"},
      // A skipped block still opens its sections, whose keys are stored.
      {"#ifdef X\n[s]\nk=v", false, " [s] k=v", "Closing #endif lost"},
  });
}

TEST(KeConfig, ParsesConditionals)
{
  // At most one branch of a chain is stored: with Y set, the first #elif Y gives a=2, and the
  // second, though also true, is skipped along with #else. A directive without its name is ignored
  // rather than refused, so the bare #ifdef opens nothing and needs no #endif.
  check_parses({
      {"#ifdef X\na=1\n#else\na=2\n#endif\n", true, "a=2", ""},
      // The empty value takes the next line, so the "#else" meets no open conditional.
      {"X=\n#ifdef X\na=1\n#else\na=2\n#endif\n", false, "X=#ifdef X;a=1", "Unexpected #else"},
      {"X=y\n#ifdef X\na=1\n#else\na=2\n#endif\n", true, "X=y;a=1", ""},
      {"#ifndef X\na=1\n#else\na=2\n#endif", true, "a=1", ""},
      {"X=y\n#ifndef X\na=1\n#elif X\na=2\n#else\na=3\n#endif", true, "X=y;a=2", ""},
      {"Y=y\n#ifdef X\na=1\n#elif Y\na=2\n#elif Y\na=3\n#else\na=4\n#endif", true, "Y=y;a=2", ""},
      {"#ifdef X\na=1\n#elif Y\na=2\n#else\na=3\n#else\na=4\n#endif", true, "a=3", ""},
      {"#ifdef X\na=1\n#else\na=2", false, "a=2", "Closing #endif lost"},
      {"#ifdef X\n#ifdef Y\n#endif\n#endif", false, "", "Unexpected #ifdef before closing #endif"},
      {"#ifdef X\n#ifndef Y\n", false, "", "Unexpected #ifndef before closing #endif"},
      {"#endif", false, "", "Unexpected #endif"},
      {"#else\n", false, "", "Unexpected #else"},
      {"#elif X\n", false, "", "Unexpected #elif"},
      {"#ifdef\na=1\n#elif\n#include\n#undef\n#pragma x\n", true, "a=1", ""},
      {"#ifdef X extra words\na=1\n#endif  trailing", true, "", ""},
      {"a=1\n#undef a\nb=1\n#undef nothing\n", true, "b=1", ""},
      {"a=1\n#ifdef X\n#undef a\n#endif", true, "a=1", ""},
      // Syntax errors fail inside skipped blocks too.
      {"#ifdef X\na.b=1\n#endif", false, "", "Unexpected character . in state 2"},
      {"#ifdef X\n#include missing.cfg\n#endif", true, "", ""},
  });
}

TEST(KeConfig, DefinesDriveConditionals)
{
  testutil::TempDir dir;
  ASSERT_TRUE(testutil::write_file(dir.file("c.cfg"), "#ifdef X\na=1\n#else\na=2\n#endif\n"));
  KeConfig cfg;
  ASSERT_TRUE(cfg.loadWithDefines(KePath(dir.file("c.cfg")), {"X"}));
  EXPECT_EQ(show(cfg), "X=1;a=1");
  ASSERT_TRUE(cfg.loadWithDefines(KePath(dir.file("c.cfg")), {}));
  EXPECT_EQ(show(cfg), "a=2");

  // Clearing and entering the defines come before the read, so even a missing file drops a=2 and
  // leaves Y=1; plain load keeps the old keys in that case.
  EXPECT_FALSE(cfg.loadWithDefines(KePath(dir.file("missing.cfg")), {"Y"}));
  EXPECT_EQ(cfg.lastError, "Couldn't read file " + dir.file("missing.cfg"));
  EXPECT_EQ(show(cfg), "Y=1"); // the defines stay
}

TEST(KeConfig, LoadClearsKeysOnlyWhenTheFileReads)
{
  testutil::TempDir dir;
  ASSERT_TRUE(testutil::write_file(dir.file("a.cfg"), "a=1\n[s]\nk=v\n"));
  ASSERT_TRUE(testutil::write_file(dir.file("b.cfg"), "b=2\nbad.key=1\n"));
  KeConfig cfg;
  cfg.keys["old"].insert("x");
  // The file is read before the keys are cleared, so an unreadable path leaves the key set by hand
  // in place.
  EXPECT_FALSE(cfg.load(KePath(dir.file("none.cfg"))));
  EXPECT_EQ(cfg.lastError, "Couldn't read file " + dir.file("none.cfg"));
  EXPECT_EQ(show(cfg), "old=x");

  ASSERT_TRUE(cfg.load(KePath(dir.file("a.cfg"))));
  EXPECT_EQ(show(cfg), "a=1 [s] k=v");
  EXPECT_FALSE(cfg.load(KePath(dir.file("b.cfg"))));
  EXPECT_EQ(cfg.lastError, "Unexpected character . in state 2");
  EXPECT_EQ(show(cfg), "b=2 [s] k=v"); // keys before the failure stay; sections are never cleared

  ASSERT_TRUE(cfg.parse("c=3", false));
  EXPECT_EQ(show(cfg), "b=2;c=3 [s] k=v");
  cfg.clear();
  EXPECT_EQ(show(cfg), "");
}

TEST(KeConfig, IncludesFilesFromTheIncludingFolder)
{
  testutil::TempDir dir;
  ASSERT_EQ(testutil::run_process({"mkdir", "-p", dir.file("sub/deeper")}).exitCode, 0);
  ASSERT_TRUE(testutil::write_file(dir.file("main.cfg"), "a=1\n#include \"sub/inc.cfg\"\nz=9\n"));
  // A relative include is resolved against the folder of the file that names it: deeper/more.cfg
  // here means sub/deeper/more.cfg.
  ASSERT_TRUE(testutil::write_file(dir.file("sub/inc.cfg"), "b=2\n#include 'deeper/more.cfg'\n"));
  // The #ifdef sees the a=1 stored by main.cfg two levels up, since an include works on the keys
  // filled so far.
  ASSERT_TRUE(testutil::write_file(dir.file("sub/deeper/more.cfg"), "c=3\n#ifdef a\nseen=a\n#endif\n[sec]\nk=v\n"));
  KeConfig cfg;
  ASSERT_TRUE(cfg.load(KePath(dir.file("main.cfg")))) << cfg.lastError;
  // The include shares the key map; its section header changes the map of its own parse only.
  EXPECT_EQ(show(cfg), "a=1;b=2;c=3;seen=a;z=9 [sec] k=v");
}

TEST(KeConfig, IncludeFailures)
{
  testutil::TempDir dir;
  ASSERT_TRUE(testutil::write_file(dir.file("bad.cfg"), "x=1\n#endif\n"));
  ASSERT_TRUE(testutil::write_file(dir.file("open.cfg"), "#ifdef Q\n"));
  const std::string base = dir.path();
  struct Case
  {
    std::string text, error, keys;
  };
  // A failing include puts its own path in front of the inner reason. Keys it stored before
  // failing stay, so bad.cfg leaves x=1.
  const Case cases[] = {
      {"#include \"\"", "Empty file name to include", ""},
      {"#include ''", "Empty file name to include", ""},
      {"#include missing.cfg", "Couldn't include config file " + base + "/missing.cfg", ""},
      {"#include \"missing.cfg\"", "Couldn't include config file " + base + "/missing.cfg", ""},
      {"#include bad.cfg", "Couldn't parse included config file " + base + "/bad.cfg: Unexpected #endif", "x=1"},
      // A conditional cannot span an include.
      {"#include open.cfg\n#endif", "Couldn't parse included config file " + base + "/open.cfg: Closing #endif lost", ""},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.text);
    KeConfig cfg;
    EXPECT_FALSE(cfg.parse(c.text, KePath(base), true));
    EXPECT_EQ(cfg.lastError, c.error);
    EXPECT_EQ(show(cfg), c.keys);
  }
}

// Include cycles and runaway nesting fail with an error instead of recursing until
// the stack runs out.
TEST(KeConfig, IncludeCyclesAndDepthAreBounded)
{
  testutil::TempDir dir;
  ASSERT_TRUE(testutil::write_file(dir.file("self.cfg"), "a=1\n#include self.cfg\n"));
  ASSERT_TRUE(testutil::write_file(dir.file("ping.cfg"), "p=1\n#include pong.cfg\n"));
  ASSERT_TRUE(testutil::write_file(dir.file("pong.cfg"), "q=1\n#include ./ping.cfg\n"));
  KeConfig cfg;
  EXPECT_FALSE(cfg.load(KePath(dir.file("self.cfg"))));
  EXPECT_EQ(cfg.lastError, "Config file " + dir.file("self.cfg") + " includes itself");
  EXPECT_EQ(show(cfg), "a=1");

  EXPECT_FALSE(cfg.load(KePath(dir.file("ping.cfg"))));
  // rfind with position 0 tests for a prefix. A single wrapping shows that the cycle was found in
  // pong.cfg, on the first return to ping.cfg, although the name is spelled "./ping.cfg" there.
  EXPECT_EQ(cfg.lastError.rfind("Couldn't parse included config file " + dir.file("pong.cfg") + ": Config file ", 0), 0u)
      << cfg.lastError;
  EXPECT_TRUE(cfg.lastError.ends_with("ping.cfg includes itself")) << cfg.lastError;

  // The same file included twice in a row is no cycle.
  ASSERT_TRUE(testutil::write_file(dir.file("twice.cfg"), "t=1\n"));
  EXPECT_TRUE(cfg.parse("#include twice.cfg\n#include twice.cfg\n", KePath(dir.path()), true)) << cfg.lastError;
  EXPECT_EQ(show(cfg), "t=1");

  // Distinct files chained deeper than the bound: l0 includes l1 ... l40.
  for (int i = 0; i <= 40; ++i)
    ASSERT_TRUE(testutil::write_file(dir.file("l" + std::to_string(i) + ".cfg"),
                                     "k" + std::to_string(i) + "=1\n#include l" + std::to_string(i + 1) + ".cfg\n"));
  // The 16 files l0 to l15 get parsed; l15 stores k15, then its include of l16 is refused, so k16
  // never appears. The missing l41 named by l40 is not reached.
  EXPECT_FALSE(cfg.load(KePath(dir.file("l0.cfg"))));
  EXPECT_NE(cfg.lastError.find("is included more than 16 levels deep"), std::string::npos) << cfg.lastError;
  EXPECT_TRUE(cfg.getBool("k15"));
  EXPECT_FALSE(cfg.getBool("k16"));
}

TEST(KeConfig, Getters)
{
  KeConfig cfg;
  ASSERT_TRUE(cfg.parse("t1=TRUE\nt2=Yes\nt3=on\nt4=1\nf1=0\nf2=no\nf3=2\nf4=true1\nempty=\n"
                        "n=42\nneg=-7x\nbig=99999999999\nmulti=b\nmulti=a\n",
                        true));
  for (const char *k : {"t1", "t2", "t3", "t4"})
    EXPECT_TRUE(cfg.getBool(k)) << k;
  // With true as the default, a false result must come from the value; a key taken as missing
  // would give true.
  for (const char *k : {"f1", "f2", "f3", "f4"})
    EXPECT_FALSE(cfg.getBool(k, true)) << k;
  EXPECT_TRUE(cfg.getBool("missing", true));
  EXPECT_FALSE(cfg.getBool("missing"));

  // "empty=" took the next line as its value; an empty value needs the end of the text.
  EXPECT_EQ(cfg.getString("empty"), "n=42");
  KeConfig e;
  ASSERT_TRUE(e.parse("v=", true));
  // A present but empty value gives the default in getBool and getIntOr, while getStringOr returns
  // it as it is.
  EXPECT_TRUE(e.getBool("v", true));
  EXPECT_EQ(e.getInt("v"), 0);
  EXPECT_EQ(e.getIntOr("v", 5), 5);
  EXPECT_STREQ(e.getStringOr("v", "dflt"), "");
  EXPECT_STREQ(e.getStringOr("missing", "dflt"), "dflt");

  // Reading stops at the first non-digit, so -7x gives -7, and 99999999999 is held at the largest
  // 32-bit int instead of wrapping.
  EXPECT_EQ(cfg.getInt("neg"), -7);
  EXPECT_EQ(cfg.getInt("big"), 2147483647);
  EXPECT_EQ(cfg.getInt("missing"), 0);
  EXPECT_EQ(cfg.getIntOr("missing", -3), -3);
  // Smallest means string order, not arrival or number: b was added first, yet a is returned, and
  // 10 would come before 9.
  EXPECT_EQ(cfg.getString("multi"), "a");
  EXPECT_EQ(cfg.getValues("multi"), (KeConfig::ValueSet{"a", "b"}));
  EXPECT_TRUE(cfg.getValues("missing").empty());
  EXPECT_EQ(cfg.getString("missing"), "");
  EXPECT_EQ(cfg.getString("T1"), ""); // names are case-sensitive
  EXPECT_EQ(cfg.keyNames().count("multi"), 1u);
  EXPECT_TRUE(cfg.sectionNames().empty());
  EXPECT_TRUE(cfg.section("none").empty());
}

TEST(KeConfig, DumpLogsKeysThenSections)
{
  KeConfig cfg;
  // The text has b before a and t before s, yet the log must come out sorted, with one line per
  // value.
  ASSERT_TRUE(cfg.parse("b=2\na=1\na=0\n[t]\nx=y\n[s]\nk=v\n", true));
  KeLogCapture log;
  cfg.dump();
  EXPECT_EQ(log.all(), (std::vector<std::string>{"a = 0", "a = 1", "b = 2", "[s]", "k = v", "[t]", "x = y"}));
}

TEST(KeConfig, ParseArgs)
{
  struct Case
  {
    std::vector<const char *> argv;
    int first;
    bool ok;
    std::string result;
    std::vector<std::string> log;
  };
  // An argument starting with "-" opens a new key, so a negative number can't be a value: "-level"
  // "-1" gives the two flags level=1 and 1=1. At most two leading dashes are removed, which turns
  // "---x" into the key -x and a lone "-" into the empty key.
  const Case cases[] = {
      {{"prog", "-a", "x", "--b", "-c"}, 1, true, "a=x;b=1;c=1", {}},
      {{"prog", "x"}, 1, false, "", {"Unexpected parameter x"}},
      {{"prog", "-a", "x", "y", "-b"}, 1, false, "a=x", {"Unexpected parameter y"}},
      {{"-level", "-1"}, 0, true, "1=1;level=1", {}},
      {{"prog", "-a", "1", "-a", "2"}, 1, true, "a=1|2", {}},
      {{"prog", "---x", "-"}, 1, true, "=1;-x=1", {}},
      {{"prog"}, 1, true, "", {}},
      {{"prog"}, 5, true, "", {}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    KeLogCapture log;
    KeConfig cfg;
    EXPECT_EQ(cfg.parseArgs(c.argv.data(), int(c.argv.size()), c.first), c.ok);
    EXPECT_EQ(show(cfg), c.result);
    EXPECT_EQ(log.all(), c.log);
  }
}

TEST(KeConfig, ParseArgsWithSeparator)
{
  // Only the first separator splits, so "--b=x=y" gives b the value x=y. "--" is a flag with an
  // empty name and "-=v" a value for it, so the empty key holds 1 and v.
  const char *argv[] = {"prog", "-a=1", "--b=x=y", "-flag", "stray", "--", "-=v"};
  KeLogCapture log;
  KeConfig cfg;
  cfg.parseArgsWithSeparator(argv, 7, '=', 1);
  EXPECT_EQ(show(cfg), "=1|v;a=1;b=x=y;flag=1");
  EXPECT_EQ(log.all(), std::vector<std::string>{"Unexpected parameter stray"});
}

TEST(KeConfig, ParseArgsWithColons)
{
  // An argument with a colon is a pair of its own, not the value of the key before it: "-open"
  // followed by "key:v1" gives open=1 and key=v1. The first colon splits, so "k:a:b" adds a:b
  // beside the earlier val.
  const char *argv[] = {"prog", "stray", "-open", "key:v1", "--dash:v2", "-k", "val", "-f", "-g", "k:a:b", "last"};
  KeLogCapture log;
  KeConfig cfg;
  EXPECT_TRUE(cfg.parseArgsWithColons(argv, 11, 1));
  EXPECT_EQ(show(cfg), "--dash=v2;f=1;g=1;k=a:b|val;key=v1;open=1");
  EXPECT_EQ(log.all(), (std::vector<std::string>{"KeConfig: Skipping unexpected parameter 'stray'",
                                                 "KeConfig: Skipping unexpected parameter 'last'"}));
}
