// Reads arbitrary bytes as JSON: whatever is accepted and has a JSON form (no floats,
// no nulls) writes to a text that reads back as the same tree, written identically
// again; the writer's output never holds a raw control byte.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "updater/core/keJson.h"
#include "updater/core/keLog.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool quiet = (ke_set_log_sink(nullptr), ke_set_log_sink2(nullptr), true);
  (void)quiet;
  const KeBytes input(data, data + size);
  KeJson json;
  if (!json.parseBytes(input))
    return 0;
  std::string out;
  if (!KeJson::write(out, json.root))
    return 0;
  for (const char c : out)
    check(static_cast<unsigned char>(c) >= 0x20);

  KeJson again;
  check(again.parseString(out));
  std::string second;
  check(KeJson::write(second, again.root));
  check(second == out);
  return 0;
}
