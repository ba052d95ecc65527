/*
 * Estimates how much memory a script value and the values it reaches take up, and offers natives
 * that return this as a table, as text or as a yes/no against a limit. The measuring natives walk
 * their argument into a fresh ObjectSizeStats and then turn its numbers into script values. The
 * walk is depth first over a work list: visiting a container queues its contents and keeps it on
 * the path until they are done. Sizes come from fixed constants and element counts, not from the
 * heap. The sdmemtrace functions only log that a build option is needed.
 */
#include "script/vm/svmMemTrace.h"

#include "prog/engine/log/log.h"
#include "script/vm/sdClass.h"
#include "script/vm/sdFunction.h"
#include "script/vm/sdTable.h"
#include "script/vm/sharedState.h"
#include "script/vm/vmHeap.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace
{
// Allocation sizes of the VM's objects, by their fixed parts and their counts.
const uint64_t ROOT_SLOT_BYTES = 16;
// These figures are kept by hand, so a change to an object's layout has to be repeated here. A
// nested string of 5 characters counts as 65 + 5 = 70 bytes, and as 86 when it is the root, which
// adds its 16-byte slot.
const uint64_t STRING_BASE = 65;
const uint64_t TABLE_BASE = 96;
const uint64_t TABLE_NODE = 40;
const uint64_t ARRAY_BASE = 72;
const uint64_t ARRAY_SLOT = 16;
const uint64_t CLOSURE_BASE = 88;
const uint64_t NATIVE_CLOSURE_BYTES = 136;
const uint64_t CLASS_BASE = 432;
const uint64_t INSTANCE_BASE = 112;
const uint64_t INSTANCE_FIELD = 16;
const uint64_t GENERATOR_BYTES = 192;
const uint64_t THREAD_BYTES = 392;
const uint64_t OUTER_BYTES = 88;
const uint64_t USERDATA_BASE = 80;
const uint64_t OTHER_BYTES = 16;
const uint64_t PROTO_BASE = 216;
const uint64_t PROTO_INSTRUCTION = 8;
const uint64_t PROTO_LITERAL = 16;
const uint64_t PROTO_PARAMETER = 20;
const uint64_t PROTO_FUNCTION = 16;
const uint64_t PROTO_MEMO = 16;
const uint64_t PROTO_OUTER = 40;
const uint64_t PROTO_LOCAL = 32;
const uint64_t PROTO_DEFAULT = 4;
const uint64_t LINE_COMPACT = 2;
const uint64_t LINE_WIDE = 8;
const uint64_t LINE_HEADER = 4;

const char SIZE_LIMIT_MESSAGE[] = "size limit must be positive, got %d";

// The order must match KIND_NAMES, which is indexed by these values, and it also sets the order of
// kinds in the report. Each value is a bit position in a 32-bit mask, so KIND_COUNT, now 19, must
// not pass 32.
enum Kind
{
  K_NULL,
  K_INTEGER,
  K_FLOAT,
  K_BOOL,
  K_STRING,
  K_TABLE,
  K_ARRAY,
  K_USERDATA,
  K_CLOSURE,
  K_FUNCPROTO,
  K_OUTER,
  K_NATIVECLOSURE,
  K_GENERATOR,
  K_USERPOINTER,
  K_THREAD,
  K_CLASS,
  K_INSTANCE,
  K_WEAKREF,
  K_UNKNOWN,
  KIND_COUNT
};

const char *const KIND_NAMES[KIND_COUNT] = {
    "null",  "integer",       "float",     "bool",        "string", "table", "array",    "userdata", "closure", "funcproto",
    "outer", "nativeclosure", "generator", "userpointer", "thread", "class", "instance", "weakref",  "unknown",
};

uint32_t kind_bit(Kind k)
{
  return uint32_t(1) << k;
}

using Descending = std::map<uint64_t, uint64_t, std::greater<uint64_t>>;

// The results of one walk. Counts and sizes need not describe the same number of objects: a table
// held by two arrays raises typeCount twice but adds its bytes once.
struct ObjectSizeStats
{
  uint64_t totalSize = 0;
  Descending sizeHistogram;
  std::unordered_map<uint64_t, uint32_t> sizeKinds;
  // Identities met so far. Strings go by their character pointer, closures by their prototype and
  // native closures by their function pointer; tables, arrays and prototypes go by their own
  // address.
  std::unordered_set<const void *> visited;
  std::map<std::string, uint64_t> typeCount;
  std::map<std::string, uint64_t> typeSize;
  Descending tableAllocatedNodes;
  Descending tableUsedNodes;
  Descending stringLengths;
  Descending arrayLengths;
  std::vector<const void *> path;
  // The same objects as `path`, for the on-path test: a linear search made a chain of a
  // million nested tables take hours.
  std::unordered_set<const void *> onPath;
  uint64_t uniqueStrings = 0;
  uint64_t totalStrings = 0;
  bool recursionSeen = false;
};

uint64_t proto_block_size(const SDFunctionProto *p)
{
  // The first four line-info bytes are joined low byte first into the header, whose flag tells
  // 2-byte entries from 8-byte ones.
  bool compact = p->lineInfo && p->lineInfoCount > 0 &&
                 (uint32_t(p->lineInfo[0]) | uint32_t(p->lineInfo[1]) << 8 | uint32_t(p->lineInfo[2]) << 16 |
                  uint32_t(p->lineInfo[3]) << 24) &
                     linetable::COMPACT_BIT;
  // Three compact entries take 3 * 2 + 4 = 10 bytes, rounded up to 16; three wide ones take 28,
  // rounded up to 32. With no entries the header alone still adds 8.
  uint64_t lines = uint64_t(p->lineInfoCount) * (compact ? LINE_COMPACT : LINE_WIDE) + LINE_HEADER;
  lines = (lines + 7) & ~uint64_t(7);
  return PROTO_BASE + PROTO_INSTRUCTION * p->instructionCount + PROTO_LITERAL * p->literalCount +
         PROTO_PARAMETER * p->parameterCount + PROTO_FUNCTION * p->functionCount + PROTO_MEMO * p->staticMemoCount +
         PROTO_OUTER * p->outerVarCount + PROTO_LOCAL * p->localVarInfoCount + PROTO_DEFAULT * p->defaultParamCount + lines;
}

// The walk keeps its own stack of pending work, so a chain of a million nested
// containers needs no machine stack.
class Walker
{
public:
  Walker(ObjectSizeStats &stats, uint64_t limit) : s(stats), limit(limit) {}

  void walk(const tagSDObject &root)
  {
    work.push_back({Item::VISIT, root, true, 0});
    while (!work.empty())
    {
      // A limit of 0 turns this test off. It runs before each item, so the total may overshoot,
      // which is enough to answer whether the limit was passed. After an early stop the histograms
      // are incomplete.
      if (limit && s.totalSize > limit)
        return;
      // Copied out before the pop, because visit pushes onto work and may move its storage.
      Item item = work.back();
      work.pop_back();
      if (item.what == Item::LEAVE)
      {
        // The work list is last in, first out, so everything below the container has been handled
        // by now and the container is the last entry of path.
        s.onPath.erase(s.path.back());
        s.path.pop_back();
        if (item.protoSize)
          account(item.protoSize, K_FUNCPROTO);
        continue;
      }
      visit(item.value, item.root);
    }
  }

private:
  struct Item
  {
    enum What
    {
      VISIT,
      LEAVE
    } what;
    tagSDObject value; // borrowed: nothing runs script code during the walk
    bool root;
    uint64_t protoSize; // LEAVE of a prototype: its size, accounted after its contents
  };

  ObjectSizeStats &s;
  uint64_t limit;
  std::vector<Item> work;
  std::vector<Item> children;

  void account(uint64_t size, Kind k)
  {
    s.totalSize += size;
    s.sizeHistogram[size]++;
    s.sizeKinds[size] |= kind_bit(k);
    s.typeSize[KIND_NAMES[k]] += size;
  }

  void count(Kind k) { s.typeCount[KIND_NAMES[k]]++; }

  // A hit means the object contains itself through some chain. The test also sets recursionSeen,
  // which puts the warning at the head of the text report.
  bool onPath(const void *object)
  {
    if (s.onPath.count(object) == 0)
      return false;
    s.recursionSeen = true;
    return true;
  }

  bool firstTime(const void *identity) { return s.visited.insert(identity).second; }

  void child(const tagSDObject &v) { children.push_back({Item::VISIT, v, false, 0}); }

  // Enters a container: its contents (gathered in `children`, in walk order) are
  // visited next, then it leaves the path.
  void enter(const void *object, uint64_t protoSize = 0)
  {
    s.path.push_back(object);
    s.onPath.insert(object);
    // LEAVE goes in first so that it comes out last, and the children go in backwards so that the
    // first gathered is visited first: for A, B, C the list receives LEAVE, C, B, A.
    work.push_back({Item::LEAVE, tagSDObject{}, false, protoSize});
    for (size_t i = children.size(); i-- > 0;)
      work.push_back(children[i]);
    // The list is shared by all containers, so it must be empty before the next one gathers its
    // contents.
    children.clear();
  }

  void tableChildren(const SDTable *t)
  {
    tagSDObject position = make_integer(0);
    for (;;)
    {
      tagSDObject k, v;
      // Each call resumes from the position the previous one returned; a negative result ends the
      // iteration.
      int64_t next = t->next(true, position, k, v);
      if (next < 0)
        break;
      position = make_integer(next);
      child(k);
      child(v);
    }
  }

  void tableNodes(const SDTable *t)
  {
    // A null table, as for a class without members, is filed under 0 nodes.
    s.tableAllocatedNodes[t ? t->nodeCount() : 0]++;
    s.tableUsedNodes[t ? t->usedCount : 0]++;
  }

  void visit(const tagSDObject &v, bool root)
  {
    // Only the root adds a slot, because the slots of nested values are already part of their
    // container's size.
    uint64_t slot = root ? ROOT_SLOT_BYTES : 0;
    switch (v.type)
    {
    case SDTYPE_NULL:
    case SDTYPE_INTEGER:
    case SDTYPE_FLOAT:
    case SDTYPE_BOOL:
    {
      Kind k = v.type == SDTYPE_NULL ? K_NULL : v.type == SDTYPE_INTEGER ? K_INTEGER : v.type == SDTYPE_FLOAT ? K_FLOAT : K_BOOL;
      count(k);
      // A nested scalar has no block of its own, so it only raises the type count.
      if (root)
        account(ROOT_SLOT_BYTES, k);
      return;
    }
    case SDTYPE_STRING:
    {
      count(K_STRING);
      s.totalStrings++;
      s.stringLengths[uint64_t(v.string->length)]++;
      // Every sighting has raised the total and the length histogram by now; only the first one
      // adds bytes and counts as unique.
      if (!firstTime(v.string->chars))
        return;
      s.uniqueStrings++;
      account(slot + STRING_BASE + uint64_t(v.string->length), K_STRING);
      return;
    }
    case SDTYPE_TABLE:
    {
      const SDTable *t = v.table;
      // This test has to come before firstTime, which would also end a cycle but without setting
      // recursionSeen, and after counting the table once more.
      if (onPath(t))
        return;
      count(K_TABLE);
      if (!firstTime(t))
        return;
      account(slot + TABLE_BASE + TABLE_NODE * t->nodeCount(), K_TABLE);
      tableNodes(t);
      tableChildren(t);
      enter(t);
      return;
    }
    case SDTYPE_ARRAY:
    {
      const SDArray *a = v.array;
      if (onPath(a))
        return;
      count(K_ARRAY);
      if (!firstTime(a))
        return;
      // Bytes follow the capacity and the length histogram follows the count: capacity 8 with 3
      // elements gives 72 + 8 * 16 = 200 bytes and a length of 3.
      account(slot + ARRAY_BASE + ARRAY_SLOT * a->elements.capacity, K_ARRAY);
      s.arrayLengths[a->elements.count]++;
      for (uint32_t i = 0; i < a->elements.count; i++)
        child(a->elements.data[i]);
      enter(a);
      return;
    }
    case SDTYPE_CLOSURE:
    {
      count(K_CLOSURE);
      const SDFunctionProto *p = v.closure->proto;
      // Closures sharing a prototype add bytes only for the first one met. The prototype's size is
      // included here, but its literals and nested functions are not walked from a closure.
      if (!firstTime(p))
        return;
      account(slot + CLOSURE_BASE + (p ? proto_block_size(p) : 0), K_CLOSURE);
      return;
    }
    case SDTYPE_NATIVECLOSURE:
    {
      count(K_NATIVECLOSURE);
      if (!firstTime(reinterpret_cast<const void *>(v.nativeClosure->function)))
        return;
      account(slot + NATIVE_CLOSURE_BYTES, K_NATIVECLOSURE);
      return;
    }
    case SDTYPE_FUNCPROTO:
    {
      const SDFunctionProto *p = v.proto;
      if (onPath(p))
        return;
      count(K_FUNCPROTO);
      if (!firstTime(p))
        return;
      for (uint32_t i = 0; i < p->literalCount; i++)
        child(p->literals[i]);
      for (uint32_t i = 0; i < p->functionCount; i++)
        child(p->functions[i]);
      // The size travels with the LEAVE item, so a prototype's bytes join the total only after its
      // contents have been walked.
      enter(p, slot + proto_block_size(p));
      return;
    }
    case SDTYPE_CLASS:
    {
      const SDClass *c = v.klass;
      if (onPath(c))
        return;
      count(K_CLASS);
      account(slot + CLASS_BASE + TABLE_NODE * (c->members ? c->members->nodeCount() : 0), K_CLASS);
      tableNodes(c->members);
      tagSDObject position = make_integer(0);
      for (;;)
      {
        tagSDObject k, m;
        // A class without a member table skips the iteration but is still entered, which keeps
        // path and LEAVE items paired.
        int64_t next = c->members ? c->next(position, k, m) : -1;
        if (next < 0)
          break;
        position = make_integer(next);
        child(k);
        child(m);
      }
      enter(c);
      return;
    }
    case SDTYPE_INSTANCE:
    {
      const SDInstance *inst = v.instance;
      if (onPath(inst))
        return;
      count(K_INSTANCE);
      const SDClass *c = inst->klass;
      uint32_t fields = c ? c->fieldCount() : 0;
      // The base already covers one field: 3 fields give 112 + 2 * 16 = 144 bytes, and 24 bytes of
      // class user data make it 168. Zero fields is handled apart because the unsigned subtraction
      // would wrap.
      uint64_t size = INSTANCE_BASE + (fields > 0 ? INSTANCE_FIELD * (fields - 1) : 0) +
                      uint64_t(c && c->userDataSize > 0 ? c->userDataSize : 0);
      account(slot + size, K_INSTANCE);
      // The class's member names with this instance's values, as iterating it yields them.
      tagSDObject position = make_integer(0);
      SDTable *members = c ? c->members : nullptr;
      for (;;)
      {
        tagSDObject k, handle, m;
        int64_t next = members ? members->next(false, position, k, handle) : -1;
        if (next < 0)
          break;
        position = make_integer(next);
        // A name the instance cannot resolve is walked as null, so keys and values stay in pairs.
        if (!inst->getMember(k, m))
          m = make_null();
        child(k);
        child(m);
      }
      enter(inst);
      return;
    }
    // Generators, threads and outers get a fixed size and are not entered, so the values they hold
    // are not part of the total.
    case SDTYPE_GENERATOR:
      count(K_GENERATOR);
      account(slot + GENERATOR_BYTES, K_GENERATOR);
      return;
    case SDTYPE_THREAD:
      count(K_THREAD);
      account(slot + THREAD_BYTES, K_THREAD);
      return;
    case SDTYPE_OUTER:
      count(K_OUTER);
      account(slot + OUTER_BYTES, K_OUTER);
      return;
    case SDTYPE_USERDATA:
      count(K_USERDATA);
      account(slot + USERDATA_BASE + uint64_t(v.userData->payloadSize()), K_USERDATA);
      return;
    default:
      count(K_UNKNOWN);
      // Types without a case above are filed together as unknown at a flat 16 bytes.
      account(OTHER_BYTES + slot, K_UNKNOWN);
      return;
    }
  }
};

void walk_argument(SDVM *vm, ObjectSizeStats &stats, uint64_t limit)
{
  tagSDObject value{};
  svm_get_handle(vm, 2, &value);
  Walker(stats, limit).walk(value);
}

void set_int_slot(SDVM *vm, int64_t key, uint64_t value)
{
  svm_push_int(vm, key);
  svm_push_int(vm, int64_t(value));
  // The value is at -1, the key at -2 and the table at -3. The loops here rely on the call taking
  // the pair off, so that the table is back on top for the next entry.
  svm_set_slot_raw(vm, -3);
}

template <typename Map> void push_histogram(SDVM *vm, const char *name, const Map &map)
{
  svm_push_string(vm, name, -1);
  svm_create_table(vm);
  for (const auto &entry : map)
    set_int_slot(vm, int64_t(entry.first), entry.second);
  // Now the inner table is the value and its name the key, so the outer table must be on top of
  // the stack when this function is called.
  svm_set_slot_raw(vm, -3);
}

void push_named_histogram(SDVM *vm, const char *name, const std::map<std::string, uint64_t> &map)
{
  svm_push_string(vm, name, -1);
  svm_create_table(vm);
  for (const auto &entry : map)
  {
    svm_push_string(vm, entry.first.data(), int64_t(entry.first.size()));
    svm_push_int(vm, int64_t(entry.second));
    svm_set_slot_raw(vm, -3);
  }
  svm_set_slot_raw(vm, -3);
}

void appendf(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &out, const char *format, ...)
{
  char line[256];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  // vsnprintf returns the length the full text would have had: a 300-character line returns 300
  // while the buffer holds 255, so the append is capped.
  if (n > 0)
    out.append(line, size_t(n) < sizeof(line) ? size_t(n) : sizeof(line) - 1);
}

std::string report(const ObjectSizeStats &s)
{
  std::string out;
  if (s.recursionSeen)
    out += "WARNING: Recursion detected\n";
  appendf(out, "Size = %zu\n", size_t(s.totalSize));
  out += "Size histogram:\n";
  for (const auto &e : s.sizeHistogram)
  {
    appendf(out, "  %zu bytes = %zu items", size_t(e.first), size_t(e.second));
    auto kinds = s.sizeKinds.find(e.first);
    // Different kinds can share a size: a nested table with one node takes 96 + 40 = 136 bytes,
    // the same as a nested native closure, and the line then ends in (table, nativeclosure).
    if (kinds != s.sizeKinds.end() && kinds->second)
    {
      out += " (";
      bool first = true;
      for (int k = 0; k < KIND_COUNT; k++)
        if (kinds->second & kind_bit(Kind(k)))
        {
          out += first ? "" : ", ";
          out += KIND_NAMES[k];
          first = false;
        }
      out += ")";
    }
    out += "\n";
  }
  out += "\n";
  out += "Type count histogram:\n";
  for (const auto &e : s.typeCount)
    appendf(out, "  %s = %zu items\n", e.first.c_str(), size_t(e.second));
  out += "\n";
  out += "Type size histogram:\n";
  for (const auto &e : s.typeSize)
    appendf(out, "  %s = %zu bytes\n", e.first.c_str(), size_t(e.second));
  out += "\n";
  out += "Table allocated nodes histogram:\n";
  for (const auto &e : s.tableAllocatedNodes)
    appendf(out, "  %zu nodes = %zu items\n", size_t(e.first), size_t(e.second));
  out += "\n";
  out += "Table used nodes histogram:\n";
  for (const auto &e : s.tableUsedNodes)
    appendf(out, "  %zu nodes = %zu items\n", size_t(e.first), size_t(e.second));
  out += "\n";
  out += "String lengths histogram:\n";
  for (const auto &e : s.stringLengths)
    appendf(out, "  %zu chars = %zu items\n", size_t(e.first), size_t(e.second));
  out += "\n";
  out += "Array lengths histogram:\n";
  for (const auto &e : s.arrayLengths)
    appendf(out, "  %zu len = %zu items\n", size_t(e.first), size_t(e.second));
  out += "\n";
  appendf(out, "Total strings = %zu\n", size_t(s.totalStrings));
  appendf(out, "Unique strings = %zu\n", size_t(s.uniqueStrings));
  return out;
}

int64_t native_reset_cur_vm(SDVM *)
{
  sdmemtrace::reset_statistics_for_current_vm();
  return 0;
}

int64_t native_reset_all(SDVM *)
{
  sdmemtrace::reset_all();
  return 0;
}

int64_t native_dump_cur_vm(SDVM *vm)
{
  int64_t level = 0;
  svm_get_int(vm, 2, &level);
  sdmemtrace::dump_statistics_for_current_vm(vm, level);
  return 0;
}

int64_t native_dump_all(SDVM *vm)
{
  const char *name = "";
  if (svm_get_type(vm, 2) == SDTYPE_STRING)
    svm_get_string(vm, 2, &name);
  int64_t level = 0;
  svm_get_int(vm, 3, &level);
  sdmemtrace::dump_all(name, level);
  return 0;
}

int64_t native_set_huge_alloc_threshold(SDVM *vm)
{
  int64_t threshold = 0;
  svm_get_int(vm, 2, &threshold);
  svm_push_int(vm, set_huge_alloc_threshold(int32_t(threshold)));
  return 1;
}

struct MemtraceRow
{
  const char *name;
  NativeFunction function;
  int64_t paramCheck;
  const char *typeMask;
};

const MemtraceRow MEMTRACE_ROWS[] = {
    {"get_marlet_object_size", get_marlet_object_size, 2, nullptr},
    {"get_marlet_object_size_as_string", get_marlet_object_size_as_string, 2, nullptr},
    {"is_marlet_object_larger_than", is_marlet_object_larger_than, 3, "..i"},
    {"reset_cur_vm", native_reset_cur_vm, 1, nullptr},
    {"reset_all", native_reset_all, 1, nullptr},
    {"dump_cur_vm", native_dump_cur_vm, 2, ".i"},
    {"dump_all", native_dump_all, 3, ".si"},
    {"set_huge_alloc_threshold", native_set_huge_alloc_threshold, 2, ".i"},
};
} // namespace

