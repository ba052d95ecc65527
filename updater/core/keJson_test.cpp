/*
 * Exercises the JSON reader and writer in both directions. A table of small inputs fixes the
 * lenient reading rules by comparing a printed form of the resulting tree. Further tests call
 * parse directly to see where the cursor stops, compare written text, captured log lines and
 * files, and push nesting past the limit. The last test passes random documents made by Python
 * through reading and writing and lets Python decide whether their meaning survived.
 */
#include "updater/core/keJson.h"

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
using keparsetest::show;

std::string write_json(const KeParserVal &v)
{
  std::string out;
  // A failed write is reported here, yet the partial text is still returned, so the caller's
  // comparison shows how far it got.
  EXPECT_TRUE(KeJson::write(out, v));
  return out;
}

std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size())
  {
    const size_t end = text.find('\n', start);
    // Without a further line end, end is npos and the count is larger than what is left; substr
    // then stops at the end of the text.
    lines.push_back(text.substr(start, end - start));
    // Text ending in a line end gives no extra empty line, because start then equals the size and
    // the loop stops.
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

std::string from_hex(const std::string &hex)
{
  std::string raw;
  // Takes two digits at a time; a single digit left at the end would be ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    raw += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return raw;
}
} // namespace

TEST(KeJson, ReadsLeniently)
{
  struct Case
  {
    std::string in;
    // Success and a changed root are separate things: "xyz" succeeds, yet leaves root alone.
    bool ok;
    std::string tree; // "keep": root unchanged
  };
  const Case cases[] = {
      {"42", true, "i42"},
      {"-7", true, "i-7"},
      {"0123", true, "i123"},
      {"1.5", true, "f1.5"},
      {"1e5", true, "i1"},
      {"1.2.3", true, "f1.2"},
      {"-", true, "i0"},
      {"-.5", true, "f-0.5"},
      {"5.", true, "f5"},
      {"9223372036854775807", true, "i9223372036854775807"},
      {"9223372036854775808", true, "i9223372036854775807"}, // saturated
      {"-9223372036854775809", true, "i-9223372036854775808"},
      {"123456789012345678901234567890", true, "i9223372036854775807"},
      {std::string(400, '9') + ".0", true, "finf"},
      {"x 42", true, "i42"},
      {"xyz", true, "keep"},
      {"", false, "keep"},
      {" \t\r\n", true, "keep"},
      {"nope", false, "keep"},
      {"tru", false, "keep"},
      {"truex", true, "true"},
      {"false", true, "false"},
      {"fals", false, "keep"},
      {"null", true, "null"},
      {"nullx", true, "null"},
      {"]}:,42", true, "i42"},
      {"\xc3\xa9 7", true, "i7"},
      {R"("abc")", true, "s\"abc\""},
      {R"("a\u0041")", true, "s\"aA\""},
      {R"("\u00e9")", true, "s\"\xc3\xa9\""},
      {R"("\u20AC")", true, "s\"\xe2\x82\xac\""},
      {R"("\ud83d\ude00")", true, "s\"\xed\xa0\xbd\xed\xb8\x80\""}, // halves apart
      {R"("\u0000")", true, std::string("s\"\0\"", 4)},
      {R"("\q")", true, "s\"\""},
      {R"("\/\\\"\'")", true, "s\"/\\\"'\""},
      {R"("\b\f\n\r\t\v")", true, "s\"\b\f\n\r\t\v\""},
      {R"("\u00g1")", false, "keep"},
      {R"("\u004")", false, "keep"},
      {R"("\u004)", false, "keep"},
      {"\"ab\\", false, "keep"},
      {"\"abc", true, "s\"abc\""},
      {"\"", true, "s\"\""},
      {"\"raw\x01\ttab\"", true, "s\"raw\x01\ttab\""},
      {"[]", true, "[]"},
      {"{}", true, "{}"},
      {"[ ]", true, "[]"},
      {"[1,,2,]", true, "[i1,i2]"},
      {"[1 2]", true, "[i1,i2]"},
      {"[1,null,\"x\"]", true, "[i1,null,s\"x\"]"},
      {"[1,2", false, "keep"},
      {"[1,", false, "keep"},
      {"[", false, "keep"},
      {"[ ", false, "keep"},
      {"[x]", false, "keep"}, // x and ] are skipped looking for an element, then the input ends
      {R"({"a":1,"b":2})", true, "{a:i1,b:i2}"},
      {R"({"a" 1 "b" 2})", true, "{a:i1,b:i2}"},
      {R"({"a"::1,,})", true, "{a:i1}"},
      {R"({"b":1,"a":2,"b":3})", true, "{a:i2,b:i3}"},
      {R"({"a":null})", true, "{a:null}"},
      {R"({1:2})", false, "keep"},
      {R"({null:2})", false, "keep"},
      {R"({"a":1)", false, "keep"},
      {R"({"a":1 )", false, "keep"},
      {R"({"a")", false, "keep"},
      {R"({"a":)", false, "keep"},
      {"{", false, "keep"},
      {R"({"a":{"b":[true,false]}} trailing)", true, "{a:{b:[true,false]}}"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.in);
    KeJson j;
    // A marker value tells an untouched root from one that was set, even to null.
    j.root.setString("keep");
    EXPECT_EQ(j.parseString(c.in), c.ok);
    EXPECT_EQ(show(j.root), c.tree == "keep" ? "s\"keep\"" : c.tree);
  }
}

