// Typed access to a DataBlock's params and the operations on its sub-block list.
#include <new>
#include <string.h>
#include <type_traits>
#include <vector>

#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/memory/memAlloc.h"

// --- Counts and records -----------------------------------------------------------

int DataBlock::paramType(uint32_t i) const { return i < paramsCount ? int(getParamsPtr()[i].type()) : -1; }

int DataBlock::paramNameId(uint32_t i) const { return i < paramsCount ? int(getParamsPtr()[i].nameId()) : -1; }

// Searches forward from the position following after, so passing the last hit finds the next one:
// after = -1 starts at 0 and after = 2 starts at 3. Returns -1 when nothing is left.
int DataBlock::findParam(int name_id, int after) const
{
  if (name_id < 0)
    return -1;
  const Param *p = getParamsPtr();
  for (int i = after < 0 ? 0 : after + 1; i < int(paramsCount); i++)
    if (p[i].nameId() == uint32_t(name_id))
      return i;
  return -1;
}

// The mirror of findParam: before is exclusive and is clamped to the count, so passing paramsCount
// or more searches the whole list from its end.
int DataBlock::findParamRev(int name_id, int before) const
{
  if (name_id < 0 || before <= 0)
    return -1;
  const Param *p = getParamsPtr();
  for (int i = (before < int(paramsCount) ? before : int(paramsCount)) - 1; i >= 0; i--)
    if (p[i].nameId() == uint32_t(name_id))
      return i;
  return -1;
}

uint32_t DataBlock::paramCountById(int name_id) const
{
  uint32_t n = 0;
  const Param *p = getParamsPtr();
  for (uint32_t i = 0; i < paramsCount; i++)
    if (name_id >= 0 && p[i].nameId() == uint32_t(name_id))
      n++;
  return n;
}

// Unlike findParam, this takes an unsigned id with no sign check, so it can also look up
// UNNAMED_PARAM_ID. RW_MARK means not found, and callers must test for it before using the result
// as an index.
uint32_t DataBlock::findParamIndex(uint32_t id) const
{
  const Param *p = getParamsPtr();
  for (uint32_t i = 0; i < paramsCount; i++)
    if (p[i].nameId() == id)
      return i;
  return RW_MARK;
}

// --- The typed families -----------------------------------------------------------

