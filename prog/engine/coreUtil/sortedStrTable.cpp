/*
 * Keeps name/value entries sorted by name and finds them by bisection. The free functions search a
 * caller's array, while the class template owns its array and name copies, plus the value texts
 * where its traits say so, all from one allocator. Adding methods look the name up first and call
 * insertNew only when it is missing, which keeps names unique. The entries must be ordered by the
 * same comparison, with or without case, that the lookup uses. Inserting can move the array but
 * not the separately allocated names.
 */
#include "prog/engine/coreUtil/sortedStrTable.h"

#include <stdlib.h>
#include <string.h>

#include "prog/engine/coreUtil/strUtil.h"
#include "prog/engine/log/log.h"
#include "prog/engine/memory/memAlloc.h"

namespace
{
// Below this many entries a linear scan beats bisection.
constexpr uint32_t LINEAR_SEARCH_MAX = 4;
// From this many entries on, growing an empty array tries to keep the old block.
constexpr uint32_t RESIZE_IN_PLACE_MIN = 256;

inline int compare_names(const char *a, const char *b, bool nocase)
{
  return nocase ? str_icmp(a, b) : strcmp(a, b);
}

// Returns the index or -1. Both ends are tested first, so the loop starts with the name strictly
// between them and keeps entries[lo] < name < entries[hi]. Looking for "f" in a, c, e, g, i goes
// from lo 0, hi 4 to lo 2, then hi 3, and ends with -1.
template <typename Entry> int find_sorted(const Entry *entries, uint32_t count, const char *name, bool nocase)
{
  if (!entries || !name || count == 0)
    return -1;
  if (count <= LINEAR_SEARCH_MAX)
  {
    for (uint32_t i = 0; i < count; ++i)
      if (compare_names(entries[i].name, name, nocase) == 0)
        return int(i);
    return -1;
  }
  int c = compare_names(name, entries[0].name, nocase);
  if (c == 0)
    return 0;
  if (c < 0)
    return -1;
  c = compare_names(name, entries[count - 1].name, nocase);
  if (c == 0)
    return int(count - 1);
  if (c > 0)
    return -1;
  uint32_t lo = 0, hi = count - 1;
  for (;;)
  {
    const uint32_t mid = (lo + hi) / 2;
    // Here hi is lo + 1, so no untested entry remains between them.
    if (mid == lo)
      return compare_names(name, entries[lo].name, nocase) == 0 ? int(lo) : -1;
    c = compare_names(name, entries[mid].name, nocase);
    if (c == 0)
      return int(mid);
    if (c < 0)
      hi = mid;
    else
      lo = mid;
  }
}

// Finds the index where the name keeps the array sorted. For "f" in a, c, e, g, i the bounds close
// to lo 2 and hi 3, and the result is 3.
template <typename Entry> uint32_t insert_position(const Entry *entries, uint32_t count, const char *name, bool nocase)
{
  if (count == 0)
    return 0;
  if (compare_names(name, entries[0].name, nocase) <= 0)
    return 0;
  // Names that sort last, as when input arrives in order, are settled without bisection.
  if (compare_names(entries[count - 1].name, name, nocase) <= 0)
    return count;
  uint32_t lo = 0, hi = count - 1;
  for (;;)
  {
    const uint32_t mid = (lo + hi) / 2;
    if (mid == lo)
      return lo + 1;
    const int c = compare_names(name, entries[mid].name, nocase);
    if (c == 0)
      return mid;
    if (c > 0)
      lo = mid;
    else
      hi = mid;
  }
}

template <typename Entry> const Entry *find_entry(const Entry *entries, uint32_t count, const char *name, bool nocase)
{
  const int i = find_sorted(entries, count, name, nocase);
  return i < 0 ? nullptr : entries + i;
}

// Null stays null, so a missing text remains distinct from an empty one. The copy must be freed
// through the same allocator.
char *copy_text(IMemAlloc *a, const char *s)
{
  if (!s)
    return nullptr;
  const size_t n = strlen(s) + 1;
  char *d = (char *)a->alloc(n);
  memcpy(d, s, n);
  return d;
}

const char *entry_name(const void *e)
{
  // Every entry type starts with its name pointer.
  const char *name;
  memcpy(&name, e, sizeof(name));
  return name;
}
} // namespace

