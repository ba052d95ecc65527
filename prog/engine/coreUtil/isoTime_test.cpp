/*
 * Checks the ISO-8601 parser and formatter against two outside references, Python's datetime and
 * GNU date, run as child processes. Accepted texts go to each oracle in one batch, one per line,
 * and the answers are matched back by position, so the loop that builds the input and the loop
 * that reads the output must skip the same rows. Rejected texts, the success flag, explicit
 * lengths and cut output are tested against fixed values. The last test formats generated values,
 * compares them with Python and parses them back.
 */
#include "prog/engine/coreUtil/isoTime.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "testing/testUtil.h"

namespace
{
// An accepted text and what each outside oracle is asked instead. nullptr: the
// input itself; "": this oracle cannot read the form (Python has no leap second or
// reduced dates; GNU date reads "2024" as a time and a trailing "T.." as a zone).
struct Accepted
{
  const char *input;
  const char *pythonText;
  const char *dateText;
  int extraMsec; // added to the oracle's value (the leap second)
};

// Shortened forms spell out for the oracles the parts the parser fills in by default. The
// leap-second rows ask for second 59 and add 999. The last row rests on GNU date alone; its UTC
// moment already falls in the year 10000.
const Accepted ACCEPTED[] = {
    {"2024-05-01T10:30:45.5+02:00", nullptr, nullptr, 0},
    {"2024-05-01T12:00:00+02:00", nullptr, nullptr, 0},
    {"2024-05-01T10:00:00Z", nullptr, nullptr, 0},
    {"2024-02-29T12:00:00Z", nullptr, nullptr, 0},
    {"2000-02-29", nullptr, nullptr, 0},
    {"2024", "2024-01-01", "2024-01-01T00:00Z", 0},
    {"2024T10", "2024-01-01T10:00", "2024-01-01T10:00Z", 0},
    {"2024-05", "2024-05-01", "2024-05-01T00:00Z", 0},
    {"2024-05T10", "2024-05-01T10:00", "2024-05-01T10:00Z", 0},
    {"20240501", nullptr, nullptr, 0},
    {"20240501T103045Z", nullptr, "2024-05-01T10:30:45Z", 0},
    {"20240501T1030", nullptr, "2024-05-01T10:30Z", 0},
    {"2024-05-01T1030", nullptr, "2024-05-01T10:30Z", 0},
    {"2024-05-01T103045", nullptr, "2024-05-01T10:30:45Z", 0},
    {"2024-05-01T10:30:45Z", nullptr, nullptr, 0},
    {"2024-05-01T10Z", nullptr, "2024-05-01T10:00Z", 0},
    {"2024-05-01T10", nullptr, "2024-05-01T10:00Z", 0},
    {"2024-05-01T10:30+02", nullptr, nullptr, 0},
    {"2024-05-01T10:30:45.5Z", nullptr, nullptr, 0},
    {"2024-05-01T10:30:45,123456Z", nullptr, nullptr, 0},
    {"2024-05-01T10:30:45.999999", nullptr, "2024-05-01T10:30:45.999Z", 0},
    {"2024-05-01T10:30:45.07-07:30", nullptr, nullptr, 0},
    {"2024-05-01T23:59:60Z", "2024-05-01T23:59:59+00:00", "2024-05-01T23:59:59Z", 999},
    {"2024-05-01T23:59:60.25Z", "2024-05-01T23:59:59+00:00", "2024-05-01T23:59:59Z", 999},
    {"2024-05-01T10:00+14:00", nullptr, nullptr, 0},
    {"2024-05-01T10:00-14:59", nullptr, nullptr, 0},
    {"2024-05-01T10:00-00:00", nullptr, nullptr, 0},
    {"2024-05-01T10:00+0530", nullptr, nullptr, 0},
    {"1970-01-01T00:00:00Z", nullptr, nullptr, 0},
    {"1970-01-01T01:00:00+01:00", nullptr, nullptr, 0},
    {"1970-01-01T00:00:00+01:00", nullptr, nullptr, 0},
    {"1972-06-30T23:59:59.001Z", nullptr, nullptr, 0},
    {"9999-12-31T23:59:59.999Z", nullptr, nullptr, 0},
    {"9999-12-31T23:59:59-14:00", "", nullptr, 0},
};

// Only a null column falls back to the input. An empty one is returned as it is, and callers take
// that as a sign to skip the oracle.
const char *oracle_text(const Accepted &a, const char *column)
{
  return column ? column : a.input;
}

// Counts only lines ended by a newline; text after the last newline is dropped.
std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

// Python's datetime reading each line (naive text taken as UTC), milliseconds per line.
std::vector<std::string> python_msec(const std::string &input)
{
  // The input ends in a newline, so the split leaves an empty last piece that [:-1] removes. Floor
  // division by one millisecond cuts finer digits, so .123456 counts as 123, just as the parser
  // truncates.
  const char *code = "import sys, datetime\n"
                     "utc = datetime.timezone.utc\n"
                     "epoch = datetime.datetime(1970, 1, 1, tzinfo=utc)\n"
                     "for s in sys.stdin.read().split('\\n')[:-1]:\n"
                     "    d = datetime.datetime.fromisoformat(s)\n"
                     "    d = d if d.tzinfo else d.replace(tzinfo=utc)\n"
                     "    print((d - epoch) // datetime.timedelta(milliseconds=1))\n";
  testutil::ProcessResult r = testutil::run_python(code, {}, input);
  return r.exitCode == 0 ? lines_of(r.out) : std::vector<std::string>{};
}

// With -u, texts without a zone are read as UTC, and "-f -" takes one date per line from standard
// input. "%s%3N" prints seconds and three millisecond digits with nothing between, so 1.5 seconds
// reads as the number 1500.
std::vector<std::string> date_msec(const std::string &input)
{
  testutil::ProcessResult r = testutil::run_process({"date", "-u", "-f", "-", "+%s%3N"}, input);
  return r.exitCode == 0 ? lines_of(r.out) : std::vector<std::string>{};
}

// The size must lie between 1 and 64: the buffer holds 64 bytes, and with 0 nothing would be
// written to it before it is read.
std::string format(int64_t msec, size_t size = 64)
{
  char buf[64];
  iso8601_format_msec(msec, buf, size);
  return buf;
}
} // namespace

