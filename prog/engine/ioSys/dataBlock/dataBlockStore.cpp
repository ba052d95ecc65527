// The storage beneath DataBlock: pools, the store, read-write buffers, name ids, string
// interning and the packed-to-read-write conversions.
#include <new>
#include <string.h>

#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/memory/memAlloc.h"

namespace
{
// Capacities are kept in 16 bits, so doubling stops here: a request for 65536 blocks is cut to
// 32768 instead of wrapping to 0.
constexpr uint32_t MAX_PAGE_BLOCKS = 32768;
constexpr uint32_t MIN_BUFFER_CAPACITY = 16;
constexpr uint32_t IN_PLACE_RESIZE_FROM = 4096;

struct TypeInfo
{
  const char *longName;
  const char *shortName;
  uint32_t size;
  bool dataArea;
};

// Indexed by the type number, so the order of the rows matters. dataArea is set exactly where a
// value is wider than the 4-byte word of a param record.
const TypeInfo TYPE_INFO[DataBlock::TYPE_COUNT] = {
  {"none", "none", 0, false}, {"string", "t", 0, false},     {"int", "i", 4, false},       {"real", "r", 4, false},
  {"point2", "p2", 8, true},  {"point3", "p3", 12, true},    {"point4", "p4", 16, true},   {"ipoint2", "ip2", 8, true},
  {"ipoint3", "ip3", 12, true}, {"bool", "b", 1, false},     {"e3dcolor", "c", 4, false},  {"tm", "m", 48, true},
  {"int64", "i64", 8, true},  {"ipoint4", "ip4", 16, true},
};
} // namespace

const char *DataBlock::typeLongName(int type)
{
  return type >= 0 && type < TYPE_COUNT ? TYPE_INFO[type].longName : "unknown";
}

const char *DataBlock::typeShortName(int type)
{
  return type >= 0 && type < TYPE_COUNT ? TYPE_INFO[type].shortName : "err";
}

uint32_t DataBlock::typeValueSize(int type)
{
  return type >= 0 && type < TYPE_COUNT ? TYPE_INFO[type].size : 0;
}

bool DataBlock::isDataAreaType(int type)
{
  return type >= 0 && type < TYPE_COUNT && TYPE_INFO[type].dataArea;
}

// --- FixedBlockAllocator ----------------------------------------------------------

FixedBlockAllocator::FixedBlockAllocator(uint32_t block_size, uint16_t first_page_capacity)
    : blockSize(block_size < 2 ? 2 : block_size), firstPageCapacity(first_page_capacity ? first_page_capacity : 1)
{
}

FixedBlockAllocator::~FixedBlockAllocator() { clear(); }

void FixedBlockAllocator::clear()
{
  for (uint32_t i = 0; i < pageTableLength; i++)
    if (pages[i].mem)
      default_heap_free(pages[i].mem);
  default_heap_free(pages);
  pages = nullptr;
  pageTableLength = 0;
}

// Live pages fill the front of the table without gaps, and the new one is swapped into slot 0,
// where allocation takes its blocks. Each free block keeps the index of the next free one in its
// first two bytes, hence the minimum block size of 2.
void FixedBlockAllocator::addPage(uint32_t n)
{
  uint32_t slot = 0;
  while (slot < pageTableLength && pages[slot].mem)
    slot++;
  if (slot == pageTableLength)
  {
    const uint32_t newLen = pageTableLength ? pageTableLength * 2u : 4u;
    Page *grown = static_cast<Page *>(default_heap_calloc(newLen, sizeof(Page)));
    if (pageTableLength)
      memcpy(grown, pages, sizeof(Page) * pageTableLength);
    default_heap_free(pages);
    pages = grown;
    slot = pageTableLength;
    pageTableLength = uint16_t(newLen);
  }
  const uint32_t count = n < MAX_PAGE_BLOCKS ? (n ? n : 1) : MAX_PAGE_BLOCKS;
  Page page;
  page.mem = static_cast<char *>(default_heap_alloc(size_t(count) * blockSize));
  page.used = 0;
  // A capacity of 32768 fits u16; the free head equal to the capacity marks a full page.
  page.capacity = uint16_t(count);
  page.freeHead = 0;
  for (uint32_t k = 0; k < count; k++)
  {
    // The last block links to the capacity itself, the full mark: 4 blocks hold the links 1, 2, 3,
    // 4.
    const uint16_t next = uint16_t(k + 1);
    memcpy(page.mem + size_t(k) * blockSize, &next, 2);
  }
  pages[slot] = page;
  if (slot != 0)
  {
    const Page t = pages[0];
    pages[0] = pages[slot];
    pages[slot] = t;
  }
}

