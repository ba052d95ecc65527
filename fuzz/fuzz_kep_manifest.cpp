// Reads arbitrary bytes as a ".kep" manifest; the first byte picks the flags (pieces,
// sections). An accepted manifest holds only real files of at least one byte whose
// paths (and zip entries) stay inside the game folder, and its snapshot lists every
// file plus every zip entry.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "updater/core/keOwned.h"
#include "updater/downloader/kedKep.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
bool inside(const KePath &p)
{
  if (p.isAbsolute() || p.str().empty())
    return false;
  for (const std::string &c : p.components())
    if (c == "..")
      return false;
  return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  const int flags = data[0] & 3;
  const std::vector<uint8_t> input(data + 1, data + size);
  KedKepContent c;
  if (!parseKepManifest(input.data(), input.size(), c, flags))
    return 0;
  size_t entries = c.files.size();
  for (const auto &f : c.files)
  {
    check(f.size >= 1);
    check(inside(f.path));
    for (const KePath &z : f.zipEntries)
      check(inside(z));
    if (f.isZipSection)
      entries += f.zipEntries.size();
  }
  check(c.infoHash.empty() || c.infoHash.size() == 20);
  check((flags & KED_KEP_SECTIONS) || c.sections.empty());
  KeOwned<KedKepStatus> s(new KedKepStatus);
  s->assign(c);
  check(size_t(s->getFileCount()) == entries);
  check(s->getFile(uint32_t(entries)) == nullptr);
  return 0;
}
