/*
 * Checks manifest parsing and the snapshot built from it, with two kinds of input. Some tests have
 * a Python helper write real game files and a manifest over them; the others feed hand-written
 * bencoded text straight to parseKepManifest, which allows malformed input. Expected hashes and
 * piece counts come from Python and transmission-show, so the parser is not checked against
 * itself. Tests refer to files by their position in the list given to the manifest maker.
 */
#include "updater/downloader/kedKep.h"

#include <gtest/gtest.h>

#include "updater/core/keLogCapture.h"
#include "updater/downloader/kedTestUtil.h"

using testutil::TempDir;

namespace
{
// Game files: a.bin (40000 bytes), sub/b.txt, tex/hd.dds, bin.zip (two entries).
struct Game
{
  TempDir dir;
  std::string root() const { return dir.file("game"); }
  std::string kep() const { return dir.file("game.kep"); }
  Game()
  {
    // The sizes are picked to be checked later: 256 * 156 + 64 = 40000 bytes for a.bin, and 10 + 3
    // = 13 unpacked bytes in bin.zip. The "lib/" folder entry in the zip must not show up among
    // its entries. File n gets the time 1600000000 + n.
    kedtest::py(
        "r=sys.argv[1]\nfor d in ('sub','tex'): os.makedirs(os.path.join(r,d), exist_ok=True)\n"
        "open(r+'/a.bin','wb').write(bytes(range(256))*156+bytes(64))\n"
        "open(r+'/sub/b.txt','w').write('hello')\nopen(r+'/tex/hd.dds','wb').write(b'd'*20000)\n"
        "z=zipfile.ZipFile(r+'/bin.zip','w')\nz.writestr('lib/x.so','x'*10)\nz.writestr('lib/y.so','y'*3)\nz.writestr('lib/"
        "','')\nz.close()\n"
        "for n,f in enumerate(['a.bin','sub/b.txt','tex/hd.dds','bin.zip']): os.utime(r+'/'+f,(1600000000+n,1600000000+n))\n",
        {root()});
  }
  // The arguments are pasted into Python source, so they must be valid Python call text. Tests
  // expect an empty result, meaning that the script printed nothing.
  std::string make(const std::string &args)
  {
    return kedtest::py("open(sys.argv[2],'wb').write(kepmaker.make_kep(sys.argv[1], " + args + "))", {root(), kep()});
  }
};

// File 0 gets "misc", file 1 "ignorable", file 2 "pack_HD" and file 3 "bin". The pattern '*.bin'
// must not catch bin.zip.
const char *DEFAULT_ARGS =
    "['a.bin','sub/b.txt','tex/hd.dds','bin.zip'], 16384, 'game', '1.2', "
    "{'pack_HD': ['tex/*'], 'bin': ['bin.zip'], 'ignorable': ['*.txt'], 'misc': ['*.bin']}, zips=['bin.zip']";
} // namespace

