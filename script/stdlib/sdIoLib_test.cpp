#include "script/stdlib/sdStreamTestUtil.h"

#include "testing/testUtil.h"

#include <unistd.h>

#include <string>
#include <vector>

namespace
{
using streamtest::ScriptVm;

// Stores the value on the stack top as a global of the root table.
void set_global(SDVM *vm, const char *name)
{
  svm_push_root_table(vm);
  svm_push_string(vm, name, -1);
  svm_push_copy(vm, -3);
  svm_create_slot(vm, -3, false);
  svm_pop(vm, 2);
}

void set_global_string(SDVM *vm, const char *name, const std::string &value)
{
  svm_push_string(vm, value.data(), int64_t(value.size()));
  set_global(vm, name);
}

TEST(SdIoLib, BehavesAsTheEdgeCasesSay)
{
  testutil::TempDir dir;
  ScriptVm s;
  set_global_string(s.vm, "missing", dir.file("missing.txt"));
  set_global_string(s.vm, "path", dir.file("abc.txt"));
  EXPECT_SCRIPT_ERROR(s, "return file(missing, \"r\")", "cannot open file");
  EXPECT_SCRIPT_ERROR(s, "return file(1, 2)", "wrong parameter");
  EXPECT_SCRIPT_ERROR(s, "return file(path, 2)", "wrong parameter");
  EXPECT_SCRIPT(s,
                "local f = file(path, \"w+\")\nf.writestring(\"abc\")\nf.seek(0)\nlocal r = [f.readn('b'), f.len(), "
                "f.eos()]\nf.seek(3)\nr.append(f.eos())\nf.close()\nreturn $\"{r[0]} {r[1]} {r[2]} {r[3]}\"",
                "97 3 null 1");
  EXPECT_EQ(testutil::read_file(dir.file("abc.txt")), "abc");
  EXPECT_SCRIPT(s, "stdout.close()\nstdout.flush()\nreturn typeof stdout", "file");
  EXPECT_SCRIPT_ERROR(s, "local f = file(path, \"r\")\nf.close()\nf.close()\nreturn f.tell()", "the stream is invalid");
  EXPECT_SCRIPT(s, "local f = file(path, \"r\")\nf.close()\nf.close()\nreturn typeof f", "file");
  EXPECT_SCRIPT(s, "return [stdout instanceof stream, stdin instanceof file, typeof stderr].len()", "3");
  EXPECT_SCRIPT(s, "local f = file(path, \"rb\")\nreturn f.readblob(100).as_string()", "abc");
}

// A script gets no FILE* out of an arbitrary user pointer: only handles the host vouched for.
TEST(SdIoLib, RefusesUserPointersTheHostDidNotVouchFor)
{
  testutil::TempDir dir;
  ScriptVm s;
  FILE *mine = fopen(dir.file("x").c_str(), "w+");
  ASSERT_TRUE(mine);
  svm_push_user_pointer(s.vm, mine);
  set_global(s.vm, "ptr");
  EXPECT_SCRIPT_ERROR(s, "return file(ptr, 1)", "wrong parameter");
  EXPECT_SCRIPT_ERROR(s, "return file(ptr, null)", "wrong parameter");
  int64_t top = svm_get_top(s.vm);
  ASSERT_EQ(svmstd_create_file(s.vm, mine, true), 0);
  EXPECT_EQ(svm_get_top(s.vm), top + 1);
  FILE *back = nullptr;
  EXPECT_EQ(svmstd_get_file(s.vm, -1, &back), 0);
  EXPECT_EQ(back, mine);
  set_global(s.vm, "vouched");
  EXPECT_SCRIPT(s, "vouched.writestring(\"hi\")\nvouched.seek(0)\nreturn vouched.readblob(9).as_string()", "hi");
  svm_push_int(s.vm, 1);
  EXPECT_EQ(svmstd_get_file(s.vm, -1, &back), -1);
  EXPECT_EQ(s.lastError(), "not a file");
  svm_pop(s.vm, 1);
  // The owned handle is closed with the instance (ASan reports a leak otherwise).
}

// Every platform open mode behaves as Python's open in the same mode: the results of
// a write, a seek to the start and a read, and the file left behind (cmp, stat).
TEST(SdIoLib, OpenModesMatchPython)
{
  const char *modes[] = {"r", "r+", "w", "w+", "a", "a+", "rb", "rb+", "wb", "wb+", "ab", "ab+"};
  for (const char *mode : modes)
  {
    testutil::TempDir dir;
    std::string ours = dir.file("ours.bin"), theirs = dir.file("theirs.bin");
    ASSERT_TRUE(testutil::write_file(ours, "hello"));
    ASSERT_TRUE(testutil::write_file(theirs, "hello"));
    ScriptVm s;
    set_global_string(s.vm, "path", ours);
    set_global_string(s.vm, "mode", mode);
    streamtest::Outcome o = s.run("local f = file(path, mode)\nlocal r = \"\"\n"
                                  "try { r += $\"W{f.writestring(\"XY\")}\" } catch (e) { r += \"WERR\" }\n"
                                  "f.seek(0)\n"
                                  "try { r += $\" R{f.readblob(100).as_string()}\" } catch (e) { r += \" RNONE\" }\n"
                                  "f.close()\nreturn r");
    ASSERT_TRUE(o.ok) << mode << ": " << o.text;
    std::string py = "import sys\nf=open(sys.argv[1], sys.argv[2].replace('b','')+'b')\nr=''\n"
                     "try:\n  n=f.write(b'XY'); f.flush(); r+='W%d' % n\nexcept Exception:\n  r+='WERR'\n"
                     "f.seek(0)\ntry:\n  d=f.read(100)\n  r+=(' R'+d.decode()) if d else ' RNONE'\n"
                     "except Exception:\n  r+=' RNONE'\nf.close()\nprint(r)";
    testutil::ProcessResult p = testutil::run_python(py, {theirs, mode});
    ASSERT_EQ(p.exitCode, 0);
    EXPECT_EQ(o.text + "\n", p.out) << mode;
    EXPECT_EQ(testutil::run_process({"cmp", ours, theirs}).exitCode, 0) << mode;
    EXPECT_EQ(testutil::run_process({"stat", "-c", "%s", ours}).out,
              testutil::run_process({"stat", "-c", "%s", theirs}).out)
        << mode;
  }
}

// A pipe has no length: reads take what it gives and eos follows the library's end flag.
TEST(SdIoLib, ReadsAPipe)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const char text[] = "line one\nline two\n";
  ASSERT_EQ(write(fds[1], text, sizeof(text) - 1), ssize_t(sizeof(text) - 1));
  close(fds[1]);
  FILE *in = fdopen(fds[0], "r");
  ASSERT_TRUE(in);
  ScriptVm s;
  ASSERT_EQ(svmstd_create_file(s.vm, in, true), 0);
  set_global(s.vm, "p");
  EXPECT_SCRIPT(s, "local a = p.readn('b')\nlocal rest = p.readblob(1000).as_string()\n"
                   "return $\"{a} {rest.len()} {p.len()} {p.eos()}\"",
                "108 17 -1 1");
}

