/*
 * Exercises KeBencode from both sides: which bytes it accepts, the tree it builds, the bytes it
 * writes back, the info-hash it takes on the way and the depth at which it gives up. Expected
 * trees are compared in the short text show() makes, for example {a:i2,b:i1}, and expected hashes
 * come from Python's hashlib or from transmission-show. libtorrent checks the reader and the
 * writer from outside on random documents. The tests share no state: they build their own readers,
 * and those that write files do so in a temporary directory. The outside programs must be
 * installed for the tests that run them to pass.
 */
#include "updater/core/keBencode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/testUtil.h"
#include "updater/core/keLogCapture.h"
#include "updater/core/keParseTestUtil.h"
#include "updater/core/kePath.h"

namespace
{
// Copies by length rather than up to a zero byte, so binary input reaches the vector form of
// parseWithInfoHash() whole.
KeBytes bytes_of(const std::string &s)
{
  return KeBytes(s.begin(), s.end());
}

using keparsetest::show;

// The data travels on standard input and is read through sys.stdin.buffer, so binary bytes are
// hashed undecoded. The empty end= keeps a newline out of the digest, which the tests compare as a
// whole.
std::string sha1_hex_by_python(const std::string &data)
{
  return testutil::run_python("import sys,hashlib; print(hashlib.sha1(sys.stdin.buffer.read()).hexdigest(), end='')", {}, data)
      .out;
}

// Depth 3 gives "llleee": the innermost list is empty, so the depth counts containers and nothing
// else.
std::string nested_lists(int depth)
{
  return std::string(size_t(depth), 'l') + std::string(size_t(depth), 'e');
}
// Depth 2 gives "d1:kd1:ki0eee". The innermost dictionary needs the integer because a key without
// a value is refused.
std::string nested_dicts(int depth)
{
  std::string s;
  for (int i = 0; i < depth; ++i)
    s += "d1:k";
  s += "i0e";
  return s + std::string(size_t(depth), 'e');
}
} // namespace

// Both outcomes go through one table: an accepted input must give the listed tree, and a refused
// one must leave the root as it was.
TEST(KeBencode, ReadsTheTableOfForms)
{
  struct Case
  {
    std::string in;
    bool ok;
    std::string tree;
  };
  const Case cases[] = {
      {"i42e", true, "i42"},
      {"i-7e", true, "i-7"},
      {"i007e", true, "i7"},
      {"ie", true, "i0"},
      {"i-e", true, "i0"},
      {"i-0e", true, "i0"},
      {"i9223372036854775807e", true, "i9223372036854775807"},
      {"i-9223372036854775808e", true, "i-9223372036854775808"},
      {"i18446744073709551617e", true, "i1"}, // wraps modulo 2^64
      {"i4x2e", false, ""},
      {"i42", false, ""},
      {"i", false, ""},
      {"i-", false, ""},
      {"i--1e", false, ""},
      {"i+1e", false, ""},
      {"4:spam", true, "s\"spam\""},
      {"5:spam", false, ""},
      {"0:", true, "s\"\""},
      {"004:spam", true, "s\"spam\""},
      {":abc", false, ""},
      {"4", false, ""},
      {"4x:spam", false, ""},
      {"4294967295:ab", false, ""},
      {"4294967296:ab", false, ""},
      {"99999999999999999999999999:ab", false, ""},
      {"le", true, "[]"},
      {"de", true, "{}"},
      {"l", false, ""},
      {"d", false, ""},
      {"li1e", false, ""},
      {"d3:fooe", false, ""},
      {"d3:foo", false, ""},
      {"di1ei2ee", false, ""},
      {"d1:bi1e1:ai2ee", true, "{a:i2,b:i1}"},
      {"d1:ai1e1:ai2ee", true, "{a:i2}"},
      {"l4:spami42ee", true, "[s\"spam\",i42]"},
      {"d1:ld1:xleee", true, "{l:{x:[]}}"},
      {"i1eXYZ", true, "i1"},
      {"le junk", true, "[]"},
      {"x", false, ""},
      {"-1", false, ""},
      {"f", false, ""},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.in);
    KeBencode b;
    // A value set beforehand tells "left alone" apart from "cleared": after a refused input the
    // root must still show it.
    b.root.setString("before");
    EXPECT_EQ(b.parseString(c.in), c.ok);
    EXPECT_EQ(show(b.root), c.ok ? c.tree : "s\"before\"");
  }
}

