/*
 * Tests the signature check from two sides. Through the fixture, dumps from a generator are signed
 * by the openssl tool, loaded by the real loaders, then changed in one place at a time and
 * expected to be refused. The remaining tests call the check or its helpers directly, with a
 * checker or stream that records bytes, and compare the result with the expected stream. The
 * fixture makes its key pairs once for the suite, while the key in use sits in settings shared by
 * the process and is set anew for each test. The openssl and python tools must be available to run
 * these tests.
 */
#include "prog/engine/ioSys/vromfsSignature.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "prog/engine/ioSys/vromfsDictId.h"
#include "prog/engine/ioSys/vromfsGenTestUtil.h"
#include "prog/engine/ioSys/vromfsTestChecker.h"
#include "prog/engine/memory/memAlloc.h"
#include "testing/testUtil.h"

namespace
{
using vromfs_test::GeneratedDump;

// Records what it is fed; its verdict is whether the signature equals the text "ok".
class RecordingChecker final : public IVromfsSignatureChecker
{
public:
  // The bytes of all appends in order, so the borders between pieces do not matter in comparisons.
  std::string fed;
  bool refuseAppends = false;
  bool allowUnsignedAnswer = false;

  bool append(const void *data, uint32_t size) override
  {
    // Records the bytes even when it is about to refuse them, so a refused piece still shows up in
    // fed.
    fed.append(static_cast<const char *>(data), size);
    return !refuseAppends;
  }
  bool check(const void *signature, uint32_t size) override
  {
    // The verdict does not depend on the bytes fed. Tests with this checker have to compare fed
    // themselves.
    return std::string(static_cast<const char *>(signature), size) == "ok";
  }
  bool allowUnsigned() override { return allowUnsignedAnswer; }
};

// Keeps what is written, so the output of the feed function can be compared without any checker.
class StringSave final : public IGenSave
{
public:
  std::string bytes;
  void write(const void *src, int n) override { bytes.append(static_cast<const char *>(src), size_t(n)); }
  int writeSome(const void *src, int n) override
  {
    write(src, n);
    return n;
  }
  int tell() override { return int(bytes.size()); }
  void seekTo(int) override {}
  void seekToEnd(int) override {}
  const char *targetName() override { return "string"; }
  void beginBlock() override {}
  void endBlock(unsigned) override {}
  int blockLevel() override { return 0; }
  void flush() override {}
};

// Plain text rather than a trained dictionary; zstd takes such bytes as raw content. It is hex
// because the generator's description is JSON.
const std::string DICT_HEX = testutil::to_hex(std::string(
    "name = \"value\"; count:i = 12; enabled:b = yes; position:p3 = 1, 2, 3; nested { text:t = \"dictionary content\" }"));

// Plain files, BLK entries in forms 3, 4 and 5, the name map and its dictionary.
const char *const RICH_FILES =
    R"("files":[{"name":"a.txt","text":"alpha"},{"name":"cfg/p3.blk","blk":3,"payload":"0a0b0c0d"},)"
    R"({"name":"cfg/p4.blk","blk":4,"payload":"6e616d65203d2022616c706861220a"},)"
    R"({"name":"cfg/p5.blk","blk":5,"payload":"6e6573746564207b20746578743a74203d202264696374696f6e61727920636f6e74656e7422207d"},)"
    R"({"name":"empty.txt","text":""},{"name":"plain.blk","text":"x = 1"}])";

// keys holds further JSON members without braces, such as "sign":"per_file"; the comma is added
// when there are any.
std::string rich(const std::string &keys)
{
  return std::string("{") + RICH_FILES + R"(,"name_map":{"payload":"01020304","dict":")" + DICT_HEX + "\"}" +
         (keys.empty() ? "" : ",") + keys + "}";
}

const char EXTRA[] = "extra-data-bound-to-this-launcher";

class VromfsSignatureTest : public ::testing::Test
{
protected:
  static testutil::TempDir *keys;
  static EVP_PKEY *publicKey;
  static EVP_PKEY *otherKey;

