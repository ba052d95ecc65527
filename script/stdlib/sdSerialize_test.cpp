/*
 * Checks the object serializer from both sides: scripts call writeobject and the resulting bytes
 * are compared as hex, or hand-made bytes go into a blob and readobject must give a value or a
 * certain error. set_data and take_blob carry bytes between C++ and the VM, always through the
 * stack and the global "data". The instance tests put the script text in CLASSES ahead of their
 * own source, as classes are matched by the names in a table that the script passes along. The
 * last tests compare random trees with a Python codec and read a record from a pipe, where no
 * length is known beforehand.
 */
#include "script/stdlib/sdSerialize.h"
#include "script/stdlib/sdStreamTestUtil.h"

#include "testing/testUtil.h"

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace
{
using streamtest::ScriptVm;

// Turns pairs of hex digits into bytes. A single digit left at the end is dropped, because the
// loop needs two characters.
std::string from_hex(const std::string &hex)
{
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
  {
    if (hex[i] == ' ')
    {
      // The loop adds 2 after this, so the net step is one character: in "ea7f0550 6f" the space
      // at index 8 sets i to 7, and the next round starts at 9, on "6f".
      i--;
      continue;
    }
    out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Leaves a blob holding the bytes as the global "data".
void set_data(ScriptVm &s, const std::string &bytes)
{
  // The stack grows as root table, key, value, so the slot is created at -3; that takes key and
  // value away, and the last pop removes the root table.
  svm_push_root_table(s.vm);
  svm_push_string(s.vm, "data", -1);
  void *p = svmstd_create_blob(s.vm, int64_t(bytes.size()));
  if (!bytes.empty())
  {
    ASSERT_TRUE(p);
    // Copying straight into the buffer leaves the blob's position at 0, so a following readobject
    // starts at the first byte without a seek.
    memcpy(p, bytes.data(), bytes.size());
  }
  else
  {
    // For no bytes, the host-made blob is swapped for one that a script returned. runKeep leaves
    // its result on the stack, so the value again lies right above the key "data".
    svm_pop(s.vm, 1);
    ASSERT_EQ(s.run("return blob()").ok, true);
    ASSERT_TRUE(s.runKeep("return blob()"));
  }
  svm_create_slot(s.vm, -3, false);
  svm_pop(s.vm, 1);
}

// The bytes of the blob on the stack top (popped).
std::string take_blob(SDVM *vm)
{
  void *data = nullptr;
  int64_t n = svmstd_get_blob_size(vm, -1);
  EXPECT_EQ(svmstd_get_blob_data(vm, -1, &data), 0);
  // The bytes are copied before the pop, which may release the blob they belong to. A size of -1
  // (no blob on top) is cut to 0, as it would otherwise turn into a huge size_t.
  std::string out(static_cast<const char *>(data), size_t(n > 0 ? n : 0));
  svm_pop(vm, 1);
  return out;
}

// Both classes keep their whole state in v. They differ in what the serializer has to cope with:
// Point has no constructor and plain state methods, while Pair has a constructor with defaulted
// parameters and state methods that also take the class table. The text ends with a newline so
// that a test can append its own source.
const char CLASSES[] = "class Point {\n"
                       "  v = null\n"
                       "  function __getstate() { return this.v }\n"
                       "  function __setstate(s) { this.v = s }\n"
                       "}\n"
                       "class Pair {\n"
                       "  v = null\n"
                       "  constructor(a = 1, b = 2) {}\n"
                       "  function __getstate(classes) { return this.v }\n"
                       "  function __setstate(s, classes) { this.v = s }\n"
                       "}\n"
                       "local CLASSES = {Point = Point, Pair = Pair}\n";

// Written records, byte for byte.
TEST(SdSerialize, WritesTheShortestForms)
{
  struct Case
  {
    const char *value;
    const char *hex;
  };
  // Each record is the value between the bytes ea and fa, with numbers in little-endian order. 300
  // is 0x012c and becomes 25 2c 01; 40000 no longer fits a signed 16-bit integer and takes four
  // bytes, 26 409c0000. In the array of two equal strings, 41 01 61 spells out "a" and 44 00
  // refers back to string number 0 instead of repeating it.
  const Case cases[] = {
      {"null", "ea01fa"},
      {"true", "ea11fa"},
      {"false", "ea10fa"},
      {"-1", "ea20fa"},
      {"2", "ea23fa"},
      {"3", "ea2403fa"},
      {"300", "ea252c01fa"},
      {"-129", "ea257ffffa"},
      {"40000", "ea26409c0000fa"},
      {"0x100000000", "ea270000000001000000fa"},
      {"0.5", "ea33fa"},
      {"3.0", "ea3600004040fa"},
      {"-0.0", "ea32fa"},
      {"[\"a\", \"a\"]", "ea510241016144" "00fa"},
      {"{}", "ea60fa"},
      {"[]", "ea50fa"},
      {"\"\"", "ea40fa"},
  };
  for (const Case &c : cases)
  {
    ScriptVm s;
    ASSERT_TRUE(s.runKeep(std::string("local b = blob()\nb.writeobject(") + c.value + ")\nreturn b")) << c.value;
    EXPECT_EQ(testutil::to_hex(take_blob(s.vm)), c.hex) << c.value;
  }
  ScriptVm s;
  ASSERT_TRUE(s.runKeep("local b = blob()\nlocal t = \"\"\nfor (local i = 0; i < 256; i++) t += \"x\"\n"
                        "b.writeobject(t)\nreturn b"));
  // 256 is the first length that a single byte can't hold: 42 is followed by 00 01, which is 256
  // in two bytes. Just the head is compared, since the text itself follows.
  EXPECT_EQ(testutil::to_hex(take_blob(s.vm)).substr(0, 8), "ea420001");
  ASSERT_TRUE(s.runKeep("local b = blob()\nlocal a = []\nfor (local i = 0; i < 256; i++) a.append(i)\n"
                        "b.writeobject(a)\nreturn b"));
  // Arrays go from a one-byte count straight to a four-byte one, so 256 elements give 52 and then
  // 00 01 00 00.
  EXPECT_EQ(testutil::to_hex(take_blob(s.vm)).substr(0, 12), "ea5200010000");
  // NaN takes the four-byte form.
  ASSERT_TRUE(s.runKeep("local b = blob()\nb.writeobject(casti2f(0x7fc00000))\nreturn b"));
  EXPECT_EQ(testutil::to_hex(take_blob(s.vm)), "ea360000c07ffa");
}

TEST(SdSerialize, WriterFailures)
{
  struct Case
  {
    const char *source;
    const char *message;
  };
  // The first case nests 201 arrays, the empty one plus 200 wrappings, one level more than the
  // limit. Point() fails with the same message whether the class table is absent or is there but
  // lacks Point.
  const Case cases[] = {
      {"local a = []\nfor (local i = 0; i < 200; i++) a = [a]\nblob().writeobject(a)",
       "Maximum serialization depth exceeded"},
      {"blob().writeobject(function() {})", "Unsupported object type for serialization"},
      {"blob().writeobject(Point())", "Unsupported class for serialization"},
      {"blob().writeobject(Point(), {})", "Unsupported class for serialization"},
      {"class Q {}\nblob().writeobject(Q(), {Q = Q})", "Instance must have __getstate method for serialization"},
      {"class Q { __getstate = 5 }\nblob().writeobject(Q(), {Q = Q})", "Instance method __getstate must be a closure"},
      {"class Q { function __getstate() { throw \"no\" } }\nblob().writeobject(Q(), {Q = Q})",
       "Failed to call __getstate method"},
      {"class Q { function __getstate() { return function() {} } }\nblob().writeobject(Q(), {Q = Q})",
       "Unsupported object type for serialization"},
  };
  for (const Case &c : cases)
  {
    ScriptVm s;
    EXPECT_SCRIPT_ERROR(s, std::string(CLASSES) + c.source, c.message);
  }
  // Exactly 200 levels are written.
  ScriptVm s;
  // The empty array plus 199 wrappings makes 200 levels. The script counts the steps down until it
  // meets the empty innermost array, so d ends at 199.
  EXPECT_SCRIPT(s, "local a = []\nfor (local i = 0; i < 199; i++) a = [a]\nlocal b = blob()\nb.writeobject(a)\n"
                   "b.seek(0)\nlocal r = b.readobject()\nlocal d = 0\nwhile (r.len() > 0) { r = r[0]; d++ }\nreturn d",
                "199");
  // Tables count towards the same limit as arrays.
  EXPECT_SCRIPT_ERROR(s, "local a = {}\nfor (local i = 0; i < 200; i++) a = {x = a}\nblob().writeobject(a)",
                      "Maximum serialization depth exceeded");
  // This error comes from the argument mask "x.t" of writeobject, before the method runs. The
  // message doesn't count `this`, so the class table at stack index 3 is called parameter 2.
  EXPECT_SCRIPT_ERROR(s, std::string(CLASSES) + "blob().writeobject(Point(), 5)",
                      "parameter 2 has an invalid type 'integer' ; expected: 'table'");
}

// A stream that stops taking bytes makes writeobject fail instead of reporting success.
TEST(SdSerialize, ShortWriteFails)
{
  testutil::TempDir dir;
  ScriptVm s;
  // On Linux, /dev/full can be opened, but writes to it fail as if the disk had no space left.
  FILE *full = fopen("/dev/full", "w");
  ASSERT_TRUE(full);
  ASSERT_EQ(svmstd_create_file(s.vm, full, true), 0);
  svm_push_root_table(s.vm);
  svm_push_string(s.vm, "full", -1);
  // The file instance lies under the root table and the key, hence -3. The slot creation takes the
  // key and the copy; the final pop of two removes the root table and the original, and the global
  // keeps the file reachable for the script.
  svm_push_copy(s.vm, -3);
  svm_create_slot(s.vm, -3, false);
  svm_pop(s.vm, 2);
  // 300 takes three bytes, so the elements come to 60000 bytes. A small record could stay in the
  // stdio buffer, and the failing device would not be noticed in time.
  EXPECT_SCRIPT_ERROR(s, "local a = array(20000, 300)\nfull.writeobject(a)",
                      "Stream write failed during serialization");
}

TEST(SdSerialize, ReadsTheFormsAndRefusesDamage)
{
  struct Case
  {
    const char *hex;
    const char *expected; // rendering, or "!message"
  };
  // The first rows are forms that the writer doesn't choose, such as 1.5 as an eight-byte float or
  // 0 with a byte of its own, and the reader must still take them. The damaged rows each break one
  // rule: 44 00 refers to a string when none has been read, 7f 05 50 promises a class name of five
  // bytes and ends after one, and 61 01 01 01 is a table whose only key is null.
  const Case cases[] = {
      {"ea05fa", "null"},
      {"ea1ffa", "true"},
      {"ea10fa", "false"},
      {"ea37000000000000f83ffa", "1.5"},
      {"ea2480fa", "-128"},
      {"ea2400fa", "0"},
      {"ea32fa", "0"},
      {"ea5103410161440040fa", "a,a,,"},
      {"ea28fa", "!Invalid integer type during deserialization"},
      {"ea38fa", "!Invalid float type during deserialization"},
      {"ea4400fa", "!String index out of bounds during deserialization"},
      {"ea47fa", "!Invalid string type during deserialization"},
      {"ea53fa", "!Invalid array type during deserialization"},
      {"ea63fa", "!Invalid table type during deserialization"},
      {"ea80fa", "!Unsupported object type during deserialization"},
      {"", "!Unexpected end of data during deserialization"},
      {"eb01fa", "!Invalid start marker during deserialization"},
      {"ea01fb", "!Invalid end marker during deserialization"},
      {"ea01", "!Unexpected end of data during deserialization"},
      {"ea25ff", "!Unexpected end of data during deserialization"},
      {"ea7f0550", "!Unexpected end of data during deserialization"},
      {"ea7f0550 6f696e7401fa", "!Instance found during deserialization, but available classes not set or not a table"},
      {"ea7000fa", "!Class index out of bounds during deserialization"},
      // Counts beyond the bytes left are refused before anything is reserved.
      {"ea52ffffffff01fa", "!Unexpected end of data during deserialization"},
      {"ea62ffffff7f01fa", "!Unexpected end of data during deserialization"},
      {"ea43ffffffff41fa", "!Unexpected end of data during deserialization"},
      {"ea61010101fa", "!Invalid table key during deserialization"},
  };
  for (const Case &c : cases)
  {
    ScriptVm s;
    set_data(s, from_hex(c.hex));
    std::string src = "local v = data.readobject()\nif (typeof v == \"array\") { local t = \"\"\n"
                      "foreach (x in v) t += x + \",\"\nreturn t }\nreturn v";
    // The '!' marks an expected error, and + 1 skips it to reach the message.
    if (c.expected[0] == '!')
      EXPECT_SCRIPT_ERROR(s, src, c.expected + 1);
    else
      EXPECT_SCRIPT(s, src, c.expected);
  }
}

TEST(SdSerialize, ReaderLeavesOneValueAndBoundsNesting)
{
  ScriptVm s;
  // Each 51 01 opens an array of one element, so the loop builds pure nesting, and the closing 01
  // puts a null in the innermost array. 201 arrays are refused and 200 are accepted, with the null
  // inside them not counted as a further level.
  std::string bytes = "\xea";
  for (int i = 0; i < 201; i++)
    bytes += "\x51\x01";
  bytes += "\x01\xfa";
  set_data(s, bytes);
  EXPECT_SCRIPT_ERROR(s, "data.readobject()", "Maximum deserialization depth exceeded");
  bytes = "\xea";
  for (int i = 0; i < 200; i++)
    bytes += "\x51\x01";
  bytes += "\x01\xfa";
  set_data(s, bytes);
  EXPECT_SCRIPT(s, "return typeof data.readobject()", "array");
  // The host call leaves exactly one value, null after a failure.
  set_data(s, from_hex("ea80fa"));
  // From here the reader is called directly, without a script around it, so that its effect on the
  // stack can be measured: the top is noted after the blob is pushed and must have grown by
  // exactly one.
  svm_push_root_table(s.vm);
  svm_push_string(s.vm, "data", -1);
  ASSERT_EQ(svm_get_slot(s.vm, -2), 0);
  void *pointer = nullptr;
  ASSERT_EQ(svm_get_instance_pointer(s.vm, -1, &pointer, SDBLOB_TYPE_TAG), 0);
  int64_t top = svm_get_top(s.vm);
  EXPECT_EQ(svmstd_read_object(s.vm, static_cast<SDStream *>(pointer), nullptr), -1);
  EXPECT_EQ(svm_get_top(s.vm), top + 1);
  EXPECT_EQ(svm_get_type(s.vm, -1), SDTYPE_NULL);
  // Reading stops at the type byte 80, so ea and 80 are consumed and fa is still unread.
  EXPECT_EQ(static_cast<SDStream *>(pointer)->tell(), 2);
}

TEST(SdSerialize, InstancesRoundTripThroughTheirState)
{
  ScriptVm s;
  ASSERT_TRUE(s.runKeep(std::string(CLASSES) + "local p = Point()\np.v = [1, 2]\nlocal q = Point()\nq.v = \"s\"\n"
                                               "local b = blob()\nb.writeobject([p, q], CLASSES)\nreturn b"));
  std::string hex = testutil::to_hex(take_blob(s.vm));
  // The first Point is written as 7f 05 and its name, followed by its state [1, 2] as 51 02 22 23.
  // The second names its class by index, 70 00, followed by its state "s" as 41 01 73.
  EXPECT_EQ(hex, "ea51027f05506f696e7451022223700041017" "3fa");
  // r is in the array twice, yet back[0] and back[2] are different objects: instances are written
  // out anew each time, so shared identity is lost in a round trip.
  EXPECT_SCRIPT(s, std::string(CLASSES) +
                       "local p = Point()\np.v = {x = 1}\nlocal r = Pair()\nr.v = p\nlocal b = blob()\n"
                       "b.writeobject([r, p, r], CLASSES)\nb.seek(0)\nlocal back = b.readobject(CLASSES)\n"
                       "return $\"{back[0] instanceof Pair} {back[0].v instanceof Point} {back[1].v.x} "
                       "{back[0] == back[2]}\"",
                "true true 1 false");
  struct Case
  {
    const char *classDecl;
    const char *message;
  };
  const Case failing[] = {
      {"class Q { constructor(a) {} function __getstate() { return 1 } function __setstate(s) {} }",
       "Class constructor must accept call with all default arguments during deserialization"},
      {"class Q { function __getstate() { return 1 } }", "Class must have __setstate method for deserialization"},
      {"class Q { function __getstate() { return 1 } __setstate = 3 }", "Class method __setstate must be a closure"},
      {"class Q { constructor() { throw \"no\" } function __getstate() { return 1 } function __setstate(s) {} }",
       "Failed to instantiate class during deserialization"},
      {"class Q { function __getstate() { return 1 } function __setstate(s) { throw \"no\" } }",
       "Failed to call __setstate method"},
  };
  for (const Case &c : failing)
  {
    ScriptVm v;
    // Written with a class that can be written; read with the class under test.
    std::string src = std::string("class W { function __getstate() { return 1 } }\n") + c.classDecl +
                      "\nlocal b = blob()\nb.writeobject(W(), {Q = W})\nb.seek(0)\nreturn b.readobject({Q = Q})";
    EXPECT_SCRIPT_ERROR(v, src, c.message);
  }
  ScriptVm v;
  EXPECT_SCRIPT_ERROR(v, "class W { function __getstate() { return 1 } }\nlocal b = blob()\n"
                         "b.writeobject(W(), {Q = W})\nb.seek(0)\nreturn b.readobject({R = W})",
                      "Class not found in available classes during deserialization");
  // A key that exists but holds something other than a class counts as not found.
  EXPECT_SCRIPT_ERROR(v, "class W { function __getstate() { return 1 } }\nlocal b = blob()\n"
                         "b.writeobject(W(), {Q = W})\nb.seek(0)\nreturn b.readobject({Q = 5})",
                      "Class not found in available classes during deserialization");
  // 70 01 asks for class number 1 before the record has named any class, so the index is refused
  // even though a class table is given.
  set_data(v, from_hex("ea700101fa"));
  EXPECT_SCRIPT_ERROR(v, "return data.readobject({})", "Class index out of bounds during deserialization");
}

// Random trees both ways against the independent codec in testdata: its records (with
// the forms a writer never picks) read by us, and our records read by it.
TEST(SdSerialize, RandomTreesAgreeWithTheIndependentCodec)
{
  testutil::TempDir dir;
  const int count = 150;
  std::string codec = testutil::source_dir() + "/testdata/marlet_objcodec.py";
  // The generator leaves two files per number in the directory: N.bin, the record, and N.txt, the
  // text that render must produce for it.
  testutil::ProcessResult gen =
      testutil::run_process({testutil::PYTHON, codec, "gen", "29", std::to_string(count), dir.path()});
  ASSERT_EQ(gen.exitCode, 0);
  // The text has to match the codec's character by character. Floats are shown by their bit
  // pattern, which keeps -0.0 apart from 0.0 and avoids rounding; strings appear as hex, or as
  // length and hash above 64 bytes; table entries are sorted because their iteration order isn't
  // part of the value. The array [1, "a"] gives "[i1,s61]".
  const std::string renderer =
      std::string(CLASSES) +
      "let HEX = \"0123456789abcdef\"\n"
      "function render(v) {\n"
      "  let t = typeof v\n"
      "  if (v == null) return \"null\"\n"
      "  if (t == \"bool\") return v ? \"true\" : \"false\"\n"
      "  if (t == \"integer\") return $\"i{v}\"\n"
      "  if (t == \"float\") return $\"f{castf2i(v)}\"\n"
      "  if (t == \"string\") {\n"
      "    if (v.len() > 64) { local h = 0\n foreach (c in v) h = (h * 31 + (c & 0xff)) & 0xffffffff\n"
      "      return $\"s{v.len()}#{h}\" }\n"
      "    local s = \"s\"\n"
      "    foreach (c in v) { local b = c & 0xff\n s += HEX.slice(b >> 4, (b >> 4) + 1) + HEX.slice(b & 15, (b & 15) + "
      "1) }\n"
      "    return s\n"
      "  }\n"
      "  if (t == \"array\") { local s = \"[\"\n foreach (i, x in v) s += (i > 0 ? \",\" : \"\") + render(x)\n"
      "    return s + \"]\" }\n"
      "  if (t == \"table\") { local parts = []\n foreach (k, x in v) parts.append(render(k) + \":\" + render(x))\n"
      "    parts.sort()\n local s = \"{\"\n foreach (i, p in parts) s += (i > 0 ? \",\" : \"\") + p\n"
      "    return s + \"}\" }\n"
      "  return $\"<{v instanceof Point ? \"Point\" : \"Pair\"}:{render(v.v)}>\"\n"
      "}\n"
      "local v = data.readobject(CLASSES)\n"
      "local out = blob()\n"
      "out.writeobject(v, CLASSES)\n"
      "return [render(v), out]\n";
  std::vector<std::string> ourFiles;
  for (int n = 0; n < count; n++)
  {
    ScriptVm s;
    std::string expected = testutil::read_file(dir.file(std::to_string(n) + ".txt"));
    set_data(s, testutil::read_file(dir.file(std::to_string(n) + ".bin")));
    std::string error;
    ASSERT_TRUE(s.runKeep(renderer, &error)) << n << ": " << error;
    // The script's result is the pair [text, blob]. svm_get_slot replaces the pushed index with
    // the element, so the array stays just below it; take_blob pops the second element itself, and
    // the last pop removes the array.
    svm_push_int(s.vm, 0);
    ASSERT_EQ(svm_get_slot(s.vm, -2), 0);
    EXPECT_EQ(s.topAsString(), expected) << "record " << n;
    svm_pop(s.vm, 1);
    svm_push_int(s.vm, 1);
    ASSERT_EQ(svm_get_slot(s.vm, -2), 0);
    std::string path = dir.file(std::to_string(n) + ".ours");
    ASSERT_TRUE(testutil::write_file(path, take_blob(s.vm)));
    ourFiles.push_back(path);
    svm_pop(s.vm, 1);
  }
  std::vector<std::string> argv = {testutil::PYTHON, codec, "render"};
  // One process renders all files and prints a line for each in argument order, so line n belongs
  // to record n.
  argv.insert(argv.end(), ourFiles.begin(), ourFiles.end());
  testutil::ProcessResult back = testutil::run_process(argv);
  ASSERT_EQ(back.exitCode, 0);
  std::istringstream lines(back.out);
  std::string line;
  for (int n = 0; n < count && std::getline(lines, line); n++)
    EXPECT_EQ(line, testutil::read_file(dir.file(std::to_string(n) + ".txt"))) << "our record " << n;
}

// A stream of unknown length (a pipe) is read as it comes.
TEST(SdSerialize, ReadsFromAPipe)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The string "abc" is given with a four-byte length, followed by a reference to it, 44 00.
  // Nothing tells the reader how many bytes are left to compare these counts with.
  std::string record = from_hex("ea51024303000000616263440" "0fa");
  ASSERT_EQ(write(fds[1], record.data(), record.size()), ssize_t(record.size()));
  // With the writing end closed, reading past the record meets the end of the stream instead of
  // waiting forever.
  close(fds[1]);
  FILE *in = fdopen(fds[0], "r");
  ASSERT_TRUE(in);
  ScriptVm s;
  ASSERT_EQ(svmstd_create_file(s.vm, in, true), 0);
  svm_push_root_table(s.vm);
  svm_push_string(s.vm, "p", -1);
  svm_push_copy(s.vm, -3);
  svm_create_slot(s.vm, -3, false);
  svm_pop(s.vm, 2);
  EXPECT_SCRIPT(s, "local v = p.readobject()\nreturn v[0] + v[1]", "abcabc");
}
} // namespace