template <int TYPE, typename T> struct BlkFamily
{
  static T zero()
  {
    if constexpr (std::is_pointer_v<T>)
      return nullptr;
    else
    {
      T v;
      memset(&v, 0, sizeof(v));
      return v;
    }
  }

  // The value of p when its type is one this family reads.
  static bool read(const DataBlock &b, const DataBlock::Param &p, T &out)
  {
    const int type = int(p.type());
    if constexpr (TYPE == DataBlock::TYPE_INT)
    {
      if (type == DataBlock::TYPE_INT64)
      {
        int64_t v;
        memcpy(&v, b.paramValuePtr(p), 8);
        // An int64 is readable as int only if it survives the round trip: 7 is returned, while
        // 5000000000 does not fit 32 bits and counts as a type mismatch.
        if (v != int64_t(int32_t(v)))
          return false;
        out = int32_t(v);
        return true;
      }
    }
    if constexpr (TYPE == DataBlock::TYPE_INT64)
    {
      if (type == DataBlock::TYPE_INT)
      {
        // An int sits inline in the record. The cast through int32_t extends the sign, so a stored
        // 0xFFFFFFFF reads as -1 and not as 4294967295.
        out = int32_t(p.v);
        return true;
      }
    }
    if (type != TYPE)
      return false;
    if constexpr (TYPE == DataBlock::TYPE_STRING)
      out = static_cast<const char *>(b.paramValuePtr(p));
    else if constexpr (TYPE == DataBlock::TYPE_BOOL)
      out = (p.v & 1) != 0;
    else
      memcpy(&out, b.paramValuePtr(p), sizeof(T));
    return true;
  }

  // An index past the end and a type this family cannot read both give the zero value, or a null
  // pointer for strings.
  static T getIndex(const DataBlock &b, uint32_t i)
  {
    T v = zero();
    if (i < b.paramsCount && read(b, b.getParamsPtr()[i], v))
      return v;
    return zero();
  }

  // Only the first param with this id is considered. If it has an unreadable type, def is returned
  // even when a later param of the same name would match.
  static T getId(const DataBlock &b, int id, T def)
  {
    if (id < 0)
      return def;
    const uint32_t i = b.findParamIndex(uint32_t(id));
    T v = def;
    if (i == DataBlock::RW_MARK || !read(b, b.getParamsPtr()[i], v))
      return def;
    return v;
  }

  // The form without a default treats an absent param as an error and reports it. A param that
  // exists with another type gives zero without a report from here.
  static T getName(const DataBlock &b, const char *name)
  {
    const int id = b.findNameId(name);
    if (id < 0 || b.findParamIndex(uint32_t(id)) == DataBlock::RW_MARK)
    {
      blk_report_param_missing(&b, name, TYPE);
      return zero();
    }
    return getId(b, id, zero());
  }

  // Writes v into param i of a read-write list; false (after the report) when its type does
  // not take the value.
  static bool writeAt(DataBlock &b, uint32_t i, T v)
  {
    DataBlock::Param *p = b.getParamsPtr() + i;
    const int type = int(p->type());
    if constexpr (TYPE == DataBlock::TYPE_STRING)
    {
      if (type != TYPE)
        return false;
      const char *text = v ? v : "";
      const size_t len = strlen(text);
      if (!(p->v & 0x80000000u))
      {
        char *stored = const_cast<char *>(b.store->names.storage.textAt(p->v));
        if (strlen(stored) >= len)
        {
          memcpy(stored, text, len + 1);
          return true;
        }
      }
      const uint32_t word = b.internString(text, len);
      b.getParamsPtr()[i].v = word;
      return true;
    }
    else
    {
      if constexpr (TYPE == DataBlock::TYPE_INT)
        if (type == DataBlock::TYPE_INT64)
        {
          // The param keeps its int64 type, so the int is widened and all 8 bytes in the data area
          // are replaced.
          const int64_t wide = v;
          memcpy(const_cast<void *>(b.paramValuePtr(*p)), &wide, 8);
          return true;
        }
      if constexpr (TYPE == DataBlock::TYPE_INT64)
        if (type == DataBlock::TYPE_INT)
        {
          // A value that fits 32 bits stays inline and the param remains an int: -1 becomes
          // 0xFFFFFFFF and converts back to -1. A value such as 5000000000 fails the test and
          // turns the param into an int64.
          if (v == int64_t(int32_t(uint32_t(uint64_t(v)))))
          {
            p->v = uint32_t(uint64_t(v));
            return true;
          }
          // The new value goes at the end of the data area, in front of the sub-block pointers, so
          // the offsets of the other params stay valid. The offset has to be read before the
          // insertion makes the area larger.
          const uint32_t ofs = b.dataAreaSize();
          b.insertRwBytes(b.paramRecordsSize() + ofs, 8, &v);
          // Inserting bytes can move the buffer, so the record pointer is fetched again before the
          // offset and the new type are written.
          p = b.getParamsPtr() + i;
          p->v = ofs;
          p->nameIdAndType = (p->nameIdAndType & 0xFFFFFFu) | (uint32_t(DataBlock::TYPE_INT64) << 24);
          return true;
        }
      if (type != TYPE)
      {
        blk_report_type_change(&b, int(p->nameId()), TYPE, type);
        return false;
      }
      if constexpr (TYPE == DataBlock::TYPE_BOOL)
        p->v = v ? 1 : 0;
      else
        memcpy(const_cast<void *>(b.paramValuePtr(*p)), &v, sizeof(T));
      return true;
    }
  }

  // The bounds check comes first, so a bad index does not turn a packed param list into a
  // read-write one.
  static bool setIndex(DataBlock &b, uint32_t i, T v)
  {
    if (i >= b.paramsCount)
      return false;
    b.convertParamsToRw();
    return writeAt(b, i, v);
  }

  // Overwrites the first param with this id or appends a new one if there is none. A negative id
  // ends up in addId, which rejects it with -1.
  static int setId(DataBlock &b, int id, T v)
  {
    b.convertParamsToRw();
    const uint32_t i = id < 0 ? DataBlock::RW_MARK : b.findParamIndex(uint32_t(id));
    if (i == DataBlock::RW_MARK)
      return addId(b, id, v);
    writeAt(b, i, v);
    return int(i);
  }

  // Appends without the id check; the id is a valid name id or UNNAMED_PARAM_ID.
  static int append(DataBlock &b, uint32_t id, T v, bool check_conflict)
  {
    // The count is 16 bits: one more param would wrap it.
    if (b.paramsCount >= DataBlock::MAX_COUNT)
      return -1;
    b.convertParamsToRw();
    if (check_conflict && !(b.store->flags & DataBlockStore::FLG_QUIET))
    {
      // A param of the same name but another type is only reported; the new one is still appended.
      // Lookups by name keep finding the earlier one.
      const uint32_t first = b.findParamIndex(id);
      if (first != DataBlock::RW_MARK && int(b.getParamsPtr()[first].type()) != TYPE)
        blk_report_param_exists_at(&b, int(id), TYPE, int(b.getParamsPtr()[first].type()));
    }
    const uint32_t index = b.paramsCount;
    DataBlock::Param rec;
    rec.nameIdAndType = (id & 0xFFFFFFu) | (uint32_t(TYPE) << 24);
    rec.v = 0;
    if constexpr (TYPE == DataBlock::TYPE_STRING)
    {
      // The record and the count are left to insertStrParam, which is why this path touches
      // neither.
      b.insertStrParam(index, int(id), &v);
      return int(index);
    }
    else if constexpr (TYPE == DataBlock::TYPE_BOOL)
      rec.v = v ? 1 : 0;
    else if constexpr (sizeof(T) == 4 && TYPE != DataBlock::TYPE_INT64)
      memcpy(&rec.v, &v, 4);
    if (DataBlock::isDataAreaType(TYPE))
    {
      // The record goes in and the count rises before the value is placed, so that
      // paramRecordsSize includes the new record. With two params and 8 data bytes, the record
      // lands at 16, its offset is 8, and the value goes to 24 + 8 = 32.
      rec.v = b.dataAreaSize();
      b.insertRwBytes(index * 8, 8, &rec);
      b.paramsCount++;
      b.insertRwBytes(b.paramRecordsSize() + rec.v, sizeof(T), &v);
      return int(index);
    }
    // Inline values need only the record, inserted right after the existing ones; the data area
    // and the sub-block pointers move up by 8 bytes.
    b.insertRwBytes(index * 8, 8, &rec);
    b.paramsCount++;
    return int(index);
  }

  // Ids come from the caller here, so they are checked against the store's name count. An id is
  // meaningful only in the store that issued it.
  static int addId(DataBlock &b, int id, T v)
  {
    if (id < 0 || !b.store || uint32_t(id) >= b.store->totalNameCount())
      return -1;
    return append(b, uint32_t(id), v, true);
  }
};

