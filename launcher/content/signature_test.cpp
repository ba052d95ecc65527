/*
 * Checks the base64 helpers, zip signing and checking, RSA verification and manifest signatures
 * against outside tools: Python supplies expected encodings and digests, and helper scripts make
 * the archives, manifests and signatures. The tests build their inputs in a temporary folder, run
 * the launcher's functions on them and compare the answers and the captured log lines. Damaged
 * inputs are mostly edits of a good one, so that a refusal can be traced to the edit. A LogCapture
 * has to exist before the call whose messages it checks.
 */
#include "launcher/content/base64.h"
#include "launcher/content/signature.h"

#include "prog/engine/log/logCapture.h"
#include "testing/testUtil.h"
#include "updater/core/kePath.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
std::string keys()
{
  return testutil::source_dir() + "/testdata/keys/";
}
std::string signer()
{
  return testutil::source_dir() + "/testdata/keys/zipsigner.py";
}

// Copies through iterators rather than as a C string, so zero bytes inside archives and signatures
// survive.
ByteVec bytesOf(const std::string &s)
{
  return ByteVec(s.begin(), s.end());
}
std::string textOf(const ByteVec &v)
{
  return std::string(v.begin(), v.end());
}

// A stored archive made by Python's zipfile, signed by the openssl command line.
std::string makeSignedZip(const testutil::TempDir &dir, const std::string &name = "a.zip")
{
  std::string path = dir.file(name);
  // The script prints the comment's length: 8 characters of "zipsign:" plus 684 of base64, which
  // is 171 groups of four for a 512-byte signature, make 692.
  EXPECT_EQ(testutil::run_python("import sys; sys.path.insert(0, sys.argv[1]); import zipsigner; "
                                 "zipsigner.make_zip(sys.argv[2], [('settings.blk', b'x:i=1'), ('dir/main.html', b'<p>')]); "
                                 "print(zipsigner.sign_zip(sys.argv[2], sys.argv[3]))",
                                 {keys(), path, keys() + "zipsign_test_private.pem"})
                .out,
            "692\n");
  return path;
}
} // namespace

TEST(Base64, VectorsAgainstPython)
{
  // A non-empty text is a fixed expectation on top of Python's answer; where it is empty, Python
  // alone decides. The explicit length 4 keeps the last string from ending at its leading zero.
  struct Case
  {
    std::string bytes, text;
  } cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}, {std::string("\0\xff\xfe\x80", 4), ""}};
  for (auto &c : cases)
  {
    std::string expect =
        testutil::run_python("import base64,sys; sys.stdout.write(base64.b64encode(sys.stdin.buffer.read()).decode())", {},
                             c.bytes)
            .out;
    // One byte over the encoded size leaves room for the closing zero, and the '?' filling makes a
    // missing zero show up in the check of out[n].
    std::string out(base64EncodedSize(c.bytes.size()) + 1, '?');
    size_t n = base64Encode(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size(), out.data(), out.size());
    EXPECT_EQ(out.substr(0, n), expect);
    EXPECT_EQ(out[n], '\0');
    if (!c.text.empty())
    {
      EXPECT_EQ(expect, c.text);
    }
    // The buffer gets exactly the size base64DecodedSize answers, so comparing it whole also
    // proves that padding is subtracted: "YQ==" must give 1 byte, not 3.
    ByteVec back(base64DecodedSize(expect.data(), expect.size()));
    EXPECT_EQ(base64Decode(expect.data(), expect.size(), back.data(), back.size()), c.bytes.size());
    EXPECT_EQ(textOf(back), c.bytes);
  }
  char small[4];
  EXPECT_EQ(base64Encode(reinterpret_cast<const uint8_t *>("ab"), 2, small, 3), 0u);
  EXPECT_EQ(base64Encode(reinterpret_cast<const uint8_t *>("ab"), 2, small, 4), 4u); // no room for the zero
}

