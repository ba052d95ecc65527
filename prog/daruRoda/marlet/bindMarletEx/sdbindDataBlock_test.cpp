/*
 * Runs short scripts against the script-side DataBlock class and compares the text of each result
 * with an expected string. A fixture registers the modules, turns off the process-wide fatal
 * switches and supplies the runner; most behaviour is pinned by tables of script body and expected
 * text, and a few tests work on the VM stack directly. Where a written answer would be weak, the
 * expectation comes from elsewhere: the engine's own printer, an engine document driven through
 * the same random steps, or numpy for the colour rule. The switches are static engine state shared
 * by the tests of the process, so the fixture has to put back what it or a test changes.
 */
#include "prog/daruRoda/marlet/bindMarletEx/sdbindDataBlock.h"

#include "prog/daruRoda/marlet/bindMarletEx/sdbindDataBlockShared.h"

#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanMath.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/log/logCapture.h"
#include "prog/engine/memory/memAlloc.h"
#include "script/stdlib/sdModulesTestUtil.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

namespace
{
using sdmodulestest::ModulesFixture;

// The script environment for one test. Construction saves the fatal switches, SetUp clears them
// and binds the modules, and TearDown restores them before the base fixture is torn down.
class DataBlockModule : public ModulesFixture
{
protected:
  void SetUp() override
  {
    ModulesFixture::SetUp();
    // As the launcher sets them: no BLK report stops the process.
    for (std::atomic<bool> *flag : fatalSwitches())
      *flag = false;
    mods->registerIoLib();
    bindmarlet::bind_orvan_math(mods);
    // fileOps is read here, so a derived fixture has to choose its value before it calls this
    // SetUp; changing it afterwards has no effect on the class already bound.
    ASSERT_TRUE(bindmarlet::bind_datablock(*mods, fileOps));
  }
  void TearDown() override
  {
    // SwitchesAreProcessWide leaves this static true, and a later test in the same process would
    // then parse includes differently. It is the one parse switch reset here, so a test that sets
    // another has to restore it as well.
    DataBlock::parseIncludesAsParams = false;
    for (size_t i = 0; i < fatalSwitches().size(); i++)
      *fatalSwitches()[i] = savedFatal[i];
    ModulesFixture::TearDown();
  }

public:
  // Scripts see the math module as m and the class as DataBlock, which is why the bodies in the
  // tables need no require of their own.
  std::string run(const std::string &body) { return runWithModules({{"orvan.math", "m"}, {"DataBlock", "DataBlock"}}, body); }

protected:
  // TearDown pairs this list with savedFatal by index. The order may change, but it has to be the
  // same in both calls; a switch added here is saved, cleared and restored without further edits.
  static std::vector<std::atomic<bool> *> fatalSwitches()
  {
    return {&DataBlock::missingFileIsFatal, &DataBlock::parseErrorIsFatal, &DataBlock::typeConflictIsFatal,
            &DataBlock::missingParamIsFatal, &DataBlock::wrongTypeQueryIsFatal};
  }
  // The initializer runs when the fixture object is constructed, before SetUp clears the switches,
  // so it captures the values the process had before the test. Taking the copy inside SetUp after
  // the loop would save false for each and TearDown would restore nothing.
  std::vector<bool> savedFatal = []
  {
    std::vector<bool> v;
    for (std::atomic<bool> *flag : fatalSwitches())
      v.push_back(*flag);
    return v;
  }();
  bool fileOps = true;
};

// One script and the text its result must print as. Arrays print in brackets with their strings
// quoted, a float without a fraction prints like an integer (2.0 gives 2), and a raised error
// prints as "ERROR: " followed by its message.
struct Case
{
  const char *body;
  const char *expected;
};

// Uses EXPECT, not ASSERT, so one failing row does not hide the rows after it; the body is printed
// with the failure because the rows have no names.
void run_table(DataBlockModule &fixture, const std::vector<Case> &cases)
{
  for (const Case &c : cases)
    EXPECT_EQ(fixture.run(c.body), c.expected) << c.body;
}

// Reading, assigning, creating, selecting and walking slots by name.
TEST_F(DataBlockModule, SlotsByName)
{
  // The rows fix how the two assignment forms differ: <- appends another parameter, while = sets
  // the existing one, so 1 then 2 gives [1, 2] with <- but a single 2 with =. An int parameter
  // assigned 3000000000 turns into i64 and stays i64 when 5 follows, whereas a string assigned to
  // an int is refused and the 1 remains. When a block and a parameter share a name, a plain read
  // returns the block and % returns the parameters. The foreach row shows blocks coming before
  // parameters, whatever order they were added in.
  run_table(
      *this,
      {
          {"let b = DataBlock()\nlocal n = 0\nforeach (k, v in b) n++\nreturn [b.len(), n, (b % \"x\").len(), b.__getVersion()]",
           "[0, 0, 0, 2]"},
          {"let b = DataBlock()\nreturn b.x", "ERROR: the index 'x' (type='string') does not exist"},
          {"let b = DataBlock()\nb.a <- 1\nb.a <- 2\nreturn [b.a, b % \"a\"]", "[1, [1, 2]]"},
          {"let b = DataBlock()\nb.a <- 1\nb.a <- 2\nforeach (k, v in b) {}\nreturn 0",
           "ERROR: Can't use foreach with datablock, it contains non-unique name 'a'"},
          {"let b = DataBlock()\nb.a = 1\nb.a = 2\nreturn [b.len(), b.a]", "[1, 2]"},
          {"let b = DataBlock()\nb.i = 5\nb.l = 3000000000\nb.r = 1.5\nb.s = \"t\"\nb.t = true\n"
           "return [0, 1, 2, 3, 4].map(@(i) b.getParamTypeAnnotation(i))",
           "[\"i\", \"i64\", \"r\", \"t\", \"b\"]"},
          {"let b = DataBlock()\nb.c = m.Color4(0.5, 1.0, -2.0, 3.0)\nlet c = b.c\n"
           "return [b.getParamTypeAnnotation(0), c.r == 128.0 / 255, c.g, c.b, c.a, b.getE3dcolor(\"c\", m.E3DCOLOR()).u]",
           "[\"c\", true, 1, 1, 1, 4286644223]"},
          {"let b = DataBlock()\nb.x = 1\nb.x <- 2\nb.addBlock(\"x\")\nb.x = null\nreturn [b.paramCount(), b.blockCount()]",
           "[0, 1]"},
          {"let b = DataBlock()\nb.n = 1\nb.n = \"s\"\nreturn b.n", "1"},
          {"let b = DataBlock()\nb.n = 1\nb.n = 3000000000\nlet a1 = b.getParamTypeAnnotation(0)\nb.n = 5\n"
           "return [a1, b.getParamTypeAnnotation(0), b.n]",
           "[\"i64\", \"i64\", 5]"},
          {"let src = DataBlock()\nsrc.v = 1\nlet b = DataBlock()\nb.sub = src\nb.sub2 <- src\nsrc.v = 2\n"
           "return [b.sub.v, b.sub2.v, b.blockCount()]",
           "[1, 1, 2]"},
          {"let b = DataBlock()\nb.addBlock(\"x\").v <- 1\nb.x <- 7\nreturn [b.x.v, b % \"x\"]", "[1, [7]]"},
          {"let b = DataBlock()\nb.len <- 9\nreturn [typeof b.len, b.getParamValue(0)]", "[\"function\", 9]"},
          {"let b = DataBlock()\nb.p2 = m.Point2(1, 2)\nb.p3 = m.Point3(1, 2, 3)\nb.p4 = m.Point4(1, 2, 3, 4)\n"
           "b.ip2 = m.IPoint2(1, 2)\nb.ip3 = m.IPoint3(1, 2, 3)\nb.tm = m.TMatrix()\n"
           "return [b.p2.y, b.p3.z, b.p4.w, b.ip2.y, b.ip3.z, b.len(), b.getParamTypeAnnotation(5)]",
           "[2, 3, 4, 2, 3, 6, \"m\"]"},
          {"let b = DataBlock()\nb.a <- 1\nb.addBlock(\"s\")\nb.z <- \"q\"\nlet keys = []\n"
           "foreach (k, v in b) keys.append(k)\nreturn keys",
           "[\"s\", \"a\", \"z\"]"},
      });
}

// Values that cannot be stored are logged and the script goes on.
TEST_F(DataBlockModule, UnstorableValuesAreLogged)
{
  // The capture has to exist before the script runs, since the reports are produced during the run
  // and the script itself sees no error.
  LogCapture capture;
  // The final 0 proves that none of the three values left a parameter behind: an E3DCOLOR and an
  // IPoint4 are refused by slot assignment, although the typed setters accept both types.
  EXPECT_EQ(run("let b = DataBlock()\nb.c = m.E3DCOLOR()\nb.q = m.IPoint4(1, 2, 3, 4)\nb.a = [1]\nreturn b.len()"), "0");
  const std::string text = capture.text();
  EXPECT_NE(text.find("Invalid instance type passed as value of 'c'"), std::string::npos) << text;
  EXPECT_NE(text.find("Invalid instance type passed as value of 'q'"), std::string::npos) << text;
  EXPECT_NE(text.find("Invalid type 8000040 passed as value of 'a'"), std::string::npos) << text;
}

// The typed methods, their argument kinds and their receivers.
TEST_F(DataBlockModule, TypedMethods)
{
  // Type rules seen here: setInt with 4294967296 creates an i64, and a later setInt of 5 keeps it
  // i64, while setInt64 on an existing int keeps it int. Reading or setting with the wrong type
  // gives the default or a failed set and leaves the value alone. Float arguments are cut toward
  // zero, so 2.9 stores 2 and block index 1.7 selects block 1. removeBlock drops both blocks named
  // "b" at once, hence true, then false, then a count of 0. Color4(1, 0, 0, 1) reads back as
  // 4294901760, which is 0xFFFF0000.
  run_table(
      *this,
      {
          {"let b = DataBlock()\nb.x = \"5\"\nreturn [b.getReal(\"x\", 2.0), b.getStr(\"x\", \"d\")]", "[2, \"5\"]"},
          {"let b = DataBlock()\nb.x <- \"5\"\nb.addReal(\"x\", 1.0)\nreturn b.getReal(\"x\", 2.0)", "2"},
          {"let b = DataBlock()\nb.l = 5000000000\nb.i = -1\nb.f = 1.5\nreturn [b.getInt(\"l\"), b.getInt(\"i\"), "
           "b.getInt(\"f\", 7)]",
           "[5000000000, -1, 7]"},
          {"let b = DataBlock()\nb.setInt(\"a\", 4294967296)\nlet t1 = b.getParamTypeAnnotation(0)\nb.setInt(\"a\", 5)\n"
           "b.setInt64(\"c\", 5)\nb.setInt(\"d\", 1)\nb.setInt64(\"d\", 5)\n"
           "return [t1, b.getParamTypeAnnotation(0), b.a, b.getParamTypeAnnotation(1), b.getParamTypeAnnotation(2)]",
           "[\"i64\", \"i64\", 5, \"i64\", \"i\"]"},
          {"let b = DataBlock()\nb.s = \"x\"\nreturn [b.setReal(\"s\", 1.0), b.s]", "[0, \"x\"]"},
          {"let b = DataBlock()\nb.setInt(\"n\", 2.9)\nb.addNewBlock(\"a\")\nb.addNewBlock(\"b\")\n"
           "return [b.n, b.getBlock(1.7).getBlockName(), b.getBlock(-1)]",
           "[2, \"b\", null]"},
          {"let b = DataBlock()\nreturn b.getStr(\"x\", 1)", "ERROR: Wrong argument type, expected 'string', got 'integer'"},
          {"let b = DataBlock()\nreturn b.getBool(\"x\", \"yes\")", "true"},
          {"let b = DataBlock()\nb.addNewBlock(\"b\")\nb.addNewBlock(\"b\")\nlet first = b.getBlock(0)\n"
           "return [b.blockCount(), b.addBlock(\"b\") == first, b.removeBlock(\"b\"), b.removeBlock(\"b\"), b.blockCount()]",
           "[2, true, true, false, 0]"},
          {"let b = DataBlock()\nb.a = 1\nreturn [b.getParamTypeAnnotation(1), b.getParamValue(1), b.getParamName(1), "
           "b.getParamName(0)]",
           "[null, null, null, \"a\"]"},
          {"let b = DataBlock()\nb.a = 1\nb.b = 2\nb.setParamsFrom(b)\nreturn b.paramCount()", "0"},
          {"let s = DataBlock()\ns.ip = m.IPoint2(3, 4)\ns.c = m.Color4(1, 0, 0, 1)\nlet b = DataBlock()\n"
           "b.setParamFrom(\"x\", s, 0)\nb.setParamFrom(\"y\", s, 1)\nb.setParamFrom(\"z\", s, 9)\n"
           "return [b.getParamTypeAnnotation(0), b.getParamTypeAnnotation(1), b.paramCount(), b.getE3dcolor(\"y\", "
           "m.E3DCOLOR()).u]",
           "[\"ip2\", \"c\", 2, 4294901760]"},
          {"let b = DataBlock()\nlet r = [b.getBlockName()]\nb.changeBlockName(\"root\")\nr.append(b.getBlockName())\n"
           "b.changeBlockName(\"\")\nr.append(b.getBlockName())\nreturn r",
           "[null, \"root\", \"root\"]"},
          {"let b = DataBlock()\nlet s = b.addBlock(\"s\")\ns.v = 1\ns.reset()\nlet n1 = s.paramCount()\ns.clearData()\n"
           "return [n1, s.paramCount(), s.getBlockName()]",
           "[1, 0, \"s\"]"},
          // A parameter copied within its own block: the value is taken before the block grows.
          {"let b = DataBlock()\nb.s = \"a fairly long text that the store keeps in its data area\"\n"
           "for (local i = 0; i < 40; i++) b.setParamFrom($\"c{i}\", b, 0)\nreturn [b.c39 == b.s, b.paramCount()]",
           "[true, 41]"},
          // Indices outside the 32-bit range, and NaN, read as -2147483648: out of range.
          {"let b = DataBlock()\nb.addBlock(\"s\")\nb.a = 1\n"
           "return [b.getBlock(1e20), b.getBlock(1e38 * 10 - 1e38 * 10), b.getParamName(-1e30), b.removeBlockById(4294967296.0)]",
           "[null, null, null, false]"},
          {"return DataBlock.getBlock(0)", "ERROR: wrong type (DataBlock expected, got class)"},
          {"return DataBlock.findParam(\"x\")", "ERROR: Wrong argument type, expected 'DataBlock', got 'class'"},
          {"let b = DataBlock()\nb.a = 1\nreturn [b.findParam(\"a\"), b.findParam(\"zz\"), b.paramExists(\"a\"), "
           "b.blockExists(\"a\")]",
           "[0, -1, true, false]"},
          {"let b = DataBlock()\nb.setIPoint3(\"i\", m.IPoint3(1, 2, 3))\nb.addIPoint4(\"j\", m.IPoint4(1, 2, 3, 4))\n"
           "return [b.getIPoint3(\"i\", m.IPoint3()).z, b.getIPoint4(\"j\", m.IPoint4()).w, b.getParamTypeAnnotation(1)]",
           "[3, 4, \"ip4\"]"},
          {"let b = DataBlock()\nb.setPoint3(\"p\", m.Point3(1, 2, 3))\nreturn [b.getPoint3(\"p\", m.Point3()).y, "
           "b.getPoint2(\"p\", m.Point2(7, 8)).x]",
           "[2, 7]"},
          {"let b = DataBlock()\nreturn b.setTm(\"t\", m.Point3())",
           "ERROR: Wrong argument type, expected 'TMatrix', got 'Point3'"},
          {"let b = DataBlock()\nb.a = 1\nb.addNewBlock(\"s\")\nreturn [b.getBlock(0) == b.getBlock(0), b.getBlockByName(\"q\"), "
           "b.getBlockByNameEx(\"q\") == b.getBlockByNameEx(\"q\"), b.getBlockByNameEx(\"q\").len()]",
           "[true, null, true, 0]"},
      });
}

// Cloning and copying give independent documents.
TEST_F(DataBlockModule, ClonesAndCopies)
{
  // The source is changed after the copies are made, so a copy that still shared the document
  // would return 2 instead of 1. A clone of the sub-block also keeps its name "s", even though it
  // is now the root of its own document.
  run_table(*this,
            {
                {"let b = DataBlock()\nlet s = b.addBlock(\"s\")\ns.v = 1\nlet c = clone s\nlet d = DataBlock(s)\ns.v = 2\n"
                 "return [c.v, d.v, c.getBlockName(), s.v]",
                 "[1, 1, \"s\", 2]"},
                {"return DataBlock(m.Point2())", "ERROR: Copy constructor requires DataBlock as argument"},
                {"let b = DataBlock()\nlet c = clone b\nreturn [c.len(), c == b]", "[0, false]"},
            });
}

// Text forms: formatting with its options and loading with its reports.
TEST_F(DataBlockModule, FormatAndLoadText)
{
  // The second argument of loadFromText limits how many characters are parsed: -1 takes the whole
  // text, and a length beyond the end, such as 100, is accepted. With 5, "a:i=1\nb:i=2" is cut to
  // "a:i=1", so one parameter is loaded. An option of the wrong type, here init_indent as a
  // string, gives the same output as the default.
  run_table(*this, {
                       {"let b = DataBlock()\nb.loadFromText(\"a:i=1\\ns{b:i=2\\nt{c:i=3}}\\n\", 100)\n"
                        "return [b.formatAsString({max_level_depth = 1}) == b.formatAsString(0, 1), "
                        "b.formatAsString({init_indent = \"x\"}) == b.formatAsString()]",
                        "[true, true]"},
                       {"let b = DataBlock()\nreturn [b.loadFromText(\"\", 0), b.len()]", "[true, 0]"},
                       {"let b = DataBlock()\nb.loadFromText(\"a:i=1\\nb:i=2\", -1)\nreturn b.len()", "2"},
                       {"let b = DataBlock()\nb.loadFromText(\"a:i=1\\nb:i=2\", 5)\nreturn b.len()", "1"},
                       {"let b = DataBlock()\nreturn b.loadFromText(\"a{\", 2)",
                        "ERROR: Failed to load BLK\n[E] BLK error '',2: unexpected EOF:\n\nunknown\n\n"},
                   });
}

// formatAsString against the engine's own limited printer, cut by depth and lines.
TEST_F(DataBlockModule, FormatMatchesPrintLimited)
{
  // This text is written a second time, escaped for the script, where the body is built below. The
  // two must stay identical, or the comparison fails for a reason that has nothing to do with the
  // printer.
  const char *text = "a:i=1\ns{b:i=2\nt{c:r=3\nd:t=\"x\"}}\nz:b=yes\n";
  DataBlock oracle;
  ASSERT_TRUE(oracle.loadText(text, strlen(text)));
  // Each row holds initial indent, maximum depth and maximum lines, the argument order of
  // formatAsString, with -1 for no limit. printLimited takes the same three in the reverse order.
  const int options[][3] = {{0, -1, -1}, {2, 1, -1}, {0, -1, 2}, {1, 0, 3}};
  for (const auto &o : options)
  {
    DynamicMemGeneralSaveCB out(default_heap(), 0, 2048);
    // The script passes -1 for unlimited lines, but the engine's line count is unsigned, so a
    // negative value is replaced by INT32_MAX. The row {0, -1, 2} therefore asks for two lines at
    // full depth, and {2, 1, -1} for a depth of 1 with no line limit.
    oracle.printLimited(out, o[2] < 0 ? uint32_t(INT32_MAX) : uint32_t(o[2]), o[1], o[0]);
    // The saver's buffer is built into a string by its size rather than read as a C string, with
    // an empty literal standing in when data is null.
    std::string expected(out.data ? out.data : "", size_t(out.dataSize));
    // The runner shows a string result between quotes without escaping what is inside, so the
    // expected text gets bare quotes around it and the inner "x" is left as it is.
    std::string quoted = "\"";
    quoted += expected + "\"";
    const std::string got =
        run(std::string("let b = DataBlock()\nb.loadFromText(\"") + "a:i=1\\ns{b:i=2\\nt{c:r=3\\nd:t=\\\"x\\\"}}\\nz:b=yes\\n" +
            "\", 1000)\nreturn b.formatAsString(" + std::to_string(o[0]) + ", " + std::to_string(o[1]) + ", " +
            std::to_string(o[2]) + ")");
    EXPECT_EQ(got, quoted) << o[0] << " " << o[1] << " " << o[2];
  }
}

// Files: load, tryLoad, save; and the module without file operations.
TEST_F(DataBlockModule, FilesLoadAndSave)
{
  // The scripts load "good" and "broken" without the extension, so these rows also cover the
  // lookup that adds .blk. The first row keeps b.x at 1 because a tryLoad that finds no file does
  // not clear the block.
  put("good.blk", "v:i=7\n");
  put("broken.blk", "v{\n");
  run_table(
      *this,
      {
          {"let b = DataBlock()\nb.x = 1\nreturn [b.tryLoad(\"nothing\"), b.x]", "[false, 1]"},
          {"let b = DataBlock()\nreturn [b.load(\"good\"), b.v]", "[true, 7]"},
          {"let b = DataBlock()\nreturn b.tryLoad(\"broken\", true)", "false"},
          {"let b = DataBlock()\nb.q = 3\nlet r1 = b.saveToTextFile(\"out.blk\")\nlet c = DataBlock()\nc.load(\"out.blk\")\n"
           "return [r1, c.q]",
           "[true, 3]"},
      });
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
  // wording after "[E] " is left open.
  const std::string missing = run("let b = DataBlock()\nreturn b.load(\"nothing\")");
  EXPECT_EQ(missing.rfind("ERROR: Failed to load 'nothing':\n[E] ", 0), 0u) << missing;
}

TEST_F(DataBlockModule, SwitchesAreProcessWide)
{
  // The switch is set through the class with the integer 1, which is taken as true, and the
  // comments switch is read through an instance, showing that both receivers work. The C++ static
  // is then checked directly, which proves the binding does not keep a copy of its own.
  EXPECT_EQ(run("DataBlock.setParseIncludesAsParams(1)\nreturn [DataBlock.getParseIncludesAsParams(), "
                "DataBlock().getParseCommentsAsParams()]"),
            "[true, false]");
  EXPECT_TRUE(DataBlock::parseIncludesAsParams);
}

// The same fixture with file operations refused at binding time.
class DataBlockNoFiles : public DataBlockModule
{
protected:
  void SetUp() override
  {
    // Must come before the base SetUp, which passes the flag to the binding.
    fileOps = false;
    DataBlockModule::SetUp();
  }
};

// good.blk really exists, so the refusal cannot be mistaken for a missing file. The last row shows
// that loading from text and formatting stay available, since neither touches a file.
TEST_F(DataBlockNoFiles, FileMethodsRefuse)
{
  put("good.blk", "v:i=7\n");
  run_table(*this, {
                       {"let b = DataBlock()\nreturn b.load(\"good\")", "ERROR: file operations not allowed"},
                       {"let b = DataBlock()\nreturn b.saveToTextFile(\"x.blk\")", "ERROR: file operations not allowed"},
                       {"let b = DataBlock()\nb.loadFromText(\"a:i=1\", 5)\nreturn b.formatAsString()", "\"a:i=1\n\""},
                   });
}

// Views keep their document alive; destroyed blocks detach their views; the shared empty
// block refuses changes. ASan watches every case.
TEST_F(DataBlockModule, ViewLifetimes)
{
  const std::string gone = std::string("ERROR: ") + bindmarlet::DATABLOCK_VIEW_DETACHED;
  const std::string shared = std::string("ERROR: ") + bindmarlet::DATABLOCK_SHARED_EMPTY;
  // The function's local b is gone when s is used, so the view's shared document is what keeps the
  // block alive. Both a read of the old value and a new write are tried.
  run_table(*this, {
                       {"let make = function() { let b = DataBlock()\nb.addBlock(\"s\").v = 5\nreturn b.s }\nlet s = make()\n"
                        "s.w = 6\nreturn [s.v, s.w]",
                        "[5, 6]"},
                   });
  // Each body takes a view, destroys its block by a different route and then uses the view, which
  // must raise the detached message instead of touching freed memory. Several hold a view two
  // levels down, because destroying a block also destroys what is below it. In the setFrom and b.s
  // = DataBlock() rows the block s is replaced or overwritten, and the view that must fail is that
  // of its child c. The last row passes the detached view as an argument, not as the receiver.
  const char *detaching[] = {
      "let b = DataBlock()\nlet s = b.addBlock(\"s\")\nb.removeBlock(\"s\")\nb.addBlock(\"t\")\nreturn s.len()",
      "let b = DataBlock()\nlet s = b.addBlock(\"s\").addBlock(\"deep\")\nb.removeBlockById(0)\nreturn s.v",
      "let b = DataBlock()\nlet s = b.addBlock(\"s\")\nb.clearData()\nreturn s.getBlockName()",
      "let b = DataBlock()\nlet s = b.addBlock(\"s\")\nb.reset()\nreturn s.paramCount()",
      "let b = DataBlock()\nlet s = b.addBlock(\"s\")\nb.loadFromText(\"q:i=1\", 5)\nreturn s.paramCount()",
      "let b = DataBlock()\nlet s = b.addBlock(\"s\")\nlet c = s.addBlock(\"c\")\nb.setFrom(s)\nreturn c.paramCount()",
      "let b = DataBlock()\nlet s = b.addBlock(\"s\")\nlet c = s.addBlock(\"c\")\nb.s = DataBlock()\nreturn c.paramCount()",
      "let b = DataBlock()\nlet s = b.addBlock(\"s\")\nlet c = DataBlock()\nb.removeBlock(\"s\")\nreturn c.setFrom(s)",
  };
  put("good.blk", "v:i=7\n");
  for (const char *body : detaching)
    EXPECT_EQ(run(body), gone) << body;
  // A load replaces the content; a tryLoad of a missing file leaves it, views included.
  EXPECT_EQ(run("let b = DataBlock()\nlet s = b.addBlock(\"s\")\nb.load(\"good\")\nreturn s.len()"), gone);
  // The counterpart of the load above: content is replaced only once a file has been found, so the
  // view s stays attached and still reads 2.
  EXPECT_EQ(run("let b = DataBlock()\nlet s = b.addBlock(\"s\")\ns.v = 2\nb.tryLoad(\"missing\")\nreturn s.v"), "2");
  // setFrom of an own child copies the child's content before it goes.
  EXPECT_EQ(run("let b = DataBlock()\nlet s = b.addBlock(\"s\")\ns.v = 3\ns.addBlock(\"k\").w = 4\nb.setFrom(s)\n"
                "return [b.v, b.k.w, b.blockCount()]"),
            "[3, 4, 1]");
  // getBlockByNameEx returns the one static empty block for an unknown name. A write through it
  // would show up in the result of later lookups across the process, so writes raise while reads
  // go on working as on an empty block.
  EXPECT_EQ(run("let b = DataBlock()\nlet e = b.getBlockByNameEx(\"q\")\ne.v = 1\nreturn 0"), shared);
  EXPECT_EQ(run("let b = DataBlock()\nlet e = b.getBlockByNameEx(\"q\")\nreturn e.addBlock(\"x\")"), shared);
  EXPECT_EQ(run("let b = DataBlock()\nlet e = b.getBlockByNameEx(\"q\")\nreturn [e.len(), e.getInt(\"x\", 4), e % \"x\"]"),
            "[0, 4, []]");
  // Confirms on the engine side that the refused writes above stopped before storing anything; an
  // error raised after the store would pass the script checks but fail here.
  EXPECT_EQ(DataBlock::sharedEmptyBlock.paramCount() + DataBlock::sharedEmptyBlock.blockCount(), 0u);
}

// A block the host owns is handed out borrowed: one script object per block, never freed by
// the binding.
TEST_F(DataBlockModule, HostBlocksAreBorrowed)
{
  // The block is on the C++ stack and has no shared document, so a binding that tried to delete it
  // would corrupt memory.
  DataBlock host;
  host.setInt("v", 9);
  ASSERT_TRUE(bindmarlet::push_datablock_view(vm, &host));
  ASSERT_TRUE(bindmarlet::push_datablock_view(vm, &host));
  // Both pushes are still on the VM stack, at -1 and -2. Equal pointers mean the second push found
  // the registered script object instead of making a second view of the same block.
  tagSDObject a, b;
  svm_get_handle(vm, -1, &a);
  svm_get_handle(vm, -2, &b);
  EXPECT_EQ(a.pointer, b.pointer);
  EXPECT_EQ(bindmarlet::get_datablock(vm, -1), &host);
  svm_pop(vm, 2);
  // With both stack entries popped and a collection run, the script object can be released.
  // Reading the value afterwards shows that its release left the host's block intact.
  svm_collect_garbage(vm);
  EXPECT_EQ(host.getInt("v", 0), 9);
}

// The colour rule over specials and 10^5 random floats against numpy: float32(v) + 1 viewed
// as uint32 decides each channel byte.
TEST(DataBlockColor, Color4ToE3dcolorMatchesNumpy)
{
  // The specials sit on the edges of the rule. 0.0 and 1e-9 both give exactly 1.0 after the
  // addition, below 0x3F800001, so 0. -0.5 gives 0.5, also 0. 0.003921569 gives about 1.00392,
  // whose shifted bits yield 1. -2.0 gives -1.0, whose sign bit makes the unsigned value large, so
  // the result is 255 and not 0. Both infinities and NaN end at 255 as well.
  std::vector<float> values = {0.5f,  1.0f,     3.0f,         -0.5f,    -2.0f,     0.0f, -0.0f,
                               1e-9f, 0.99999f, 0.003921569f, INFINITY, -INFINITY, NAN};
  // The fixed seed makes a failing value reproducible. Nine values in ten come from just around
  // the 0 to 1 range, where the byte varies; every tenth is taken from the wide range to exercise
  // the limits.
  std::mt19937 gen(37);
  std::uniform_real_distribution<float> unit(-0.5f, 1.5f);
  std::uniform_real_distribution<float> wide(-1e6f, 1e6f);
  for (int i = 0; i < 100000; i++)
    values.push_back(i % 10 ? unit(gen) : wide(gen));
  std::string bytes(reinterpret_cast<const char *>(values.data()), values.size() * 4);
  const char *code = "import sys, numpy as np\n"
                     "v = np.frombuffer(sys.stdin.buffer.read(), dtype=np.float32)\n"
                     "with np.errstate(all='ignore'):\n"
                     "  p = (v + np.float32(1)).view(np.uint32)\n"
                     "b = np.where(p > 0x3FFFFFFF, 255, np.where(p < 0x3F800001, 0, (p >> 15) & 0xFF)).astype(np.uint8)\n"
                     "sys.stdout.buffer.write(b.tobytes())\n";
  testutil::ProcessResult py = testutil::run_python(code, {}, bytes);
  // The script writes one byte per input float, so a different size means that Python failed or
  // stopped early; the exit code is printed to tell why. Without this check the loop could index
  // past the output.
  ASSERT_EQ(py.out.size(), values.size()) << py.exitCode;
  for (size_t i = 0; i < values.size(); i++)
  {
    const float v = values[i];
    const uint32_t want = uint8_t(py.out[i]);
    // v goes into red and blue, so two positions of the packed colour are checked against numpy.
    // The fixed channels catch swapped positions: 0.5 + 1 is 1.5, bits 0x3FC00000, shifted by 15
    // and masked to 0x80, so green is 128; -1 + 1 is 0, below the lower limit, so alpha is 0.
    const uint32_t got = bindmarlet::blk::color4_to_e3dcolor(Color4{v, 0.5f, v, -1.0f}).u;
    ASSERT_EQ((got >> 16) & 0xFF, want) << v;
    ASSERT_EQ(got & 0xFF, want) << v;
    ASSERT_EQ((got >> 8) & 0xFF, 128u);
    ASSERT_EQ(got >> 24, 0u);
  }
}
} // namespace