  // Runs once for the suite, since making RSA keys is slow. The second pair is used to show that a
  // valid signature fails under another key.
  static void SetUpTestSuite()
  {
    keys = new testutil::TempDir;
    for (const char *name : {"key", "other"})
    {
      std::string priv = keys->file(std::string(name) + ".pem"), pub = keys->file(std::string(name) + ".pub");
      // A 2048-bit RSA key gives signatures of 256 bytes, a length that sign() checks and the cuts
      // in common_mutations build on.
      ASSERT_EQ(testutil::run_process(
                    {"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", priv})
                    .exitCode,
                0);
      ASSERT_EQ(testutil::run_process({"openssl", "pkey", "-in", priv, "-pubout", "-out", pub}).exitCode, 0);
    }
    publicKey = vromfs_test::public_key_from_pem(testutil::read_file(keys->file("key.pub")));
    otherKey = vromfs_test::public_key_from_pem(testutil::read_file(keys->file("other.pub")));
    ASSERT_NE(publicKey, nullptr);
    ASSERT_NE(otherKey, nullptr);
  }
  static void TearDownTestSuite()
  {
    EVP_PKEY_free(publicKey);
    EVP_PKEY_free(otherKey);
    delete keys;
  }
  void SetUp() override { useKey(publicKey); }
  // Takes the key out of the shared settings, so they do not point to a freed key once the suite
  // ends.
  void TearDown() override { useKey(nullptr); }
  static void useKey(EVP_PKEY *key)
  {
    vromfs_test::evp_checker_settings().key = key;
    // Reset along with the key, because one test turns it on and the setting would otherwise carry
    // over to the next.
    vromfs_test::evp_checker_settings().allowUnsigned = false;
  }

  testutil::TempDir tmp;
  // The terminating zero of EXTRA is not part of the signed data.
  VromfsExtraData extra = {EXTRA, uint32_t(sizeof(EXTRA) - 1)};

  struct Signed
  {
    GeneratedDump gen;
    std::string dump; // with the signature appended
    // Where the signature begins, which is also the length of the dump without it.
    size_t signatureAt = 0;
  };

  // The writer lays out the stream, openssl signs it and confirms the signature.
  Signed sign(const std::string &description)
  {
    Signed s;
    s.gen = vromfs_test::generate_dump(description, tmp.file("img.bin"));
    EXPECT_TRUE(s.gen.ok) << description;
    // The generator leaves the bytes to be signed beside the image, in a file ending in .stream.
    // openssl signs that file, so a dump loads when the loader rebuilds the same stream on its
    // own.
    std::string sig = tmp.file("img.sig"), stream = tmp.file("img.bin.stream");
    EXPECT_EQ(testutil::run_process({"openssl", "dgst", "-sha256", "-sign", keys->file("key.pem"), "-out", sig, stream}).exitCode,
              0);
    testutil::ProcessResult v =
        testutil::run_process({"openssl", "dgst", "-sha256", "-verify", keys->file("key.pub"), "-signature", sig, stream});
    // Confirms that key, stream and signature fit together, so that a later refusal cannot come
    // from a bad signing step.
    EXPECT_EQ(v.out, "Verified OK\n");
    s.signatureAt = s.gen.dump.size();
    s.dump = s.gen.dump + testutil::read_file(sig);
    EXPECT_EQ(s.dump.size(), s.signatureAt + 256);
    return s;
  }

  // Sends the dump through the file loader and the memory loader, which must agree, and tells
  // whether it loaded. Both use the key in the shared settings.
  bool loads(const std::string &dump, const VromfsExtraData *with_extra)
  {
    testutil::write_file(tmp.file("load.bin"), dump);
    VromfsImage *img =
        load_vromfs_dump(tmp.file("load.bin").c_str(), default_heap(), vromfs_test::evp_checker_factory, with_extra);
    VromfsImage *mem = load_vromfs_from_memory_checked(dump.data(), int64_t(dump.size()), default_heap(),
                                                       vromfs_test::evp_checker_factory, with_extra);
    EXPECT_EQ(img != nullptr, mem != nullptr);
    default_heap()->free(img);
    default_heap()->free(mem);
    return img != nullptr;
  }
};
testutil::TempDir *VromfsSignatureTest::keys = nullptr;
EVP_PKEY *VromfsSignatureTest::publicKey = nullptr;
EVP_PKEY *VromfsSignatureTest::otherKey = nullptr;

// Body offsets of entry i's data and name in a stored dump.
uint32_t data_at(const GeneratedDump &g, uint32_t i)
{
  // The body word at 16 holds the position of the data table, whose entries are 16 bytes wide and
  // start with the offset of the data.
  return g.bodyU32(g.bodyU32(16) + 16 * i);
}
uint32_t name_at(const GeneratedDump &g, uint32_t i)
{
  // The body word at 0 holds the position of the name table, with 8 bytes per entry.
  return g.bodyU32(g.bodyU32(0) + 8 * i);
}
// Index of the first entry whose name ends with suffix.
uint32_t index_of(const GeneratedDump &g, const std::string &suffix)
{
  // The directory is sorted and may differ from the order in the description, so entries are found
  // by name. Matching the end is enough for names whose beginning is awkward to write, such as the
  // dictionary's, which starts with its id. The body word at 4 is the entry count.
  for (uint32_t i = 0; i < g.bodyU32(4); i++)
  {
    std::string name(g.dump.c_str() + g.bodyOffset + name_at(g, i));
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return i;
  }
  // Marks the test as failed but does not stop it; the caller goes on with entry 0.
  ADD_FAILURE() << suffix;
  return 0;
}

