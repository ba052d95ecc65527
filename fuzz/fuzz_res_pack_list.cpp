// Feeds arbitrary bytes to the resource-pack list reader as a pack file (on disk or as a
// header copy) and, when the first byte asks for it, as the pack list's text too. Every
// pack that loads is walked whole: its names, entries and textures are read through the
// accessors the patcher uses, so a header block whose checks let a table or name reach
// past its end shows as an AddressSanitizer report (the block is held in an allocation of
// exactly its size).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "launcher/content/resPackInfo.h"
#include "prog/engine/ioSys/orvanException.h"
#include "prog/engine/log/log.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
constexpr char DEFAULT_LIST[] = "ddsxTexPacks{ pack:t=\"p.dxp.bin\" }\ngameResPacks{ pack:t=\"p.grp\" }\n";
constexpr uint8_t MODE_DXP = 1, MODE_HEADER_COPY = 2, MODE_LIST_TEXT = 4;

int drop_lines(int, const char *, const SafeFmtArg *, int, const char *, int)
{
  return 0;
}

std::string folder()
{
  static std::string dir = []
  {
    char name[] = "/tmp/fuzz_res_pack_list_XXXXXX";
    check(mkdtemp(name) != nullptr);
    return std::string(name);
  }();
  return dir;
}

void write(const std::string &path, const uint8_t *data, size_t size)
{
  FILE *f = fopen(path.c_str(), "wb");
  check(f != nullptr);
  check(fwrite(data, 1, size, f) == size);
  fclose(f);
}

// Keeps the reads of the walk from being optimised away.
size_t sink = 0;

void walk(ResPackInfo &p)
{
  check(!p.headerBytes.empty());
  size_t &sum = sink;
  if (p.kind == ResPackInfo::GRP)
  {
    check(p.entrySizes.size() == p.entryCount);
    for (uint32_t i = 0; i < p.entryCount; i++)
    {
      const char *name = p.entryName(i);
      sum += strlen(name) + p.entryOffset(i);
      check(p.entrySizes[i] >= 0 && int64_t(p.entryOffset(i)) + p.entrySizes[i] <= p.packSize);
      check(p.findEntry(name) >= 0);
    }
    return;
  }
  for (uint32_t i = 0; i < p.textureCount(); i++)
  {
    const char *name = p.textureName(i);
    sum += strlen(name) + p.textureHeader(i)[31] + p.textureOffset(i) + uint32_t(p.textureSize(i));
    p.findTexture(name);
  }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool once = (log_set_interceptor(drop_lines), true);
  (void)once;
  if (size < 1 || size > (1 << 20))
    return 0;
  const uint8_t mode = data[0];
  data++, size--;
  std::string list = DEFAULT_LIST;
  if ((mode & MODE_LIST_TEXT) && size >= 2)
  {
    size_t len = std::min<size_t>((data[0] | data[1] << 8), size - 2);
    list.assign(reinterpret_cast<const char *>(data + 2), len);
    data += 2 + len, size -= 2 + len;
  }
  const std::string dir = folder();
  const std::string pack = dir + ((mode & MODE_DXP) ? "/p.dxp.bin" : "/p.grp");
  unlink((dir + "/p.grp").c_str());
  unlink((dir + "/p.dxp.bin").c_str());
  unlink((dir + "/p.grpcache.bin").c_str());
  unlink((dir + "/p.dxp.bincache.bin").c_str());
  write(pack + ((mode & MODE_HEADER_COPY) ? RES_PACK_HEADER_COPY_SUFFIX : ""), data, size);
  write(dir + "/resPacks.blk", reinterpret_cast<const uint8_t *>(list.data()), list.size());

  ResPackList grps, dxps;
  std::vector<std::string> grpDest, dxpDest;
  try
  {
    loadResPackList((dir + "/resPacks.blk").c_str(), nullptr, dir.c_str(), grps, dxps, &grpDest, &dxpDest,
                    (mode & MODE_HEADER_COPY) != 0, nullptr, false);
  }
  catch (const OrvanException &)
  {
    // A pack shorter than its 16-byte header: the stream's read error, as for the patcher.
  }
  check(grpDest.size() == grps.size() && dxpDest.size() == dxps.size());
  for (auto &p : grps)
    walk(*p);
  for (auto &p : dxps)
    walk(*p);
  return 0;
}