TEST(Base64, ValidateAgreesWithPythonStrictDecoder)
{
  const char *texts[] = {
      "YW=j", "YWI", "YQ=A", "YWI=", "YQ==", "", "====", "Y===", "YW\x80j", "YW j", "YWJjYQ==", "YQ==YWJj", "YWJj\n"};
  for (const char *t : texts)
  {
    // Python decodes empty input without complaint, so the script prints 1 only for a non-empty
    // text; base64Validate is thereby held to refuse the empty string.
    std::string py = testutil::run_python("import base64,binascii,sys\n"
                                          "d=sys.stdin.buffer.read()\n"
                                          "try:\n  base64.b64decode(d, validate=True); print(int(len(d)>0))\n"
                                          "except (binascii.Error, ValueError): print(0)",
                                          {}, t)
                         .out;
    EXPECT_EQ(base64Validate(t, strlen(t)), py == "1\n") << t;
  }
}

TEST(ZipSignature, PythonArchiveSignedByOpensslVerifies)
{
  testutil::TempDir dir;
  std::string path = makeSignedZip(dir);
  LogCapture log;
  EXPECT_TRUE(verifyZipFile(KePath(path)));
  EXPECT_TRUE(log.contains(path + " sign match"));
  std::string data = testutil::read_file(path);
  EXPECT_TRUE(verifyZipBuffer(bytesOf(data)));
  EXPECT_TRUE(log.contains(".zip sign match"));
  EXPECT_EQ(std::string(builtinZipPublicKey()), testutil::read_file(keys() + "zipsign_test_public.pem"));
}

TEST(ZipSignature, DamagedOrAlteredArchivesFail)
{
  testutil::TempDir dir;
  std::string good = testutil::read_file(makeSignedZip(dir));
  // The last "PK\5\6" marks the end record. Its fixed part is 22 bytes: the comment length sits at
  // e + 20 and the comment starts at e + 22, which the cuts below rely on.
  size_t e = good.rfind("PK\x05\x06");
  struct Case
  {
    const char *what;
    std::string data;
    bool valid;
    const char *line;
  };
  std::string lengthChanged = good;
  lengthChanged[e + 20] = 7; // neither signed nor read
  std::string flipped = good;
  // Offset 40 lies ahead of the end record, inside the signed range, so the digest changes while
  // the sign itself still parses.
  flipped[40] ^= 1;
  // The comment is taken up to the end of the data, not by its length field, so these four
  // characters join the base64 text behind its '=' padding and make it invalid.
  std::string extra = good + "AAAA";
  std::string bareSign = good.substr(0, e + 22) + "zipsign:";
  std::string oddSign = good.substr(0, e + 22) + "zipsign:YWJ";
  std::string otherForm = good.substr(0, e + 22) + "zipsigX:YWJj";
  std::string noSign = good.substr(0, e + 22);
  // A null line skips the log check. 22 bytes is the size of an end record without a comment, so
  // 23 is the smallest input that gets as far as the search for the record.
  Case cases[] = {
      {"length field", lengthChanged, true, ".zip sign match"},
      {"flipped byte", flipped, false, "Couldn't verify .zip, OpenSSL error"},
      {"appended bytes", extra, false, "Couldn't verify .zip: invalid sign"},
      {"bare prefix", bareSign, false, "Couldn't verify .zip: sign too short"},
      {"not a multiple of 4", oddSign, false, "Couldn't verify .zip: invalid sign"},
      {"other form", otherForm, false, "Couldn't verify .zip: unexpected sign form"},
      {"no comment", noSign, false, "Couldn't verify .zip: sign too short"},
      {"22 bytes", std::string(22, 'x'), false, nullptr},
      {"23 bytes, no record", std::string(23, 'x'), false, "Couldn't find comment position in .zip"},
  };
  for (auto &c : cases)
  {
    // A fresh capture for each case keeps an earlier case's message from satisfying this one.
    LogCapture log;
    EXPECT_EQ(verifyZipBuffer(bytesOf(c.data)), c.valid) << c.what;
    if (c.line)
    {
      EXPECT_TRUE(log.contains(c.line)) << c.what << "\n" << log.text();
    }
    std::string p = dir.file("case.zip");
    testutil::write_file(p, c.data);
    // The same bytes must get the same answer from disk. The messages of the file form differ and
    // are checked after the loop.
    EXPECT_EQ(verifyZipFile(KePath(p)), c.valid) << c.what;
  }
  LogCapture log;
  testutil::write_file(dir.file("small.zip"), std::string(22, 'x'));
  EXPECT_FALSE(verifyZipFile(KePath(dir.file("small.zip"))));
  EXPECT_TRUE(log.contains("File " + dir.file("small.zip") + " size too small"));
  testutil::write_file(dir.file("small.zip"), std::string(23, 'x'));
  EXPECT_FALSE(verifyZipFile(KePath(dir.file("small.zip"))));
  EXPECT_TRUE(log.contains(".zip file " + dir.file("small.zip") + " seems invalid"));
  EXPECT_FALSE(verifyZipFile(KePath(dir.file("missing.zip"))));
  EXPECT_TRUE(log.contains("Couldn't open file " + dir.file("missing.zip") + ", error 2"));
}

