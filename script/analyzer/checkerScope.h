// The checker's model of what is declared and what each name or field path holds: a
// chain of scopes, one symbol record per declaration and one value record per symbol
// (or path) per scope.
//
// Conditional code is walked on copies of the chain that are merged back. Copies share
// their levels' maps until one side writes a level (copy-on-write), and the resets a
// copy or a call applies to every value (forget the pending assignment, forget what a
// variable holds) are stamped on the level and applied to a value when it is next read.
// So a copy, merge or call costs what changed, not the size of the root scope. The
// model that copies and resets every entry at once stays available as a test switch.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "script/compiler/syntaxTree.h"

namespace SDCompilation
{
enum SymbolKind : int32_t
{
  SK_EXCEPTION = 0,
  SK_FUNCTION = 1,
  SK_CLASS = 2,
  SK_TABLE = 3,
  SK_VARIABLE = 4,
  SK_LET = 5,
  SK_CONST = 6,
  SK_ENUM = 7,
  SK_ENUM_CONST = 8,
  SK_PARAMETER = 9,
  SK_FOREACH_VAR = 10,
  SK_EXTERNAL = 11,
  SK_IMPORT = 12,
};
// The kind's name in messages ("<unknown>" for other values).
const char *symbol_kind_name(int32_t kind);

enum ValueState : int32_t
{
  VS_NO_VALUE = 0,
  VS_ASSIGNED = 1,
  VS_INITIALIZED = 2,
  VS_VARYING = 3,
  VS_UNKNOWN = 4,
  VS_PARTLY_DEFINED = 5,
  VS_FUNCTION_VALUE = 6,
};

// The two nullability facts of a value's flags.
inline constexpr uint64_t VF_MAY_BE_NULL = 2;
inline constexpr uint64_t VF_NOT_NULL = uint64_t(2) << 32;

struct CheckerScope;

// Where an imported name was written.
struct ImportRecord
{
  int32_t line;
  int32_t column;
  const char *name;
};

struct SymbolInfo
{
  Node *node = nullptr;                 // the declaring node (an external binding's value node)
  const ImportRecord *import = nullptr; // for kind import, instead of node
  SymbolKind kind = SK_VARIABLE;
  bool used = false;
  bool readAfterAssign = false;
  CheckerScope *ownerScope = nullptr; // none for external values
};

struct SymbolValue
{
  SymbolInfo *symbol = nullptr;
  ValueState state = VS_NO_VALUE;
  Node *expression = nullptr;
  int32_t changeCounter = 0;
  bool assigned = false;
  CheckerScope *assignScope = nullptr;
  uint64_t flags = 0;

  // The level tag that may change this record in place; 0 once the record is shared by
  // two maps, so that whoever changes it first takes a copy.
  uint64_t ownerTag = 0;
  // When the record was last brought up to date with its level's lazy resets.
  uint64_t stamp = 0;
};

// The "x31" hash of a path: h = h * 31 + byte, the byte taken as a signed char.
struct PathHash
{
  size_t operator()(std::string_view path) const
  {
    uint32_t h = 0;
    for (char c : path)
      h = h * 31 + uint32_t(int32_t(static_cast<signed char>(c)));
    return h;
  }
};

// Path to entry index: open addressing over the path's hash, computed once by the caller
// so that a lookup through a chain of levels hashes the path once. Keys point to texts
// that outlive the index; copying it copies one array.
class PathIndex
{
public:
  // The value stored for the path, or -1.
  int32_t find(std::string_view path, uint32_t hash) const
  {
    if (slots.empty())
      return -1;
    const size_t mask = slots.size() - 1;
    for (size_t i = home(hash);; i = (i + 1) & mask)
    {
      const Slot &slot = slots[i];
      if (!slot.path)
        return -1;
      if (slot.hash == hash && slot.length == path.size() && memcmp(slot.path, path.data(), path.size()) == 0)
        return slot.value;
    }
  }
  // The path must not be present.
  void insert(const char *path, size_t length, uint32_t hash, int32_t value);

private:
  struct Slot
  {
    const char *path = nullptr;
    uint32_t length = 0;
    uint32_t hash = 0;
    int32_t value = -1;
  };
  void grow();
  size_t home(uint32_t hash) const { return size_t((hash * 2654435769u) >> shift); }