// Defines nine accessors per type. Getters by name use findNameId and so do not add names to the
// map, while set and add by name use addNameId, which can. The add forms return the new index or
// -1.
#define ORVAN_BLK_FAMILY_IMPL(X, T, TYPE)                                                                                        \
  T DataBlock::get##X(uint32_t i) const { return BlkFamily<TYPE, T>::getIndex(*this, i); }                                       \
  T DataBlock::get##X(const char *name, T def) const { return BlkFamily<TYPE, T>::getId(*this, findNameId(name), def); }         \
  T DataBlock::get##X(const char *name) const { return BlkFamily<TYPE, T>::getName(*this, name); }                              \
  T DataBlock::get##X##ByNameId(int name_id, T def) const { return BlkFamily<TYPE, T>::getId(*this, name_id, def); }            \
  bool DataBlock::set##X(uint32_t i, T v) { return BlkFamily<TYPE, T>::setIndex(*this, i, v); }                                 \
  int DataBlock::set##X##ByNameId(int name_id, T v) { return BlkFamily<TYPE, T>::setId(*this, name_id, v); }                    \
  int DataBlock::set##X(const char *name, T v) { return BlkFamily<TYPE, T>::setId(*this, addNameId(name), v); }                 \
  int DataBlock::add##X(const char *name, T v)                                                                                   \
  {                                                                                                                              \
    const int id = addNameId(name);                                                                                              \
    return id < 0 ? -1 : BlkFamily<TYPE, T>::append(*this, uint32_t(id), v, true);                                              \
  }                                                                                                                              \
  int DataBlock::add##X##ByNameId(int name_id, T v) { return BlkFamily<TYPE, T>::addId(*this, name_id, v); }

