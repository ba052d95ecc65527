// Feeds arbitrary bytes to the binary BLK readers. The first byte picks the entry: the stream
// loader over memory (plain, zstd-packed, zlib-packed and legacy forms), or the shared-name-map
// reader with a fixed shared map and dictionary (forms 3 to 5). Nothing may end the process,
// and every tree that loads must save, load back and compare equal; trees read with the shared
// map also go through the shared-map writer (plain, packed, packed with the dictionary).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/ioSys/zstdIo.h"
#include "prog/engine/memory/memAlloc.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
constexpr size_t INPUT_LIMIT = 64 * 1024;

struct DropReports : DataBlock::IErrorReporterPipe
{
  void reportError(const char *, bool) override {}
};

const char DICT[] = "a:i=1\nown:t=\"v\"\nblk{ v:t=\"free text\"\n";

SharedNameMap &fixed_map()
{
  static SharedNameMap *m = []
  {
    auto *s = new SharedNameMap;
    for (const char *n : {"a", "blk", "v", "deep"})
      s->addNameId(n);
    return s;
  }();
  return *m;
}

void round_trip(const DataBlock &b)
{
  DynamicMemGeneralSaveCB cwr(default_heap(), 0, 4096);
  b.saveToStream(cwr);
  DataBlock back;
  InPlaceMemLoadCB crd(cwr.data, int(cwr.dataSize));
  check(back.loadFromStream(crd, "round.blk", nullptr, int(cwr.dataSize)));
  check(back == b);
}
// The writer of forms 3 to 5 against the reader with the same map and dictionary.
void shared_round_trip(const DataBlock &b, int how, const ZSTD_CDict *cdict, const ZSTD_DDict *ddict)
{
  DynamicMemGeneralSaveCB cwr(default_heap(), 0, 4096);
  check(b.saveWithSharedNameMap(cwr, &fixed_map(), how > 0, how == 2 ? cdict : nullptr));
  DataBlock back;
  InPlaceMemLoadCB crd(cwr.data, int(cwr.dataSize));
  check(back.loadWithSharedNameMap(crd, &fixed_map(), ddict));
  check(back == b);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1 || size > INPUT_LIMIT)
    return 0;
  DropReports drop;
  DataBlock::ErrorReporterScope scope(&drop);
  static ZSTD_DDict *ddict = zstd_create_ddict(DICT, sizeof(DICT) - 1, false);
  static ZSTD_CDict *cdict = zstd_create_cdict(DICT, sizeof(DICT) - 1, 18, false);
  const uint32_t before = uint32_t(fixed_map().useCount.load());

  InPlaceMemLoadCB crd(data + 1, int(size - 1));
  {
    DataBlock b;
    bool ok = false;
    if (data[0] & 1)
    {
      try
      {
        ok = b.loadWithSharedNameMap(crd, &fixed_map(), ddict);
      }
      catch (const IGenLoad::LoadException &)
      {
        ok = false;
      }
    }
    else
      ok = b.loadFromStream(crd, "fuzz.blk", nullptr, int(size - 1));
    if (ok)
    {
      round_trip(b);
      if (data[0] & 1)
        shared_round_trip(b, (data[0] >> 1) % 3, cdict, ddict);
    }
  }
  check(uint32_t(fixed_map().useCount.load()) == before);
  return 0;
}
