/*
 * Pins KePath's text rules by building paths from literals and comparing their text, folded form
 * or path arithmetic with expected values. Most tests walk a table of cases and print the failing
 * input. Three tests instead pass the same inputs to Python through testutil::run_python and
 * compare the two whole outputs, so they need a working interpreter. The tests share no state, and
 * each can run alone.
 */
#include "updater/core/kePath.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "testing/testUtil.h"
#include "updater/core/keFolders.h"

using Strings = std::vector<std::string>;

TEST(KePath, Normalisation)
{
  // Construction takes off one trailing slash and one leading "./", not all of them: "a//" keeps
  // "a/" and "././a" keeps "./a". The "./" case gives "." because the trailing slash goes first.
  // Inner "." and ".." components stay until ke_canonical_path resolves them.
  const std::pair<const char *, const char *> cases[] = {
      {"C:\\dir\\file", "C:/dir/file"},
      {"dir\\", "dir"},
      {"/", "/"},
      {"//", "/"},
      {"a//", "a/"},
      {"./", "."},
      {"./a", "a"},
      {"././a", "./a"},
      {"a/./b/../c/.", "a/./b/../c/."},
      {"", ""},
      {".", "."},
  };
  for (auto &c : cases)
    EXPECT_EQ(KePath(c.first).str(), c.second) << c.first;
  // The stored text is "a/", so nothing follows its last slash and the name is empty.
  EXPECT_EQ(KePath("a//").fileName().str(), "");
}

TEST(KePath, HomeExpansion)
{
  // The home text goes through KePath too, so that both sides of the comparisons have the same
  // normal form.
  const std::string home = KePath(ke_home_dir_text()).str();
  EXPECT_EQ(KePath("~").str(), home);
  // "~" becomes the home folder plus a slash and the rest keeps its own slash, hence the doubled
  // one. By the same rule "~docs" is an entry of the home folder, not another user's home.
  EXPECT_EQ(KePath("~/x").str(), home + "//x");
  EXPECT_EQ(KePath("~docs").str(), home + "/docs");
  EXPECT_EQ(KePath("a/~").str(), "a/~");
}

TEST(KePath, CaseInsensitiveEquality)
{
  EXPECT_EQ(KePath("ABC.TXT"), KePath("abc.txt"));
  EXPECT_EQ(KePath("\xC3\x89.txt"), KePath("\xC3\xA9.txt")); // É == é
  // Invalid UTF-8 folds to the empty text, so such a path equals the empty path although its own
  // text is kept.
  EXPECT_EQ(KePath("bad\xFF"), KePath(""));
  EXPECT_TRUE(KePath("Dir\\File") == "dir/file");
  EXPECT_TRUE(KePath("a") != "b");
  EXPECT_NE(KePath("e\xCC\x81"), KePath("\xC3\xA9")); // no Unicode normalisation
}

TEST(KePath, CopiesCarryNoFoldedForm)
{
  KePath a("MiXeD");
  // Builds the folded form before the copies below are made; a copy that kept it after taking new
  // text would still answer "mixed".
  EXPECT_EQ(a.folded(), "mixed");
  KePath b(a);
  b = "Other";
  EXPECT_EQ(b.folded(), "other");
  KePath c;
  c = a;
  EXPECT_EQ(c.folded(), "mixed");
  // A change of text must drop the folded form built above, or folded() would still answer
  // "mixed".
  a.append("X");
  EXPECT_EQ(a.folded(), "mixed/x");
}

TEST(KePath, OrderingPutsFoldersBeforeTheirEntries)
{
  EXPECT_LT(KePath("a"), KePath("a.b"));
  // "." (0x2E) sorts just before "/" (0x2F), so "a.b" falls between the folder "a" and its entry
  // "a/b": a folder precedes its entries, but they need not follow it directly.
  EXPECT_LT(KePath("a.b"), KePath("a/b"));
  // Neither path is less than the other, so an ordered set treats the two spellings as one key.
  EXPECT_FALSE(KePath("A") < KePath("a"));
  EXPECT_FALSE(KePath("a") < KePath("A"));
  // With signed bytes 0xC3 would be negative and sort before "a".
  EXPECT_LT(KePath("a"), KePath("\xC3\xA9")); // unsigned bytes
}

