/*
 * Runs short scripts against the native hash module and compares the printed result with fixed
 * rows or with a Python model. The fixture registers the module before a test body starts, and
 * run() binds it to the name h for the script. Known digests and error texts sit in a table;
 * larger inputs are checked against hashlib and zlib, and UUIDs against Python's uuid. Text
 * results come back inside double quotes, so the expected values carry quotes too.
 */
#include "prog/daruRoda/marlet/bindMarletEx/bindHash.h"

#include "script/stdlib/sdModulesTestUtil.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using sdmodulestest::ModulesFixture;

class Hash : public ModulesFixture
{
protected:
  void SetUp() override
  {
    // The base set-up comes first because mods is used right after it. A failed registration is
    // fatal here, so gtest skips the test body.
    ModulesFixture::SetUp();
    ASSERT_TRUE(bindmarlet::bind_hash(*mods));
  }
  std::string run(const std::string &body) { return runWithModules({{"hash", "h"}}, body); }
};

struct Row
{
  const char *body;
  const char *expected;
};

// 891568578 is 0x352441c2, so the integer and text forms of one CRC agree. The chained row passes
// the complement of the CRC of "ab" as the seed and gets the CRC of "abc".
TEST_F(Hash, DigestRows)
{
  const Row rows[] = {
      {"return h.md5(\"\")", "\"d41d8cd98f00b204e9800998ecf8427e\""},
      {"return h.crc32(\"\")", "\"00000000\""},
      {"return h.crc32(\"abc\")", "\"352441c2\""},
      {"return h.crc32_int(\"abc\")", "891568578"},
      {"return h.crc32(\"c\", ~h.crc32_int(\"ab\"))", "\"352441c2\""},
      {"return h.md5(1)", "ERROR: parameter 1 has an invalid type 'integer' ; expected: 'string'"},
      {"return h.crc32()", "ERROR: wrong number of parameters passed to native closure 'crc32' (1 passed, at least 2 required)"},
      {"return h.file_sha256(\"missing.bin\")", "ERROR: Failed to open file 'missing.bin'"},
      {"return h.file_sha3_256(\"empty.bin\")", "ERROR: Failed to read file 'empty.bin'"},
      {"return h.file_sha256(\"empty.bin\")", "ERROR: Failed to read file 'empty.bin'"},
  };
  // This file exists but has no bytes, while missing.bin is never created; the rows so tell a
  // failed read from a failed open. An empty string, by contrast, has a digest.
  put("empty.bin", "");
  for (const Row &row : rows)
    EXPECT_EQ(run(row.body), row.expected) << row.body;
}

// Digests of texts with zero bytes inside and of files (one larger than the read block)
// against hashlib and zlib.
TEST_F(Hash, DigestsMatchHashlibAndZlib)
{
  // 3 * 1048576 + 17 = 3145745 bytes, so the size is no multiple of a power-of-two block and the
  // last read is a partial one.
  std::string big(3 * (1 << 20) + 17, '\0');
  for (size_t i = 0; i < big.size(); i++)
    big[i] = char((i * 131) ^ (i >> 9));
  put("big.bin", big);
  put("one.bin", std::string("\0", 1));
  // The compiler ends a string literal at an escaped zero byte, so the texts come from the host.
  const std::vector<std::string> texts = {"", std::string("a\0z", 3), std::string(3, '\0'), "hello world",
                                          std::string("\xff\xfe zero\0_end", 12)};
  Sdbind::ArrayObject textArray(vm, 0);
  for (const std::string &t : texts)
  {
    textArray.push();
    // The length is passed along so that bytes after an embedded zero reach the VM. The array lies
    // just below the text, at index -2.
    svm_push_string(vm, t.data(), int64_t(t.size()));
    svm_append_to_array(vm, -2);
    svm_pop(vm, 1);
  }
  ASSERT_TRUE(mods->addNativeModule("texts", textArray));
  // The order of appends must match the model's: seven lines for a text, two for a file, so 5 * 7
  // + 2 * 2 = 39 lines.
  const char *script =
      "let texts = require(\"texts\")\n"
      "let out = []\n"
      "foreach (t in texts) {\n"
      "  out.append(h.md5(t)); out.append(h.sha1(t)); out.append(h.sha256(t)); out.append(h.sha3_256(t))\n"
      "  out.append(h.crc32(t)); out.append(h.crc32_int(t, 12345)); out.append(h.crc32(t, -7))\n"
      "}\n"
      "foreach (f in [\"big.bin\", \"one.bin\"]) { out.append(h.file_sha256(f)); out.append(h.file_sha3_256(f)) }\n"
      "return \"\\n\".join(out)";
  // zlib takes a finished CRC as its start value, the module its complement, hence the ~ on both
  // seeds: -7 becomes 6. The mask keeps Python's unbounded integers within 32 bits.
  const std::string model = "import hashlib, zlib, sys\n"
                            "texts = [b'', b'a\\x00z', b'\\x00\\x00\\x00', b'hello world', b'\\xff\\xfe zero\\x00_end']\n"
                            "out = []\n"
                            "for t in texts:\n"
                            "  out += [hashlib.md5(t).hexdigest(), hashlib.sha1(t).hexdigest(), hashlib.sha256(t).hexdigest(),\n"
                            "          hashlib.sha3_256(t).hexdigest(), '%08x' % zlib.crc32(t),\n"
                            "          str(zlib.crc32(t, ~12345 & 0xffffffff)), '%08x' % zlib.crc32(t, ~(-7) & 0xffffffff)]\n"
                            "for f in sys.argv[1:]:\n"
                            "  d = open(f, 'rb').read()\n"
                            "  out += [hashlib.sha256(d).hexdigest(), hashlib.sha3_256(d).hexdigest()]\n"
                            "print('\"' + '\\n'.join(out) + '\"', end='')\n";
  testutil::ProcessResult oracle = testutil::run_python(model, {dir.file("big.bin"), dir.file("one.bin")});
  ASSERT_EQ(oracle.exitCode, 0);
  EXPECT_EQ(run(script), oracle.out);
}

TEST_F(Hash, GuidsAreVersion7WithTheClockFirst)
{
  const std::string out = run("return h.create_guid() + \" \" + h.create_guid()");
  // Two quotes, two UUIDs of 36 characters and one space make 75.
  ASSERT_EQ(out.size(), 2 + 36 * 2 + 1) << out;
  // The first six bytes, read big-endian, are Unix milliseconds and may differ from the clock by
  // less than a minute. Comparing str(ua) with the input proves lower case and hyphen positions;
  // a[14] is the version digit.
  testutil::ProcessResult oracle =
      testutil::run_python("import uuid, sys, time\n"
                           "a, b = sys.argv[1].strip('\"').split(' ')\n"
                           "ua, ub = uuid.UUID(a), uuid.UUID(b)\n"
                           "ms = int.from_bytes(ua.bytes[:6], 'big')\n"
                           "print(ua.version, ub.version, ua.variant == uuid.RFC_4122, str(ua) == a, a[14],"
                           " abs(ms - time.time() * 1000) < 60000, ua != ub, end='')\n",
                           {out});
  ASSERT_EQ(oracle.exitCode, 0);
  EXPECT_EQ(oracle.out, "7 7 True True 7 True True");
}
} // namespace
