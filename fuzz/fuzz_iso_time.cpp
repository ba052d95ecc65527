// Parses arbitrary text as an ISO-8601 time: a rejected text gives 0, an accepted one a value
// inside the representable range (years 0000-9999, zones up to 14:59), and a value from 0 to
// the end of 9999 formats to a text that parses back to the same value. Cut formatting stays terminated.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "prog/engine/coreUtil/isoTime.h"

// Names the broken invariant before the crash libFuzzer records.
#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
constexpr size_t INPUT_LIMIT = 256;
constexpr int64_t MAX_ZONE_MSEC = (14 * 3600 + 59 * 60) * 1000LL;
constexpr int64_t LAST_SECOND_OF_9999 = 253402300799LL; // 9999-12-31T23:59:59Z
constexpr size_t FORMAT_ROOM = 64;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1 || size > INPUT_LIMIT)
    return 0;
  const size_t cut = data[0] % 32;
  std::vector<char> text(data + 1, data + size); // exact size: ASan sees any over-read
  bool ok = true;
  const int64_t v = iso8601_parse_msec_len(text.data(), int64_t(text.size()), &ok);
  if (!ok)
    check(v == 0);
  else
    check(v >= -MAX_ZONE_MSEC && v <= LAST_SECOND_OF_9999 * 1000 + 999 + MAX_ZONE_MSEC);

  // The NUL-terminated form reads the same text when it has no NUL of its own.
  if (text.empty() || !memchr(text.data(), 0, text.size()))
  {
    std::string z(text.begin(), text.end());
    bool okZ = !ok;
    check(iso8601_parse_msec(z.c_str(), &okZ) == v && okZ == ok);
  }
  // Formatting writes four-digit years: values past 9999 (reached through a negative
  // zone) have no text that reads back.
  if (!ok || v < 0 || v > LAST_SECOND_OF_9999 * 1000 + 999)
    return 0;

  char full[FORMAT_ROOM];
  iso8601_format_msec(v, full, sizeof(full));
  const size_t len = strnlen(full, sizeof(full));
  check(len < sizeof(full));
  bool back = false;
  check(iso8601_parse_msec(full, &back) == v && back);

  // A cut buffer holds the start of the same text, terminated, and nothing past its room.
  std::vector<char> small(cut + 1, '#');
  iso8601_format_msec(v, small.data(), cut);
  check(small[cut] == '#');
  if (cut > 0)
  {
    check(strnlen(small.data(), cut) == std::min(len, cut - 1));
    check(memcmp(small.data(), full, strnlen(small.data(), cut)) == 0);
  }
  return 0;
}
