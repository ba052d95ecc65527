// The DataBlock class's typed parameter and block methods. Member-form methods check their
// arguments before `this` ("wrong type (...)" for a receiver without a block); function-form
// methods check `this` first, as an argument ("Wrong argument type, ...").
#include "prog/daruRoda/marlet/bindMarletEx/sdbindDataBlockShared.h"

#include <string.h>

#include <string>

using Sdbind::ClassType;

namespace bindmarlet::blk
{
namespace
{
// One argument kind: check (raising the kind's message) and read.
template <class V> struct Arg
{
  // Reads the class-typed kinds: points, matrix and colour. checkInstanceArg tests the slot first,
  // and a slot that passes but yields no instance is raised as a wrong type; comparing that
  // raise's result with 0 only turns it into the false that tells the caller to return -1.
  static bool read(SDVM *vm, int64_t index, V &out)
  {
    if (!ClassType<V>::checkInstanceArg(vm, index))
      return false;
    const V *value = ClassType<V>::getInstance(vm, index, false);
    if (!value)
      return Sdbind::detail::raise_wrong_type(vm, index, ClassType<V>::className()) == 0;
    // The value is copied out of the script's object, so what the method later does to the
    // document works on its own copy.
    out = *value;
    return true;
  }
};
template <> struct Arg<const char *>
{
  static bool read(SDVM *vm, int64_t index, const char *&out)
  {
    // The slot holds the string for the whole call.
    return Sdbind::check_string_arg(vm, index) && svm_get_string(vm, index, &out) >= 0;
  }
};
template <> struct Arg<bool>
{
  // There is no type check and no failure path: whatever the slot holds is reduced to its truth
  // value, so a bool argument never makes a method return -1.
  static bool read(SDVM *vm, int64_t index, bool &out)
  {
    out = Sdbind::read_truth(vm, index);
    return true;
  }
};
template <> struct Arg<float>
{
  static bool read(SDVM *vm, int64_t index, float &out)
  {
    if (!Sdbind::check_float_arg(vm, index))
      return false;
    out = Sdbind::read_float(vm, index);
    return true;
  }
};
template <> struct Arg<int>
{
  static bool read(SDVM *vm, int64_t index, int &out)
  {
    if (!Sdbind::check_int_arg(vm, index))
      return false;
    out = Sdbind::read_int32(vm, index);
    return true;
  }
};
// The integer value of setInt, setInt64 and addInt: an integer whole, a float by the 32-bit rule.
struct Int64Value
{
  // Script integers skip the 32-bit read, so 5000000000 reaches int_set intact; other values that
  // pass check_int_arg go through read_int32. The choice between 32-bit and 64-bit storage is made
  // later, in int_set.
  static bool read(SDVM *vm, int64_t index, int64_t &out)
  {
    if (!Sdbind::check_int_arg(vm, index))
      return false;
    if (svm_get_type(vm, index) == SDTYPE_INTEGER)
      svm_get_int(vm, index, &out);
    else
      out = Sdbind::read_int32(vm, index);
    return true;
  }
};

// The push_value overloads let typed_get return any kind with one call. Each pushes exactly one
// value and returns 1, the result of every method here that gives the script a value; methods
// return 0 when they push nothing and -1 after an error. A null string becomes a script null, not
// an empty string.
int64_t push_value(SDVM *vm, const char *v)
{
  if (v)
    svm_push_string(vm, v, -1);
  else
    svm_push_null(vm);
  return 1;
}
int64_t push_value(SDVM *vm, bool v)
{
  svm_push_bool(vm, v ? 1 : 0);
  return 1;
}
int64_t push_value(SDVM *vm, float v)
{
  svm_push_float(vm, v);
  return 1;
}
// Takes the kinds that have no plain overload above; for const char *, bool and float the
// non-template overloads win. An int would also land here, as an exact match beats a conversion,
// so the integer methods call svm_push_int directly.
template <class V> int64_t push_value(SDVM *vm, const V &v)
{
  ClassType<V>::pushInstanceCopy(vm, v);
  return 1;
}

// `this` by the method's form.
template <bool MEMBER> BlkRef *receiver(SDVM *vm, bool write)
{
  return MEMBER ? member_this(vm, write) : function_this(vm, write);
}

// Serves every typed getter except getInt; GET's type picks the right DataBlock overload by V. The
// default is a required argument: it is checked and read even when the parameter exists, then
// handed to the getter.
template <bool MEMBER, class V, V (DataBlock::*GET)(const char *, V) const> int64_t typed_get(SDVM *vm)
{
  // Function form reports a bad `this` before any bad argument. Member form skips this step and
  // meets its receiver only after the arguments, so getReal with both a bad name and a detached
  // view complains about the name.
  if (!MEMBER && !function_this(vm, false))
    return -1;
  const char *name = nullptr;
  V def{};
  if (!Arg<const char *>::read(vm, 2, name) || !Arg<V>::read(vm, 3, def))
    return -1;
  // Runs for both forms. In function form it repeats the check above to obtain the pointer, which
  // was not kept.
  BlkRef *self = receiver<MEMBER>(vm, false);
  if (!self)
    return -1;
  return push_value(vm, (self->blk->*GET)(name, def));
}

// Serves both the set and the add methods, since both take a name and a value and return an int,
// which goes to the script. The write flag makes the receiver check refuse the shared empty block,
// which typed_get accepts.
template <bool MEMBER, class V, int (DataBlock::*SET)(const char *, V)> int64_t typed_set(SDVM *vm)
{
  if (!MEMBER && !function_this(vm, true))
    return -1;
  const char *name = nullptr;
  V value{};
  if (!Arg<const char *>::read(vm, 2, name) || !Arg<V>::read(vm, 3, value))
    return -1;
  BlkRef *self = receiver<MEMBER>(vm, true);
  if (!self)
    return -1;
  svm_push_int(vm, (self->blk->*SET)(name, value));
  return 1;
}

// setInt (SIXTY_FOUR false, add false), setInt64 (true), addInt (add true).
template <bool SIXTY_FOUR, bool ADD> int64_t int_set(SDVM *vm)
{
  // Function form throughout, so `this` is checked once, before the name and the value.
  BlkRef *self = function_this(vm, true);
  if (!self)
    return -1;
  const char *name = nullptr;
  int64_t value = 0;
  if (!Arg<const char *>::read(vm, 2, name) || !Int64Value::read(vm, 3, value))
    return -1;
  DataBlock *blk = self->blk;
  // Without SIXTY_FOUR the size of the value picks the stored type: 2147483647 goes to setInt,
  // while 2147483648 goes to setInt64. With SIXTY_FOUR narrow is false whatever the value, so
  // setInt64 stores even 5 as a 64-bit parameter.
  const bool narrow = !SIXTY_FOUR && value >= INT32_MIN && value <= INT32_MAX;
  int index;
  if (ADD)
    index = narrow ? blk->addInt(name, int(value)) : blk->addInt64(name, value);
  else
    index = narrow ? blk->setInt(name, int(value)) : blk->setInt64(name, value);
  svm_push_int(vm, index);
  return 1;
}

// getBlock(index): null out of range (a negative index too).
int64_t m_get_block(SDVM *vm)
{
  int index = 0;
  if (!Arg<int>::read(vm, 2, index))
    return -1;
  BlkRef *self = member_this(vm, false);
  if (!self)
    return -1;
  // The sign is tested before the cast because -1 would turn into 4294967295. Passing self->doc
  // ties the new view to the same document as the receiver, so the view keeps that document alive.
  push_block(vm, index < 0 ? nullptr : self->blk->getBlock(uint32_t(index)), self->doc);
  return 1;
}

template <bool ALWAYS_NEW> int64_t m_add_block(SDVM *vm)
{
  const char *name = nullptr;
  if (!Arg<const char *>::read(vm, 2, name))
    return -1;
  BlkRef *self = member_this(vm, true);
  if (!self)
    return -1;
  // The new block lives in the receiver's document, so its view shares self->doc. Adding destroys
  // no block, so no views are detached.
  push_block(vm, ALWAYS_NEW ? self->blk->addNewBlock(name) : self->blk->addBlock(name), self->doc);
  return 1;
}

// Views point at blocks, not at parameters, so removing a parameter needs no detach_views call,
// unlike the block removals below.
int64_t m_remove_param(SDVM *vm)
{
  const char *name = nullptr;
  if (!Arg<const char *>::read(vm, 2, name))
    return -1;
  BlkRef *self = member_this(vm, true);
  if (!self)
    return -1;
  svm_push_bool(vm, self->blk->removeParam(name) ? 1 : 0);
  return 1;
}

int64_t m_remove_param_by_id(SDVM *vm)
{
  int index = 0;
  if (!Arg<int>::read(vm, 2, index))
    return -1;
  BlkRef *self = member_this(vm, true);
  if (!self)
    return -1;
  svm_push_bool(vm, self->blk->removeParamById(uint32_t(index)) ? 1 : 0);
  return 1;
}

int64_t m_remove_block(SDVM *vm)
{
  const char *name = nullptr;
  if (!Arg<const char *>::read(vm, 2, name))
    return -1;
  BlkRef *self = member_this(vm, true);
  if (!self)
    return -1;
  DataBlock *blk = self->blk;
  const int id = blk->findNameId(name);
  // An unknown name gives a negative id, which unnamed blocks also carry, so searching with it
  // could detach views of blocks that are not being removed. The loop restarts each search from
  // the last hit and so reaches every sub-block of the name, not just the first.
  if (id >= 0)
    for (int i = blk->findBlock(id); i >= 0; i = blk->findBlock(id, i))
      detach_views(blk->getBlock(uint32_t(i)), true);
  svm_push_bool(vm, blk->removeBlock(name) ? 1 : 0);
  return 1;
}

int64_t m_remove_block_by_id(SDVM *vm)
{
  int index = 0;
  if (!Arg<int>::read(vm, 2, index))
    return -1;
  BlkRef *self = member_this(vm, true);
  if (!self)
    return -1;
  DataBlock *blk = self->blk;
  // Detaching comes before the removal, as in removeBlock, because afterwards the index would no
  // longer lead to the destroyed block. A negative index names no block, so there is nothing to
  // detach.
  if (index >= 0)
    detach_views(blk->getBlock(uint32_t(index)), true);
  svm_push_bool(vm, blk->removeBlockById(uint32_t(index)) ? 1 : 0);
  return 1;
}

// The first sub-block of the name, or null (an unknown name never matches unnamed blocks).
DataBlock *block_by_name(DataBlock *blk, const char *name)
{
  const int id = blk->findNameId(name);
  return id < 0 ? nullptr : blk->getBlockByName(id);
}

// Gives -1 for a name the document does not know, without searching the parameters, so an unknown
// name cannot match by its negative id. Callers treat any negative result as missing.
int param_by_name(const DataBlock *blk, const char *name)
{
  const int id = blk->findNameId(name);
  return id < 0 ? -1 : blk->findParam(id);
}

// The function-form receiver and one name argument.
BlkRef *this_and_name(SDVM *vm, bool write, const char *&name)
{
  BlkRef *self = function_this(vm, write);
  // Null means an error has already been raised, either for the receiver or for the name, so
  // callers just return -1. The receiver is tested first, which gives these methods their
  // function-form error order.
  return self && Arg<const char *>::read(vm, 2, name) ? self : nullptr;
}

int64_t f_find_param(SDVM *vm)
{
  const char *name = nullptr;
  BlkRef *self = this_and_name(vm, false, name);
  if (!self)
    return -1;
  svm_push_int(vm, param_by_name(self->blk, name));
  return 1;
}

// Looks at the name only: a parameter of any type counts, and a sub-block of the same name does
// not.
int64_t f_param_exists(SDVM *vm)
{
  const char *name = nullptr;
  BlkRef *self = this_and_name(vm, false, name);
  if (!self)
    return -1;
  svm_push_bool(vm, param_by_name(self->blk, name) >= 0 ? 1 : 0);
  return 1;
}

int64_t f_block_exists(SDVM *vm)
{
  const char *name = nullptr;
  BlkRef *self = this_and_name(vm, false, name);
  if (!self)
    return -1;
  svm_push_bool(vm, block_by_name(self->blk, name) ? 1 : 0);
  return 1;
}

int64_t f_get_block_by_name(SDVM *vm)
{
  const char *name = nullptr;
  BlkRef *self = this_and_name(vm, false, name);
  if (!self)
    return -1;
  push_block(vm, block_by_name(self->blk, name), self->doc);
  return 1;
}

// The shared empty block when no sub-block has the name: a borrowed, read-only view.
int64_t f_get_block_by_name_ex(SDVM *vm)
{
  const char *name = nullptr;
  BlkRef *self = this_and_name(vm, false, name);
  if (!self)
    return -1;
  // A miss yields a real block object, so scripts can chain lookups without testing for null; a
  // further getBlockByNameEx on the empty block finds nothing and returns the same block again. It
  // is pushed with a null document because it belongs to none, which makes the view borrowed.
  if (DataBlock *sub = block_by_name(self->blk, name))
    push_block(vm, sub, self->doc);
  else
    push_block(vm, &DataBlock::sharedEmptyBlock, nullptr);
  return 1;
}

// Arguments are checked in order: receiver, name, source block, index. An index outside the
// source's parameters raises nothing, since copy_blk_param just returns, and the script gets no
// result that would tell it so.
int64_t f_set_param_from(SDVM *vm)
{
  const char *name = nullptr;
  BlkRef *self = this_and_name(vm, true, name);
  if (!self)
    return -1;
  const DataBlock *source = block_arg(vm, 3);
  int index = 0;
  if (!source || !Arg<int>::read(vm, 4, index))
    return -1;
  copy_blk_param(self->blk, name, source, index);
  return 0;
}

// Replaces parameters only. Sub-blocks stay in place, so their views are not detached, unlike in
// setFrom.
int64_t f_set_params_from(SDVM *vm)
{
  BlkRef *self = function_this(vm, true);
  if (!self)
    return -1;
  const DataBlock *source = block_arg(vm, 2);
  if (!source)
    return -1;
  self->blk->clearParams();
  DataBlock::copyParamsTo(source, self->blk);
  return 0;
}

int64_t f_set_from(SDVM *vm)
{
  BlkRef *self = function_this(vm, true);
  if (!self)
    return -1;
  const DataBlock *source = block_arg(vm, 2);
  if (!source)
    return -1;
  // Setting a block from itself changes nothing, so it is skipped; otherwise the views of its
  // sub-blocks would be detached for no reason.
  if (source != self->blk)
  {
    // The receiver survives with new content, so only the views below it are detached, and this
    // has to happen before setFrom destroys those sub-blocks.
    detach_views(self->blk, false);
    self->blk->setFrom(source);
  }
  return 0;
}

int64_t m_clear_data(SDVM *vm)
{
  BlkRef *self = member_this(vm, true);
  if (!self)
    return -1;
  // The false flag keeps the receiver's own view alive: the script can go on filling the emptied
  // block through the same object.
  detach_views(self->blk, false);
  self->blk->clearData();
  return 0;
}

// The condition for detaching mirrors what DataBlock::reset does, so the two must change together.
// Detaching too little would leave views on destroyed blocks; detaching too much would kill views
// of a named sub-block whose content stays.
int64_t m_reset(SDVM *vm)
{
  BlkRef *self = member_this(vm, true);
  if (!self)
    return -1;
  // A named sub-block is left as it is; a root or an unnamed block loses its content.
  if (self->blk->ownsStore() || self->blk->getNameId() < 0)
    detach_views(self->blk, false);
  self->blk->reset();
  return 0;
}

int64_t m_get_block_name(SDVM *vm)
{
  BlkRef *self = member_this(vm, false);
  if (!self)
    return -1;
  return push_value(vm, self->blk->getBlockName());
}

int64_t m_change_block_name(SDVM *vm)
{
  const char *name = nullptr;
  if (!Arg<const char *>::read(vm, 2, name))
    return -1;
  BlkRef *self = member_this(vm, true);
  if (!self)
    return -1;
  self->blk->changeBlockName(name);
  return 0;
}

template <bool BLOCKS> int64_t m_count(SDVM *vm)
{
  BlkRef *self = member_this(vm, false);
  if (!self)
    return -1;
  svm_push_int(vm, BLOCKS ? self->blk->blockCount() : self->blk->paramCount());
  return 1;
}

int64_t m_get_param_name(SDVM *vm)
{
  int index = 0;
  if (!Arg<int>::read(vm, 2, index))
    return -1;
  BlkRef *self = member_this(vm, false);
  if (!self)
    return -1;
  // Tests the range here and gives null outside it: with two parameters, 0 and 1 return names,
  // while 2 and -1 return null. The sign is tested before the cast to unsigned.
  return push_value(vm,
                    index < 0 || uint32_t(index) >= self->blk->paramCount() ? nullptr : self->blk->getParamName(uint32_t(index)));
}

// The parameter index of getParamTypeAnnotation and getParamValue: -1 when out of range.
int checked_index(SDVM *vm, const DataBlock *blk)
{
  // Reads slot 2 without a type check of its own; it relies on the "xi" mask given when both
  // callers are bound. A method bound without such a mask must check the slot before calling this.
  const int index = Sdbind::read_int32(vm, 2);
  return index < 0 || uint32_t(index) >= blk->paramCount() ? -1 : index;
}

int64_t n_get_param_type_annotation(SDVM *vm)
{
  BlkRef *self = function_this(vm, false);
  if (!self)
    return -1;
  // Ordered by parameter type number starting at 1, the same numbers copy_blk_param switches on:
  // type 3 gives NAMES[2], "r", and type 13 gives "ip4". A new type needs an entry here, a wider
  // bound below and a case there.
  static const char *const NAMES[] = {"t", "i", "r", "p2", "p3", "p4", "ip2", "ip3", "b", "c", "m", "i64", "ip4"};
  const int index = checked_index(vm, self->blk);
  const int type = index < 0 ? -1 : self->blk->paramType(uint32_t(index));
  // An index out of range arrives as type -1 and so gives null, as does a type number outside the
  // table.
  return push_value(vm, type >= 1 && type <= 13 ? NAMES[type - 1] : nullptr);
}

int64_t n_get_param_value(SDVM *vm)
{
  BlkRef *self = function_this(vm, false);
  if (!self)
    return -1;
  const int index = checked_index(vm, self->blk);
  if (index < 0)
    svm_push_null(vm);
  else
    push_param_value(vm, self->blk, index);
  return 1;
}

// getInt(name [, default]): without a default a missing parameter is reported by the document.
int64_t n_get_int(SDVM *vm)
{
  BlkRef *self = function_this(vm, false);
  if (!self)
    return -1;
  const char *name = nullptr;
  // The result is not tested because the method is bound with the mask "xs", which asks for a
  // string in this slot.
  svm_get_string(vm, 2, &name);
  // `this` is slot 1 and the name slot 2, so fewer than three slots means no default was given.
  // The two cases call different getInt64 overloads.
  if (svm_get_top(vm) < 3)
  {
    svm_push_int(vm, self->blk->getInt64(name));
    return 1;
  }
  int64_t def = 0;
  // An integer default keeps all 64 bits, while a float or bool goes through the 32-bit read. Any
  // other type, null included, raises nothing and leaves the default at 0.
  const uint32_t type = svm_get_type(vm, 3);
  if (type == SDTYPE_INTEGER)
    svm_get_int(vm, 3, &def);
  else if (type == SDTYPE_FLOAT || type == SDTYPE_BOOL)
    def = Sdbind::read_int32(vm, 3);
  svm_push_int(vm, self->blk->getInt64(name, def));
  return 1;
}
} // namespace

void bind_members_3_33(Binder &binder)
{
  // The counts include `this`, so 2 means one argument and 3 means a name and a value. The
  // template's first argument must be true for member form, as it decides the order of checks and
  // the error text scripts see.
  binder.bindNativeMethod("getBlock", m_get_block, 2)
      .bindNativeMethod("addBlock", m_add_block<false>, 2)
      .bindNativeMethod("addNewBlock", m_add_block<true>, 2)
      .bindNativeMethod("getStr", typed_get<true, const char *, &DataBlock::getStr>, 3)
      .bindNativeMethod("getBool", typed_get<true, bool, &DataBlock::getBool>, 3)
      .bindNativeMethod("getReal", typed_get<true, float, &DataBlock::getReal>, 3)
      .bindNativeMethod("getPoint4", typed_get<true, Point4, &DataBlock::getPoint4>, 3)
      .bindNativeMethod("getPoint3", typed_get<true, Point3, &DataBlock::getPoint3>, 3)
      .bindNativeMethod("getPoint2", typed_get<true, Point2, &DataBlock::getPoint2>, 3)
      .bindNativeMethod("getTm", typed_get<true, TMatrix, &DataBlock::getTm>, 3)
      .bindNativeMethod("getE3dcolor", typed_get<true, E3DCOLOR, &DataBlock::getE3dcolor>, 3)
      .bindNativeMethod("setStr", typed_set<true, const char *, &DataBlock::setStr>, 3)
      .bindNativeMethod("setBool", typed_set<true, bool, &DataBlock::setBool>, 3)
      .bindNativeMethod("setReal", typed_set<true, float, &DataBlock::setReal>, 3)
      .bindNativeMethod("setPoint4", typed_set<true, Point4, &DataBlock::setPoint4>, 3)
      .bindNativeMethod("setPoint3", typed_set<true, Point3, &DataBlock::setPoint3>, 3)
      .bindNativeMethod("setPoint2", typed_set<true, Point2, &DataBlock::setPoint2>, 3)
      .bindNativeMethod("setTm", typed_set<true, TMatrix, &DataBlock::setTm>, 3)
      .bindNativeMethod("setE3dcolor", typed_set<true, E3DCOLOR, &DataBlock::setE3dcolor>, 3)
      .bindNativeMethod("addStr", typed_set<true, const char *, &DataBlock::addStr>, 3)
      .bindNativeMethod("addBool", typed_set<true, bool, &DataBlock::addBool>, 3)
      .bindNativeMethod("addReal", typed_set<true, float, &DataBlock::addReal>, 3)
      .bindNativeMethod("addPoint3", typed_set<true, Point3, &DataBlock::addPoint3>, 3)
      .bindNativeMethod("addPoint4", typed_set<true, Point4, &DataBlock::addPoint4>, 3)
      .bindNativeMethod("addPoint2", typed_set<true, Point2, &DataBlock::addPoint2>, 3)
      .bindNativeMethod("addTm", typed_set<true, TMatrix, &DataBlock::addTm>, 3)
      .bindNativeMethod("addE3dcolor", typed_set<true, E3DCOLOR, &DataBlock::addE3dcolor>, 3)
      .bindNativeMethod("removeParam", m_remove_param, 2)
      .bindNativeMethod("removeParamById", m_remove_param_by_id, 2)
      .bindNativeMethod("removeBlock", m_remove_block, 2)
      .bindNativeMethod("removeBlockById", m_remove_block_by_id, 2);
}

void bind_members_35_58(Binder &binder)
{
  // Both forms meet here: the lookups, copies, integer setters and IPoint methods are function
  // form, while clearData, reset and the name and count methods are member form.
  binder.bindNativeMethod("findParam", f_find_param, 2)
      .bindNativeMethod("paramExists", f_param_exists, 2)
      .bindNativeMethod("blockExists", f_block_exists, 2)
      .bindNativeMethod("getBlockByName", f_get_block_by_name, 2)
      .bindNativeMethod("getBlockByNameEx", f_get_block_by_name_ex, 2)
      .bindNativeMethod("setParamFrom", f_set_param_from, 4)
      .bindNativeMethod("setParamsFrom", f_set_params_from, 2)
      .bindNativeMethod("setFrom", f_set_from, 2)
      .bindNativeMethod("setInt", int_set<false, false>, 3)
      .bindNativeMethod("setInt64", int_set<true, false>, 3)
      .bindNativeMethod("addInt", int_set<false, true>, 3)
      .bindNativeMethod("getIPoint3", typed_get<false, IPoint3, &DataBlock::getIPoint3>, 3)
      .bindNativeMethod("setIPoint3", typed_set<false, IPoint3, &DataBlock::setIPoint3>, 3)
      .bindNativeMethod("addIPoint3", typed_set<false, IPoint3, &DataBlock::addIPoint3>, 3)
      .bindNativeMethod("getIPoint4", typed_get<false, IPoint4, &DataBlock::getIPoint4>, 3)
      .bindNativeMethod("setIPoint4", typed_set<false, IPoint4, &DataBlock::setIPoint4>, 3)
      .bindNativeMethod("addIPoint4", typed_set<false, IPoint4, &DataBlock::addIPoint4>, 3)
      .bindNativeMethod("clearData", m_clear_data, 1)
      .bindNativeMethod("reset", m_reset, 1)
      .bindNativeMethod("getBlockName", m_get_block_name, 1)
      .bindNativeMethod("changeBlockName", m_change_block_name, 2)
      .bindNativeMethod("blockCount", m_count<true>, 1)
      .bindNativeMethod("paramCount", m_count<false>, 1)
      .bindNativeMethod("getParamName", m_get_param_name, 2);
}

void bind_members_60_62(Binder &binder)
{
  // These are bound with a type mask, and their bodies lean on it instead of checking the slots.
  // The count -2 for getInt means at least two slots, which leaves room for the optional default.
  binder.bindNativeMethod("getParamTypeAnnotation", n_get_param_type_annotation, 2, "xi")
      .bindNativeMethod("getParamValue", n_get_param_value, 2, "xi")
      .bindNativeMethod("getInt", n_get_int, -2, "xs");
}
} // namespace bindmarlet::blk

