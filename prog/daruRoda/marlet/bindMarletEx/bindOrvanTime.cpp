/*
 * Provides the "orvan.time" and "orvan.iso8601" script modules. Calendar functions turn Unix
 * seconds into a struct tm and then a script table, or read such a table back; the local and UTC
 * variants share this code and differ in the C library call they use. The ISO functions work in
 * milliseconds, and the seconds variants scale by 1000 around the same helpers. A time or text
 * that cannot be converted to a table or number gives null, and a failed format_unixtime gives "",
 * not a script error. Local results follow the process time zone.
 */
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanTime.h"

#include "prog/daruRoda/marlet/sdbind/sdbindClass.h"
#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "prog/engine/coreUtil/isoTime.h"
#include "prog/engine/osApiWrappers/timeBase.h"
#include "script/stdlib/sdModules.h"

#include <string.h>
#include <time.h>

#include <string>

namespace
{
// Includes the terminator, so at most 63 characters of text fit.
constexpr size_t FORMAT_BUFFER = 64;
constexpr size_t ISO_BUFFER = 64;

int64_t ref_ticks()
{
  return ref_time_ticks();
}
// Microseconds since a value from ref_ticks. The 32-bit result suits short intervals: 2147483647
// microseconds is about 35.8 minutes, and longer ones wrap.
int32_t time_usec(int64_t reference)
{
  return get_time_usec(reference);
}
int32_t time_msec()
{
  return get_time_msec();
}
int64_t local_unixtime()
{
  // Plain Unix seconds; no zone offset is added.
  return int64_t(time(nullptr));
}

// The local time formatted with strftime; "" when the time cannot be converted or the text
// does not fit the 64-byte buffer (the C library leaves the buffer undefined then).
std::string format_unixtime(const char *format, int64_t unixTime)
{
  const time_t t = time_t(unixTime);
  struct tm parts;
  if (!localtime_r(&t, &parts))
    return std::string();
  char buffer[FORMAT_BUFFER];
  const size_t written = strftime(buffer, sizeof(buffer), format, &parts);
  // strftime also returns 0 for an empty result, which gives the same "".
  if (written == 0)
    return std::string();
  return std::string(buffer, written);
}

// A table of the broken-down time; the year is widened through unsigned arithmetic so a
// year near the integer limit wraps instead of overflowing.
void push_time_table(SDVM *vm, const struct tm &parts)
{
  // Values keep the C conventions: months run from 0 and dayOfWeek from Sunday as 0. Unix time 0
  // in UTC gives year 1970, month 0, day 1, dayOfWeek 4. The daylight-saving flag is not exported,
  // so a local time in a repeated autumn hour does not say which pass it belongs to.
  Sdbind::TableObject table(vm);
  table.setSlotInt("year", int32_t(uint32_t(parts.tm_year) + 1900u));
  table.setSlotInt("month", parts.tm_mon);
  table.setSlotInt("day", parts.tm_mday);
  table.setSlotInt("hour", parts.tm_hour);
  table.setSlotInt("min", parts.tm_min);
  table.setSlotInt("sec", parts.tm_sec);
  table.setSlotInt("dayOfWeek", parts.tm_wday);
  table.push();
}

// A time the C library cannot convert (far outside its years) gives null.
template <struct tm *(*Convert)(const time_t *, struct tm *)> int64_t native_unixtime_to_timetbl(SDVM *vm)
{
  int64_t value = 0;
  svm_get_int(vm, 2, &value);
  const time_t t = time_t(value);
  struct tm parts;
  if (!Convert(&t, &parts))
  {
    svm_push_null(vm);
    return 1;
  }
  push_time_table(vm, parts);
  return 1;
}

// The slot as a 32-bit value: missing or not a number gives the default, a float is
// truncated toward zero.
int read_field(SDVM *vm, const char *key, int def)
{
  // Restoring this height at the end drops whatever the lookup left, whether or not the key was
  // found.
  int64_t top = svm_get_top(vm);
  svm_push_string(vm, key, -1);
  int result = def;
  // Reads the table at stack index 2, so this helper works only in closures whose first argument
  // is that table.
  if (svm_get_slot_raw(vm, 2) >= 0)
  {
    const uint32_t type = svm_get_type(vm, -1);
    if (type == SDTYPE_INTEGER)
    {
      int64_t v = 0;
      svm_get_int(vm, -1, &v);
      // Keeps the low 32 bits: 4294967297 becomes 1.
      result = int32_t(uint32_t(uint64_t(v)));
    }
    else if (type == SDTYPE_FLOAT)
    {
      float f = 0;
      svm_get_float(vm, -1, &f);
      // Converting a float outside the int range is undefined, so the range is tested first. NaN
      // fails both comparisons and gives the default too.
      result = f > -2147483648.0f && f < 2147483648.0f ? int(f) : def;
    }
  }
  svm_set_top(vm, top);
  return result;
}

struct tm read_time_table(SDVM *vm)
{
  struct tm parts;
  // Clears the fields that are not read from the table, among them tm_isdst and tm_wday. With the
  // defaults below, an empty table stands for the start of 1970.
  memset(&parts, 0, sizeof(parts));
  parts.tm_year = int(uint32_t(read_field(vm, "year", 1970)) - 1900u);
  parts.tm_mon = read_field(vm, "month", 0);
  parts.tm_mday = read_field(vm, "day", 1);
  parts.tm_hour = read_field(vm, "hour", 0);
  parts.tm_min = read_field(vm, "min", 0);
  parts.tm_sec = read_field(vm, "sec", 0);
  return parts;
}

int64_t native_local_timetbl_to_unixtime(SDVM *vm)
{
  struct tm parts = read_time_table(vm);
  // Lets mktime find out from the zone's rules whether daylight saving applies. The 0 left by
  // read_time_table would claim standard time and shift summer dates.
  parts.tm_isdst = -1;
  // mktime normalises fields out of range, so month 12 means January of the next year. Its failure
  // value -1 is passed on and looks like one second before the epoch.
  svm_push_int(vm, int64_t(mktime(&parts)));
  return 1;
}

int64_t native_utc_timetbl_to_unixtime(SDVM *vm)
{
  struct tm parts = read_time_table(vm);
  svm_push_int(vm, int64_t(timegm(&parts)));
  return 1;
}

// The text parsed; 0 (the epoch included) means invalid.
int64_t parse_argument(SDVM *vm)
{
  const char *text = nullptr;
  int64_t length = 0;
  if (svm_get_string_with_length(vm, 2, &text, &length) < 0 || !text)
    return 0;
  return iso8601_parse_msec_len(text, length);
}

int64_t native_parse_msec(SDVM *vm)
{
  const int64_t msec = parse_argument(vm);
  if (msec == 0)
    svm_push_null(vm);
  else
    svm_push_int(vm, msec);
  return 1;
}

int64_t native_parse_unix_time(SDVM *vm)
{
  const int64_t msec = parse_argument(vm);
  if (msec == 0)
    svm_push_null(vm);
  else
    svm_push_int(vm, msec / 1000);
  return 1;
}

void push_iso(SDVM *vm, int64_t msec)
{
  char buffer[ISO_BUFFER];
  iso8601_format_msec(msec, buffer, sizeof(buffer));
  svm_push_string(vm, buffer, -1);
}

int64_t native_format_msec(SDVM *vm)
{
  int64_t msec = 0;
  svm_get_int(vm, 2, &msec);
  push_iso(vm, msec);
  return 1;
}

// Seconds past the millisecond range saturate instead of overflowing the product.
int64_t native_format_unix_time(SDVM *vm)
{
  int64_t seconds = 0;
  svm_get_int(vm, 2, &seconds);
  int64_t msec = 0;
  // The product fits up to 9223372036854775 seconds; anything larger becomes INT64_MAX.
  if (__builtin_mul_overflow(seconds, int64_t(1000), &msec))
    msec = seconds < 0 ? INT64_MIN : INT64_MAX;
  push_iso(vm, msec);
  return 1;
}
} // namespace