TEST_F(VromfsSignatureTest, EveryLayoutLoadsWithItsSignature)
{
  const char *descriptions[] = {
      R"({"files":[{"name":"a.txt","text":"alpha"}],"sign":"clear"})",
      R"({"files":[{"name":"a.txt","text":"alpha"}],"sign":"clear","body":"zstd","magic":"VRFx","ext":{"version":5,"tail":"0102"},"extra":"EXTRA"})",
      R"({"files":[{"name":"a.txt","text":"alpha"},{"name":"b.txt","text":"beta"}],"sign":"unpacked","body":"zstd"})",
      R"({"files":[{"name":"a.txt","text":"alpha"},{"name":"b.txt","text":"beta"}],"sign":"unpacked","body":"zlib","extra":"EXTRA"})",
  };
  const std::string extraHex = testutil::to_hex(std::string(EXTRA));
  for (std::string description : descriptions)
  {
    // The word EXTRA holds the place of the hex text and also marks the descriptions that must be
    // loaded with the extra data.
    bool withExtra = description.find("EXTRA") != std::string::npos;
    if (withExtra)
      description.replace(description.find("EXTRA"), 5, extraHex);
    SCOPED_TRACE(description);
    Signed s = sign(description);
    EXPECT_TRUE(loads(s.dump, withExtra ? &extra : nullptr));
  }
  // Covers per-file signing with and without a kind table. Without one, the check has to work the
  // kinds out from names and first bytes.
  for (const char *layout : {R"("sign":"per_file","kinds":true,"body":"zstd")", R"("sign":"per_file","body":"stored")",
                             R"("sign":"per_file","kinds":true,"body":"zlib","digest_table":true)"})
  {
    SCOPED_TRACE(layout);
    Signed s = sign(rich(std::string(layout) + R"(,"extra":")" + extraHex + "\""));
    EXPECT_TRUE(loads(s.dump, &extra));
  }
}

// Every mutation lands in a covered field, or in the signature, the key or the cut.
struct Mutation
{
  // Printed when the changed dump loads although it should not.
  const char *what;
  std::function<std::string(const std::string &dump)> apply;
};

std::string flip(const std::string &dump, size_t at)
{
  std::string out = dump;
  // Changes exactly one bit, so the byte surely differs while the length and all offsets stay the
  // same.
  out[at] ^= 0x20;
  return out;
}

void expect_refused(const std::vector<Mutation> &mutations, const std::string &dump,
                    const std::function<bool(const std::string &)> &loads)
{
  // The untouched dump must load first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(loads(dump));
  for (const Mutation &m : mutations)
    EXPECT_FALSE(loads(m.apply(dump))) << m.what;
}

std::vector<Mutation> common_mutations(size_t sig_at, const GeneratedDump &g)
{
  // These lambdas run after this function has returned, so they copy sig_at and g. The signature
  // is 256 bytes long: offset 100 lies inside it, and a cut at 128 leaves half. The cut at sig_at
  // leaves a whole dump without a signature, which must fail because unsigned dumps are not
  // allowed here.
  return {
      {"signature byte", [=](const std::string &d) { return flip(d, sig_at + 100); }},
      {"signature cut short", [=](const std::string &d) { return d.substr(0, d.size() - 1); }},
      {"signature followed by junk", [=](const std::string &d) { return d + "junk"; }},
      {"cut in the signature", [=](const std::string &d) { return d.substr(0, sig_at + 128); }},
      {"cut after the digest", [=](const std::string &d) { return d.substr(0, sig_at); }},
      {"cut in the digest", [=](const std::string &d) { return d.substr(0, size_t(g.digestOffset + 8)); }},
      {"cut in the body", [=](const std::string &d) { return d.substr(0, size_t(g.bodyOffset + 10)); }},
  };
}

