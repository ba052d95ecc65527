/*
 * Feeds DataBlock's loaders with hand-built bytes, texts and temporary files, then compares the
 * result, the validity flag and the exact report text. Compressed input is assembled by the small
 * helpers below and goes in through load_bytes, while includes and file names are tried on real
 * files in a temporary directory. A reporter must be in place before the failing call: it collects
 * even fatal reports and lets the process go on, whereas without one a fatal report ends it. The
 * fatal switches, the type change switch and the root include resolver are static in DataBlock, so
 * a test that changes one has to put it back for the tests after it.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <zlib.h>

#include "prog/engine/coreUtil/dynString.h"
#include "prog/engine/ioSys/dataBlock/blkTestUtil.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/ioSys/fileHooks.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/log/logCapture.h"
#include "testing/testUtil.h"

namespace
{
// Appends one char at a time, so zero bytes stay inside the string where a C string literal would
// end at the first one.
std::string bytes(std::initializer_list<int> b)
{
  std::string s;
  for (int c : b)
    s += char(c);
  return s;
}

// Low byte first whatever the host's byte order: 200 (0xC8) gives C8 00 00 00.
std::string le32(uint32_t v) { return bytes({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)}); }

// With window bits of 15 deflate writes the zlib header and checksum around the data; with -15 it
// writes the raw deflate stream alone.
std::string deflate_text(const std::string &text, bool wrapped)
{
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, wrapped ? 15 : -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream, and its worst-case size lets the single Z_FINISH
  // call below complete; total_out then trims the unused tail.
  std::string out(deflateBound(&z, uLong(text.size())), '\0');
  z.next_in = (Bytef *)text.data();
  z.avail_in = uInt(text.size());
  z.next_out = (Bytef *)out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The header takes 12 bytes: the tag at offset 0, the unpacked size at 4, the packed size at 8.
// The packed data starts at 12. The tests of damaged input patch these offsets directly, so a
// change of layout here must be carried over to them.
std::string zlib_form(const std::string &text, bool wrapped)
{
  const std::string packed = deflate_text(text, wrapped);
  return bytes({0, 'B', 'B', 'z'}) + le32(uint32_t(text.size())) + le32(uint32_t(packed.size())) + packed;
}

// The default name is the one the expected reports quote as 'mem.blk'.
bool load_bytes(DataBlock &b, const std::string &data, const char *name = "mem.blk")
{
  InPlaceMemLoadCB crd(data.data(), int(data.size()));
  return b.loadFromStream(crd, name, nullptr, int(data.size()));
}

TEST(BlkLoad, EmptyAndShortStreams)
{
  DataBlock b;
  EXPECT_TRUE(load_bytes(b, ""));
  EXPECT_TRUE(b.isValid());
  EXPECT_TRUE(load_bytes(b, "x:i=1"));
  EXPECT_EQ(b.getInt("x"), 1);
  // The explicit length of 24 (5 + 1 + 18) keeps the embedded NUL in the data. Text ends at that
  // NUL, so z is not read, and the count of 1 also shows that x from the load before is gone.
  EXPECT_TRUE(load_bytes(b, std::string("y:i=2\0z:i=3 garbage here", 24)));
  EXPECT_EQ(b.paramCount(), 1u);
  // The flag stays on the block for the loads that follow. It refuses text from a stream and from
  // loadText, and also the empty stream that was accepted above.
  b.setLoadFlags(BLK_LOAD_BINARY_ONLY);
  EXPECT_FALSE(load_bytes(b, ""));
  EXPECT_FALSE(b.isValid()); // a refused load is a failed load
  EXPECT_FALSE(load_bytes(b, "a:i=1 and enough bytes"));
  EXPECT_FALSE(b.loadText("a:i=1", 5));
  EXPECT_FALSE(b.isValid());
}

TEST(BlkLoad, ObsoleteAndWrongHeaders)
{
  ReportScope rs;
  DataBlock b;
  EXPECT_FALSE(load_bytes(b, bytes({'b', 'l', 'k', ' ', 0, '1', '.', '1', 0, 0, 0, 0})));
  EXPECT_EQ(rs.rep.last(), "obsolete binary BLK: format 1.1, 'mem.blk'");
  EXPECT_FALSE(b.isValid());
  EXPECT_FALSE(load_bytes(b, bytes({0, 0, 'S', 'B', 1, 2, 3, 4, 0, 'b', 'l', 'k'})));
  EXPECT_EQ(rs.rep.last(), "obsolete text BLK in stream, 'mem.blk'");
  // The word after the tag is the format number, here 2. The same header with 3 gets past this
  // check and fails later as a plain read error, as the next test shows.
  EXPECT_FALSE(load_bytes(b, bytes({0, 'B', 'B', 'F', 2, 0, 0, 0, 0, 0, 0, 0})));
  EXPECT_EQ(rs.rep.last(), "BLK wrong format: 2, expected 3, 'mem.blk'");
}

TEST(BlkLoad, BinaryKindsFailAsReadErrors)
{
  ReportScope rs;
  for (const std::string &data : {bytes({1, 0, 0, 0}), bytes({2, 0, 0, 0}), bytes({0, 'B', 'B', 'F', 3, 0, 0, 0, 0, 0, 0, 0})})
  {
    DataBlock b;
    EXPECT_FALSE(load_bytes(b, data));
    EXPECT_EQ(rs.rep.last(), "BLK read error, 'mem.blk'");
    EXPECT_FALSE(b.isValid());
  }
  // A first byte of 3 is refused with a message of its own, not the general read error, because
  // the shared name map is not available to an ordinary stream.
  DataBlock b;
  EXPECT_FALSE(load_bytes(b, bytes({3, 0, 0, 0})));
  EXPECT_EQ(rs.rep.last(), "binary format with shared namemap (\\3, \\4, \\5) may be read from vromfs only, 'mem.blk'");
  EXPECT_FALSE(b.isValid());
}

TEST(BlkLoad, ZlibFormWrappedAndRaw)
{
  // The container's tag is the same for both forms and no header field tells them apart, so the
  // loader has to cope with either.
  for (bool wrapped : {true, false})
  {
    DataBlock b;
    ASSERT_TRUE(load_bytes(b, zlib_form("a:i=7\nb{c:t=\"x\"}\n", wrapped)));
    EXPECT_EQ(b.getInt("a"), 7);
    EXPECT_STREQ(b.getBlockByName("b")->getStr("c"), "x");
  }
}

TEST(BlkLoad, BadZlibFormsFailWithoutDying)
{
  ReportScope rs;
  const std::string good = zlib_form("a:i=7 and some more text to pack", true);
  std::string corrupt = good;
  // Offsets 14 and 20 lie in the packed data, past the 12-byte container header and the two-byte
  // zlib header, so the container itself still looks right.
  corrupt[14] ^= 0x55;
  corrupt[20] ^= 0x55;
  std::string hugeClaim = good;
  // Claims nearly 2 GB of unpacked data. This has to come back as a read error and not end the
  // process over the size.
  hugeClaim.replace(4, 4, le32(0x7FFFFFF0u));
  std::string pastEnd = good;
  // good.size() counts the 12 header bytes too, so the packed size claims 12 bytes more than the
  // stream still holds.
  pastEnd.replace(8, 4, le32(uint32_t(good.size())));
  std::string shortInflate = good;
  // The text unpacks to 32 bytes, so a claim of 200 cannot be met; ending early is an error, not a
  // shorter result.
  shortInflate.replace(4, 4, le32(200));
  // Unpacks correctly, but to another compressed container; only one level of compression is
  // accepted.
  const std::string nested = zlib_form(zlib_form("a:i=1", true), true);
  for (const std::string &data : {corrupt, hugeClaim, pastEnd, shortInflate, nested})
  {
    DataBlock b;
    EXPECT_FALSE(load_bytes(b, data));
    EXPECT_FALSE(b.isValid());
    EXPECT_EQ(rs.rep.last(), "BLK read error, 'mem.blk'");
  }
}

TEST(BlkLoad, LoadTextRules)
{
  DataBlock b;
  EXPECT_TRUE(b.loadText("\xEF\xBB\xBF", 3));
  EXPECT_TRUE(b.isValid());
  EXPECT_EQ(b.paramCount(), 0u);
  ASSERT_TRUE(b.loadText("x:i=1", 5, "base.blk"));
  // An empty text clears the tree even under the '.patch' name, which is why the base is loaded
  // again before the real patch.
  EXPECT_TRUE(b.loadText("", 0, ".patch"));
  EXPECT_EQ(b.paramCount(), 0u);
  ASSERT_TRUE(b.loadText("x:i=1", 5, "base.blk"));
  const char patch[] = "\"@override:x\":i=2";
  // With the '.patch' name the text is applied on top of the existing tree: x goes from 1 to 2,
  // and the source name remains that of the base.
  ASSERT_TRUE(b.loadText(patch, strlen(patch), ".patch"));
  EXPECT_EQ(b.getInt("x"), 2);
  EXPECT_STREQ(b.getStore()->srcName, "base.blk");
  // The length of 8 is the three-byte mark plus five bytes of text; the mark must not become part
  // of the name y.
  ASSERT_TRUE(b.loadText("\xEF\xBB\xBFy:i=3", 8));
  EXPECT_EQ(b.getInt("y"), 3);
}

// Nothing is rolled back when a parse fails: a was stored before the second line stopped the
// parser. Finding data in a block therefore does not mean that its load succeeded; isValid tells
// that.
TEST(BlkLoad, FailedParseClearsValidAndKeepsWhatCameBefore)
{
  ReportScope rs;
  DataBlock b;
  EXPECT_FALSE(blk_parse(b, "a:i=1\nb:i=oops\n"));
  EXPECT_FALSE(b.isValid());
  EXPECT_EQ(b.getInt("a"), 1);
}

TEST(BlkLoad, FileNamesAndExtension)
{
  ReportScope rs;
  testutil::TempDir dir;
  ASSERT_TRUE(testutil::write_file(dir.file("config.blk"), "v:i=5\n"));
  DataBlock b;
  // A name without an extension gets '.blk', and the stored source name is the completed one.
  ASSERT_TRUE(b.load(dir.file("config").c_str()));
  EXPECT_EQ(b.getInt("v"), 5);
  EXPECT_EQ(std::string(b.getStore()->srcName), dir.file("config.blk"));
  // A name that already has an extension is used as it stands, so config.blk is not found in its
  // place.
  EXPECT_FALSE(b.load(dir.file("config.txt").c_str()));
  EXPECT_EQ(rs.rep.last(), "BLK not found: '" + dir.file("config.txt") + "'");
  EXPECT_FALSE(b.isValid());
  EXPECT_FALSE(b.load(""));
  EXPECT_EQ(rs.rep.last(), "invalid BLK filename: ''");
  ASSERT_TRUE(testutil::write_file(dir.file("empty.blk"), ""));
  EXPECT_TRUE(b.load(dir.file("empty.blk").c_str()));
  EXPECT_TRUE(b.isValid());
}

TEST(BlkLoad, RobustMissingFileIsSilentWithoutReporter)
{
  LogCapture log;
  DataBlock b;
  b.setLoadFlags(BLK_LOAD_ROBUST);
  EXPECT_FALSE(b.load("/nonexistent/dir/x.blk"));
  EXPECT_TRUE(log.lines().empty());
  // Only now is a reporter present. The robust flag silences the log for a missing file, but a
  // reporter is still told.
  ReportScope rs;
  EXPECT_FALSE(b.load("/nonexistent/dir/x.blk"));
  EXPECT_EQ(rs.rep.last(), "BLK not found: '/nonexistent/dir/x.blk'");
}

// Copies each name into a string, so the list does not depend on how long the loader keeps the
// pointer valid.
struct NameObserver : DataBlock::ILoadObserver
{
  std::vector<std::string> names;
  void fileLoaded(const char *n) override { names.push_back(n); }
};

TEST(BlkLoad, IncludesWithLineNumbersAndRoot)
{
  testutil::TempDir dir;
  ASSERT_TRUE(testutil::run_process({"mkdir", "-p", dir.file("data/sub")}).exitCode == 0);
  ASSERT_TRUE(testutil::write_file(dir.file("data/sub/a.blk"), "inc:i=1\ninner{q:i=2}\n"));
  ASSERT_TRUE(testutil::write_file(dir.file("data/bad.blk"), "ok:i=1\n\nbroken here\n"));
  ASSERT_TRUE(testutil::write_file(dir.file("data/main.blk"), "top:i=0\ninclude \"sub/a.blk\"\nafter:i=3\n"));
  NameObserver obs;
  DataBlock b;
  ASSERT_TRUE(b.load(dir.file("data/main.blk").c_str(), &obs));
  EXPECT_EQ(b.getInt("inc"), 1);
  EXPECT_EQ(b.getInt("after"), 3);
  EXPECT_EQ(b.getBlockByName("inner")->getInt("q"), 2);
  ASSERT_EQ(obs.names.size(), 2u);
  // The loaded file comes first and its include second. The include's path is taken relative to
  // the directory of the file that names it, not the working directory.
  EXPECT_EQ(obs.names[1], dir.file("data/sub/a.blk"));

  ReportScope rs;
  const std::string mainText = "a:i=1\ninclude \"bad.blk\"\n";
  ASSERT_TRUE(testutil::write_file(dir.file("data/m2.blk"), mainText));
  EXPECT_FALSE(b.load(dir.file("data/m2.blk").c_str()));
  // Cuts the report at the first colon after the first comma, keeping the file name and line but
  // not the message. The error belongs to the included file, and its blank second line counts,
  // hence 3.
  EXPECT_EQ(rs.rep.last().substr(0, rs.rep.last().find(':', rs.rep.last().find(',') )),
            "BLK error '" + dir.file("data/bad.blk") + "',3");
  ASSERT_TRUE(testutil::write_file(dir.file("data/m4.blk"), "include \"sub/a.blk\"\nx:i=1\nbad line\n"));
  EXPECT_FALSE(b.load(dir.file("data/m4.blk").c_str()));
  // The two lines of sub/a.blk do not shift the count of the outer file: its bad line is still
  // number 3.
  EXPECT_NE(rs.rep.last().find("m4.blk',3: syntax error"), std::string::npos) << rs.rep.last();

  // A leading '#' is resolved from this root, whatever directory the including text's own name
  // suggests. The resolver is then reset, since it outlives the block.
  set_root(dir.file("data").c_str());
  const std::string rooted = "include \"#sub/a.blk\"";
  ASSERT_TRUE(b.loadText(rooted.data(), rooted.size(), "elsewhere/x.blk"));
  EXPECT_EQ(b.getInt("inc"), 1);
  DataBlock::setRootIncludeResolver(nullptr);

  EXPECT_FALSE(blk_parse(b, "include \"/nonexistent/q.blk\"", "t.blk"));
  EXPECT_EQ(rs.rep.last(), "BLK error 't.blk',1: can't open include file '/nonexistent/q.blk':\n\n \n");
}

// The cycle is recognised as such and has its own message, different from the one for includes
// nested too deeply.
TEST(BlkLoad, RecursiveIncludeIsRefused)
{
  ReportScope rs;
  testutil::TempDir dir;
  ASSERT_TRUE(testutil::write_file(dir.file("a.blk"), "x:i=1\ninclude \"b.blk\"\n"));
  ASSERT_TRUE(testutil::write_file(dir.file("b.blk"), "include \"a.blk\"\n"));
  DataBlock b;
  EXPECT_FALSE(b.load(dir.file("a.blk").c_str()));
  EXPECT_NE(rs.rep.last().find("recursive include of"), std::string::npos) << rs.rep.last();
}

// The resolver rewrites the name in place and returns true when it has handled it. A name without
// a prefix gives false, which leaves it to the ordinary lookup.
TEST(BlkLoad, SetRootDefaultsToDot)
{
  DataBlock::IIncludeFileResolver *r = set_root(nullptr);
  DynString n;
  n.assign("#sub/a.blk");
  EXPECT_TRUE(r->resolveIncludeFile(n));
  EXPECT_STREQ(n.str(), "./sub/a.blk");
  n.assign("%mount/x");
  EXPECT_TRUE(r->resolveIncludeFile(n));
  n.assign("plain");
  EXPECT_FALSE(r->resolveIncludeFile(n));
  DataBlock::setRootIncludeResolver(nullptr);
}

TEST(BlkLoad, BinaryIncludeIsConvertedAndZlibIncludeIsText)
{
  ReportScope rs;
  testutil::TempDir dir;
  // Loaded directly, these four bytes are a read error; as an include they do not fail the outer
  // parse, which goes on to the next line.
  ASSERT_TRUE(testutil::write_file(dir.file("bin.blk"), bytes({1, 0, 0, 0})));
  // Plain text follows the tag, and nothing tries to unpack it: the tag's letters and the braces
  // read as an empty block named BBz.
  ASSERT_TRUE(testutil::write_file(dir.file("z.blk"), bytes({0, 'B', 'B', 'z'}) + "{}\nq:i=4\n"));
  DataBlock b;
  EXPECT_TRUE(blk_parse(b, "include \"" + dir.file("bin.blk") + "\"\nafter:i=1"));
  EXPECT_EQ(b.getInt("after"), 1);
  EXPECT_TRUE(blk_parse(b, "include \"" + dir.file("z.blk") + "\"\n"));
  EXPECT_EQ(b.getInt("q"), 4);
  EXPECT_NE(b.getBlockByName("BBz"), nullptr); // its NUL became a space
}

// --- Load flags ------------------------------------------------------------------------

TEST(BlkLoadFlags, RestoreAndKeep)
{
  ReportScope rs;
  const uint32_t rqb = DataBlockStore::FLG_ROBUST | DataBlockStore::FLG_QUIET | DataBlockStore::FLG_BINARY_ONLY;
  DataBlock b;
  EXPECT_TRUE(b.loadTextWithFlags("a:i=1", 5, BLK_LOAD_ROBUST | BLK_LOAD_RESTORE_FLAGS));
  // After the load, the restore flag leaves all three bits clear; without it, ROBUST stays and
  // brings QUIET with it, as the next load shows.
  EXPECT_EQ(b.getStore()->flags & rqb, 0u);
  EXPECT_TRUE(b.loadTextWithFlags("a:i=1", 5, BLK_LOAD_ROBUST));
  EXPECT_EQ(b.getStore()->flags & rqb, DataBlockStore::FLG_ROBUST | DataBlockStore::FLG_QUIET);
  DataBlock c;
  c.getStore()->flags |= DataBlockStore::FLG_QUIET;
  c.loadTextWithFlags("a:i=1", 5, BLK_LOAD_RESTORE_FLAGS);
  // QUIET was set by hand before the load and is still cleared: restoring does not bring back an
  // earlier value.
  EXPECT_EQ(c.getStore()->flags & DataBlockStore::FLG_QUIET, 0u);
  DataBlock d;
  // The flags are also cleared when the load fails before anything has been read.
  EXPECT_FALSE(d.loadWithFlags("/nonexistent/f.blk", BLK_LOAD_ROBUST | BLK_LOAD_RESTORE_FLAGS));
  EXPECT_EQ(d.getStore()->flags, 0u);
}

TEST(BlkLoadFlags, Accessors)
{
  DataBlock b;
  b.setLoadFlags(3);
  EXPECT_EQ(b.getLoadFlags(), 3u);
  b.clearLoadFlags(1);
  EXPECT_EQ(b.getLoadFlags(), 2u);
}

// --- Error reporting -------------------------------------------------------------------

TEST(BlkErrors, ReporterGetsFatalReportsAndProcessGoesOn)
{
  ReportScope rs;
  DataBlock b;
  b.getInt("missing");
  ASSERT_EQ(rs.rep.reports.size(), 1u);
  EXPECT_TRUE(rs.rep.reports[0].fatal);
}

// A null reporter does not switch reporting off; the outer one keeps receiving. A real one takes
// over until its scope ends, so rs gets the first and last of the three reports and other gets the
// middle one.
TEST(BlkErrors, NullScopeKeepsOuterReporter)
{
  ReportScope rs;
  {
    DataBlock::ErrorReporterScope inner(nullptr);
    DataBlock b;
    b.getInt("m");
  }
  EXPECT_EQ(rs.rep.reports.size(), 1u);
  CollectingReporter other;
  {
    DataBlock::ErrorReporterScope inner(&other);
    DataBlock().getInt("m");
  }
  DataBlock().getInt("m");
  EXPECT_EQ(other.reports.size(), 1u);
  EXPECT_EQ(rs.rep.reports.size(), 2u);
}

TEST(BlkErrors, RobustReadErrorWithMessageIsNeverFatal)
{
  ReportScope rs;
  DataBlock b;
  b.setLoadFlags(BLK_LOAD_ROBUST);
  blk_report_read_error(&b, "f", "obsolete binary BLK: format 1.1");
  ASSERT_EQ(rs.rep.reports.size(), 1u);
  EXPECT_FALSE(rs.rep.reports[0].fatal);
}

TEST(BlkErrors, TypeNames)
{
  EXPECT_STREQ(DataBlock::typeLongName(20), "unknown");
  EXPECT_STREQ(DataBlock::typeShortName(20), "err");
  ReportScope rs;
  DataBlock b;
  b.addInt("p", 1);
  // The third argument is a name id: 0 is p, the first name added. Type 20 is out of range and
  // must print as unknown, not index past the name tables.
  blk_report_wrong_type(&b, -1, 0, DataBlock::TYPE_REAL, 20);
  EXPECT_EQ(rs.rep.last(), "BLK param wrong type: block='', param='p'\nQueried <real(r)> but type is <unknown(err)>\nin file 'unknown'");
  // The value needs more than 32 bits; in the report its low half is padded to eight digits, so
  // 0x12 and 0xAB print as 0x12000000AB.
  b.addInt64("w", (int64_t(0x12) << 32) | 0xAB);
  blk_report_wrong_type(&b, -1, b.findNameId("w"), DataBlock::TYPE_INT, DataBlock::TYPE_INT64);
  EXPECT_EQ(rs.rep.last(), "BLK getInt() for int64=0x12000000AB: block='', param='w'\nin file 'unknown'");
}

TEST(BlkErrors, WithoutReporterNonFatalGoesToLog)
{
  const bool saved = DataBlock::missingParamIsFatal;
  DataBlock::missingParamIsFatal = false;
  LogCapture log;
  DataBlock b;
  b.getInt("x");
  // Put back before the check, so the switch is restored whatever the check finds.
  DataBlock::missingParamIsFatal = saved;
  EXPECT_TRUE(log.has_line(LOGLEVEL_ERR, "BLK param missing: block='', param='x' in file 'unknown' (req type: int)"));
}

using BlkErrorsDeathTest = ::testing::Test;

// No reporter is installed here, since with one the process would go on. The threadsafe style runs
// the test binary anew for each death check instead of continuing from a bare fork.
TEST(BlkErrorsDeathTest, FatalSwitchesStopTheProcess)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(DataBlock().getInt("x"), "BLK param missing");
  EXPECT_DEATH(blk_parse(*new DataBlock, "a:i=zz"), "BLK invalid a");
  EXPECT_DEATH(blk_parse(*new DataBlock, "q"), "BLK error");
  EXPECT_DEATH(DataBlock().load("/nonexistent/x.blk"), "BLK not found");
  EXPECT_DEATH(
    {
      DataBlock b;
      b.addInt("a", 1);
      b.addReal("a", 1);
    },
    "already exists");
}

TEST(BlkErrors, ClearedSwitchesMakeEverythingNonFatal)
{
  const bool a = DataBlock::missingFileIsFatal, p = DataBlock::parseErrorIsFatal, t = DataBlock::typeConflictIsFatal,
             m = DataBlock::missingParamIsFatal;
  DataBlock::missingFileIsFatal = DataBlock::parseErrorIsFatal = DataBlock::typeConflictIsFatal =
    DataBlock::missingParamIsFatal = false;
  LogCapture log;
  DataBlock b;
  EXPECT_FALSE(blk_parse(b, "q"));
  EXPECT_FALSE(b.load("/nonexistent/x.blk"));
  b.getInt("x");
  DataBlock::missingFileIsFatal = a, DataBlock::parseErrorIsFatal = p, DataBlock::typeConflictIsFatal = t,
  DataBlock::missingParamIsFatal = m;
  // A syntax error, a missing file and a missing parameter each leave at least one line. No type
  // conflict is provoked here.
  EXPECT_GE(log.lines().size(), 3u);
}
} // namespace

namespace
{
// Starting at i0 the chain holds 70 includes and is refused; starting at i20 it holds 50 and
// loads. The limit lies somewhere between, and the test does not pin the exact value.
TEST(BlkLoad, IncludeDepthIsBounded)
{
  ReportScope rs;
  testutil::TempDir dir;
  for (int i = 0; i < 70; i++)
    ASSERT_TRUE(testutil::write_file(dir.file("i" + std::to_string(i) + ".blk"), "include \"i" + std::to_string(i + 1) + ".blk\"\n"));
  ASSERT_TRUE(testutil::write_file(dir.file("i70.blk"), "deep:i=1\n"));
  DataBlock b;
  EXPECT_FALSE(b.load(dir.file("i0.blk").c_str()));
  EXPECT_NE(rs.rep.last().find("includes nesting exceeds maximum depth"), std::string::npos) << rs.rep.last();
  EXPECT_TRUE(b.load(dir.file("i20.blk").c_str()));
  EXPECT_EQ(b.getInt("deep"), 1);
}

// Both 20-digit ordinals exceed even 64 bits and are clamped to the ends of the int range instead
// of wrapping to an ordinal that might exist. An override that finds no target is logged, but the
// parse still succeeds.
TEST(BlkParser, OrdinalsSaturate)
{
  LogCapture log;
  DataBlock b;
  ASSERT_TRUE(blk_parse(b, "a:i=1\n\"@override:a[99999999999999999999]\":i=2\n\"@override:a[-99999999999999999999]\":i=3\n", "f"));
  EXPECT_EQ(b.getInt("a"), 1);
  EXPECT_TRUE(log.has_line(LOGLEVEL_ERR, "cannot find param <a> (ordinal 2147483647) for override in file f"));
  EXPECT_TRUE(log.has_line(LOGLEVEL_ERR, "cannot find param <a> (ordinal -2147483648) for override in file f"));
}
} // namespace

namespace
{
TEST(BlkErrors, TypeChangeTextsAndDrops)
{
  ReportScope rs;
  DataBlock b;
  b.addInt64("w", 1);
  b.addReal("r", 1.f);
  b.setInt("w", 2); // int into int64: written, no report
  EXPECT_TRUE(rs.rep.reports.empty());
  b.setBool("r", true);
  EXPECT_EQ(rs.rep.last(), "BLK param 'r' (type bool) already exists with type real in file 'unknown', block ''");
  EXPECT_TRUE(rs.rep.reports.back().fatal);
  // Allowing type changes only turns the report non-fatal for real to bool; the write is dropped
  // in both cases, so r is still 1 at the end.
  DataBlock::allowVarTypeChange = true;
  b.setBool("r", true);
  DataBlock::allowVarTypeChange = false;
  EXPECT_EQ(rs.rep.last(), "BLK deprecated type change for param 'r' from real to bool (even if allowVarTypeChange=true) in "
                           "block ''\n in file 'unknown'");
  EXPECT_FALSE(rs.rep.reports.back().fatal);
  EXPECT_EQ(b.getReal("r"), 1.f);
}

// There is no reporter here, so the robust flag alone keeps these two errors from ending the
// process; blk_parse still returns false for both.
TEST(BlkErrors, RobustDropsAndLongStringWarning)
{
  LogCapture log;
  DataBlock b;
  b.setLoadFlags(BLK_LOAD_ROBUST);
  EXPECT_FALSE(blk_parse(b, "a:i=1\na:r=2\n")); // type conflict: dropped, not fatal
  EXPECT_FALSE(blk_parse(b, "bad"));            // syntax error: dropped
  // ROBUST also turns on QUIET, so the length warning is looked for on a block without it. It is
  // only a warning: the 9000-byte string loads.
  DataBlock loud;
  const std::string big(9000, 'x');
  ASSERT_TRUE(blk_parse(loud, "s:t=" + big, "long.blk"));
  EXPECT_TRUE(log.contains("BLK parsed string for param 's' is really long (9000 bytes) in line 1 of 'long.blk'"));
}
} // namespace
