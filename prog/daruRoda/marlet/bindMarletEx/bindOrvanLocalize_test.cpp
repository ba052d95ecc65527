#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanLocalize.h"

#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanMath.h"
#include "prog/daruRoda/marlet/bindMarletEx/sdbindDataBlock.h"
#include "prog/engine/coreUtil/localization/localization.h"
#include "script/stdlib/sdModulesTestUtil.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using sdmodulestest::ModulesFixture;

class OrvanLocalize : public ModulesFixture
{
protected:
  void SetUp() override
  {
    ModulesFixture::SetUp();
    shutdown_localization();
    bindmarlet::bind_orvan_math(mods);
    ASSERT_TRUE(bindmarlet::bind_datablock(*mods, false));
    bindmarlet::bind_orvan_localize(mods);
    // The table as a spreadsheet export writes it: Python's csv module with ';'.
    testutil::ProcessResult made =
        testutil::run_python("import csv, sys\n"
                             "with open(sys.argv[1], 'w', newline='', encoding='utf-8') as f:\n"
                             "  w = csv.writer(f, delimiter=';')\n"
                             "  w.writerow(['key', '<English>', 'Russian'])\n"
                             "  w.writerow(['play', 'Play', '\\u0418\\u0433\\u0440\\u0430\\u0442\\u044c'])\n"
                             "  w.writerow(['apples', '{n} {n=apple/apples}', '{n} {n=\\u044f\\u0431\\u043b\\u043e\\u043a\\u043e/"
                             "\\u044f\\u0431\\u043b\\u043e\\u043a\\u0430/\\u044f\\u0431\\u043b\\u043e\\u043a}'])\n"
                             "  w.writerow(['semi', 'a; \"b\"', 'x'])\n",
                             {dir.file("ui.csv")});
    ASSERT_EQ(made.exitCode, 0);
  }
  void TearDown() override
  {
    shutdown_localization();
    ModulesFixture::TearDown();
  }
  std::string run(const std::string &body) { return runWithModules({{"orvan.localize", "l"}, {"DataBlock", "DataBlock"}}, body); }
};

struct Row
{
  const char *body;
  const char *expected;
};

TEST_F(OrvanLocalize, LookupsAndPlaceholders)
{
  const Row before[] = {
      {"return [l.loc(\"nokey\"), l.loc(\"nokey\", \"fb\"), l.doesLocTextExist(\"play\"), l.getLangId(\"English\")]",
       "[\"nokey\", \"fb\", false, -1]"},
  };
  for (const Row &row : before)
    EXPECT_EQ(run(row.body), row.expected) << row.body;
  ASSERT_EQ(run("l.loadLocalizationFromFile(\"" + dir.file("ui.csv") + "\", \"English\")\nreturn 1"), "1");
  const Row rows[] = {
      {"return [l.loc(\"play\"), l.loc(\"PLAY\", true), l.loc(\"PLAY\"), l.loc(\"semi\"), l.loc(null)]",
       "[\"Play\", \"Play\", \"PLAY\", \"a; \"b\"\", null]"},
      {"return [l.loc(\"apples\", {n = 5}), l.loc(\"apples\", {n = 1}), l.loc(\"apples\", null, {n = 2.7})]",
       "[\"5 apples\", \"1 apples\", \"2.7 apples\"]"},
      {"return l.loc(\"nokey\", \"{a}-{b}-{a=x/y}\", {a = 1, b = \"{b}\"})", "\"1-{b}-y\""},
      {"return [l.loc(\"k\", \"{n=one/two\", {n = 1}), l.loc(\"k\", \"{n=/x}\", {n = 1})]", "[\"{n=one/two\", \"x\"]"},
      {"return l.loc(\"play\", 5)", "ERROR: Unexpected argument #3 type 4000002 for loc(play)"},
      {"return [l.getLocTextForLang(\"nokey\", \"Russian\", \"fb\"), l.getLocTextForLang(\"nokey\", \"Russian\"), "
       "l.getLocTextForLang(\"nokey\", null)]",
       "[\"fb\", \"nokey\", null]"},
      {"return l.getLocTextForLang(\"play\", \"Russian\", true)", "ERROR: Unexpected argument #4 type 8 for loc(play)"},
      {"return [l.doesLocTextExist(\"play\"), l.doesLocTextExist(\"\"), typeof l.getCurrentLanguage(), "
       "l.getForceLanguage()]",
       "[true, false, \"string\", \"\"]"},
      {"return l.initLocalization({})", "ERROR: parameter 1 has an invalid type 'table' ; expected: 'instance'"},
  };
  for (const Row &row : rows)
    EXPECT_EQ(run(row.body), row.expected) << row.body;
  // Loaded through a settings block the language's plural rule applies (Russian: 1, 2, 5
  // pick the three forms) and the full table answers per language.
  const std::string block = "let b = DataBlock()\nb.addNewBlock(\"locTable\").addStr(\"file\", \"" + dir.file("ui.csv") +
                            "\")\nb.addNewBlock(\"locTableFull\").addStr(\"file\", \"" + dir.file("ui.csv") +
                            "\")\nb.addNewBlock(\"text_translation\").addStr(\"lang\", \"Russian\")\n"
                            "l.initLocalization(b, \"Russian\")\n";
  EXPECT_EQ(run(block + "return [1, 2, 5].map(@(n) l.loc(\"apples\", {n = n})).append(l.getLocTextForLang(\"play\", "
                        "\"Russian\"), l.getLangId(\"Russian\") >= 0)"),
            "[\"1 \xD1\x8F\xD0\xB1\xD0\xBB\xD0\xBE\xD0\xBA\xD0\xBE\", \"2 \xD1\x8F\xD0\xB1\xD0\xBB\xD0\xBE\xD0\xBA\xD0\xB0\", "
            "\"5 \xD1\x8F\xD0\xB1\xD0\xBB\xD0\xBE\xD0\xBA\", \"\xD0\x98\xD0\xB3\xD1\x80\xD0\xB0\xD1\x82\xD1\x8C\", true]");
}

