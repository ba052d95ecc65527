// Walks arbitrary bytes as a packed (zip) section of a game folder in check mode: the
// walk never hands an entry a destination outside the folder, and reads every entry
// it opens to the end.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <string>

#include "updater/core/keFiles.h"
#include "updater/core/keLog.h"
#include "updater/downloader/kedProject.h"
#include "updater/downloader/kedQuietProjectCB.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
using SilentCB = KedQuietProjectCB;

class Walker : public KedProject::CheckFast
{
public:
  using CheckFast::CheckFast;
  bool handleZipEntry(zip_file *entry, const KePath &dest, const struct zip_stat &st, int type) override
  {
    KePath resolved = dest;
    ke_canonical_path(resolved);
    check(project->gameFolder().isAncestorOf(resolved.str()));
    static char buf[65536];
    zip_uint64_t total = 0;
    for (zip_int64_t n; total < (zip_uint64_t(1) << 24) && (n = zip_fread(entry, buf, sizeof buf)) > 0;)
      total += zip_uint64_t(n);
    return CheckFast::handleZipEntry(entry, dest, st, type);
  }
};

void quiet(const char *) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static SilentCB cb;
  static std::string root = []
  {
    ke_set_log_sink(quiet);
    char tmpl[] = "/tmp/fuzz_zip_section.XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  static KedProject project(nullptr, "game", root.c_str(), &cb);
  const std::string zipPath = root + "/s.zip";
  FILE *f = fopen(zipPath.c_str(), "wb");
  fwrite(data, 1, size, f);
  fclose(f);
  Walker walker(&project);
  (void)walker.processZipSection(KePath(zipPath), 1);
  return 0;
}
