// Reads arbitrary bytes as a pending-update list: it is either refused or a list whose
// every element reads back within its count.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "updater/core/keOwned.h"
#include "updater/downloader/kedFileUtils.h"
#include "updater/downloader/kedStrings.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const std::vector<uint8_t> input(data, data + size);
  KeOwned<KedStrings> list(ked_parse_update_list(input.data(), input.size()));
  if (!list)
    return 0;
  for (uint32_t i = 0; i < list->count(); i++)
    check(list->get(i) != nullptr);
  check(list->get(list->count()) == nullptr);
  return 0;
}