TEST_F(OrvanLocalize, InitLocalizationFromABlock)
{
  EXPECT_EQ(run("let b = DataBlock()\nb.addNewBlock(\"locTable\").addStr(\"file\", \"" + dir.file("missing.csv") +
                "\")\nreturn l.initLocalization(b)"),
            "ERROR: Failed to init localization - see log for details");
  EXPECT_EQ(run("return [l.initLocalization(DataBlock()), l.loc(\"play\"), l.doesLocTextExist(\"play\")]"),
            "[null, \"play\", false]");
}

struct Marked
{
  const char *text;
  const char *cn;
  const char *jp;
};

TEST(LineBreakMarking, ChineseAndJapaneseRules)
{
  const Marked rows[] = {
      {"", "", ""},
      {"\xE4\xB8\x80", "\xE4\xB8\x80", "\xE4\xB8\x80"},
      // Two ideographs: CN marks, JP does not.
      {"\xE4\xB8\x80\xE4\xBA\x8C", "\xE4\xB8\x80\t\xE4\xBA\x8C", "\xE4\xB8\x80\xE4\xBA\x8C"},
      {"ab", "ab", "ab"},
      // Ideograph then U+3002: no mark in either.
      {"\xE4\xB8\x80\xE3\x80\x82", "\xE4\xB8\x80\xE3\x80\x82", "\xE4\xB8\x80\xE3\x80\x82"},
      // A run of marks shrinks to its first; no second mark beside one.
      {"\xE4\xB8\x80\t\t\xE2\x80\x8B\xE4\xBA\x8C", "\xE4\xB8\x80\t\xE4\xBA\x8C", "\xE4\xB8\x80\t\xE4\xBA\x8C"},
      // Hiragana then katakana: JP marks.
      {"\xE3\x81\x82\xE3\x82\xA2", "\xE3\x81\x82\t\xE3\x82\xA2", "\xE3\x81\x82\t\xE3\x82\xA2"},
      // Ideograph then hiragana: none in JP.
      {"\xE4\xB8\x80\xE3\x81\x82", "\xE4\xB8\x80\t\xE3\x81\x82", "\xE4\xB8\x80\xE3\x81\x82"},
      // U+3001 then an ideograph: JP marks (CN: U+3001 is not in its no-break-after table).
      {"\xE3\x80\x81\xE4\xB8\x80", "\xE3\x80\x81\t\xE4\xB8\x80", "\xE3\x80\x81\t\xE4\xB8\x80"},
      // A digit then an ideograph: none in JP; a digit then hiragana: one.
      {"1\xE4\xB8\x80", "1\t\xE4\xB8\x80", "1\xE4\xB8\x80"},
      {"1\xE3\x81\x82", "1\t\xE3\x81\x82", "1\t\xE3\x81\x82"},
      // Bytes that cannot start a sequence are single bytes below U+0100, never one character.
      {"a\xF9\x80\x80\x80", "a\xF9\x80\x80\x80", "a\xF9\x80\x80\x80"},
  };
  for (const Marked &row : rows)
  {
    EXPECT_EQ(bindmarlet::insert_cn_line_breaks(row.text), row.cn) << row.text;
    EXPECT_EQ(bindmarlet::insert_jp_line_breaks(row.text), row.jp) << row.text;
  }
  // Cut sequences and stray bytes are copied as single bytes; nothing is read past the end.
  for (const std::string &bad : {std::string("\xE4\xB8"), std::string("a\xF0"), std::string("\xFF\xFE\xE4")})
  {
    std::string copy(bad);
    EXPECT_FALSE(bindmarlet::insert_cn_line_breaks(copy).empty());
    EXPECT_FALSE(bindmarlet::insert_jp_line_breaks(copy).empty());
  }
}