int64_t get_marlet_object_size(SDVM *vm)
{
  ObjectSizeStats stats;
  // Limit 0 makes the walk run to the end, which the histograms need to be complete.
  walk_argument(vm, stats, 0);
  svm_create_table(vm);
  svm_push_string(vm, "size", -1);
  svm_push_int(vm, int64_t(stats.totalSize));
  svm_set_slot_raw(vm, -3);
  push_histogram(vm, "size_histogram", stats.sizeHistogram);
  push_histogram(vm, "table_nodes_histogram", stats.tableAllocatedNodes);
  push_histogram(vm, "string_lengths_histogram", stats.stringLengths);
  push_histogram(vm, "array_lengths_histogram", stats.arrayLengths);
  push_named_histogram(vm, "type_count_histogram", stats.typeCount);
  push_named_histogram(vm, "type_size_histogram", stats.typeSize);
  return 1;
}

int64_t get_marlet_object_size_as_string(SDVM *vm)
{
  ObjectSizeStats stats;
  walk_argument(vm, stats, 0);
  std::string text = report(stats);
  svm_push_string(vm, text.data(), int64_t(text.size()));
  return 1;
}

int64_t is_marlet_object_larger_than(SDVM *vm)
{
  int64_t limit = 0;
  svm_get_int(vm, 3, &limit);
  // Zero must be refused because the walker reads it as no limit, and a negative value would
  // become a huge unsigned one.
  if (limit <= 0)
  {
    char text[96];
    snprintf(text, sizeof(text), SIZE_LIMIT_MESSAGE, int(limit));
    return svm_raise_error(vm, text);
  }
  ObjectSizeStats stats;
  walk_argument(vm, stats, uint64_t(limit));
  // The comparison is repeated because the walk may have finished or stopped early. An object of
  // exactly the limit is not larger.
  svm_push_bool(vm, stats.totalSize > uint64_t(limit));
  return 1;
}