TEST(KePath, FoldedOrderAgreesWithPythonLower)
{
  // The folded forms must all differ, since the set drops duplicates while Python's sorted list
  // keeps them. The Greek names cover capital sigma, which Python lower-cases differently at the
  // end of a word.
  const Strings names = {"Zeta",
                         "alpha",
                         "ALPHA2",
                         "\xC3\x89t\xC3\xA9",
                         "\xC3\xA9t\xC3\xA9x",
                         "\xCE\xA3\xCE\xA3",
                         "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
                         "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83\xCE\xB1",
                         "\xE1\xBA\x9E"
                         "x",
                         "\xC3\x9F"
                         "y",
                         "dir/Sub",
                         "dir.x",
                         "dir",
                         "\xD0\x9C\xD0\xBE\xD1\x81"};
  std::set<KePath> ours;
  for (const std::string &n : names)
    ours.insert(KePath(n));
  std::string ourText;
  for (const KePath &p : ours)
    ourText += p.folded() + "\n";
  // Encoding before sorting makes Python order by UTF-8 bytes, as KePath does, and writing to the
  // buffer avoids any output encoding.
  auto r = testutil::run_python("import sys\n"
                                "keys=sorted(a.lower().encode() for a in sys.argv[1:])\n"
                                "sys.stdout.buffer.write(b''.join(k+b'\\n' for k in keys))\n",
                                names);
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(ourText, r.out);
}

TEST(KePath, Decomposition)
{
  EXPECT_FALSE(KePath("").isAbsolute());
  EXPECT_TRUE(KePath("/x").isAbsolute());
  EXPECT_EQ(KePath("/").fileName().str(), "");
  EXPECT_EQ(KePath("a/b").fileName().str(), "b");
  EXPECT_EQ(KePath("b").fileName().str(), "b");
  // The root is its own parent, so a loop that climbs with parent() must stop there and not wait
  // for an empty path.
  EXPECT_EQ(KePath("/").parent().str(), "/");
  EXPECT_EQ(KePath("/a").parent().str(), "/");
  EXPECT_EQ(KePath("a").parent().str(), "");
  EXPECT_EQ(KePath("a/b/c").parent().str(), "a/b");
  EXPECT_EQ(KePath("top/x/y").withoutFirstComponent().str(), "x/y");
  // The empty component before the leading slash counts as the first one, so the result becomes
  // relative.
  EXPECT_EQ(KePath("/a/b").withoutFirstComponent().str(), "a/b");
  EXPECT_EQ(KePath("a").withoutFirstComponent().str(), "");
  // Only a dot in the last component counts. A dot that starts the whole text gives no extension,
  // yet one right after a slash does: ".cfg" has none, "d/.cfg" has "cfg".
  const std::pair<const char *, const char *> ext[] = {{"a.txt", "txt"},         {"d/.cfg", "cfg"},  {".cfg", ""},
                                                       {"archive.tar.gz", "gz"}, {"dir.d/file", ""}, {"noext", ""}};
  for (auto &c : ext)
    EXPECT_EQ(KePath(c.first).extension(), c.second) << c.first;
  // Cutting ".cfg" leaves "d/", which loses its trailing slash in normal form.
  EXPECT_EQ(KePath("d/.cfg").withoutExtension().str(), "d");
  EXPECT_EQ(KePath("dir.d/file").withoutExtension().str(), "dir.d/file");
  EXPECT_EQ(KePath("x.y.z").withoutExtension().str(), "x.y");
  EXPECT_EQ(KePath("/a/b").components(), (Strings{"", "a", "b"}));
  EXPECT_EQ(KePath("").components(), Strings{});
}

TEST(KePath, Ancestors)
{
  // Compares plain texts, because comparing KePath values would hide differences in letter case.
  auto texts = [](const KePath &p)
  {
    Strings out;
    for (const KePath &a : p.ancestors())
      out.push_back(a.str());
    return out;
  };
  EXPECT_EQ(texts(KePath("/a/b")), (Strings{"/", "/a", "/a/b"}));
  EXPECT_EQ(texts(KePath("a/b")), (Strings{"a", "a/b"}));
  // Each slash ends a prefix: the second one here is "a/", which normalises to "a" again.
  EXPECT_EQ(texts(KePath("a//b")), (Strings{"a", "a", "a/b"}));
  EXPECT_EQ(texts(KePath("")), (Strings{""}));
  EXPECT_EQ(texts(KePath("/")), (Strings{"/"}));
}