// Pops the free list of page 0. If that page is full, the first page with room is swapped to the
// front; if none has room, a page of twice the largest capacity is added. The returned bytes are
// not initialised.
void *FixedBlockAllocator::allocateOneBlock()
{
  if (!pages)
    addPage(firstPageCapacity);
  else if (!pages[0].mem || pages[0].freeHead >= pages[0].capacity)
  {
    uint32_t found = pageTableLength;
    uint32_t largest = 0;
    for (uint32_t i = 0; i < pageTableLength && pages[i].mem; i++)
    {
      if (pages[i].capacity > largest)
        largest = pages[i].capacity;
      if (found == pageTableLength && pages[i].freeHead < pages[i].capacity)
        found = i;
    }
    if (found < pageTableLength)
    {
      if (found > 0)
      {
        const Page t = pages[0];
        pages[0] = pages[found];
        pages[found] = t;
      }
    }
    else
      addPage(largest ? largest * 2 : firstPageCapacity);
  }
  Page &p = pages[0];
  char *block = p.mem + size_t(p.freeHead) * blockSize;
  uint16_t next;
  memcpy(&next, block, 2);
  p.used++;
  p.freeHead = next;
  return block;
}

// Finds the page by address range, so the cost grows with the number of pages; a pointer outside
// them is ignored.
void FixedBlockAllocator::freeOneBlock(void *ptr)
{
  char *b = static_cast<char *>(ptr);
  uint32_t i = 0;
  for (; i < pageTableLength && pages[i].mem; i++)
    if (b >= pages[i].mem && b < pages[i].mem + size_t(pages[i].capacity) * blockSize)
      break;
  if (i >= pageTableLength || !pages[i].mem)
    return;
  Page &p = pages[i];
  memcpy(b, &p.freeHead, 2);
  p.freeHead = uint16_t((b - p.mem) / blockSize);
  if (--p.used > 0)
    return;
  // An empty page is freed at once and the last live entry takes its slot, because the scans stop
  // at the first null mem.
  default_heap_free(p.mem);
  uint32_t last = i;
  while (last + 1 < pageTableLength && pages[last + 1].mem)
    last++;
  pages[i] = pages[last];
  pages[last] = Page{nullptr, 0, 0, 0};
}

// --- DataBlockStore ---------------------------------------------------------------

DataBlockStore::DataBlockStore() : blockPool(sizeof(DataBlock), 1), bufferPool(sizeof(DataBlock::RwBuffer), 1) {}

DataBlockStore::~DataBlockStore()
{
  // The pools drop whole pages without visiting their blocks, so the heap bytes of each read-write
  // buffer must be released earlier, as releaseStorage does.
  releaseShared();
  bufferPool.clear();
  blockPool.clear();
  setSourceName(nullptr);
  default_heap_free(packedData);
}

void DataBlockStore::setSourceName(const char *name)
{
  if (name == srcName)
    return;
  // Copied before the old name is freed, since name may point into the old string.
  char *copy = name && *name ? strdup_with_allocator(name, string_heap) : nullptr;
  if (srcName)
    string_heap->free(srcName);
  srcName = copy;
}

void DataBlockStore::releaseShared()
{
  if (!shared)
    return;
  // Only the count is lowered; the map itself is not freed here.
  shared->useCount.fetch_sub(1, std::memory_order_acq_rel);
  shared = nullptr;
}

// --- RwBuffer ---------------------------------------------------------------------