// Untyped arguments let one comparison serve qsort over every entry type; copyFrom uses this pair
// to re-sort.
int sorted_name_entry_cmp(const void *a, const void *b)
{
  return strcmp(entry_name(a), entry_name(b));
}
int sorted_name_entry_icmp(const void *a, const void *b)
{
  return str_icmp(entry_name(a), entry_name(b));
}

// The result of these lookups points into the caller's array, or is null if nothing matches. The
// plain forms need strcmp order, the nocase forms str_icmp order.
const SortedNameIdEntry *sorted_name_id_find(const SortedNameIdEntry *entries, uint32_t count, const char *name)
{
  return find_entry(entries, count, name, false);
}
const SortedNameIdEntry *sorted_name_id_find_nocase(const SortedNameIdEntry *entries, uint32_t count, const char *name)
{
  return find_entry(entries, count, name, true);
}
const SortedNamePtrEntry *sorted_name_ptr_find(const SortedNamePtrEntry *entries, uint32_t count, const char *name)
{
  return find_entry(entries, count, name, false);
}
const SortedNamePtrEntry *sorted_name_ptr_find_nocase(const SortedNamePtrEntry *entries, uint32_t count, const char *name)
{
  return find_entry(entries, count, name, true);
}
const SortedNameIdEntry *sorted_name_int_find(const SortedNameIdEntry *entries, uint32_t count, const char *name)
{
  return find_entry(entries, count, name, false);
}
const SortedNameIdEntry *sorted_name_int_find_nocase(const SortedNameIdEntry *entries, uint32_t count, const char *name)
{
  return find_entry(entries, count, name, true);
}

template <typename Traits>
SortedStrTable<Traits>::SortedStrTable(IMemAlloc *allocator, bool case_insensitive)
    : alloc(allocator ? allocator : default_heap()), nocase(case_insensitive)
{
}

// The source's order is only valid for the source's comparison: the copy keeps the
// case mode so that its bisection agrees with the order it inherits.
template <typename Traits>
SortedStrTable<Traits>::SortedStrTable(const SortedStrTable &other) : alloc(default_heap()), nocase(other.nocase)
{
  // Names and owned texts are duplicated from the default heap, whichever allocator the source
  // uses.
  copyFrom(other);
}

template <typename Traits> SortedStrTable<Traits> &SortedStrTable<Traits>::operator=(const SortedStrTable &other)
{
  // copyFrom clears this table first, so self-assignment would free the very entries it is about
  // to read.
  if (this != &other)
    copyFrom(other);
  return *this;
}

template <typename Traits> SortedStrTable<Traits>::~SortedStrTable()
{
  clear(false);
}

// Frees what the entry owns but leaves its slot in place; the caller must close the gap or reset
// the count.
template <typename Traits> void SortedStrTable<Traits>::freeEntryData(Entry &e)
{
  alloc->free(e.name);
  e.name = nullptr;
  if constexpr (Traits::ownsText)
  {
    if (e.value)
      alloc->free(e.value);
    e.value = nullptr;
  }
}

template <typename Traits> typename SortedStrTable<Traits>::Value SortedStrTable<Traits>::copyValue(Value v)
{
  if constexpr (Traits::ownsText)
    return copy_text(alloc, v);
  else
    return v;
}

template <typename Traits> void SortedStrTable<Traits>::clear(bool keep_memory)
{
  for (uint32_t i = 0; i < used; ++i)
    freeEntryData(items[i]);
  used = 0;
  if (keep_memory)
    return;
  if (items)
    alloc->free(items);
  items = nullptr;
  allocated = 0;
}

