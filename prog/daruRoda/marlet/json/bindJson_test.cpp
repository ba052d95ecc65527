/*
 * Runs short scripts against the bound module and compares the printed result, or the text after
 * "ERROR: " when the script fails. One test walks a table of conversions and failures; the other
 * covers argument type checks and the logged warning.
 */
#include "prog/daruRoda/marlet/json/bindJson.h"

#include "prog/daruRoda/marlet/json/jsonTestUtil.h"
#include "prog/engine/log/logCapture.h"

namespace
{
using jsontest::JsonFixture;

class JsonModule : public JsonFixture
{
protected:
  std::string run(const std::string &body) { return runWithModules({{"json", "J"}, {"iostream", "B"}}, body); }
};

TEST_F(JsonModule, Functions)
{
  struct Case
  {
    const char *body;
    const char *result;
  } cases[] = {
      {"return J.parse_json(\"\xEF\xBB\xBF// c\\n[1, 2.0, {\\\"a\\\": null,},]\")", "[1, 2, {a = null}]"},
      {"return J.object_to_json_string({b = [1, 2.5], a = \"x\"})", "\"{\"a\":\"x\",\"b\":[1,2.5]}\""},
      {"return J.object_to_json_string({a = 1}, true)", "\"{\n  \"a\": 1\n}\""},
      {"let v = {i = 1, f = 1.0, s = \"é\", a = [true, null, {}]}\n"
       "let w = J.parse_json(J.object_to_json_string(v, true))\n"
       "return [typeof w.i, typeof w.f, w.s, w.a.len()]",
       "[\"integer\", \"float\", \"é\", 3]"},
      {"let b = J.object_to_zstd_json({k = [1, 2, \"three\"]})\n"
       "return [b.tell() == b.len(), J.parse_json_from_zstd_stream(b)]",
       "[true, {k = [1, 2, \"three\"]}]"},
      {"return J.parse_json_from_zstd_stream(J.object_to_zstd_json(B.blob(4)))", "\"<instance>\""},
      {"return J.parse_json(\"[1,\\n2 x]\")", "ERROR: Failed to parse json: JSON parse error at line 2, col 3: Expected ','"},
      {"return J.parse_json_from_zstd_stream(B.blob(0))", "ERROR: Blob is empty"},
      {"return J.parse_json_from_zstd_stream((class {})())", "ERROR: Expected Blob"},
      {"let b = B.blob()\nb.writestring(\"not zstd\")\nreturn J.parse_json_from_zstd_stream(b)",
       "ERROR: Failed to parse json from zstd stream: ZSTD decompression error"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(run(c.body), c.result) << c.body;
}

TEST_F(JsonModule, ParameterChecksAndWarning)
{
  // rfind from position 0 can match only at the start, so 0 means the result begins with "ERROR:
  // ".
  EXPECT_EQ(run("return J.object_to_json_string(1, 2)").rfind("ERROR: ", 0), 0u);
  EXPECT_EQ(run("return J.parse_json(5)").rfind("ERROR: ", 0), 0u);
  LogCapture log;
  run("return J.parse_json(\"{oops\")");
  // The reader takes "oops" as one token and reports its last byte, the fifth of the text, hence
  // col 5. The input follows on its own line.
  EXPECT_NE(log.text().find("Failed to parse json: JSON parse error at line 1, col 5: Expected '\"'\n{oops"), std::string::npos)
      << log.text();
}
} // namespace
