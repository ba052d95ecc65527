#include "prog/engine/osApiWrappers/localTime.h"

#include <errno.h>
#include <time.h>

namespace
{
int last_error_or_minus_one()
{
  return errno != 0 ? errno : -1;
}
} // namespace

int get_local_time(LocalDateTime *out)
{
  if (!out)
    return -1;
  errno = 0;
  // Not time(): it reads the kernel's coarse clock, which can still show the second
  // before the one every other reader (gettimeofday, `date`) already sees.
  timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
    return last_error_or_minus_one();
  const time_t now = ts.tv_sec;
  tm local;
  if (!localtime_r(&now, &local))
    return last_error_or_minus_one();
  out->year = uint16_t(local.tm_year + 1900);
  out->month = uint16_t(local.tm_mon + 1);
  out->day = uint16_t(local.tm_mday);
  out->hour = uint16_t(local.tm_hour);
  out->minute = uint16_t(local.tm_min);
  out->second = uint16_t(local.tm_sec);
  out->microsecond = 0;
  return 0;
}