TEST_F(VromfsSignatureTest, ClearLayoutRefusesAnyChangeOfWhatItCovers)
{
  Signed s = sign(R"({"files":[{"name":"a.txt","text":"alpha"},{"name":"b.txt","text":"beta"}],"sign":"clear",)"
                  R"("magic":"VRFx","ext":{"version":9,"tail":"0102"},"extra":")" +
                  testutil::to_hex(std::string(EXTRA)) + "\"}");
  const GeneratedDump &g = s.gen;
  std::vector<Mutation> m = common_mutations(s.signatureAt, g);
  // The extension begins after the 16-byte header, with its version at byte 4 and its tail from
  // byte 8.
  m.push_back({"extension version", [](const std::string &d) { return flip(d, 16 + 4); }});
  m.push_back({"extension tail", [](const std::string &d) { return flip(d, 16 + 8); }});
  m.push_back({"file data", [&](const std::string &d) { return flip(d, size_t(g.bodyOffset + data_at(g, 1) + 2)); }});
  m.push_back({"a name", [&](const std::string &d) { return flip(d, size_t(g.bodyOffset + name_at(g, 0))); }});
  // This layout feeds the digest to the checker, so a change there breaks the signature too.
  m.push_back({"digest", [&](const std::string &d) { return flip(d, size_t(g.digestOffset + 5)); }});
  expect_refused(m, s.dump, [&](const std::string &d) { return loads(d, &extra); });
  EXPECT_FALSE(loads(s.dump, nullptr)) << "extra data left out";
  // Has the same length as the real extra data and differs in the last letter, so a check of the
  // size alone would not notice it.
  VromfsExtraData other = {"extra-data-bound-to-this-launchex", extra.size};
  EXPECT_FALSE(loads(s.dump, &other)) << "other extra data";
  // Comes last, because with the other key each of the loads above would fail whatever the change.
  useKey(otherKey);
  EXPECT_FALSE(loads(s.dump, &extra)) << "wrong key";
}

TEST_F(VromfsSignatureTest, UnpackedLayoutRefusesAnyChangeOfTheBody)
{
  Signed s = sign(R"({"files":[{"name":"a.txt","text":"alpha"},{"name":"b.txt","text":"beta"}],"sign":"unpacked"})");
  const GeneratedDump &g = s.gen;
  // No change of the digest is added here, because this layout covers just the body and the extra
  // data.
  std::vector<Mutation> m = common_mutations(s.signatureAt, g);
  m.push_back({"file data", [&](const std::string &d) { return flip(d, size_t(g.bodyOffset + data_at(g, 0) + 1)); }});
  m.push_back({"a name", [&](const std::string &d) { return flip(d, size_t(g.bodyOffset + name_at(g, 1) + 1)); }});
  expect_refused(m, s.dump, [&](const std::string &d) { return loads(d, nullptr); });
  // Extra data nobody signed lengthens the stream, so it must fail just as missing extra data
  // does.
  EXPECT_FALSE(loads(s.dump, &extra)) << "extra data added";
  useKey(otherKey);
  EXPECT_FALSE(loads(s.dump, nullptr)) << "wrong key";
}

TEST_F(VromfsSignatureTest, PerFileLayoutRefusesAnyChangeOfWhatItCovers)
{
  // The body is stored unpacked, so that each flipped byte falls in the chosen entry and not
  // somewhere in a packed block.
  Signed s =
      sign(rich(R"("sign":"per_file","kinds":true,"body":"stored","extra":")" + testutil::to_hex(std::string(EXTRA)) + "\""));
  const GeneratedDump &g = s.gen;
  // The extension word at byte 8 gives the position of the kind table within the body.
  const uint32_t kindTable = g.u32(16 + 8);
  std::vector<Mutation> m = common_mutations(s.signatureAt, g);
  // Turns a body offset into a change of the whole dump. at is copied because the inner lambda
  // runs after the outer one has returned, while g lives until the test ends.
  auto body = [&](uint32_t at) { return [&g, at](const std::string &d) { return flip(d, size_t(g.bodyOffset + at)); }; };
  m.push_back({"plain file data", body(data_at(g, index_of(g, "a.txt")) + 2)});
  // Byte 0 is the form byte, so offset 2 is the second byte of the payload.
  m.push_back({"BLK form 3 payload", body(data_at(g, index_of(g, "p3.blk")) + 2)});
  // The form byte and the 4-byte magic number take up bytes 0 to 4, so offset 9 lies further
  // inside the frame.
  m.push_back({"BLK form 4 frame", body(data_at(g, index_of(g, "p4.blk")) + 9)});
  m.push_back({"BLK form 5 frame", body(data_at(g, index_of(g, "p5.blk")) + 9)});
  m.push_back({"dictionary", body(data_at(g, index_of(g, ".dict")) + 3)});
  // The three name-map changes hit different parts of the entry: its header is 40 bytes long with
  // the dictionary id in bytes 8 to 39, so 2 is before the id, 12 in it and 45 in the frame behind
  // the header.
  m.push_back({"name-map header", body(data_at(g, index_of(g, "?nm")) + 2)});
  m.push_back({"name-map id", body(data_at(g, index_of(g, "?nm")) + 12)});
  m.push_back({"name-map frame", body(data_at(g, index_of(g, "?nm")) + 45)});
  m.push_back({"a name", body(name_at(g, index_of(g, "plain.blk")) + 1)});
  // Byte 0 of the table is its marker, so this changes the kind of the first entry.
  m.push_back({"kind table", body(kindTable + 1)});
  expect_refused(m, s.dump, [&](const std::string &d) { return loads(d, &extra); });
  EXPECT_FALSE(loads(s.dump, nullptr)) << "extra data left out";
  useKey(otherKey);
  EXPECT_FALSE(loads(s.dump, &extra)) << "wrong key";
}

