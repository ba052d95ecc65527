// Read-only block dumps: a block tree frozen into one relocatable blob, read in one piece,
// relocated in place and then queried without further allocation.
//
// On disk every offset is a u32 from the blob's start (bit 31 set: none). A node is 48 bytes:
// {params offset, count}, 8 reserved, {children offset, count}, 8 reserved, shared-area offset,
// 4 reserved, signed name id, 4 reserved. The shared area starts with {names offset, count}
// and 8 reserved bytes; each name entry is 8 bytes holding a u32 name offset. Relocation turns
// each pair into {address, 64-bit count} and each offset into an address.
#pragma once

#include <stdint.h>

class IGenLoad;

struct RoBlockParam
{
  uint32_t v;
  uint16_t nameId;
  uint16_t type;
};

struct RoBlockNames
{
  const char *const *names;
  uint64_t count;
};

struct RoBlockNode
{
  const RoBlockParam *params;
  uint64_t paramCount;
  const RoBlockNode *blocks;
  uint64_t blockCount;
  const char *shared;
  int32_t nameId;
  uint32_t reserved1;

  const RoBlockNames *names() const { return reinterpret_cast<const RoBlockNames *>(shared); }
};
static_assert(sizeof(RoBlockNode) == 48, "a node keeps its stored size");

struct RoBlockFound
{
  const RoBlockNode *block;
  int next;
};

// Reads size bytes (-1: a u32 size first) and relocates them; the caller frees the result with
// default_heap_free. A short stream or a malformed blob throws IGenLoad::LoadException.
RoBlockNode *load_ro_block_dump(IGenLoad &crd, int size);
int ro_block_find_name_id(const RoBlockNode *node, const char *name);
const char *ro_block_get_name(const RoBlockNode *node, int name_id);
RoBlockFound ro_block_find_block(const RoBlockNode *node, int name_id, int after);
int ro_block_find_param(const RoBlockNode *node, int name_id, int after);
