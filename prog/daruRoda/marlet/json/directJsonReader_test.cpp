#include "prog/daruRoda/marlet/json/directJsonReader.h"

#include "prog/daruRoda/marlet/json/jsonConversions.h"
#include "prog/daruRoda/marlet/json/jsonTestUtil.h"

#include <zstd.h>

#include <memory>

namespace
{
using jsontest::JsonFixture;

class JsonReader : public JsonFixture
{
protected:
  // The rendered value, or "ERROR: " and the message; the stack is left as it was and
  // exactly one value must have been pushed.
  std::string parse(const std::string &text)
  {
    // A block of exactly the text's size: a read past stop is caught.
    std::unique_ptr<char[]> exact(new char[text.size() + 1]);
    memcpy(exact.get(), text.data(), text.size());
    int64_t top = svm_get_top(vm);
    std::string error;
    bool ok = parse_json_text(vm, exact.get(), exact.get() + text.size(), error);
    EXPECT_EQ(svm_get_top(vm), top + 1) << text;
    std::string out = ok ? rendered(Sdbind::Object::fromStack(vm, -1)) : "ERROR: " + error;
    svm_set_top(vm, top);
    return out;
  }
  std::string zstd(const std::string &text, size_t half = 128000, int cut = 0)
  {
    std::string frame(ZSTD_compressBound(text.size()), '\0');
    size_t n = ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 3);
    frame.resize(n - size_t(cut));
    int64_t top = svm_get_top(vm);
    std::string error;
    bool ok = parse_json_zstd_window(vm, frame.data(), frame.size(), error, half);
    std::string out = ok ? rendered(Sdbind::Object::fromStack(vm, -1)) : "ERROR: " + error;
    svm_set_top(vm, top);
    return out;
  }
};

TEST_F(JsonReader, ValuesAndExtensions)
{
  struct Case
  {
    std::string text;
    std::string value;
  } cases[] = {
      {"[1, -17, 1.0, .5, 5., 1e3, true, false, null]", "[1, -17, 1, 0.5, 5, 1000, true, false, null]"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9.22337e+18"},
      {"99999999999999999999999", "1e+23"},
      {"-", "0"},
      {"1e39", "inf"},
      {"[1, 2,]", "[1, 2]"},
      {"{\"a\": 1, \"a\": 2,}", "{a = 2}"},
      {"// c\n/* b */ [1 /* 2 */, 3 /*/] // t", "[1, 3]"},
      {"\xEF\xBB\xBF{}", "{}"},
      {"\"\\u00e9\\u0000\\v\\q\\/\"", "\"\xC3\xA9\v"
                                      "q/\""},
      {"\"a\nb\tc\"", "\"ab\tc\""},
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\ud83d x\"", "\"\xED\xA0\xBD x\""},
      {std::string("1\0", 2), "1"},
      {std::string(200, '[') + std::string(200, ']'), ""},
  };
  for (const Case &c : cases)
  {
    std::string got = parse(c.text);
    if (c.value.empty())
      EXPECT_EQ(got.rfind("ERROR", 0), std::string::npos) << got;
    else
      EXPECT_EQ(got, c.value) << c.text;
  }
}

TEST_F(JsonReader, StringBytesAtEveryOffset)
{
  // Strings are scanned many bytes at a time: each special at each offset, and the quote
  // that closes, must be found where it lies.
  auto bytes = [&](const std::string &text)
  {
    // A block of exactly the text's size: a read past stop is caught.
    std::unique_ptr<char[]> exact(new char[text.size()]);
    memcpy(exact.get(), text.data(), text.size());
    int64_t top = svm_get_top(vm);
    std::string error;
    std::string out;
    if (parse_json_text(vm, exact.get(), exact.get() + text.size(), error))
    {
      const char *s = nullptr;
      int64_t n = 0;
      if (svm_get_string_with_length(vm, -1, &s, &n) >= 0)
        out.assign(s, size_t(n));
    }
    else
      out = "ERROR: " + error;
    svm_set_top(vm, top);
    return out;
  };
  struct Special
  {
    const char *written;
    const char *value;
  } specials[] = {{"\\\"", "\""}, {"\\\\", "\\"}, {"\\n", "\n"}, {"\x01", ""}, {"\\u00e9", "\xC3\xA9"}, {"\t", "\t"}};
  for (const Special &sp : specials)
    for (size_t at = 0; at <= 40; at++)
    {
      std::string text = "\"" + std::string(at, 'x') + sp.written + std::string(40 - at, 'y') + "\"";
      EXPECT_EQ(bytes(text), std::string(at, 'x') + sp.value + std::string(40 - at, 'y')) << text;
    }
  for (size_t length = 0; length <= 40; length++)
  {
    EXPECT_EQ(bytes("\"" + std::string(length, 'z') + "\""), std::string(length, 'z'));
    EXPECT_NE(bytes("\"" + std::string(length, 'z')).find("Unterminated string"), std::string::npos) << length;
    EXPECT_NE(bytes("\"" + std::string(length, 'z') + "\\").find("Unterminated string"), std::string::npos) << length;
    EXPECT_NE(bytes("\"" + std::string(length, 'z') + "\\\"").find("Unterminated string"), std::string::npos) << length;
  }
}