  std::vector<Slot> slots;
  size_t count = 0;
  uint32_t shift = 32;
};

// Key to value by open addressing with linear probing; no entry has the key Empty, and
// a table is filled to MaxLoadPercent of its slots before it doubles. Copying it copies
// one array.
template <typename K, typename V, K Empty, size_t FirstSize, unsigned MaxLoadPercent> class KeyTable
{
public:
  // The value kept for the key, or null.
  V *find(K key)
  {
    if (slots.empty())
      return nullptr;
    const size_t mask = slots.size() - 1;
    for (size_t i = home(key);; i = (i + 1) & mask)
    {
      if (slots[i].key == key)
        return &slots[i].value;
      if (slots[i].key == Empty)
        return nullptr;
    }
  }
  const V *find(K key) const { return const_cast<KeyTable *>(this)->find(key); }
  // The value of the key, value-initialized when it is new.
  V &operator[](K key)
  {
    if ((count + 1) * 100 > slots.size() * MaxLoadPercent)
      grow();
    const size_t mask = slots.size() - 1;
    size_t i = home(key);
    while (slots[i].key != Empty && slots[i].key != key)
      i = (i + 1) & mask;
    if (slots[i].key == Empty)
    {
      slots[i].key = key;
      count++;
    }
    return slots[i].value;
  }
  // Keeps value for the key, replacing what was kept; true when the key is new.
  bool set(K key, const V &value)
  {
    const size_t before = count;
    (*this)[key] = value;
    return count != before;
  }
  // Keeps value unless the key has one; true when it was new.
  bool emplace(K key, const V &value)
  {
    const size_t before = count;
    V &slot = (*this)[key];
    if (count == before)
      return false;
    slot = value;
    return true;
  }
  size_t size() const { return count; }
  template <typename F> void forEach(F &&each) const
  {
    for (const Slot &slot : slots)
      if (slot.key != Empty)
        each(slot.key, slot.value);
  }

private:
  struct Slot
  {
    K key = Empty;
    V value{};
  };
  static constexpr uint32_t BITS = sizeof(K) == 8 ? 64 : 32;
  static constexpr uint32_t FIRST_SHIFT = BITS - uint32_t(__builtin_ctzll(FirstSize));
  static_assert((FirstSize & (FirstSize - 1)) == 0 && FirstSize >= 8, "a power of two");
  size_t home(K key) const
  {
    if constexpr (BITS == 64)
      return size_t((uint64_t(uintptr_t(key)) * 0x9E3779B97F4A7C15ull) >> shift);
    else
      return size_t((uint32_t(key) * 2654435769u) >> shift);
  }
  void grow()
  {
    std::vector<Slot> old = std::move(slots);
    slots.assign(old.empty() ? FirstSize : old.size() * 2, Slot());
    shift = old.empty() ? FIRST_SHIFT : shift - 1;
    const size_t mask = slots.size() - 1;
    for (const Slot &slot : old)
    {
      if (slot.key == Empty)
        continue;
      size_t i = home(slot.key);
      while (slots[i].key != Empty)
        i = (i + 1) & mask;
      slots[i] = slot;
    }
  }

  std::vector<Slot> slots;
  size_t count = 0;
  uint32_t shift = BITS;
};

// Entry index to value (indices are never negative).
template <typename V> using IndexTable = KeyTable<int32_t, V, -1, 8, 75>;

// Node to record, over the node's address. Tables of this kind hold a record per
// declaration or function of the whole module: one array, no allocation per entry and
// mostly one probe per lookup keep them cheap however large the module.
template <typename V> using NodeTable = KeyTable<const void *, V, nullptr, 16, 50>;

inline uint32_t path_hash(std::string_view path)
{
  return uint32_t(PathHash()(path));
}

// Path to value, kept in insertion order (the order of the leave-scope reports). Keys
// point to texts in the analysis arena. A copy taken for a writer does not copy the
// entries: it lays its own changes over the map it came from (which is never changed
// again while anything lies over it), so writing one name of a large shared level costs
// that name, not the level.
class SymbolMap
{
public:
  SymbolMap();
  SymbolValue *find(std::string_view path) const;
  // Index of the path, or -1; hash is path_hash(path).
  int32_t indexOf(std::string_view path) const { return indexOf(path, path_hash(path)); }
  int32_t indexOf(std::string_view path, uint32_t hash) const
  {
    // The map this one lies over is flat, so this looks at two tables at most.
    if (lower)
    {
      int32_t i = lower->index.find(path, hash);
      if (i >= 0)
        return i;
    }
    return index.find(path, hash);
  }
  // Replaces the value of an existing path in place, or appends the path.
  void set(const char *storedPath, SymbolValue *value);
  // Appends a path the map does not hold.
  void append(const char *storedPath, uint32_t hash, SymbolValue *value);
  void setAt(int32_t index, SymbolValue *value);
  size_t size() const { return lowerSize + entries.size(); }
  std::pair<const char *, SymbolValue *> at(size_t i) const;

