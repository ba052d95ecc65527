// The storage's check of fast-resume data over arbitrary bytes, against a fixed small
// manifest whose files are absent: it must answer yes or no, never crash.
#include "updater/core/keLog.h"
#include "updater/downloader/bt/ltStorage.h"
#include <libtorrent/error_code.hpp>
#include <stdint.h>
#include <stdlib.h>

namespace
{
KedKepContent make_manifest()
{
  KedKepContent kep;
  kep.pieceLength = 32;
  kep.infoHash.assign(20, 7);
  const int64_t sizes[] = {40, 0, 64, 5};
  for (int i = 0; i < 4; ++i)
  {
    KedKepContent::File f;
    f.path = KePath("d/f" + std::to_string(i));
    f.size = sizes[i];
    f.mtime = 1600000000;
    kep.files.push_back(f);
  }
  return kep;
}

void quiet(const char *) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static KedKepContent kep = make_manifest();
  static KePath game("/nonexistent-fuzz-game"), cache;
  static LtStorageFiles *files = []
  {
    ke_set_log_sink(quiet);
    auto *f = new LtStorageFiles(&kep, &game, &cache);
    f->attach(4);
    return f;
  }();
  lt::storage_error error;
  bool ok = files->verifyResume(std::vector<uint8_t>(data, data + size), error);
  if (ok == bool(error.ec))
    abort();
  return 0;
}