// The value type given here must have the size of the stored value, because read and writeAt copy
// sizeof(T) bytes for the types without a branch of their own.
ORVAN_BLK_FAMILY_IMPL(Str, const char *, TYPE_STRING)
ORVAN_BLK_FAMILY_IMPL(Int, int, TYPE_INT)
ORVAN_BLK_FAMILY_IMPL(Int64, int64_t, TYPE_INT64)
ORVAN_BLK_FAMILY_IMPL(Real, float, TYPE_REAL)
ORVAN_BLK_FAMILY_IMPL(Bool, bool, TYPE_BOOL)
ORVAN_BLK_FAMILY_IMPL(E3dcolor, E3DCOLOR, TYPE_E3DCOLOR)
ORVAN_BLK_FAMILY_IMPL(Point2, Point2, TYPE_POINT2)
ORVAN_BLK_FAMILY_IMPL(Point3, Point3, TYPE_POINT3)
ORVAN_BLK_FAMILY_IMPL(Point4, Point4, TYPE_POINT4)
ORVAN_BLK_FAMILY_IMPL(IPoint2, IPoint2, TYPE_IPOINT2)
ORVAN_BLK_FAMILY_IMPL(IPoint3, IPoint3, TYPE_IPOINT3)
ORVAN_BLK_FAMILY_IMPL(IPoint4, IPoint4, TYPE_IPOINT4)
ORVAN_BLK_FAMILY_IMPL(Tm, TMatrix, TYPE_TM)
#undef ORVAN_BLK_FAMILY_IMPL

bool DataBlock::setIntRw(uint32_t i, int v) { return BlkFamily<TYPE_INT, int>::writeAt(*this, i, v); }
// The Rw setters skip both the bounds check and the conversion of setInt64 and its kin. The caller
// must have a read-write param list and an index below paramsCount.
bool DataBlock::setInt64Rw(uint32_t i, int64_t v) { return BlkFamily<TYPE_INT64, int64_t>::writeAt(*this, i, v); }
bool DataBlock::setStrRw(uint32_t i, const char *v) { return BlkFamily<TYPE_STRING, const char *>::writeAt(*this, i, v); }

// --- Param removal and order ------------------------------------------------------

bool DataBlock::removeParamById(uint32_t i)
{
  if (i >= paramsCount)
    return false;
  if (isParamsRw())
  {
    char *at = rwBuf->data + size_t(i) * 8;
    // Everything behind the record moves down by 8 bytes, including the data area and the
    // sub-block pointers. With 40 bytes used and i = 1, 24 bytes move. Offsets are relative to the
    // data area and stay valid; the removed param's own data bytes remain until compact.
    memmove(at, at + 8, rwBuf->used - (i * 8 + 8));
    rwBuf->used -= 8;
  }
  else
  {
    Param *p = getParamsPtr();
    memmove(p + i, p + i + 1, size_t(paramsCount - i - 1) * 8);
  }
  paramsCount--;
  return true;
}

bool DataBlock::removeParam(const char *name)
{
  const int id = findNameId(name);
  if (id < 0)
    return false;
  bool removed = false;
  // Walking backwards means a removal shifts only params already examined. With matches at 1 and
  // 3, index 3 goes first and the search then continues below 3 and finds 1.
  for (int i = findParamRev(id, paramsCount); i >= 0; i = findParamRev(id, i))
  {
    removeParamById(uint32_t(i));
    removed = true;
  }
  return removed;
}

bool DataBlock::swapParams(uint32_t i, uint32_t j)
{
  if (i >= paramsCount || j >= paramsCount)
    return false;
  if (i == j)
    return true;
  // Converting can replace the record array, so the pointer is taken afterwards. Only the records
  // trade places; values in the data area stay put because each record carries its offset along.
  convertParamsToRw();
  Param *p = getParamsPtr();
  const Param t = p[i];
  p[i] = p[j];
  p[j] = t;
  return true;
}

