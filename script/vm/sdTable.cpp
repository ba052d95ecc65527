#include "script/vm/sdTable.h"

#include "prog/engine/memory/physMem.h"
#include "script/vm/sharedState.h"

#include <initializer_list>
#include <memory>
#include <new>

namespace
{
// How far ahead a rebuild asks for memory: for the string of a key, in old nodes ahead
// of the cursor that reads the hashes; for the new place of a key, in used old nodes
// ahead of the one being placed (a ring of that many waits).
constexpr uint32_t REHASH_STRINGS_AHEAD = 16;
constexpr uint32_t REHASH_PLACES_AHEAD = 16;
// From this many nodes a table whose keys are strings keeps the hash of every used node
// in a side array, so that neither a rebuild nor an insertion that meets an occupant
// waits on the read of a string. The first rebuild to reach the size reads every
// key's hash once, in a pass of independent reads.
constexpr uint32_t KEPT_HASHES_MIN = 4096;
constexpr uint32_t HASH_READS_AHEAD = 32;

tagSDObject free_key()
{
  tagSDObject k = make_null();
  k.type = SDTYPE_FREE_KEY;
  return k;
}

uint32_t node_count_for(int64_t requested)
{
  uint32_t n = 1;
  while (int64_t(n) < requested)
    n <<= 1;
  return n;
}

bool usable(const SDTable::Node *n)
{
  return SDTable::isFree(n) && n->next == nullptr;
}
} // namespace

uint32_t value_hash(const tagSDObject &v)
{
  switch (v.type)
  {
  case SDTYPE_BOOL:
  case SDTYPE_INTEGER: return integer_hash(v.raw);
  case SDTYPE_FLOAT:
  {
    uint32_t x = uint32_t(v.raw);
    return x ^ (x >> 23);
  }
  case SDTYPE_STRING: return uint32_t(v.string->hash);
  default: return uint32_t(v.raw >> 4);
  }
}

uint32_t SDTable::value_hash_for_table(const tagSDObject &key)
{
  return value_hash(key);
}

SDTable::SDTable(VmSharedState *ss, int64_t requestedSize) : SDDelegable(ss), fingerprint(0), keptHashes(nullptr)
{
  allocNodes(node_count_for(requestedSize));
}

SDTable *SDTable::create(VmSharedState *ss, int64_t requestedSize)
{
  return ss->make<SDTable>(ss, requestedSize);
}

void SDTable::allocNodes(uint32_t count)
{
  nodes = svm_heap_alloc_array<Node>(shared->heap, count);
  // A large node array is read and written at scattered places: with small pages nearly
  // every access misses the address translation cache, and every page of a fresh array
  // costs a fault of its own.
  phys_advise_huge_pages(nodes, size_t(count) * sizeof(Node));
  for (uint32_t i = 0; i < count; i++)
  {
    nodes[i].val = make_null();
    nodes[i].key = free_key();
    nodes[i].next = nullptr;
  }
  nodeMask = count - 1;
  usedCount = 0;
  firstFree = nodes + nodeMask;
}

void SDTable::freeNodes(Node *array, uint32_t count)
{
  for (uint32_t i = 0; i < count; i++)
  {
    Node &n = array[i];
    if (!isFree(&n))
      release_value(n.key);
    release_value(n.val);
  }
  svm_heap_free(shared->heap, array, uint64_t(count) * sizeof(Node));
}

SDTable::~SDTable()
{
  aboutToWrite();
  Node *array = nodes;
  uint32_t count = nodeCount();
  nodes = nullptr;
  nodeMask = 0;
  usedCount = 0;
  freeNodes(array, count);
  delete[] keptHashes;
  keptHashes = nullptr;
}

void SDTable::destroy()
{
  heap_delete(heap(), this);
}

SDTable::Node *SDTable::findNodeByHash(const tagSDObject &key) const
{
  for (Node *n = mainPosition(key); n; n = n->next)
    if (keysEqual(n->key, key))
      return n;
  return nullptr;
}

bool SDTable::getStringKeyInt(const SDString *key, int32_t &out) const
{
  const Node *n = findNode(make_object(SDTYPE_STRING, key));
  if (!n)
    return false;
  out = int32_t(uint32_t(n->val.raw));
  return true;
}

bool SDTable::set(const tagSDObject &key, const tagSDObject &val)
{
  Node *n = findNode(key);
  if (!n)
    return false;
  aboutToWrite();
  assign_value(n->val, val);
  return true;
}

