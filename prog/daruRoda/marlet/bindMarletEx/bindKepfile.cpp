/*
 * Decodes bencoded data into a tree of nodes and answers script lookups of a string or an integer
 * by key path. A cursor moves through the bytes once, while decode_value and the two container
 * decoders call each other. A null from decode_value ends the enclosing container instead of
 * failing it, so damaged input can still give a partial tree. The script functions load the file,
 * look up, push the result and free the tree within one call, so nothing is kept between calls.
 */
#include "prog/daruRoda/marlet/bindMarletEx/bindKepfile.h"

#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "prog/engine/ioSys/fileHandle.h"
#include "script/stdlib/sdModules.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

namespace
{
// Nesting deeper than this fails the value (as the updater's decoder bounds it): a hostile
// file cannot exhaust the stack.
constexpr int MAX_DEPTH = 512;
// Counts the terminating zero, so the longest path is 511 bytes.
constexpr size_t PATH_BUFFER = 512;
constexpr int FILE_BLOCK = 1 << 20;

// The unread bytes. The decoders share one cursor by reference and move p and left together; p may
// be read only while left is above zero.
struct Cursor
{
  const char *p;
  int64_t left;
};

// Zeroed memory leaves the payload null or 0 until the caller fills it in.
BencodeNode *new_node(int32_t kind)
{
  BencodeNode *node = static_cast<BencodeNode *>(calloc(1, sizeof(BencodeNode)));
  node->kind = kind;
  return node;
}

// A signed decimal number read by hand within the bytes left (leading white space and a
// sign accepted, no digits give 0, overflow saturates as strtoll does).
int64_t read_number(Cursor &c)
{
  while (c.left > 0 && (*c.p == ' ' || (*c.p >= '\t' && *c.p <= '\r')))
    c.p++, c.left--;
  bool negative = false;
  if (c.left > 0 && (*c.p == '-' || *c.p == '+'))
  {
    negative = *c.p == '-';
    c.p++, c.left--;
  }
  uint64_t value = 0;
  // The negative range reaches one further: 2^63 is a valid magnitude below zero but not above it.
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  bool overflow = false;
  while (c.left > 0 && *c.p >= '0' && *c.p <= '9')
  {
    const unsigned digit = unsigned(*c.p - '0');
    // Tests value * 10 + digit > limit without wrapping. With the positive limit and value
    // 922337203685477580, digit 7 gives a bound of 922337203685477580 and passes, while digit 8
    // gives 922337203685477579 and overflows. The flag stays set and the remaining digits are
    // still consumed.
    if (value > (limit - digit) / 10)
      overflow = true;
    else
      value = value * 10 + digit;
    c.p++, c.left--;
  }
  if (overflow)
    value = limit;
  // Negating as unsigned avoids signed overflow for 2^63, which becomes INT64_MIN.
  return negative ? int64_t(0 - value) : int64_t(value);
}

// A length-prefixed text, or null (the digits stay consumed).
const char *decode_text(Cursor &c)
{
  const int64_t length = read_number(c);
  // left still counts the colon, so the length must be smaller than it: after the digit of "3:abc"
  // 4 bytes are left and 3 fits, after that of "3:ab" only 3 are left and it fails. The same test
  // rules out left == 0 before the byte is read.
  if (length < 0 || length >= c.left || *c.p != ':')
    return nullptr;
  c.p++, c.left--;
  char *block = static_cast<char *>(malloc(sizeof(int64_t) + size_t(length) + 1));
  memcpy(block, &length, sizeof(int64_t));
  char *text = block + sizeof(int64_t);
  memcpy(text, c.p, size_t(length));
  text[length] = 0;
  c.p += length, c.left -= length;
  return text;
}

// Steps back over the length header to the address malloc gave; only for pointers from
// decode_text, or null.
void free_text(const char *text)
{
  if (text)
    free(const_cast<char *>(text) - sizeof(int64_t));
}

// Does nothing at the end of the data, so a container cut off before its closing byte needs no
// check of its own.
void skip_one(Cursor &c)
{
  if (c.left > 0)
    c.p++, c.left--;
}

BencodeNode *decode_value(Cursor &c, int depth);

// Never returns null: an item that fails just ends the list. In "le" the failing item is the
// closing byte itself, which is then skipped; in "li1exi2ee" it is the x, and the list keeps only
// the 1.
BencodeNode *decode_list(Cursor &c, int depth)
{
  BencodeNode *node = new_node(BencodeNode::LIST);
  skip_one(c);
  std::vector<BencodeNode *> items; // grows geometrically, copied out once
  for (;;)
  {
    BencodeNode *item = decode_value(c, depth + 1);
    if (!item)
      break;
    items.push_back(item);
    if (c.left > 0 && *c.p == 'e')
      break;
  }
  skip_one(c);
  // The extra zeroed slot is the terminating null, and gives an empty list an array to walk as
  // well.
  node->items = static_cast<BencodeNode **>(calloc(items.size() + 1, sizeof(BencodeNode *)));
  if (!items.empty())
    memcpy(node->items, items.data(), items.size() * sizeof(BencodeNode *));
  return node;
}

// A dictionary ends at an entry whose key or value fails (the entry is dropped), so every
// pair before the terminating one has a key and a value.
BencodeNode *decode_dictionary(Cursor &c, int depth)
{
  BencodeNode *node = new_node(BencodeNode::DICTIONARY);
  skip_one(c);
  std::vector<BencodeNode::Pair> pairs;
  while (c.left > 0 && *c.p != 'e')
  {
    const char *key = decode_text(c);
    if (!key)
      break;
    BencodeNode *value = decode_value(c, depth + 1);
    if (!value)
    {
      // The key belongs to no node yet, so bencode_free would never reach it.
      free_text(key);
      break;
    }
    pairs.push_back({key, value});
  }
  skip_one(c);
  // One zeroed pair more than needed: its null value is what the walkers stop at.
  node->pairs = static_cast<BencodeNode::Pair *>(calloc(pairs.size() + 1, sizeof(BencodeNode::Pair)));
  if (!pairs.empty())
    memcpy(node->pairs, pairs.data(), pairs.size() * sizeof(BencodeNode::Pair));
  return node;
}

BencodeNode *decode_value(Cursor &c, int depth)
{
  // The root has depth 0, so a value at depth 512 is still decoded and one at 513 is not.
  if (c.left <= 0 || depth > MAX_DEPTH)
    return nullptr;
  const char lead = *c.p;
  if (lead >= '0' && lead <= '9')
  {
    BencodeNode *node = new_node(BencodeNode::STRING);
    // The node is returned even when its text is null. A string with a bad length therefore counts
    // as a value, and its entry stays in the dictionary.
    node->text = decode_text(c);
    return node;
  }
  if (lead == 'i')
  {
    skip_one(c);
    const int64_t value = read_number(c);
    // A number must be closed: "ie" gives 0, but "i42" and "i42x" give nothing.
    if (c.left <= 0 || *c.p != 'e')
      return nullptr;
    skip_one(c);
    BencodeNode *node = new_node(BencodeNode::INTEGER);
    node->integer = value;
    return node;
  }
  if (lead == 'l')
    return decode_list(c, depth);
  if (lead == 'd')
    return decode_dictionary(c, depth);
  return nullptr;
}
} // namespace