TEST(KeJson, LiteralLeavesTheRestUnread)
{
  const std::string in = "nullx";
  KeJson j;
  const uint8_t *cur = reinterpret_cast<const uint8_t *>(in.data());
  uint32_t rem = uint32_t(in.size());
  KeParserVal v;
  // Starts as an integer, so that isNull below proves the literal reset it.
  v.setInt(1);
  ASSERT_TRUE(j.parse(cur, rem, v));
  EXPECT_TRUE(v.isNull());
  EXPECT_EQ(rem, 1u);
  EXPECT_EQ(*cur, 'x');

  const std::string num = "1e5";
  cur = reinterpret_cast<const uint8_t *>(num.data());
  rem = 3;
  ASSERT_TRUE(j.parse(cur, rem, v));
  // There is no exponent: the number ends after the 1, and "e5" stays unread for the caller.
  EXPECT_EQ(rem, 2u);

  const std::string open = "\"abc";
  cur = reinterpret_cast<const uint8_t *>(open.data());
  rem = 4;
  ASSERT_TRUE(j.parse(cur, rem, v));
  // The missing closing quote is accepted and the input is used up, so the next call has nothing
  // left and fails.
  EXPECT_EQ(rem, 0u);
  EXPECT_FALSE(j.parse(cur, rem, v));
}

TEST(KeJson, WritesCompactSortedJson)
{
  KeParserVal v;
  // Added before "a" on purpose of the check: the expected text has "a" first, so the order comes
  // from the keys and not from insertion.
  v.member("b").setBool(true);
  KeParserVal &a = v.member("a");
  a.setElements(KeParserVal::Elements(2));
  a.elements()[0].setInt(1);
  a.elements()[1].setString("x/y");
  EXPECT_EQ(write_json(v), R"({"a":[1,"x\/y"],"b":true})");

  KeJson j;
  // -9223372036854775808 is the lowest 64-bit integer, which has no positive counterpart, so it
  // must be read and written with its sign. The blanks in the input vanish from the output.
  ASSERT_TRUE(j.parseString("[true,1,false,-9223372036854775808,{}, []]"));
  EXPECT_EQ(write_json(j.root), "[true,1,false,-9223372036854775808,{},[]]");
}

TEST(KeJson, WriterEscapesEveryControlByte)
{
  std::string all;
  for (int c = 0; c < 0x80; ++c)
    all += char(c);
  // A two-byte UTF-8 character, then 0xFF, which is not valid UTF-8: the writer passes bytes from
  // 0x80 up through unchecked.
  all += "\xc3\xa9\xff";
  KeParserVal v;
  v.setString(all);
  const std::string out = write_json(v);
  // The opening quote and eight escapes of six characters make 49 characters.
  EXPECT_EQ(out.substr(0, 8 * 6 + 1), "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007");
  // Bytes 0x08 to 0x0E in order. 0x0B takes the long form although the reader also knows \v,
  // because strict JSON has no such escape.
  EXPECT_NE(out.find("\\b\\t\\n\\u000b\\f\\r\\u000e"), std::string::npos);
  EXPECT_NE(out.find("\\u001f !\\\""), std::string::npos);
  EXPECT_NE(out.find("\\/"), std::string::npos);
  EXPECT_NE(out.find("\\\\"), std::string::npos);
  EXPECT_NE(out.find("~\x7f\xc3\xa9\xff\""), std::string::npos); // 0x7F and high bytes stay raw
  // The reader gives back the very bytes.
  KeJson j;
  // parseString is given the length along with the text, and byte 0 arrives as an escape, so the
  // comparison covers the zero byte too.
  ASSERT_TRUE(j.parseString(out));
  EXPECT_EQ(j.root.toString(), all);
}

