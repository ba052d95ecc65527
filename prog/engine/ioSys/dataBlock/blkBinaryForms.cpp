// The entry points of the binary BLK readers. The binary forms (bodies with their name maps,
// the zstd-packed and shared-name-map kinds, the legacy version 3 form) are not read by this
// build: every such stream fails, and the loader reports it as a read error.
#include "prog/engine/ioSys/dataBlock/dataBlock.h"

bool DataBlock::loadBinaryKind(IGenLoad &, int, int) { return false; }

bool DataBlock::loadBbf3(IGenLoad &, uint32_t) { return false; }
