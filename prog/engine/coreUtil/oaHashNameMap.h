// Name maps: byte strings to dense 32-bit ids (in order of first addition) and back,
// over one open-addressing table of 32-bit hashes with the name bytes packed in blocks.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// Chained byte blocks that hold names, each followed by a NUL. A name is found again by
// its packed location: (block index << maxShift) + offset in the block, where the block
// index is the number of retired blocks when it was stored (equal to the retired count
// for the current block). Blocks come from the default heap.
struct NameStrStorage
{
  struct Block
  {
    char *data = nullptr;
    uint32_t free = 0; // room left after `used`
    uint32_t used = 0;
  };
  struct BlockList
  {
    Block *items = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
  };

  Block cur;
  BlockList retired;
  uint8_t firstShift = 8;
  uint8_t curShift = 8;
  uint8_t maxShift = 13;

  NameStrStorage() = default;
  ~NameStrStorage() { freeAll(); }
  NameStrStorage(const NameStrStorage &) = delete;
  NameStrStorage &operator=(const NameStrStorage &) = delete;

  // Makes the current block able to take `size` bytes. False (logged) when the new
  // block's index would no longer fit a 32-bit packed location; nothing changes then.
  bool newBlock(uint32_t size);
  // Retires the current block (when there is one or blocks were retired before) and
  // installs `block` (default heap, may be null) with `size` bytes of free room.
  void pushBlock(uint32_t size, char *block);

  // Takes `block` (default heap, `size` bytes, all in use: names each followed by a NUL)
  // as the first block, so that names read as one blob need no copy of their own; its
  // locations are the offsets in it. Only on an empty storage and for at most 16 MiB;
  // false (nothing taken) else.
  bool adoptFirstBlock(char *block, uint32_t size);
  // Copies len bytes and a NUL into the current block (making a new one when needed)
  // and gives the packed location; false when no block could take them.
  bool storeText(const char *text, uint32_t len, uint32_t &location);
  // The bytes at a packed location, and optionally the room from there to the block end.
  const char *textAt(uint32_t location, uint32_t *room_to_end = nullptr) const;

  uint64_t totalAllocated() const;
  uint64_t totalUsed() const;

  // Frees the current and every retired block; the list array stays for reuse.
  void freeBlocks();
  // Trims the retired-block list to its count (freed when empty).
  void shrinkList();
  void freeAll();

private:
  void retireCurrent();
};

// The name hash. The primary template is only declared: the specialisations below are
// the hashers in use. Hashes are never 0 (0 marks an empty slot).
template <bool CaseInsensitive, typename HashT> struct DefaultOAHasher;

