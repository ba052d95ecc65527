/*
 * Maps byte strings to dense ids and back. A name's hash picks a slot in a linearly probed table,
 * the slot gives an id, the id indexes nameRefs, and the reference there holds the length and the
 * packed location of the text in NameStrStorage. Adding a name stores the text first, then the
 * reference, then the slot, so a slot is not made for text that could not be stored. Hash 0 marks
 * an empty slot throughout, and probing ends only at one, so the table must never be full.
 * Deleting a name renumbers the ids above it, while resetting the map invalidates every id and
 * text pointer.
 */
#include "prog/engine/coreUtil/oaHashNameMap.h"

#include "prog/engine/coreUtil/strUtil.h"
#include "prog/engine/log/log.h"
#include "prog/engine/memory/memAlloc.h"

namespace
{
using oa_hash_detail::EMPTY_HASH_REPLACEMENT;
constexpr uint32_t FNV_OFFSET_BASIS = 0x811c9dc5u;
constexpr uint32_t FNV_PRIME = 16777619u;

constexpr uint64_t HASH_SEED = oa_hash_detail::SEED;
constexpr uint64_t HASH_P1 = oa_hash_detail::P1;
constexpr uint64_t HASH_P2 = oa_hash_detail::P2;
constexpr uint64_t HASH_P3 = oa_hash_detail::P3;

// Name references grow by doubling while small and by half once large, so a map of a
// few names stays small and a big one does not waste half its array.
constexpr uint32_t REFS_DOUBLING_LIMIT = 512;
constexpr uint32_t REFS_MIN_CAPACITY = 2;
constexpr uint32_t BLOCK_LIST_DOUBLING_LIMIT = 256;
// An adopted block sets how many bits of a location address bytes in a block: above 2^24
// too few block indices would remain for the names added later.
constexpr uint32_t MAX_ADOPTED_BLOCK = 1u << 24;

// Also applied to hashes that callers pass in, so a computed 0 cannot be stored and read back as
// an empty slot.
inline uint32_t nonzero_hash(uint32_t h)
{
  return h ? h : EMPTY_HASH_REPLACEMENT;
}

using oa_hash_detail::mix;
using oa_hash_detail::read64;

inline unsigned char lower_byte(char c)
{
  return lower_case_table[(unsigned char)c];
}

IMemAlloc *heap()
{
  return default_heap();
}

void free_if(void *p)
{
  if (p)
    heap()->free(p);
}

// The smallest s with 2^s >= size.
uint8_t shift_for(uint32_t size)
{
  uint8_t s = 0;
  // Widened to 64 bits because a size above 2^31 needs s = 32, which a 32-bit shift cannot do.
  // Size 257 gives 9; sizes 0 and 1 give 0.
  while ((uint64_t(1) << s) < size)
    ++s;
  return s;
}
} // namespace

// Needs n > 16. Folds the name into the returned state and leaves its last 16 bytes in a and b for
// the caller's final mixing.
uint64_t oa_hash_detail::long_name_state(const unsigned char *p, size_t n, uint64_t &a, uint64_t &b)
{
  uint64_t s = HASH_SEED;
  size_t left = n;
  if (left > 48)
  {
    // Three lanes that do not depend on each other take 16 bytes each per turn. The strict
    // comparison leaves 1 to 48 bytes for the code below.
    uint64_t s1 = s, s2 = s;
    do
    {
      s = mix(read64(p) ^ HASH_P1, read64(p + 8) ^ s);
      s1 = mix(read64(p + 16) ^ HASH_P2, read64(p + 24) ^ s1);
      s2 = mix(read64(p + 32) ^ HASH_P3, read64(p + 40) ^ s2);
      p += 48;
      left -= 48;
    } while (left > 48);
    s ^= s1 ^ s2;
  }
  while (left > 16)
  {
    s = mix(read64(p) ^ HASH_P1, read64(p + 8) ^ s);
    p += 16;
    left -= 16;
  }
  // May reach back into bytes already mixed: n > 16 guarantees 16 readable bytes.
  a = read64(p + left - 16);
  // For n = 20, one 16-byte step leaves 4, so a reads from offset 4 and b from offset 12, ending
  // exactly at the end of the name.
  b = read64(p + left - 8);
  return s;
}

// Folding before hashing gives "Foo" and "foo" one hash, which the case-insensitive comparison in
// equalsStored depends on. It multiplies before the xor.
unsigned int DefaultOAHasher<true, unsigned int>::hash(const char *p, size_t n)
{
  uint32_t h = FNV_OFFSET_BASIS;
  for (size_t i = 0; i < n; ++i)
    h = (h * FNV_PRIME) ^ lower_byte(p[i]);
  return nonzero_hash(h);
}