TEST(KeBencode, ParseAdvancesTheCursorPastOneValue)
{
  const std::string in = "i12e4:spamX";
  KeBencode b;
  const uint8_t *cur = reinterpret_cast<const uint8_t *>(in.data());
  uint32_t rem = uint32_t(in.size());
  KeParserVal v;
  ASSERT_TRUE(b.parse(cur, rem, v));
  // Of the 11 bytes, "i12e" takes 4 and leaves 7; "4:spam" takes 6 more and leaves the X, which
  // starts no value.
  EXPECT_EQ(rem, 7u);
  ASSERT_TRUE(b.parse(cur, rem, v));
  EXPECT_EQ(show(v), "s\"spam\"");
  EXPECT_EQ(rem, 1u);
  EXPECT_FALSE(b.parse(cur, rem, v));
  // The count bounds the reading: with nothing remaining the parse must fail, whatever the cursor
  // points at.
  uint32_t none = 0;
  EXPECT_FALSE(b.parse(cur, none, v));
}

TEST(KeBencode, ByteStringsKeepEveryByte)
{
  // The explicit length is needed because the literal holds a zero byte, where the one-argument
  // constructor would stop. The "e" at the end is the fifth payload byte, not a terminator.
  const std::string in = std::string("5:a\0\xff\ne", 7);
  KeBencode b;
  ASSERT_TRUE(b.parseString(in));
  EXPECT_EQ(b.root.toString(), std::string("a\0\xff\ne", 5));
}

TEST(KeBencode, WritesSortedCompactForms)
{
  KeBencode b;
  // The keys arrive as b, a and must leave as a, b, so the output differs from the input although
  // the values are the same.
  ASSERT_TRUE(b.parseString("d1:bi1e1:ai2ee"));
  std::string out;
  ASSERT_TRUE(b.toString(out));
  EXPECT_EQ(out, "d1:ai2e1:bi1ee");

  KeParserVal v;
  v.member("t").setBool(true);
  v.member("f").setBool(false);
  v.member("n").setInt(-12);
  v.member("s").setString(std::string("x\0y", 3));
  v.member("l").setElements(KeParserVal::Elements(0));
  out.clear();
  ASSERT_TRUE(KeBencode::write(out, v));
  // The members were added as t, f, n, s, l and come out in key order. The booleans are written as
  // i1e and i0e, since bencode has no type for them.
  EXPECT_EQ(out, std::string("d1:fi0e1:lle1:ni-12e1:s3:x\0y1:ti1ee", 35));

  // A boolean reads back as an integer.
  KeBencode back;
  ASSERT_TRUE(back.parseString(out));
  EXPECT_FALSE(back.root.get("t").isBool());
  EXPECT_EQ(back.root.get("t").asInt64(), 1);
}

