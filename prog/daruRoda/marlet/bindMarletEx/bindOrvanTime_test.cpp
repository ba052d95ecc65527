/*
 * Checks the "orvan.time" and "orvan.iso8601" modules in two ways: fixed rows with edge cases, and
 * a list of times compared with Python's answers under several time zones. Both tests set the zone
 * through ScopedTz, because local conversions depend on the process environment. Script and Python
 * each build one text in the same layout, so a single string comparison covers every conversion.
 */
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanTime.h"

#include "script/stdlib/sdModulesTestUtil.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>

namespace
{
using sdmodulestest::ModulesFixture;

// Sets TZ for the process (and the Python oracle it starts) and restores it.
class ScopedTz
{
public:
  explicit ScopedTz(const char *zone)
  {
    const char *old = getenv("TZ");
    hadOld = old != nullptr;
    // Copied at once, since the setenv below may invalidate the pointer getenv returned.
    if (old)
      saved = old;
    setenv("TZ", zone, 1);
    // Makes the C library reread TZ; localtime_r is not required to do so by itself.
    tzset();
  }
  ~ScopedTz()
  {
    // An unset TZ and an empty one mean different things to the C library, so the flag decides
    // between restoring and removing.
    if (hadOld)
      setenv("TZ", saved.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  bool hadOld = false;
  std::string saved;
};

class OrvanTime : public ModulesFixture
{
protected:
  void SetUp() override
  {
    ModulesFixture::SetUp();
    ASSERT_TRUE(bindmarlet::bind_orvan_time(*mods));
    ASSERT_TRUE(bindmarlet::bind_orvan_iso8601(*mods));
  }
  std::string run(const std::string &body) { return runWithModules({{"orvan.time", "tm"}, {"orvan.iso8601", "iso"}}, body); }
};

struct Row
{
  const char *body;
  const char *expected;
};

TEST_F(OrvanTime, ExportRowsAndEdges)
{
  // Pins the zone so that the local rows have fixed answers too.
  ScopedTz utc("UTC");
  // The table row works out as follows: the string month reads as 0, January, and day 2.9 as 2, so
  // the time is 2000-01-02 01:02:03, or 946684800 + 86400 + 3723 = 946774923. Parsing the epoch
  // text gives null because 0 stands for invalid, and formatting -5 milliseconds gives the epoch.
  // The bound of 60000000 microseconds allows a slow machine one minute between the two clock
  // calls.
  const Row rows[] = {
      {"let u = tm.unixtime_to_utc_timetbl(0)\nreturn $\"{u.year} {u.month} {u.day} {u.hour} {u.min} {u.sec} {u.dayOfWeek}\"",
       "\"1970 0 1 0 0 0 4\""},
      {"return [tm.utc_timetbl_to_unixtime({}), tm.local_timetbl_to_unixtime({})]", "[0, 0]"},
      // A string month reads as the default 0; floats are truncated; dayOfWeek is not read.
      {"return tm.utc_timetbl_to_unixtime({year = 2000, month = \"5\", day = 2.9, hour = 1, min = 2, sec = 3, dayOfWeek = 6})",
       "946774923"},
      {"return [iso.parse_msec(\"1970-01-01T00:00:00Z\"), iso.parse_msec(\"not a date\"), "
       "iso.parse_unix_time(\"2024-01-02T03:04:05.678Z\")]",
       "[null, null, 1704164645]"},
      {"return [iso.format_msec(0), iso.format_msec(-5), iso.format_msec(1500), iso.format_unix_time(1704164645)]",
       "[\"1970-01-01T00:00:00Z\", \"1970-01-01T00:00:00Z\", \"1970-01-01T00:00:01.500Z\", \"2024-01-02T03:04:05Z\"]"},
      {"return iso.format_unix_time(9223372036854775807) != null", "true"},
      // A time the C library cannot convert gives null; a text past 64 bytes gives "".
      {"return [tm.unixtime_to_utc_timetbl(100000000000000000), tm.unixtime_to_local_timetbl(-100000000000000000)]",
       "[null, null]"},
      {"return [tm.format_unixtime(\"%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y\", 0), tm.format_unixtime(\"%Y-%m-%d\", 0)]",
       "[\"\", \"1970-01-01\"]"},
      {"let r = tm.ref_time_ticks()\nlet d = tm.get_time_usec(r)\nreturn d >= 0 && d < 60000000", "true"},
      // A reference older than 2^31 microseconds wraps the 32-bit result.
      {"return tm.get_time_usec(tm.ref_time_ticks() - 2200000000000) < 0", "true"},
      {"return [typeof tm.get_time_msec(), tm.get_local_unixtime() > 1700000000]", "[\"integer\", true]"},
      {"return tm.format_unixtime(1, 2)", "ERROR: Wrong argument type, expected 'string', got 'integer'"},
      {"return tm.unixtime_to_utc_timetbl(\"0\")", "ERROR: parameter 1 has an invalid type 'string' ; expected: 'integer'"},
      {"return tm.utc_timetbl_to_unixtime([])", "ERROR: parameter 1 has an invalid type 'array' ; expected: 'table'"},
      {"return iso.parse_msec(5)", "ERROR: parameter 1 has an invalid type 'integer' ; expected: 'string'"},
  };
  for (const Row &row : rows)
    EXPECT_EQ(run(row.body), row.expected) << row.body;
}

// Tables, round trips, strftime texts and ISO texts under several zones against Python's
// time, calendar and datetime.
TEST_F(OrvanTime, MatchesPythonUnderSeveralZones)
{
  // Includes times on both sides of clock changes: 1710054000 and 1730613600 are New York's in
  // 2024, and 1712415600 is Lord Howe's autumn one. Others lie at the epoch, at the 32-bit limit
  // 2147483647 and at 253402300799, the last second of year 9999.
  const char *times = "[-1, 0, 1, 86399, -946771207, -2208988800, 1710053999, 1710054000, 1730611800, 1730613599, "
                      "1730613600, 1712415599, 1712415600, 1712417400, 1728143999, 1728144000, 1728145800, "
                      "2147483647, 2147483648, 4102444800, 253402300799, 1704164645]";
  // Writes one line per time with fields split by "|": local table, UTC table, both converted
  // back, the strftime text, the ISO text, and that text parsed again.
  const std::string script = std::string("let out = []\nforeach (t in ") + times +
                             ") {\n"
                             "  let l = tm.unixtime_to_local_timetbl(t), u = tm.unixtime_to_utc_timetbl(t)\n"
                             "  out.append($\"{l.year} {l.month} {l.day} {l.hour} {l.min} {l.sec} {l.dayOfWeek}|"
                             "{u.year} {u.month} {u.day} {u.hour} {u.min} {u.sec} {u.dayOfWeek}|"
                             "{tm.local_timetbl_to_unixtime(l)}|{tm.utc_timetbl_to_unixtime(u)}|"
                             "{tm.format_unixtime(\"%Y-%m-%d %H:%M:%S %Z %z %j %a\", t)}|"
                             "{iso.format_unix_time(t)}|{iso.parse_unix_time(iso.format_unix_time(t))}\")\n"
                             "}\nreturn \"\\n\".join(out)";
  // Python counts months from 1 and weekdays from Monday as 0, so tbl subtracts 1 from the month
  // and maps Sunday from 6 to (6 + 1) % 7 = 0. For times up to 0 it expects the epoch text and
  // null, as the module gives. The printed quotes match those run() puts around a string result,
  // and the empty end avoids a trailing newline.
  const std::string model =
      std::string("import time, calendar, datetime\n"
                  "out = []\n"
                  "def tbl(s): return '%d %d %d %d %d %d %d' % (s.tm_year, s.tm_mon - 1, s.tm_mday, "
                  "s.tm_hour, s.tm_min, s.tm_sec, (s.tm_wday + 1) % 7)\n"
                  "for t in ") +
      times +
      ":\n"
      "  l, u = time.localtime(t), time.gmtime(t)\n"
      "  back = int(time.mktime((l.tm_year, l.tm_mon, l.tm_mday, l.tm_hour, l.tm_min, l.tm_sec, 0, 0, -1)))\n"
      "  iso = datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ')"
      " if t > 0 else '1970-01-01T00:00:00Z'\n"
      "  out.append('|'.join([tbl(l), tbl(u), str(back), str(calendar.timegm(u)),"
      " time.strftime('%Y-%m-%d %H:%M:%S %Z %z %j %a', l), iso, str(t) if t > 0 else 'null']))\n"
      "print('\"' + '\\n'.join(out) + '\"', end='')\n";
  // The zones cover no offset, a fixed half-hour offset, a one-hour daylight-saving shift and a
  // half-hour one.
  for (const char *zone : {"UTC", "Asia/Kolkata", "America/New_York", "Australia/Lord_Howe"})
  {
    // Must be set before Python starts, since the child process inherits TZ, and stay set until
    // the script has run.
    ScopedTz tz(zone);
    testutil::ProcessResult oracle = testutil::run_python(model);
    ASSERT_EQ(oracle.exitCode, 0) << zone;
    EXPECT_EQ(run(script), oracle.out) << zone;
  }
}
} // namespace