TEST(Iso8601, AcceptedTextsMatchPythonAndGnuDate)
{
  std::string pythonIn, dateIn;
  for (const Accepted &a : ACCEPTED)
  {
    // A skipped row adds no line, so the two batches can have different lengths.
    if (*oracle_text(a, a.pythonText))
      pythonIn += std::string(oracle_text(a, a.pythonText)) + "\n";
    if (*oracle_text(a, a.dateText))
      dateIn += std::string(oracle_text(a, a.dateText)) + "\n";
  }
  std::vector<std::string> py = python_msec(pythonIn), gnu = date_msec(dateIn);
  // A failed oracle run gives no lines at all, which must stop the test rather than pass for a
  // result.
  ASSERT_FALSE(py.empty());
  ASSERT_FALSE(gnu.empty());

  // Each oracle has its own index, advanced only on rows that were sent to it; a shared one would
  // pair answers with the wrong texts.
  size_t pi = 0, di = 0;
  for (const Accepted &a : ACCEPTED)
  {
    bool ok = false;
    int64_t got = iso8601_parse_msec(a.input, &ok);
    EXPECT_TRUE(ok) << a.input;
    int oracles = 0;
    if (*oracle_text(a, a.pythonText))
    {
      ASSERT_LT(pi, py.size());
      EXPECT_EQ(got, strtoll(py[pi++].c_str(), nullptr, 10) + a.extraMsec) << a.input << " (python)";
      ++oracles;
    }
    if (*oracle_text(a, a.dateText))
    {
      ASSERT_LT(di, gnu.size());
      EXPECT_EQ(got, strtoll(gnu[di++].c_str(), nullptr, 10) + a.extraMsec) << a.input << " (date)";
      ++oracles;
    }
    // Guards the table itself: a row with both columns empty would otherwise be compared with
    // nothing.
    EXPECT_GT(oracles, 0) << a.input;
  }
}

