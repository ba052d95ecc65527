// Freezing and sharing an object graph's containers: every array and table reached is
// frozen through the slot that reached it, and small content-equal leaf containers met
// in one call become references to the first one met.
#include "script/vm/svmApi.h"
#include "script/vm/svmInternal.h"

#include <string.h>

namespace
{
// Walks an object graph depth first from one stack slot, sets the immutable flag on the slots that
// hold an array or table, and shares small leaf containers with equal contents. A container is
// looked up in its cache before its children are visited and entered only afterwards, once the
// walk has shown that it is a leaf. The caches and the list of containers being walked belong to
// one context, so sharing never reaches across calls.
constexpr uint32_t CACHE_SLOTS = 4096;
constexpr uint32_t CACHE_MASK = CACHE_SLOTS - 1;
constexpr uint32_t MAX_CACHED = 20;
constexpr uint32_t HASH_BASIS = 0x811c9dc5u;
constexpr uint32_t HASH_MULTIPLIER = 0x01193193u;

// Folds whole 4-byte words and returns a cache index from 0 to 4095. Different contents can get
// the same index, so callers compare the bytes before sharing.
uint32_t hash_words(const void *data, size_t bytes)
{
  uint32_t h = HASH_BASIS;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i + 4 <= bytes; i += 4)
  {
    uint32_t w;
    memcpy(&w, p + i, sizeof(w));
    h = (h ^ w) * HASH_MULTIPLIER;
  }
  return (h ^ (h >> 19)) & CACHE_MASK;
}

bool is_plain(const tagSDObject &v)
{
  return v.type == SDTYPE_NULL || v.type == SDTYPE_BOOL || v.type == SDTYPE_INTEGER || v.type == SDTYPE_FLOAT ||
         v.type == SDTYPE_STRING;
}

struct DedupContext
{
  // Each index holds one container; a later leaf with the same index replaces it, and equal ones
  // met after that no longer merge with the earlier container.
  ValueVector arrayCache;
  ValueVector tableCache;
  PlainHeapVector<const void *> visiting;

  explicit DedupContext(VmHeap *heap) : arrayCache(heap), tableCache(heap), visiting(heap)
  {
    arrayCache.resize(CACHE_SLOTS);
    tableCache.resize(CACHE_SLOTS);
  }

  bool isVisiting(const void *p) const
  {
    for (uint32_t i = 0; i < visiting.count; i++)
      if (visiting[i] == p)
        return true;
    return false;
  }

  void visit(tagSDObject &slot)
  {
    if (slot.type == SDTYPE_ARRAY)
      visitArray(slot);
    else if (slot.type == SDTYPE_TABLE)
      visitTable(slot);
  }

  void visitArray(tagSDObject &slot)
  {
    SDArray *a = slot.array;
    uint32_t n = a->size();
    // With 5 elements a capacity of 20 is cut to 5, while 19 is left alone.
    if (n >= 5 && a->capacity() >= 4 * n)
      a->elements.setCapacity(n);
    slot.flags |= SDOBJ_FLAG_IMMUTABLE;
    uint32_t index = 0;
    if (n <= MAX_CACHED)
    {
      index = hash_words(a->elements.data, n * sizeof(tagSDObject));
      const tagSDObject &cached = arrayCache[index];
      if (cached.type == SDTYPE_ARRAY &&
          (cached.array == a || (cached.array->size() == n &&
                                 (n == 0 || memcmp(cached.array->elements.data, a->elements.data, n * sizeof(tagSDObject)) == 0))))
      {
        tagSDObject replacement = cached;
        // The slot keeps its own flags, including the immutable one just set; only the container
        // it refers to changes.
        replacement.flags = slot.flags;
        assign_value(slot, replacement);
        return;
      }
    }
    // An array that is already an ancestor in this walk stops here, so a cycle terminates.
    if (isVisiting(a))
      return;
    visiting.push_back(a);
    bool leaf = true;
    for (uint32_t i = 0; i < a->size(); i++)
    {
      visit(a->elements[i]);
      leaf = leaf && is_plain(a->elements[i]);
    }
    visiting.count--;
    // Visiting plain elements changes none of their bytes, so for a leaf the index hashed before
    // the loop still fits.
    if (leaf && n <= MAX_CACHED && a->size() == n)
      assign_value(arrayCache[index], make_object(SDTYPE_ARRAY, a));
  }

  void visitTable(tagSDObject &slot)
  {
    SDTable *t = slot.table;
    slot.flags |= SDOBJ_FLAG_IMMUTABLE;
    uint32_t index = 0;
    bool small = t->usedCount <= MAX_CACHED;
    size_t bytes = size_t(t->nodeCount()) * sizeof(SDTable::Node);
    if (small)
    {
      index = hash_words(t->nodes, bytes);
      const tagSDObject &cached = tableCache[index];
      // Nodes are compared as raw bytes, so tables with equal entries but a different node layout
      // stay separate.
      if (cached.type == SDTYPE_TABLE &&
          (cached.table == t || (cached.table->usedCount == t->usedCount && cached.table->fingerprint == t->fingerprint &&
                                 cached.table->nodeCount() == t->nodeCount() && memcmp(cached.table->nodes, t->nodes, bytes) == 0)))
      {
        tagSDObject replacement = cached;
        replacement.flags = slot.flags;
        assign_value(slot, replacement);
        return;
      }
    }
    if (isVisiting(t))
      return;
    visiting.push_back(t);
    bool leaf = true;
    for (uint32_t i = 0; i < t->nodeCount(); i++)
    {
      SDTable::Node &node = t->nodes[i];
      if (SDTable::isFree(&node))
        continue;
      visit(node.val);
      leaf = leaf && node.key.type == SDTYPE_STRING && is_plain(node.val);
    }
    visiting.count--;
    if (leaf && small)
      assign_value(tableCache[index], make_table_value(t));
  }
};
} // namespace

int64_t svm_deduplicate_object(SDVM *vm, int64_t index)
{
  DedupContext context(vm->shared->heap);
  context.visit(svm_slot(vm, index));
  return 0;
}
