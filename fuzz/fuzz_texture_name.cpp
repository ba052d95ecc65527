// Feeds arbitrary names to the texture meta-data decoder. A name that decodes must encode to
// a name that decodes to the same record (but for the two code-only bits and a border
// colour no axis uses, which are never written), and the base-texture scan must agree with it.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "prog/engine/coreUtil/dynString.h"
#include "prog/engine/ioSys/textureMetaData.h"
#include "prog/engine/log/log.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
int quiet_log(int, const char *, const SafeFmtArg *, int, const char *, int) { return 0; }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 4096)
    return 0;
  log_set_interceptor(quiet_log);
  const std::string name(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
  TextureMetaData first;
  DynString plain;
  const char *p = first.decode(name.c_str(), &plain);
  if (!p)
    return 0;
  const std::string plainName = p;
  // A plain name that itself holds a '?' cannot come back: decoding cuts at the last one.
  if (plainName.find('?') != std::string::npos)
    return 0;
  DynString encoded;
  const char *e = first.encode(plainName.c_str(), &encoded);
  check(e != nullptr);
  const std::string again = e;
  TextureMetaData second;
  DynString plain2;
  const char *p2 = second.decode(again.c_str(), &plain2);
  check(p2 != nullptr);
  // The two code-only bits are never written back, nor a border colour that no axis uses.
  second.codeLess = first.codeLess;
  second.codeGreater = first.codeGreater;
  const unsigned border = TextureMetaData::ADDR_BORDER;
  if (first.addrU != border && first.addrV != border && first.addrW != border)
    second.borderColor = first.borderColor;
  check(second.sameAs(first));
  if (strchr(name.c_str(), '?'))
  {
    const char *base = TextureMetaData::findBaseTexName(name.c_str());
    check(!first.baseTex || (base && strcmp(base, first.baseTex) == 0));
  }
  return 0;
}
