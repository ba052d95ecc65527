/*
 * Checks the UTF-8, UTF-16 and UTF-32 converters and their wrappers against Python's codecs, run
 * in a child process, and against hand-written tables. For the decoding tests, inputs are gathered
 * in one Corpus, Python decodes it in a single run, and its output is cut back into a Verdict per
 * input, which decoders_mismatch compares with the converters. The converters advance a source and
 * a target cursor passed by address, so the tests check where each stopped as well as what was
 * written. The code treats wchar_t as a 32-bit unit and needs a platform where it is that wide.
 */
#include "prog/engine/coreUtil/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

#include "prog/engine/coreUtil/dynString.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "testing/testUtil.h"

namespace
{
// check_corpus_against_python compares the unit after each input with a literal 0, so the two must
// change together.
constexpr char SEPARATOR = '\0';

// What Python's strict UTF-8 decoder makes of one input: the characters before the first
// ill-formed byte, how many bytes they take, and whether the whole input decoded.
struct Verdict
{
  // Filled without a bounds check, so no input may decode to more than 16 characters. The longest
  // corpus input is 11 bytes; longer ones need more room here and in the buffers of
  // decoders_mismatch.
  uint32_t chars[16];
  size_t count = 0;
  // Also the offset at which a converter has to stop. For 'a', 'b', 0xE2 the verdict is count 2,
  // validBytes 2, whole false.
  size_t validBytes = 0;
  bool whole = false;
};

// Tells how many input bytes a character decoded by Python stood for: U+20AC lies between 0x800
// and 0xFFFF, so 3. Escaped bytes must not come here, because they stand for one byte each.
int utf8_len_of(uint32_t c)
{
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// Inputs laid end to end, each followed by a NUL: a NUL is never part of a multi-byte
// sequence, so it ends whatever sequence came before it.
struct Corpus
{
  std::string blob;
  // Lengths without the separator. They are needed because inputs may hold NULs themselves, so the
  // blob cannot be split by searching for one.
  std::vector<uint32_t> lengths;

  // A 3-byte input adds 4 bytes to the blob but 3 to the lengths; readers have to step over the
  // extra byte.
  void add(const char *p, size_t n)
  {
    blob.append(p, n);
    blob += SEPARATOR;
    lengths.push_back(uint32_t(n));
  }
  void add(const std::string &s) { add(s.data(), s.size()); }
};

// Checks both UTF-8 decoders against one verdict; lenient mode must not change a UTF-8 decode.
// Plain comparisons: this runs for every one of the 16.8 million exhaustive inputs.
const char *decoders_mismatch(const char *in, size_t len, const Verdict &v)
{
  wchar_t out32[16];
  const char *src = in;
  wchar_t *dst = out32;
  UtfResult r = convert_utf8_to_utf32(&src, in + len, &dst, out32 + 16, utf_strict);
  // The count comes first so that the loop below reads only units the converter wrote and
  // characters the verdict filled.
  if (size_t(dst - out32) != v.count)
    return "utf8->utf32 character count";
  for (size_t i = 0; i < v.count; i++)
    if (uint32_t(out32[i]) != v.chars[i])
      return "utf8->utf32 characters";
  // The cursor must rest on the first byte of the bad sequence, not inside it: for 'a', 0xE2, 0x82
  // that is 1, not 3.
  if (size_t(src - in) != v.validBytes)
    return "utf8->utf32 stop position";
  // Python's output shows that an input failed but not whether it was malformed or cut short, so
  // either failure passes here. StopReasonAndCursor pins down which one is due.
  if (v.whole ? r != utf_ok : (r != utf_source_illegal && r != utf_source_exhausted))
    return "utf8->utf32 result";

  wchar_t lenient32[16];
  const char *srcLenient = in;
  wchar_t *dstLenient = lenient32;
  // Compares the result and the stop position only; the characters in lenient32 are not looked at.
  if (convert_utf8_to_utf32(&srcLenient, in + len, &dstLenient, lenient32 + 16, utf_lenient) != r || srcLenient != src)
    return "lenient utf8->utf32 differs from strict";

  // Twice the 16 characters, since one above U+FFFF takes two UTF-16 units.
  char16_t out16[32];
  const char *src16 = in;
  char16_t *dst16 = out16;
  if (convert_utf8_to_utf16(&src16, in + len, &dst16, out16 + 32, utf_strict) != r || src16 != src)
    return "utf8->utf16 result or stop position";
  // Back to UTF-32 through the UTF-16 decoder: the same characters.
  const char16_t *back = out16;
  wchar_t again[16];
  wchar_t *againEnd = again;
  // Expects utf_ok even when the input was ill-formed, because out16 holds just the whole
  // characters before the fault. The length is compared before memcmp so that only written units
  // are read.
  if (convert_utf16_to_utf32(&back, dst16, &againEnd, again + 16, utf_strict) != utf_ok || againEnd - again != dst - out32 ||
      memcmp(again, out32, v.count * sizeof(wchar_t)) != 0)
    return "utf8->utf16->utf32 characters";
  // And the characters encode back to the bytes they came from.
  const wchar_t *enc = out32;
  // Four bytes for each of up to 16 characters.
  char bytes[64];
  char *bytesEnd = bytes;
  // Only the first validBytes bytes can be compared, as the rest of the input was never decoded.
  if (convert_utf32_to_utf8(&enc, dst, &bytesEnd, bytes + 64, utf_strict) != utf_ok || size_t(bytesEnd - bytes) != v.validBytes ||
      memcmp(bytes, in, v.validBytes) != 0)
    return "utf32->utf8 round trip";
  return nullptr;
}

// One Python process decodes the whole corpus, ill-formed bytes escaped one by one to
// U+DC80..U+DCFF, and sends it back as UTF-16; each input's verdict is checked as it is read.
void check_corpus_against_python(const Corpus &corpus)
{
  // The separate 'surrogatepass' is needed because the escaped bytes are lone surrogates, which
  // the UTF-16 encoder would otherwise refuse. The escapes are unambiguous: strict UTF-8 decoding
  // yields no surrogates of its own.
  testutil::ProcessResult r = testutil::run_python("import sys\nd = sys.stdin.buffer.read().decode('utf-8', 'surrogateescape')\n"
                                                   "sys.stdout.buffer.write(d.encode('utf-16-le', 'surrogatepass'))",
                                                   {}, corpus.blob);
  ASSERT_EQ(r.exitCode, 0);
  const unsigned char *p = (const unsigned char *)r.out.data();
  // Two positions move in step: u counts 16-bit units of Python's output, at counts bytes of the
  // corpus blob.
  size_t units = r.out.size() / 2, u = 0, at = 0;
  // Built from single bytes, low byte first as in utf-16-le, so neither the host's byte order nor
  // alignment matters.
  auto unit = [&](size_t i) { return uint32_t(p[2 * i] | (p[2 * i + 1] << 8)); };
  for (uint32_t len : corpus.lengths)
  {
    Verdict v;
    // Counts input bytes accounted for, good and bad. For 'a', 0xE2, 0x82 Python sends 0061, DCE2,
    // DC82: consumed reaches 3 while count and validBytes stay at 1.
    size_t consumed = 0;
    bool escaped = false;
    while (consumed < len && u < units)
    {
      uint32_t c = unit(u++);
      int bytes = 1;
      // Pairs must be joined before the escape test, or a low half in DC80..DCFF would pass for an
      // escaped byte. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      if (c >= 0xD800 && c <= 0xDBFF && u < units)
        c = 0x10000 + ((c - 0xD800) << 10) + (unit(u++) - 0xDC00);
      if (c >= 0xDC80 && c <= 0xDCFF)
        escaped = true;
      else
        bytes = utf8_len_of(c);
      // Valid characters after the first bad byte still count as consumed but stay out of the
      // verdict, because the converters stop at that byte.
      if (!escaped)
      {
        v.chars[v.count++] = c;
        v.validBytes += bytes;
      }
      consumed += bytes;
    }
    v.whole = !escaped;
    // Each input must end exactly at its length and be followed by the separator. Otherwise every
    // later verdict would be matched with the wrong bytes, so the check gives up here.
    if (consumed != len || u >= units || unit(u++) != 0)
      FAIL() << "lost track of the Python output at byte " << at;
    const char *in = corpus.blob.data() + at;
    if (const char *what = decoders_mismatch(in, len, v))
      FAIL() << what << " for input " << testing::PrintToString(std::string(in, len));
    at += len + 1;
  }
  // Nothing may be left over once the last separator has been read.
  EXPECT_EQ(u, units);
}

// Takes ints because values such as 0xC0 in a braced list of char would be a narrowing error where
// char is signed. Zero bytes are kept, as the length does not come from a terminator.
std::string bytes_of(std::initializer_list<int> b)
{
  std::string s;
  for (int c : b)
    s += char(c);
  return s;
}

// Gives 0x110000 = 1,114,112 characters with the surrogates and 2,048 fewer without them. U+0000
// is included, so the result must be used with its length.
std::u32string all_code_points(bool withSurrogates)
{
  std::u32string s;
  for (char32_t c = 0; c <= 0x10FFFF; c++)
    if (withSurrogates || c < 0xD800 || c > 0xDFFF)
      s += c;
  return s;
}

// Length-prefixed blobs printed by one Python process.
std::vector<std::string> python_blobs(const std::string &code)
{
  // The caller's code is appended after emit and calls it once per blob. The 8-byte length lets a
  // blob hold any bytes, zeros and newlines included.
  testutil::ProcessResult r =
      testutil::run_python("import sys, struct\ndef emit(b): sys.stdout.buffer.write(struct.pack('<Q', len(b)) + b)\n" + code);
  // ASSERT_EQ needs a function returning void, so a failed run is only recorded here; the caller
  // has to check the number of blobs before indexing them.
  EXPECT_EQ(r.exitCode, 0);
  std::vector<std::string> blobs;
  size_t pos = 0;
  while (pos + 8 <= r.out.size())
  {
    uint64_t n = 0;
    // Copied as it lies, so the host must be little-endian like the '<Q' prefix. memcpy is used
    // because the prefix may start at an unaligned offset.
    memcpy(&n, r.out.data() + pos, 8);
    pos += 8;
    blobs.push_back(r.out.substr(pos, n));
    pos += n;
  }
  return blobs;
}

// Gives the units in host byte order, which equals Python's '-le' output on a little-endian host.
// The end pointer is one past the last unit, as the converters leave it.
template <typename T> std::string raw_bytes(const T *b, const T *e)
{
  return std::string((const char *)b, size_t(e - b) * sizeof(T));
}
} // namespace

// Feeds 256 + 65,536 + 16,777,216 = 16,843,008 inputs, so truncated sequences and bad bytes in
// each position are covered along with the legal forms.
TEST(Utf8Decoding, ExhaustiveOneTwoAndThreeByteSequencesMatchPython)
{
  Corpus corpus;
  // Four bytes for each of the 2^24 three-byte inputs, separator included.
  corpus.blob.reserve(size_t(4) << 24);
  corpus.lengths.reserve((1 << 24) + 65536 + 256);
  // Shared by the three loops: the outer bytes stay in place while the inner ones change, and add
  // copies the prefix it is told to.
  char s[3];
  for (int a = 0; a < 256; a++)
  {
    s[0] = char(a);
    corpus.add(s, 1);
    for (int b = 0; b < 256; b++)
    {
      s[1] = char(b);
      corpus.add(s, 2);
      for (int c = 0; c < 256; c++)
      {
        s[2] = char(c);
        corpus.add(s, 3);
      }
    }
  }
  check_corpus_against_python(corpus);
}

TEST(Utf8Decoding, SampledFourByteAndLongerSequencesMatchPython)
{
  // A fixed seed makes a failure repeatable. The remainder is used in place of a standard
  // distribution, whose results may differ between libraries.
  std::mt19937 rng(1234);
  Corpus corpus;
  for (int i = 0; i < 200000; i++)
  {
    int lead = 0xF0 + int(rng() % 16); // F0..FF: legal leads, too-high leads, 5/6-byte forms
    // Seven draws in eight come from the continuation range 80..BF, so about two inputs in three
    // get three such bytes on purpose and test the limits on lead and second byte. The rest break
    // somewhere.
    auto cont = [&] { return (rng() % 8) ? 0x80 + int(rng() % 64) : int(rng() % 256); };
    corpus.add(bytes_of({lead, cont(), cont(), cont()}));
  }
  for (int i = 0; i < 50000; i++)
    corpus.add(bytes_of({int(rng() % 256), int(rng() % 256), int(rng() % 256), int(rng() % 256)}));
  // Lengths run from 0 to 11, with three bytes in four drawn from 80..FF. An empty input is legal
  // here: its verdict is whole with a count of 0.
  for (int i = 0; i < 20000; i++)
  {
    std::string s;
    for (int k = int(rng() % 12); k > 0; k--)
      s += char(rng() % 4 ? 0x80 + rng() % 0x80 : rng() % 0x100);
    corpus.add(s);
  }
  check_corpus_against_python(corpus);
}

// Separates the two failures: illegal when no further bytes could make the sequence valid,
// exhausted when the input ends inside one that could still be completed. 0xE2, 0x82 is exhausted,
// while a lone 0x80 is illegal at once.
TEST(Utf8Decoding, StopReasonAndCursor)
{
  struct Case
  {
    std::string in;
    UtfResult result;
    // Offset of the first byte of the failing sequence, or the whole length on success.
    size_t stopAt;
  } cases[] = {
      {bytes_of({0xC0, 0x80}), utf_source_illegal, 0}, // overlong NUL
      {bytes_of({0xC1, 0xBF}), utf_source_illegal, 0},
      {bytes_of({0xE0, 0x9F, 0xBF}), utf_source_illegal, 0},       // overlong
      {bytes_of({0xED, 0xA0, 0x80}), utf_source_illegal, 0},       // surrogate
      {bytes_of({'a', 0xED, 0xBF, 0xBF}), utf_source_illegal, 1},  // surrogate
      {bytes_of({0xF0, 0x8F, 0xBF, 0xBF}), utf_source_illegal, 0}, // overlong
      {bytes_of({0xF4, 0x90, 0x80, 0x80}), utf_source_illegal, 0}, // above U+10FFFF
      {bytes_of({0xF5, 0x80, 0x80, 0x80}), utf_source_illegal, 0},
      {bytes_of({0xF8, 0x88, 0x80, 0x80, 0x80}), utf_source_illegal, 0}, // five-byte form
      {bytes_of({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}), utf_source_illegal, 0},
      {bytes_of({0x80}), utf_source_illegal, 0},
      {bytes_of({'a', 'b', 0xE2}), utf_source_exhausted, 2},
      {bytes_of({'a', 0xE2, 0x82}), utf_source_exhausted, 1},
      {bytes_of({0xF0, 0x9F, 0x98}), utf_source_exhausted, 0},
      {bytes_of({0xE2, 0x82, 0xAC}), utf_ok, 3},
  };
  // Both modes share one expectation: lenient mode does not let encoded surrogates or overlong
  // forms through when the source is UTF-8.
  for (const Case &c : cases)
    for (UtfMode mode : {utf_strict, utf_lenient})
    {
      wchar_t out[8];
      const char *src = c.in.data();
      wchar_t *dst = out;
      EXPECT_EQ(convert_utf8_to_utf32(&src, c.in.data() + c.in.size(), &dst, out + 8, mode), c.result)
          << testing::PrintToString(c.in);
      EXPECT_EQ(size_t(src - c.in.data()), c.stopAt) << testing::PrintToString(c.in);
    }
}

// The function judges exactly one sequence, and the length given must be the one its lead byte
// calls for.
TEST(IsLegalUtf8, Cases)
{
  EXPECT_TRUE(is_legal_utf8("a", 1));
  EXPECT_TRUE(is_legal_utf8("\xc3\xa9", 2));
  // This is U+10FFFF, the highest code point; the next value up, F4 90 80 80, is rejected by the
  // decoders above.
  EXPECT_TRUE(is_legal_utf8("\xf4\x8f\xbf\xbf", 4));
  EXPECT_FALSE(is_legal_utf8("\xc3\xa9", 1)); // length does not match the lead byte
  EXPECT_FALSE(is_legal_utf8("a", 2));
  EXPECT_FALSE(is_legal_utf8("\xc0\x80", 2));
  EXPECT_FALSE(is_legal_utf8("\xed\xa0\x80", 3));
  EXPECT_FALSE(is_legal_utf8("\xf8\x88\x80\x80\x80", 5));
  EXPECT_FALSE(is_legal_utf8("", 0));
  EXPECT_FALSE(is_legal_utf8(nullptr, 1));
}

// Every code point through every encoder and decoder, against Python's codecs.
TEST(UtfConverters, AllCodePointsMatchPythonCodecs)
{
  // In lone, an 'a' follows each surrogate so that no two can join: without it DBFF followed by
  // DC00 would read as a pair. s contains surrogates and needs 'surrogatepass'; t leaves them out
  // and is encoded strictly.
  std::vector<std::string> blobs = python_blobs("s = ''.join(map(chr, range(0x110000)))\n"
                                                "t = ''.join(chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF)\n"
                                                "emit(s.encode('utf-8', 'surrogatepass'))\n"
                                                "emit(t.encode('utf-8'))\n"
                                                "emit(t.encode('utf-16-le'))\n"
                                                "emit(t.encode('utf-32-le'))\n"
                                                "lone = ''.join(chr(c) + 'a' for c in range(0xD800, 0xE000))\n"
                                                "emit(lone.encode('utf-16-le', 'surrogatepass'))\n"
                                                "emit(lone.encode('utf-8', 'surrogatepass'))\n");
  // Has to stop the test on failure, since the next lines index all six blobs.
  ASSERT_EQ(blobs.size(), 6u);
  const std::string &utf8Pass = blobs[0], &utf8 = blobs[1], &utf16 = blobs[2], &utf32 = blobs[3];
  const std::string &lone16 = blobs[4], &lone8 = blobs[5];

  std::u32string every = all_code_points(true), legal = all_code_points(false);
  std::vector<wchar_t> w(every.begin(), every.end()), wl(legal.begin(), legal.end());
  // Sized for the worst case, 4 bytes or 2 units per character, so no conversion can run out of
  // room. The blocks below reuse these buffers and compare only what lies before the end cursor.
  std::vector<char> buf8(w.size() * 4);
  std::vector<char16_t> buf16(w.size() * 2);
  std::vector<wchar_t> buf32(w.size());

  {
    // Lenient mode writes a surrogate as a plain three-byte sequence, as 'surrogatepass' does:
    // U+D800 becomes ED A0 80.
    const wchar_t *src = w.data();
    char *dst = buf8.data();
    ASSERT_EQ(convert_utf32_to_utf8(&src, w.data() + w.size(), &dst, buf8.data() + buf8.size(), utf_lenient), utf_ok);
    EXPECT_EQ(std::string(buf8.data(), dst), utf8Pass);
  }
  {
    const wchar_t *src = wl.data();
    char *dst = buf8.data();
    ASSERT_EQ(convert_utf32_to_utf8(&src, wl.data() + wl.size(), &dst, buf8.data() + buf8.size(), utf_strict), utf_ok);
    EXPECT_EQ(std::string(buf8.data(), dst), utf8);
  }
  {
    const wchar_t *src = wl.data();
    char16_t *dst = buf16.data();
    ASSERT_EQ(convert_utf32_to_utf16(&src, wl.data() + wl.size(), &dst, buf16.data() + buf16.size(), utf_strict), utf_ok);
    EXPECT_EQ(raw_bytes(buf16.data(), dst), utf16);
  }
  {
    const char *src = utf8.data();
    wchar_t *dst = buf32.data();
    ASSERT_EQ(convert_utf8_to_utf32(&src, utf8.data() + utf8.size(), &dst, buf32.data() + buf32.size(), utf_strict), utf_ok);
    EXPECT_EQ(raw_bytes(buf32.data(), dst), utf32);
  }
  {
    const char *src = utf8.data();
    char16_t *dst = buf16.data();
    ASSERT_EQ(convert_utf8_to_utf16(&src, utf8.data() + utf8.size(), &dst, buf16.data() + buf16.size(), utf_strict), utf_ok);
    EXPECT_EQ(raw_bytes(buf16.data(), dst), utf16);
  }
  // Copied into a char16_t string because the bytes of a std::string need not be aligned for
  // 16-bit reads.
  std::u16string in16(utf16.size() / 2, u'\0');
  memcpy(in16.data(), utf16.data(), utf16.size());
  {
    const char16_t *src = in16.data();
    wchar_t *dst = buf32.data();
    ASSERT_EQ(convert_utf16_to_utf32(&src, in16.data() + in16.size(), &dst, buf32.data() + buf32.size(), utf_strict), utf_ok);
    EXPECT_EQ(raw_bytes(buf32.data(), dst), utf32);
  }
  {
    const char16_t *src = in16.data();
    char *dst = buf8.data();
    ASSERT_EQ(convert_utf16_to_utf8(&src, in16.data() + in16.size(), &dst, buf8.data() + buf8.size(), utf_strict), utf_ok);
    EXPECT_EQ(std::string(buf8.data(), dst), utf8);
  }

  // Unpaired surrogates: lenient UTF-16 input passes them through unchanged.
  std::u16string lone(lone16.size() / 2, u'\0');
  memcpy(lone.data(), lone16.data(), lone16.size());
  {
    const char16_t *src = lone.data();
    char *dst = buf8.data();
    // Succeeds although the surrogates are unpaired, because the text ends in 'a'. A high
    // surrogate as the last unit would be reported as exhausted even in lenient mode.
    ASSERT_EQ(convert_utf16_to_utf8(&src, lone.data() + lone.size(), &dst, buf8.data() + buf8.size(), utf_lenient), utf_ok);
    EXPECT_EQ(std::string(buf8.data(), dst), lone8);
  }
  {
    const char16_t *src = lone.data();
    wchar_t *dst = buf32.data();
    ASSERT_EQ(convert_utf16_to_utf32(&src, lone.data() + lone.size(), &dst, buf32.data() + buf32.size(), utf_lenient), utf_ok);
    // One output unit per input unit shows that nothing was joined into a pair; the loop relies on
    // this count.
    ASSERT_EQ(size_t(dst - buf32.data()), lone.size());
    for (size_t i = 0; i < lone.size(); i++)
      ASSERT_EQ(uint32_t(buf32[i]), uint32_t(lone[i]));
  }
}

// Each table row puts the value under test between 'a' and 'b', so the output shows both that the
// text before it was kept and whether conversion went on past it.
TEST(UtfConverters, SurrogatesAndOutOfRangeValues)
{
  struct Case32
  {
    std::vector<uint32_t> in;
    UtfMode mode;
    // Used for the surrogate rows only. For values above 0x10FFFF the two encoders report
    // differently, so the loop works out those results itself.
    UtfResult result;
    // A strict surrogate stops both encoders on it, hence 1. An out-of-range value does not stop
    // them: they reach 3 even when the result is utf_source_illegal.
    size_t consumed;
    // The literals in the rows are split before "b" because a hex escape swallows every hex digit
    // that follows, and 'b' is one.
    std::string out8;
    // Differs from out8 for a lenient surrogate: UTF-8 output keeps it as three bytes, while
    // UTF-16 output replaces it with U+FFFD.
    std::u16string out16;
  } cases[] = {
      {{'a', 0xD800, 'b'}, utf_strict, utf_source_illegal, 1, "a", u"a"},
      {{'a', 0xDFFF, 'b'},
       utf_lenient,
       utf_ok,
       3,
       "a\xed\xbf\xbf"
       "b",
       u"a\xfffd"
       u"b"},
      {{'a', 0x110000, 'b'},
       utf_strict,
       utf_source_illegal,
       3,
       "a\xef\xbf\xbd"
       "b",
       u"ab"},
      {{'a', 0xFFFFFFFF, 'b'},
       utf_lenient,
       utf_source_illegal,
       3,
       "a\xef\xbf\xbd"
       "b",
       u"a\xfffd"
       u"b"},
  };
  for (const Case32 &c : cases)
  {
    std::vector<wchar_t> in(c.in.begin(), c.in.end());
    char out8[32];
    const wchar_t *src = in.data();
    char *dst = out8;
    UtfResult r8 = convert_utf32_to_utf8(&src, in.data() + in.size(), &dst, out8 + 32, c.mode);
    EXPECT_EQ(std::string(out8, dst), c.out8);
    EXPECT_EQ(size_t(src - in.data()), c.consumed);
    char16_t out16[32];
    // The first conversion moved the cursor, so it goes back to the start.
    src = in.data();
    char16_t *dst16 = out16;
    UtfResult r16 = convert_utf32_to_utf16(&src, in.data() + in.size(), &dst16, out16 + 32, c.mode);
    EXPECT_EQ(std::u16string(out16, dst16), c.out16);
    // UTF-8 output substitutes U+FFFD for out-of-range values in both modes and says so;
    // UTF-16 output does so only when lenient, and skips them when strict.
    if (c.in[1] > 0x10FFFF)
    {
      EXPECT_EQ(r8, utf_source_illegal);
      EXPECT_EQ(r16, c.mode == utf_strict ? utf_source_illegal : utf_ok);
    }
    else
    {
      EXPECT_EQ(r8, c.result);
      EXPECT_EQ(r16, c.result);
    }
  }

  // UTF-16 input: a high surrogate as the last unit is exhausted in both modes; an unpaired
  // one is illegal when strict.
  for (UtfMode mode : {utf_strict, utf_lenient})
  {
    const char16_t tail[] = {u'a', 0xD83D};
    const char16_t *src = tail;
    wchar_t out[4];
    wchar_t *dst = out;
    EXPECT_EQ(convert_utf16_to_utf32(&src, tail + 2, &dst, out + 4, mode), utf_source_exhausted);
    // The cursor stays on the high surrogate, so a caller can add more input and resume from
    // there.
    EXPECT_EQ(src, tail + 1);
    char out8[8];
    char *dst8 = out8;
    src = tail;
    EXPECT_EQ(convert_utf16_to_utf8(&src, tail + 2, &dst8, out8 + 8, mode), utf_source_exhausted);
    EXPECT_EQ(src, tail + 1);
  }
  // A low surrogate with no high one before it can never become valid, so it is illegal rather
  // than exhausted.
  const char16_t lowFirst[] = {u'a', 0xDC00, u'b'};
  const char16_t *src = lowFirst;
  wchar_t out[4];
  wchar_t *dst = out;
  EXPECT_EQ(convert_utf16_to_utf32(&src, lowFirst + 3, &dst, out + 4, utf_strict), utf_source_illegal);
  EXPECT_EQ(src, lowFirst + 1);
  // The unit after the high surrogate is already known and is no low one, so more input could not
  // help: illegal, with the cursor still on the first unit.
  const char16_t highThenA[] = {0xD800, u'a'};
  src = highThenA;
  char out8[8];
  char *dst8 = out8;
  EXPECT_EQ(convert_utf16_to_utf8(&src, highThenA + 2, &dst8, out8 + 8, utf_strict), utf_source_illegal);
  EXPECT_EQ(src, highThenA);
}

// The output must hold a whole character: a pair of UTF-16 units or the whole UTF-8 sequence,
// else the converter stops before it with both cursors at that character.
TEST(UtfConverters, TargetExhaustedLeavesCursorsAtTheCharacterThatDidNotFit)
{
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z"; // 1, 2, 3, 4 and 1 bytes
  const std::u32string chars = U"a\u00e9\u20ac\U0001F600z";
  // Running totals after each character: 1, 1+2, 3+3, 6+4, 10+1 bytes. In UTF-16 only the fourth
  // character takes two units, which gives the step from 3 to 5 in the next table.
  const size_t byteEnds[] = {1, 3, 6, 10, 11};
  const size_t unit16Ends[] = {1, 2, 3, 5, 6};
  for (size_t room = 0; room <= 12; room++)
  {
    // The four extra places are not offered to the converter; their '#' must survive.
    std::vector<char> out8(room + 4, '#');
    const wchar_t *src = (const wchar_t *)chars.data();
    char *dst = out8.data();
    UtfResult r = convert_utf32_to_utf8(&src, src + chars.size(), &dst, out8.data() + room, utf_strict);
    size_t fit = 0;
    // Counts the characters that fit whole. With room 5 the ends 1 and 3 fit but 6 does not, so
    // fit is 2, the target stops at 3 and the source at character 2.
    while (fit < 5 && byteEnds[fit] <= room)
      fit++;
    EXPECT_EQ(r, fit == 5 ? utf_ok : utf_target_exhausted) << room;
    EXPECT_EQ(size_t(dst - out8.data()), fit ? byteEnds[fit - 1] : 0) << room;
    EXPECT_EQ(size_t(src - (const wchar_t *)chars.data()), fit);
    for (size_t i = room; i < out8.size(); i++)
      EXPECT_EQ(out8[i], '#') << "wrote past the end, room " << room;

    std::vector<char16_t> out16(room + 4, u'#');
    const char *s8 = text.data();
    char16_t *d16 = out16.data();
    r = convert_utf8_to_utf16(&s8, text.data() + text.size(), &d16, out16.data() + room, utf_strict);
    size_t fit16 = 0;
    // With room 4 the first three characters fill 3 units and the pair needs 2 more, so one unit
    // stays free and the source stops at byte 6, not inside the sequence.
    while (fit16 < 5 && unit16Ends[fit16] <= room)
      fit16++;
    EXPECT_EQ(r, fit16 == 5 ? utf_ok : utf_target_exhausted) << room;
    EXPECT_EQ(size_t(s8 - text.data()), fit16 ? byteEnds[fit16 - 1] : 0) << room;
    for (size_t i = room; i < out16.size(); i++)
      EXPECT_EQ(out16[i], u'#') << "wrote past the end, room " << room;
  }
}

// Text lengths are in bytes, while capacities are in units and include the terminator.
TEST(Utf8ToWcs, Cases)
{
  const char *hello = "h\xc3\xa9llo";
  wchar_t buf[10];
  EXPECT_EQ(utf8_to_wcs(hello, 6, buf, 10), 5);
  EXPECT_EQ(std::wstring(buf), L"h\u00e9llo");
  // Capacity 3 leaves two characters and the terminator. Running out of room is a cut, not a
  // failure, so the count is returned.
  EXPECT_EQ(utf8_to_wcs(hello, 6, buf, 3), 2);
  EXPECT_EQ(std::wstring(buf), L"h\u00e9");
  // Failure returns 0, the same as an empty text, so this return value cannot tell the two apart.
  EXPECT_EQ(utf8_to_wcs("\xc0\x80", 2, buf, 10), 0);
  EXPECT_EQ(utf8_to_wcs("ab\xe2", 3, buf, 10), 0);
  EXPECT_EQ(std::wstring(buf), L"ab"); // the partial text is terminated where it ended
  EXPECT_EQ(utf8_to_wcs("", 0, buf, 10), 0);
  EXPECT_EQ(buf[0], 0);
  // A negative length is refused here, not taken as "up to the terminator" as in utf8_to_wcs_buf.
  EXPECT_EQ(utf8_to_wcs("abc", -1, buf, 10), 0);

  EXPECT_EQ(utf8_text_to_wcs(hello, buf, 10), buf);
  EXPECT_EQ(std::wstring(buf), L"h\u00e9llo");
  // An empty text gives the buffer and a failure gives null, so here the caller can tell them
  // apart.
  EXPECT_EQ(utf8_text_to_wcs("", buf, 10), buf);
  EXPECT_EQ(utf8_text_to_wcs("a\xff", buf, 10), nullptr);
  EXPECT_EQ(utf8_text_to_wcs(nullptr, buf, 10), nullptr);

  char16_t b16[4];
  EXPECT_EQ(utf8_to_utf16("abcdef", 6, b16, 4), 3);
  EXPECT_EQ(std::u16string(b16), u"abc");
  EXPECT_EQ(utf8_to_utf16("\xf0\x9f\x98\x80", 4, b16, 4), 2);
  EXPECT_EQ(utf8_to_utf16("\xf0\x9f\x98\x80", 4, b16, 2), 0); // the pair does not fit: cut, empty
  EXPECT_EQ(b16[0], 0);
}

TEST(WcsToUtf8, Cases)
{
  char buf[16];
  const wchar_t smile[] = {0x1F600, 0};
  EXPECT_EQ(wcs_to_utf8(smile, buf, 16), buf);
  EXPECT_EQ(std::string(buf), "\xf0\x9f\x98\x80");
  const wchar_t surrogate[] = {'a', 0xD800, 0};
  EXPECT_EQ(wcs_to_utf8(surrogate, buf, 16), nullptr);
  EXPECT_EQ(std::string(buf), "a");
  const wchar_t tooHigh[] = {0x110000, 0};
  EXPECT_EQ(wcs_to_utf8(tooHigh, buf, 16), nullptr);
  // The size is in bytes with the terminator: 'h' takes 1 and the accented letter 2, which with
  // the terminator fills all 4.
  EXPECT_EQ(wcs_to_utf8(L"h\u00e9llo", buf, 4), buf); // cut before the 'l'
  EXPECT_EQ(std::string(buf), "h\xc3\xa9");
  EXPECT_EQ(wcs_to_utf8(L"h\u00e9llo", buf, 3), buf); // the two-byte character does not fit
  EXPECT_EQ(std::string(buf), "h");
  EXPECT_EQ(wcs_to_utf8(L"x", buf, 0), nullptr);
  EXPECT_EQ(wcs_to_utf8(nullptr, buf, 16), nullptr);

  EXPECT_EQ(wchar_to_utf8(0x20AC, buf, 16), buf);
  EXPECT_EQ(std::string(buf), "\xe2\x82\xac");
  EXPECT_EQ(wchar_to_utf8(0xDC00, buf, 16), nullptr);

  char two[2];
  EXPECT_STREQ(wchar_to_ascii_char(L'A', two), "A");
  EXPECT_STREQ(wchar_to_ascii_char(0xE9, two), "?");
  // Where wchar_t is signed this is negative; it must still count as outside ASCII, not as a value
  // below 0x80.
  EXPECT_STREQ(wchar_to_ascii_char(wchar_t(-1), two), "?");
  EXPECT_STREQ(wchar_to_ascii_char(0x7F, two), "\x7f");
}

TEST(WcsToUtf8Str, RandomTextsMatchPythonEncoder)
{
  // Code points from every encoded length (surrogates excluded: they are errors).
  std::mt19937 rng(7);
  // A range is drawn first, then a code point in it, so short encodings appear often; a uniform
  // draw over all code points would give mostly four-byte ones. Zero is left out because the texts
  // are passed as NUL-terminated strings.
  const uint32_t ranges[][2] = {{1, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
  std::vector<std::wstring> texts;
  std::string hexLines;
  for (int i = 0; i < 200; i++)
  {
    std::wstring w;
    const int n = int(rng() % 40);
    for (int k = 0; k < n; k++)
    {
      const auto &r = ranges[rng() % 5];
      w.push_back(wchar_t(r[0] + rng() % (r[1] - r[0] + 1)));
    }
    // Texts travel as decimal numbers, one line each, so no text encoding is involved on the way
    // in. An empty text becomes an empty line, and '[:-1]' in the script drops only the piece
    // after the last newline.
    for (wchar_t c : w)
      hexLines += std::to_string(uint32_t(c)) + " ";
    hexLines += "\n";
    texts.push_back(w);
  }
  const auto py = testutil::run_python("import sys\n"
                                       "for line in sys.stdin.read().split('\\n')[:-1]:\n"
                                       "  print(''.join(chr(int(c)) for c in line.split()).encode('utf-8').hex())\n",
                                       {}, hexLines);
  ASSERT_EQ(py.exitCode, 0);
  std::vector<std::string> expected;
  for (size_t at = 0; at < py.out.size();)
  {
    const size_t nl = py.out.find('\n', at);
    expected.push_back(py.out.substr(at, nl - at));
    at = nl + 1;
  }
  // Line i answers text i, so the counts must agree before the loop pairs them by index.
  ASSERT_EQ(expected.size(), texts.size());

  DynString out;
  for (size_t i = 0; i < texts.size(); i++)
  {
    const char *r = wcs_to_utf8_str(out, texts[i].c_str(), -1);
    ASSERT_EQ(r, out.str());
    std::string hex;
    char two[3];
    for (const char *p = r; *p; p++)
    {
      // Without the cast a byte from 0x80 up could be sign-extended where char is signed, and
      // snprintf would keep only "ff" of the longer result.
      snprintf(two, sizeof(two), "%02x", (unsigned char)*p);
      hex += two;
    }
    EXPECT_EQ(hex, expected[i]) << "text " << i;
    // The used size includes the terminator.
    EXPECT_EQ(out.usedSize(), strlen(r) + 1);
  }
}

TEST(WcsToUtf8Str, CountsFailuresAndReuse)
{
  DynString out;
  EXPECT_STREQ(wcs_to_utf8_str(out, L"h\u00e9llo", -1), "h\xc3\xa9llo");
  // Six bytes of text, 1 + 2 + 3, and the terminator.
  EXPECT_EQ(out.usedSize(), 7u);
  // The count is in wide units, not output bytes: two units give three bytes.
  EXPECT_STREQ(wcs_to_utf8_str(out, L"h\u00e9llo", 2), "h\xc3\xa9"); // a count limits the units
  EXPECT_EQ(out.usedSize(), 4u);
  EXPECT_STREQ(wcs_to_utf8_str(out, L"ab\0cd", 5), "ab"); // and stops at a 0 unit within it
  EXPECT_STREQ(wcs_to_utf8_str(out, L"", -1), "");
  EXPECT_EQ(out.usedSize(), 1u);
  EXPECT_STREQ(wcs_to_utf8_str(out, L"abc", 0), "");
  EXPECT_EQ(wcs_to_utf8_str(out, nullptr, -1), nullptr);

  // A counted text with no 0 unit at all: nothing past the count is read (ASan watches).
  wchar_t *bare = new wchar_t[3]{L'x', 0x1F600, L'y'};
  EXPECT_STREQ(wcs_to_utf8_str(out, bare, 3), "x\xf0\x9f\x98\x80y");
  delete[] bare;

  const wchar_t bad[] = {L'o', L'k', 0xD800, L'z', 0};
  EXPECT_EQ(wcs_to_utf8_str(out, bad, -1), nullptr);
  EXPECT_STREQ(out.str(), "ok"); // the part before the fault, terminated
  EXPECT_EQ(out.usedSize(), 3u);
  const wchar_t tooHigh[] = {0x110000, 0};
  EXPECT_EQ(wcs_to_utf8_str(out, tooHigh, -1), nullptr);

  // A long text after short ones grows the same string.
  std::wstring longText(5000, L'\u20ac');
  // Each U+20AC takes three bytes, so 5000 of them make 15,000 and the terminator one more.
  const char *r = wcs_to_utf8_str(out, longText.c_str(), -1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(strlen(r), 15000u);
  EXPECT_EQ(out.usedSize(), 15001u);
}

TEST(Utf8ToWcsMain, ConvertsOnTheMainThreadOnly)
{
  // Must come before the first conversion, since the function's answer depends on which thread is
  // the main one.
  mark_main_thread();
  const wchar_t *w = utf8_to_wcs_main("h\xc3\xa9llo", -1);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::wstring(w), L"h\u00e9llo");
  EXPECT_EQ(std::wstring(utf8_to_wcs_main("abcdef", 3)), L"abc");
  // An empty text yields null just as an ill-formed one does.
  EXPECT_EQ(utf8_to_wcs_main("", -1), nullptr);
  EXPECT_EQ(utf8_to_wcs_main("\xc0\x80", -1), nullptr);
  const std::string big(3000, 'z');
  EXPECT_EQ(std::wstring(utf8_to_wcs_main(big.c_str(), -1)), std::wstring(3000, L'z'));

  std::wstring fromWorker;
  // The result is copied into a string on the worker, and join makes it visible here before it is
  // compared. Off the main thread a placeholder comes back, not null.
  std::thread([&] { fromWorker = utf8_to_wcs_main("abc", -1); }).join();
  EXPECT_EQ(fromWorker, L"???");
}

TEST(Utf8CharCount, Cases)
{
  EXPECT_EQ(utf8_char_count("h\xc3\xa9llo"), 5u);
  EXPECT_EQ(utf8_char_count(nullptr), 0u);
  EXPECT_EQ(utf8_char_count(""), 0u);
  EXPECT_EQ(utf8_char_count("\xf0\x9f\x98\x80!"), 2u);
  EXPECT_EQ(utf8_strlen("h\xc3\xa9llo"), 5u);
}

// Every wrapper, every buffer size: never past the buffer, always terminated, the result a
// prefix of the whole conversion ending on a character boundary.
TEST(Wrappers, EveryCapacityStaysInsideTheBufferAndCutsOnACharacter)
{
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";
  const std::wstring wide = L"a\u00e9\u20ac\U0001F600z";
  const std::u16string u16 = u"a\u00e9\u20ac\U0001F600z";
  constexpr int CANARY = 4;
  for (int cap = 0; cap <= 8; cap++)
  {
    std::vector<wchar_t> w(cap + CANARY, L'#');
    int n = utf8_to_wcs(text.data(), int(text.size()), w.data(), cap);
    // The text has five characters, so capacity 3 gives 2 and capacities from 6 up give 5.
    // Capacity 0 must write nothing at all.
    EXPECT_EQ(n, cap > 0 ? std::min(cap - 1, 5) : 0);
    if (cap > 0)
    {
      EXPECT_EQ(std::wstring(w.data()), wide.substr(0, n));
    }
    for (int i = cap; i < cap + CANARY; i++)
      EXPECT_EQ(w[i], L'#') << cap;

    std::vector<char16_t> b16(cap + CANARY, u'#');
    // The result counts units, not characters. Capacity 5 leaves 4 for text, but after three units
    // the pair does not fit in the last one, so 3 is returned.
    int n16 = utf8_to_utf16(text.data(), int(text.size()), b16.data(), cap);
    if (cap > 0)
    {
      EXPECT_EQ(std::u16string(b16.data()), u16.substr(0, n16));
      EXPECT_FALSE(n16 > 0 && b16[n16 - 1] >= 0xD800 && b16[n16 - 1] <= 0xDBFF) << "pair split at " << cap;
    }
    for (int i = cap; i < cap + CANARY; i++)
      EXPECT_EQ(b16[i], u'#') << cap;

    std::vector<wchar_t> wb(cap + CANARY, L'#');
    wchar_t *r = utf8_to_wcs_buf(wb.data(), cap, text.data(), -1);
    // At capacity 1 this wrapper returns null, while utf8_to_wcs leaves an empty text.
    EXPECT_EQ(r, cap > 1 ? wb.data() : nullptr);
    for (int i = cap; i < cap + CANARY; i++)
      EXPECT_EQ(wb[i], L'#') << cap;
  }
  // The whole text needs 11 bytes and a terminator, so sizes from 12 up hold all of it.
  for (int size = 0; size <= 14; size++)
  {
    std::vector<char> b(size + CANARY, '#');
    char *r = wcs_to_utf8(wide.c_str(), b.data(), size);
    EXPECT_EQ(r, size > 0 ? b.data() : nullptr);
    if (size > 0)
    {
      std::string got(b.data());
      EXPECT_EQ(got, text.substr(0, got.size()));
      // Cut after a whole character, and only when the next one did not fit.
      const size_t ends[] = {0, 1, 3, 6, 10, 11};
      // Finds which character boundary the output ends on. Size 8 leaves 7 bytes: three characters
      // take 6, so k is 3, and the next end, 10, exceeds 7.
      size_t k = 0;
      while (k < 5 && ends[k] != got.size())
        k++;
      // The loop stops at k = 5 without testing that entry, so this check is what catches a length
      // that is no boundary.
      EXPECT_EQ(ends[k], got.size()) << size;
      EXPECT_TRUE(k == 5 || ends[k + 1] > size_t(size - 1)) << size;
    }
    for (int i = size; i < size + CANARY; i++)
      EXPECT_EQ(b[i], '#') << size;
  }
}

TEST(WideCharTab, ConversionsIntoTheGrowableArray)
{
  WideCharTab tab;
  EXPECT_EQ(utf8_to_wcs_tab(tab, "", -1), nullptr);
  EXPECT_EQ(utf8_to_wcs_tab(tab, "abc", 0), nullptr);
  wchar_t *w = utf8_to_wcs_tab(tab, "h\xc3\xa9llo", -1);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::wstring(w), L"h\u00e9llo");
  // In this form the count includes the terminator; in the raw form below it does not.
  EXPECT_EQ(tab.count, 6u);
  w = utf8_to_wcs_tab(tab, "ab\0cd", 5); // stops at the NUL
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::wstring(w), L"ab");
  EXPECT_EQ(tab.count, 3u);
  EXPECT_EQ(utf8_to_wcs_tab(tab, "ok\xc0\x80", -1), nullptr);
  EXPECT_EQ(tab.count, 3u); // "ok" and its terminator: the partial text stays terminated
  EXPECT_EQ(tab.items[2], 0);

  // The raw form converts straight through a NUL. Its terminator lies one place past the count, so
  // w[5] may be read although count is 5.
  w = utf8_to_wcs_tab_raw(tab, "ab\0cd", 5);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(tab.count, 5u);
  EXPECT_EQ(std::wstring(w, 5), std::wstring(L"ab\0cd", 5));
  EXPECT_EQ(w[5], 0);
  // An empty text is a success for the raw form, where utf8_to_wcs_tab returns null.
  w = utf8_to_wcs_tab_raw(tab, "", 0);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(tab.count, 0u);
  EXPECT_EQ(w[0], 0);

  std::string big(5000, 'x');
  w = utf8_to_wcs_tab(tab, big.c_str(), -1);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(tab.count, 5001u);
  EXPECT_GE(tab.capacity, 5001u);
  EXPECT_EQ(wcslen(w), 5000u);
}

TEST(WideCharTab, GrowthAndCapacity)
{
  WideCharTab tab;
  tab.resize(1);
  // The smallest capacity is 4, even when less is asked for.
  EXPECT_EQ(tab.capacity, 4u);
  tab.resize(5); // twice the count below 1024, or the count asked when larger
  // Twice the old count of 1 is only 2, so the 5 asked for wins. In the next step the old count is
  // 5, and twice that gives 10.
  EXPECT_EQ(tab.capacity, 5u);
  tab.resize(6);
  EXPECT_EQ(tab.capacity, 10u);
  for (uint32_t i = 0; i < tab.count; i++)
    tab.items[i] = wchar_t('a' + i);
  tab.resize(2000);
  EXPECT_EQ(tab.items[5], L'f'); // kept across growth
  tab.resize(2001);
  // The old count is 2000, so 2000 + 2001 / 2 = 3000 in whole numbers.
  EXPECT_EQ(tab.capacity, 3000u); // count + (count + 1) / 2 from 1024 on
  tab.resize(0);
  // The minimum of 4 holds for a direct request too; the array is emptied first so that no items
  // are in use.
  tab.setCapacity(2);
  EXPECT_EQ(tab.capacity, 4u);
}

TEST(Utf8ToWcsBuf, Cases)
{
  // Only the first place gets '#', the others start at zero; that is enough to show that a call
  // with size 0 writes nothing.
  wchar_t buf[8] = {L'#'};
  EXPECT_EQ(utf8_to_wcs_buf(buf, 0, "abc", -1), nullptr);
  EXPECT_EQ(buf[0], L'#');
  EXPECT_EQ(utf8_to_wcs_buf(buf, -3, "abc", -1), nullptr);
  // An empty text succeeds here, unlike in utf8_to_wcs_tab and utf8_to_wcs_main.
  EXPECT_EQ(utf8_to_wcs_buf(buf, 8, "", -1), buf);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(utf8_to_wcs_buf(buf, 8, "abc", 2), buf);
  EXPECT_EQ(std::wstring(buf), L"ab");
  EXPECT_EQ(utf8_to_wcs_buf(buf, 8, "\xff", -1), nullptr);
  EXPECT_EQ(utf8_to_wcs_buf(buf, 1, "abc", -1), nullptr); // no room for a unit
}

// A failed conversion leaves the partial text terminated where it ended and a terminator in
// the buffer's last place as well.
TEST(Wrappers, FailureTerminatesAtTheCursorAndAtTheLastPlace)
{
  std::vector<wchar_t> w(8, L'#');
  EXPECT_EQ(utf8_to_wcs("ab\xff", 3, w.data(), 8), 0);
  EXPECT_EQ(std::wstring(w.data()), L"ab");
  EXPECT_EQ(w[7], 0);
  // The places between the two terminators are left as they were.
  EXPECT_EQ(w[3], L'#');

  // Refilled so that zeros left by the previous call cannot satisfy the checks below.
  std::fill(w.begin(), w.end(), L'#');
  EXPECT_EQ(utf8_text_to_wcs("a\xc0\x80", w.data(), 8), nullptr);
  EXPECT_EQ(w[1], 0);
  EXPECT_EQ(w[7], 0);

  std::vector<char16_t> b16(6, u'#');
  // A sequence cut short by the end of the text counts as a failure too, and gets both
  // terminators.
  EXPECT_EQ(utf8_to_utf16("a\xe2", 2, b16.data(), 6), 0);
  EXPECT_EQ(b16[1], 0);
  EXPECT_EQ(b16[5], 0);

  std::vector<char> b(8, '#');
  const wchar_t surrogate[] = {'a', 0xD800, 0};
  EXPECT_EQ(wcs_to_utf8(surrogate, b.data(), 8), nullptr);
  EXPECT_EQ(b[1], '\0');
  EXPECT_EQ(b[7], '\0');
  std::fill(b.begin(), b.end(), '#');
  EXPECT_EQ(wchar_to_utf8(0x110000, b.data(), 8), nullptr);
  EXPECT_EQ(b[7], '\0');
}
