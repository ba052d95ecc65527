// String workers shared by the string type and the string library, and the
// deduplication of frozen object graphs.
#include "script/vm/svmStringHelpers.h"
#include "prog/engine/coreUtil/byteCodec.h"

#include "script/vm/svmApi.h"
#include "script/vm/svmInternal.h"

#include <string.h>

namespace
{
constexpr int64_t RESULT = 1;

bool is_white(uint8_t c)
{
  return c == ' ' || (c >= 9 && c <= 13);
}

struct Text
{
  const char *chars = "";
  int64_t length = 0;
};

Text string_at(SDVM *vm, int64_t index)
{
  Text t;
  svm_get_string_with_length(vm, index, &t.chars, &t.length);
  return t;
}

void append_piece(SDVM *vm, const char *text, int64_t length)
{
  svm_push_string(vm, text, length);
  svm_append_to_array(vm, -2);
}
} // namespace

int64_t strlib_strip(SDVM *vm, int64_t i)
{
  Text s = string_at(vm, i);
  int64_t a = 0, b = s.length;
  while (a < b && is_white(uint8_t(s.chars[a])))
    a++;
  while (b > a && is_white(uint8_t(s.chars[b - 1])))
    b--;
  // Strings are unique: an untouched string is its own result, no lookup needed.
  if (a == 0 && b == s.length)
    svm_push_copy(vm, i);
  else
    svm_push_string(vm, s.chars + a, b - a);
  return RESULT;
}

int64_t strlib_lstrip(SDVM *vm, int64_t i)
{
  Text s = string_at(vm, i);
  int64_t a = 0;
  while (a < s.length && is_white(uint8_t(s.chars[a])))
    a++;
  // The remainder is taken as zero-terminated text: it ends at its first zero byte.
  int64_t rest = int64_t(strlen(s.chars + a));
  if (a == 0 && rest == s.length)
    svm_push_copy(vm, i);
  else
    svm_push_string(vm, s.chars + a, rest);
  return RESULT;
}

int64_t strlib_rstrip(SDVM *vm, int64_t i)
{
  Text s = string_at(vm, i);
  int64_t b = s.length;
  while (b > 0 && is_white(uint8_t(s.chars[b - 1])))
    b--;
  if (b == s.length)
    svm_push_copy(vm, i);
  else
    svm_push_string(vm, s.chars, b);
  return RESULT;
}

int64_t strlib_split_by_chars(SDVM *vm, int64_t i)
{
  Text s = string_at(vm, i);
  Text seps = string_at(vm, i + 1);
  if (seps.length == 0)
    return svm_raise_error(vm, "empty separators string");
  int64_t skipEmpty = 0;
  if (svm_get_top(vm) >= i + 2 && svm_get_type(vm, i + 2) == SDTYPE_BOOL)
    svm_get_bool(vm, i + 2, &skipEmpty);
  bool isSeparator[256] = {};
  for (int64_t k = 0; k < seps.length; k++)
    isSeparator[uint8_t(seps.chars[k])] = true;
  svm_create_array(vm, 0);
  // The scan stops at the first zero byte, as the pieces are zero-terminated texts.
  int64_t len = int64_t(strlen(s.chars));
  int64_t start = 0;
  for (int64_t p = 0; p < len; p++)
  {
    if (!isSeparator[uint8_t(s.chars[p])])
      continue;
    if (!(skipEmpty && p == start))
      append_piece(vm, s.chars + start, p - start);
    start = p + 1;
  }
  // A trailing separator leaves no empty last piece, whatever the flag.
  if (len > start)
    append_piece(vm, s.chars + start, len - start);
  return RESULT;
}

bool strlib_escape_size(int64_t length, int64_t &size)
{
  if (length < 0 || uint64_t(length) > (uint64_t(STRLIB_ESCAPE_SCRATCH_LIMIT) - 1) / 4)
    return false;
  size = length * 4 + 1;
  return true;
}

int64_t strlib_escape(SDVM *vm, int64_t i)
{
  const char *const HEX = bytecodec::HEX_LOWER;
  Text s = string_at(vm, i);
  int64_t size = 0;
  if (!strlib_escape_size(s.length, size))
    return svm_raise_error(vm, "string too long to escape");
  // The scratch buffer is taken first: the argument stays alive on the stack.
  char *out = static_cast<char *>(svm_get_scratch_buffer(vm, size));
  int64_t n = 0;
  bool changed = false;
  for (int64_t k = 0; k < s.length; k++)
  {
    uint8_t c = uint8_t(s.chars[k]);
    if (c == 0)
    {
      out[n++] = '\\';
      out[n++] = '0';
      changed = true;
    }
    else if (c == '"' || c == '\'' || c == '\\')
    {
      out[n++] = '\\';
      out[n++] = char(c);
      changed = true;
    }
    else if (c < 32 || c >= 127)
    {
      out[n++] = '\\';
      out[n++] = 'x';
      out[n++] = HEX[c >> 4];
      out[n++] = HEX[c & 15];
      changed = true;
    }
    else
      out[n++] = char(c);
  }
  if (!changed)
  {
    svm_push_copy(vm, i);
    return RESULT;
  }
  svm_push_string(vm, out, n);
  return RESULT;
}