// Inline: a rebuild places most of its nodes through it, with the array state in
// registers.
__attribute__((always_inline)) inline SDTable::Node *SDTable::claimOccupied(Node *array, uint32_t mask, Node *mp, Node *n,
                                                                            uint32_t *hashes)
{
  // Only a free node below mp can take an occupant that is not in its main position;
  // the occupant's hash (for a string, a read of the string) is needed only then.
  if (n < mp)
  {
    Node *other = array + ((hashes ? hashes[mp - array] : value_hash_for_table(mp->key)) & mask);
    if (other != mp)
    {
      Node *prev = other;
      while (prev->next != mp)
        prev = prev->next;
      prev->next = n;
      *n = *mp;
      if (hashes)
        hashes[n - array] = hashes[mp - array];
      mp->key = free_key();
      mp->val = make_null();
      mp->next = nullptr;
      return mp;
    }
  }
  n->next = mp->next;
  mp->next = n;
  return n;
}

SDTable::Node *SDTable::claimNode(Node *mp, uint32_t *hashes)
{
  return isFree(mp) ? mp : claimOccupied(nodes, nodeMask, mp, firstFree, hashes);
}

bool SDTable::takeFreeNode()
{
  while (!usable(firstFree) && firstFree != nodes)
    firstFree--;
  return usable(firstFree);
}

bool SDTable::newSlot(const tagSDObject &key, const tagSDObject &val)
{
  aboutToWrite();
  for (;;)
  {
    Node *mp = mainPosition(key);
    for (Node *n = mp; n; n = n->next)
      if (keysEqual(n->key, key))
      {
        assign_value(n->val, val);
        return false;
      }

    // claimNode's placement, inline: an insertion makes no call for it.
    Node *target = isFree(mp) ? mp : claimOccupied(nodes, nodeMask, mp, firstFree, keptHashes);
    if (keptHashes)
      keptHashes[target - nodes] = value_hash_for_table(key);
    uint32_t usedBefore = usedCount;
    target->key = key;
    add_ref(target->key);
    if (takeFreeNode())
    {
      assign_value(target->val, val);
      usedCount++;
      updateFingerprint(target, key, usedBefore);
      return true;
    }
    // No free node is left once the key is placed: rebuild (which enters the key)
    // and store the value on the retry.
    rehash(true);
  }
}

SDTable::Node *SDTable::moveIn(const tagSDObject &key, const tagSDObject &val, uint32_t hash, uint32_t *hashes)
{
  // The keys of a rebuild are distinct and the new array has room for all of them
  // (it is at least twice their number), so neither a lookup nor a further rebuild is
  // needed; the nodes land where newSlot would put them.
  Node *target = claimNode(nodes + (hash & nodeMask), hashes);
  if (hashes)
    hashes[target - nodes] = hash;
  target->key = key;
  target->val = val;
  takeFreeNode();
  usedCount++;
  return target;
}

bool SDTable::moveAllWithKeptHashes(const Node *oldNodes, uint32_t old, const uint32_t *oldKept)
{
  std::unique_ptr<uint32_t[]> readHashes;
  const uint32_t *oldHashes = oldKept;
  if (!oldHashes)
  {
    // Only strings make a hash cost a read of memory elsewhere; the first key tells
    // (a table of mixed keys is placed the same either way).
    if (old < KEPT_HASHES_MIN)
      return false;
    uint32_t first = 0;
    while (first < old && isFree(&oldNodes[first]))
      first++;
    if (first == old || oldNodes[first].key.type != SDTYPE_STRING)
      return false;
    readHashes.reset(new (std::nothrow) uint32_t[old]);
    if (!readHashes)
      return false;
    phys_advise_huge_pages(readHashes.get(), size_t(old) * sizeof(uint32_t));
    // The reads of the strings are independent of each other here, so many are under
    // way at once; the placements below then read none.
    for (uint32_t i = 0; i < old; i++)
    {
      if (i + HASH_READS_AHEAD < old)
      {
        const Node &ahead = oldNodes[i + HASH_READS_AHEAD];
        if (ahead.key.type == SDTYPE_STRING)
          __builtin_prefetch(ahead.key.string);
      }
      if (!isFree(&oldNodes[i]))
        readHashes[i] = value_hash_for_table(oldNodes[i].key);
    }
    oldHashes = readHashes.get();
  }
  // The hashes of the placed nodes serve the placements (an occupant's hash) and, for
  // a new array that is large too, stay with it.
  std::unique_ptr<uint32_t[]> placed(new (std::nothrow) uint32_t[nodeCount()]);
  if (!placed)
    return false;
  phys_advise_huge_pages(placed.get(), size_t(nodeCount()) * sizeof(uint32_t));
  moveAll(oldNodes, old, oldHashes, placed.get());
  if (nodeCount() >= KEPT_HASHES_MIN)
    keptHashes = placed.release();
  return true;
}

