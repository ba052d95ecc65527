/*
 * Reads a block tree stored as one blob and turns its offsets into pointers in place, so the tree
 * can be searched or copied into a DataBlock. Loading fills a heap buffer and hands it to
 * Relocator::run, which checks nodes, names and params before rewriting anything. The lookup
 * functions then walk the relocated nodes, with one name table shared by the whole tree and names
 * passed around as indexes into it. The pointers lead into the buffer itself, so a loaded blob
 * must stay at its address until it is freed.
 */
#include "prog/engine/ioSys/dataBlock/roBlockDump.h"

#include <algorithm>
#include <string.h>
#include <unordered_set>
#include <vector>

#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/ioSys/genStream.h"
#include "prog/engine/memory/memAlloc.h"

namespace
{
// The root has depth 0, so a node at depth 256 is accepted and one at 257 is refused. This also
// bounds the recursion in setFromRoImage.
constexpr int MAX_DEPTH = 256;
// Tested as a flag, not as a value: an offset with this bit set counts as absent whatever its
// other bits hold.
constexpr uint32_t NONE = 0x80000000u;

[[noreturn]] void bad(IGenLoad &crd)
{
  throw IGenLoad::LoadException("bad read-only block dump", crd.tell());
}

// Copies the bytes because `at` need not be aligned. Nothing is checked here: the caller must
// already know that four bytes fit at `at`.
uint32_t u32_at(const char *blob, uint64_t at)
{
  uint32_t v;
  memcpy(&v, blob + at, 4);
  return v;
}

// Checks offsets against the blob before anything is rewritten, so a refused blob is never
// half relocated, and relocates each node exactly once.
struct Relocator
{
  IGenLoad &crd;
  char *blob;
  uint64_t size;
  uint32_t sharedOfs = NONE;
  // Stays 0 when there is no shared area, which makes checkParam refuse any param in such a blob.
  uint64_t nameCount = 0;

  // Subtracts instead of adding, so a huge ofs or len cannot wrap round and pass.
  bool fits(uint64_t ofs, uint64_t len) const { return ofs <= size && len <= size - ofs; }
  bool textAt(uint64_t ofs) const { return ofs < size && memchr(blob + ofs, 0, size_t(size - ofs)); }

