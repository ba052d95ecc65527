/*
 * Checks the exact text a DataBlock tree is written as. Most tests build a small tree in memory,
 * turn it to text with blk_to_text, whose second argument picks the compact form, and compare it
 * with a literal that includes every separator and line end. Where literals would be too weak, the
 * reference comes from elsewhere: Python's own formatting for reals, and a parse followed by a
 * second write for random trees. printLimited and the file savers are called directly.
 */
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <vector>

#include "prog/engine/ioSys/dataBlock/blkTestUtil.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "testing/testUtil.h"

namespace
{
DataBlock sample_tree()
{
  DataBlock b;
  b.addInt("a", 1);
  b.addStr("b", "x");
  b.addNewBlock("s")->addBool("c", true);
  return b;
}

TEST(BlkWriter, PrettyIsCrLfIndented)
{
  // Pretty form ends lines with CR LF and puts a blank line between the params and the first
  // sub-block.
  EXPECT_EQ(blk_to_text(sample_tree()), "a:i=1\r\nb:t=\"x\"\r\n\r\ns{\r\n  c:b=yes\r\n}\r\n");
}

TEST(BlkWriter, CompactIsLfOneLineBlocks)
{
  // Compact form uses a bare LF and closes the lone param inside the braces with a semicolon.
  EXPECT_EQ(blk_to_text(sample_tree(), true), "a:i=1\nb:t=\"x\"\ns{c:b=yes;}\n");
}

TEST(BlkWriter, EmptyBlockAndSeparators)
{
  DataBlock b;
  b.addNewBlock("e");
  b.addNewBlock("f")->addNewBlock("g")->addInt("x", 2);
  // There is no blank line before a first block that has no params ahead of it, as with e at the
  // root or g inside f, but sibling blocks are set apart by one.
  EXPECT_EQ(blk_to_text(b), "e{}\r\n\r\nf{\r\n  g{\r\n    x:i=2\r\n  }\r\n}\r\n");
}

TEST(BlkWriter, StringQuoting)
{
  // The value decides the quoting. Double quotes alone switch to single quotes with no escapes,
  // while both kinds together fall back to double quotes with ~ escapes. A newline selects the
  // triple-quoted form, where LF stays raw but CR still becomes ~r.
  struct Case
  {
    const char *value, *text;
  } cases[] = {
    {"say \"hi\"", "v:t='say \"hi\"'"},
    {"it's \"x\"", "v:t=\"it's ~\"x~\"\""},
    {"a~b\tc", "v:t=\"a~~b~tc\""},
    {"l1\nl2", "v:t=\"\"\"\nl1\nl2\n\"\"\""},
    {"cr\r\nlf", "v:t=\"\"\"\ncr~r\nlf\n\"\"\""},
    {"", "v:t=\"\""},
  };
  for (const Case &c : cases)
  {
    DataBlock b;
    b.addStr("v", c.value);
    // A root holding a single param is written compactly as one line closed by a semicolon, with
    // no LF, hence the suffix added here.
    EXPECT_EQ(blk_to_text(b, true), std::string(c.text) + ";") << c.value;
  }
}

// Pieces longer than the writer's buffer, plain and escaped, arrive whole and in order.
TEST(BlkWriter, LongNamesAndStringsArriveWhole)
{
  const std::string name(40000, 'n');
  const std::string plain(70000, 'p');
  std::string tilded, escaped;
  // Gives 60000 characters that grow to 90000 once each ~ is doubled.
  for (int i = 0; i < 30000; i++)
    tilded += "a~", escaped += "a~~";
  DataBlock b;
  b.addStr(name.c_str(), plain.c_str());
  b.addStr("t", tilded.c_str());
  // The space forces quotes, so a long name also goes through the quoted path and not just the
  // plain one.
  b.addStr((name + " q").c_str(), "v");
  EXPECT_EQ(blk_to_text(b, true), name + ":t=\"" + plain + "\"\nt:t=\"" + escaped + "\"\n\"" + name + " q\":t=\"v\"\n");
}

TEST(BlkWriter, NamesNeedingQuotes)
{
  DataBlock b;
  b.addInt("has space", 1);
  b.addInt("", 2);
  b.addInt("ok_-.~9", 3);
  EXPECT_EQ(blk_to_text(b, true), "\"has space\":i=1\n\"\":i=2\nok_-.~9:i=3\n");
}

TEST(BlkWriter, ValueFormats)
{
  DataBlock b;
  b.addReal("r1", 0.5f);
  b.addReal("r2", 1.0f);
  b.addReal("r3", 1e-7f);
  // The top byte, 0x80, is printed last as 128, and the byte below it, 0xFF, comes first as 255.
  b.addE3dcolor("c", E3DCOLOR{0x80FF0000u});
  // Minus 2 to the 40th does not fit in 32 bits, so a truncated write would show.
  b.addInt64("l", -(int64_t(1) << 40));
  b.addIPoint3("ip", IPoint3{1, -2, 3});
  b.addTm("m", TMatrix{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1.5f, 2, 3}}});
  EXPECT_EQ(blk_to_text(b, true), "r1:r=0.5\nr2:r=1\nr3:r=1e-07\nc:c=255, 0, 0, 128\nl:i64=-1099511627776\n"
                                  "ip:ip3=1, -2, 3\nm:m=[[1, 0, 0] [0, 1, 0] [0, 0, 1] [1.5, 2, 3]]\n");
}

