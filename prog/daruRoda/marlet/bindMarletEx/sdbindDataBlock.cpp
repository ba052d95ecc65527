/*
 * Binds DataBlock documents to scripts as a class: operators read, store and walk the entries of a
 * block, and other natives parse, format, load and save it. A script object carries a BlkRef,
 * which points at one block and can share ownership of the whole document, so a sub-block stays
 * usable after the script drops its parent. A registry keyed by block address lets push_block
 * return the existing object for a block instead of a second one. Code that replaces the contents
 * of a block has to call detach_views first; a detached object raises an error when its block is
 * next needed.
 */
#include "prog/daruRoda/marlet/bindMarletEx/sdbindDataBlock.h"

#include "prog/daruRoda/marlet/bindMarletEx/sdbindDataBlockShared.h"
#include "prog/engine/ioSys/fileOps.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/log/log.h"
#include "prog/engine/memory/frameMemAlloc.h"
#include "prog/engine/memory/memAlloc.h"
#include "script/stdlib/sdErrorReport.h"
#include "script/stdlib/sdModules.h"

#include <stdio.h>
#include <string.h>

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

using bindmarlet::blk::BlkRef;
using Sdbind::ClassType;

namespace
{
constexpr char CLASS_NAME[] = "DataBlock";
constexpr char FILE_OPS_REFUSED[] = "file operations not allowed";

// Block address to the script objects made for it, one per VM. Main thread only, like the
// VMs themselves.
std::unordered_map<const DataBlock *, std::vector<BlkRef *>> &registry()
{
  // Allocated once and never freed, so a BlkRef destroyed during process shutdown can still look
  // itself up.
  static auto *views = new std::unordered_map<const DataBlock *, std::vector<BlkRef *>>();
  return *views;
}

// Several VMs may view one block, so the list under an address is searched for this VM's entry.
// push_block asks here before making an object, which keeps a block at one script object per VM.
BlkRef *find_ref(SDVM *vm, const DataBlock *blk)
{
  auto &reg = registry();
  auto found = reg.find(blk);
  if (found == reg.end())
    return nullptr;
  for (BlkRef *ref : found->second)
    if (ref->vm == vm)
      return ref;
  return nullptr;
}

// Called from the BlkRef destructor. A ref already cut loose by detach_views has registered false
// and a null blk, so it leaves at once; otherwise blk is still the key it was entered under. Only
// the address is used, the block is not read.
void unregister(BlkRef *ref)
{
  if (!ref->registered)
    return;
  ref->registered = false;
  auto &reg = registry();
  auto found = reg.find(ref->blk);
  if (found == reg.end())
    return;
  auto &refs = found->second;
  for (size_t i = 0; i < refs.size(); i++)
    if (refs[i] == ref)
    {
      refs.erase(refs.begin() + int64_t(i));
      break;
    }
  // An address without refs is dropped, because detach_views takes an empty map as its cue to skip
  // the walk.
  if (refs.empty())
    reg.erase(found);
}

// Gives the instance at index the record and enters it in the registry; false (raised, the
// record deleted) on failure.
bool attach_ref(SDVM *vm, int64_t index, BlkRef *ref)
{
  // With five values on the stack, -1 becomes 5 - 1 + 1 = 5, an absolute slot that still names the
  // instance if the stack grows.
  if (index < 0)
    index = svm_get_top(vm) + index + 1;
  // setInstance owns ref from here on and deletes it when it fails, so ref must not be touched
  // after a false result.
  if (!ClassType<BlkRef>::setInstance(vm, index, ref))
    return false;
  // The handle is kept without a host reference. A counted one would keep the instance alive, and
  // the destructor that clears the registry entry would not run.
  svm_get_handle(vm, index, &ref->handle);
  registry()[ref->blk].push_back(ref);
  ref->registered = true;
  return true;
}

// Collects each BLK report as "[E] text" or "[F] text" lines.
class BlkErrReporter final : public DataBlock::IErrorReporterPipe
{
public:
  void reportError(const char *text, bool fatal) override
  {
    char mark[5] = {'[', char('E' + (fatal ? 1 : 0)), ']', ' ', 0};
    collected += mark;
    collected += text ? text : "";
    collected += '\n';
  }
  std::string collected;
};

// Receivers of the metamethods and document methods: `this` must be a DataBlock object
// ("Wrong argument type, expected 'DataBlock', ...").
BlkRef *checked_this(SDVM *vm, bool write)
{
  return bindmarlet::blk::function_this(vm, write);
}

// "constructor": no argument, a new document; else a deep copy of the first argument's block.
int64_t native_constructor(SDVM *vm)
{
  DataBlock *copy = nullptr;
  // Slot 1 is `this`, so two or more values mean that a source was passed.
  if (svm_get_top(vm) >= 2)
  {
    tagSDObject handle;
    svm_get_handle(vm, 2, &handle);
    if (!ClassType<BlkRef>::isInstance(vm, handle, false))
      return svm_raise_error(vm, "Copy constructor requires DataBlock as argument");
    DataBlock *source = bindmarlet::blk::block_arg(vm, 2);
    if (!source)
      return -1;
    copy = new DataBlock(*source);
  }
  else
    copy = new DataBlock();
  // The shared_ptr takes the document before the attach can fail: a refused attach deletes the
  // BlkRef, and doc then frees the copy on return.
  std::shared_ptr<DataBlock> doc(copy);
  return attach_ref(vm, 1, new BlkRef(vm, copy, doc)) ? 0 : -1;
}

// "_cloned": the clone owns a deep copy of the source's block (owning or view).
int64_t native_cloned(SDVM *vm)
{
  DataBlock *source = svm_get_top(vm) >= 2 ? bindmarlet::blk::block_arg(vm, 2) : nullptr;
  if (!source)
    return -1;
  // Slot 1 is the new instance and slot 2 its source. The clone needs a BlkRef of its own, because
  // handle and registered describe one instance only.
  auto *copy = new DataBlock(*source);
  std::shared_ptr<DataBlock> doc(copy);
  return attach_ref(vm, 1, new BlkRef(vm, copy, doc)) ? 0 : -1;
}

int64_t native_get_version(SDVM *vm)
{
  svm_push_int(vm, 2);
  return 1;
}

// Counts direct entries only: a block with 2 sub-blocks and 3 parameters gives 5, whatever the
// sub-blocks contain.
int64_t native_len(SDVM *vm)
{
  BlkRef *self = checked_this(vm, false);
  if (!self)
    return -1;
  svm_push_int(vm, int64_t(self->blk->blockCount()) + int64_t(self->blk->paramCount()));
  return 1;
}

// The raised value is null rather than a message, which sets a missing name apart from the
// failures that carry text.
int64_t raise_missing_slot(SDVM *vm)
{
  svm_push_null(vm);
  svm_raise_top(vm);
  return -1;
}

// "_get": the first sub-block of the name, else the first parameter's value.
int64_t native_get(SDVM *vm)
{
  BlkRef *self = checked_this(vm, false);
  if (!self)
    return -1;
  const char *name = nullptr;
  if (svm_get_type(vm, 2) != SDTYPE_STRING || svm_get_string(vm, 2, &name) < 0)
    return raise_missing_slot(vm);
  DataBlock *blk = self->blk;
  // A negative id means the name is not known to the block, so neither a sub-block nor a parameter
  // can match.
  const int id = blk->findNameId(name);
  if (id < 0)
    return raise_missing_slot(vm);
  if (DataBlock *sub = blk->getBlockByName(id))
  {
    // The view gets the same doc as self, so holding only the sub-block is enough to keep an owned
    // document alive.
    bindmarlet::blk::push_block(vm, sub, self->doc);
    return 1;
  }
  const int param = blk->findParam(id);
  if (param < 0)
    return raise_missing_slot(vm);
  bindmarlet::blk::push_param_value(vm, blk, param);
  return 1;
}

// The instance check of the value slot for one math class.
template <class V> bool value_is(SDVM *vm, const tagSDObject &value, V &out)
{
  if (!ClassType<V>::isInstance(vm, value, false))
    return false;
  // Reads slot 3 directly, so the handle passed in has to be the one of that slot. An instance
  // that never got its native object counts as no match, and out is then left untouched.
  const V *v = ClassType<V>::getInstance(vm, 3, false);
  if (!v)
    return false;
  out = *v;
  return true;
}

// "_set" (add false) and "_newslot" (add true): stores the value by its type.
int64_t store_slot(SDVM *vm, bool add)
{
  BlkRef *self = checked_this(vm, true);
  if (!self)
    return -1;
  DataBlock *blk = self->blk;
  const char *name = nullptr;
  svm_get_string(vm, 2, &name);
  tagSDObject value;
  svm_get_handle(vm, 3, &value);
  switch (value.type)
  {
  // Null deletes instead of storing, and does so for `_newslot` as well, since add is not looked
  // at here.
  case SDTYPE_NULL: blk->removeParam(name); return 0;
  case SDTYPE_BOOL:
  {
    const bool v = value.raw != 0;
    add ? blk->addBool(name, v) : blk->setBool(name, v);
    return 0;
  }
  case SDTYPE_INTEGER:
  {
    // The value's size picks the parameter type: 2147483647 is stored as a 32-bit integer,
    // 2147483648 as a 64-bit one.
    const int64_t v = value.integer;
    if (v >= INT32_MIN && v <= INT32_MAX)
      add ? blk->addInt(name, int(v)) : blk->setInt(name, int(v));
    else
      add ? blk->addInt64(name, v) : blk->setInt64(name, v);
    return 0;
  }
  case SDTYPE_FLOAT:
  {
    const float v = float_value(value);
    add ? blk->addReal(name, v) : blk->setReal(name, v);
    return 0;
  }
  case SDTYPE_STRING:
  {
    const char *v = nullptr;
    svm_get_string(vm, 3, &v);
    // The parameter's name may be the value's own text: the store copies both.
    add ? blk->addStr(name, v) : blk->setStr(name, v);
    return 0;
  }
  case SDTYPE_INSTANCE:
  {
    if (ClassType<BlkRef>::isInstance(vm, value, false))
    {
      DataBlock *from = bindmarlet::blk::block_arg(vm, 3);
      if (!from)
        return -1;
      DataBlock *target = add ? blk->addNewBlock(name) : blk->addBlock(name);
      // If the target is the source itself there is nothing to copy, and the views below it must
      // stay attached.
      if (target && target != from)
      {
        // setFrom replaces what the target holds, so script objects for its old sub-blocks are cut
        // off first. The target's own object stays valid, because the block is filled in place.
        bindmarlet::blk::detach_views(target, false);
        target->setFrom(from);
      }
      return 0;
    }
    IPoint2 ip2;
    IPoint3 ip3;
    Point2 p2;
    Point3 p3;
    Point4 p4;
    TMatrix tm;
    Color4 c4;
    // A failed test leaves its local alone, so the first class that matches decides the parameter
    // type.
    if (value_is(vm, value, ip2))
      add ? blk->addIPoint2(name, ip2) : blk->setIPoint2(name, ip2);
    else if (value_is(vm, value, ip3))
      add ? blk->addIPoint3(name, ip3) : blk->setIPoint3(name, ip3);
    else if (value_is(vm, value, p2))
      add ? blk->addPoint2(name, p2) : blk->setPoint2(name, p2);
    else if (value_is(vm, value, p3))
      add ? blk->addPoint3(name, p3) : blk->setPoint3(name, p3);
    else if (value_is(vm, value, p4))
      add ? blk->addPoint4(name, p4) : blk->setPoint4(name, p4);
    else if (value_is(vm, value, tm))
      add ? blk->addTm(name, tm) : blk->setTm(name, tm);
    else if (value_is(vm, value, c4))
    {
      const E3DCOLOR c = bindmarlet::blk::color4_to_e3dcolor(c4);
      add ? blk->addE3dcolor(name, c) : blk->setE3dcolor(name, c);
    }
    else
    {
      // An unsupported instance is logged, not raised: the script's assignment completes with
      // nothing stored.
      log_set_context(__FILE__, __LINE__, LOGLEVEL_ERR);
      logerr("Invalid instance type passed as value of '%s'", name);
    }
    return 0;
  }
  default:
  {
    char text[64];
    // Tables, arrays and other types without a case end here; the log shows the type tag in
    // hexadecimal and the script carries on.
    snprintf(text, sizeof(text), "%X", unsigned(value.type));
    log_set_context(__FILE__, __LINE__, LOGLEVEL_ERR);
    logerr("Invalid type %s passed as value of '%s'", text, name);
    return 0;
  }
  }
}

int64_t native_set(SDVM *vm)
{
  return store_slot(vm, false);
}

int64_t native_newslot(SDVM *vm)
{
  return store_slot(vm, true);
}

// "_modulo": the values of every parameter of the name, else every sub-block of it.
int64_t native_modulo(SDVM *vm)
{
  BlkRef *self = checked_this(vm, false);
  if (!self)
    return -1;
  const char *name = nullptr;
  svm_get_string(vm, 2, &name);
  DataBlock *blk = self->blk;
  const int id = blk->findNameId(name);
  // Created before the id is tested, so an unknown name yields an empty array and no error.
  svm_create_array(vm, 0);
  if (id < 0)
    return 1;
  // Parameters win here, while `_get` prefers a sub-block: for a name used by both, only the
  // parameter values are returned.
  if (blk->findParam(id) >= 0)
  {
    for (int i = blk->findParam(id); i >= 0; i = blk->findParam(id, i))
    {
      bindmarlet::blk::push_param_value(vm, blk, i);
      // The array lies just below the pushed value, hence -2. The append has to take that value
      // off again, or -2 would name the wrong slot in the next round.
      svm_append_to_array(vm, -2);
    }
    return 1;
  }
  for (int i = blk->findBlock(id); i >= 0; i = blk->findBlock(id, i))
  {
    bindmarlet::blk::push_block(vm, blk->getBlock(uint32_t(i)), self->doc);
    svm_append_to_array(vm, -2);
  }
  return 1;
}

void push_name(SDVM *vm, const char *name)
{
  if (name)
    svm_push_string(vm, name, -1);
  else
    svm_push_null(vm);
}

// "_nexti": sub-block names in order, then parameter names; a repeated name refuses the walk.
int64_t native_nexti(SDVM *vm)
{
  // Called without the previous key: nothing to read, the walk ends.
  if (svm_get_top(vm) < 2)
  {
    svm_push_null(vm);
    return 1;
  }
  BlkRef *self = checked_this(vm, false);
  if (!self)
    return -1;
  const DataBlock *blk = self->blk;
  const uint32_t blocks = blk->blockCount(), params = blk->paramCount();
  if (svm_get_type(vm, 2) == SDTYPE_NULL)
  {
    // Later steps find their place by name alone, so names must be unique. One set serves both
    // kinds, which means a sub-block and a parameter sharing a name are refused too.
    std::set<int> seen;
    for (uint32_t i = 0; i < blocks + params; i++)
    {
      const int id = i < blocks ? blk->getBlock(i)->getNameId() : blk->paramNameId(i - blocks);
      if (!seen.insert(id).second)
        return svmstd_raise_error_fmt(vm, "Can't use foreach with datablock, it contains non-unique name '%s'",
                                      blk->nameOfId(id) ? blk->nameOfId(id) : "");
    }
    push_name(vm, blocks ? blk->getBlock(0u)->getBlockName() : params ? blk->getParamName(0) : nullptr);
    return 1;
  }
  Sdbind::StringArg key(vm, 2);
  const int id = blk->findNameId(key.chars);
  if (id < 0)
  {
    svm_push_null(vm);
    return 1;
  }
  // With sub-blocks a and b and parameter c, the keys go null, a, b, c, null. A sub-block key
  // moves to the next sub-block and, after the last one, to the first parameter.
  const int block = blk->findBlock(id);
  if (block >= 0)
  {
    // Entries with the same id are passed over. Uniqueness is checked only at the start, and a
    // duplicate added during the walk would otherwise return the same name forever.
    for (uint32_t i = uint32_t(block) + 1; i < blocks; i++)
      if (blk->getBlock(i)->getNameId() != id)
      {
        push_name(vm, blk->getBlock(i)->getBlockName());
        return 1;
      }
    push_name(vm, params ? blk->getParamName(0) : nullptr);
    return 1;
  }
  const int param = blk->findParam(id);
  if (param >= 0)
    for (uint32_t i = uint32_t(param) + 1; i < params; i++)
      if (blk->paramNameId(i) != id)
      {
        push_name(vm, blk->getParamName(i));
        return 1;
      }
  svm_push_null(vm);
  return 1;
}

// A number option from a table slot: integer, or float truncated; otherwise unchanged.
void read_option(SDVM *vm, const char *name, int64_t &out)
{
  // Looks the name up in the table in slot 2. For a missing key the error is cleared and out keeps
  // its default, as it does for a value that is not a number.
  svm_push_string(vm, name, -1);
  if (svm_get_slot_raw(vm, 2) < 0)
  {
    svm_clear_error(vm);
    return;
  }
  const uint32_t type = svm_get_type(vm, -1);
  if (type == SDTYPE_INTEGER)
    svm_get_int(vm, -1, &out);
  else if (type == SDTYPE_FLOAT)
    out = Sdbind::read_int32(vm, -1);
  svm_pop(vm, 1);
}

int64_t read_int_option(SDVM *vm, int64_t index)
{
  if (svm_get_type(vm, index) == SDTYPE_INTEGER)
  {
    int64_t v = 0;
    svm_get_int(vm, index, &v);
    return v;
  }
  return Sdbind::read_int32(vm, index);
}

// formatAsString([options | indent], [depth], [lines]): the block's text, cut by the options.
int64_t native_format_as_string(SDVM *vm)
{
  BlkRef *self = checked_this(vm, false);
  if (!self)
    return -1;
  int64_t indent = 0, depth = -1, lines = -1;
  const int64_t top = svm_get_top(vm);
  if (top >= 2)
  {
    if (svm_get_type(vm, 2) == SDTYPE_TABLE)
    {
      read_option(vm, "init_indent", indent);
      read_option(vm, "max_level_depth", depth);
      read_option(vm, "max_out_line_num", lines);
    }
    else
      indent = read_int_option(vm, 2);
  }
  // Positional arguments are read after the table and override it: a table with max_level_depth 1
  // followed by 3 gives a depth of 3.
  if (top >= 3)
    depth = read_int_option(vm, 3);
  if (top >= 4)
    lines = read_int_option(vm, 4);
  // The default -1 turns into 4294967295 and is cut to 2147483647, which in practice means no line
  // limit. Any negative 32-bit count ends the same way.
  uint32_t lineLimit = uint32_t(lines);
  if (lineLimit > uint32_t(INT32_MAX))
    lineLimit = uint32_t(INT32_MAX);
  // The thread may have no frame allocator, in which case the output buffer comes from the default
  // heap.
  IMemAlloc *allocator = thread_frame_allocator();
  DynamicMemGeneralSaveCB out(allocator ? allocator : default_heap(), 0, 2048);
  self->blk->printLimited(out, lineLimit, int(uint32_t(depth)), int(indent));
  svm_push_string(vm, out.data ? out.data : "", out.dataSize);
  return 1;
}

// loadFromText(text, size): parses into the block; a parser report fails the call.
int64_t native_load_from_text(SDVM *vm)
{
  BlkRef *self = checked_this(vm, true);
  if (!self)
    return -1;
  const char *text = nullptr;
  int64_t length = 0;
  svm_get_string_with_length(vm, 2, &text, &length);
  int64_t size = 0;
  svm_get_int(vm, 3, &size);
  // The size comes from the script: never past the text's own end (negative included).
  uint64_t bytes = uint32_t(size);
  // For a text of 10 bytes, size 4 parses 4 bytes, while -1 wraps to 4294967295 and is cut to 10.
  if (bytes > uint64_t(length))
    bytes = uint64_t(length);
  BlkErrReporter reporter;
  bool ok;
  {
    DataBlock::ErrorReporterScope scope(&reporter);
    // Parsing can replace the sub-blocks, so their script objects are detached beforehand; self
    // keeps its block.
    bindmarlet::blk::detach_views(self->blk, false);
    ok = self->blk->loadText(text ? text : "", size_t(bytes));
  }
  // A single report is enough to raise, even when loadText returned true.
  if (!reporter.collected.empty())
    return svmstd_raise_error_fmt(vm, "Failed to load BLK\n%s", reporter.collected.c_str());
  svm_push_bool(vm, ok ? 1 : 0);
  return 1;
}

// load(name) and tryLoad(name, [quiet]).
int64_t blk_load_file(SDVM *vm, bool tryOnly)
{
  BlkRef *self = checked_this(vm, true);
  if (!self)
    return -1;
  const char *name = nullptr;
  svm_get_string(vm, 2, &name);
  DataBlock *blk = self->blk;
  // For tryLoad, "cfg" is looked for as it stands, then as "cfg.blk", "cfg.bin" and "cfg.blk.bin".
  // The probe only decides whether to go on: the load below still gets the original name.
  if (tryOnly && !check_file_exists(name))
  {
    bool found = false;
    for (const char *form : {"%s.blk", "%s.bin", "%s.blk.bin"})
    {
      // The 16 spare bytes cover the longest suffix, 8 characters, and the terminator. For "cfg"
      // the buffer has 19 bytes and is trimmed to 11 for "cfg.blk.bin".
      std::string candidate(strlen(name) + 16, '\0');
      candidate.resize(size_t(snprintf(candidate.data(), candidate.size(), form, name)));
      if (check_file_exists(candidate.c_str()))
      {
        found = true;
        break;
      }
    }
    if (!found)
    {
      blk->setLoadFlags(BLK_LOAD_ROBUST);
      svm_push_bool(vm, 0);
      return 1;
    }
  }
  // Slot 3 is the optional quiet flag of tryLoad; `load` is bound for exactly two values and does
  // not get here.
  if (svm_get_top(vm) == 3)
  {
    bool quiet = false;
    const uint32_t type = svm_get_type(vm, 3);
    // The full 64-bit value is tested too, so an integer such as 4294967296, whose low 32 bits are
    // zero, still counts as true.
    if (type == SDTYPE_FLOAT || type == SDTYPE_INTEGER)
      quiet = Sdbind::read_int32(vm, 3) != 0 || (type == SDTYPE_INTEGER && read_int_option(vm, 3) != 0);
    else if (type == SDTYPE_BOOL)
      quiet = Sdbind::read_truth(vm, 3);
    if (quiet)
    {
      // The quiet path collects no reports and answers a failed load with false instead of an
      // error.
      bindmarlet::blk::detach_views(blk, false);
      svm_push_bool(vm, blk->loadWithFlags(name, BLK_LOAD_ROBUST) ? 1 : 0);
      return 1;
    }
  }
  BlkErrReporter reporter;
  bool ok;
  {
    DataBlock::ErrorReporterScope scope(&reporter);
    bindmarlet::blk::detach_views(blk, false);
    ok = blk->loadWithFlags(name, BLK_LOAD_ROBUST);
  }
  // Here the load result decides, unlike in loadFromText: reports collected during a successful
  // load are dropped.
  if (ok)
  {
    svm_push_bool(vm, 1);
    return 1;
  }
  const bool any = !reporter.collected.empty();
  return svmstd_raise_error_fmt(vm, "Failed to load '%s'%s%s", name, any ? ":\n" : "", any ? reporter.collected.c_str() : "");
}

int64_t native_load(SDVM *vm)
{
  return blk_load_file(vm, false);
}

int64_t native_try_load(SDVM *vm)
{
  return blk_load_file(vm, true);
}

int64_t save_text(SDVM *vm, bool compact)
{
  BlkRef *self = checked_this(vm, false);
  if (!self)
    return -1;
  const char *name = nullptr;
  svm_get_string(vm, 2, &name);
  // A failed write comes back to the script as false; nothing is raised.
  const bool ok = compact ? self->blk->saveToTextFileCompact(name) : self->blk->saveToTextFile(name);
  svm_push_bool(vm, ok ? 1 : 0);
  return 1;
}

int64_t native_save_to_text_file(SDVM *vm)
{
  return save_text(vm, false);
}

int64_t native_save_to_text_file_compact(SDVM *vm)
{
  return save_text(vm, true);
}

int64_t native_file_ops_refused(SDVM *vm)
{
  return svm_raise_error(vm, FILE_OPS_REFUSED);
}

int64_t native_set_root(SDVM *vm)
{
  // The method is bound without a type mask, so the string check happens here. `this` is not read.
  if (!Sdbind::check_string_arg(vm, 2))
    return -1;
  const char *path = nullptr;
  svm_get_string(vm, 2, &path);
  set_root(path);
  return 0;
}

template <std::atomic<bool> &FLAG> int64_t native_set_switch(SDVM *vm)
{
  // FLAG is fixed at compile time, giving one native per switch. The switch is a static, so a
  // change made by one script holds for every VM in the process.
  FLAG = Sdbind::read_truth(vm, 2);
  return 0;
}

template <std::atomic<bool> &FLAG> int64_t native_get_switch(SDVM *vm)
{
  svm_push_bool(vm, FLAG ? 1 : 0);
  return 1;
}
} // namespace