bool bindmarlet::bind_orvan_time(SdModules &modules)
{
  Sdbind::TableObject exports(modules.getVM());
  Sdbind::bind_function(exports, "ref_time_ticks", ref_ticks, 1);
  Sdbind::bind_function(exports, "get_time_usec", time_usec, 2);
  Sdbind::bind_function(exports, "get_time_msec", time_msec, 1);
  Sdbind::bind_function(exports, "get_local_unixtime", local_unixtime, 1);
  Sdbind::bind_function(exports, "format_unixtime", format_unixtime, 3);
  // The masks ".i", ".t" and ".s" make the VM reject a wrong argument type before the native
  // function runs, which is why those functions read index 2 without checking.
  exports.bindNativeClosure("unixtime_to_local_timetbl", native_unixtime_to_timetbl<localtime_r>, 2, ".i", nullptr);
  exports.bindNativeClosure("local_timetbl_to_unixtime", native_local_timetbl_to_unixtime, 2, ".t", nullptr);
  exports.bindNativeClosure("unixtime_to_utc_timetbl", native_unixtime_to_timetbl<gmtime_r>, 2, ".i", nullptr);
  exports.bindNativeClosure("utc_timetbl_to_unixtime", native_utc_timetbl_to_unixtime, 2, ".t", nullptr);
  return modules.addNativeModule("orvan.time", exports);
}

bool bindmarlet::bind_orvan_iso8601(SdModules &modules)
{
  Sdbind::TableObject exports(modules.getVM());
  exports.bindNativeClosure("parse_msec", native_parse_msec, 2, ".s", nullptr);
  exports.bindNativeClosure("parse_unix_time", native_parse_unix_time, 2, ".s", nullptr);
  exports.bindNativeClosure("format_msec", native_format_msec, 2, ".i", nullptr);
  exports.bindNativeClosure("format_unix_time", native_format_unix_time, 2, ".i", nullptr);
  return modules.addNativeModule("orvan.iso8601", exports);
}
