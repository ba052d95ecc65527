/*
 * Converts between ISO-8601 text and signed 64-bit milliseconds since the epoch. For parsing, a
 * reader walks the text once and fills a set of fields, then timegm turns them into seconds and
 * the zone offset is subtracted last. Formatting goes back through gmtime_r and writes a fraction
 * only when there is one. A negative parse result does not survive formatting, which writes the
 * epoch for it.
 */
#include "prog/engine/coreUtil/isoTime.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

namespace
{
constexpr int MAX_ZONE_HOURS = 14;
constexpr int LEAP_SECOND = 60;
constexpr int LEAP_SECOND_MSEC = 999;
constexpr int DAYS_IN_MONTH[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr const char *EPOCH_TEXT = "1970-01-01T00:00:00Z";

bool is_digit(char c)
{
  // Compares character codes directly, so the locale plays no part and bytes of multibyte digits
  // are refused.
  return c >= '0' && c <= '9';
}

bool is_leap_year(int year)
{
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The defaults stand for parts the text leaves out: "2024" keeps month 1, day 1 and midnight UTC.
struct Fields
{
  int year = 0, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0, msec = 0;
  int offsetSeconds = 0;
};

// Left-to-right reader over the text; every method answers false as soon as the
// text does not fit, and the parse gives up at the first false.
class IsoReader
{
public:
  IsoReader(const char *text, int64_t length) : p(text), end(text + length) {}

  bool parse(Fields &f) { return parseDate(f) && parseAfterDate(f); }

private:
  const char *p;
  const char *end;

  bool atEnd() const { return p == end; }
  int64_t remaining() const { return end - p; }
  bool peekIs(char c) const { return !atEnd() && *p == c; }
  bool atZone() const { return peekIs('Z') || peekIs('+') || peekIs('-'); }

  bool skip(char c)
  {
    if (!peekIs(c))
      return false;
    ++p;
    return true;
  }

  // Checks the remaining length before touching any byte, and changes the position and value only
  // when all the digits are there.
  bool readDigits(int count, int &value)
  {
    if (remaining() < count)
      return false;
    int v = 0;
    for (int i = 0; i < count; ++i)
    {
      if (!is_digit(p[i]))
        return false;
      v = v * 10 + (p[i] - '0');
    }
    p += count;
    value = v;
    return true;
  }

  // The value is stored before the range test, so after a false result it may be out of range and
  // must not be used.
  bool readRanged(int &value, int lo, int hi) { return readDigits(2, value) && value >= lo && value <= hi; }

  bool parseDate(Fields &f)
  {
    if (!readDigits(4, f.year))
      return false;
    if (atEnd() || peekIs('T'))
      return true;
    if (skip('-'))
      return parseExtendedMonthDay(f);
    // Without a dash both month and day must follow: "202405" fails because no digits are left for
    // the day.
    if (is_digit(*p))
      return readRanged(f.month, 1, 12) && readDay(f);
    return false;
  }

  bool parseExtendedMonthDay(Fields &f)
  {
    if (!readRanged(f.month, 1, 12))
      return false;
    if (atEnd() || peekIs('T'))
      return true;
    return skip('-') && readDay(f);
  }

  bool readDay(Fields &f)
  {
    // The month indexes the table, so it must already have passed the 1 to 12 check. February 2024
    // gives 28 + 1.
    int days = DAYS_IN_MONTH[f.month - 1] + (f.month == 2 && is_leap_year(f.year) ? 1 : 0);
    return readRanged(f.day, 1, days);
  }

  bool parseAfterDate(Fields &f)
  {
    if (atEnd())
      return true;
    return skip('T') && parseTime(f);
  }

  bool parseTime(Fields &f)
  {
    if (!readRanged(f.hour, 0, 23))
      return false;
    if (atEnd() || atZone())
      return parseZoneOrEnd(f);

    bool extended = skip(':');
    if (!readRanged(f.minute, 0, 59))
      return false;
    if (atEnd() || atZone())
      return parseZoneOrEnd(f);

    // The seconds use the same form as the minutes: both with ':' or neither.
    if (extended != skip(':'))
      return false;
    if (!readRanged(f.second, 0, LEAP_SECOND))
      return false;
    if (peekIs('.') || peekIs(','))
    {
      ++p;
      if (!readFraction(f))
        return false;
    }
    // Any fraction is overridden: 23:59:60.25 becomes 23:59:59.999.
    if (f.second == LEAP_SECOND)
    {
      f.second = LEAP_SECOND - 1;
      f.msec = LEAP_SECOND_MSEC;
    }
    return parseZoneOrEnd(f);
  }

  // Digits up to the first non-digit; the first three give milliseconds, the rest
  // are truncated away.
  bool readFraction(Fields &f)
  {
    if (atEnd() || !is_digit(*p))
      return false;
    int weight = 100;
    for (; !atEnd() && is_digit(*p); ++p)
    {
      f.msec += (*p - '0') * weight;
      // The weight runs 100, 10, 1, then 0, so ".07" gives 70 and digits after the third add
      // nothing.
      weight /= 10;
    }
    return true;
  }

  bool parseZoneOrEnd(Fields &f)
  {
    if (atEnd())
      return true;
    if (skip('Z'))
      return atEnd();
    // The sign has to be looked at before skip() moves past it.
    int sign = peekIs('-') ? -1 : 1;
    if (!skip('+') && !skip('-'))
      return false;
    int hours = 0, minutes = 0;
    if (!readRanged(hours, 0, MAX_ZONE_HOURS))
      return false;
    // A single leftover character is not read as minutes; it fails the atEnd() check below, as in
    // "+05x".
    if (remaining() >= 2)
    {
      skip(':');
      if (!readRanged(minutes, 0, 59))
        return false;
    }
    f.offsetSeconds = sign * (hours * 3600 + minutes * 60);
    return atEnd();
  }
};

bool fields_to_epoch_seconds(const Fields &f, int64_t &seconds)
{
  // tm counts years from 1900 and months from 0. timegm reads it as UTC whatever the local zone,
  // and a time before 1970 comes out negative and is refused.
  tm t = {};
  t.tm_year = f.year - 1900;
  t.tm_mon = f.month - 1;
  t.tm_mday = f.day;
  t.tm_hour = f.hour;
  t.tm_min = f.minute;
  t.tm_sec = f.second;
  time_t s = timegm(&t);
  if (s < 0)
    return false;
  seconds = int64_t(s);
  return true;
}
} // namespace

int64_t iso8601_parse_msec_len(const char *text, int64_t length, bool *ok)
{
  // Cleared first, so each early return below reports failure.
  if (ok)
    *ok = false;
  if (!text || length < 0)
    return 0;

  Fields f;
  IsoReader reader(text, length);
  int64_t seconds = 0;
  if (!reader.parse(f) || !fields_to_epoch_seconds(f, seconds))
    return 0;

  // The 1970 check above is on the fields as written, so a positive zone offset in
  // the first hours of 1970 gives a (correct) negative value.
  if (ok)
    *ok = true;
  // Written time is UTC plus offset: midnight of 1970-01-01 at +01:00 gives (0 - 3600) * 1000 =
  // -3600000.
  return (seconds - f.offsetSeconds) * 1000 + f.msec;
}

int64_t iso8601_parse_msec(const char *text, bool *ok)
{
  if (!text)
  {
    if (ok)
      *ok = false;
    return 0;
  }
  return iso8601_parse_msec_len(text, int64_t(strlen(text)), ok);
}

void iso8601_format_msec(int64_t msec, char *buf, size_t size)
{
  // Also keeps the division and remainder below free of negative operands.
  if (msec <= 0)
  {
    snprintf(buf, size, "%s", EPOCH_TEXT);
    return;
  }
  time_t seconds = time_t(msec / 1000);
  int ms = int(msec % 1000);
  tm t;
  if (!gmtime_r(&seconds, &t))
  {
    // Out of the C library's calendar range: write an empty text rather than garbage.
    if (size > 0)
      buf[0] = '\0';
    return;
  }
  int year = t.tm_year + 1900;
  if (ms != 0)
    snprintf(buf, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms);
  else
    snprintf(buf, size, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}