namespace bindmarlet::blk
{
// Without this the registry would keep a handle to a released instance, and push_block would hand
// it out.
BlkRef::~BlkRef()
{
  unregister(this);
}

void push_block(SDVM *vm, DataBlock *blk, const std::shared_ptr<DataBlock> &doc)
{
  if (!blk)
  {
    svm_push_null(vm);
    return;
  }
  // Reusing the object means that reading the same sub-block twice gives the script one and the
  // same instance.
  if (BlkRef *ref = find_ref(vm, blk))
  {
    svm_push_handle(vm, &ref->handle);
    return;
  }
  Sdbind::VmClassData *data = Sdbind::detail::find_vm_class_data(vm, ClassType<BlkRef>::key());
  if (!data || !Sdbind::detail::push_new_instance(vm, *data))
  {
    svm_push_null(vm);
    return;
  }
  if (!attach_ref(vm, -1, new BlkRef(vm, blk, doc)))
  {
    // The refused BlkRef is already deleted. Removing the bare instance and pushing null keeps the
    // promise of exactly one new stack value.
    svm_clear_error(vm);
    svm_pop(vm, 1);
    svm_push_null(vm);
  }
}

// Cuts script objects off from the blocks below top, and from top itself with includeTop. It must
// run before those blocks are changed or freed, since the walk reads the tree. An explicit list
// replaces recursion, so deep nesting does not use up the call stack.
void detach_views(DataBlock *top, bool includeTop)
{
  auto &reg = registry();
  if (reg.empty() || !top)
    return;
  // The documents of detached views are let go after the walk: the last reference to a
  // document may be one of them.
  std::vector<std::shared_ptr<DataBlock>> released;
  std::vector<DataBlock *> pending;
  if (includeTop)
    pending.push_back(top);
  else
    for (uint32_t i = 0; i < top->blockCount(); i++)
      pending.push_back(top->getBlock(i));
  while (!pending.empty())
  {
    DataBlock *b = pending.back();
    pending.pop_back();
    auto found = reg.find(b);
    if (found != reg.end())
    {
      for (BlkRef *ref : found->second)
      {
        // The BlkRef still belongs to its script instance and is only emptied: a null blk makes
        // later use raise, and a false registered keeps its destructor away from the registry.
        ref->registered = false;
        ref->blk = nullptr;
        released.push_back(std::move(ref->doc));
      }
      reg.erase(found);
    }
    for (uint32_t i = 0; i < b->blockCount(); i++)
      pending.push_back(b->getBlock(i));
  }
}

// sharedEmptyBlock is one static block, so a write to it would show up for everyone who holds it.
bool writable(SDVM *vm, const DataBlock *blk)
{
  if (blk != &DataBlock::sharedEmptyBlock)
    return true;
  svm_raise_error(vm, DATABLOCK_SHARED_EMPTY);
  return false;
}

// Refuses in this order: no native object, a detached view, then, for writes, the shared empty
// block. A null result means the error is already raised, so callers just return -1.
BlkRef *member_this(SDVM *vm, bool write)
{
  BlkRef *self = ClassType<BlkRef>::getInstance(vm, 1, true);
  if (!self)
  {
    Sdbind::detail::raise_wrong_type(vm, 1, CLASS_NAME);
    return nullptr;
  }
  if (!self->blk)
  {
    svm_raise_error(vm, DATABLOCK_VIEW_DETACHED);
    return nullptr;
  }
  return !write || writable(vm, self->blk) ? self : nullptr;
}

// Stricter than member_this: the class tag is checked first, so an instance of a script class
// derived from DataBlock is refused here although its native object could be reached.
BlkRef *function_this(SDVM *vm, bool write)
{
  tagSDObject handle;
  svm_get_handle(vm, 1, &handle);
  if (!ClassType<BlkRef>::isInstance(vm, handle, false))
  {
    Sdbind::raise_wrong_argument_type(vm, 1, CLASS_NAME);
    return nullptr;
  }
  return member_this(vm, write);
}

DataBlock *block_arg(SDVM *vm, int64_t index)
{
  tagSDObject handle;
  svm_get_handle(vm, index, &handle);
  if (!ClassType<BlkRef>::isInstance(vm, handle, false))
  {
    Sdbind::raise_wrong_argument_type(vm, index, CLASS_NAME);
    return nullptr;
  }
  BlkRef *ref = ClassType<BlkRef>::getInstance(vm, index, false);
  if (!ref)
  {
    Sdbind::detail::raise_wrong_type(vm, index, CLASS_NAME);
    return nullptr;
  }
  // A detached view raises and then falls through to return its null blk, so null stands for an
  // error already raised on every path.
  if (!ref->blk)
    svm_raise_error(vm, DATABLOCK_VIEW_DETACHED);
  return ref->blk;
}

E3DCOLOR color4_to_e3dcolor(const Color4 &c)
{
  auto channel = [](float v) -> uint32_t
  {
    // Adding 1 moves 0..1 into 1..2, where the exponent is constant and the top eight mantissa
    // bits equal v * 256 rounded down. For 0.5 the sum 1.5 has the bits 0x3FC00000; shifted by 15
    // and masked, that is 0x80, or 128. For 1.0 the sum 2.0 is past the upper bound and gives 255.
    const float s = v + 1.0f;
    uint32_t p;
    memcpy(&p, &s, sizeof(p));
    if (p > 0x3FFFFFFFu)
      return 255;
    if (p < 0x3F800001u)
      return 0;
    return (p >> 15) & 0xFFu;
  };
  return E3DCOLOR{channel(c.a) << 24 | channel(c.r) << 16 | channel(c.g) << 8 | channel(c.b)};
}

// Alpha sits in the top byte but goes last into Color4: 0x80FF0000 becomes red 1, green 0, blue 0,
// alpha about 0.502. Converting back restores the byte: 100 / 255 * 256 is about 100.4, cut to
// 100.
Color4 e3dcolor_to_color4(E3DCOLOR c)
{
  const float k = 1.0f / 255.0f;
  return Color4{float((c.u >> 16) & 0xFF) * k, float((c.u >> 8) & 0xFF) * k, float(c.u & 0xFF) * k, float(c.u >> 24) * k};
}

// Each case number must stay paired with the getter of that type. One value is pushed on every
// path, null for an unknown type, because native_modulo appends the result without checking.
void push_param_value(SDVM *vm, const DataBlock *blk, int i)
{
  switch (blk->paramType(uint32_t(i)))
  {
  case 1: push_name(vm, blk->getStr(i)); return;
  case 2: svm_push_int(vm, blk->getInt(i)); return;
  case 3: svm_push_float(vm, blk->getReal(i)); return;
  case 4: ClassType<Point2>::pushInstanceCopy(vm, blk->getPoint2(i)); return;
  case 5: ClassType<Point3>::pushInstanceCopy(vm, blk->getPoint3(i)); return;
  case 6: ClassType<Point4>::pushInstanceCopy(vm, blk->getPoint4(i)); return;
  case 7: ClassType<IPoint2>::pushInstanceCopy(vm, blk->getIPoint2(i)); return;
  case 8: ClassType<IPoint3>::pushInstanceCopy(vm, blk->getIPoint3(i)); return;
  case 9: svm_push_bool(vm, blk->getBool(i) ? 1 : 0); return;
  case 10: ClassType<Color4>::pushInstanceCopy(vm, e3dcolor_to_color4(blk->getE3dcolor(i))); return;
  case 11: ClassType<TMatrix>::pushInstanceCopy(vm, blk->getTm(i)); return;
  case 12: svm_push_int(vm, blk->getInt64(i)); return;
  case 13: ClassType<IPoint4>::pushInstanceCopy(vm, blk->getIPoint4(i)); return;
  default: svm_push_null(vm); return;
  }
}
} // namespace bindmarlet::blk

