/*
 * Checks the bencode decoder and the script lookups built on it. Table tests feed small
 * hand-written inputs, either as files read through scripts or straight to the decoder, whose tree
 * describe() turns into text for comparison. Bounds on nesting and path length have a test of
 * their own. The last test has Python generate random trees, encodes them with libtorrent and with
 * KeBencode, and looks up the leaves in both files.
 */
#include "prog/daruRoda/marlet/bindMarletEx/bindKepfile.h"

#include "script/stdlib/sdModulesTestUtil.h"
#include "testing/testUtil.h"
#include "updater/core/keBencode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using sdmodulestest::ModulesFixture;

class Kepfile : public ModulesFixture
{
protected:
  void SetUp() override
  {
    // The base set-up comes before the registration that uses mods; if registering fails, gtest
    // does not run the test body.
    ModulesFixture::SetUp();
    ASSERT_TRUE(bindmarlet::bind_kepfile_parse(*mods));
  }
  std::string run(const std::string &body) { return runWithModules({{"kepfile_parse", "k"}}, body); }
};

// A script body and what run() must return for it: the printed value, with strings in quotes, or a
// text starting with "ERROR:".
struct Row
{
  const char *body;
  const char *expected;
};

TEST_F(Kepfile, LookupRows)
{
  // Under "a" lie b = 7, c = "xyz", the list l = [1, 2] and the empty dictionary d. At the root, s
  // appears twice, with "hello" before "later", and nn is -42.
  put("m.kep", "d1:ad1:bi7e1:c3:xyz1:l"
               "li1ei2ee1:d"
               "de"
               "e1:s5:hello1:s5:later2:nn"
               "i-42e"
               "e");
  // After the two k entries the next key would start with i, which is no length, so the dictionary
  // ends there and keeps both.
  put("dup.kep", "d1:k5:first1:k6:secondi1e1:xe");
  // The length 10 exceeds the 4 bytes left, colon included, so b gets a string node without text
  // and getStr answers null.
  put("short.kep", "d1:a3:abc1:b10:abc");
  // The root is a list, so even the empty path finds nothing.
  put("list.kep", "l1:ae");
  put("empty.kep", "");
  // Extra slashes at the start, at the end or in the middle do not change the path, so the first
  // row reads 7 three times.
  const Row rows[] = {
      {"return [k.getInt(\"m.kep\", \"a/b\"), k.getInt(\"m.kep\", \"/a/b/\"), k.getInt(\"m.kep\", \"a//b\")]", "[7, 7, 7]"},
      {"return [k.getStr(\"m.kep\", \"a/c\"), k.getStr(\"m.kep\", \"s\"), k.getInt(\"m.kep\", \"nn\")]",
       "[\"xyz\", \"hello\", -42]"},
      // A nested dictionary, a list or an integer is not a string; a string is not an integer.
      {"return [k.getStr(\"m.kep\", \"a\"), k.getStr(\"m.kep\", \"a/l\"), k.getStr(\"m.kep\", \"a/b\"), "
       "k.getInt(\"m.kep\", \"s\"), k.getStr(\"m.kep\", \"a/d\"), k.getStr(\"m.kep\", \"a/b/c\")]",
       "[null, null, null, null, null, null]"},
      {"return [k.getStr(\"m.kep\", \"missing\"), k.getStr(\"nothere.kep\", \"a\"), k.getInt(\"nothere.kep\", \"a\")]",
       "[null, null, null]"},
      // The first of two equal keys wins.
      {"return k.getStr(\"dup.kep\", \"k\")", "\"first\""},
      // A text running past the end has no text; the entries before it stay.
      {"return [k.getStr(\"short.kep\", \"a\"), k.getStr(\"short.kep\", \"b\")]", "[\"abc\", null]"},
      {"return [k.getStr(\"list.kep\", \"0\"), k.getStr(\"list.kep\", \"\"), k.getStr(\"empty.kep\", \"a\")]",
       "[null, null, null]"},
      {"return k.getStr(\"m.kep\", 1)", "ERROR: parameter 2 has an invalid type 'integer' ; expected: 'string'"},
      {"return k.getInt(\"m.kep\")",
       "ERROR: wrong number of parameters passed to native closure 'getInt' (2 passed, 3 required)"},
  };
  for (const Row &row : rows)
    EXPECT_EQ(run(row.body), row.expected) << row.body;
}

struct Decoded
{
  const char *input;
  const char *shape; // kind and value as describe() writes them; "-" for nothing
};

// Writes a tree as one line of text. "s!" is a string node whose text failed to decode, as opposed
// to "-" for no node. The length comes from the header, so zero bytes inside a text would show.
std::string describe(const BencodeNode *node)
{
  if (!node)
    return "-";
  switch (node->kind)
  {
  case BencodeNode::STRING: return node->text ? "s:" + std::string(node->text, size_t(bencode_string_length(node->text))) : "s!";
  case BencodeNode::INTEGER: return "i:" + std::to_string(node->integer);
  case BencodeNode::LIST:
  {
    std::string out = "[";
    // Looking one item ahead is allowed because the array ends with a null; the comma is left out
    // before it.
    for (BencodeNode **item = node->items; *item; item++)
      out += describe(*item) + (item[1] ? "," : "");
    return out + "]";
  }
  default:
  {
    std::string out = "{";
    for (const BencodeNode::Pair *pair = node->pairs; pair->value; pair++)
      out += std::string(pair->key) + "=" + describe(pair->value) + (pair[1].value ? "," : "");
    return out + "}";
  }
  }
}

