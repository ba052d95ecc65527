/*
 * Parses BLK text and checks the tree it yields, the verdict, and the reports or log lines it
 * leaves. Text goes in through blk_parse or the DataBlock load methods, and the tree is read back
 * by name, by index or as text. A load replaces what the block held, so several tests run one
 * block through a chain of texts. The parser switches are static members of DataBlock shared by
 * the process, so a test that turns one on turns it off again after its parses. Two number tests
 * take their expected values from a Python script, and the last test parses on several threads at
 * once.
 */
#include <atomic>
#include <gtest/gtest.h>
#include <random>
#include <string.h>
#include <thread>
#include <vector>

#include "prog/engine/ioSys/dataBlock/blkTestUtil.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/log/logCapture.h"
#include "testing/testUtil.h"

namespace
{
struct ParseCase
{
  const char *text;
  bool ok;
};

TEST(BlkParser, ValueSyntaxTable)
{
  // Pairs of near neighbours mark where a value stops being accepted. Hex takes no minus sign, and
  // 4294967295 passes although it is above the signed 32-bit maximum. Red is held to 255 while a
  // fourth component of 300 passes. Junk after a p2 is tolerated but after an int or a real it is
  // not, and a matrix needs four rows.
  const ParseCase cases[] = {
      {"a:i=0x1F", true},
      {"a:i=-0x1F", false},
      {"a:i=4294967295", true},
      {"a:i=x", false},
      {"a:i=\"\"", false},
      {"a:i=+5", true},
      {"a:i=-", false},
      {"a:i=1 2", false},
      {"a:b=On", true},
      {"a:b=2", false},
      {"c:c=255,0,0", true},
      {"c:c=256,0,0", false},
      {"c:c=1,2,3,300", true},
      {"p:p3=1, 2,3", true},
      {"p:p3=1,2", false},
      {"p:p2=1 , 2 junk", true},
      {"a:r=+1.5", true},
      {"a:r=1.5x", false},
      {"a:r=", false},
      {"a:x=1", false},
      {"m:m=[[1, 0, 0] [0, 1, 0] [0, 0, 1] [0, 0, 0]]", true},
      {"m:m=[[1, 0, 0] [0, 1, 0]]", false},
  };
  ReportScope rs;
  for (const ParseCase &c : cases)
  {
    // A fresh block for each case keeps the verdicts independent of the order of the table.
    DataBlock b;
    EXPECT_EQ(blk_parse(b, c.text), c.ok) << c.text;
  }
}

TEST(BlkParser, ValueResults)
{
  DataBlock b;
  // One document holds all the values, so this also shows that the junk after the p2 and the
  // comment after t do not spill into the next param.
  ASSERT_TRUE(blk_parse(b, "a:i=0x1F\nb:i=4294967295\nc:c=255,0,0\nd:c=1,2,3,300\ne:b=On\np:p2=1 , 2 junk\n"
                           "s:t=abc ; x:i=1\nt:t=abc   // note\nq:t=\"a~tb~\"c\"\n"));
  EXPECT_EQ(b.getInt("a"), 31);
  // 4294967295 is 2^32 - 1, which wraps to -1 in a signed 32-bit int.
  EXPECT_EQ(b.getInt("b"), -1);
  // With three components given, alpha becomes 255: the top byte is alpha and the next one red,
  // hence 0xFFFF0000.
  EXPECT_EQ(b.getE3dcolor("c").u, 0xFFFF0000u);
  // The fourth component is cut to eight bits: 300 - 256 = 44.
  EXPECT_EQ(b.getE3dcolor("d").u >> 24, 44u);
  EXPECT_TRUE(b.getBool("e"));
  EXPECT_EQ(b.getPoint2("p").y, 2.f);
  // An unquoted string ends at ';' and loses the spaces before it, so x on the same line is a
  // param of its own.
  EXPECT_STREQ(b.getStr("s"), "abc");
  EXPECT_EQ(b.getInt("x"), 1);
  EXPECT_STREQ(b.getStr("t"), "abc");
  // The tilde is the escape character in quoted strings: ~t gives a tab and ~" a quote that does
  // not end the string.
  EXPECT_STREQ(b.getStr("q"), "a\tb\"c");
}

TEST(BlkParser, BlocksOnOneLine)
{
  ReportScope rs;
  DataBlock b;
  ASSERT_TRUE(blk_parse(b, "a{b:i=1}"));
  EXPECT_EQ(b.getBlockByName("a")->getInt("b"), 1);
  // An int value does not end at a space, so a second param on the same line needs the ';' used in
  // the next parse.
  EXPECT_FALSE(blk_parse(b, "a{b:i=1 c:i=2}"));
  ASSERT_TRUE(blk_parse(b, "a{b:i=1; c:i=2}"));
  // The tree of the first parse is gone by now: had it stayed, the first block named a would have
  // no c.
  EXPECT_EQ(b.getBlockByName("a")->getInt("c"), 2);
}

TEST(BlkParser, TripleQuotes)
{
  DataBlock b;
  ASSERT_TRUE(blk_parse(b, "s:t=\"\"\"\nline1\r\nline2\n\"\"\"\nn:i=1\n"));
  // The line break right after the opening quotes and the one right before the closing quotes are
  // dropped, and the CR LF between the lines becomes a single LF.
  EXPECT_STREQ(b.getStr("s"), "line1\nline2");
  EXPECT_EQ(b.getInt("n"), 1);
}

TEST(BlkParser, Arrays)
{
  ReportScope rs;
  DataBlock b;
  // This text and the next differ only in the line break before the closing bracket: with the
  // bracket on the last number's line the load fails.
  EXPECT_FALSE(blk_parse(b, "a:i[]=[\n1\n2\n3]\n"));
  ASSERT_TRUE(blk_parse(b, "a:i[]=[\n1\n2\n3\n]\n"));
  // An array is stored as repeated params of one name, so three elements count as three params.
  EXPECT_EQ(b.paramCount(), 3u);
  ASSERT_TRUE(blk_parse(b, "a:t[]=[\"x\" \"y\"]"));
  EXPECT_STREQ(b.getStr(1u), "y");
  // A directive name cannot head an array, whatever its elements are.
  EXPECT_FALSE(blk_parse(b, "\"@override:a\":i[]=[1]"));
  EXPECT_NE(rs.rep.last().find("wrong identifier"), std::string::npos);
}

TEST(BlkParser, TypeConflictInText)
{
  ReportScope rs;
  DataBlock b;
  EXPECT_FALSE(blk_parse(b, "a:i=1\na:r=2\n"));
  EXPECT_NE(rs.rep.last().find("already exists with type int"), std::string::npos);
  // Repeating a name with the same type is no conflict, and both params are kept.
  ASSERT_TRUE(blk_parse(b, "a:i=1\na:i=2\n"));
  EXPECT_EQ(b.paramCount(), 2u);
}

// A name's first param fixes the type of every later one in its block, however much lies
// between them: sub-blocks using the name, many other names, directives.
TEST(BlkParser, TypeConflictFoundAfterSubBlocksAndManyNames)
{
  // 300 int params n0 to n299, so the clash with n260 or n4 has to be found far back in the block.
  std::string many;
  for (int i = 0; i < 300; i++)
    many += "n" + std::to_string(i) + ":i=" + std::to_string(i) + "\n";
  // A type is fixed per block: a real a inside sub neither clashes with the outer int nor changes
  // its type, and two blocks named x do not share types. Deleting a frees its name for a real,
  // while overriding b leaves a an int, so the last case fails.
  const struct
  {
    std::string text;
    bool ok;
  } cases[] = {
      {"a:i=1\nsub{ a:r=2 }\na:r=3\n", false},
      {"a:i=1\nsub{ a:r=2 }\na:i=3\n", true},
      {many + "n260:r=1\n", false},
      {many + "n4:t=\"x\"\n", false},
      {"x{ a:i=1 }\nx{ a:r=1 }\n", true},
      {"a:i=1\nb:i=2\n\"@delete:a\":i=0\na:r=2\n", true},
      {"a:i=1\nb:i=2\n\"@override:b\":i=5\na:r=2\n", false},
  };
  for (const auto &c : cases)
  {
    ReportScope rs;
    DataBlock b;
    // Only the last 40 characters are printed, because the texts built on many run to thousands
    // and the deciding line is at the end.
    EXPECT_EQ(blk_parse(b, c.text), c.ok) << c.text.substr(c.text.size() > 40 ? c.text.size() - 40 : 0);
    if (!c.ok)
    {
      EXPECT_NE(rs.rep.last().find("already exists with type"), std::string::npos) << rs.rep.last();
    }
  }
}

// Numbered names that differ in one character, repeated block after block, each keep
// their own id (they share the parser's memo of recent names).
TEST(BlkParser, NumberedNamesKeepTheirOwnIds)
{
  std::string text;
  for (int blk = 0; blk < 3; blk++)
  {
    text += "b" + std::to_string(blk) + "{\n";
    // The value encodes block and index, so a mix-up shows at once: param_17 in b2 must read 2 *
    // 1000 + 17 = 2017.
    for (int i = 0; i < 200; i++)
      text += "  param_" + std::to_string(i) + ":i=" + std::to_string(blk * 1000 + i) + "\n";
    text += "}\n";
  }
  DataBlock b;
  ASSERT_TRUE(blk_parse(b, text));
  for (int blk = 0; blk < 3; blk++)
  {
    const DataBlock *sub = b.getBlockByName(("b" + std::to_string(blk)).c_str());
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(sub->paramCount(), 200u);
    for (int i = 0; i < 200; i++)
    {
      const std::string name = "param_" + std::to_string(i);
      // Checks the name by position and then the value by name, so an id given to the wrong name
      // is caught from both sides.
      ASSERT_STREQ(sub->getParamName(uint32_t(i)), name.c_str());
      ASSERT_EQ(sub->getInt(name.c_str(), -1), blk * 1000 + i) << name;
    }
  }
}

// Names repeat across sibling blocks and through bodies read into throw-away blocks (an
// override of a missing block); every param must keep its own name.
TEST(BlkParser, RepeatedNamesAcrossBlocksAndDiscardedBodies)
{
  ReportScope rs;
  DataBlock b;
  // The bodies of the missing blocks none and none2 are parsed and dropped. They give a and zz
  // other types than the real blocks do, so a type remembered from a dropped body would make this
  // load fail.
  ASSERT_TRUE(
      blk_parse(b, "x{ a:i=1; bb:i=2 }\n\"@override:none\"{ bb:i=3; zz:i=4; a:t=\"s\" }\n"
                   "\"@override:none2\"{ q0:i=5; q1:i=5; q2:i=5; a:t=\"u\" }\ny{ bb:i=7; a:i=8; zz:r=9 }\nbb:i=10; a:i=11\n"))
      << rs.rep.last();
  const DataBlock *x = b.getBlockByName("x");
  const DataBlock *y = b.getBlockByName("y");
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(x->getInt("a", 0), 1);
  EXPECT_EQ(x->getInt("bb", 0), 2);
  EXPECT_EQ(y->getInt("bb", 0), 7);
  EXPECT_EQ(y->getInt("a", 0), 8);
  EXPECT_EQ(y->getReal("zz", 0.f), 9.f);
  EXPECT_STREQ(y->getParamName(2), "zz");
  EXPECT_EQ(b.getInt("bb", 0), 10);
  EXPECT_EQ(b.getInt("a", 0), 11);
  // q0 occurs only in a dropped body, so its name must not be found in the tree.
  EXPECT_EQ(b.findNameId("q0"), -1);
}

// Sibling blocks of very different sizes, with values in the data area and sub-blocks
// behind it, down past the depths whose sizes the parser remembers: the parsed tree is the
// one built through the API.
TEST(BlkParser, SiblingsOfChangingSizeAndDepth)
{
  // Number of params per sibling. The list is rotated by the depth: the first sibling has 30
  // params at depth 0, 1 at depth 1 and 0 at depth 2, so the same position holds a different size
  // on neighbouring depths.
  const int sizes[] = {30, 1, 0, 45, 2, 60, 3};
  std::string text;
  DataBlock expected;
  // The back of this list is the expected block that receives the siblings of the current depth;
  // it starts as the root.
  std::vector<DataBlock *> open{&expected};
  for (int depth = 0; depth < 12; depth++)
  {
    DataBlock *parent = open.back();
    DataBlock *last = nullptr;
    for (int k = 0; k < int(std::size(sizes)); k++)
    {
      const std::string name = "d" + std::to_string(depth) + "_" + std::to_string(k);
      text += name + "{\n";
      DataBlock *blk = parent->addNewBlock(name.c_str());
      for (int i = 0; i < sizes[(k + depth) % std::size(sizes)]; i++)
      {
        const std::string p = "p" + std::to_string(i);
        // Text and API calls are built side by side and must stay in step. The four types differ
        // in size and kind: an int, three floats, a 64-bit int above the 32-bit range, and a
        // string that takes one of only five texts.
        switch (i % 4)
        {
        case 0:
          text += p + ":i=" + std::to_string(i * 7 - depth) + "\n";
          blk->addInt(p.c_str(), i * 7 - depth);
          break;
        case 1:
          text += p + ":p3=" + std::to_string(i) + ", 0.5, " + std::to_string(depth) + "\n";
          blk->addPoint3(p.c_str(), Point3{float(i), 0.5f, float(depth)});
          break;
        case 2:
          text += p + ":i64=" + std::to_string(5000000000LL + i) + "\n";
          blk->addInt64(p.c_str(), 5000000000LL + i);
          break;
        default:
          text += p + ":t=\"s" + std::to_string(i % 5) + "\"\n";
          blk->addStr(p.c_str(), ("s" + std::to_string(i % 5)).c_str());
          break;
        }
      }
      // Odd siblings get a sub-block after their params. The last sibling has k = 6, so it has no
      // leaf and the next depth's blocks are its first children.
      if (k % 2)
      {
        text += "leaf{ v:ip3=1, 2, 3 }\n";
        blk->addNewBlock("leaf")->addIPoint3("v", IPoint3{1, 2, 3});
      }
      text += "}\n";
      last = blk;
    }
    // The next depth opens inside the last sibling: reopen it in the text.
    text += "\"@override-last\"{\n";
    open.push_back(last);
  }
  // Closes the twelve @override-last blocks, one opened per depth; the siblings were closed in the
  // loop.
  for (int depth = 0; depth < 12; depth++)
    text += "}\n";
  DataBlock b;
  ASSERT_TRUE(blk_parse(b, text));
  EXPECT_TRUE(b == expected) << blk_to_text(b).substr(0, 2000);
  EXPECT_EQ(blk_to_text(b), blk_to_text(expected));
}

// The text may live in the very tree being reloaded, and only the part before a NUL counts.
TEST(BlkParser, LoadTextFromOwnStringAndStopsAtNul)
{
  DataBlock b;
  // The text starts with a UTF-8 byte order mark, which must be skipped for x to be found under
  // its plain name.
  b.addStr("src", "\xEF\xBB\xBFx:i=5\ny{ z:t=\"q\" }");
  // The copy serves only for the length. The pointer passed to loadText leads into b itself, so
  // the load may not drop the old tree before it is done with the text.
  const std::string before(b.getStr("src"));
  ASSERT_TRUE(b.loadText(b.getStr("src"), before.size()));
  EXPECT_EQ(b.getInt("x", 0), 5);
  EXPECT_STREQ(b.getBlockByName("y")->getStr("z"), "q");
  const char withNul[] = "a:i=1\0b:i=2\n";
  // The size minus one leaves out the literal's own terminator but still covers b:i=2 behind the
  // embedded NUL, so only the stop at that NUL keeps the count at 1.
  ASSERT_TRUE(b.loadText(withNul, sizeof(withNul) - 1));
  EXPECT_EQ(b.paramCount(), 1u);
  EXPECT_EQ(b.getInt("a", 0), 1);
}

TEST(BlkParser, Directives)
{
  ReportScope rs;
  DataBlock b;
  // Without an index the override goes to the first a, and [-1] picks the last. The inner override
  // changes x from 5 to 9 in place, so the second block still has one param.
  ASSERT_TRUE(blk_parse(b, "a{x:i=1}\na{x:i=5}\n\"@override:a\"{y:i=2}\n\"@override:a[-1]\"{\"@override:x\":i=9}\n"));
  EXPECT_EQ(b.getBlock(0u)->getInt("y"), 2);
  EXPECT_EQ(b.getBlock(0u)->getInt("x"), 1);
  EXPECT_EQ(b.getBlock(1u)->getInt("x"), 9);
  EXPECT_EQ(b.getBlock(1u)->paramCount(), 1u);
  // Positive indexes count from 1: [2] removes the block with n = 2 and leaves those with 1 and 3.
  ASSERT_TRUE(blk_parse(b, "a{n:i=1}\na{n:i=2}\na{n:i=3}\n\"@delete:a[2]\"{}\n"));
  ASSERT_EQ(b.blockCount(), 2u);
  EXPECT_EQ(b.getBlock(1u)->getInt("n"), 3);
  // A directive must be quoted, since '@' cannot start an unquoted name.
  EXPECT_FALSE(blk_parse(b, "@override:a{y:i=1}"));
  EXPECT_NE(rs.rep.last().find("expected identifier"), std::string::npos);
  // t is cloned from s and then deleted, so the next clone-last copies s again: s and u remain,
  // and u has its v.
  ASSERT_TRUE(blk_parse(b, "s{v:i=1}\n\"@clone-last:t\"{w:i=2}\n\"@delete-last\"{}\n\"@clone-last:u\"{}"));
  ASSERT_EQ(b.blockCount(), 2u);
  EXPECT_EQ(b.getBlock(1u)->getInt("v"), 1);
  // The second p and the only q are deleted and the unknown directive adds nothing, which leaves
  // the first p. The values after the delete directives are not used.
  ASSERT_TRUE(blk_parse(b, "p:i=1\np:i=2\nq:i=3\n\"@delete:p[2]\":i=0\n\"@delete-all:q\":i=0\n\"@other\":i=1\n"));
  EXPECT_EQ(b.paramCount(), 1u);
}

TEST(BlkParser, DirectiveMissesAreLogLines)
{
  LogCapture log;
  DataBlock b;
  // A directive without a target does not fail the load: the miss is logged with the file name and
  // parsing goes on. A directive without an index is reported as ordinal 1.
  ASSERT_TRUE(blk_parse(b, "\"@override:zz\":i=2\n\"@delete:zz\"{}\n\"@override-last\"{}\n", "f.blk"));
  EXPECT_TRUE(log.has_line(LOGLEVEL_ERR, "cannot find param <zz> (ordinal 1) for override in file f.blk"));
  EXPECT_TRUE(log.has_line(LOGLEVEL_ERR, "cannot find block zz (ordinal 1) for deletion in file f.blk"));
  EXPECT_TRUE(log.has_line(LOGLEVEL_ERR, "cannot find block for @override-last in file f.blk"));
}

TEST(BlkParser, OverrideTypeChange)
{
  LogCapture log;
  DataBlock b;
  ASSERT_TRUE(blk_parse(b, "x:i=1\n\"@override:x\":r=2\n", "f.blk"));
  // The refused override leaves the old value and type, and the load still succeeds.
  EXPECT_EQ(b.getInt("x"), 1);
  EXPECT_TRUE(log.has_line(LOGLEVEL_ERR, "different types (3 != 2) of param <x> (ordinal 1) for override in file f.blk"));
  DataBlock::allowVarTypeChange = true;
  ASSERT_TRUE(blk_parse(b, "x:i=1\ny:i=2\n\"@override:x\":r=2\n"));
  DataBlock::allowVarTypeChange = false;
  // With the switch on, the override replaces both type and value of x, and y after it stays, so
  // the count is still 2.
  EXPECT_EQ(b.getReal("x"), 2.f);
  EXPECT_EQ(b.paramCount(), 2u);
}

TEST(BlkParser, SyntaxMessagesAndLines)
{
  struct Case
  {
    const char *text, *message;
    int line;
  } cases[] = {
      {"a:i=1\n\n  :\n", "expected identifier", 3},
      {"a:\n=1", "expected type identifier", 2},
      {"a:zz=1", "unknown type", 1},
      {"a:i 1", "expected '='", 1},
      {"a:i=\nb:i=1", "unexpected CR/LF", 1},
      {"a:i[]=1", "expected '['", 1},
      {"// one\n// two\nq 1", "syntax error", 3},
      {"a{\nb:i=1\n", "unexpected EOF", 4}, // the loader ends every text with one more LF
      {"/* x\n\n", "unexpected EOF inside comment", 4},
      {"s:t=\"abc\n", "unclosed string", 1},
      {"}", "unexpected '}' in top block", 1},
  };
  for (const Case &c : cases)
  {
    ReportScope rs;
    DataBlock b;
    EXPECT_FALSE(blk_parse(b, c.text, "t.blk")) << c.text;
    // Only the start of the report is compared, up to the colon after the message; what follows is
    // left open.
    const std::string want = "BLK error 't.blk'," + std::to_string(c.line) + ": " + c.message + ":";
    EXPECT_EQ(rs.rep.last().substr(0, want.size()), want) << c.text << " => " << rs.rep.last();
  }
}

TEST(BlkParser, NestedCommentsAndLfLineCount)
{
  ReportScope rs;
  DataBlock b;
  // Comments nest, so the first closing mark ends only the inner comment and " c " is still
  // skipped.
  ASSERT_TRUE(blk_parse(b, "/* a /* b */ c */ x:i=1"));
  EXPECT_EQ(b.getInt("x"), 1);
  EXPECT_FALSE(blk_parse(b, "// c\n// d\n\nbad x", "t.blk"));
  EXPECT_EQ(rs.rep.last().substr(0, 16), "BLK error 't.blk");
  EXPECT_NE(rs.rep.last().find(",4: "), std::string::npos);
}

TEST(BlkParser, CommentsKeptAsParams)
{
  DataBlock::parseCommentsAsParams = true;
  DataBlock b;
  ASSERT_TRUE(blk_parse(b, "x:i=1 // c\n// lead\ny:i=2\n// before block\nblk{}\n"));
  DataBlock::parseCommentsAsParams = false;
  // x, its trailing comment, the leading comment and y make four params. The name tells a comment
  // behind a value from one on its own line, and the text keeps its leading space.
  ASSERT_EQ(b.paramCount(), 4u);
  EXPECT_STREQ(b.getParamName(1), "@\x0C\x11");
  EXPECT_STREQ(b.getStr(1u), " c");
  EXPECT_STREQ(b.getParamName(2), "@\x0C\x01");
  EXPECT_EQ(b.getInt("y"), 2);
  // The comment in front of blk is stored as a block, not as a param, which keeps its place before
  // blk.
  ASSERT_EQ(b.blockCount(), 2u);
  EXPECT_STREQ(b.getBlock(0u)->getBlockName(), "@\x0C\x01");
  EXPECT_STREQ(b.getBlock(1u)->getBlockName(), "blk");
}

// Unquoted names take a one-pass route for the usual `name:type=value` line; a quoted name
// always goes the general way. Both spellings of every case must give the same tree, the
// same verdict and the same number of reports, whatever the value's form.
TEST(BlkParser, PlainAndQuotedNamesReadAlike)
{
  const std::string longName(63, 'n');
  // A capital N stands for the name under test and must not occur elsewhere in a case. No verdict
  // is listed, since the quoted spelling serves as the reference for the plain one.
  const char *cases[] = {
      "N:i=5",
      "N : i = 5\t",
      "N:i=5;N:i=6",
      "N:i=5 ; N:r=1.25",
      "N:t=\"x\";N:i=2",
      "N:t=\"a b\" N:t=c",
      "N:t= // c",
      "N:t=/x",
      "N:t=a/b",
      "N:t=a // c\nN:t=b",
      "N:t=a /* c */ b",
      "N:t=a /* c\n */ b",
      "N:t= /* c */ b",
      "N:t=\"\"\"x\n y\"\"\"",
      "N:t=\"a~tb\"",
      "N:t='q'",
      "N:t=\"unclosed\nN:i=1",
      "N:t=\"\"",
      "N:i=}",
      "x{N:i=1}",
      "x{N:i=1;}",
      "x{N:t=v}",
      "x{N:t=\"v\"}",
      "N:i[]=[1 2]",
      "N:p3=1, 2, 3\r\nN:p3=4,5,6\r\n",
      "N:r=1.5\rN:r=2",
      "N:i=\n5",
      "N:i\n=5",
      "N\n:i=5",
      "N:b=yes\t\t\nN:b=no",
      "N:t=\x1Av",
      "N:q=1",
      "N:i=1\n\n\n  N:i=oops",
      "N:i=1\n  N:t=x\n  include",
      "N:i=1 // a\n// b\nN:i=2\n/* c */ N:i=3\nx{N:i=4 // d\n}",
      "N:m=[[1,0,0] [0,1,0] [0,0,1] [0,0,0]]",
      // siblings whose names change places (a name is first looked for where the last block
      // at the same depth had it)
      "a{N:i=1\nq:i=2}\nb{q:i=3\nN:i=4}\nc{N:i=5\nz:t=x\nd{z:i=6}}\ne{z:t=y\nN:i=7}",
      "x{ N:i=1 N:i=2 }",
      "N:i64=-5;N:i64=5",
      "N:c=1,2,3 // color",
  };
  // Replaces until no N is left, so a name that itself contained a capital N would never let the
  // loop end.
  auto spell = [](std::string text, const std::string &name)
  {
    for (size_t at; (at = text.find('N')) != std::string::npos;)
      text.replace(at, 1, name);
    return text;
  };
  for (int comments = 0; comments < 2; comments++)
  {
    DataBlock::parseCommentsAsParams = comments == 1;
    // Covers a one-letter name, a numbered one, and names of 63 and 64 characters.
    for (const char *c : cases)
      for (const std::string &name : {std::string("n"), std::string("param_10"), longName, longName + "n"})
      {
        const std::string plain = spell(c, name), quoted = spell(c, "\"" + name + "\"");
        DataBlock p, q;
        // Its own ReportScope makes the count cover this one parse only.
        auto parse = [](DataBlock &b, const std::string &text, size_t &reports)
        {
          ReportScope rs;
          const bool ok = blk_parse(b, text);
          reports = rs.rep.reports.size();
          return ok;
        };
        size_t reportsPlain = 0, reportsQuoted = 0;
        const bool okPlain = parse(p, plain, reportsPlain);
        const bool okQuoted = parse(q, quoted, reportsQuoted);
        EXPECT_EQ(okPlain, okQuoted) << plain;
        EXPECT_EQ(reportsPlain, reportsQuoted) << plain;
        // After a failed parse only the verdict and the number of reports are compared, not the
        // partial trees.
        if (okPlain && okQuoted)
        {
          EXPECT_EQ(blk_to_text(p), blk_to_text(q)) << plain;
        }
      }
  }
  DataBlock::parseCommentsAsParams = false;
}

// A name is first looked for where the last block at the same depth had its name at the
// same position: blocks whose names change places, depths and stores must still get the
// ids of their own names.
TEST(BlkParser, SiblingsWithNamesInOtherPlaces)
{
  DataBlock b;
  ASSERT_TRUE(blk_parse(b, "a{x:i=1\ny:i=2\nz:i=3}\nb{y:i=4\nx:i=5\nw:i=6}\nc{x:i=7\nd{x:i=8\ny:i=9}\nyy:i=10}\n"
                           "e{z:i=11\ny:i=12\nx:i=13}\n"));
  // Values are unique and the lookup defaults to -1, so a param filed under another name cannot
  // pass by chance.
  const struct
  {
    const char *block, *name;
    int value;
  } expected[] = {{"a", "x", 1}, {"a", "y", 2},   {"a", "z", 3},  {"b", "y", 4},  {"b", "x", 5}, {"b", "w", 6},
                  {"c", "x", 7}, {"c", "yy", 10}, {"e", "z", 11}, {"e", "y", 12}, {"e", "x", 13}};
  for (const auto &e : expected)
  {
    const DataBlock *blk = b.getBlockByName(e.block);
    ASSERT_NE(blk, nullptr) << e.block;
    EXPECT_EQ(blk->getInt(e.name, -1), e.value) << e.block << "." << e.name;
  }
  const DataBlock *d = b.getBlockByName("c")->getBlockByName("d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->getInt("x", -1), 8);
  EXPECT_EQ(d->getInt("y", -1), 9);
  // A second document into a fresh root: its names get ids of its own store.
  DataBlock other;
  ASSERT_TRUE(blk_parse(other, "a{q:i=1\nx:i=2}\n"));
  EXPECT_EQ(other.getBlockByName("a")->getInt("q", -1), 1);
  EXPECT_EQ(other.getBlockByName("a")->getInt("x", -1), 2);
}

TEST(BlkParser, SwitchesForDirectives)
{
  DataBlock b;
  DataBlock::parseOverridesNotApply = true;
  // With this switch the directive is kept as an ordinary param beside x, hence two params.
  ASSERT_TRUE(blk_parse(b, "x:i=1\n\"@override:x\":i=2\n"));
  DataBlock::parseOverridesNotApply = false;
  EXPECT_EQ(b.paramCount(), 2u);
  DataBlock::parseOverridesIgnored = true;
  // With this one, params and blocks whose name starts with '@' are dropped, even @x, which is no
  // known directive.
  ASSERT_TRUE(blk_parse(b, "x:i=1\n\"@override:x\":i=2\n\"@x\"{y:i=1}\n"));
  DataBlock::parseOverridesIgnored = false;
  EXPECT_EQ(b.paramCount(), 1u);
  EXPECT_EQ(b.blockCount(), 0u);
  DataBlock::parseIncludesAsParams = true;
  // The include is stored as a param named @include instead of being followed, and the writer
  // turns it back into an include line.
  ASSERT_TRUE(blk_parse(b, "include \"other.blk\"\n"));
  DataBlock::parseIncludesAsParams = false;
  EXPECT_STREQ(b.getStr("@include"), "other.blk");
  EXPECT_EQ(blk_to_text(b, true), "include \"other.blk\";");
}

TEST(BlkParser, UntypedParams)
{
  DataBlock b;
  // The length 27 is 8 characters for the first line, 18 for the second and the literal's closing
  // NUL, at which the text ends.
  ASSERT_TRUE(b.loadTextWithFlags("a=hello\n\"@override:a\"=bye\n", 27, BLK_LOAD_UNTYPED_PARAMS));
  EXPECT_STREQ(b.getStr("a"), "bye");
  // The flag holds for this load alone: the process-wide switch stays off, and the next parse of
  // an untyped param fails.
  EXPECT_FALSE(DataBlock::allowUntypedParams.load());
  ReportScope rs;
  EXPECT_FALSE(blk_parse(b, "a=hello"));
}

TEST(BlkParser, CloneLastChecksBlockLimit)
{
  std::string text;
  // 65535 blocks are the most a block can hold, so the text fills it exactly and the clone would
  // be one too many. The blocks read before the failure stay.
  for (int i = 0; i < 65535; i++)
    text += "b{}\n";
  text += "\"@clone-last:c\"{}\n";
  ReportScope rs;
  DataBlock b;
  EXPECT_FALSE(blk_parse(b, text));
  EXPECT_NE(rs.rep.last().find("blocks count exceeds maximum value"), std::string::npos);
  EXPECT_EQ(b.blockCount(), 65535u);
}

TEST(BlkParser, ParamLimit)
{
  std::string text;
  // One more param than the 65535 allowed for blocks. One name and one type throughout, so a type
  // conflict cannot be what stops the load.
  for (int i = 0; i < 65536; i++)
    text += "p:i=1\n";
  ReportScope rs;
  DataBlock b;
  EXPECT_FALSE(blk_parse(b, text));
  EXPECT_NE(rs.rep.last().find("parameters count exceeds maximum value"), std::string::npos);
}

TEST(BlkParser, NestingIsBounded)
{
  ReportScope rs;
  DataBlock b;
  // Very deep nesting must end in a failed load, not in exhausted stack. The second text goes
  // 10000 levels deep to get the depth message, and 100 levels must still pass.
  EXPECT_FALSE(blk_parse(b, std::string(100000, 'a') + std::string(100000, '{')));
  EXPECT_FALSE(blk_parse(b,
                         []
                         {
                           std::string t;
                           for (int i = 0; i < 10000; i++)
                             t += "a{";
                           return t;
                         }()));
  EXPECT_NE(rs.rep.last().find("blocks nesting exceeds maximum depth"), std::string::npos);
  std::string ok;
  for (int i = 0; i < 100; i++)
    ok += "a{";
  ok += std::string(100, '}');
  EXPECT_TRUE(blk_parse(b, ok));
}

// --- Outside oracles -----------------------------------------------------------------

TEST(BlkParser, RealsRoundExactlyToNearestFloat)
{
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(99);
  // Ties and range ends. 16777217 lies halfway between two floats and goes to the even one,
  // 16777216. 3.4028236e38 rounds up to infinity, and 7e-46 is just under half the smallest
  // subnormal, so it becomes zero.
  std::vector<std::string> texts = {"16777217", "16777219", "0.1", "3.4028235e38", "3.4028236e38", "1e-45", "7e-46",
                                    "1.17549435e-38", "-2.5", "0", "1e-400", "123456789012345678901234567890",
                                    // around the short-decimal route: a mantissa of 2^24 and one more, nine and
                                    // ten digits, leading zeros, negative zero
                                    "16777216", "1677721.6", "0.16777216", "0.16777217", "1.6777217", "999999999", "0.000000001",
                                    "0.0000000001", "00012.50", "-0", "-0.0", "1132.3", "630.516"};
  // Short decimals as documents write them: up to eight digits, split anywhere.
  for (int i = 0; i < 300; i++)
  {
    std::string digits = std::to_string(rng() % 100000000);
    // The point may fall before, inside or after the digits: 630516 split at 3 gives 630.516,
    // split at 0 it gives 0.630516, and split at 6 it stays whole.
    const size_t point = rng() % (digits.size() + 1);
    if (point == 0)
      digits = "0." + digits;
    else if (point < digits.size())
      digits.insert(point, ".");
    texts.push_back(rng() % 4 == 0 ? "-" + digits : digits);
  }
  for (int i = 0; i < 300; i++)
  {
    std::string t = std::to_string(rng() % 100000000);
    if (rng() % 2)
      t += "." + std::to_string(rng());
    // Exponents run from -45 to 44, which reaches past both ends of the float range.
    if (rng() % 2)
      t += "e" + std::to_string(int(rng() % 90) - 45);
    if (rng() % 3 == 0)
      t = "-" + t;
    texts.push_back(t);
  }
  std::string input, ours;
  for (const std::string &t : texts)
  {
    DataBlock b;
    ASSERT_TRUE(blk_parse(b, "r:r=" + t)) << t;
    const float f = b.getReal("r");
    uint32_t bits;
    // Comparing bit patterns keeps printing from hiding a wrong last bit and tells -0 from 0.
    memcpy(&bits, &f, 4);
    input += t + "\n";
    ours += std::to_string(bits) + "\n";
  }
  // Fraction keeps the decimal exact, so the only rounding is the one round() call, which sends
  // ties to even. For 16777217, e is 24 and the quotient 8388608.5 becomes 8388608, which stands
  // for 16777216. Holding e at -126 or above gives the subnormals.
  const char *py = R"(import sys
from fractions import Fraction
def f32bits(s):
    q = Fraction(s)
    sign = 0x80000000 if q < 0 or s.startswith('-') else 0
    q = abs(q)
    if q == 0:
        return sign
    e = q.numerator.bit_length() - q.denominator.bit_length()
    if Fraction(2) ** e > q:
        e -= 1
    if Fraction(2) ** (e + 1) <= q:
        e += 1
    e = max(e, -126)
    m = round(q / Fraction(2) ** (e - 23))
    if m >= 2 ** 24:
        m //= 2
        e += 1
    if e > 127:
        return sign | 0x7F800000
    if m < 2 ** 23:
        return sign | m
    return sign | ((e + 127) << 23) | (m - 2 ** 23)
for line in sys.stdin.read().split():
    print(f32bits(line))
)";
  const testutil::ProcessResult r = testutil::run_python(py, {}, input);
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(ours, r.out);
}

TEST(BlkParser, IntegersWrapLikePythonModulo)
{
  std::mt19937_64 rng(5);
  // Overflow does not fail the load; the low bits are kept. 4294967296 becomes 0 as an int and
  // stays whole as i64, while -2147483649 becomes 2147483647 as an int.
  std::vector<std::string> texts = {"4294967295", "4294967296", "-2147483649", "0xFFFFFFFFFFFFFFFFFF", "99999999999999999999999"};
  for (int i = 0; i < 200; i++)
  {
    std::string t = std::to_string(rng()) + std::to_string(rng() % 1000000);
    if (rng() % 3 == 0)
      t = "-" + t;
    // The hex text replaces t together with any minus sign, since negative hex is rejected.
    if (rng() % 4 == 0)
    {
      char hex[40];
      snprintf(hex, sizeof(hex), "0x%llx%x", (unsigned long long)rng(), unsigned(rng() % 4096));
      t = hex;
    }
    texts.push_back(t);
  }
  std::string input, ours;
  for (const std::string &t : texts)
  {
    DataBlock b;
    // The same digits are read as 32-bit and as 64-bit, so one text checks both widths.
    ASSERT_TRUE(blk_parse(b, "i:i=" + t + "\nl:i64=" + t)) << t;
    input += t + "\n";
    ours += std::to_string(b.getInt("i")) + " " + std::to_string(b.getInt64("l")) + "\n";
  }
  // Python integers have no size limit, so its modulo, never negative here, gives the exact low
  // bits; signed() then subtracts 2^bits when the top bit is set.
  const char *py = R"(import sys
def signed(v, bits):
    v %= 1 << bits
    return v - (1 << bits) if v >> (bits - 1) else v
for t in sys.stdin.read().split():
    v = int(t, 16) if t.startswith('0x') else int(t)
    print(signed(v, 32), signed(v, 64))
)";
  const testutil::ProcessResult r = testutil::run_python(py, {}, input);
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(ours, r.out);
}
} // namespace