TEST(SdIoLib, LoadsRunsAndSavesScriptFiles)
{
  testutil::TempDir dir;
  ScriptVm s;
  std::string five = dir.file("five.mrl"), env = dir.file("env.mrl"), saved = dir.file("five.bin");
  ASSERT_TRUE(testutil::write_file(five, "return 5"));
  ASSERT_TRUE(testutil::write_file(env, "return this.x + 1"));
  int64_t top = svm_get_top(s.vm);
  ASSERT_EQ(svmstd_loadfile(s.vm, five.c_str(), false), 0);
  EXPECT_EQ(svmstd_writeclosuretofile(s.vm, saved.c_str()), 0);
  svm_push_null(s.vm);
  ASSERT_EQ(svm_call_closure(s.vm, 1, true, false), 0);
  EXPECT_EQ(s.topAsString(), "5");
  svm_set_top(s.vm, top);

  FILE *f = fopen(saved.c_str(), "rb");
  ASSERT_TRUE(f);
  ASSERT_EQ(svm_read_closure(s.vm, svmstd_file_read, f), 0);
  fclose(f);
  svm_push_null(s.vm);
  ASSERT_EQ(svm_call_closure(s.vm, 1, true, false), 0);
  EXPECT_EQ(s.topAsString(), "5");
  svm_set_top(s.vm, top);

  EXPECT_EQ(svmstd_dofile(s.vm, env.c_str(), true, false), -1);
  EXPECT_EQ(s.lastError(), "environment table expected");
  svm_create_table(s.vm);
  svm_push_string(s.vm, "x", -1);
  svm_push_int(s.vm, 4);
  svm_create_slot(s.vm, -3, false);
  ASSERT_EQ(svmstd_dofile(s.vm, env.c_str(), true, false), 1);
  EXPECT_EQ(s.topAsString(), "5");
  EXPECT_EQ(svm_get_top(s.vm), top + 2);
  svm_set_top(s.vm, top);

  EXPECT_EQ(svmstd_loadfile(s.vm, dir.file("none.mrl").c_str(), false), -1);
  EXPECT_EQ(s.lastError(), "cannot open the file");
  EXPECT_EQ(svmstd_loadfile(s.vm, dir.path().c_str(), false), -1);
  EXPECT_EQ(s.lastError(), "cannot open the file");
  EXPECT_EQ(svmstd_writeclosuretofile(s.vm, dir.file("no/such/dir").c_str()), -1);
  EXPECT_EQ(svm_get_top(s.vm), top);
}