void bindmarlet::copy_blk_param(DataBlock *target, const char *name, const DataBlock *source, int index)
{
  if (index < 0 || uint32_t(index) >= source->paramCount())
    return;
  const uint32_t i = uint32_t(index);
  // Each value is copied out before the setter runs: the source may be the target, whose
  // storage the setter moves.
  switch (source->paramType(i))
  {
  case 1:
  {
    const char *s = source->getStr(i);
    // getStr gives a pointer into the source's storage, so the characters themselves are copied;
    // holding the pointer would not be enough if setStr moves that storage. A null string is
    // stored as an empty one.
    const std::string text(s ? s : "");
    target->setStr(name, text.c_str());
    return;
  }
  // An integer keeps its stored width: type 2 stays 32-bit and type 12 stays 64-bit, without the
  // choice by size that int_set makes.
  case 2: target->setInt(name, source->getInt(i)); return;
  case 3: target->setReal(name, source->getReal(i)); return;
  case 4: target->setPoint2(name, source->getPoint2(i)); return;
  case 5: target->setPoint3(name, source->getPoint3(i)); return;
  case 6: target->setPoint4(name, source->getPoint4(i)); return;
  case 7: target->setIPoint2(name, source->getIPoint2(i)); return;
  case 8: target->setIPoint3(name, source->getIPoint3(i)); return;
  case 9: target->setBool(name, source->getBool(i)); return;
  case 10: target->setE3dcolor(name, source->getE3dcolor(i)); return;
  case 11:
  {
    // Held as an object, not a reference, so the matrix is a full copy whatever getTm returns.
    const TMatrix tm = source->getTm(i);
    target->setTm(name, tm);
    return;
  }
  case 12: target->setInt64(name, source->getInt64(i)); return;
  case 13: target->setIPoint4(name, source->getIPoint4(i)); return;
  // A type number without a case copies nothing and leaves the target as it was.
  default: return;
  }
}