TEST(ZipSignature, OurSignerPassesOpensslVerifyWithBothKeyForms)
{
  for (const char *key : {"zipsign_test_private.pem", "zipsign_test_private_pkcs8.pem"})
  {
    testutil::TempDir dir;
    std::string path = dir.file("p.zip");
    testutil::run_python("import sys; sys.path.insert(0, sys.argv[1]); import zipsigner; "
                         "zipsigner.make_zip(sys.argv[2], [('a.txt', b'hello'), ('b/c.txt', b'x' * 5000)])",
                         {keys(), path});
    // An old comment longer than the new one is cut off by the truncation.
    std::string data = testutil::read_file(path);
    std::string oldComment(900, 'q');
    // An archive without a comment ends with its two-byte little-endian comment length. 900 is
    // 0x0384, so the bytes become 0x84 and 0x03 and the 900 letters added behind them form a valid
    // comment.
    data[data.size() - 2] = char(900 & 0xFF);
    data[data.size() - 1] = char(900 >> 8);
    testutil::write_file(path, data + oldComment);
    // The new comment is 692 bytes, so without the cut 208 of the old letters would remain behind
    // the sign.
    EXPECT_EQ(signZipFile(KePath(path), KePath(keys() + key)), 692u) << key;
    EXPECT_EQ(testutil::run_process({"/usr/bin/python3", signer(), "verify", path, keys() + "zipsign_test_public.pem"}).exitCode,
              0);
    EXPECT_EQ(testutil::run_process({"zipinfo", "-1", path}).out, "a.txt\nb/c.txt\n");
    EXPECT_TRUE(verifyZipFile(KePath(path)));
  }
}

TEST(ZipSignature, SignerFailuresReturnZero)
{
  testutil::TempDir dir;
  std::string path = makeSignedZip(dir);
  LogCapture log;
  // The archive already carries a good sign, so the check at the end can tell whether a failed
  // attempt wrote to it.
  EXPECT_EQ(signZipFile(KePath(path), KePath(dir.file("nokey.pem"))), 0u);
  EXPECT_EQ(signZipFile(KePath(path), KePath(keys() + "ec_private.pem")), 0u);
  EXPECT_TRUE(log.contains("Couldn't verify " + path + ", OpenSSL error"));
  EXPECT_EQ(signZipFile(KePath(dir.file("none.zip")), KePath(keys() + "zipsign_test_private.pem")), 0u);
  testutil::write_file(dir.file("tiny.zip"), "abc");
  EXPECT_EQ(signZipFile(KePath(dir.file("tiny.zip")), KePath(keys() + "zipsign_test_private.pem")), 0u);
  EXPECT_TRUE(log.contains("Couldn't find comment chunk in " + dir.file("tiny.zip")));
  EXPECT_TRUE(verifyZipFile(KePath(path))); // failed attempts left it alone
}