template <typename Traits> void SortedStrTable<Traits>::copyFrom(const SortedStrTable &other)
{
  clear(true);
  const uint32_t n = other.used;
  if (n > allocated)
  {
    const size_t bytes = size_t(n) * sizeof(Entry);
    // The old entries are already cleared, so the block's contents need no saving: it is stretched
    // in place if large enough to be worth trying, otherwise freed and replaced without the copy a
    // realloc might make.
    if (!(items && n >= RESIZE_IN_PLACE_MIN && alloc->resizeInplace(items, bytes)))
    {
      if (items)
        alloc->free(items);
      items = (Entry *)alloc->alloc(bytes);
    }
    allocated = n;
  }
  for (uint32_t i = 0; i < n; ++i)
  {
    items[i].name = copy_text(alloc, other.items[i].name);
    items[i].value = copyValue(other.items[i].value);
  }
  used = n;
  // Assignment keeps this table's case mode: the inherited order must then be redone,
  // or bisection would miss names that sort differently under the other comparison.
  if (nocase != other.nocase && used > 1)
    qsort(items, used, sizeof(Entry), nocase ? sorted_name_entry_icmp : sorted_name_entry_cmp);
}

template <typename Traits> int SortedStrTable<Traits>::findIndex(const char *name) const
{
  return find_sorted(items, used, name, nocase);
}

// The name must be non-null and not yet present. The name is copied here, but the value is stored
// as given, so callers pass one that is already copied.
template <typename Traits> uint32_t SortedStrTable<Traits>::insertNew(const char *name, Value value)
{
  const uint32_t pos = insert_position(items, used, name, nocase);
  if (used == allocated)
  {
    uint32_t cap;
    // Rounds used + 1 up to a multiple of the step: with a step of 8 and 8 entries, (8 + 1 + 7) /
    // 8 * 8 gives 16.
    if constexpr (Traits::growthStep != 0)
      cap = (used + 1 + Traits::growthStep - 1) / Traits::growthStep * Traits::growthStep;
    else
    {
      // Grows by half, rounded up, so capacity runs 0, 1, 2, 3, 5, 8, 12.
      const uint32_t grown = allocated == 0 ? 1 : allocated + (allocated + 1) / 2;
      cap = grown > used + 1 ? grown : used + 1;
    }
    const size_t bytes = size_t(cap) * sizeof(Entry);
    if (pos == used)
      items = (Entry *)alloc->realloc(items, bytes);
    else
    {
      // Copying the two parts around the gap moves each entry once, where a realloc followed by a
      // shift could move the tail twice. With 5 entries and pos 3, entries 3 and 4 land at 4 and
      // 5.
      Entry *fresh = (Entry *)alloc->alloc(bytes);
      memcpy(fresh, items, size_t(pos) * sizeof(Entry));
      memcpy(fresh + pos + 1, items + pos, size_t(used - pos) * sizeof(Entry));
      alloc->free(items);
      items = fresh;
    }
    allocated = cap;
  }
  else if (pos < used)
    memmove(items + pos + 1, items + pos, size_t(used - pos) * sizeof(Entry));
  items[pos].name = copy_text(alloc, name);
  items[pos].value = value;
  ++used;
  return pos;
}

template <typename Traits> typename SortedStrTable<Traits>::Value SortedStrTable<Traits>::getValue(const char *name) const
{
  const int i = findIndex(name);
  // A name stored with the absent value looks the same here as a missing one; getIndex tells them
  // apart. Owned text is returned as the table's own pointer, not a copy.
  return i < 0 ? Traits::absent : items[i].value;
}

template <typename Traits> int SortedStrTable<Traits>::getIndex(const char *name) const
{
  return findIndex(name);
}

// An existing entry wins and the passed value is ignored, even if the stored one is absent;
// addName differs there. The stored name stays valid when the array grows, until its entry is
// removed.
template <typename Traits>
typename SortedStrTable<Traits>::Value SortedStrTable<Traits>::getOrAddWithName(const char *name, Value value,
                                                                                const char **stored_name)
{
  if (stored_name)
    *stored_name = nullptr;
  if (!name)
  {
    logerr("sorted table: null name not added");
    return Traits::absent;
  }
  int i = findIndex(name);
  if (i < 0)
    i = int(insertNew(name, copyValue(value)));
  if (stored_name)
    *stored_name = items[i].name;
  return items[i].value;
}

