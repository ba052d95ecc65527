// The local date and time of the wall clock, broken down into fields.
#pragma once

#include <stdint.h>

struct LocalDateTime
{
  uint16_t year;        // e.g. 2024
  uint16_t month;       // 1 to 12
  uint16_t day;         // 1 to 31
  uint16_t hour;        // 0 to 23
  uint16_t minute;      // 0 to 59
  uint16_t second;      // 0 to 60 (leap second)
  uint32_t microsecond; // always 0: the wall clock is read to the second
};

// 0 on success; the system error number (-1 when there is none) when the local
// time cannot be read; -1 for a null record.
int get_local_time(LocalDateTime *out);