  // A map for one writer (references 1) that reads as this one, remembers it came from
  // this map at its current version and records which entries it changes from then on.
  // The caller counts the reference the copy holds on the map it lies over (lower).
  SymbolMap *cloneForWrite();
  // True when this map is other as it stands, or a copy of other as it stands now.
  bool derivesFrom(const SymbolMap *other) const;

  // Levels holding the map plus maps lying over it: above 1, nobody changes it in place.
  int32_t references = 1;
  uint64_t id;
  uint64_t version = 0;
  uint64_t baseId = 0;
  uint64_t baseVersion = 0;
  // Entries set since the copy was taken, and entries that hold variables (the only ones
  // a call's reset changes).
  std::vector<int32_t> dirty;
  std::vector<int32_t> variables;
  // The flat map this one lies over, or none.
  SymbolMap *lower = nullptr;
  // Neighbours in the checker's list of live maps (freed with the checker if still there).
  SymbolMap *livePrevious = nullptr;
  SymbolMap *liveNext = nullptr;

private:
  void touch(int32_t index, const SymbolValue *value);

  size_t lowerSize = 0;
  // Values of the lower map's entries replaced here.
  IndexTable<SymbolValue *> overrides;
  // Entries of this map's own (indices from lowerSize on).
  std::vector<std::pair<const char *, SymbolValue *>> entries;
  PathIndex index;
  IndexTable<bool> dirtyListed;
  IndexTable<bool> variablesListed;
};

struct CheckerScope
{
  int32_t changeCounter = 0;
  int32_t depth = 0;
  Node *owner = nullptr;
  CheckerScope *parent = nullptr;
  SymbolMap *symbols = nullptr;

  // Copy-on-write bookkeeping: the tag under which this level may change its map and
  // records in place (a new one whenever the map becomes shared), and the times of
  // the lazy resets (a record stamped earlier is reset when it is read here).
  uint64_t tag = 0;
  uint64_t unknownSince = 0;          // variables hold anything
  uint64_t unassignedSince = 0;       // no assignment pending, no assignment scope
  uint64_t unassignedNonVarSince = 0; // the same, for symbols other than variables
  uint64_t pendingClearedSince = 0;   // no assignment pending (the scope is kept)
};

// One function or constructor declaration as the checks see it.
struct FunctionInfo
{
  Node *owner = nullptr;
  FunctionDecl *declaration = nullptr;
  std::vector<const char *> parameterNames;

  // What the function assigns or modifies: (owner of the scope holding the symbol, path)
  // without duplicates. A null path stands for every variable of the owner's scopes (the
  // function calls something that may change anything).
  struct Modified
  {
    Node *owner;
    const char *path;
  };
  struct ModifiedHash
  {
    size_t operator()(const std::pair<Node *, std::string_view> &m) const
    {
      return std::hash<const void *>()(m.first) * 31 + PathHash()(m.second);
    }
  };
  std::vector<Modified> modifiedSymbols;
  std::unordered_map<std::pair<Node *, std::string_view>, bool, ModifiedHash> modifiedIndex;

  void addModified(Node *scopeOwner, const char *storedPath);
  bool hasModified(Node *scopeOwner, const char *path) const
  {
    return modifiedIndex.count({scopeOwner, path ? std::string_view(path) : std::string_view()}) != 0;
  }
  // A nested function's visit has ended: what it changes, the enclosing one changes when
  // it runs, except the pairs of this function's own owner.
  void mergeNested(const FunctionInfo &nested);
};

// Process-wide test switch: copy every entry on copy and reset every entry on a call
// (the plain model), instead of sharing and stamping. Read when a checker is built.
void set_plain_scope_model(bool on);
bool plain_scope_model();
} // namespace SDCompilation
