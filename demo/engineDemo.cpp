// The built-in demo: starts the engine core on a small example and prints what it
// did at each step, ending with the default heap's statistics.
#include <stdio.h>
#include <string.h>

#include "prog/engine/coreUtil/dynString.h"
#include "prog/engine/coreUtil/unicode.h"
#include "prog/engine/math/mathTypes.h"
#include "prog/engine/memory/memAlloc.h"
#include "prog/engine/memory/memStats.h"
#include "prog/engine/osApiWrappers/timeBase.h"

namespace
{
const char *const DEMO_TEXT = "Sky Rend \xD0\xBB\xD0\xB0\xD1\x83\xD0\xBD\xD1\x87\xD0\xB5\xD1\x80 \xE2\x98\x81 \xF0\x9F\x9A\x80";

void show_heap(const char *when)
{
  printf("  heap %-22s %lld blocks, %lld bytes\n", when, (long long)get_memory_allocated_blocks(false),
         (long long)get_memory_allocated_bytes(false));
}

bool unicode_round_trip()
{
  wchar_t wide[64];
  int units = utf8_to_wcs(DEMO_TEXT, int(strlen(DEMO_TEXT)), wide, 64);
  char back[256];
  if (units < 0 || !wcs_to_utf8(wide, back, sizeof(back)))
    return false;
  printf("  unicode: %zu bytes of UTF-8 -> %d UTF-32 units -> \"%s\"\n", strlen(DEMO_TEXT), units, back);
  return strcmp(back, DEMO_TEXT) == 0;
}
} // namespace

int main()
{
  printf("engine core demo\n");
  show_heap("at start:");

  time_base_init();
  int64_t t0 = ref_time_ticks();
  printf("  time base taken; %d ms since start\n", get_time_msec());

  DynString line;
  const Point3 pos = {1.5f, -2.f, 10.25f};
  const SafeFmtArg args[] = {SafeFmtArg("launcher"), SafeFmtArg(42), SafeFmtArg(pos), SafeFmtArg(3.75)};
  line.printf(0, "%s build %d at %@, ratio %.2f", args, 4);
  printf("  formatted into a growable string: \"%s\" (length %d, capacity %u)\n", line.str(), line.length(), line.capacity());
  show_heap("with the string:");

  bool roundTrip = unicode_round_trip();
  printf("  unicode round trip %s\n", roundTrip ? "exact" : "FAILED");

  char stats[256];
  format_mem_stats(stats, sizeof(stats));
  printf("%s", stats);
  printf("  elapsed %lld us\n", (long long)ref_ticks_to_usec(ref_ticks_elapsed(t0)));
  return roundTrip ? 0 : 1;
}
