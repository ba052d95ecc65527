// The reader of the legacy binary BLK form, version 3: a names section addressed by hash
// slots, a strings section, then the blocks depth-first.
#include <string.h>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/ioSys/genStream.h"

namespace
{
// Deeper nesting than any real file; bounds the reader's recursion.
constexpr int BBF_MAX_DEPTH = 256;

// Decodes a one to three byte length, high bits first; the top of the first byte picks the form.
// Bytes 0x81 0x02 give 1 << 8 | 2 = 258 with used = 2. The longest form carries 22 bits. False
// only means that avail cuts the prefix itself short; callers check separately that len bytes
// follow.
bool prefix_len(const unsigned char *p, uint64_t avail, uint32_t &len, uint32_t &used)
{
  if (!avail)
    return false;
  if (p[0] < 0x80)
  {
    len = p[0];
    used = 1;
  }
  else if (p[0] < 0xC0)
  {
    if (avail < 2)
      return false;
    len = uint32_t(p[0] & 0x3F) << 8 | p[1];
    used = 2;
  }
  else
  {
    if (avail < 3)
      return false;
    len = uint32_t(p[0] & 0x3F) << 16 | uint32_t(p[1]) << 8 | p[2];
    used = 3;
  }
  return true;
}

// Holds what the sections share: readNames fills slots and readStrings fills strings before
// readBlock resolves references through both, so they must run in that order on one stream.
struct Bbf3Reader
{
  IGenLoad &crd;
  DataBlock &root;
  // Sparse: slot numbers reach T x (largest bucket), up to 2^13 x 2^21 entries, far more
  // than the names a file holds.
  std::unordered_map<uint32_t, int> slots;
  // One past the highest slot number; it tells an unused slot from one out of range. While it is
  // 0, slotName refuses every slot.
  uint64_t slotLimit = 0;
  std::vector<char> stringBlob;
  std::vector<std::pair<uint32_t, uint32_t>> strings; // offset and length in stringBlob

  // Takes the bytes as they lie, without swapping, so T must have the stream's own layout.
  template <typename T> T get()
  {
    T v;
    crd.read(&v, sizeof(T));
    return v;
  }
  // n must fit pad; callers pass 0 to 3.
  void skip(uint32_t n)
  {
    char pad[4];
    if (n)
      crd.read(pad, int(n));
  }
  void fail(const char *msg) { blk_report_read_error(&root, crd.targetName(), msg); }

  // bytes returns the width of the count, which callers need to work out their section's padding.
  uint32_t readCount(uint32_t kind, uint32_t &bytes)
  {
    if (kind == 1)
    {
      bytes = 1;
      return get<uint8_t>();
    }
    if (kind == 2)
    {
      bytes = 2;
      return get<uint16_t>();
    }
    bytes = 4;
    return get<uint32_t>();
  }