TEST(KedKep, ReadsTorrentFormWithPadsTagsAndZipSection)
{
  Game g;
  ASSERT_EQ(g.make(DEFAULT_ARGS), "");
  KedKepContent c;
  ASSERT_TRUE(readKepManifest(KePath(g.kep()), c, KED_KEP_PIECES));
  EXPECT_EQ(c.project, "game");
  EXPECT_EQ(c.version, "1.2");
  EXPECT_EQ(c.pieceLength, 16384);
  // Pads set this flag but are left out of the list, which is why exactly four files remain.
  EXPECT_TRUE(c.hasPadFiles);
  ASSERT_EQ(c.files.size(), 4u);
  EXPECT_EQ(c.files[1].path.str(), "sub/b.txt");
  EXPECT_EQ(c.files[0].size, 40000);
  EXPECT_EQ(c.files[0].mtime, 1600000000);
  EXPECT_EQ(c.files[0].hash,
            kedtest::py("print(hashlib.sha1(open(sys.argv[1],'rb').read()).hexdigest(),end='')", {g.root() + "/a.bin"}));
  EXPECT_TRUE(c.files[1].ignorable);
  EXPECT_TRUE(c.files[2].inPack);
  EXPECT_EQ(c.packs.size(), 1u);
  EXPECT_EQ(*c.packs.begin(), "HD");
  EXPECT_TRUE(c.files[3].isZipSection);
  EXPECT_EQ(c.files[3].unpackType, 1);
  EXPECT_EQ(c.files[3].unpackedSize, 13);
  ASSERT_EQ(c.files[3].zipEntries.size(), 2u);
  EXPECT_EQ(c.files[3].zipEntries[1].str(), "lib/y.so");
  ASSERT_NE(c.tagEntries("pack_hd"), nullptr);
  // The stored tag is "pack_HD"; lookups in two other spellings must reach the same list, which
  // holds file indexes.
  EXPECT_EQ(*c.tagEntries("PACK_HD"), std::vector<size_t>{2});
  EXPECT_EQ(*c.tagEntries("misc"), std::vector<size_t>{0});

  // Outside oracle: transmission-show's info hash and piece count.
  std::string shown = testutil::run_process({"transmission-show", g.kep()}).out;
  // The round trip through Python's bytes gives lower-case hex, whichever case to_hex writes.
  std::string hex =
      kedtest::py("print(bytes.fromhex(sys.argv[1]).hex(),end='')", {testutil::to_hex(c.infoHash.data(), c.infoHash.size())});
  EXPECT_NE(shown.find("Hash: " + hex), std::string::npos) << shown;
  // The pieces text holds one 20-byte SHA-1 digest per piece.
  EXPECT_NE(shown.find("Piece Count: " + std::to_string(c.pieces.size() / 20)), std::string::npos) << shown;
}

// The legacy reader takes paths, hashes and sizes from "kep" only. The time therefore stays 0
// although the file on disk has one, and no tags are set. The size 5 is the text "hello".
TEST(KedKep, LegacyFormIgnoresTorrentFiles)
{
  Game g;
  ASSERT_EQ(g.make("['a.bin','sub/b.txt'], legacy=True"), "");
  KedKepContent c;
  ASSERT_TRUE(readKepManifest(KePath(g.kep()), c, 0));
  ASSERT_EQ(c.files.size(), 2u);
  EXPECT_EQ(c.files[1].size, 5);
  EXPECT_EQ(c.files[1].mtime, 0);
  EXPECT_TRUE(c.files[1].tags.empty());
}

TEST(KedKep, SectionsKeptOnlyWithTheFlag)
{
  Game g;
  ASSERT_EQ(g.make("['sub/b.txt'], extra={'ui': b'PK..', 'sign': b'sig'}"), "");
  KedKepContent c;
  ASSERT_TRUE(readKepManifest(KePath(g.kep()), c, 0));
  EXPECT_TRUE(c.sections.empty());
  EXPECT_TRUE(c.pieces.empty());
  // Sections are sorted by key, so "sign" comes before "ui" whatever order they were given in.
  ASSERT_TRUE(readKepManifest(KePath(g.kep()), c, KED_KEP_SECTIONS));
  ASSERT_EQ(c.sections.size(), 2u);
  EXPECT_EQ(c.sections[0].first, "sign");
  EXPECT_EQ(std::string(c.sections[1].second.begin(), c.sections[1].second.end()), "PK..");
}

