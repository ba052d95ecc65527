// Small name-to-value tables kept in one array sorted by name and searched by bisection,
// with their own copies of the names; optionally ignoring letter case (str_icmp order).
#pragma once

#include <stdint.h>

class IMemAlloc;

template <typename V> struct SortedStrEntry
{
  char *name;
  V value;
};

using SortedNameIdEntry = SortedStrEntry<int>;
using SortedNamePtrEntry = SortedStrEntry<void *>;
using SortedNameStrEntry = SortedStrEntry<char *>;

// The four instances differ in value type, absent value, ownership of text values and
// array growth (by half, or in steps of 32 entries).
struct SortedStrIdTraits
{
  using Value = int;
  static constexpr int absent = -1;
  static constexpr bool ownsText = false;
  static constexpr uint32_t growthStep = 0;
};
struct SortedStrIntTraits
{
  using Value = int;
  static constexpr int absent = 0;
  static constexpr bool ownsText = false;
  static constexpr uint32_t growthStep = 0;
};
struct SortedStrPtrTraits
{
  using Value = void *;
  static constexpr void *absent = nullptr;
  static constexpr bool ownsText = false;
  static constexpr uint32_t growthStep = 0;
};
struct SortedStrStrTraits
{
  using Value = char *;
  static constexpr char *absent = nullptr;
  static constexpr bool ownsText = true;
  static constexpr uint32_t growthStep = 32;
};

// Defined in sortedStrTable.cpp and instantiated there for the four traits above only.
template <typename Traits> class SortedStrTable
{
public:
  using Value = typename Traits::Value;
  using Entry = SortedStrEntry<Value>;

  // A null allocator means the default heap.
  explicit SortedStrTable(IMemAlloc *allocator = nullptr, bool case_insensitive = false);
  // The copy lives on the default heap and keeps the source's case mode.
  SortedStrTable(const SortedStrTable &other);
  // Keeps this table's allocator and case mode (re-sorting when the modes differ).
  SortedStrTable &operator=(const SortedStrTable &other);
  ~SortedStrTable();

  void clear(bool keep_memory = false);

  Value getValue(const char *name) const;
  int getIndex(const char *name) const;
  // The present value (whatever it is) and stored name, or inserts (name, value).
  Value getOrAddWithName(const char *name, Value value, const char **stored_name);
  // The present value unless it is the absent value; otherwise stores value (in the
  // present entry when there is one, so no name is ever held twice).
  Value addName(const char *name, Value value);
  // Overwrites or inserts; true when an entry was inserted.
  bool setValue(const char *name, Value value);
  bool removeName(const char *name);
  // Removes every entry holding value (texts: the same pointer); true when any went.
  bool removeValue(Value value);
  const char *getNameOfValue(Value value) const;

  uint32_t count() const { return used; }
  uint32_t capacity() const { return allocated; }
  bool caseInsensitive() const { return nocase; }
  void reserve(uint32_t extra);
  const Entry *entries() const { return items; }

protected:
  int findIndex(const char *name) const;
  // Opens a gap at the insertion position of name and fills it; the entry's index.
  uint32_t insertNew(const char *name, Value value);
  void freeEntryData(Entry &e);
  Value copyValue(Value v);
  void copyFrom(const SortedStrTable &other);

  Entry *items = nullptr;
  IMemAlloc *alloc;
  uint32_t used = 0;
  uint32_t allocated = 0;
  bool nocase;
};

extern template class SortedStrTable<SortedStrIdTraits>;
extern template class SortedStrTable<SortedStrIntTraits>;
extern template class SortedStrTable<SortedStrPtrTraits>;
extern template class SortedStrTable<SortedStrStrTraits>;

using SortedStrIdTable = SortedStrTable<SortedStrIdTraits>;
using SortedStrIntTable = SortedStrTable<SortedStrIntTraits>;
using SortedStrPtrTable = SortedStrTable<SortedStrPtrTraits>;

// Name to text; the table owns a copy of every text.
class SortedStrStrTable : public SortedStrTable<SortedStrStrTraits>
{
public:
  using Base = SortedStrTable<SortedStrStrTraits>;
  using Base::Base;

  // The table stores its own copy of the text, so any text (literals too) can be given.
  bool setValue(const char *name, const char *text) { return Base::setValue(name, const_cast<char *>(text)); }
  const char *addName(const char *name, const char *text) { return Base::addName(name, const_cast<char *>(text)); }

  // The stored text when present and not null; otherwise stores a copy of def (null
  // stays null) and returns the stored copy.
  const char *getOrAdd(const char *name, const char *def);
};

// Bare searches over any sorted array of entries: the entry, or null.
const SortedNameIdEntry *sorted_name_id_find(const SortedNameIdEntry *entries, uint32_t count, const char *name);
const SortedNameIdEntry *sorted_name_id_find_nocase(const SortedNameIdEntry *entries, uint32_t count, const char *name);
const SortedNamePtrEntry *sorted_name_ptr_find(const SortedNamePtrEntry *entries, uint32_t count, const char *name);
const SortedNamePtrEntry *sorted_name_ptr_find_nocase(const SortedNamePtrEntry *entries, uint32_t count, const char *name);
const SortedNameIdEntry *sorted_name_int_find(const SortedNameIdEntry *entries, uint32_t count, const char *name);
const SortedNameIdEntry *sorted_name_int_find_nocase(const SortedNameIdEntry *entries, uint32_t count, const char *name);

// qsort comparisons of any of the entry types above, by byte order and by str_icmp.
int sorted_name_entry_cmp(const void *a, const void *b);
int sorted_name_entry_icmp(const void *a, const void *b);