namespace
{
// Collects every BLK report of the calling thread.
struct ReportLog final : DataBlock::IErrorReporterPipe
{
  // The prefix records the fatal flag with the text, so two logs match only when both wording and
  // severity agree.
  void reportError(const char *text, bool fatal) override { lines.push_back(std::string(fatal ? "F " : "E ") + text); }
  std::vector<std::string> lines;
};

// One seed makes one operation sequence, written as a script over the class and applied to
// an engine document directly; the documents, their text and the reports must agree.
TEST_F(DataBlockModule, RandomSequencesMatchTheEngineDocument)
{
  // Only three names are used so that steps often hit an existing name, which is what produces
  // duplicates, replacements, type conflicts and removals that find something.
  const char *names[] = {"a", "b", "c"};
  size_t reports = 0;
  for (uint32_t seed = 1; seed <= 40; seed++)
  {
    std::mt19937 gen(seed);
    // Draws come from the raw generator with a modulo instead of a standard distribution, whose
    // results may differ between library implementations; a seed reported in a failure then gives
    // the same sequence elsewhere.
    auto pick = [&](int n) { return int(gen() % uint32_t(n)); };
    DataBlock oracle;
    // Mirrors the script variable of the same name. Each step that moves one must move the other,
    // or the later operations land in different blocks.
    DataBlock *cur = &oracle;
    std::string script = "local b = DataBlock()\nlocal cur = b\n";
    ReportLog expectedReports;
    {
      // The scope covers only the engine's steps. It ends with this brace block, so the script's
      // run further down reports into its own log.
      DataBlock::ErrorReporterScope scope(&expectedReports);
      for (int step = 0; step < 60; step++)
      {
        // The name and the add flag are drawn before the operation, even for operations that
        // ignore the flag. Adding, removing or reordering a draw changes the sequence behind each
        // seed.
        const char *n = names[pick(3)];
        const std::string q = std::string("\"") + n + "\"";
        const bool add = pick(2) == 0;
        const std::string op = add ? " <- " : " = ";
        switch (pick(11))
        {
        case 0:
        {
          const int v = int(gen() % 2001) - 1000;
          script += std::string("cur.") + n + op + std::to_string(v) + "\n";
          add ? cur->addInt(n, v) : cur->setInt(n, v);
          break;
        }
        case 1:
        {
          // The smallest possible value is 5000000000, already beyond 32 bits, so the script's
          // plain assignment has to pick the 64-bit type just as the direct addInt64 or setInt64
          // does.
          const int64_t v = int64_t(gen()) * 7 + 5000000000LL;
          script += std::string("cur.") + n + op + std::to_string(v) + "\n";
          add ? cur->addInt64(n, v) : cur->setInt64(n, v);
          break;
        }
        case 2:
        {
          // Multiples of 0.25 from -25 to 24.75 are exact in binary and in the six decimals that
          // to_string writes, so the script parses the very same float. An arbitrary float could
          // lose bits on the way through text.
          const float v = float(int(gen() % 200) - 100) * 0.25f;
          script += std::string("cur.") + n + op + std::to_string(v) + "\n";
          add ? cur->addReal(n, v) : cur->setReal(n, v);
          break;
        }
        case 3:
        {
          const std::string v = "s" + std::to_string(gen() % 50);
          script += std::string("cur.") + n + op + "\"" + v + "\"\n";
          add ? cur->addStr(n, v.c_str()) : cur->setStr(n, v.c_str());
          break;
        }
        case 4:
        {
          const bool v = pick(2) == 0;
          script += std::string("cur.") + n + op + (v ? "true" : "false") + "\n";
          add ? cur->addBool(n, v) : cur->setBool(n, v);
          break;
        }
        // addNewBlock creates a block even when the name exists, while addBlock returns the
        // existing one. Either way cur moves into the result, so the sequence builds nested blocks
        // until case 6 returns to the root.
        case 5:
          script += std::string("cur = cur.") + (add ? "addNewBlock(" : "addBlock(") + q + ")\n";
          cur = add ? cur->addNewBlock(n) : cur->addBlock(n);
          break;
        case 6:
          script += "cur = b\n";
          cur = &oracle;
          break;
        // Only sub-blocks of cur are removed, never cur or a block above it, so neither the
        // pointer nor the script view can be left detached by this step.
        case 7:
          script += "cur.removeBlock(" + q + ")\n";
          cur->removeBlock(n);
          break;
        case 8:
          script += "cur.removeParam(" + q + ")\n";
          cur->removeParam(n);
          break;
        case 9:
          // Assigning null matches removeParam alone, with no removeBlock beside it: a sub-block
          // of that name stays.
          script += "cur." + std::string(n) + " = null\n";
          cur->removeParam(n);
          break;
        default:
        {
          // Goes through the typed method instead of slot assignment. On a name that already holds
          // another type both sides must refuse and report the conflict alike.
          const int v = int(gen() % 100);
          script += "cur.setInt(" + q + ", " + std::to_string(v) + ")\n";
          cur->setInt(n, v);
          break;
        }
        }
      }
    }
    script += "return b";
    // A file name per seed keeps the modules of different seeds apart in the loader.
    const std::string file = "seq" + std::to_string(seed) + ".mrl";
    put(file, "local DataBlock = require(\"DataBlock\")\n" + script);
    ReportLog gotReports;
    Sdbind::Object exports;
    std::string error;
    {
      DataBlock::ErrorReporterScope scope(&gotReports);
      ASSERT_TRUE(mods->requireModule(file.c_str(), true, nullptr, exports, error)) << error << "\n" << script;
    }
    exports.push();
    // doc points into the document held by the script object, so the comparisons below are done
    // while that object is still on the stack.
    const DataBlock *doc = bindmarlet::get_datablock(vm, -1);
    ASSERT_NE(doc, nullptr);
    // Equality is checked first, then the unlimited printed text, which gives a readable
    // difference and also covers order and formatting.
    EXPECT_TRUE(*doc == oracle) << "seed " << seed << "\n" << script;
    DynamicMemGeneralSaveCB ours(default_heap(), 0, 2048), theirs(default_heap(), 0, 2048);
    doc->printLimited(ours, uint32_t(INT32_MAX), -1, 0);
    oracle.printLimited(theirs, uint32_t(INT32_MAX), -1, 0);
    EXPECT_EQ(std::string(ours.data ? ours.data : "", size_t(ours.dataSize)),
              std::string(theirs.data ? theirs.data : "", size_t(theirs.dataSize)));
    svm_pop(vm, 1);
    // Compares number, order, severity and wording of the reports, so a conflict that the binding
    // silently swallows fails even when both documents end up equal.
    EXPECT_EQ(gotReports.lines, expectedReports.lines) << "seed " << seed << "\n" << script;
    reports += gotReports.lines.size();
  }
  // The sequences do meet type conflicts.
  EXPECT_GT(reports, 0u);
}

// The class's members with their parameter checks (with `this`; negative: at least).
TEST_F(DataBlockModule, MembersAndParameterChecks)
{
  // The counts include the receiver: getStr is 3 for this, the name and the default. getInt is -2,
  // so the name is required and the default may be left out; tryLoad is -2 for its optional flag
  // in the same way.
  const std::pair<const char *, int64_t> rows[] = {{"constructor", -1},
                                                   {"formatAsString", -1},
                                                   {"getBlock", 2},
                                                   {"addBlock", 2},
                                                   {"addNewBlock", 2},
                                                   {"getStr", 3},
                                                   {"getBool", 3},
                                                   {"getReal", 3},
                                                   {"getPoint4", 3},
                                                   {"getPoint3", 3},
                                                   {"getPoint2", 3},
                                                   {"getTm", 3},
                                                   {"getE3dcolor", 3},
                                                   {"setStr", 3},
                                                   {"setBool", 3},
                                                   {"setReal", 3},
                                                   {"setPoint4", 3},
                                                   {"setPoint3", 3},
                                                   {"setPoint2", 3},
                                                   {"setTm", 3},
                                                   {"setE3dcolor", 3},
                                                   {"addStr", 3},
                                                   {"addBool", 3},
                                                   {"addReal", 3},
                                                   {"addPoint3", 3},
                                                   {"addPoint4", 3},
                                                   {"addPoint2", 3},
                                                   {"addTm", 3},
                                                   {"addE3dcolor", 3},
                                                   {"removeParam", 2},
                                                   {"removeParamById", 2},
                                                   {"removeBlock", 2},
                                                   {"removeBlockById", 2},
                                                   {"__getVersion", 1},
                                                   {"findParam", 2},
                                                   {"paramExists", 2},
                                                   {"blockExists", 2},
                                                   {"getBlockByName", 2},
                                                   {"getBlockByNameEx", 2},
                                                   {"setParamFrom", 4},
                                                   {"setParamsFrom", 2},
                                                   {"setFrom", 2},
                                                   {"setInt", 3},
                                                   {"setInt64", 3},
                                                   {"addInt", 3},
                                                   {"getIPoint3", 3},
                                                   {"setIPoint3", 3},
                                                   {"addIPoint3", 3},
                                                   {"getIPoint4", 3},
                                                   {"setIPoint4", 3},
                                                   {"addIPoint4", 3},
                                                   {"clearData", 1},
                                                   {"reset", 1},
                                                   {"getBlockName", 1},
                                                   {"changeBlockName", 2},
                                                   {"blockCount", 1},
                                                   {"paramCount", 1},
                                                   {"getParamName", 2},
                                                   {"len", 1},
                                                   {"getParamTypeAnnotation", 2},
                                                   {"getParamValue", 2},
                                                   {"getInt", -2},
                                                   {"_set", 3},
                                                   {"_get", 2},
                                                   {"_modulo", 2},
                                                   {"_newslot", 3},
                                                   {"_nexti", 0},
                                                   {"loadFromText", 3},
                                                   {"set_root", 2},
                                                   {"setParseIncludesAsParams", 2},
                                                   {"getParseIncludesAsParams", 1},
                                                   {"setParseOverridesNotApply", 2},
                                                   {"getParseOverridesNotApply", 1},
                                                   {"setParseOverridesIgnored", 2},
                                                   {"getParseOverridesIgnored", 1},
                                                   {"setParseCommentsAsParams", 2},
                                                   {"getParseCommentsAsParams", 1},
                                                   {"load", 2},
                                                   {"tryLoad", -2},
                                                   {"saveToTextFile", 2},
                                                   {"saveToTextFileCompact", 2}};
  // Pins the size of the table, so a row dropped or added by accident is noticed. Adding a member
  // to the class means a new row and a new number here.
  ASSERT_EQ(std::size(rows), 81u);
  const Sdbind::Object *cls = mods->findNativeModule("DataBlock");
  ASSERT_NE(cls, nullptr);
  // Names with a single leading underscore are skipped, while __getVersion has two and is looked
  // up like an ordinary method.
  for (const auto &[member, params] : rows)
  {
    // Metamethods live apart from the slots; the scripts' reads and writes check them.
    if (member[0] == '_' && member[1] != '_')
      continue;
    // The class and the closure found in it stay on the stack during the checks; restoring this
    // height at the end of the pass removes both, so the stack does not grow with the number of
    // rows.
    const int64_t top = svm_get_top(vm);
    cls->push();
    svm_push_string(vm, member, -1);
    // The class is at -2 because the name was pushed on top of it. A raw read is used so that the
    // slot itself is tested, without a metamethod answering for a missing member.
    ASSERT_EQ(svm_get_slot_raw(vm, -2), 0) << member;
    ASSERT_EQ(svm_get_type(vm, -1), SDTYPE_NATIVECLOSURE) << member;
    int64_t got = 0, freeVars = 0;
    ASSERT_EQ(svm_get_closure_arity(vm, -1, &got, &freeVars), 0);
    EXPECT_EQ(got, params) << member;
    svm_set_top(vm, top);
  }
  // No 64-bit getter or adder, no IPoint2 methods.
  EXPECT_EQ(run("return [\"getInt64\" in DataBlock, \"addInt64\" in DataBlock, \"getIPoint2\" in DataBlock]"),
            "[false, false, false]");
}
} // namespace