BencodeNode *bencode_decode(const void *data, int64_t count)
{
  Cursor c{static_cast<const char *>(data), count};
  return decode_value(c, 0);
}

BencodeNode *bencode_decode_text(const char *text)
{
  return bencode_decode(text, int64_t(strlen(text)));
}

// Needed for texts with zero bytes inside, where strlen would stop early. The text must be a
// non-null one from the decoder, since the length is read from just before it.
int64_t bencode_string_length(const char *text)
{
  int64_t length;
  memcpy(&length, text - sizeof(int64_t), sizeof(length));
  return length;
}

void bencode_free(BencodeNode *node)
{
  if (!node)
    return;
  // Freed with an explicit stack: depth is bounded, but the frames need not be.
  std::vector<BencodeNode *> pending{node};
  while (!pending.empty())
  {
    BencodeNode *n = pending.back();
    pending.pop_back();
    if (n->kind == BencodeNode::STRING)
      free_text(n->text);
    else if (n->kind == BencodeNode::LIST)
    {
      // Children are queued before the array that holds their addresses is freed.
      for (BencodeNode **item = n->items; *item; item++)
        pending.push_back(*item);
      free(n->items);
    }
    else if (n->kind == BencodeNode::DICTIONARY)
    {
      for (BencodeNode::Pair *pair = n->pairs; pair->value; pair++)
      {
        free_text(pair->key);
        pending.push_back(pair->value);
      }
      free(n->pairs);
    }
    free(n);
  }
}