// Runs testdata/loc/loc_model.py with the arguments and standard input.
testutil::ProcessResult loc_model(const std::vector<std::string> &args, const std::string &input = {})
{
  std::vector<std::string> all = {testutil::source_dir() + "/testdata/loc/loc_model.py"};
  all.insert(all.end(), args.begin(), args.end());
  return testutil::run_python("import runpy, sys\nsys.argv = sys.argv[1:]\nrunpy.run_path(sys.argv[0], run_name='__main__')", all,
                              input);
}

// The model's "x" and hex digits.
std::string unhex(const std::string &hex)
{
  std::string bytes;
  for (size_t i = 1; i + 1 < hex.size(); i += 2)
    bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string script_string(const std::string &bytes)
{
  std::string out = "\"";
  char escape[8];
  for (unsigned char b : bytes)
  {
    snprintf(escape, sizeof(escape), "\\x%02x", b);
    out += escape;
  }
  return out + "\"";
}

// The pieces of a script result that joined its texts with "\x01" (the quotes of the
// rendering taken off).
std::vector<std::string> split_result(const std::string &rendered)
{
  std::vector<std::string> pieces;
  if (rendered.size() < 2 || rendered.front() != '"')
    return {rendered};
  std::istringstream in(rendered.substr(1, rendered.size() - 2));
  std::string piece;
  while (std::getline(in, piece, '\x01'))
    pieces.push_back(piece);
  return pieces;
}

// Generated texts (table characters, class edges, marks, and in every second one broken
// sequences) marked by the module and by the Python model.
TEST_F(OrvanLocalize, MarkingMatchesThePythonModel)
{
  constexpr int COUNT = 400;
  testutil::ProcessResult model = loc_model({"mark", "7", std::to_string(COUNT)});
  ASSERT_EQ(model.exitCode, 0);
  std::istringstream lines(model.out);
  std::vector<std::array<std::string, 3>> rows;
  std::string text, cn, jp;
  while (lines >> text >> cn >> jp)
    rows.push_back({unhex(text), unhex(cn), unhex(jp)});
  ASSERT_EQ(rows.size(), size_t(COUNT));
  std::string body = "let texts = [";
  for (const auto &row : rows)
    body += script_string(row[0]) + ",\n";
  body += "]\nreturn \"\\x01\".join(texts.map(@(t) l.processHypenationsCN(t) + \"\\x02\" + l.processHypenationsJP(t)))";
  const std::vector<std::string> marked = split_result(run(body));
  ASSERT_EQ(marked.size(), rows.size());
  for (size_t i = 0; i < rows.size(); i++)
    EXPECT_EQ(testutil::to_hex(marked[i]), testutil::to_hex(rows[i][1] + "\x02" + rows[i][2])) << testutil::to_hex(rows[i][0]);
}

// Generated texts with plain and plural placeholders, filled from generated parameter tables
// (strings holding placeholders, integers past 32 bits, floats, bools, null) without a plural
// rule and under the Russian one, by the module and by the Python model in the table's order.
TEST_F(OrvanLocalize, PlaceholdersMatchThePythonModel)
{
  constexpr int COUNT = 300;
  testutil::ProcessResult cases = loc_model({"params", "11", std::to_string(COUNT)});
  ASSERT_EQ(cases.exitCode, 0);
  std::string body = "let cases = [\n" + cases.out +
                     "]\nlet out = []\nforeach (c in cases) {\nlet order = []\nforeach (k, _ in c[1])\norder.append(k)\n"
                     "out.append(\" \".join(order) + \"\\x02\" + l.loc(\"nokey\", c[0], c[1]))\n}\nreturn \"\\x01\".join(out)";
  for (size_t i = 0; (i = body.find("]\n[", i)) != std::string::npos; i += 3)
    body.replace(i, 3, "],\n[");
  const std::string russian = "let b = DataBlock()\nb.addNewBlock(\"locTable\").addStr(\"file\", \"" + dir.file("ui.csv") +
                              "\")\nb.addNewBlock(\"text_translation\").addStr(\"lang\", \"Russian\")\n"
                              "l.initLocalization(b, \"Russian\")\n";
  for (const char *rule : {"none", "slavic"})
  {
    const std::vector<std::string> results = split_result(run((rule == std::string("none") ? "" : russian) + body));
    ASSERT_EQ(results.size(), size_t(COUNT)) << rule << ": " << results[0];
    std::string orders;
    for (const std::string &result : results)
      orders += result.substr(0, result.find('\x02')) + "\n";
    testutil::ProcessResult filled = loc_model({"fill", "11", std::to_string(COUNT), rule}, orders);
    ASSERT_EQ(filled.exitCode, 0);
    std::istringstream expected(filled.out);
    std::string hex;
    for (size_t i = 0; i < results.size() && expected >> hex; i++)
      EXPECT_EQ(results[i].substr(results[i].find('\x02') + 1), unhex(hex)) << rule << " case " << i;
  }
}
} // namespace