TEST_F(JsonReader, RepeatedAndLookAlikeKeysMatchTheRapidJsonPath)
{
  // Names that share their length and first, middle and last bytes, names past the
  // cached length, and more distinct names than the cache holds, each met many times.
  std::string doc = "[";
  for (int row = 0; row < 30; row++)
  {
    doc += row ? ",{" : "{";
    const char *alike[] = {"a1c2e", "a3c4e", "a5c6e", "a7c8e"};
    for (int i = 0; i < 4; i++)
      doc += std::string("\"") + alike[(i + row) % 4] + "\":" + std::to_string(row * 10 + i) + ",";
    doc += "\"" + std::string(40, 'L') + std::to_string(row % 3) + "\":" + std::to_string(row) + ",";
    doc += "\"\":" + std::to_string(row) + ",";
    for (int k = 0; k < 150; k += 1 + row % 7)
      doc += "\"k" + std::to_string((k * 37 + row) % 150) + "\":" + std::to_string(k) + ",";
    doc += "\"last\":" + std::to_string(row) + "}";
  }
  doc += "]";
  int64_t top = svm_get_top(vm);
  ASSERT_EQ(parse_json_with_rapidjson(vm, doc.data(), doc.size()), std::nullopt);
  std::string expected = rendered(Sdbind::Object::fromStack(vm, -1));
  svm_set_top(vm, top);
  EXPECT_EQ(parse(doc), expected);
}

TEST_F(JsonReader, ErrorsWithLineAndColumn)
{
  struct Case
  {
    std::string text;
    const char *error;
  } cases[] = {
      {"", "line 1, col 1: Unexpected end of JSON"},
      {"[,]", "line 1, col 2: Invalid number"},
      {"{,}", "line 1, col 2: Expected '\"'"},
      {"/", "line 1, col 1: Empty token"},
      {"#", "line 1, col 1: Empty token"},
      {"[1\n x]", "line 2, col 2: Expected ','"},
      {"[1,\nx]", "line 2, col 1: Invalid number"},
      {"+1", "Invalid number"},
      {"1e", "Invalid number"},
      {"1.5.5", "Invalid number"},
      {"true1", "Invalid number"},
      {"NaN", "Invalid number"},
      {"0x10", "Garbage after end of JSON"},
      {"1 2", "Garbage after end of JSON"},
      {"[1 2]", "Expected ','"},
      {"{\"a\" 1}", "Expected ':'"},
      {"{\"a\": 1", "Unexpected end of JSON"},
      {"[1,", "Unexpected end of JSON"},
      {"\"abc", "Unterminated string"},
      {"\"abc\\", "Unterminated string"},
      {"/* x", "Unterminated comment"},
      {"\"\\u12\"", "Incomplete surrogate, expected 4 hex digits after '\\u'"},
      {"\"\\u12x4\"", "Invalid hex char"},
      {std::string(201, '[') + std::string(201, ']'), "Too many nested objects"},
      {std::string(201, '{'), "Expected '\"'"},
  };
  for (const Case &c : cases)
  {
    std::string got = parse(c.text);
    EXPECT_EQ(got.rfind("ERROR: JSON parse error at line ", 0), 0u) << got;
    EXPECT_NE(got.find(c.error), std::string::npos) << c.text << " -> " << got;
  }
}

TEST_F(JsonReader, ZstdWholeFrameAndWindow)
{
  std::string doc = "[";
  for (int i = 0; i < 3000; i++)
    doc += (i ? ",{\"k\":" : "{\"k\":") + std::to_string(i) + ",\"s\":\"" + std::string(size_t(i % 40), 'x') + "\"}";
  doc += "]";
  std::string expected = parse(doc);
  EXPECT_EQ(zstd(doc), expected);
  // Small halves: tokens cross the middle, the window moves many times.
  EXPECT_EQ(zstd(doc, 64), expected);
  EXPECT_EQ(zstd("\xEF\xBB\xBF" + doc, 64), expected);
  // Errors by position in the window, by line and column for a whole frame.
  EXPECT_EQ(zstd("[1,\n2 x]"), "ERROR: JSON parse error at line 2, col 3: Expected ','");
  std::string bad = doc.substr(0, 1000) + "x" + doc.substr(1000);
  EXPECT_EQ(zstd(bad, 64).rfind("ERROR: JSON parse error at position ", 0), 0u) << zstd(bad, 64);
  // A number that ends exactly at the window's end is not the end of the text.
  std::string cut = "\n\n" + std::string(126, '8') + "\n\n{}";
  EXPECT_NE(zstd(cut, 64).find("Garbage after end of JSON"), std::string::npos) << zstd(cut, 64);
  // Line comments longer than the window go on in the next one; their tails are never read as text.
  EXPECT_EQ(zstd("// " + std::string(300, 'c') + " 5\n7", 64), "7");
  EXPECT_EQ(zstd("[1 // " + std::string(300, 'c') + ",2]\n]", 64), "[1]");
  // A string longer than the window.
  EXPECT_NE(zstd("[\"" + std::string(300, 'a') + "\"]", 64).find("Unterminated string"), std::string::npos);
}

