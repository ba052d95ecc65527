// Drives an SDTable and a std::unordered_map model with the same operation sequence,
// decoded from bytes, and checks contents, iteration and node counts after each
// step. Shared by the table test and its fuzz target.
#pragma once

#include "script/vm/scriptWorld.h"
#include "script/vm/sdTable.h"

#include <stdio.h>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tablemodel
{
// The node count the table's rebuild rule gives for a used count and node count.
inline uint32_t rebuilt_count(uint32_t used, uint32_t old, bool force)
{
  // Growth is tested before shrinking. With 8 nodes, 6 used gives 16, 1 used gives 4, and 5 used
  // keeps 8 unless force is set. A table of 2 does not shrink, since old / 4 is then 0.
  if (used >= old - old / 4)
    return old * 2;
  if (used < old / 4 && old >= 2)
    return old / 2;
  return force ? old * 2 : old;
}

// Each run needs a Checker whose model is empty: run() creates a new table but leaves the model as
// it is.
struct Checker
{
  VmSharedState *ss;
  std::vector<tagSDObject> keyPool;            // integers, strings, floats, bools, null
  // Keyed by pool index, so no two pool entries may be equal under keysEqual.
  std::unordered_map<uint64_t, int64_t> model; // key pool index -> value
  std::string failure;

  explicit Checker(VmSharedState *s) : ss(s)
  {
    // Multiples of 7 from -21 to 140, so none collides with the integer 1 added below.
    for (int i = 0; i < 24; i++)
      keyPool.push_back(make_integer(i * 7 - 21));
    for (int i = 0; i < 24; i++)
    {
      char name[16];
      snprintf(name, sizeof(name), "k%d", i);
      tagSDObject k = make_string(ss, name);
      // The pool holds its own reference to each string; the destructor gives it back.
      add_ref(k);
      keyPool.push_back(k);
    }
    // 1.0, true and 1 must stay three separate keys although their values look alike.
    keyPool.push_back(make_float(1.0f));
    keyPool.push_back(make_bool(true));
    keyPool.push_back(make_integer(1));
    keyPool.push_back(make_null());
  }
  ~Checker()
  {
    for (tagSDObject &k : keyPool)
      release_value(k);
  }

  // The result is false in every case, so a check can record its message and leave in one return
  // statement.
  bool fail(const char *what, uint32_t a = 0, uint32_t b = 0)
  {
    char text[160];
    snprintf(text, sizeof(text), "%s (%u, %u)", what, a, b);
    failure = text;
    return false;
  }

  bool checkContents(const SDTable *t)
  {
    if (t->usedCount != model.size())
      return fail("used count differs from the model", t->usedCount, uint32_t(model.size()));
    for (const auto &[index, value] : model)
    {
      tagSDObject v;
      if (!t->get(keyPool[index], v))
        return fail("key missing", uint32_t(index));
      if (v.type != SDTYPE_INTEGER || v.integer != value)
        return fail("value differs", uint32_t(index));
    }
    std::unordered_set<uint64_t> seen;
    // A null position starts the walk; each non-negative result is fed back as the next position,
    // and a negative one ends it.
    tagSDObject pos = make_null();
    tagSDObject k, v;
    int64_t next;
    while ((next = t->next(false, pos, k, v)) >= 0)
    {
      uint64_t index = 0;
      // Maps the key back to its pool index, taking the first equal entry.
      while (index < keyPool.size() && !SDTable::keysEqual(keyPool[index], k))
        index++;
      if (index == keyPool.size() || !model.count(index))
        return fail("iteration yields an unknown key");
      // Also bounds the loop: an iteration that went round in circles would repeat a key and stop
      // here.
      if (!seen.insert(index).second)
        return fail("iteration yields a key twice", uint32_t(index));
      pos = make_integer(next);
    }
    if (seen.size() != model.size())
      return fail("iteration misses keys", uint32_t(seen.size()), uint32_t(model.size()));
    uint32_t n = t->nodeCount();
    if (n == 0 || (n & (n - 1)) != 0)
      return fail("node count is not a power of two", n);
    return true;
  }

  // Runs the sequence; false with `failure` set on the first divergence.
  bool run(const uint8_t *data, size_t size)
  {
    // The first byte picks the initial size, 0 to 19; empty input gives 0.
    SDTable *t = SDTable::create(ss, size ? data[0] % 20 : 0);
    ValueRef hold(make_table_value(t));
    // Each step takes two bytes, operation and key; a last byte without a partner is ignored.
    for (size_t i = 1; i + 1 < size; i += 2)
    {
      uint8_t op = data[i] % 8;
      uint64_t key = data[i + 1] % keyPool.size();
      // Adding i makes repeated writes of one key differ: byte 10 gives 311 at i = 1 and 313 at i
      // = 3.
      int64_t value = int64_t(data[i + 1]) * 31 + int64_t(i);
      uint32_t before = t->nodeCount();
      uint32_t used = t->usedCount;
      switch (op)
      {
      case 0:
      case 1:
      case 2: // insert or overwrite
      {
        // Must be read before the model is updated, which would make every key present.
        bool present = model.count(key) != 0;
        t->newSlot(keyPool[key], make_integer(value));
        model[key] = value;
        uint32_t after = t->nodeCount();
        if (present && after != before)
          return fail("overwrite changed the node count", before, after);
        // The model can't tell whether an insert needed a rebuild, so an unchanged count passes
        // here. A changed one must follow the rule for the used count before the insert.
        if (!present && after != before && after != rebuilt_count(used, before, true))
          return fail("insert rebuilt to an unexpected size", before, after);
        // With 7 of 8 nodes used, a new key would fill the last one, so the count has to change.
        if (!present && used + 1 == before && after == before)
          return fail("a full table was not rebuilt", before);
        break;
      }
      case 3:
      case 4: // remove
      {
        bool present = model.erase(key) != 0;
        t->remove(keyPool[key]);
        uint32_t after = t->nodeCount();
        // Removing one of 2 keys from 8 nodes leaves 1, below a quarter, so 4 nodes are expected.
        // The subtraction runs only for a present key, so used is at least 1.
        uint32_t expected = present ? rebuilt_count(used - 1, before, false) : before;
        if (after != expected)
          return fail("remove left an unexpected size", after, expected);
        break;
      }
      case 5: // clear
      {
        bool resize = data[i + 1] & 1;
        t->clear(resize);
        model.clear();
        // A resizing clear is a forced rebuild with nothing used: 8 nodes become 4, but 2 become 4
        // as well.
        uint32_t expected = resize ? rebuilt_count(0, before, true) : before;
        if (t->nodeCount() != expected)
          return fail("clear left an unexpected size", t->nodeCount(), expected);
        break;
      }
      case 6: // clone and compare
      {
        // The copy is held against the same model as the original, which is checked again after
        // the switch.
        ValueRef copy(make_table_value(t->clone()));
        if (copy.value.table->nodeCount() != before)
          return fail("clone has another node count");
        if (!checkContents(copy.value.table))
          return false;
        if (t->fingerprint != copy.value.table->fingerprint)
          return fail("clone has another fingerprint");
        break;
      }
      case 7: // overwrite through set(), which never inserts
      {
        bool present = model.count(key) != 0;
        // The answer must tell whether the key existed, and the model changes only in that case.
        if (t->set(keyPool[key], make_integer(value)) != present)
          return fail("set answered wrongly", uint32_t(key));
        if (present)
          model[key] = value;
        if (t->nodeCount() != before)
          return fail("set changed the node count");
        break;
      }
      }
      if (!checkContents(t))
        return false;
    }
    return true;
  }
};
} // namespace tablemodel