TEST(RsaSha256, KeysAndDigests)
{
  testutil::TempDir dir;
  testutil::write_file(dir.file("m"), "message");
  std::string sigHex =
      testutil::run_process({"/usr/bin/python3", signer(), "signbytes", dir.file("m"), keys() + "other_private.pem"}).out;
  ByteVec sig;
  // Two hex digits make a byte. The bound i + 1 < size drops a lone last character such as a
  // newline: "0aff" and a newline are five characters and give two bytes.
  for (size_t i = 0; i + 1 < sigHex.size(); i += 2)
    sig.push_back(uint8_t(std::stoi(sigHex.substr(i, 2), nullptr, 16)));
  ByteVec digest;
  sha256OfBuffer(bytesOf("message"), digest);
  EXPECT_EQ(testutil::to_hex(digest.data(), digest.size()),
            testutil::run_python("import hashlib; print(hashlib.sha256(b'message').hexdigest(), end='')").out);
  std::string otherPub = testutil::read_file(keys() + "other_public.pem");
  std::string ecPub = testutil::read_file(keys() + "ec_public.pem");
  LogCapture log;
  EXPECT_TRUE(verifyRsaSha256(sig, digest, otherPub.c_str()));
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "Sign match"));
  // The signature belongs to the other key pair, so the built-in key must refuse it. An EC key,
  // text that is no PEM and a null key must also answer false rather than crash.
  EXPECT_FALSE(verifyRsaSha256(sig, digest, builtinZipPublicKey()));
  EXPECT_FALSE(verifyRsaSha256(sig, digest, ecPub.c_str()));
  EXPECT_FALSE(verifyRsaSha256(sig, digest, "not a key"));
  EXPECT_FALSE(verifyRsaSha256(sig, digest, nullptr));
  for (const auto &l : log.lines())
    if (l.text != "Sign match")
    {
      // rfind with position 0 matches only at the start, making this a prefix test; the error
      // number and text behind it are left open.
      EXPECT_EQ(l.text.rfind("Couldn't verify sign, error ", 0), 0u) << l.text;
    }
}

namespace
{
// A manifest made by the project's kepmaker, signed over its bytes without the entry by
// the openssl command line; the entry is inserted before the dictionary's end.
struct Kep
{
  std::string unsignedBytes, signedBytes;
};
Kep makeKep(const testutil::TempDir &dir, bool hashHoldsSign = false)
{
  testutil::run_process({"mkdir", "-p", dir.file("root")});
  testutil::write_file(dir.file("root/a.bin"), std::string(3000, 'a'));
  std::string code = "import sys; sys.path.insert(0, sys.argv[1]); import kepmaker\n"
                     "sys.stdout.write(kepmaker.make_kep(sys.argv[2], ['a.bin'], piece_length=16384).hex())";
  std::string hex = testutil::run_python(code, {testutil::source_dir() + "/testdata/kep", dir.path() + "/root"}).out;
  Kep k;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    k.unsignedBytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  if (hashHoldsSign) // a piece hash that happens to hold an entry's bytes
  {
    // Skips "6:pieces" and the length digits to reach the first hash byte. The planted text is 9
    // bytes and replaces 9, so the length prefix stays right, and it goes in before signing, so
    // the signature covers it.
    size_t pieces = k.unsignedBytes.find("6:pieces");
    size_t colon = k.unsignedBytes.find(':', pieces + 8);
    k.unsignedBytes.replace(colon + 1, 9, "4:sign1:x");
  }
  testutil::write_file(dir.file("kep.raw"), k.unsignedBytes);
  std::string sigHex =
      testutil::run_process({"/usr/bin/python3", signer(), "signbytes", dir.file("kep.raw"), keys() + "other_private.pem"}).out;
  std::string sig;
  for (size_t i = 0; i + 1 < sigHex.size(); i += 2)
    sig.push_back(char(std::stoi(sigHex.substr(i, 2), nullptr, 16)));
  // The final 'e' closes the dictionary, so it is cut off and put back behind the entry. Taking
  // the entry out again gives exactly the bytes that were signed.
  k.signedBytes = k.unsignedBytes.substr(0, k.unsignedBytes.size() - 1) + "4:sign" + std::to_string(sig.size()) + ":" + sig + "e";
  return k;
}
} // namespace