TEST(Iso8601, EquivalentFormsGiveTheSameValue)
{
  EXPECT_EQ(iso8601_parse_msec("20240501T103045Z"), iso8601_parse_msec("2024-05-01T10:30:45Z"));
  EXPECT_EQ(iso8601_parse_msec("2024-05-01T12:00:00+02:00"), iso8601_parse_msec("2024-05-01T10:00:00Z"));
  EXPECT_EQ(iso8601_parse_msec("2024-05-01T10:30:45.5+02:00"), iso8601_parse_msec("2024-05-01T08:30:45.500Z"));
  // The leap second has no millisecond of its own, so it shares the last one of the minute.
  EXPECT_EQ(iso8601_parse_msec("2024-05-01T23:59:60Z"), iso8601_parse_msec("2024-05-01T23:59:59.999Z"));
}

TEST(Iso8601, RejectsMalformedTextWithZeroAndAFalseFlag)
{
  // The date cases sit on the edges of the rules: 2100 divides by 100 but not by 400 and so has no
  // 29 February, while "1969" is well formed and fails only because its seconds are negative.
  const char *rejected[] = {
      "",
      "202",
      "2024-",
      "2024-1",
      "2024x",
      "2024-05-",
      "2024-05-T10",
      "202405",
      "202405T10",
      "2024-0510",
      "2024-05-01T",
      "2024-05-01T1",
      "2024-05-01T10:",
      "2024-05-01T10:3045",
      "2024-05-01T1030:45",
      "2024-05-01T10:30:4",
      "2024-05-01Z",
      "2024-05-01 10:30",
      "2024-05-01t10:30:45Z",
      "2024-05-01T10:30:45z",
      " 2024-05-01",
      "2024-05-01T10:30:45Z ",
      "2024-05-01T10:30:45ZZ",
      "2024-05-01T10:30:45.Z",
      "2024-05-01T10:30:45.",
      "2024-05-01T10:30.5Z",
      "2024-05-01T10.5",
      "2024-05-01T23:59:61Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T10:60Z",
      "2024-05-01T10:00+15:00",
      "2024-05-01T10:00+5",
      "2024-05-01T10:00+05:3",
      "2024-05-01T10:00+05:30x",
      "2024-05-01T10:00+05x",
      "2024-05-01T10:00+05:60",
      "2024-05-01T10:00+05:30:00",
      "2024-05-01T10:00+",
      "2023-02-29",
      "2100-02-29",
      "2024-13-01",
      "2024-00-01",
      "2024-05-00",
      "2024-04-31",
      "20240431",
      "1969-12-31T23:59:59Z",
      "0000-01-01",
      "1969",
      "２０２４",
  };
  for (const char *text : rejected)
  {
    // Starts as true so that the check below proves the parser cleared it.
    bool ok = true;
    EXPECT_EQ(iso8601_parse_msec(text, &ok), 0) << '"' << text << '"';
    EXPECT_FALSE(ok) << '"' << text << '"';
  }
}

