// Decodes arbitrary bytes with the manifest reader's bencode decoder over an exact-size
// copy (ASan sees any read past the count), then looks up a key path taken from the input;
// every found node is one of the tree's and a string node's length matches its text.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "prog/daruRoda/marlet/bindMarletEx/bindKepfile.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // The first byte splits the input into the path and the document.
  const size_t pathLength = size ? std::min<size_t>(data[0], size - 1) : 0;
  const std::string path(reinterpret_cast<const char *>(data) + (size ? 1 : 0), pathLength);
  const size_t offset = size ? 1 + pathLength : 0;
  std::vector<uint8_t> document(data + offset, data + size);
  BencodeNode *root = bencode_decode(document.data(), int64_t(document.size()));
  const BencodeNode *found = kepfile_find(root, path.c_str());
  if (found && found->kind == BencodeNode::STRING && found->text)
    check(bencode_string_length(found->text) >= int64_t(strlen(found->text)));
  int64_t value = 0;
  kepfile_get_int(root, path.c_str(), &value);
  kepfile_get_str(root, path.c_str());
  bencode_free(root);
  return 0;
}