namespace
{
// Parses on several threads while another flips the process-wide switches: each parse reads
// them as they are at that moment, and nothing races.
TEST(BlkConcurrency, ParsesWhileSwitchesChange)
{
  std::atomic<bool> stop{false};
  std::thread flipper(
      [&]
      {
        // The two low bits of i drive the two switches, so all four combinations come round while
        // the workers parse.
        for (int i = 0; !stop.load(); i++)
        {
          DataBlock::parseCommentsAsParams = i & 1;
          DataBlock::parseIncludesAsParams = i & 2;
        }
      });
  std::vector<std::thread> workers;
  std::atomic<int> good{0};
  for (int t = 0; t < 3; t++)
    workers.emplace_back(
        [&]
        {
          ReportScope rs;
          for (int i = 0; i < 200; i++)
          {
            DataBlock b;
            // The result must not depend on the switches: a kept comment adds a param, but x still
            // reads 1.
            if (blk_parse(b, "x:i=1 // c\nblk{y:t=\"v\"}\n") && b.getInt("x") == 1)
              good++;
          }
        });
  // The workers are joined before stop is set, so the switches keep changing for as long as any of
  // them parses.
  for (std::thread &w : workers)
    w.join();
  stop = true;
  flipper.join();
  // The flipper may stop at any combination, so both switches are reset, and only after the join,
  // when nothing else writes them.
  DataBlock::parseCommentsAsParams = false;
  DataBlock::parseIncludesAsParams = false;
  // Three workers with 200 parses each.
  EXPECT_EQ(good.load(), 600);
}
} // namespace