TEST_F(VromfsSignatureTest, ClearLayoutFeedsHeaderExtensionStoredBodyAndDigestInOrder)
{
  GeneratedDump g = vromfs_test::generate_dump(
      R"({"files":[{"name":"a.txt","text":"alpha"}],"sign":"clear","body":"zstd","magic":"VRFx","ext":{"version":3}})",
      tmp.file("img.bin"));
  ASSERT_TRUE(g.ok);
  std::string dump = g.dump + "ok";
  VromfsDumpParts parts;
  // Parses the dump without the two appended bytes and sets the signature by hand below, so the
  // parts describe exactly what the generator wrote.
  ASSERT_TRUE(parse_vromfs_dump_header(dump.data(), int64_t(g.dump.size()), parts));
  parts.signature = reinterpret_cast<const uint8_t *>(dump.data() + g.dump.size());
  parts.signatureSize = 2;
  RecordingChecker checker;
  EXPECT_TRUE(check_vromfs_signature(&checker, parts, nullptr));
  // In this layout the signed stream is the whole dump up to the signature, without gaps or
  // reordering.
  EXPECT_EQ(checker.fed, g.dump);
  EXPECT_EQ(checker.fed, g.stream);
}

TEST_F(VromfsSignatureTest, PackedBlkEntryFeedsItsUnpackedBytesLikeTheUnpackedForm)
{
  // The long run of q makes the packed form differ clearly from the plain one.
  const std::string payload = testutil::to_hex(std::string("count:i = 1\nname:t = \"x\"\n") + std::string(300, 'q'));
  // Builds a dump with the payload in the given BLK form and returns the bytes its check feeds.
  auto feed = [&](int form)
  {
    GeneratedDump g = vromfs_test::generate_dump(R"({"files":[{"name":"x.blk","blk":)" + std::to_string(form) +
                                                     R"(,"payload":")" + payload + R"("}],"sign":"per_file"})",
                                                 tmp.file("img.bin"));
    EXPECT_TRUE(g.ok);
    std::string dump = g.dump + "ok";
    VromfsDumpParts parts;
    // The full length is passed here, so the parser itself takes the two bytes after the dump as
    // the signature.
    EXPECT_TRUE(parse_vromfs_dump_header(dump.data(), int64_t(dump.size()), parts));
    RecordingChecker checker;
    EXPECT_TRUE(check_vromfs_signature(&checker, parts, nullptr));
    EXPECT_EQ(checker.fed, g.stream) << form;
    return checker.fed;
  };
  std::string packed = feed(4), unpacked = feed(3);
  EXPECT_EQ(packed, unpacked);
  // Finding the run of q shows that the stream holds decoded text; two equal streams alone would
  // not prove that.
  EXPECT_NE(packed.find(std::string(300, 'q')), std::string::npos);
}

TEST_F(VromfsSignatureTest, EntryNeedingAMissingDictionaryFails)
{
  // The name map still names a dictionary, but no entry holds it. The form 5 entry then ends with
  // VROMFS_FEED_NO_DICTIONARY, and the dump is refused although its signature is genuine.
  Signed s = sign(rich(R"("sign":"per_file","kinds":true,"no_dict_entry":true)"));
  EXPECT_FALSE(loads(s.dump, nullptr));
}

