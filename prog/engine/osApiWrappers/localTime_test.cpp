#include "prog/engine/osApiWrappers/localTime.h"

#include "testing/testUtil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <time.h>
#include <tuple>

namespace
{
using Fields = std::tuple<int, int, int, int, int, int>;

Fields fields_of(const LocalDateTime &t)
{
  return {t.year, t.month, t.day, t.hour, t.minute, t.second};
}

// Python's localtime of "now", taken between two readings of ours: its fields must
// lie between them (they differ only when a second ticks over meanwhile).
void expect_matches_python_localtime()
{
  LocalDateTime before, after;
  ASSERT_EQ(get_local_time(&before), 0);
  testutil::ProcessResult r = testutil::run_python(
      "import time; t = time.localtime(); print(t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec)");
  ASSERT_EQ(get_local_time(&after), 0);
  ASSERT_EQ(r.exitCode, 0);

  int y, mo, d, h, mi, s;
  ASSERT_EQ(sscanf(r.out.c_str(), "%d %d %d %d %d %d", &y, &mo, &d, &h, &mi, &s), 6) << r.out;
  Fields python{y, mo, d, h, mi, s};
  EXPECT_LE(fields_of(before), python);
  EXPECT_LE(python, fields_of(after));
  EXPECT_EQ(before.microsecond, 0u);
}

// Sets TZ for this process and the Python child, and restores it afterwards.
class ScopedTimeZone
{
public:
  explicit ScopedTimeZone(const char *zone)
  {
    const char *old = getenv("TZ");
    hadOld = old != nullptr;
    if (hadOld)
      oldValue = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone()
  {
    if (hadOld)
      setenv("TZ", oldValue.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  bool hadOld = false;
  std::string oldValue;
};
} // namespace

TEST(LocalTime, MatchesPythonLocaltime)
{
  expect_matches_python_localtime();
}

TEST(LocalTime, FollowsTheTimeZone)
{
  // Zones with half-hour and negative offsets, and UTC.
  for (const char *zone : {"UTC", "Asia/Kolkata", "America/St_Johns", "Pacific/Chatham"})
  {
    SCOPED_TRACE(zone);
    ScopedTimeZone tz(zone);
    expect_matches_python_localtime();
  }
}

TEST(LocalTime, NullRecordIsRejected)
{
  EXPECT_EQ(get_local_time(nullptr), -1);
}
