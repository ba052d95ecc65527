// DataBlock construction, destruction, whole-tree copies, comparison, compaction and the
// memory estimate. Every walk over a tree uses an explicit stack.
#include <new>
#include <string.h>
#include <utility>
#include <vector>

#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/memory/memAlloc.h"

namespace
{
// The store lives in default_heap_alloc memory and is built there with placement new, so it has to
// be destroyed and freed by hand; a plain delete would not match this allocation.
DataBlockStore *new_store()
{
  void *mem = default_heap_alloc(sizeof(DataBlockStore));
  return new (mem) DataBlockStore();
}
} // namespace

DataBlock DataBlock::emptyBlock;
DataBlock &DataBlock::sharedEmptyBlock = DataBlock::emptyBlock;

DataBlock::DataBlock() : store(new_store()), nameIdAndFlags(OWNER_BIT) {}

DataBlock::DataBlock(const char *filename) : DataBlock() { load(filename); }

// Builds a sub-block inside an existing store. It never sets OWNER_BIT, so the block only borrows
// s. A null s leaves it without a buffer, and a name that gets no id leaves it nameless.
DataBlock::DataBlock(DataBlockStore *s, const char *name) : store(s)
{
  if (!store)
    return;
  allocRwBuffer();
  if (name)
  {
    const int id = addNameId(name);
    // The name is stored as id + 1, which keeps 0 free to mean no name: id 0 is stored as 1.
    if (id >= 0)
      nameIdAndFlags = uint32_t(id + 1) & NAME_MASK;
  }
}

DataBlock::DataBlock(const DataBlock &other) : DataBlock()
{
  // setFrom copies params and sub-blocks but not the root's own name, so the name is carried over
  // separately.
  const char *name = other.getBlockName();
  if (name && *name)
    changeBlockName(name);
  setFrom(&other, nullptr);
}

// An owning source hands over its store and buffer in constant time. The sub-blocks keep pointing
// at the same heap store, so nothing below the root has to change. A source that only borrows its
// store cannot give it away and is copied instead.
DataBlock::DataBlock(DataBlock &&other)
{
  if (other.ownsStore())
  {
    store = other.store;
    nameIdAndFlags = other.nameIdAndFlags;
    paramsCount = other.paramsCount;
    blocksCount = other.blocksCount;
    firstBlock = other.firstBlock;
    paramsOfs = other.paramsOfs;
    rwBuf = other.rwBuf;
    // With store and rwBuf null, the destructor of other returns at once and does not release what
    // now belongs to this block.
    other.store = nullptr;
    other.nameIdAndFlags = 0;
    other.paramsCount = other.blocksCount = 0;
    other.firstBlock = other.paramsOfs = 0;
    other.rwBuf = nullptr;
    return;
  }
  store = new_store();
  nameIdAndFlags = OWNER_BIT;
  setFrom(&other, nullptr);
}

DataBlock &DataBlock::operator=(DataBlock &&other)
{
  if (this == &other)
    return *this;
  // Swapping passes the old contents to other, whose destructor or next assignment deals with
  // them.
  if (other.ownsStore())
  {
    std::swap(store, other.store);
    std::swap(nameIdAndFlags, other.nameIdAndFlags);
    std::swap(paramsCount, other.paramsCount);
    std::swap(blocksCount, other.blocksCount);
    std::swap(firstBlock, other.firstBlock);
    std::swap(paramsOfs, other.paramsOfs);
    std::swap(rwBuf, other.rwBuf);
    return *this;
  }
  reset();
  setFrom(&other, nullptr);
  return *this;
}

DataBlock::~DataBlock()
{
  if (!store && !rwBuf)
    return;
  // The sub-blocks go first, because freeing them needs the block pool of the store that
  // releaseStorage may give up.
  destroySubBlocks();
  releaseStorage();
}

void DataBlock::setFrom(const DataBlock *from, const char *source_name)
{
  if (from == this)
    return;
  if (from && from->store == store)
  {
    // from lies in this tree (perhaps inside this very block, which is about to be cleared):
    // copy from a snapshot.
    DataBlock snapshot;
    // The snapshot owns a new store, so the nested setFrom cannot enter this branch again.
    snapshot.copyTreeFrom(from);
    setFrom(&snapshot, source_name);
    return;
  }
  clearData();
  if (!from)
    return;
  // The pointer comparison skips the call when the caller passes the store's own srcName, which
  // would otherwise be copied onto itself.
  if (source_name && store && source_name != store->srcName)
    store->setSourceName(source_name);
  clearParams();
  copyTreeFrom(from);
}

// An owner loses its name, the name map and all data but keeps its store. A borrowing block must
// leave the shared name map alone: it is cleared only when nameless, and a named one is left as it
// is.
void DataBlock::reset()
{
  if (!store)
    return;
  if (nameIdAndFlags & OWNER_BIT)
  {
    nameIdAndFlags &= ~NAME_MASK;
    store->names.reset(true);
    clearData();
    return;
  }
  if (!(nameIdAndFlags & NAME_MASK))
    clearData();
}

void DataBlock::resetAndDetachNameMap()
{
  reset();
  if (store)
    store->releaseShared();
}

// Makes an empty root use the store of another root, or with a null root gives it a store of its
// own again. Named blocks are ignored, and earlier contents are lost in reset.
void DataBlock::shareStoreWith(const DataBlock *root)
{
  if (nameIdAndFlags & NAME_MASK)
    return;
  reset();
  if (root)
  {
    // The old storage must go before store is overwritten, since this is the last pointer to it
    // held here.
    releaseStorage();
    store = root->store;
    nameIdAndFlags &= ~OWNER_BIT;
    return;
  }
  if (ownsStore())
    return;
  releaseStorage();
  store = new_store();
  nameIdAndFlags |= OWNER_BIT;
}