// Read in blocks, not mapped: a manifest shrunk by a download while mapped would end the
// process with SIGBUS. The decoder gets an exact-size copy.
BencodeNode *kepfile_load(const char *path)
{
  FileHandle file = file_open(path, VF_READ | VF_QUIET);
  if (!file)
    return nullptr;
  std::vector<char> bytes;
  bool failed = false;
  for (;;)
  {
    const size_t at = bytes.size();
    bytes.resize(at + FILE_BLOCK);
    const int got = file_read(file, bytes.data() + at, FILE_BLOCK);
    // Trims the block to what was really read; an error trims it back to the earlier size.
    bytes.resize(at + size_t(got > 0 ? got : 0));
    if (got < 0)
      failed = true;
    if (got <= 0)
      break;
  }
  file_close(file);
  if (failed || bytes.empty())
    return nullptr;
  bytes.shrink_to_fit();
  return bencode_decode(bytes.data(), int64_t(bytes.size()));
}

const BencodeNode *kepfile_find(const BencodeNode *root, const char *path)
{
  if (!root || root->kind != BencodeNode::DICTIONARY)
    return nullptr;
  const size_t length = strlen(path);
  if (length >= PATH_BUFFER)
    return nullptr;
  char buffer[PATH_BUFFER];
  // strtok_r writes zeros into its input, hence the copy. It also merges separators, so "/a//b/"
  // yields "a" and "b", and an empty path yields no part and returns the root.
  memcpy(buffer, path, length + 1);
  const BencodeNode *node = root;
  char *save = nullptr;
  for (char *part = strtok_r(buffer, "/", &save); part; part = strtok_r(nullptr, "/", &save))
  {
    if (node->kind != BencodeNode::DICTIONARY)
      return nullptr;
    const BencodeNode::Pair *pair = node->pairs;
    // A linear scan in file order, so the first of equal keys wins. The value is tested first
    // because the terminating pair has a null key.
    while (pair->value && strcmp(pair->key, part) != 0)
      pair++;
    if (!pair->value)
      return nullptr;
    node = pair->value;
  }
  return node;
}

// The text belongs to the tree and must not be used after kepfile_free.
const char *kepfile_get_str(const BencodeNode *root, const char *path)
{
  const BencodeNode *node = kepfile_find(root, path);
  return node && node->kind == BencodeNode::STRING ? node->text : nullptr;
}

// Writes out only on success, so the caller's value survives a miss.
bool kepfile_get_int(const BencodeNode *root, const char *path, int64_t *out)
{
  const BencodeNode *node = kepfile_find(root, path);
  if (!node || node->kind != BencodeNode::INTEGER)
    return false;
  *out = node->integer;
  return true;
}

void kepfile_free(BencodeNode *root)
{
  bencode_free(root);
}

namespace
{
// Slot 1 holds the call's environment, so the script's arguments start at 2.
bool get_path_args(SDVM *vm, const char **file, const char **path)
{
  return svm_get_string(vm, 2, file) >= 0 && svm_get_string(vm, 3, path) >= 0 && *file && *path;
}

int64_t native_get_str(SDVM *vm)
{
  const char *file, *path;
  if (!get_path_args(vm, &file, &path))
    return -1;
  BencodeNode *root = kepfile_load(file);
  const char *text = kepfile_get_str(root, path);
  // Pushed before the tree is freed, as text points into it. A failed load needs no branch: the
  // lookup and kepfile_free both accept a null root.
  if (text)
    svm_push_string(vm, text, -1);
  else
    svm_push_null(vm);
  kepfile_free(root);
  return 1;
}

int64_t native_get_int(SDVM *vm)
{
  const char *file, *path;
  if (!get_path_args(vm, &file, &path))
    return -1;
  BencodeNode *root = kepfile_load(file);
  int64_t value = 0;
  // The result flag, not the value, decides: a stored 0 is pushed as 0, a missing key as null.
  if (kepfile_get_int(root, path, &value))
    svm_push_int(vm, value);
  else
    svm_push_null(vm);
  kepfile_free(root);
  return 1;
}
} // namespace

bool bindmarlet::bind_kepfile_parse(SdModules &modules)
{
  Sdbind::TableObject exports(modules.getVM());
  // The count of 3 includes the environment, which the mask's dot leaves unchecked; both arguments
  // must be strings.
  exports.bindNativeClosure("getStr", native_get_str, 3, ".ss", nullptr);
  exports.bindNativeClosure("getInt", native_get_int, 3, ".ss", nullptr);
  return modules.addNativeModule("kepfile_parse", exports);
}