char *DataBlock::RwBuffer::insertGap(char *at, uint32_t size)
{
  // Kept as an offset because growing may move the data. For the same reason older pointers into
  // the buffer may be stale after this call.
  const uint32_t pos = data ? uint32_t(at - data) : 0;
  if (used + size > capacity)
  {
    // 4000 used bytes ask for 8000, and 5000 ask for 5000 + 2500 = 7500. The actual need or the
    // minimum capacity wins if larger.
    uint32_t grown = used < IN_PLACE_RESIZE_FROM ? used * 2 : used + (used + 1) / 2;
    uint32_t need = used + size;
    uint32_t cap = need > grown ? need : grown;
    if (cap < MIN_BUFFER_CAPACITY)
      cap = MIN_BUFFER_CAPACITY;
    // A realloc pays only when there are bytes to keep; an allocated buffer with nothing used is
    // resized in place or replaced.
    if (data && used)
      data = static_cast<char *>(default_heap_realloc(data, cap));
    else if (data && cap >= IN_PLACE_RESIZE_FROM && default_heap_resize_in_place(data, cap))
    {
    }
    else
    {
      char *fresh = static_cast<char *>(default_heap_alloc(cap));
      if (data)
      {
        memcpy(fresh, data, pos);
        memcpy(fresh + pos + size, data + pos, used - pos);
        default_heap_free(data);
        data = fresh;
        capacity = cap;
        used += size;
        return data + pos;
      }
      data = fresh;
    }
    capacity = cap;
  }
  memmove(data + pos + size, data + pos, used - pos);
  used += size;
  return data + pos;
}

// The request is raised to the minimum and to the bytes in use, so shrinking cannot cut content.
void DataBlock::RwBuffer::setCapacity(uint32_t c)
{
  if (c < MIN_BUFFER_CAPACITY)
    c = MIN_BUFFER_CAPACITY;
  if (c < used)
    c = used;
  if (data && used)
    data = static_cast<char *>(default_heap_realloc(data, c));
  else if (data && c >= IN_PLACE_RESIZE_FROM && default_heap_resize_in_place(data, c))
  {
  }
  else
  {
    default_heap_free(data);
    data = static_cast<char *>(default_heap_alloc(c));
  }
  capacity = c;
}

// --- Names ------------------------------------------------------------------------

int DataBlock::findNameId(const char *name) const
{
  if (!name || !store)
    return -1;
  const size_t len = strlen(name);
  const uint32_t hash = DataBlockNameMap::hash(name, len);
  // Own ids start after the shared ones: with 100 shared names, the store's own name 0 is id 100.
  if (store->names.nameCount())
  {
    const uint32_t id = store->names.getNameId(name, len, hash);
    if (id != OAHashNameMapBase::NO_ID)
      return int(store->sharedNameCount() + id);
  }
  if (store->shared && store->shared->nameCount())
  {
    const uint32_t id = store->shared->getNameId(name, len, hash);
    if (id != OAHashNameMapBase::NO_ID)
      return int(id);
  }
  return -1;
}

// The shared map is asked first, so a shared name gets no second id. That map must not grow once
// own names exist, because their ids are offset by its count.
int DataBlock::addNameId(const char *name)
{
  if (!name || !store)
    return -1;
  const size_t len = strlen(name);
  const uint32_t hash = DataBlockNameMap::hash(name, len);
  if (store->shared && store->shared->nameCount())
  {
    const uint32_t id = store->shared->getNameId(name, len, hash);
    if (id != OAHashNameMapBase::NO_ID)
      return int(id);
  }
  const uint32_t known = store->names.getNameId(name, len, hash);
  if (known != OAHashNameMapBase::NO_ID)
    return int(store->sharedNameCount() + known);
  // Param records keep 24 bits of id and 0xFFFFFF means "unnamed": refuse the name that
  // would take it rather than let ids alias.
  if (store->totalNameCount() > MAX_NAME_ID)
    return -1;
  const uint32_t id = store->names.addNameId(name, len, hash);
  if (id == OAHashNameMapBase::NO_ID)
    return -1;
  return int(store->sharedNameCount() + id);
}

const char *DataBlock::nameOfId(int id) const
{
  if (id < 0 || !store)
    return nullptr;
  const uint32_t shared = store->sharedNameCount();
  if (uint32_t(id) < shared)
    return store->shared->getName(uint32_t(id));
  return store->names.getName(uint32_t(id) - shared);
}

const char *DataBlock::resolveFilename() const
{
  if (store && store->srcName && *store->srcName)
    return store->srcName;
  return this == &emptyBlock ? "empty" : "unknown";
}

// --- Storage state ----------------------------------------------------------------

void DataBlock::allocRwBuffer()
{
  if (!store)
    return;
  rwBuf = static_cast<RwBuffer *>(store->bufferPool.allocateOneBlock());
  rwBuf->data = nullptr;
  rwBuf->used = 0;
  rwBuf->capacity = 0;
}

