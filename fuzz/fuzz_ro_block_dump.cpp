// Feeds arbitrary bytes to the read-only block dump loader: a bad blob must throw, never
// crash; a good one must answer every lookup and copy into a DataBlock.
#include <stddef.h>
#include <stdint.h>

#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/ioSys/dataBlock/roBlockDump.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/memory/memAlloc.h"

namespace
{
struct DropReports : DataBlock::IErrorReporterPipe
{
  void reportError(const char *, bool) override {}
};

void walk(const RoBlockNode *n)
{
  for (uint64_t i = 0; i < n->paramCount; i++)
  {
    const char *name = ro_block_get_name(n, n->params[i].nameId);
    if (name)
      ro_block_find_name_id(n, name);
    ro_block_find_param(n, n->params[i].nameId, int(i) - 1);
  }
  for (uint64_t i = 0; i < n->blockCount; i++)
  {
    ro_block_find_block(n, n->blocks[i].nameId, -1);
    walk(&n->blocks[i]);
  }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1 || size > 64 * 1024)
    return 0;
  DropReports drop;
  DataBlock::ErrorReporterScope scope(&drop);
  InPlaceMemLoadCB crd(data + 1, int(size - 1));
  RoBlockNode *root = nullptr;
  try
  {
    root = load_ro_block_dump(crd, (data[0] & 1) ? -1 : int(size - 1));
  }
  catch (const IGenLoad::LoadException &)
  {
    return 0;
  }
  walk(root);
  DataBlock b;
  b.setFromRoImage(*root);
  default_heap_free(root);
  return 0;
}