TEST(KePath, Building)
{
  // append() always puts its own slash after a non-empty folder other than the root, and a leading
  // slash in the name does not make it absolute.
  EXPECT_EQ(KePath("a").append("/b").str(), "a//b");
  EXPECT_EQ(KePath("").append("x").str(), "x");
  EXPECT_EQ(KePath("/").append("x").str(), "/x");
  EXPECT_EQ(KePath("a").append("b\\c\\").str(), "a/b/c");
  KePath keep("Keep");
  // Builds the folded form first, so the empty append is checked against a path that already holds
  // one.
  keep.folded();
  keep.append("");
  EXPECT_EQ(keep.str(), "Keep");
  EXPECT_EQ(keep.folded(), "keep");
  EXPECT_EQ(KePath(KePath("dir"), "f.txt").str(), "dir/f.txt");
  EXPECT_EQ(KePath("b/c").prepend("/a").str(), "/a/b/c");
  EXPECT_EQ(KePath("/base").resolve(KePath("/abs/x")).str(), "/abs/x");
  EXPECT_EQ(KePath("/base").resolve(KePath("rel/x")).str(), "/base/rel/x");
  // Unlike construction, normalized() keeps the trailing slash.
  EXPECT_EQ(KePath::normalized("a\\b\\"), "a/b/");
  std::string t = "x/";
  ke_strip_trailing_slash(t);
  EXPECT_EQ(t, "x");
  t = "/";
  ke_strip_trailing_slash(t);
  EXPECT_EQ(t, "");
  ke_strip_trailing_slash(t);
  EXPECT_EQ(t, "");
}

// Names an archive or a list may hold, joined to a folder: only ".." as a whole component
// climbs, with either separator.
TEST(KePath, NamesThatStayBelowTheirFolder)
{
  const struct
  {
    const char *name;
    // Any ".." component refuses the name without resolving it, so "x/.." is false although it
    // leads back to the folder itself.
    bool below;
  } cases[] = {{"a.txt", true}, {"a/b/c", true}, {"...txt", true},     {"a/..b/c", true},   {"a/b../c", true},
               {"a/", true},    {"", false},     {nullptr, false},     {"/abs", false},     {"\\abs", false},
               {"..", false},   {"../a", false}, {"a/../../b", false}, {"a\\..\\b", false}, {"x/..", false}};
  // A null char pointer must not be streamed, so that case prints a fixed text.
  for (const auto &c : cases)
    EXPECT_EQ(KePath::staysBelow(c.name), c.below) << (c.name ? c.name : "(null)");
}

TEST(KePath, ReplaceExtension)
{
  // The extension may come with or without its dot. An empty one leaves the dot in place, giving
  // "a.". The last case shows that the raw text is edited, not the folded form, which would be
  // empty for invalid UTF-8.
  const std::tuple<const char *, const char *, const char *> cases[] = {
      {"data.bin", "tmp", "data.tmp"},     {"data", ".tmp", "data.tmp"},
      {"d.v/data", "tmp", "d.v/data.tmp"}, {"a.txt", "", "a."},
      {"A.TXT", "bak", "A.bak"},           {"bad\xFF.bin", "tmp", "bad\xFF.tmp"},
  };
  for (auto &[in, ext, out] : cases)
    EXPECT_EQ(KePath(in).replaceExtension(ext).str(), out) << in;
}

TEST(KePath, MakeRelative)
{
  // Components are compared with letter case here, unlike in isAncestorOf and ==: "/Data/x" shares
  // only the root with "/data", which gives "../Data/x". In the second case "/data" is shared, and
  // the base's two further components give two "..".
  const std::tuple<const char *, const char *, const char *> cases[] = {
      {"/data/game/bin/x.dll", "/data/game", "bin/x.dll"},
      {"/data/a", "/data/b/c", "../../a"},
      {"/data/x", "/data/x", ""},
      {"/Data/x", "/data", "../Data/x"},
  };
  for (auto &[path, base, out] : cases)
  {
    EXPECT_EQ(KePath(path).relativeTo(KePath(base)).str(), out) << path;
    KePath p(path);
    p.makeRelative(KePath(base));
    EXPECT_EQ(p.str(), out);
  }
}

TEST(KePath, IsAncestorOf)
{
  EXPECT_TRUE(KePath("/Games").isAncestorOf("/games/sky"));
  // A shared text prefix is not enough; it must end at a slash.
  EXPECT_FALSE(KePath("/games").isAncestorOf("/gamesx/sky"));
  EXPECT_FALSE(KePath("/games").isAncestorOf("/games"));
  EXPECT_FALSE(KePath("/games/sky").isAncestorOf("/games"));
}

TEST(KePath, CanonicalPath)
{
  // Empty components survive, so "/a//b" is unchanged. In "a/../.." the first ".." cancels "a" and
  // the second has nothing left to cancel, so it stays.
  const std::pair<const char *, const char *> cases[] = {
      {"/a/./b/../c", "/a/c"}, {"a/../b", "b"},  {"/a/..", "/"},    {"/..", "/"},       {"a/./b", "a/b"},
      {"/x/y/../../z", "/z"},  {"../a", "../a"}, {"a/../..", ".."}, {"/a//b", "/a//b"}, {"", ""},
  };
  for (auto &c : cases)
  {
    KePath p(c.first);
    ke_canonical_path(p);
    EXPECT_EQ(p.str(), c.second) << c.first;
  }
}

