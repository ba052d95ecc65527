/*
 * Sends script values through the jsoncpp and RapidJSON trees and back, comparing rendered values,
 * compact JSON text and blob bytes. The fixture's helpers turn each tree into text and read a
 * blob's bytes off the stack. Further tests feed in JSON with bad blob sizes and offsets, and
 * convert values that hold themselves on worker threads. The last test checks the strict text
 * reader's messages and that a failed parse leaves the stack as it was.
 */
#include "prog/daruRoda/marlet/json/jsonConversions.h"

#include "prog/daruRoda/marlet/json/jsonTestUtil.h"
#include "prog/engine/log/logCapture.h"
#include "script/stdlib/sdStream.h"

#include <json/reader.h>
#include <json/writer.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <thread>

namespace
{
using jsontest::JsonFixture;

class JsonConversions : public JsonFixture
{
protected:
  std::string compactJsoncpp(const Json::Value &v)
  {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
  }
  std::string compactRapid(const rapidjson::Value &v)
  {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    v.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
  }
  Json::Value jsoncppOf(const std::string &text)
  {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors;
    return v;
  }
  // The blob's bytes as text, or its rendering when it is no blob.
  std::string blobBytes(const Sdbind::Object &v)
  {
    v.push();
    void *data = nullptr;
    // The text for a value that is no blob lets a case expect "not a blob: null" for a refused
    // size, and tells that apart from the empty text of an empty blob.
    std::string out = svmstd_get_blob_data(vm, -1, &data) == 0
                          ? std::string(static_cast<char *>(data), size_t(svmstd_get_blob_size(vm, -1)))
                          : "not a blob: " + rendered(v);
    svm_pop(vm, 1);
    return out;
  }
};

TEST_F(JsonConversions, ValuesThroughBothTrees)
{
  Sdbind::Object v = eval("{i = -5, big = 9223372036854775807, f = 0.1, s = \"a\", b = true, n = null, a = [1, [2]], "
                          "fn = function() {}, nat = print, inst = (class { x = 3 })()}");
  Json::Value j = marlet_to_jsoncpp(v);
  EXPECT_EQ(j["fn"].asString(), "<closure>");
  EXPECT_EQ(j["nat"].asString(), "<nativeclosure>");
  EXPECT_EQ(j["inst"]["x"].asInt(), 3);
  EXPECT_EQ(j["big"].asInt64(), INT64_MAX);
  rapidjson::Document d = marlet_to_rapidjson(v);
  EXPECT_STREQ(d["nat"].GetString(), "<nativeclosure>");
  EXPECT_EQ(d["inst"]["x"].GetInt(), 3);
  // Functions come back as their placeholder strings and the instance as a table, so the way back
  // does not restore those types. The keys are listed in sorted order.
  std::string expected =
      "{a = [1, [2]], b = true, big = 9223372036854775807, f = 0.1, fn = \"<closure>\", i = -5, inst = {x = 3}, n = null, "
      "nat = \"<nativeclosure>\", s = \"a\"}";
  EXPECT_EQ(rendered(jsoncpp_to_marlet(vm, j)), expected);
  EXPECT_EQ(rendered(rapidjson_to_marlet(vm, d)), expected);
  // The float comes back as the same 32-bit value through both trees.
  Sdbind::Object f = jsoncpp_to_marlet(vm, j["f"]);
  // Widening 0.1f to the tree's double is exact, so narrowing it again gives the same value.
  EXPECT_EQ(float_value(f.getHandle()), 0.1f);
  EXPECT_EQ(float_value(rapidjson_to_marlet(vm, d["f"]).getHandle()), 0.1f);
}

TEST_F(JsonConversions, BlobsTravelAsObjects)
{
  Sdbind::Object blob = eval("function() { let b = B.blob(6); b[1] = 'a'; b[2] = 'b'; b[5] = 'c'; return b }()");
  Json::Value j = marlet_to_jsoncpp(blob);
  // The zeros at offsets 0, 3 and 4 are absent from the text, yet the way back has to restore
  // them.
  EXPECT_EQ(compactJsoncpp(j), "{\"!blob!\":6,\"data\":[1,\"ab\",5,\"c\"]}");
  EXPECT_EQ(blobBytes(jsoncpp_to_marlet(vm, j)), std::string("\0ab\0\0c", 6));
  rapidjson::Document d = marlet_to_rapidjson(blob);
  EXPECT_EQ(compactRapid(d), "{\"!blob!\":6,\"data\":\"\\u0000ab\\u0000\\u0000c\"}");
  EXPECT_EQ(blobBytes(rapidjson_to_marlet(vm, d)), std::string("\0ab\0\0c", 6));

  // No run was appended, so the data is null; the way back still gives a blob, with no bytes,
  // rather than null.
  Json::Value empty = marlet_to_jsoncpp(eval("B.blob(0)"));
  EXPECT_EQ(compactJsoncpp(empty), "{\"!blob!\":0,\"data\":null}");
  EXPECT_EQ(blobBytes(jsoncpp_to_marlet(vm, empty)), "");
}

TEST_F(JsonConversions, BlobMembersFromOutsideAreChecked)
{
  // Offset 1 in a blob of 3 leaves room for xy; offset 5 in a blob of 2 is skipped and the next
  // pair is still applied, cut to ab. The size 2147483648 is one more than INT32_MAX.
  struct Case
  {
    const char *json;
    std::string bytes; // or "not a blob: ..." rendering
  } cases[] = {
      {"{\"!blob!\": 3, \"other\": 1, \"data\": [1, \"xyz\"]}", std::string("\0xy", 3)},
      {"{\"!blob!\": 2, \"data\": [5, \"q\", 0, \"abc\"]}", "ab"},
      {"{\"!blob!\": 2, \"data\": [\"x\", 0]}", std::string("\0\0", 2)},
      {"{\"!blob!\": \"7\"}", "not a blob: null"},
      {"{\"!blob!\": -1}", "not a blob: null"},
      {"{\"!blob!\": 2147483648}", "not a blob: null"},
      {"{\"!blob!\": 1.5}", "not a blob: null"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(blobBytes(jsoncpp_to_marlet(vm, jsoncppOf(c.json))), c.bytes) << c.json;

  // 4294967296 is 2^32, which narrowed to 32 bits would be 0, an acceptable size: it is refused
  // because the range is checked on the 64-bit value.
  struct RapidCase
  {
    const char *json;
    std::string bytes;
  } rapidCases[] = {
      {"{\"!blob!\": 2, \"data\": \"abcdef\"}", "ab"},
      {"{\"!blob!\": 3}", std::string(3, '\0')},
      {"{\"!blob!\": \"7\", \"data\": \"abc\"}", "not a blob: null"},
      {"{\"!blob!\": 4294967296}", "not a blob: null"},
      {"{\"!blob!\": 1.5}", "not a blob: null"},
  };
  for (const RapidCase &c : rapidCases)
  {
    rapidjson::Document d;
    d.Parse(c.json);
    EXPECT_EQ(blobBytes(rapidjson_to_marlet(vm, d)), c.bytes) << c.json;
  }
}

TEST_F(JsonConversions, NonStringKeys)
{
  LogCapture log;
  Json::Value j = marlet_to_jsoncpp(eval("{[7] = \"a\", [8] = \"b\"}"));
  EXPECT_EQ(j["7"].asString(), "a");
  EXPECT_EQ(j["8"].asString(), "b");
  int reports = 0;
  for (const auto &line : log.lines())
    if (line.text.find("non-string (integer '") != std::string::npos)
      reports++;
  EXPECT_EQ(reports, 1);
  // The RapidJSON tree drops the entry, where jsoncpp names it by the number's text.
  EXPECT_EQ(compactRapid(marlet_to_rapidjson(eval("{[7] = \"a\"}"))), "{}");
}

TEST_F(JsonConversions, SelfHoldingValuesAreCut)
{
  Sdbind::Object t = eval("function() { let t = {}; t.self <- t; return t }()");
  std::thread worker(
      [&]
      {
        Json::Value j = marlet_to_jsoncpp(t);
        rapidjson::Document d = marlet_to_rapidjson(t);
        int depth = 0;
        // Counts the nested objects: the first is at depth 0, the last at 199, and the null put at
        // the cut ends the loop.
        for (const Json::Value *p = &j; p->isObject(); p = &(*p)["self"])
          depth++;
        EXPECT_EQ(depth, 200);
      });
  worker.join();
  // Trees deeper than 200 levels become null below the cut on the way back too.
  Json::Value deep;
  Json::Value *p = &deep;
  // Each pass nests one more object under k, ending 300 below the root, well past the cut.
  for (int i = 0; i < 300; i++)
    p = &((*p)["k"] = Json::Value(Json::objectValue));
  std::thread back([&] { EXPECT_NE(rendered(jsoncpp_to_marlet(vm, deep)).find("k = null"), std::string::npos); });
  back.join();
}

TEST_F(JsonConversions, RapidJsonReaderMessages)
{
  int64_t top = svm_get_top(vm);
  EXPECT_EQ(parse_json_with_rapidjson(vm, "[1, 2", 5).value_or(""),
            "JSON parse error: Missing a comma or ']' after an array element. (5)");
  // Offsets count from 0: the error is at the closing bracket, where a value was due after the
  // comma.
  EXPECT_EQ(parse_json_with_rapidjson(vm, "[1,]", 4).value_or(""), "JSON parse error: Invalid value. (3)");
  // 129 arrays open and the 130th is refused; the message says 128 because the outermost array is
  // not counted.
  std::string deep = std::string(130, '[') + std::string(130, ']');
  EXPECT_EQ(parse_json_with_rapidjson(vm, deep.data(), deep.size()).value_or(""),
            "JSON parse error: nested levels limit reached 128");
  EXPECT_EQ(svm_get_top(vm), top);
  ASSERT_FALSE(parse_json_with_rapidjson(vm, "{\"a\": [1, 2.5, \"x\"], \"b\": 18446744073709551615}", 48));
  // The number under b is past the signed 64-bit range and so arrives as a float.
  EXPECT_EQ(rendered(Sdbind::Object::fromStack(vm, -1)), "{a = [1, 2.5, \"x\"], b = 1.84467e+19}");
  svm_set_top(vm, top);
}
} // namespace