template <typename Traits> typename SortedStrTable<Traits>::Value SortedStrTable<Traits>::addName(const char *name, Value value)
{
  if (!name)
  {
    logerr("sorted table: null name not added");
    return Traits::absent;
  }
  const int i = findIndex(name);
  if (i < 0)
  {
    // insertNew may move the array: index it only afterwards.
    const uint32_t at = insertNew(name, copyValue(value));
    return items[at].value;
  }
  if (items[i].value != Traits::absent)
    return items[i].value;
  // Present with the absent value: store into that entry rather than adding the name twice.
  items[i].value = copyValue(value);
  return items[i].value;
}

// Returns true only when the name was added; false means a replaced value or a null name.
template <typename Traits> bool SortedStrTable<Traits>::setValue(const char *name, Value value)
{
  if (!name)
  {
    logerr("sorted table: null name not set");
    return false;
  }
  const int i = findIndex(name);
  if (i < 0)
  {
    insertNew(name, copyValue(value));
    return true;
  }
  // Copied before the old text is freed, so the value may be the very text this entry already
  // holds.
  Value copy = copyValue(value);
  if constexpr (Traits::ownsText)
  {
    if (items[i].value)
      alloc->free(items[i].value);
  }
  items[i].value = copy;
  return false;
}

template <typename Traits> bool SortedStrTable<Traits>::removeName(const char *name)
{
  const int i = findIndex(name);
  if (i < 0)
    return false;
  freeEntryData(items[i]);
  // Closes the gap and keeps the order: with 5 entries, removing index 1 moves 5 - 1 - 1 = 3
  // entries, and removing the last moves none.
  memmove(items + i, items + i + 1, size_t(used - uint32_t(i) - 1) * sizeof(Entry));
  --used;
  return true;
}

template <typename Traits> bool SortedStrTable<Traits>::removeValue(Value value)
{
  bool removed = false;
  // Going backwards means each shift moves only entries already checked, so adjacent matches are
  // not skipped.
  for (uint32_t i = used; i-- > 0;)
  {
    // Text values are matched by pointer, not by their characters.
    if (items[i].value != value)
      continue;
    freeEntryData(items[i]);
    memmove(items + i, items + i + 1, size_t(used - i - 1) * sizeof(Entry));
    --used;
    removed = true;
  }
  return removed;
}

template <typename Traits> const char *SortedStrTable<Traits>::getNameOfValue(Value value) const
{
  // The order is by name, so a value needs a full scan; if several names share it, the first in
  // sort order is returned.
  for (uint32_t i = 0; i < used; ++i)
    if (items[i].value == value)
      return items[i].name;
  return nullptr;
}

template <typename Traits> void SortedStrTable<Traits>::reserve(uint32_t extra)
{
  // Summed in 64 bits so that it cannot wrap: 3 entries plus 0xFFFFFFFF extra is capped at
  // 0xFFFFFFFF instead of becoming 2.
  const uint64_t wanted = uint64_t(used) + extra;
  const uint32_t need = wanted == 0 ? 1 : wanted > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(wanted);
  if (need <= allocated)
    return;
  const size_t bytes = size_t(need) * sizeof(Entry);
  // Only a table with entries needs realloc to preserve them; an empty one may drop its block.
  if (used)
    items = (Entry *)alloc->realloc(items, bytes);
  else if (!(items && need >= RESIZE_IN_PLACE_MIN && alloc->resizeInplace(items, bytes)))
  {
    if (items)
      alloc->free(items);
    items = (Entry *)alloc->alloc(bytes);
  }
  allocated = need;
}

// The member bodies are defined here and not in the header, so a table with new traits needs its
// own line.
template class SortedStrTable<SortedStrIdTraits>;
template class SortedStrTable<SortedStrIntTraits>;
template class SortedStrTable<SortedStrPtrTraits>;
template class SortedStrTable<SortedStrStrTraits>;

// Stores a copy of def for a new name or one whose text is null, and otherwise keeps the existing
// text. A null def adds the name with a null text, which a later call can fill.
const char *SortedStrStrTable::getOrAdd(const char *name, const char *def)
{
  if (!name)
  {
    logerr("sorted table: null name not added");
    return nullptr;
  }
  const int i = findIndex(name);
  if (i < 0)
  {
    const uint32_t at = insertNew(name, copy_text(alloc, def));
    return items[at].value;
  }
  if (!items[i].value)
    items[i].value = copy_text(alloc, def);
  return items[i].value;
}
