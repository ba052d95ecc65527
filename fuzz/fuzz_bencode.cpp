// Reads arbitrary bytes as bencode with the info-hash: an accepted document writes
// back (bencode trees hold no floats or nulls) to a text that reads as the same tree and
// writes identically again, and the plain reader accepts and builds the same tree. An
// info-hash, when taken, is 20 bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "updater/core/keBencode.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const KeBytes input(data, data + size); // exact size: ASan sees any over-read
  KeBencode withHash;
  KeBytes hash;
  const bool ok = withHash.parseWithInfoHash(input, hash);
  check(hash.empty() || hash.size() == 20);

  KeBencode plain;
  check(plain.parseBytes(input) == ok);
  if (!ok)
    return 0;

  std::string first, second;
  check(KeBencode::write(first, withHash.root));
  check(KeBencode::write(second, plain.root));
  check(first == second);

  KeBencode again;
  check(again.parseString(first));
  std::string third;
  check(KeBencode::write(third, again.root));
  check(third == first);
  return 0;
}