TEST_F(VromfsSignatureTest, EntriesWhoseBytesWouldGoUnsignedAreRefused)
{
  // A BLK entry with bytes after its zstd frame.
  Signed s = sign(R"({"files":[{"name":"x.blk","blk":4,"payload":"61626364","trailing":"6a756e6b"}],"sign":"per_file"})");
  // The signature is genuine, so the refusal comes from the frame being shorter than the entry.
  EXPECT_FALSE(loads(s.dump, nullptr));
  // A corrupt frame: refused, and the process goes on.
  s = sign(R"({"files":[{"name":"x.blk","blk":4,"payload":")" + testutil::to_hex(std::string(200, 'z')) +
           R"(","flip":12}],"sign":"per_file"})");
  EXPECT_FALSE(loads(s.dump, nullptr));
  // The kind table calls an entry a BLK file, but its first byte is none of 3, 4 or 5.
  GeneratedDump base = vromfs_test::generate_dump(
      R"({"files":[{"name":"x.blk","data":"07414243"}],"sign":"per_file","kinds":true})", tmp.file("base.bin"));
  ASSERT_TRUE(base.ok);
  // The first dump is built just to learn where the kind table lies, so that the second can be
  // patched there.
  uint32_t kindTable = base.u32(16 + 8);
  // Sets the first kind, right behind the table's marker byte, to 1 for BLK. The entry begins with
  // 7, so feeding it ends with VROMFS_FEED_UNSIGNED_ENTRY.
  s = sign(R"({"files":[{"name":"x.blk","data":"07414243"}],"sign":"per_file","kinds":true,"patch_body":[[)" +
           std::to_string(kindTable + 1) + R"(,"01"]]})");
  EXPECT_FALSE(loads(s.dump, nullptr));
}

TEST_F(VromfsSignatureTest, WithoutSignatureTheCheckerDecidesWhetherTheDigestIsEnough)
{
  GeneratedDump g =
      vromfs_test::generate_dump(R"({"files":[{"name":"a.txt","text":"alpha"}],"body":"zstd"})", tmp.file("img.bin"));
  ASSERT_TRUE(g.ok);
  EXPECT_FALSE(loads(g.dump, nullptr));
  vromfs_test::evp_checker_settings().allowUnsigned = true;
  EXPECT_TRUE(loads(g.dump, nullptr));
  std::string bad = flip(g.dump, size_t(g.digestOffset));
  // Being allowed to lack a signature does not switch off the digest: a changed digest byte still
  // keeps the dump from loading.
  EXPECT_FALSE(loads(bad, nullptr));
}

TEST(VromfsFeed, ResultCodesAndBytes)
{
  char packed[256];
  const char text[] = "unpacked text of a BLK entry";
  // Leaves packed[0] free for the form byte. The terminator of text is not packed, so the decoded
  // bytes compare equal to the plain literal.
  size_t frame = ZSTD_compress(packed + 1, sizeof(packed) - 1, text, sizeof(text) - 1, 3);
  ASSERT_FALSE(ZSTD_isError(frame));
  packed[0] = 4;
  std::string withFrame(packed, frame + 1);
  // The form byte 4 followed by a complete skippable frame that carries two bytes. Its length fits
  // the entry exactly, so what gives it away is the magic number.
  const uint8_t skippable[] = {4, 0x50, 0x2A, 0x4D, 0x18, 2, 0, 0, 0, 'h', 'i'};
  // A name-map entry has no form byte: 40 header bytes are followed directly by the frame.
  std::string nameMap = std::string(40, 'N') + std::string(packed + 1, frame);
  // Besides the ordinary results, the rows show that a header of 39 bytes is too short, that kind
  // 3 is invalid, and that kind 4 acts as 0 because its low bits are 0.
  struct Case
  {
    int kind;
    std::string data;
    int result;
    std::string fed;
  } cases[] = {
      {0, "plain", VROMFS_FEED_OK, "plain"},
      {1, std::string("\x03raw", 4), VROMFS_FEED_OK, "raw"},
      {1, withFrame, VROMFS_FEED_OK, text},
      {1, std::string("\x05", 1) + withFrame.substr(1), VROMFS_FEED_NO_DICTIONARY, ""},
      {1, std::string("\x03", 1), VROMFS_FEED_UNSIGNED_ENTRY, ""},
      {1, std::string("\x07xyz", 4), VROMFS_FEED_UNSIGNED_ENTRY, ""},
      {1, withFrame + "x", VROMFS_FEED_TRAILING_BYTES, ""},
      {1, std::string(reinterpret_cast<const char *>(skippable), sizeof(skippable)), VROMFS_FEED_TRAILING_BYTES, ""},
      {2, nameMap, VROMFS_FEED_OK, std::string(40, 'N') + text},
      {2, std::string(39, 'N'), VROMFS_FEED_SHORT_NAME_MAP, ""},
      {3, "x", VROMFS_FEED_INVALID_KIND, ""},
      {4, "low bits", VROMFS_FEED_OK, "low bits"},
  };
  for (auto &c : cases)
  {
    StringSave out;
    // Each case runs with no buffer, where the function makes its own, and with one from the
    // caller; the results must be the same.
    for (void *buffer : {static_cast<void *>(nullptr), static_cast<void *>(new char[VROMFS_FEED_BUFFER_SIZE])})
    {
      out.bytes.clear();
      EXPECT_EQ(feed_vromfs_file_to_checker(c.kind, c.data.data(), uint32_t(c.data.size()), nullptr, out, buffer), c.result)
          << c.kind << " " << c.data;
      // After a failure the stream may hold pieces written earlier, so its bytes are compared on
      // success alone.
      if (c.result == VROMFS_FEED_OK)
      {
        EXPECT_EQ(out.bytes, c.fed);
      }
      delete[] static_cast<char *>(buffer);
    }
  }
  // A frame whose block is damaged: decoding fails, not the process.
  std::string damaged = withFrame;
  // Flips seven bits in the middle of the entry, behind the form byte and the frame's magic
  // number.
  damaged[damaged.size() / 2] ^= 0x7F;
  StringSave out;
  int r = feed_vromfs_file_to_checker(1, damaged.data(), uint32_t(damaged.size()), nullptr, out, nullptr);
  // Depending on what the changed byte means to zstd, the frame length no longer fits, decoding
  // fails, or other text comes out, since ZSTD_compress adds no checksum by default. Each of these
  // passes; the original text with a success code does not.
  EXPECT_TRUE(r == VROMFS_FEED_CORRUPT_ENTRY || r == VROMFS_FEED_TRAILING_BYTES || out.bytes != text) << r;
}