TEST(KeBencode, RefusesFloatsAndNulls)
{
  struct Case
  {
    const char *name;
    KeParserVal v;
    // What the writer has already appended when it meets the value it cannot encode. In the last
    // case the key "1:b" is out before its float is refused.
    std::string prefix;
  };
  KeParserVal f;
  f.setFloat(1.5f);
  KeParserVal arrayWithNull;
  // Only the first of the two elements gets a value below; the second stays null and is the one
  // refused.
  arrayWithNull.setElements(KeParserVal::Elements(2));
  arrayWithNull.elements()[0].setInt(1);
  KeParserVal dictWithFloat;
  dictWithFloat.member("a").setInt(1);
  dictWithFloat.member("b").setFloat(2);
  const Case cases[] = {
      {"float", f, ""},
      {"null", KeParserVal(), ""},
      {"array with a null", arrayWithNull, "li1e"},
      {"dict with a float", dictWithFloat, "d1:ai1e1:b"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    // Exactly one line is expected, so a refusal inside a list or dictionary must not be logged
    // again by the container around it.
    KeLogCapture log;
    std::string out = "keep";
    EXPECT_FALSE(KeBencode::write(out, c.v));
    // The writer appends and does not roll back: text present before the call survives, followed
    // by the partial encoding.
    EXPECT_EQ(out, "keep" + c.prefix);
    EXPECT_EQ(log.all(), std::vector<std::string>{"Value type incompatible with bencode"});
  }
}

TEST(KeBencode, WriteFileOnlyWhenEncodingSucceeds)
{
  testutil::TempDir dir;
  KeBencode b;
  b.root.member("a").setInt(1);
  ASSERT_TRUE(b.writeFile(KePath(dir.file("ok.ben"))));
  EXPECT_EQ(testutil::read_file(dir.file("ok.ben")), "d1:ai1ee");

  KeBencode back;
  ASSERT_TRUE(back.parseFile(KePath(dir.file("ok.ben"))));
  EXPECT_EQ(show(back.root), "{a:i1}");
  EXPECT_FALSE(back.parseFile(KePath(dir.file("missing.ben"))));

  b.root.member("b").setFloat(1);
  EXPECT_FALSE(b.writeFile(KePath(dir.file("bad.ben"))));
  // F_OK asks only whether the file exists: a failed encoding must not leave even an empty file
  // behind.
  EXPECT_NE(access(dir.file("bad.ben").c_str(), F_OK), 0);
}

TEST(KeBencode, InfoHashIsTheSha1OfTheRawInfoBytes)
{
  const std::string in = "d4:infod1:xi1ee4:name1:ne";
  KeBencode b;
  KeBytes hash;
  ASSERT_TRUE(b.parseWithInfoHash(bytes_of(in), hash));
  // The hash covers the value alone, from its "d" to its closing "e", without the key "4:info"
  // before it.
  EXPECT_EQ(testutil::to_hex(hash.data(), hash.size()), sha1_hex_by_python("d1:xi1ee"));
  EXPECT_EQ(show(b.root), "{info:{x:i1},name:s\"n\"}");
}

TEST(KeBencode, InfoHashCases)
{
  struct Case
  {
    std::string in;
    bool ok;
    std::string hashedSlice; // empty: the output vector is left alone
  };
  const Case cases[] = {
      {"li1ee", true, ""},
      {"i5e", true, ""},
      {"d4:name1:ne", true, ""},
      // Nested dictionaries never capture.
      {"d1:ad4:infoi1eee", true, ""},
      // Unsorted keys are read in place: the hash covers the bytes as written.
      {"d4:infod1:yi1e1:xi2ee1:a0:e", true, "d1:yi1e1:xi2ee"},
      // "info" twice: the later value, the one the dictionary holds.
      {"d4:infoi1e4:infol1:zee", true, "l1:ze"},
      // An info value of any kind is hashed as it stands.
      {"d4:info3:abce", true, "3:abc"},
      {"d4:infoi007ee", true, "i007e"},
      // Trailing bytes after the dictionary are not part of anything.
      {"d4:infodeeTRAIL", true, "de"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.in);
    KeBencode b;
    // Recognisable bytes in the output show whether it was written at all; an empty vector could
    // not prove that it was left alone.
    KeBytes hash{1, 2, 3};
    EXPECT_EQ(b.parseWithInfoHash(bytes_of(c.in), hash), c.ok);
    if (c.hashedSlice.empty())
    {
      EXPECT_EQ(hash, (KeBytes{1, 2, 3}));
    }
    else
    {
      EXPECT_EQ(testutil::to_hex(hash.data(), hash.size()), sha1_hex_by_python(c.hashedSlice));
    }
  }
  KeBencode b;
  KeBytes hash;
  EXPECT_FALSE(b.parseWithInfoHash(KeBytes(), hash));
  EXPECT_FALSE(b.parseWithInfoHash(bytes_of("d4:infode"), hash)); // never closed
  // The info value was complete in "d4:infode", but the missing outer "e" fails the document, so
  // nothing of it reaches the root.
  EXPECT_TRUE(b.root.isNull());
}

TEST(KeBencode, InfoHashFromPointerFormMatchesVectorForm)
{
  const std::string in = "d4:infod6:lengthi3e4:name1:aee";
  KeBencode a, b;
  KeBytes ha, hb;
  ASSERT_TRUE(a.parseWithInfoHash(bytes_of(in), ha));
  ASSERT_TRUE(b.parseWithInfoHash(reinterpret_cast<const uint8_t *>(in.data()), uint32_t(in.size()), hb));
  EXPECT_EQ(ha, hb);
  // A raw SHA-1 digest has 20 bytes; the 40 characters seen elsewhere are its hex form.
  EXPECT_EQ(ha.size(), 20u);
}

// Hostile nesting fails at a fixed depth instead of exhausting the stack; the limit
// holds on a worker thread's small stack too.
TEST(KeBencode, NestingDepthIsBounded)
{
  // The starting values are the opposite of the expected ones, so a check that never ran on the
  // worker fails the test.
  bool atLimit[2] = {}, pastLimit[2] = {true, true}, deep[2] = {true, true};
  ASSERT_TRUE(keparsetest::run_on_worker_stack(
      [&]
      {
        // The limit is inclusive: exactly KE_PARSE_MAX_DEPTH containers are read, and one more is
        // refused.
        const std::string limitDocs[2] = {nested_lists(KE_PARSE_MAX_DEPTH), nested_dicts(KE_PARSE_MAX_DEPTH)};
        const std::string pastDocs[2] = {nested_lists(KE_PARSE_MAX_DEPTH + 1), nested_dicts(KE_PARSE_MAX_DEPTH + 1)};
        const std::string deepDocs[2] = {nested_lists(1000000), nested_dicts(1000000)};
        for (int i = 0; i < 2; ++i)
        {
          KeBencode b;
          KeBytes hash;
          atLimit[i] = b.parseString(limitDocs[i]);
          // This case goes through the info-hash entry point, so the limit is checked on both ways
          // into the reader.
          pastLimit[i] = b.parseWithInfoHash(KeBytes(pastDocs[i].begin(), pastDocs[i].end()), hash);
          deep[i] = b.parseString(deepDocs[i]);
        }
      }));
  for (int i = 0; i < 2; ++i)
  {
    EXPECT_TRUE(atLimit[i]) << i;
    EXPECT_FALSE(pastLimit[i]) << i;
    EXPECT_FALSE(deep[i]) << i;
  }
}

// Debian's libtorrent agrees with the reader and the writer on strict input.
TEST(KeBencode, AgreesWithLibtorrentOnStrictInput)
{
  std::vector<std::string> inputs;
  // Random strict documents built by Python and encoded by libtorrent.
  const auto made = testutil::run_python(R"(
import random, sys, libtorrent as lt
random.seed(5)
def val(d):
    k = random.randrange(4 if d < 4 else 2)
    if k == 0: return random.randrange(-2**63, 2**63)
    if k == 1: return bytes(random.randrange(256) for _ in range(random.randrange(12)))
    if k == 2: return [val(d+1) for _ in range(random.randrange(5))]
    return {bytes(random.randrange(256) for _ in range(random.randrange(1,6))): val(d+1) for _ in range(random.randrange(5))}
for _ in range(300):
    sys.stdout.write(lt.bencode(val(0)).hex() + "\n")
)");
  // A Python without libtorrent stops the test here instead of leaving it with no inputs to
  // compare.
  ASSERT_EQ(made.exitCode, 0);
  size_t start = 0;
  while (start < made.out.size())
  {
    size_t end = made.out.find('\n', start);
    const std::string hex = made.out.substr(start, end - start);
    std::string raw;
    // Each output line is one document in hex, which lets newlines and zero bytes pass through
    // text output. Two digits make a byte: "6465" becomes "de".
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      raw += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    inputs.push_back(raw);
    start = end + 1;
  }
  // Without this count, a short or empty list would let the loop below pass having checked little
  // or nothing.
  ASSERT_EQ(inputs.size(), 300u);
  for (const std::string &in : inputs)
  {
    KeBencode b;
    ASSERT_TRUE(b.parseString(in)) << testutil::to_hex(in);
    std::string out;
    ASSERT_TRUE(b.toString(out));
    EXPECT_EQ(out, in); // libtorrent's sorted, canonical encoding is ours too
  }

  // And libtorrent reads what we write from unsorted, duplicate-keyed input the same way.
  const std::string loose = "d1:bi1e1:ai2e1:ali1e3:xyzee";
  KeBencode b;
  ASSERT_TRUE(b.parseString(loose));
  std::string out;
  ASSERT_TRUE(b.toString(out));
  const auto check = testutil::run_python("import sys, libtorrent as lt\n"
                                          "d = sys.stdin.buffer.read()\n"
                                          "v = lt.bdecode(d)\n"
                                          "print(lt.bencode(v) == d, v[b'a'], v[b'b'], end='')\n",
                                          {}, out);
  EXPECT_EQ(check.out, "True [1, b'xyz'] 1");
}

// The info-hash of torrents made by transmission-create over temporary trees is the
// one transmission-show prints.
TEST(KeBencode, InfoHashMatchesTransmission)
{
  testutil::TempDir dir;
  const std::string tree = dir.file("payload");
  ASSERT_EQ(testutil::run_process({"mkdir", "-p", tree + "/sub"}).exitCode, 0);
  ASSERT_TRUE(testutil::write_file(tree + "/a.txt", "alpha"));
  ASSERT_TRUE(testutil::write_file(tree + "/sub/b.bin", std::string(70000, '\x07')));
  ASSERT_TRUE(testutil::write_file(dir.file("single.dat"), std::string(1234, 'z')));
  for (const std::string &source : {tree, dir.file("single.dat")})
  {
    SCOPED_TRACE(source);
    const std::string torrent = source + ".torrent";
    ASSERT_EQ(testutil::run_process({"transmission-create", "-o", torrent, "-c", "test comment", source}).exitCode, 0);
    const auto shown = testutil::run_process({"transmission-show", torrent});
    const size_t at = shown.out.find("Hash: ");
    ASSERT_NE(at, std::string::npos) << shown.out;
    // "Hash: " is 6 characters long, and the 40 hex digits after it spell the 20-byte digest.
    const std::string expected = shown.out.substr(at + 6, 40);

    const std::string raw = testutil::read_file(torrent);
    KeBencode b;
    KeBytes hash;
    ASSERT_TRUE(b.parseWithInfoHash(bytes_of(raw), hash));
    EXPECT_EQ(testutil::to_hex(hash.data(), hash.size()), expected);
    // The tree must be filled as well as the hash: "info" is readable as a dictionary.
    EXPECT_TRUE(b.root.get("info").has("piece length"));
  }
}