namespace sdmemtrace
{
void reset_statistics_for_current_vm()
{
  logerr("compile exe with SdVarTrace=yes to call sdmemtrace::reset_statistics_for_current_vm");
}

void reset_all()
{
  logerr("compile exe with SdVarTrace=yes to call sdmemtrace::reset_all");
}

void dump_statistics_for_current_vm(SDVM *, int64_t)
{
  logerr("compile exe with SdVarTrace=yes to call sdmemtrace::dump_statistics_for_current_vm");
}

void dump_all(const char *, int64_t)
{
  logerr("compile exe with SdVarTrace=yes to call sdmemtrace::dump_all");
}
} // namespace sdmemtrace

// Expects the table that receives the natives on top of the stack, and returns 0 after adding one
// slot per row.
int64_t svm_register_memtrace_natives(SDVM *vm)
{
  for (const MemtraceRow &row : MEMTRACE_ROWS)
  {
    svm_push_string(vm, row.name, -1);
    svm_create_native_closure(vm, row.function, 0);
    // The closure is configured while it is still on top; svm_create_slot then stores it under the
    // name at -2 in the table at -3.
    svm_set_native_arg_check(vm, row.paramCheck, row.typeMask);
    svm_set_native_closure_name(vm, -1, row.name);
    svm_create_slot(vm, -3, false);
  }
  return 0;
}