// Writes `length` bytes with no NUL among them (a 0 ends the readers) and prints, one per
// line, the bytes and then the little-endian 16-bit units that follow `skip` leading bytes.
testutil::ProcessResult make_source_file(const std::string &path, int length, int skip)
{
  return testutil::run_python("import random, struct, sys\n"
                              "n, skip = int(sys.argv[2]), int(sys.argv[3])\n"
                              "r = random.Random(n)\n"
                              "data = bytes(r.randrange(1, 256) for _ in range(n))\n"
                              "open(sys.argv[1], 'wb').write(data)\n"
                              "rest = data[skip:]\n"
                              "units = struct.unpack('<%dH' % (len(rest) // 2), rest[:len(rest) // 2 * 2])\n"
                              "print(' '.join(map(str, data)))\n"
                              "print(' '.join(map(str, units)))\n",
                              {path, std::to_string(length), std::to_string(skip)});
}

// Every value a reader hands out up to its first 0, then checks it keeps giving 0.
std::string drain(int64_t (*reader)(void *), FileReadBuffer &in)
{
  std::string out;
  for (int64_t v; (v = reader(&in)) != 0;)
    out += (out.empty() ? "" : " ") + std::to_string(v);
  EXPECT_EQ(reader(&in), 0);
  return out;
}

// Lengths around the 2048-byte refill, odd and even, and the empty file.
TEST(SdIoLib, SourceReadersMatchPythonAcrossRefills)
{
  testutil::TempDir dir;
  for (int length : {0, 1, 2, 3, 2047, 2048, 2049, 2050, 4095, 4096, 4097, 6001})
  {
    std::string path = dir.file("source" + std::to_string(length));
    testutil::ProcessResult py = make_source_file(path, length, 0);
    ASSERT_EQ(py.exitCode, 0);
    std::string bytes = py.out.substr(0, py.out.find('\n'));
    std::string units = py.out.substr(bytes.size() + 1);
    units.pop_back();
    for (bool pairs : {false, true})
    {
      FileReadBuffer in;
      in.file = fopen(path.c_str(), "rb");
      ASSERT_TRUE(in.file);
      EXPECT_EQ(drain(pairs ? svmstd_file_read_pair : svmstd_file_read_byte, in), pairs ? units : bytes)
          << length << (pairs ? " pairs" : " bytes");
      fclose(in.file);
    }
  }
}

