// What the DataBlock class's files share: the record each script object carries, the
// identity registry of blocks and script objects, receiver and argument resolution, the
// parameter value table. Internal to the class's files.
#pragma once

#include "prog/daruRoda/marlet/bindMarletEx/sdbindDataBlock.h"
#include "prog/daruRoda/marlet/sdbind/sdbindClass.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/math/mathTypes.h"

#include <memory>

namespace bindmarlet::blk
{
// What a DataBlock script object carries. An owning object and every view of its document
// share the document; a borrowed view (a host block) holds none. blk is null once the
// block was destroyed under a view (detached).
struct BlkRef
{
  BlkRef(SDVM *vm, DataBlock *blk, std::shared_ptr<DataBlock> doc) : vm(vm), blk(blk), doc(std::move(doc)) {}
  ~BlkRef();
  BlkRef(const BlkRef &) = delete;
  BlkRef &operator=(const BlkRef &) = delete;

  SDVM *vm;
  DataBlock *blk;
  std::shared_ptr<DataBlock> doc;
  // The script instance (no reference held; the instance's release deletes this record).
  tagSDObject handle{};
  bool registered = false;
};

// Pushes the script object of blk: the existing one of this VM, else a new view sharing doc
// (null doc: borrowed). A null block pushes null.
void push_block(SDVM *vm, DataBlock *blk, const std::shared_ptr<DataBlock> &doc);

// Detaches the script objects of the sub-trees about to be destroyed: those of top's
// sub-blocks (and of top itself with includeTop), at any depth.
void detach_views(DataBlock *top, bool includeTop);

// The receiver of a member-form method (arguments already checked): "wrong type (...)" when
// `this` carries no block; write refuses the shared empty block. Null after raising.
BlkRef *member_this(SDVM *vm, bool write);
// The receiver of a function-form method, checked first: "Wrong argument type, expected
// 'DataBlock', ...".
BlkRef *function_this(SDVM *vm, bool write);
// A block argument (owning object or view, not null, not detached); null after raising.
DataBlock *block_arg(SDVM *vm, int64_t index);
// Raises the shared-empty-block message when blk is it; false then.
bool writable(SDVM *vm, const DataBlock *blk);

// Pushes parameter i as a script value by the parameter value table (null out of range or
// for an unknown type).
void push_param_value(SDVM *vm, const DataBlock *blk, int i);
// The colour a Color4 stores as: each channel from the bits of (v + 1) as a float32.
E3DCOLOR color4_to_e3dcolor(const Color4 &c);
Color4 e3dcolor_to_color4(E3DCOLOR c);

// Binds the typed parameter and block methods (members 3-33, 35-62) into the binder; the
// registrar interleaves them with its own in the class's member order.
using Binder = Sdbind::ClassBinder<BlkRef>;
void bind_members_3_33(Binder &binder);
void bind_members_35_58(Binder &binder);
void bind_members_60_62(Binder &binder);
} // namespace bindmarlet::blk
