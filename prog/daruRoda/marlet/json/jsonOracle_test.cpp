// The reader, the RapidJSON path and the writers against Python's json module: documents
// generated with a fixed seed are read by both paths, written back compact and pretty,
// and Python checks that its strict reader takes our text and finds the values it read
// itself, floats (and integers past 64 bits) narrowed to 32-bit floats.
#include "prog/daruRoda/marlet/json/directJsonReader.h"
#include "prog/daruRoda/marlet/json/directJsonWriter.h"
#include "prog/daruRoda/marlet/json/jsonConversions.h"
#include "prog/daruRoda/marlet/json/jsonTestUtil.h"

#include <sstream>

using namespace std::string_literals;

namespace
{
using jsontest::JsonFixture;

const char *const GENERATE = R"PY(
import json, random, sys
rng = random.Random(int(sys.argv[1]))
def text():
    pool = ['a', 'Z', ' ', '"', '\\', '/', '\n', '\t', '\r', '\b', '\f', '\x01', '\x1f', '\x7f', '\u00e9', '\u044f',
            '\u20ac', '\U0001F600', '\U00010348', 'key']
    return ''.join(rng.choice(pool) for _ in range(rng.randrange(0, 12)))
def number():
    k = rng.randrange(7)
    if k == 0: return rng.randrange(-2**63, 2**63)
    if k == 1: return rng.choice([2**63 - 1, -2**63, 2**63, -2**63 - 1, 2**64, 10**30, 0, -1])
    if k == 2: return rng.uniform(-1e6, 1e6)
    if k == 3: return rng.choice([0.1, 1e-40, 3.4e38, 1e-7, 123456789.125, -0.0, 1.0])
    return rng.randrange(-1000, 1000)
def value(depth):
    k = rng.randrange(10 if depth < 6 else 6)
    if k == 0: return None
    if k == 1: return rng.random() < 0.5
    if k in (2, 3): return number()
    if k in (4, 5): return text()
    if k < 8: return [value(depth + 1) for _ in range(rng.randrange(0, 6))]
    return {text() + str(i): value(depth + 1) for i in range(rng.randrange(0, 6))}
docs = [value(0) for _ in range(300)]
deep = 0
for _ in range(199): deep = [deep] if rng.random() < 0.5 else {'k': deep}
docs.append([deep])
for d in docs:
    print(json.dumps(d, ensure_ascii=rng.random() < 0.5, separators=rng.choice([(',', ':'), (', ', ': ')])))
)PY";

const char *const CHECK = R"PY(
import json, sys
import numpy
def narrow(v):
    if isinstance(v, bool) or v is None or isinstance(v, str): return v
    if isinstance(v, int):
        return v if -2**63 <= v < 2**63 else float(numpy.float32(v))
    if isinstance(v, float): return float(numpy.float32(v))
    if isinstance(v, list): return [narrow(x) for x in v]
    return {k: narrow(x) for k, x in v.items()}
def same(a, b):
    if type(a) != type(b): return False
    if isinstance(a, list): return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict): return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b
def strict(text):
    def refuse(name): raise ValueError(name)
    return json.loads(text, parse_constant=refuse)
lines = sys.stdin.read().split('\n\x00\n')
bad = 0
for i in range(0, len(lines) - 2, 3):
    expected = narrow(json.loads(lines[i]))
    for ours in (lines[i + 1], lines[i + 2]):
        if not same(strict(ours), expected):
            bad += 1
            print('MISMATCH', lines[i][:200], '->', ours[:200])
print('bad', bad)
)PY";

class JsonOracle : public JsonFixture
{
};

TEST_F(JsonOracle, ReaderRapidJsonAndWritersAgreeWithPython)
{
  for (int seed : {1, 2})
  {
    testutil::ProcessResult gen = testutil::run_python(GENERATE, {std::to_string(seed)});
    ASSERT_EQ(gen.exitCode, 0);
    std::istringstream in(gen.out);
    std::string feed;
    int docs = 0;
    for (std::string line; std::getline(in, line); docs++)
    {
      int64_t top = svm_get_top(vm);
      std::string error;
      ASSERT_TRUE(parse_json_text(vm, line.data(), line.data() + line.size(), error)) << error << "\n" << line;
      Sdbind::Object ours = Sdbind::Object::fromStack(vm, -1);
      svm_set_top(vm, top);

      rapidjson::Document dom;
      dom.Parse(line.data(), line.size());
      ASSERT_FALSE(dom.HasParseError()) << line;
      Sdbind::Object viaDom = rapidjson_to_marlet(vm, dom);
      EXPECT_EQ(rendered(ours), rendered(viaDom)) << line;

      std::optional<std::string> saxError = parse_json_with_rapidjson(vm, line.data(), line.size());
      // The last document nests 200 levels: past the SAX reader's 128.
      bool deepest = in.peek() == EOF;
      if (deepest)
        EXPECT_EQ(saxError.value_or(""), "JSON parse error: nested levels limit reached 128");
      else
      {
        ASSERT_FALSE(saxError) << *saxError;
        EXPECT_EQ(rendered(ours), rendered(Sdbind::Object::fromStack(vm, -1))) << line;
        svm_set_top(vm, top);
      }

      // RapidJSON's strict reader takes our text too and reads back the same values.
      for (bool pretty : {false, true})
      {
        std::string written = marlet_to_json_string(ours, pretty);
        rapidjson::Document back;
        back.Parse(written.data(), written.size());
        ASSERT_FALSE(back.HasParseError()) << written;
        EXPECT_EQ(rendered(rapidjson_to_marlet(vm, back)), rendered(ours)) << written;
      }

      feed += line + "\n\0\n"s + marlet_to_json_string(ours, false) + "\n\0\n"s + marlet_to_json_string(ours, true) + "\n\0\n"s;
    }
    EXPECT_GE(docs, 300);
    testutil::ProcessResult check = testutil::run_python(CHECK, {}, feed);
    ASSERT_EQ(check.exitCode, 0) << check.out;
    EXPECT_EQ(check.out, "bad 0\n") << check.out.substr(0, 3000);
  }
}
} // namespace