TEST(KedKep, MalformedManifestsFailWithTheirLine)
{
  struct Case
  {
    const char *bencoded;
    // The expected text; null where only the refusal and a non-empty reason matter.
    const char *line;
  } cases[] = {
      {"", nullptr},
      {"d4:infod", nullptr},
      {"d3:kepd11:kep_versioni2ee4:infod5:filesld6:lengthi0e4:pathl1:ae4:sha120:01234567890123456789eeee",
       "No file size found for file #0 a"},
      {"d3:kepd11:kep_versioni2ee4:infod5:filesld4:attr1:p6:lengthi5eed6:lengthi1e4:pathl1:ae4:sha13:abceeee",
       "Wrong hash entry size 3 for file #1 a"},
      {"d3:kepd11:kep_versioni2ee4:infod5:filesld6:lengthi1e4:pathlee4:sha120:01234567890123456789eeee",
       "No file name found for file #0"},
      {"d3:kepd5:filesleee", "No files node found"},
      {"d3:kepd5:filesld4:hash1:h4:path1:a4:sizei0eeeee", "No file size found for file #0 a"},
      {"d3:kepd5:filesld4:path1:a4:sizei1eeeee", "No hash found for file #0 a"},
      // Paths that would leave the game folder.
      {"d3:kepd11:kep_versioni2ee4:infod5:filesld6:lengthi1e4:pathl2:..1:xe4:sha120:01234567890123456789eeee",
       "Unsafe path ../x for file #0"},
      {"d3:kepd11:kep_versioni2ee4:infod5:filesld6:lengthi1e4:pathl4:/tmp1:xe4:sha120:01234567890123456789eeee",
       "Unsafe path /tmp/x for file #0"},
      {"d3:kepd5:filesld4:hash1:h4:path8:a/../../4:sizei1eeeee", "Unsafe path a/../../ for file #0"},
      // A backslash separates components as a slash does.
      {"d3:kepd11:kep_versioni2ee4:infod5:filesld6:lengthi1e4:pathl4:..\\x1:ye4:sha120:01234567890123456789eeee",
       "Unsafe path ..\\x/y for file #0"},
      {"d3:kepd11:kep_versioni2ee4:infod5:filesld6:lengthi1e4:pathl4:\\tmp1:xe4:sha120:01234567890123456789eeee",
       "Unsafe path \\tmp/x for file #0"},
      {"d3:kepd5:filesld4:hash1:h4:path5:a\\..\\4:sizei1eeeee", "Unsafe path a\\..\\ for file #0"},
      {"d3:kepd11:kep_versioni2e4:tagsd3:bind3:macl1:aeeee4:infod5:filesld3:zipi1e4:zippl4:../ze6:lengthi1e4:pathl1:ae4:"
       "sha120:01234567890123456789eeee",
       "Unsafe zip entry ../z in file #0 a"},
      // Two names of one file on a disk that folds letter case.
      {"d3:kepd11:kep_versioni2ee4:infod5:filesld6:lengthi1e4:pathl3:Dir1:Ae4:sha120:01234567890123456789ed6:lengthi1e4:pathl3:"
       "dir1:ae4:sha120:01234567890123456789eeee",
       "Paths Dir/A and dir/a differ only in letter case"},
      {"d3:kepd5:filesld4:hash1:h4:path3:x/B4:sizei1eed4:hash1:h4:path3:X/b4:sizei1eeeee",
       "Paths x/B and X/b differ only in letter case"},
      // The first file that repeats an earlier one is reported, with the earliest of its name.
      {"d3:kepd5:filesld4:hash1:h4:path1:a4:sizei1eed4:hash1:h4:path1:B4:sizei1eed4:hash1:h4:path1:b4:sizei1eed4:hash1:h4:"
       "path1:A4:sizei1eed4:hash1:h4:path1:c4:sizei1eed4:hash1:h4:path1:C4:sizei1eeeee",
       "Paths B and b differ only in letter case"},
      // Lengths whose sum passes 64 bits, with a pad entry or without.
      {"d3:kepd11:kep_versioni2ee4:infod5:filesld6:lengthi9223372036854775807e4:pathl1:ae4:sha120:01234567890123456789ed6:"
       "lengthi1e4:"
       "pathl1:be4:sha120:01234567890123456789eeee",
       "File sizes overflow"},
      {"d3:kepd11:kep_versioni2ee4:infod5:filesld6:lengthi9223372036854775807e4:pathl1:ae4:sha120:01234567890123456789ed4:attr1:"
       "p6:"
       "lengthi2e4:pathl4:.pad1:2eeeee",
       "File sizes overflow"},
      {"d3:kepd5:filesld4:hash1:h4:path1:a4:sizei9223372036854775000eed4:hash1:h4:path1:b4:sizei1000eeeee",
       "File sizes overflow"},
  };
  // Each case has its own log capture and record, so a line logged by an earlier case cannot
  // satisfy a later one. The last overflow case adds 1000 to 9223372036854775000, which passes the
  // 64-bit limit by 193.
  for (const Case &k : cases)
  {
    std::string text(k.bencoded);
    KeLogCapture log;
    KedKepContent c;
    std::string reason;
    EXPECT_FALSE(parseKepManifest(reinterpret_cast<const uint8_t *>(text.data()), text.size(), c, 0, &reason)) << text;
    EXPECT_FALSE(reason.empty()) << text;
    if (k.line)
    {
      EXPECT_TRUE(log.contains(k.line)) << text;
      // The caller must get exactly the bare message, while the log is only searched for it.
      EXPECT_EQ(reason, k.line);
    }
  }
  // A NUL inside a path component.
  std::string nul = std::string("d3:kepd5:filesld4:hash1:h4:path3:a") + '\0' + "b4:sizei1eeeee";
  KeLogCapture log;
  KedKepContent c;
  EXPECT_FALSE(parseKepManifest(reinterpret_cast<const uint8_t *>(nul.data()), nul.size(), c, 0));
  // The path is "a", NUL, "b". The message is formatted with %s and stops at the NUL, so only "a"
  // appears.
  EXPECT_TRUE(log.contains("Unsafe path a for file #0"));
}