TEST(VromfsFeed, LongEntriesArriveWholeThroughTheBuffer)
{
  std::string text;
  // Makes 48890 bytes: 5000 times 6 fixed characters plus 18890 digits. The feed needs three
  // pieces for them, 16384, 16384 and 16122 bytes.
  for (int i = 0; i < 5000; i++)
    text += "line " + std::to_string(i) + "\n";
  // Reserves the largest size zstd may need plus one byte in front for the form, and is cut to the
  // real length afterwards.
  std::string packed(ZSTD_compressBound(text.size()) + 1, '\0');
  size_t n = ZSTD_compress(&packed[1], packed.size() - 1, text.data(), text.size(), 1);
  packed.resize(n + 1);
  packed[0] = 4;
  StringSave out;
  EXPECT_EQ(feed_vromfs_file_to_checker(1, packed.data(), uint32_t(packed.size()), nullptr, out, nullptr), VROMFS_FEED_OK);
  EXPECT_EQ(out.bytes, text);
}

TEST(VromfsFileKind, ByNameAndFirstByte)
{
  // The BLK kind needs the suffix, a first byte of 3, 4 or 5 and a second byte. The plain rows
  // each miss one of these: one byte of data, first byte 6, another suffix, a name shorter than
  // the suffix, or no name. The name map is known by its name even when empty.
  struct Case
  {
    const char *name;
    std::string data;
    int kind;
  } cases[] = {
      {"\xff?nm", "", VROMFS_KIND_NAME_MAP}, {"a.blk", "\x03x", VROMFS_KIND_BLK},  {"a.blk", "\x04x", VROMFS_KIND_BLK},
      {"a.blk", "\x05x", VROMFS_KIND_BLK},   {"a.blk", "\x03", VROMFS_KIND_PLAIN}, {"a.blk", "\x06x", VROMFS_KIND_PLAIN},
      {"a.txt", "\x03x", VROMFS_KIND_PLAIN}, {"blk", "\x03x", VROMFS_KIND_PLAIN},  {nullptr, "\x03x", VROMFS_KIND_PLAIN},
  };
  for (auto &c : cases)
    EXPECT_EQ(vromfs_file_kind(c.name, c.data.data(), c.data.size()), c.kind) << (c.name ? c.name : "null") << c.data;
}

TEST(VromfsDictId, IdSpanAndFileNameMatchPythonHex)
{
  std::string entry(40, '\0');
  // Fills the id, bytes 8 to 39, with values that wrap at 256. For i = 7 the sum is 264, stored as
  // 8 and written as 08, so leading zeros are tested too.
  for (int i = 0; i < 32; i++)
    entry[size_t(8 + i)] = char(i * 37 + 5);
  VromfsByteSpan id = vromfs_name_map_dict_id(entry.data(), 40);
  ASSERT_EQ(id.size, 32u);
  EXPECT_EQ(id.data, reinterpret_cast<const uint8_t *>(entry.data() + 8));
  // With 39 bytes the last byte of the id would be missing, so no span is given.
  EXPECT_EQ(vromfs_name_map_dict_id(entry.data(), 39).data, nullptr);
  EXPECT_EQ(vromfs_name_map_dict_id(nullptr, 40).size, 0u);
  char name[VROMFS_DICT_ID_TEXT_SIZE];
  dict_id_file_name(name, id.data);
  // Python works the same 32 bytes out on its own, so the expected text does not come from the
  // code under test.
  testutil::ProcessResult r = testutil::run_python("print(bytes((i * 37 + 5) % 256 for i in range(32)).hex())");
  EXPECT_EQ(std::string(name) + "\n", r.out);
}

