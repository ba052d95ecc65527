/*
 * Checks the case folding, case-insensitive comparison and search, and path clean-up functions of
 * strUtil.h, partly against literal tables and partly against what Python computes for the same
 * input. The randomised tests build a batch of texts from a fixed seed, so a failure repeats on
 * the next run, send the batch to one Python process through python_lines, and compare the printed
 * lines by index. Texts that may hold arbitrary bytes cross as hex; the generated paths cross as
 * plain lines. Only the first test calls init_case_tables; the others use the tables as they find
 * them.
 */
#include "prog/engine/coreUtil/strUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string.h>
#include <string>
#include <vector>

#include "testing/testUtil.h"

namespace
{
// simplify_file_path writes into its argument, so it gets a private NUL-terminated copy. The
// result is built from the buffer up to the first NUL, which drops whatever a shortened path
// leaves behind it.
std::string simplified(const std::string &path)
{
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  simplify_file_path(buf.data());
  return buf.data();
}

// Hex lines in, hex lines out: keeps arbitrary bytes intact through the Python pipe.
using testutil::to_hex;

std::vector<std::string> python_lines(const std::string &code, const std::string &input)
{
  // A non-zero exit code is only recorded as a failure and the lines are still returned, so
  // callers assert the line count before they index the result.
  testutil::ProcessResult r = testutil::run_python(code, {}, input);
  EXPECT_EQ(r.exitCode, 0);
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::string random_text(std::mt19937 &rng, const std::string &alphabet, int maxLen)
{
  // Lengths run from 0 to maxLen inclusive, so empty texts occur. The alphabet must not be empty,
  // as its size is a divisor.
  std::string s(rng() % (maxLen + 1), ' ');
  for (char &c : s)
    c = alphabet[rng() % alphabet.size()];
  return s;
}
} // namespace

TEST(CaseTables, MatchPythonBytesUpperAndLowerWithHighBytesUnchangedAndNegative)
{
  init_case_tables();
  std::vector<std::string> lines =
      python_lines("print(bytes(range(1,256)).upper().hex()); print(bytes(range(1,256)).lower().hex())", "");
  ASSERT_EQ(lines.size(), 2u);
  std::string upper, lower;
  for (int c = 1; c < 256; c++)
  {
    // The cast to char brings the negative result for a high byte back to that byte: 0xE9 comes
    // back as -23, which is 0xE9 again.
    upper += char(to_upper_char((unsigned char)c));
    lower += char(to_lower_char((unsigned char)c));
  }
  EXPECT_EQ(to_hex(upper), lines[0]);
  EXPECT_EQ(to_hex(lower), lines[1]);
  EXPECT_EQ(to_upper_char(0), 0);
  EXPECT_EQ(to_upper_char(0xE9), int((signed char)0xE9));
  EXPECT_LT(to_lower_char(0xC9), 0);
}

TEST(CaseTables, InPlaceConversionMatchesPythonAndToleratesNull)
{
  std::mt19937 rng(7);
  std::string alphabet;
  // NUL stays out of the alphabet because the functions stop there, while Python would go on
  // converting the bytes behind it.
  for (int c = 1; c < 256; c++)
    alphabet += char(c);
  std::vector<std::string> texts;
  std::string input;
  for (int i = 0; i < 200; i++)
  {
    texts.push_back(random_text(rng, alphabet, 40));
    input += to_hex(texts.back()) + "\n";
  }
  std::vector<std::string> lines = python_lines(
      "import sys\nfor l in sys.stdin.read().split('\\n')[:-1]:\n b=bytes.fromhex(l); print(b.upper().hex(), b.lower().hex())",
      input);
  ASSERT_EQ(lines.size(), texts.size());
  for (size_t i = 0; i < texts.size(); i++)
  {
    std::string up = texts[i], low = texts[i];
    EXPECT_EQ(str_upper_inplace(up.data()), up.data());
    str_lower_inplace(low.data());
    // For an empty text both sides are a single space, since Python prints its two empty fields
    // with a separator between them.
    EXPECT_EQ(to_hex(up) + " " + to_hex(low), lines[i]);
  }
  EXPECT_EQ(str_upper_inplace(nullptr), nullptr);
  EXPECT_EQ(str_lower_inplace(nullptr), nullptr);
}

TEST(CaseInsensitiveCompare, OrderAgreesWithPythonSortedByUpperCase)
{
  std::mt19937 rng(11);
  // '[', '_' and '`' lie between 'Z' and 'a', so folding to lower case instead would sort them
  // before the letters and fail here. The bytes from 0x80 on need an unsigned comparison to land
  // where Python puts them.
  const std::string alphabet = "aAbBzZ_[`{09~@\x7f\xc3\xa9\x80\xff";
  std::vector<std::string> texts;
  std::string input;
  for (int i = 0; i < 400; i++)
  {
    texts.push_back(random_text(rng, alphabet, 6));
    input += to_hex(texts.back()) + "\n";
  }
  std::vector<std::string> lines = python_lines("import sys\nws=[bytes.fromhex(l) for l in sys.stdin.read().split('\\n')[:-1]]\n"
                                                "for w in sorted(ws, key=bytes.upper): print(w.upper().hex())",
                                                input);
  std::vector<std::string> sorted = texts;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const std::string &a, const std::string &b) { return str_icmp(a.c_str(), b.c_str()) < 0; });
  ASSERT_EQ(lines.size(), sorted.size());
  for (size_t i = 0; i < sorted.size(); i++)
  {
    // Texts that differ only in case compare equal, so both sides are upper-cased and the order
    // within such a group does not matter.
    std::string up = sorted[i];
    str_upper_inplace(up.data());
    EXPECT_EQ(to_hex(up), lines[i]) << "position " << i;
  }
}