uint32_t DataBlock::changeParamName(uint32_t i, const char *name)
{
  if (i >= paramsCount)
    return 0;
  const int id = addNameId(name);
  Param *p = getParamsPtr() + i;
  // The top 8 bits hold the type and the low 24 bits the name id, so the mask keeps the type. If
  // the name gets no id, the param keeps its old one.
  if (id >= 0)
    p->nameIdAndType = (p->nameIdAndType & 0xFF000000u) | uint32_t(id);
  return p->nameIdAndType;
}

void DataBlock::clearParams()
{
  if (isParamsRw())
  {
    if (rwBuf)
    {
      if (isBlocksRw() && blocksCount)
      {
        // The sub-block pointers sit at the end of the buffer and must survive, so they slide to
        // the front. With 40 bytes used and two sub-blocks, the last 16 bytes move to offset 0.
        const uint32_t ptrBytes = uint32_t(blocksCount) * 8;
        memmove(rwBuf->data, rwBuf->data + rwBuf->used - ptrBytes, ptrBytes);
        rwBuf->used = ptrBytes;
      }
      else
        rwBuf->used = 0;
    }
  }
  else
    paramsOfs = 0;
  paramsCount = 0;
}

// Appends to the params already in to, without replacing any of the same name. Names are
// translated through their text, since the two blocks may belong to stores that number them
// differently.
void DataBlock::copyParamsTo(const DataBlock *from, DataBlock *to)
{
  if (!from || !to || !from->paramsCount || !to->store)
    return;
  if (from == to)
  {
    // Appending moves the very records being read: copy from a snapshot.
    DataBlock snapshot;
    copyParamsTo(from, &snapshot);
    copyParamsTo(&snapshot, to);
    return;
  }
  to->convertParamsToRw();
  const uint32_t n = from->paramsCount;
  for (uint32_t i = 0; i < n; i++)
  {
    if (to->paramsCount >= MAX_COUNT)
      return;
    const Param &src = from->getParamsPtr()[i];
    const int type = int(src.type());
    const char *name = from->nameOfId(int(src.nameId()));
    // A nameless source param stays nameless under UNNAMED_PARAM_ID. If a name cannot get an id in
    // the target, only that param is skipped.
    int id = name ? to->addNameId(name) : int(UNNAMED_PARAM_ID);
    if (id < 0)
      continue;
    if (!(to->store->flags & DataBlockStore::FLG_QUIET))
    {
      const uint32_t first = to->findParamIndex(uint32_t(id));
      if (first != RW_MARK && int(to->getParamsPtr()[first].type()) != type)
        blk_report_param_exists_at(to, id, type, int(to->getParamsPtr()[first].type()));
    }
    const void *value = from->paramValuePtr(src);
    Param rec;
    rec.nameIdAndType = (uint32_t(id) & 0xFFFFFFu) | (uint32_t(type) << 24);
    const uint32_t index = to->paramsCount;
    if (type == TYPE_STRING)
    {
      const char *text = static_cast<const char *>(value);
      to->insertStrParam(index, id, &text);
      continue;
    }
    if (isDataAreaType(type))
    {
      const uint32_t size = typeValueSize(type);
      // The source offset means nothing in the target, so a new one is taken from the target's
      // data area. As in append, the record and the count come before the value bytes.
      rec.v = to->dataAreaSize();
      to->insertRwBytes(index * 8, 8, &rec);
      to->paramsCount++;
      to->insertRwBytes(to->paramRecordsSize() + rec.v, size, value);
      continue;
    }
    // Small values live in the record itself and can be copied as they are.
    rec.v = src.v;
    to->insertRwBytes(index * 8, 8, &rec);
    to->paramsCount++;
  }
}

// --- Sub-blocks -------------------------------------------------------------------

DataBlock *DataBlock::getBlock(uint32_t i) { return subBlockAt(i); }
const DataBlock *DataBlock::getBlock(uint32_t i) const { return subBlockAt(i); }

// Blocks store id + 1 with 0 for no name, so a name_id of -1 looks for nameless blocks. As in
// findParam, after is exclusive.
int DataBlock::findBlock(int name_id, int after) const
{
  const uint32_t want = uint32_t(name_id + 1) & NAME_MASK;
  for (int i = after < 0 ? 0 : after + 1; i < int(blocksCount); i++)
    if ((subBlockAt(uint32_t(i))->nameIdAndFlags & NAME_MASK) == want)
      return i;
  return -1;
}