// Each value written as a real param must read as Python's "%g" of it (the C printf form).
void expect_reals_match_python_percent_g(const std::vector<float> &values)
{
  // Values travel as the decimal form of their 32 bits, so Python rebuilds exactly the same float
  // and no rounding happens on the way in.
  std::string py = "import struct,sys\nfor w in sys.stdin.read().split():\n  x=struct.unpack('<f',struct.pack('<I',int(w)))[0]\n"
                   "  print('%g' % x)\n";
  std::string input, ours;
  for (float f : values)
  {
    uint32_t bits;
    memcpy(&bits, &f, 4);
    input += std::to_string(bits) + "\n";
    DataBlock b;
    b.addReal("r", f);
    std::string t = blk_to_text(b, true);
    // Strips the "r:r=" prefix (4 characters) and the closing semicolon: "r:r=0.5;" has 8
    // characters, so 3 are kept from offset 4, giving "0.5".
    ours += t.substr(4, t.size() - 5) + "\n";
  }
  const testutil::ProcessResult r = testutil::run_python(py, {}, input);
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(ours, r.out);
}

TEST(BlkWriter, RealsMatchPythonPercentG)
{
  // The fixed seed gives the same bit patterns on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<float> values;
  for (int i = 0; i < 400; i++)
  {
    uint32_t bits = rng();
    // An exponent of all ones means infinity or NaN. Clearing bit 30 makes it an ordinary number:
    // 0x7F800000 becomes 0x3F800000, which is 1.0.
    if ((bits & 0x7F800000u) == 0x7F800000u)
      bits &= ~0x40000000u; // finite values only
    float f;
    memcpy(&f, &bits, 4);
    values.push_back(f);
  }
  expect_reals_match_python_percent_g(values);
}

// Values where the six-digit rounding carries into a new digit, ties round to even, the
// fixed and exponent forms meet, and the float range ends.
TEST(BlkWriter, RealsAtRoundingAndFormEdgesMatchPythonPercentG)
{
  constexpr float INF = std::numeric_limits<float>::infinity();
  // For example, 999999.5 carries into 1e+06 while 999999.4 stays 999999, and the ties 100000.5
  // and 100001.5 go to the even 100000 and 100002.
  expect_reals_match_python_percent_g(
      {0.f,       -0.f,       1.f,        -1.f,         0.1f,         0.0001f,       0.00009999995f,  0.000099999f, 1e-5f,
       999999.f,  999999.4f,  999999.5f,  99999.95f,    99999.94f,    100000.5f,     100001.5f,       1234565.f,    1234575.f,
       9999995.f, 16777215.f, 16777216.f, 2.5e-7f,      1e38f,        3.4028235e38f, 1.17549435e-38f, 1e-45f,       1.4e-44f,
       123456.7f, -0.5f,      9.5f,       0.000123455f, 4294967296.f, 1e10f,         1e-10f,          1e-26f,       1e-30f,
       1e30f,     INF,        -INF});
}