  bool readNames()
  {
    const uint16_t h = get<uint16_t>();
    // The top two bits give the width of the count. Zero there means no names, and two more bytes
    // complete the four-byte word.
    if (h < 0x4000)
    {
      skip(2);
      return true;
    }
    const uint32_t t = h & 0x3FFF;
    uint32_t bytes = 0;
    const uint32_t k = readCount(h >> 14, bytes);
    uint64_t size = 2 + bytes;
    // t has 14 bits, so as a power of two it is at most 8192.
    if (t == 0 || (t & (t - 1)) || k > 0x200000)
    {
      fail("incompatible namemap params in BBF\\3 format");
      return false;
    }
    std::unordered_map<uint32_t, uint32_t> bucketFill;
    uint32_t largest = 0;
    std::string text;
    for (uint32_t i = 0; i < k; i++)
    {
      unsigned char pre[3] = {0, 0, 0};
      uint32_t len = 0, used = 0;
      pre[0] = get<uint8_t>();
      if (pre[0] >= 0x80)
        pre[1] = get<uint8_t>();
      if (pre[0] >= 0xC0)
        pre[2] = get<uint8_t>();
      // The bytes this form needs are already in pre, so the call cannot fail and its result is
      // not tested.
      prefix_len(pre, 3, len, used);
      // Checked before text is resized. With an unknown total, the 22-bit prefix still keeps len
      // under 4 MB.
      const int64_t total = crd.targetDataSize();
      if (total >= 0 && int64_t(len) > total - crd.tell())
      {
        fail("incompatible namemap params in BBF\\3 format");
        return false;
      }
      text.resize(len);
      if (len && crd.readSome(text.data(), int(len)) != int(len))
      {
        fail("incompatible namemap params in BBF\\3 format");
        return false;
      }
      size += used + len;
      // Slot numbers in the blocks depend on this exact hash; another seed or multiplier would
      // resolve them to other names. For "a" it is 5381 * 33 + 97 = 177670, so with t = 4 the
      // bucket is 2; the first name there gets slot 2, the second slot 6.
      uint32_t hash = 5381;
      for (unsigned char c : text)
        hash = hash * 33 + c;
      const uint32_t bucket = hash % t;
      const uint32_t nth = bucketFill[bucket]++;
      if (nth + 1 > largest)
        largest = nth + 1;
      // An empty name still uses up its place in the bucket, so later names keep their numbers.
      slots[bucket + t * nth] = text.empty() ? -1 : root.addNameId(text.c_str());
    }
    slotLimit = uint64_t(t) * largest;
    // The outer % 4 turns a padding of 4 into 0 when the section already ends on a boundary.
    skip(uint32_t((4 - size % 4) % 4));
    return true;
  }

  bool readStrings()
  {
    const uint32_t w = get<uint32_t>();
    if (!w)
      return true;
    // The low 30 bits are the table's byte length, the top two the width of the string count.
    const uint32_t l = w & 0x3FFFFFFF;
    uint32_t j = 0, bytes = 0;
    if (w >> 30)
      j = readCount(w >> 30, bytes);
    const int64_t total = crd.targetDataSize();
    // Every string takes at least its length byte: more strings than bytes cannot be.
    if (l > 0x10000000 || j > 0x4000000 || j > l || (total >= 0 && int64_t(l) > total - crd.tell()))
    {
      fail("bad strings table in BBF\\3 format");
      return false;
    }
    // On a source of unknown length the table grows only as its bytes arrive: a forged
    // length must not allocate what the input never carries.
    const uint32_t step = total >= 0 ? l : 1u << 20;
    stringBlob.clear();
    // With a known length this runs once. Otherwise a table of 2.5 MiB arrives in pieces of 1, 1
    // and 0.5 MiB.
    for (uint32_t got = 0; got < l;)
    {
      const uint32_t piece = l - got < step ? l - got : step;
      stringBlob.resize(size_t(got) + piece);
      if (crd.readSome(stringBlob.data() + got, int(piece)) != int(piece))
      {
        fail("bad strings table in BBF\\3 format");
        return false;
      }
      got += piece;
    }
    const unsigned char *b = reinterpret_cast<const unsigned char *>(stringBlob.data());
    uint64_t pos = 0;
    // Each string takes at least its length byte, so the table's size bounds the count.
    strings.reserve(j);
    for (uint32_t i = 0; i < j; i++)
    {
      uint32_t len = 0, used = 0;
      // The sum is in 64 bits and cannot wrap. A count larger than the table holds ends here with
      // no bytes available.
      if (!prefix_len(b + pos, l - pos, len, used) || pos + used + len > l)
      {
        fail("bad strings table in BBF\\3 format");
        return false;
      }
      strings.push_back({uint32_t(pos + used), len});
      pos += used + len;
    }
    // The padding counts the leading word too: l = 10 with a one-byte count makes 15 bytes, so one
    // is skipped.
    skip(uint32_t((4 - (4 + bytes + uint64_t(l)) % 4) % 4));
    return true;
  }

  // False means out of range. An unused slot or an empty name succeeds with id -1, which readBlock
  // refuses for a parameter but accepts for a block.
  bool slotName(uint32_t slot, int &id) const
  {
    if (slot >= slotLimit)
      return false;
    auto it = slots.find(slot);
    id = it == slots.end() ? -1 : it->second;
    return true;
  }

