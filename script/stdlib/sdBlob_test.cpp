/*
 * Checks blobs from three sides: through script snippets, through direct SDBlob calls, and through
 * the host functions that create and inspect a blob on the VM stack. The script checks build a
 * source string, run it in a fresh ScriptVm and compare the text of its result or error. Number
 * formats, casts and byte swaps are judged by running the same values through Python's struct
 * module and comparing the printed output, so those tests need a Python with numpy.
 */
#include "script/stdlib/sdStreamTestUtil.h"

#include "testing/testUtil.h"

#include <string>
#include <vector>

namespace
{
using streamtest::ScriptVm;

struct Case
{
  const char *source;
  const char *expected; // result, or the error message when failing is set
  bool failing = false;
};

void run_cases(const std::vector<Case> &cases)
{
  for (const Case &c : cases)
  {
    // A new VM per row keeps variables, stack content and the last error of one script from
    // reaching the next.
    ScriptVm s;
    if (c.failing)
      EXPECT_SCRIPT_ERROR(s, c.source, c.expected);
    else
      EXPECT_SCRIPT(s, c.source, c.expected);
  }
}

TEST(SdBlob, BehavesAsTheEdgeCasesSay)
{
  // Some rows traced: b[1] = 0x1ff answers 511, the assigned value, while the byte keeps the low
  // eight bits, 255. Writing 65535 as 's' leaves the bytes ff ff, which 'w' reads as 65535 and 's'
  // as -1. resize(10) on an empty blob leaves its length at 0, but resize(2) on five bytes cuts
  // both length and position to 2. swap4 on seven bytes turns abcd into dcba and leaves the
  // incomplete tail efg as it was.
  run_cases({
      {"local b = blob(4)\nreturn $\"{b.len()} {b[0]}{b[1]}{b[2]}{b[3]} {b.tell()}\"", "4 0000 0"},
      {"local b = blob()\nreturn $\"{b.len()} {b.eos()}\"", "0 1"},
      {"local b = blob()\nb.writestring(\"abc\")\nreturn b.len()", "3"},
      {"local b = blob()\nb.resize(10)\nreturn b.len()", "0"},
      {"local b = blob()\nb.writestring(\"abcde\")\nb.resize(2)\nreturn $\"{b.len()} {b.tell()}\"", "2 2"},
      {"local b = blob()\nb.resize(-1)", "resize failed, cur size=0, requested=-1", true},
      {"local b = blob(5)\nlocal r = b.seek(0, 'e')\nreturn $\"{r} {b.tell()}\"", "0 5"},
      {"local b = blob(5)\nreturn b.seek(1, 'e')", "-1"},
      {"local b = blob(5)\nb.seek(2)\nlocal r = b.seek(6)\nreturn $\"{r} {b.tell()}\"", "-1 2"},
      {"local b = blob(5)\nb.seek(4)\nb.seek(-3, 'c')\nreturn b.tell()", "1"},
      {"local b = blob(5)\nb.seek(0, 'x')", "invalid origin", true},
      {"local n = 0\nforeach (i, v in blob()) n++\nreturn n", "0"},
      {"local s = \"\"\nforeach (i, v in blob(2)) s += $\"{i}={v};\"\nreturn s", "0=0;1=0;"},
      {"local b = blob(1)\nreturn b[1]", "index out of range", true},
      {"local b = blob(1)\nreturn b[-1]", "index out of range", true},
      {"local b = blob(1)\nb[1] = 3", "index out of range", true},
      {"local b = blob(2)\nlocal r = (b[1] = 0x1ff)\nreturn $\"{r} {b[1]}\"", "511 255"},
      {"local b = blob(1)\nreturn b.len()", "1"},
      {"local b = blob()\nb.writen(65535, 's')\nb.seek(0)\nlocal w = b.readn('w')\nb.seek(0)\nreturn $\"{w} "
       "{b.readn('s')}\"",
       "65535 -1"},
      {"local b = blob(10)\nb.seek(8)\nreturn b.readblob(100).len()", "2"},
      {"local b = blob(10)\nb.seek(10)\nreturn b.readblob(100)", "no data left to read", true},
      {"local b = blob(10)\nreturn b.readblob(0)", "no data left to read", true},
      {"return castf2i(1.0)", "1065353216"},
      {"return casti2f(1065353216)", "1"},
      {"return swap2(0x1234) == 0x3412", "true"},
      {"return swap4(1)", "16777216"},
      {"return swap4(-1)", "4294967295"},
      {"return castf2i(-1.0)", "3212836864"},
      {"return blob(-1)", "cannot create blob with negative size", true},
      {"return blob(0x80000000)", "cannot create blob", true},
      {"local b = blob()\nb.resize(0x80000000)", "resize failed, cur size=0, requested=-2147483648", true},
      {"return typeof blob()", "blob"},
      {"local b = blob()\nb.writestring(\"hello\")\nreturn b.as_string()", "hello"},
      {"local b = blob()\nb.writestring(\"ab\")\nb.writestring(\"cd\")\nb.swap2()\nreturn b.as_string()", "badc"},
      {"local b = blob()\nb.writestring(\"abcdefg\")\nb.swap4()\nreturn b.as_string()", "dcbaefg"},
      {"local b = blob()\nb.writestring(\"a\")\nb.swap2()\nreturn b.as_string()", "a"},
      {"local b = blob()\nb.writestring(\"xyz\")\nlocal c = clone b\nb[0] = 'q'\nreturn $\"{c.as_string()} "
       "{c.len()} {c.tell()}\"",
       "xyz 3 0"},
      {"local b = blob()\nb.readn('z')", "invalid format", true},
      {"local b = blob(1)\nb.readn('w')", "io error", true},
      {"local b = blob()\nb.writen(1, 'z')", "invalid format", true},
      {"local b = blob()\nb.writeblob(5)", "parameter 1 has an invalid type 'integer' ; expected: 'instance'", true},
      {"local b = blob()\nb.writeblob(b.getclass())", "parameter 1 has an invalid type 'class' ; expected: 'instance'",
       true},
      {"local b = blob()\nb.writestring(5)", "parameter 1 has an invalid type 'integer' ; expected: 'string'", true},
      {"local b = blob()\nlocal c = blob()\nc.writestring(\"xy\")\nreturn b.writeblob(c)", "2"},
      {"local b = blob()\nb.flush()\nreturn b.flush()", "1"},
      {"local b = blob(3)\nb.seek(1)\nreturn b.eos()", "null"},
      {"local b = blob(3)\nreturn \"len\" in b", "true"},
  });
}

// The writes' growth: capacity exact at first, then the larger of twice the size and
// the size needed.
TEST(SdBlob, GrowsAsWrittenAndResizesExactly)
{
  VmHeap *heap = nullptr;
  SDVM *vm = svm_create_vm(64);
  heap = svm_get_heap(vm);
  SDBlob *b = SDBlob::create(heap, 0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->write("abc", 3), 3);
  EXPECT_EQ(b->length(), 3);
  EXPECT_EQ(b->allocated(), 3);
  // One more byte needs 4, and twice the capacity of 3 is 6, so the larger value, 6, is taken.
  EXPECT_EQ(b->write("d", 1), 1);
  EXPECT_EQ(b->length(), 4);
  EXPECT_EQ(b->allocated(), 6);
  EXPECT_EQ(b->data()[4], 0);
  EXPECT_TRUE(b->resize(4));
  EXPECT_EQ(b->allocated(), 4);
  EXPECT_FALSE(b->resize(SDSTREAM_MAX_BYTES + 1));
  EXPECT_EQ(b->seek(0, SDSTREAM_SEEK_SET), 0);
  // The position is 0, so the target is INT64_MAX, far past the four bytes held. The refusal must
  // leave the position at 0, or the read below would not get all four.
  EXPECT_EQ(b->seek(INT64_MAX, SDSTREAM_SEEK_CUR), -1);
  char out[8] = {};
  EXPECT_EQ(b->read(out, 8), 4);
  EXPECT_EQ(std::string(out, 4), "abcd");
  EXPECT_EQ(b->read(out, 8), 0);
  // Goes before svm_destroy_vm, since the blob was created on that VM's heap.
  b->destroy();
  svm_destroy_vm(vm);
}

TEST(SdBlob, HostCallsCreateAndReadBlobs)
{
  ScriptVm s;
  int64_t top = svm_get_top(s.vm);
  void *bytes = svmstd_create_blob(s.vm, 3);
  ASSERT_TRUE(bytes);
  // A successful call leaves the blob on the stack and hands back the address of its bytes, so the
  // host can fill it with memcpy.
  EXPECT_EQ(svm_get_top(s.vm), top + 1);
  memcpy(bytes, "xyz", 3);
  void *data = nullptr;
  EXPECT_EQ(svmstd_get_blob_data(s.vm, -1, &data), 0);
  EXPECT_EQ(data, bytes);
  EXPECT_EQ(svmstd_get_blob_size(s.vm, -1), 3);
  svm_pop(s.vm, 1);
  svm_push_int(s.vm, 3);
  EXPECT_EQ(svmstd_get_blob_size(s.vm, -1), -1);
  EXPECT_EQ(svmstd_get_blob_data(s.vm, -1, &data), -1);
  svm_pop(s.vm, 1);
  // A negative size is refused with null, and the height check that follows shows that nothing
  // stays on the stack.
  EXPECT_EQ(svmstd_create_blob(s.vm, -5), nullptr);
  EXPECT_EQ(svm_get_top(s.vm), top);
}

// An empty blob is a blob like any other: the host gets a usable address, not the null
// that means failure, and the blob stays on the stack.
TEST(SdBlob, HostCallCreatesAnEmptyBlob)
{
  ScriptVm s;
  int64_t top = svm_get_top(s.vm);
  void *bytes = svmstd_create_blob(s.vm, 0);
  ASSERT_NE(bytes, nullptr);
  ASSERT_EQ(svm_get_top(s.vm), top + 1);
  EXPECT_EQ(svmstd_get_blob_size(s.vm, -1), 0);
  void *data = nullptr;
  EXPECT_EQ(svmstd_get_blob_data(s.vm, -1, &data), 0);
  EXPECT_EQ(data, bytes);
  svm_pop(s.vm, 1);
  EXPECT_SCRIPT(s, "local b = blob(0)\nb.writestring(\"ab\")\nb.resize(0)\nlocal c = clone b\nreturn b.len() + \" \" + b.as_string().len() + \" \" + c.len()",
                "0 0 0");
}

TEST(SdBlob, StreamClassIsDeclaredOnce)
{
  ScriptVm s;
  svm_create_table(s.vm);
  EXPECT_EQ(svmstd_declare_stream_class(s.vm), 0);
  // The class exists already: nothing is added to the fresh table.
  EXPECT_EQ(svm_get_size(s.vm, -1), 0);
  svm_pop(s.vm, 1);
  // Registration wants a table on top of the stack; an integer there gives -1 and sets the last
  // error.
  svm_push_int(s.vm, 1);
  EXPECT_EQ(svmstd_register_blob(s.vm), -1);
  EXPECT_EQ(s.lastError(), "table expected");
  svm_pop(s.vm, 1);
  EXPECT_SCRIPT(s, "return blob() instanceof stream", "true");
  EXPECT_SCRIPT_ERROR(s, "local x = clone stream()\n", "this object cannot be cloned");
}

// readn and writen against Python's struct for every format.
TEST(SdBlob, NumbersMatchPythonStruct)
{
  // The value is pasted into both the script and the Python source, so it has to be a literal that
  // both languages read alike.
  struct Row
  {
    char code;
    const char *pyFormat;
    const char *value;
  };
  // The '<' asks Python for little-endian bytes without padding. The first two rows store the same
  // byte, c8: 'b' reads it back unsigned as 200 and 'c' signed as -56.
  const Row rows[] = {
      {'b', "<B", "200"},       {'c', "<b", "-56"},         {'s', "<h", "-12345"},          {'w', "<H", "54321"},
      {'i', "<i", "-123456789"}, {'l', "<q", "-1234567890123456789"}, {'f', "<f", "1.5"}, {'d', "<d", "0.25"},
      {'i', "<i", "2147483647"}, {'s', "<h", "-32768"},
  };
  for (const Row &r : rows)
  {
    ScriptVm s;
    // The script writes the number, lists its bytes in decimal, then rewinds, because the write
    // left the position at the end, and reads the number back. For 200 with 'b' the result is
    // "200, 200".
    std::string src = std::string("local b = blob()\nb.writen(") + r.value + ", '" + r.code +
                      "')\nlocal h = \"\"\nforeach (i, v in b) h += $\"{v},\"\nb.seek(0)\nreturn $\"{h} "
                      "{b.readn('" + r.code + "')}\"";
    streamtest::Outcome o = s.run(src);
    ASSERT_TRUE(o.ok) << o.text;
    // Python prints the same shape: the packed bytes, then the unpacked value. Floats go through
    // numpy.float32 and %g so that the 'd' row, a double in Python, is printed with the precision
    // of a 32-bit float.
    std::string py = std::string("import struct\nv=") + r.value + "\nb=struct.pack('" + r.pyFormat +
                     "', v)\nu=struct.unpack('" + r.pyFormat +
                     "', b)[0]\nif isinstance(u,float):\n  import numpy\n  u=('%g' % numpy.float32(u))\nprint(''.join('%d,' % x for x in b), u)";
    testutil::ProcessResult p = testutil::run_python(py);
    ASSERT_EQ(p.exitCode, 0);
    EXPECT_EQ(o.text + "\n", p.out) << r.code;
  }
}

TEST(SdBlob, CastsAndSwapsMatchPythonStruct)
{
  const char *values[] = {"0", "1", "0x12345678", "-1", "0x7fffffff", "0x80000000", "0xdeadbeefcafe"};
  for (const char *v : values)
  {
    ScriptVm s;
    std::string src = std::string("return $\"{swap2(") + v + ")} {swap4(" + v + ")} {castf2i(casti2f(" + v + "))}\"";
    streamtest::Outcome o = s.run(src);
    ASSERT_TRUE(o.ok) << o.text;
    // Packing big-endian and unpacking little-endian reverses the bytes: 0x12345678 gives 0x7856,
    // or 30806, from its low half. The masks also turn -1 into an unsigned value, which struct
    // needs for 'H' and 'I'.
    std::string py = std::string("import struct\nv=") + v +
                     "\nlo16=v&0xffff\nlo32=v&0xffffffff\n"
                     "s2=struct.unpack('<H',struct.pack('>H',lo16))[0]\n"
                     "s4=struct.unpack('<I',struct.pack('>I',lo32))[0]\n"
                     "f=struct.unpack('<f',struct.pack('<I',lo32))[0]\n"
                     "back=struct.unpack('<I',struct.pack('<f',f))[0]\n"
                     "print(s2, s4, back)";
    testutil::ProcessResult p = testutil::run_python(py);
    ASSERT_EQ(p.exitCode, 0);
    EXPECT_EQ(o.text + "\n", p.out) << v;
  }
}
} // namespace