namespace
{
// Two null names count as equal, while a null name and an empty string differ.
bool same_name(const char *a, const char *b)
{
  if (!a || !b)
    return !a && !b;
  return strcmp(a, b) == 0;
}

// Compares params in order. Both blocks must have the same param count, which operator== checks
// first, because only a's count bounds the loop.
bool same_params(const DataBlock &a, const DataBlock &b)
{
  const DataBlock::Param *pa = a.getParamsPtr();
  const DataBlock::Param *pb = b.getParamsPtr();
  for (uint32_t i = 0; i < a.paramCount(); i++)
  {
    const int type = int(pa[i].type());
    if (type != int(pb[i].type()))
      return false;
    // Ids are numbered per store, so equal names can have different ids and the texts are compared
    // instead.
    if (!same_name(a.nameOfId(int(pa[i].nameId())), b.nameOfId(int(pb[i].nameId()))))
      return false;
    const void *va = a.paramValuePtr(pa[i]);
    const void *vb = b.paramValuePtr(pb[i]);
    if (type == DataBlock::TYPE_STRING)
    {
      if (!same_name(static_cast<const char *>(va), static_cast<const char *>(vb)))
        return false;
    }
    else if (memcmp(va, vb, DataBlock::typeValueSize(type)) != 0)
      return false;
  }
  return true;
}
} // namespace

bool DataBlock::operator==(const DataBlock &other) const
{
  std::vector<std::pair<const DataBlock *, const DataBlock *>> stack;
  stack.emplace_back(this, &other);
  while (!stack.empty())
  {
    auto [a, b] = stack.back();
    stack.pop_back();
    if (a == b)
      continue;
    if (a->paramsCount != b->paramsCount || a->blocksCount != b->blocksCount)
      return false;
    if (!same_name(a->getBlockName(), b->getBlockName()) || !same_params(*a, *b))
      return false;
    // Pushing in reverse makes the first pair of children come off the stack first. Sub-block
    // order matters for equality.
    for (uint32_t i = a->blocksCount; i-- > 0;)
      stack.emplace_back(a->subBlockAt(i), b->subBlockAt(i));
  }
  return true;
}

// Rebuilds each read-write param buffer it reaches at its exact size, dropping data bytes that no
// record refers to any more, such as those left by removeParamById.
void DataBlock::compact()
{
  std::vector<DataBlock *> stack{this};
  while (!stack.empty())
  {
    DataBlock *b = stack.back();
    stack.pop_back();
    if (!b->rwBuf)
      continue;
    if (b->isParamsRw())
    {
      const uint32_t n = b->paramsCount;
      const uint32_t ptrBytes = b->isBlocksRw() ? uint32_t(b->blocksCount) * 8 : 0;
      uint32_t dataBytes = 0;
      const Param *old = b->getParamsPtr();
      for (uint32_t i = 0; i < n; i++)
        if (isDataAreaType(int(old[i].type())))
          dataBytes += typeValueSize(int(old[i].type()));
      // The buffer holds 8-byte records, then the data area, then 8-byte sub-block pointers. One
      // int, one int64 and two sub-blocks need 16 + 8 + 16 = 40 bytes.
      const uint32_t total = n * 8 + dataBytes + ptrBytes;
      char *fresh = total ? static_cast<char *>(default_heap_alloc(total)) : nullptr;
      uint32_t dataAt = 0;
      for (uint32_t i = 0; i < n; i++)
      {
        Param rec = old[i];
        const int type = int(rec.type());
        if (type == TYPE_STRING)
        {
          const char *text = static_cast<const char *>(b->paramValuePtr(old[i]));
          rec.v = b->internString(text ? text : "", text ? strlen(text) : 0);
        }
        else if (isDataAreaType(type))
        {
          const uint32_t size = typeValueSize(type);
          memcpy(fresh + n * 8 + dataAt, b->paramValuePtr(old[i]), size);
          // Data offsets count from the start of the data area, not of the buffer, so they are
          // dealt out again from 0.
          rec.v = dataAt;
          dataAt += size;
        }
        memcpy(fresh + size_t(i) * 8, &rec, 8);
      }
      if (ptrBytes)
        memcpy(fresh + n * 8 + dataBytes, b->rwBuf->data + b->rwBuf->used - ptrBytes, ptrBytes);
      // The old buffer can be freed only here, as old and the copied pointers were read from it.
      default_heap_free(b->rwBuf->data);
      b->rwBuf->data = fresh;
      b->rwBuf->used = total;
      b->rwBuf->capacity = total;
    }
    for (uint32_t i = b->blocksCount; i-- > 0;)
      stack.push_back(b->subBlockAt(i));
  }
  // The name map serves the whole tree, so only the owner trims it.
  if (ownsStore())
    store->names.shrink_to_fit();
}

size_t DataBlock::rwMemUsed() const
{
  size_t sum = 0;
  std::vector<const DataBlock *> stack{this};
  while (!stack.empty())
  {
    const DataBlock *b = stack.back();
    stack.pop_back();
    if (b->rwBuf)
      sum += b->rwBuf->capacity + sizeof(RwBuffer) + sizeof(DataBlock);
    for (uint32_t i = 0; i < b->blocksCount; i++)
      stack.push_back(b->subBlockAt(i));
  }
  return sum;
}

size_t DataBlock::memUsed() const
{
  size_t sum = rwMemUsed();
  if (store)
    sum += (store->packedData ? store->packedBlocksOfs + size_t(store->packedBlockCount) * sizeof(DataBlock) : 0) +
           2 * sizeof(DataBlockStore);
  return sum;
}
