// Feeds arbitrary bytes to the packed image readers: the header parse and directory
// check, the memory loaders, the file loader and the pack opener over a temporary file,
// and the signature check with a fixed public key whose private half was thrown away, so
// that no input may ever pass it. Every image that loads is walked whole: its names must
// end inside the image and its spans inside the image (or, for a pack, inside the file).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "prog/engine/ioSys/fileHandle.h"
#include "prog/engine/ioSys/vromfsLoad.h"
#include "prog/engine/ioSys/vromfsTestChecker.h"
#include "prog/engine/log/log.h"
#include "prog/engine/memory/memAlloc.h"

namespace
{
#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

const char FIXED_PUBLIC_KEY[] = "-----BEGIN PUBLIC KEY-----\n"
                                "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA3JaXC5veNSRmAvWg9mAp\n"
                                "qFnxK88ueI6OB3L/x+H4UzYc1wNN02r29i/mpxLS1sTqI9FFEp/j1YY2Yl2GFtOJ\n"
                                "D/6PuySueHvW0YDJdsSaE/Hn0dZr76MDwz4yKVvWoFv3CI2Yi5U8ALqBz5nORVGE\n"
                                "rpxWxzRfsksmgMY8HLIm58scQ8uAPqjeaT0R7thAIvpkxBtAicHpgOHGYDmnapyo\n"
                                "67da3E9P+PLLG00CqtGY3r7j2VxEbN1PmZvh3BxWK2lLXNouZHIOYxtcA+vTrTTS\n"
                                "AO0vku3C1XbfqvKdnVRxMXIcKk/LRoBNRxcr959cBwmd2pOqccwpdn82aPg5j6Zg\n"
                                "wQIDAQAB\n"
                                "-----END PUBLIC KEY-----\n";

int drop_lines(int, const char *, const SafeFmtArg *, int, const char *, int)
{
  return 0;
}

EVP_PKEY *fixed_key()
{
  static EVP_PKEY *key = vromfs_test::public_key_from_pem(FIXED_PUBLIC_KEY);
  return key;
}

const std::string &temp_path()
{
  static const std::string path = "/tmp/fuzz_vromfs_image." + std::to_string(getpid()) + ".bin";
  return path;
}

volatile uint64_t sink;

// Touches every name and every span of an image held in memory.
void walk(const VromfsImage *img, bool pack, uint64_t pack_file_size)
{
  const char *begin = img->body();
  for (uint64_t i = 0; i < img->dir.nameCount; i++)
  {
    const char *name = img->dir.names[i];
    if (name)
      sink = sink + strlen(name);
    const VromfsSpan &s = img->dir.spans[i];
    if (s.size == 0)
      continue;
    if (pack)
    {
      check(uint64_t(s.packOffset()) + s.size <= pack_file_size);
      continue;
    }
    check(s.data >= begin);
    sink = sink + uint8_t(s.data[0]) + uint8_t(s.data[s.size - 1]);
  }
  if (img->hasFileKinds)
    sink = sink + img->fileKinds[img->dir.nameCount ? img->dir.nameCount - 1 : 0];
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool once = (log_set_interceptor(drop_lines), vromfs_test::evp_checker_settings().key = fixed_key(), true);
  (void)once;
  IMemAlloc *heap = default_heap();

  VromfsDumpParts parts;
  if (parse_vromfs_dump_header(data, int64_t(size), parts))
  {
    VromfsDirectoryParts dir;
    if (check_vromfs_directory(parts, dir))
      check(uint64_t(dir.dataEnd) <= parts.bodySize && uint64_t(dir.dirSize) <= parts.bodySize);
    vromfs_test::EvpSignatureChecker checker(fixed_key(), false);
    check(!check_vromfs_signature(&checker, parts, nullptr));
  }

  if (VromfsImage *img = load_vromfs_from_memory(data, int64_t(size), heap))
  {
    walk(img, false, 0);
    heap->free(img);
  }
  if (VromfsImage *img = load_vromfs_from_memory_checked(data, int64_t(size), heap, vromfs_test::evp_checker_factory))
  {
    walk(img, false, 0);
    heap->free(img);
  }

  FILE *f = fopen(temp_path().c_str(), "wb");
  if (!f)
    return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  if (VromfsImage *img = load_vromfs_dump(temp_path().c_str(), heap, vromfs_test::evp_checker_factory))
  {
    walk(img, false, 0);
    heap->free(img);
  }
  if (VromfsImage *img = open_vromfs_pack(temp_path().c_str(), heap, VF_QUIET))
  {
    check(img->isPack());
    walk(img, true, size);
    release_vromfs_pack_image(img, heap);
  }
  unlink(temp_path().c_str());
  return 0;
}
