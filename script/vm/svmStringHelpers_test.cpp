// The shared string workers read their string at any stack index (the string
// library's form, index 2, here), escape sizes in 64 bits, and deduplication refuses
// an object graph deeper than its bound instead of exhausting the machine stack.
#include "script/vm/svmStringHelpers.h"

#include "script/vm/svmApi.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace
{
class StringHelpersTest : public ::testing::Test
{
protected:
  void SetUp() override { vm = svm_create_vm(1024); }
  void TearDown() override { svm_destroy_vm(vm); }

  // Calls the worker with a null `this` at 1 and the arguments from 2 on, as a
  // library free function sees them, and answers the top value's text.
  std::string call(int64_t (*worker)(SDVM *, int64_t), const std::vector<std::string> &args)
  {
    svm_set_top(vm, 0);
    svm_push_null(vm);
    for (const std::string &a : args)
      svm_push_string(vm, a.data(), int64_t(a.size()));
    if (worker(vm, 2) != 1)
      return "<error>";
    const char *s = nullptr;
    int64_t n = 0;
    if (svm_get_string_with_length(vm, -1, &s, &n) != 0)
      return "<not a string>";
    return std::string(s, size_t(n));
  }

  SDVM *vm = nullptr;
};

TEST_F(StringHelpersTest, StripsMatchPythonBytesStrip)
{
  // Random strings over whitespace, a zero byte, a high byte and letters; Python strips
  // the same six whitespace bytes as the workers (9-13 and 32).
  const std::string alphabet("\t\n\v\f\r a\0\xe9x\x1c", 11);
  std::mt19937 rng(7);
  std::string input, expectedAll;
  std::vector<std::string> cases;
  for (int i = 0; i < 300; i++)
  {
    std::string s;
    for (int n = int(rng() % 8); n > 0; n--)
      s += alphabet[rng() % alphabet.size()];
    cases.push_back(s);
    for (unsigned char c : s)
      input += "0123456789abcdef"[c >> 4], input += "0123456789abcdef"[c & 15];
    input += '\n';
  }
  testutil::ProcessResult py = testutil::run_python("import sys\n"
                                                    "for line in sys.stdin.read().split('\\n')[:-1]:\n"
                                                    "    b = bytes.fromhex(line)\n"
                                                    "    l = b.lstrip().split(b'\\0')[0]\n"
                                                    "    print(b.strip().hex(), l.hex(), b.rstrip().hex())\n",
                                                    {}, input);
  ASSERT_EQ(py.exitCode, 0);
  std::string mine;
  auto hex = [](const std::string &s)
  {
    std::string h;
    for (unsigned char c : s)
      h += "0123456789abcdef"[c >> 4], h += "0123456789abcdef"[c & 15];
    return h;
  };
  for (const std::string &s : cases)
    mine += hex(call(strlib_strip, {s})) + " " + hex(call(strlib_lstrip, {s})) + " " + hex(call(strlib_rstrip, {s})) + "\n";
  EXPECT_EQ(mine, py.out);
}

TEST_F(StringHelpersTest, WorkersTakeTheStringAtTheGivenIndex)
{
  struct Case
  {
    int64_t (*worker)(SDVM *, int64_t);
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {strlib_strip, {" \t\n"}, ""},
      {strlib_strip, {""}, ""},
      {strlib_lstrip, {std::string(" ab\0cd", 6)}, "ab"},
      {strlib_rstrip, {std::string(" ab\0cd", 6)}, std::string(" ab\0cd", 6)},
      {strlib_escape, {"\n\xe9"}, "\\x0a\\xe9"},
      {strlib_escape, {std::string("\0\"'\\\x7f~", 6)}, "\\0\\\"\\'\\\\\\x7f~"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(call(c.worker, c.args), c.expected);
}

TEST_F(StringHelpersTest, EscapeWithNothingToEscapeAnswersTheSameObject)
{
  svm_push_null(vm);
  svm_push_string(vm, "abc", 3);
  ASSERT_EQ(strlib_escape(vm, 2), 1);
  tagSDObject in, out;
  svm_get_handle(vm, 2, &in);
  svm_get_handle(vm, 3, &out);
  EXPECT_EQ(in.string, out.string);
}

TEST_F(StringHelpersTest, SplitAndAffixesReadTheirFurtherArguments)
{
  svm_push_null(vm);
  svm_push_string(vm, "a,,b,", -1);
  svm_push_string(vm, ",", -1);
  ASSERT_EQ(strlib_split_by_chars(vm, 2), 1);
  EXPECT_EQ(svm_get_size(vm, -1), 3);
  svm_pop(vm, 1);
  svm_push_bool(vm, 1);
  ASSERT_EQ(strlib_split_by_chars(vm, 2), 1);
  EXPECT_EQ(svm_get_size(vm, -1), 2);
  svm_set_top(vm, 0);
  svm_push_null(vm);
  svm_push_string(vm, "ab", -1);
  svm_push_string(vm, "", -1);
  ASSERT_EQ(strlib_split_by_chars(vm, 2), -1);
  ASSERT_EQ(strlib_startswith(vm, 2), 1);
  int64_t flag = 0;
  svm_get_bool(vm, -1, &flag);
  EXPECT_TRUE(flag);
  svm_set_top(vm, 0);
  svm_push_null(vm);
  svm_push_string(vm, "ab", -1);
  svm_push_string(vm, "abc", -1);
  ASSERT_EQ(strlib_endswith(vm, 2), 1);
  svm_get_bool(vm, -1, &flag);
  EXPECT_FALSE(flag);
}

TEST(StringHelpersSize, EscapeSizeIsComputedIn64Bits)
{
  // 2^30 bytes made 4 * length wrap to 0 in 32 bits.
  struct Case
  {
    int64_t length;
    bool fits;
    int64_t size;
  } cases[] = {
      {0, true, 1},
      {1000, true, 4001},
      {(STRLIB_ESCAPE_SCRATCH_LIMIT - 1) / 4, true, (STRLIB_ESCAPE_SCRATCH_LIMIT - 1) / 4 * 4 + 1},
      {int64_t(1) << 30, false, 0},
      {int64_t(1) << 62, false, 0},
      {INT64_MAX, false, 0},
      {-1, false, 0},
  };
  for (const Case &c : cases)
  {
    int64_t size = 0;
    EXPECT_EQ(strlib_escape_size(c.length, size), c.fits) << c.length;
    if (c.fits)
    {
      EXPECT_EQ(size, c.size);
    }
  }
}

TEST_F(StringHelpersTest, DeduplicateRefusesA100kDeepArrayCleanly)
{
  svm_create_array(vm, 0);
  for (int i = 0; i < 100000; i++)
  {
    svm_create_array(vm, 0);
    svm_push_copy(vm, -2);
    svm_append_to_array(vm, -2);
    svm_remove_at(vm, -2);
  }
  EXPECT_EQ(svm_deduplicate_object(vm, -1), -1);
  svm_push_last_error(vm);
  const char *text = nullptr;
  svm_get_string(vm, -1, &text);
  EXPECT_STREQ(text, "object nested too deeply to deduplicate");
  svm_pop(vm, 2); // the message and the whole chain

  // Exactly at the bound still works.
  svm_create_array(vm, 0);
  for (int64_t i = 1; i < SVM_DEDUP_MAX_DEPTH; i++)
  {
    svm_create_array(vm, 0);
    svm_push_copy(vm, -2);
    svm_append_to_array(vm, -2);
    svm_remove_at(vm, -2);
  }
  EXPECT_EQ(svm_deduplicate_object(vm, -1), 0);
}
} // namespace