  bool readBlock(DataBlock &blk, int depth)
  {
    if (depth > BBF_MAX_DEPTH)
      return false;
    const uint16_t pc = get<uint16_t>();
    const uint16_t bc = get<uint16_t>();
    std::vector<uint32_t> heads(pc);
    if (pc)
      crd.read(heads.data(), int(pc) * 4);
    std::vector<int> ids(pc);
    for (uint32_t i = 0; i < pc; i++)
    {
      // The low 24 bits of a head are the name slot, the next seven the type. All names are
      // resolved before the first value is added.
      if (!slotName(heads[i] & 0xFFFFFF, ids[i]))
        return false;
      if (ids[i] < 0)
      {
        fail("empty param name in BBF\\3 format");
        return false;
      }
    }
    for (uint32_t i = 0; i < pc; i++)
    {
      const int id = ids[i];
      switch (int(heads[i] >> 24 & 0x7F))
      {
      case DataBlock::TYPE_STRING:
      {
        const uint32_t idx = get<uint32_t>();
        if (idx >= strings.size())
          return false;
        // Strings in the blob need not end in a NUL, so the copy supplies one.
        const std::string text(stringBlob.data() + strings[idx].first, strings[idx].second);
        blk.addStrByNameId(id, text.c_str());
        break;
      }
      case DataBlock::TYPE_INT: blk.addIntByNameId(id, get<int32_t>()); break;
      case DataBlock::TYPE_REAL: blk.addRealByNameId(id, get<float>()); break;
      // A bool has no bytes among the values; it is the top bit of its head.
      case DataBlock::TYPE_BOOL: blk.addBoolByNameId(id, (heads[i] >> 31) != 0); break;
      case DataBlock::TYPE_E3DCOLOR:
      {
        const uint32_t v = get<uint32_t>();
        // Moves the lowest byte to the top: 0x11223344 becomes 0x44112233.
        blk.addE3dcolorByNameId(id, E3DCOLOR{v >> 8 | v << 24});
        break;
      }
      case DataBlock::TYPE_INT64: blk.addInt64ByNameId(id, get<int64_t>()); break;
      case DataBlock::TYPE_POINT2: blk.addPoint2ByNameId(id, get<Point2>()); break;
      case DataBlock::TYPE_POINT3: blk.addPoint3ByNameId(id, get<Point3>()); break;
      case DataBlock::TYPE_POINT4: blk.addPoint4ByNameId(id, get<Point4>()); break;
      case DataBlock::TYPE_IPOINT2: blk.addIPoint2ByNameId(id, get<IPoint2>()); break;
      case DataBlock::TYPE_IPOINT3: blk.addIPoint3ByNameId(id, get<IPoint3>()); break;
      case DataBlock::TYPE_IPOINT4: blk.addIPoint4ByNameId(id, get<IPoint4>()); break;
      case DataBlock::TYPE_TM: blk.addTmByNameId(id, get<TMatrix>()); break;
      // The type alone tells how many bytes a value takes, so an unknown one cannot be skipped.
      default: return false;
      }
    }
    if (!bc)
      return true;
    uint32_t slot = get<uint32_t>();
    for (uint32_t i = 0; i < bc; i++)
    {
      int id = -1;
      if (!slotName(slot, id))
        return false;
      DataBlock *sub = blk.addNewBlock(id < 0 ? "" : blk.nameOfId(id));
      if (!sub || !readBlock(*sub, depth + 1))
        return false;
      // The next slot follows the whole subtree of the previous child. After the last child there
      // is none, and reading one would eat bytes of whatever comes next.
      if (i + 1 < bc)
        slot = get<uint32_t>();
    }
    return true;
  }
};
} // namespace

// Whatever was added to the tree before a failure stays there; nothing is undone here.
bool DataBlock::loadBbf3(IGenLoad &crd, uint32_t body_size)
{
  const int start = crd.tell();
  Bbf3Reader r{crd, *this, {}, 0, {}, {}};
  if (!r.readNames() || !r.readStrings() || !r.readBlock(*this, 0))
    return false;
  // The body must end exactly where the header said.
  return uint32_t(crd.tell() - start) == body_size;
}