int DataBlock::findBlockRev(int name_id, int before) const
{
  if (before <= 0)
    return -1;
  const uint32_t want = uint32_t(name_id + 1) & NAME_MASK;
  for (int i = (before < int(blocksCount) ? before : int(blocksCount)) - 1; i >= 0; i--)
    if ((subBlockAt(uint32_t(i))->nameIdAndFlags & NAME_MASK) == want)
      return i;
  return -1;
}

// Each hit is passed back as the exclusive start of the next search, so every match is counted
// once.
uint32_t DataBlock::blockCountById(int name_id) const
{
  uint32_t n = 0;
  for (int i = findBlock(name_id, -1); i >= 0; i = findBlock(name_id, i))
    n++;
  return n;
}

DataBlock *DataBlock::getBlockByName(int name_id, int after)
{
  const int i = findBlock(name_id, after);
  return i < 0 ? nullptr : subBlockAt(uint32_t(i));
}

const DataBlock *DataBlock::getBlockByName(int name_id, int after) const
{
  const int i = findBlock(name_id, after);
  return i < 0 ? nullptr : subBlockAt(uint32_t(i));
}

// Never returns null: a miss yields the shared emptyBlock, so calls can be chained. Callers must
// treat that result as read-only despite the non-const type, because all misses share the one
// object.
DataBlock *DataBlock::getBlockByNameEx(const char *name) const
{
  const DataBlock *b = getBlockByName(findNameId(name));
  return const_cast<DataBlock *>(b ? b : &emptyBlock);
}

DataBlock *DataBlock::addNewBlockRaw(const char *name)
{
  if (!store)
    return nullptr;
  convertBlocksToRw();
  // The sub-block count is capped at MAX_COUNT. A full list gets no new block, and the last
  // existing one is returned instead.
  if (blocksCount >= MAX_COUNT)
    return subBlockAt(MAX_COUNT - 1);
  void *mem = store->blockPool.allocateOneBlock();
  DataBlock *b = new (mem) DataBlock(store, name);
  // The pointer itself is stored as 8 raw bytes. Sub-block pointers are the last part of the
  // buffer, so appending at used keeps their order without moving params.
  insertRwBytes(rwBuf->used, 8, &b);
  blocksCount++;
  return b;
}

DataBlock *DataBlock::addNewBlock(const char *name) { return addNewBlockRaw(name); }

DataBlock *DataBlock::addBlock(const char *name)
{
  DataBlock *b = getBlockByName(findNameId(name));
  return b ? b : addNewBlockRaw(name);
}

DataBlock *DataBlock::addNewBlock(const DataBlock *from, const char *name)
{
  if (!from || !store)
    return nullptr;
  if (from->store == store)
  {
    // from may be this block or one of its ancestors, whose lists grow while they are copied:
    // copy from a snapshot.
    DataBlock snapshot;
    snapshot.copyTreeFrom(from);
    // copyTreeFrom does not copy the root's name, so the name is taken from the original here and
    // not from the snapshot.
    return addNewBlock(&snapshot, name ? name : from->getBlockName());
  }
  DataBlock *b = addNewBlockRaw(name ? name : from->getBlockName());
  if (!b)
    return nullptr;
  b->clearParams();
  b->copyTreeFrom(from);
  return b;
}

// Appends copies of from's params and, depth first with an explicit stack, of all its
// sub-blocks; from must belong to another store than this block.
bool DataBlock::copyTreeFrom(const DataBlock *from)
{
  copyParamsTo(from, this);
  std::vector<std::pair<DataBlock *, const DataBlock *>> stack;
  stack.emplace_back(this, from);
  while (!stack.empty())
  {
    auto [dst, src] = stack.back();
    stack.pop_back();
    // Children are created in source order before any of them is descended into, so sibling order
    // is kept although the stack visits the last child first.
    for (uint32_t i = 0; i < src->blocksCount; i++)
    {
      const DataBlock *child = src->subBlockAt(i);
      DataBlock *copy = dst->addNewBlockRaw(child->getBlockName());
      copy->clearParams();
      copyParamsTo(child, copy);
      stack.emplace_back(copy, child);
    }
  }
  return true;
}

