// The native module "kepfile_parse": single string or integer values read by a "/"-separated
// key path from a bencoded file (".kep" manifests), with a compact decoder of its own.
#pragma once

#include <stdint.h>

class SdModules;

// One decoded value. A text is one allocation: its 64-bit length, the bytes, a zero byte;
// the node points at the bytes. The tree is owned by its root (bencode_free).
struct BencodeNode
{
  enum Kind : int32_t
  {
    STRING = 0,
    INTEGER = 1,
    LIST = 2,
    DICTIONARY = 3,
  };
  struct Pair
  {
    const char *key;
    BencodeNode *value; // null in the terminating pair
  };
  int32_t kind;
  union
  {
    const char *text;    // STRING; null when its text failed to decode
    int64_t integer;     // INTEGER
    BencodeNode **items; // LIST, ended by a null
    Pair *pairs;         // DICTIONARY, in file order, ended by a pair with a null value
  };
};

// The decoded root, or null. Never reads past count; bytes after the root are ignored.
BencodeNode *bencode_decode(const void *data, int64_t count);
BencodeNode *bencode_decode_text(const char *text);
void bencode_free(BencodeNode *node);
int64_t bencode_string_length(const char *text);

// The whole file read through the file layer (quietly) and decoded; null when it cannot be
// opened, read or decoded.
BencodeNode *kepfile_load(const char *path);
// The node at the key path; null when the root is not a dictionary, a component is missing
// or the path is longer than 511 bytes. Empty components are skipped.
const BencodeNode *kepfile_find(const BencodeNode *root, const char *path);
const char *kepfile_get_str(const BencodeNode *root, const char *path);
bool kepfile_get_int(const BencodeNode *root, const char *path, int64_t *out);
void kepfile_free(BencodeNode *root);

namespace bindmarlet
{
// Registers "kepfile_parse" in the manager's VM. Main thread.
bool bind_kepfile_parse(SdModules &modules);
} // namespace bindmarlet