namespace oa_hash_detail
{
inline uint64_t read64(const unsigned char *p)
{
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

inline uint64_t read32(const unsigned char *p)
{
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

inline void mul128(uint64_t x, uint64_t y, uint64_t &lo, uint64_t &hi)
{
  const unsigned __int128 r = (unsigned __int128)x * y;
  lo = uint64_t(r);
  hi = uint64_t(r >> 64);
}

inline uint64_t mix(uint64_t x, uint64_t y)
{
  uint64_t lo, hi;
  mul128(x, y, lo, hi);
  return lo ^ hi;
}

constexpr uint64_t SEED = 0x38f94c439ac36243ull;
constexpr uint64_t P0 = 0xa0761d6478bd642full;
constexpr uint64_t P1 = 0xe7037ed1a0b428dbull;
constexpr uint64_t P2 = 0x8ebc6af09c88c6e3ull;
constexpr uint64_t P3 = 0x589965cc75374cc3ull;
// Stands for a hash of 0, which marks an empty slot.
constexpr uint32_t EMPTY_HASH_REPLACEMENT = 0x80000000u;

// The long-name part of the default hash, out of line: names of settings are short.
uint64_t long_name_state(const unsigned char *p, size_t n, uint64_t &a, uint64_t &b);

// Inline, because name lookups and the binary loaders hash one short name at a time.
inline unsigned int default_hash(const char *text, size_t n)
{
  const unsigned char *p = (const unsigned char *)text;
  uint64_t s = SEED;
  uint64_t a = 0, b = 0;
  if (n <= 16)
  {
    if (n >= 4)
    {
      const size_t k = (n / 8) * 4;
      a = (read32(p) << 32) | read32(p + k);
      b = (read32(p + n - 4) << 32) | read32(p + n - 4 - k);
    }
    else if (n > 0)
      a = (uint64_t(p[0]) << 16) | (uint64_t(p[n / 2]) << 8) | p[n - 1];
  }
  else
    s = long_name_state(p, n, a, b);
  uint64_t lo, hi, lo2, hi2;
  mul128(a ^ P1, b ^ s, lo, hi);
  mul128(uint64_t(n) ^ P0 ^ lo, P1 ^ hi, lo2, hi2);
  const uint32_t h = uint32_t(lo2) ^ uint32_t(hi2);
  return h ? h : EMPTY_HASH_REPLACEMENT;
}
} // namespace oa_hash_detail

template <> struct DefaultOAHasher<false, unsigned int>
{
  static unsigned int hash(const char *p, size_t n) { return oa_hash_detail::default_hash(p, n); }
  static unsigned int hash(const char *s) { return hash(s, strlen(s)); }
};

// FNV-1 over the bytes folded through the lower-case table.
template <> struct DefaultOAHasher<true, unsigned int>
{
  static unsigned int hash(const char *p, size_t n);
  static unsigned int hash(const char *s) { return hash(s, strlen(s)); }
};

// FNV-1a over the exact bytes.
struct Fnv1aOAHasher
{
  static unsigned int hash(const char *p, size_t n);
  static unsigned int hash(const char *s) { return hash(s, strlen(s)); }
};

// Everything but the hash function: the template below only adds the hashing forms,
// so all the real work is compiled once.
class OAHashNameMapBase
{
public:
  static constexpr uint32_t NO_ID = 0xFFFFFFFFu;
  // Longer names are refused: a block of 2^31 bytes is the most a 32-bit location reaches.
  static constexpr size_t MAX_NAME_LEN = 0x7FFFFFFFu;

  // One reference per id: length in the high 32 bits, packed location in the low 32.
  struct NameRefs
  {
    uint64_t *items = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;

    // Grows the array to n entries, never fewer than 2.
    void reserve(uint32_t n);
    void push(uint64_t ref);
    void erase(uint32_t index);
    void shrinkToFit();
  };

  // DataBlock and the binary loaders read and fill these directly.
  uint32_t used = 0;
  uint32_t mask = 0;
  // Starts on `used` (0): an empty one-slot table, so lookups need no special case.
  uint32_t *hashes = &used;
  uint32_t *ids = nullptr;
  NameRefs nameRefs;
  NameStrStorage storage;
  bool collisions = false;

  uint32_t nameCount() const { return nameRefs.count; }
  // Text and length of an id, or null for an id not below the name count.
  const char *getName(uint32_t id, uint32_t *len = nullptr) const;
  const char *getNameRaw(uint32_t id) const { return storage.textAt(uint32_t(nameRefs.items[id])); }
  // The text and the number of bytes from it to the end of its block.
  const char *getNameWithRoom(uint32_t id, uint32_t &room) const;

  uint64_t totalAllocated() const { return storage.totalAllocated(); }
  uint64_t totalUsed() const { return storage.totalUsed(); }

  bool noCollisions() const { return !collisions; }
  bool *collisionsFlag() { return &collisions; }

  // Forgets all names; unless keep_memory, then gives memory back (shrink_to_fit).
  void reset(bool keep_memory);
  void clear() { reset(false); }
  void reserve(uint32_t n);
  void rehash(uint32_t slot_count);
  void shrink_to_fit();

  // Appends the name to the storage and nameRefs without touching the table; NO_ID
  // when the name is too long or the storage cannot take it.
  uint32_t addString(const char *name, size_t len);

  static uint32_t idealSlotCount(uint32_t n);

protected:
  explicit OAHashNameMapBase(bool case_insensitive) : caseInsensitive(case_insensitive) {}
  ~OAHashNameMapBase();
  OAHashNameMapBase(const OAHashNameMapBase &) = delete;
  OAHashNameMapBase &operator=(const OAHashNameMapBase &) = delete;

  bool equalsStored(uint32_t id, const char *name, size_t len) const;
  uint32_t findId(const char *name, size_t len, uint32_t hash) const;
  uint32_t addId(const char *name, size_t len, uint32_t hash);
  void delIdWithHash(uint32_t id, uint32_t hash);

private:
  void insertSlot(uint32_t hash, uint32_t id);
  void freeTable();

  bool caseInsensitive;
};

template <bool CaseInsensitive, typename Hasher = DefaultOAHasher<CaseInsensitive, unsigned int>>
class OAHashNameMap : public OAHashNameMapBase
{
public:
  OAHashNameMap() : OAHashNameMapBase(CaseInsensitive) {}

  static uint32_t hash(const char *name, size_t len) { return Hasher::hash(name, len); }

  uint32_t getNameId(const char *name, size_t len, uint32_t hash) const { return findId(name, len, hash); }
  uint32_t getNameId(const char *name, size_t len) const { return findId(name, len, Hasher::hash(name, len)); }
  uint32_t getNameId(const char *name) const
  {
    if (!name)
      return NO_ID;
    const size_t len = strlen(name);
    return findId(name, len, Hasher::hash(name, len));
  }

  uint32_t addNameId(const char *name, size_t len, uint32_t hash) { return addId(name, len, hash); }
  uint32_t addNameId(const char *name, size_t len) { return addId(name, len, Hasher::hash(name, len)); }
  uint32_t addNameId(const char *name)
  {
    if (!name)
      return NO_ID;
    const size_t len = strlen(name);
    return addId(name, len, Hasher::hash(name, len));
  }

  // Compares exactly like a lookup: same length and same bytes (folded when case-insensitive).
  bool nameEquals(uint32_t id, const char *name, size_t len) const { return equalsStored(id, name, len); }

  // Removes one name; ids above it move down by one. Ids out of range do nothing.
  void delNameId(uint32_t id)
  {
    uint32_t len = 0;
    const char *name = getName(id, &len);
    if (!name)
      return;
    delIdWithHash(id, Hasher::hash(name, len));
  }
};