TEST(KePath, CanonicalPathAgreesWithNormpath)
{
  // Cases without doubled slashes or a trailing "/.", where normpath's extra cleaning
  // does not apply; normpath writes "." for an empty result.
  const Strings cases = {"/a/./b/../c", "a/../b", "/a/..",           "/..", "/../../x",     "a/b/c/../../d", "../../a/b/..",
                         "./x/./y",     "x/..",   "/a/b/./../c/./d", "..",  "a/./../../b/c"};
  auto r = testutil::run_python("import sys, posixpath\n"
                                "for a in sys.argv[1:]: print(posixpath.normpath(a))\n",
                                cases);
  ASSERT_EQ(r.exitCode, 0);
  std::string ours;
  for (const std::string &c : cases)
  {
    KePath p(c);
    ke_canonical_path(p);
    ours += (p.empty() ? std::string(".") : p.str()) + "\n";
  }
  EXPECT_EQ(ours, r.out);
}

TEST(KePath, WildcardEdges)
{
  EXPECT_TRUE(KePath("/games/sky/Patch.VER").nameMatches("*.ver"));
  // Only the last component is matched; the folder's ".ver" does not count.
  EXPECT_FALSE(KePath("/games/sky.ver/data").nameMatches("*.ver"));
  EXPECT_TRUE(KePath("").matches("*"));
  EXPECT_FALSE(KePath("a").matches("a?"));
  EXPECT_TRUE(KePath("a/b/c").matches("a*c"));
  EXPECT_TRUE(KePath("A/B").matchesPath(KePath("a?b")));
  EXPECT_TRUE(KePath("Dir/File.TXT").nameMatchesPath(KePath("file.*")));
  // The pattern takes the path form as well, so its trailing backslash is dropped and "x" remains.
  EXPECT_TRUE(KePath("x").matches("x\\"));
  EXPECT_TRUE(ke_wildcard_match("**", ""));
  EXPECT_FALSE(ke_wildcard_match("?", ""));
  EXPECT_TRUE(ke_wildcard_match("a*b*c", "aXbYbZc"));
  EXPECT_FALSE(ke_wildcard_match("a*b", "a"));
}

TEST(KePath, WildcardIsFastOnManyStars)
{
  // The recursive form of this match takes exponential time; the iterative one is
  // quadratic at worst, so this returns at once.
  std::string pattern;
  for (int i = 0; i < 30; i++)
    pattern += "*a";
  // The subject has no "b", so the match can fail only after the stars' placements are exhausted.
  pattern += "*b";
  EXPECT_FALSE(ke_wildcard_match(pattern.c_str(), std::string(200, 'a').c_str()));
}

TEST(KePath, MatchesAgreesWithFnmatch)
{
  const Strings subjects = {
      "", "a", "abc", "Dir/Sub/File.TXT", "data.bin", "x[1].txt", "\xC3\x89t\xC3\xA9", "aaaa", "a/b/c/d", ".hidden", "ab?", "**"};
  const Strings patterns = {"*",  "?",  "a*",    "*.txt", "*/*",     "a?c", "*a*a*", "x[1]*",     "\xC3\xA9*",
                            "??", "*?", "d*/f*", "*.*",   "a*b*c*d", "[",   "*]*",   "?\xC3\xA9*"};
  // fnmatch reads "[" as the start of a class, so each one is rewritten as "[[]", a class holding
  // just that byte. Matching encoded bytes makes "?" take one byte, as in ke_wildcard_match.
  std::string code = "import sys, fnmatch\n"
                     "subs=[s.lower().encode() for s in sys.argv[1].split('\\x01')]\n"
                     "pats=[p.lower().encode().replace(b'[', b'[[]') for p in sys.argv[2].split('\\x01')]\n"
                     "print(''.join('1' if fnmatch.fnmatchcase(s, p) else '0' for p in pats for s in subs))\n";
  // Joins a list into one argument with byte 0x01, which no subject or pattern may contain.
  auto joinArgs = [](const Strings &v)
  {
    std::string out;
    for (size_t i = 0; i < v.size(); i++)
      out += (i ? "\x01" : "") + v[i];
    return out;
  };
  auto r = testutil::run_python(code, {joinArgs(subjects), joinArgs(patterns)});
  ASSERT_EQ(r.exitCode, 0);
  std::string ours;
  // Patterns outside and subjects inside, the same order as the Python comprehension; otherwise
  // the digits would not line up.
  for (const std::string &p : patterns)
    for (const std::string &s : subjects)
      ours += KePath(s).matches(p) ? '1' : '0';
  EXPECT_EQ(ours + "\n", r.out);
}