void SDTable::moveAll(const Node *oldNodes, uint32_t old, const uint32_t *oldHashes, uint32_t *placed)
{
  // The node stores below could alias the members as far as the compiler knows, so
  // they would be read again at every node; locals are stored back at the end.
  Node *const array = nodes;
  const uint32_t mask = nodeMask;
  Node *freeNode = firstFree;
  uint32_t used = usedCount;
  // A cursor runs ahead over the used old nodes and asks for the new place of each;
  // the node and its hash wait in a ring until they are placed, in array order. The
  // distance counts used nodes, so that it holds in a sparse array (a shrink) too.
  static_assert((REHASH_PLACES_AHEAD & (REHASH_PLACES_AHEAD - 1)) == 0, "the ring index is masked");
  const Node *ringNode[REHASH_PLACES_AHEAD];
  uint32_t ringHash[REHASH_PLACES_AHEAD];
  uint32_t head = 0, tail = 0, cursor = 0;
  auto askOne = [&]
  {
    for (; cursor < old; cursor++)
    {
      // A string is read for its hash only when no hash is given.
      if (!oldHashes && cursor + REHASH_STRINGS_AHEAD < old && oldNodes[cursor + REHASH_STRINGS_AHEAD].key.type == SDTYPE_STRING)
        __builtin_prefetch(oldNodes[cursor + REHASH_STRINGS_AHEAD].key.string);
      const Node *ahead = oldNodes + cursor;
      if (isFree(ahead))
        continue;
      const uint32_t hash = oldHashes ? oldHashes[cursor] : value_hash_for_table(ahead->key);
      __builtin_prefetch(array + (hash & mask), 1);
      if (placed)
        __builtin_prefetch(placed + (hash & mask), 1);
      ringNode[tail & (REHASH_PLACES_AHEAD - 1)] = ahead;
      ringHash[tail & (REHASH_PLACES_AHEAD - 1)] = hash;
      tail++;
      cursor++;
      return;
    }
  };
  while (tail < REHASH_PLACES_AHEAD && cursor < old)
    askOne();
  while (head != tail)
  {
    const Node &from = *ringNode[head & (REHASH_PLACES_AHEAD - 1)];
    const uint32_t hash = ringHash[head & (REHASH_PLACES_AHEAD - 1)];
    head++;
    askOne();
    // The placement of claimNode; the keys are distinct and the array roomy.
    Node *mp = array + (hash & mask);
    // claimNode's placement, inline: an insertion makes no call for it.
    Node *target = isFree(mp) ? mp : claimOccupied(array, mask, mp, freeNode, placed);
    target->key = from.key;
    target->val = from.val;
    if (placed)
      placed[target - array] = hash;
    while (!usable(freeNode) && freeNode != array)
      freeNode--;
    used++;
  }
  firstFree = freeNode;
  usedCount = used;
}

void SDTable::updateFingerprint(const Node *n, const tagSDObject &key, uint32_t usedBefore)
{
  if (key.type != SDTYPE_STRING || nodeMask > FINGERPRINT_MAX_MASK)
  {
    fingerprint = 0;
    return;
  }
  uint64_t h = fingerprint;
  if (h == 0)
  {
    if (usedBefore != 0)
      return;
    h = FINGERPRINT_BASIS;
  }
  h = (h ^ (uint64_t(nodeIndex(n)) & 0xFF)) * FINGERPRINT_PRIME;
  uint64_t a = uint64_t(reinterpret_cast<uintptr_t>(key.string));
  for (int s : {3, 11, 19, 27})
    h = (h ^ ((a >> s) & 0xFF)) * FINGERPRINT_PRIME;
  fingerprint = h;
}