int64_t strlib_startswith(SDVM *vm, int64_t i)
{
  Text s = string_at(vm, i), p = string_at(vm, i + 1);
  svm_push_bool(vm, s.length >= p.length && memcmp(s.chars, p.chars, size_t(p.length)) == 0);
  return RESULT;
}

int64_t strlib_endswith(SDVM *vm, int64_t i)
{
  Text s = string_at(vm, i), p = string_at(vm, i + 1);
  svm_push_bool(vm, s.length >= p.length && memcmp(s.chars + s.length - p.length, p.chars, size_t(p.length)) == 0);
  return RESULT;
}

// ---------------------------------------------------------------------------
// Deduplication

namespace
{
constexpr uint32_t CACHE_SLOTS = 4096;
constexpr uint32_t CACHE_MASK = CACHE_SLOTS - 1;
constexpr uint32_t MAX_CACHED = 20;
constexpr uint32_t HASH_BASIS = 0x811c9dc5u;
constexpr uint32_t HASH_MULTIPLIER = 0x01193193u;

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
  ValueVector arrayCache;
  ValueVector tableCache;
  PlainHeapVector<const void *> visiting;
  // Set when a container lies deeper than SVM_DEDUP_MAX_DEPTH: the walk unwinds
  // without visiting further and the call fails.
  bool tooDeep = false;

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
    if (tooDeep)
      return;
    if ((slot.type == SDTYPE_ARRAY || slot.type == SDTYPE_TABLE) && int64_t(visiting.count) >= SVM_DEDUP_MAX_DEPTH)
    {
      tooDeep = true;
      return;
    }
    if (slot.type == SDTYPE_ARRAY)
      visitArray(slot);
    else if (slot.type == SDTYPE_TABLE)
      visitTable(slot);
  }

  void visitArray(tagSDObject &slot)
  {
    SDArray *a = slot.array;
    uint32_t n = a->size();
    if (n >= 5 && a->capacity() >= 4 * n)
      a->elements.setCapacity(n);
    slot.flags |= SDOBJ_FLAG_IMMUTABLE;
    uint32_t index = 0;
    if (n <= MAX_CACHED)
    {
      index = hash_words(a->elements.data, n * sizeof(tagSDObject));
      const tagSDObject &cached = arrayCache[index];
      if (cached.type == SDTYPE_ARRAY &&
          (cached.array == a || (cached.array->size() == n && (n == 0 || memcmp(cached.array->elements.data, a->elements.data,
                                                                                n * sizeof(tagSDObject)) == 0))))
      {
        tagSDObject replacement = cached;
        replacement.flags = slot.flags;
        assign_value(slot, replacement);
        return;
      }
    }
    if (isVisiting(a))
      return;
    visiting.push_back(a);
    bool leaf = true;
    for (uint32_t i = 0; i < a->size() && !tooDeep; i++)
    {
      visit(a->elements[i]);
      leaf = leaf && is_plain(a->elements[i]);
    }
    visiting.count--;
    if (leaf && !tooDeep && n <= MAX_CACHED && a->size() == n)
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
      if (cached.type == SDTYPE_TABLE &&
          (cached.table == t ||
           (cached.table->usedCount == t->usedCount && cached.table->fingerprint == t->fingerprint &&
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
    for (uint32_t i = 0; i < t->nodeCount() && !tooDeep; i++)
    {
      SDTable::Node &node = t->nodes[i];
      if (SDTable::isFree(&node))
        continue;
      visit(node.val);
      leaf = leaf && node.key.type == SDTYPE_STRING && is_plain(node.val);
    }
    visiting.count--;
    if (leaf && !tooDeep && small)
      assign_value(tableCache[index], make_table_value(t));
  }
};
} // namespace

int64_t svm_deduplicate_object(SDVM *vm, int64_t index)
{
  DedupContext context(vm->shared->heap);
  context.visit(svm_slot(vm, index));
  if (context.tooDeep)
    return svm_raise_error(vm, "object nested too deeply to deduplicate");
  return 0;
}