// The xor comes before the multiplication, the reverse of the hasher above, so hashes from the two
// cannot be mixed in one table.
unsigned int Fnv1aOAHasher::hash(const char *p, size_t n)
{
  uint32_t h = FNV_OFFSET_BASIS;
  for (size_t i = 0; i < n; ++i)
    h = (h ^ (unsigned char)p[i]) * FNV_PRIME;
  return nonzero_hash(h);
}

// ---- NameStrStorage ----

void NameStrStorage::retireCurrent()
{
  if (retired.count == retired.capacity)
  {
    const uint32_t cap = retired.capacity;
    // Capacities run 1, 2, 4 up to 256, then grow by half: 384, 576. Only the Block records move,
    // so text addresses stay valid.
    const uint32_t newCap = cap == 0 ? 1 : cap < BLOCK_LIST_DOUBLING_LIMIT ? cap * 2 : cap + (cap + 1) / 2;
    retired.items = (Block *)heap()->realloc(retired.items, size_t(newCap) * sizeof(Block));
    retired.capacity = newCap;
  }
  retired.items[retired.count++] = cur;
  cur = Block{};
}

void NameStrStorage::pushBlock(uint32_t size, char *block)
{
  // An empty current block is retired too once others precede it, because its index is already
  // part of the numbering.
  if (cur.data || retired.count)
    retireCurrent();
  cur.data = block;
  cur.free = block ? size : 0;
  cur.used = 0;
}

bool NameStrStorage::newBlock(uint32_t size)
{
  uint32_t blockSize = 0;
  // No block exists yet, so maxShift may still be raised without changing the meaning of any
  // location. Size 300 with the default shift of 8 gives shift 9 and a 512-byte block.
  if (!cur.data && retired.count == 0)
  {
    const uint8_t s = shift_for(size);
    if (firstShift < s)
      firstShift = s;
    curShift = firstShift;
    if (maxShift < curShift)
      maxShift = curShift;
    blockSize = uint32_t(uint64_t(1) << curShift);
  }
  else
  {
    for (;;)
    {
      const uint8_t next = curShift + 1;
      curShift = next < maxShift ? next : maxShift;
      // A name larger than the largest regular block gets one of exactly its size. With maxShift
      // 13, a request for 10000 bytes starts at offset 0 and fills the block, so no later name
      // begins at an offset beyond 13 bits.
      if ((uint64_t(1) << maxShift) < size && next >= maxShift)
      {
        blockSize = size;
        break;
      }
      if ((uint64_t(1) << curShift) >= size)
      {
        blockSize = uint32_t(uint64_t(1) << curShift);
        break;
      }
      // Too small and still growing: skip this size; the skipped index stays as an
      // empty entry so that earlier locations keep their meaning.
      retireCurrent();
    }
  }

  // The index the block will have once pushBlock has retired the current one. With maxShift 13 the
  // highest index that fits is 2^19 - 1.
  const uint32_t newIndex = retired.count + ((cur.data || retired.count) ? 1 : 0);
  if (newIndex > (0xFFFFFFFFu >> maxShift))
  {
    logerr("name storage full: block %d does not fit a packed location", int(newIndex));
    return false;
  }
  pushBlock(blockSize, (char *)heap()->alloc(blockSize));
  return true;
}

bool NameStrStorage::adoptFirstBlock(char *block, uint32_t size)
{
  if (cur.data || retired.count || !block || !size || size > MAX_ADOPTED_BLOCK)
    return false;
  // Locations in the block must fit below 2^maxShift; blocks made later still start small.
  const uint8_t s = shift_for(size);
  if (maxShift < s)
    maxShift = s;
  cur.data = block;
  cur.used = size;
  // With no free room, the next storeText retires this block as index 0, so the plain offsets into
  // it stay valid locations.
  cur.free = 0;
  return true;
}

bool NameStrStorage::storeText(const char *text, uint32_t len, uint32_t &location)
{
  // Cannot wrap for names from addString, which refuses lengths above MAX_NAME_LEN.
  const uint32_t need = len + 1;
  if (cur.free < need && !newBlock(need))
    return false;
  // Computed after newBlock, which may change both the retired count and the offset. With maxShift
  // 13, two retired blocks and 40 bytes used, the location is 2 * 8192 + 40 = 16424.
  location = (retired.count << maxShift) + cur.used;
  char *dst = cur.data + cur.used;
  // An empty name may come with a null pointer, which must not reach memcpy.
  if (len)
    memcpy(dst, text, len);
  dst[len] = 0;
  cur.used += need;
  cur.free -= need;
  return true;
}