TEST(KepSignature, TopLevelEntryOnly)
{
  testutil::TempDir dir;
  Kep k = makeKep(dir);
  ASSERT_GT(k.unsignedBytes.size(), 100u);
  std::string pub = testutil::read_file(keys() + "other_public.pem");
  // The entry begins where the closing 'e' of the unsigned bytes was, and its length is the
  // difference between the two sizes.
  std::string sigEntry = k.signedBytes.substr(k.unsignedBytes.size() - 1, k.signedBytes.size() - k.unsignedBytes.size());
  size_t pathList = k.signedBytes.find("4:pathl");
  size_t pieces = k.signedBytes.find("6:pieces");
  std::string inPath = k.signedBytes;
  // Inserts just behind the 'l' that opens the list. This "4:sign" lies below the top level, so it
  // must stay in the signed data, where it changes the digest.
  if (pathList != std::string::npos)
    inPath.insert(pathList + 7, "4:sign3:abc"); // the list gains two elements
  std::string doubled = k.signedBytes.substr(0, k.signedBytes.size() - 1) + sigEntry + "e";
  ASSERT_NE(pieces, std::string::npos);
  // A plain search for "4:sign" would hit the piece hash first; walking the structure is what
  // leads to the real entry.
  std::string inPieces = makeKep(dir, true).signedBytes;
  // The short literals break one rule in a few bytes: in d4:sign9:abce the length says 9 but only
  // 4 bytes remain, and in d1:ad4:sign3:abcee the entry belongs to the inner dictionary, so it
  // doesn't count as found.
  struct Case
  {
    const char *what;
    std::string data;
    bool valid;
    const char *line;
  } cases[] = {
      {"signed", k.signedBytes, true, "Sign match"},
      {"unsigned", k.unsignedBytes, false, "No sign found in .kep file"},
      {"entry inside a path list", inPath, false, "Couldn't verify sign, error"},
      {"doubled", doubled, false, "Broken .kep file, sign can't be checked"},
      {"match inside piece hashes", inPieces, true, "Sign match"},
      {"length past the end", "d4:sign9:abce", false, "Broken .kep file, sign can't be checked"},
      {"digits to the end", "d3:abci1e4:sign12", false, "Broken .kep file, sign can't be checked"},
      {"empty signature", "d4:sign0:e", false, "Broken .kep file, sign can't be checked"},
      {"sign not a string", "d4:signi5ee", false, "Broken .kep file, sign can't be checked"},
      {"nested only", "d1:ad4:sign3:abcee", false, "No sign found in .kep file"},
      {"trailing bytes", k.signedBytes + "x", false, "Broken .kep file, sign can't be checked"},
  };
  // Without a path list inPath would equal the good manifest and its case would test nothing.
  ASSERT_NE(pathList, std::string::npos);
  for (auto &c : cases)
  {
    LogCapture log;
    // verifyKepSignature edits the bytes it is given, so it gets a copy.
    ByteVec bytes = bytesOf(c.data);
    EXPECT_EQ(verifyKepSignature(bytes, pub.c_str()), c.valid) << c.what;
    EXPECT_TRUE(log.contains(c.line)) << c.what << "\n" << log.text();
  }
  ByteVec good = bytesOf(k.signedBytes);
  ASSERT_TRUE(verifyKepSignature(good, pub.c_str()));
  EXPECT_EQ(textOf(good), k.unsignedBytes); // the entry was taken out
  testutil::write_file(dir.file("g.kep"), k.signedBytes);
  // The file form must accept the same bytes, refuse them under a different key and answer false
  // for a missing file.
  EXPECT_TRUE(checkKepSignature(KePath(dir.file("g.kep")), pub.c_str()));
  EXPECT_FALSE(checkKepSignature(KePath(dir.file("g.kep")), builtinZipPublicKey()));
  EXPECT_FALSE(checkKepSignature(KePath(dir.file("none.kep")), pub.c_str()));
  LogCapture quiet;
  // Input this short is refused without a log line, unlike the broken manifests above, which get a
  // reason.
  ByteVec six = bytesOf("d1:aee");
  EXPECT_FALSE(verifyKepSignature(six, pub.c_str()));
  EXPECT_TRUE(quiet.lines().empty());
}
