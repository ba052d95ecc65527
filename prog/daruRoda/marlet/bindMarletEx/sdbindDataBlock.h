// The script class "DataBlock": BLK documents for scripts. An object made by the class (or
// by clone) owns a whole document; blocks returned by methods are views. A view keeps its
// document alive, so releasing the owner first is safe; an operation that destroys
// sub-blocks (removal, clearing, reset, setFrom, loading, assigning a block) detaches the
// views of the destroyed blocks first, and a detached view refuses every later use. Blocks
// the host hands over stay the host's (borrowed): the host keeps them alive while scripts
// may use them. The shared empty block returned by getBlockByNameEx is read-only.
#pragma once

#include <stdint.h>

class SdModules;
class DataBlock;
class SDVM;

namespace bindmarlet
{
// Registers the class as the native module "DataBlock". Without file operations, load,
// tryLoad, saveToTextFile and saveToTextFileCompact refuse with "file operations not allowed".
// False when the class cannot be made or the manager refuses the module.
bool bind_datablock(SdModules &modules, bool fileOperationsAllowed);

// Pushes the script object of a block the host owns (borrowed: the binding never frees it;
// the host keeps it alive while scripts may use the object). Null pushes null; false when
// the class is not bound in the VM (null pushed).
bool push_datablock_view(SDVM *vm, DataBlock *blk);

// The block behind the DataBlock object at a slot, or null (nothing raised) when the slot
// holds none or a detached view.
DataBlock *get_datablock(SDVM *vm, int64_t index);

// Copies parameter index of source into target under name with set semantics, keeping its
// type; an index out of range copies nothing. Source may be target.
void copy_blk_param(DataBlock *target, const char *name, const DataBlock *source, int index);

// Raised on any use of a view whose block was destroyed.
inline constexpr char DATABLOCK_VIEW_DETACHED[] = "DataBlock: the block of this view was removed or replaced";
// Raised on a change through the shared empty block.
inline constexpr char DATABLOCK_SHARED_EMPTY[] = "DataBlock: the shared empty block cannot be changed";
} // namespace bindmarlet