TEST(VromfsRawDirectory, FindsNamesOfAStoredBody)
{
  testutil::TempDir tmp;
  // The files are listed out of order on purpose; in the dump they are sorted as a, b, c, d/e,
  // which gives the indexes expected below.
  GeneratedDump g = vromfs_test::generate_dump(
      R"({"files":[{"name":"b","text":"1"},{"name":"d/e","text":"2"},{"name":"a","text":"3"},{"name":"c","text":"4"}]})",
      tmp.file("d.bin"));
  ASSERT_TRUE(g.ok);
  const char *body = g.dump.data() + g.bodyOffset;
  uint32_t size = uint32_t(g.storedSize);
  EXPECT_EQ(find_in_raw_vromfs_directory(body, size, "a"), 0);
  EXPECT_EQ(find_in_raw_vromfs_directory(body, size, "b"), 1);
  EXPECT_EQ(find_in_raw_vromfs_directory(body, size, "c"), 2);
  EXPECT_EQ(find_in_raw_vromfs_directory(body, size, "d/e"), 3);
  // bb lies between b and c, so the search has to run until its bounds meet. 0 and z lie outside
  // the range and are settled by the comparisons with the first and last entry.
  EXPECT_EQ(find_in_raw_vromfs_directory(body, size, "bb"), -1);
  EXPECT_EQ(find_in_raw_vromfs_directory(body, size, "0"), -1);
  EXPECT_EQ(find_in_raw_vromfs_directory(body, size, "z"), -1);
  // Four name slots take 32 bytes, more than the 20 given, so the directory is turned down before
  // any name is read.
  EXPECT_EQ(find_in_raw_vromfs_directory(body, 20, "a"), -1);
}

TEST(VromfsCheckerAdapter, IgnoresWritesAfterARefusal)
{
  RecordingChecker checker;
  CheckerAdapter adapter(checker);
  EXPECT_STREQ(adapter.targetName(), "Vromfs signature checker");
  adapter.write("ab", 2);
  EXPECT_EQ(adapter.writeSome("cd", 2), 2);
  EXPECT_FALSE(adapter.failed());
  checker.refuseAppends = true;
  // The checker records ef before refusing it, which is why these letters appear in the expected
  // text.
  adapter.write("ef", 2);
  EXPECT_TRUE(adapter.failed());
  checker.refuseAppends = false;
  // The checker would accept again, but the adapter stays failed and drops gh; otherwise a stream
  // with a gap could go unnoticed.
  adapter.write("gh", 2);
  EXPECT_EQ(checker.fed, "abcdef");
  EXPECT_EQ(adapter.tell(), 0);
}

TEST(VromfsCheckSignature, RefusesWithoutSignatureOrWithARefusedAppend)
{
  testutil::TempDir tmp;
  GeneratedDump g =
      vromfs_test::generate_dump(R"({"files":[{"name":"a.txt","text":"alpha"}],"sign":"unpacked"})", tmp.file("d.bin"));
  ASSERT_TRUE(g.ok);
  std::string dump = g.dump + "ok";
  VromfsDumpParts parts;
  ASSERT_TRUE(parse_vromfs_dump_header(dump.data(), int64_t(dump.size()), parts));
  RecordingChecker checker;
  EXPECT_TRUE(check_vromfs_signature(&checker, parts, nullptr));
  RecordingChecker refusing;
  refusing.refuseAppends = true;
  // The signature is still "ok", so the refusal comes from the failed append and not from the
  // final verdict.
  EXPECT_FALSE(check_vromfs_signature(&refusing, parts, nullptr));
  VromfsDumpParts unsignedParts = parts;
  unsignedParts.signature = nullptr;
  unsignedParts.signatureSize = 0;
  // The checker accepted this dump above. Without signature bytes the check ends before the
  // checker is asked.
  EXPECT_FALSE(check_vromfs_signature(&checker, unsignedParts, nullptr));
  EXPECT_FALSE(check_vromfs_signature(nullptr, parts, nullptr));
}
} // namespace
