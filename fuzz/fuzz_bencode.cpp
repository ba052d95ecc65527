// Reads arbitrary bytes as bencode with the info-hash: an accepted document writes
// back (bencode trees hold no floats or nulls) to a text that reads as the same tree and
// writes identically again, and the plain reader accepts and builds the same tree. An
// info-hash, when taken, is 20 bytes. The flat document reader accepts the same inputs,
// takes the same info-hash, and its values written out give the tree's text.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "updater/core/keBencode.h"
#include "updater/core/keBencodeDoc.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
void write_node(std::string &out, KeBencodeDoc::Node n)
{
  if (n.isInt())
  {
    out += "i" + n.toString() + "e";
  }
  else if (n.isString())
  {
    out += std::to_string(n.bytes().size()) + ":";
    out += n.bytes();
  }
  else if (n.isList())
  {
    out += "l";
    n.forEachElement([&](KeBencodeDoc::Node e) { write_node(out, e); });
    out += "e";
  }
  else
  {
    out += "d";
    for (const auto &m : n.members())
    {
      out += std::to_string(m.first.size()) + ":";
      out += m.first;
      write_node(out, m.second);
    }
    out += "e";
  }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const KeBytes input(data, data + size); // exact size: ASan sees any over-read
  KeBencode withHash;
  KeBytes hash;
  const bool ok = withHash.parseWithInfoHash(input, hash);
  check(hash.empty() || hash.size() == 20);

  KeBencode plain;
  check(plain.parseBytes(input) == ok);
  KeBencodeDoc doc;
  KeBytes docHash;
  check(doc.parse(input.data(), uint32_t(input.size()), &docHash) == ok);
  check(docHash == hash);
  if (!ok)
    return 0;

  std::string first, second, flat;
  check(KeBencode::write(first, withHash.root));
  check(KeBencode::write(second, plain.root));
  check(first == second);
  write_node(flat, doc.root());
  check(flat == first);

  KeBencode again;
  check(again.parseString(first));
  std::string third;
  check(KeBencode::write(third, again.root));
  check(third == first);
  return 0;
}
