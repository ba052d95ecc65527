/*
 * Builds dumps byte by byte and checks that good ones load and answer lookups while damaged ones
 * throw. The put helpers write stored fields into a string, sample() combines them into one valid
 * tree, and load() feeds the bytes through a memory stream. The malformed cases each start from a
 * copy of that sample, so its offsets matter to them too.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <string>

#include "prog/engine/ioSys/dataBlock/blkTestUtil.h"
#include "prog/engine/ioSys/dataBlock/roBlockDump.h"
#include "prog/engine/ioSys/memStream.h"

namespace
{
// Grows the string with zero bytes when needed, so fields can be written in any order and gaps
// such as reserved words stay zero.
void put32(std::string &b, size_t at, uint32_t v)
{
  if (b.size() < at + 4)
    b.resize(at + 4, '\0');
  memcpy(&b[at], &v, 4);
}
void put_param(std::string &b, size_t at, uint32_t v, uint16_t name, uint16_t type)
{
  put32(b, at, v);
  // The name id takes the low half and the type the high half, which matches RoBlockParam on a
  // little-endian machine.
  put32(b, at + 4, uint32_t(name) | uint32_t(type) << 16);
}
void put_node(std::string &b, size_t at, uint32_t params, uint32_t pc, uint32_t kids, uint32_t kc, uint32_t shared, int32_t name)
{
  put32(b, at, params);
  put32(b, at + 4, pc);
  put32(b, at + 16, kids);
  put32(b, at + 20, kc);
  put32(b, at + 32, shared);
  put32(b, at + 40, uint32_t(name));
}

// Root (a:i=5, s:t="hello", v:p2=1,2) with children blk{a:i=7} and blk{}; names a, blk, s, v.
std::string sample()
{
  // Nodes lie at 0, 48 and 96, params from 144, the shared area at 176, the name table at 192,
  // name texts at 232 and values from 256. The root's three params end at 168, where the first
  // child's begin.
  std::string b(320, '\0');
  put_node(b, 0, 144, 3, 48, 2, 176, -1);
  put_node(b, 48, 168, 1, 0x80000000u, 0, 176, 1);
  put_node(b, 96, 0x80000000u, 0, 0x80000000u, 0, 176, 1);
  put_param(b, 144, 5, 0, 2);
  put_param(b, 152, 80, 2, 1); // shared + 80 = 256
  put_param(b, 160, 88, 3, 4); // shared + 88 = 264
  put_param(b, 168, 7, 0, 2);
  put32(b, 176, 192); // names table
  put32(b, 180, 4);
  put32(b, 192, 232);
  put32(b, 200, 234);
  put32(b, 208, 238);
  put32(b, 216, 240);
  memcpy(&b[232], "a\0blk\0s\0v\0", 10);
  memcpy(&b[256], "hello\0", 6);
  const float p2[2] = {1, 2};
  memcpy(&b[264], p2, 8);
  return b;
}

RoBlockNode *load(const std::string &b, int size)
{
  InPlaceMemLoadCB crd(b.data(), int(b.size()));
  return load_ro_block_dump(crd, size);
}
} // namespace

TEST(RoBlockDump, LoadsAndAnswersLookups)
{
  const std::string b = sample();
  RoBlockNode *root = load(b, int(b.size()));
  ASSERT_NE(root, nullptr);
  const int blk = ro_block_find_name_id(root, "blk");
  EXPECT_EQ(blk, 1);
  EXPECT_EQ(ro_block_find_name_id(root, "v"), 3);
  EXPECT_EQ(ro_block_find_name_id(root, "nope"), -1);
  EXPECT_STREQ(ro_block_get_name(root, 2), "s");
  RoBlockFound f = ro_block_find_block(root, blk, -1);
  ASSERT_NE(f.block, nullptr);
  EXPECT_EQ(f.next, 0);
  // Both children carry name id 1, so resuming after index 0 must give index 1, and resuming after
  // that nothing.
  f = ro_block_find_block(root, blk, f.next);
  EXPECT_EQ(f.next, 1);
  EXPECT_EQ(ro_block_find_block(root, blk, f.next).block, nullptr);
  const int s = ro_block_find_param(root, 2, -1);
  ASSERT_EQ(s, 1);
  EXPECT_STREQ(root->shared + root->params[s].v, "hello");

  DataBlock d;
  d.setFromRoImage(*root);
  DataBlock want;
  ASSERT_TRUE(blk_parse(want, "a:i=5\ns:t=\"hello\"\nv:p2=1,2\nblk{ a:i=7 }\nblk{}\n"));
  EXPECT_TRUE(d == want);
  default_heap_free(root);
}

TEST(RoBlockDump, SizeFromTheStreamAndEmptyRoot)
{
  std::string b(4, '\0');
  std::string node(48, '\0');
  // A root without params, children or shared area; the lookups below must cope with its null
  // pointers.
  put_node(node, 0, 0x80000000u, 0, 0x80000000u, 0, 0x80000000u, -1);
  put32(b, 0, 48);
  b += node;
  RoBlockNode *root = load(b, -1);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(ro_block_find_name_id(root, "a"), -1);
  EXPECT_EQ(ro_block_get_name(root, 0), nullptr);
  EXPECT_EQ(ro_block_find_block(root, 0, -1).block, nullptr);
  EXPECT_EQ(ro_block_find_param(root, 0, -1), -1);
  default_heap_free(root);
  // Still fits an int, so the upper limit on the stored size is not what refuses it.
  put32(b, 0, 0x7FFFFFF0); // more than the stream holds
  EXPECT_THROW(load(b, -1), IGenLoad::LoadException);
}

TEST(RoBlockDump, MalformedBlobsThrow)
{
  struct Case
  {
    const char *what;
    std::string bytes;
  };
  std::string s = sample();
  // Each case patches a fresh copy, leaving the sample intact for the next.
  auto with = [&](size_t at, uint32_t v)
  {
    std::string c = s;
    put32(c, at, v);
    return c;
  };
  const Case cases[] = {
      {"too short", s.substr(0, 40)},
      {"params past the end", with(0, 316)},
      {"children past the end", with(20, 100)},
      {"child is the root", with(16, 0)},
      {"two parents share a child", with(48 + 16, 96) + ""},
      {"string offset past the end", with(148, 0x7FFF)},
      {"string without NUL", with(152, 143).substr(0, 319) + "x"},
      {"param name id past the names", with(172, 9 | 2 << 16)},
      {"names table past the end", with(176, 400)},
      {"name text past the end", with(192, 400)},
      {"child shares no area with the root", with(48 + 32, 0x80000000u)},
  };
  for (const Case &c : cases)
  {
    std::string b = c.bytes;
    // The first child has a child count of 0, which would leave its patched offset unread. With a
    // count of 1 it claims the node at 96, already a child of the root.
    if (std::string(c.what) == "two parents share a child")
      put32(b, 48 + 20, 1);
    EXPECT_THROW(load(b, int(b.size())), IGenLoad::LoadException) << c.what;
  }
  // A self-nesting chain deeper than the bound.
  std::string deep;
  // Each node's only child is the next one. Offsets are aligned, distinct and inside the blob, so
  // depth is the only thing to refuse: the walk stops at node 257.
  for (uint32_t i = 0; i < 300; i++)
    put_node(deep, i * 48, 0x80000000u, 0, (i + 1) * 48, 1, 0x80000000u, -1);
  put_node(deep, 300 * 48, 0x80000000u, 0, 0x80000000u, 0, 0x80000000u, -1);
  // put_node writes no further than byte 44 of a node, so the last one needs its final four bytes
  // added.
  deep.resize(301 * 48);
  EXPECT_THROW(load(deep, int(deep.size())), IGenLoad::LoadException);
}
