/*
 * Runs base64 through two routes: small scripts that import the native module and return a
 * printable result, and direct calls on Base64Codec. The fixture registers the modules that the
 * scripts import, and its helpers wrap a script body or publish C++ strings to it. Fixed rows pin
 * exact results and error texts, while the larger tests make their input in Python and compare
 * with Python's answer. Random bytes travel between the processes as hex, so line feeds and bytes
 * past 127 survive both printed lines and command arguments.
 */
#include "prog/daruRoda/marlet/bindMarletEx/bindBase64.h"

#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanMath.h"
#include "prog/daruRoda/marlet/bindMarletEx/sdbindDataBlock.h"
#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/ioSys/memStream.h"
#include "script/stdlib/sdModulesTestUtil.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace
{
using sdmodulestest::ModulesFixture;

// Gives a test a VM with the script modules registered, and two ways in: run() for a script body,
// addTexts() for data that would be awkward to write as a script literal.
class Base64 : public ModulesFixture
{
protected:
  void SetUp() override
  {
    // The base set-up comes first because the lines below already use mods.
    ModulesFixture::SetUp();
    mods->registerIoLib();
    bindmarlet::bind_orvan_math(mods);
    // A fatal failure here makes gtest skip the test body, so no script runs against a missing
    // module.
    ASSERT_TRUE(bindmarlet::bind_datablock(*mods, false));
    ASSERT_TRUE(bindmarlet::bind_base64(*mods));
  }
  // The body sees the modules under the local names b, DataBlock and ios. The outcome comes back
  // as text: a returned string keeps its quotes, and a script error reads "ERROR: ...", so one
  // comparison covers both.
  std::string run(const std::string &body)
  {
    return runWithModules({{"base64", "b"}, {"DataBlock", "DataBlock"}, {"iostream", "ios"}}, body);
  }
  // Hands strings with any bytes to scripts as the module `name` (an array).
  void addTexts(const char *name, const std::vector<std::string> &texts)
  {
    Sdbind::ArrayObject array(vm, 0);
    for (const std::string &t : texts)
    {
      // The array goes on the stack first and the string above it, which is why the append
      // addresses the array as -2; the pop then takes the array off before the next text.
      array.push();
      // The explicit size keeps zero bytes inside a text from ending it early.
      svm_push_string(vm, t.data(), int64_t(t.size()));
      svm_append_to_array(vm, -2);
      svm_pop(vm, 1);
    }
    // A fatal failure in a helper leaves just the helper; the calling test goes on and would then
    // fail at its import.
    ASSERT_TRUE(mods->addNativeModule(name, array));
  }
};

// One script body and the exact text that run() must give for it.
struct Row
{
  const char *body;
  const char *expected;
};

// Checks the exports by exact text. For "ab" the bits 011000 010110 001000 give the indexes 24, 22
// and 8, so "YWI", and the standard form adds one "=" to fill the group of four.
TEST_F(Base64, ExportRows)
{
  // The two encodeBlob errors come from different places: a table is stopped by the ".x" parameter
  // check, while a DataBlock is an instance, passes that check and fails when its blob data is
  // asked for.
  const Row rows[] = {
      {"return [b.encodeString(\"\"), b.encodeString(\"ab\"), b.encodeUrlString(\"ab\")]", "[\"\", \"YWI=\", \"YWI\"]"},
      {"return [b.decodeString(\"YWI\"), b.decodeString(\"YWI=\"), b.decodeUrlString(\"YWI\"), b.decodeUrlString(\"YWI=\")]",
       "[\"ab\", \"ab\", \"ab\", \"ab\"]"},
      {"return [b.decodeString(\"Y W\\nI=\"), b.decodeString(\"AGFi\"), b.decodeString(\"\"), b.decodeString(\"====\")]",
       "[\"ab\", \"\", \"\", \"\"]"},
      // "=" inside ends the text; characters outside the alphabet count as 0.
      {"return [b.decodeString(\"YW=JjZA\"), b.decodeUrlString(\"-_-_\"), b.encodeUrlString(\"\\xfb\\xff\\xbf\")]",
       "[\"a\", \"\xfb\xff\xbf\", \"-_-_\"]"},
      // Every tail length in both alphabets.
      {"return [b.encodeString(\"a\"), b.encodeString(\"abc\"), b.encodeUrlString(\"a\"), b.encodeUrlString(\"abcd\")]",
       "[\"YQ==\", \"YWJj\", \"YQ\", \"YWJjZA\"]"},
      // A text ends at its first zero byte, going in and coming out.
      {"return [b.encodeString(\"ab\\x00cd\"), b.decodeString(\"YWI=\\x00ZGVm\"), b.decodeString(\"YWJj\\x00ZGVm====\"), "
       "b.decodeString(\"YQBi\")]",
       "[\"YWI=\", \"ab\", \"abc\", \"a\"]"},
      {"return b.encodeString(1)", "ERROR: Wrong argument type, expected 'string', got 'integer'"},
      {"return b.decodeUrlString(null)", "ERROR: Wrong argument type, expected 'string', got 'null'"},
      {"return b.encodeBlk({})", "ERROR: Wrong argument type, expected 'DataBlock', got 'table'"},
      {"return b.encodeBlob(DataBlock())", "ERROR: Invalid blob"},
      {"return b.encodeBlob({})", "ERROR: parameter 1 has an invalid type 'table' ; expected: 'instance'"},
      {"let x = ios.blob()\nx.writestring(\"a\\x01b\")\nreturn b.encodeBlob(x)", "\"YQFi\""},
      {"return b.encodeString()",
       "ERROR: wrong number of parameters passed to native closure 'encodeString' (1 passed, 2 required)"},
  };
  // The body is printed on a mismatch, since the rows share this one line.
  for (const Row &row : rows)
    EXPECT_EQ(run(row.body), row.expected) << row.body;
}

// Random texts (no zero byte) both ways against Python's base64.
TEST_F(Base64, RoundTripsMatchPython)
{
  // Lengths 0 to 11 cover the three possible tails several times, and 4097 leaves a tail of two
  // bytes after many whole groups. Bytes start at 1 because the string exports cut at a zero byte.
  // The fixed seed repeats the same texts on each run.
  testutil::ProcessResult made = testutil::run_python("import random\nr = random.Random(5)\n"
                                                      "for n in list(range(0, 12)) + [57, 300, 4097]:\n"
                                                      "  print(bytes(r.randint(1, 255) for _ in range(n)).hex())\n");
  ASSERT_EQ(made.exitCode, 0);
  std::vector<std::string> texts, hexes;
  std::istringstream lines(made.out);
  // The text of length 0 prints an empty line, which still adds an empty entry, so both lists stay
  // in step with Python's output.
  for (std::string hex; std::getline(lines, hex);)
  {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    texts.push_back(bytes);
    hexes.push_back(hex);
  }
  addTexts("texts", texts);
  // The script adds three fields for a text: the standard form, the URL-safe form and whether both
  // decode back to it. The empty text yields two empty fields, which show up as extra spaces on
  // both sides.
  const std::string got =
      runWithModules({{"base64", "b"}, {"texts", "texts"}}, "let out = []\n"
                                                            "foreach (t in texts) {\n"
                                                            "  let e = b.encodeString(t), u = b.encodeUrlString(t)\n"
                                                            "  out.append(e); out.append(u)\n"
                                                            "  out.append(b.decodeString(e) == t && b.decodeUrlString(u) == t)\n"
                                                            "}\n"
                                                            "return \" \".join(out.map(@(v) v.tostring()))");
  // Python's URL-safe encoder pads, so its "=" are stripped to match encodeUrlString. The quotes
  // are printed because the script's string result carries them.
  testutil::ProcessResult oracle =
      testutil::run_python("import base64, sys\nout = []\n"
                           "for h in sys.argv[1:]:\n"
                           "  d = bytes.fromhex(h)\n"
                           "  out += [base64.b64encode(d).decode(), base64.urlsafe_b64encode(d).decode().rstrip('='), 'true']\n"
                           "print('\"' + ' '.join(out) + '\"', end='')\n",
                           hexes);
  ASSERT_EQ(oracle.exitCode, 0);
  EXPECT_EQ(got, oracle.out);
}

// The lenient decoder against a Python model of its rules, over texts mixing the alphabet,
// spaces, line feeds, other bytes and "=" anywhere.
TEST_F(Base64, LenientDecoderMatchesModel)
{
  const std::string model = testutil::source_dir() + "/testdata/base64/lenient_decode.py";
  // About five characters in six come from the alphabet (52 of the 63 in the pool), so many texts
  // hold whole groups as well as interruptions. Latin-1 turns each character into one byte, and
  // the pool has no zero byte, so setText() keeps the full text.
  testutil::ProcessResult made =
      testutil::run_python("import random\nr = random.Random(11)\n"
                           "pool = 'ABCxyz019+/-_' * 4 + '  \\n\\n=#!\\t\\x7f\\x80\\xff'\n"
                           "for i in range(300):\n"
                           "  print(''.join(r.choice(pool) for _ in range(r.randint(0, 40))).encode('latin-1').hex())\n");
  ASSERT_EQ(made.exitCode, 0);
  std::vector<std::string> texts, hexes;
  std::istringstream lines(made.out);
  for (std::string hex; std::getline(lines, hex);)
  {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    texts.push_back(bytes);
    hexes.push_back(hex);
  }
  std::string got;
  for (const std::string &t : texts)
  {
    Base64Codec codec;
    codec.setText(t.c_str());
    std::string out;
    codec.decode(out);
    // The size is an upper estimate, as skipped characters count in it: "Y W\nI=" has 6 characters
    // and one "=", giving (18 - 3) / 4 = 3, yet decodes to 2 bytes. The string is therefore cut to
    // the returned count. Unlike decode(), this route keeps zero bytes.
    std::string raw(size_t(codec.decodedSize()), '\0');
    raw.resize(size_t(codec.decodeTo(raw.data(), int64_t(raw.size()))));
    // decodeUrl() rewrites "-" and "_" in the held text, so it gets a codec of its own.
    Base64Codec url;
    url.setText(t.c_str());
    std::string urlOut;
    url.decodeUrl(urlOut);
    got += testutil::to_hex(out) + " " + testutil::to_hex(raw) + " " + testutil::to_hex(urlOut) + "\n";
  }
  testutil::ProcessResult oracle =
      testutil::run_python("import runpy, sys\n"
                           "m = runpy.run_path(sys.argv[1])\n"
                           "for h in sys.argv[2:]:\n"
                           "  t = bytes.fromhex(h)\n"
                           "  print(m['decode'](t).hex(), m['decode_to'](t).hex(), m['decode_url'](t).hex())\n",
                           [&]
                           {
                             // The model's path must come first: the script loads sys.argv[1] and
                             // takes the rest as hex texts.
                             std::vector<std::string> args{model};
                             args.insert(args.end(), hexes.begin(), hexes.end());
                             return args;
                           }());
  ASSERT_EQ(oracle.exitCode, 0);
  EXPECT_EQ(got, oracle.out);
}

// Checks the two structured encoders by what their output means: JSON is parsed and compared as a
// value, so key order and spacing don't matter, and the BLK bytes are loaded into a block and
// compared as text with a freshly built one.
TEST_F(Base64, JsonAndBlkDecodeToTheValue)
{
  const std::string json = run("return b.encodeJson({a = 1, b = [1.5, \"x\\\"y\", null, true], c = {d = \"\\u00e9\"}})");
  testutil::ProcessResult oracle =
      testutil::run_python("import base64, json, sys\n"
                           "v = json.loads(base64.b64decode(sys.argv[1].strip('\"')))\n"
                           "print(v == {'a': 1, 'b': [1.5, 'x\"y', None, True], 'c': {'d': '\\u00e9'}}, end='')\n",
                           {json});
  ASSERT_EQ(oracle.exitCode, 0);
  EXPECT_EQ(oracle.out, "True") << json;

  // Ends without a return, so both scripts below build the same block and add their own last line.
  const char *make = "let blk = DataBlock()\nblk.setInt(\"a\", 5)\nblk.addNewBlock(\"s\").setStr(\"x\", \"y z\")\n"
                     "blk.addNewBlock(\"s\").setReal(\"r\", 0.25)\n";
  const std::string encoded = run(std::string(make) + "return b.encodeBlk(blk)");
  // A failed script would give text starting with "ERROR", so this stops before the first and last
  // characters are stripped as quotes.
  ASSERT_EQ(encoded.front(), '"') << encoded;
  Base64Codec codec;
  codec.setText(encoded.substr(1, encoded.size() - 2).c_str());
  std::string bytes(size_t(codec.decodedSize()), '\0');
  // decodeTo() and not decode(), which would cut a binary stream at its first zero byte.
  bytes.resize(size_t(codec.decodeTo(bytes.data(), int64_t(bytes.size()))));
  testutil::ProcessResult pyBytes =
      testutil::run_python("import base64, sys\nprint(base64.b64decode(sys.argv[1].strip('\"')).hex(), end='')\n", {encoded});
  EXPECT_EQ(testutil::to_hex(bytes), pyBytes.out);
  ASSERT_EQ(bytes[0], 1) << "the binary stream's type byte";
  // Lives until the end of the test, so it outlasts the script that reads it through the view.
  DataBlock loaded;
  MemGeneralLoadCB stream(bytes.data(), int(bytes.size()));
  ASSERT_TRUE(loaded.loadFromStream(stream));
  Sdbind::TableObject holder(vm);
  holder.push();
  svm_push_string(vm, "blk", -1);
  ASSERT_TRUE(bindmarlet::push_datablock_view(vm, &loaded));
  // With the key and the view on top, the holder table is third from the top, hence -3.
  svm_create_slot(vm, -3, false);
  svm_pop(vm, 1);
  ASSERT_TRUE(mods->addNativeModule("loaded", holder));
  EXPECT_EQ(runWithModules({{"DataBlock", "DataBlock"}, {"loaded", "loaded"}},
                           std::string(make) + "return loaded.blk.formatAsString() == blk.formatAsString()"),
            "true");
}

// Sizes are computed in 64 bits: a result past the 32-bit length is refused, not wrapped.
TEST(Base64Codec, RefusesResultsPastTheLength)
{
  Base64Codec codec;
  const char byte = 'x';
  // 2^31 is one above MAX_LENGTH, so the count itself is refused. The pointer covers a single
  // byte, which is enough because the refusal comes before any read.
  EXPECT_FALSE(codec.encode(&byte, int64_t(1) << 31));
  // 536870911 * 3 + 3 = 1610612736 bytes is an acceptable count, but its encoded form would take
  // 2147483648 characters, one past the limit.
  EXPECT_FALSE(codec.encode(&byte, (Base64Codec::MAX_LENGTH / 4) * 3 + 3));
  // The same codec still works after refusals. The length is 5 for four characters because it
  // counts the terminating zero.
  EXPECT_TRUE(codec.encode("abc", 3));
  EXPECT_STREQ(codec.text(), "YWJj");
  EXPECT_EQ(codec.length(), 5);
}
} // namespace