void DataBlock::freeSubBlockObject(DataBlock *b)
{
  // Blocks in the store's packed array were not allocated one by one from the pool, so they must
  // not be returned to it.
  if (!inPackedArray(b))
    store->blockPool.freeOneBlock(b);
}

// Destroys every sub-block, deepest first, without recursion: code can chain a million
// nested blocks.
void DataBlock::destroySubBlocks()
{
  if (!blocksCount)
    return;
  std::vector<DataBlock *> all;
  for (uint32_t i = 0; i < blocksCount; i++)
    all.push_back(subBlockAt(i));
  // The list grows while it is walked, so it is indexed rather than iterated. Each parent is
  // placed before its children: A and B come first, then A's children, then B's.
  for (size_t k = 0; k < all.size(); k++)
    for (uint32_t i = 0; i < all[k]->blocksCount; i++)
      all.push_back(all[k]->subBlockAt(i));
  // Going backwards frees children before their parent, whose buffer holds the pointers to them.
  // The count of this block is not changed, so callers must reset or lower it themselves.
  for (size_t k = all.size(); k-- > 0;)
  {
    DataBlock *b = all[k];
    b->releaseStorage();
    freeSubBlockObject(b);
  }
}

bool DataBlock::removeBlockById(uint32_t i)
{
  if (i >= blocksCount)
    return false;
  convertBlocksToRw();
  // This pointer is valid only after the conversion, which gives the block its own pointer list in
  // rwBuf. Nothing below inserts into that buffer, so it stays valid until the memmove.
  char *ptrs = const_cast<char *>(reinterpret_cast<const char *>(getRwBlockPtrs()));
  DataBlock *b = subBlockAt(i);
  b->destroySubBlocks();
  b->releaseStorage();
  freeSubBlockObject(b);
  // Closes the gap in the pointer list. For i = 1 of 4 blocks, two pointers (16 bytes) move down;
  // the list ends the buffer, so used simply drops by 8.
  memmove(ptrs + size_t(i) * 8, ptrs + size_t(i + 1) * 8, size_t(blocksCount - i - 1) * 8);
  rwBuf->used -= 8;
  blocksCount--;
  return true;
}

bool DataBlock::removeBlock(const char *name)
{
  const int id = findNameId(name);
  // An unknown name stops here. Otherwise the id of -1 would match nameless blocks in findBlockRev
  // and remove them.
  if (id < 0 || !blocksCount)
    return false;
  bool removed = false;
  for (int i = findBlockRev(id, blocksCount); i >= 0; i = findBlockRev(id, i))
  {
    removeBlockById(uint32_t(i));
    removed = true;
  }
  return removed;
}

bool DataBlock::swapBlocks(uint32_t i, uint32_t j)
{
  if (i >= blocksCount || j >= blocksCount)
    return false;
  if (i == j)
    return true;
  convertBlocksToRw();
  char *ptrs = const_cast<char *>(reinterpret_cast<const char *>(getRwBlockPtrs()));
  char t[8];
  // The pointers are exchanged as raw bytes through memcpy, so the list needs no particular
  // alignment behind the data area. The blocks themselves do not move, and pointers to them stay
  // valid.
  memcpy(t, ptrs + size_t(i) * 8, 8);
  memcpy(ptrs + size_t(i) * 8, ptrs + size_t(j) * 8, 8);
  memcpy(ptrs + size_t(j) * 8, t, 8);
  return true;
}

// Null and empty names are ignored, so a name can be replaced but not removed this way.
void DataBlock::changeBlockName(const char *name)
{
  if (!name || !*name)
    return;
  const int id = addNameId(name);
  if (id < 0)
    return;
  // OWNER_BIT shares this word with the name and must be kept, or a root would no longer count as
  // the owner of its store.
  nameIdAndFlags = (nameIdAndFlags & OWNER_BIT) | (uint32_t(id + 1) & NAME_MASK);
}

// Empties the block but keeps its name, its store and the buffer's capacity for reuse. The
// sub-blocks must be destroyed first, since that step still reads blocksCount and the pointers in
// the buffer.
void DataBlock::clearData()
{
  destroySubBlocks();
  if (rwBuf)
    rwBuf->used = 0;
  paramsOfs = 0;
  firstBlock = 0;
  paramsCount = 0;
  blocksCount = 0;
}
