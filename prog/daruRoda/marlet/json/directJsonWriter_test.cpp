/*
 * Checks the JSON text written straight from script values against exact strings, in the compact
 * and the pretty layout. The fixture evaluates a script expression or pushes raw bytes, hands the
 * value to the writer and compares the text it returns. Two tests also feed the text back to the
 * JSON reader, to show that it can be read. The last one unpacks a compressed frame with the zstd
 * command-line tool and compares it with the string output.
 */
#include "prog/daruRoda/marlet/json/directJsonWriter.h"

#include "prog/daruRoda/marlet/json/directJsonReader.h"
#include "prog/daruRoda/marlet/json/jsonTestUtil.h"

#include <zstd.h>

#include <locale.h>

#include <thread>

namespace
{
using jsontest::JsonFixture;

class JsonWriter : public JsonFixture
{
protected:
  std::string compact(const std::string &expr) { return marlet_to_json_string(eval(expr), false); }
  std::string pretty(const std::string &expr) { return marlet_to_json_string(eval(expr), true); }
  // Takes bytes with their length rather than a script expression, so a string with a zero byte in
  // it arrives whole.
  std::string ofString(const std::string &bytes)
  {
    svm_push_string(vm, bytes.data(), int64_t(bytes.size()));
    std::string out = marlet_slot_to_json_string(vm, -1, false);
    svm_pop(vm, 1);
    return out;
  }
};

TEST_F(JsonWriter, ScalarsContainersAndPlaceholders)
{
  // Script floats have 32 bits and are printed as the double of the same value: 0.1 gives
  // 0.10000000149011612. String keys come out sorted whatever their order in the source, so b, a,
  // ba becomes a, b, ba. A blob counts as a plain instance here and its bytes are not written.
  struct Case
  {
    const char *expr;
    const char *json;
  } cases[] = {
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {"-9223372036854775807 - 1", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"1.0", "1.0"},
      {"250.0", "250.0"},
      {"0.1", "0.10000000149011612"},
      {"1e20", "1.0000000200408773e+20"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[1, 2.5, \"x\", null]", "[1,2.5,\"x\",null]"},
      {"{b = 1, a = 2, ba = 3}", "{\"a\":2,\"b\":1,\"ba\":3}"},
      {"function() {}", "\"<closure>\""},
      {"print", "\"<native closure>\""},
      {"class {}", "\"<class>\""},
      {"B.blob(3)", "\"<instance>\""},
      {"(class {})()", "\"<instance>\""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(compact(c.expr), c.json) << c.expr;
}

TEST_F(JsonWriter, NonFiniteFloatsAreNull)
{
  // 1e38 * 10.0 is beyond the largest 32-bit float, about 3.4e38, and so becomes infinity, for
  // which JSON has no number.
  EXPECT_EQ(compact("[1e38 * 10.0, -1e38 * 10.0]"), "[null,null]");
  svm_push_float(vm, NAN);
  EXPECT_EQ(marlet_slot_to_json_string(vm, -1, false), "null");
  svm_pop(vm, 1);
}

TEST_F(JsonWriter, StringEscapes)
{
  // The literal is split after \x01 because b is a hex digit and would otherwise join the escape.
  EXPECT_EQ(ofString("a\x01"
                     "b"),
            "\"a\\u0001b\"");
  // The vertical tab as the strict form; the reader still takes "\v".
  EXPECT_EQ(ofString("\v"), "\"\\u000B\"");
  EXPECT_EQ(ofString(std::string("q\"\\\b\f\n\r\t\x1f", 9)), "\"q\\\"\\\\\\b\\f\\n\\r\\t\\u001F\"");
  EXPECT_EQ(ofString("a/\x7f\xc3\xa9"), "\"a/\x7f\xc3\xa9\"");
  // The length 3 is given because a string built from the bare literal would end at the zero byte.
  EXPECT_EQ(ofString(std::string("a\0b", 3)), "\"a\\u0000b\"");
}

TEST_F(JsonWriter, EscapesAtEveryOffsetOfALongString)
{
  // Strings are scanned many bytes at a time: each special byte at each offset, and at the
  // very end, must still be found.
  struct Special
  {
    char byte;
    const char *escaped;
  } specials[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x1f', "\\u001F"}, {'\0', "\\u0000"}};
  for (const Special &sp : specials)
    for (size_t at = 0; at < 40; at++)
    {
      std::string bytes(40, 'x');
      bytes[at] = sp.byte;
      // With at = 0 nothing precedes the escape and 39 letters follow; with at = 39 it stands
      // right before the closing quote.
      std::string expected = "\"" + std::string(at, 'x') + sp.escaped + std::string(39 - at, 'x') + "\"";
      EXPECT_EQ(ofString(bytes), expected) << int(sp.byte) << " at " << at;
    }
  // Bytes just past the special range pass as they are.
  EXPECT_EQ(ofString(std::string(20, ' ') + "\x20\x21\x23\x5b\x5d\x7f"), "\"" + std::string(21, ' ') + "!#[]\x7f\"");
}

TEST_F(JsonWriter, DeepPrettyIndentAndLongOutput)
{
  // Forty levels indent by more than the writer makes room for at a time.
  std::string expected = "1";
  // The text is built from the inside out. Level 40 wraps the 1 first, with 80 spaces before its
  // key and 78 before its brace; level 1 comes last and is the outermost table.
  for (int level = 40; level > 0; level--)
    expected =
        "{\n" + std::string(size_t(level) * 2, ' ') + "\"k\": " + expected + "\n" + std::string(size_t(level - 1) * 2, ' ') + "}";
  std::string expr = "function() { local t = 1; local i = 0; while (i < 40) { t = {k = t}; i++ } return t }()";
  EXPECT_EQ(pretty(expr), expected);
  // Output many times the first buffer: every byte kept in order.
  std::string array = "[", json = "[";
  for (int i = 0; i < 3000; i++)
  {
    array += (i ? ", " : "") + std::to_string(i);
    json += (i ? "," : "") + std::to_string(i);
  }
  EXPECT_EQ(compact(array + "]"), json + "]");
}

TEST_F(JsonWriter, NonStringKeysKeepIterationOrderAndColonSpace)
{
  std::string out = compact("{[1] = \"i\", x = \"s\"}");
  // The test does not depend on the table's iteration order, so either order passes. The space
  // after the colon belongs to the integer key alone, even in compact text.
  EXPECT_TRUE(out == "{\"1\": \"i\",\"x\":\"s\"}" || out == "{\"x\":\"s\",\"1\": \"i\"}") << out;
}

TEST_F(JsonWriter, PrettyLayouts)
{
  struct Case
  {
    const char *expr;
    const char *json;
  } cases[] = {
      {"[1, 2, 3, 4, 5]", "[1, 2, 3, 4, 5]"},
      {"[1, 2, 3, 4, 5, 6]", "[\n  1,\n  2,\n  3,\n  4,\n  5,\n  6\n]"},
      {"[{}]", "[{}]"},
      {"[{a = 1}]", "[\n  {\n    \"a\": 1\n  }\n]"},
      {"{a = [1, 2], b = {c = true}}", "{\n  \"a\": [1, 2],\n  \"b\": {\n    \"c\": true\n  }\n}"},
      {"{}", "{}"},
      {"[]", "[]"},
  };
  for (const Case &c : cases)
    if (*c.expr)
      EXPECT_EQ(pretty(c.expr), c.json) << c.expr;
  // One more letter moves this two-element array from a single line to one element per line, so
  // length counts as well as the number of elements.
  EXPECT_EQ(pretty("[\"" + std::string(44, 'a') + "\", 1]"), "[\"" + std::string(44, 'a') + "\", 1]");
  EXPECT_EQ(pretty("[\"" + std::string(45, 'a') + "\", 1]"), "[\n  \"" + std::string(45, 'a') + "\",\n  1\n]");
}

TEST_F(JsonWriter, SelfHoldingTableIsCutAtTheReadersDepth)
{
  // On a worker's default stack: the cut, not the stack size, ends the walk.
  Sdbind::Object t = eval("function() { let t = {}; t.self <- t; let a = []; a.append(a); t.arr <- a; return t }()");
  std::string out;
  // The join follows at once, so the main thread does not touch the machine while the worker
  // writes.
  std::thread worker([&] { out = marlet_to_json_string(t, false); });
  worker.join();
  std::string error;
  int64_t top = svm_get_top(vm);
  EXPECT_TRUE(parse_json_text(vm, out.data(), out.data() + out.size(), error)) << error;
  svm_set_top(vm, top);
}

TEST_F(JsonWriter, FloatsIgnoreTheDecimalCommaLocale)
{
  const char *previous = setlocale(LC_NUMERIC, nullptr);
  // A copy is needed, as a later setlocale call may overwrite the string it returned.
  std::string saved = previous ? previous : "C";
  if (!setlocale(LC_NUMERIC, "de_DE.UTF-8") && !setlocale(LC_NUMERIC, "ru_RU.UTF-8"))
    GTEST_SKIP() << "no decimal-comma locale installed";
  std::string out = compact("[0.5, 1.25e-3]");
  std::string error;
  int64_t top = svm_get_top(vm);
  bool ok = parse_json_text(vm, out.data(), out.data() + out.size(), error);
  // The value is taken before the stack is cut back, and the locale is restored before anything is
  // rendered or compared.
  Sdbind::Object value = Sdbind::Object::fromStack(vm, -1);
  svm_set_top(vm, top);
  setlocale(LC_NUMERIC, saved.c_str());
  std::string back = rendered(value);
  EXPECT_EQ(out, "[0.5,0.0012499999720603228]");
  EXPECT_TRUE(ok) << error;
  EXPECT_EQ(back, "[0.5, 0.00125]");
}

long append_bytes(const void *data, size_t size, void *user)
{
  static_cast<std::string *>(user)->append(static_cast<const char *>(data), size);
  return long(size);
}

TEST_F(JsonWriter, ZstdFrameHoldsTheCompactText)
{
  // 5000 letters exceed the writer's 4096-byte input block, so the text has to reach the
  // compressor in more than one part.
  Sdbind::Object v = eval("{a = [1, 2.5, \"x\"], b = {c = null}, long = \"" + std::string(5000, 'z') + "\"}");
  v.push();
  std::string frame;
  marlet_slot_to_zstd_json(vm, -1, append_bytes, &frame);
  svm_pop(vm, 1);
  testutil::TempDir tmp;
  ASSERT_TRUE(testutil::write_file(tmp.file("a.zst"), frame));
  testutil::ProcessResult r = testutil::run_process({"zstd", "-dc", tmp.file("a.zst")});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, marlet_to_json_string(v, false));
  EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()) == ZSTD_CONTENTSIZE_ERROR, false);
}
} // namespace