TEST(KeJson, RefusesFloatsAndNulls)
{
  struct Case
  {
    const char *name;
    std::string doc; // read, then written
    // What the writer had appended when it met the bad value; for the null member that includes
    // the key and its colon.
    std::string prefix;
  };
  const Case cases[] = {
      {"float", "1.5", ""},
      {"null", "null", ""},
      {"null member", R"({"a":1,"b":null})", R"({"a":1,"b":)"},
      {"null element", "[1,null]", "[1,"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    KeJson j;
    ASSERT_TRUE(j.parseString(c.doc));
    // Capturing begins after the parse, so the lines compared below come from writing alone.
    KeLogCapture log;
    std::string out;
    EXPECT_FALSE(j.toString(out));
    EXPECT_EQ(out, c.prefix);
    // One line even for the nested cases, as the enclosing array or object passes the failure on
    // silently.
    EXPECT_EQ(log.all(), std::vector<std::string>{"Value type incompatible with JSON"});
  }
}

TEST(KeJson, WriteFileOnlyWhenTheDocumentCanBeWritten)
{
  testutil::TempDir dir;
  KeJson j;
  j.root.member("k").setString("v");
  ASSERT_TRUE(j.writeFile(KePath(dir.file("a.json"))));
  EXPECT_EQ(testutil::read_file(dir.file("a.json")), R"({"k":"v"})");
  KeJson back;
  ASSERT_TRUE(back.parseFile(KePath(dir.file("a.json"))));
  EXPECT_EQ(show(back.root), "{k:s\"v\"}");

  // One float makes the whole document unwritable; the new path must then not exist at all, not
  // even holding the part before it.
  j.root.member("f").setFloat(1);
  EXPECT_FALSE(j.writeFile(KePath(dir.file("b.json"))));
  EXPECT_NE(access(dir.file("b.json").c_str(), F_OK), 0);
}

TEST(KeJson, DumpLogsAnIndentedTree)
{
  KeJson j;
  ASSERT_TRUE(j.parseString(R"({"a":[1,true,"s"],"b":{"c":1.5},"n":null})"));
  KeLogCapture log;
  j.dump();
  // Scalars inside "a" sit at depth 2: four blanks of indent, plus the one in front of the tag.
  // The null under "n" adds no line after its key.
  const std::vector<std::string> expected = {
      "{",    "  a:", "  [",    "     [i] 1",   "     [b] 1", "     [s] s", "  ]",
      "  b:", "  {",  "    c:", "     [f] 1.5", "  }",        "  n:",       "}",
  };
  EXPECT_EQ(log.all(), expected);
}

TEST(KeJson, NestingDepthIsBounded)
{
  // arrays(2) gives [[]] and objects(2) gives {"k":{"k":1}}, so d is the number of containers open
  // at the innermost point.
  auto arrays = [](int d) { return std::string(size_t(d), '[') + std::string(size_t(d), ']'); };
  auto objects = [](int d)
  {
    std::string s;
    for (int i = 0; i < d; ++i)
      s += "{\"k\":";
    return s + "1" + std::string(size_t(d), '}');
  };
  // Preset to the opposite of what is expected, so a flag that the worker never sets makes the
  // test fail.
  bool atLimit[2] = {}, pastLimit[2] = {true, true}, deep[2] = {true, true}, keyDeep = true;
  ASSERT_TRUE(keparsetest::run_on_worker_stack(
      [&]
      {
        // The reader refuses a depth greater than KE_PARSE_MAX_DEPTH, so exactly that many levels
        // must pass and one more must fail.
        const std::string limitDocs[2] = {arrays(KE_PARSE_MAX_DEPTH), objects(KE_PARSE_MAX_DEPTH)};
        const std::string pastDocs[2] = {arrays(KE_PARSE_MAX_DEPTH + 1), objects(KE_PARSE_MAX_DEPTH + 1)};
        // A million levels would need a huge stack if the reader followed them; it has to give up
        // at the first level past the limit.
        const std::string deepDocs[2] = {arrays(1000000), objects(1000000)};
        for (int i = 0; i < 2; ++i)
        {
          KeJson j;
          atLimit[i] = j.parseString(limitDocs[i]);
          pastLimit[i] = j.parseString(pastDocs[i]);
          deep[i] = j.parseString(deepDocs[i]);
        }
        // Keys are read as values too: nesting inside a key counts the same.
        KeJson j;
        // An opening bracket where a key is due fails at that byte, before anything nested is
        // read.
        keyDeep = j.parseString("{" + arrays(1000000) + ":1}");
      }));
  for (int i = 0; i < 2; ++i)
  {
    EXPECT_TRUE(atLimit[i]) << i;
    EXPECT_FALSE(pastLimit[i]) << i;
    EXPECT_FALSE(deep[i]) << i;
  }
  EXPECT_FALSE(keyDeep);
}

// Strict documents from Python's json (nesting, escapes, integers up to +-2^63, no
// floats; non-BMP text as raw UTF-8, since \u surrogate halves stay apart): reading and
// writing them back gives what json.loads gives, and every output is strict JSON.
TEST(KeJson, RoundTripsStrictDocumentsAgainstPython)
{
  // The fixed seed makes a failure repeatable. From depth 5 on just the four scalar kinds are
  // drawn, so nesting ends. Documents travel as hex, one to a line, because indented ones contain
  // line breaks themselves.
  const auto made = testutil::run_python(R"(
import json, random, sys
random.seed(11)
alphabet = [chr(c) for c in range(0, 0x80)] + ['\u00e9', '\u20ac', '\U0001f600', '\u4e2d', '/', '\\', '"']
def text():
    return ''.join(random.choice(alphabet) for _ in range(random.randrange(10)))
def val(d):
    k = random.randrange(6 if d < 5 else 4)
    if k == 0: return random.randrange(-2**63, 2**63)
    if k == 1: return text()
    if k == 2: return random.choice([True, False])
    if k == 3: return random.choice([0, -1, 2**63 - 1, -2**63])
    if k == 4: return [val(d+1) for _ in range(random.randrange(5))]
    return {text(): val(d+1) for _ in range(random.randrange(5))}
for _ in range(300):
    doc = val(0)
    s = json.dumps(doc, ensure_ascii=random.choice([True, False]), indent=random.choice([None, 1]))
    # \u escapes of non-BMP characters would be surrogate pairs: keep those raw.
    s = s.replace('\\ud83d\\ude00', '\U0001f600')
    sys.stdout.write(s.encode('utf-8').hex() + '\n')
)");
  ASSERT_EQ(made.exitCode, 0);
  std::vector<std::string> docs;
  for (const std::string &hex : lines_of(made.out))
    docs.push_back(from_hex(hex));
  // Guards against a generator that stopped early or lines that were split wrongly.
  ASSERT_EQ(docs.size(), 300u);

  std::string written;
  for (const std::string &doc : docs)
  {
    KeJson j;
    ASSERT_TRUE(j.parseString(doc)) << doc;
    std::string out;
    // The generator makes no floats and no nulls, so the writer has no reason to refuse a
    // document.
    ASSERT_TRUE(j.toString(out)) << doc;
    // Source and result share a line; hex contains no blanks, so the script's split gives exactly
    // two parts.
    written += testutil::to_hex(doc) + " " + testutil::to_hex(out) + "\n";
  }
  const auto check = testutil::run_python(R"(
import json, sys
bad = 0
for line in sys.stdin:
    a, b = line.split()
    src = json.loads(bytes.fromhex(a).decode('utf-8'))
    out = json.loads(bytes.fromhex(b).decode('utf-8'), strict=True)
    # Compared as sorted dumps, so true and 1 stay apart.
    if json.dumps(src, sort_keys=True) != json.dumps(out, sort_keys=True):
        bad += 1
        sys.stderr.write(repr((src, out)) + '\n')
print(bad, end='')
)",
                                          {}, written);
  // The script prints its count of differences without a line end. Were it to stop on output that
  // is not strict JSON, it would print nothing and fail here as well.
  EXPECT_EQ(check.out, "0");
}