// One byte read first leaves every later unit straddling a refill: the odd byte held
// at the end of a buffer pairs with the first byte of the next one.
TEST(SdIoLib, PairReaderCarriesAByteAcrossARefill)
{
  testutil::TempDir dir;
  for (int length : {2, 2049, 4096, 4097})
  {
    std::string path = dir.file("mixed" + std::to_string(length));
    testutil::ProcessResult py = make_source_file(path, length, 1);
    ASSERT_EQ(py.exitCode, 0);
    std::string units = py.out.substr(py.out.find('\n') + 1);
    units.pop_back();
    FileReadBuffer in;
    in.file = fopen(path.c_str(), "rb");
    ASSERT_TRUE(in.file);
    EXPECT_NE(svmstd_file_read_byte(&in), 0);
    EXPECT_EQ(drain(svmstd_file_read_pair, in), units) << length;
    fclose(in.file);
  }
}

// A NUL in the source reads as its end; a reader without a file holds nothing.
TEST(SdIoLib, SourceReadersEndAtNulAndWithoutAFile)
{
  testutil::TempDir dir;
  std::string path = dir.file("nul");
  ASSERT_TRUE(testutil::write_file(path, std::string("ab\0cd", 5)));
  FileReadBuffer in;
  in.file = fopen(path.c_str(), "rb");
  ASSERT_TRUE(in.file);
  EXPECT_EQ(svmstd_file_read_byte(&in), 'a');
  EXPECT_EQ(svmstd_file_read_byte(&in), 'b');
  EXPECT_EQ(svmstd_file_read_byte(&in), 0);
  EXPECT_EQ(svmstd_file_read_pair(&in), 'c' | ('d' << 8));
  fclose(in.file);
  FileReadBuffer none;
  EXPECT_EQ(svmstd_file_read_byte(&none), 0);
  EXPECT_EQ(svmstd_file_read_pair(&none), 0);
}

// The wrappers against the file left behind (cmp, stat) and the C library's own seeks.
TEST(SdIoLib, StdioWrappersPassTheLibraryThrough)
{
  testutil::TempDir dir;
  std::string ours = dir.file("ours.bin"), theirs = dir.file("theirs.bin");
  EXPECT_EQ(svmstd_fopen(dir.file("no/such/file").c_str(), "rb"), nullptr);
  FILE *f = svmstd_fopen(ours.c_str(), "wb+");
  ASSERT_TRUE(f);
  const uint16_t words[] = {0x6261, 0x6463, 0x6665};
  EXPECT_EQ(svmstd_fwrite(words, 2, 3, f), 3);
  EXPECT_EQ(svmstd_fwrite(words, 0, 3, f), 0);
  EXPECT_EQ(svmstd_fwrite(words, 2, -1, f), 0);
  EXPECT_EQ(svmstd_fwrite(words, int64_t(1) << 62, 4, f), 0); // the product wraps to 0
  EXPECT_EQ(svmstd_fflush(f), 0);
  EXPECT_EQ(svmstd_ftell(f), 6);

  struct
  {
    int64_t offset, origin, result, position;
  } seeks[] = {{0, 2, 0, 0}, {2, 0, 0, 2}, {-1, 1, 0, 5}, {-2, 0, 0, 3}, {1, 3, -1, 3}, {1, -1, -1, 3}, {-9, 2, -1, 3}};
  for (const auto &c : seeks)
  {
    EXPECT_EQ(svmstd_fseek(f, c.offset, c.origin), c.result) << c.offset << " " << c.origin;
    EXPECT_EQ(svmstd_ftell(f), c.position) << c.offset << " " << c.origin;
  }

  char back[8] = {};
  EXPECT_EQ(svmstd_fseek(f, 0, 2), 0);
  EXPECT_FALSE(svmstd_feof(f));
  EXPECT_EQ(svmstd_fread(back, 4, 2, f), 1); // 6 bytes hold one whole 4-byte element
  EXPECT_TRUE(svmstd_feof(f));
  EXPECT_EQ(std::string(back, 4), "abcd");
  EXPECT_EQ(svmstd_fclose(f), 0);

  ASSERT_EQ(testutil::run_python("open(__import__('sys').argv[1], 'wb').write(b'abcdef')", {theirs}).exitCode, 0);
  EXPECT_EQ(testutil::run_process({"cmp", ours, theirs}).exitCode, 0);
  EXPECT_EQ(testutil::run_process({"stat", "-c", "%s", ours}).out, "6\n");
}
} // namespace