TEST(BlkWriter, IntegersAtTheirLimits)
{
  // The minimum of a signed type has no positive counterpart, so a writer that negated it before
  // making digits would overflow.
  DataBlock b;
  b.addInt("i", std::numeric_limits<int32_t>::min());
  b.addInt("j", std::numeric_limits<int32_t>::max());
  b.addInt64("k", std::numeric_limits<int64_t>::min());
  b.addInt64("l", std::numeric_limits<int64_t>::max());
  b.addIPoint4("q", IPoint4{std::numeric_limits<int32_t>::min(), 0, -1, std::numeric_limits<int32_t>::max()});
  b.addIPoint2("p", IPoint2{10, -10});
  b.addE3dcolor("c", E3DCOLOR{0xFFFFFFFFu});
  b.addBool("y", true);
  b.addBool("n", false);
  EXPECT_EQ(blk_to_text(b, true), "i:i=-2147483648\nj:i=2147483647\nk:i64=-9223372036854775808\n"
                                  "l:i64=9223372036854775807\nq:ip4=-2147483648, 0, -1, 2147483647\np:ip2=10, -10\n"
                                  "c:c=255, 255, 255, 255\ny:b=yes\nn:b=no\n");
}

TEST(BlkWriter, PrintLimitedStopsAtBudget)
{
  DataBlock b;
  b.addInt("a", 1), b.addInt("b", 2), b.addInt("c", 3);
  DynamicMemGeneralSaveCB cwr(default_heap(), 0, 4096);
  // The third param exceeds the budget of two lines, so "..." takes its place and the result is
  // false.
  EXPECT_FALSE(b.printLimited(cwr, 2));
  EXPECT_EQ(std::string(cwr.data, size_t(cwr.dataSize)), "a:i=1\nb:i=2\n...\n");
}

TEST(BlkWriter, PrintLimitedDepth)
{
  DataBlock b;
  b.addInt("a", 1);
  b.addNewBlock("s")->addNewBlock("t")->addInt("x", 1);
  DynamicMemGeneralSaveCB cwr(default_heap(), 0, 4096);
  // With a depth limit of 1 the block s keeps its name but its content shrinks to "{ ... }".
  // Cutting by depth still returns true, unlike running out of lines.
  EXPECT_TRUE(b.printLimited(cwr, 100, 1));
  EXPECT_EQ(std::string(cwr.data, size_t(cwr.dataSize)), "a:i=1\n\ns{ ... }\n");
}

TEST(BlkWriter, CommentsWrittenOnlyWhenKept)
{
  DataBlock b;
  b.addInt("x", 1);
  // Comments are stored as string params under reserved names. The one ending in \x11 is written
  // at the end of the preceding line, the one ending in \x01 on a line of its own.
  b.addStr("@\x0C\x11", " trailing");
  b.addStr("@\x0C\x01", " leading");
  b.addInt("y", 2);
  EXPECT_EQ(blk_to_text(b, true), "x:i=1\ny:i=2\n");
  DataBlock::parseCommentsAsParams = true;
  EXPECT_EQ(blk_to_text(b, true), "x:i=1 // trailing\n// leading\ny:i=2\n");
  // The switch is process-wide, so it must be put back or later tests would write comments too.
  // The checks above are EXPECT, not ASSERT, so this line is reached even when they fail.
  DataBlock::parseCommentsAsParams = false;
}

TEST(BlkWriter, SaveToTextFile)
{
  testutil::TempDir dir;
  const std::string path = dir.file("out.blk");
  EXPECT_TRUE(sample_tree().saveToTextFile(path.c_str()));
  EXPECT_EQ(testutil::read_file(path), blk_to_text(sample_tree()));
  // Saving to the same path must replace the earlier, longer pretty text completely.
  EXPECT_TRUE(sample_tree().saveToTextFileCompact(path.c_str()));
  EXPECT_EQ(testutil::read_file(path), blk_to_text(sample_tree(), true));
  EXPECT_FALSE(sample_tree().saveToTextFile((dir.path() + "/missing/dir/x.blk").c_str()));
}

// --- Write, parse, write on random trees --------------------------------------------