void SDTable::rehash(bool force)
{
  aboutToWrite();
  uint32_t old = nodeCount();
  uint32_t newCount;
  if (usedCount >= old - old / 4)
    newCount = old * 2;
  else if (usedCount < old / 4 && old >= 2)
    newCount = old / 2;
  else if (force)
    newCount = old * 2;
  else
    return;

  // Keys and values change arrays with their references: no count changes hands.
  // The old nodes are read in order, so the places they go to in the new array (and,
  // for strings, the hash each keeps) are asked for some nodes ahead: a large table's
  // rebuild waits on memory at every node otherwise.
  Node *oldNodes = nodes;
  std::unique_ptr<uint32_t[]> oldKept(keptHashes);
  keptHashes = nullptr;
  allocNodes(newCount);
  // Above the fingerprinted size each placement would clear the fingerprint: that is
  // done once at the end instead.
  const bool fingerprinted = nodeMask <= FINGERPRINT_MAX_MASK;
  if (fingerprinted)
  {
    for (uint32_t i = 0; i < old; i++)
    {
      const Node &from = oldNodes[i];
      if (isFree(&from))
        continue;
      uint32_t usedBefore = usedCount;
      Node *target = moveIn(from.key, from.val, value_hash_for_table(from.key), nullptr);
      updateFingerprint(target, from.key, usedBefore);
    }
  }
  else if (!moveAllWithKeptHashes(oldNodes, old, oldKept.get()))
    moveAll(oldNodes, old);
  if (!fingerprinted && usedCount != 0)
    fingerprint = 0;
  svm_heap_free(shared->heap, oldNodes, uint64_t(old) * sizeof(Node));
}

void SDTable::remove(const tagSDObject &key)
{
  Node *n = findNode(key);
  if (!n)
    return;
  aboutToWrite();
  tagSDObject oldKey = n->key;
  tagSDObject oldVal = n->val;
  n->val = make_null();
  n->key = free_key();
  usedCount--;
  release_value(oldVal);
  release_value(oldKey);
  // Most removals leave the count inside the band a rebuild keeps: no call then.
  uint32_t count = nodeCount();
  if (usedCount >= count - count / 4 || (usedCount < count / 4 && count >= 2))
    rehash(false);
  fingerprint = 0;
}

int64_t SDTable::next(bool keepWeak, const tagSDObject &position, tagSDObject &outKey, tagSDObject &outVal) const
{
  uint32_t i = position.type == SDTYPE_INTEGER ? uint32_t(position.integer) : 0;
  for (; i <= nodeMask; i++)
  {
    const Node &n = nodes[i];
    if (isFree(&n))
      continue;
    outKey = n.key;
    outVal = keepWeak ? n.val : read_through_weak(n.val);
    return int64_t(i) + 1;
  }
  return -1;
}

void SDTable::clear(bool resize)
{
  aboutToWrite();
  for (uint32_t i = 0; i <= nodeMask; i++)
  {
    Node &n = nodes[i];
    tagSDObject oldKey = n.key;
    tagSDObject oldVal = n.val;
    n.key = free_key();
    n.val = make_null();
    n.next = nullptr;
    if (oldKey.type != SDTYPE_FREE_KEY)
      release_value(oldKey);
    release_value(oldVal);
  }
  usedCount = 0;
  fingerprint = 0;
  if (resize)
    rehash(true);
  else
    firstFree = nodes + nodeMask;
}

SDTable *SDTable::clone() const
{
  SDTable *t = SDTable::create(shared, nodeCount());
  for (uint32_t i = 0; i <= nodeMask; i++)
  {
    const Node &src = nodes[i];
    Node &dst = t->nodes[i];
    dst.key = src.key;
    dst.val = src.val;
    if (!isFree(&src))
      add_ref(dst.key);
    add_ref(dst.val);
    dst.next = src.next ? t->nodes + (src.next - nodes) : nullptr;
  }
  t->firstFree = t->nodes + (firstFree - nodes);
  t->usedCount = usedCount;
  t->fingerprint = fingerprint;
  t->setDelegate(delegate);
  return t;
}

bool SDTable::sameContent(const SDTable *other) const
{
  if (usedCount != other->usedCount || fingerprint != other->fingerprint)
    return false;
  if (other == this || usedCount == 0)
    return true;
  if (nodeMask != other->nodeMask)
    return false;
  return memcmp(nodes, other->nodes, uint64_t(nodeCount()) * sizeof(Node)) == 0;
}

void SDTable::mark(CollectableChain &chain)
{
  if (!markOnce(chain))
    return;
  if (delegate)
    shared->markObject(make_table_value(delegate), chain);
  // Only counted objects can be marked: numbers, booleans, null and free keys are
  // passed over here rather than in a call per slot.
  for (uint32_t i = 0; i <= nodeMask; i++)
  {
    const Node &n = nodes[i];
    if (is_refcounted(n.val.type))
      shared->markObject(n.val, chain);
    if (is_refcounted(n.key.type))
      shared->markObject(n.key, chain);
  }
}

void SDTable::finalize()
{
  clear(false);
  setDelegate(nullptr);
}