// The buffer holds param records, then the data area, then block pointers, with 8 bytes per record
// and pointer. The middle size is what remains: 2 params, 1 block and 36 used bytes leave 36 - 16
// - 8 = 12, one point3.
uint32_t DataBlock::dataAreaSize() const
{
  if (!rwBuf)
    return 0;
  return rwBuf->used - paramRecordsSize() - (isBlocksRw() ? uint32_t(blocksCount) * 8 : 0);
}

uint32_t DataBlock::rwParamsAndDataSize() const { return rwBuf ? rwBuf->used - uint32_t(blocksCount) * 8 : 0; }

char *DataBlock::insertRwBytes(uint32_t offset, uint32_t size)
{
  if (!rwBuf)
    allocRwBuffer();
  return rwBuf->insertGap(rwBuf->data ? rwBuf->data + offset : nullptr, size);
}

// src must lie outside this buffer, since opening the gap may move the bytes before they are
// copied.
char *DataBlock::insertRwBytes(uint32_t offset, uint32_t size, const void *src)
{
  char *p = insertRwBytes(offset, size);
  memcpy(p, src, size);
  return p;
}

const DataBlock::Param *DataBlock::getParamsPtr() const
{
  if (!paramsCount)
    return nullptr;
  if (isParamsRw())
    return reinterpret_cast<const Param *>(rwBuf->data);
  return reinterpret_cast<const Param *>(store->packedData + paramsOfs);
}

DataBlock *const *DataBlock::getRwBlockPtrs() const
{
  if (!blocksCount || !isBlocksRw())
    return nullptr;
  // Located from the end of the used bytes, so blocksCount must agree with the pointers the buffer
  // really holds.
  return reinterpret_cast<DataBlock *const *>(rwBuf->data + rwBuf->used - uint32_t(blocksCount) * 8);
}

DataBlock *DataBlock::getPackedBlocks() const
{
  if (!blocksCount || isBlocksRw())
    return nullptr;
  return reinterpret_cast<DataBlock *>(store->packedData + store->packedBlocksOfs) + firstBlock;
}

DataBlock *DataBlock::subBlockAt(uint32_t i) const
{
  if (i >= blocksCount)
    return nullptr;
  if (isBlocksRw())
  {
    // The pointers follow the data area, whose size need not be a multiple of 8.
    DataBlock *b;
    memcpy(&b, reinterpret_cast<const char *>(getRwBlockPtrs()) + size_t(i) * 8, 8);
    return b;
  }
  return getPackedBlocks() + i;
}

bool DataBlock::inPackedArray(const DataBlock *b) const
{
  if (!store || !store->packedData || !store->packedBlockCount)
    return false;
  const DataBlock *first = reinterpret_cast<const DataBlock *>(store->packedData + store->packedBlocksOfs);
  return b >= first && b < first + store->packedBlockCount;
}

// For values that fit the record the result points into p itself, so p must be the stored record
// and not a short-lived copy.
const void *DataBlock::paramValuePtr(const Param &p) const
{
  const int type = int(p.type());
  if (type == TYPE_STRING)
  {
    // The top bit marks a string equal to a known name, with the id in the low 31 bits; otherwise
    // the word locates plain text.
    if (p.v & 0x80000000u)
      return nameOfId(int(p.v & 0x7FFFFFFFu));
    if (isParamsRw())
      return store->names.storage.textAt(p.v);
    return store->packedData + p.v;
  }
  if (!isDataAreaType(type))
    return &p.v;
  // Offsets count from the end of the records here, but from the start of the packed data below.
  if (isParamsRw())
    return rwBuf->data + paramRecordsSize() + p.v;
  return store->packedData + p.v;
}

void DataBlock::initPacked(DataBlockStore *s, int name_id, uint16_t params, uint16_t blocks, uint32_t first_block,
                           uint32_t params_offset)
{
  store = s;
  // Stored plus one, so that 0 means unnamed: -1 becomes 0 and id 5 becomes 6.
  nameIdAndFlags = uint32_t(name_id + 1) & NAME_MASK;
  paramsCount = params;
  blocksCount = blocks;
  firstBlock = first_block;
  paramsOfs = params_offset;
  rwBuf = nullptr;
}

// --- Strings ----------------------------------------------------------------------