void fill_random(DataBlock &root, std::mt19937 &rng)
{
  // Any block made so far may receive the next param or child, so depth varies. The pointers are
  // kept while the tree grows, which relies on sub-blocks not moving when siblings are added.
  std::vector<DataBlock *> blocks{&root};
  const int n = 30 + int(rng() % 60);
  const char *names[] = {"a", "b", "c d", "e.f", "g~", "", "quote\"s", "tab\tname"};
  for (int k = 0; k < n; k++)
  {
    DataBlock *b = blocks[rng() % blocks.size()];
    // One type per name: the name carries its type.
    const int type = 1 + int(rng() % 13);
    // No base name ends in a digit, so suffixes such as 1 and 13 cannot make two types share a
    // name.
    std::string name = std::string(names[rng() % 8]) + std::to_string(type);
    // The divisor is at least 1, so the result is always finite.
    auto rf = [&] { return float(int32_t(rng())) / float(1 + (rng() % 100000)); };
    auto ri = [&] { return int32_t(rng()); };
    switch (type)
    {
      case DataBlock::TYPE_STRING:
      {
        std::string s;
        // Mixes plain letters with characters that mean something in the text format: quotes,
        // escapes, line ends, braces and comment marks.
        const char alphabet[] = "ab ~\t\"'\n\r;}{/*x";
        // The size less one leaves out the terminating zero, which would cut the string short in
        // c_str().
        for (int i = int(rng() % 12); i > 0; i--)
          s += alphabet[rng() % (sizeof(alphabet) - 1)];
        b->addStr(name.c_str(), s.c_str());
        break;
      }
      case DataBlock::TYPE_INT: b->addInt(name.c_str(), ri()); break;
      case DataBlock::TYPE_REAL: b->addReal(name.c_str(), rf()); break;
      case DataBlock::TYPE_POINT2: b->addPoint2(name.c_str(), Point2{rf(), rf()}); break;
      case DataBlock::TYPE_POINT3: b->addPoint3(name.c_str(), Point3{rf(), rf(), rf()}); break;
      case DataBlock::TYPE_POINT4: b->addPoint4(name.c_str(), Point4{rf(), rf(), rf(), rf()}); break;
      case DataBlock::TYPE_IPOINT2: b->addIPoint2(name.c_str(), IPoint2{ri(), ri()}); break;
      case DataBlock::TYPE_IPOINT3: b->addIPoint3(name.c_str(), IPoint3{ri(), ri(), ri()}); break;
      case DataBlock::TYPE_BOOL: b->addBool(name.c_str(), rng() & 1); break;
      case DataBlock::TYPE_E3DCOLOR: b->addE3dcolor(name.c_str(), E3DCOLOR{uint32_t(rng())}); break;
      case DataBlock::TYPE_TM:
      {
        TMatrix m;
        for (auto &row : m.m)
          for (float &v : row)
            v = rf();
        b->addTm(name.c_str(), m);
        break;
      }
      case DataBlock::TYPE_INT64: b->addInt64(name.c_str(), int64_t(uint64_t(rng()) << 32 | rng())); break;
      // Stands for type 13, TYPE_IPOINT4, the one value of the range without its own case.
      default: b->addIPoint4(name.c_str(), IPoint4{ri(), ri(), ri(), ri()}); break;
    }
    // About one step in four adds a sub-block, and one in five of those is given a null name.
    if (rng() % 4 == 0)
      blocks.push_back(b->addNewBlock(rng() % 5 ? names[rng() % 8] : nullptr));
  }
}

TEST(BlkWriter, WriteParseWriteIsIdempotent)
{
  ReportScope rs;
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; round++)
  {
    DataBlock tree;
    fill_random(tree, rng);
    for (bool compact : {false, true})
    {
      const std::string first = blk_to_text(tree, compact);
      DataBlock back;
      ASSERT_TRUE(blk_parse(back, first)) << first << rs.rep.last();
      const std::string second = blk_to_text(back, compact);
      // Text is compared with text because reals are written with six digits, so back may differ
      // slightly from tree.
      ASSERT_EQ(first, second);
      DataBlock again;
      ASSERT_TRUE(blk_parse(again, second));
      // Both trees were parsed from identical text, so here even the reals must be equal.
      EXPECT_TRUE(again == back);
    }
  }
  // Reports gather over all rounds and both forms, so a single complaint from the parser fails the
  // test even if the trees matched.
  EXPECT_TRUE(rs.rep.reports.empty());
}
} // namespace