TEST(CaseInsensitiveCompare, Cases)
{
  EXPECT_LT(str_icmp("abc", "ABD"), 0);
  EXPECT_LT(str_icmp("a", "_"), 0);
  EXPECT_EQ(str_icmp("a", "_"), 'A' - '_');
  // Small and capital e acute in UTF-8 differ in their second byte, 0xA9 against 0x89, and neither
  // byte folds.
  EXPECT_NE(str_icmp("\xc3\xa9", "\xc3\x89"), 0);
  EXPECT_EQ(str_icmp("Hello", "hELLO"), 0);
  EXPECT_GT(str_icmp("abc", "ab"), 0);
  EXPECT_GT(str_icmp("\xff", "a"), 0); // bytes compare unsigned
  EXPECT_EQ(str_icmp(nullptr, ""), 0);
  EXPECT_LT(str_icmp(nullptr, "a"), 0);

  EXPECT_EQ(str_nicmp("abcX", "ABCy", 3), 0);
  EXPECT_LT(str_nicmp("abcX", "ABCy", 4), 0);
  EXPECT_EQ(str_nicmp("ab", "AB", 10), 0); // stops at the end of both
  EXPECT_GT(str_nicmp("abc", "AB", 10), 0);
  EXPECT_EQ(str_nicmp("a", "b", 0), 0);
  EXPECT_EQ(str_nicmp("a", "b", -5), 0);

  EXPECT_EQ(mem_icmp("a\0Xb", "A\0xB", 4), 0); // goes on past a NUL
  EXPECT_NE(mem_icmp("a\0Xb", "A\0xC", 4), 0);
  EXPECT_EQ(mem_icmp("a", "b", 0), 0);
  EXPECT_EQ(mem_icmp("a", "b", -1), 0);
}

TEST(CaseInsensitiveSearch, Cases)
{
  const char *hello = "Hello World";
  EXPECT_EQ(str_istr(hello, "WORLD"), hello + 6);
  EXPECT_EQ(str_istr(hello, "o w"), hello + 4);
  EXPECT_EQ(str_istr(hello, "hello world"), hello);
  EXPECT_EQ(str_istr(hello, "worlds"), nullptr);
  EXPECT_EQ(str_istr(hello, "xyz"), nullptr);
  EXPECT_EQ(str_istr(hello, "Hello World and more"), nullptr);
  EXPECT_EQ(str_istr(hello, ""), hello);
  EXPECT_EQ(str_istr(hello, nullptr), hello);
  EXPECT_EQ(str_istr((const char *)nullptr, "a"), nullptr);
  const char *rep = "aaab";
  // The attempt at 0 fails on its third character; the search has to retry from 1, inside the part
  // already matched.
  EXPECT_EQ(str_istr(rep, "AAB"), rep + 1);
}