// Undoes the packing: 16424 with maxShift 13 is block 2, offset 40. A block keeps its index when
// retired, so the location works before and after. The location is not range-checked and must come
// from this storage.
const char *NameStrStorage::textAt(uint32_t location, uint32_t *room_to_end) const
{
  const uint32_t index = location >> maxShift;
  const uint32_t offset = location & ((uint32_t(1) << maxShift) - 1);
  const Block &b = index == retired.count ? cur : retired.items[index];
  if (room_to_end)
    *room_to_end = b.used + b.free - offset;
  return b.data + offset;
}

uint64_t NameStrStorage::totalAllocated() const
{
  uint64_t total = uint64_t(cur.used) + cur.free;
  for (uint32_t i = 0; i < retired.count; ++i)
    total += uint64_t(retired.items[i].used) + retired.items[i].free;
  return total;
}

uint64_t NameStrStorage::totalUsed() const
{
  uint64_t total = cur.used;
  for (uint32_t i = 0; i < retired.count; ++i)
    total += retired.items[i].used;
  return total;
}

void NameStrStorage::freeBlocks()
{
  for (uint32_t i = 0; i < retired.count; ++i)
    free_if(retired.items[i].data);
  // Indices start again from 0, so every location given out before is void. The shifts keep their
  // values.
  retired.count = 0;
  free_if(cur.data);
  cur = Block{};
}

void NameStrStorage::shrinkList()
{
  if (retired.count == retired.capacity)
    return;
  if (retired.count == 0)
  {
    free_if(retired.items);
    retired.items = nullptr;
    retired.capacity = 0;
    return;
  }
  const size_t bytes = size_t(retired.count) * sizeof(Block);
  // A long list is first trimmed where it lies; otherwise it is copied to an array of the exact
  // size.
  if (retired.count >= BLOCK_LIST_DOUBLING_LIMIT && heap()->resizeInplace(retired.items, bytes))
  {
    retired.capacity = retired.count;
    return;
  }
  Block *exact = (Block *)heap()->alloc(bytes);
  memcpy(exact, retired.items, bytes);
  heap()->free(retired.items);
  retired.items = exact;
  retired.capacity = retired.count;
}

void NameStrStorage::freeAll()
{
  freeBlocks();
  free_if(retired.items);
  retired.items = nullptr;
  retired.capacity = 0;
}

// ---- name references ----

void OAHashNameMapBase::NameRefs::reserve(uint32_t n)
{
  if (n < REFS_MIN_CAPACITY)
    n = REFS_MIN_CAPACITY;
  if (n <= capacity)
    return;
  const size_t bytes = size_t(n) * sizeof(uint64_t);
  // Existing entries must survive, so they go through realloc. With none to keep, the old array is
  // freed and a new one allocated, unless a large one can grow in place.
  if (count)
    items = (uint64_t *)heap()->realloc(items, bytes);
  else if (!(items && n >= REFS_DOUBLING_LIMIT && heap()->resizeInplace(items, bytes)))
  {
    free_if(items);
    items = (uint64_t *)heap()->alloc(bytes);
  }
  capacity = n;
}

void OAHashNameMapBase::NameRefs::push(uint64_t ref)
{
  if (count == capacity)
  {
    const uint32_t cap = capacity;
    // Capacities run 2, 4, 8 up to 512, then grow by half, to 768 next.
    reserve(cap == 0 ? REFS_MIN_CAPACITY : cap < REFS_DOUBLING_LIMIT ? cap * 2 : cap + (cap + 1) / 2);
  }
  items[count++] = ref;
}

void OAHashNameMapBase::NameRefs::erase(uint32_t index)
{
  // Needs index < count, or the size wraps. Closing the gap lowers every later id by one.
  memmove(items + index, items + index + 1, size_t(count - index - 1) * sizeof(uint64_t));
  --count;
}

void OAHashNameMapBase::NameRefs::shrinkToFit()
{
  if (count == 0)
  {
    free_if(items);
    items = nullptr;
    capacity = 0;
    return;
  }
  if (count == capacity)
    return;
  const size_t bytes = size_t(count) * sizeof(uint64_t);
  if (count >= REFS_DOUBLING_LIMIT && heap()->resizeInplace(items, bytes))
  {
    capacity = count;
    return;
  }
  // A single entry still keeps room for two, matching the minimum in reserve.
  const uint32_t n = count < REFS_MIN_CAPACITY ? REFS_MIN_CAPACITY : count;
  if (n == capacity)
    return;
  items = (uint64_t *)heap()->realloc(items, size_t(n) * sizeof(uint64_t));
  capacity = n;
}

