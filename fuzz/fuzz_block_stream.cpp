// Drives the block framing of the memory streams two ways. Arbitrary bytes read as nested
// blocks: every header gives a length within its 30 bits, positions stay inside the data,
// and a block that claims more than is there fails with a LoadException, never a wild read.
// A block tree built from the input, written and read back: lengths, flags and contents
// come back as written.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/memory/memAlloc.h"

// Names the broken invariant before the crash libFuzzer records.
#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
constexpr size_t INPUT_LIMIT = 64 * 1024;
constexpr int MAX_DEPTH = 64;

struct Open
{
  int start;
  int length;
};

// Interprets each control byte as one operation on the stream over `data`.
void read_arbitrary(const uint8_t *ops, size_t opCount, const uint8_t *data, size_t size)
{
  InPlaceMemLoadCB s(data, int(size));
  std::vector<Open> model;
  std::vector<uint8_t> buf;
  for (size_t i = 0; i < opCount; i++)
  {
    const int arg = ops[i] >> 2;
    const int before = s.tell();
    try
    {
      switch (ops[i] & 3)
      {
      case 0:
      {
        int flags = -1;
        const int len = s.beginBlock(&flags);
        check(len >= 0 && uint32_t(len) <= BLOCK_LENGTH_MASK);
        check(flags >= 0 && flags <= 3);
        check(s.tell() == before + BLOCK_HEADER_SIZE);
        model.push_back({s.tell(), len});
        break;
      }
      case 1:
        s.endBlock();
        check(!model.empty());
        check(s.tell() == model.back().start + model.back().length);
        model.pop_back();
        break;
      case 2:
      {
        buf.assign(size_t(arg) + 1, 0xA5);
        const int got = s.readSome(buf.data(), arg);
        check(got >= 0 && got <= arg && buf[size_t(arg)] == 0xA5);
        check(got == 0 || memcmp(buf.data(), data + before, size_t(got)) == 0);
        check(s.tell() == before + got);
        break;
      }
      default:
        s.seekRel(arg - 32);
        check(s.tell() == before + arg - 32);
        break;
      }
    }
    catch (const IGenLoad::LoadException &)
    {
      // A refused operation leaves the stream where it was.
      check(s.tell() == before);
    }
    check(s.tell() >= 0 && size_t(s.tell()) <= size);
    check(s.blockLevel() == int(model.size()));
    if (!model.empty())
    {
      check(s.blockLength() == model.back().length);
      check(s.blockRest() == model.back().start + model.back().length - s.tell());
    }
  }
}

struct Node
{
  unsigned flags = 0;
  std::vector<uint8_t> before; // bytes ahead of the children
  std::vector<Node> children;
};

// Builds a tree from the input: each byte opens a child, closes the current node or adds
// bytes to it.
Node build_tree(const uint8_t *p, size_t n)
{
  Node root;
  std::vector<Node *> path{&root};
  for (size_t i = 0; i < n; i++)
  {
    Node &cur = *path.back();
    switch (p[i] % 4)
    {
    case 0:
      if (path.size() < MAX_DEPTH)
      {
        cur.children.push_back(Node{unsigned(p[i] >> 2) & 3, {}, {}});
        path.push_back(&cur.children.back());
      }
      break;
    case 1:
      if (path.size() > 1)
        path.pop_back();
      break;
    default:
      if (cur.children.empty())
        cur.before.push_back(p[i]);
      break;
    }
  }
  return root;
}

void write_node(IGenSave &out, const Node &node)
{
  out.beginBlock();
  if (!node.before.empty())
    out.write(node.before.data(), int(node.before.size()));
  for (const Node &child : node.children)
    write_node(out, child);
  out.endBlock(node.flags);
}

void read_node(IGenLoad &in, const Node &node, int depth)
{
  int flags = -1;
  const int len = in.beginBlock(&flags);
  check(flags == int(node.flags));
  check(in.blockLevel() == depth + 1);
  std::vector<uint8_t> got(node.before.size());
  if (!got.empty())
    in.read(got.data(), int(got.size()));
  check(got == node.before);
  for (const Node &child : node.children)
    read_node(in, child, depth + 1);
  check(in.blockRest() == 0);
  check(in.blockLength() == len);
  in.endBlock();
  check(in.blockLevel() == depth);
}

void round_trip(const uint8_t *p, size_t n)
{
  const Node root = build_tree(p, n);
  DynamicMemGeneralSaveCB out(default_heap());
  write_node(out, root);
  check(out.blockLevel() == 0);
  InPlaceMemLoadCB in(out.data, int(out.dataSize));
  read_node(in, root, 0);
  check(in.tell() == int(out.dataSize));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1 || size > INPUT_LIMIT)
    return 0;
  // The first byte splits the rest into operations and the bytes they work on.
  const size_t opCount = std::min(size_t(data[0]), size - 1);
  const uint8_t *ops = data + 1;
  std::vector<uint8_t> bytes(ops + opCount, data + size); // exact size: ASan sees any over-read
  read_arbitrary(ops, opCount, bytes.data(), bytes.size());
  round_trip(data + 1, size - 1);
  return 0;
}
