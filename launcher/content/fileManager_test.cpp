/*
 * Tests how zip archives and folders are mounted, how their contents are found again by
 * case-insensitive keys, and how localization markers are replaced. Most tests build small
 * archives in a temporary directory, mount them into a FileManager, and compare the reported
 * names, the stream contents and the captured log lines. Questions go to a headless alert whose
 * queued answers and line sink are shared by the whole process, so a test queues its answers
 * before the mount that asks and clears the sink afterwards. The localization table and its text
 * buffer are shared in the same way.
 */
#include "launcher/content/fileManager.h"

#include "platform/alert/modalAlert.h"
#include "prog/engine/coreUtil/localization/localization.h"
#include "prog/engine/ioSys/genStream.h"
#include "prog/engine/log/logCapture.h"
#include "testing/testUtil.h"
#include "updater/core/keFolders.h"
#include "updater/core/keWatchdog.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include <memory>
#include <string>
#include <thread>

namespace
{

std::vector<uint8_t> bytesOf(const std::string &s)
{
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Reads from the stream's current position, so it relies on openFile and findFile having rewound
// it. A null stream gives "<null>", which keeps a missing file apart from an empty one in the
// comparisons; a negative read count gives an empty string.
std::string readAll(IGenLoad *s)
{
  if (!s)
    return "<null>";
  std::string out(size_t(s->targetDataSize()), '\0');
  int n = s->readSome(out.data(), int(out.size()));
  out.resize(size_t(n < 0 ? 0 : n));
  return out;
}

// One key per line in the set's order, which follows the folded keys while the text keeps the
// mounted spelling: "m/b/C.txt" comes before "m/Dup.txt".
std::string mountedKeys(const KePathSet &names)
{
  std::string out;
  for (const KePath &k : names)
    out += k.str() + "\n";
  return out;
}

// Answers the headless questions in order and collects their texts.
struct Answers
{
  // Clears the queue first, so an answer left by an earlier test cannot be taken for one of these.
  // The alert's count runs on across tests, hence the baseline that shown() subtracts. The sink
  // swallows the alert's lines.
  explicit Answers(std::initializer_list<int> buttons)
  {
    headless_modal_alert().clearAnswers();
    for (int b : buttons)
      headless_modal_alert().pushAnswer(b);
    shownBefore = headless_modal_alert().alertsShown();
    headless_modal_alert().setLineSink([](const char *) {});
  }
  // Unused answers and the sink would otherwise reach the next test through the shared alert.
  ~Answers()
  {
    headless_modal_alert().clearAnswers();
    headless_modal_alert().setLineSink(nullptr);
  }
  int shown() const { return headless_modal_alert().alertsShown() - shownBefore; }
  int shownBefore = 0;
};
} // namespace

TEST(FileManagerKeys, LookupsAliasesAndUnusedReport)
{
  testutil::TempDir dir;
  std::string a = testutil::make_test_zip(
      dir.file("a.zip"), {"Settings.blk=one", "main.html=first", "x/dup.txt=same", "y/dup.txt=same", "idle.txt=z"}, false);
  // Has the same folded key as main.html in the first archive, so the index entry moves to the new
  // stream. The old stream stays in the list but no key leads to it, and the unused report walks
  // the index, not the streams.
  std::string b = testutil::make_test_zip(dir.file("b.zip"), {"MAIN.HTML=second"}, false);
  LogCapture log;
  {
    // The inner scope ends the manager while the log capture is still running, because the "Unused
    // file" lines are written by the destructor.
    FileManager fm(false, false);
    ASSERT_TRUE(fm.mountPlugin("", KePath(a), 0));
    ASSERT_TRUE(fm.mountPlugin("", KePath(b), 0));
    EXPECT_EQ(fm.openFile(nullptr), nullptr);
    EXPECT_EQ(fm.openFile(""), nullptr);
    EXPECT_EQ(fm.openFile("missing.txt"), nullptr);
    IGenLoad *s = fm.openFile("SETTINGS.BLK");
    EXPECT_EQ(readAll(s), "one");
    EXPECT_EQ(fm.openFile("settings.blk"), s); // the same stream, rewound
    EXPECT_EQ(s->tell(), 0);
    EXPECT_EQ(readAll(fm.findFile(KePath("Main.Html"))), "second");

    // The alias is built from the SHA-1 of the content, and both files hold "same", so two paths
    // give one key. The second call points that key at the stream of y/dup.txt. Each call also
    // marks its file as used, which keeps both out of the unused report.
    KePath l1 = fm.resolveLink(KePath("x/dup.txt"));
    KePath l2 = fm.resolveLink(KePath("y/DUP.txt"));
    // A SHA-1 from an independent tool; its 40 hex digits come first in the output, before the
    // file name.
    std::string sha = testutil::run_process({"sha1sum"}, "same").out.substr(0, 40);
    EXPECT_EQ(l1.str(), ".links/" + sha);
    EXPECT_EQ(l2, l1);
    EXPECT_EQ(readAll(fm.findFile(l1)), "same");
    // An unknown path returns before the link line is logged, so the line count must not move.
    size_t before = log.lines().size();
    EXPECT_TRUE(fm.resolveLink(KePath("nothing")).empty());
    EXPECT_EQ(log.lines().size(), before);
    EXPECT_TRUE(log.contains(".links/" + sha + " link to x/dup.txt"));

    // ".links" is refused by every mount operation, without a line.
    before = log.lines().size();
    EXPECT_FALSE(fm.mountPlugin(".links", KePath(a), 0));
    EXPECT_FALSE(fm.mountZipBuffer(".links", bytesOf(testutil::read_file(a)), false));
    EXPECT_FALSE(fm.mountFolder(".links", KePath(dir.path())));
    // A null mount name is refused just as quietly, which the line count below covers too.
    EXPECT_FALSE(fm.mountPlugin(nullptr, KePath(a), 0));
    EXPECT_EQ(log.lines().size(), before);
  }
  std::string unused;
  // rfind with position 0 tests for a prefix, so a line that merely contains the words is not
  // gathered.
  for (const auto &l : log.lines())
    if (l.text.rfind("Unused file ", 0) == 0)
      unused += l.text + "\n";
  // Key order; the replaced first main.html, the resolved files and the alias are not reported.
  EXPECT_EQ(unused, "Unused file idle.txt\n");
}

// Names that differ only in case are one key: within one archive as across two, the
// content of the last one is served and the first one's spelling is the name reported.
TEST(FileManagerKeys, EqualKeysServeTheLastAndNameTheFirst)
{
  testutil::TempDir dir;
  // The spellings of dup.txt stand at positions 1, 3 and 6 of this list. The index keeps the first
  // key and overwrites its stream position each time, so "Dup.txt" is the name and "third" the
  // content. b/C.txt, at 2 and 4, works the same way.
  std::string a = testutil::make_test_zip(
      dir.file("a.zip"), {"z.txt=z", "Dup.txt=first", "b/C.txt=c1", "DUP.TXT=second", "B/c.TXT=c2", "a.txt=a", "dup.txt=third"},
      false);
  std::string b = testutil::make_test_zip(dir.file("b.zip"), {"b/c.txt=c3"}, false);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  FileManager fm(false, false);
  KePathSet names;
  ASSERT_TRUE(fm.mountZipBuffer("m", bytesOf(testutil::read_file(a)), false, &names));
  EXPECT_EQ(mountedKeys(names), "m/a.txt\nm/b/C.txt\nm/Dup.txt\nm/z.txt\n");
  EXPECT_EQ(readAll(fm.openFile("m/dup.txt")), "third");
  EXPECT_EQ(readAll(fm.openFile("M/B/C.txt")), "c2");
  EXPECT_EQ(readAll(fm.openFile("m/z.txt")), "z");
  // The same name set is passed again. It already holds b/C.txt, so the new spelling b/c.txt is
  // not added, while the content served changes to "c3".
  ASSERT_TRUE(fm.mountZipBuffer("m", bytesOf(testutil::read_file(b)), false, &names));
  EXPECT_EQ(mountedKeys(names), "m/a.txt\nm/b/C.txt\nm/Dup.txt\nm/z.txt\n");
  EXPECT_EQ(readAll(fm.openFile("m/b/c.txt")), "c3");
}

TEST(FileManagerKeys, ResetForgetsEverything)
{
  testutil::TempDir dir;
  FileManager fm(false, true);
  ASSERT_TRUE(
      fm.mountZipBuffer("", bytesOf(testutil::read_file(testutil::make_test_zip(dir.file("a.zip"), {"a=1"}, false))), false));
  // Shows that the file was there, as otherwise the null after the reset would prove nothing. The
  // pointer is not kept, because reset destroys the stream behind it.
  ASSERT_NE(fm.openFile("a"), nullptr);
  fm.reset();
  EXPECT_EQ(fm.openFile("a"), nullptr);
}

TEST(LocalizeText, Markers)
{
  // The first row names the columns, and the language name there is the one passed to the load
  // below. "quote" and "dq" hold a single and a double quote, one for each character that
  // quoteSafe looks for.
  std::string table = "key;English\ntitle;T\nquote;It's\ndq;say \"x\"\n;empty-key\n";
  InPlaceMemLoadCB stream(table.data(), int(table.size()));
  ASSERT_TRUE(load_localization_from_stream(stream, "English"));
  struct Case
  {
    const char *text;
    bool quoteSafe;
    std::string out;
  } cases[] = {
      {"plain text, no marker", false, "plain text, no marker"},
      {"a@loc:title@b", false, "aTb"},
      {"a@loc:title@b", true, "aTb"},
      {"a@loc:unknownKey@b", false, "aunknownKeyb"},
      {"a@loc:quote@b", false, "aIt'sb"},
      {"a@loc:quote@b", true, "aquoteb"},
      {"a@loc:dq@b", true, "adqb"},
      {"@loc:title@@loc:title@", false, "TT"},
      {"a@loc:title@b@loc:no end", false, "aTb@loc:no end"},
      {"x@loc:", false, "x@loc:"},
      {"a@loc:@b", true, "ab"},
      {"", false, ""},
  };
  // With quoteSafe, a text that holds a quote is replaced by its key: "a@loc:quote@b" gives
  // "aquoteb" and not "aIt'sb". The scan goes on after the closing "@", so two markers side by
  // side are both found. A marker without a closing "@" ends the scan and is copied as it stands,
  // together with the rest.
  for (const Case &c : cases)
  {
    localizeText(c.text, c.quoteSafe);
    EXPECT_EQ(localizedTextBuffer(), c.out) << c.text;
  }
  std::string page = "<p>@loc:title@</p>";
  MemGeneralLoadCB mem(page.data(), int(page.size()));
  mem.seekTo(5); // the whole content, whatever the position
  // The caller owns the returned stream, but the stream reads the shared text buffer. Its content
  // must therefore be compared before the next localizing call replaces that buffer.
  std::unique_ptr<InPlaceMemLoadCB> out(readWholeText(&mem, false));
  EXPECT_EQ(std::string(static_cast<const char *>(out->getData()), size_t(out->getSize())), "<p>T</p>");
  // The explicit length keeps the leading zero byte in the string. The text is handed on as a C
  // string, so it ends at that byte and the result is empty.
  std::string zero("\0abc", 4);
  MemGeneralLoadCB zs(zero.data(), int(zero.size()));
  out.reset(readWholeText(&zs, false));
  EXPECT_EQ(out->getSize(), 0);

  // The input is 12000 + 11 = 12011 bytes. The read buffer starts at 5120 and doubles to 10240 and
  // 20480 before a read leaves it partly empty, so the marker is found only if the data survives
  // both growths.
  std::string big(12000, 'q');
  big += "@loc:title@";
  MemGeneralLoadCB bs(big.data(), int(big.size()));
  // The old content shows that the copy is replaced and not appended to.
  std::string copy = "old";
  out.reset(readStreamLocalized(bs, &copy));
  EXPECT_EQ(copy, std::string(12000, 'q') + "T");
  // The table belongs to the whole process; without this, later tests would run with these keys
  // loaded.
  shutdown_localization();
}

TEST(MountArchives, SignatureKindsAndAnswers)
{
  testutil::TempDir dir;
  std::string signedZip = testutil::make_test_zip(dir.file("s.zip"), {"a.txt=1", "sub/b.txt=2"}, true);
  struct Case
  {
    const char *what;
    bool requireSigned;
    bool sign;
    int kind;
    // Pushed in this order before the mount. An empty list goes with a case that must not ask at
    // all.
    std::vector<int> answers; // button indexes: 0 Yes, 1 No (Return), 2 Delete
    bool mounted;
    int questions;
    // Start of the expected log line, completed by the archive's path; null where no line is
    // checked.
    const char *line;
    bool deleted;
  } cases[] = {
      {"signed, kind 0", true, true, 0, {}, true, 0, nullptr, false},
      {"unsigned, kind 2", true, false, 2, {}, true, 0, nullptr, false},
      {"unsigned, not required", false, false, 0, {}, true, 0, nullptr, false},
      {"unsigned, kind 0, Yes", true, false, 0, {0}, true, 1, "User chose to mount ", false},
      {"unsigned, kind 0, Return", true, false, 0, {1}, false, 1, "User chose to do not mount ", false},
      {"unsigned, kind 1, No", true, false, 1, {1}, false, 1, "User chose to do not mount ", false},
      {"unsigned, kind 1, Delete", true, false, 1, {2}, false, 1, "User chose to delete ", true},
  };
  for (const Case &c : cases)
  {
    // The unsigned archive is built anew on each turn, because the Delete case removes it from
    // disk. The signed one is shared, as no case deletes it.
    std::string path = c.sign ? signedZip : testutil::make_test_zip(dir.file("u.zip"), {"a.txt=1", "sub/b.txt=2"}, false);
    FileManager fm(c.requireSigned, false);
    KeWatchdog watchdog(600);
    // Set by hand, so that the check at the end of the turn fails if a question disarms the
    // watchdog without arming it again.
    watchdog.armedEvent.set();
    // The manager only borrows the pointer. The watchdog is declared later and so destroyed first,
    // which works because the manager's destructor does not touch it.
    fm.watchdog = &watchdog;
    Answers answers({});
    for (int a : c.answers)
      headless_modal_alert().pushAnswer(a);
    LogCapture log;
    KePathSet names;
    EXPECT_EQ(mount_plugin_path(fm, "plug", KePath(path), names, c.kind), c.mounted) << c.what;
    EXPECT_EQ(answers.shown(), c.questions) << c.what;
    if (c.line)
    {
      EXPECT_TRUE(log.contains(c.line + path)) << c.what << "\n" << log.text();
    }
    // The file must be gone after Delete and still there after every other answer, a plain No
    // included.
    EXPECT_EQ((access(path.c_str(), F_OK) == 0), !c.deleted) << c.what;
    EXPECT_EQ(mountedKeys(names), c.mounted ? "plug/a.txt\nplug/sub/b.txt\n" : "") << c.what;
    EXPECT_EQ(readAll(fm.openFile("PLUG/sub/B.txt")), c.mounted ? "2" : "<null>") << c.what;
    EXPECT_TRUE(watchdog.armedEvent.isSet()) << c.what; // armed again after a question
  }
}

TEST(MountArchives, NamesMatchZipinfoAndDamageIsPerEntry)
{
  testutil::TempDir dir;
  std::string path =
      testutil::make_test_zip(dir.file("n.zip"), {"one.txt=first entry", "two/deep/x.bin=second entry", "three.txt=third"}, true);
  std::string expect;
  // Listed in key order, where "three.txt" comes before "two/deep/x.bin"; the archive itself has
  // them the other way round.
  for (const std::string &n : {std::string("one.txt"), std::string("three.txt"), std::string("two/deep/x.bin")})
    expect += "m/" + n + "\n";
  std::string zipinfo = testutil::run_process({"zipinfo", "-1", path}).out;
  // Pins the order inside the archive, which the message about "file #1" further down depends on:
  // counted from 0, that is two/deep/x.bin.
  EXPECT_EQ(zipinfo, "one.txt\ntwo/deep/x.bin\nthree.txt\n");

  FileManager fm(true, false);
  KePathSet names;
  std::vector<uint8_t> bytes = bytesOf(testutil::read_file(path));
  ASSERT_TRUE(fm.mountZipBuffer("m", bytes, true, &names));
  EXPECT_EQ(mountedKeys(names), expect);

  // One damaged entry: the others mount, two lines for it, still true.
  std::string data = testutil::read_file(path);
  // Finding the text in the raw archive shows that the entry is stored uncompressed, so the change
  // below hits its content and not a header.
  size_t at = data.find("second entry");
  ASSERT_NE(at, std::string::npos);
  // Flips one bit, turning "s" (0x73) into "S" (0x53). The size stays the same, but the content no
  // longer matches the entry's CRC.
  data[at] ^= 0x20;
  LogCapture log;
  KePathSet damagedNames;
  FileManager fm2(true, false);
  EXPECT_TRUE(fm2.mountZipBuffer("d", bytesOf(data), false, &damagedNames));
  EXPECT_EQ(mountedKeys(damagedNames), "d/one.txt\nd/three.txt\n");
  EXPECT_TRUE(log.contains("Couldn't read d/two/deep/x.bin from .zip\nCouldn't retrieve information about file #1 in .zip\n"))
      << log.text();
  // With the check on, the flipped byte is refused as a whole.
  EXPECT_FALSE(fm2.mountZipBuffer("e", bytesOf(data), true));
  // A refused archive leaves nothing behind, not even its undamaged entries.
  EXPECT_EQ(fm2.openFile("e/one.txt"), nullptr);

  LogCapture quiet;
  // An empty buffer is refused without a log line, unlike the text below, which is reported with
  // its size of 27 bytes.
  EXPECT_FALSE(fm2.mountZipBuffer("z", {}, false));
  EXPECT_TRUE(quiet.lines().empty());
  EXPECT_FALSE(fm2.mountZipBuffer("z", bytesOf("not a zip at all, just text"), false));
  EXPECT_TRUE(quiet.contains("Couldn't open in-memory 27 bytes size .zip file, error 19"));
  EXPECT_FALSE(fm2.mountPlugin("z", KePath(dir.file("none.zip")), 2));
  EXPECT_TRUE(quiet.contains("File " + dir.file("none.zip") + " doesn't exist"));
}

TEST(MountArchives, EntriesThatLeaveTheirMountNameAreSkipped)
{
  testutil::TempDir dir;
  std::string path = dir.file("evil.zip");
  // Python writes the archive because its ZipInfo accepts such names. Four backslashes here become
  // two in the script and one in the entry name, so "a\..\..\w.txt" tests the other separator.
  // Entries such as "x/.." have a part that is exactly two dots and are skipped; in "...txt" and
  // "a/..b/c.txt" the dots are part of a longer name, so those mount.
  testutil::run_python("import sys, zipfile\n"
                       "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                       "  for n in ['../settings.blk', 'ok.txt', 'a/../../main.html', '/abs.txt', 'a\\\\..\\\\..\\\\w.txt',\n"
                       "            '\\\\abs.txt', 'x/..', '..', '...txt', 'a/..b/c.txt', 'a/b../c.txt']:\n"
                       "    i = zipfile.ZipInfo(n); z.writestr(i, b'evil')\n",
                       {path});
  FileManager fm(false, false);
  std::string good = testutil::make_test_zip(dir.file("good.zip"), {"settings.blk=good", "main.html=good"}, false);
  // Mounted under the empty name, so these files have the very keys that "plug/../settings.blk"
  // and "plug/a/../../main.html" would reach if the dots were resolved.
  ASSERT_TRUE(fm.mountZipBuffer("", bytesOf(testutil::read_file(good)), false));
  LogCapture log;
  KePathSet names;
  ASSERT_TRUE(mount_plugin_path(fm, "plug", KePath(path), names, 2));
  // Dots that only begin or end a name leave nothing.
  EXPECT_EQ(mountedKeys(names), "plug/...txt\nplug/a/..b/c.txt\nplug/a/b../c.txt\nplug/ok.txt\n");
  // What the skip prevents: an entry of "plug" replacing the launcher's own files.
  EXPECT_EQ(readAll(fm.openFile("settings.blk")), "good");
  EXPECT_EQ(readAll(fm.openFile("main.html")), "good");
  EXPECT_TRUE(log.contains("Skipped ../settings.blk in .zip: its name leaves the mount folder"));
}

// Entries over the per-entry cap are refused before anything is allocated for them: one
// that really holds a byte more than the cap, and one whose header claims more memory than
// there is (its 100 bytes say 2 TiB). The entries beside them are mounted.
TEST(MountArchives, EntriesOverTheSizeCapAreRefused)
{
  testutil::TempDir dir;
  std::string path = dir.file("cap.zip");
  // The script gets the cap as an argument, so it follows the constant. With 256 MiB it writes 256
  // blocks of 1 MiB and then 0 + 1 bytes, one over the limit; deflate keeps those zeros small on
  // disk. For claims.bin the local header is rewritten in place, which needs force_zip64 so that
  // the new header is as long as the old one, and then the file position is put back for the next
  // entry.
  testutil::ProcessResult made =
      testutil::run_python("import sys, zipfile\n"
                           "cap = int(sys.argv[2])\n"
                           "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                           "  z.writestr('small.txt', b'ok')\n"
                           "  with z.open('over.bin', 'w') as w:\n"
                           "    for i in range(cap >> 20): w.write(bytes(1 << 20))\n"
                           "    w.write(bytes(cap - (cap >> 20 << 20) + 1))\n"
                           "  with z.open('claims.bin', 'w', force_zip64=True) as w: w.write(b'x' * 100)\n"
                           "  i = z.getinfo('claims.bin'); i.file_size = 1 << 41\n"
                           "  at = z.fp.tell(); z.fp.seek(i.header_offset); z.fp.write(i.FileHeader(True)); z.fp.seek(at)\n"
                           "  z.writestr('last.txt', b'end')\n",
                           {path, std::to_string(MOUNT_ENTRY_MAX)});
  ASSERT_EQ(made.exitCode, 0);
  FileManager fm(false, false);
  LogCapture log;
  KePathSet names;
  ASSERT_TRUE(fm.mountZipBuffer("cap", bytesOf(testutil::read_file(path)), false, &names));
  // small.txt was written before the two refused entries and last.txt after them, so a refusal
  // does not end the walk through the archive.
  EXPECT_EQ(mountedKeys(names), "cap/last.txt\ncap/small.txt\n");
  EXPECT_EQ(readAll(fm.openFile("cap/small.txt")), "ok");
  EXPECT_EQ(fm.openFile("cap/over.bin"), nullptr);
  EXPECT_TRUE(log.contains("Couldn't read cap/over.bin from .zip")) << log.text();
  EXPECT_TRUE(log.contains("Couldn't read cap/claims.bin from .zip")) << log.text();
}

TEST(MountFolders, QuestionEveryTimeAndKeysLikeFind)
{
  testutil::TempDir dir;
  testutil::run_process({"mkdir", "-p", dir.file("f/a"), dir.file("f/c/d")});
  testutil::write_file(dir.file("f/a/b.txt"), "ab");
  testutil::write_file(dir.file("f/top.txt"), "t");
  testutil::write_file(dir.file("f/c/d/e.bin"), "e");
  // External folders are not allowed here, so mounting one has to ask.
  FileManager fm(true, false);
  {
    Answers answers({1});
    EXPECT_FALSE(fm.mountFolder("plug", KePath(dir.file("f"))));
    EXPECT_EQ(answers.shown(), 1);
  }
  {
    // The same folder is asked about again after the No above: an answer holds for one mount.
    Answers answers({0});
    EXPECT_TRUE(fm.mountFolder("plug", KePath(dir.file("f"))));
    EXPECT_EQ(answers.shown(), 1);
  }
  // The shell receives the folder as "$0", which avoids quoting it inside the script. sed turns
  // the leading "./" into "plug/", so the list from find has the form of the mounted keys.
  std::string found =
      testutil::run_process({"sh", "-c", "cd \"$0\" && find . -type f | sed 's|^\\./|plug/|' | sort", dir.file("f")}).out;
  std::string ours;
  for (const char *k : {"plug/a/b.txt", "plug/c/d/e.bin", "plug/top.txt"})
    if (fm.openFile(k))
      ours += std::string(k) + "\n";
  EXPECT_EQ(ours, found);
  EXPECT_EQ(readAll(fm.openFile("plug/a/b.txt")), "ab");
  // With external folders allowed no question is expected, so the answer queue stays empty. The
  // empty mount name puts the files at the root, where "TOP.txt" finds top.txt.
  FileManager open(true, true);
  Answers none({});
  EXPECT_TRUE(open.mountFolder("", KePath(dir.file("f"))));
  EXPECT_EQ(none.shown(), 0);
  EXPECT_EQ(readAll(open.openFile("TOP.txt")), "t");
  LogCapture log;
  EXPECT_FALSE(open.mountFolder("", KePath(dir.file("nope"))));
  EXPECT_TRUE(log.contains("Couldn't mount folder " + dir.file("nope") + ", it doesn't exist"));
}

TEST(FileManagerThreads, MountsBesideLookups)
{
  testutil::TempDir dir;
  std::vector<uint8_t> a =
      bytesOf(testutil::read_file(testutil::make_test_zip(dir.file("a.zip"), {"a1=1", "a2=2", "shared=a"}, false)));
  std::vector<uint8_t> b =
      bytesOf(testutil::read_file(testutil::make_test_zip(dir.file("b.zip"), {"b1=1", "b2=2", "shared=b"}, false)));
  FileManager fm(false, false);
  // Mounted before the reader starts, so "A1" must be found on every turn. Later mounts point the
  // key at another stream but never take it away.
  ASSERT_TRUE(fm.mountZipBuffer("", a, false));
  std::atomic<bool> stop{false};
  // Lookups take the lock shared and resolveLink takes it exclusive, so both kinds run against the
  // mounts. The result for "b2" is not checked, because it is null until the second mounter has
  // first mounted under the empty name.
  std::thread reader(
      [&]
      {
        while (!stop)
        {
          EXPECT_NE(fm.findFile(KePath("A1")), nullptr);
          fm.openFile("b2");
          fm.resolveLink(KePath("a2"));
        }
      });
  std::thread m1(
      [&]
      {
        for (int i = 0; i < 20; i++)
        {
          EXPECT_TRUE(fm.mountZipBuffer("", a, false));
        }
      });
  std::thread m2(
      [&]
      {
        for (int i = 0; i < 20; i++)
        {
          // Odd turns mount at the root and even ones under "x", so both b1 and x/shared exist at
          // the end.
          EXPECT_TRUE(fm.mountZipBuffer(i % 2 ? "" : "x", b, false));
        }
      });
  // The mounters are joined before the reader is told to stop, so lookups go on for as long as
  // there are mounts.
  m1.join();
  m2.join();
  stop = true;
  reader.join();
  EXPECT_NE(fm.openFile("b1"), nullptr);
  EXPECT_NE(fm.openFile("x/shared"), nullptr);
}

namespace
{
// The sink lambda captures nothing, so it needs a static list to write to. The list outlives a
// test and has to be cleared before use.
std::vector<std::string> &boxLines()
{
  static std::vector<std::string> lines;
  return lines;
}
} // namespace

TEST(MountArchives, QuestionTextsAndRelativePaths)
{
  testutil::TempDir dir;
  std::string path = testutil::make_test_zip(dir.file("plugin.zip"), {"a.txt=1"}, false);
  FileManager fm(true, false);
  boxLines().clear();
  headless_modal_alert().clearAnswers();
  headless_modal_alert().pushAnswer(1);
  headless_modal_alert().pushAnswer(1);
  headless_modal_alert().setLineSink([](const char *line) { boxLines().push_back(line); });
  EXPECT_FALSE(fm.mountPlugin("p", KePath(path), 0));
  EXPECT_FALSE(fm.mountPlugin("p", KePath(path), 1));
  // Removed before the assertion below, which leaves the test at once when it fails and would keep
  // the sink installed.
  headless_modal_alert().setLineSink(nullptr);
  ASSERT_EQ(boxLines().size(), 2u);
  std::string common = "You are going to use unsigned plugin \n" + path +
                       ".\nUnsigned plugins must be used with great care!\nUse this plugin only if you know its "
                       "source and purpose.\n";
  // The text gives the full path first and then, in the closing question, the file name alone.
  EXPECT_EQ(boxLines()[0], "message box \"" + common + "Are you really want to use plugin.zip?\":  [Yes | No] -> No");
  EXPECT_EQ(boxLines()[1], "message box \"" + common +
                               "If you don't know what is this file, choose Delete to remove it from disk.\n\nAre you "
                               "really want to use plugin.zip?\":  [Yes | No | Delete] -> No");

  // A relative path is taken beside the executable.
  KePath exeDir = ke_executable_path().parent();
  // The process id keeps test processes running at the same time from writing and deleting each
  // other's file beside the executable.
  std::string name = "vfs_relative_" + std::to_string(getpid()) + ".zip";
  std::string beside = exeDir.str() + "/" + name;
  // A signed archive, since this manager requires signatures and no answer is queued for a
  // question.
  ASSERT_TRUE(testutil::write_file(beside, testutil::read_file(testutil::make_test_zip(dir.file("r.zip"), {"r.txt=rel"}, true))));
  KePathSet names;
  // The result is kept and the file deleted before anything is checked, so a failed check cannot
  // leave it beside the executable.
  bool mounted = mount_plugin_path(fm, "rel", KePath(name), names, 0);
  unlink(beside.c_str());
  EXPECT_TRUE(mounted);
  EXPECT_EQ(mountedKeys(names), "rel/r.txt\n");
}

TEST(MountArchives, OversizedArchiveIsRefusedBeforeReading)
{
  testutil::TempDir dir;
  std::string path = dir.file("huge.zip");
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // One byte over the limit, the smallest size that must be refused. The limit is 1 << 30 bytes,
  // which is the 1024 MiB in the message.
  ASSERT_EQ(ftruncate(fileno(f), off_t(MOUNT_ARCHIVE_MAX + 1)), 0); // sparse: no disk or memory used
  fclose(f);
  FileManager fm(false, false);
  LogCapture log;
  // Signatures are not required and kind 2 does not ask, so the refusal has to come from the size.
  EXPECT_FALSE(fm.mountPlugin("big", KePath(path), 2));
  EXPECT_TRUE(log.contains("File " + path + " is too large to mount (1024 MiB)")) << log.text();
}