// In the torrent form a manifest without files is accepted, while the legacy form refuses it as
// "No files node found".
TEST(KedKep, EmptyTorrentFileListIsValid)
{
  std::string text = "d3:kepd11:kep_versioni2e7:project1:pe4:infod4:name1:ne";
  text += "e";
  KedKepContent c;
  EXPECT_TRUE(parseKepManifest(reinterpret_cast<const uint8_t *>(text.data()), text.size(), c, 0));
  EXPECT_TRUE(c.files.empty());
}

TEST(KedKep, TagRulesMacBeforeEmptyKeyAndVariants)
{
  Game g;
  // The variant list is process-wide and has no removal, so this name stays registered for the
  // tests that run later in the same process.
  ked_add_binary_variant("arm64");
  ASSERT_EQ(g.make("['a.bin','sub/b.txt','tex/hd.dds','bin.zip'], tags={'both': {'mac': ['a.bin'], '': ['sub/b.txt']}, "
                   "'none': {'win64': ['a.bin']}, 'plain': {'': ['*.dds']}, 'exe': {'arm64': ['bin.zip']}, "
                   "'sign': {'mac': ['bin.zip']}, 'pack_': {'mac': ['a.bin']}}"),
            "");
  KedKepContent c;
  ASSERT_TRUE(readKepManifest(KePath(g.kep()), c, 0));
  // The "mac" list wins and the "" list is then not read at all, so sub/b.txt stays untagged.
  // "none" lists only another platform and tags nothing.
  EXPECT_EQ(c.files[0].tags.count("both"), 1u);
  EXPECT_EQ(c.files[1].tags.count("both"), 0u);
  EXPECT_EQ(c.files[0].tags.count("none"), 0u);
  EXPECT_EQ(c.files[2].tags.count("plain"), 1u); // name match in a sub-folder
  EXPECT_EQ(c.files[3].unpackType, 3);           // "sign" sorts after "exe"
  EXPECT_FALSE(c.files[0].inPack);               // "pack_" alone is no pack
  EXPECT_TRUE(c.packs.empty());
}

