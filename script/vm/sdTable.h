// The Marlet associative container: a chained scatter table over a power-of-two node
// array with relocation of colliding nodes and a downward-walking free-node pointer,
// plus a layout fingerprint of small string-keyed tables.
#pragma once

#include "script/vm/sdObject.h"
#include "script/vm/sharedState.h"

class SDTable final : public SDDelegable
{
public:
  struct Node
  {
    tagSDObject val;
    tagSDObject key; // type word SDTYPE_FREE_KEY marks a free node
    Node *next;
  };
  static_assert(sizeof(Node) == 40, "nodes are compared byte for byte");

  static constexpr uint64_t FINGERPRINT_BASIS = 0xcbf29ce484222325ull;
  static constexpr uint64_t FINGERPRINT_PRIME = 0x100000001b3ull;
  static constexpr uint32_t FINGERPRINT_MAX_MASK = 31;

  Node *firstFree;
  Node *nodes;
  uint32_t nodeMask;
  uint32_t usedCount;
  uint64_t fingerprint;
  // The hash of the key of every used node, beside a large array whose keys are
  // strings; null when not kept (a copy or a small table computes hashes instead).
  uint32_t *keptHashes;
  // Set once the interpreter resolved a member load through this table (the member
  // table of a native "_get"): from then on every write moves the world's accessor epoch.
  bool servesAccessors = false;

  SDTable(VmSharedState *ss, int64_t requestedSize);
  ~SDTable() override;
  static SDTable *create(VmSharedState *ss, int64_t requestedSize);

  uint32_t nodeCount() const { return nodeMask + 1; }
  int64_t nodeIndex(const Node *n) const { return n - nodes; }

  // Inserts or overwrites. True when the key was new and found room at once; the
  // result is a hint only.
  bool newSlot(const tagSDObject &key, const tagSDObject &val);
  // The value (borrowed; a stored weak reference read through) when the key is present.
  bool get(const tagSDObject &key, tagSDObject &outVal) const
  {
    const Node *n = findNode(key);
    if (!n)
      return false;
    outVal = read_through_weak(n->val);
    return true;
  }
  bool getStringKeyInt(const SDString *key, int32_t &out) const;
  // Inline for integer and string keys, the keys of arrays-as-tables, numeric maps and
  // records: a lookup of one of them makes no call.
  Node *findNode(const tagSDObject &key) const
  {
    // One walk for each type, each comparing with its own type word; the integer walk
    // is laid out first, as it was alone.
    if (__builtin_expect(key.type == SDTYPE_INTEGER, 1))
    {
      for (Node *n = nodes + (integer_hash(key.raw) & nodeMask); n; n = n->next)
        if (n->key.raw == key.raw && n->key.type == SDTYPE_INTEGER)
          return n;
      return nullptr;
    }
    if (key.type != SDTYPE_STRING)
      return findNodeByHash(key);
    return findStringNode(key);
  }
  // The walk for a key known to be a string (the interpreter's member reads call it
  // directly).
  Node *findStringNode(const tagSDObject &key) const
  {
    for (Node *n = nodes + (uint32_t(key.string->hash) & nodeMask); n; n = n->next)
      if (n->key.raw == key.raw && n->key.type == SDTYPE_STRING)
        return n;
    return nullptr;
  }
  // Overwrites the value of an existing key; false (no change) when absent.
  bool set(const tagSDObject &key, const tagSDObject &val);
  void remove(const tagSDObject &key);
  // The next used node at or after position (an integer, else 0): its key and value
  // (borrowed) and index + 1; -1 after the last.
  int64_t next(bool keepWeak, const tagSDObject &position, tagSDObject &outKey, tagSDObject &outVal) const;
  void clear(bool resize);
  SDTable *clone() const;
  bool sameContent(const SDTable *other) const;

  uint32_t typeQuery() const override { return SDTYPE_TABLE; }
  void mark(CollectableChain &chain) override;
  void finalize() override;
  void destroy() override;

  static bool keysEqual(const tagSDObject &a, const tagSDObject &b) { return a.type == b.type && a.raw == b.raw; }
  static bool isFree(const Node *n) { return n->key.type == SDTYPE_FREE_KEY; }
  // Called before each write of the table's keys or values, also by writers that hold a
  // node (one bit test for any table that serves no accessors).
  void aboutToWrite()
  {
    if (servesAccessors) [[unlikely]]
      shared->accessorsChanged();
  }

private:
  Node *mainPosition(const tagSDObject &key) const { return nodes + (value_hash_for_table(key) & nodeMask); }
  static uint32_t value_hash_for_table(const tagSDObject &key);
  Node *findNodeByHash(const tagSDObject &key) const;
  void allocNodes(uint32_t count);
  void freeNodes(Node *array, uint32_t count);
  void rehash(bool force);
  // Where a key whose main position is mp goes, relocating an occupant that is not
  // in its own main position. hashes, when given, holds the hash of every used node
  // and follows a relocated occupant.
  Node *claimNode(Node *mp, uint32_t *hashes = nullptr);
  // The same for an occupied mp, with the array, its mask and the first free node n
  // given.
  static Node *claimOccupied(Node *array, uint32_t mask, Node *mp, Node *n, uint32_t *hashes);
  // Walks the free-node pointer down to a usable node; false when none is left.
  bool takeFreeNode();
  // Enters a key known to be absent, with its hash and references, into a rebuilt
  // array; the node it took.
  Node *moveIn(const tagSDObject &key, const tagSDObject &val, uint32_t hash, uint32_t *hashes);
  // Moves every used old node in by its kept hash (oldKept, else read beforehand);
  // false (nothing moved) when there are none to keep or the side arrays cannot be had.
  bool moveAllWithKeptHashes(const Node *oldNodes, uint32_t old, const uint32_t *oldKept);
  // Moves every used old node in, in array order, as moveIn would, with the array,
  // its mask, the free-node pointer and the count in registers. oldHashes, when
  // given, holds the hash of every used old node; placed, when given, receives the
  // hash of every placed node and serves the occupants' hashes.
  void moveAll(const Node *oldNodes, uint32_t old, const uint32_t *oldHashes = nullptr, uint32_t *placed = nullptr);
  void updateFingerprint(const Node *n, const tagSDObject &key, uint32_t usedBefore);
};
// Programs make millions of small tables and the collector walks every one: a table
// past 104 bytes takes a 128-byte malloc chunk instead of 112.
static_assert(sizeof(SDTable) <= 104, "a table stays in its malloc size class");

inline tagSDObject make_table_value(SDTable *t)
{
  return make_object(SDTYPE_TABLE, t);
}