  void run()
  {
    if (!fits(0, 48))
      bad(crd);
    sharedOfs = u32_at(blob, 32);
    if (!(sharedOfs & NONE))
    {
      // The area is later read as a RoBlockNames holding a pointer, hence the alignment of 8 and
      // the 16 bytes.
      if (sharedOfs % 8 || !fits(sharedOfs, 16))
        bad(crd);
      const uint32_t namesOfs = u32_at(blob, sharedOfs), count = u32_at(blob, sharedOfs + 4);
      if (count && (namesOfs % 8 || !fits(namesOfs, uint64_t(count) * 8)))
        bad(crd);
      for (uint32_t i = 0; i < count; i++)
      {
        const uint32_t n = u32_at(blob, uint64_t(namesOfs) + i * 8ull);
        if (!(n & NONE) && !textAt(n))
          bad(crd);
      }
      nameCount = count;
    }
    // Every node is checked first, then all are rewritten.
    std::vector<uint32_t> nodes{0};
    // Runs parallel to `nodes`: depth[k] belongs to nodes[k]. The list grows while it is walked,
    // so the tree is visited level by level without recursion.
    std::vector<int> depth{0};
    std::unordered_set<uint32_t> seen{0};
    for (size_t k = 0; k < nodes.size(); k++)
    {
      const uint32_t at = nodes[k];
      if (depth[k] > MAX_DEPTH)
        bad(crd);
      // Compares the raw words, so a node without a shared area must also repeat the root's exact
      // value.
      if (u32_at(blob, at + 32) != sharedOfs)
        bad(crd);
      const uint32_t pOfs = u32_at(blob, at), pCount = u32_at(blob, at + 4);
      // An empty list is accepted whatever its offset says, since relocateNode then stores null
      // and never uses the offset.
      if (pCount && (pOfs % 4 || !fits(pOfs, uint64_t(pCount) * 8)))
        bad(crd);
      for (uint32_t i = 0; i < pCount; i++)
        checkParam(uint64_t(pOfs) + i * 8ull);
      const uint32_t cOfs = u32_at(blob, at + 16), cCount = u32_at(blob, at + 20);
      if (cCount && (cOfs % 8 || !fits(cOfs, uint64_t(cCount) * 48)))
        bad(crd);
      for (uint32_t i = 0; i < cCount; i++)
      {
        // Cannot overflow: the whole child array was just shown to fit in a blob whose size came
        // from an int.
        const uint32_t child = cOfs + i * 48;
        // The root's offset 0 is already in the set, so cycles and nodes with two parents both end
        // here, and the walk is sure to finish.
        if (!seen.insert(child).second)
          bad(crd);
        nodes.push_back(child);
        depth.push_back(depth[k] + 1);
      }
    }
    // The regions relocation rewrites may not overlap: a node or table rewritten twice
    // would be garbage.
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (uint32_t at : nodes)
      spans.push_back({at, 48});
    if (!(sharedOfs & NONE))
    {
      spans.push_back({sharedOfs, 16});
      if (nameCount)
        spans.push_back({u32_at(blob, sharedOfs), nameCount * 8});
    }
    // Once sorted by start, comparing neighbours is enough. Spans that only touch are fine: {0,
    // 48} followed by {48, 48} passes because 48 is not below 0 + 48.
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); i++)
      if (spans[i].first < spans[i - 1].first + spans[i - 1].second)
        bad(crd);
    for (uint32_t at : nodes)
      relocateNode(at);
    if (!(sharedOfs & NONE))
    {
      // Must be read before the RoBlockNames is written over the same bytes below.
      const uint32_t namesOfs = u32_at(blob, sharedOfs);
      for (uint64_t i = 0; i < nameCount; i++)
      {
        const uint32_t n = u32_at(blob, namesOfs + i * 8);
        const char *p = (n & NONE) ? nullptr : blob + n;
        memcpy(blob + namesOfs + i * 8, &p, 8);
      }
      RoBlockNames names{nameCount ? reinterpret_cast<const char *const *>(blob + namesOfs) : nullptr, nameCount};
      memcpy(blob + sharedOfs, &names, sizeof names);
    }
    // Texts may share bytes with rewritten pointers: each must still end inside the blob.
    for (uint32_t at : nodes)
    {
      const RoBlockNode *n = reinterpret_cast<const RoBlockNode *>(blob + at);
      // Param tables are not among the spans, so their own bytes may have changed too. The whole
      // check is repeated, from the name id to the value's range.
      for (uint64_t i = 0; i < n->paramCount; i++)
        checkParam(uint64_t(reinterpret_cast<const char *>(n->params + i) - blob));
    }
    if (!(sharedOfs & NONE))
    {
      const RoBlockNames *names = reinterpret_cast<const RoBlockNames *>(blob + sharedOfs);
      for (uint64_t i = 0; i < nameCount; i++)
        if (names->names[i] && !textAt(uint64_t(names->names[i] - blob)))
          bad(crd);
    }
  }

  // Needs 8 readable bytes at `at`, and sharedOfs and nameCount already set. A param that passes
  // has a name id inside the name table.
  void checkParam(uint64_t at)
  {
    const uint32_t v = u32_at(blob, at);
    uint16_t name, type;
    memcpy(&name, blob + at + 4, 2);
    memcpy(&type, blob + at + 6, 2);
    if (name >= nameCount)
      bad(crd);
    if (type == DataBlock::TYPE_STRING)
    {
      // String values are offsets from the shared area, not from the blob's start. The sum is made
      // in 64 bits so that it cannot wrap.
      if ((sharedOfs & NONE) || !textAt(uint64_t(sharedOfs) + v))
        bad(crd);
    }
    else if (DataBlock::isDataAreaType(type) &&
             ((sharedOfs & NONE) || !fits(uint64_t(sharedOfs) + v, DataBlock::typeValueSize(type))))
      bad(crd);
  }

  // Gathers all stored fields into a local node first, because the relocated node covers the same
  // 48 bytes: the 64-bit count at byte 8, for example, lands on what was reserved space.
  void relocateNode(uint32_t at)
  {
    RoBlockNode n;
    const uint32_t pOfs = u32_at(blob, at), pCount = u32_at(blob, at + 4);
    const uint32_t cOfs = u32_at(blob, at + 16), cCount = u32_at(blob, at + 20);
    int32_t nameId;
    memcpy(&nameId, blob + at + 40, 4);
    n.params = pCount ? reinterpret_cast<const RoBlockParam *>(blob + pOfs) : nullptr;
    n.paramCount = pCount;
    n.blocks = cCount ? reinterpret_cast<const RoBlockNode *>(blob + cOfs) : nullptr;
    n.blockCount = cCount;
    n.shared = (sharedOfs & NONE) ? nullptr : blob + sharedOfs;
    n.nameId = nameId;
    n.reserved1 = 0;
    memcpy(blob + at, &n, sizeof n);
  }
};
} // namespace

RoBlockNode *load_ro_block_dump(IGenLoad &crd, int size)
{
  if (size == -1)
  {
    uint32_t s;
    crd.read(&s, 4);
    // A negative total skips the comparison below. With a total of 52 and the stream at 4 after
    // the size word, a stored 48 passes and 49 is refused.
    const int64_t total = crd.targetDataSize();
    // The stored size is believed only as far as the stream can back it.
    if (s > 0x7FFFFFFF || (total >= 0 && int64_t(s) > total - crd.tell()))
      bad(crd);
    size = int(s);
  }
  // Catches a stored size of 0 and negative arguments other than -1 as well; the root alone takes
  // 48 bytes.
  if (size < 48)
    bad(crd);
  char *blob = static_cast<char *>(default_heap()->tryAlloc(size_t(size)));
  if (!blob)
    bad(crd);
  try
  {
    crd.read(blob, size);
    Relocator r{crd, blob, uint64_t(size)};
    r.run();
  }
  catch (...)
  {
    default_heap_free(blob);
    throw;
  }
  // The root sits at offset 0, so the returned pointer is also the address of the allocation and
  // the one to free.
  return reinterpret_cast<RoBlockNode *>(blob);
}