// ---- the map ----

OAHashNameMapBase::~OAHashNameMapBase()
{
  // The text blocks are freed by the destructor of `storage`, which runs after this body.
  free_if(nameRefs.items);
  freeTable();
  hashes = &used;
  ids = nullptr;
}

void OAHashNameMapBase::freeTable()
{
  // Until the first rehash, `hashes` points at a member of this object, which must not be freed.
  // The pointers are left stale, so the caller has to replace them.
  if (hashes != &used)
    heap()->free(hashes);
  free_if(ids);
}

// Sizes the table for a load of about three quarters, with at least 4 slots and one left empty: 3
// names give 4 slots, 4 to 6 give 8, and 7 give 16.
uint32_t OAHashNameMapBase::idealSlotCount(uint32_t n)
{
  const int64_t limit = int64_t(n) * 4 / 3 - 1;
  uint64_t slots = 4;
  while (int64_t(slots) <= limit)
    slots <<= 1;
  return uint32_t(slots);
}

const char *OAHashNameMapBase::getName(uint32_t id, uint32_t *len) const
{
  if (id >= nameRefs.count)
    return nullptr;
  const uint64_t ref = nameRefs.items[id];
  if (len)
    *len = uint32_t(ref >> 32);
  // Blocks do not move when names are added, so the pointer holds until the text is freed by reset
  // or destruction.
  return storage.textAt(uint32_t(ref));
}

const char *OAHashNameMapBase::getNameWithRoom(uint32_t id, uint32_t &room) const
{
  room = 0;
  if (id >= nameRefs.count)
    return nullptr;
  return storage.textAt(uint32_t(nameRefs.items[id]), &room);
}

// Lengths are compared first: with bytes alone, a stored name that merely begins with
// the sought bytes would pass for it whenever the two hashes happen to be equal.
bool OAHashNameMapBase::equalsStored(uint32_t id, const char *name, size_t len) const
{
  if (id >= nameRefs.count)
    return false;
  const uint64_t ref = nameRefs.items[id];
  if ((ref >> 32) != len)
    return false;
  // Equal lengths of 0 are a match already, and `name` may be null here.
  if (len == 0)
    return true;
  const char *stored = storage.textAt(uint32_t(ref));
  if (!caseInsensitive)
    return memcmp(stored, name, len) == 0;
  for (size_t i = 0; i < len; ++i)
    if (lower_byte(stored[i]) != lower_byte(name[i]))
      return false;
  return true;
}

uint32_t OAHashNameMapBase::findId(const char *name, size_t len, uint32_t hash) const
{
  if (!name && len)
    return NO_ID;
  hash = nonzero_hash(hash);
  // Ends only at a match or an empty slot. In a new map the single slot is `used`, which is 0, so
  // the null `ids` is not touched.
  for (uint32_t s = hash & mask;; s = (s + 1) & mask)
  {
    const uint32_t h = hashes[s];
    if (!h)
      return NO_ID;
    if (h != hash)
      continue;
    const uint32_t id = ids[s];
    // Without a recorded collision every stored hash is unique: the first equal one decides.
    if (!collisions)
      return id != NO_ID && equalsStored(id, name, len) ? id : NO_ID;
    if (id != NO_ID && equalsStored(id, name, len))
      return id;
  }
}

uint32_t OAHashNameMapBase::addString(const char *name, size_t len)
{
  if (len > MAX_NAME_LEN)
  {
    logerr("name of %d bytes is too long for a name map", int(len > 0x7FFFFFFF ? 0x7FFFFFFF : len));
    return NO_ID;
  }
  uint32_t location = 0;
  if (!storage.storeText(name, uint32_t(len), location))
    return NO_ID;
  nameRefs.push((uint64_t(len) << 32) | location);
  return nameRefs.count - 1;
}

void OAHashNameMapBase::insertSlot(uint32_t hash, uint32_t id)
{
  uint32_t s = hash & mask;
  // Needs a free slot in an allocated table: in a new map this would write over `used` itself.
  // addId rehashes first for that reason.
  while (hashes[s])
    s = (s + 1) & mask;
  hashes[s] = hash;
  ids[s] = id;
  ++used;
}