uint32_t DataBlock::appendString(const char *s, size_t len)
{
  uint32_t location = 0;
  if (!store->names.storage.storeText(s ? s : "", uint32_t(len), location))
    return 0;
  return location;
}

// Reuses a name's text when the string equals one, but does not turn the string into a name. With
// 100 shared names, own name 2 gives 102 with the top bit set, 0x80000066.
uint32_t DataBlock::internString(const char *s, size_t len)
{
  if (!s)
    s = "", len = 0;
  const uint32_t hash = DataBlockNameMap::hash(s, len);
  if (store->names.nameCount())
  {
    const uint32_t id = store->names.getNameId(s, len, hash);
    if (id != OAHashNameMapBase::NO_ID)
      return (store->sharedNameCount() + id) | 0x80000000u;
  }
  if (store->shared && store->shared->nameCount())
  {
    const uint32_t id = store->shared->getNameId(s, len, hash);
    if (id != OAHashNameMapBase::NO_ID)
      return id | 0x80000000u;
  }
  return appendString(s, len);
}

// Expects the params in read-write form and does not check the param limit. A name_id of -1 is
// masked to 0xFFFFFF, the unnamed mark.
uint32_t DataBlock::insertStrParam(uint32_t index, int name_id, const char *const *value)
{
  const char *text = value && *value ? *value : "";
  Param p;
  p.nameIdAndType = (uint32_t(name_id) & 0xFFFFFFu) | (uint32_t(TYPE_STRING) << 24);
  p.v = internString(text, strlen(text));
  // Later records, the data area and the block pointers move back by 8. Data offsets stay right
  // because they are relative to the end of the records.
  insertRwBytes(index * 8, 8, &p);
  paramsCount++;
  return index;
}

// --- Conversions ------------------------------------------------------------------

void DataBlock::convertParamsToRw()
{
  if (isParamsRw())
    return;
  if (!rwBuf && store)
    allocRwBuffer();
  if (paramsCount)
  {
    const uint32_t n = paramsCount;
    const Param *src = reinterpret_cast<const Param *>(store->packedData + paramsOfs);
    // The records go in front of any block pointers and still hold packed offsets, which the loop
    // replaces one by one.
    insertRwBytes(0, n * 8, src);
    uint32_t dataEnd = 0;
    for (uint32_t i = 0; i < n; i++)
    {
      Param *p = reinterpret_cast<Param *>(rwBuf->data) + i;
      const int type = int(p->type());
      if (isDataAreaType(type))
      {
        const uint32_t size = typeValueSize(type);
        // The values go in front of any sub-block pointers already in the buffer.
        insertRwBytes(n * 8 + dataEnd, size, store->packedData + p->v);
        // The insertion may have moved the buffer, so the record is looked up again. A point2
        // followed by a point3 get offsets 0 and 8, leaving dataEnd at 20.
        p = reinterpret_cast<Param *>(rwBuf->data) + i;
        p->v = dataEnd;
        dataEnd += size;
      }
      else if (type == TYPE_STRING && !(p->v & 0x80000000u))
      {
        const char *text = store->packedData + p->v;
        p->v = appendString(text, strlen(text));
      }
    }
  }
  // Set after the copy, as this mark makes the getters read from the buffer. A block without
  // params gets it too.
  paramsOfs = RW_MARK;
}

void DataBlock::convertBlocksToRw()
{
  if (isBlocksRw())
    return;
  if (!rwBuf)
    allocRwBuffer();
  // Read before the mark below overwrites firstBlock. The children stay in the packed array and
  // only their addresses are stored, so pointers to them remain valid.
  DataBlock *first = blocksCount ? getPackedBlocks() : nullptr;
  for (uint32_t i = 0; i < blocksCount; i++)
  {
    DataBlock *b = first + i;
    insertRwBytes(rwBuf->used, 8, &b);
  }
  firstBlock = RW_MARK;
}

// --- Release ----------------------------------------------------------------------

void DataBlock::releaseStorage()
{
  if (rwBuf)
  {
    // The buffer is returned before the store is destroyed, because its pool lives inside the
    // store.
    default_heap_free(rwBuf->data);
    if (store)
      store->bufferPool.freeOneBlock(rwBuf);
    rwBuf = nullptr;
  }
  if (ownsStore())
  {
    store->~DataBlockStore();
    default_heap_free(store);
    store = nullptr;
  }
}