bool bindmarlet::push_datablock_view(SDVM *vm, DataBlock *blk)
{
  if (!ClassType<BlkRef>::hasClassData(vm))
  {
    svm_push_null(vm);
    return false;
  }
  // With no doc, a newly made view does not keep the block alive. The owner has to outlive it or
  // call detach_views before freeing the block.
  blk::push_block(vm, blk, nullptr);
  return true;
}

// Raises nothing: null covers both a value that is no DataBlock and a detached view. The pointer
// is borrowed from the script object.
DataBlock *bindmarlet::get_datablock(SDVM *vm, int64_t index)
{
  BlkRef *ref = ClassType<BlkRef>::getInstance(vm, index, true);
  return ref ? ref->blk : nullptr;
}

bool bindmarlet::bind_datablock(SdModules &modules, bool fileOperationsAllowed)
{
  SDVM *vm = modules.getVM();
  blk::Binder binder(vm, CLASS_NAME);
  binder.bindConstructor(native_constructor, -1, "xx").bindNativeMethod("formatAsString", native_format_as_string, -1, "xt|nnn");
  blk::bind_members_3_33(binder);
  binder.bindNativeMethod("__getVersion", native_get_version, 1, "x");
  blk::bind_members_35_58(binder);
  binder.bindNativeMethod("len", native_len, 1, "x");
  blk::bind_members_60_62(binder);
  // With file operations off the four names still exist, so a script gets a clear error when it
  // calls one, not a missing member.
  NativeFunction load = fileOperationsAllowed ? native_load : native_file_ops_refused;
  NativeFunction tryLoad = fileOperationsAllowed ? native_try_load : native_file_ops_refused;
  NativeFunction save = fileOperationsAllowed ? native_save_to_text_file : native_file_ops_refused;
  NativeFunction saveCompact = fileOperationsAllowed ? native_save_to_text_file_compact : native_file_ops_refused;
  // `_nexti` has no count check, which is why native_nexti tests for a missing key itself, and the
  // -2 of tryLoad leaves room for the quiet flag.
  binder.bindNativeMethod("_set", native_set, 3, "xs")
      .bindNativeMethod("_get", native_get, 2, "x")
      .bindNativeMethod("_modulo", native_modulo, 2, "xs")
      .bindNativeMethod("_newslot", native_newslot, 3, "xs")
      .bindNativeMethod("_nexti", native_nexti, 0)
      .bindNativeMethod("loadFromText", native_load_from_text, 3, "xsi")
      .bindNativeMethod("set_root", native_set_root, 2)
      .bindNativeMethod("setParseIncludesAsParams", native_set_switch<DataBlock::parseIncludesAsParams>, 2)
      .bindNativeMethod("getParseIncludesAsParams", native_get_switch<DataBlock::parseIncludesAsParams>, 1)
      .bindNativeMethod("setParseOverridesNotApply", native_set_switch<DataBlock::parseOverridesNotApply>, 2)
      .bindNativeMethod("getParseOverridesNotApply", native_get_switch<DataBlock::parseOverridesNotApply>, 1)
      .bindNativeMethod("setParseOverridesIgnored", native_set_switch<DataBlock::parseOverridesIgnored>, 2)
      .bindNativeMethod("getParseOverridesIgnored", native_get_switch<DataBlock::parseOverridesIgnored>, 1)
      .bindNativeMethod("setParseCommentsAsParams", native_set_switch<DataBlock::parseCommentsAsParams>, 2)
      .bindNativeMethod("getParseCommentsAsParams", native_get_switch<DataBlock::parseCommentsAsParams>, 1)
      .bindNativeMethod("load", load, 2, "xs")
      .bindNativeMethod("tryLoad", tryLoad, -2, "xs")
      .bindNativeMethod("saveToTextFile", save, 2, "xs")
      .bindNativeMethod("saveToTextFileCompact", saveCompact, 2, "xs")
      .bindNativeMethod("_cloned", native_cloned, 0);
  // One failed bind leaves isOk() false for good, so a partly bound class is not published as a
  // module.
  return binder.isOk() && modules.addNativeModule(CLASS_NAME, binder.getClassObject());
}