TEST(Iso8601, TellsTheEpochFromAFailureThroughTheFlag)
{
  bool ok = false;
  EXPECT_EQ(iso8601_parse_msec("1970-01-01T00:00:00Z", &ok), 0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(iso8601_parse_msec("1970-01-01T01:00:00+01:00", &ok), 0);
  EXPECT_TRUE(ok);
  // Midnight at +01:00 is an hour before the epoch, a valid negative result, so the sign alone
  // cannot signal an error.
  EXPECT_EQ(iso8601_parse_msec("1970-01-01T00:00:00+01:00", &ok), -3600000);
  EXPECT_TRUE(ok);
  EXPECT_EQ(iso8601_parse_msec("1970-13-01", &ok), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(iso8601_parse_msec(nullptr, &ok), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(iso8601_parse_msec("1970-01-01T00:00:01Z"), 1000); // the flag is optional
}

TEST(Iso8601, ParsesExactlyTheGivenLength)
{
  const char text[] = "2024-05-01T10:30:45Zjunk";
  bool ok = false;
  // Length 20 ends just after the 'Z' and 19 just before it. Both are accepted, as a text without
  // a zone counts as UTC; 21 takes in the 'j' and fails.
  EXPECT_EQ(iso8601_parse_msec_len(text, 20, &ok), iso8601_parse_msec("2024-05-01T10:30:45Z"));
  EXPECT_TRUE(ok);
  EXPECT_EQ(iso8601_parse_msec_len(text, 19, &ok), iso8601_parse_msec("2024-05-01T10:30:45"));
  EXPECT_TRUE(ok);
  EXPECT_EQ(iso8601_parse_msec_len(text, 21, &ok), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(iso8601_parse_msec_len(text, -1, &ok), 0);
  EXPECT_FALSE(ok);
  // The given length ends the text, not a NUL: the fifth byte is a NUL and is refused like any
  // other stray character.
  EXPECT_EQ(iso8601_parse_msec_len("2024\0", 5, &ok), 0);
  EXPECT_FALSE(ok);
}

TEST(Iso8601, FormatsTheDocumentedValues)
{
  struct Case
  {
    int64_t msec;
    const char *text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-5, "1970-01-01T00:00:00Z"},
      {INT64_MIN, "1970-01-01T00:00:00Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {1500, "1970-01-01T00:00:01.500Z"},
      {86400000, "1970-01-02T00:00:00Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "10000-01-01T00:00:00Z"},
  };
  // The last two rows are one millisecond apart. The year then takes five digits, since the
  // format's width of four is a minimum.
  for (const Case &c : cases)
    EXPECT_EQ(format(c.msec), c.text) << c.msec;
  // Only asks for some text, without fixing which year it shows.
  EXPECT_FALSE(format(INT64_MAX).empty());
}

TEST(Iso8601, FormatCutsAtTheBufferSize)
{
  char buf[16];
  memset(buf, 'x', sizeof(buf));
  // Size 10 leaves room for nine characters and the NUL, and the byte just past them must keep its
  // 'x'. With size 0 not even a NUL may be written.
  iso8601_format_msec(1500, buf, 10);
  EXPECT_STREQ(buf, "1970-01-0");
  EXPECT_EQ(buf[10], 'x');
  buf[0] = 'q';
  iso8601_format_msec(1500, buf, 0);
  EXPECT_EQ(buf[0], 'q');
}

TEST(Iso8601, FormatMatchesPythonAndParsesBack)
{
  // Values spread over the whole four-digit-year range, plus whole seconds.
  std::vector<int64_t> values;
  // A fixed start value gives the same values on each run. It must not be zero, because the shifts
  // and XORs below would then yield zero forever.
  uint64_t x = 0x243F6A8885A308D3ull;
  for (int i = 0; i < 2000; ++i)
  {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The remainder plus 1 is at least 1, which avoids the values that formatting turns into the
    // epoch.
    int64_t v = int64_t(x % 253402300799999ull) + 1;
    // Every fourth value moves up to the next whole second, 1234 to 2000, to cover the form
    // without a fraction.
    values.push_back(i % 4 == 0 ? v - v % 1000 + 1000 : v);
  }
  std::string input;
  for (int64_t v : values)
    input += std::to_string(v) + "\n";
  // Adds the fraction only when it is not zero, the same rule the formatter follows.
  const char *code = "import sys, datetime\n"
                     "epoch = datetime.datetime(1970, 1, 1)\n"
                     "for v in map(int, sys.stdin.read().split()):\n"
                     "    d = epoch + datetime.timedelta(milliseconds=v)\n"
                     "    ms = v % 1000\n"
                     "    print(d.strftime('%Y-%m-%dT%H:%M:%S').rjust(19, '0') + ('.%03d' % ms if ms else '') + 'Z')\n";
  testutil::ProcessResult r = testutil::run_python(code, {}, input);
  ASSERT_EQ(r.exitCode, 0);
  std::vector<std::string> expected = lines_of(r.out);
  // Results are paired by index, so a missing line would shift every comparison after it.
  ASSERT_EQ(expected.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i)
  {
    const std::string text = format(values[i]);
    ASSERT_EQ(text, expected[i]) << values[i];
    bool ok = false;
    // Parsing back must give the exact value, which shows that no millisecond is lost in either
    // direction.
    ASSERT_EQ(iso8601_parse_msec(text.c_str(), &ok), values[i]) << text;
    ASSERT_TRUE(ok);
  }
}