TEST(Bencode, DecodesWithinTheCountAndEndsOnBadInput)
{
  // The lead byte decides how bad input shows: "10:abc" starts with a digit and gives a string
  // node without text, while "-1:a" matches no kind and gives nothing. Numbers out of range stick
  // at the 64-bit limits.
  const Decoded rows[] = {
      {"le", "[]"},
      {"de", "{}"},
      {"i-42e", "i:-42"},
      {"ie", "i:0"},
      {"i42x", "-"},
      {"i42", "-"},
      {"i", "-"},
      {"", "-"},
      {"x", "-"},
      {"3:abcTRAILING", "s:abc"},
      {"10:abc", "s!"},
      {"3:abc", "s:abc"},
      {"3:ab", "s!"},
      {"3", "s!"},
      {"-1:a", "-"},
      {"i99999999999999999999e", "i:9223372036854775807"},
      {"i-99999999999999999999e", "i:-9223372036854775808"},
      {"li1ei2e", "[i:1,i:2]"},
      {"li1exi2ee", "[i:1]"},
      {"d1:ai1e2:bbl1:xee", "{a=i:1,bb=[s:x]}"},
      // An entry whose key or value fails ends the dictionary; the earlier entries stay.
      {"d1:ai1ei5e1:bi2ee", "{a=i:1}"},
      {"d1:ai1e1:bxe", "{a=i:1}"},
      {"d1:a", "{}"},
      {"d", "{}"},
  };
  for (const Decoded &row : rows)
  {
    // An exact-size heap copy: any read past the count is an ASan failure.
    std::vector<char> bytes(row.input, row.input + strlen(row.input));
    // For the empty row data() may be null; with a count of 0 the decoder returns before reading.
    BencodeNode *root = bencode_decode(bytes.data(), int64_t(bytes.size()));
    EXPECT_EQ(describe(root), row.shape) << row.input;
    bencode_free(root);
  }
}

TEST(Bencode, NestingAndPathsAreBounded)
{
  // Far more opening bytes than the depth limit of 512. The value one level too deep fails and
  // merely ends its list, so a root still comes back, and freeing it must cope with the full
  // depth.
  std::string deep(100000, 'l');
  BencodeNode *root = bencode_decode(deep.data(), int64_t(deep.size()));
  ASSERT_NE(root, nullptr);
  bencode_free(root);

  // 511 bytes plus the terminating zero just fill the lookup's 512-byte buffer.
  std::string key(511, 'k');
  std::string text = "d" + std::to_string(key.size()) + ":" + key + "i5ee";
  root = bencode_decode_text(text.c_str());
  int64_t value = 0;
  EXPECT_TRUE(kepfile_get_int(root, key.c_str(), &value));
  EXPECT_EQ(value, 5);
  // 512 bytes or more do not fit the lookup's buffer: null, never a cut-off path.
  EXPECT_EQ(kepfile_find(root, (key + "/").c_str()), nullptr);
  // An empty path has no components to follow, so the root itself is the answer.
  EXPECT_EQ(kepfile_find(root, ""), root);
  kepfile_free(root);
  kepfile_free(nullptr);
}

// Parses the generator's pre-order description of a tree ("d <count>" then "k <hex>" and the
// value per entry, "l <count>", "i <value>", "s <hex>") into the updater's document model.
KeParserVal tree_from_description(std::istream &in)
{
  // Two hex digits make one byte, so keys and texts can hold spaces and still be read as one word.
  auto unhex = [](const std::string &hex)
  {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
  };
  std::string kind, word;
  in >> kind;
  KeParserVal value;
  if (kind == "d" || kind == "l")
  {
    size_t count = 0;
    in >> count;
    KeParserVal::Entries entries;
    KeParserVal::Elements elements;
    for (size_t i = 0; i < count; i++)
    {
      if (kind == "l")
      {
        elements.push_back(tree_from_description(in));
        continue;
      }
      in >> word >> word;
      // The double read above drops the "k" tag and keeps the hex word. "-" stands for an empty
      // text, which stream extraction could not read as a word.
      const std::string key = unhex(word == "-" ? "" : word);
      // The key is taken from the stream in a statement of its own: the recursive call advances
      // the same stream, and the order in which arguments are evaluated is not fixed.
      entries.emplace_back(key, tree_from_description(in));
    }
    if (kind == "l")
      value.setElements(elements);
    else
    {
      // The generator lists keys in insertion order, but bencoding wants them sorted by raw bytes,
      // which is how std::string compares. Unsorted entries could break the byte comparison with
      // libtorrent's file.
      std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
      value.setEntries(entries);
    }
  }
  else if (kind == "i")
  {
    int64_t integer = 0;
    in >> integer;
    value.setInt(integer);
  }
  else
  {
    in >> word;
    value.setString(unhex(word == "-" ? "" : word));
  }
  return value;
}