// A ".." removes the plain segment before it and stays when none is left: "a/../../b" loses "a" to
// the first ".." and keeps the second, giving "../b". A drive or mount prefix is never removed
// that way.
TEST(SimplifyFilePath, Table)
{
  struct Case
  {
    const char *in, *out;
  } cases[] = {
      {"  \"C:\\Games\\x\\..\\y\"  ", "C:/Games/y"},
      {"vfs://dir//a/./b/../c", "vfs://dir/a/c"},
      {"vfs://", "vfs:/"},
      {"vfs:///a//b", "vfs:///a/b"},
      {"longscheme://a//b", "longscheme:/a/b"}, // ':' beyond the 8th character: no scheme prefix
      {"%mnt/a/../b", "%mnt/b"},
      {"%mnt", "%mnt"},
      {"%mnt/  x//y  ", "%mnt/x/y"},
      {"vfs://%mnt/a/./b", "vfs://%mnt/a/b"},
      {"./a", "a"},
      {"././a", "a"},
      {"./", ""},
      {"a/.", "a/"},
      {"a/./.", "a/"},
      {"a/b/..", "a/"},
      {"a/../b", "b"},
      {"a/..", ""},
      {"a/b/../../c", "c"},
      {"a/b/c/../../d", "a/d"},
      {"../a", "../a"},
      {"../../a", "../../a"},
      {"/../a", "/../a"},
      {"a/../../b", "../b"},
      {"x/../../a/../b", "../b"},
      {"C:/../a", "C:/../a"},
      {"C:a/../b", "C:b"},
      {"a/.../../b", "a/b"},
      {"a/.b/./c", "a/.b/c"},
      {"\\a\\b", "\\a/b"},
      {"//a", "/a"},
      {"a///b////", "a/b/"},
      {"a\"b\"c", "abc"},
      {"a\"b", "a\"b"},
      {"\"a\" \"b\"", "a b"},
      {" \"  a  \" ", "a"},
      {"  \t\r\n ", ""},
      {"", ""},
      {"a", "a"},
      {".", "."},
      {"\\", "\\"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(simplified(c.in), c.out) << "input [" << c.in << "]";
  simplify_file_path(nullptr);
}

// Relative paths of plain names, "." and "..", without a trailing separator or a final
// "."/".." segment: there the result must be what Python's posix normpath gives.
TEST(SimplifyFilePath, AgreesWithPythonNormpathOnRelativePaths)
{
  std::mt19937 rng(3);
  const char *segments[] = {"a", "bb", "...", ".x", ".", "..", ""};
  std::vector<std::string> paths;
  std::string input;
  for (int i = 0; i < 3000; i++)
  {
    int n = 1 + rng() % 6;
    std::string p;
    for (int k = 0; k < n; k++)
      p += std::string(segments[rng() % (k == 0 ? 6 : 7)]) + "/"; // no leading '/': relative only
    // The final plain name keeps the two functions comparable: for "a/b/.." normpath gives "a",
    // while the table above expects "a/".
    p += (rng() % 2) ? "f" : "gg";
    paths.push_back(p);
    input += p + "\n";
  }
  std::vector<std::string> lines =
      python_lines("import sys, posixpath\nfor l in sys.stdin.read().split('\\n')[:-1]: print(posixpath.normpath(l))", input);
  ASSERT_EQ(lines.size(), paths.size());
  for (size_t i = 0; i < paths.size(); i++)
    EXPECT_EQ(simplified(paths[i]), lines[i]) << "input [" << paths[i] << "]";
}

TEST(PathAppendSlash, Cases)
{
  struct Case
  {
    const char *in, *out;
  } cases[] = {{"a/", "a/"}, {"a\\", "a\\"}, {"a", "a/"}, {"", ""}, {"dir/sub", "dir/sub/"}};
  for (const Case &c : cases)
  {
    // The buffer is larger than the longest input, leaving room for the slash that may be
    // appended.
    char buf[32];
    strcpy(buf, c.in);
    path_append_slash(buf);
    EXPECT_STREQ(buf, c.out);
  }
  path_append_slash(nullptr);
}

TEST(FilePathsEqual, Cases)
{
  EXPECT_TRUE(file_paths_equal(nullptr, nullptr));
  EXPECT_FALSE(file_paths_equal("a", nullptr));
  EXPECT_FALSE(file_paths_equal(nullptr, "a"));
  EXPECT_TRUE(file_paths_equal("Dir\\Sub\\..\\File.TXT", "dir/file.txt"));
  EXPECT_TRUE(file_paths_equal(" \"./a//b\" ", "A/B"));
  EXPECT_FALSE(file_paths_equal("a/b", "a/c"));

  // Only the first 515 characters take part.
  std::string longA(600, 'x'), longB(600, 'x');
  longB[550] = 'y';
  EXPECT_TRUE(file_paths_equal(longA.c_str(), longB.c_str()));
  // Index 514 is the 515th character, the last one kept, so this difference counts while the one
  // at 550 was cut off.
  longB[514] = 'y';
  EXPECT_FALSE(file_paths_equal(longA.c_str(), longB.c_str()));
}