// A block comment is looked for in the bytes the window holds, as a string is; whitespace
// that runs to the end of the text is the end, however many refills it takes.
TEST_F(JsonReader, ZstdWindowEdgesOfCommentsAndWhitespace)
{
  const std::string c300(300, 'c'), c300k(300000, 'c');
  struct Case
  {
    std::string text;
    size_t half;
    std::string expected;
  } cases[] = {
      {"[1, /*" + c300k + "*/ 2]", 128000, "ERROR: JSON parse error at position 4: Unterminated comment"},
      {"/* " + c300 + " 5 */7", 64, "ERROR: JSON parse error at position 0: Unterminated comment"},
      {std::string(100, ' ') + "/*" + std::string(300, '*') + "/7", 64,
       "ERROR: JSON parse error at position 100: Unterminated comment"},
      // Comments that end within the window, past its middle.
      {std::string(60, ' ') + "/*" + std::string(60, 'c') + "*/[3]" + std::string(200, ' '), 64, "[3]"},
      {"[1, /*" + std::string(200000, 'c') + "*/ 2" + std::string(300000, ' ') + "]", 128000, "[1, 2]"},
      {std::string(62, ' ') + "/*/ [4]" + std::string(200, ' '), 64, "[4]"},
      // Whitespace to the end: less than a half, several halves, ending on a half's edge.
      {"7" + std::string(150, ' '), 64, "7"},
      {"7" + std::string(400, '\n'), 64, "7"},
      {"[1]" + std::string(3 * 64 - 3, ' '), 64, "[1]"},
      {"[1]" + std::string(4 * 64 - 3, '\t'), 64, "[1]"},
      {"{\"a\": 1}" + std::string(1000000, ' '), 128000, "{a = 1}"},
      // A value that is not the end still counts after whitespace in the last half.
      {"7" + std::string(300, ' ') + "8", 64,
       "ERROR: JSON parse error at position 301: Too long span without progress in JSON parsing"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(zstd(c.text, c.half), c.expected) << c.text.substr(0, 80) << " (" << c.text.size() << " bytes)";
}

// A frame made by the zstd tool at its strongest level, several windows long, reads as the text does.
TEST_F(JsonReader, ZstdToolFrameEqualsTextPath)
{
  std::string doc = "{\"rows\": [";
  for (int i = 0; i < 40000; i++)
    doc += (i ? ",[" : "[") + std::to_string(i * 2654435761u % 1000003u) + ", \"r" + std::to_string(i) + "\", " +
           std::to_string(i % 97) + ".5]";
  doc += "]}";
  testutil::TempDir tmp;
  ASSERT_TRUE(testutil::write_file(tmp.file("d.json"), doc));
  testutil::ProcessResult z = testutil::run_process({"zstd", "-19", "-q", "-c", tmp.file("d.json")});
  ASSERT_EQ(z.exitCode, 0);
  int64_t top = svm_get_top(vm);
  std::string error;
  ASSERT_TRUE(parse_json_zstd(vm, z.out.data(), z.out.size(), error)) << error;
  Sdbind::Object fromFrame = Sdbind::Object::fromStack(vm, -1);
  svm_set_top(vm, top);
  ASSERT_TRUE(parse_json_text(vm, doc.data(), doc.data() + doc.size(), error)) << error;
  Sdbind::Object fromText = Sdbind::Object::fromStack(vm, -1);
  svm_set_top(vm, top);
  EXPECT_GT(doc.size(), size_t(3 * 256000));
  EXPECT_EQ(rendered(fromFrame), rendered(fromText));
}

TEST_F(JsonReader, ZstdFailures)
{
  int64_t top = svm_get_top(vm);
  std::string error;
  EXPECT_FALSE(parse_json_zstd(vm, "not zstd", 8, error));
  EXPECT_EQ(error, "ZSTD decompression error");
  EXPECT_EQ(svm_get_top(vm), top);
  // Several blocks, so that a cut frame still yields its first ones.
  std::string doc = "[";
  for (int i = 0; i < 60000; i++)
    doc += std::to_string(i * 7919 % 100003) + ",";
  doc += "0]";
  for (int cut : {1, 5})
  {
    std::string got = zstd(doc, 64, cut);
    EXPECT_NE(got.find("Failed to read JSON stream"), std::string::npos) << got;
  }
  EXPECT_NE(zstd("[" + std::string(300, ' ') + "1]", 64).find("Too long span without progress"), std::string::npos);
}
} // namespace