// Returns -1 when the name is absent. The first and last names are compared directly, the rest by
// bisection, which relies on the table being in strcmp order. Among a, blk, s, v a search for
// "blk" misses both ends, tries index 2, then finds index 1.
int ro_block_find_name_id(const RoBlockNode *node, const char *name)
{
  if (!node || !node->shared || !name)
    return -1;
  const RoBlockNames *n = node->names();
  if (!n->count)
    return -1;
  // A null entry counts as smaller than any name, so the search moves to its right.
  auto cmp = [&](uint64_t i) { return n->names[i] ? strcmp(n->names[i], name) : -1; };
  if (cmp(0) == 0)
    return 0;
  if (cmp(n->count - 1) == 0)
    return int(n->count - 1);
  uint64_t lo = 0, hi = n->count;
  while (lo < hi)
  {
    const uint64_t mid = lo + (hi - lo) / 2;
    const int c = cmp(mid);
    if (c == 0)
      return int(mid);
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return -1;
}

// Gives null for an id outside the table, such as the root's -1 in a typical dump, and for an
// entry stored without text.
const char *ro_block_get_name(const RoBlockNode *node, int name_id)
{
  if (!node || !node->shared || name_id < 0 || uint64_t(name_id) >= node->names()->count)
    return nullptr;
  return node->names()->names[name_id];
}

// Starts just past `after`, or at 0 when it is negative. The `next` returned is the index of the
// block found, so passing it back as `after` continues the search.
RoBlockFound ro_block_find_block(const RoBlockNode *node, int name_id, int after)
{
  for (uint64_t i = after < 0 ? 0 : uint64_t(after) + 1; node && i < node->blockCount; i++)
    if (node->blocks[i].nameId == name_id)
      return {&node->blocks[i], int(i)};
  return {nullptr, -1};
}

int ro_block_find_param(const RoBlockNode *node, int name_id, int after)
{
  for (uint64_t i = after < 0 ? 0 : uint64_t(after) + 1; node && i < node->paramCount; i++)
    if (node->params[i].nameId == name_id)
      return int(i);
  return -1;
}

namespace
{
// Values in the shared area are only checked to fit, not to be aligned, so they are copied out
// bytewise.
template <typename T> T value_at(const char *p)
{
  T v;
  memcpy(&v, p, sizeof(T));
  return v;
}
} // namespace

// Expects a node that load_ro_block_dump has relocated, since the switch reads through offsets
// without checking them again. Params of a type not listed are skipped.
void DataBlock::setParamsFromRoImage(const RoBlockNode &node)
{
  clearParams();
  for (uint64_t i = 0; i < node.paramCount; i++)
  {
    const RoBlockParam &p = node.params[i];
    const char *name = ro_block_get_name(&node, p.nameId);
    if (!name)
      name = "";
    // Has meaning only for types stored in the shared area. For the types held in the param
    // itself, p.v is the value and `at` is not used.
    const char *at = node.shared ? node.shared + p.v : nullptr;
    switch (p.type)
    {
    case TYPE_STRING: addStr(name, at); break;
    case TYPE_INT: addInt(name, int(p.v)); break;
    case TYPE_REAL: addReal(name, value_at<float>(reinterpret_cast<const char *>(&p.v))); break;
    // Only the low byte decides, so 0x100 reads as false.
    case TYPE_BOOL: addBool(name, (p.v & 0xFF) != 0); break;
    case TYPE_E3DCOLOR: addE3dcolor(name, E3DCOLOR{p.v}); break;
    case TYPE_POINT2: addPoint2(name, value_at<Point2>(at)); break;
    case TYPE_POINT3: addPoint3(name, value_at<Point3>(at)); break;
    case TYPE_POINT4: addPoint4(name, value_at<Point4>(at)); break;
    case TYPE_IPOINT2: addIPoint2(name, value_at<IPoint2>(at)); break;
    case TYPE_IPOINT3: addIPoint3(name, value_at<IPoint3>(at)); break;
    case TYPE_IPOINT4: addIPoint4(name, value_at<IPoint4>(at)); break;
    case TYPE_TM: addTm(name, value_at<TMatrix>(at)); break;
    case TYPE_INT64: addInt64(name, value_at<int64_t>(at)); break;
    default: break;
    }
  }
}

// Replaces the contents and recurses into the children. The node's own name is not applied here:
// the parent's call names each child when adding it.
void DataBlock::setFromRoImage(const RoBlockNode &node)
{
  clearData();
  setParamsFromRoImage(node);
  for (uint64_t i = 0; i < node.blockCount; i++)
  {
    const char *name = ro_block_get_name(&node, node.blocks[i].nameId);
    DataBlock *b = addNewBlock(name ? name : "");
    if (b)
      b->setFromRoImage(node.blocks[i]);
  }
}