// Wraps each pattern and path in a minimal one-file manifest with the tag "t", so the whole route
// from pattern list to tagEntries is covered, including the prefix shortcut for ASCII paths and
// the full match that other paths take.
TEST(KedKep, TagPatternsMatchFoldedPathsAndNames)
{
  struct Case
  {
    const char *pattern;
    const char *path;
    bool tagged;
  } cases[] = {
      {"content/pack1/*", "CONTENT/Pack1/x.bin", true},
      {"Content/PACK1/*", "content/pack1/x.bin", true},
      {"content/pack1/*", "content/pack10/x.bin", false},
      {"content/pack1/*", "content/pack1", false},
      {"asset.*", "sub/Asset.BIN", true}, // the name of a file in a folder
      {"asset.*", "Asset.BIN", true},
      {"sub/asset.*", "other/sub/asset.bin", false},
      {"?ub/*", "Sub/x", true},
      {"*.bin", "a/b/c.BIN", true},
      {"*", "x", true},
      {"\u00E4rger/*", "\u00C4rger/x", true}, // U+00C4 folds to U+00E4
      {"key/*", "\u212Aey/x", true},          // the Kelvin sign folds to a plain "k"
      {"ke*", "dir/\u212Aey", true},          // ... in the name as well
      {"kex/*", "\u212Aey/x", false},
      {"a/*", "\xFF/a/x", false}, // invalid UTF-8 folds to nothing
  };
  auto put = [](std::string &out, const std::string &s) { out += std::to_string(s.size()) + ":" + s; };
  for (const Case &k : cases)
  {
    std::string text = "d3:kepd11:kep_versioni2e4:tagsd1:td3:macl";
    put(text, k.pattern);
    text += "eeee4:infod5:filesld6:lengthi1e4:pathl";
    std::string path = k.path;
    // Splits the path into the list form that the manifest uses: "a/b/c.BIN" becomes 1:a, 1:b and
    // 5:c.BIN. The last part has no slash after it and ends the loop.
    for (size_t start = 0;;)
    {
      size_t slash = path.find('/', start);
      put(text, path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos)
        break;
      start = slash + 1;
    }
    text += "e4:sha120:01234567890123456789eeee";
    KedKepContent c;
    ASSERT_TRUE(parseKepManifest(reinterpret_cast<const uint8_t *>(text.data()), text.size(), c, 0)) << k.path;
    ASSERT_EQ(c.files.size(), 1u);
    EXPECT_EQ(c.files[0].tags.count("t"), k.tagged ? 1u : 0u) << k.pattern << " " << k.path;
    const std::vector<size_t> *listed = c.tagEntries("t");
    // A declared tag that matches no file has no list at all, not an empty one.
    EXPECT_EQ(listed != nullptr, k.tagged) << k.pattern << " " << k.path;
  }
}

TEST(KedKep, SnapshotListsZipEntriesAfterFiles)
{
  Game g;
  ASSERT_EQ(g.make(DEFAULT_ARGS), "");
  KedKepContent c;
  ASSERT_TRUE(readKepManifest(KePath(g.kep()), c, 0));
  // Parsing leaves status at 0, so it is set by hand. This has to come before assign, which copies
  // the value into the section's row and its entry rows.
  c.files[3].status = 3;
  // Must come from new, because release() deletes the object.
  KedKepStatus *s = new KedKepStatus;
  s->assign(c);
  ASSERT_EQ(s->getFileCount(), 6);
  // Four files and two zip entries fill the indexes 0 to 5; the first index past them gives null.
  EXPECT_EQ(s->getFile(6), nullptr);
  const IKestrun2KepFile *zip = s->getFile(3);
  EXPECT_TRUE(zip->isZipSection());
  EXPECT_EQ(zip->getUnpackedSize(), 13);
  // -1 marks a row that is a file of its own. The entry row below holds 3 instead, the index of
  // bin.zip.
  EXPECT_EQ(zip->getZipIndex(), -1);
  const IKestrun2KepFile *entry = s->getFile(5);
  EXPECT_STREQ(entry->getPath(), "lib/y.so");
  EXPECT_EQ(entry->getZipIndex(), 3);
  EXPECT_EQ(entry->getStatus(), 3);
  const IKestrun2KepFile *tex = s->getFile(2);
  EXPECT_TRUE(tex->hasPack("hd"));
  EXPECT_FALSE(tex->hasPack(""));
  // For a file that is no zip section the unpacked size repeats the plain size.
  EXPECT_EQ(s->getFile(0)->getUnpackedSize(), 40000);
  IKestrun2Strings *packs = tex->getPacks();
  ASSERT_NE(packs, nullptr);
  EXPECT_STREQ(packs->get(0), "hd");
  // The list is a separate object that belongs to the caller, so releasing the snapshot would not
  // free it.
  packs->release();
  EXPECT_EQ(s->getFile(0)->getPacks(), nullptr);
  EXPECT_EQ(tex->getTag(tex->getTagCount()), nullptr);
  s->release();
}