// Random trees written by two encoders, libtorrent's and the updater's own: both give the
// same bytes, and in either file every leaf is found with its value and misses are null.
TEST_F(Kepfile, RandomTreesFromTwoEncoders)
{
  // Prints the tree description on the first line, then two lookups per leaf: the fitting getter
  // with its value, and the other getter with null. A list leaf expects null from both. The last
  // line is a path that does not exist. Keys contain no slash, and texts no quote, backslash or
  // tab, so paths and expected values need no escaping.
  const char *maker = R"PY(
import libtorrent, random, sys
rng = random.Random(int(sys.argv[2]))
leaves = []
def tree(depth, path):
    d = {}
    for i in range(rng.randint(0, 6)):
        k = ''.join(rng.choice('abcxyz019_.') for _ in range(rng.randint(1, 5)))
        if k in d: continue
        p = path + [k]
        r = rng.random()
        if depth < 4 and r < 0.3: d[k] = tree(depth + 1, p)
        elif r < 0.4: d[k] = [1, b'x', {b'q': 2}, [], b'']; leaves.append(('S', p, None))
        elif r < 0.7: v = rng.randint(-2**63, 2**63 - 1); d[k] = v; leaves.append(('I', p, v))
        else: v = ''.join(rng.choice('ABCdef 123') for _ in range(rng.randint(0, 20))); d[k] = v.encode(); leaves.append(('S', p, v))
    return d
def describe(v, out):
    h = lambda b: (b.encode() if isinstance(b, str) else b).hex() or '-'
    if isinstance(v, dict):
        out.append('d %d' % len(v))
        for k, x in v.items(): out.append('k ' + h(k)); describe(x, out)
    elif isinstance(v, list):
        out.append('l %d' % len(v))
        for x in v: describe(x, out)
    elif isinstance(v, int): out.append('i %d' % v)
    else: out.append('s ' + h(v))
t = tree(0, [])
open(sys.argv[1], 'wb').write(libtorrent.bencode(t))
description = []
describe(t, description)
print(' '.join(description))
for kind, p, v in leaves:
    print(kind, '/'.join(p), 'null' if v is None else (str(v) if kind == 'I' else '"%s"' % v), sep='\t')
    print('S' if kind == 'I' else 'I', '/'.join(p), 'null', sep='\t')
print('S', 'nope/' + '/'.join(leaves[0][1]) if leaves else 'nope', 'null', sep='\t')
)PY";
  for (int seed = 1; seed <= 6; seed++)
  {
    const std::string fromLibtorrent = "lt" + std::to_string(seed) + ".kep", fromUpdater = "ke" + std::to_string(seed) + ".kep";
    // The seed fixes the random tree, so a failing seed can be run again.
    testutil::ProcessResult oracle = testutil::run_python(maker, {dir.file(fromLibtorrent), std::to_string(seed)});
    ASSERT_EQ(oracle.exitCode, 0);
    std::istringstream lines(oracle.out);
    std::string description;
    // Must be read before the loop below, which takes the remaining lines as lookups.
    std::getline(lines, description);
    std::istringstream descriptionStream(description);
    std::string encoded;
    ASSERT_TRUE(KeBencode::write(encoded, tree_from_description(descriptionStream))) << "seed " << seed;
    put(fromUpdater, encoded);
    // Equal bytes show that both encoders agree on key order and number format, before the lookups
    // are tried.
    EXPECT_EQ(testutil::read_file(dir.file(fromLibtorrent)), encoded) << "seed " << seed;

    std::vector<std::pair<std::string, std::string>> lookups; // call with "FILE" for the file name, value
    std::string line;
    while (std::getline(lines, line))
    {
      // The fields are getter kind, path and expected value; the value runs to the end of the
      // line.
      const size_t tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
      const std::string kind = line.substr(0, tab1), path = line.substr(tab1 + 1, tab2 - tab1 - 1);
      lookups.emplace_back(std::string(kind == "I" ? "getInt" : "getStr") + "(\"FILE\", \"" + path + "\")",
                           line.substr(tab2 + 1));
    }
    for (const std::string &file : {fromLibtorrent, fromUpdater})
    {
      // One script per file returns the lookups as a single array, so one comparison covers them.
      std::string body = "return [", expected = "[";
      for (size_t i = 0; i < lookups.size(); i++)
      {
        std::string call = lookups[i].first;
        // The first "FILE" is the placeholder, since it comes before the path in the call.
        call.replace(call.find("FILE"), 4, file);
        body += std::string(i ? ", " : "") + "k." + call;
        expected += std::string(i ? ", " : "") + lookups[i].second;
      }
      EXPECT_EQ(run(body + "]"), expected + "]") << file;
    }
  }
}
} // namespace