uint32_t OAHashNameMapBase::addId(const char *name, size_t len, uint32_t hash)
{
  if (!name && len)
    return NO_ID;
  hash = nonzero_hash(hash);
  if (collisions)
  {
    const uint32_t found = findId(name, len, hash);
    if (found != NO_ID)
      return found;
  }
  else
  {
    // While no collision is recorded, at most one name has this hash, so the first equal slot
    // settles whether the name is known.
    for (uint32_t s = hash & mask; hashes[s]; s = (s + 1) & mask)
    {
      if (hashes[s] != hash)
        continue;
      const uint32_t id = ids[s];
      if (id != NO_ID)
      {
        if (equalsStored(id, name, len))
          return id;
        // Two different names now share a hash, so lookups from here on must probe past an equal
        // hash whose name differs.
        collisions = true;
      }
      break;
    }
  }

  const uint32_t id = addString(name, len);
  if (id == NO_ID)
    return NO_ID;
  // With 8 slots the limit is 7 * 3 / 4 = 5, so the sixth name doubles the table. A new map has a
  // limit of 0 and goes straight to 4 slots.
  if (used >= (mask * 3) / 4)
  {
    const uint32_t grown = (mask + 1) * 2;
    rehash(grown < 4 ? 4 : grown);
  }
  // Comes after the rehash, because the slot depends on the mask.
  insertSlot(hash, id);
  return id;
}

void OAHashNameMapBase::rehash(uint32_t slot_count)
{
  // The mask works only with a power of two, and more slots than entries are needed so that
  // probing finds an empty one.
  if (slot_count == 0 || (slot_count & (slot_count - 1)) || slot_count <= used)
  {
    logerr("name map rehash to %d slots refused (power of two above %d needed)", int(slot_count), int(used));
    return;
  }
  uint32_t *newHashes = (uint32_t *)heap()->alloc(size_t(slot_count) * sizeof(uint32_t));
  uint32_t *newIds = (uint32_t *)heap()->alloc(size_t(slot_count) * sizeof(uint32_t));
  // Only the hashes need clearing, since an id is read only where its hash is nonzero.
  memset(newHashes, 0, size_t(slot_count) * sizeof(uint32_t));
  const uint32_t newMask = slot_count - 1;
  for (uint32_t s = 0; s <= mask; ++s)
  {
    const uint32_t h = hashes[s];
    if (!h)
      continue;
    uint32_t t = h & newMask;
    while (newHashes[t])
      t = (t + 1) & newMask;
    newHashes[t] = h;
    newIds[t] = ids[s];
  }
  freeTable();
  hashes = newHashes;
  ids = newIds;
  mask = newMask;
}

void OAHashNameMapBase::reserve(uint32_t n)
{
  const uint32_t slots = idealSlotCount(n);
  // Only ever grows the table: 100 names ask for 256 slots, and a larger table stays as it is.
  if (slots > mask + 1)
    rehash(slots);
  nameRefs.reserve(n);
}

void OAHashNameMapBase::shrink_to_fit()
{
  // Once allocated, the table does not go below 4 slots, even with no names left.
  const uint32_t slots = idealSlotCount(used);
  if (slots < mask + 1)
    rehash(slots);
  nameRefs.shrinkToFit();
  storage.shrinkList();
}

void OAHashNameMapBase::reset(bool keep_memory)
{
  used = 0;
  // The built-in slot is `used`, which was just cleared.
  if (hashes != &used)
    memset(hashes, 0, size_t(mask + 1) * sizeof(uint32_t));
  // The text is freed in either mode; keep_memory only spares the table and the reference array.
  storage.freeBlocks();
  nameRefs.count = 0;
  if (!keep_memory)
    shrink_to_fit();
}

void OAHashNameMapBase::delIdWithHash(uint32_t id, uint32_t hash)
{
  if (id >= nameRefs.count)
    return;
  hash = nonzero_hash(hash);
  uint32_t s = hash & mask;
  // The id is compared as well, because different names may share a hash.
  for (; hashes[s]; s = (s + 1) & mask)
    if (hashes[s] == hash && ids[s] == id)
      break;
  if (!hashes[s])
    return;

  hashes[s] = 0;
  --used;
  // Linear probing: a later entry of the same chain would become unreachable behind
  // the hole, so the table is rebuilt whenever the hole is not at a chain's end.
  if (hashes[(s + 1) & mask])
    rehash(idealSlotCount(used));
  // Follows the shift that erase makes: deleting id 2 of 5 turns 3 into 2 and 4 into 3. NO_ID is
  // the largest value and must be left out. The scan comes after the rehash, so it covers the
  // table now in use.
  for (uint32_t t = 0; t <= mask; ++t)
    if (hashes[t] && ids[t] > id && ids[t] != NO_ID)
      --ids[t];
  // Only the reference goes; the name's bytes stay in their block and still count in totalUsed.
  nameRefs.erase(id);
}
